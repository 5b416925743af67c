// A scan's data are the module's: every row's time is when the module took
// the record, and every value is decoded with the setup the module scanned
// with, whatever the caller changes meanwhile. Each case compares the
// scan log's time column with the simulator's own record times, and the
// rows and the ring's values with the simulator's signal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/memory_ring.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "qx40link.h"
#include "scan_fixture.h"

namespace {

constexpr double kInput = 1.0;  // volts on every input the scans read

struct TruthCase {
  const char* name;
  int firmware;
  const char* ini;                        // the configuration file to load first, or nullptr
  std::function<void()> beforeSignOn;     // may be empty
  std::function<void()> afterSignOn;      // may be empty
  std::function<void()> duringScan;       // called once the first rows are in
  size_t rows;                            // rows to take before the scan ends
  double interval;                        // the module's interval to expect, 0: any
};

void ChooseInterval(double seconds) { ASSERT_EQ(EX_SetToUserScanInterval(&seconds), 1); }

class ScanTruth : public ScanTest, public ::testing::WithParamInterface<TruthCase> {
 protected:
  // The time cell of a row, in seconds.
  static double RowTime(const std::string& row) { return std::atof(row.c_str()); }

  // The value cells of a row, in volts.
  static std::vector<double> RowValues(const std::string& row) {
    std::vector<double> values;
    size_t at = row.find('\t');
    while (at != std::string::npos && at + 1 < row.size()) {
      values.push_back(std::atof(row.c_str() + at + 1));
      at = row.find('\t', at + 1);
    }
    return values;
  }

  void SetAllInputs() const {
    for (int m = 0; m < 8; ++m)
      for (int s = 0; s < 16; ++s) sim_->setSignal(m, s, qx40sim::Signal::constant(kInput));
  }

  // Every row's time is the time since the first record at which the
  // module took its record, to the column's 0.1 s.
  void ExpectTimesOfTheModule(const std::vector<std::string>& rows) const {
    const std::vector<double> taken = sim_->recordTimesMs();
    ASSERT_EQ(sim_->state().recordsSkipped, 0u) << "the module could not send every record";
    ASSERT_GE(taken.size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k)
      ASSERT_NEAR(RowTime(rows[k]), (taken[k] - taken[0]) / 1000, 0.05 + 1e-6) << "row " << k << ": " << rows[k];
  }
};

TEST_P(ScanTruth, TimesAndValuesAreTheModules) {
  const TruthCase& c = GetParam();
  sim_->setFirmwareVersion(c.firmware);
  SetAllInputs();
  if (c.ini) {
    WriteWholeFile(dir_ + "/QX40LINK.INI", c.ini);
    ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  }
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  if (c.beforeSignOn) c.beforeSignOn();
  ASSERT_EQ(EX_InitDev(), 1);
  if (c.afterSignOn) c.afterSignOn();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(fDevSignedOn) << "the ring can be read";
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 2, 30));
  if (c.duringScan) c.duringScan();
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", c.rows, 60)) << "the scan ended early, errorType " << QX40.errorType;
  ASSERT_TRUE(fScanRunning.load()) << "errorType " << QX40.errorType;

  // Every scan in the ring, decoded as the module scanned it.
  std::vector<double> values(8640);
  uint32_t taken = 0, left = 0;
  uint8_t running = 0;
  ASSERT_EQ(EX_GetScanDataDbl(values.data(), 8640 / bNumPointsPerScan, &taken, &left, &running), 1);
  ASSERT_GT(taken, 0u);
  for (size_t i = 0; i < taken * bNumPointsPerScan; ++i) {
    ASSERT_NEAR(values[i], kInput, 1e-5) << "ring value " << i;
  }

  double reported = 0;
  ASSERT_EQ(EX_GetScanInterval(&reported), 1);
  ASSERT_EQ(EX_EndScan(), 1);

  const qx40sim::DeviceState module = sim_->state();
  if (c.interval > 0) {
    EXPECT_NEAR(module.intervalSeconds, c.interval, 0.01);
  }
  EXPECT_DOUBLE_EQ(reported, module.intervalSeconds) << "the running scan's interval";
  const std::string log = ReadWholeFile("ScanLog_0.txt");
  const std::vector<std::string> rows = Rows(log);
  ExpectTimesOfTheModule(rows);
  for (const std::string& row : rows) {
    for (double v : RowValues(row)) ASSERT_NEAR(v, kInput, 1e-5) << row;
  }
  char applied[64];
  std::snprintf(applied, sizeof applied, "Applied Interval:        \t%2.5lf\n", module.intervalSeconds);
  EXPECT_NE(log.find(applied), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ScanTruth,
    ::testing::Values(
        TruthCase{"ChosenBeforeTheSignOn", 120, nullptr, [] { ChooseInterval(0.25); }, {}, {}, 6, 0.25},
        TruthCase{"ChosenAfterTheSignOn", 120, nullptr, {}, [] { ChooseInterval(0.5); }, {}, 5, 0.5},
        TruthCase{"ChosenDuringTheScanWaitsForTheNext", 120, nullptr, {}, {},
                  [] {
                    double interval = 0;
                    ChooseInterval(1.5);
                    ASSERT_EQ(EX_GetScanInterval(&interval), 1);
                    ASSERT_LT(interval, 0.2) << "the running scan's, not the chosen one";
                  },
                  8, 0.087},
        TruthCase{"GettersMidScanChangeNothing", 120, nullptr, [] { ChooseInterval(0.3); }, {},
                  [] {
                    double interval = 0, minimal = 0, maximal = 0;
                    for (int i = 0; i < 5; ++i) {
                      ASSERT_EQ(EX_GetScanInterval(&interval), 1);
                      ASSERT_EQ(EX_GetScanIntervalMinMax(&minimal, &maximal), 1);
                    }
                    ASSERT_NEAR(interval, 0.3, 0.001);
                    ASSERT_EQ(chosenScanInterval, 0.3);
                  },
                  6, 0.3},
        TruthCase{"OldFirmwareCountsItsOwnClock", 100, nullptr, [] { ChooseInterval(0.2); }, {}, {}, 8, 0.2},
        TruthCase{"SingleChannelAt300Baud", 120, "[MAIN]\nBAUD=5\ntScan=0\n", {}, {}, {}, 12, 0},
        TruthCase{"AveragingRaisedAfterTheSignOn", 120, nullptr, {},
                  [] { ASSERT_EQ(EX_SetRemoteAverage(128), 1); }, {}, 3, 130 / 60.096153 + 0.037},
        TruthCase{"SetupChangedMidScan", 120, nullptr, [] { ChooseInterval(0.2); }, {},
                  [] {
                    ASSERT_EQ(EX_SetPolarity(0), 1);
                    ASSERT_EQ(EX_SetGain(8), 1);
                    QX40.wordCnt = 2;  // as a loaded configuration would leave it
                  },
                  6, 0.2}),
    [](const ::testing::TestParamInfo<TruthCase>& info) { return std::string(info.param.name); });

