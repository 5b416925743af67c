// Continuous scans: start and end, the memory ring, the data logging
// options, the scan log's texts, the run length and the run-end beeper.
#include "acquisition/beeper.h"
#include "acquisition/memory_ring.h"
#include "acquisition/run_length.h"
#include "acquisition/scan_control.h"
#include "acquisition/scan_log.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "core/log_options.h"
#include "link/sign_on.h"
#include "qx40link.h"

extern "C" {

QX40API uint8_t QX40CALL EX_StartScan() { return StartScan() ? 1 : 0; }

QX40API uint8_t QX40CALL EX_EndScan() { return EndScan() ? 1 : 0; }

QX40API uint8_t QX40CALL EX_Run() {
  // A running scan is discarded and the module signed on afresh.
  if (fScanRunning.load()) {
    ForceStopScanThread();
    fScanDataThread_EXIT_NOW_FLAG.store(0);
    fDevSignedOn = false;
  }
  if (!SignOnSession()) return 0;
  return StartScan() ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_Stop() {
  if (!fDevSignedOn) return 0;
  return EndScan() ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_CheckRun() {
  if (!EnsureSetupLoaded()) return 0;
  if (!fDevSignedOn) return 0;
  return fScanRunning.load() ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_GetScanDataDbl(double* values, uint32_t count, uint32_t* scansTaken,
                                           uint32_t* scansLeft, uint8_t* scanRunning) {
  // A missing place answers 0 and takes no scan out of the ring.
  if (!values || !scansTaken || !scansLeft || !scanRunning) return 0;
  return TakeScansFromRing(values, nullptr, count, scansTaken, scansLeft, scanRunning) ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_GetScanDataInt(int32_t* values, uint32_t count, uint32_t* scansTaken,
                                           uint32_t* scansLeft, uint8_t* scanRunning) {
  if (!values || !scansTaken || !scansLeft || !scanRunning) return 0;
  return TakeScansFromRing(nullptr, values, count, scansTaken, scansLeft, scanRunning) ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_SetDataLogOptions(uint8_t options, uint32_t sizeLimit, uint32_t /*unused*/) {
  if (!EnsureSetupLoaded()) return 0;
  SetDataLogOptions(options, sizeLimit);
  return 1;
}

QX40API uint8_t QX40CALL EX_GetDataLogOptions(uint32_t* options, uint32_t* sizeLimit, uint32_t /*unused*/) {
  if (!options || !sizeLimit) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *options = DataLogOptions(sizeLimit);
  return 1;
}

QX40API uint8_t QX40CALL EX_SetExperimentName(const char* text) { return SetExperimentDescription(text) ? 1 : 0; }

QX40API uint8_t QX40CALL EX_AddLogFileComment(const char* text) { return SetLogFileComment(text) ? 1 : 0; }

// A new run length ends a running scan at once.
QX40API uint8_t QX40CALL EX_SetLengthOfRunMs(uint32_t length) {
  if (!EnsureSetupLoaded()) return 0;
  ForceStopScanThread();
  SetRunLengthMs(length);
  return 1;
}

QX40API uint8_t QX40CALL EX_SetLengthOfRunSec(uint32_t length) {
  if (!EnsureSetupLoaded()) return 0;
  ForceStopScanThread();
  SetRunLengthSec(length);
  return 1;
}

QX40API uint8_t QX40CALL EX_SetRunEndBeepOptions(uint8_t enable, uint32_t frequency, uint32_t duration,
                                                 uint32_t interval, uint32_t total) {
  if (!EnsureSetupLoaded()) return 0;
  SetRunEndBeepOptions(enable, frequency, duration, interval, total);
  return 1;
}

QX40API uint8_t QX40CALL EX_StopRunEndBeep() {
  if (!EnsureSetupLoaded()) return 0;
  StopRunEndBeep();
  return 1;
}

}  // extern "C"
