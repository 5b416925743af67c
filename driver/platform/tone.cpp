// Tones and their record, the same on every target: the tests read the
// record to see the run-end beeper's tones, which no machine of theirs
// lets them hear.
#include "platform/tone.h"

#include "platform/platform.h"

namespace platform {

namespace {

// Never destroyed: a tone may still sound while the process exits. A
// platform lock, not std::mutex: the win32 thread model of MinGW has none.
LockHandle RecordLock() {
  static const LockHandle lock = LockCreate();
  return lock;
}
std::vector<ToneEntry>& Record() {
  static auto* const tones = new std::vector<ToneEntry>;
  return *tones;
}

}  // namespace

void Tone(uint32_t frequency, uint32_t durationMs) {
  const int64_t start = ClockMs();
  LockAcquire(RecordLock());
  Record().push_back({start, frequency, durationMs});
  LockRelease(RecordLock());
  SoundTone(frequency, durationMs);
  SleepUntil(start + durationMs);
}

std::vector<ToneEntry> TonesSounded() {
  LockAcquire(RecordLock());
  std::vector<ToneEntry> copy = Record();
  LockRelease(RecordLock());
  return copy;
}

}  // namespace platform
