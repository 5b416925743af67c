#include "link/commands.h"

#include "core/device.h"
#include "core/module.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "timing/counts.h"

namespace {

constexpr int64_t kFlowControlTimeout = 5000;
constexpr int32_t kSleepAnswerPause = 500;
constexpr int32_t kDiginOperand = 76;
constexpr uint8_t kSleepAnswer = 128;

// Sends a command whose reply begins with the code itself and takes the
// reply's second byte.
bool ReadEchoedByte(int32_t code, int32_t operand, uint8_t* value) {
  if (!SendCommand(code, operand) || !ReceiveBytes(2, replyTimeout, replyBuffer) || replyBuffer[0] != code) {
    ForgetModule();
    return false;
  }
  *value = replyBuffer[1];
  return true;
}

bool Calibrate(int32_t code) {
  return ExchangeCalibration(code, SelectCode(), 2 * replyTimeout) && replyBuffer[0] == code;
}

}  // namespace

int32_t SelectCode() { return QX40.channel * 16 + QX40.subChan; }

bool SendCommand(int32_t code, int32_t operand) {
  const int64_t deadline = ClockUnits() + kFlowControlTimeout;
  RefreshPortStatus();
  // Wait for room for a whole frame in the transmit queue; send anyway
  // once the time is spent.
  while (ClockUnits() < deadline && portStatus.cbOutQue > QX40.TXQUEUESIZE - 3 && !LinkAborted()) {
    platform::SleepMs(1);
    RefreshPortStatus();
  }
  if (!WriteByte(code)) return false;
  if (!WriteByte(operand)) return false;
  return WriteByte((code + operand) % 256);
}

bool SelectChannel() { return SendCommand(kCmdSelectChannel, SelectCode()); }

bool SendDigout(int32_t value) { return SendCommand(kCmdDigout, value); }

bool ReadDigin() {
  uint8_t input;
  if (!ReadEchoedByte(kCmdReadDigin, kDiginOperand, &input)) return false;
  QX40.lastDigInp = input;
  return true;
}

bool ReadVersion() {
  uint8_t version;
  if (!ReadEchoedByte(kCmdReadVersion, 0, &version)) return false;
  QX40.version = version;
  QX40Module.version = version;
  QX40Module.versionKnown = true;
  return true;
}

namespace {

bool ConversionFailed(int32_t cause) {
  QX40.errorType = cause;
  ForgetModule();
  return false;
}

}  // namespace

// The words come in the module's width and are read with its polarity.
bool ReadConversion() {
  DrainInput();
  if (!SendCommand(kCmdReadConversion, 0)) {
    ForgetModule();
    return false;
  }
  // No echo at all is conversion data missing; a wrong one is recorded
  // itself.
  if (!ReceiveBytes(1, replyTimeout, &replyByte)) return ConversionFailed(1);
  if (replyByte != kCmdReadConversion) return ConversionFailed(replyByte);
  const int16_t wordCnt = ModuleWordCnt();
  if (!ReceiveBytes(wordCnt, replyTimeout, replyBuffer)) return ConversionFailed(1);
  QX40.rawCount = AssembleRawCount(replyBuffer, wordCnt);
  QX40.voltage = DecodeCount(QX40.rawCount, wordCnt, ModuleBiPolar());
  return true;
}

bool ExchangeCalibration(int32_t code, int32_t operand, int32_t timeout) {
  if (SendCommand(code, operand) && ReceiveBytes(ModuleWordCnt() + 1, timeout, replyBuffer)) return true;
  ForgetModule();
  return false;
}

bool CalibrateOffset() { return Calibrate(kCmdCalibrateOffset); }

bool CalibrateFullScale() { return Calibrate(kCmdCalibrateFullScale); }

bool SendSleep() {
  SendCommand(kCmdSleep, 0);
  BusyWait(kSleepAnswerPause);
  return DrainInput() && replyByte == kSleepAnswer;
}

bool WriteTimerRegisters() {
  WriteRegisterControl(0, QX40.auxWord);
  WriteRegisterControl(1, QX40.auxWord);
  return WriteRegisterControl(2, 1);
}

bool WriteRegisterControl(int n, int32_t value) {
  // 8254-style control word: counter n, low then high byte, mode 2 for
  // counter 0 and mode 1 for the others, binary count.
  const int32_t control = 64 * n + 48 + (n == 0 ? 4 : 2);
  SendCommand(kCmdSelectChannel, SelectCode() | 0x87);
  SendCommand(kCmdTimerData, control);
  return WriteRegisterWord(n, value);
}

bool WriteRegisterWord(int n, int32_t value) {
  const int32_t high = value / 256;
  const int32_t low = value - 256 * high;
  SendCommand(kCmdSelectChannel, SelectCode() | 0x84 | n);
  SendCommand(kCmdTimerData, low);
  return SendCommand(kCmdTimerData, high);
}
