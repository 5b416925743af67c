// The trace log switch and the setup report.
#include "core/device.h"
#include "diagnostics/setup_report.h"
#include "diagnostics/trace_log.h"
#include "qx40link.h"

extern "C" {

QX40API uint8_t QX40CALL EX_DoScanDebug(uint8_t level) {
  if (level == 0)
    CloseTraceLog();
  else
    StartTraceLog();
  return 1;
}

QX40API uint8_t QX40CALL EX_ShowDevSetupInfo_MsgBox() {
  if (!EnsureSetupLoaded()) return 0;
  ShowSetupReport();
  return 1;
}

QX40API uint8_t QX40CALL EX_ShowDevSetupInfo_WriteToFile() {
  if (!EnsureSetupLoaded()) return 0;
  // A report that cannot be created is skipped; the call still succeeds.
  WriteSetupReportFile();
  return 1;
}

}  // extern "C"
