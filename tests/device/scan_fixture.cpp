/*
 * Gives scan tests a private working directory and the means to compare a scan log with what the
 * module really sent. SetUp enters the directory, and the file helpers then use names relative to
 * it. A test takes a transcript position, runs a scan, decodes the module's bytes with
 * RecordsSent, and turns those records into expected log text through ExpectedRecordLines and
 * ExpectedSummary. The real log passes through MaskTimes first, since its two clock times differ
 * from run to run.
 */
#include "scan_fixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "qx40link.h"

namespace {

constexpr uint8_t kRecordStart = 0xF0;
constexpr uint8_t kRecordEnd = 0x0F;

bool IsScanStart(uint8_t code) { return code == 137 || code == 139 || code == 140; }

// These labels must match the log byte for byte, padding and tab included: ExpectedSummary writes
// them, while MaskTimes and SummaryTimes find lines by them.
const std::string kStarted = "Started:                 \t";
const std::string kFinished = "Finished:                \t";

// ctime's form without its line end.
const std::regex& CalendarForm() {
  // Built once, on the first call. A one-digit day is padded with a space, hence the blank in the
  // day's first character class.
  static const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
      "[012][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
  return form;
}

}  // namespace

void ScanTest::SetUp() {
  DeviceTest::SetUp();
  // Must be read before the chdir below, because TearDown returns to it.
  previousDir_ = std::filesystem::current_path().string();
  work_ = dir_ + "/work";
  std::filesystem::create_directory(work_);
  ASSERT_EQ(chdir(work_.c_str()), 0);
}

void ScanTest::TearDown() {
  // Ends what a test left running before the simulator goes away.
  if (fScanRunning.load()) ForceStopScanThread();
  EX_DoScanDebug(0);
  // A failure here is ignored so that the base class teardown still runs.
  [[maybe_unused]] const int ignored = chdir(previousDir_.c_str());
  DeviceTest::TearDown();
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
  // Index 0 is the header line, which is never a row.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // ExpectedRow's time cell, such as "00000.3   \t", has its point at index 5 and three spaces
    // and a tab at 7 to 10. The size test comes first so that these indexes exist.
    if (line.size() > 10 && line[5] == '.' && line.compare(7, 4, "   \t") == 0) rows.push_back(line);
  }
  return rows;
}

std::vector<std::string> ScanTest::DirectoryNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool ScanTest::WaitForRecords(uint64_t n, int seconds) const {
  return sim_->waitFor([n](const qx40sim::Simulator& s) { return s.state().recordsSent >= n; },
                       std::chrono::seconds(seconds));
}

bool ScanTest::WaitForThreadEnd(int seconds) {
  return WaitUntil([] { return fScanRunning.load() == 0; }, seconds);
}

bool ScanTest::WaitForRows(const std::string& name, size_t n, int seconds) {
  return WaitUntil([&] { return Rows(ReadWholeFile(name)).size() >= n; }, seconds);
}

bool ScanTest::WaitForText(const std::string& name, const std::string& text, int seconds) {
  return WaitUntil([&] { return ReadWholeFile(name).find(text) != std::string::npos; }, seconds);
}

std::vector<uint8_t> ScanTest::HostBytesWhileStreaming(size_t from) const {
  const platform::PortHandle port = portHandles[currentPortIndex];
  uint32_t waiting = 0, unsent = 0;
  // Ends when nothing is unsent, when the port can't be queried, or after 5 seconds; the bytes
  // seen so far are returned in each case.
  WaitUntil([&] { return !platform::PortQueueCounts(port, &waiting, &unsent) || unsent == 0; }, 5);
  // What the host has written reaches the module within milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return sim_->hostBytes(from);
}

std::vector<RecordWords> ScanTest::RecordsSent(size_t from, int tScan, int readings, int wordCnt) const {
  // No wait for the line to fall quiet: a streaming module never does.
  std::vector<RecordWords> records;
  const std::vector<qx40sim::Frame> frames = sim_->hostFrames(from);
  // Only a start command whose check is good counts; without one the result is empty.
  const auto start = std::find_if(frames.begin(), frames.end(),
                                  [](const qx40sim::Frame& f) { return IsScanStart(f.b0) && f.checkOk; });
  if (start == frames.end()) return records;
  const std::vector<uint8_t> bytes = sim_->deviceBytes(start->eventIndex + 1);
  // The start command's echo comes first.
  if (bytes.empty() || bytes[0] != start->b0) return records;
  const bool framed = tScan != 0;
  // Scan type 2 with one reading has 1 + 2 = 3 words; at 3 bytes each plus the two framing bytes,
  // a record is 11 bytes long.
  const size_t words = tScan == 0 ? 1 : static_cast<size_t>(readings) + (tScan == 2 ? 2 : 0);
  const size_t length = words * static_cast<size_t>(wordCnt) + (framed ? 2 : 0);
  // A record cut off at the end of the transcript is left out.
  for (size_t at = 1; at + length <= bytes.size(); at += length) {
    if (framed && (bytes[at] != kRecordStart || bytes[at + length - 1] != kRecordEnd)) break;
    RecordWords record;
    for (size_t w = 0; w < words; ++w) {
      const size_t first = at + (framed ? 1 : 0) + w * static_cast<size_t>(wordCnt);
      uint32_t value = 0;
      // Words arrive low byte first, so the loop runs from the last byte down: 01 02 03 gives 3 *
      // 65536 + 2 * 256 + 1 = 197121.
      for (int b = wordCnt - 1; b >= 0; --b) value = value * 256 + bytes[first + static_cast<size_t>(b)];
      record.push_back(value);
    }
    records.push_back(record);
  }
  return records;
}

