// The run-end beeper: a worker started with a scan that sounds a tone at
// intervals once the run has ended.
#pragma once

// Creates and resumes a beep thread for the scan being started; false when
// the thread cannot be created.
bool StartBeepThread();
// Every beep thread ends at once (at its next tone or pause at the latest);
// the caller does not wait.
void EndBeepThreadsAtOnce();
// Process detach: ends them and waits for each, bounded.
void DetachBeepThreads();
