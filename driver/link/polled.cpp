// Polled operations: one request at a time, with one new sign-on and one
// repetition after a failed exchange.
#include "core/device.h"
#include "link/commands.h"
#include "link/sign_on.h"
#include "platform/platform.h"
#include "qx40link.h"
#include "timing/scan_interval.h"

namespace {

constexpr int64_t kPauseBeforeConversion = 500;  // ms

enum class Retry { Ok, SignOnFailed, SecondFailed };

template <class Exchange>
Retry ExchangeWithRetry(Exchange exchange) {
  if (exchange()) return Retry::Ok;
  if (!EX_InitDev()) return Retry::SignOnFailed;
  return exchange() ? Retry::Ok : Retry::SecondFailed;
}

bool SignOnIfNeeded() { return fDevSignedOn || EX_InitDev(); }

// Digital output and input: a failed new sign-on leaves the signed-on
// state alone, a second failed exchange clears it.
template <class Exchange>
bool DigitalExchange(Exchange exchange) {
  // A reply would land in the scan stream, which only the scan data
  // thread reads.
  if (fScanRunning.load()) return false;
  if (!SignOnIfNeeded()) return false;
  const Retry outcome = ExchangeWithRetry(exchange);
  if (outcome == Retry::SecondFailed) fDevSignedOn = false;
  return outcome == Retry::Ok;
}

bool SelectAndRead() {
  if (ExchangeWithRetry(SelectChannel) != Retry::Ok) return false;
  platform::SleepMs(kPauseBeforeConversion);
  return ExchangeWithRetry(ReadConversion) == Retry::Ok;
}

void RestorePolledChannel() {
  QX40.channel = savedChannel;
  QX40.subChan = savedSubChan;
}

template <class Calibration>
uint8_t CalibrationExport(Calibration calibrate) {
  if (fScanRunning.load()) {
    ForceStopScanThread();
  } else {
    if (!EnsureSetupLoaded()) return 0;
    if (!fDevSignedOn) {
      ApplyMinimalScanInterval();
      if (!SignOn()) return 0;
    }
  }
  savedChannel = QX40.channel;
  savedSubChan = QX40.subChan;
  const bool calibrated = calibrate();
  RestorePolledChannel();
  if (!calibrated) return 0;
  const Retry outcome = ExchangeWithRetry(SelectChannel);
  if (outcome != Retry::Ok) fDevSignedOn = false;
  return outcome == Retry::SignOnFailed ? 0 : 1;
}

}  // namespace

extern "C" {

QX40API uint8_t QX40CALL EX_SendDigout(uint8_t value) {
  return DigitalExchange([value] { return SendDigout(value); });
}

QX40API uint8_t QX40CALL EX_GetDigin(uint8_t* input) {
  // No place for the byte: nothing is asked of the module.
  if (!input) return 0;
  if (!DigitalExchange(ReadDigin)) return 0;
  *input = static_cast<uint8_t>(QX40.lastDigInp);
  return 1;
}

QX40API uint8_t QX40CALL EX_GetOneConversion(double* millivolts) {
  if (!millivolts) return 0;
  if (fScanRunning.load()) return 0;
  if (!SignOnIfNeeded()) return 0;
  if (!SelectAndRead()) {
    fDevSignedOn = false;
    return 0;
  }
  *millivolts = QX40.voltage;
  return 1;
}

QX40API uint8_t QX40CALL EX_SetPolledModeChan(uint8_t channel, uint8_t subChan) {
  if (!EnsureSetupLoaded()) return 0;
  if (fScanRunning.load()) return 0;
  if (!SignOnIfNeeded()) return 0;
  const int16_t oldChannel = QX40.channel;
  const int16_t oldSubChan = QX40.subChan;
  QX40.channel = channel > 7 ? 7 : channel;
  QX40.subChan = subChan > 15 ? 15 : subChan;
  if (ExchangeWithRetry(SelectChannel) == Retry::Ok) return 1;
  QX40.channel = oldChannel;
  QX40.subChan = oldSubChan;
  fDevSignedOn = false;
  return 0;
}

QX40API uint8_t QX40CALL EX_GetPolledModeChan(uint8_t* channel, uint8_t* subChan) {
  if (!channel || !subChan) return 0;
  if (!EnsureSetupLoaded()) return 0;
  *channel = static_cast<uint8_t>(QX40.channel);
  *subChan = static_cast<uint8_t>(QX40.subChan);
  return 1;
}

QX40API uint8_t QX40CALL EX_SystemCalibration() { return CalibrationExport(RunSystemCalibration); }

QX40API uint8_t QX40CALL EX_FullScaleCalibration() { return CalibrationExport(CalibrateFullScale); }

QX40API uint8_t QX40CALL EX_OffsetCalibration() { return CalibrationExport(CalibrateOffset); }

}  // extern "C"
