// Wake-ups between threads: an auto-reset event, and beside it a flag that
// says whether a signal is pending. The waits for the port look for a
// signal at every step; the flag answers that without a call to the system
// (under Wine each look at the event is a round trip to its server, several
// per record of a scan). The event only wakes a sleeper: one that finds it
// set with no signal pending (its signal was taken through the flag) goes
// back to sleep. A thread blocked in a port read for its wait is named in
// the record while it reads, so that a signal also cancels the read (where
// the system supports cancelling it; elsewhere the read ends by its own
// short time-out).
#include <windows.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace platform {

struct Wake {
  HANDLE event;
  std::atomic<bool> pending;  // set before the event, taken by the waiter
  std::atomic<DWORD> reader;  // the thread id of a waiter in a port read, or 0
};

namespace {

DWORD StepTo(int64_t deadline, int64_t now, int64_t most) {
  const int64_t left = deadline - now;
  return static_cast<DWORD>(left < most ? left : most);
}

}  // namespace

WakeHandle WakeCreate() {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return event ? new Wake{event, {false}, {0}} : nullptr;
}

void WakeSignal(WakeHandle wake) {
  if (!wake) return;
  wake->pending.store(true);
  SetEvent(wake->event);
  const DWORD reader = wake->reader.load();
  if (reader == 0) return;
  if (const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, reader)) {
    CancelSynchronousIo(thread);
    CloseHandle(thread);
  }
}

bool WakeWait(WakeHandle wake, int64_t deadline) {
  if (!wake) {
    SleepUntil(deadline);
    return false;
  }
  for (int64_t now = ClockMs(); now < deadline; now = ClockMs())
    if (win32::WakeWaitStep(wake, StepTo(deadline, now, INFINITE - 1))) return true;
  return win32::WakeTaken(wake);
}

bool WakeWaitLookingAtMessages(WakeHandle wake, int64_t deadline) {
  // In steps, so that the queue is looked at now and then.
  constexpr int64_t kStepMs = 50;
  for (int64_t now = ClockMs(); now < deadline; now = ClockMs()) {
    win32::LookAtMessages();
    if (win32::WakeWaitStep(wake, StepTo(deadline, now, kStepMs))) return true;
  }
  return win32::WakeTaken(wake);
}

bool win32::WakeWaitStep(WakeHandle wake, DWORD ms) {
  if (!wake) {
    Sleep(ms);
    return false;
  }
  return win32::WakeTaken(wake) || (WaitForSingleObject(wake->event, ms) == WAIT_OBJECT_0 && win32::WakeTaken(wake));
}

bool win32::WakeTaken(WakeHandle wake) { return wake && wake->pending.exchange(false); }

void win32::WakeReaderBegin(WakeHandle wake) {
  if (wake) wake->reader.store(GetCurrentThreadId());
}

void win32::WakeReaderEnd(WakeHandle wake) {
  if (wake) wake->reader.store(0);
}

}  // namespace platform
