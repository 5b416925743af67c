// worker_check.dll: a library whose workers come from the Win32 platform
// layer, as QX40LINK.dll's do, for platform_check.exe's unloading
// scenarios. Its process detach joins them as the driver's detach does and
// reports how long that took ("value detach_ms <n>" on standard output).
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace {

constexpr int64_t kDetachLimitMs = 5000;

HANDLE stopEvent = nullptr;
HANDLE inFunction = nullptr;
platform::ThreadHandle running = nullptr;
platform::ThreadHandle suspended = nullptr;

uint32_t WaitForStop(void*) {
  SetEvent(inFunction);
  WaitForSingleObject(stopEvent, INFINITE);
  return 0;
}

// Standard output through the system: at process exit the C runtime's
// streams may be gone already.
void Report(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
}

int64_t JoinAtDetach(platform::ThreadHandle* thread, int64_t limitMs) {
  const int64_t start = platform::ClockMs();
  platform::ThreadJoinAtDetach(*thread, limitMs);
  *thread = nullptr;
  return platform::ClockMs() - start;
}

}  // namespace

extern "C" {

// A worker that runs until `stop` is set (in its function when this
// returns) and, with `alsoSuspended`, one that is never resumed.
__declspec(dllexport) BOOL StartWorkers(HANDLE stop, BOOL alsoSuspended) {
  stopEvent = stop;
  inFunction = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  running = platform::ThreadCreateSuspended(WaitForStop, nullptr);
  if (!running || !platform::ThreadResume(running)) return FALSE;
  if (WaitForSingleObject(inFunction, 10000) != WAIT_OBJECT_0) return FALSE;
  if (alsoSuspended) suspended = platform::ThreadCreateSuspended(WaitForStop, nullptr);
  return !alsoSuspended || suspended != nullptr;
}

// The detach's joins, called by hand while both workers live: how long
// each took.
__declspec(dllexport) void JoinBothAtDetach(int64_t limitMs, int64_t* suspendedMs, int64_t* runningMs) {
  *suspendedMs = JoinAtDetach(&suspended, limitMs);
  *runningMs = JoinAtDetach(&running, limitMs);
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_DETACH) return TRUE;
  int64_t took = 0;
  if (suspended) took += JoinAtDetach(&suspended, kDetachLimitMs);
  if (running) took += JoinAtDetach(&running, kDetachLimitMs);
  char line[64];
  std::snprintf(line, sizeof line, "value detach_ms %lld\n", static_cast<long long>(took));
  Report(line);
  return TRUE;
}
