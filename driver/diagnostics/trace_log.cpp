#include "diagnostics/trace_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/device.h"
#include "platform/platform.h"

FILE* hTraceLog = nullptr;

namespace {

// Fixed when the library is built.
constexpr char kBuildDate[] = __DATE__;
constexpr char kBuildTime[] = __TIME__;

platform::LockHandle TraceLock() {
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

void OpenTraceLog() {
  FILE* log = std::fopen("ScanOut.txt", "wt");
  if (!log) return;
  std::string created = platform::CalendarTimeText();
  if (!created.empty()) created.pop_back();  // ctime's line end
  std::fprintf(log, "This log file created:  %s", created.c_str());
  std::fprintf(log, "This DLL compilation date/time: %s, %s\r\nThis DLL version: %s\r\n\r\n", kBuildDate,
               kBuildTime, kLibraryVersion);
  hTraceLog = log;
}

}  // namespace

void TraceLine(const char* format, ...) {
  TraceGuard guard;
  if (!hTraceLog) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(hTraceLog, format, args);
  va_end(args);
}

void TraceFlush() {
  TraceGuard guard;
  if (hTraceLog) std::fflush(hTraceLog);
}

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
