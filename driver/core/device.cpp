/*
 * Owns the setup record and fills it with defaults on demand. EnsureSetupLoaded loads them only
 * while fConfigPending is set, and LoadDefaultSetup clears that flag, so the next call does not
 * overwrite later changes. numChannels is derived from the channel codes, so changing a code calls
 * for ComputeChannelCount again.
 */
#include "core/device.h"

#include "core/log_options.h"
#include "core/version.h"

QX40Record QX40;

const int32_t baudTable[kBaudCount] = {9600, 4800, 2400, 1200, 600, 300};
const char kLibraryVersion[] = QX40LINK_VERSION_TEXT;

bool fConfigPending = true;
bool fDevSignedOn = false;

int32_t replyTimeout = 0;

IntervalChoice intervalChoice = IntervalChoice::Minimal;
double chosenScanInterval = 0;

int32_t WorkingBaudRate() { return QX40.baud >= 0 && QX40.baud < kBaudCount ? baudTable[QX40.baud] : 300; }

bool EnsureSetupLoaded() {
  if (!fConfigPending) return true;
  return LoadDefaultSetup();
}

// comPort is not among the fields reset, so a port chosen earlier survives.
bool LoadDefaultSetup() {
  QX40.TXQUEUESIZE = 16;
  QX40.RXQUEUESIZE = 32000;
  QX40.baud = 0;
  QX40.scanInterval = 0.00001;
  QX40.average = 1;
  QX40.tScan = 1;

  QX40.chan[0] = 0;
  for (int i = 1; i < 6; ++i) QX40.chan[i] = 16;
  QX40.singleChan = 0;
  QX40.channel = 0;
  QX40.subChan = 0;

  QX40.wordCnt = 3;
  QX40.biPolar = 1;
  QX40.filter = 2;
  QX40.gain = 1;
  QX40.rate = 60.0f;

  QX40.modeRegLo = QX40.modeRegMid = QX40.modeRegHi = 0;
  QX40.numChannels = 0;
  QX40.sleepMode = QX40.standbyMode = 0;
  QX40.auxWord = 10000;

  QX40.lastDigInp = 0;
  QX40.rawCount = 0;
  QX40.version = 0;
  intervalChoice = IntervalChoice::Minimal;
  chosenScanInterval = 0;
  QX40.voltage = 0;
  QX40.digOutWord = 0;
  QX40.errorType = 0;

  ComputeChannelCount();

  fConfigPending = false;
  fLogToFile.store(1);
  return true;
}

void ComputeChannelCount() {
  // A code whose first sub-channel lies above its last selects nothing.
  for (int16_t& code : QX40.chan) {
    if (code == 16) continue;
    const int first = (code >> 4) & 0x0F;
    const int last = code & 0x0F;
    if (first > last) code = 16;
  }
  QX40.numChannels = 0;
  for (const int16_t code : QX40.chan) {
    if (code == 16) continue;
    // Both ends count: code 0x25 adds 5 - 2 + 1 = 4 readings, and code 0 adds 1.
    QX40.numChannels += (code & 0x0F) - ((code >> 4) & 0x0F) + 1;
  }
}

bool IsPowerOfTwoUpTo(uint32_t value, uint32_t largest) {
  // Zero needs its own test because it would pass the bit test; 8 & 7 is 0, but 6 & 5 leaves 4.
  return value != 0 && value <= largest && (value & (value - 1)) == 0;
}

void InitDeviceState() { QX40.comPort = 0; }
