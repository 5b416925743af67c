// Wake-ups between threads: a non-blocking pipe, so that a waiter can poll
// it together with the port.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace platform {

namespace {

bool Drain(WakeHandle wake) {
  char bytes[64];
  bool signalled = false;
  while (read(wake->readFd, bytes, sizeof bytes) > 0) signalled = true;
  return signalled;
}

}  // namespace

WakeHandle WakeCreate() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  return new Wake{fds[0], fds[1]};
}

void WakeSignal(WakeHandle wake) {
  if (!wake) return;
  const char byte = 1;
  // A full pipe is signalled already.
  [[maybe_unused]] const ssize_t unused = write(wake->writeFd, &byte, 1);
}

bool WakeWait(WakeHandle wake, int64_t deadline) {
  if (!wake) {
    SleepUntil(deadline);
    return false;
  }
  for (int64_t now = ClockMs(); now < deadline; now = ClockMs()) {
    pollfd entry{wake->readFd, POLLIN, 0};
    const int64_t wait = deadline - now;
    if (poll(&entry, 1, wait > 0x7fffffff ? 0x7fffffff : static_cast<int>(wait)) > 0) {
      if (Drain(wake)) return true;
    }
  }
  return Drain(wake);
}

// No message queue to look at.
bool WakeWaitLookingAtMessages(WakeHandle wake, int64_t deadline) { return WakeWait(wake, deadline); }

}  // namespace platform
