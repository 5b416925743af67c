// What the module runs against what the caller set: every value is the
// module's counts read with the setup that produced them, and before a scan
// start or a conversion the module is brought up to the caller's setup with
// the least exchange. The simulator turns its inputs into counts by its own
// gain and polarity, as programmed.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "qx40link.h"
#include "scan_fixture.h"

using namespace std::chrono_literals;
using qx40sim::FaultKind;
using qx40sim::faultOf;
using qx40sim::Signal;

namespace {

constexpr FrameBytes kOffsetCalibration{130, 112, 242};
constexpr FrameBytes kFullScaleCalibration{131, 96, 227};
constexpr FrameBytes kModeRegisters{132, 0, 132};
constexpr FrameBytes kMultiChannelStart{137, 0, 137};
constexpr FrameBytes kEndScan{138, 0, 138};

FrameBytes Frame(int a, int b) { return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(a + b)}; }
FrameBytes Averaging(int exponent) { return Frame(4, exponent); }
// The two data frames of the mode registers: hi, mid, then lo.
std::vector<FrameBytes> Registers(int hi, int mid, int lo) { return {Frame(hi, mid), Frame(lo, 0)}; }

// The default setup's registers at 60 Hz: divisor 325, 24-bit words.
constexpr int kLo60 = 0x45;
constexpr int kMid60 = 0x81;

std::vector<FrameBytes> Join(std::initializer_list<std::vector<FrameBytes>> parts) {
  std::vector<FrameBytes> all;
  for (const std::vector<FrameBytes>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The value the library must report for `volts` at the module's input when
// the module runs gain `gain`, polarity `bipolar` and `wordCnt`-byte words.
double VoltsAtSetting(double volts, int gain, bool bipolar, int wordCnt = 3) {
  return MillivoltsOfCount(qx40sim::countForVolts(volts, gain, wordCnt * 8, bipolar), wordCnt, bipolar) * 0.001;
}

// The cells of a scan log row after its time.
std::vector<double> Cells(const std::string& row) {
  std::vector<double> cells;
  size_t at = row.find('\t');
  while (at != std::string::npos && at + 1 < row.size()) {
    const char* start = row.c_str() + at + 1;
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start) break;
    cells.push_back(value);
    at = row.find('\t', at + 1);
  }
  return cells;
}

struct SetterCase {
  const char* name;
  std::function<void()> beforeSignOn;
  std::function<void(const std::string& dir)> between;  // after EX_InitDev, before EX_StartScan
  double input;         // volts at channel 0.0 (0.1 too for two channels)
  int gain;             // what the module must run at the start
  bool bipolar;
  int wordCnt;
  int channels;
  bool signsOn;         // the start signs on again (then `frames` are those after the setup block)
  std::vector<FrameBytes> frames;  // from the mark up to the start command
  double interval;      // the module's interval, seconds; 0: not checked
};

class SetterBetweenSignOnAndStart : public ScanTest, public ::testing::WithParamInterface<SetterCase> {
 protected:
  // The host's frames from `from` on; after the last setup block when the
  // calls signed on again.
  std::vector<FrameBytes> FramesAfterSetupBlock(size_t from) const {
    std::vector<FrameBytes> frames;
    for (const qx40sim::Frame& f : sim_->hostFrames(from)) {
      if (f.meaning == "setup frame 9") {
        frames.clear();
      } else if (f.meaning.compare(0, 11, "setup frame") != 0) {
        frames.push_back({f.b0, f.b1, f.check});
      }
    }
    return frames;
  }
};

TEST_P(SetterBetweenSignOnAndStart, ValuesAreTheInputAtTheCallersLastSetting) {
  const SetterCase& c = GetParam();
  sim_->setSignal(0, 0, Signal::constant(c.input));
  sim_->setSignal(0, 1, Signal::constant(-c.input / 2));
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  if (c.beforeSignOn) c.beforeSignOn();
  ASSERT_EQ(EX_InitDev(), 1);
  c.between(dir_);
  const uint64_t signOns = sim_->state().signOns;
  const size_t mark = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 3));

  const qx40sim::DeviceState module = sim_->state();
  EXPECT_EQ(module.gain, c.gain);
  EXPECT_EQ(module.bipolar, c.bipolar);
  EXPECT_EQ(module.wordCnt, c.wordCnt);
  EXPECT_EQ(module.signOns, signOns + (c.signsOn ? 1 : 0));
  if (c.interval > 0) {
    EXPECT_NEAR(module.intervalSeconds, c.interval, 1e-9);
  }
  std::vector<FrameBytes> frames = FramesAfterSetupBlock(mark);
  const int start = FindFrame(frames, kMultiChannelStart);
  ASSERT_GE(start, 0);
  frames.resize(static_cast<size_t>(start) + 1);
  EXPECT_EQ(frames, c.frames);

  std::vector<double> expected = {VoltsAtSetting(c.input, c.gain, c.bipolar, c.wordCnt)};
  if (c.channels == 2) expected.push_back(VoltsAtSetting(-c.input / 2, c.gain, c.bipolar, c.wordCnt));
  if (fDevSignedOn) {
    std::vector<double> values(4 * static_cast<size_t>(c.channels), -99);
    uint32_t taken = 0, left = 0;
    uint8_t running = 0;
    ASSERT_EQ(EX_GetScanDataDbl(values.data(), 4, &taken, &left, &running), 1);
    ASSERT_GE(taken, 1u);
    for (uint32_t k = 0; k < taken * static_cast<uint32_t>(c.channels); ++k)
      EXPECT_NEAR(values[k], expected[k % static_cast<size_t>(c.channels)], 1e-6) << "ring value " << k;
  }
  ASSERT_EQ(EX_EndScan(), 1);
  const std::vector<std::string> rows = Rows(ReadWholeFile("ScanLog_0.txt"));
  ASSERT_GE(rows.size(), 3u);
  for (size_t k = 0; k < rows.size(); ++k) {
    const std::vector<double> cells = Cells(rows[k]);
    ASSERT_EQ(cells.size(), expected.size()) << rows[k];
    for (size_t i = 0; i < cells.size(); ++i) EXPECT_NEAR(cells[i], expected[i], 1e-6) << rows[k];
    if (c.interval > 0) {
      EXPECT_EQ(rows[k].substr(0, 9), ExpectedRow(c.interval * static_cast<double>(k), {}, 3, true).substr(0, 9));
    }
  }
}

