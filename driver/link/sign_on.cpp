#include "link/sign_on.h"

#include <algorithm>

#include "core/device.h"
#include "core/module.h"
#include "link/commands.h"
#include "link/serial_link.h"
#include "link/mode_registers.h"
#include "timing/mode_registers.h"
#include "timing/scan_interval.h"

int16_t savedChannel = 0;
int16_t savedSubChan = 0;

namespace {

constexpr int kAttempts = 4;
constexpr int kWakeUpCycles = 10;
constexpr int32_t kWakeUpListenTicks = 10;
constexpr uint8_t kWakeUpReply = 3;
constexpr int32_t kFirstBaud = 300;
constexpr int32_t kBaudChangeByte = 136;
constexpr int32_t kSignOnReplyTimeout = 1000;
constexpr int32_t kPauseAfterWakeUp = 5;
constexpr int32_t kPauseBeforeBaudIndex = 2;
constexpr int32_t kPauseAfterReopen = 5;
constexpr int32_t kPauseBeforeVersion = 4;
constexpr int kTimerFirmwareAbove = 100;
constexpr int32_t kCalibrationTimeout = 2000;
constexpr int32_t kSystemOffsetCode = 112;    // channel 7, sub-channel 0
constexpr int32_t kSystemFullScaleCode = 96;  // channel 6, sub-channel 0
// A module that may be streaming has fallen quiet after this long without
// a byte; one that never does is given up on after the limit.
constexpr int64_t kStreamQuietMs = 150;
constexpr int64_t kStreamDrainLimitMs = 2000;

// How one attempt ended. ClockRepeat: the module counts its interval with
// another clock than the block was encoded for.
enum class Attempt { Done, Retry, ClockRepeat, Fail, FailPortOpen };

// The interval count the last setup block sent.
int64_t sentIntervalCount = 0;

// Zero bytes until the module answers 3.
bool WakeUp() {
  for (int cycle = 0; cycle < kWakeUpCycles && !LinkAborted(); ++cycle) {
    WriteByte(0);
    const int32_t deadline = TickClock() + kWakeUpListenTicks;
    while (TickClock() < deadline && !LinkAborted()) {
      uint8_t byte;
      if (!ReadByte(&byte)) {
        WaitForInput(ClockAtTick(deadline));
        continue;
      }
      if (byte == kWakeUpReply) return true;
    }
  }
  return false;
}

// A reply where the module must stay silent.
bool AnswersWithin(int32_t timeout) { return ReceiveBytes(1, timeout, &replyByte); }

bool SendFrames(const int32_t (*frames)[2], int count) {
  for (int i = 0; i < count; ++i)
    if (!SendCommand(frames[i][0], frames[i][1])) return false;
  return true;
}

// The setup block: mode registers, averaging and filter, then (after the
// module's echo) the interval count and the six channel codes.
Attempt SendSetupBlock() {
  ComputeModeRegisters();
  const int32_t modeFrames[4][2] = {{QX40.modeRegHi, QX40.modeRegMid},
                                    {QX40.modeRegLo, 0},
                                    {static_cast<int32_t>(QX40.average & 0xFF), QX40.filter},
                                    {0, 0}};
  if (!SendFrames(modeFrames, 4)) return Attempt::FailPortOpen;
  if (!ReceiveModeEcho(kSignOnReplyTimeout)) return Attempt::Retry;

  const IntervalCountResult n = IntervalCountToSend(QX40.scanInterval);
  sentIntervalCount = n.count;
  const int32_t setupFrames[5][2] = {{n.lo, n.mid},
                                     {n.hi, QX40.chan[0]},
                                     {QX40.chan[1], QX40.chan[2]},
                                     {QX40.chan[3], QX40.chan[4]},
                                     {QX40.chan[5], 0}};
  if (!SendFrames(setupFrames, 5)) return Attempt::FailPortOpen;
  return Attempt::Done;
}

Attempt SignOnAttempt() {
  if (QX40.comPort < 0 || QX40.comPort >= kPortSlots) return Attempt::Fail;
  currentPortIndex = QX40.comPort;
  if (!OpenPort(kFirstBaud)) return Attempt::Fail;
  if (!WakeUp()) return Attempt::Fail;

  WaitTicks(kPauseAfterWakeUp);
  if (AnswersWithin(kSignOnReplyTimeout)) return Attempt::Retry;
  WriteByte(kBaudChangeByte);
  if (AnswersWithin(kSignOnReplyTimeout)) return Attempt::Retry;

  WaitTicks(kPauseBeforeBaudIndex);
  WriteByte(QX40.baud);
  if (!AnswersWithin(kSignOnReplyTimeout)) return Attempt::Fail;
  if (replyByte != QX40.baud) return Attempt::Retry;

  if (QX40.baud < 0 || QX40.baud >= kBaudCount || !OpenPort(baudTable[QX40.baud])) return Attempt::Fail;
  WaitTicks(kPauseAfterReopen);
  WriteByte(0);

  const Attempt setup = SendSetupBlock();
  if (setup != Attempt::Done) return setup;

  WaitTicks(kPauseBeforeVersion);
  DrainInput();
  const bool newerClockInTheBlock = CountsWithNewerClock();
  if (!ReadVersion()) return Attempt::Retry;
  // A module met for the first time is programmed for the newer clock. One
  // that counts with the older clock would scan slower than the library
  // believes: it is programmed again, now with its own clock.
  if (CountsWithNewerClock() != newerClockInTheBlock) return Attempt::ClockRepeat;
  if (QX40.version > kTimerFirmwareAbove) WriteTimerRegisters();
  return Attempt::Done;
}

// What the block programmed is what the module now runs.
void RecordSignOn() {
  ModuleRecord& m = QX40Module;
  m.programmed = true;
  m.comPort = QX40.comPort;
  m.baud = QX40.baud;
  RecordModeRegisters();
  m.average = 0;  // until the averaging command
  m.filter = static_cast<int16_t>(QX40.filter & 0xFF);
  for (int i = 0; i < 6; ++i) m.chan[i] = static_cast<int16_t>(QX40.chan[i] & 0xFF);
  m.numChannels = QX40.numChannels;
  m.intervalCount = sentIntervalCount;
  m.intervalClock = CountingClock();
  m.scanning = false;
}

// A module whose end of scan was not acknowledged may still be streaming:
// it is told to end, and the line drained until it falls quiet, before the
// wake-up begins.
void EndAModuleThatMayStream() {
  if (!QX40Module.scanning || portHandles[currentPortIndex] == platform::kInvalidPort) return;
  SendCommand(kCmdEndScan, 0);
  const int64_t limit = ClockUnits() + kStreamDrainLimitMs;
  int64_t quietFrom = ClockUnits();
  while (ClockUnits() < limit && !LinkAborted()) {
    if (DrainInput()) quietFrom = ClockUnits();
    if (ClockUnits() - quietFrom >= kStreamQuietMs) return;
    WaitForInput(std::min(limit, quietFrom + kStreamQuietMs));
  }
}

bool SignOnDialogue(bool planTheInterval) {
  QX40.standbyMode = 0;
  QX40.sleepMode = 0;
  EndAModuleThatMayStream();
  // Another port may lead to another module, of other firmware.
  if (QX40Module.versionKnown && QX40Module.comPort != QX40.comPort) ForgetModule();
  if (planTheInterval) ApplySignOnScanInterval();
  // The clock's repeat comes once per module and is none of the attempts.
  bool clockRepeated = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const Attempt outcome = SignOnAttempt();
    switch (outcome) {
      case Attempt::Done:
        RecordSignOn();
        return true;
      case Attempt::FailPortOpen:
        ForgetModule();
        return false;
      case Attempt::Fail:
        if (portHandles[currentPortIndex] != platform::kInvalidPort) ClosePort();
        ForgetModule();
        return false;
      case Attempt::ClockRepeat:
      case Attempt::Retry:
        ClosePort();
        QX40.standbyMode = 0;
        QX40.sleepMode = 0;
        if (outcome == Attempt::ClockRepeat && !clockRepeated) {
          clockRepeated = true;
          --attempt;
          if (planTheInterval) ApplySignOnScanInterval();
        }
        break;
    }
  }
  ForgetModule();
  return false;
}

