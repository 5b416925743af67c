// platform_check.exe: the Win32 platform layer on its own, under Wine.
// The scenario is the first argument:
//
//   local   clock, sleeps, worker threads, and a port that does not exist
//   port N  port N (zero-based) with the simulator on it: open at 300 baud,
//           send a wake-up zero, wait for the answer, read it
//
// Output as report.h describes; exit status 0 when nothing failed.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "report.h"

namespace {

using report::Check;
using report::Value;

std::atomic<int> runs{0};

uint32_t CountRun(void* parameter) {
  runs.fetch_add(1);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter));
}

void Local() {
  // This process has just started; a clock counting from boot or from the
  // epoch would be far off.
  const int64_t start = platform::ClockMs();
  Check(start >= 0 && start < 30000, "clock counts from process start", "%lld ms",
        static_cast<long long>(start));
  platform::SleepMs(200);
  const int64_t slept = platform::ClockMs() - start;
  Check(slept >= 200, "clock advances over a sleep", "%lld ms", static_cast<long long>(slept));
  const int64_t deadline = platform::ClockMs() + 150;
  platform::SleepUntil(deadline);
  const int64_t now = platform::ClockMs();
  Check(now >= deadline, "sleep until a deadline", "%lld before it", static_cast<long long>(deadline - now));

  // Created suspended: nothing runs before the resume.
  platform::ThreadHandle thread = platform::ThreadCreateSuspended(CountRun, nullptr);
  Check(thread != nullptr, "thread created", "no handle");
  platform::SleepMs(100);
  Check(runs.load() == 0, "a suspended thread waits", "it ran");
  Check(platform::ThreadSetNormalPriority(thread), "thread priority", "refused");
  Check(platform::ThreadResume(thread), "thread resumed", "refused");
  platform::ThreadJoinAndRelease(thread);
  Check(runs.load() == 1, "the join waits for the function", "%d runs", runs.load());
  // Joined without a resume, it still runs its function once (and leaves).
  thread = platform::ThreadCreateSuspended(CountRun, nullptr);
  platform::ThreadJoinAndRelease(thread);
  Check(runs.load() == 2, "a thread never resumed runs at its join", "%d runs", runs.load());

  // COM9 is mapped to nothing in the test prefix.
  const platform::PortHandle missing = platform::PortOpen("COM9");
  Check(missing == platform::kInvalidPort, "a missing port does not open", "it opened");
  uint8_t byte = 0;
  uint32_t written = 7, inQueue = 0, outQueue = 0;
  Check(!platform::PortReadByte(platform::kInvalidPort, &byte), "no read without a port", "read");
  Check(!platform::PortWriteByte(platform::kInvalidPort, 0, &written) && written == 0,
        "no write without a port", "wrote %u", written);
  Check(!platform::PortQueueCounts(platform::kInvalidPort, &inQueue, &outQueue),
        "no queue counts without a port", "counted");
  const int64_t waitEnd = platform::ClockMs() + 300;
  platform::PortWaitReadable(platform::kInvalidPort, waitEnd);
  Check(platform::ClockMs() >= waitEnd, "a wait without a port lasts to its deadline", "returned early");
}

void Port(int port) {
  const std::string name = "COM" + std::to_string(port + 1);
  const std::string mode = name + ":300,n,8,1";
  const platform::PortHandle handle = platform::PortOpen(name.c_str());
  Check(handle != platform::kInvalidPort, "port opened", "%s did not open", name.c_str());
  if (handle == platform::kInvalidPort) return;
  Check(platform::PortConfigure(handle, mode.c_str(), 300), "line configured", "refused");
  Check(platform::PortSetQueueSizes(handle, 32000, 16), "queue sizes", "refused");
  Check(platform::PortSetNonWaitingTimeouts(handle), "time-outs", "refused");
  platform::PortPurge(handle);

  uint8_t byte = 0xEE;
  Check(!platform::PortReadByte(handle, &byte), "a read returns at once with nothing", "read 0x%02x", byte);
  uint32_t written = 0;
  Check(platform::PortWriteByte(handle, 0, &written) && written == 1, "wake-up zero written",
        "written %u", written);
  // The module answers the wake-up within a few byte times at 300 baud.
  platform::PortWaitReadable(handle, platform::ClockMs() + 5000);
  uint32_t inQueue = 0, outQueue = 0;
  const bool counted = platform::PortQueueCounts(handle, &inQueue, &outQueue);
  Check(counted && inQueue >= 1, "the wait ends with a byte waiting", "%u waiting", inQueue);
  const bool read = platform::PortReadByte(handle, &byte);
  Check(read, "answer read", "nothing");
  Value("answer", "%u", byte);
  platform::PortClose(handle);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "local") {
    Local();
  } else if (scenario == "port") {
    Port(argc > 2 ? std::atoi(argv[2]) : 0);
  } else {
    std::printf("unknown scenario \"%s\"\n", scenario.c_str());
    return 2;
  }
  return report::Summary();
}
