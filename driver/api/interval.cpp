// The scan interval: its limits for the current setup and the interval the
// next sign-on programs, from the one plan the sign-on itself follows. A
// running scan keeps the interval it started with.
#include "acquisition/scan_setup.h"
#include "acquisition/scan_thread.h"
#include "api/boundary.h"
#include "core/device.h"
#include "core/module.h"
#include "link/sign_on.h"
#include "qx40link.h"
#include "timing/scan_interval.h"

namespace {

// The interval a scan started now runs at: the module's while it still
// serves, else the one the start's sign-on programs.
double IntervalOfNextScan() {
  if (fDevSignedOn && ModuleReadyForScans()) return ModuleInterval();
  return PlanScanInterval().count.applied;
}

}  // namespace

extern "C" {

QX40API uint8_t QX40CALL EX_GetScanInterval(double* interval) {
  return AtTheBoundary([interval] {
    if (!interval || !EnsureSetupLoaded()) return false;
    *interval = fScanRunning.load() ? scanSetup.appliedInterval : IntervalOfNextScan();
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetScanIntervalMinMax(double* minimal, double* maximal) {
  return AtTheBoundary([minimal, maximal] {
    if (!minimal || !maximal || !EnsureSetupLoaded()) return false;
    const IntervalLimits limits = ReportedLimits(PlanScanInterval());
    *minimal = limits.minimal;
    *maximal = limits.maximal;
    return true;
  });
}

// The minimal interval of whatever setup each later sign-on finds.
QX40API uint8_t QX40CALL EX_SetToMinScanInterval() {
  return AtTheBoundary([] {
    if (!EnsureSetupLoaded()) return false;
    QX40.scanInterval = ComputeIntervalLimits().minimal;
    intervalChoice = IntervalChoice::Minimal;
    return true;
  });
}

// The longest interval the module can count, resolved at each sign-on
// with the clock of the module it finds.
QX40API uint8_t QX40CALL EX_SetToMaxScanInterval() {
  return AtTheBoundary([] {
    if (!EnsureSetupLoaded()) return false;
    QX40.scanInterval = ComputeIntervalLimits().maximal;
    intervalChoice = IntervalChoice::Maximal;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetToUserScanInterval(double* interval) {
  return AtTheBoundary([interval] {
    if (!interval || !EnsureSetupLoaded()) return false;
    const double requested = *interval;
    const IntervalLimits limits = ComputeIntervalLimits();
    if (!(requested > limits.minimal && requested < limits.maximal)) return false;
    QX40.scanInterval = requested;
    intervalChoice = IntervalChoice::User;
    chosenScanInterval = requested;
    return true;
  });
}

}  // extern "C"
