// Starting and ending continuous scans.
#include "acquisition/scan_control.h"

#include <algorithm>
#include <cmath>

#include "acquisition/beeper.h"
#include "acquisition/memory_ring.h"
#include "acquisition/scan_log.h"
#include "acquisition/scan_setup.h"
#include "acquisition/scan_status.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "core/log_options.h"
#include "core/module.h"
#include "diagnostics/trace_log.h"
#include "link/commands.h"
#include "link/mode_registers.h"
#include "link/serial_link.h"
#include "link/sign_on.h"
#include "platform/platform.h"
#include "timing/scan_interval.h"

namespace {

constexpr int32_t kSecondSettleWait = 502;
// After the end command's echo the line stays quiet this long, plus two
// byte times: a module that streams on sends the rest of a word within
// one.
constexpr int64_t kQuietAfterTheEcho = 150;

uint32_t drainedRecords = 0;
// Whether this start has begun its scan status yet.
bool statusBegun = false;

constexpr char kLogWarningTitle[] = " CRITICAL ERROR";
constexpr char kLogWarningText[] =
    "\n\nUnable to create LOG FILE for data writing!\n\nIf you are not also logging to memory, you may want to "
    "CANCEL the scan startup\nand try again with a memory logging method.\n\nNOTE: One cause of this error is "
    "that you may not have \"File Create\"\nprivileges for this directory. If you think that may be the problem "
    "- check \nwith your system administrator";
constexpr uint32_t kLogWarningStyle =
    platform::kMbOkCancel | platform::kMbIconWarning | platform::kMbSystemModal | platform::kMbSetForeground;

// Clock units before a single-channel scan's start command: twice the
// filter's settle time plus 500.
int32_t SettleWait() { return static_cast<int32_t>(std::lround(2000 * FilterSettleTime())) + 500; }

uint8_t PointsPerScan() {
  const uint8_t readings = static_cast<uint8_t>(QX40Module.numChannels & 0xFF);
  return static_cast<uint8_t>(QX40.tScan == 2 ? readings + 2 : readings);
}

// The user may go on without a file; without a user the scan goes on only
// when its data still reach the caller through memory.
bool ScanWithoutLogAllowed() {
  const int answer = platform::MessageBoxShow(kLogWarningTitle, kLogWarningText, kLogWarningStyle,
                                              fLogToMemory.load() ? platform::kIdOk : platform::kIdCancel);
  return answer != platform::kIdCancel;
}

void StartBeeperForScan() {
  if (!fRunEndBeepEnabled.load()) {
    TraceLine("ThreadFunc_GetScanData()-> DID NOT ATTEMPT TO CREATE NEW THREAD \n");
    TraceFlush();
    return;
  }
  if (StartBeepThread())
    TraceLine("ThreadFunc_GetScanData()-> success: to get valid hScanEndBeepThread_HANDLE\n");
  else
    TraceLine("ThreadFunc_GetScanData()-> FAILED: to get valid hScanEndBeepThread_HANDLE\n");
  TraceFlush();
}

bool StartScanOnDevice() {
  scanRxLen = 0;
  recordBytesReceived = 0;
  int32_t code = kCmdMultiScan;
  if (QX40.tScan == 2) {
    code = kCmdFullScaleScan;
  } else if (QX40.tScan == 0) {
    if (!SelectChannel()) return false;
    BusyWait(SettleWait());
    BusyWait(kSecondSettleWait);
    code = kCmdSingleScan;
  }
  if (!SendCommand(code, QX40.subChan)) return false;
  // From the start command on the module may be streaming, whether or not
  // its echo comes.
  QX40Module.scanning = true;
  if (!ReceiveBytes(1, replyTimeout, &replyByte)) return false;
  return replyByte == code;
}

// What the module sends after the end command: the records it sent before
// it took the command in, whole (the bytes the scan data thread had of a
// record are counted in), then exactly one 138, then quiet. Anything else
// (a module that streams on, whatever its data bytes, a record cut short)
// is no acknowledgement.
struct EndDrain {
  bool framed;
  uint32_t length;   // of a record; 0 when the module was not scanning
  uint32_t pending;  // bytes of the record in progress
  bool echoed;
  bool possibleEcho;  // a single-channel word began with 138
  uint32_t records;
};

EndDrain StartEndDrain() {
  EndDrain drain{};
  drain.framed = scanSetup.tScan != 0;
  drain.length = QX40Module.scanning ? ScanRecordLength() : 0;
  drain.pending = drain.length > 0 ? recordBytesReceived : 0;
  return drain;
}

// False as soon as the bytes cannot be records and an echo.
bool TakeDrainedByte(EndDrain* drain, uint8_t byte) {
  if (drain->echoed) return false;  // nothing may follow the echo
  if (drain->pending == 0 && byte == kCmdEndScan && (drain->framed || drain->length == 0)) {
    drain->echoed = true;
    return true;
  }
  if (drain->length == 0) return false;
  if (drain->pending == 0 && drain->framed && byte != 0xF0) return false;
  if (drain->pending == 0 && !drain->framed && byte == kCmdEndScan) drain->possibleEcho = true;
  if (++drain->pending < drain->length) return true;
  if (drain->framed && byte != 0x0F) return false;
  drain->pending = 0;
  drain->possibleEcho = false;
  ++drain->records;
  return true;
}

// A single-channel word that begins with 138 is the echo when nothing
// follows it.
bool DrainEchoed(const EndDrain& drain) { return drain.echoed || (drain.possibleEcho && drain.pending == 1); }

int64_t QuietAfterTheEcho() { return kQuietAfterTheEcho + 2 * (10000 + WorkingBaudRate() - 1) / WorkingBaudRate(); }

// Drains until the echo has been followed by quiet (true), or the bytes
// show that the module did not take the end in, or the time is spent. A
// module sends a record's bytes back to back: one that stops part-way and
// stays quiet was cut short (`*cut`), and no echo is waited for after it.
// `records` counts the whole ones either way.
bool DrainToTheEcho(uint32_t* records, bool* cut) {
  EndDrain drain = StartEndDrain();
  const int64_t deadline = ClockUnits() + replyTimeout;
  int64_t lastByte = ClockUnits();
  for (;;) {
    uint8_t byte;
    if (ReadByte(&byte)) {
      if (!TakeDrainedByte(&drain, byte)) return false;
      lastByte = ClockUnits();
      continue;
    }
    // The time-out is the echo's; once it is in, only the quiet is waited for.
    const int64_t now = ClockUnits();
    if (DrainEchoed(drain)) {
      if (now - lastByte >= QuietAfterTheEcho()) break;
      WaitForInput(lastByte + QuietAfterTheEcho());
      continue;
    }
    *records = drain.records;
    if ((*cut = drain.pending > 0 && now - lastByte >= QuietAfterTheEcho())) return false;
    if (now >= deadline) return false;
    WaitForInput(drain.pending > 0 ? std::min(deadline, lastByte + QuietAfterTheEcho()) : deadline);
  }
  *records = drain.records;
  return true;
}

// A failed end: the module may still be streaming, and nothing read from
// the line counts as a reply until the next sign-on has stopped it.
bool EndNotAcknowledged() {
  ModuleMayBeStreaming();
  fDevSignedOn = false;
  return false;
}

bool EndScanOnDevice() {
  const int32_t wait = EndOfScanWait();
  BusyWait(wait);
  if (!SendCommand(kCmdEndScan, 0)) return EndNotAcknowledged();
  BusyWait(wait);
  uint32_t records = 0;
  bool cut = false;
  if (!DrainToTheEcho(&records, &cut)) {
    // The records before a cut one are whole; the cut one was received in part.
    if (cut) {
      NoteDrainedRecords(records);
      NoteRecordRejected();
    }
    return EndNotAcknowledged();
  }
  drainedRecords = records;
  NoteDrainedRecords(records);
  QX40Module.scanning = false;
  scanRxLen = 0;
  return SelectChannel();
}

// Asks a running scan data thread to end, and waits for it: it leaves at
// once, a record it has begun to the drain.
void StopScanThreadAtItsPoll() {
  fScanDataThread_EXIT_NOW_FLAG.store(1);
  platform::WakeSignal(hScanWake);
  // Joining a thread that has ended already does not wait.
  ReleaseScanThread();
}

// The second half of a scan start, once the device is prepared: the scan
// log, the thread, the ring, the module, the beeper.
bool StartScanThreadAndDevice() {
  BeginScanStatus();
  statusBegun = true;
  fScanLogOfThisScan = false;
  if (fLogToFile.load()) {
    fScanLogOfThisScan = OpenScanLog();
    if (!fScanLogOfThisScan && !ScanWithoutLogAllowed()) return false;
  }
  uiNumScansAllowedInSerialBuff_MAX = QX40.RXQUEUESIZE / bNumPointsPerScan - 1;
  hScanDataThread = platform::ThreadCreateSuspended(ThreadFunc_GetScanData, nullptr);
  if (!hScanDataThread) return false;
  EmptyRing();
  if (!StartScanOnDevice()) {
    // The thread ends at its first poll and closes its records.
    NoteScanEnd(QX40_END_START_FAILED);
    fScanDataThread_EXIT_NOW_FLAG.store(1);
    platform::ThreadResume(hScanDataThread);
    return false;
  }
  fScanDataThread_EXIT_NOW_FLAG.store(0);
  fScanRunning.store(1);
  platform::ThreadSetNormalPriority(hScanDataThread);
  StartBeeperForScan();
  platform::ThreadResume(hScanDataThread);
  return true;
}

bool PrepareAndStartScan() {
  // A scan without a reading (every channel code 16) is refused before
  // anything is sent; scan type 2's full-scale words alone are none.
  if (QX40.numChannels <= 0) return false;
  SavePolledChannel();
  // A second start is a restart: the scan the module runs (its thread
  // running or not) ends as an end of scan ends it, never with a command
  // into its stream. An end that fails leaves it to the sign-on below.
  if (fScanRunning.load() || QX40Module.scanning) {
    StopScanThreadAtItsPoll();
    EndScanOnDevice();
  }
  // What only a sign-on carries (the channel codes, the interval count,
  // the filter) reaches the module before the scan: its records, their
  // times and their time-out then agree with the caller's setup.
  if ((!fDevSignedOn || !ModuleReadyForScans()) && !SignOnWithPlannedInterval()) return false;
  // A thread that ended by itself (or a failed start's) is joined before
  // its scan log can be closed under it.
  ReleaseScanThread();
  // The calibration runs at the caller's registers; at a gain other than 1
  // it writes them itself.
  if (QX40.gain == 1 && ModuleRegistersDiffer() && !WriteModeRegisters()) return false;
  if (!RunSystemCalibration()) return false;
  if (!SetAveraging()) return false;
  if (QX40.tScan == 0 && !SelectChannel()) return false;
  bNumPointsPerScan = PointsPerScan();
  CaptureScanSetup();
  return StartScanThreadAndDevice();
}

}  // namespace

