// Standby (a bit of the mode registers) and sleep (a command of its own).
// Both drop the signed-on state, so the next operation that needs the
// module signs on again, and every sign-on wakes it.
#include "acquisition/scan_control.h"
#include "core/device.h"
#include "link/commands.h"
#include "qx40link.h"
#include "timing/mode_registers.h"

namespace {

// Ends a running scan, so that its thread no longer reads the port when
// the request goes out, and leaves the library not signed on.
bool PrepareRequest() {
  if (!EnsureSetupLoaded()) return false;
  if (!StopScanAndFiles()) return false;
  fDevSignedOn = false;
  return true;
}

}  // namespace

extern "C" {

// The module's answer is not reported: without a port the request fails
// on the line and the call still succeeds.
QX40API uint8_t QX40CALL EX_Standby(uint8_t enter) {
  if (!PrepareRequest()) return 0;
  QX40.standbyMode = enter != 0 ? 1 : 0;
  WriteModeRegisters();
  return 1;
}

// The flag reaches only sleepMode: the sleep command goes out either way.
QX40API uint8_t QX40CALL EX_Sleep(uint8_t enter) {
  if (!PrepareRequest()) return 0;
  QX40.sleepMode = enter != 0 ? 1 : 0;
  SendSleep();
  return 1;
}

}  // extern "C"
