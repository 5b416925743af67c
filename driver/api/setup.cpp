// The setup: the plain accessors, the configuration file, the channel
// codes. Setters change the record only: the module learns the new values
// at the next sign-on. A getter given no place to write to answers 0 and
// touches nothing, not even the pending setup.
#include "acquisition/scan_control.h"
#include "acquisition/scan_thread.h"
#include "core/config_file.h"
#include "core/device.h"
#include "link/sign_on.h"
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

// The configuration file: each ends a running scan before the setup
// changes under the scan data thread, and leaves the library not signed on.

QX40API uint8_t QX40CALL EX_SetDevToIniSetup() {
  if (!StopScanAndFiles()) return 0;
  fDevSignedOn = false;
  if (!LoadDefaultSetup()) return 0;
  if (!IniFileExists()) return 0;
  if (!LoadIniSetup()) {
    // The next export's setup step replaces the half-read record.
    fConfigPending = true;
    return 0;
  }
  fConfigPending = false;
  return 1;
}

QX40API uint8_t QX40CALL EX_SetDevToDefaultSetup() {
  if (!StopScanAndFiles()) return 0;
  fDevSignedOn = false;
  LoadDefaultSetup();
  fConfigPending = false;
  return 1;
}

QX40API uint8_t QX40CALL EX_WriteCurrentConfigToIniFile() {
  if (!fIniWriteEnabled) return 0;
  // The setup the library uses, as the getters see it: a pending one (a
  // fresh library, or a load that failed part-way) is the built-in setup.
  if (!EnsureSetupLoaded()) return 0;
  return WriteIniSetup() ? 1 : 0;
}

// The six channel codes of a multi-channel scan. They travel in the
// sign-on's setup block, so the setter signs on again at once.

QX40API uint8_t QX40CALL EX_SetMultiChanScanChanCodes(uint8_t code0, uint8_t code1, uint8_t code2,
                                                      uint8_t code3, uint8_t code4, uint8_t code5,
                                                      uint32_t /*unused*/) {
  if (!EnsureSetupLoaded()) return 0;
  // The new codes reach the module through a sign-on, which must not run
  // under a scan.
  StopScanAndFiles();
  const uint8_t codes[6] = {code0, code1, code2, code3, code4, code5};
  for (int i = 0; i < 6; ++i) QX40.chan[i] = codes[i];
  ComputeChannelCount();
  return SignOnAndCalibrate() ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_GetMultiChanScanChanCodes(uint8_t* code0, uint8_t* code1, uint8_t* code2,
                                                      uint8_t* code3, uint8_t* code4, uint8_t* code5,
                                                      uint8_t* numChannels) {
  // Every place must be there before the module is asked.
  if (!code0 || !code1 || !code2 || !code3 || !code4 || !code5 || !numChannels) return 0;
  // The sign-on it may need would talk over the port the scan data thread
  // reads, and a scan started by EX_StartScan alone leaves the library not
  // signed on.
  if (fScanRunning.load()) return 0;
  const bool ready = fDevSignedOn ? EnsureSetupLoaded() : SignOnSession();
  if (!ready) return 0;
  uint8_t* const codes[6] = {code0, code1, code2, code3, code4, code5};
  for (int i = 0; i < 6; ++i) *codes[i] = static_cast<uint8_t>(QX40.chan[i]);
  *numChannels = static_cast<uint8_t>(QX40.numChannels);
  return 1;
}

}  // extern "C"
