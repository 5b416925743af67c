// The library's model of the module's scan interval timer.
#pragma once

#include <cstdint>

struct IntervalLimits {
  double minimal;  // seconds
  double maximal;
};

struct IntervalCountResult {
  int32_t hi, mid, lo;  // the three bytes of N, high first
  // N. Within the maximal interval it fits 24 bits; an interval beyond
  // the timer's range reaches past 2^31 periods.
  int64_t count;
  double applied;       // (N + 1) / F, seconds
};

// Unquantised limits and the interval clock F of one pass of the model.
struct ModelPassResult {
  double minimal;
  double maximal;
  double clock;  // F, Hz
};

// Seconds the filter of the current setup needs to settle.
double FilterSettleTime();

// Bytes of one scan record of scan type `tScan`.
uint32_t ScanRecordBytes(int tScan, int numChannels, int wordCnt);

// One pass of the model for the averaging count `a`, with the rate the
// module's divider really gives and the clock of the firmware that will
// count the interval (CountsWithNewerClock).
ModelPassResult ModelPass(uint32_t a);
// The limits as the interval exports compute them: `scanInterval` becomes
// the quantised minimal and `average` the largest of its halvings whose
// minimal interval fits the timer; rounded to three decimals.
IntervalLimits ComputeIntervalLimits();
IntervalCountResult IntervalCount(double interval, double clock);

// The clock the next interval is counted in, Hz.
double CountingClock();
// The count the sign-on sends for `interval`: quantised to the counting
// clock, and never shorter than one record's time on the line.
IntervalCountResult IntervalCountToSend(double interval);

// What the next sign-on programs for the caller's setup, computed once for
// the sign-on, the getters and the check before a scan start: the limits
// for the averaging count that fits the timer (halved until it does, so
// that no count is ever cut to 24 bits), and the count for the caller's
// choice within them.
struct IntervalPlan {
  IntervalLimits limits;  // quantised
  uint32_t average;       // the averaging count the limits are for
  IntervalCountResult count;
};
IntervalPlan PlanScanInterval();
// The plan's limits as the getters report them: three decimals.
IntervalLimits ReportedLimits(const IntervalPlan& plan);

// Clock units to wait before and after the end-scan command.
int32_t EndOfScanWait();
