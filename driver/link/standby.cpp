/*
 * Each request stores its flag as 0 or 1, sends its command, then forgets the module's setup.
 */
#include "link/standby.h"

#include "core/device.h"
#include "core/module.h"
#include "link/commands.h"
#include "link/mode_registers.h"

void RequestStandby(uint8_t enter) {
  fDevSignedOn = false;
  // Set first, because the register write below carries this bit.
  QX40.standbyMode = enter != 0 ? 1 : 0;
  WriteModeRegisters();
  ForgetModuleSetup();
}

void RequestSleep(uint8_t enter) {
  fDevSignedOn = false;
  QX40.sleepMode = enter != 0 ? 1 : 0;
  SendSleep();
  ForgetModuleSetup();
}
