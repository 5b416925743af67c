// The system directory and case-insensitive file search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

namespace {

bool SameLetter(char a, char b) {
  // tolower is defined only for unsigned char values and EOF, so a plain char that may be negative
  // is cast first.
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Windows' rules: '*' any run, '?' any one character, letters without
// regard to case, and a trailing ".*" also matching a name without a dot
// ("*.*" is everything).
bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  // "*.*" finds "readme" here: the star takes all six letters, and ".*" is then left facing the
  // end of the name.
  if (pattern[0] == '.' && pattern[1] == '*' && pattern[2] == '\0' && *name == '\0') return true;
  if (*pattern == '*') {
    for (const char* rest = name;; ++rest) {
      if (Matches(pattern + 1, rest)) return true;
      // Tested after the attempt, so that the star also gets to try the empty rest; "a*" matches
      // "a" that way.
      if (*rest == '\0') return false;
    }
  }
  if (*name == '\0') return false;
  if (*pattern != '?' && !SameLetter(*pattern, *name)) return false;
  return Matches(pattern + 1, name + 1);
}

}  // namespace

std::string SystemDirectory() {
  const char* dir = std::getenv("QX40LINK_DIR");
  return dir && *dir ? dir : "/etc/qx40link";
}

// Names come without the directory, in readdir's order, which is not sorted; subdirectories, "."
// and ".." can match too. A directory that cannot be opened gives the same empty list as no match.
std::vector<std::string> FindFiles(const std::string& directory, const char* pattern) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
  if (!listing) return names;
  while (const dirent* entry = readdir(listing)) {
    if (Matches(pattern, entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(listing);
  return names;
}

int64_t FilePosition(std::FILE* file) { return static_cast<int64_t>(ftello(file)); }

// O_EXCL makes an existing path fail with EEXIST instead of being overwritten. *error is set only
// when nullptr is returned; otherwise the caller must fclose the stream.
std::FILE* CreateNewFile(const std::string& path, int* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "w");
  if (!file) {
    *error = errno;
    close(fd);
  }
  return file;
}

// A size beyond the current end extends the file with zero bytes.
bool TruncateFile(const std::string& path, int64_t size) { return truncate(path.c_str(), static_cast<off_t>(size)) == 0; }

std::string PathInDirectory(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Absolute path with symbolic links resolved; empty when the path does not exist or is not a
// directory.
std::string FullDirectoryPath(const std::string& directory) {
  char full[PATH_MAX];
  struct stat info{};
  if (!realpath(directory.c_str(), full) || stat(full, &info) != 0 || !S_ISDIR(info.st_mode)) return "";
  return full;
}

}  // namespace platform
