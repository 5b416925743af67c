// The simulator's shell: the pty, the I/O thread that feeds the device and
// paces its output, and the transcript.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "device.h"
#include "pty_line.h"
#include "qx40sim/simulator.h"

namespace qx40sim {

class Simulator::Impl {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Impl(Options o)
      : opt(std::move(o)), line(opt.linkPath), dev(opt.firmwareVersion, opt.digitalInput) {
    if (!opt.transcriptFile.empty()) {
      file = std::fopen(opt.transcriptFile.c_str(), "w");
      if (!file) throw std::runtime_error("qx40sim: cannot write " + opt.transcriptFile);
      // The origin of every time below, so that another process can set
      // its own monotonic stamps beside them.
      const auto origin = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
      std::fprintf(file, "# times in ms since CLOCK_MONOTONIC %lld.%09lld s\n", static_cast<long long>(origin / 1000000000),
                   static_cast<long long>(origin % 1000000000));
    }
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) throw std::runtime_error("qx40sim: eventfd failed");
    io = std::thread([this] { run(); });
  }

  ~Impl() {
    stopping = true;
    notify();
    io.join();
    ::close(wakeFd);
    if (file) std::fclose(file);
  }

  double nowMs() const { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

  void notify() const {
    const uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) < 0) {
      // The counter is full only if the thread is not draining it; nothing to do.
    }
  }

  // Under mu: after any change, so that waitFor looks again.
  void changed() {
    ++changes;
    cv.notify_all();
  }

  // Changes the device from another thread and lets the I/O thread know.
  template <class F>
  void mutate(F&& f) {
    {
      std::lock_guard<std::mutex> lk(mu);
      f(dev);
      changed();
    }
    notify();
  }

  size_t endIndex() const { return base + events.size(); }

  void addEvent(Event e) {
    if (file) writeEvent(e);
    events.push_back(std::move(e));
    if (opt.transcriptLimit > 0 && events.size() > opt.transcriptLimit) {
      events.pop_front();
      ++base;
      while (!frames.empty() && frames.front().eventIndex < base) frames.pop_front();
    }
  }

  void writeEvent(const Event& e) {
    switch (e.dir) {
      case Direction::Host:
        std::fprintf(file, "%10.3f H> 0x%02X  host %d baud, device %d\n", e.timeMs, e.byte, e.hostBaud,
                     e.deviceBaud);
        break;
      case Direction::Device:
        std::fprintf(file, "%10.3f D> 0x%02X  device %d baud\n", e.timeMs, e.byte, e.deviceBaud);
        break;
      case Direction::Note:
        std::fprintf(file, "%10.3f -- %s\n", e.timeMs, e.text.c_str());
        break;
    }
  }

  // Under mu: moves what the device noted into the transcript.
  void collect(double now) {
    for (auto& f : dev.frames) {
      f.eventIndex = endIndex() - 1;  // the host byte that completed it
      if (file)
        std::fprintf(file, "%10.3f F> %3d %3d %3d  %s\n", f.timeMs, f.b0, f.b1, f.check, f.meaning.c_str());
      frames.push_back(std::move(f));
    }
    dev.frames.clear();
    for (auto& n : dev.notes) {
      Event e;
      e.timeMs = now;
      e.deviceBaud = dev.deviceBaud();
      e.text = std::move(n);
      addEvent(std::move(e));
    }
    dev.notes.clear();
  }

  // A byte held for the rest of its record goes out with the record's last.
  bool held(const QueuedByte& q) const { return opt.wholeRecords && q.recordGoesOn; }

  // When the next write is due: the head byte's wire time over, or that of
  // the last byte it is held for.
  double headDue() const {
    double due = lineFreeAt;
    for (const QueuedByte& q : dev.out) {
      due = std::max(q.readyMs, due) + q.byteMs;
      if (!held(q)) break;
    }
    return due;
  }

  // Under mu: writes every byte whose time on the wire is over.
  void flushOutput(double now) {
    if (!line.open() || dev.out.empty()) return;
    uint8_t chunk[4096];
    double freeAfter[sizeof chunk];
    int baudOf[sizeof chunk];
    size_t k = 0;
    double lineFree = lineFreeAt;
    while (k < sizeof chunk && k < dev.out.size()) {
      const QueuedByte& q = dev.out[k];
      const double due = std::max(q.readyMs, lineFree) + q.byteMs;
      if (due > now) break;
      // Long overdue means the line was stalled: pacing starts again from
      // now. (A byte held for its record is overdue by design.)
      lineFree = now - due > 20.0 && !held(q) ? now : due;
      freeAfter[k] = lineFree;
      baudOf[k] = q.baud;
      chunk[k++] = q.byte;
    }
    while (k > 0 && held(dev.out[k - 1])) --k;
    if (k == 0) return;
    const ssize_t n = ::write(line.master(), chunk, k);
    const size_t written = n > 0 ? static_cast<size_t>(n) : 0;
    writeBlocked = written < k;
    if (written == 0) return;
    for (size_t i = 0; i < written; ++i) {
      Event e;
      e.timeMs = now;
      e.dir = Direction::Device;
      e.byte = chunk[i];
      e.deviceBaud = baudOf[i];
      addEvent(std::move(e));
    }
    lineFreeAt = freeAfter[written - 1];
    dev.out.erase(dev.out.begin(), dev.out.begin() + static_cast<std::ptrdiff_t>(written));
  }

  void run() {
    uint8_t buf[4096];
    double quietUntil = -1.0;  // a master in hang-up is left alone until then
    while (!stopping) {
      short want = 0;
      double timeoutMs = 1000.0;
      bool pollLine = false;
      {
        std::lock_guard<std::mutex> lk(mu);
        const double now = nowMs();
        if (dev.hangUpRequested() && line.open()) {
          line.hangUp();
          dev.markHungUp();
          collect(now);
          if (file) std::fflush(file);
          changed();
        }
        double next = dev.nextTimerMs();
        if (!dev.out.empty() && !writeBlocked) next = std::min(next, headDue());
        pollLine = line.open() && now >= quietUntil;
        if (pollLine) {
          if (!dev.readingStopped(now)) want |= POLLIN;
          if (writeBlocked) want |= POLLOUT;
        } else if (line.open()) {
          next = std::min(next, quietUntil);
        }
        timeoutMs = std::clamp(next - now, 0.0, 1000.0);
      }
      pollfd fds[3] = {{wakeFd, POLLIN, 0}, {pollLine ? line.master() : -1, want, 0}, {line.watchFd(), POLLIN, 0}};
      const timespec ts{static_cast<time_t>(timeoutMs / 1000.0),
                        static_cast<long>(std::fmod(timeoutMs, 1000.0) * 1e6)};
      ::ppoll(fds, 3, &ts, nullptr);
      if (fds[2].revents & POLLIN) {
        // Before the host's bytes, so that an open is noted ahead of what follows it.
        std::lock_guard<std::mutex> lk(mu);
        line.takeOpensAndCloses(dev.notes);
        collect(nowMs());
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        if (::read(wakeFd, &v, sizeof v) < 0) {
          // Nothing was pending after all.
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(line.master(), buf, sizeof buf);
        if (n > 0) {
          const int hostBaud = line.hostBaud();
          std::lock_guard<std::mutex> lk(mu);
          const double now = nowMs();
          const int deviceBaud = dev.deviceBaud();
          for (ssize_t i = 0; i < n; ++i) {
            Event e;
            e.timeMs = now;
            e.dir = Direction::Host;
            e.byte = buf[i];
            e.hostBaud = hostBaud;
            e.deviceBaud = deviceBaud;
            addEvent(std::move(e));
            dev.onHostByte(buf[i], now, hostBaud);
            collect(now);
          }
        } else if (n < 0 && errno == EIO) {
          quietUntil = nowMs() + 50.0;
        }
      } else if (fds[1].revents & (POLLHUP | POLLERR)) {
        quietUntil = nowMs() + 50.0;
      }
      if (fds[1].revents & POLLOUT) writeBlocked = false;
      std::lock_guard<std::mutex> lk(mu);
      const double now = nowMs();
      // Bytes whose time on the wire is over go out before the device looks
      // at its timer: a record that comes due just as the last one's final
      // byte is done must not find that byte still queued (a late wake-up
      // would otherwise skip records at an interval that the line allows).
      flushOutput(now);
      dev.onTime(now);
      collect(now);
      flushOutput(now);
      if (file) std::fflush(file);
      changed();
    }
  }

  Options opt;
  const Clock::time_point t0 = Clock::now();
  PtyLine line;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t changes = 0;
  Device dev;
  std::deque<Event> events;
  size_t base = 0;
  std::deque<Frame> frames;
  FILE* file = nullptr;
  double lineFreeAt = 0.0;
  bool writeBlocked = false;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread io;
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Simulator::~Simulator() = default;

const std::string& Simulator::slavePath() const { return impl_->line.slavePath(); }
const std::string& Simulator::linkPath() const { return impl_->line.linkPath(); }

namespace {
void checkChannel(int mainChan, int subChan) {
  if (mainChan < 0 || mainChan > 7 || subChan < 0 || subChan > 15)
    throw std::out_of_range("qx40sim: channel " + std::to_string(mainChan) + "." + std::to_string(subChan));
}
}  // namespace

void Simulator::setDigitalInput(uint8_t value) {
  impl_->mutate([&](Device& d) { d.setDigitalInput(value); });
}
void Simulator::setFirmwareVersion(int version) {
  impl_->mutate([&](Device& d) { d.setFirmwareVersion(version); });
}
void Simulator::setSignal(int mainChan, int subChan, Signal signal) {
  checkChannel(mainChan, subChan);
  impl_->mutate([&](Device& d) { d.setSignal(mainChan, subChan, signal, impl_->nowMs()); });
}
void Simulator::injectFault(FaultSpec fault) {
  impl_->mutate([&](Device& d) { d.injectFault(fault); });
}
void Simulator::clearFaults() {
  impl_->mutate([](Device& d) { d.clearFaults(); });
}

DeviceState Simulator::state() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->dev.snapshot();
}

