// The run-end beeper: a worker started with a scan that sounds a tone at
// intervals once the run has ended.
#pragma once

#include <cstdint>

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
