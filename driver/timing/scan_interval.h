// The library's model of the module's scan interval timer.
#pragma once

#include <cstdint>

struct IntervalLimits {
  double minimal;  // seconds
  double maximal;
};

struct IntervalCountResult {
  int32_t hi, mid, lo;  // the three bytes of N, high first
  // N. Within the maximal interval it fits 24 bits, but a minimal interval
  // that lies beyond the timer's range (a slow rate with much averaging
  // and many channels) reaches past 2^31 interval periods.
  int64_t count;
  double applied;       // (N + 1) / F, seconds
};

// One pass of the model for the averaging count `a`: unquantised limits and
// the interval clock F the firmware's `version` selects.
struct ModelPassResult {
  double minimal;
  double maximal;
  double clock;  // F, Hz
};

// Seconds the filter of the current setup needs to settle.
double FilterSettleTime();

ModelPassResult ModelPass(uint32_t a);
// The limits of the current setup; `scanInterval` becomes its count's
// applied interval. When even the minimal interval does not fit the timer,
// the averaging count is halved once (the link then sends the new count).
struct ScanTiming : IntervalLimits {
  bool averageHalved;
};
ScanTiming ComputeScanTiming();
IntervalLimits ComputeIntervalLimits();
IntervalCountResult IntervalCount(double interval, double clock);

// The interval clock the sign-on programs with, whatever `version` holds.
double SignOnIntervalClock();

// The limits to three decimals, as the interval getters report them.
// `scanInterval` becomes the minimal interval in every case.
IntervalLimits KeepScanIntervalWithinLimits();

// Clock units to wait before and after the end-scan command.
int32_t EndOfScanWait();
