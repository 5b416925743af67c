// Scan start and stop, as the rest of the library sees them.
#pragma once

// Ends a running scan before the device is reprogrammed: through
// EX_EndScan when it can, else by force (the scan thread, both logs and
// the beep thread). Always true.
bool StopScanAndFiles();