std::string ScanTest::ExpectedRow(double seconds, const std::vector<uint32_t>& counts, int wordCnt, bool bipolar,
                                  const std::string& comment) {
  char cell[64];
  // Zero-padded to seven characters with one decimal: 0.26112 becomes "00000.3".
  std::snprintf(cell, sizeof cell, "%07.1lf   \t", seconds);
  std::string row = cell;
  for (const uint32_t raw : counts) {
    // The factor turns millivolts into volts: -1000 mV gives "-1.0000000" and a tab. That tab also
    // separates the last reading from the comment.
    std::snprintf(cell, sizeof cell, "%2.7lf\t", ExpectedMillivolts(raw, wordCnt, bipolar) * 0.001);
    row += cell;
  }
  return row + comment;
}

std::string ScanTest::ExpectedRecordLines(double seconds, const RecordWords& words, int tScan, int readings,
                                          const std::string& comment) {
  std::string lines;
  std::vector<uint32_t> counts(words.begin(), words.end());
  if (tScan == 2) {
    char line[64];
    for (int i = 0; i < 2; ++i) {
      // Full-scale values stay in millivolts, unlike the readings in the row.
      std::snprintf(line, sizeof line, "fullscale: %lf\n", ExpectedMillivolts(words[static_cast<size_t>(i)], 3, true));
      lines += line;
    }
    // The row holds readings only, so the two words already printed are dropped.
    counts.erase(counts.begin(), counts.begin() + 2);
  } else if (tScan == 0) {
    counts.assign(static_cast<size_t>(readings), words.at(0));
  }
  return lines + ExpectedRow(seconds, counts, 3, true, comment) + "\n";
}

std::string ScanTest::ExpectedSummary(const std::string& minimal, const std::string& applied, unsigned records,
                                      const std::string& description) {
  return "\nMinimal System Interval:\t" + minimal + "\n" + "Applied Interval:        \t" + applied + "\n" +
         "Subcycles averaged:      \t" + std::to_string(records) + "\n" + kStarted + "<time>\n" + kFinished +
         "<time>\n" + "Experiment Description:  \t" + description + "\n";
}

std::string ScanTest::MaskTimes(const std::string& log) {
  std::string masked;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const std::string& label : {kStarted, kFinished}) {
      // The rest of the line must match in full. A malformed time stays as it is and so fails the
      // comparison with the expected text.
      if (line.compare(0, label.size(), label) == 0 && std::regex_match(line.substr(label.size()), CalendarForm()))
        line = label + "<time>";
    }
    masked += line;
    // At end of file the last line had no line end, so none is added and the copy differs from the
    // log only in its times.
    if (!in.eof()) masked += "\n";
  }
  return masked;
}

std::vector<long long> ScanTest::SummaryTimes(const std::string& log) {
  std::vector<long long> times;
  for (const std::string& label : {kStarted, kFinished}) {
    long long seconds = -1;
    // The search doesn't stop at a match, so the last well-formed line with this label decides.
    for (const std::string& line : Lines(log)) {
      if (line.compare(0, label.size(), label) != 0) continue;
      const std::string text = line.substr(label.size());
      std::tm parts{};
      if (std::regex_match(text, CalendarForm()) && strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &parts)) {
        // The text doesn't say whether daylight saving applies; -1 makes mktime work it out for
        // local time.
        parts.tm_isdst = -1;
        seconds = static_cast<long long>(std::mktime(&parts));
      }
    }
    // One entry per label even when nothing was found, so the start time is at index 0 and the
    // finish time at index 1.
    times.push_back(seconds);
  }
  return times;
}

void ScanTest::DetachFromTerminal() {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Opening /dev/tty fails when the process has no controlling terminal, and then there is nothing
  // to give up.
  if (tty < 0) return;
  ioctl(tty, TIOCNOTTY);
  close(tty);
}
