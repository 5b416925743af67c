// The trace log switch and the setup report.
#include "api/boundary.h"
#include "core/device.h"
#include "diagnostics/setup_report.h"
#include "diagnostics/trace_log.h"
#include "qx40link.h"

extern "C" {

QX40API uint8_t QX40CALL EX_DoScanDebug(uint8_t level) {
  return AtTheBoundary([&] {
    if (level == 0)
      CloseTraceLog();
    else
      StartTraceLog();
    return true;
  });
}

QX40API uint8_t QX40CALL EX_ShowDevSetupInfo_MsgBox() {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    ShowSetupReport();
    return true;
  });
}

QX40API uint8_t QX40CALL EX_ShowDevSetupInfo_WriteToFile() {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    // A report that cannot be created is skipped; the call still succeeds.
    WriteSetupReportFile();
    return true;
  });
}

}  // extern "C"
