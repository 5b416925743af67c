// Starting and ending scans: what goes over the line, what the scan log
// keeps, and the states the library is left in.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "qx40link.h"
#include "qx40link_ext.h"
#include "scan_fixture.h"

using qx40sim::Signal;

namespace {

// The column heading of a scan of one reading per scan. DefaultLog puts it once at the top of the
// text it expects, so it must match the library's header byte for byte, trailing tab included.
constexpr char kHeader[] = "Time / s   \t0 - 0    \t\n";
// The system calibration at gain 1 and the averaging command for one
// conversion: what every scan start sends before its start command.
constexpr FrameBytes kOffsetCalibration{130, 112, 242};
// In each of these frames the third byte is the sum of the first two: 131 + 96 = 227 here, 130 +
// 112 = 242 above. Changing an operand means changing its check byte too.
constexpr FrameBytes kFullScaleCalibration{131, 96, 227};
constexpr FrameBytes kNoAveraging{4, 0, 4};
constexpr FrameBytes kMultiChannelStart{137, 0, 137};
constexpr FrameBytes kEndScan{138, 0, 138};

// Searched for as one unbroken piece in what the start prints on stderr, so the line breaks, and
// the space before one of them, count as much as the words.
constexpr char kLogWarningText[] =
    "\n\nUnable to create LOG FILE for data writing!\n\nIf you are not also logging to memory, you may want to "
    "CANCEL the scan startup\nand try again with a memory logging method.\n\nNOTE: One cause of this error is "
    "that you may not have \"File Create\"\nprivileges for this directory. If you think that may be the problem "
    "- check \nwith your system administrator";

// Adds the expected log of a default scan to the scan fixture. The tests below rebuild a log from
// the records the simulated module really sent and compare whole texts, so a lost, repeated or
// altered row shows up as a difference.
class ScanControlTest : public ScanTest {
 protected:
  // Header and rows of the default scan for the first `rows` records.
  static std::string DefaultLog(const std::vector<RecordWords>& records, size_t rows, double interval) {
    std::string log = kHeader;
    // Row k carries the time interval * k: at 0.08704 s the third row stands at 0.17408 s. When
    // fewer records than `rows` exist the text comes out shorter, so the caller's comparison fails
    // instead of reading past the end.
    for (size_t k = 0; k < rows && k < records.size(); ++k)
      log += ExpectedRow(interval * k, records[k], 3, true) + "\n";
    return log;
  }
};

// Two scans run back to back with no end call between them. Each log is compared only with records
// sent after its own mark, and the first log is read again after the new scan has rows and once
// more after it has ended, to catch a late row or summary.
TEST_F(ScanControlTest, RunWhileScanningDiscardsTheScanAndStartsAfresh) {
  sim_->setSignal(0, 0, Signal::ramp(-1.0, 0.4));
  const size_t first = Mark();
  ASSERT_EQ(EX_Run(), 1);
  EXPECT_DOUBLE_EQ(QX40.scanInterval, 0.08704);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 3));
  const uint64_t signOns = sim_->state().signOns;

  // Taken before the second EX_Run, so that everything the new scan sends lies behind it.
  const size_t second = MarkWhileStreaming();
  ASSERT_EQ(EX_Run(), 1);
  const std::string discarded = ReadWholeFile("ScanLog_0.txt");
  EXPECT_EQ(sim_->state().signOns, signOns + 1) << "signed on afresh";
  EXPECT_TRUE(fDevSignedOn);
  EXPECT_EQ(EX_CheckRun(), 1);
  // Signed on with the firmware known, the minimal interval is quantised
  // by the newer interval clock.
  EXPECT_DOUBLE_EQ(QX40.scanInterval, 0.0868352);
  // Three rows in the second log show that the new scan is really under way before the first log
  // is read again.
  ASSERT_TRUE(WaitForRows("ScanLog_1.txt", 3));
  EXPECT_EQ(ReadWholeFile("ScanLog_0.txt"), discarded);
  ASSERT_EQ(EX_EndScan(), 1);
  EXPECT_EQ(ReadWholeFile("ScanLog_0.txt"), discarded) << "the discarded scan got a summary";

  // The discarded log holds its header and a row per record taken, nothing more.
  const size_t discardedRows = Rows(discarded).size();
  // Without a minimum, an empty log would pass the comparison below, since the expected text is
  // cut to the number of rows found.
  EXPECT_GE(discardedRows, 3u);
  EXPECT_EQ(discarded, DefaultLog(RecordsSent(first, 1, 1), discardedRows, 0.08704));
  const std::string log = ReadWholeFile("ScanLog_1.txt");
  const size_t rows = Rows(log).size();
  const std::vector<RecordWords> records = RecordsSent(second, 1, 1);
  // The module may have sent more records than were logged by the time the scan ends, so only a
  // shortage is an error. DefaultLog then uses the first `rows` of them.
  ASSERT_GE(records.size(), rows);
  // The times of the run are masked because they differ from run to run. Both summary intervals
  // are 0.0868352 rounded to five decimals, 0.08684.
  EXPECT_EQ(MaskTimes(log),
            DefaultLog(records, rows, 0.0868352) + ExpectedSummary("0.08684", "0.08684", static_cast<unsigned>(rows)));
}

