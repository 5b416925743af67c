/*
 * Keeps the record of what the module runs and clears it to different depths: ForgetModuleSetup
 * spares the port, firmware and scanning flag, ForgetModule the flag alone.
 */
#include "core/module.h"

namespace {

constexpr int kNewerFirmwareAbove = 100;
constexpr int16_t kWideWordBit = 0x80;
constexpr int16_t kUnipolarBit = 0x10;

}  // namespace

ModuleRecord QX40Module{};

void ForgetModuleSetup() {
  const ModuleRecord kept = QX40Module;
  QX40Module = ModuleRecord{};
  QX40Module.comPort = kept.comPort;
  QX40Module.versionKnown = kept.versionKnown;
  QX40Module.version = kept.version;
  QX40Module.scanning = kept.scanning;
}

void ForgetModule() {
  const bool scanning = QX40Module.scanning;
  QX40Module = ModuleRecord{};
  QX40Module.scanning = scanning;
}

void ModuleMayBeStreaming() {
  ForgetModule();
  QX40Module.scanning = true;
}

int16_t ModuleWordCnt() { return (QX40Module.modeRegMid & kWideWordBit) ? 3 : 2; }

int16_t ModuleBiPolar() { return (QX40Module.modeRegMid & kUnipolarBit) ? 0 : 1; }

// A count of 999 at 1000 Hz gives 1 s. A forgotten record has a clock of 0, so call this only for
// a programmed one.
double ModuleInterval() { return (QX40Module.intervalCount + 1) / QX40Module.intervalClock; }

bool CountsWithNewerClock() { return !QX40Module.versionKnown || QX40Module.version > kNewerFirmwareAbove; }
