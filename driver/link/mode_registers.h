// The mode-register and averaging exchanges: the timing model's register
// values carried over the line.
#pragma once

#include "timing/scan_interval.h"

// Sends the averaging exponent; the reply time-out follows the new count.
bool SetAveraging();
// The 132 exchange: the module's echo, the registers, their echo. The
// module's record keeps the registers it echoed; a failed exchange
// forgets the module.
bool WriteModeRegisters();
// The mode registers of the record as the module's (the sign-on's block
// has been echoed).
void RecordModeRegisters();
// The module's registers or averaging differ from what the caller's setup
// gives.
bool ModuleRegistersDiffer();
bool ModuleAveragingDiffers();
// Receives the module's echo of the mode registers within `timeout` and
// compares it with them.
bool ReceiveModeEcho(int32_t timeout);
// The sign-on preamble: `scanInterval` becomes the interval the sign-on
// programs (PlanScanInterval), and `average` the count that fits it.
void ApplySignOnScanInterval();
