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

// True when `wake` (which may be null) has been signalled; consumes it.
bool WakeTaken(WakeHandle wake);

// Around a port read that waits for input: a signal of `wake` (which may be
// null) meanwhile cancels the read.
void WakeReaderBegin(WakeHandle wake);
void WakeReaderEnd(WakeHandle wake);

}  // namespace platform::win32
