// Starting and ending continuous scans.
#include "acquisition/scan_control.h"

#include <cmath>

#include "acquisition/beeper.h"
#include "acquisition/memory_ring.h"
#include "acquisition/scan_log.h"
#include "acquisition/scan_setup.h"
#include "acquisition/scan_status.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "core/log_options.h"
#include "diagnostics/trace_log.h"
#include "link/commands.h"
#include "link/mode_registers.h"
#include "link/serial_link.h"
#include "link/sign_on.h"
#include "platform/platform.h"
#include "timing/scan_interval.h"

namespace {

constexpr int32_t kSecondSettleWait = 502;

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
  const uint8_t readings = static_cast<uint8_t>(QX40.numChannels & 0xFF);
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
  if (!ReceiveBytes(1, replyTimeout, &replyByte)) return false;
  return replyByte == code;
}

bool EndScanOnDevice() {
  const int32_t wait = EndOfScanWait();
  BusyWait(wait);
  if (!SendCommand(kCmdEndScan, 0)) return false;
  BusyWait(wait);
  // At a short interval the wait is a few milliseconds, less than the
  // record still on the line and the echo take: a module that did stop
  // must not be reported as not stopping. Its echo is the last byte it
  // sends; wait for it as for any reply. Only a byte of this drain counts:
  // `replyByte` may still hold an earlier end's echo.
  const int64_t deadline = ClockUnits() + replyTimeout;
  bool echoed = DrainInput() && replyByte == kCmdEndScan;
  while (!echoed && ClockUnits() < deadline) {
    WaitForInput(deadline);
    if (DrainInput()) echoed = replyByte == kCmdEndScan;
  }
  if (!echoed) return false;
  scanRxLen = 0;
  return SelectChannel();
}

// The second half of a scan start, once the device is prepared: the scan
// log, the thread, the ring, the module, the beeper.
bool StartScanThreadAndDevice() {
  BeginScanStatus();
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

}  // namespace

bool StartScan() {
  // A scan without a reading (every channel code 16) is refused before
  // anything is sent; scan type 2's full-scale words alone are none.
  if (QX40.numChannels <= 0) return false;
  SavePolledChannel();
  // A running scan ends before anything talks over its port: one begun by
  // EX_StartScan alone leaves the library not signed on, and the sign-on
  // below would otherwise run while its thread reads the port.
  ForceStopScanThread();
  if (!SignOnWithoutCalibration()) return false;
  // A thread that ended by itself (or a failed start's) is joined before
  // its scan log can be closed under it.
  ReleaseScanThread();
  // A chosen interval, or a setup grown slower since the sign-on, reaches
  // the module before the scan: its records, their times and their
  // time-out then agree.
  if (ProgrammedIntervalOutdated() && !SignOnSession()) return false;
  if (!RunSystemCalibration()) return false;
  if (!SetAveraging()) return false;
  if (QX40.tScan == 0 && !SelectChannel()) return false;
  bNumPointsPerScan = PointsPerScan();
  CaptureScanSetup();
  return StartScanThreadAndDevice();
}

bool EndScan() {
  fScanDataThread_EXIT_NOW_FLAG.store(1);
  platform::WakeSignal(hScanWake);
  // Joining a thread that has ended already does not wait.
  ReleaseScanThread();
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
