// The setup report, in "DevInfo.txt" and in the message box.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>

#include "core/device.h"
#include "device_fixture.h"
#include "qx40link.h"

namespace {

namespace fs = std::filesystem;


// Ends every line with a newline, the last one too, so a caller that appends another newline gets
// a blank line at the end.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The format must take exactly one double; "%lf" prints six decimals, so 2.5 becomes "2.500000".
// Text beyond 127 characters is cut off.
std::string Format(const char* format, double value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

using SetupReport = NoDeviceTest;

TEST_F(SetupReport, FreshLibraryLineByLine) {
  const std::time_t before = std::time(nullptr);
  const ReportFile report = WriteReport(dir_ + "/work");
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(report.lines, kBuiltInSetupReport);
  // The created line carries the time of writing in the ctime form.
  bool timeFound = false;
  // The clock may tick while the report is written, so each second from before to after is tried:
  // with 100 and 101, either stamp passes.
  for (std::time_t t = before; t <= after && !timeFound; ++t) {
    std::string stamp = std::ctime(&t);
    // ctime ends its text with a newline, which the created line does not have.
    stamp.pop_back();
    timeFound = report.createdLine == "This log file created:  " + stamp;
  }
  EXPECT_TRUE(timeFound) << report.createdLine;
}

TEST_F(SetupReport, EachReportReplacesTheLast) {
  WriteReport(dir_ + "/work");
  ASSERT_EQ(EX_SetGain(8), 1);
  ASSERT_EQ(EX_SetFilter(0), 1);
  const ReportFile report = WriteReport(dir_ + "/work");
  // Stops the test here if the report is short, since the fixed indexes below are not
  // bounds-checked.
  ASSERT_EQ(report.lines.size(), kBuiltInSetupReport.size());
  EXPECT_EQ(report.lines[24], "filter: 0  (4Hz.)");
  EXPECT_EQ(report.lines[25], "gain: 8");
}

// The setter accepts values that have no frequency, and the report then shows the number as set
// with 0Hz beside it.
TEST_F(SetupReport, FilterOutsideTheTableHasNoFrequency) {
  struct {
    uint8_t filter;
    const char* line;
  } cases[] = {{1, "filter: 1  (40Hz.)"}, {3, "filter: 3  (0Hz.)"}, {255, "filter: 255  (0Hz.)"}};
  for (const auto& c : cases) {
    ASSERT_EQ(EX_SetFilter(c.filter), 1);
    EXPECT_EQ(WriteReport(dir_ + "/work").lines.at(24), c.line);
  }
}

// Without a terminal the box goes to standard error and is answered at once.
TEST_F(SetupReport, MessageBoxShowsTheSameTextWithItsTitle) {
  const std::string errPath = dir_ + "/stderr.txt";
  // The call runs in a child process, so that leaving the terminal and redirecting standard error
  // do not touch the test runner.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();  // no controlling terminal
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    // The result travels as the exit status. _exit skips the exit handlers and the flushing of
    // stdio buffers copied from the parent, which would otherwise print twice.
    _exit(EX_ShowDevSetupInfo_MsgBox());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadWholeFile(errPath), "\n=== in DLL ===\n" + Joined(kBuiltInSetupReport) + "\n");
}

struct Blocked {
  const char* name;
  bool needsPermissions;  // root writes into a read-only directory
  void (*block)(const std::string& dir);
};

class ReportNotCreated : public NoDeviceTest, public ::testing::WithParamInterface<Blocked> {};

TEST_P(ReportNotCreated, SucceedsAndWritesNothing) {
  if (GetParam().needsPermissions && geteuid() == 0)
    GTEST_SKIP() << "running as root: permissions do not keep root from writing";
  const std::string work = dir_ + "/work";
  fs::create_directory(work);
  GetParam().block(work);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  // The report goes to the current directory, hence the change into the blocked one just before
  // and back right after. The call returns 1 even when it cannot create the file.
  const uint8_t result = EX_ShowDevSetupInfo_WriteToFile();
  fs::current_path(before);
  chmod(work.c_str(), 0755);
  EXPECT_EQ(result, 1);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(work)) left.push_back(entry.path().string());
  // In the directory case the blocking directory itself is the one entry allowed; the listing is
  // recursive, so a file put inside it would show up as a second.
  const std::vector<std::string> expected =
      fs::exists(work + "/DevInfo.txt") ? std::vector<std::string>{work + "/DevInfo.txt"} : std::vector<std::string>{};
  EXPECT_EQ(left, expected);
}

// Tests are named by index because the case names contain spaces, which GoogleTest does not allow
// in test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportNotCreated,
    ::testing::Values(Blocked{"read-only directory", true, [](const std::string& dir) { chmod(dir.c_str(), 0555); }},
                      Blocked{"a directory of that name", false,
                              [](const std::string& dir) { fs::create_directory(dir + "/DevInfo.txt"); }}),
    [](const ::testing::TestParamInfo<Blocked>& info) { return std::to_string(info.index); });

using SetupReportSignedOn = DeviceTest;

// Starts from the built-in report and replaces only the lines that sign-on and one conversion
// change, so any other line that differs fails the comparison too.
TEST_F(SetupReportSignedOn, AfterAConversion) {
  sim_->setSignal(0, 0, qx40sim::Signal::constant(2.5));
  double millivolts = 0;
  ASSERT_EQ(EX_GetOneConversion(&millivolts), 1);
  const uint32_t raw = sim_->rawCountFor(0, 0);
  const qx40sim::DeviceState state = sim_->state();
  double interval = 0, rate = 0;
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  ASSERT_EQ(EX_GetRate(&rate), 1);

  std::vector<std::string> expected = kBuiltInSetupReport;
  expected[4] = Format("scanInterval (valid after a signon): %lf", interval);
  expected[15] = "version (valid after a signon): 120";
  expected[18] = "last rawCount: " + std::to_string(raw);
  // The helper gives millivolts and the report shows volts: about 2500 for the 2.5 V input becomes
  // about 2.5.
  expected[19] = Format("last voltage: %lf", ExpectedMillivolts(raw, 3, true) * 0.001);
  expected[26] = Format("rate: %lf", rate);
  expected[27] = "modeRegLo (valid after a signon): " + std::to_string(state.modeRegLo);
  expected[28] = "modeRegMid (valid after a signon): " + std::to_string(state.modeRegMid);
  expected[29] = "modeRegHi (valid after a signon): " + std::to_string(state.modeRegHi);
  EXPECT_EQ(WriteReport(dir_ + "/work").lines, expected);
}

}  // namespace
