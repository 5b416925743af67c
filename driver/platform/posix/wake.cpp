// Wake-ups between threads: a non-blocking pipe, so that a waiter can poll
// it together with the port.
#include <fcntl.h>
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
  pollfd entry{wake->readFd, POLLIN, 0};
  while (ClockMs() < deadline) {
    if (PollUntil(&entry, 1, deadline) > 0 && Drain(wake)) return true;
  }
  return Drain(wake);
}

// No message queue to look at.
bool WakeWaitLookingAtMessages(WakeHandle wake, int64_t deadline) { return WakeWait(wake, deadline); }

}  // namespace platform
