// Standby (a bit of the mode registers) and sleep (a command of its own).
// Both leave the library not signed on, so the next operation that needs
// the module signs on again, and every sign-on wakes it.
#pragma once

#include <cstdint>

// The module's answer is not reported: without a port the request fails
// on the line and the call still succeeds.
void RequestStandby(uint8_t enter);
// The flag reaches only sleepMode: the sleep command goes out either way.
void RequestSleep(uint8_t enter);
