// Shared by the Win32 platform sources only.
#pragma once

#include <windows.h>

#include "platform/platform.h"

namespace platform::win32 {

// Looks at the calling thread's message queue without removing anything, so
// that Windows does not take a caller's windows for hung while it waits.
void LookAtMessages();

// Sleeps `ms` milliseconds or until `wake` (which may be null) is signalled;
// true when the signal ended the sleep.
bool WakeWaitStep(WakeHandle wake, DWORD ms);

}  // namespace platform::win32
