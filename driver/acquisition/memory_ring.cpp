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

// The record number of each stored scan, at the slot of its first value.
uint64_t ringRecord[kRingSlots];

uint32_t NextSlot(uint32_t pos) { return pos + 1 == kRingSlots ? 0 : pos + 1; }

}  // namespace

void EmptyRing() {
  uiRingReadPos = 0;
  uiRingWritePos = 0;
  uiScansAvailable.store(0);
}

uint32_t RingCapacityInScans() { return bNumPointsPerScan ? kRingSlots / bNumPointsPerScan : 0; }

void RingStartScan(uint64_t record) { ringRecord[uiRingWritePos] = record; }

void RingStore(int32_t rawCount) {
  scanRing[uiRingWritePos] = rawCount;
  uiRingWritePos = NextSlot(uiRingWritePos);
}

namespace {

// Either array may be null; the one given receives bNumPointsPerScan values
// per scan: volts, or the raw counts as stored. With `firstRecord` the
// scans are consecutive records: it stops at a gap.
bool TakeScans(double* volts, int32_t* counts, uint32_t count, uint32_t* scansTaken, uint32_t* scansLeft,
               uint8_t* scanRunning, uint64_t* firstRecord) {
  // Read before the count: once the thread has ended, every scan it stored
  // is in the count.
  const bool running = fScanRunning.load() != 0;
  *scansTaken = 0;
  if (!running && uiScansAvailable.load() == 0) {
    *scanRunning = 0;
    return false;
  }
  uint32_t taken = 0;
  uint64_t next = 0;
  while (taken < count && uiScansAvailable.load() > 0) {
    const uint64_t record = ringRecord[uiRingReadPos];
    if (firstRecord) {
      if (taken == 0) *firstRecord = record;
      else if (record != next) break;
      next = record + 1;
    }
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
  *scanRunning = running ? 1 : 0;
  *scansTaken = taken;
  return true;
}

}  // namespace

bool TakeScansFromRing(double* volts, int32_t* counts, uint32_t count, uint32_t* scansTaken,
                       uint32_t* scansLeft, uint8_t* scanRunning) {
  if (!fDevSignedOn) return false;
  return TakeScans(volts, counts, count, scansTaken, scansLeft, scanRunning, nullptr);
}

bool TakeNumberedScans(double* volts, uint32_t count, uint32_t* scansTaken, uint32_t* scansLeft,
                       uint8_t* scanRunning, uint64_t* firstRecord) {
  return TakeScans(volts, nullptr, count, scansTaken, scansLeft, scanRunning, firstRecord);
}

uint32_t RingCapacityOfSetup() {
  const int points = QX40.numChannels + (QX40.tScan == 2 ? 2 : 0);
  return points > 0 ? kRingSlots / static_cast<uint32_t>(points) : 0;
}
