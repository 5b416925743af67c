// COM ports through the Win32 communications API, on a synchronous handle.
//
// Reads that the link makes never wait. The waits for input wait in the
// system, not by polling: a one-byte ReadFile whose time-outs return the
// waiting bytes at once, else the first byte to arrive, else nothing after
// T = min(time left, kWaitStepMs). The byte it gets is kept in a one-byte
// look-ahead that the next read returns first; the queue counts include it
// and the purge drops it. The time-outs are switched between the two kinds
// of read as they alternate, so the link's own reads still return at once.
// Polling would see a reply up to a system timer tick (15.6 ms unless the
// host raises the resolution) late and cost a round trip to the system per
// step.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/port_number.h"
#include "platform/win32/internal.h"

namespace platform {

struct Port {
  HANDLE handle;
  DWORD txQueueSize;  // 0 until set
  DWORD readTimeout;  // the constant of the time-outs set: 0 for the non-waiting reads
  bool hasLookAhead;
  uint8_t lookAhead;
  // A removed adapter: the queue counts and a read or write failed in a
  // row. It then delivers nothing and takes nothing, and no wait looks at
  // it again. One failure alone does not count: some virtual ports fail
  // ClearCommError spuriously now and then.
  bool countsFailed;
  bool transferFailed;
  bool gone;
};

namespace {

// Kept from one opening to the next: a mode string rebuilds only the fields
// it names.
DCB lineSettings;

// The longest blocking read of a wait: bounds the stop where cancelling the
// read misses it (Wine), and the time a read can spin on a line that died
// under it (Wine's serial read polls a hung-up pty for its whole time-out).
constexpr DWORD kWaitStepMs = 50;

// The link's own limit for one byte: a device that stops taking bytes (a
// USB adapter that hangs) must not hold a synchronous write for ever.
constexpr DWORD kWriteTimeoutMs = 3000;

// Between two looks at a transmit queue that refused a byte.
constexpr DWORD kWritePollMs = 1;

constexpr char kXonChar = 0x11;
constexpr char kXoffChar = 0x13;

void NoteCounts(PortHandle port, bool ok) {
  port->countsFailed = !ok;
  port->gone = port->gone || (port->countsFailed && port->transferFailed);
}

void NoteTransfer(PortHandle port, bool ok) {
  port->transferFailed = !ok;
  port->gone = port->gone || (port->countsFailed && port->transferFailed);
}

bool QueueStatus(PortHandle port, COMSTAT* status) {
  DWORD errors = 0;  // cleared, never examined
  const bool ok = ClearCommError(port->handle, &errors, status) != 0;
  NoteCounts(port, ok);
  return ok;
}

// Read time-outs of MAXDWORD, 0, 0 return at once with what has arrived;
// MAXDWORD, MAXDWORD, T return the bytes waiting at once, else wait up to T
// for the first one. Set only when they change.
bool UseReadTimeout(PortHandle port, DWORD constant) {
  if (port->readTimeout == constant) return true;
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = constant == 0 ? 0 : MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = constant;
  timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
  if (!SetCommTimeouts(port->handle, &timeouts)) return false;
  port->readTimeout = constant;
  return true;
}

bool ReadOne(PortHandle port, DWORD timeout, uint8_t* byte) {
  DWORD got = 0;
  if (!UseReadTimeout(port, timeout)) return false;
  NoteTransfer(port, ReadFile(port->handle, byte, 1, &got, nullptr) != 0);
  return got != 0;
}

// Up to `ms` for the first byte, into the look-ahead; false when none came.
// The stop path cancels the read through the wake (WakeSignal).
bool ReadAhead(PortHandle port, WakeHandle wake, DWORD ms) {
  win32::WakeReaderBegin(wake);
  const bool got = ReadOne(port, ms, &port->lookAhead);
  win32::WakeReaderEnd(wake);
  port->hasLookAhead = got;
  return got;
}

DWORD StepUntil(int64_t deadline) {
  const int64_t left = deadline - ClockMs();
  return left <= 0 ? 0 : left < kWaitStepMs ? static_cast<DWORD>(left) : kWaitStepMs;
}

}  // namespace

// Only the device-namespace form reaches COM10 and above.
std::string PortPath(const char* portName) {
  if (PortNumberOfName(portName) == 0) return "";
  return std::string("\\\\.\\") + portName;
}

namespace {

HANDLE OpenExclusive(const char* portName) {
  const std::string path = PortPath(portName);
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool PortProbe(const char* portName, std::string* why) {
  const HANDLE handle = OpenExclusive(portName);
  if (handle != INVALID_HANDLE_VALUE) {
    DCB settings{};
    settings.DCBlength = sizeof settings;
    const bool port = GetCommState(handle, &settings) != 0;
    CloseHandle(handle);
    if (port) return true;
    *why = "not a serial port";
    return false;
  }
  const DWORD error = GetLastError();
  switch (error) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: *why = "no such device"; break;
    // Share mode 0: another opener holds it.
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: *why = "in use by another program"; break;
    default: *why = "error " + std::to_string(error); break;
  }
  return false;
}

bool PortGone(PortHandle port) { return port && port->gone; }

PortHandle PortOpen(const char* portName) {
  const HANDLE handle = OpenExclusive(portName);
  if (handle == INVALID_HANDLE_VALUE) return kInvalidPort;
  // The driver raises RTS at open. A module powered or reset through RTS
  // must not see it up during the configuration that follows, so it goes
  // down at once; a port without the line refuses, which is no failure.
  EscapeCommFunction(handle, CLRRTS);
  return new Port{handle, 0, MAXDWORD, false, 0, false, false, false};
}

bool PortConfigure(PortHandle port, const char* modeString, int32_t /*baud*/) {
  if (!port) return false;
  lineSettings.DCBlength = sizeof lineSettings;
  if (!BuildCommDCBA(modeString, &lineSettings)) return false;
  // Every field the link relies on, whatever an earlier opening or the
  // mode string left there. Windows supports binary mode only, and refuses
  // equal XON and XOFF characters, which a record that starts zeroed has;
  // with XON/XOFF off they change nothing on the line.
  lineSettings.fBinary = TRUE;
  lineSettings.fOutxCtsFlow = FALSE;
  lineSettings.fOutxDsrFlow = FALSE;
  lineSettings.fDsrSensitivity = FALSE;
  lineSettings.fTXContinueOnXoff = TRUE;
  lineSettings.fOutX = FALSE;
  lineSettings.fInX = FALSE;
  lineSettings.fErrorChar = FALSE;
  lineSettings.fNull = FALSE;
  lineSettings.fAbortOnError = FALSE;  // else a line error stops every read until cleared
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
  port->readTimeout = MAXDWORD;  // set in full, whatever is set now
  return UseReadTimeout(port, 0);
}

void PortPurge(PortHandle port) {
  if (!port) return;
  port->hasLookAhead = false;
  PurgeComm(port->handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

bool PortReadByte(PortHandle port, uint8_t* byte) {
  if (!port) return false;
  if (port->hasLookAhead) {
    port->hasLookAhead = false;
    *byte = port->lookAhead;
    return true;
  }
  return !port->gone && ReadOne(port, 0, byte);
}

bool PortWriteByte(PortHandle port, uint8_t byte, uint32_t* written) {
  *written = 0;
  if (!port || port->gone) return false;
  DWORD sent = 0;
  const bool ok = WriteFile(port->handle, &byte, 1, &sent, nullptr) != 0;
  NoteTransfer(port, ok);
  *written = sent;
  return ok;
}

// A gone port's queues are empty: nothing more arrives, nothing leaves.
bool PortQueueCounts(PortHandle port, uint32_t* inQueue, uint32_t* outQueue) {
  if (!port) return false;
  COMSTAT status{};
  const bool counted = !port->gone && QueueStatus(port, &status);
  if (port->gone) {
    *inQueue = *outQueue = 0;
    return true;
  }
  if (!counted) return false;
  *inQueue = status.cbInQue + (port->hasLookAhead ? 1 : 0);
  *outQueue = status.cbOutQue;
  return true;
}

void PortWaitReadable(PortHandle port, int64_t deadline) { PortWaitReadableOrWake(port, nullptr, deadline); }

bool PortWaitReadableOrWake(PortHandle port, WakeHandle wake, int64_t deadline) {
  for (DWORD step = StepUntil(deadline); step > 0; step = StepUntil(deadline)) {
    if (win32::WakeTaken(wake)) return true;
    if (!port || port->gone) return WakeWait(wake, deadline);
    if (port->hasLookAhead) return false;
    COMSTAT status{};
    if (QueueStatus(port, &status)) {
      if (status.cbInQue != 0 || ReadAhead(port, wake, step)) return false;
      // A read that fails at once must not turn the wait into a spin.
      if (port->transferFailed && win32::WakeWaitStep(wake, StepUntil(deadline))) return true;
    } else {
      // Without counts the line may be dead: one look that cannot block,
      // which also tells a removed adapter from a spurious failure.
      if (ReadAhead(port, wake, 0)) return false;
      if (!port->gone && win32::WakeWaitStep(wake, step)) return true;
    }
  }
  return win32::WakeTaken(wake);
}

void PortWaitWritable(PortHandle port, int64_t deadline) {
  // A write refused with room in the queue would come straight back here:
  // pause before the first look so that the caller's retries do not spin.
  while (ClockMs() < deadline) {
    Sleep(kWritePollMs);
    COMSTAT status{};
    if (!port || port->gone || !QueueStatus(port, &status)) {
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
