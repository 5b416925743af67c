/*
 * Freezes the settings a scan starts with, so that record length and count decoding follow that
 * copy and not later changes to the live settings. CaptureScanSetup must therefore run before the
 * other two functions are used.
 */
#include "acquisition/scan_setup.h"

#include <algorithm>
#include <iterator>

#include "core/device.h"
#include "core/module.h"
#include "timing/counts.h"
#include "timing/scan_interval.h"
#include "timing/truncate.h"

ScanSetup scanSetup{};

void CaptureScanSetup() {
  ScanSetup s{};
  s.tScan = QX40.tScan;
  s.wordCnt = ModuleWordCnt();
  s.biPolar = ModuleBiPolar();
  s.numChannels = QX40Module.numChannels;
  std::copy(std::begin(QX40Module.chan), std::end(QX40Module.chan), s.chan);
  s.channel = QX40.channel;
  s.subChan = QX40.subChan;
  s.appliedInterval = ModuleInterval();
  s.minimalInterval = PlanScanInterval().limits.minimal;
  // Two seconds beyond the interval, in thousandths: 0.5 gives 2500.
  s.recordTimeOut = Truncate((s.appliedInterval + 2) * 1000);
  scanSetup = s;
}

uint32_t ScanRecordLength() { return ScanRecordBytes(scanSetup.tScan, scanSetup.numChannels, scanSetup.wordCnt); }

double DecodeScanCount(int32_t rawCount) { return DecodeCount(rawCount, scanSetup.wordCnt, scanSetup.biPolar); }
