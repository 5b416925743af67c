// The mode-register and averaging exchanges: the timing model's register
// values carried over the line.
#pragma once

#include "timing/scan_interval.h"

// Sends the averaging exponent; the reply time-out follows the new count.
bool SetAveraging();
// The 132 exchange: the module's echo, the registers, their echo.
bool WriteModeRegisters();
// Receives the module's echo of the mode registers within `timeout` and
// compares it with them.
bool ReceiveModeEcho(int32_t timeout);
// The sign-on preamble: the timing model's pass (with the averaging command
// it may call for), then `scanInterval` becomes the interval the sign-on
// programs, the chosen one while it lies within the limits of the current
// setup, else the minimal.
void ApplySignOnScanInterval();