const std::vector<FrameBytes> kCalibrationAndStart = {kOffsetCalibration, kFullScaleCalibration, Averaging(0),
                                                      kMultiChannelStart};
// What a sign-on sends after its setup block to firmware above 100: the
// version read and the timer registers (polled channel 0.0).
const std::vector<FrameBytes> kVersionAndTimers = {
    Frame(134, 0), Frame(1, 0x87), Frame(7, 52),  Frame(1, 0x84), Frame(7, 16),  Frame(7, 39),
    Frame(1, 0x87), Frame(7, 114), Frame(1, 0x85), Frame(7, 16),  Frame(7, 39), Frame(1, 0x87),
    Frame(7, 178),  Frame(1, 0x86), Frame(7, 1),   Frame(7, 0)};
const std::vector<FrameBytes> kSignOnAndStart = Join({kVersionAndTimers, kCalibrationAndStart});

void ChooseInterval(double seconds) {
  ASSERT_EQ(EX_SetToUserScanInterval(&seconds), 1);
}

// 0.5 s in periods of the newer clock: N = 2440.
constexpr double kHalfSecond = 2441 / 4882.8125;

INSTANTIATE_TEST_SUITE_P(
    Cases, SetterBetweenSignOnAndStart,
    ::testing::Values(
        SetterCase{"NothingChanged", nullptr, [](const std::string&) {}, 1.0, 1, true, 3, 1, false,
                   kCalibrationAndStart, 0},
        SetterCase{"Unipolar", nullptr, [](const std::string&) { ASSERT_EQ(EX_SetPolarity(0), 1); }, 1.0, 1, false, 3,
                   1, false, Join({{kModeRegisters}, Registers(0, kMid60 | 0x10, kLo60), kCalibrationAndStart}), 0},
        // At a gain other than 1 the calibration writes the registers itself.
        SetterCase{"GainUp", nullptr, [](const std::string&) { ASSERT_EQ(EX_SetGain(8), 1); }, 0.5, 8, true, 3, 1,
                   false,
                   Join({{kModeRegisters}, Registers(0, kMid60, kLo60), {kOffsetCalibration, kFullScaleCalibration},
                         {kModeRegisters}, Registers(0x0C, kMid60, kLo60),
                         {kOffsetCalibration, Averaging(0), kMultiChannelStart}}),
                   0},
        SetterCase{"GainBackToOne", [] { ASSERT_EQ(EX_SetGain(8), 1); },
                   [](const std::string&) { ASSERT_EQ(EX_SetGain(1), 1); }, 0.5, 1, true, 3, 1, false,
                   Join({{kModeRegisters}, Registers(0, kMid60, kLo60), kCalibrationAndStart}), 0},
        // With an interval chosen the rate changes the registers only.
        SetterCase{"RateWithChosenInterval", [] { ChooseInterval(0.5); },
                   [](const std::string&) { ASSERT_EQ(EX_SetRate(100), 1); }, 1.0, 1, true, 3, 1, false,
                   Join({{kModeRegisters}, Registers(0, 0x80, 195), kCalibrationAndStart}), kHalfSecond},
        SetterCase{"AveragingWithChosenInterval", [] { ChooseInterval(0.5); },
                   [](const std::string&) { ASSERT_EQ(EX_SetRemoteAverage(4), 1); }, 1.0, 1, true, 3, 1, false,
                   {kOffsetCalibration, kFullScaleCalibration, Averaging(2), kMultiChannelStart}, kHalfSecond},
        // A new minimal interval reaches the module through a sign-on.
        // Without a choice the module's interval still serves a faster
        // setup; a slower one needs a longer interval: a sign-on.
        SetterCase{"RateFaster", nullptr, [](const std::string&) { ASSERT_EQ(EX_SetRate(100), 1); }, 1.0, 1, true,
                   3, 1, false, Join({{kModeRegisters}, Registers(0, 0x80, 195), kCalibrationAndStart}), 0},
        SetterCase{"RateSlower", nullptr, [](const std::string&) { ASSERT_EQ(EX_SetRate(30), 1); }, 1.0, 1, true, 3,
                   1, true, kSignOnAndStart, 0},
        SetterCase{"Averaging", nullptr, [](const std::string&) { ASSERT_EQ(EX_SetRemoteAverage(4), 1); }, 1.0, 1,
                   true, 3, 1, true,
                   Join({kVersionAndTimers,
                         {kOffsetCalibration, kFullScaleCalibration, Averaging(2), kMultiChannelStart}}),
                   0},
        SetterCase{"ChosenInterval", nullptr, [](const std::string&) { ChooseInterval(0.5); }, 1.0, 1, true, 3, 1,
                   true, kSignOnAndStart, kHalfSecond},
        // The codes sign on at once; the start has nothing more to send.
        SetterCase{"ChannelCodes", nullptr,
                   [](const std::string&) { ASSERT_EQ(EX_SetMultiChanScanChanCodes(0x01, 16, 16, 16, 16, 16, 0), 1); },
                   1.0, 1, true, 3, 2, false, kCalibrationAndStart, 0},
        // The word width comes only from the configuration file, which
        // leaves the library not signed on.
        SetterCase{"WordCount", nullptr,
                   [](const std::string& dir) {
                     WriteWholeFile(dir + "/QX40LINK.INI",
                                    "[MAIN]\nwordCnt=2\nLogScans=3\n[SubChannels]\n0=0\n");
                     ASSERT_EQ(EX_SetDevToIniSetup(), 1);
                   },
                   1.0, 1, true, 2, 1, true, kSignOnAndStart, 0}),
    [](const ::testing::TestParamInfo<SetterCase>& info) { return std::string(info.param.name); });