class NoChannelScanned : public ScanControlTest, public ::testing::WithParamInterface<int> {};

// Code 16 in all six places leaves numChannels at 0. The refusal is tested twice because a start
// takes a different path when it has to sign on first: it must refuse before that sign-on as well
// as after one already made.
TEST_P(NoChannelScanned, StartIsRefusedBeforeAnythingIsSent) {
  ASSERT_EQ(EX_SetScanType(static_cast<uint8_t>(GetParam())), 1);
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(16, 16, 16, 16, 16, 16, 0), 1);
  ASSERT_EQ(QX40.numChannels, 0);
  size_t start = Mark();
  EXPECT_EQ(EX_StartScan(), 0) << "not signed on";
  EXPECT_TRUE(HostBytesSince(start).empty());
  ASSERT_EQ(EX_InitDev(), 1);
  // A new mark, because signing on with EX_InitDev has itself put bytes on the line.
  start = Mark();
  EXPECT_EQ(EX_StartScan(), 0) << "signed on";
  EXPECT_TRUE(HostBytesSince(start).empty());
  EXPECT_EQ(fScanRunning.load(), 0);
  EXPECT_TRUE(DirectoryNames().empty()) << "a scan log was opened";
}

// Scan type 2's two full-scale words are no reading either.
INSTANTIATE_TEST_SUITE_P(ScanTypes, NoChannelScanned, ::testing::Values(0, 1, 2));

// Setters that discard a running scan at once.
struct ForceStopCase {
  const char* name;
  // Takes no arguments so that setters with different parameters fit one table; each lambda below
  // supplies its own.
  uint8_t (*set)();
};

class ForceStoppingSetter : public ScanControlTest, public ::testing::WithParamInterface<ForceStopCase> {};

