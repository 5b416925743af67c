// Scans against the simulated module: the test's current directory is a
// private folder, where the scan logs and the trace log appear.
#pragma once

#include <string>
#include <vector>

#include "device_fixture.h"

class ScanTest : public DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The whole file, or "" when it does not exist.
  static std::string ReadFile(const std::string& name);
  static bool FileExists(const std::string& name);
  static std::vector<std::string> Lines(const std::string& text);
  // The scan log's rows: the lines after the header that start with a time
  // cell, without the full-scale lines and the summary.
  static std::vector<std::string> Rows(const std::string& log);

  // Waits until the module has sent `n` records of this scan.
  bool WaitForRecords(uint64_t n, int seconds = 20) const;
  // Waits until the scan data thread has ended.
  static bool WaitForThreadEnd(int seconds = 20);

  // The row the library must write for a record of these raw counts.
  static std::string ExpectedRow(double seconds, const std::vector<uint32_t>& counts, int wordCnt,
                                 bool bipolar, const std::string& comment = "");

  std::string work_;
  std::string previousDir_;
};
