// Profile strings through Windows' own calls: a bare file name is resolved
// in the Windows directory.
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

// The file a bare name means, as the profile calls resolve it.
std::string ProfilePath(const char* fileName) {
  const std::string name = fileName;
  return name.find_first_of("\\/:") != std::string::npos ? name : SystemDirectory() + "\\" + name;
}

ProfileOpening SizeCheck(const char* fileName) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(ProfilePath(fileName).c_str(), GetFileExInfoStandard, &data))
    return GetLastError() == ERROR_FILE_NOT_FOUND ? ProfileOpening::Missing : ProfileOpening::Unreadable;
  const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return size > kProfileFileLimit ? ProfileOpening::TooLarge : ProfileOpening::Opened;
}

}  // namespace

// Windows keeps the file it reads profile strings from in its own cache;
// the lookups go through its calls, with the file's size checked first.
struct ProfileFile {
  std::string name;
};

ProfileOpening ProfileOpenForLookups(const char* fileName, ProfileHandle* profile) {
  const ProfileOpening opening = SizeCheck(fileName);
  if (opening == ProfileOpening::Opened) *profile = new ProfileFile{fileName};
  return opening;
}

uint32_t ProfileLookUp(ProfileHandle profile, const char* section, const char* key, const char* defaultValue,
                       char* buffer, uint32_t size) {
  return ProfileStringRead(section, key, defaultValue, buffer, size, profile->name.c_str());
}

void ProfileRelease(ProfileHandle profile) { delete profile; }

uint32_t ProfileStringRead(const char* section, const char* key, const char* defaultValue, char* buffer,
                           uint32_t size, const char* fileName) {
  return GetPrivateProfileStringA(section, key, defaultValue, buffer, size, fileName);
}

bool ProfileStringWrite(const char* section, const char* key, const char* value, const char* fileName) {
  if (SizeCheck(fileName) == ProfileOpening::TooLarge) return false;
  return WritePrivateProfileStringA(section, key, value, fileName) != 0;
}

}  // namespace platform
