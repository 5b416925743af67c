// The scan data thread's life: every way it ends, its trace lines, run
// lengths and the run-end beeper.
#include <chrono>
#include <cmath>
#include <regex>
#include <thread>

#include "acquisition/beeper.h"
#include "acquisition/run_length.h"
#include "acquisition/scan_log.h"
#include "acquisition/scan_setup.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "diagnostics/trace_log.h"
#include "link/commands.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "timing/scan_interval.h"
#include "qx40link.h"
#include "qx40link_ext.h"
#include "scan_fixture.h"

using namespace std::chrono_literals;
using qx40sim::FaultKind;
using qx40sim::FaultSpec;
using qx40sim::faultOf;

namespace {

constexpr char kEnding[] = "ThreadFunc_GetScanData()-> ending thread()\n";
constexpr char kReceiveError[] = "ThreadFunc_GetScanData()-> receiveError == 0\n";
constexpr char kBacklog[] =
    "ThreadFunc_GetScanData()-> uiNumScansInSerialBuff_LOCAL > uiNumScansAllowedInSerialBuff_MAX\n";
constexpr char kExitRequest[] = "ThreadFunc_GetScanData()-> fScanDataThread_EXIT_NOW_FLAG == TRUE \n";
constexpr char kResetting[] = "ThreadFunc_GetScanData()-> resetting clock timeout \n";

qx40_scan_status_t ScanStatus() {
  qx40_scan_status_t status{};
  status.size = sizeof status;
  EXPECT_EQ(qx40_get_scan_status(&status), 1);
  return status;
}

// Volts whose 24-bit bipolar count is `count`.
double VoltsForCount(uint32_t count) { return count / 16777216.0 * 10.0 - 5.0; }

// The project version ("1.25.2005", from CMakeLists.txt) as a Windows
// file version: four numbers with commas.
std::string LibraryVersionText() {
  std::string text = QX40_PROJECT_VERSION;
  for (char& c : text) c = c == '.' ? ',' : c;
  if (Count(text, ",") == 2) text += ",0";
  return text;
}

struct ThreadExit {
  const char* name;
  FaultKind fault;
  uint32_t signalCount;  // raw count of channel 0.0
  uint32_t rxQueueSize;
  int32_t errorType;     // -1: unchanged
  std::vector<std::string> causeLines;  // one of them precedes the closing lines
  size_t endingLines;
  bool signsOnAgain;
};

class ScanExit : public ScanTest, public ::testing::WithParamInterface<ThreadExit> {};

TEST_P(ScanExit, EndsWithItsCauseAndClosesItsRecords) {
  const ThreadExit& c = GetParam();
  sim_->setSignal(0, 0, qx40sim::Signal::constant(VoltsForCount(c.signalCount)));
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  QX40.RXQUEUESIZE = c.rxQueueSize;
  QX40.errorType = 77;
  sim_->injectFault(faultOf(c.fault, -1, 1, 2));
  const uint64_t wakeUps = sim_->state().wakeUps;
  ASSERT_EQ(EX_StartScan(), 1);
  const auto started = std::chrono::steady_clock::now();

  // Record time-outs take (interval + 2) s and a sign-on; the rest a poll.
  ASSERT_TRUE(WaitForThreadEnd(30)) << c.name;
  const double took = Seconds(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(EX_CheckRun(), 0);
  EXPECT_EQ(QX40.errorType, c.errorType < 0 ? 77 : c.errorType) << c.name;
  if (c.errorType == 2 || c.errorType == 10) {
    EXPECT_GT(took, 2.0) << "waits out the record time-out";
  }
  EXPECT_EQ(sim_->state().wakeUps > wakeUps, c.signsOnAgain) << c.name;

  const std::string trace = ReadWholeFile("ScanOut.txt");
  const std::string closing = std::string(kEnding) + "ThreadFunc_GetScanData()-> size: ";
  bool causeFound = false;
  for (const std::string& cause : c.causeLines) causeFound = causeFound || Count(trace, cause + closing) == 1;
  EXPECT_TRUE(causeFound) << c.name << "\n" << trace;
  EXPECT_EQ(Count(trace, kEnding), c.endingLines) << trace;
  EXPECT_EQ(trace.substr(trace.size() - 3), "\n\n\n") << "the closing empty lines";

  // The two good records are in the log, then its summary.
  const std::string log = ReadWholeFile("ScanLog_0.txt");
  const std::vector<std::string> rows = Rows(log);
  ASSERT_EQ(rows.size(), c.rxQueueSize < 100 ? rows.size() : 2u) << log;
  // A record with a wrong end byte was taken (and counted) but not written.
  const size_t taken = rows.size() + (c.fault == FaultKind::RecordBadEnd ? 1 : 0);
  EXPECT_NE(log.find("\nSubcycles averaged:      \t" + std::to_string(taken) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Experiment Description:  \tnone\n"), std::string::npos);
}

// A cut record's last byte received is the low byte of its word.
INSTANTIATE_TEST_SUITE_P(
    Causes, ScanExit,
    ::testing::Values(
        ThreadExit{"record start byte wrong", FaultKind::RecordBadStart, 0x400000, 32000, 1, {kReceiveError}, 1, false},
        ThreadExit{"record end byte wrong", FaultKind::RecordBadEnd, 0x400000, 32000, -1, {kEnding}, 2, false},
        ThreadExit{"record cut", FaultKind::RecordCut, 0x400000, 32000, 2, {kReceiveError}, 1, true},
        ThreadExit{"record cut at the marker", FaultKind::RecordCut, 0x80000A, 32000, 10, {kReceiveError}, 1, true},
        ThreadExit{"line hung up", FaultKind::HangUp, 0x400000, 32000, 2, {kReceiveError}, 1, false},
        ThreadExit{"receive queue overflow", FaultKind::Flood, 0x400000, 20, 3, {kBacklog, kReceiveError}, 1,
                   false}),
    [](const ::testing::TestParamInfo<ThreadExit>& info) { return "case" + std::to_string(info.index); });

using ScanTrace = ScanTest;

TEST_F(ScanTrace, PlainScanEndedByEndScan) {
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRecords(3));
  ASSERT_EQ(EX_EndScan(), 1);
  const std::string trace = ReadWholeFile("ScanOut.txt");

  const std::regex header(
      "This log file created:  [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}"
      "This DLL compilation date/time: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}\r\n"
      "This DLL version: " + LibraryVersionText() + "\r\n\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(trace, m, header, std::regex_constants::match_continuous)) << trace;
  const std::string body = trace.substr(m.length());

  std::smatch clock;
  ASSERT_TRUE(std::regex_search(body, clock, std::regex("\n clock: ([0-9]+)\n")));
  char line2[256];
  std::snprintf(line2, sizeof line2,
                "ThreadFunc_GetScanData()-> bNumPointsPerScan: 1, uiNumScansAllowedInSerialBuff_MAX: 31999 "
                "scanWords; 5, timeTotal: %d,  scanInterval: %lf, QX40.tScan: 1\n\n",
                static_cast<int>((QX40.scanInterval + 2) * 1000), QX40.scanInterval);
  std::string expected = std::string("ThreadFunc_GetScanData()-> DID NOT ATTEMPT TO CREATE NEW THREAD \n") +
                         "ThreadFunc_GetScanData()-> THREAD STARTED\n" + line2 +
                         "QX40.chan[0]: 0, chan[1]: 10, chan[2]: 10, chan[3]: 10, chan[4]: 10, chan[5]: 10"
                         "ThreadFunc_GetScanData()-> fUseLimitedTimeRun_LOCAL = FALSE \n"
                         "\n fUseLimitedTimeRun_LOCAL: 0\n uiLengthOfRunSec: 0\n clock: " +
                         clock[1].str() + "\n uiLimitedTimeRunTimeout: 0\n\n" + kExitRequest + kEnding;
  // The size is the log's length up to its own line.
  const std::string size = "ThreadFunc_GetScanData()-> size: " + std::to_string(m.length() + expected.size()) + "\n";
  EXPECT_EQ(body, expected + size + "\n\n");
}

TEST_F(ScanTrace, SwitchedOnAndOff) {
  ASSERT_EQ(EX_DoScanDebug(0), 1) << "nothing open: nothing done";
  EXPECT_FALSE(FileExists("ScanOut.txt"));
  ASSERT_EQ(EX_DoScanDebug(3), 1);
  const std::string first = ReadWholeFile("ScanOut.txt");
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  EXPECT_EQ(ReadWholeFile("ScanOut.txt"), first) << "an open log is kept as it is";

  // Switched on during a scan: only what comes after.
  ASSERT_EQ(EX_DoScanDebug(0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRecords(2));
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_EndScan(), 1);
  const std::string trace = ReadWholeFile("ScanOut.txt");
  EXPECT_EQ(trace.find("THREAD STARTED"), std::string::npos);
  EXPECT_NE(trace.find(std::string(kExitRequest) + kEnding), std::string::npos) << trace;
}

using RunLengthTest = ScanTest;

TEST_F(RunLengthTest, MillisecondsEndTheThreadAfterTheirTime) {
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_SetLengthOfRunMs(5000), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForThreadEnd(20));
  const double took = Seconds(std::chrono::steady_clock::now() - started);
  EXPECT_GT(took, 5.1);
  EXPECT_LT(took, 8.0);
  EXPECT_TRUE(sim_->state().scanning) << "the module streams on until the end command";

  const std::string trace = ReadWholeFile("ScanOut.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      trace, m,
      std::regex("chan\\[5\\]: 10ThreadFunc_GetScanData\\(\\)-> setting fUseLimitedTimeRun_LOCAL = TRUE\n\n "
                 "fUseLimitedTimeRun_LOCAL: 1\n uiLengthOfRunSec: 0\n clock: ([0-9]+)\n uiLimitedTimeRunTimeout: "
                 "([0-9]+)\n\nThreadFunc_GetScanData\\(\\)-> ending thread\\(\\)\n")))
      << trace;
  const long clock = std::stol(m[1]), timeout = std::stol(m[2]);
  EXPECT_GE(clock, timeout - 5000);
  EXPECT_LE(clock, timeout - 5000 + 50);
  EXPECT_NE(ReadWholeFile("ScanLog_0.txt").find("Subcycles averaged"), std::string::npos);
  ASSERT_EQ(EX_EndScan(), 1);
}

TEST_F(RunLengthTest, SecondsRunTenPeriods) {
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_SetLengthOfRunSec(10), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForThreadEnd(30));
  const double took = Seconds(std::chrono::steady_clock::now() - started);
  EXPECT_GT(took, 10.9);
  EXPECT_LT(took, 14.0);
  const std::string trace = ReadWholeFile("ScanOut.txt");
  EXPECT_EQ(Count(trace, kResetting), 9u) << trace;
  EXPECT_NE(trace.find(" uiLengthOfRunSec: 10\n"), std::string::npos);
  EXPECT_EQ(Count(trace, kExitRequest), 0u);
  ASSERT_EQ(EX_EndScan(), 1);
}

// Lengths at the top of the unsigned range: the deadline is the start
// clock plus the whole length (seconds: ten periods of length x 100 clock
// units), so a run a few polls old is far from over.
struct LongRun {
  const char* name;
  uint8_t (*set)(uint32_t);
  uint32_t length;
  uint64_t period;  // clock units to the first deadline
};

class LongRunLength : public ScanTest, public ::testing::WithParamInterface<LongRun> {};

TEST_P(LongRunLength, DoesNotWrapIntoAnEndedRun) {
  const LongRun& c = GetParam();
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(c.set(c.length), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  // Long enough for ten polls, each of which could end a wrapped period.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(EX_CheckRun(), 1) << "the run ended early";
  ASSERT_EQ(EX_EndScan(), 1);
  const std::string trace = ReadWholeFile("ScanOut.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(trace, m, std::regex("\n clock: ([0-9]+)\n uiLimitedTimeRunTimeout: ([0-9]+)\n")))
      << trace;
  EXPECT_EQ(std::stoull(m[2]), std::stoull(m[1]) + c.period);
  EXPECT_EQ(Count(trace, kExitRequest), 1u) << "ended by EX_EndScan";
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongRunLength,
    ::testing::Values(LongRun{"ThreeBillionMs", EX_SetLengthOfRunMs, 3000000000u, 3000000000u},
                      LongRun{"LargestMs", EX_SetLengthOfRunMs, 4294967295u, 4294967295u},
                      // Times 100 the first length past 2^31 clock units.
                      LongRun{"SecondsPastTwoToThe31", EX_SetLengthOfRunSec, 21474837u, 2147483700u},
                      LongRun{"LargestSeconds", EX_SetLengthOfRunSec, 4294967295u, 429496729500u}),
    [](const ::testing::TestParamInfo<LongRun>& info) { return std::string(info.param.name); });

TEST_F(RunLengthTest, ZeroMeansUnlimited) {
  ASSERT_EQ(EX_SetLengthOfRunSec(7), 1);
  ASSERT_EQ(EX_SetLengthOfRunMs(0), 1);
  EXPECT_EQ(runLengthMode, 1u);
  EXPECT_EQ(uiLengthOfRunSec, 0u);
  ASSERT_EQ(EX_SetLengthOfRunMs(9), 1);
  ASSERT_EQ(EX_SetLengthOfRunSec(0), 1);
  EXPECT_EQ(runLengthMode, 1u);
  EXPECT_EQ(uiLengthOfRunMs, 0u);
}

using BeeperTest = ScanTest;

std::vector<platform::ToneEntry> TonesAfter(int64_t fromMs) {
  std::vector<platform::ToneEntry> tones;
  for (const platform::ToneEntry& t : platform::TonesSounded())
    if (t.startMs >= fromMs) tones.push_back(t);
  return tones;
}

TEST_F(BeeperTest, TonesAfterAShortRunUntilTheTotalTime) {
  // Total 3 s, a tone every 1 s plus its 30 ms, after a run of about 1 s.
  ASSERT_EQ(EX_SetRunEndBeepOptions(1, 880, 30, 1, 3), 1);
  ASSERT_EQ(EX_SetLengthOfRunMs(900), 1);
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const int64_t before = platform::ClockMs();
  ASSERT_EQ(EX_StartScan(), 1);
  const int64_t started = platform::ClockMs();
  ASSERT_TRUE(WaitForThreadEnd(10));
  const int64_t runEnded = platform::ClockMs();
  ASSERT_TRUE(sim_->waitFor([](const qx40sim::Simulator&) { return fBeepThreadRunning.load() == 0; }, 10s));
  const std::vector<platform::ToneEntry> tones = TonesAfter(before);
  // A tone at the run's end, then one every 1.03 s, until the first that
  // ends more than 3 s after the scan's (and the beep thread's) start.
  size_t expected = 1;
  while (runEnded - started + static_cast<int64_t>(expected - 1) * 1030 + 30 <= 3000) ++expected;
  ASSERT_EQ(tones.size(), expected);
  EXPECT_LT(tones[0].startMs - runEnded, 60) << "the first tone follows the run's end at once";
  for (size_t i = 0; i < tones.size(); ++i) {
    EXPECT_EQ(tones[i].frequency, 880u);
    EXPECT_EQ(tones[i].durationMs, 30u);
    if (i > 0) {
      EXPECT_NEAR(tones[i].startMs - tones[i - 1].startMs, 1030, 60);
    }
  }
  EXPECT_NE(ReadWholeFile("ScanOut.txt").find("ThreadFunc_GetScanData()-> success: to get valid hScanEndBeepThread_HANDLE\n"),
            std::string::npos);
  ASSERT_EQ(EX_EndScan(), 1);
}

TEST_F(BeeperTest, ARunLongerThanTheTotalEndsWithOneTone) {
  ASSERT_EQ(EX_SetRunEndBeepOptions(1, 0, 0, 1, 1), 1);
  ASSERT_EQ(EX_SetLengthOfRunMs(1500), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const int64_t before = platform::ClockMs();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForThreadEnd(10));
  ASSERT_TRUE(sim_->waitFor([](const qx40sim::Simulator&) { return fBeepThreadRunning.load() == 0; }, 10s));
  const std::vector<platform::ToneEntry> tones = TonesAfter(before);
  ASSERT_EQ(tones.size(), 1u);
  EXPECT_EQ(tones[0].frequency, 440u);
  EXPECT_EQ(tones[0].durationMs, 50u);
  ASSERT_EQ(EX_EndScan(), 1);
}

TEST_F(BeeperTest, StopSilencesAtOnceAndDisables) {
  ASSERT_EQ(EX_SetRunEndBeepOptions(1, 660, 20, 1, 30), 1);
  ASSERT_EQ(EX_SetLengthOfRunMs(300), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const int64_t before = platform::ClockMs();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(sim_->waitFor([before](const qx40sim::Simulator&) { return !TonesAfter(before).empty(); }, 10s));
  ASSERT_EQ(EX_StopRunEndBeep(), 1);
  EXPECT_EQ(fBeepThreadRunning.load(), 0);
  EXPECT_EQ(fRunEndBeepEnabled.load(), 0);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(TonesAfter(before).size(), 1u) << "no tone after the stop";

  // The next scan has no beeper.
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_EndScan(), 1);
  ASSERT_EQ(EX_SetLengthOfRunMs(0), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_EQ(EX_EndScan(), 1);
  EXPECT_NE(ReadWholeFile("ScanOut.txt").find("ThreadFunc_GetScanData()-> DID NOT ATTEMPT TO CREATE NEW THREAD \n"),
            std::string::npos);
}

// Every beep thread alive is one the stop ends. A beep thread of an
// earlier run that ends by itself leaves the newer one counted: here the
// first run's thread (total 1 s, a 3-s pause after its tone) ends while the
// second run's (total 30 s) still tones every second.
TEST_F(BeeperTest, StopEndsANewerThreadAfterAnOlderHasEnded) {
  ASSERT_EQ(EX_SetRunEndBeepOptions(1, 500, 20, 3, 1), 1);
  ASSERT_EQ(EX_SetLengthOfRunMs(300), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const int64_t before = platform::ClockMs();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(sim_->waitFor([before](const qx40sim::Simulator&) { return !TonesAfter(before).empty(); }, 10s));
  const int64_t firstTone = TonesAfter(before).front().startMs;
  ASSERT_EQ(EX_EndScan(), 1);
  ASSERT_EQ(EX_SetRunEndBeepOptions(1, 500, 20, 1, 30), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_LT(platform::ClockMs(), firstTone + 3000) << "the second run began after the first thread's pause";
  // The first thread's pause ends 3 s after its tone; it tones once more
  // and ends.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(firstTone + 3600 - platform::ClockMs()));
  EXPECT_EQ(fBeepThreadRunning.load(), 1) << "the second run's thread is alive";
  ASSERT_EQ(EX_StopRunEndBeep(), 1);
  const int64_t stopped = platform::ClockMs();
  EXPECT_EQ(fBeepThreadRunning.load(), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(TonesAfter(stopped + 1).empty()) << "a tone after the stop";
  ASSERT_EQ(EX_EndScan(), 1);
}

TEST_F(BeeperTest, OptionsOfZeroTakeTheDefaults) {
  ASSERT_EQ(EX_SetRunEndBeepOptions(1, 1, 2, 3, 4), 1);
  ASSERT_EQ(EX_SetRunEndBeepOptions(1, 0, 0, 0, 0), 1);
  EXPECT_EQ(fRunEndBeepEnabled.load(), 1);
  EXPECT_EQ(uiBeepFrequency.load(), 440u);
  EXPECT_EQ(uiBeepDurationMs.load(), 50u);
  EXPECT_EQ(uiBeepIntervalSec.load(), 2u);
  EXPECT_EQ(uiBeepTotalSec.load(), 10u);
}

using ImmediateStop = ScanTest;

TEST_F(ImmediateStop, PromptInsideTheReSignOnAfterARecordTimeOut) {
  ASSERT_EQ(EX_InitDev(), 1);
  sim_->injectFault(faultOf(FaultKind::RecordCut, -1, 1, 1));
  // The module answers no wake-up from then on: the re-sign-on goes
  // through all its attempts unless it obeys the stop.
  const FaultSpec mute = faultOf(FaultKind::NoWakeReply, -1, qx40sim::kForever);
  const uint64_t wakeUps = sim_->state().wakeUps;
  ASSERT_EQ(EX_StartScan(), 1);
  sim_->injectFault(mute);
  // Wait for the thread's first wake-up zero of the re-sign-on.
  const size_t from = sim_->mark();
  ASSERT_TRUE(sim_->waitFor(
      [from](const qx40sim::Simulator& s) {
        for (uint8_t b : s.hostBytes(from))
          if (b == 0) return true;
        return false;
      },
      15s));
  EXPECT_EQ(sim_->state().wakeUps, wakeUps);
  const std::string before = ReadWholeFile("ScanLog_0.txt");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(EX_SetRate(60.0), 1);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), 1.0) << "the stop does not wait for the sign-on";
  EXPECT_EQ(fScanRunning.load(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadWholeFile("ScanLog_0.txt"), before) << "no summary after an immediate stop";
}

TEST_F(ImmediateStop, ProcessDetachClosesWhatAScanLeftOpen) {
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_SetRunEndBeepOptions(1, 0, 0, 0, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRecords(3));
  const size_t from = Mark();
  const std::string trace = ReadWholeFile("ScanOut.txt");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(DllEntryPoint(nullptr, 0, nullptr), 1);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), 2.0);
  EXPECT_EQ(fScanRunning.load(), 0);
  EXPECT_EQ(fBeepThreadRunning.load(), 0);
  EXPECT_EQ(hTraceLog, nullptr);
  EXPECT_EQ(hScanLogFile, nullptr);
  EXPECT_EQ(portHandles[currentPortIndex], platform::kInvalidPort);
  EXPECT_TRUE(HostBytesSince(from).empty()) << "nothing is sent to the module";
  EXPECT_TRUE(sim_->state().scanning);
  EXPECT_EQ(ReadWholeFile("ScanOut.txt"), trace) << "the stopped thread wrote nothing more";
  EXPECT_EQ(ReadWholeFile("ScanLog_0.txt").find("Subcycles averaged"), std::string::npos) << "no summary";
}

using EndOfScan = ScanTest;

// At 300 baud the module first finishes a record of up to 700 ms, then
// echoes 138: far longer than the end-of-scan wait of five conversions.
TEST_F(EndOfScan, WaitsForTheEchoBehindALongRecord) {
  ASSERT_EQ(EX_SetRate(1027.0), 1);
  ASSERT_EQ(EX_SetDataLogOptions(2, 0, 0), 1);
  QX40.baud = 5;
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRecords(2, 30));
  // Mid-record: the end command meets a record on the line.
  const size_t from = sim_->mark();
  ASSERT_TRUE(sim_->waitForDeviceBytes(from, 5, 10s));
  EXPECT_EQ(EX_EndScan(), 1);
  EXPECT_EQ(sim_->state().phase, qx40sim::Phase::Polled);
  uint32_t waiting = 0, unsent = 0;
  ASSERT_TRUE(platform::PortQueueCounts(portHandles[currentPortIndex], &waiting, &unsent));
  EXPECT_EQ(waiting, 0u) << "the echo is not left for the next exchange";
  // The record the thread had begun was drained, not lost.
  const qx40_scan_status_t s = ScanStatus();
  EXPECT_GE(s.recordsDrained, 1u);
  EXPECT_EQ(s.recordsRejected, 0u);
  EXPECT_EQ(sim_->state().recordsSent, s.recordsReceived + s.recordsDrained);
}

// The module cuts a record short and sends nothing more; the caller ends
// the scan with the cut record's start read by the thread. The thread
// leaves at once: no waiting out the record time-out, no sign-on of its
// own. The end finds the record cut (no acknowledgement, without waiting
// for an echo) and counts it as rejected: every record the module sent is
// accounted for.
TEST_F(EndOfScan, ARecordCutShortDoesNotHoldTheEnd) {
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  sim_->injectFault(faultOf(FaultKind::RecordCut, -1, 1, 2));
  const uint64_t wakeUps = sim_->state().wakeUps;
  const size_t from = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  size_t start = 0;
  for (const qx40sim::Frame& f : sim_->hostFrames(from))
    if (f.b0 == kCmdMultiScan) start = f.eventIndex + 1;
  ASSERT_GT(start, 0u);
  // After the start command: its echo, two records and the half of the third.
  const size_t length = ScanRecordLength();
  ASSERT_TRUE(sim_->waitForDeviceBytes(start, 1 + 2 * length + length / 2, 10s));
  ASSERT_TRUE(WaitUntil(
      [] {
        uint32_t waiting = 1, unsent = 0;
        return platform::PortQueueCounts(portHandles[currentPortIndex], &waiting, &unsent) && waiting == 0;
      },
      10))
      << "the thread never read the cut record's start";
  // With no record time-out reached the thread's step adds nothing.
  const double bound = (2 * EndOfScanWait() + replyTimeout + 200) / 1000.0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(EX_EndScan(), 0);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), bound);
  EXPECT_EQ(sim_->state().wakeUps, wakeUps) << "the thread signed on again";
  EXPECT_EQ(fDevSignedOn, false) << "the next call signs on afresh";

  const qx40_scan_status_t s = ScanStatus();
  EXPECT_EQ(s.endCause, QX40_END_CALLER) << qx40_end_cause_text(s.endCause);
  EXPECT_EQ(s.recordsReceived, 3u);
  EXPECT_EQ(s.recordsRejected, 1u);
  EXPECT_EQ(s.recordsDrained, 0u);
  EXPECT_EQ(sim_->state().recordsSent, s.recordsReceived + s.recordsDrained);
  EXPECT_EQ(s.scansStored, 2u);
  EXPECT_EQ(s.rowsWritten, 2u);
  EXPECT_EQ(Rows(ReadWholeFile("ScanLog_0.txt")).size(), 2u);
}

}  // namespace
