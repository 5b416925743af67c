// The sign-on: from any state to a programmed module in polled mode.
#pragma once

#include <cstdint>

// The polled channel a scan or a calibration borrows.
extern int16_t savedChannel;
extern int16_t savedSubChan;

// The dialogue with the interval in `scanInterval` as it stands.
bool SignOn();
// The same with the interval planned for the caller's setup first
// (ApplySignOnScanInterval), again if the module turns out to count with
// another clock.
bool SignOnWithPlannedInterval();
// The module runs what the caller's setup asks of a polled conversion (its
// state known, not streaming, the same port, line rate and filter), or of
// a scan (the channel codes too, and the interval the plan asks for, or
// without a choice one no shorter than its minimal). What else differs the
// mode-register and averaging commands can bring up to date; this only a
// sign-on.
bool ModuleReadyForConversions();
bool ModuleReadyForScans();
// The scan data thread's sign-on after a record time-out. An immediate stop
// before it begins changes nothing; one that cuts it short leaves the port
// open at the working rate and the library not signed on. True when the
// sign-on succeeded.
bool SignOnOnScanThread();
bool RunSystemCalibration();

// SignOnWithPlannedInterval, then the system calibration, the version read
// and the averaging command.
bool SignOnAndCalibrate();

// A whole sign-on as the caller asks for it: the setup loaded, the polled
// channel saved, SignOnAndCalibrate, and the library signed on.
bool SignOnSession();
// SignOnSession unless signed on already.
bool SignOnIfNeeded();
// Unless signed on already, SignOnWithPlannedInterval alone: no
// calibration, and the library stays not signed on.
bool SignOnWithoutCalibration();

// The polled channel a scan or a calibration borrows, and its return.
void SavePolledChannel();
void RestorePolledChannel();
