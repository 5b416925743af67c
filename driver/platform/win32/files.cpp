// The Windows directory and file search.
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

std::string SystemDirectory() {
  char path[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(path, sizeof path);
  return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

// FindFirstFileA matches without regard to case by itself.
std::vector<std::string> FindFiles(const std::string& directory, const char* pattern) {
  std::vector<std::string> names;
  const std::string query = directory.empty() ? pattern : directory + "\\" + pattern;
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA(query.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.emplace_back(entry.cFileName);
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  return names;
}

int64_t FilePosition(std::FILE* file) { return _ftelli64(file); }

}  // namespace platform
