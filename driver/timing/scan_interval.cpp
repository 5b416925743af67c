#include "timing/scan_interval.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/device.h"
#include "core/module.h"
#include "timing/mode_registers.h"
#include "timing/truncate.h"

namespace {

constexpr double kQuantisationAllowance = 0.00005;
constexpr double kOldClock = 3906.25;   // Hz, firmware 100 or older
constexpr double kNewClock = 4882.8125;  // Hz, newer firmware
constexpr double kOldMaximal = 4233;     // seconds
constexpr double kNewMaximal = 3386;

double Prescaler() { return std::ldexp(1.0, QX40.baud); }

// The rate the model divides by. A rate of 0 or below (only possible before
// the first sign-on normalises it) is taken as the rate the module will
// really run at, so the limits stay finite and match what the sign-on
// programs; every positive rate is used as it stands.
double ModelRate() {
  const float rate = QX40.rate;
  return rate > 0 ? rate : AchievableRate(rate);
}

double LineTimeOfRecord() {
  return ScanRecordBytes(QX40.tScan, QX40.numChannels, QX40.wordCnt) * 10.0 / WorkingBaudRate();
}

// The first whole number of periods of `clock` that gives one record
// the time it needs on the line.
double LinePeriods(double clock) { return std::ceil(LineTimeOfRecord() * clock) / clock; }

// Truncation to a clock period can take the minimal interval below the
// time one record needs on the line; the module could then send only
// every other record. Such a minimal is rounded up instead, to the clock
// the sign-on programs with.
double NotBelowTheLine(double minimal) {
  return minimal >= LineTimeOfRecord() ? minimal : LinePeriods(CountingClock());
}

IntervalLimits Quantise(const ModelPassResult& pass) {
  return {NotBelowTheLine(Truncate((pass.minimal + kQuantisationAllowance) * pass.clock) / pass.clock),
          std::floor(pass.maximal * pass.clock) / pass.clock};
}

// The limits and the averaging count that fits them, without changing the
// record: the passes of ComputeIntervalLimits. `fits` is false when even
// one conversion per reading does not fit the timer; the limits are then
// the raw ones of that pass.
struct FittedLimits {
  IntervalLimits limits;
  uint32_t average;
  bool fits;
};

FittedLimits FitIntervalLimits() {
  uint32_t a = QX40.average;
  ModelPassResult pass = ModelPass(a);
  while (pass.minimal > pass.maximal) {
    if (a <= 1) return {{pass.minimal, pass.maximal}, a, false};
    a = a / 2;
    pass = ModelPass(a);
  }
  return {Quantise(pass), a, true};
}

double RoundToThreeDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3lf", value);
  return std::strtod(text, nullptr);
}

IntervalLimits RoundedLimits(const IntervalLimits& limits) {
  return {RoundToThreeDecimals(limits.minimal), RoundToThreeDecimals(limits.maximal)};
}

}  // namespace

double FilterSettleTime() {
  switch (QX40.filter) {
    case 0: return 4.5;
    case 1: return 0.56;
    default: return 0.036;
  }
}

uint32_t ScanRecordBytes(int tScan, int numChannels, int wordCnt) {
  const uint32_t words = static_cast<uint32_t>(numChannels) * static_cast<uint32_t>(wordCnt);
  switch (tScan) {
    case 0: return static_cast<uint32_t>(wordCnt);
    case 2: return words + 2 + 2 * static_cast<uint32_t>(wordCnt);
    default: return words + 2;
  }
}

ModelPassResult ModelPass(uint32_t a) {
  const double s = FilterSettleTime();
  const double p = Prescaler();
  const double rate = ModelRate();
  const int channels = QX40.numChannels;
  const int word = QX40.wordCnt;

  double m = channels * (static_cast<uint32_t>(a + 2) / rate + 0.03) + 0.007 * p;
  double t = 0.0011 * p * (channels * word + 2);
  if (QX40.tScan == 2) {
    m = m + 0.0042 * p + 2 * (4 / rate + s);
    t = 0.0011 * p * word * (channels + 2);
  } else if (QX40.tScan == 0) {
    m = a / rate + 0.0005 * (QX40.baud + 1);
    t = 0.0011 * p * word;
  }
  const bool newFirmware = CountsWithNewerClock();
  const double maximal = (newFirmware ? kNewMaximal : kOldMaximal) * p;
  const double clock = (newFirmware ? kNewClock : kOldClock) / p;
  if (m < t) m = t;
  return {m, maximal, clock};
}

IntervalCountResult IntervalCount(double interval, double clock) {
  double x = (interval + kQuantisationAllowance) * clock - 1;
  const int32_t hi = Truncate(x / 65536);
  x = x - hi * 65536.0;
  const int32_t mid = Truncate(x / 256);
  x = x - mid * 256.0;
  const int32_t lo = Truncate(x);
  const int64_t count = static_cast<int64_t>(hi) * 65536 + mid * 256 + lo;
  return {hi, mid, lo, count, (count + 1) / clock};
}

double CountingClock() { return (CountsWithNewerClock() ? kNewClock : kOldClock) / Prescaler(); }

IntervalLimits ComputeIntervalLimits() {
  QX40.scanInterval = 0.00001;
  const FittedLimits fitted = FitIntervalLimits();
  // Even without averaging the scan does not fit the timer: the raw limits
  // are reported as they are.
  if (!fitted.fits) return fitted.limits;
  QX40.scanInterval = fitted.limits.minimal;
  if (fitted.average < QX40.average) QX40.average = fitted.average;
  return RoundedLimits(fitted.limits);
}

IntervalCountResult IntervalCountToSend(double interval) {
  const double clock = CountingClock();
  const IntervalCountResult n = IntervalCount(interval, clock);
  return n.applied >= LineTimeOfRecord() ? n : IntervalCount(LinePeriods(clock), clock);
}

namespace {

// The caller's choice within the limits: a chosen interval outside them
// (the setup changed since) gives way to the minimal.
double ChosenWithin(const IntervalLimits& limits) {
  switch (intervalChoice) {
    case IntervalChoice::Maximal:
      return limits.maximal;
    case IntervalChoice::User:
      if (chosenScanInterval >= limits.minimal && chosenScanInterval <= limits.maximal) return chosenScanInterval;
      break;
    case IntervalChoice::Minimal:
      break;
  }
  return limits.minimal;
}

}  // namespace

IntervalPlan PlanScanInterval() {
  // With the divider's rate (9.54 Hz at the least) even 96 channels fit
  // the timer at one conversion per reading: the limits always fit.
  const FittedLimits fitted = FitIntervalLimits();
  return {fitted.limits, fitted.average, IntervalCountToSend(ChosenWithin(fitted.limits))};
}

IntervalLimits ReportedLimits(const IntervalPlan& plan) { return RoundedLimits(plan.limits); }

int32_t EndOfScanWait() {
  const double conversions = QX40.tScan == 0 ? 5.0 : 5.0 * QX40.numChannels;
  return Truncate(1000 * (1 / ModelRate()) * QX40.average * conversions);
}
