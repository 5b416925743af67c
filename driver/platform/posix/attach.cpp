// Process attach and detach, as the Windows loader signals them to a DLL.
#include "qx40link.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() { DllEntryPoint(nullptr, 1, nullptr); }

__attribute__((destructor)) void LibraryUnloaded() { DllEntryPoint(nullptr, 0, nullptr); }

}  // namespace
