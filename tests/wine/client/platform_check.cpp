// platform_check.exe: the Win32 platform layer on its own, under Wine.
// The scenario is the first argument:
//
//   local    clock, sleeps, worker threads, and a port that does not exist
//   port N   port N (zero-based) with the simulator on it: open at 300 baud,
//            send a wake-up zero, wait for the answer, read it
//   stall N  port N with a module that stops reading after a first frame:
//            fills the line until a write gives up
//   split N  port N at 300 baud with a module in polled mode: the two bytes
//            of the digital input's reply, one taken by the wait and one
//            by the reads; then a byte the wait took, purged
//   rest N   port N at 300 baud with a module in polled mode: the wait
//            takes the reply's first byte, one timed read the byte it took
//            and the one still on its way; then a timed read on a silent
//            line lasts to its deadline
//   stop N   port N on a silent line: a worker waits for input, its wake
//            is signalled; reports how long the wait took to end
//   stopread N  the same with the worker in a timed read of several bytes
//   keys     console keys from console input records, cursor and function
//            keys among them (run on a terminal, which gives it a console)
//   unload   worker_check.dll freed while its worker runs
//   join     worker_check.dll's detach joins called by hand on a worker
//            that never started and one that does not stop
//   exit     the process ends with worker_check.dll's workers alive
//
// Output as report.h describes; exit status 0 when nothing failed.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/exerciser.h"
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

platform::PortHandle OpenAt(int port, int baud) {
  const std::string name = "COM" + std::to_string(port + 1);
  const std::string mode = name + ":" + std::to_string(baud) + ",n,8,1";
  const platform::PortHandle handle = platform::PortOpen(name.c_str());
  Check(handle != platform::kInvalidPort, "port opened", "%s did not open", name.c_str());
  if (handle == platform::kInvalidPort) return handle;
  Check(platform::PortConfigure(handle, mode.c_str(), baud) && platform::PortSetQueueSizes(handle, 32000, 16) &&
            platform::PortSetNonWaitingTimeouts(handle),
        "port set up", "refused");
  return handle;
}

void SendFrame(platform::PortHandle handle, uint8_t code, uint8_t operand) {
  const uint8_t frame[3] = {code, operand, static_cast<uint8_t>(code + operand)};
  uint32_t written = 0;
  for (const uint8_t byte : frame) platform::PortWriteByte(handle, byte, &written);
}

uint32_t Waiting(platform::PortHandle handle) {
  uint32_t inQueue = 0, outQueue = 0;
  return platform::PortQueueCounts(handle, &inQueue, &outQueue) ? inQueue : 0xFFFFFFFF;
}

// A frame the module takes before it stops reading: digital output 1.
constexpr uint8_t kFrame[3] = {2, 1, 3};

void Stall(int port) {
  const platform::PortHandle handle = OpenAt(port, 9600);
  if (handle == platform::kInvalidPort) return;
  uint32_t written = 0;
  for (uint8_t byte : kFrame) platform::PortWriteByte(handle, byte, &written);
  // Every write is queued until the line is full; the next one must end
  // by itself.
  constexpr int kMostBytes = 1 << 22;
  int queued = 0;
  int64_t lastWriteMs = 0;
  bool lastOk = false;
  while (queued < kMostBytes) {
    const int64_t start = platform::ClockMs();
    lastOk = platform::PortWriteByte(handle, 0x33, &written);
    lastWriteMs = platform::ClockMs() - start;
    if (written == 0) break;
    ++queued;
  }
  Check(queued < kMostBytes, "a write on a full line ends without writing", "%d bytes queued", queued);
  Value("queued", "%d", queued);
  Value("stalled_write_ok", "%d", lastOk ? 1 : 0);
  Value("stalled_write_ms", "%lld", static_cast<long long>(lastWriteMs));
  platform::PortClose(handle);
}

// The reply's bytes are 33 ms apart at 300 baud: the wait ends with the
// first, which it has read itself.
void Split(int port) {
  const platform::PortHandle handle = OpenAt(port, 300);
  if (handle == platform::kInvalidPort) return;
  constexpr uint8_t kReadDigin = 0x80, kOperand = 0x4C;
  SendFrame(handle, kReadDigin, kOperand);
  platform::PortWaitReadable(handle, platform::ClockMs() + 5000);
  const uint32_t first = Waiting(handle);
  Check(first == 1, "the byte the wait took is counted as waiting", "%u waiting", first);
  uint8_t echo = 0, input = 0;
  Check(platform::PortReadByte(handle, &echo) && echo == kReadDigin, "the read returns it first", "read 0x%02x", echo);
  const int64_t before = platform::ClockMs();
  const bool early = platform::PortReadByte(handle, &input);
  const int64_t took = platform::ClockMs() - before;
  Check(!early && took < 20, "the next read still returns at once", "%s after %lld ms", early ? "read" : "nothing",
        static_cast<long long>(took));
  platform::PortWaitReadable(handle, platform::ClockMs() + 5000);
  Check(platform::PortReadByte(handle, &input), "the rest of the reply after a second wait", "nothing");
  Value("digin", "%u", input);

  SendFrame(handle, kReadDigin, kOperand);
  platform::PortWaitReadable(handle, platform::ClockMs() + 5000);
  platform::PortPurge(handle);
  const uint32_t left = Waiting(handle);
  const bool read = platform::PortReadByte(handle, &echo);
  Check(left == 0 && !read, "the purge drops the byte the wait took", "%u waiting, %s", left,
        read ? "read" : "nothing read");
  platform::PortClose(handle);
}

