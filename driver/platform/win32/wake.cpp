// Wake-ups between threads: an auto-reset event.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace platform {

struct Wake {
  HANDLE event;
};

WakeHandle WakeCreate() {
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return event ? new Wake{event} : nullptr;
}

void WakeSignal(WakeHandle wake) {
  if (wake) SetEvent(wake->event);
}

bool WakeWait(WakeHandle wake, int64_t deadline) {
  if (!wake) {
    SleepUntil(deadline);
    return false;
  }
  for (int64_t now = ClockMs(); now < deadline; now = ClockMs()) {
    win32::LookAtMessages();
    const int64_t left = deadline - now;
    if (WaitForSingleObject(wake->event, static_cast<DWORD>(left < 50 ? left : 50)) == WAIT_OBJECT_0)
      return true;
  }
  return WaitForSingleObject(wake->event, 0) == WAIT_OBJECT_0;
}

bool win32::WakeWaitStep(WakeHandle wake, DWORD ms) {
  if (!wake) {
    Sleep(ms);
    return false;
  }
  return WaitForSingleObject(wake->event, ms) == WAIT_OBJECT_0;
}

}  // namespace platform
