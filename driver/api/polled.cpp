// Sign-on and the polled operations, with standby and sleep. A reply
// would land in the scan stream, which only the scan data thread reads:
// each export here refuses a running scan, ends it, or discards it, and a
// module left streaming after its thread ended is stopped first.
#include "acquisition/memory_ring.h"
#include "acquisition/scan_control.h"
#include "acquisition/scan_thread.h"
#include "api/boundary.h"
#include "core/device.h"
#include "core/module.h"
#include "link/commands.h"
#include "link/polled.h"
#include "link/sign_on.h"
#include "link/standby.h"
#include "qx40link.h"

namespace {

bool CalibrationExport(Calibration calibrate, bool writesRegisters) {
  // A running scan is discarded; the module is signed on already then.
  const bool scanning = fScanRunning.load() != 0;
  if (scanning) ForceStopScanThread();
  EndLeftoverScan();
  return PolledCalibration(calibrate, !scanning, writesRegisters);
}

// Standby and sleep end a running scan first, so that its thread no longer
// reads the port when the request goes out.
bool PrepareRequest() {
  if (!EnsureSetupLoaded() || !StopScanAndFiles()) return false;
  EndLeftoverScan();
  return true;
}

// The polled exchanges refuse a running scan and stop a module that
// streams on without one.
bool ReadyForPolling() {
  if (fScanRunning.load()) return false;
  EndLeftoverScan();
  return true;
}

}  // namespace

extern "C" {

// A caller's sign-on begins afresh: the last scan's scans leave the ring
// (a running scan keeps its own).
QX40API uint8_t QX40CALL EX_InitDev() {
  return AtTheBoundary([] {
    if (!fScanRunning.load()) EmptyRing();
    return SignOnSession();
  });
}

QX40API uint8_t QX40CALL EX_Reset() {
  return AtTheBoundary([] {
    if (!EnsureSetupLoaded()) return false;
    ForceStopScanThread();
    EmptyRing();
    ForgetModuleSetup();
    fConfigPending = true;
    fDevSignedOn = false;
    SignOnSession();
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SendDigout(uint8_t value) {
  return AtTheBoundary([value] { return ReadyForPolling() && PolledSendDigout(value); });
}

QX40API uint8_t QX40CALL EX_GetDigin(uint8_t* input) {
  return AtTheBoundary([input] {
    // No place for the byte: nothing is asked of the module.
    if (!input || !ReadyForPolling() || !PolledReadDigin()) return false;
    *input = static_cast<uint8_t>(QX40.lastDigInp);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetOneConversion(double* millivolts) {
  return AtTheBoundary([millivolts] {
    if (!millivolts || !ReadyForPolling() || !PolledConversion()) return false;
    *millivolts = QX40.voltage;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetPolledModeChan(uint8_t channel, uint8_t subChan) {
  return AtTheBoundary([channel, subChan] {
    return EnsureSetupLoaded() && ReadyForPolling() && PolledSelectChannel(channel, subChan);
  });
}

QX40API uint8_t QX40CALL EX_GetPolledModeChan(uint8_t* channel, uint8_t* subChan) {
  return AtTheBoundary([channel, subChan] {
    if (!channel || !subChan || !EnsureSetupLoaded()) return false;
    *channel = static_cast<uint8_t>(QX40.channel);
    *subChan = static_cast<uint8_t>(QX40.subChan);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SystemCalibration() {
  // At a gain other than 1 it writes the mode registers itself.
  return AtTheBoundary([] { return CalibrationExport(RunSystemCalibration, QX40.gain != 1); });
}

QX40API uint8_t QX40CALL EX_FullScaleCalibration() {
  return AtTheBoundary([] { return CalibrationExport(CalibrateFullScale, false); });
}

QX40API uint8_t QX40CALL EX_OffsetCalibration() {
  return AtTheBoundary([] { return CalibrationExport(CalibrateOffset, false); });
}

QX40API uint8_t QX40CALL EX_Standby(uint8_t enter) {
  return AtTheBoundary([enter] {
    if (!PrepareRequest()) return false;
    RequestStandby(enter);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_Sleep(uint8_t enter) {
  return AtTheBoundary([enter] {
    if (!PrepareRequest()) return false;
    RequestSleep(enter);
    return true;
  });
}

}  // extern "C"
