// Shared by the Win32 platform sources only.
#pragma once

namespace platform::win32 {

// Looks at the calling thread's message queue without removing anything, so
// that Windows does not take a caller's windows for hung while it waits.
void LookAtMessages();

}  // namespace platform::win32
