#include "link/sign_on.h"

#include "core/device.h"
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

// How one attempt ended.
enum class Attempt { Done, Retry, Fail, FailPortOpen };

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

  const IntervalCountResult n = SignOnIntervalCount(QX40.scanInterval);
  programmedIntervalCount = n.count;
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
  const double clockOfTheBlock = SignOnIntervalClock();
  if (!ReadVersion()) return Attempt::Retry;
  // A module met for the first time is programmed for the newer clock. One
  // that counts with the older clock would scan slower than the library
  // believes: it is programmed again, now with its own clock.
  if (ModuleIntervalClock() != clockOfTheBlock) return Attempt::Retry;
  if (QX40.version > kTimerFirmwareAbove) WriteTimerRegisters();
  return Attempt::Done;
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

bool SignOn() {
  QX40.standbyMode = 0;
  QX40.sleepMode = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    switch (SignOnAttempt()) {
      case Attempt::Done:
        return true;
      case Attempt::FailPortOpen:
        return false;
      case Attempt::Fail:
        if (portHandles[currentPortIndex] != platform::kInvalidPort) ClosePort();
        return false;
      case Attempt::Retry:
        ClosePort();
        QX40.standbyMode = 0;
        QX40.sleepMode = 0;
        break;
    }
  }
  return false;
}

bool SignOnOnScanThread() {
  if (LinkAborted()) return false;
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
  ApplySignOnScanInterval();
  if (!SignOn()) return false;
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

bool SignOnWithoutCalibration() {
  if (fDevSignedOn) return true;
  ApplySignOnScanInterval();
  return SignOn();
}

void SavePolledChannel() {
  savedChannel = QX40.channel;
  savedSubChan = QX40.subChan;
}

void RestorePolledChannel() {
  QX40.channel = savedChannel;
  QX40.subChan = savedSubChan;
}
