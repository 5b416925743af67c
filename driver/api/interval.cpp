// The scan interval: its limits for the current setup and the interval the
// next sign-on programs. A running scan keeps the interval it started with.
#include "acquisition/scan_setup.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "qx40link.h"
#include "timing/scan_interval.h"

extern "C" {

QX40API uint8_t QX40CALL EX_GetScanInterval(double* interval) {
  if (!interval) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *interval = fScanRunning.load() ? scanSetup.appliedInterval : IntervalOfNextScan();
  return 1;
}

QX40API uint8_t QX40CALL EX_GetScanIntervalMinMax(double* minimal, double* maximal) {
  if (!minimal || !maximal) return 0;
  if (!EnsureSetupLoaded()) return 0;
  const IntervalLimits limits = ReportedIntervalLimits();
  *minimal = limits.minimal;
  *maximal = limits.maximal;
  return 1;
}

// The minimal interval of whatever setup each later sign-on finds.
QX40API uint8_t QX40CALL EX_SetToMinScanInterval() {
  if (!EnsureSetupLoaded()) return 0;
  QX40.scanInterval = ComputeIntervalLimits().minimal;
  chosenScanInterval = 0;
  return 1;
}

QX40API uint8_t QX40CALL EX_SetToMaxScanInterval() {
  if (!EnsureSetupLoaded()) return 0;
  QX40.scanInterval = ComputeIntervalLimits().maximal;
  chosenScanInterval = FittedIntervalLimits().maximal;
  return 1;
}

QX40API uint8_t QX40CALL EX_SetToUserScanInterval(double* interval) {
  if (!interval) return 0;
  if (!EnsureSetupLoaded()) return 0;
  const double requested = *interval;
  const IntervalLimits limits = ComputeIntervalLimits();
  if (!(requested > limits.minimal && requested < limits.maximal)) return 0;
  QX40.scanInterval = requested;
  chosenScanInterval = requested;
  return 1;
}

}  // extern "C"
