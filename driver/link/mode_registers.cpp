/*
 * Carries the setup's mode registers and averaging count to the module and updates QX40Module once
 * an exchange succeeds. A failed exchange forgets the module, so the two Differ functions compare
 * against values that were really sent.
 */
#include "link/mode_registers.h"

#include "core/device.h"
#include "core/module.h"
#include "link/commands.h"
#include "link/serial_link.h"
#include "timing/mode_registers.h"

bool SetAveraging() {
  replyTimeout = ReplyTimeoutNow();
  if (!SendCommand(kCmdAveraging, AveragingExponent())) {
    ForgetModule();
    return false;
  }
  // No reply is read here: a completed send is enough for the record, provided the module has been
  // programmed.
  if (QX40Module.programmed) QX40Module.average = QX40.average;
  return true;
}

namespace {

bool ModeExchange() {
  if (!SendCommand(kCmdModeRegisters, 0)) return false;
  if (!ReceiveBytes(1, replyTimeout, &replyByte) || replyByte != kCmdModeRegisters) return false;
  ComputeModeRegisters();
  // The registers travel as two ordinary frames, to each of which SendCommand adds its sum byte:
  // hi, mid, sum, then lo, 0, sum.
  if (!SendCommand(QX40.modeRegHi, QX40.modeRegMid)) return false;
  if (!SendCommand(QX40.modeRegLo, 0)) return false;
  return ReceiveModeEcho(replyTimeout);
}

}  // namespace

void RecordModeRegisters() {
  QX40Module.modeRegLo = QX40.modeRegLo;
  QX40Module.modeRegMid = QX40.modeRegMid;
  QX40Module.modeRegHi = QX40.modeRegHi;
}

bool WriteModeRegisters() {
  if (!ModeExchange()) {
    ForgetModule();
    return false;
  }
  RecordModeRegisters();
  return true;
}

bool ModuleRegistersDiffer() {
  const ModeRegisterBytes wanted = ModeRegistersOfSetup();
  return wanted.lo != QX40Module.modeRegLo || wanted.mid != QX40Module.modeRegMid ||
         wanted.hi != QX40Module.modeRegHi;
}

bool ModuleAveragingDiffers() { return QX40Module.average != QX40.average; }

bool ReceiveModeEcho(int32_t timeout) {
  return ReceiveBytes(3, timeout, replyBuffer) && ModeEchoMatches(replyBuffer);
}

void ApplySignOnScanInterval() {
  // The lower averaging count reaches the module with the averaging
  // command after the sign-on.
  const IntervalPlan plan = PlanScanInterval();
  // The count is only lowered: a plan of 4 turns 16 into 4 but leaves 2 alone.
  if (plan.average < QX40.average) QX40.average = plan.average;
  QX40.scanInterval = plan.count.applied;
}
