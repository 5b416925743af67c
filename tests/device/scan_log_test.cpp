// Scan logs byte for byte, built from the records the module sent.
#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>

#include "acquisition/memory_ring.h"
#include "core/device.h"
#include "qx40link.h"
#include "scan_fixture.h"

using qx40sim::FaultKind;
using qx40sim::faultOf;
using qx40sim::Signal;

namespace {

constexpr char kDefaultHeader[] = "Time / s   \t0 - 0    \t";

// One rising signal per scanned input, each at its own level, so that a
// reading in the wrong column or the wrong record shows.
void SetRampsOn(qx40sim::Simulator& sim, const uint8_t (&codes)[6]) {
  for (int m = 0; m < 6; ++m) {
    if (codes[m] == 16) continue;
    for (int s = codes[m] >> 4; s <= (codes[m] & 15); ++s)
      sim.setSignal(m, s, Signal::ramp(-4.0 + 1.1 * m + 0.05 * s, 0.5));
  }
}

bool DefaultCodes(const uint8_t (&codes)[6]) {
  return codes[0] == 0 && codes[1] == 16 && codes[2] == 16 && codes[3] == 16 && codes[4] == 16 && codes[5] == 16;
}

struct LogCase {
  const char* name;
  int tScan;
  uint8_t codes[6];
  int readings;
  const char* header;
  // The interval the sign-on left in scanInterval, and the summary's two
  // intervals as the timing model gives them for this setup after a
  // sign-on with firmware 120.
  double interval;
  const char* minimal;
  const char* applied;
  size_t rows;  // rows to wait for before the scan is ended
};

class ScanLogContents : public ScanTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(ScanLogContents, HoldHeaderRowsOfEveryRecordAndSummary) {
  const LogCase& c = GetParam();
  const time_t begun = std::time(nullptr);
  SetRampsOn(*sim_, c.codes);
  ASSERT_EQ(EX_SetScanType(static_cast<uint8_t>(c.tScan)), 1);
  if (!DefaultCodes(c.codes)) {
    ASSERT_EQ(EX_SetMultiChanScanChanCodes(c.codes[0], c.codes[1], c.codes[2], c.codes[3], c.codes[4], c.codes[5], 0),
              1);
  }
  ASSERT_EQ(EX_InitDev(), 1);
  EXPECT_DOUBLE_EQ(QX40.scanInterval, c.interval);

  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", c.rows));
  ASSERT_EQ(EX_EndScan(), 1);

  const std::string log = ReadWholeFile("ScanLog_0.txt");
  const size_t rows = Rows(log).size();
  ASSERT_GE(rows, c.rows);
  const std::vector<RecordWords> records = RecordsSent(start, c.tScan, c.readings);
  ASSERT_GE(records.size(), rows) << "a row for a record never sent";
  std::string expected = std::string(c.header) + "\n";
  // The time column counts the module's own interval.
  const double interval = sim_->state().intervalSeconds;
  for (size_t k = 0; k < rows; ++k) expected += ExpectedRecordLines(interval * k, records[k], c.tScan, c.readings);
  expected += ExpectedSummary(c.minimal, c.applied, static_cast<unsigned>(rows));
  EXPECT_EQ(MaskTimes(log), expected);

