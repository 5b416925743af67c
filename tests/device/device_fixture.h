// A simulated module on COM1 for each test, reached through a private
// QX40LINK_DIR, and helpers to read what crossed the line.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qx40sim/simulator.h"

using FrameBytes = std::array<uint8_t, 3>;

class DeviceTest : public ::testing::Test {
 protected:
  // Firmware version of the simulated module.
  virtual int FirmwareVersion() const { return 120; }

  void SetUp() override;
  void TearDown() override;

  // A module newly plugged into COM1, in place of the one there (if any).
  void PlugInANewModule();

  // Waits until the module has taken every byte the host has written: the
  // host's writes sit in the line until then.
  void WaitUntilTaken() const;
  // The transcript position after everything written so far.
  size_t Mark() const;
  // The host's frames and bytes from transcript index `from` on, once the
  // module has taken them.
  std::vector<FrameBytes> FramesSince(size_t from) const;
  std::vector<uint8_t> HostBytesSince(size_t from) const;
  // Index of the first frame at or after `start` equal to `frame`, or -1.
  static int FindFrame(const std::vector<FrameBytes>& frames, FrameBytes frame, size_t start = 0);
  // Millivolts the host must report for a raw count.
  static double ExpectedMillivolts(uint32_t raw, int wordCnt, bool bipolar);
  // CPU time of this process, seconds.
  static double CpuSeconds();

  std::string dir_;
  std::unique_ptr<qx40sim::Simulator> sim_;
};

// Millivolts the host must report for a raw count.
double MillivoltsOfCount(uint32_t raw, int wordCnt, bool bipolar);

// The setup report "DevInfo.txt": its created line and its report lines,
// or what is wrong with its layout.
struct ReportFile {
  std::string createdLine;
  std::vector<std::string> lines;
  std::string problem;  // empty when the layout is right
};
ReportFile ParseReportFile(const std::string& text);
// Writes the report through the export with `dir` as the current directory
// and reads it back.
ReportFile WriteReport(const std::string& dir);
// The report's lines for the built-in setup before any sign-on.
extern const std::vector<std::string> kBuiltInSetupReport;
// The report with some lines replaced: each by the one that starts alike
// (up to its first colon).
std::vector<std::string> ReportWith(const std::vector<std::string>& changed);
// The number after "<name>: " in a report line.
double ReportNumber(const std::vector<std::string>& report, const std::string& name);
// The whole file, or "" when it does not exist.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// How often `part` stands in `text`, overlapping places counted.
size_t Count(const std::string& text, const std::string& part);
double Seconds(std::chrono::steady_clock::duration d);
// The threads of this process now, the test's own among them.
size_t ThreadsOfThisProcess();

// A COM1 that leads nowhere: the link exists but its target does not.
class NoDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
};
