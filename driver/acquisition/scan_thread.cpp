// The scan data thread. Its wait is a read: it asks the port for every
// byte still missing of the record it is receiving, in one call that waits
// in the kernel and ends early on a stop request or at its poll period, so
// a record costs one call however its bytes arrive. A whole record is then
// taken through the per-record steps; records already waiting come at once
// with the next read, so the device's pace is kept at any interval the
// timing model offers.
#include "acquisition/scan_thread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "acquisition/beeper.h"
#include "acquisition/memory_ring.h"
#include "acquisition/run_length.h"
#include "acquisition/scan_log.h"
#include "acquisition/scan_setup.h"
#include "acquisition/scan_status.h"
#include "core/device.h"
#include "core/log_options.h"
#include "diagnostics/trace_log.h"
#include "link/commands.h"
#include "link/serial_link.h"
#include "link/sign_on.h"
#include "timing/counts.h"

std::atomic<uint8_t> fScanRunning{0};
std::atomic<uint8_t> fScanDataThread_EXIT_NOW_FLAG{0};

platform::ThreadHandle hScanDataThread = nullptr;

uint8_t scanRxBuffer[kScanRxBufferSize];
int32_t scanRxLen = 0;

uint32_t uiNumScansAllowedInSerialBuff_MAX = 0;

double subcycleCount = 0;
uint32_t recordBytesReceived = 0;