// The conversion reads with the module's setup, brought up to the caller's
// with the least exchange first.
using ModuleSetupTest = DeviceTest;

TEST_F(ModuleSetupTest, ConversionAfterAPolarityChangeWritesTheRegistersFirst) {
  sim_->setSignal(0, 0, Signal::constant(1.0));
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_SetPolarity(0), 1);
  ASSERT_EQ(EX_SetRemoteAverage(2), 1);
  const uint64_t signOns = sim_->state().signOns;
  const size_t mark = Mark();
  double millivolts = 0;
  ASSERT_EQ(EX_GetOneConversion(&millivolts), 1);
  EXPECT_NEAR(millivolts, VoltsAtSetting(1.0, 1, false) * 1000, 1e-3);
  EXPECT_EQ(FramesSince(mark), Join({{kModeRegisters}, Registers(0, kMid60 | 0x10, kLo60),
                                     {Averaging(1), Frame(1, 0), Frame(129, 0)}}));
  EXPECT_EQ(sim_->state().signOns, signOns);

  const size_t again = Mark();
  ASSERT_EQ(EX_GetOneConversion(&millivolts), 1);
  EXPECT_EQ(FramesSince(again), (std::vector<FrameBytes>{Frame(1, 0), Frame(129, 0)})) << "nothing more to send";
}

