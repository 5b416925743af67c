#include "acquisition/beeper.h"

#include <vector>

#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "platform/platform.h"

std::atomic<uint8_t> fBeepThreadRunning{0};
std::atomic<uint8_t> fStopBeepRequest{0};
std::atomic<uint8_t> fRunEndBeepEnabled{0};

platform::ThreadHandle hScanEndBeepThread_HANDLE = nullptr;

platform::WakeHandle hRunEndWake = nullptr;

std::atomic<uint32_t> uiBeepFrequency{440};
std::atomic<uint32_t> uiBeepDurationMs{50};
std::atomic<uint32_t> uiBeepIntervalSec{2};
std::atomic<uint32_t> uiBeepTotalSec{10};

namespace {

constexpr int64_t kRunEndCheckMs = 100;  // a second beep thread's latest look
constexpr int64_t kBeepThreadDetachWaitMs = 1000;

struct BeepThread {
  platform::ThreadHandle handle = nullptr;
  uint32_t generation = 0;
  std::atomic<bool> finished{false};
};

// Raised by every immediate end; a thread started before it leaves.
std::atomic<uint32_t> beepGeneration{0};
// Beep threads alive. fBeepThreadRunning stays set while any is: a thread
// of an earlier run that ends does not hide a newer one from the stops,
// which end them all.
std::atomic<uint32_t> liveBeepThreads{0};
// Threads not yet joined: the newest is hScanEndBeepThread_HANDLE, older
// ones are only forgotten by name. Never destroyed: process detach runs
// after the static destructors.
std::vector<BeepThread*>& BeepThreads() {
  static auto* const threads = new std::vector<BeepThread*>;
  return *threads;
}

bool Ended(const BeepThread* self) { return beepGeneration.load() != self->generation; }

void WaitForRunEnd(const BeepThread* self) {
  while (fScanRunning.load() && !Ended(self))
    platform::WakeWait(hRunEndWake, platform::ClockMs() + kRunEndCheckMs);
}

// A pause that only an immediate end cuts short.
void Pause(const BeepThread* self, int64_t ms) {
  const int64_t until = platform::ClockMs() + ms;
  while (!Ended(self) && platform::ClockMs() < until) platform::WakeWait(hRunEndWake, until);
}

// The last thread to leave clears fBeepThreadRunning (and, when it ended
// by itself, fStopBeepRequest; an immediate end leaves the request as the
// stop set it). A thread that a scan start creates meanwhile has counted
// itself first, so the flag is set again.
void LeaveBeeping(bool byItself) {
  if (liveBeepThreads.fetch_sub(1) != 1) return;
  fBeepThreadRunning.store(0);
  if (byItself) fStopBeepRequest.store(0);
  if (liveBeepThreads.load() != 0) fBeepThreadRunning.store(1);
}

uint32_t ThreadFunc_ScanEndBeep(void* parameter) {
  BeepThread* self = static_cast<BeepThread*>(parameter);
  const int64_t deadline = platform::ClockMs() + static_cast<int64_t>(uiBeepTotalSec) * 1000;
  for (;;) {
    WaitForRunEnd(self);
    if (Ended(self)) break;
    platform::Tone(uiBeepFrequency, uiBeepDurationMs);
    if (platform::ClockMs() > deadline || fStopBeepRequest.load()) break;
    Pause(self, static_cast<int64_t>(uiBeepIntervalSec) * 1000);
    if (Ended(self)) break;
  }
  LeaveBeeping(!Ended(self));
  self->finished.store(true);
  return 0;
}

void JoinFinishedBeepThreads() {
  std::vector<BeepThread*>& threads = BeepThreads();
  for (auto it = threads.begin(); it != threads.end();) {
    if (!(*it)->finished.load()) {
      ++it;
      continue;
    }
    platform::ThreadJoinAndRelease((*it)->handle);
    delete *it;
    it = threads.erase(it);
  }
}

}  // namespace

bool StartBeepThread() {
  JoinFinishedBeepThreads();
  auto* thread = new BeepThread;
  thread->generation = beepGeneration.load();
  thread->handle = platform::ThreadCreateSuspended(ThreadFunc_ScanEndBeep, thread);
  if (!thread->handle) {
    delete thread;
    return false;
  }
  BeepThreads().push_back(thread);
  liveBeepThreads.fetch_add(1);
  hScanEndBeepThread_HANDLE = thread->handle;
  fStopBeepRequest.store(0);
  fBeepThreadRunning.store(1);
  platform::ThreadResume(thread->handle);
  return true;
}

void EndBeepThreadsAtOnce() {
  beepGeneration.fetch_add(1);
  platform::WakeSignal(hRunEndWake);
  hScanEndBeepThread_HANDLE = nullptr;
}

void DetachBeepThreads() {
  EndBeepThreadsAtOnce();
  for (BeepThread* thread : BeepThreads()) {
    platform::WakeSignal(hRunEndWake);
    platform::ThreadJoinAtDetach(thread->handle, kBeepThreadDetachWaitMs);
  }
  BeepThreads().clear();
  fBeepThreadRunning.store(0);
}

void SetRunEndBeepOptions(uint8_t enable, uint32_t frequency, uint32_t duration, uint32_t interval,
                          uint32_t total) {
  fRunEndBeepEnabled.store(enable != 0 ? 1 : 0);
  uiBeepFrequency = frequency ? frequency : 440;
  uiBeepDurationMs = duration ? duration : 50;
  uiBeepIntervalSec = interval ? interval : 2;
  uiBeepTotalSec = total ? total : 10;
}

void StopRunEndBeep() {
  if (fBeepThreadRunning.load()) EndBeepThreadsAtOnce();
  fStopBeepRequest.store(1);
  fBeepThreadRunning.store(0);
  fRunEndBeepEnabled.store(0);
}

void InitBeeperState() {
  // A caller may attach again by hand; the wake lives for the process.
  if (!hRunEndWake) hRunEndWake = platform::WakeCreate();
}
