// The configuration file "QX40LINK.INI" in the Windows directory: read only
// when the caller asks for it, written only when the process enabled the
// writer (QX40LINK_INI_WRITE=1 at load).
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "core/config_file.h"

#include "core/device.h"
#include "core/log_options.h"
#include "platform/platform.h"

bool fIniWriteEnabled = false;

namespace {

constexpr char kIniFileName[] = "QX40LINK.INI";
constexpr char kMain[] = "MAIN";
constexpr char kSubChannels[] = "SubChannels";
// The keys of main channels 0..5 in [SubChannels].
const char* const kChannelKeys[6] = {"0", "1", "2", "3", "4", "5"};

// The largest lookup buffer: 7 characters of a value.
constexpr uint32_t kLongestValue = 8;

bool IsNumberBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text's leading decimal integer: optional blanks, an optional sign,
// digits; 0 when there are none. The same on every platform and in every
// locale (the texts are at most seven characters).
int32_t LeadingInteger(const char* text) {
  while (IsNumberBlank(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9' && value < INT32_MAX; ++text) value = value * 10 + (*text - '0');
  return static_cast<int32_t>(negative ? -value : value);
}

// The text's leading real number in plain decimal notation (digits, a
// point, an exponent); 0 when there is none. Neither hexadecimal nor
// "inf" and "nan", and no locale's decimal comma, so that both targets
// read a file alike. A number beyond a double's range is what it rounds
// to: an infinity, or 0.
double LeadingReal(const char* text) {
  while (IsNumberBlank(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  const char* end = text;
  bool digits = false;
  for (; *end >= '0' && *end <= '9'; ++end) digits = true;
  if (*end == '.')
    for (++end; *end >= '0' && *end <= '9'; ++end) digits = true;
  if (!digits) return 0;
  bool tiny = false;
  if (*end == 'e' || *end == 'E') {
    const char* exponent = end + 1;
    tiny = *exponent == '-';
    if (*exponent == '-' || *exponent == '+') ++exponent;
    if (*exponent >= '0' && *exponent <= '9') {
      end = exponent;
      while (*end >= '0' && *end <= '9') ++end;
    }
  }
  double value = 0;
  if (std::from_chars(text, end, value).ec == std::errc::result_out_of_range)
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  return negative ? -value : value;
}

// "%4.3lf" in every locale: a host under a decimal-comma locale must not
// write a rate that the loader reads back as a whole number.
void FormatRate(double rate, char* text, size_t size) {
  const std::to_chars_result r = std::to_chars(text, text + size - 1, rate, std::chars_format::fixed, 3);
  *r.ptr = '\0';
}

// The file, read once for all the keys of one load.
platform::ProfileHandle loadedFile = nullptr;

// Looks a key up into a buffer of `size` bytes. False when the key is
// there with an empty value; a text beginning with "?" (the lookup
// default of most keys) becomes the row's fallback.
bool LookUp(const char* section, const char* key, const char* lookupDefault, uint32_t size, const char* fallback,
            char* text) {
  if (platform::ProfileLookUp(loadedFile, section, key, lookupDefault, text, size) == 0) return false;
  if (text[0] == '?') std::snprintf(text, kLongestValue, "%s", fallback);
  return true;
}

// The loader's rules for the values a setter takes and the file does not
// always give back.
uint32_t AverageOfText(const char* text) {
  const int32_t average = LeadingInteger(text);
  return IsPowerOfTwoUpTo(static_cast<uint32_t>(average), 128) ? static_cast<uint32_t>(average) : 1;
}

float RateOfText(const char* text) {
  const double rate = LeadingReal(text);
  return rate < 1000.0 ? static_cast<float>(rate) : 60.0f;
}

int16_t ScanTypeOfText(const char* text) {
  const uint16_t scanType = static_cast<uint16_t>(LeadingInteger(text));
  return scanType > 2 ? 0 : static_cast<int16_t>(scanType);
}

int16_t FilterOfText(const char* text) {
  const int32_t filter = LeadingInteger(text);
  return filter >= 0 && filter <= 2 ? static_cast<int16_t>(filter) : 2;
}

// The text as the loader sees it: at most `size` - 1 characters.
std::string CutTo(const char* text, uint32_t size) { return std::string(text).substr(0, size - 1); }

void NoteNotReadBack(const char* key, const char* written, const char* loaded, char* why, size_t size) {
  const size_t used = std::strlen(why);
  std::snprintf(why + used, size - used, "%s%s=%s loads as %s", used ? "; " : "", key, written, loaded);
}

LoadResult LoadKeys();

__attribute__((format(printf, 3, 4))) bool WriteEntry(const char* section, const char* key, const char* format, ...) {
  char value[32];
  va_list args;
  va_start(args, format);
  std::vsnprintf(value, sizeof value, format, args);
  va_end(args);
  return platform::ProfileStringWrite(section, key, value, kIniFileName);
}

}  // namespace

bool IniFileExists() {
  // Looked up in the Windows directory itself: changing the process's
  // current directory for it would send another thread's relative file
  // names (a scan log, the trace log) there meanwhile.
  return !platform::FindFiles(platform::SystemDirectory(), "QX40LINK.ini").empty();
}

LoadResult LoadIniSetup() {
  switch (platform::ProfileOpenForLookups(kIniFileName, &loadedFile)) {
    case platform::ProfileOpening::Opened:
      break;
    case platform::ProfileOpening::TooLarge:
      return LoadResult::TooLarge;
    case platform::ProfileOpening::Unreadable:
      return LoadResult::Unreadable;
    case platform::ProfileOpening::Missing:
      return LoadResult::Missing;
  }
  const LoadResult result = LoadKeys();
  platform::ProfileRelease(loadedFile);
  loadedFile = nullptr;
  return result;
}

namespace {

LoadResult LoadKeys() {
  char text[kLongestValue];

  if (!LookUp(kMain, "TXQUEUESIZE", "16", 8, "16", text)) return LoadResult::EmptyValue;
  QX40.TXQUEUESIZE = static_cast<uint32_t>(LeadingInteger(text));
  if (!LookUp(kMain, "RXQUEUESIZE", "?", 8, "32000", text)) return LoadResult::EmptyValue;
  QX40.RXQUEUESIZE = static_cast<uint32_t>(LeadingInteger(text));
  if (!LookUp(kMain, "BAUD", "?", 4, "0", text)) return LoadResult::EmptyValue;
  const uint8_t baud = static_cast<uint8_t>(LeadingInteger(text));
  QX40.baud = baud > 5 ? 0 : baud;
  if (!LookUp(kMain, "comPort", "?", 4, "0", text)) return LoadResult::EmptyValue;
  QX40.comPort = static_cast<uint8_t>(LeadingInteger(text));
  if (!LookUp(kMain, "remoteAvg", "?", 4, "1", text)) return LoadResult::EmptyValue;
  QX40.average = AverageOfText(text);
  if (!LookUp(kMain, "tScan", "?", 4, "1", text)) return LoadResult::EmptyValue;
  QX40.tScan = ScanTypeOfText(text);
  if (!LookUp(kMain, "Rate", "?", 8, "60", text)) return LoadResult::EmptyValue;
  QX40.rate = RateOfText(text);

  for (int i = 0; i < 6; ++i) {
    if (!LookUp(kSubChannels, kChannelKeys[i], "?", 4, i == 0 ? "1" : "16", text)) return LoadResult::EmptyValue;
    QX40.chan[i] = static_cast<int16_t>(LeadingInteger(text));
  }
  ComputeChannelCount();

  if (!LookUp(kMain, "singleChanScanMainChan", "?", 3, "0", text)) return LoadResult::EmptyValue;
  int16_t mainChan = static_cast<int16_t>(LeadingInteger(text));
  if (mainChan > 5) mainChan = 5;
  // The sub-channel has no fallback and no test for an empty value: a
  // missing or empty one is 0.
  platform::ProfileLookUp(loadedFile, kMain, "singleChanScanSubChan", "0", text, 3);
  int16_t subChan = static_cast<int16_t>(LeadingInteger(text));
  if (subChan > 15) subChan = 15;
  QX40.channel = mainChan;
  QX40.subChan = subChan;
  QX40.singleChan = static_cast<int16_t>(mainChan * 16 + subChan);

  if (!LookUp(kMain, "wordCnt", "?", 3, "16", text)) return LoadResult::EmptyValue;
  const int32_t wordCnt = LeadingInteger(text);
  QX40.wordCnt = wordCnt == 2 ? 2 : 3;
  if (!LookUp(kMain, "biPolar", "1", 3, "1", text)) return LoadResult::EmptyValue;
  QX40.biPolar = LeadingInteger(text) == 0 ? 0 : 1;
  if (!LookUp(kMain, "filter", "?", 3, "2", text)) return LoadResult::EmptyValue;
  QX40.filter = FilterOfText(text);
  if (!LookUp(kMain, "gain", "?", 4, "1", text)) return LoadResult::EmptyValue;
  const int16_t gain = static_cast<int16_t>(LeadingInteger(text));
  QX40.gain = IsPowerOfTwoUpTo(static_cast<uint32_t>(gain), 128) ? gain : 1;
  if (!LookUp(kMain, "LogScans", "?", 3, "1", text)) return LoadResult::EmptyValue;
  uint32_t logging = static_cast<uint32_t>(LeadingInteger(text));
  if (logging > 3) logging = 1;
  SetDataLogOptions(static_cast<uint8_t>(logging), 0);

  fConfigPending = false;
  return LoadResult::Loaded;
}

}  // namespace

bool WriteIniSetup() {
  // Every entry is tried, also after one has failed. The single-channel
  // entries are the channel and sub-channel a single-channel scan selects,
  // the way the loader reads them back.
  char rate[32];
  FormatRate(QX40.rate, rate, sizeof rate);
  bool ok = true;
  ok &= WriteEntry(kMain, "TXQUEUESIZE", "%u", QX40.TXQUEUESIZE);
  ok &= WriteEntry(kMain, "RXQUEUESIZE", "%u", QX40.RXQUEUESIZE);
  ok &= WriteEntry(kMain, "BAUD", "%u", static_cast<unsigned>(QX40.baud));
  ok &= WriteEntry(kMain, "comPort", "%u", static_cast<unsigned>(QX40.comPort));
  ok &= WriteEntry(kMain, "remoteAvg", "%u", QX40.average);
  ok &= WriteEntry(kMain, "tScan", "%u", static_cast<unsigned>(QX40.tScan));
  ok &= WriteEntry(kMain, "Rate", "%s", rate);
  for (int i = 0; i < 6; ++i)
    ok &= WriteEntry(kSubChannels, kChannelKeys[i], "%u", static_cast<unsigned>(QX40.chan[i]));
  ok &= WriteEntry(kMain, "singleChanScanMainChan", "%d", QX40.channel);
  ok &= WriteEntry(kMain, "singleChanScanSubChan", "%d", QX40.subChan);
  ok &= WriteEntry(kMain, "wordCnt", "%u", static_cast<unsigned>(QX40.wordCnt));
  ok &= WriteEntry(kMain, "biPolar", "%u", static_cast<unsigned>(QX40.biPolar));
  ok &= WriteEntry(kMain, "filter", "%u", static_cast<unsigned>(QX40.filter));
  ok &= WriteEntry(kMain, "gain", "%u", static_cast<unsigned>(QX40.gain));
  ok &= WriteEntry(kMain, "LogScans", "%u", (fLogToFile.load() ? 1u : 0u) + (fLogToMemory.load() ? 2u : 0u));
  return ok;
}

bool IniReadsBackTheSetup(char* why, size_t size) {
  why[0] = '\0';
  char written[32], loaded[32];
  FormatRate(QX40.rate, written, sizeof written);
  // Three decimals are written: a rate that comes back within half the
  // last of them comes back the same.
  const float rate = RateOfText(CutTo(written, 8).c_str());
  if (!(std::fabs(static_cast<double>(rate) - QX40.rate) <= 0.0005 + 1e-6 * std::fabs(QX40.rate))) {
    FormatRate(rate, loaded, sizeof loaded);
    NoteNotReadBack("Rate", written, loaded, why, size);
  }
  std::snprintf(written, sizeof written, "%u", QX40.average);
  const uint32_t average = AverageOfText(CutTo(written, 4).c_str());
  if (average != QX40.average) {
    std::snprintf(loaded, sizeof loaded, "%u", average);
    NoteNotReadBack("remoteAvg", written, loaded, why, size);
  }
  std::snprintf(written, sizeof written, "%u", static_cast<unsigned>(QX40.tScan));
  const int16_t scanType = ScanTypeOfText(CutTo(written, 4).c_str());
  if (scanType != QX40.tScan) {
    std::snprintf(loaded, sizeof loaded, "%d", scanType);
    NoteNotReadBack("tScan", written, loaded, why, size);
  }
  std::snprintf(written, sizeof written, "%u", static_cast<unsigned>(QX40.filter));
  const int16_t filter = FilterOfText(CutTo(written, 3).c_str());
  if (filter != QX40.filter) {
    std::snprintf(loaded, sizeof loaded, "%d", filter);
    NoteNotReadBack("filter", written, loaded, why, size);
  }
  return why[0] == '\0';
}

void InitIniWriteSwitch() {
  const char* iniWrite = std::getenv("QX40LINK_INI_WRITE");
  fIniWriteEnabled = iniWrite && std::strcmp(iniWrite, "1") == 0;
}
