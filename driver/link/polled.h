// Polled operations: one request at a time, with one new sign-on and one
// repetition after a failed exchange. None of them looks at a running
// scan: the exports decide that first.
#pragma once

#include <cstdint>

// Digital output and input: a failed new sign-on leaves the signed-on
// state alone, a second failed exchange clears it.
bool PolledSendDigout(uint8_t value);
bool PolledReadDigin();
// One conversion of the polled channel into `voltage`.
bool PolledConversion();
// Selects the polled channel (clamped); the old one stays on failure.
bool PolledSelectChannel(uint8_t channel, uint8_t subChan);

using Calibration = bool (*)();
// Runs `calibrate` on the polled channel and selects it again. With
// `signOnFirst` the module is signed on first when it is not; its mode
// registers are the caller's first unless `writesRegisters` (the system
// calibration at a gain other than 1 writes them itself).
bool PolledCalibration(Calibration calibrate, bool signOnFirst, bool writesRegisters);