// The echo comes 33 ms after the request, the input 33 ms after the echo.
void Rest(int port) {
  const platform::PortHandle handle = OpenAt(port, 300);
  if (handle == platform::kInvalidPort) return;
  constexpr uint8_t kReadDigin = 0x80, kOperand = 0x4C;
  SendFrame(handle, kReadDigin, kOperand);
  platform::PortWaitReadable(handle, platform::ClockMs() + 5000);
  uint8_t reply[2] = {};
  const uint32_t got = platform::PortReadBytesOrWake(handle, reply, 2, nullptr, platform::ClockMs() + 5000);
  Check(got == 2 && reply[0] == kReadDigin, "one read returns the byte the wait took and the next",
        "%u bytes, first 0x%02x", got, reply[0]);
  Value("digin", "%u", reply[1]);
  const int64_t deadline = platform::ClockMs() + 300;
  const uint32_t more = platform::PortReadBytesOrWake(handle, reply, 2, nullptr, deadline);
  const int64_t over = platform::ClockMs() - deadline;
  Check(more == 0 && over >= 0 && over < 200, "a read on a silent line lasts to its deadline",
        "%u bytes, %lld ms past it", more, static_cast<long long>(over));
  platform::PortClose(handle);
}

struct StopWait {
  platform::PortHandle port;
  platform::WakeHandle wake;
  bool read;  // a timed read instead of a wait
  std::atomic<int64_t> endedMs{-1};
  std::atomic<bool> signalled{false};
};

uint32_t WaitForStop(void* parameter) {
  auto* w = static_cast<StopWait*>(parameter);
  const int64_t deadline = platform::ClockMs() + 20000;
  uint8_t bytes[8] = {};
  // The read tells a signal from its deadline by the time it ended.
  w->signalled.store(w->read ? platform::PortReadBytesOrWake(w->port, bytes, sizeof bytes, w->wake, deadline) == 0 &&
                                   platform::ClockMs() < deadline
                             : platform::PortWaitReadableOrWake(w->port, w->wake, deadline));
  w->endedMs.store(platform::ClockMs());
  return 0;
}

// A wait or a read in the middle of its blocking ReadFile ends soon after
// the signal.
void Stop(int port, bool read) {
  const platform::PortHandle handle = OpenAt(port, 9600);
  if (handle == platform::kInvalidPort) return;
  StopWait w{handle, platform::WakeCreate(), read};
  platform::ThreadHandle thread = platform::ThreadCreateSuspended(WaitForStop, &w);
  platform::ThreadResume(thread);
  platform::SleepMs(525);  // inside a read, not at its edge
  const int64_t signalledAt = platform::ClockMs();
  platform::WakeSignal(w.wake);
  platform::ThreadJoinAndRelease(thread);
  Check(w.signalled.load(), "the wait reports the signal", "it reported input or its deadline");
  Check(w.endedMs.load() >= signalledAt, "the wait lasted until the signal", "it ended before");
  Check(!platform::WakeWait(w.wake, platform::ClockMs() + 100), "the wait took the signal", "it is still there");
  Value("stop_ms", "%lld", static_cast<long long>(w.endedMs.load() - signalledAt));
  platform::PortClose(handle);
}

// A key as the console delivers it: down, then up.
void PutKey(HANDLE input, WORD virtualKey, WORD scanCode, char character, DWORD controlKeys) {
  INPUT_RECORD records[2] = {};
  for (INPUT_RECORD& record : records) {
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    record.Event.KeyEvent.wVirtualScanCode = scanCode;
    record.Event.KeyEvent.uChar.AsciiChar = character;
    record.Event.KeyEvent.dwControlKeyState = controlKeys;
  }
  records[0].Event.KeyEvent.bKeyDown = TRUE;
  DWORD done = 0;
  WriteConsoleInputA(input, records, 2, &done);
}

void PutCursorAndFunctionKeys(HANDLE input) {
  // The three whose scan codes read as commands ('Q', 'S', 'G'), then F1.
  PutKey(input, VK_NEXT, 0x51, 0, ENHANCED_KEY);
  PutKey(input, VK_DELETE, 0x53, 0, ENHANCED_KEY);
  PutKey(input, VK_HOME, 0x47, 0, ENHANCED_KEY);
  PutKey(input, VK_F1, 0x3B, 0, 0);
}

