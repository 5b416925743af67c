// Conversion rate, mode registers, averaging and the reply time-out: the
// register arithmetic only; the link carries the values over the line.
#pragma once

#include <cstdint>

void ComputeRateRegisters();
void ComputeModeRegisters();

struct ModeRegisterBytes {
  int16_t lo, mid, hi;
};
// The mode registers the caller's setup gives, the record left as it is.
ModeRegisterBytes ModeRegistersOfSetup();
// The reply time-out of the current setup, in clock units.
int32_t ReplyTimeoutNow();
// The averaging command's operand: log2 of the averaging count.
int16_t AveragingExponent();
// Whether the module's three-byte echo of the mode registers matches them.
bool ModeEchoMatches(const uint8_t echo[3]);

// The rate the module really runs at when asked for `requested` Hz: its
// divider's nearest step, capped at 1027 Hz.
float AchievableRate(float requested);
