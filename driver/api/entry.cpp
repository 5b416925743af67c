// Process attach and detach.
#include "acquisition/beeper.h"
#include "acquisition/scan_control.h"
#include "acquisition/scan_log.h"
#include "core/config_file.h"
#include "core/device.h"
#include "link/serial_link.h"
#include "qx40link.h"

namespace {

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

// Each folder's own state, lowest first.
void AttachProcess() {
  InitDeviceState();
  InitIniWriteSwitch();
  InitLinkState();
  InitScanLogTexts();
  InitBeeperState();
}

}  // namespace

extern "C" QX40API int32_t QX40CALL DllEntryPoint(void* /*instance*/, uint32_t reason,
                                                  void* /*reserved*/) {
  // Nothing may leave the entry either: the loader calls it.
  try {
    if (reason == kProcessAttach) AttachProcess();
    if (reason == kProcessDetach) StopEverythingAtDetach();
  } catch (...) {
  }
  return 1;
}