// A module that never took the end command in streams on. Whatever its
// data bytes are (here every byte is 138, the end command's echo), the end
// fails, and nothing it sends counts as a reply until a new sign-on.
class StreamingOn : public ScanTest, public ::testing::WithParamInterface<int> {};

TEST_P(StreamingOn, EndFailsAndTheNextConversionIsReal) {
  const int tScan = GetParam();
  // A count of 0x8A8A8A: three bytes of 138.
  const double echoes = (0x8A8A8A / 16777216.0) * 10 - 5;
  sim_->setSignal(0, 0, Signal::constant(echoes));
  ASSERT_EQ(EX_SetScanType(static_cast<uint8_t>(tScan)), 1);
  ASSERT_EQ(EX_SetRate(1027), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRecords(20));
  sim_->injectFault(faultOf(FaultKind::IgnoreEndScan));
  EXPECT_EQ(EX_EndScan(), 0);
  EXPECT_TRUE(sim_->state().scanning) << "the module streams on";
  EXPECT_FALSE(fDevSignedOn);

  sim_->setSignal(0, 0, Signal::constant(1.25));
  const uint64_t signOns = sim_->state().signOns;
  const size_t mark = MarkWhileStreaming();
  double millivolts = 0;
  ASSERT_EQ(EX_GetOneConversion(&millivolts), 1);
  EXPECT_NEAR(millivolts, VoltsAtSetting(1.25, 1, true) * 1000, 1e-3);
  EXPECT_EQ(sim_->state().signOns, signOns + 1);
  const std::vector<FrameBytes> frames = FramesSince(mark);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], kEndScan) << "the sign-on stops a module that may be streaming first";
  EXPECT_TRUE(sim_->state().hostFaults.empty()) << sim_->state().hostFaults.front();
}

INSTANTIATE_TEST_SUITE_P(ScanTypes, StreamingOn, ::testing::Values(0, 1));

