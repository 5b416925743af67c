#include "link/serial_link.h"

#include <cstdio>
#include <string>

#include "core/device.h"
#include "platform/platform.h"

platform::PortHandle portHandles[kPortSlots];
int32_t currentPortIndex = 1;

std::atomic<uint8_t> fScanDataThread_ABORT_FLAG{0};
platform::WakeHandle hScanWake = nullptr;

PortStatus portStatus{};
uint8_t replyByte = 0;
uint8_t replyBuffer[kReplyBufferSize]{};

namespace {

constexpr int64_t kWriteTimeout = 3000;

platform::PortHandle& CurrentSlot() { return portHandles[currentPortIndex]; }

// The Windows name of port `port` (zero-based): "COM1" for 0.
std::string PortName(int port) { return "COM" + std::to_string(port + 1); }

}  // namespace

std::string PortDevicePath(int port) { return platform::PortPath(PortName(port).c_str()); }

bool PortCanBeOpened(int port, std::string* why) {
  // A port this library holds is open already, and exclusively.
  if (portHandles[port] != platform::kInvalidPort) return true;
  return platform::PortProbe(PortName(port).c_str(), why);
}

bool CurrentPortGone() { return CurrentSlot() == platform::kInvalidPort || platform::PortGone(CurrentSlot()); }

int64_t ClockUnits() { return platform::ClockMs(); }

bool OpenPort(int32_t baud) {
  if (CurrentSlot() != platform::kInvalidPort) ClosePort();
  const std::string name = PortName(currentPortIndex);
  CurrentSlot() = platform::PortOpen(name.c_str());
  if (CurrentSlot() == platform::kInvalidPort) return false;

  char mode[40];
  std::snprintf(mode, sizeof mode, "%s:%ld,n,8,1", name.c_str(), static_cast<long>(baud));
  const platform::PortHandle port = CurrentSlot();
  if (!platform::PortConfigure(port, mode, baud) ||
      !platform::PortSetQueueSizes(port, QX40.RXQUEUESIZE, QX40.TXQUEUESIZE) ||
      !platform::PortSetNonWaitingTimeouts(port)) {
    ClosePort();
    return false;
  }
  PurgePort();
  return true;
}

void ClosePort() {
  platform::PortClose(CurrentSlot());
  CurrentSlot() = platform::kInvalidPort;
}

bool PurgePort() {
  platform::PortPurge(CurrentSlot());
  return true;
}

bool RefreshPortStatus() {
  return platform::PortQueueCounts(CurrentSlot(), &portStatus.cbInQue, &portStatus.cbOutQue);
}

bool LinkAborted() { return fScanDataThread_ABORT_FLAG.load() != 0; }

bool WriteByte(int32_t value) {
  uint32_t written = 1;
  bool ok = false;
  const int64_t deadline = ClockUnits() + kWriteTimeout;
  while (ClockUnits() < deadline && !LinkAborted()) {
    if (ok && written != 0) break;
    ok = platform::PortWriteByte(CurrentSlot(), static_cast<uint8_t>(value), &written);
    if (!(ok && written != 0)) platform::PortWaitWritable(CurrentSlot(), deadline);
  }
  return ok && written != 0;
}

bool ReadByte(uint8_t* destination) { return platform::PortReadByte(CurrentSlot(), destination); }

bool DrainInput() {
  bool drained = false;
  while (ReadByte(&replyByte)) drained = true;
  return drained;
}

void WaitForInput(int64_t deadline) {
  if (!LinkAborted()) platform::PortWaitReadableOrWake(CurrentSlot(), hScanWake, deadline);
}

uint32_t ReadBytes(uint8_t* buffer, uint32_t count, int64_t deadline, platform::ReadPace pace) {
  return platform::PortReadBytesOrWake(CurrentSlot(), buffer, count, hScanWake, LinkAborted() ? ClockUnits() : deadline,
                                       pace);
}

void PauseUntil(int64_t deadline) {
  // A wake that is not an abort (an exit request) does not shorten the pause.
  while (ClockUnits() < deadline && !LinkAborted()) platform::WakeWait(hScanWake, deadline);
}

bool ReceiveBytes(int32_t count, int32_t timeout, uint8_t* buffer) {
  int32_t received = 0;
  const int64_t deadline = ClockUnits() + timeout;
  if (ClockUnits() >= deadline) return false;
  for (;;) {
    const bool gotByte = ReadByte(&buffer[received]);
    if (gotByte) ++received;
    if (received >= count) return true;
    if (ClockUnits() >= deadline || LinkAborted()) return false;
    if (!gotByte) WaitForInput(deadline);
  }
}

// Scaled by 14/100 and then 13/100, each step truncated; the 64-bit product
// keeps the count rising for the whole life of the process.
int32_t TicksAtClock(int64_t clock) { return static_cast<int32_t>(((clock * 14) / 100) * 13 / 100); }

int32_t TickClock() { return TicksAtClock(ClockUnits()); }

int64_t ClockAtTick(int32_t tick) {
  // 0.0182 ticks per clock unit; start from the estimate and step to the
  // exact first clock value of the tick.
  int64_t clock = static_cast<int64_t>(tick) * 10000 / 182;
  while (TicksAtClock(clock) < tick) ++clock;
  while (clock > 0 && TicksAtClock(clock - 1) >= tick) --clock;
  return clock;
}

// The one wait that keeps looking at the caller's message queue; a wake
// that is not an abort does not shorten it.
void WaitTicks(int32_t ticks) {
  const int32_t deadline = TickClock() + ticks;
  while (TickClock() < deadline && !LinkAborted())
    platform::WakeWaitLookingAtMessages(hScanWake, ClockAtTick(deadline));
}

void BusyWait(int32_t units) { PauseUntil(ClockUnits() + units); }

void InitLinkState() {
  for (platform::PortHandle& slot : portHandles) slot = platform::kInvalidPort;
  // A caller may attach again by hand; the wake lives for the process.
  if (!hScanWake) hScanWake = platform::WakeCreate();
}
