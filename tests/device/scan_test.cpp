/*
 * Runs one default scan from sign-on to end and checks that its records reach both the memory ring
 * and the scan log.
 */
#include <chrono>

#include "acquisition/memory_ring.h"
#include "core/device.h"
#include "qx40link.h"
#include "scan_fixture.h"

namespace {

using ScanSmoke = ScanTest;

TEST_F(ScanSmoke, DefaultScan) {
  sim_->setSignal(0, 0, qx40sim::Signal::ramp(-1.0, 0.5));
  // 1 turns on the log file's rows, 2 the memory ring; the checks below need both.
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  EXPECT_EQ(EX_CheckRun(), 1);
  ASSERT_TRUE(WaitForRecords(10));
  std::vector<double> values(100);
  uint32_t taken = 0, left = 0;
  uint8_t running = 0;
  ASSERT_EQ(EX_GetScanDataDbl(values.data(), 100, &taken, &left, &running), 1);
  // The wait counts records sent by the module, so the tenth may not be stored yet.
  EXPECT_GE(taken, 9u);
  ASSERT_EQ(EX_EndScan(), 1);
  const std::string log = ReadFile("ScanLog_0.txt");
  std::printf("%s\n---\n%s\n", log.c_str(), ReadFile("ScanOut.txt").c_str());
  EXPECT_GE(Rows(log).size(), 9u);
}

}  // namespace