  const std::vector<long long> times = SummaryTimes(log);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[0], static_cast<long long>(begun) - 1) << "started";
  EXPECT_LE(times[0], times[1]) << "finished before it started";
  EXPECT_LE(times[1], static_cast<long long>(std::time(nullptr)) + 1) << "finished";
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ScanLogContents,
    ::testing::Values(
        LogCase{"Default", 1, {0, 16, 16, 16, 16, 16}, 1, kDefaultHeader, 0.08704, "0.08684", "0.08704", 5},
        // The sign-on programs the minimal interval of the rate as set; the
        // rate it normalises lowers the minimal, and the module's interval
        // still serves: no second sign-on.
        LogCase{"FullScale", 2, {0, 16, 16, 16, 16, 16}, 1, kDefaultHeader, 0.2965504, "0.29614", "0.29655", 3},
        LogCase{"SingleChannel", 0, {0, 16, 16, 16, 16, 16}, 1, kDefaultHeader, 0.0172032, "0.01700", "0.01720", 10},
        // A single-channel record holds one word; every further reading of
        // the row repeats it.
        LogCase{"SingleChannelTwoReadings", 0, {0x01, 16, 16, 16, 16, 16}, 2, "Time / s   \t0 - 0    \t0 - 0    \t",
                0.0169984, "0.01700", "0.01700", 10},
        LogCase{"MixedCodes", 1, {0x02, 0x11, 16, 16, 16, 16}, 4,
                "Time / s   \t0 - 0    \t0 - 1    \t0 - 2    \t1 - 1    \t", 0.326656, "0.32666", "0.32666", 3}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

using ScanLogTest = ScanTest;

TEST_F(ScanLogTest, TextsUpTo511CharactersReachTheLogAndLongerOnesAreRefused) {
  std::string name511;
  for (int i = 0; i < 511; ++i) name511 += static_cast<char>('A' + i % 26);
  const std::string text512(512, 'z');
  ASSERT_EQ(EX_SetExperimentName(name511.c_str()), 1);
  EXPECT_EQ(EX_SetExperimentName(text512.c_str()), 0);
  ASSERT_EQ(EX_AddLogFileComment("run A"), 1);
  EXPECT_EQ(EX_AddLogFileComment(text512.c_str()), 0);

  sim_->setSignal(0, 0, Signal::ramp(1.0, -0.5));
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 3));
  ASSERT_EQ(EX_EndScan(), 1);

  const std::string log = ReadWholeFile("ScanLog_0.txt");
  const size_t rows = Rows(log).size();
  const std::vector<RecordWords> records = RecordsSent(start, 1, 1);
  ASSERT_GE(records.size(), rows);
  std::string expected = std::string(kDefaultHeader) + "\n";
  for (size_t k = 0; k < rows; ++k) expected += ExpectedRecordLines(0.08704 * k, records[k], 1, 1, "run A");
  expected += ExpectedSummary("0.08684", "0.08704", static_cast<unsigned>(rows), name511);
  EXPECT_EQ(MaskTimes(log), expected);
}

struct NamingCase {
  const char* name;
  std::vector<std::string> present;
  const char* expected;
};

class ScanLogName : public ScanTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(ScanLogName, IsOneAboveTheHighestNumberPresent) {
  const NamingCase& c = GetParam();
  for (const std::string& name : c.present) std::ofstream(name) << "old\n";
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_EQ(EX_EndScan(), 1);

