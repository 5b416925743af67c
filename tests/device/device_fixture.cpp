/*
 * Gives each test a fresh simulated module behind a link named com1 in a private temporary
 * directory, and turns the simulator's transcript into bytes and frames that tests can compare.
 * SetUp points QX40LINK_DIR at that directory before the simulator is built, and TearDown destroys
 * the simulator before it removes the directory. The reading helpers first wait until the host's
 * bytes have been taken, so a position from Mark separates earlier traffic from later. The free
 * functions parse the setup report and build its expected lines, convert counts to millivolts and
 * measure the process.
 */
#include "device_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/device.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "qx40link.h"

namespace {

std::string MakeTempDir() {
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/qx40dev.XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) throw std::runtime_error("mkdtemp failed");
  return made;
}

}  // namespace

void DeviceTest::SetUp() {
  dir_ = MakeTempDir();
  setenv("QX40LINK_DIR", dir_.c_str(), 1);
  PlugInANewModule();
}

void DeviceTest::PlugInANewModule() {
  // The old simulator must go first, since both use the same link path; the assignment below would
  // otherwise build the new one while the old one still lives.
  sim_.reset();
  qx40sim::Options options;
  options.firmwareVersion = FirmwareVersion();
  options.linkPath = dir_ + "/com1";
  options.digitalInput = 0x5A;
  sim_ = std::make_unique<qx40sim::Simulator>(options);
}

void DeviceTest::TearDown() {
  // A failed test shows the end of the line's transcript.
  if (HasFailure() && sim_) {
    const std::vector<qx40sim::Event> events = sim_->transcript();
    // With 1000 events the output starts at 700; with 300 or fewer it starts at 0, and the test
    // keeps the unsigned subtraction from wrapping.
    const size_t first = events.size() > 300 ? events.size() - 300 : 0;
    for (size_t i = first; i < events.size(); ++i) {
      const qx40sim::Event& e = events[i];
      if (e.dir == qx40sim::Direction::Note)
        std::fprintf(stderr, "%10.3f    %s\n", e.timeMs, e.text.c_str());
      else
        std::fprintf(stderr, "%10.3f %s 0x%02X (host %d, module %d)\n", e.timeMs,
                     e.dir == qx40sim::Direction::Host ? "H>" : "D>", e.byte, e.hostBaud, e.deviceBaud);
    }
  }
  sim_.reset();
  std::filesystem::remove_all(dir_);
}

// An empty output queue shows only that the host has nothing unsent, so a second stage waits for
// the transcript to stop growing. Both stages share one deadline of five seconds, and reaching it
// returns without failing the test.
void DeviceTest::WaitUntilTaken() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint32_t waiting = 0, unsent = 0;
  const platform::PortHandle port = portHandles[currentPortIndex];
  while (platform::PortQueueCounts(port, &waiting, &unsent) && unsent > 0 &&
         std::chrono::steady_clock::now() < deadline)
    platform::SleepMs(5);
  // Then until the transcript stands still.
  for (size_t seen = sim_->mark();; ) {
    platform::SleepMs(30);
    const size_t now = sim_->mark();
    if (now == seen || std::chrono::steady_clock::now() > deadline) break;
    seen = now;
  }
}

size_t DeviceTest::Mark() const {
  WaitUntilTaken();
  return sim_->mark();
}

std::vector<uint8_t> DeviceTest::HostBytesSince(size_t from) const {
  WaitUntilTaken();
  return sim_->hostBytes(from);
}

std::vector<FrameBytes> DeviceTest::FramesSince(size_t from) const {
  WaitUntilTaken();
  std::vector<FrameBytes> frames;
  for (const qx40sim::Frame& f : sim_->hostFrames(from)) frames.push_back({f.b0, f.b1, f.check});
  return frames;
}

int DeviceTest::FindFrame(const std::vector<FrameBytes>& frames, FrameBytes frame, size_t start) {
  for (size_t i = start; i < frames.size(); ++i)
    if (frames[i] == frame) return static_cast<int>(i);
  return -1;
}

double DeviceTest::ExpectedMillivolts(uint32_t raw, int wordCnt, bool bipolar) {
  return MillivoltsOfCount(raw, wordCnt, bipolar);
}

double MillivoltsOfCount(uint32_t raw, int wordCnt, bool bipolar) {
  // 5000 mV over 2^24 counts, to ten decimals.
  double x = raw * 0.0002980232;
  // A two-byte count stands for the upper 16 of 24 bits: 32768 becomes 8388608 counts, about 2500
  // mV, which the bipolar formula turns into about 0 mV.
  if (wordCnt == 2) x *= 256;
  return bipolar ? 2 * x - 5000 : x;
}

