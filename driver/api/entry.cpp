// Process attach and detach.
#include "acquisition/scan_control.h"
#include "core/device.h"
#include "qx40link.h"

namespace {

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

}  // namespace

extern "C" QX40API int32_t QX40CALL DllEntryPoint(void* /*instance*/, uint32_t reason,
                                                  void* /*reserved*/) {
  // Nothing may leave the entry either: the loader calls it.
  try {
    if (reason == kProcessAttach) InitProcessState();
    if (reason == kProcessDetach) StopEverythingAtDetach();
  } catch (...) {
  }
  return 1;
}