  std::vector<std::string> names = c.present;
  if (std::find(names.begin(), names.end(), c.expected) == names.end()) names.push_back(c.expected);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(DirectoryNames(), names);
  const std::string log = ReadWholeFile(c.expected);
  EXPECT_EQ(log.substr(0, sizeof kDefaultHeader), std::string(kDefaultHeader) + "\n");
  EXPECT_NE(log.find("\nExperiment Description:  \tnone\n"), std::string::npos);
  for (const std::string& name : c.present) {
    if (name != c.expected) {
      EXPECT_EQ(ReadWholeFile(name), "old\n") << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Directories, ScanLogName,
    ::testing::Values(NamingCase{"Empty", {}, "ScanLog_0.txt"},
                      NamingCase{"Gap", {"ScanLog_0.txt", "ScanLog_7.txt"}, "ScanLog_8.txt"},
                      NamingCase{"NoDigits", {"ScanLog_abc.txt"}, "ScanLog_1.txt"},
                      NamingCase{"Wrap", {"ScanLog_65535.txt"}, "ScanLog_0.txt"},
                      // The wrap chooses a name that exists: the next free one is taken,
                      // and nothing existing is emptied.
                      NamingCase{"WrapOntoAnExistingLog", {"ScanLog_0.txt", "ScanLog_1.txt", "ScanLog_65535.txt"},
                                 "ScanLog_2.txt"},
                      NamingCase{"AnyCase", {"SCANLOG_3.TXT", "scanlog_5.txt"}, "ScanLog_6.txt"},
                      NamingCase{"NumberAsAtoiReadsIt", {"ScanLog_ 9x.txt", "ScanLog_4"}, "ScanLog_10.txt"},
                      NamingCase{"SixteenBits", {"ScanLog_70000.txt"}, "ScanLog_4465.txt"},
                      NamingCase{"NegativeNumber", {"ScanLog_-2.txt", "ScanLog_3.txt"}, "ScanLog_65535.txt"},
                      NamingCase{"OtherNames", {"ScanLog.txt", "MyScanLog_9.txt", "ScanLog9.txt"}, "ScanLog_0.txt"}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.name); });

struct SizeLimitCase {
  const char* name;
  uint32_t limit;
  Signal signal;
};

class ScanLogSizeLimit : public ScanTest, public ::testing::WithParamInterface<SizeLimitCase> {};

TEST_P(ScanLogSizeLimit, ClosesTheLogAfterTheRowThatReachesIt) {
  const SizeLimitCase& c = GetParam();
  sim_->setSignal(0, 0, c.signal);
  ASSERT_EQ(EX_SetScanType(0), 1);
  ASSERT_EQ(EX_SetDataLogOptions(1 + 8, c.limit, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForText("ScanLog_0.txt", "Experiment Description:  \tnone\n"));

  const std::string log = ReadWholeFile("ScanLog_0.txt");
  const size_t rows = Rows(log).size();
  const std::vector<RecordWords> records = RecordsSent(start, 0, 1);
  ASSERT_GE(records.size(), rows);
  // The rows up to the first that takes the file to the limit or beyond.
  std::string expected = std::string(kDefaultHeader) + "\n";
  size_t k = 0;
  while (expected.size() < c.limit && k < records.size()) {
    expected += ExpectedRecordLines(84 / 4882.8125 * k, records[k], 0, 1);
    ++k;
  }
  expected += ExpectedSummary("0.01700", "0.01720", static_cast<unsigned>(k));
  EXPECT_EQ(rows, k);
  EXPECT_EQ(MaskTimes(log), expected);

  // The scan goes on; the closed log stays as it is.
  const uint64_t sent = sim_->state().recordsSent;
  ASSERT_TRUE(WaitForRecords(sent + 20));
  EXPECT_EQ(EX_CheckRun(), 1);
  EXPECT_EQ(ReadWholeFile("ScanLog_0.txt"), log);
  ASSERT_EQ(EX_EndScan(), 1);
  EXPECT_EQ(ReadWholeFile("ScanLog_0.txt"), log) << "no second summary";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ScanLogSizeLimit,
    ::testing::Values(SizeLimitCase{"Thousand", 1000, Signal::ramp(-0.6, 1.0)},
                      // Rows of 23 bytes after a header of 23: the 42nd row
                      // takes the file to exactly 989 bytes.
                      SizeLimitCase{"ReachedExactly", 989, Signal::constant(-1.0)}),
    [](const ::testing::TestParamInfo<SizeLimitCase>& info) { return std::string(info.param.name); });

// Limits from 2 GiB up are sizes like any other: a short scan reaches none
// of them, so its log gets every row and a single summary at the end.
class LargeSizeLimit : public ScanTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LargeSizeLimit, IsNotReachedByAShortScan) {
  ASSERT_EQ(EX_SetScanType(0), 1);
  ASSERT_EQ(EX_SetDataLogOptions(1 + 8, GetParam(), 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 20));
  EXPECT_EQ(ReadWholeFile("ScanLog_0.txt").find("Subcycles averaged"), std::string::npos) << "closed at the limit";
  ASSERT_EQ(EX_EndScan(), 1);
  const std::string log = ReadWholeFile("ScanLog_0.txt");
  const size_t rows = Rows(log).size();
  EXPECT_GE(rows, 20u);
  EXPECT_EQ(log.find("Subcycles averaged:      \t" + std::to_string(rows) + "\n"), log.rfind("Subcycles averaged"))
      << log;
}

INSTANTIATE_TEST_SUITE_P(Limits, LargeSizeLimit, ::testing::Values(2147483648u, 3000000000u, 4294967295u));

TEST_F(ScanLogTest, StartWithAWrongEchoLeavesHeaderAndAnEmptySummary) {
  ASSERT_EQ(EX_InitDev(), 1);
  sim_->injectFault(faultOf(FaultKind::WrongFirstByte, 137));
  EXPECT_EQ(EX_StartScan(), 0);
  ASSERT_TRUE(WaitForText("ScanLog_0.txt", "Experiment Description:  \tnone\n"));
  ASSERT_TRUE(WaitForThreadEnd());
  EXPECT_EQ(MaskTimes(ReadWholeFile("ScanLog_0.txt")),
            std::string(kDefaultHeader) + "\n" + ExpectedSummary("0.08684", "0.08704", 0));
  EXPECT_EQ(EX_CheckRun(), 0);
}

}  // namespace
