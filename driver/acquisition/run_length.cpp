/*
 * Decides when a scan of limited length has lasted long enough. The setters leave a length and
 * mode in globals, SetUpRunLength turns them into a deadline in a RunLength, and RunIsOver
 * compares the clock with it. Setup must come first, since a default RunLength never ends.
 */
#include "acquisition/run_length.h"

#include "core/device.h"
#include "diagnostics/trace_log.h"
#include "link/serial_link.h"

uint32_t runLengthMode = 1;
uint32_t uiLengthOfRunMs = 0;
uint32_t uiLengthOfRunSec = 0;

namespace {

constexpr uint32_t kUnlimited = 1;
constexpr uint32_t kLimitedMs = 2;
constexpr uint32_t kLimitedSec = 3;
constexpr int kSecondsPeriods = 10;
constexpr int64_t kGrace = 100;  // clock units past the deadline

// A tenth of the length at 1000 clock units to the second: 60 s gives 6000. Widening before the
// multiplication keeps large lengths from wrapping.
int64_t SecondsPeriod() { return static_cast<int64_t>(uiLengthOfRunSec) * 100; }

void SetRunLength(uint32_t ms, uint32_t sec, uint32_t mode) {
  uiLengthOfRunMs = ms;
  uiLengthOfRunSec = sec;
  runLengthMode = mode;
}

}  // namespace

void SetRunLengthMs(uint32_t length) { SetRunLength(length, 0, length != 0 ? kLimitedMs : kUnlimited); }

void SetRunLengthSec(uint32_t length) { SetRunLength(0, length, length != 0 ? kLimitedSec : kUnlimited); }

void SetUpRunLength(RunLength* run) {
  *run = RunLength{};
  const int64_t now = ClockUnits();
  const uint32_t mode = runLengthMode;
  if (mode == kLimitedMs || mode == kLimitedSec) {
    TraceLine("ThreadFunc_GetScanData()-> setting fUseLimitedTimeRun_LOCAL = TRUE\n");
    run->fUseLimitedTimeRun_LOCAL = true;
    if (mode == kLimitedMs) {
      run->uiLimitedTimeRunTimeout = now + uiLengthOfRunMs;
    } else {
      run->inSeconds = true;
      run->segmentsLeft = kSecondsPeriods;
      run->uiLimitedTimeRunTimeout = now + SecondsPeriod();
    }
  } else {
    TraceLine("ThreadFunc_GetScanData()-> fUseLimitedTimeRun_LOCAL = FALSE \n");
  }
  TraceLine("\n fUseLimitedTimeRun_LOCAL: %u\n uiLengthOfRunSec: %u\n clock: %llu\n uiLimitedTimeRunTimeout: %llu\n\n",
            run->fUseLimitedTimeRun_LOCAL ? 1u : 0u, uiLengthOfRunSec, static_cast<unsigned long long>(now),
            static_cast<unsigned long long>(run->uiLimitedTimeRunTimeout));
  TraceFlush();
}

bool RunIsOver(RunLength* run) {
  // The comparison is strict: 500 ms set up at clock 1000 is over from 1601 on.
  if (!run->fUseLimitedTimeRun_LOCAL || ClockUnits() <= run->uiLimitedTimeRunTimeout + kGrace) return false;
  if (!run->inSeconds) return true;
  if (--run->segmentsLeft == 0) return true;
  // Counted from now, not from the old deadline, so the grace of every period adds up: a 60 s run
  // lasts more than 61000 units.
  run->uiLimitedTimeRunTimeout = ClockUnits() + SecondsPeriod();
  TraceLine("ThreadFunc_GetScanData()-> resetting clock timeout \n");
  return false;
}
