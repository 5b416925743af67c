// Shared by the POSIX platform sources only.
#pragma once

#include <poll.h>

#include <cstdint>

namespace platform {

// poll() until ClockMs() reaches `deadline`, or less: poll counts its
// time-out in an int, so a deadline further off than that waits as long as
// an int allows and the caller, which loops to its deadline anyway, polls
// again. Returns poll's result; 0 without polling once the deadline is past.
int PollUntil(pollfd* entries, nfds_t count, int64_t deadline);

// ClockMs() in nanoseconds.
int64_t ClockNs();

// A pipe: a signal writes a byte, a wait polls the read end and drains it.
struct Wake {
  int readFd;
  int writeFd;
};

}  // namespace platform
