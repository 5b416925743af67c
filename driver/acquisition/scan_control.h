// Scan start and stop, as the rest of the library sees them.
#pragma once

#include <cstdint>

// Signs on when needed (without marking the library signed on),
// calibrates, sends the averaging, opens the scan log and starts the
// module and the scan data thread.
bool StartScan();
// Asks the scan data thread to end, waits for it, stops the module and
// reselects the polled channel (signing on again when that fails). The
// end counts only when the module acknowledged it: the records it drains
// are whole, followed by one 138 and quiet; after a failed end the library
// is not signed on and the next sign-on stops the module first.
bool EndScan();
// The scan of a module left streaming (its thread ended by itself or was
// discarded) is ended before anything else is asked of it.
void EndLeftoverScan();
// Whole records the last acknowledged end of scan drained from the line.
uint32_t DrainedRecordCount();
// Ends a running scan before the device is reprogrammed: through EndScan
// when it can, else by force (the scan thread, both logs and the beep
// thread). Always true.
bool StopScanAndFiles();
// Process detach: every worker stopped, the port and both logs closed,
// nothing sent to the module.
void StopEverythingAtDetach();