bool SystemCalibrationStep(int32_t code) {
  return ExchangeCalibration(code, code == kCmdCalibrateOffset ? kSystemOffsetCode : kSystemFullScaleCode,
                             kCalibrationTimeout);
}

bool CalibrateAtCallersGain(int16_t savedGain) {
  if (savedGain == QX40.gain) return true;
  QX40.gain = savedGain;
  return WriteModeRegisters() && SystemCalibrationStep(kCmdCalibrateOffset);
}

}  // namespace

bool SignOn() { return SignOnDialogue(false); }

bool SignOnWithPlannedInterval() { return SignOnDialogue(true); }

bool ModuleReadyForConversions() {
  const ModuleRecord& m = QX40Module;
  return m.programmed && !m.scanning && m.comPort == QX40.comPort && m.baud == QX40.baud &&
         m.filter == (QX40.filter & 0xFF);
}

bool ModuleReadyForScans() {
  if (!ModuleReadyForConversions()) return false;
  for (int i = 0; i < 6; ++i)
    if (QX40Module.chan[i] != (QX40.chan[i] & 0xFF)) return false;
  if (QX40Module.intervalClock != CountingClock()) return false;
  const IntervalPlan plan = PlanScanInterval();
  if (QX40Module.intervalCount == plan.count.count) return true;
  // Without a chosen interval the module's still serves while the setup
  // needs no longer: the sign-on's normalised rate, or a faster setup,
  // lowers the minimal, and a new sign-on would only shave it.
  return intervalChoice == IntervalChoice::Minimal && ModuleInterval() >= plan.limits.minimal * (1 - 1e-12);
}

