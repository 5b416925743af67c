// Conversion rate, mode registers, averaging and the reply time-out.
#pragma once

bool SetAveraging();
void ComputeRateRegisters();
void ComputeModeRegisters();
bool WriteModeRegisters();
bool CheckModeEcho();

// The rate the module really runs at when asked for `requested` Hz: its
// divider's nearest step, capped at 1027 Hz.
float AchievableRate(float requested);
