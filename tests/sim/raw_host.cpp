/*
 * Plays the host end of the serial line for the simulator tests and brings a simulator into the
 * state a test needs. RawHost moves bytes over a non-blocking descriptor, the free functions build
 * the sign-on from its writes and reads, and SimTest owns the simulator and the host. The order is
 * fixed: wake-up and rate change, mode frames, mode echo, setup tail, then the scan start.
 */
#include "raw_host.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

namespace qx40sim::test {
namespace {

speed_t speedOf(int baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
  }
  throw std::invalid_argument("no such baud rate");
}

}  // namespace

RawHost::RawHost(std::string path, int baud) : path_(std::move(path)) { reopen(baud); }
RawHost::~RawHost() { close(); }

void RawHost::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawHost::reopen(int baud) {
  close();
  // O_NONBLOCK leaves the waiting to poll() in read() and write(); O_NOCTTY keeps the pty from
  // becoming the test process's controlling terminal.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path_);
  termios t{};
  ::tcgetattr(fd_, &t);
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, speedOf(baud));
  ::cfsetospeed(&t, speedOf(baud));
  ::tcsetattr(fd_, TCSANOW, &t);
  ::tcflush(fd_, TCIOFLUSH);
}

void RawHost::write(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    // The kernel may take only part of the bytes, so the rest is offered again; each wait for room
    // has its own 3 s.
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 3000) <= 0) throw std::runtime_error("host write stuck");
    }
  }
}

Bytes RawHost::read(size_t n, std::chrono::milliseconds timeout) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    // The deadline is fixed on entry, so trickling bytes do not extend it. Less than 1 ms left
    // rounds down to 0 and ends the read.
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (!(p.revents & POLLIN)) break;  // hang-up
    uint8_t buf[256];
    const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// SIZE_MAX is never reached, so this waits the whole time even after bytes arrive, unless the line
// hangs up or a read fails.
Bytes RawHost::readFor(std::chrono::milliseconds quiet) { return read(SIZE_MAX, quiet); }

::testing::AssertionResult wakeAndChangeRate(RawHost& host, const SetupBlock& s) {
  host.reopen(300);
  host.write({0});
  if (const Bytes r = host.read(1); r != Bytes{3})
    return ::testing::AssertionFailure() << "no wake-up reply 3 (" << r.size() << " bytes)";
  host.write({136, static_cast<uint8_t>(s.baudIndex)});
  if (const Bytes r = host.read(1); r != Bytes{static_cast<uint8_t>(s.baudIndex)})
    return ::testing::AssertionFailure() << "no baud index echo";
  // The index echo still comes at 300 baud and must be read before the switch; the zero after it
  // gets no reply.
  host.reopen(kBaudTable[s.baudIndex]);
  host.write({0});
  return ::testing::AssertionSuccess();
}

void sendModeFrames(RawHost& host, const SetupBlock& s) {
  host.frame(s.modeHi, s.modeMid);
  host.frame(s.modeLo, 0);
  host.frame(s.average, s.filter);
  host.frame(0, 0);
}

void sendSetupTail(RawHost& host, const SetupBlock& s) {
  // Low byte first: 424 is 0x0001A8 and goes out as A8, 01, then 00 beside chan[0].
  host.frame(s.intervalCount & 0xFF, (s.intervalCount >> 8) & 0xFF);
  host.frame((s.intervalCount >> 16) & 0xFF, s.chan[0]);
  host.frame(s.chan[1], s.chan[2]);
  host.frame(s.chan[3], s.chan[4]);
  host.frame(s.chan[5], 0);
}

::testing::AssertionResult signOn(RawHost& host, const SetupBlock& s) {
  if (auto r = wakeAndChangeRate(host, s); !r) return r;
  sendModeFrames(host, s);
  if (const Bytes r = host.read(3); r != Bytes{s.modeHi, s.modeMid, s.modeLo})
    return ::testing::AssertionFailure() << "wrong mode echo (" << r.size() << " bytes)";
  sendSetupTail(host, s);
  return ::testing::AssertionSuccess();
}

uint32_t intervalCountFor(double seconds, int version, int baudIndex) {
  // The clock halves with each baud index and a period is N + 1 ticks: 0.05 s at version 120 and
  // index 0 is 244.14 ticks, rounded to 244, so N is 243. Under half a tick the result wraps to
  // 0xFFFFFFFF.
  const double clock = (version > 100 ? 4882.8125 : 3906.25) / (1 << baudIndex);
  return static_cast<uint32_t>(std::lround(seconds * clock)) - 1;
}

void SimTest::start(Options options) {
  // The old host closes its end before the simulator it is connected to goes away.
  host.reset();
  sim = std::make_unique<Simulator>(std::move(options));
  host = std::make_unique<RawHost>(sim->slavePath(), 300);
}

void SimTest::startSignedOn(const SetupBlock& s, Options options) {
  start(std::move(options));
  ASSERT_TRUE(signOn(*host, s));
  ASSERT_TRUE(sim->waitFor([](const Simulator& m) { return m.state().phase == Phase::Polled; }, kReply));
}

void SimTest::startScanning(double seconds, uint8_t code, Options options, std::optional<FaultSpec> fault) {
  SetupBlock s;
  // Reads the version before start() takes the options by move.
  s.intervalCount = intervalCountFor(seconds, options.firmwareVersion, s.baudIndex);
  start(std::move(options));
  if (fault) sim->injectFault(*fault);
  ASSERT_TRUE(signOn(*host, s));
  host->frame(code, 0);
  ASSERT_EQ(host->read(1), Bytes{code});
}

void SimTest::waitForRecords(uint64_t n) {
  ASSERT_TRUE(sim->waitFor([n](const Simulator& m) { return m.state().recordsSent >= n; }, kReply));
}

Bytes SimTest::deviceBytesSince(size_t mark, size_t n) {
  // A time-out is not reported here: the result may be shorter than n, or longer.
  sim->waitForDeviceBytes(mark, n, kReply);
  return sim->deviceBytes(mark);
}

}  // namespace qx40sim::test
