#include "acquisition/scan_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/scan_setup.h"
#include "core/device.h"
#include "core/log_options.h"
#include "diagnostics/trace_log.h"
#include "platform/platform.h"

char experimentDescription[kTextBufferSize];
char logFileComment[kTextBufferSize];

FILE* hScanLogFile = nullptr;

bool fScanLogOfThisScan = false;

namespace {

constexpr size_t kPrefixLength = 8;  // "ScanLog_"
constexpr size_t kRowSize = 8192;

// The two texts are changed by the caller and read by the scan data
// thread for every row; each is copied whole under this lock.
platform::LockHandle TextLock() {
  static const platform::LockHandle lock = platform::LockCreate();
  return lock;
}

bool SetText(char (&destination)[kTextBufferSize], const char* text) {
  if (!text) return false;
  // Read no further than the buffer: a text without its zero there is too long.
  const void* end = std::memchr(text, '\0', kTextBufferSize);
  if (!end) return false;
  platform::LockAcquire(TextLock());
  std::memcpy(destination, text, static_cast<const char*>(end) - text + 1);
  platform::LockRelease(TextLock());
  return true;
}

void CopyText(const char (&source)[kTextBufferSize], char (&copy)[kTextBufferSize]) {
  platform::LockAcquire(TextLock());
  std::memcpy(copy, source, kTextBufferSize);
  platform::LockRelease(TextLock());
}

// Appends the row comment (copied whole under the texts' lock) to `row`.
void AppendLogFileComment(char* row, size_t size, size_t* length) {
  char comment[kTextBufferSize];
  CopyText(logFileComment, comment);
  if (comment[0] == '\0' || *length >= size) return;
  const int added = std::snprintf(row + *length, size - *length, "%s", comment);
  if (added > 0) *length += static_cast<size_t>(added) < size - *length ? added : size - *length - 1;
}

void AppendColumn(std::string* header, int mainChan, int subChan) {
  char cell[32];
  std::snprintf(cell, sizeof cell, "%d - %d    \t", mainChan, subChan);
  *header += cell;
}

void WriteHeader(FILE* log) {
  std::string header = "Time / s   \t";
  // A single-channel scan reads the polled channel, whatever the codes say;
  // its rows repeat that one reading in every column.
  if (scanSetup.tScan == 0)
    for (int i = 0; i < scanSetup.numChannels; ++i) AppendColumn(&header, scanSetup.channel, scanSetup.subChan);
  for (int k = 0; k < 6 && scanSetup.tScan != 0; ++k) {
    const int code = scanSetup.chan[k];
    if (code == 16) continue;
    for (int s = (code >> 4) & 0x0F; s <= (code & 0x0F); ++s) AppendColumn(&header, k, s);
  }
  std::fprintf(log, "%s\n", header.c_str());
}

}  // namespace

std::string NextScanLogName() {
  bool any = false;
  uint16_t highest = 0;
  for (const std::string& name : platform::FindFiles("", "ScanLog_*.*")) {
    const uint16_t number = static_cast<uint16_t>(std::atoi(name.c_str() + kPrefixLength));
    if (!any || number > highest) highest = number;
    any = true;
  }
  const uint16_t next = any ? static_cast<uint16_t>(highest + 1) : 0;
  char name[32];
  std::snprintf(name, sizeof name, "ScanLog_%u.txt", static_cast<unsigned>(next));
  return name;
}

bool OpenScanLog() {
  const std::string name = NextScanLogName();
  CloseScanLog();
  hScanLogFile = std::fopen(name.c_str(), "wt");
  if (!hScanLogFile) return false;
  WriteHeader(hScanLogFile);
  std::fflush(hScanLogFile);
  return true;
}

void CloseScanLog() {
  if (hScanLogFile) std::fclose(hScanLogFile);
  hScanLogFile = nullptr;
  fScanLogOfThisScan = false;
}

bool ScanLogWritable() { return fLogToFile.load() && fScanLogOfThisScan && hScanLogFile; }

void WriteScanLogSummary(const std::string& started, double recordCount) {
  char description[kTextBufferSize];
  CopyText(experimentDescription, description);
  const std::string finished = platform::CalendarTimeText();
  std::fprintf(hScanLogFile, "\nMinimal System Interval:\t%2.5lf\n", scanSetup.minimalInterval);
  std::fprintf(hScanLogFile, "Applied Interval:        \t%2.5lf\n", scanSetup.appliedInterval);
  std::fprintf(hScanLogFile, "Subcycles averaged:      \t%u\n", static_cast<unsigned>(recordCount));
  std::fprintf(hScanLogFile, "Started:                 \t%s", started.c_str());
  std::fprintf(hScanLogFile, "Finished:                \t%s", finished.c_str());
  std::fprintf(hScanLogFile, "Experiment Description:  \t%s\n", description);
  std::fflush(hScanLogFile);
  TraceFlush();
}

void WriteScanLogFullScale(double millivolts) {
  if (ScanLogWritable()) std::fprintf(hScanLogFile, "fullscale: %lf\n", millivolts);
}

void WriteScanLogRow(double time, const double* millivolts, int count) {
  if (!ScanLogWritable()) return;
  char row[kRowSize];
  size_t length = static_cast<size_t>(std::snprintf(row, sizeof row, "%07.1lf   \t", time));
  for (int i = 0; i < count && length < sizeof row; ++i) {
    const int cell = std::snprintf(row + length, sizeof row - length, "%2.7lf\t", millivolts[i] * 0.001);
    if (cell > 0) length += static_cast<size_t>(cell);
  }
  if (length >= sizeof row) length = sizeof row - 1;
  AppendLogFileComment(row, sizeof row, &length);
  std::fprintf(hScanLogFile, "%s\n", row);
  std::fflush(hScanLogFile);
}

bool SetExperimentDescription(const char* text) { return SetText(experimentDescription, text); }

bool SetLogFileComment(const char* text) { return SetText(logFileComment, text); }

void InitScanLogTexts() {
  std::strcpy(experimentDescription, "none");
  logFileComment[0] = '\0';
}
