// Bad input at the exports, one table over the interface: every pointer an
// export writes or reads through may be null (the export answers 0 and
// touches nothing, not even the pending setup, and asks nothing of a
// module), the two texts are read no further than their 512 bytes, and
// every setter keeps its result for the values outside its range.
//
// Exports that take neither a pointer nor a byte to check (EX_InitDev,
// EX_Reset, the calibrations, EX_StartScan, EX_EndScan, EX_Run, EX_Stop,
// EX_CheckRun, the interval setters without argument, EX_StopRunEndBeep,
// EX_SetDevToDefaultSetup and the reports) have no row here; the setters
// that sign on (EX_SetPolledModeChan, EX_SetMultiChanScanChanCodes) are
// tried against the simulated module in tests/device.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/beeper.h"
#include "acquisition/run_length.h"
#include "acquisition/scan_log.h"
#include "core/device.h"
#include "core/log_options.h"
#include "diagnostics/trace_log.h"
#include "link/serial_link.h"
#include "qx40link.h"

namespace {

// Everything an export could touch that a test can see.
struct Snapshot {
  QX40Record record;
  bool configPending, signedOn;
  uint8_t logToFile, logToMemory;
  uint32_t runMode, runMs;
  std::string description, comment;

  static Snapshot Take() {
    Snapshot s;
    std::memcpy(&s.record, &QX40, sizeof QX40);
    s.configPending = fConfigPending;
    s.signedOn = fDevSignedOn;
    s.logToFile = fLogToFile.load();
    s.logToMemory = fLogToMemory.load();
    s.runMode = runLengthMode;
    s.runMs = uiLengthOfRunMs;
    s.description = experimentDescription;
    s.comment = logFileComment;
    return s;
  }
  bool operator==(const Snapshot& o) const {
    return std::memcmp(&record, &o.record, sizeof record) == 0 && configPending == o.configPending &&
           signedOn == o.signedOn && logToFile == o.logToFile && logToMemory == o.logToMemory &&
           runMode == o.runMode && runMs == o.runMs && description == o.description && comment == o.comment;
  }
};

struct NullCase {
  const char* name;
  std::function<uint8_t()> call;
};

uint8_t u8;

uint32_t u32a, u32b;
double d1, d2;
double values[16];
int32_t counts[16];

const std::vector<NullCase> kNullCases = {
    {"GetCOMport", [] { return EX_GetCOMport(nullptr); }},
    {"GetGain", [] { return EX_GetGain(nullptr); }},
    {"GetRemoteAverage", [] { return EX_GetRemoteAverage(nullptr); }},
    {"GetPolarity", [] { return EX_GetPolarity(nullptr); }},
    {"GetFilter", [] { return EX_GetFilter(nullptr); }},
    {"GetRate", [] { return EX_GetRate(nullptr); }},
    {"GetScanType", [] { return EX_GetScanType(nullptr); }},
    {"GetSingleChanScanChanCode", [] { return EX_GetSingleChanScanChanCode(nullptr); }},
    {"GetDigin", [] { return EX_GetDigin(nullptr); }},
    {"GetOneConversion", [] { return EX_GetOneConversion(nullptr); }},
    {"GetPolledModeChanChannel", [] { return EX_GetPolledModeChan(nullptr, &u8); }},
    {"GetPolledModeChanSub", [] { return EX_GetPolledModeChan(&u8, nullptr); }},
    {"GetScanInterval", [] { return EX_GetScanInterval(nullptr); }},
    {"GetScanIntervalMinMaxMin", [] { return EX_GetScanIntervalMinMax(nullptr, &d2); }},
    {"GetScanIntervalMinMaxMax", [] { return EX_GetScanIntervalMinMax(&d1, nullptr); }},
    {"SetToUserScanInterval", [] { return EX_SetToUserScanInterval(nullptr); }},
    {"GetMultiChanScanChanCodes0",
     [] { return EX_GetMultiChanScanChanCodes(nullptr, &u8, &u8, &u8, &u8, &u8, &u8); }},
    {"GetMultiChanScanChanCodes3",
     [] { return EX_GetMultiChanScanChanCodes(&u8, &u8, &u8, nullptr, &u8, &u8, &u8); }},
    {"GetMultiChanScanChanCodesCount",
     [] { return EX_GetMultiChanScanChanCodes(&u8, &u8, &u8, &u8, &u8, &u8, nullptr); }},
    {"GetScanDataDblValues", [] { return EX_GetScanDataDbl(nullptr, 1, &u32a, &u32b, &u8); }},
    {"GetScanDataDblTaken", [] { return EX_GetScanDataDbl(values, 1, nullptr, &u32b, &u8); }},
    {"GetScanDataDblLeft", [] { return EX_GetScanDataDbl(values, 1, &u32a, nullptr, &u8); }},
    {"GetScanDataDblRunning", [] { return EX_GetScanDataDbl(values, 1, &u32a, &u32b, nullptr); }},
    {"GetScanDataIntValues", [] { return EX_GetScanDataInt(nullptr, 1, &u32a, &u32b, &u8); }},
    {"GetScanDataIntTaken", [] { return EX_GetScanDataInt(counts, 1, nullptr, &u32b, &u8); }},
    {"GetScanDataIntLeft", [] { return EX_GetScanDataInt(counts, 1, &u32a, nullptr, &u8); }},
    {"GetScanDataIntRunning", [] { return EX_GetScanDataInt(counts, 1, &u32a, &u32b, nullptr); }},
    {"GetDataLogOptionsBits", [] { return EX_GetDataLogOptions(nullptr, &u32b, 0); }},
    {"GetDataLogOptionsLimit", [] { return EX_GetDataLogOptions(&u32a, nullptr, 0); }},
    {"SetExperimentName", [] { return EX_SetExperimentName(nullptr); }},
    {"AddLogFileComment", [] { return EX_AddLogFileComment(nullptr); }},
};

class NullPointer : public ::testing::TestWithParam<NullCase> {};

// On a fresh library (each case runs in a process of its own) with the
// setup still pending, and again with a setup loaded and a port mapped to
// nothing: nothing changes, nothing is opened, and the answer is at once.
TEST_P(NullPointer, AnswersZeroAndTouchesNothing) {
  const Snapshot fresh = Snapshot::Take();
  ASSERT_TRUE(fConfigPending);
  EXPECT_EQ(GetParam().call(), 0);
  EXPECT_TRUE(Snapshot::Take() == fresh) << "a pending setup stays pending";

  ASSERT_TRUE(EnsureSetupLoaded());
  QX40.comPort = 200;  // a port no machine has: a sign-on would try it
  const Snapshot loaded = Snapshot::Take();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(GetParam().call(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_TRUE(Snapshot::Take() == loaded);
  EXPECT_EQ(portHandles[200], platform::kInvalidPort);
}

INSTANTIATE_TEST_SUITE_P(Exports, NullPointer, ::testing::ValuesIn(kNullCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Values outside a setter's range, with the result and the value read back.
struct RangeCase {
  const char* name;
  std::function<uint8_t()> set;
  uint8_t result;
  std::function<bool()> holds;  // what the record holds afterwards
};

const std::vector<RangeCase> kRangeCases = {
    {"GainZero", [] { return EX_SetGain(0); }, 0, [] { return QX40.gain == 1; }},
    {"GainThree", [] { return EX_SetGain(3); }, 0, [] { return QX40.gain == 1; }},
    {"GainTop", [] { return EX_SetGain(255); }, 0, [] { return QX40.gain == 1; }},
    {"AverageZero", [] { return EX_SetRemoteAverage(0); }, 0, [] { return QX40.average == 1; }},
    {"AverageTop", [] { return EX_SetRemoteAverage(65535); }, 0, [] { return QX40.average == 1; }},
    {"PolarityTop", [] { return EX_SetPolarity(255); }, 1, [] { return QX40.biPolar == 1; }},
    {"FilterTop", [] { return EX_SetFilter(255); }, 1, [] { return QX40.filter == 255; }},
    {"ScanTypeTop", [] { return EX_SetScanType(255); }, 1, [] { return QX40.tScan == 255; }},
    {"COMportTop", [] { return EX_SetCOMport(255); }, 1, [] { return QX40.comPort == 255; }},
    {"SingleChanCodeTop", [] { return EX_SetSingleChanScanChanCode(255); }, 1,
     [] { return QX40.subChan == 15 && QX40.channel == 0; }},
    {"RateNegative", [] { return EX_SetRate(-5.0); }, 1, [] { return QX40.rate == -5.0f; }},
    {"RateHuge", [] { return EX_SetRate(1e300); }, 1, [] { return QX40.rate == static_cast<float>(1e300); }},
    {"LogOptionsAllBits", [] { return EX_SetDataLogOptions(255, 0, 0); }, 1,
     [] { return fLogToFile.load() == 1 && fLogToMemory.load() == 1 && fLimitLogFileSize.load() == 0; }},
    {"RunMsTop", [] { return EX_SetLengthOfRunMs(0xFFFFFFFF); }, 1,
     [] { return uiLengthOfRunMs == 0xFFFFFFFF && runLengthMode == 2; }},
    {"RunSecTop", [] { return EX_SetLengthOfRunSec(0xFFFFFFFF); }, 1,
     [] { return uiLengthOfRunSec == 0xFFFFFFFF && runLengthMode == 3; }},
    {"BeepOptionsTop", [] { return EX_SetRunEndBeepOptions(255, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF); },
     1, [] { return fRunEndBeepEnabled.load() == 1 && uiBeepFrequency.load() == 0xFFFFFFFF; }},
    {"ScanDebugTop", [] { return EX_DoScanDebug(0); }, 1, [] { return hTraceLog == nullptr; }},
    {"UserIntervalNegative", [] { d1 = -1.0; return EX_SetToUserScanInterval(&d1); }, 0,
     [] { return true; }},
    {"UserIntervalNaN", [] { d1 = std::nan(""); return EX_SetToUserScanInterval(&d1); }, 0, [] { return true; }},
    {"ExperimentName511", [] { return EX_SetExperimentName(std::string(511, 'x').c_str()); }, 1,
     [] { return std::strlen(experimentDescription) == 511; }},
    // 512 bytes without a zero among them: refused without reading past them.
    {"ExperimentNameUnterminated", [] { static const std::vector<char> t(512, 'y'); return EX_SetExperimentName(t.data()); },
     0, [] { return std::strcmp(experimentDescription, "none") == 0; }},
    {"CommentUnterminated", [] { static const std::vector<char> t(512, 'z'); return EX_AddLogFileComment(t.data()); }, 0,
     [] { return logFileComment[0] == '\0'; }},
};

class OutOfRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(OutOfRange, KeepsItsResult) {
  ASSERT_TRUE(EnsureSetupLoaded());
  EXPECT_EQ(GetParam().set(), GetParam().result);
  EXPECT_TRUE(GetParam().holds());
  EXPECT_FALSE(fDevSignedOn) << "no setter signs on or off";
}

INSTANTIATE_TEST_SUITE_P(Setters, OutOfRange, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
