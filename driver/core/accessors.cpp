// The plain configuration accessors. Setters change the record only: the
// module learns the new values at the next sign-on. A getter given no
// place to write to answers 0 and touches nothing, not even the pending
// setup.
#include "core/device.h"
#include "qx40link.h"

extern "C" {

QX40API uint8_t QX40CALL EX_SetCOMport(uint8_t port) {
  if (!EnsureSetupLoaded()) return 0;
  QX40.comPort = port;
  return 1;
}

QX40API uint8_t QX40CALL EX_GetCOMport(uint8_t* port) {
  if (!port) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *port = static_cast<uint8_t>(QX40.comPort);
  return 1;
}

QX40API uint8_t QX40CALL EX_SetGain(uint8_t gain) {
  if (!EnsureSetupLoaded()) return 0;
  if (!IsPowerOfTwoUpTo(gain, 128)) return 0;
  QX40.gain = gain;
  return 1;
}

QX40API uint8_t QX40CALL EX_GetGain(uint8_t* gain) {
  if (!gain) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *gain = static_cast<uint8_t>(QX40.gain);
  return 1;
}

QX40API uint8_t QX40CALL EX_SetRemoteAverage(uint16_t average) {
  if (!EnsureSetupLoaded()) return 0;
  if (!IsPowerOfTwoUpTo(average, 32768)) return 0;
  QX40.average = average;
  return 1;
}

QX40API uint8_t QX40CALL EX_GetRemoteAverage(uint16_t* average) {
  if (!average) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *average = static_cast<uint16_t>(QX40.average);
  return 1;
}

QX40API uint8_t QX40CALL EX_SetPolarity(uint8_t biPolar) {
  if (!EnsureSetupLoaded()) return 0;
  QX40.biPolar = biPolar == 0 ? 0 : 1;
  return 1;
}

QX40API uint8_t QX40CALL EX_GetPolarity(uint8_t* biPolar) {
  if (!biPolar) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *biPolar = static_cast<uint8_t>(QX40.biPolar);
  return 1;
}

QX40API uint8_t QX40CALL EX_SetFilter(uint8_t filter) {
  if (!EnsureSetupLoaded()) return 0;
  QX40.filter = filter;
  return 1;
}

QX40API uint8_t QX40CALL EX_GetFilter(uint8_t* filter) {
  if (!filter) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *filter = static_cast<uint8_t>(QX40.filter);
  return 1;
}

QX40API uint8_t QX40CALL EX_SetRate(double rate) {
  if (!EnsureSetupLoaded()) return 0;
  ForceStopScanThread();
  QX40.rate = static_cast<float>(rate);
  return 1;
}

QX40API uint8_t QX40CALL EX_GetRate(double* rate) {
  if (!rate) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *rate = QX40.rate;
  return 1;
}

QX40API uint8_t QX40CALL EX_SetScanType(uint8_t scanType) {
  if (!EnsureSetupLoaded()) return 0;
  QX40.tScan = scanType;
  return 1;
}

QX40API uint8_t QX40CALL EX_GetScanType(uint8_t* scanType) {
  if (!scanType) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *scanType = static_cast<uint8_t>(QX40.tScan);
  return 1;
}

QX40API uint8_t QX40CALL EX_SetSingleChanScanChanCode(uint8_t code) {
  if (!EnsureSetupLoaded()) return 0;
  ForceStopScanThread();
  // The whole code is kept, as the configuration file keeps it; the scan
  // itself selects `channel` x16 + `subChan`.
  QX40.singleChan = code;
  QX40.subChan = code & 0x0F;
  return 1;
}

QX40API uint8_t QX40CALL EX_GetSingleChanScanChanCode(uint8_t* code) {
  if (!code) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *code = static_cast<uint8_t>(QX40.singleChan);
  return 1;
}

}  // extern "C"
