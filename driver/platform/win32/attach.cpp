// The loader's entry into the DLL. The library's own entry is the exported
// DllEntryPoint (callers that load the library by hand may call it too);
// the loader's reason codes are the ones it expects, so they pass through.
#include <windows.h>

#include "qx40link.h"

static_assert(DLL_PROCESS_DETACH == 0 && DLL_PROCESS_ATTACH == 1 && DLL_THREAD_ATTACH == 2 &&
                  DLL_THREAD_DETACH == 3,
              "DllEntryPoint takes the loader's reason codes as they are");

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return DllEntryPoint(instance, reason, reserved);
}
