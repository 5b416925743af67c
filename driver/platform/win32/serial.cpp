// COM ports through the Win32 communications API, on a synchronous handle.
//
// Reads that the link makes never wait. The waits for input wait in the
// system, not by polling: a ReadFile whose time-outs return once all the
// bytes asked for are in, or after T = min(time left, kWaitStepMs) with
// what has come. A wait asks for one byte and keeps it in a one-byte
// look-ahead that the next read returns first; the queue counts include it
// and the purge drops it. A timed read of several bytes asks for all that
// are still missing in one ReadFile, so that bytes arriving one at a time
// wake the reader once, not once per byte. The time-outs are switched
// between the two kinds of read as they alternate, so the link's own reads
// still return at once; a scan, which only waits and reads timed, keeps
// one kind (each switch is a round trip to the server under Wine). Polling
// would see a reply up to a system timer tick (15.6 ms unless the host
// raises the resolution) late and cost a round trip to the system per
// step.
//
// Where a sleep of a millisecond lasts about that (Wine; Windows with a
// raised timer resolution), a timed read of several bytes waits in a
// ReadFile for the first byte only and sleeps through the line time of
// the rest, then takes what has come without waiting in the read: under
// Wine every ReadFile that waits costs two round trips to the server (the
// time-outs are asked for) and wakes the reader for every byte, while a
// sleep stays in the process. Right after the line delivered a byte, when
// the bytes asked for are due within their line time (the records of a
// scan at the line's limit follow each other at once), they are slept for
// from the start; bytes due later are slept for until half of them should
// be in. Where a short sleep ends on the system timer's tick, every byte
// is waited for in the ReadFile.
#include <windows.h>

#include <algorithm>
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
  DWORD byteUs;         // one byte's time on the line at the set rate; 0 until set
  int64_t lastArrival;  // ClockMs() when a timed read last took bytes
  // The bytes in the queue at its last count, less those read since: at
  // least that many are there, as only the reads and the purge take any.
  DWORD knownWaiting;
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
// How far a timed read that sleeps through the line may run past its
// deadline rather than set shorter time-outs.
constexpr DWORD kStepSlackMs = 10;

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
  port->knownWaiting = ok ? status->cbInQue : 0;
  return ok;
}

// Read time-outs of MAXDWORD, 0, 0 return at once with what has arrived;
// 0, 0, T return once all the bytes asked for are in, or after T with
// those that came (for one byte: at once when one is waiting, else the
// first to arrive). Set only when they change.
bool UseReadTimeout(PortHandle port, DWORD constant) {
  if (port->readTimeout == constant) return true;
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = constant == 0 ? MAXDWORD : 0;
  timeouts.ReadTotalTimeoutConstant = constant;
  timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
  if (!SetCommTimeouts(port->handle, &timeouts)) return false;
  port->readTimeout = constant;
  return true;
}

// Up to `count` bytes, waiting up to `timeout` ms for them. A read that
// the wake cancelled says nothing about the line.
DWORD ReadSome(PortHandle port, DWORD timeout, uint8_t* buffer, DWORD count) {
  DWORD got = 0;
  if (!UseReadTimeout(port, timeout)) return 0;
  const bool ok = ReadFile(port->handle, buffer, count, &got, nullptr) != 0;
  NoteTransfer(port, ok || GetLastError() == ERROR_OPERATION_ABORTED);
  port->knownWaiting -= got < port->knownWaiting ? got : port->knownWaiting;
  return got;
}

bool ReadOne(PortHandle port, DWORD timeout, uint8_t* byte) { return ReadSome(port, timeout, byte, 1) == 1; }

// Up to `ms` for the bytes; the stop path cancels the read through the
// wake (WakeSignal).
DWORD ReadAwaited(PortHandle port, WakeHandle wake, DWORD ms, uint8_t* buffer, DWORD count) {
  win32::WakeReaderBegin(wake);
  const DWORD got = ReadSome(port, ms, buffer, count);
  win32::WakeReaderEnd(wake);
  return got;
}

DWORD StepUntil(int64_t deadline) {
  const int64_t left = deadline - ClockMs();
  return left <= 0 ? 0 : left < kWaitStepMs ? static_cast<DWORD>(left) : kWaitStepMs;
}

