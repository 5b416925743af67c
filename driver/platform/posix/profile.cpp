// Profile strings by Windows' rules, in the system directory. Where Windows'
// documentation leaves a case open, Wine's profile functions decide (the
// wine tests compare every rule below with them):
//
// - Lines end at CR, LF or CR LF; the last line needs no line end. A UTF-8
//   byte-order mark at the start is skipped.
// - Blanks (tab, LF, VT, FF, CR, space and ^Z) around a line, a name or a
//   value do not count.
// - "[name]" begins a section: the name runs to the line's last "]". Lines
//   before the first section belong to a section without a name. A line
//   that begins with "[" but has no "]" is an ordinary line.
// - Any other line is a key: up to its first "=" the name, after it the
//   value. A line without "=" is a key without a value, which reads as
//   missing. A name or value ends at a NUL byte.
// - Comment lines need no rule of their own: ";x=1" is the key ";x", which
//   no lookup of a plain name finds.
// - Names match without regard to (ASCII) case. Of duplicate sections only
//   the first is searched; of duplicate keys in it the first counts.
// - One pair of quotes around a value (or default) is dropped: '"8"' reads
//   as 8. When the value with its closing quote just fits the buffer, the
//   character before the quote goes too ('"128"' into 4 bytes gives "12"),
//   as in Windows.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

bool IsBlank(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 0x09 && u <= 0x0D) || u == 0x1A || u == ' ';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A name or value as the lookups see it: up to a NUL byte.
std::string UpToNul(const std::string& text, size_t begin, size_t end) {
  const size_t nul = text.find('\0', begin);
  return text.substr(begin, std::min(end, nul) - begin);
}

struct ProfileLine {
  enum class Kind { Blank, Section, Key };
  Kind kind = Kind::Blank;
  size_t begin = 0;       // first character of the line
  size_t contentEnd = 0;  // after its last character that is not a blank
  size_t end = 0;         // after its line end
  std::string name;
  bool hasValue = false;  // the key line has an "="
  size_t valueBegin = 0;  // the value, without the blanks around it
  size_t valueEnd = 0;
};

std::vector<ProfileLine> ParseProfile(const std::string& text) {
  std::vector<ProfileLine> lines;
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos < text.size()) {
    ProfileLine line;
    line.begin = pos;
    size_t stop = pos;
    while (stop < text.size() && text[stop] != '\n' && text[stop] != '\r') ++stop;
    line.end = stop;
    if (line.end < text.size()) line.end += text.compare(stop, 2, "\r\n") == 0 ? 2 : 1;
    pos = line.end;

    size_t first = line.begin, last = stop;
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    line.contentEnd = last;
    if (first == last) {
      lines.push_back(line);
      continue;
    }
    if (text[first] == '[') {
      size_t close = last - 1;
      while (close > first && text[close] != ']') --close;
      if (close > first) {
        line.kind = ProfileLine::Kind::Section;
        size_t nameBegin = first + 1, nameEnd = close;
        while (nameBegin < nameEnd && IsBlank(text[nameBegin])) ++nameBegin;
        while (nameEnd > nameBegin && IsBlank(text[nameEnd - 1])) --nameEnd;
        line.name = UpToNul(text, nameBegin, nameEnd);
        lines.push_back(line);
        continue;
      }
    }
    line.kind = ProfileLine::Kind::Key;
    size_t nameEnd = last;
    const size_t equals = text.find('=', first);
    if (equals < last) {
      line.hasValue = true;
      nameEnd = equals;
      while (nameEnd > first && IsBlank(text[nameEnd - 1])) --nameEnd;
      line.valueBegin = equals + 1;
      while (line.valueBegin < last && IsBlank(text[line.valueBegin])) ++line.valueBegin;
      line.valueEnd = last;
    }
    line.name = UpToNul(text, first, nameEnd);
    lines.push_back(line);
  }
  return lines;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Where a lookup of section and key lands: the line index of the section
// (kNone for the section without a name before the first header, or when
// the section is missing), the key's line index (kNone when missing), and
// the index before which a new key of that section goes.
struct ProfilePlace {
  bool sectionFound = false;
  size_t section = kNone;
  size_t key = kNone;
  size_t insertAt = 0;
};

ProfilePlace Locate(const std::vector<ProfileLine>& lines, const std::string& section, const std::string& key) {
  ProfilePlace place;
  size_t start = 0;
  if (section.empty()) {
    place.sectionFound = true;
  } else {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].kind == ProfileLine::Kind::Section && SameName(lines[i].name, section)) {
        place.sectionFound = true;
        place.section = i;
        start = i + 1;
        break;
      }
    }
    if (!place.sectionFound) return place;
  }
  place.insertAt = start;
  for (size_t i = start; i < lines.size() && lines[i].kind != ProfileLine::Kind::Section; ++i) {
    if (lines[i].kind != ProfileLine::Kind::Key) continue;
    place.insertAt = i + 1;
    if (place.key == kNone && SameName(lines[i].name, key)) place.key = i;
  }
  return place;
}

// The file a bare name means: the existing file of that name in the system
// directory, whatever its case (the exact spelling first), else a new one.
std::string ProfilePath(const char* fileName, bool* exists) {
  const std::string directory = SystemDirectory();
  std::vector<std::string> names = FindFiles(directory, fileName);
  *exists = !names.empty();
  if (names.empty()) return directory + "/" + fileName;
  std::sort(names.begin(), names.end());
  const auto exact = std::find(names.begin(), names.end(), std::string(fileName));
  return directory + "/" + (exact != names.end() ? *exact : names.front());
}

