// A bare host for the simulator's own tests: opens the pty slave as a raw
// 8N1 serial port and speaks the protocol byte by byte. It shares nothing
// with the driver on purpose.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx40sim/simulator.h"

namespace qx40sim::test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Generous: the machines running the suite are shared and noisy.
constexpr auto kReply = 3000ms;
// How long "nothing arrives" is watched for.
constexpr auto kQuiet = 400ms;

class RawHost {
 public:
  RawHost(std::string path, int baud);
  ~RawHost();
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  void reopen(int baud);  // close, open again, set the line, purge
  void close();
  int fd() const { return fd_; }

  void write(const Bytes& bytes);
  void frame(uint8_t a, uint8_t b) { write({a, b, static_cast<uint8_t>(a + b)}); }
  // Up to n bytes, waiting at most `timeout` in all.
  Bytes read(size_t n, std::chrono::milliseconds timeout = kReply);
  // Whatever arrives within `quiet`.
  Bytes readFor(std::chrono::milliseconds quiet = kQuiet);

 private:
  std::string path_;
  int fd_ = -1;
};

// What the host programs in the sign-on's setup block.
struct SetupBlock {
  int baudIndex = 0;
  uint8_t modeHi = 0x00, modeMid = 0x81, modeLo = 0x45;  // gain 1, 24-bit bipolar, 60 Hz
  uint8_t average = 1, filter = 2;
  uint32_t intervalCount = 424;
  uint8_t chan[6] = {0x00, 16, 16, 16, 16, 16};
};

// The sign-on's steps up to and including frame 4, then the mode echo.
::testing::AssertionResult wakeAndChangeRate(RawHost& host, const SetupBlock& s);
void sendModeFrames(RawHost& host, const SetupBlock& s);    // frames 1..4
void sendSetupTail(RawHost& host, const SetupBlock& s);     // frames 5..9
// The whole sign-on, at the host's pace (no silence checks), with every
// reply checked.
::testing::AssertionResult signOn(RawHost& host, const SetupBlock& s);

// Interval count N for about `seconds` between records.
uint32_t intervalCountFor(double seconds, int version, int baudIndex);

// A simulator and a host on its slave, at 300 baud.
class SimTest : public ::testing::Test {
 protected:
  void start(Options options = {});
  // start() and sign on with s.
  void startSignedOn(const SetupBlock& s = {}, Options options = {});
  // startSignedOn() with records every `seconds`, then the scan start `code`
  // and its echo; `fault`, if any, is injected before the sign-on.
  void startScanning(double seconds = 0.05, uint8_t code = 137, Options options = {},
                     std::optional<FaultSpec> fault = std::nullopt);
  void waitForRecords(uint64_t n);
  // Bytes the module sent since `mark`, once `n` have come (or the time-out).
  Bytes deviceBytesSince(size_t mark, size_t n);

  std::unique_ptr<Simulator> sim;
  std::unique_ptr<RawHost> host;
};

}  // namespace qx40sim::test