namespace {

constexpr int64_t kPollMs = 50;
constexpr uint8_t kRecordStart = 240;
constexpr uint8_t kRecordEnd = 15;
constexpr uint8_t kTimeOutMarker = 10;
constexpr int32_t kPauseBeforeSignOn = 200;

bool Aborted() { return fScanDataThread_ABORT_FLAG.load() != 0; }

bool StopRequested() { return Aborted() || fScanDataThread_EXIT_NOW_FLAG.load() != 0; }

int32_t RecordTimeOut() { return scanSetup.recordTimeOut; }

// Records that follow each other this closely are let gather on the line,
// so that the thread wakes once for several; none waits much longer than
// this for the reader.
constexpr double kGatherMs = 7;

// When the record being received should be all in: an interval of the
// module after the last one was read whole (0 before the first).
int64_t recordDue = 0;

bool RecordWhole() { return static_cast<uint32_t>(scanRxLen) >= ScanRecordLength(); }

// The module's interval, where the setup gives one within the record
// time-out (0 otherwise: no pace is told, as for a setup of no rate).
double IntervalMs() {
  const double ms = scanSetup.appliedInterval * 1000;
  return ms > 0 && ms <= RecordTimeOut() ? ms : 0;
}

// The records after this one that may gather come an interval apart: as
// many intervals as fit in kGatherMs, less this record's own.
platform::ReadPace RecordPace() {
  const double interval = IntervalMs();
  const double gatherMs =
      interval > 0 && interval < kGatherMs ? std::floor(kGatherMs / interval) * interval - interval : 0;
  return {recordDue, static_cast<uint32_t>(gatherMs * 1000)};
}

// Into the receive buffer, toward the end of the record whose start it
// holds, by `deadline`: one call to the port, which a stop request ends
// early. Where the line stands in the record is kept for the end's drain
// (and for a drain after the immediate stop): 0 at a record boundary.
void ReadRecordBytes(int64_t deadline) {
  const uint32_t length = ScanRecordLength();
  const uint32_t have = static_cast<uint32_t>(scanRxLen);
  if (have < length) {
    scanRxLen += static_cast<int32_t>(ReadBytes(scanRxBuffer + have, length - have, deadline, RecordPace()));
    if (RecordWhole() && IntervalMs() > 0) recordDue = ClockUnits() + static_cast<int64_t>(IntervalMs());
  }
  recordBytesReceived = static_cast<uint32_t>(scanRxLen) < length ? static_cast<uint32_t>(scanRxLen) : 0;
}

void WriteStartTraceLines() {
  TraceLine("ThreadFunc_GetScanData()-> THREAD STARTED\n");
  TraceLine(
      "ThreadFunc_GetScanData()-> bNumPointsPerScan: %u, uiNumScansAllowedInSerialBuff_MAX: %u scanWords; %u, "
      "timeTotal: %u,  scanInterval: %lf, QX40.tScan: %d\n\n",
      static_cast<unsigned>(bNumPointsPerScan), static_cast<unsigned>(uiNumScansAllowedInSerialBuff_MAX),
      static_cast<unsigned>(scanSetup.numChannels * scanSetup.wordCnt + 2), static_cast<unsigned>(RecordTimeOut()),
      scanSetup.appliedInterval, static_cast<int>(scanSetup.tScan));
  const int16_t* chan = scanSetup.chan;
  TraceLine("QX40.chan[0]: %X, chan[1]: %X, chan[2]: %X, chan[3]: %X, chan[4]: %X, chan[5]: %X",
            static_cast<unsigned>(chan[0]), static_cast<unsigned>(chan[1]), static_cast<unsigned>(chan[2]),
            static_cast<unsigned>(chan[3]), static_cast<unsigned>(chan[4]), static_cast<unsigned>(chan[5]));
}

void WriteClosingTraceLines() {
  TraceLine("ThreadFunc_GetScanData()-> ending thread()\n");
  TraceFlush();
  TraceLine("ThreadFunc_GetScanData()-> size: %u\n", static_cast<unsigned>(TraceSize()));
  TraceFlush();
  TraceLine("\n\n");
  TraceFlush();
}

// Counts a record for the ring while memory logging is on (with it off
// nothing is stored or counted). A record that found C scans unread was
// not stored and is not counted, so the take-out never hands back slots
// that were overwritten; with the stop on, it ends the scan instead.
// Whether it found room is decided once, before its slots are stored: a
// reader may free a scan in between, and counting a record that was not
// stored would hand that reader the stale slots at the write position.
// With the stop on, the record that would make the count C is not counted
// either: only this thread adds to the count, so the test before the add
// holds, and the reader never sees a scan that is then taken back.
void CountForRing(bool stopWhenFull, bool stored) {
  if (stored && !(stopWhenFull && uiScansAvailable.load() + 1 >= RingCapacityInScans())) {
    uiScansAvailable.fetch_add(1);
    NoteScanStored();
    return;
  }
  NoteScanNotStored();
  if (stopWhenFull) {
    NoteScanEnd(QX40_END_RING_FULL);
    fScanDataThread_EXIT_NOW_FLAG.store(1);
  }
}

void CheckLogSizeLimit(const std::string& started) {
  if (!ScanLogWritable() || !fLimitLogFileSize.load()) return;
  // Compared at full width: any 32-bit limit is a size in bytes.
  const int64_t size = platform::FilePosition(hScanLogFile);
  if (size < 0 || size < static_cast<int64_t>(uiLogFileSizeLimit.load())) return;
  WriteScanLogSummary(started, subcycleCount);
  CloseScanLog();
}

// How a poll ended.
enum class Poll { Go, RunOver, ExitRequest, Backlog, ReceiveError, BadRecordEnd, ScanCount, WriteFailed, Aborted };

// The per-record steps, in order: Go, or why the record ends the scan.
Poll TakeRecord(const std::string& started) {
  const uint64_t record = static_cast<uint64_t>(subcycleCount);
  const double time = scanSetup.appliedInterval * subcycleCount;
  subcycleCount = subcycleCount + 1;
  // A full ring takes nothing of this record, whether the stop is on or
  // not (see CountForRing). Only this thread adds to the count, so the room
  // found here is still there when the record is counted.
  const bool stopWhenFull = fStopWhenMemoryFull.load() != 0;
  const bool room = uiScansAvailable.load() < RingCapacityInScans();
  const bool memory = fLogToMemory.load() != 0;
  const bool store = memory && room;
  if (store) RingStartScan(record);
  if (scanSetup.tScan == 2) {
    for (int i = 0; i < 2; ++i) {
      TakeSample();
      WriteScanLogFullScale(QX40.voltage);
      if (store) RingStore(QX40.rawCount);
    }
  }
  double millivolts[kMostRowReadings];
  const int readings = scanSetup.numChannels;
  for (int i = 0; i < readings; ++i) {
    TakeSample();
    if (i < kMostRowReadings) millivolts[i] = QX40.voltage;
    if (store) RingStore(QX40.rawCount);
  }
  if (scanSetup.tScan != 0 && scanRxBuffer[0] != kRecordEnd) {
    NoteRecordRejected();
    TraceLine("ThreadFunc_GetScanData()-> ending thread()\n");
    return Poll::BadRecordEnd;
  }
  NoteRecordAccepted();
  const bool written = WriteScanLogRow(time, millivolts, readings < kMostRowReadings ? readings : kMostRowReadings);
  DropRxBytes(1);
  if (memory) CountForRing(stopWhenFull, store);
  CheckLogSizeLimit(started);
  // Without memory logging, a log that cannot be written leaves the data
  // nowhere to go.
  if (!written && !memory) return Poll::WriteFailed;
  return ScanCountReached() ? Poll::ScanCount : Poll::Go;
}

// More bytes waiting than the receive queue holds, or more whole records
// than the thread may fall behind by: the scan cannot keep up.
bool FallenBehind() {
  RefreshPortStatus();
  const uint32_t waiting = portStatus.cbInQue;
  if (waiting > QX40.RXQUEUESIZE - 10) {
    QX40.errorType = 3;
    return true;
  }
  return (waiting + static_cast<uint32_t>(scanRxLen)) / ScanRecordLength() > uiNumScansAllowedInSerialBuff_MAX;
}

// A whole record's start byte; a wrong one ends the scan.
bool RecordStartsRight() {
  if (scanSetup.tScan == 0) return true;
  if (scanRxBuffer[0] != kRecordStart) {
    QX40.errorType = 1;
    NoteRecordRejected();
    NoteScanEnd(QX40_END_BAD_RECORD);
    return false;
  }
  DropRxBytes(1);
  return true;
}

Poll ReceiveError() {
  TraceLine("ThreadFunc_GetScanData()-> receiveError == 0\n");
  return Poll::ReceiveError;
}

// No whole record within the record time-out: the device has fallen silent
// (cut record, unplugged adapter, hung-up line). The module is signed on
// afresh.
Poll RecordTimedOut() {
  const int32_t received = scanRxLen;
  recordBytesReceived = 0;
  // The marker is looked for in the last byte this record delivered.
  QX40.errorType = received > 0 && scanRxBuffer[received - 1] == kTimeOutMarker ? 10 : 2;
  // A record that stopped half-way was received in part; silence is none.
  if (received > 0) NoteRecordRejected();
  BusyWait(kPauseBeforeSignOn);
  const bool signedOnAgain = SignOnOnScanThread();
  // The sign-on drained the line: what this buffer holds is of no record.
  scanRxLen = 0;
  if (LinkAborted()) return Poll::Aborted;
  NoteScanEnd(CurrentPortGone() ? QX40_END_LINE_LOST
              : signedOnAgain   ? QX40_END_RECORD_TIMEOUT
                                : QX40_END_SIGN_ON_FAILED);
  return ReceiveError();
}

// One read toward the end of the record being received, then that record
// if it is whole. An exit request is obeyed at once, a record begun or
// not: the end's drain takes the rest of one begun.
Poll TakeArrivingRecord(int64_t* silenceDeadline, const std::string& started) {
  if (!StopRequested()) ReadRecordBytes(std::min(ClockUnits() + kPollMs, *silenceDeadline + 1));
  if (Aborted()) return Poll::Aborted;
  if (!RecordWhole()) {
    if (fScanDataThread_EXIT_NOW_FLAG.load()) {
      TraceLine("ThreadFunc_GetScanData()-> fScanDataThread_EXIT_NOW_FLAG == TRUE \n");
      return Poll::ExitRequest;
    }
    return ClockUnits() <= *silenceDeadline ? Poll::Go : RecordTimedOut();
  }
  if (FallenBehind()) {
    TraceLine("ThreadFunc_GetScanData()-> uiNumScansInSerialBuff_LOCAL > uiNumScansAllowedInSerialBuff_MAX\n");
    return Poll::Backlog;
  }
  if (!RecordStartsRight()) return ReceiveError();
  const Poll taken = TakeRecord(started);
  // A full ring's stop comes at the next step, before any further record.
  if (taken == Poll::Go) *silenceDeadline = ClockUnits() + RecordTimeOut();
  return taken;
}

Poll PollLoop(const std::string& started) {
  RunLength run;
  SetUpRunLength(&run);
  subcycleCount = 0;
  recordDue = 0;
  int64_t silenceDeadline = ClockUnits() + RecordTimeOut();
  for (;;) {
    if (Aborted()) return Poll::Aborted;
    if (RunIsOver(&run)) return Poll::RunOver;
    const Poll poll = TakeArrivingRecord(&silenceDeadline, started);
    if (poll != Poll::Go) return poll;
  }
}

// A cause the exit itself tells; the others were noted where they arose
// (a full ring, a record that failed, a start that failed).
uint32_t EndCause(Poll end) {
  switch (end) {
    case Poll::RunOver: return QX40_END_RUN_LENGTH;
    case Poll::ExitRequest: return QX40_END_CALLER;
    case Poll::Backlog: return QX40_END_BACKLOG;
    case Poll::BadRecordEnd: return QX40_END_BAD_RECORD;
    case Poll::ScanCount: return QX40_END_SCAN_COUNT;
    case Poll::WriteFailed: return QX40_END_WRITE_FAILED;
    case Poll::Aborted: return QX40_END_DISCARDED;
    default: return QX40_END_NONE;
  }
}

}  // namespace

