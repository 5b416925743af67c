// The setup: the plain accessors, the configuration file, the channel
// codes. Setters change the caller's record only: before a scan start or a
// polled conversion the module is brought up to it. A getter given no place to write to answers 0 and
// touches nothing, not even the pending setup.
#include "acquisition/scan_control.h"
#include "acquisition/scan_thread.h"
#include "api/boundary.h"
#include "core/config_file.h"
#include "core/device.h"
#include "diagnostics/trace_log.h"
#include "link/sign_on.h"
#include "platform/platform.h"
#include "qx40link.h"

namespace {

// Why a configuration file present was not loaded; an empty value needs no
// word (the file says it).
void TraceRefusedFile(LoadResult loaded) {
  if (loaded == LoadResult::TooLarge)
    TraceLine("EX_SetDevToIniSetup()-> QX40LINK.INI refused: more than %llu bytes\n",
              static_cast<unsigned long long>(platform::kProfileFileLimit));
  else if (loaded == LoadResult::Unreadable)
    TraceLine("EX_SetDevToIniSetup()-> QX40LINK.INI refused: it cannot be read\n");
  TraceFlush();
}

}  // namespace

extern "C" {

QX40API uint8_t QX40CALL EX_SetCOMport(uint8_t port) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    QX40.comPort = port;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetCOMport(uint8_t* port) {
  return AtTheBoundary([&] {
    if (!port) return false;
    if (!EnsureSetupLoaded()) return false;
    *port = static_cast<uint8_t>(QX40.comPort);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetGain(uint8_t gain) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    if (!IsPowerOfTwoUpTo(gain, 128)) return false;
    QX40.gain = gain;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetGain(uint8_t* gain) {
  return AtTheBoundary([&] {
    if (!gain) return false;
    if (!EnsureSetupLoaded()) return false;
    *gain = static_cast<uint8_t>(QX40.gain);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetRemoteAverage(uint16_t average) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    if (!IsPowerOfTwoUpTo(average, 32768)) return false;
    QX40.average = average;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetRemoteAverage(uint16_t* average) {
  return AtTheBoundary([&] {
    if (!average) return false;
    if (!EnsureSetupLoaded()) return false;
    *average = static_cast<uint16_t>(QX40.average);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetPolarity(uint8_t biPolar) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    QX40.biPolar = biPolar == 0 ? 0 : 1;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetPolarity(uint8_t* biPolar) {
  return AtTheBoundary([&] {
    if (!biPolar) return false;
    if (!EnsureSetupLoaded()) return false;
    *biPolar = static_cast<uint8_t>(QX40.biPolar);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetFilter(uint8_t filter) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    QX40.filter = filter;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetFilter(uint8_t* filter) {
  return AtTheBoundary([&] {
    if (!filter) return false;
    if (!EnsureSetupLoaded()) return false;
    *filter = static_cast<uint8_t>(QX40.filter);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetRate(double rate) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    ForceStopScanThread();
    QX40.rate = static_cast<float>(rate);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetRate(double* rate) {
  return AtTheBoundary([&] {
    if (!rate) return false;
    if (!EnsureSetupLoaded()) return false;
    *rate = QX40.rate;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetScanType(uint8_t scanType) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    QX40.tScan = scanType;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetScanType(uint8_t* scanType) {
  return AtTheBoundary([&] {
    if (!scanType) return false;
    if (!EnsureSetupLoaded()) return false;
    *scanType = static_cast<uint8_t>(QX40.tScan);
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetSingleChanScanChanCode(uint8_t code) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    ForceStopScanThread();
    // The whole code is kept, as the configuration file keeps it; the scan
    // itself selects `channel` x16 + `subChan`.
    QX40.singleChan = code;
    QX40.subChan = code & 0x0F;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_GetSingleChanScanChanCode(uint8_t* code) {
  return AtTheBoundary([&] {
    if (!code) return false;
    if (!EnsureSetupLoaded()) return false;
    *code = static_cast<uint8_t>(QX40.singleChan);
    return true;
  });
}

// The configuration file: each ends a running scan before the setup
// changes under the scan data thread, and leaves the library not signed on.

QX40API uint8_t QX40CALL EX_SetDevToIniSetup() {
  return AtTheBoundary([&] {
    if (!StopScanAndFiles()) return false;
    fDevSignedOn = false;
    if (!LoadDefaultSetup()) return false;
    if (!IniFileExists()) return false;
    const LoadResult loaded = LoadIniSetup();
    if (loaded == LoadResult::Missing) return false;
    if (loaded != LoadResult::Loaded) {
      TraceRefusedFile(loaded);
      // The next export's setup step replaces the half-read record.
      fConfigPending = true;
      return false;
    }
    fConfigPending = false;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_SetDevToDefaultSetup() {
  return AtTheBoundary([&] {
    if (!StopScanAndFiles()) return false;
    fDevSignedOn = false;
    LoadDefaultSetup();
    fConfigPending = false;
    return true;
  });
}

QX40API uint8_t QX40CALL EX_WriteCurrentConfigToIniFile() {
  return AtTheBoundary([&] {
    if (!fIniWriteEnabled) return false;
    // The setup the library uses, as the getters see it: a pending one (a
    // fresh library, or a load that failed part-way) is the built-in setup.
    if (!EnsureSetupLoaded()) return false;
    // Every entry is written; one the loader would read back otherwise
    // makes the call fail all the same.
    const bool written = WriteIniSetup();
    char why[256];
    if (IniReadsBackTheSetup(why, sizeof why)) return written;
    TraceLine("EX_WriteCurrentConfigToIniFile()-> not read back as written: %s\n", why);
    TraceFlush();
    return false;
  });
}

// The six channel codes of a multi-channel scan. They travel in the
// sign-on's setup block, so the setter signs on again at once.

QX40API uint8_t QX40CALL EX_SetMultiChanScanChanCodes(uint8_t code0, uint8_t code1, uint8_t code2,
                                                      uint8_t code3, uint8_t code4, uint8_t code5,
                                                      uint32_t /*unused*/) {
  return AtTheBoundary([&] {
    if (!EnsureSetupLoaded()) return false;
    // The new codes reach the module through a sign-on, which must not run
    // under a scan.
    StopScanAndFiles();
    const uint8_t codes[6] = {code0, code1, code2, code3, code4, code5};
    for (int i = 0; i < 6; ++i) QX40.chan[i] = codes[i];
    ComputeChannelCount();
    return SignOnAndCalibrate();
  });
}

QX40API uint8_t QX40CALL EX_GetMultiChanScanChanCodes(uint8_t* code0, uint8_t* code1, uint8_t* code2,
                                                      uint8_t* code3, uint8_t* code4, uint8_t* code5,
                                                      uint8_t* numChannels) {
  return AtTheBoundary([&] {
    // Every place must be there before the module is asked.
    if (!code0 || !code1 || !code2 || !code3 || !code4 || !code5 || !numChannels) return false;
    // The sign-on it may need would talk over the port the scan data thread
    // reads, and a scan started by EX_StartScan alone leaves the library not
    // signed on.
    if (fScanRunning.load()) return false;
    const bool ready = fDevSignedOn ? EnsureSetupLoaded() : SignOnSession();
    if (!ready) return false;
    uint8_t* const codes[6] = {code0, code1, code2, code3, code4, code5};
    for (int i = 0; i < 6; ++i) *codes[i] = static_cast<uint8_t>(QX40.chan[i]);
    *numChannels = static_cast<uint8_t>(QX40.numChannels);
    return true;
  });
}

}  // extern "C"
