// The Windows directory and file search.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace platform {

std::string SystemDirectory() {
  char path[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(path, sizeof path);
  // With too small a buffer the call returns the size it needs, so a length of MAX_PATH or more
  // means no path was written.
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
    // Bare names without the directory; subdirectories that match the pattern are listed too.
    names.emplace_back(entry.cFileName);
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  return names;
}

int64_t FilePosition(std::FILE* file) { return _ftelli64(file); }

std::FILE* CreateNewFile(const std::string& path, int* error) {
  // _O_EXCL makes an existing file an error (EEXIST) instead of overwriting it; text mode writes
  // each newline as CR LF.
  const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wt");
  if (!file) {
    *error = errno;
    // Without a stream the descriptor is still ours to close; errno is saved first because _close
    // may change it.
    _close(fd);
  }
  return file;
}

bool TruncateFile(const std::string& path, int64_t size) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = size;
  // SetEndOfFile cuts at the file pointer, so the move comes first; a size past the end extends
  // the file instead.
  const bool cut = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  // CloseHandle stands first so that it runs even when the cut failed.
  return CloseHandle(file) && cut;
}

std::string PathInDirectory(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  const char last = directory.back();
  return last == '\\' || last == '/' ? directory + name : directory + "\\" + name;
}

std::string FullDirectoryPath(const std::string& directory) {
  char full[MAX_PATH];
  const DWORD length = GetFullPathNameA(directory.c_str(), sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) return "";
  const DWORD attributes = GetFileAttributesA(full);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "";
  return full;
}

}  // namespace platform
