#include "link/mode_registers.h"

#include "core/device.h"
#include "link/commands.h"
#include "link/serial_link.h"
#include "timing/mode_registers.h"

bool SetAveraging() {
  replyTimeout = ReplyTimeoutNow();
  return SendCommand(kCmdAveraging, AveragingExponent());
}

bool WriteModeRegisters() {
  if (!SendCommand(kCmdModeRegisters, 0)) return false;
  if (!ReceiveBytes(1, replyTimeout, &replyByte) || replyByte != kCmdModeRegisters) return false;
  ComputeModeRegisters();
  if (!SendCommand(QX40.modeRegHi, QX40.modeRegMid)) return false;
  if (!SendCommand(QX40.modeRegLo, 0)) return false;
  return ReceiveModeEcho(replyTimeout);
}

bool ReceiveModeEcho(int32_t timeout) {
  return ReceiveBytes(3, timeout, replyBuffer) && ModeEchoMatches(replyBuffer);
}

void ApplySignOnScanInterval() {
  const ScanTiming timing = ComputeScanTiming();
  if (timing.averageHalved) SetAveraging();
  QX40.scanInterval = IntervalToProgram(timing);
}
