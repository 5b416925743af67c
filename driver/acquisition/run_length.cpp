#include "acquisition/run_length.h"

#include "core/device.h"
#include "diagnostics/trace_log.h"
#include "link/serial_link.h"

namespace {

constexpr uint32_t kUnlimited = 1;
constexpr uint32_t kLimitedMs = 2;
constexpr uint32_t kLimitedSec = 3;
constexpr int kSecondsPeriods = 10;
constexpr int32_t kGrace = 100;  // clock units past the deadline

int32_t Clock32() { return static_cast<int32_t>(ClockUnits()); }

int32_t SecondsPeriod() { return static_cast<int32_t>(uiLengthOfRunSec * 100); }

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
  const uint32_t mode = runLengthMode;
  if (mode == kLimitedMs || mode == kLimitedSec) {
    TraceLine("ThreadFunc_GetScanData()-> setting fUseLimitedTimeRun_LOCAL = TRUE\n");
    run->fUseLimitedTimeRun_LOCAL = true;
    if (mode == kLimitedMs) {
      run->uiLimitedTimeRunTimeout = Clock32() + static_cast<int32_t>(uiLengthOfRunMs);
    } else {
      run->inSeconds = true;
      run->segmentsLeft = kSecondsPeriods;
      run->uiLimitedTimeRunTimeout = Clock32() + SecondsPeriod();
    }
  } else {
    TraceLine("ThreadFunc_GetScanData()-> fUseLimitedTimeRun_LOCAL = FALSE \n");
  }
  TraceLine("\n fUseLimitedTimeRun_LOCAL: %u\n uiLengthOfRunSec: %u\n clock: %u\n uiLimitedTimeRunTimeout: %u\n\n",
            run->fUseLimitedTimeRun_LOCAL ? 1u : 0u, uiLengthOfRunSec, static_cast<unsigned>(Clock32()),
            static_cast<unsigned>(run->uiLimitedTimeRunTimeout));
  TraceFlush();
}

bool RunIsOver(RunLength* run) {
  if (!run->fUseLimitedTimeRun_LOCAL || Clock32() <= run->uiLimitedTimeRunTimeout + kGrace) return false;
  if (!run->inSeconds) return true;
  if (--run->segmentsLeft == 0) return true;
  run->uiLimitedTimeRunTimeout = Clock32() + SecondsPeriod();
  TraceLine("ThreadFunc_GetScanData()-> resetting clock timeout \n");
  return false;
}
