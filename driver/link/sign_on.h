// The sign-on: from any state to a programmed module in polled mode.
#pragma once

#include <cstdint>

// The polled channel a scan or a calibration borrows.
extern int16_t savedChannel;
extern int16_t savedSubChan;

bool SignOn();
// The scan data thread's sign-on after a record time-out. An immediate stop
// before it begins changes nothing; one that cuts it short leaves the port
// open at the working rate and the library not signed on. True when the
// sign-on succeeded.
bool SignOnOnScanThread();
bool RunSystemCalibration();

// The sign-on preamble (minimal scan interval), SignOn, then the system
// calibration, the version read and the averaging command.
bool SignOnAndCalibrate();

// A whole sign-on as the caller asks for it: the setup loaded, the polled
// channel saved, SignOnAndCalibrate, and the library signed on.
bool SignOnSession();
// SignOnSession unless signed on already.
bool SignOnIfNeeded();
// Unless signed on already, the preamble and SignOn alone: no
// calibration, and the library stays not signed on.
bool SignOnWithoutCalibration();

// The polled channel a scan or a calibration borrows, and its return.
void SavePolledChannel();
void RestorePolledChannel();