// At 300 baud a single-channel record takes 100 ms on the line: the
// minimal interval never lies below that, so the module sends every record.
TEST_F(ScanTruth, TheMinimalIntervalNeverLiesBelowTheLine) {
  WriteWholeFile(dir_ + "/QX40LINK.INI", "[MAIN]\nBAUD=5\ntScan=0\n");
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  double interval = 0;
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_GE(interval, 3 * 10 / 300.0);
  EXPECT_NEAR(interval, 16 / (4882.8125 / 32), 1e-12) << "the first whole period above the line's 100 ms";
  ASSERT_EQ(EX_InitDev(), 1);
  EXPECT_EQ(sim_->state().intervalCount, 15u);
}

// A single-channel scan's log names the input it reads: the polled channel.
TEST_F(ScanTruth, SingleChannelHeaderNamesThePolledChannel) {
  SetAllInputs();
  ASSERT_EQ(EX_SetScanType(0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_SetPolledModeChan(2, 3), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 1));
  ASSERT_EQ(EX_EndScan(), 1);
  EXPECT_EQ(Lines(ReadWholeFile("ScanLog_0.txt")).front(), "Time / s   \t2 - 3    \t");
  EXPECT_EQ(sim_->state().polledCode, 0x23);
}

// A minute of a chosen interval: the time column keeps the module's pace
// to its 0.1 s all the way.
TEST_F(ScanTruth, AMinuteAtAChosenIntervalKeepsThePace) {
  SetAllInputs();
  ChooseInterval(0.25);
  ASSERT_EQ(EX_SetLengthOfRunMs(60000), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForThreadEnd(90));
  ASSERT_EQ(EX_EndScan(), 1);
  const std::vector<std::string> rows = Rows(ReadWholeFile("ScanLog_0.txt"));
  ASSERT_GE(rows.size(), 230u);
  ExpectTimesOfTheModule(rows);
}

}  // namespace
