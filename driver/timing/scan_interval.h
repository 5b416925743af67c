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

// Bytes of one scan record of scan type `tScan`.
uint32_t ScanRecordBytes(int tScan, int numChannels, int wordCnt);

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

// The clock the module counts its interval with, by its `version`.
double ModuleIntervalClock();
// The clock the sign-on encodes the interval count with: the module's own
// once its version is known, else the clock of newer firmware.
double SignOnIntervalClock();
// The interval count the sign-on sends for `interval`: quantised to the
// sign-on's clock, and never shorter than one record's time on the line.
IntervalCountResult SignOnIntervalCount(double interval);
// The interval the module runs at with interval count `count`: (N + 1) / F
// with the module's own clock.
double ProgrammedInterval(int64_t count);

// The limits the sign-on preamble finds for the current setup, without
// changing the record.
IntervalLimits SignOnIntervalLimits();
// What the next ordinary sign-on programs within `limits`: the chosen
// interval while it lies within them, else the minimal.
double IntervalToProgram(const IntervalLimits& limits);

// The limits as the interval exports report them, to three decimals,
// without changing the record (ComputeIntervalLimits without its writes).
IntervalLimits ReportedIntervalLimits();
// The same limits unrounded: quantised to the clock, or raw when the scan
// does not fit the timer.
IntervalLimits FittedIntervalLimits();

// The module's interval no longer matches the setup: the interval the next
// sign-on would program differs from it, and either the caller chose an
// interval or the setup has become too slow for it.
bool ProgrammedIntervalOutdated();
// The interval a scan started now would run at: the module's when it is
// signed on and up to date, else what the next sign-on programs, quantised
// to its clock.
double IntervalOfNextScan();

// Clock units to wait before and after the end-scan command.
int32_t EndOfScanWait();
