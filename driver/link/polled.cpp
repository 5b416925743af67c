#include "link/polled.h"

#include "core/device.h"
#include "core/module.h"
#include "link/commands.h"
#include "link/mode_registers.h"
#include "link/sign_on.h"
#include "platform/platform.h"

namespace {

constexpr int64_t kPauseBeforeConversion = 500;  // ms

enum class Retry { Ok, SignOnFailed, SecondFailed };

template <class Exchange>
Retry ExchangeWithRetry(Exchange exchange) {
  if (exchange()) return Retry::Ok;
  if (!SignOnSession()) return Retry::SignOnFailed;
  return exchange() ? Retry::Ok : Retry::SecondFailed;
}

template <class Exchange>
bool DigitalExchange(Exchange exchange) {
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

// The least that makes the module convert as the caller's setup says: the
// mode registers and the averaging command as far as they differ, a new
// sign-on where they cannot do it (or fail).
bool BringModuleUpForConversion() {
  if (ModuleReadyForConversions() && (!ModuleRegistersDiffer() || WriteModeRegisters()) &&
      (!ModuleAveragingDiffers() || SetAveraging()))
    return true;
  return SignOnSession();
}

}  // namespace

bool PolledSendDigout(uint8_t value) {
  return DigitalExchange([value] { return SendDigout(value); });
}

bool PolledReadDigin() { return DigitalExchange(ReadDigin); }

bool PolledConversion() {
  if (!SignOnIfNeeded()) return false;
  if (BringModuleUpForConversion() && SelectAndRead()) return true;
  fDevSignedOn = false;
  return false;
}

bool PolledSelectChannel(uint8_t channel, uint8_t subChan) {
  if (!SignOnIfNeeded()) return false;
  const int16_t oldChannel = QX40.channel;
  const int16_t oldSubChan = QX40.subChan;
  QX40.channel = channel > 7 ? 7 : channel;
  QX40.subChan = subChan > 15 ? 15 : subChan;
  if (ExchangeWithRetry(SelectChannel) == Retry::Ok) return true;
  QX40.channel = oldChannel;
  QX40.subChan = oldSubChan;
  fDevSignedOn = false;
  return false;
}

bool PolledCalibration(Calibration calibrate, bool signOnFirst, bool writesRegisters) {
  if (signOnFirst && !(EnsureSetupLoaded() && SignOnWithoutCalibration())) return false;
  // The calibration runs at the caller's mode registers; one that writes
  // them itself needs nothing before it.
  if (!QX40Module.programmed && !SignOnWithPlannedInterval()) return false;
  if (!writesRegisters && ModuleRegistersDiffer() && !WriteModeRegisters()) return false;
  SavePolledChannel();
  const bool calibrated = calibrate();
  RestorePolledChannel();
  if (!calibrated) return false;
  const Retry outcome = ExchangeWithRetry(SelectChannel);
  if (outcome != Retry::Ok) fDevSignedOn = false;
  return outcome != Retry::SignOnFailed;
}
