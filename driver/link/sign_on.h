// The sign-on: from any state to a programmed module in polled mode.
#pragma once

bool SignOn();
bool RunSystemCalibration();

// The sign-on preamble (minimal scan interval), SignOn, then the system
// calibration, the version read and the averaging command.
bool SignOnAndCalibrate();
