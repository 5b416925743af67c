// Every rate from 9.55 to 1027 Hz in steps of 0.01 Hz, at 1, 6 and 48
// points per scan: the interval EX_InitDev's sign-on programs (rate as
// set, firmware not yet known) against what the scan start then asks for
// (rate normalised by the sign-on, firmware 120 read). Where they
// differ, EX_InitDev then EX_StartScan would sign on twice. Prints the
// setups swept and those that differ; exit status 1 when any does.
#include <cstdint>
#include <cstdio>

#include "core/device.h"
#include "core/module.h"
#include "timing/mode_registers.h"
#include "timing/scan_interval.h"

namespace {

// Main channel codes for 1, 6 and 48 points.
struct Points {
  int count;
  int16_t codes[6];
};
constexpr Points kPoints[] = {{1, {0x00, 16, 16, 16, 16, 16}},
                              {6, {0x05, 16, 16, 16, 16, 16}},
                              {48, {0x0F, 0x0F, 0x0F, 16, 16, 16}}};

bool SignsOnOnce(double rate, const Points& points) {
  LoadDefaultSetup();
  for (int i = 0; i < 6; ++i) QX40.chan[i] = points.codes[i];
  ComputeChannelCount();
  QX40.rate = static_cast<float>(rate);
  QX40Module = ModuleRecord{};
  const IntervalCountResult programmed = PlanScanInterval().count;
  ComputeModeRegisters();
  QX40Module.versionKnown = true;
  QX40Module.version = 120;
  // The scan start's check (ModuleReadyForScans, without a chosen
  // interval): the same count, or one still no shorter than the minimal.
  const IntervalPlan plan = PlanScanInterval();
  return plan.count.count == programmed.count || programmed.applied >= plan.limits.minimal * (1 - 1e-12);
}

}  // namespace

int main() {
  uint64_t swept = 0, twice = 0;
  for (int hundredths = 955; hundredths <= 102700; ++hundredths) {
    for (const Points& points : kPoints) {
      ++swept;
      if (SignsOnOnce(hundredths / 100.0, points)) continue;
      if (++twice <= 20) std::printf("signs on twice: %.2f Hz, %d points\n", hundredths / 100.0, points.count);
    }
  }
  std::printf("%llu setups swept, %llu sign on twice\n", static_cast<unsigned long long>(swept),
              static_cast<unsigned long long>(twice));
  return twice == 0 ? 0 : 1;
}