// The steps of a wait or a timed read: up to `count` bytes by `deadline`,
// each step bounded by kWaitStepMs. `woken` tells whether a signal ended it.
uint32_t ReadUntil(PortHandle port, uint8_t* buffer, uint32_t count, WakeHandle wake, int64_t deadline,
                   bool* woken) {
  uint32_t got = 0;
  *woken = false;
  while (got < count) {
    if ((*woken = win32::WakeTaken(wake))) break;
    if (!port || port->gone) {
      *woken = WakeWait(wake, deadline);
      break;
    }
    const DWORD step = StepUntil(deadline);
    COMSTAT status{};
    if (step > 0 && QueueStatus(port, &status)) {
      // Bytes that are waiting come at once under either kind of
      // time-outs: those set stay.
      const DWORD ms = status.cbInQue >= count - got ? port->readTimeout : step;
      got += ReadAwaited(port, wake, ms, buffer + got, count - got);
      // A read that fails at once must not turn the wait into a spin.
      if (port->transferFailed && (*woken = win32::WakeWaitStep(wake, StepUntil(deadline)))) break;
      // A read that lasted to the deadline has taken what came by then:
      // another look would switch the time-outs twice for nothing.
      if (StepUntil(deadline) == 0) break;
      continue;
    }
    // At the deadline, what has arrived. Without counts the line may be
    // dead: one look that cannot block, which also tells a removed adapter
    // from a spurious failure.
    got += ReadSome(port, 0, buffer + got, count - got);
    if (step == 0 || got == count) break;
    if (!port->gone && (*woken = win32::WakeWaitStep(wake, step))) break;
  }
  return got;
}

// Four sleeps of a millisecond within 8 ms: sleeps are not rounded up to
// a timer tick of the system.
bool MeasureShortSleeps() {
  const int64_t start = ClockMs();
  for (int i = 0; i < 4; ++i) Sleep(1);
  return ClockMs() - start <= 8;
}

bool SleepsAreShort() {
  static const bool shortSleeps = MeasureShortSleeps();
  return shortSleeps;
}

// The line time of `bytes` bytes and `extraUs` after, in whole
// milliseconds, rounded up, at most `most`.
DWORD LineTimeMs(PortHandle port, uint32_t bytes, DWORD most, uint32_t extraUs = 0) {
  const uint64_t ms = (static_cast<uint64_t>(bytes) * port->byteUs + extraUs + 999) / 1000;
  return ms < most ? static_cast<DWORD>(ms) : most;
}

// The line delivered a byte within the last two byte times and the bytes
// asked for are due within their own line time (or when is not known):
// they are on their way, as when records follow each other at once.
bool OnTheirWay(PortHandle port, uint32_t count, int64_t due) {
  if (port->lastArrival <= 0 || ClockMs() - port->lastArrival > LineTimeMs(port, 2, kWaitStepMs)) return false;
  return due == 0 || due - ClockMs() <= LineTimeMs(port, count + 2, kWaitStepMs);
}

DWORD Arrived(PortHandle port, DWORD took) {
  if (took > 0) port->lastArrival = ClockMs();
  return took;
}