bool SignOnOnScanThread() {
  if (LinkAborted()) return false;
  // After a record time-out the module has fallen silent: there is no
  // stream to end before the wake-up.
  QX40Module.scanning = false;
  const bool signedOn = SignOn();
  if (!LinkAborted()) return signedOn;
  // Cut short by an immediate stop: the next call's end command goes out at
  // the working rate, and the module, left somewhere in the dialogue, is
  // signed on afresh by the next call that needs it.
  fDevSignedOn = false;
  if (QX40.baud >= 0 && QX40.baud < kBaudCount) OpenPort(baudTable[QX40.baud]);
  return false;
}

bool RunSystemCalibration() {
  const int16_t savedGain = QX40.gain;
  // Offset and full scale at gain 1, then the offset again at the caller's
  // gain. A failure on the way still gives the caller's gain back.
  bool ok = true;
  if (QX40.gain != 1) {
    QX40.gain = 1;
    ok = WriteModeRegisters();
  }
  ok = ok && SystemCalibrationStep(kCmdCalibrateOffset) && SystemCalibrationStep(kCmdCalibrateFullScale) &&
       CalibrateAtCallersGain(savedGain);
  QX40.gain = savedGain;
  return ok;
}

bool SignOnAndCalibrate() {
  if (!SignOnWithPlannedInterval()) return false;
  RunSystemCalibration();
  ReadVersion();
  SetAveraging();
  return true;
}

bool SignOnSession() {
  if (!EnsureSetupLoaded()) return false;
  SavePolledChannel();
  if (!SignOnAndCalibrate()) return false;
  fDevSignedOn = true;
  return true;
}

bool SignOnIfNeeded() { return fDevSignedOn || SignOnSession(); }

bool SignOnWithoutCalibration() { return fDevSignedOn || SignOnWithPlannedInterval(); }

void SavePolledChannel() {
  savedChannel = QX40.channel;
  savedSubChan = QX40.subChan;
}

void RestorePolledChannel() {
  QX40.channel = savedChannel;
  QX40.subChan = savedSubChan;
}
