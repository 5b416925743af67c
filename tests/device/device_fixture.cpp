#include "device_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>

#include "core/device.h"
#include "platform/platform.h"

namespace {

std::string MakeTempDir() {
  char pattern[] = "/tmp/qx40dev.XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) throw std::runtime_error("mkdtemp failed");
  return made;
}

}  // namespace

void DeviceTest::SetUp() {
  dir_ = MakeTempDir();
  setenv("QX40LINK_DIR", dir_.c_str(), 1);
  qx40sim::Options options;
  options.firmwareVersion = FirmwareVersion();
  options.linkPath = dir_ + "/com1";
  options.digitalInput = 0x5A;
  sim_ = std::make_unique<qx40sim::Simulator>(options);
}

void DeviceTest::TearDown() {
  // A failed test shows the end of the line's transcript.
  if (HasFailure() && sim_) {
    const std::vector<qx40sim::Event> events = sim_->transcript();
    const size_t first = events.size() > 300 ? events.size() - 300 : 0;
    for (size_t i = first; i < events.size(); ++i) {
      const qx40sim::Event& e = events[i];
      if (e.dir == qx40sim::Direction::Note)
        std::fprintf(stderr, "%10.3f    %s\n", e.timeMs, e.text.c_str());
      else
        std::fprintf(stderr, "%10.3f %s 0x%02X (host %d, module %d)\n", e.timeMs,
                     e.dir == qx40sim::Direction::Host ? "H>" : "D>", e.byte, e.hostBaud, e.deviceBaud);
    }
  }
  sim_.reset();
  std::filesystem::remove_all(dir_);
}

void DeviceTest::WaitUntilTaken() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint32_t waiting = 0, unsent = 0;
  const platform::PortHandle port = portHandles[currentPortIndex];
  while (platform::PortQueueCounts(port, &waiting, &unsent) && unsent > 0 &&
         std::chrono::steady_clock::now() < deadline)
    platform::SleepMs(5);
  // Then until the transcript stands still.
  for (size_t seen = sim_->mark();; ) {
    platform::SleepMs(30);
    const size_t now = sim_->mark();
    if (now == seen || std::chrono::steady_clock::now() > deadline) break;
    seen = now;
  }
}

size_t DeviceTest::Mark() const {
  WaitUntilTaken();
  return sim_->mark();
}

std::vector<uint8_t> DeviceTest::HostBytesSince(size_t from) const {
  WaitUntilTaken();
  return sim_->hostBytes(from);
}

std::vector<FrameBytes> DeviceTest::FramesSince(size_t from) const {
  WaitUntilTaken();
  std::vector<FrameBytes> frames;
  for (const qx40sim::Frame& f : sim_->hostFrames(from)) frames.push_back({f.b0, f.b1, f.check});
  return frames;
}

int DeviceTest::FindFrame(const std::vector<FrameBytes>& frames, FrameBytes frame, size_t start) {
  for (size_t i = start; i < frames.size(); ++i)
    if (frames[i] == frame) return static_cast<int>(i);
  return -1;
}

double DeviceTest::ExpectedMillivolts(uint32_t raw, int wordCnt, bool bipolar) {
  // 5000 mV over 2^24 counts, to ten decimals.
  double x = raw * 0.0002980232;
  if (wordCnt == 2) x *= 256;
  return bipolar ? 2 * x - 5000 : x;
}

double DeviceTest::CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void NoDeviceTest::SetUp() {
  dir_ = MakeTempDir();
  setenv("QX40LINK_DIR", dir_.c_str(), 1);
  std::filesystem::create_symlink(dir_ + "/no-such-device", dir_ + "/com1");
}

void NoDeviceTest::TearDown() { std::filesystem::remove_all(dir_); }