// As ReadUntil, sleeping through the line time of bytes on their way
// instead of waiting for them in a ReadFile. A sleep that brought nothing
// is not repeated: the next byte is waited for in the read. Each sleep is
// at most a wait step, so a stop lands as in the waits. The read's
// time-outs stay those of a whole wait step, each change being a round
// trip under Wine: the read may end up to kStepSlackMs past the deadline
// (a wait step when the bytes were due), and a rest of the period shorter
// than that is slept instead.
uint32_t ReadSleepingThroughTheLine(PortHandle port, uint8_t* buffer, uint32_t count, WakeHandle wake,
                                    int64_t deadline, ReadPace pace) {
  // Looked at when half the bytes should be in: a wait in the read for the
  // first of them (a round trip to the server or two) only when they are
  // later than that, and a little lateness of the due time costs no more
  // than a sleep through the rest.
  const int64_t firstLook = pace.due > 0 ? pace.due - LineTimeMs(port, count - count / 2, kWaitStepMs) : 0;
  uint32_t got = 0;
  bool woken = false;
  bool sleptInVain = false;
  bool earlierCount = true;
  while (got < count) {
    if (win32::WakeTaken(wake)) break;
    if (port->gone) {
      WakeWait(wake, deadline);
      break;
    }
    const uint32_t missing = count - got;
    const DWORD step = StepUntil(deadline);
    // The queue is counted where what is known to be in falls short, except
    // for a first look at bytes on their way, which the count a scan takes
    // after each record serves.
    const bool onTheirWay = port->knownWaiting > 0 || got > 0 || OnTheirWay(port, count, pace.due);
    COMSTAT status{};
    if (port->knownWaiting < missing && !(earlierCount && onTheirWay) && !QueueStatus(port, &status))
      return got + ReadUntil(port, buffer + got, missing, wake, deadline, &woken);
    earlierCount = false;
    const uint32_t waiting = port->knownWaiting < missing ? port->knownWaiting : missing;
    // While bytes flow, the rest is slept for and then taken with those
    // already in, in one read; a record that follows the last at once is
    // slept for whole.
    if (waiting < missing && step > 0 && !sleptInVain && (waiting > 0 || onTheirWay)) {
      Sleep(LineTimeMs(port, missing - waiting, step, pace.gatherUs));
      sleptInVain = true;
      continue;
    }
    if (waiting > 0) {
      // All of these are in: the read returns at once under either kind of
      // time-outs. One that fails goes the waits' way, which does not spin.
      const DWORD took = Arrived(port, ReadSome(port, port->readTimeout, buffer + got, waiting));
      if (took == 0) return got + ReadUntil(port, buffer + got, missing, wake, deadline, &woken);
      got += took;
      sleptInVain = false;
      continue;
    }
    if (step == 0) break;
    if (ClockMs() < firstLook) {
      Sleep(static_cast<DWORD>(std::min<int64_t>(firstLook - ClockMs(), step)));
      continue;
    }
    // A short rest of the period is slept, unless the bytes are due: then
    // the read may end up to a wait step past the deadline if they are late.
    if (firstLook == 0 && step + kStepSlackMs < kWaitStepMs) {
      Sleep(step);
      continue;
    }
    // Nothing on its way that the line's pace tells of: the first byte is
    // waited for in the read.
    got += Arrived(port, ReadAwaited(port, wake, kWaitStepMs, buffer + got, 1));
    sleptInVain = false;
    if (port->transferFailed && win32::WakeWaitStep(wake, StepUntil(deadline))) break;
  }
  return got;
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
  return new Port{handle, 0, MAXDWORD, false, 0, 0, 0, 0, false, false, false};
}

bool PortConfigure(PortHandle port, const char* modeString, int32_t baud) {
  if (!port) return false;
  // A start bit, eight data bits, a stop bit.
  port->byteUs = baud > 0 ? static_cast<DWORD>((10000000 + baud - 1) / baud) : 0;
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
  port->knownWaiting = 0;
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

// The byte that ends the wait goes into the look-ahead.
bool PortWaitReadableOrWake(PortHandle port, WakeHandle wake, int64_t deadline) {
  if (port && port->hasLookAhead) return win32::WakeTaken(wake);
  bool woken = false;
  uint8_t byte = 0;
  if (ReadUntil(port, &byte, 1, wake, deadline, &woken) == 1) {
    port->lookAhead = byte;
    port->hasLookAhead = true;
  }
  return woken;
}

uint32_t PortReadBytesOrWake(PortHandle port, uint8_t* buffer, uint32_t count, WakeHandle wake, int64_t deadline,
                             ReadPace pace) {
  uint32_t got = 0;
  if (port && port->hasLookAhead && count > 0) {
    port->hasLookAhead = false;
    buffer[got++] = port->lookAhead;
  }
  if (port && port->byteUs > 0 && SleepsAreShort())
    return got + ReadSleepingThroughTheLine(port, buffer + got, count - got, wake, deadline, pace);
  bool woken = false;
  return got + ReadUntil(port, buffer + got, count - got, wake, deadline, &woken);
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