bool StartScan() {
  statusBegun = false;
  if (PrepareAndStartScan()) return true;
  // A start refused before it ended the running scan leaves that scan's
  // status to it (no setter lets a scan run without a reading today).
  if (fScanRunning.load()) return false;
  // Otherwise a failed start has an end of its own: the status never shows
  // the scan before it as if it were this one's. A thread that is still
  // ending reads the status's limit: it is joined first.
  if (!statusBegun) {
    ReleaseScanThread();
    BeginScanStatus();
  }
  NoteScanEnd(QX40_END_NOT_STARTED);
  return false;
}

bool EndScan() {
  StopScanThreadAtItsPoll();
  if (!EndScanOnDevice()) return false;
  RestorePolledChannel();
  if (SelectChannel()) return true;
  if (!SignOnSession()) {
    fDevSignedOn = false;
    return false;
  }
  if (!SelectChannel()) fDevSignedOn = false;
  return true;
}

void EndLeftoverScan() {
  if (fScanRunning.load() || !QX40Module.scanning) return;
  if (portHandles[currentPortIndex] == platform::kInvalidPort) return;
  ReleaseScanThread();
  EndScanOnDevice();
}

uint32_t DrainedRecordCount() { return drainedRecords; }

bool StopScanAndFiles() {
  if (!fScanRunning.load()) return true;
  if (EndScan()) return true;
  ForceStopScanThread();
  CloseTraceLog();
  CloseScanLog();
  if (fBeepThreadRunning.load()) {
    EndBeepThreadsAtOnce();
    fBeepThreadRunning.store(0);
  }
  return true;
}

void StopEverythingAtDetach() {
  // The workers stop first: they leave at their next check, and only then
  // is the port they may be reading closed under them. Nothing is sent.
  if (fScanRunning.load() || hScanDataThread) AbortScanThread(true);
  DetachBeepThreads();
  if (portHandles[currentPortIndex] != platform::kInvalidPort) ClosePort();
  CloseTraceLog();
  CloseScanLog();
}
