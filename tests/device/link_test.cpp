// The byte-level link against the simulated line: time-outs keep their
// length, waits sleep in the kernel, partial replies stay in the buffer.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/device.h"
#include "device_fixture.h"
#include "link/commands.h"
#include "link/serial_link.h"
#include "link/sign_on.h"
#include "platform/platform.h"
#include "qx40link.h"

using namespace std::chrono_literals;
using qx40sim::FaultKind;
using qx40sim::faultOf;

namespace {

// Wall time and the calling thread's CPU time of one call.
struct Cost {
  double wallMs;
  double cpuMs;
};

// The thread clock counts the caller alone, so work done meanwhile by other threads of the process
// does not spoil the CPU figure.
template <class Call>
Cost Measure(Call call) {
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  const auto began = std::chrono::steady_clock::now();
  call();
  const auto ended = std::chrono::steady_clock::now();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  // The nanosecond part may be negative and still add up: from 1.9 s to 2.1 s it is 1000 - 800 =
  // 200 ms.
  return {std::chrono::duration<double, std::milli>(ended - began).count(),
          (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6};
}

// The call took its whole time-out (and not much more), asleep in the kernel.
void ExpectWaitedOut(const Cost& cost, double timeoutMs) {
  // For a time-out of 1000 ms the call must last from 990 to just under 2000 ms and use less than
  // a tenth of that as CPU time. A loop that polls without sleeping would use nearly all of it.
  EXPECT_GE(cost.wallMs, timeoutMs - 10);
  EXPECT_LT(cost.wallMs, 2 * timeoutMs);
  EXPECT_LT(cost.cpuMs, 0.1 * cost.wallMs);
}

class LinkTest : public DeviceTest {
 protected:
  void SignOnNow() {
    ASSERT_TRUE(EnsureSetupLoaded());
    ASSERT_TRUE(SignOn());
    WaitUntilTaken();  // faults injected next must not hit the sign-on's last frames
  }
};

TEST(ClosedPort, WriteByteGivesUpAfterThreeSecondsWithoutSpinning) {
  // The test means something only while the slot is closed, so a port left open by an earlier test
  // stops it here.
  ASSERT_EQ(portHandles[currentPortIndex], platform::kInvalidPort);
  bool written = true;
  const Cost cost = Measure([&] { written = WriteByte(0x81); });
  EXPECT_FALSE(written);
  ExpectWaitedOut(cost, 3000);
}

TEST(ClosedPort, ReceiveWithoutTimeLeftReadsNothing) {
  uint8_t buffer[2] = {7, 7};
  // No time left, whether zero or negative, means failure at once, with the buffer left as it was.
  for (int32_t timeout : {0, -5}) EXPECT_FALSE(ReceiveBytes(1, timeout, buffer));
  EXPECT_EQ(buffer[0], 7);
}

TEST_F(LinkTest, FramesWrapTheirCheckByte) {
  SignOnNow();
  const size_t start = Mark();
  ASSERT_TRUE(SendCommand(140, 200));
  ASSERT_TRUE(sim_->waitFor([&](const qx40sim::Simulator& s) { return s.hostBytes(start).size() >= 3; }, 2s));
  // The check byte is the low byte of the sum of the other two: 140 + 200 = 340 = 0x154, which
  // leaves 0x54.
  EXPECT_EQ(HostBytesSince(start), (std::vector<uint8_t>{0x8C, 0xC8, 0x54}));
}

TEST_F(LinkTest, PartialReplyStaysInTheBuffer) {
  SignOnNow();
  // Command 128 normally brings two bytes, its echo and the input; with this fault only the echo
  // comes.
  sim_->injectFault(faultOf(FaultKind::ShortReply, 128));
  uint8_t buffer[3] = {0xAA, 0xAA, 0xAA};
  ASSERT_TRUE(SendCommand(128, 76));
  bool complete = true;
  const Cost cost = Measure([&] { complete = ReceiveBytes(2, 1000, buffer); });
  EXPECT_FALSE(complete);
  EXPECT_EQ(buffer[0], 128);
  // The mark is still there, so the failed call stored the byte that came and touched nothing
  // after it.
  EXPECT_EQ(buffer[1], 0xAA);
  ExpectWaitedOut(cost, 1000);
}

TEST_F(LinkTest, DrainKeepsTheLastByte) {
  SignOnNow();
  replyByte = 0x42;
  DrainInput();
  EXPECT_EQ(replyByte, 0x42) << "nothing was waiting";
  ASSERT_TRUE(SendCommand(134, 0));
  // Gives the whole reply time to arrive, so that the drain finds the echo and then the version,
  // which is the fixture's FirmwareVersion.
  platform::SleepMs(200);
  DrainInput();
  EXPECT_EQ(replyByte, 120) << "the version byte came last";
}

TEST_F(LinkTest, BackedUpLineMakesAWriteGiveUpWithoutSpinning) {
  SignOnNow();
  sim_->injectFault(faultOf(FaultKind::StopReading));
  ASSERT_TRUE(SendCommand(2, 1));  // the module stops reading after this frame
  // The output changes once the module has taken the frame, so from here on it reads nothing more
  // and the line can fill.
  ASSERT_TRUE(sim_->waitFor([](const qx40sim::Simulator& s) { return s.state().digitalOutput == 1; }, 2s));
  // Fill the line until the kernel refuses more.
  int queued = 0;
  uint32_t written = 0;
  while (queued < 1 << 20 && platform::PortWriteByte(portHandles[currentPortIndex], 0x33, &written)) ++queued;
  // The bound of 1048576 bytes keeps the loop finite on a line that never refuses; reaching it
  // would mean there is no backed-up line to test.
  ASSERT_LT(queued, 1 << 20) << "the line never filled";
  bool sent = true;
  const Cost cost = Measure([&] { sent = WriteByte(0x33); });
  EXPECT_FALSE(sent);
  ExpectWaitedOut(cost, 3000);
  sim_->clearFaults();
}

TEST_F(LinkTest, SecondOpenerOfAPortIsRefused) {
  SignOnNow();
  const platform::PortHandle second = platform::PortOpen("COM1");
  EXPECT_EQ(second, platform::kInvalidPort);
  platform::PortClose(second);
}

TEST_F(LinkTest, ReopeningAnOpenSlotSucceeds) {
  SignOnNow();
  EXPECT_TRUE(OpenPort(9600));
  // The slot is already open at 9600 baud, and this call must still change the speed of the line,
  // as the simulator's view of it confirms.
  EXPECT_TRUE(OpenPort(300));
  EXPECT_EQ(sim_->hostLine().baud, 300);
}

TEST_F(LinkTest, VanishedDeviceTurnsNoWaitIntoASpin) {
  SignOnNow();
  sim_->injectFault(faultOf(FaultKind::HangUp));
  ASSERT_TRUE(SendCommand(137, 0));  // start a scan; the line hangs up at its first record
  ASSERT_TRUE(sim_->waitFor([](const qx40sim::Simulator& s) { return s.state().phase == qx40sim::Phase::HungUp; },
                            5s));
  // Bytes that came before the hang-up are taken out first, so the read below has nothing to find
  // and must wait out its time.
  DrainInput();
  uint8_t buffer[4];
  bool received = true;
  const Cost cost = Measure([&] { received = ReceiveBytes(4, 1500, buffer); });
  EXPECT_FALSE(received);
  ExpectWaitedOut(cost, 1500);
  const Cost write = Measure([&] { WriteByte(0); });
  // This write may return at once, so the limit has a fixed 5 ms on top: for a call of 2 ms a
  // tenth alone would allow just 0.2 ms.
  EXPECT_LT(write.cpuMs, 0.1 * write.wallMs + 5);
}

// The timed read of several bytes, through the platform interface, on a
// line at 300 baud: the reply to "read digital input" is two bytes 33 ms
// apart, the echo and the input.
class PortReadTest : public LinkTest {
 protected:
  // The echo of command 128, then the digital input that the fixture gives the simulator.
  static constexpr uint8_t kDiginReply[2] = {0x80, 0x5A};

  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(EnsureSetupLoaded());
    // The field holds a code and not a rate: 5 stands for 300 baud. The sign-on below brings the
    // line to that speed.
    QX40.baud = 5;
    ASSERT_TRUE(SignOn());
    WaitUntilTaken();
    port_ = portHandles[currentPortIndex];
  }

  // Asks for the digital input; the transcript position before the reply.
  size_t RequestDigin() {
    const size_t start = Mark();
    // The fatal ASSERT macros work only in functions that return void, so a failure here is
    // recorded and the caller goes on.
    EXPECT_TRUE(SendCommand(128, 76));
    return start;
  }

  platform::PortHandle port_ = platform::kInvalidPort;
};

TEST_F(PortReadTest, TakesBytesThatArriveApartInOneCall) {
  const size_t start = RequestDigin();
  uint8_t buffer[2] = {};
  uint32_t got = 0;
  const Cost cost = Measure([&] { got = platform::PortReadBytesOrWake(port_, buffer, 2, nullptr, platform::ClockMs() + 5000); });
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 2), sim_->deviceBytes(start));
  EXPECT_EQ(buffer[1], kDiginReply[1]);
  // It waited for the second byte, asleep, and not for its deadline.
  EXPECT_GE(cost.wallMs, 30);
  // Well under the 5000 ms deadline, so the call ended because it had both bytes.
  EXPECT_LT(cost.wallMs, 2500);
  EXPECT_LT(cost.cpuMs, 0.1 * cost.wallMs + 2);
}