void TakeSample() {
  QX40.rawCount = AssembleRawCount(scanRxBuffer, scanSetup.wordCnt);
  DropRxBytes(scanSetup.wordCnt);
  QX40.voltage = DecodeScanCount(QX40.rawCount);
}

void DropRxBytes(int32_t n) {
  if (n >= scanRxLen) {
    // The front keeps its old bytes: a single-channel record's further
    // readings repeat its one word.
    scanRxLen = 0;
    return;
  }
  std::memmove(scanRxBuffer, scanRxBuffer + n, static_cast<size_t>(scanRxLen - n));
  scanRxLen -= n;
}

// The start marks the scan running before it lets the thread go; a start
// that failed lets it go only to close its records, and the scan must not
// show as running meanwhile.
uint32_t ThreadFunc_GetScanData(void* /*parameter*/) {
  const std::string started = platform::CalendarTimeText();
  WriteStartTraceLines();
  const Poll end = PollLoop(started);
  // An immediate stop leaves without any closing step.
  if (end == Poll::Aborted) return 0;
  NoteScanEnd(EndCause(end));
  WriteClosingTraceLines();
  if (ScanLogWritable()) WriteScanLogSummary(started, subcycleCount);
  fScanRunning.store(0);
  platform::WakeSignal(hRunEndWake);
  return 0;
}

namespace {

constexpr int64_t kScanThreadDetachWaitMs = 2000;

}  // namespace

void AbortScanThread(bool atDetach) {
  fScanDataThread_ABORT_FLAG.store(1);
  platform::WakeSignal(hScanWake);
  if (atDetach)
    platform::ThreadJoinAtDetach(hScanDataThread, kScanThreadDetachWaitMs);
  else
    platform::ThreadJoinAndRelease(hScanDataThread);
  hScanDataThread = nullptr;
  fScanDataThread_ABORT_FLAG.store(0);
  // A thread that had ended by itself keeps its own cause.
  NoteScanEnd(QX40_END_DISCARDED);
  fScanRunning.store(0);
  platform::WakeSignal(hRunEndWake);
}

void ForceStopScanThread() {
  if (fScanRunning.load()) AbortScanThread(false);
}

void ReleaseScanThread() {
  platform::ThreadJoinAndRelease(hScanDataThread);
  hScanDataThread = nullptr;
}
