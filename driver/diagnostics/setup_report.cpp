#include <cstdint>
#include <cstdio>
#include <ctime>

#include "diagnostics/setup_report.h"

#include "core/device.h"
#include "core/files_directory.h"
#include "platform/platform.h"

namespace {

const uint16_t filterHzTable[3] = {4, 40, 400};

// One format string for the whole report, so that it is formatted in one step.
constexpr char kSetupReportFormat[] =
    "TXQUEUESIZE: %u\nRXQUEUESIZE: %u\naverage: %u\ncomPort (zero based): %d\nscanInterval (valid after a "
    "signon): %lf\nnumChannels: %d\n   QX40.chan[0]: 0x%X\n   QX40.chan[1]: 0x%X\n   QX40.chan[2]: 0x%X\n   "
    "QX40.chan[3]: 0x%X\n   QX40.chan[4]: 0x%X\n   QX40.chan[5]: 0x%X\ntScan: %d\nsingleChan: %d\nlastDigInp: "
    "%d\nversion (valid after a signon): %d\nchannel: %d\nsubChan: %d\nlast rawCount: %i\nlast voltage: "
    "%lf\ndigOutWord: %d\nwordCnt: %d\nbiPolar: %d\nerrorType (valid after a failed scan): %d\nfilter: %d  "
    "(%uHz.)\ngain: %d\nrate: %lf\nmodeRegLo (valid after a signon): %d\nmodeRegMid (valid after a signon): "
    "%d\nmodeRegHi (valid after a signon): %d\nbaud: %d  (%u)\n";

// Room for the longest numbers any field can hold.
constexpr size_t kSetupReportSize = 4096;

// A filter setting outside the table (the setter takes any byte) has no
// frequency of its own: 0 Hz.
unsigned FilterHz(int16_t filter) { return filter >= 0 && filter < 3 ? filterHzTable[filter] : 0; }

unsigned BaudRate(int16_t baud) { return baud >= 0 && baud < kBaudCount ? static_cast<unsigned>(baudTable[baud]) : 0; }

// The 16-bit codes widened to 32 bits, as "%X" shows them.
unsigned Code(int16_t code) { return static_cast<uint32_t>(static_cast<int32_t>(code)); }

void WriteSetupReport(bool toFile, FILE* file) {
  char text[kSetupReportSize];
  std::snprintf(text, sizeof text, kSetupReportFormat, QX40.TXQUEUESIZE, QX40.RXQUEUESIZE, QX40.average,
                QX40.comPort, QX40.scanInterval, QX40.numChannels, Code(QX40.chan[0]), Code(QX40.chan[1]),
                Code(QX40.chan[2]), Code(QX40.chan[3]), Code(QX40.chan[4]), Code(QX40.chan[5]), QX40.tScan,
                QX40.singleChan, QX40.lastDigInp, QX40.version, QX40.channel, QX40.subChan, QX40.rawCount,
                QX40.voltage * 0.001, QX40.digOutWord, QX40.wordCnt, QX40.biPolar, QX40.errorType, QX40.filter,
                FilterHz(QX40.filter), QX40.gain, static_cast<double>(QX40.rate), QX40.modeRegLo,
                QX40.modeRegMid, QX40.modeRegHi, QX40.baud, BaudRate(QX40.baud));
  if (!toFile) {
    platform::MessageBoxShow("in DLL", text, platform::kMbOk, platform::kIdOk);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::fprintf(file, "This log file created:  %s\n\n", std::ctime(&now));
  std::fprintf(file, "%s\n\n", text);
}

}  // namespace

void ShowSetupReport() { WriteSetupReport(false, nullptr); }

void WriteSetupReportFile() {
  // A report that cannot be created is skipped.
  FILE* file = std::fopen(LibraryFilePath("DevInfo.txt").c_str(), "wt");
  if (!file) return;
  WriteSetupReport(true, file);
  std::fclose(file);
}