TEST_F(PortReadTest, DeadlineEndsItWithTheBytesThatCame) {
  RequestDigin();
  // One byte more is asked for than the reply has, and the third must keep its mark.
  uint8_t buffer[3] = {0xAA, 0xAA, 0xAA};
  uint32_t got = 0;
  const Cost cost = Measure([&] { got = platform::PortReadBytesOrWake(port_, buffer, 3, nullptr, platform::ClockMs() + 1000); });
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{kDiginReply[0], kDiginReply[1], 0xAA}));
  ExpectWaitedOut(cost, 1000);
}

TEST_F(PortReadTest, PastDeadlineReadsWhatIsWaitingAtOnce) {
  RequestDigin();
  uint32_t waiting = 0, unsent = 0;
  // True once both bytes wait in the queue; reading sooner could find only the first, as the
  // second comes 33 ms later.
  const auto both = [&] { return platform::PortQueueCounts(port_, &waiting, &unsent) && waiting >= 2; };
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!both() && std::chrono::steady_clock::now() < until) platform::SleepMs(5);
  uint8_t buffer[4] = {};
  uint32_t got = 0;
  const Cost cost = Measure([&] { got = platform::PortReadBytesOrWake(port_, buffer, 4, nullptr, platform::ClockMs() - 1); });
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buffer[0], kDiginReply[0]);
  // Less than the time of one byte at this speed, so the call cannot have waited for another to
  // arrive.
  EXPECT_LT(cost.wallMs, 20);
}

