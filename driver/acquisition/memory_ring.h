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
// Stores one word's raw count at the write position.
void RingStore(int32_t rawCount);

bool TakeScansFromRing(double* volts, int32_t* counts, uint32_t count, uint32_t* scansTaken,
                       uint32_t* scansLeft, uint8_t* scanRunning);