// The setter stops only the library's side. The module keeps streaming into a line nobody logs,
// and a later EX_EndScan must still send the end command although fScanRunning is already 0.
TEST_P(ForceStoppingSetter, DiscardsTheScanWithoutAnotherLineWhileTheModuleStreams) {
  sim_->setSignal(0, 0, Signal::ramp(0.5, -0.3));
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 3));

  const size_t stop = MarkWhileStreaming();
  ASSERT_EQ(GetParam().set(), 1);
  EXPECT_EQ(fScanRunning.load(), 0);
  EXPECT_EQ(EX_CheckRun(), 0);
  EXPECT_TRUE(fDevSignedOn);
  const std::string log = ReadWholeFile("ScanLog_0.txt");
  const std::string trace = ReadWholeFile("ScanOut.txt");
  const uint64_t sent = sim_->state().recordsSent;
  // Five more records give a scan thread that had survived the setter the chance to write a row or
  // trace line. Without this wait the two comparisons of file contents below would prove little.
  ASSERT_TRUE(WaitForRecords(sent + 5)) << "the module goes on streaming";
  EXPECT_EQ(sim_->state().phase, qx40sim::Phase::Scanning);
  EXPECT_TRUE(HostBytesWhileStreaming(stop).empty()) << "the setter told the module something";
  EXPECT_EQ(ReadWholeFile("ScanLog_0.txt"), log) << "a row after the stop";
  EXPECT_EQ(ReadWholeFile("ScanOut.txt"), trace) << "a trace line after the stop";
  EXPECT_EQ(trace.find("ending thread()"), std::string::npos);
  // The interval is written out as the value the scan started with, so the check does not depend
  // on what the setter leaves in QX40.
  EXPECT_EQ(log, DefaultLog(RecordsSent(start, 1, 1), Rows(log).size(), 0.08704)) << "header and rows only";

  ASSERT_EQ(EX_EndScan(), 1) << "the module is still told to stop";
  EXPECT_EQ(sim_->state().phase, qx40sim::Phase::Polled);
  EXPECT_EQ(ReadWholeFile("ScanLog_0.txt"), log);
}

INSTANTIATE_TEST_SUITE_P(
    Setters, ForceStoppingSetter,
    ::testing::Values(ForceStopCase{"SetRate", [] { return EX_SetRate(60.0); }},
                      ForceStopCase{"SetLengthOfRunMs", [] { return EX_SetLengthOfRunMs(0); }},
                      ForceStopCase{"SetLengthOfRunSec", [] { return EX_SetLengthOfRunSec(0); }},
                      ForceStopCase{"SetSingleChanScanChanCode", [] { return EX_SetSingleChanScanChanCode(0); }}),
    [](const ::testing::TestParamInfo<ForceStopCase>& info) { return std::string(info.param.name); });

// Unlike the setters above, this one ends the scan properly: the module is told to stop and the
// log gets its summary. It then signs on again, and the module must hold the new codes and be back
// in polled mode.
TEST_F(ScanControlTest, ChannelCodesSetDuringAScanEndItFirst) {
  sim_->setSignal(0, 0, Signal::ramp(2.0, -0.5));
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 3));

  const size_t change = MarkWhileStreaming();
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(0x01, 16, 16, 16, 16, 16, 0), 1);
  EXPECT_EQ(fScanRunning.load(), 0);
  // The end command comes first, then the reselect of the polled channel
  // and the sign-on with the new codes. The sign-on reopens the port and
  // purges the line at once; on a pseudo-terminal that purge also sweeps
  // away what the module has not read yet, so the reselect may be missing.
  const std::vector<uint8_t> host = HostBytesSince(change);
  // The shortest acceptable traffic is the three bytes of the end command, one wake-up zero and
  // the baud change 136. The check also keeps the iterators at begin() + 3 within the vector.
  ASSERT_GE(host.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.begin() + 3), (std::vector<uint8_t>{138, 0, 138}));
  // Up to the sign-on's baud change (136): what arrived of the reselect,
  // then the wake-up zeros.
  const auto baudChange = std::find(host.begin() + 3, host.end(), 136);
  ASSERT_NE(baudChange, host.end());
  const std::vector<uint8_t> between(host.begin() + 3, baudChange);
  const std::vector<uint8_t> reselect = {1, 0, 1, 1, 0, 1};
  bool reselectThenWakeUp = false;
  // Tries each length at which the six reselect bytes may have been cut off. For {1, 0, 1, 0, 0}
  // the length 3 fits: 1, 0, 1 match and the rest are zeros. Keeping `arrived` below
  // between.size() demands at least one wake-up zero and keeps std::equal within the bytes
  // received.
  for (size_t arrived = 0; arrived <= reselect.size() && arrived < between.size(); ++arrived) {
    reselectThenWakeUp = reselectThenWakeUp ||
                         (std::equal(reselect.begin(), reselect.begin() + arrived, between.begin()) &&
                          std::all_of(between.begin() + arrived, between.end(), [](uint8_t b) { return b == 0; }));
  }
  EXPECT_TRUE(reselectThenWakeUp) << "the sign-on does not follow the end of the scan";
  const qx40sim::DeviceState state = sim_->state();
  EXPECT_EQ(state.chan[0], 0x01);
  // Code 0x01 scans sub-channels 0 and 1 of the first channel, and the five codes of 16 add none,
  // which makes 2.
  EXPECT_EQ(state.numChannels, 2);
  EXPECT_EQ(state.phase, qx40sim::Phase::Polled);

  const std::string log = ReadWholeFile("ScanLog_0.txt");
  const size_t rows = Rows(log).size();
  const std::vector<RecordWords> records = RecordsSent(start, 1, 1);
  ASSERT_GE(records.size(), rows);
  // The summary names two intervals that differ here. The rows are timed with the second, 0.08704,
  // so the two arguments cannot be swapped or merged.
  EXPECT_EQ(MaskTimes(log),
            DefaultLog(records, rows, 0.08704) + ExpectedSummary("0.08684", "0.08704", static_cast<unsigned>(rows)));
}