double DeviceTest::CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

ReportFile ParseReportFile(const std::string& text) {
  ReportFile report;
  const std::string start = "This log file created:  ";
  const size_t created = text.find("\n\n\n");
  // A text shorter than the prefix, such as the "" of a missing file, compares unequal here and is
  // reported as a problem.
  if (text.compare(0, start.size(), start) != 0 || created == std::string::npos) {
    report.problem = "no created line followed by two empty lines";
    return report;
  }
  report.createdLine = text.substr(0, created);
  std::string body = text.substr(created + 3);
  if (body.size() < 3 || body.compare(body.size() - 3, 3, "\n\n\n") != 0) {
    report.problem = "the report is not followed by two empty lines";
    return report;
  }
  // One of the three closing newlines stays, so every line ends in one and the find below cannot
  // fail: "a\nb\n\n\n" becomes "a\nb\n" and gives the lines a and b.
  body.resize(body.size() - 2);
  for (size_t begin = 0; begin < body.size();) {
    const size_t end = body.find('\n', begin);
    report.lines.push_back(body.substr(begin, end - begin));
    begin = end + 1;
  }
  return report;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes can be read back as
  // soon as this returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moving on by one place counts overlaps: "aa" stands three times in "aaaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

ReportFile WriteReport(const std::string& dir) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  const uint8_t result = EX_ShowDevSetupInfo_WriteToFile();
  // The current directory belongs to the whole process. It is restored before the file is read, so
  // a relative `dir` means the same place as it did above.
  std::filesystem::current_path(before);
  EXPECT_EQ(result, 1);
  ReportFile report = ParseReportFile(ReadWholeFile(dir + "/DevInfo.txt"));
  EXPECT_EQ(report.problem, "");
  return report;
}

const std::vector<std::string> kBuiltInSetupReport = {
    "TXQUEUESIZE: 16",
    "RXQUEUESIZE: 32000",
    "average: 1",
    "comPort (zero based): 0",
    "scanInterval (valid after a signon): 0.000010",
    "numChannels: 1",
    "   QX40.chan[0]: 0x0",
    "   QX40.chan[1]: 0x10",
    "   QX40.chan[2]: 0x10",
    "   QX40.chan[3]: 0x10",
    "   QX40.chan[4]: 0x10",
    "   QX40.chan[5]: 0x10",
    "tScan: 1",
    "singleChan: 0",
    "lastDigInp: 0",
    "version (valid after a signon): 0",
    "channel: 0",
    "subChan: 0",
    "last rawCount: 0",
    "last voltage: 0.000000",
    "digOutWord: 0",
    "wordCnt: 3",
    "biPolar: 1",
    "errorType (valid after a failed scan): 0",
    "filter: 2  (400Hz.)",
    "gain: 1",
    "rate: 60.000000",
    "modeRegLo (valid after a signon): 0",
    "modeRegMid (valid after a signon): 0",
    "modeRegHi (valid after a signon): 0",
    "baud: 0  (9600)",
};

std::vector<std::string> ReportWith(const std::vector<std::string>& changed) {
  std::vector<std::string> report = kBuiltInSetupReport;
  for (const std::string& line : changed) {
    // The name keeps its colon, so "gain: 2" replaces "gain: 1". Each changed line needs a colon:
    // without one the name is empty and matches every line.
    const std::string name = line.substr(0, line.find(':') + 1);
    bool replaced = false;
    for (std::string& old : report)
      if (old.compare(0, name.size(), name) == 0) {
        old = line;
        replaced = true;
      }
    EXPECT_TRUE(replaced) << "no report line like " << line;
  }
  return report;
}

double ReportNumber(const std::vector<std::string>& report, const std::string& name) {
  // strtod stops at the first character that is no number, so "filter: 2  (400Hz.)" gives 2, and
  // it reads "0x10" as 16. The leading blanks of a channel line are part of its name.
  for (const std::string& line : report)
    if (line.compare(0, name.size() + 2, name + ": ") == 0) return std::strtod(line.c_str() + name.size() + 2, nullptr);
  ADD_FAILURE() << "no report line " << name;
  return 0;
}

void NoDeviceTest::SetUp() {
  dir_ = MakeTempDir();
  setenv("QX40LINK_DIR", dir_.c_str(), 1);
  std::filesystem::create_symlink(dir_ + "/no-such-device", dir_ + "/com1");
}

void NoDeviceTest::TearDown() { std::filesystem::remove_all(dir_); }
