// Milliseconds since the process started, as the Windows C runtime's clock()
// counts them, but taken from the performance counter: clock() follows the
// system time, which can be stepped, and its 32-bit count wraps after 24
// days. The process's age when the library is loaded fixes the origin.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace platform {
namespace {

int64_t CounterFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

const int64_t counterFrequency = CounterFrequency();

int64_t CounterMs() {
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  const int64_t c = count.QuadPart;
  return c / counterFrequency * 1000 + c % counterFrequency * 1000 / counterFrequency;
}

int64_t FileTimeUnits(const FILETIME& time) {
  return static_cast<int64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// FILETIME counts 100 ns units.
int64_t ProcessAgeMs() {
  FILETIME creation, exitTime, kernel, user, now;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user)) return 0;
  GetSystemTimeAsFileTime(&now);
  const int64_t age = (FileTimeUnits(now) - FileTimeUnits(creation)) / 10000;
  return age > 0 ? age : 0;
}

const int64_t counterAtLoad = CounterMs();
const int64_t ageAtLoad = ProcessAgeMs();

}  // namespace

void win32::LookAtMessages() {
  MSG message;
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
}

int64_t ClockMs() { return ageAtLoad + CounterMs() - counterAtLoad; }

// FILETIME counts from 1601-01-01: 11644473600 s before 1970.
double WallClockSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FileTimeUnits(now) / 1e7 - 11644473600.0;
}

void SleepMs(int64_t ms) {
  while (ms > 0) {
    const DWORD step = ms > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
    Sleep(step);
    ms -= step;
  }
}

void SleepUntil(int64_t deadline) {
  for (int64_t now = ClockMs(); now < deadline; now = ClockMs()) SleepMs(deadline - now);
}

}  // namespace platform
