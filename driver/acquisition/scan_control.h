// Scan start and stop, as the rest of the library sees them.
#pragma once

// Signs on when needed (without marking the library signed on),
// calibrates, sends the averaging, opens the scan log and starts the
// module and the scan data thread.
bool StartScan();
// Asks the scan data thread to end, waits for it, stops the module and
// reselects the polled channel (signing on again when that fails).
bool EndScan();
// Ends a running scan before the device is reprogrammed: through EndScan
// when it can, else by force (the scan thread, both logs and the beep
// thread). Always true.
bool StopScanAndFiles();
// Process detach: every worker stopped, the port and both logs closed,
// nothing sent to the module.
void StopEverythingAtDetach();
