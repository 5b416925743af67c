/*
 * Writes the trace text file through one shared handle, where a null hTraceLog means closed. The
 * public functions that use the handle take the lock through TraceGuard, while the helpers in the
 * unnamed namespace expect it to be held already. A failed write or flush closes the log and keeps
 * its error, after which TraceLine does nothing until StartTraceLog opens the file anew.
 */
#include "diagnostics/trace_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/device.h"
#include "core/files_directory.h"
#include "platform/platform.h"

FILE* hTraceLog = nullptr;

namespace {

// The errno of the write that closed the log; 0 while none failed.
std::atomic<int> traceWriteError{0};

// Fixed when the library is built.
constexpr char kBuildDate[] = __DATE__;
constexpr char kBuildTime[] = __TIME__;

platform::LockHandle TraceLock() {
  // Created on first use; C++ runs this initialization once, even when two threads arrive
  // together.
  static const platform::LockHandle lock = platform::LockCreate();
  return lock;
}

class TraceGuard {
 public:
  TraceGuard() { platform::LockAcquire(TraceLock()); }
  ~TraceGuard() { platform::LockRelease(TraceLock()); }
  TraceGuard(const TraceGuard&) = delete;
  TraceGuard& operator=(const TraceGuard&) = delete;
};

// A write that fails closes the log: a trace with a hole would mislead,
// and nothing more is tried on a full disk.
void CloseAfterFailedWrite(int error) {
  // -1 stands in when errno was left at 0, so that a failure never reads as "none failed".
  traceWriteError.store(error != 0 ? error : -1);
  std::fclose(hTraceLog);
  hTraceLog = nullptr;
}

void WriteChecked(const char* format, va_list args) {
  // Successful calls need not reset errno, so an old value could otherwise be taken for this
  // write's error.
  errno = 0;
  if (std::vfprintf(hTraceLog, format, args) < 0) CloseAfterFailedWrite(errno);
}

void Write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteChecked(format, args);
  va_end(args);
}

void OpenTraceLog() {
  hTraceLog = std::fopen(LibraryFilePath("ScanOut.txt").c_str(), "wt");
  if (!hTraceLog) return;
  // Cleared only after the open succeeds: a failed reopening keeps the earlier error.
  traceWriteError.store(0);
  std::string created = platform::CalendarTimeText();
  if (!created.empty()) created.pop_back();  // ctime's line end
  Write("This log file created:  %s", created.c_str());
  // The first Write may have failed and closed the log, so the handle is tested again.
  if (hTraceLog)
    Write("This DLL compilation date/time: %s, %s\r\nThis DLL version: %s\r\n\r\n", kBuildDate, kBuildTime,
          kLibraryVersion);
}

}  // namespace

void TraceLine(const char* format, ...) {
  TraceGuard guard;
  if (!hTraceLog) return;
  va_list args;
  va_start(args, format);
  WriteChecked(format, args);
  va_end(args);
}

void TraceFlush() {
  TraceGuard guard;
  errno = 0;
  if (hTraceLog && std::fflush(hTraceLog) != 0) CloseAfterFailedWrite(errno);
}

int TraceWriteError() { return traceWriteError.load(); }

long TraceSize() {
  TraceGuard guard;
  return hTraceLog ? std::ftell(hTraceLog) : 0;
}

bool TraceLogOpen() {
  TraceGuard guard;
  return hTraceLog != nullptr;
}

void CloseTraceLog() {
  TraceGuard guard;
  if (!hTraceLog) return;
  std::fclose(hTraceLog);
  hTraceLog = nullptr;
}

void StartTraceLog() {
  TraceGuard guard;
  if (!hTraceLog) OpenTraceLog();
}
