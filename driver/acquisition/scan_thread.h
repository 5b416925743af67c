// The scan data thread: the only reader of the port while a scan runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Shared with the caller's threads, so read and written atomically.
extern std::atomic<uint8_t> fScanRunning;
extern std::atomic<uint8_t> fScanDataThread_EXIT_NOW_FLAG;

extern platform::ThreadHandle hScanDataThread;

// The record being received, and nothing more.
constexpr size_t kScanRxBufferSize = 8648;
extern uint8_t scanRxBuffer[kScanRxBufferSize];
extern int32_t scanRxLen;

extern uint32_t uiNumScansAllowedInSerialBuff_MAX;

extern double subcycleCount;
// Bytes of the record the thread was receiving when it ended (at an exit
// request, at its run length or stopped at once); 0 at a record boundary.
// Read once the thread has been joined: the end's drain takes the rest.
extern uint32_t recordBytesReceived;

uint32_t ThreadFunc_GetScanData(void* parameter);

void TakeSample();
void DropRxBytes(int32_t n);

// The immediate stop: the thread obeys the abort request before its next
// write and leaves without its closing step, so no lock stays held across
// the stop. At process detach the join is bounded.
void AbortScanThread(bool atDetach);
// The immediate stop of a running scan; nothing when none runs.
void ForceStopScanThread();
// Joins a scan data thread that has ended (or is ending) by itself.
void ReleaseScanThread();
