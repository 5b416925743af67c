// Module loading for the exerciser: the Windows loader's own search order
// (the program's directory first).
#include <windows.h>

#include "platform/exerciser.h"

namespace platform {

ModuleHandle ModuleLoad(const char* fileName) { return LoadLibraryA(fileName); }

void* ModuleSymbol(ModuleHandle module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace platform
