#include "acquisition/scan_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cerrno>
#include <cstdarg>

#include "acquisition/scan_setup.h"
#include "acquisition/scan_status.h"
#include "core/device.h"
#include "core/files_directory.h"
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
constexpr unsigned kLogNumbers = 65536;

// The open log's path, and its size up to the end of its last whole row:
// a failed write cuts it back to there.
std::string openLogPath;
int64_t wholeRowsSize = 0;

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

// The text as it goes into the log: a line end or a tab in it would start
// a row, a field or a cell of its own, so each becomes a blank.
void CopyTextForLog(const char (&source)[kTextBufferSize], char (&copy)[kTextBufferSize]) {
  platform::LockAcquire(TextLock());
  std::memcpy(copy, source, kTextBufferSize);
  platform::LockRelease(TextLock());
  for (char& c : copy)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
}

// Appends the row comment (copied whole under the texts' lock) to `row`.
void AppendLogFileComment(char* row, size_t size, size_t* length) {
  char comment[kTextBufferSize];
  CopyTextForLog(logFileComment, comment);
  if (comment[0] == '\0' || *length >= size) return;
  const int added = std::snprintf(row + *length, size - *length, "%s", comment);
  if (added > 0) *length += static_cast<size_t>(added) < size - *length ? added : size - *length - 1;
}

void AppendColumn(std::string* header, int mainChan, int subChan) {
  char cell[32];
  std::snprintf(cell, sizeof cell, "%d - %d    \t", mainChan, subChan);
  *header += cell;
}

// File logging of this scan stops at a failed write: the log keeps its
// whole rows, and nothing more is written to it.
void StopAtFailedWrite(int error) {
  NoteScanLogWriteFailed(error);
  std::fclose(hScanLogFile);
  hScanLogFile = nullptr;
  fScanLogOfThisScan = false;
  platform::TruncateFile(openLogPath, wholeRowsSize);
}

// One formatted write; false once it failed (and logging has stopped).
bool WriteToLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

bool WriteToLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  errno = 0;
  const int written = std::vfprintf(hScanLogFile, format, args);
  va_end(args);
  if (written < 0) StopAtFailedWrite(errno);
  return written >= 0;
}

// Everything written so far on disk; false once it failed.
bool FlushLog() {
  errno = 0;
  if (std::fflush(hScanLogFile) != 0) {
    StopAtFailedWrite(errno);
    return false;
  }
  wholeRowsSize = platform::FilePosition(hScanLogFile);
  return true;
}

std::string LogName(unsigned number) {
  char name[32];
  std::snprintf(name, sizeof name, "ScanLog_%u.txt", number);
  return name;
}

bool WriteHeader() {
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
  return WriteToLog("%s\n", header.c_str()) && FlushLog();
}

uint16_t NextScanLogNumber(const std::string& directory) {
  bool any = false;
  uint16_t highest = 0;
  for (const std::string& name : platform::FindFiles(directory, "ScanLog_*.*")) {
    const uint16_t number = static_cast<uint16_t>(std::atoi(name.c_str() + kPrefixLength));
    if (!any || number > highest) highest = number;
    any = true;
  }
  return any ? static_cast<uint16_t>(highest + 1) : 0;
}

// Takes the next free name by an exclusive create: another process may
// take the same number between the listing and the create, and a number
// that wrapped may be in use. Nothing existing is emptied.
FILE* CreateScanLog(const std::string& directory, std::string* name) {
  unsigned number = NextScanLogNumber(directory);
  for (unsigned tried = 0; tried < kLogNumbers; ++tried, number = (number + 1) % kLogNumbers) {
    *name = LogName(number);
    int error = 0;
    FILE* file = platform::CreateNewFile(platform::PathInDirectory(directory, *name), &error);
    if (file || error != EEXIST) return file;
  }
  return nullptr;
}

}  // namespace

std::string NextScanLogName() { return LogName(NextScanLogNumber(FilesDirectory())); }

bool OpenScanLog() {
  const std::string directory = FilesDirectory();
  CloseScanLog();
  NoteScanLogPath("");
  std::string name;
  hScanLogFile = CreateScanLog(directory, &name);
  if (!hScanLogFile) return false;
  openLogPath = platform::PathInDirectory(directory, name);
  wholeRowsSize = 0;
  if (!WriteHeader()) {
    // Not even the header fits: the scan goes on as without a log.
    std::remove(openLogPath.c_str());
    return false;
  }
  NoteScanLogPath(
      platform::PathInDirectory(directory.empty() ? platform::FullDirectoryPath(".") : directory, name));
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
  CopyTextForLog(experimentDescription, description);
  const std::string finished = platform::CalendarTimeText();
  // Each write stops at the first failure; the flush puts it all on disk.
  WriteToLog("\nMinimal System Interval:\t%2.5lf\n", scanSetup.minimalInterval) &&
      WriteToLog("Applied Interval:        \t%2.5lf\n", scanSetup.appliedInterval) &&
      WriteToLog("Subcycles averaged:      \t%u\n", static_cast<unsigned>(recordCount)) &&
      WriteToLog("Started:                 \t%s", started.c_str()) &&
      WriteToLog("Finished:                \t%s", finished.c_str()) &&
      WriteToLog("Experiment Description:  \t%s\n", description) && FlushLog();
  TraceFlush();
}

void WriteScanLogFullScale(double millivolts) {
  if (ScanLogWritable()) WriteToLog("fullscale: %lf\n", millivolts);
}

bool WriteScanLogRow(double time, const double* millivolts, int count) {
  if (!ScanLogWritable()) return true;
  char row[kRowSize];
  size_t length = static_cast<size_t>(std::snprintf(row, sizeof row, "%07.1lf   \t", time));
  for (int i = 0; i < count && length < sizeof row; ++i) {
    const int cell = std::snprintf(row + length, sizeof row - length, "%2.7lf\t", millivolts[i] * 0.001);
    if (cell > 0) length += static_cast<size_t>(cell);
  }
  if (length >= sizeof row) length = sizeof row - 1;
  AppendLogFileComment(row, sizeof row, &length);
  if (!WriteToLog("%s\n", row) || !FlushLog()) return false;
  NoteRowWritten();
  return true;
}

bool SetExperimentDescription(const char* text) { return SetText(experimentDescription, text); }

bool SetLogFileComment(const char* text) { return SetText(logFileComment, text); }

void InitScanLogTexts() {
  std::strcpy(experimentDescription, "none");
  logFileComment[0] = '\0';
}