// A second start is a restart: the running scan ends properly first, and
// so does one whose thread ended while the module streams on.
class Restart : public ScanTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Restart, EndsTheModulesScanBeforeAnythingElse) {
  const bool threadEndedByItself = GetParam();
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  if (threadEndedByItself) {
    ASSERT_EQ(EX_SetLengthOfRunMs(300), 1);
  }
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRecords(5));
  if (threadEndedByItself) {
    ASSERT_TRUE(WaitForThreadEnd());
    ASSERT_TRUE(sim_->state().scanning);
  }
  const size_t mark = MarkWhileStreaming();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_1.txt", 2));
  std::vector<FrameBytes> frames;
  for (const qx40sim::Frame& f : sim_->hostFrames(mark)) frames.push_back({f.b0, f.b1, f.check});
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], kEndScan);
  EXPECT_GT(FindFrame(frames, kMultiChannelStart), FindFrame(frames, kOffsetCalibration));
  EXPECT_TRUE(sim_->state().hostFaults.empty()) << sim_->state().hostFaults.front();
  EXPECT_TRUE(fScanRunning.load() || threadEndedByItself);
  ASSERT_EQ(EX_EndScan(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Restart, ::testing::Values(false, true));

// EX_InitDev and then EX_StartScan sign on once, whatever the rate and
// the number of channels (the whole range is swept in the bench).
struct RateCase {
  double rate;
  uint8_t codes[3];
};

class OneSignOn : public ScanTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(OneSignOn, ForInitDevThenStartScan) {
  const RateCase& c = GetParam();
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(c.codes[0], c.codes[1], c.codes[2], 16, 16, 16, 0), 1);
  ASSERT_EQ(EX_SetRate(c.rate), 1);
  const uint64_t signOns = sim_->state().signOns;
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  EXPECT_EQ(sim_->state().signOns, signOns + 1);
  double interval = 0;
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_NEAR(interval, sim_->state().intervalSeconds, 1e-9) << "the getter says what the module runs";
  ASSERT_EQ(EX_EndScan(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sample, OneSignOn,
                         ::testing::Values(RateCase{9.55, {0x00, 16, 16}}, RateCase{30, {0x00, 16, 16}},
                                           RateCase{29, {0x00, 16, 16}}, RateCase{1027, {0x00, 16, 16}},
                                           RateCase{30, {0x05, 16, 16}}, RateCase{277, {0x05, 16, 16}},
                                           RateCase{60, {0x0F, 0x0F, 0x0F}}, RateCase{1027, {0x0F, 0x0F, 0x0F}}));

TEST_F(ModuleSetupTest, LongestIntervalOnAFreshLibraryIsTheModulesLongest) {
  ASSERT_EQ(EX_SetToMaxScanInterval(), 1);
  double minimal = 0, maximal = 0;
  ASSERT_EQ(EX_GetScanIntervalMinMax(&minimal, &maximal), 1);
  EXPECT_DOUBLE_EQ(maximal, 3386.0);
  ASSERT_EQ(EX_InitDev(), 1);
  WaitUntilTaken();
  const qx40sim::DeviceState module = sim_->state();
  EXPECT_EQ(module.intervalCount, 16533202u);
  EXPECT_EQ(module.signOns, 1u);
  double interval = 0;
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_NEAR(interval, module.intervalSeconds, 1e-9);
  EXPECT_NEAR(interval, 3385.9999744, 1e-7);
}

TEST_F(ModuleSetupTest, CountBeyondTwentyFourBitsHalvesTheAveragingInstead) {
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(0x01, 16, 16, 16, 16, 16, 0), 1);
  ASSERT_EQ(EX_SetRate(10), 1);
  ASSERT_EQ(EX_SetRemoteAverage(32768), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  WaitUntilTaken();
  const qx40sim::DeviceState module = sim_->state();
  EXPECT_LE(module.intervalCount, 0xFFFFFFu);
  EXPECT_EQ(module.averagingExponent, 14) << "16384 conversions fit the timer";
  uint16_t average = 0;
  ASSERT_EQ(EX_GetRemoteAverage(&average), 1);
  EXPECT_EQ(average, 16384);
  double interval = 0;
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_NEAR(interval, module.intervalSeconds, 1e-9) << "the time column says what the module does";
}

// Firmware 100 or older counts with the older clock: the library learns it
// once per module, and that costs none of the four attempts.
class OldFirmware : public DeviceTest {
 protected:
  int FirmwareVersion() const override { return 100; }
};

TEST_F(OldFirmware, ThreeFailedAttemptsAndAGoodFourthSignOn) {
  sim_->injectFault(faultOf(FaultKind::WrongModeEcho, -1, 3));
  ASSERT_EQ(EX_InitDev(), 1);
  WaitUntilTaken();
  qx40sim::DeviceState module = sim_->state();
  double interval = 0;
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_NEAR(module.intervalSeconds, interval, 1e-12);
  const double periods = interval * 3906.25;
  EXPECT_NEAR(periods, std::round(periods), 1e-6) << "whole periods of its own clock";
  const uint64_t wakeUps = module.wakeUps;

  ASSERT_EQ(EX_Reset(), 1);
  WaitUntilTaken();
  module = sim_->state();
  EXPECT_EQ(module.wakeUps, wakeUps + 1) << "one dialogue";
  ASSERT_EQ(EX_SetDevToDefaultSetup(), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  WaitUntilTaken();
  EXPECT_EQ(sim_->state().wakeUps, wakeUps + 2) << "one dialogue";
}

}  // namespace
