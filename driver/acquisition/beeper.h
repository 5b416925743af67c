// The run-end beeper: a worker started with a scan that sounds a tone at
// intervals once the run has ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

extern std::atomic<uint8_t> fBeepThreadRunning;
extern std::atomic<uint8_t> fStopBeepRequest;
extern std::atomic<uint8_t> fRunEndBeepEnabled;

extern platform::ThreadHandle hScanEndBeepThread_HANDLE;

// Wakes the beep threads' waits (the run has ended, or they must end).
extern platform::WakeHandle hRunEndWake;

// Read by a live beep thread before each tone and pause.
extern std::atomic<uint32_t> uiBeepFrequency;
extern std::atomic<uint32_t> uiBeepDurationMs;
extern std::atomic<uint32_t> uiBeepIntervalSec;
extern std::atomic<uint32_t> uiBeepTotalSec;

// Process attach: the run-end wake.
void InitBeeperState();

// The beeper of later scans: a zero takes the default (440 Hz, 50 ms,
// every 2 s, for 10 s).
void SetRunEndBeepOptions(uint8_t enable, uint32_t frequency, uint32_t duration, uint32_t interval,
                          uint32_t total);
// Silences the beeper at once and disables it for later scans.
void StopRunEndBeep();

// Creates and resumes a beep thread for the scan being started; false when
// the thread cannot be created.
bool StartBeepThread();
// Every beep thread ends at once (at its next tone or pause at the latest);
// the caller does not wait.
void EndBeepThreadsAtOnce();
// Process detach: ends them and waits for each, bounded.
void DetachBeepThreads();