// Without a terminal the log-file warning answers OK when memory logging
// is on and Cancel otherwise.
struct WarningCase {
  const char* name;
  // Data logging bits: 1 writes the log file, 2 keeps the scans in memory. With 1 alone a scan
  // without its log has nowhere to put its data.
  uint8_t options;
  bool scans;
};

class LogFileWarning : public ScanControlTest, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(LogFileWarning, AnsweredWithoutAUser) {
  const WarningCase& c = GetParam();
  // The files' directory is gone when the scan starts: the log cannot be
  // created, whatever rights the test has.
  std::filesystem::create_directory("gone");
  // The directory has to be set while it exists and removed afterwards; the failure is meant to
  // come from creating the log, not from setting the path.
  ASSERT_EQ(qx40_set_files_directory("gone"), 1);
  std::filesystem::remove("gone");
  DetachFromTerminal();
  sim_->setSignal(0, 0, Signal::ramp(-3.0, 1.0));
  ASSERT_EQ(EX_SetDataLogOptions(c.options, 0, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);

  const size_t start = Mark();
  ::testing::internal::CaptureStderr();
  const uint8_t started = EX_StartScan();
  const std::string box = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(box.find(" CRITICAL ERROR"), std::string::npos) << box;
  EXPECT_NE(box.find(kLogWarningText), std::string::npos) << box;

  if (!c.scans) {
    EXPECT_EQ(started, 0);
    EXPECT_EQ(fScanRunning.load(), 0);
    EXPECT_EQ(hScanDataThread, nullptr) << "a scan data thread was created";
    // The warning comes up after the calibration and averaging frames have gone out, so a
    // cancelled start is not silent on the line. What matters is that no start command follows and
    // the module stays in polled mode.
    EXPECT_EQ(FramesSince(start), (std::vector<FrameBytes>{kOffsetCalibration, kFullScaleCalibration, kNoAveraging}))
        << "calibration and averaging, no start command";
    EXPECT_EQ(sim_->state().phase, qx40sim::Phase::Polled);
  } else {
    ASSERT_EQ(started, 1);
    EXPECT_EQ(EX_CheckRun(), 1);
    std::vector<double> taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each call takes at most 5 scans, so the loop ends with 5 to 9 values, or with fewer at the
    // deadline. A scan here is one reading, which is why the scan count can serve as the count of
    // doubles.
    while (taken.size() < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      double values[5];
      uint32_t scans = 0, left = 0;
      uint8_t running = 0;
      ASSERT_EQ(EX_GetScanDataDbl(values, 5, &scans, &left, &running), 1);
      taken.insert(taken.end(), values, values + scans);
    }
    ASSERT_EQ(EX_EndScan(), 1);
    const std::vector<RecordWords> records = RecordsSent(start, 1, 1);
    ASSERT_GE(records.size(), taken.size());
    ASSERT_GE(taken.size(), 5u);
    // Scan k must be record k from the very first one, so a scan lost or handed out twice at the
    // start would show.
    for (size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(taken[k], ExpectedVolts(records[k][0])) << "scan " << k;
    EXPECT_EQ(FramesSince(start), (std::vector<FrameBytes>{kOffsetCalibration, kFullScaleCalibration, kNoAveraging,
                                                           kMultiChannelStart, kEndScan, {1, 0, 1}, {1, 0, 1}}));
  }
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{}) << "a file went elsewhere";
}

INSTANTIATE_TEST_SUITE_P(Answers, LogFileWarning,
                         ::testing::Values(WarningCase{"CancelWithoutMemoryLogging", 1, false},
                                           WarningCase{"OkWithMemoryLogging", 1 + 2, true}),
                         [](const ::testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

// A start that signs on by itself leaves a scan running with fDevSignedOn false. In that state the
// run check, the take-outs and EX_Stop all return 0, and only EX_EndScan ends the scan.
TEST_F(ScanControlTest, StartWithoutInitDevLeavesTheLibraryNotSignedOn) {
  EXPECT_EQ(EX_Stop(), 0);
  EXPECT_TRUE(sim_->hostBytes(0).empty()) << "EX_Stop on a fresh library sent something";

  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  ASSERT_EQ(EX_StartScan(), 1) << "signs on by itself";
  EXPECT_FALSE(fDevSignedOn);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 3));
  EXPECT_EQ(fScanRunning.load(), 1);
  EXPECT_EQ(EX_CheckRun(), 0);
  // Odd starting values, so that a refused call which still wrote to an output, even a zero, would
  // be noticed below.
  double volts = -99.5;
  int32_t count = -7;
  uint32_t taken = 0xDEAD, left = 0xDEAD;
  uint8_t running = 0xEE;
  EXPECT_EQ(EX_GetScanDataDbl(&volts, 1, &taken, &left, &running), 0);
  EXPECT_EQ(EX_GetScanDataInt(&count, 1, &taken, &left, &running), 0);
  EXPECT_EQ(volts, -99.5);
  EXPECT_EQ(count, -7);
  EXPECT_EQ(taken, 0xDEADu);
  EXPECT_EQ(left, 0xDEADu);
  EXPECT_EQ(running, 0xEE);

  // The mark serves twice: nothing may follow it after EX_Stop, and after EX_EndScan exactly the
  // end command and two reselects.
  const size_t stop = MarkWhileStreaming();
  EXPECT_EQ(EX_Stop(), 0);
  EXPECT_TRUE(HostBytesWhileStreaming(stop).empty()) << "EX_Stop sent something";
  EXPECT_EQ(fScanRunning.load(), 1);

  ASSERT_EQ(EX_EndScan(), 1);
  EXPECT_EQ(fScanRunning.load(), 0);
  EXPECT_EQ(FramesSince(stop), (std::vector<FrameBytes>{kEndScan, {1, 0, 1}, {1, 0, 1}}));
  EXPECT_EQ(sim_->state().phase, qx40sim::Phase::Polled);
  EXPECT_NE(ReadWholeFile("ScanLog_0.txt").find("Subcycles averaged:"), std::string::npos);
}

// A scan begun by EX_StartScan alone leaves the library not signed on, so
// a second start signs on: the first scan's thread stops reading the port
// before that sign-on talks over it.
TEST_F(ScanControlTest, SecondStartWithoutInitDevStopsTheFirstScanBeforeItSignsOn) {
  sim_->setSignal(0, 0, Signal::ramp(-1.0, 0.4));
  ASSERT_EQ(EX_SetDataLogOptions(1, 0, 0), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 3));
  const uint64_t signOns = sim_->state().signOns;
  const size_t second = MarkWhileStreaming();
  ASSERT_EQ(EX_StartScan(), 1);
  EXPECT_EQ(sim_->state().signOns, signOns + 1);
  ASSERT_TRUE(WaitForRows("ScanLog_1.txt", 3));
  ASSERT_EQ(EX_EndScan(), 1);
  const std::string log = ReadWholeFile("ScanLog_1.txt");
  const size_t rows = Rows(log).size();
  const std::vector<RecordWords> records = RecordsSent(second, 1, 1);
  ASSERT_GE(records.size(), rows);
  // The interval comes from the simulated module, so the rows are checked against the timing it
  // really used for this second scan.
  EXPECT_EQ(MaskTimes(log), DefaultLog(records, rows, sim_->state().intervalSeconds) +
                                ExpectedSummary("0.08684", "0.08684", static_cast<unsigned>(rows)));
  // Reports each fault the module noted as a failure of its own, so that all of them are listed
  // and not just the first.
  for (const std::string& fault : sim_->state().hostFaults) ADD_FAILURE() << "host fault: " << fault;
}

