// Continuous scans: start and end, the memory ring, the data logging
// options, the scan log's texts, the run length and the run-end beeper.
#include "acquisition/beeper.h"
#include "acquisition/memory_ring.h"
#include "acquisition/run_length.h"
#include "acquisition/scan_control.h"
#include "acquisition/scan_log.h"
#include "acquisition/scan_thread.h"
#include "api/boundary.h"
#include "core/device.h"
#include "core/log_options.h"
#include "link/sign_on.h"
#include "qx40link.h"

extern "C" {

// Goes straight to StartScan without a sign-on. A scan started this way alone leaves the library
// not signed on, so EX_Stop and EX_CheckRun answer 0 for it.
QX40API uint8_t QX40CALL EX_StartScan() {
  return AtTheBoundary([&] { return StartScan(); });
}

// No sign-on test here, so this also reaches a scan that EX_Stop turns away.
QX40API uint8_t QX40CALL EX_EndScan() {
  return AtTheBoundary([&] { return EndScan(); });
}

QX40API uint8_t QX40CALL EX_Run() {
  return AtTheBoundary([&] {
    // A running scan is discarded and the module signed on afresh.
    if (fScanRunning.load()) {
      ForceStopScanThread();
      // Cleared only once the forced stop has returned, so the exit request does not stand when
      // StartScan runs below.
      fScanDataThread_EXIT_NOW_FLAG.store(0);
      fDevSignedOn = false;
    }
    // A failed sign-on answers 0 with the earlier scan already gone; nothing restarts it.
    if (!SignOnSession()) return false;
    return StartScan();
  });
}

QX40API uint8_t QX40CALL EX_Stop() {
  return AtTheBoundary([&] {
    if (!fDevSignedOn) return false;
    return EndScan();
  });
}

// A 0 has three causes: the setup could not be loaded, the library is not signed on, or no scan is
// running.
QX40API uint8_t QX40CALL EX_CheckRun() {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    if (!fDevSignedOn) return false;
    return fScanRunning.load() != 0;
  });
}

QX40API uint8_t QX40CALL EX_GetScanDataDbl(double* values, uint32_t count, uint32_t* scansTaken,
                                           uint32_t* scansLeft, uint8_t* scanRunning) {
  return AtTheBoundary([&] {
    // A missing place answers 0 and takes no scan out of the ring.
    if (!values || !scansTaken || !scansLeft || !scanRunning) return false;
    // The null argument picks the value type: doubles here, integers in EX_GetScanDataInt. Both
    // take from the same ring, so a scan taken by one is gone for the other.
    return TakeScansFromRing(values, nullptr, count, scansTaken, scansLeft, scanRunning);
  });
}

QX40API uint8_t QX40CALL EX_GetScanDataInt(int32_t* values, uint32_t count, uint32_t* scansTaken,
                                           uint32_t* scansLeft, uint8_t* scanRunning) {
  return AtTheBoundary([&] {
    if (!values || !scansTaken || !scansLeft || !scanRunning) return false;
    return TakeScansFromRing(nullptr, values, count, scansTaken, scansLeft, scanRunning);
  });
}

// The configuration file's LogScans entry goes through the same SetDataLogOptions: 1 for the file
// plus 2 for memory, so 3 is both. Loading that file later replaces these options and passes a
// size limit of 0.
QX40API uint8_t QX40CALL EX_SetDataLogOptions(uint8_t options, uint32_t sizeLimit, uint32_t /*unused*/) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    SetDataLogOptions(options, sizeLimit);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetDataLogOptions(uint32_t* options, uint32_t* sizeLimit, uint32_t /*unused*/) {
  return AtTheBoundary([&] {
    if (!options || !sizeLimit) return false;
    if (!EnsureSetupLoaded()) return false;
    *options = DataLogOptions(sizeLimit);
    return true;
  });
}

// The text is handed on unchecked and no pending setup is loaded first; the answer is
// SetExperimentDescription's own.
QX40API uint8_t QX40CALL EX_SetExperimentName(const char* text) {
  return AtTheBoundary([&] { return SetExperimentDescription(text); });
}

QX40API uint8_t QX40CALL EX_AddLogFileComment(const char* text) {
  return AtTheBoundary([&] { return SetLogFileComment(text); });
}

// A new run length ends a running scan at once.
QX40API uint8_t QX40CALL EX_SetLengthOfRunMs(uint32_t length) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    // Comes after the setup check, so a call that fails there leaves a running scan alone, and
    // before the new length is stored, so the length does not change under the scan thread.
    ForceStopScanThread();
    SetRunLengthMs(length);
    return true;
  });
}

// As with the millisecond setter, the ended scan is not started again.
QX40API uint8_t QX40CALL EX_SetLengthOfRunSec(uint32_t length) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    ForceStopScanThread();
    SetRunLengthSec(length);
    return true;
  });
}

// Unlike the run length setters, this leaves a running scan going.
QX40API uint8_t QX40CALL EX_SetRunEndBeepOptions(uint8_t enable, uint32_t frequency, uint32_t duration,
                                                 uint32_t interval, uint32_t total) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    SetRunEndBeepOptions(enable, frequency, duration, interval, total);
    return true;
  });
}

// Once the setup is loaded the answer is 1, whether or not a beep was sounding.
QX40API uint8_t QX40CALL EX_StopRunEndBeep() {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    StopRunEndBeep();
    return true;
  });
}

}  // extern "C"
