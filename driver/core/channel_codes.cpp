// The six channel codes of a multi-channel scan. They travel in the
// sign-on's setup block, so the setter signs on again at once.
#include "acquisition/scan_control.h"
#include "core/device.h"
#include "link/sign_on.h"
#include "qx40link.h"

extern "C" {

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
  const bool ready = fDevSignedOn ? EnsureSetupLoaded() : EX_InitDev() != 0;
  if (!ready) return 0;
  uint8_t* const codes[6] = {code0, code1, code2, code3, code4, code5};
  for (int i = 0; i < 6; ++i) *codes[i] = static_cast<uint8_t>(QX40.chan[i]);
  *numChannels = static_cast<uint8_t>(QX40.numChannels);
  return 1;
}

}  // extern "C"
