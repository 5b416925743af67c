#include "scan_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/device.h"
#include "qx40link.h"

void ScanTest::SetUp() {
  DeviceTest::SetUp();
  previousDir_ = std::filesystem::current_path().string();
  work_ = dir_ + "/work";
  std::filesystem::create_directory(work_);
  ASSERT_EQ(chdir(work_.c_str()), 0);
}

void ScanTest::TearDown() {
  // Ends what a test left running before the simulator goes away.
  if (fScanRunning.load()) ForceStopScanThread();
  EX_DoScanDebug(0);
  [[maybe_unused]] const int ignored = chdir(previousDir_.c_str());
  DeviceTest::TearDown();
}

std::string ScanTest::ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ScanTest::FileExists(const std::string& name) { return std::filesystem::exists(name); }

std::vector<std::string> ScanTest::Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ScanTest::Rows(const std::string& log) {
  std::vector<std::string> rows;
  const std::vector<std::string> lines = Lines(log);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() > 10 && line[5] == '.' && line.compare(7, 4, "   \t") == 0) rows.push_back(line);
  }
  return rows;
}

bool ScanTest::WaitForRecords(uint64_t n, int seconds) const {
  return sim_->waitFor([n](const qx40sim::Simulator& s) { return s.state().recordsSent >= n; },
                       std::chrono::seconds(seconds));
}

bool ScanTest::WaitForThreadEnd(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (fScanRunning.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ScanTest::ExpectedRow(double seconds, const std::vector<uint32_t>& counts, int wordCnt, bool bipolar,
                                  const std::string& comment) {
  char cell[64];
  std::snprintf(cell, sizeof cell, "%07.1lf   \t", seconds);
  std::string row = cell;
  for (const uint32_t raw : counts) {
    std::snprintf(cell, sizeof cell, "%2.7lf\t", ExpectedMillivolts(raw, wordCnt, bipolar) * 0.001);
    row += cell;
  }
  return row + comment;
}
