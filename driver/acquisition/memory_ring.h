// The memory ring: raw counts of every scan, taken out by the caller in
// volts while the scan runs.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t kRingSlots = 8640;

extern uint8_t bNumPointsPerScan;

extern int32_t scanRing[kRingSlots];
extern uint32_t uiRingWritePos;
extern uint32_t uiRingReadPos;
// Changed only by atomic increments and decrements once a scan runs.
extern std::atomic<uint32_t> uiScansAvailable;

// Positions and count to zero; the slots keep their contents.
void EmptyRing();
// Scans the ring holds before the writer would overtake the reader.
uint32_t RingCapacityInScans();
// A stored scan's record number, before its values.
void RingStartScan(uint64_t record);
// Stores one word's raw count at the write position.
void RingStore(int32_t rawCount);

// The take-out of EX_GetScanDataDbl and EX_GetScanDataInt: while the scan
// runs (scanRunning 1, also when nothing is stored), and after its end
// until the ring is empty (scanRunning 0); false then. The scans stay
// until the next scan start or sign-on.
bool TakeScansFromRing(double* volts, int32_t* counts, uint32_t count, uint32_t* scansTaken,
                       uint32_t* scansLeft, uint8_t* scanRunning);
// The same in volts for a scan begun without a sign-on too, stopping at a
// gap (records not stored while the ring was full); `firstRecord` is the
// record number of the first scan taken.
bool TakeNumberedScans(double* volts, uint32_t count, uint32_t* scansTaken, uint32_t* scansLeft,
                       uint8_t* scanRunning, uint64_t* firstRecord);
// Scans of the current setup (numChannels, 2 more for scan type 2) that fit.
uint32_t RingCapacityOfSetup();