std::vector<double> Simulator::recordTimesMs() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->dev.recordTimes();
}

LineSettings Simulator::hostLine() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->line.settings();
}

uint32_t Simulator::rawCountFor(int mainChan, int subChan) const {
  checkChannel(mainChan, subChan);
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->dev.countFor(mainChan, subChan, impl_->nowMs());
}

std::vector<Event> Simulator::transcript() const { return since(0); }

size_t Simulator::mark() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->endIndex();
}

std::vector<Event> Simulator::since(size_t mark) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const auto& ev = impl_->events;
  const size_t from = mark > impl_->base ? std::min(mark - impl_->base, ev.size()) : 0;
  return std::vector<Event>(ev.begin() + static_cast<std::ptrdiff_t>(from), ev.end());
}

namespace {
std::vector<uint8_t> bytesOf(const std::vector<Event>& events, Direction dir) {
  std::vector<uint8_t> out;
  for (const auto& e : events)
    if (e.dir == dir) out.push_back(e.byte);
  return out;
}
}  // namespace

std::vector<uint8_t> Simulator::hostBytes(size_t from) const { return bytesOf(since(from), Direction::Host); }
std::vector<uint8_t> Simulator::deviceBytes(size_t from) const {
  return bytesOf(since(from), Direction::Device);
}

std::vector<Frame> Simulator::hostFrames(size_t from) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<Frame> out;
  for (const auto& f : impl_->frames)
    if (f.eventIndex >= from) out.push_back(f);
  return out;
}

bool Simulator::waitFor(const std::function<bool(const Simulator&)>& pred,
                        std::chrono::milliseconds timeout) const {
  const auto deadline = Impl::Clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      seen = impl_->changes;
    }
    if (pred(*this)) return true;
    const auto now = Impl::Clock::now();
    if (now >= deadline) return false;
    std::unique_lock<std::mutex> lk(impl_->mu);
    impl_->cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)),
                         [&] { return impl_->changes != seen; });
  }
}

bool Simulator::waitForDeviceBytes(size_t from, size_t n, std::chrono::milliseconds timeout) const {
  return waitFor([&](const Simulator& s) { return s.deviceBytes(from).size() >= n; }, timeout);
}

}  // namespace qx40sim
