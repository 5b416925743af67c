// The POSIX profile-string reader and the configuration file loader: the
// input is QX40LINK.INI in a private system directory. Every read stays
// within its buffer and ends in a zero, a value written reads back as
// written, and the setup loaded from the file keeps the record's
// invariants (channel count from the codes, a power-of-two average).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/device.h"
#include "platform/platform.h"
#include "qx40link.h"

namespace {

std::string dir;

const char* const kSections[] = {"MAIN", "SubChannels", "main", " MAIN ", ""};
const char* const kKeys[] = {"comPort", "gain", "rate", "chan0SubChannels", "tScan", "baud", "", "average"};

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/qx40ini.XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  dir = pattern;
  setenv("QX40LINK_DIR", dir.c_str(), 1);
  std::atexit([] { std::filesystem::remove_all(dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const uint32_t bufferSize = data[1] % 40;
  const std::string file = dir + "/QX40LINK.INI";
  Write(file, data + 2, size - 2);

  const char* section = kSections[pick % 5];
  const char* key = kKeys[(pick / 5) % 8];
  char buffer[48];
  std::memset(buffer, 0x7E, sizeof buffer);
  const uint32_t n = platform::ProfileStringRead(section, key, "dflt", buffer, bufferSize, "QX40LINK.INI");
  if (bufferSize > 0 && (n >= bufferSize || buffer[n] != '\0' || std::strlen(buffer) != n)) std::abort();
  for (size_t i = bufferSize; i < sizeof buffer; ++i)
    if (buffer[i] != 0x7E) std::abort();  // written past the buffer

  LoadDefaultSetup();
  if (EX_SetDevToIniSetup()) {
    int16_t channels = 0;
    for (int16_t code : QX40.chan) {
      if (code == 16) continue;
      if (((code >> 4) & 0x0F) > (code & 0x0F)) std::abort();
      channels += (code & 0x0F) - ((code >> 4) & 0x0F) + 1;
    }
    if (channels != QX40.numChannels) std::abort();
    if (QX40.average == 0 || (QX40.average & (QX40.average - 1)) != 0) std::abort();
  }

  // A value written into whatever the file holds reads back as written.
  if (key[0] != '\0' && std::strchr(section, ' ') == nullptr && section[0] != '\0') {
    if (!platform::ProfileStringWrite(section, key, "v42", "QX40LINK.INI")) std::abort();
    char back[8] = {};
    platform::ProfileStringRead(section, key, "", back, sizeof back, "QX40LINK.INI");
    if (std::strcmp(back, "v42") != 0) std::abort();
  }
  return 0;
}
