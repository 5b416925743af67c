#include "timing/scan_interval.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/device.h"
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

IntervalLimits Quantise(const ModelPassResult& pass) {
  return {Truncate((pass.minimal + kQuantisationAllowance) * pass.clock) / pass.clock,
          std::floor(pass.maximal * pass.clock) / pass.clock};
}

double RoundToThreeDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3lf", value);
  return std::strtod(text, nullptr);
}

}  // namespace

double FilterSettleTime() {
  switch (QX40.filter) {
    case 0: return 4.5;
    case 1: return 0.56;
    default: return 0.036;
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
  const bool newFirmware = QX40.version > 100;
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

double SignOnIntervalClock() { return kNewClock / Prescaler(); }

ScanTiming ComputeScanTiming() {
  const ModelPassResult pass = ModelPass(QX40.average);
  ScanTiming timing{};
  if (pass.minimal > pass.maximal && QX40.average > 1) {
    QX40.average = QX40.average / 2;
    timing.averageHalved = true;
  }
  static_cast<IntervalLimits&>(timing) = Quantise(pass);
  QX40.scanInterval = IntervalCount(QX40.scanInterval, pass.clock).applied;
  return timing;
}

IntervalLimits ComputeIntervalLimits() {
  QX40.scanInterval = 0.00001;
  uint32_t a = QX40.average;
  ModelPassResult pass = ModelPass(a);
  while (pass.minimal > pass.maximal) {
    // Even without averaging the scan does not fit the timer: report the
    // raw limits as they are.
    if (a <= 1) return {pass.minimal, pass.maximal};
    a = a / 2;
    pass = ModelPass(a);
  }
  const IntervalLimits limits = Quantise(pass);
  QX40.scanInterval = limits.minimal;
  if (a < QX40.average) QX40.average = a;
  return {RoundToThreeDecimals(limits.minimal), RoundToThreeDecimals(limits.maximal)};
}

int32_t EndOfScanWait() {
  const double conversions = QX40.tScan == 0 ? 5.0 : 5.0 * QX40.numChannels;
  return Truncate(1000 * (1 / ModelRate()) * QX40.average * conversions);
}

IntervalLimits KeepScanIntervalWithinLimits() {
  const double previous = QX40.scanInterval;
  const IntervalLimits limits = ComputeIntervalLimits();
  if (previous < limits.minimal || previous > limits.maximal) QX40.scanInterval = limits.minimal;
  return limits;
}