TEST_F(PortReadTest, SignalEndsItAndIsTaken) {
  // The link's own wake, which lives as long as the process.
  const platform::WakeHandle wake = hScanWake;
  ASSERT_NE(wake, nullptr);
  std::atomic<int64_t> signalledAt{0};
  std::thread stopper([&] {
    platform::SleepMs(300);
    // The time is stored before the signal, so a reader woken by it cannot find the 0 from above.
    signalledAt.store(platform::ClockMs());
    platform::WakeSignal(wake);
  });
  uint8_t buffer[4] = {};
  // The deadline is far beyond the signal at 300 ms, so an end within 500 ms of it can only come
  // from the wake.
  const uint32_t got = platform::PortReadBytesOrWake(port_, buffer, 4, wake, platform::ClockMs() + 20000);
  const int64_t ended = platform::ClockMs();
  stopper.join();
  EXPECT_EQ(got, 0u) << "the line is silent";
  EXPECT_GE(ended, signalledAt.load());
  EXPECT_LT(ended - signalledAt.load(), 500);
  // A signal left standing would end the next wait on this handle at once, and the link goes on
  // using it.
  EXPECT_FALSE(platform::WakeWait(wake, platform::ClockMs() + 50)) << "the signal was consumed";
}

TEST_F(PortReadTest, GonePortWaitsOutTheDeadlineWithoutSpinning) {
  sim_->injectFault(faultOf(FaultKind::HangUp, 128));
  RequestDigin();
  ASSERT_TRUE(sim_->waitFor([](const qx40sim::Simulator& s) { return s.state().phase == qx40sim::Phase::HungUp; }, 5s));
  uint8_t buffer[2] = {};
  // Starts at 1 so that the 0 expected below has to come from the call.
  uint32_t got = 1;
  const Cost cost = Measure([&] { got = platform::PortReadBytesOrWake(port_, buffer, 2, nullptr, platform::ClockMs() + 1500); });
  EXPECT_EQ(got, 0u);
  ExpectWaitedOut(cost, 1500);
}

}  // namespace

namespace {

using PortMapping = NoDeviceTest;

// A port without a link falls back to the machine's own ttyS port. Here the link exists and only
// its target is missing, so the open must fail rather than reach other hardware.
TEST_F(PortMapping, MappedPortWhoseDeviceIsGoneDoesNotFallBackToAMachinePort) {
  const platform::PortHandle port = platform::PortOpen("COM1");
  EXPECT_EQ(port, platform::kInvalidPort);
  platform::PortClose(port);
}

// The names tried are a number below the first port, no number, another series, a trailing letter
// and a plain device path.
TEST_F(PortMapping, NamesOutsideTheComSeriesOpenNothing) {
  for (const char* name : {"COM0", "COM", "LPT1", "COM1x", "/dev/ttyS0"})
    EXPECT_EQ(platform::PortOpen(name), platform::kInvalidPort) << name;
}

}  // namespace
