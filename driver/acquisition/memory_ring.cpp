#include "acquisition/memory_ring.h"

#include "core/device.h"
#include "link/commands.h"
#include "qx40link.h"

int32_t scanRing[kRingSlots];
uint32_t uiRingWritePos = 0;
uint32_t uiRingReadPos = 0;
std::atomic<uint32_t> uiScansAvailable{0};

namespace {

constexpr uint8_t kLogToFile = 1;
constexpr uint8_t kLogToMemory = 2;
constexpr uint8_t kStopWhenMemoryFull = 4;
constexpr uint8_t kLimitLogFileSize = 8;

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
      if (volts) volts[at] = DecodeCount(raw) * 0.001;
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

extern "C" {

QX40API uint8_t QX40CALL EX_GetScanDataDbl(double* values, uint32_t count, uint32_t* scansTaken,
                                           uint32_t* scansLeft, uint8_t* scanRunning) {
  // A missing place answers 0 and takes no scan out of the ring.
  if (!values || !scansTaken || !scansLeft || !scanRunning) return 0;
  return TakeScansFromRing(values, nullptr, count, scansTaken, scansLeft, scanRunning) ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_GetScanDataInt(int32_t* values, uint32_t count, uint32_t* scansTaken,
                                           uint32_t* scansLeft, uint8_t* scanRunning) {
  if (!values || !scansTaken || !scansLeft || !scanRunning) return 0;
  return TakeScansFromRing(nullptr, values, count, scansTaken, scansLeft, scanRunning) ? 1 : 0;
}

QX40API uint8_t QX40CALL EX_SetDataLogOptions(uint8_t options, uint32_t sizeLimit, uint32_t /*unused*/) {
  if (!EnsureSetupLoaded()) return 0;
  if (options & kLogToFile) {
    fLogToFile.store(1);
    const bool limited = (options & kLimitLogFileSize) && sizeLimit != 0;
    // The limit first, so that the scan data thread never sees the flag
    // with the old limit.
    uiLogFileSizeLimit.store(limited ? sizeLimit : 0);
    fLimitLogFileSize.store(limited ? 1 : 0);
  } else {
    fLogToFile.store(0);
  }
  fLogToMemory.store((options & kLogToMemory) ? 1 : 0);
  fStopWhenMemoryFull.store((options & kStopWhenMemoryFull) ? 1 : 0);
  return 1;
}

QX40API uint8_t QX40CALL EX_GetDataLogOptions(uint32_t* options, uint32_t* sizeLimit, uint32_t /*unused*/) {
  if (!options || !sizeLimit) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *sizeLimit = 0;
  uint32_t bits = 0;
  if (fLogToFile.load()) bits |= kLogToFile;
  if (fLogToMemory.load()) bits |= kLogToMemory;
  if (fStopWhenMemoryFull.load()) bits |= kStopWhenMemoryFull;
  if (fLimitLogFileSize.load()) {
    bits |= kLimitLogFileSize;
    *sizeLimit = uiLogFileSizeLimit.load();
  }
  *options = bits;
  return 1;
}

}  // extern "C"
