#include "acquisition/memory_ring.h"

#include "acquisition/scan_setup.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"

uint8_t bNumPointsPerScan = 0;

int32_t scanRing[kRingSlots];
uint32_t uiRingWritePos = 0;
uint32_t uiRingReadPos = 0;
std::atomic<uint32_t> uiScansAvailable{0};

namespace {

uint32_t NextSlot(uint32_t pos) { return pos + 1 == kRingSlots ? 0 : pos + 1; }

}  // namespace

void EmptyRing() {
  uiRingReadPos = 0;
  uiRingWritePos = 0;
  uiScansAvailable.store(0);
}

uint32_t RingCapacityInScans() { return bNumPointsPerScan ? kRingSlots / bNumPointsPerScan : 0; }

void RingStore(int32_t rawCount) {
  scanRing[uiRingWritePos] = rawCount;
  uiRingWritePos = NextSlot(uiRingWritePos);
}

// Either array may be null; the one given receives bNumPointsPerScan values
// per scan: volts, or the raw counts as stored.
bool TakeScansFromRing(double* volts, int32_t* counts, uint32_t count, uint32_t* scansTaken,
                       uint32_t* scansLeft, uint8_t* scanRunning) {
  if (!fDevSignedOn) return false;
  *scansTaken = 0;
  if (!fScanRunning.load()) {
    *scanRunning = 0;
    return false;
  }
  if (uiScansAvailable.load() == 0) return true;
  uint32_t taken = 0;
  while (taken < count && uiScansAvailable.load() > 0) {
    for (uint32_t j = 0; j < bNumPointsPerScan; ++j) {
      const int32_t raw = scanRing[uiRingReadPos];
      uiRingReadPos = NextSlot(uiRingReadPos);
      const size_t at = static_cast<size_t>(taken) * bNumPointsPerScan + j;
      if (volts) volts[at] = DecodeScanCount(raw) * 0.001;
      if (counts) counts[at] = raw;
    }
    ++taken;
    uiScansAvailable.fetch_sub(1);
    if (taken > uiNumScansAllowedInSerialBuff_MAX) break;
  }
  *scansLeft = uiScansAvailable.load();
  *scanRunning = 1;
  *scansTaken = taken;
  return true;
}
