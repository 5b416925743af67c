// The scan data thread: the only reader of the port while a scan runs.
#pragma once

#include <cstdint>

extern double subcycleCount;
// Bytes of the record the thread was receiving when it was stopped at once;
// 0 at a record boundary. Read once the thread has been joined.
extern uint32_t recordBytesReceived;

uint32_t ThreadFunc_GetScanData(void* parameter);

// Whole records waiting in the receive queue, or kQueueOverflow.
constexpr uint32_t kQueueOverflow = 0xFFFFFFFF;
uint32_t CountWaitingScans();
// Receives one record, waiting for its bytes until `deadline`; checks its
// start byte. A record that does not complete in time signs on afresh.
bool ReceiveScanRecord(int64_t deadline);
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
