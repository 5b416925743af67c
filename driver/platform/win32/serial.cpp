// COM ports through the Win32 communications API. Reads and writes are
// synchronous; the time-outs make every read return at once and end a
// write that the device does not take within the link's limit, and the waits
// poll the queue counts with short sleeps, so no core spins while the
// device takes its time.
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace platform {

struct Port {
  HANDLE handle;
  DWORD txQueueSize;  // 0 until set
};

namespace {

// Kept from one opening to the next: a mode string rebuilds only the fields
// it names.
DCB lineSettings;

// Between two looks at the queue counts.
constexpr DWORD kPollMs = 1;

// The link's own limit for one byte: a device that stops taking bytes (a
// USB adapter that hangs) must not hold a synchronous write for ever.
constexpr DWORD kWriteTimeoutMs = 3000;

// Windows refuses a state whose XON and XOFF characters are equal, which a
// record that starts all zero has, and supports binary mode only. With
// XON/XOFF flow control off, as the mode string leaves it, the characters
// change nothing on the line.
constexpr char kXonChar = 0x11;
constexpr char kXoffChar = 0x13;

bool QueueStatus(PortHandle port, COMSTAT* status) {
  DWORD errors = 0;  // cleared, never examined
  return port && ClearCommError(port->handle, &errors, status);
}

}  // namespace

PortHandle PortOpen(const char* portName) {
  // Only the device-namespace form reaches COM10 and above.
  char path[32];
  if (std::snprintf(path, sizeof path, "\\\\.\\%s", portName) >= static_cast<int>(sizeof path))
    return kInvalidPort;
  const HANDLE handle =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return kInvalidPort;
  return new Port{handle, 0};
}

bool PortConfigure(PortHandle port, const char* modeString, int32_t /*baud*/) {
  if (!port) return false;
  lineSettings.DCBlength = sizeof lineSettings;
  if (!BuildCommDCBA(modeString, &lineSettings)) return false;
  lineSettings.fBinary = TRUE;
  lineSettings.XonChar = kXonChar;
  lineSettings.XoffChar = kXoffChar;
  lineSettings.fDtrControl = DTR_CONTROL_ENABLE;
  lineSettings.fRtsControl = RTS_CONTROL_DISABLE;
  return SetCommState(port->handle, &lineSettings) != 0;
}

bool PortSetQueueSizes(PortHandle port, uint32_t rxQueueSize, uint32_t txQueueSize) {
  if (!port || !SetupComm(port->handle, rxQueueSize, txQueueSize)) return false;
  port->txQueueSize = txQueueSize;
  return true;
}

bool PortSetNonWaitingTimeouts(PortHandle port) {
  if (!port) return false;
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;  // with zero read totals: return at once
  timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
  return SetCommTimeouts(port->handle, &timeouts) != 0;
}

void PortPurge(PortHandle port) {
  if (port) PurgeComm(port->handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

bool PortReadByte(PortHandle port, uint8_t* byte) {
  DWORD got = 0;
  if (!port) return false;
  ReadFile(port->handle, byte, 1, &got, nullptr);
  return got != 0;
}

bool PortWriteByte(PortHandle port, uint8_t byte, uint32_t* written) {
  DWORD sent = 0;
  const bool ok = port && WriteFile(port->handle, &byte, 1, &sent, nullptr);
  *written = sent;
  return ok;
}

bool PortQueueCounts(PortHandle port, uint32_t* inQueue, uint32_t* outQueue) {
  COMSTAT status{};
  if (!QueueStatus(port, &status)) return false;
  *inQueue = status.cbInQue;
  *outQueue = status.cbOutQue;
  return true;
}

void PortWaitReadable(PortHandle port, int64_t deadline) { PortWaitReadableOrWake(port, nullptr, deadline); }

bool PortWaitReadableOrWake(PortHandle port, WakeHandle wake, int64_t deadline) {
  while (ClockMs() < deadline) {
    COMSTAT status{};
    // A port that no longer answers (adapter unplugged) delivers nothing.
    if (!QueueStatus(port, &status)) return WakeWait(wake, deadline);
    if (status.cbInQue != 0) return false;
    win32::LookAtMessages();
    if (win32::WakeWaitStep(wake, kPollMs)) return true;
  }
  return false;
}

void PortWaitWritable(PortHandle port, int64_t deadline) {
  // A write refused with room in the queue would come straight back here:
  // pause before the first look so that the caller's retries do not spin.
  while (ClockMs() < deadline) {
    Sleep(kPollMs);
    COMSTAT status{};
    if (!QueueStatus(port, &status)) {
      SleepUntil(deadline);
      return;
    }
    if (port->txQueueSize == 0 || status.cbOutQue < port->txQueueSize) return;
  }
}

void PortClose(PortHandle port) {
  if (!port) return;
  CloseHandle(port->handle);
  delete port;
}

}  // namespace platform
