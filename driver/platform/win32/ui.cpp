// Message boxes and tones through the Windows user interface.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

namespace {

// The win32 thread model of MinGW has no std::mutex.
SRWLOCK toneLock = SRWLOCK_INIT;
// Never destroyed: a tone may still sound while the process exits.
std::vector<ToneEntry>& Tones() {
  static auto* const tones = new std::vector<ToneEntry>;
  return *tones;
}

}  // namespace

int MessageBoxShow(const char* title, const char* text, uint32_t style, int /*answerWithoutUser*/) {
  return MessageBoxA(GetForegroundWindow(), text, title, style);
}

void Tone(uint32_t frequency, uint32_t durationMs) {
  const int64_t start = ClockMs();
  AcquireSRWLockExclusive(&toneLock);
  Tones().push_back({start, frequency, durationMs});
  ReleaseSRWLockExclusive(&toneLock);
  // Beep's result is not consulted; without a speaker it returns early.
  Beep(frequency, durationMs);
  SleepUntil(start + durationMs);
}

std::vector<ToneEntry> TonesSounded() {
  AcquireSRWLockExclusive(&toneLock);
  std::vector<ToneEntry> copy = Tones();
  ReleaseSRWLockExclusive(&toneLock);
  return copy;
}

}  // namespace platform