// Reads at most one byte past the limit, so that an endless device is
// read only that far.
ProfileOpening ReadWholeFile(const std::string& path, std::string* text) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return ProfileOpening::Unreadable;
  char chunk[4096];
  size_t got;
  while (text->size() <= kProfileFileLimit && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    text->append(chunk, got);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  if (text->size() > kProfileFileLimit) return ProfileOpening::TooLarge;
  return ok ? ProfileOpening::Opened : ProfileOpening::Unreadable;
}

// Copies a value into the caller's buffer, dropping one pair of quotes.
uint32_t CopyEntry(const std::string& value, char* buffer, uint32_t size) {
  std::string text = value;
  bool quoted = false;
  if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0]) {
    quoted = true;
    text.erase(0, 1);
  }
  size_t length = std::min<size_t>(text.size(), size - 1);
  // The closing quote goes, or the last character copied when the quote
  // was cut off by the buffer's end.
  if (quoted && size >= text.size() && length > 0) --length;
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return static_cast<uint32_t>(length);
}

uint32_t CopyDefault(const char* defaultValue, char* buffer, uint32_t size) {
  // Trailing spaces go, but never the first character.
  std::string text = defaultValue;
  while (text.size() > 1 && text.back() == ' ') text.pop_back();
  return CopyEntry(text, buffer, size);
}

// The line end the file uses already, so that new lines look like the rest.
std::string LineEndOf(const std::string& text) {
  const size_t end = text.find_first_of("\r\n");
  if (end == std::string::npos) return "\n";
  if (text.compare(end, 2, "\r\n") == 0) return "\r\n";
  return std::string(1, text[end]);
}

// Writes the text beside `path` and renames it over, so that the file is
// always either the old one or the new one whole.
bool ReplaceFile(const std::string& path, const std::string& text, bool exists) {
  std::string target = path;
  mode_t mode = 0666;
  if (exists) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) target = resolved;
    struct stat old {};
    if (stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;
  }
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = target + ".new" + std::to_string(getpid()) + "." + std::to_string(attempt);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = !exists || fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  const std::string directory = target.substr(0, target.find_last_of('/') + 1);
  const int dirFd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

}  // namespace

namespace {

uint32_t LookUpIn(const std::string& text, const std::vector<ProfileLine>& lines, const char* section,
                  const char* key, const char* defaultValue, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  const ProfilePlace place = Locate(lines, Trimmed(section), Trimmed(key));
  if (place.key == kNone || !lines[place.key].hasValue) return CopyDefault(defaultValue, buffer, size);
  const ProfileLine& line = lines[place.key];
  return CopyEntry(UpToNul(text, line.valueBegin, line.valueEnd), buffer, size);
}

}  // namespace

struct ProfileFile {
  std::string text;
  std::vector<ProfileLine> lines;
};

ProfileOpening ProfileOpenForLookups(const char* fileName, ProfileHandle* profile) {
  bool exists = false;
  const std::string path = ProfilePath(fileName, &exists);
  if (!exists) return ProfileOpening::Missing;
  auto file = std::make_unique<ProfileFile>();
  const ProfileOpening opening = ReadWholeFile(path, &file->text);
  if (opening != ProfileOpening::Opened) return opening;
  file->lines = ParseProfile(file->text);
  *profile = file.release();
  return ProfileOpening::Opened;
}

uint32_t ProfileLookUp(ProfileHandle profile, const char* section, const char* key, const char* defaultValue,
                       char* buffer, uint32_t size) {
  return LookUpIn(profile->text, profile->lines, section, key, defaultValue, buffer, size);
}

void ProfileRelease(ProfileHandle profile) { delete profile; }

uint32_t ProfileStringRead(const char* section, const char* key, const char* defaultValue, char* buffer,
                           uint32_t size, const char* fileName) {
  ProfileHandle profile = nullptr;
  if (ProfileOpenForLookups(fileName, &profile) != ProfileOpening::Opened)
    return size == 0 ? 0 : CopyDefault(defaultValue, buffer, size);
  const uint32_t length = ProfileLookUp(profile, section, key, defaultValue, buffer, size);
  ProfileRelease(profile);
  return length;
}

bool ProfileStringWrite(const char* section, const char* key, const char* value, const char* fileName) {
  bool exists = false;
  const std::string path = ProfilePath(fileName, &exists);
  std::string text;
  if (exists && ReadWholeFile(path, &text) != ProfileOpening::Opened) return false;
  const std::vector<ProfileLine> lines = ParseProfile(text);
  const std::string sectionName = Trimmed(section);
  const std::string keyName = Trimmed(key);
  const ProfilePlace place = Locate(lines, sectionName, keyName);
  const std::string lineEnd = LineEndOf(text);

  std::string changed;
  if (place.key != kNone) {
    // In place: only the value changes, the line keeps its spelling.
    const ProfileLine& line = lines[place.key];
    if (line.hasValue)
      changed = text.substr(0, line.valueBegin) + value + text.substr(line.valueEnd);
    else
      changed = text.substr(0, line.contentEnd) + "=" + value + text.substr(line.contentEnd);
  } else {
    std::string added;
    size_t at = text.size();
    if (place.sectionFound) {
      if (place.insertAt > 0) at = lines[place.insertAt - 1].end;
      else at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    } else {
      added = "[" + sectionName + "]" + lineEnd;
    }
    added += keyName + "=" + value + lineEnd;
    // A last line without a line end gets one before anything follows it.
    if (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r') added = lineEnd + added;
    changed = text.substr(0, at) + added + text.substr(at);
  }
  if (exists && changed == text) return true;
  return ReplaceFile(path, changed, exists);
}

}  // namespace platform
