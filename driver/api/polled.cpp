// Sign-on and the polled operations, with standby and sleep. A reply
// would land in the scan stream, which only the scan data thread reads:
// each export here refuses a running scan, ends it, or discards it.
#include "acquisition/memory_ring.h"
#include "acquisition/scan_control.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "link/commands.h"
#include "link/polled.h"
#include "link/sign_on.h"
#include "link/standby.h"
#include "qx40link.h"

namespace {

uint8_t CalibrationExport(Calibration calibrate) {
  // A running scan is discarded; the module is signed on already then.
  const bool scanning = fScanRunning.load() != 0;
  if (scanning) ForceStopScanThread();
  return PolledCalibration(calibrate, !scanning) ? 1 : 0;
}

// Standby and sleep end a running scan first, so that its thread no longer
// reads the port when the request goes out.
bool PrepareRequest() { return EnsureSetupLoaded() && StopScanAndFiles(); }

}  // namespace

extern "C" {

// A caller's sign-on begins afresh: the last scan's scans leave the ring
// (a running scan keeps its own).
QX40API uint8_t QX40CALL EX_InitDev() {
  if (!fScanRunning.load()) EmptyRing();
  return SignOnSession() ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_Reset() {
  if (!EnsureSetupLoaded()) return 0;
  ForceStopScanThread();
  EmptyRing();
  fConfigPending = true;
  fDevSignedOn = false;
  SignOnSession();
  return 1;
}

QX40API uint8_t QX40CALL EX_SendDigout(uint8_t value) {
  if (fScanRunning.load()) return 0;
  return PolledSendDigout(value) ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_GetDigin(uint8_t* input) {
  // No place for the byte: nothing is asked of the module.
  if (!input) return 0;
  if (fScanRunning.load()) return 0;
  if (!PolledReadDigin()) return 0;
  *input = static_cast<uint8_t>(QX40.lastDigInp);
  return 1;
}

QX40API uint8_t QX40CALL EX_GetOneConversion(double* millivolts) {
  if (!millivolts) return 0;
  if (fScanRunning.load()) return 0;
  if (!PolledConversion()) return 0;
  *millivolts = QX40.voltage;
  return 1;
}

QX40API uint8_t QX40CALL EX_SetPolledModeChan(uint8_t channel, uint8_t subChan) {
  if (!EnsureSetupLoaded()) return 0;
  if (fScanRunning.load()) return 0;
  return PolledSelectChannel(channel, subChan) ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_GetPolledModeChan(uint8_t* channel, uint8_t* subChan) {
  if (!channel || !subChan) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *channel = static_cast<uint8_t>(QX40.channel);
  *subChan = static_cast<uint8_t>(QX40.subChan);
  return 1;
}

QX40API uint8_t QX40CALL EX_SystemCalibration() { return CalibrationExport(RunSystemCalibration); }

QX40API uint8_t QX40CALL EX_FullScaleCalibration() { return CalibrationExport(CalibrateFullScale); }

QX40API uint8_t QX40CALL EX_OffsetCalibration() { return CalibrationExport(CalibrateOffset); }

QX40API uint8_t QX40CALL EX_Standby(uint8_t enter) {
  if (!PrepareRequest()) return 0;
  RequestStandby(enter);
  return 1;
}

QX40API uint8_t QX40CALL EX_Sleep(uint8_t enter) {
  if (!PrepareRequest()) return 0;
  RequestSleep(enter);
  return 1;
}

}  // extern "C"
