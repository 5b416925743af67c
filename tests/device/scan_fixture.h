// Scans against the simulated module: the test's current directory is a
// private folder, where the scan logs and the trace log appear.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device_fixture.h"

// The conversion words of one scan record, in the order sent: for scan
// type 2 the two full-scale words first.
using RecordWords = std::vector<uint32_t>;

// Polls `pred` every 2 ms until it holds or `seconds` have passed.
template <typename Pred>
bool WaitUntil(Pred pred, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ScanTest : public DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  static bool FileExists(const std::string& name);
  static std::vector<std::string> Lines(const std::string& text);
  // The scan log's rows: the lines after the header that start with a time
  // cell, without the full-scale lines and the summary.
  static std::vector<std::string> Rows(const std::string& log);
  // The names in the current directory, sorted.
  static std::vector<std::string> DirectoryNames();

  // Waits until the module has sent `n` records of this scan.
  bool WaitForRecords(uint64_t n, int seconds = 20) const;
  // Waits until the scan data thread has ended.
  static bool WaitForThreadEnd(int seconds = 20);
  // Waits until the file holds `n` rows.
  static bool WaitForRows(const std::string& name, size_t n, int seconds = 20);
  // Waits until the file holds `text`.
  static bool WaitForText(const std::string& name, const std::string& text, int seconds = 20);

  // The transcript position now, and the host's bytes from there on, for
  // use while the module streams: the fixture's Mark() and HostBytesSince()
  // wait for the line to fall quiet, which a streaming module never does.
  // While a scan runs the host writes nothing, so nothing of its is in flight.
  size_t MarkWhileStreaming() const { return sim_->mark(); }
  std::vector<uint8_t> HostBytesWhileStreaming(size_t from) const;

  // Every whole record the module sent after the first scan start command
  // at or after transcript index `from`, read from the module's bytes:
  // `readings` words per record (scan type 0: one word, no framing), plus
  // the two full-scale words of scan type 2. Stops at the first bytes that
  // are not a whole record (the end command's echo, a new sign-on).
  std::vector<RecordWords> RecordsSent(size_t from, int tScan, int readings, int wordCnt = 3) const;

  // The row the library must write for a record of these raw counts.
  static std::string ExpectedRow(double seconds, const std::vector<uint32_t>& counts, int wordCnt,
                                 bool bipolar, const std::string& comment = "");
  // Everything one record puts into the scan log with 3-byte bipolar
  // words: scan type 2's two full-scale lines, then the row and its line
  // end. A single-channel record repeats its one word `readings` times.
  static std::string ExpectedRecordLines(double seconds, const RecordWords& words, int tScan, int readings,
                                         const std::string& comment = "");
  // The six summary lines, the two times as "<time>" (see MaskTimes).
  static std::string ExpectedSummary(const std::string& minimal, const std::string& applied, unsigned records,
                                     const std::string& description = "none");
  // The log with the times of its "Started:" and "Finished:" lines replaced
  // by "<time>" where they have the calendar form "Tue Dec 22 02:41:54 2026".
  static std::string MaskTimes(const std::string& log);
  // The seconds since the epoch of the log's "Started:" and "Finished:"
  // times, -1 where a line is missing or not of that form.
  static std::vector<long long> SummaryTimes(const std::string& log);

  // Volts the take-out must report for a raw count (3-byte bipolar words).
  static double ExpectedVolts(uint32_t raw) { return ExpectedMillivolts(raw, 3, true) * 0.001; }

  // Message boxes answer without a user only when the process has no
  // terminal: give up a controlling terminal if the test runner has one.
  static void DetachFromTerminal();

  std::string work_;
  std::string previousDir_;
};