struct EndCase {
  const char* name;
  int tScan;
  uint8_t channel, subChan;
};

class StartAndEndFrames : public ScanControlTest, public ::testing::WithParamInterface<EndCase> {};

// The polled channel is set to something other than 0 so that its code is visible in the frames.
// Channel 2, sub-channel 5 gives 2 * 16 + 5 = 37 with check byte 38; channel 3, sub-channel 1
// gives 49 and 50.
TEST_P(StartAndEndFrames, AreSentAsTheScanTypeAsks) {
  const EndCase& c = GetParam();
  ASSERT_EQ(EX_SetScanType(static_cast<uint8_t>(c.tScan)), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_SetPolledModeChan(c.channel, c.subChan), 1);
  const uint8_t code = static_cast<uint8_t>(c.channel * 16 + c.subChan);
  const uint8_t check = static_cast<uint8_t>(1 + code);
  const FrameBytes select{1, code, check};
  // Marked after the sign-on and the channel selection, so the frames compared below begin with
  // the scan start.
  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRecords(3));

  const size_t end = MarkWhileStreaming();
  ASSERT_EQ(EX_EndScan(), 1);
  EXPECT_EQ(HostBytesSince(end), (std::vector<uint8_t>{138, 0, 138, 1, code, check, 1, code, check}));
  // A single-channel scan selects its channel twice before its start
  // command; both take the polled sub-channel as their operand.
  std::vector<FrameBytes> expected{kOffsetCalibration, kFullScaleCalibration, kNoAveraging};
  if (c.tScan == 0) {
    // For sub-channel 1 the start frame is 139, 1, 140; the multi-channel case below with
    // sub-channel 5 gives 137, 5, 142.
    expected.insert(expected.end(), {select, select, {139, c.subChan, static_cast<uint8_t>(139 + c.subChan)}});
  } else {
    expected.push_back({137, c.subChan, static_cast<uint8_t>(137 + c.subChan)});
  }
  expected.insert(expected.end(), {kEndScan, select, select});
  EXPECT_EQ(FramesSince(start), expected);

  const std::vector<qx40sim::Frame> frames = sim_->hostFrames(end);
  // Frame 0 is the end command and frame 1 the first reselect; the count must be certain before
  // both are indexed.
  ASSERT_EQ(frames.size(), 3u);
  // The end-of-scan wait of 83 clock units lies between the end command
  // and the drain that precedes the reselect.
  EXPECT_GE(frames[1].timeMs - frames[0].timeMs, 75.0);
  // Ending a scan must put the module back on the polled channel without changing its scan type,
  // and the library's own record of the channel must agree with it.
  const qx40sim::DeviceState state = sim_->state();
  EXPECT_EQ(state.phase, qx40sim::Phase::Polled);
  EXPECT_EQ(state.scanType, c.tScan);
  EXPECT_EQ(state.polledCode, code);
  EXPECT_TRUE(state.hostFaults.empty());
  EXPECT_EQ(QX40.channel, c.channel);
  EXPECT_EQ(QX40.subChan, c.subChan);
  EXPECT_EQ(fScanRunning.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ScanTypes, StartAndEndFrames,
                         ::testing::Values(EndCase{"MultiChannel", 1, 2, 5}, EndCase{"SingleChannel", 0, 3, 1}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
