// Profile strings through Windows' own calls: a bare file name is resolved
// in the Windows directory.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

uint32_t ProfileStringRead(const char* section, const char* key, const char* defaultValue, char* buffer,
                           uint32_t size, const char* fileName) {
  return GetPrivateProfileStringA(section, key, defaultValue, buffer, size, fileName);
}

bool ProfileStringWrite(const char* section, const char* key, const char* value, const char* fileName) {
  return WritePrivateProfileStringA(section, key, value, fileName) != 0;
}

}  // namespace platform
