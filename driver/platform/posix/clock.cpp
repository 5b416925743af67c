#include <poll.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace platform {
namespace {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Taken when the library is loaded, which for the driver's callers is
// process start as far as any time-out can tell; in whole milliseconds, so
// that ClockNs() / 1000000 is ClockMs().
const int64_t processStartNs = MonotonicNs() / 1000000 * 1000000;

}  // namespace

int64_t ClockNs() { return MonotonicNs() - processStartNs; }

int64_t ClockMs() { return ClockNs() / 1000000; }

double WallClockSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

void SleepMs(int64_t ms) {
  if (ms <= 0) return;
  timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void SleepUntil(int64_t deadline) {
  for (int64_t now = ClockMs(); now < deadline; now = ClockMs()) SleepMs(deadline - now);
}

int PollUntil(pollfd* entries, nfds_t count, int64_t deadline) {
  const int64_t wait = deadline - ClockMs();
  if (wait <= 0) return 0;
  return poll(entries, count, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
}

}  // namespace platform