// Run on a terminal, the program has a console (Wine's on that terminal);
// the keys are put into its input as the console would put them.
void Keys() {
  const HANDLE input =
      CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  Check(GetConsoleMode(input, &mode) && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode),
        "keys come from a console", "error %lu", GetLastError());
  PutCursorAndFunctionKeys(input);
  PutKey(input, 'X', 0x2D, 'x', 0);
  const int key = platform::ConsoleGetKey();
  Check(key == 'x', "cursor and function keys are no keys", "read %d", key);
  PutCursorAndFunctionKeys(input);
  PutKey(input, '7', 0x08, '7', 0);
  const int echoed = platform::ConsoleGetKeyEcho();
  Check(echoed == '7', "nor with echo", "read %d", echoed);
}

constexpr char kWorkerLibrary[] = "worker_check.dll";
using StartWorkersFunc = BOOL (*)(HANDLE stop, BOOL alsoSuspended);
using JoinBothFunc = void (*)(int64_t limitMs, int64_t* suspendedMs, int64_t* runningMs);

HMODULE LoadWorkerLibrary() {
  const HMODULE library = LoadLibraryA(kWorkerLibrary);
  Check(library != nullptr, "worker library loaded", "error %lu", GetLastError());
  return library;
}

bool StartWorkers(HMODULE library, HANDLE stop, bool alsoSuspended) {
  const auto start = reinterpret_cast<StartWorkersFunc>(reinterpret_cast<void*>(GetProcAddress(library, "StartWorkers")));
  const bool started = start && start(stop, alsoSuspended);
  Check(started, "workers started", "refused");
  return started;
}

bool WorkerLibraryGoneWithin(int64_t ms) {
  const int64_t deadline = platform::ClockMs() + ms;
  while (GetModuleHandleA(kWorkerLibrary) != nullptr) {
    if (platform::ClockMs() >= deadline) return false;
    platform::SleepMs(20);
  }
  return true;
}

void Unload() {
  const HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HMODULE library = LoadWorkerLibrary();
  if (!library || !StartWorkers(library, stop, false)) return;
  Check(FreeLibrary(library), "library freed while its worker runs", "error %lu", GetLastError());
  Check(GetModuleHandleA(kWorkerLibrary) == library, "the worker keeps the library loaded", "unloaded");
  SetEvent(stop);
  Check(WorkerLibraryGoneWithin(10000), "the library unloads once its worker has left it", "still loaded");
}

void Join() {
  constexpr int64_t kLimitMs = 1000;
  const HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HMODULE library = LoadWorkerLibrary();
  if (!library || !StartWorkers(library, stop, true)) return;
  const auto join = reinterpret_cast<JoinBothFunc>(reinterpret_cast<void*>(GetProcAddress(library, "JoinBothAtDetach")));
  int64_t suspendedMs = -1, runningMs = -1;
  if (join) join(kLimitMs, &suspendedMs, &runningMs);
  Check(suspendedMs >= 0 && suspendedMs < kLimitMs / 2, "a worker that has not started is not waited for",
        "%lld ms", static_cast<long long>(suspendedMs));
  Check(runningMs >= kLimitMs - 50 && runningMs < 20 * kLimitMs, "a running worker is waited for until the limit",
        "%lld ms", static_cast<long long>(runningMs));
  // Both records were left to their threads, which give their module
  // references back as they leave.
  SetEvent(stop);
  FreeLibrary(library);
  Check(WorkerLibraryGoneWithin(10000), "the workers left given up give the library back", "still loaded");
}

// Ends with the workers alive: the system ends them, and the library's
// detach (which reports its time) must not wait for them.
void Exit() {
  const HMODULE library = LoadWorkerLibrary();
  if (library) StartWorkers(library, CreateEventA(nullptr, TRUE, FALSE, nullptr), true);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "local") {
    Local();
  } else if (scenario == "port") {
    Port(argc > 2 ? std::atoi(argv[2]) : 0);
  } else if (scenario == "stall") {
    Stall(argc > 2 ? std::atoi(argv[2]) : 0);
  } else if (scenario == "split") {
    Split(argc > 2 ? std::atoi(argv[2]) : 0);
  } else if (scenario == "rest") {
    Rest(argc > 2 ? std::atoi(argv[2]) : 0);
  } else if (scenario == "stop" || scenario == "stopread") {
    Stop(argc > 2 ? std::atoi(argv[2]) : 0, scenario == "stopread");
  } else if (scenario == "keys") {
    Keys();
  } else if (scenario == "unload") {
    Unload();
  } else if (scenario == "join") {
    Join();
  } else if (scenario == "exit") {
    Exit();
  } else {
    std::printf("unknown scenario \"%s\"\n", scenario.c_str());
    return 2;
  }
  return report::Summary();
}
