// The POSIX profile strings: Windows' rules in the system directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ini_corpus.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own and points QX40LINK_DIR at it, so the profile
// calls work on files the test wrote.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qx40profile.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("QX40LINK_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next profile call.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const char* section, const char* key, const char* fallback = "?", uint32_t size = 64) const {
    // One byte more than the call is told of, so that even a length equal to size indexes inside
    // the buffer, where the '~' fails the check for the ending zero.
    std::vector<char> buffer(size + 1, '~');
    const uint32_t length = platform::ProfileStringRead(section, key, fallback, buffer.data(), size, "QX40LINK.INI");
    EXPECT_EQ(buffer[length], '\0');
    return std::string(buffer.data(), length);
  }

  std::string dir_;
};

class ProfileRule : public ProfileTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileRule, ReadsAsWindowsDoes) {
  const ProfileCase& c = GetParam();
  if (!c.file.empty()) WriteFile("QX40LINK.INI", c.file);
  // Eight spare bytes filled with '~' show a write beyond the size passed in.
  std::vector<char> buffer(c.size + 8, '~');
  const uint32_t length =
      platform::ProfileStringRead(c.section, c.key, c.defaultValue, buffer.data(), c.size, "QX40LINK.INI");
  // Stops the test before length is used as an index. With a size of 1 the one length allowed is
  // 0.
  ASSERT_LT(length, c.size);
  EXPECT_EQ(Escaped(std::string(buffer.data(), length)), Escaped(c.expected)) << c.rule;
  EXPECT_EQ(buffer[length], '\0');
  EXPECT_EQ(buffer[c.size], '~') << "written past the buffer";
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileRule, ::testing::ValuesIn(ProfileCases()));

TEST_F(ProfileTest, FileNameMatchesWithoutRegardToCase) {
  WriteFile("qx40link.Ini", "[MAIN]\ngain=8\n");
  EXPECT_EQ(Read("MAIN", "gain"), "8");
  // The write must find the file under its other spelling too; otherwise a second file would
  // appear in the listing below.
  ASSERT_TRUE(platform::ProfileStringWrite("MAIN", "gain", "16", "QX40LINK.INI"));
  EXPECT_EQ(Names(), std::vector<std::string>{"qx40link.Ini"}) << "the file keeps its name";
  EXPECT_EQ(ReadFile("qx40link.Ini"), "[MAIN]\ngain=16\n");
}

TEST_F(ProfileTest, NothingReadOutsideTheSystemDirectory) {
  // The system directory decides, not the current one.
  const fs::path before = fs::current_path();
  // The decoy holds a findable gain=8, so an answer of "?" proves that the current directory was
  // not searched.
  fs::create_directory(dir_ + "/elsewhere");
  std::ofstream(dir_ + "/elsewhere/QX40LINK.INI") << "[MAIN]\ngain=8\n";
  fs::current_path(dir_ + "/elsewhere");
  EXPECT_EQ(Read("MAIN", "gain"), "?");
  // The current directory belongs to the whole process, and TearDown is about to delete the one
  // entered above.
  fs::current_path(before);
}

// One write and the exact bytes of the file before and after it.
struct WriteCase {
  const char* rule;
  const char* before;  // nullptr: no file
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

class ProfileWrite : public ProfileTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ProfileWrite, ChangesOnlyTheKey) {
  const WriteCase& c = GetParam();
  if (c.before) WriteFile("QX40LINK.INI", c.before);
  ASSERT_TRUE(platform::ProfileStringWrite(c.section, c.key, c.value, "QX40LINK.INI")) << c.rule;
  EXPECT_EQ(Escaped(ReadFile("QX40LINK.INI")), Escaped(c.after)) << c.rule;
  // Reading back checks that the writer and the reader pick the same line, which matters where
  // keys or sections are duplicated.
  EXPECT_EQ(Read(c.section, c.key), c.value) << c.rule;
  EXPECT_EQ(Names(), std::vector<std::string>{"QX40LINK.INI"}) << "nothing left beside the file";
}

// A replaced value keeps its surroundings: "  GAIN = 8 " becomes "  GAIN = 16 " with its blanks,
// spelling and CR LF, though quotes around the old value go. A new key goes after the section's
// last line that is not blank, so BAUD=2 lands before the empty line, and a last line without a
// line end gets one first.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileWrite,
    ::testing::Values(
        WriteCase{"a new file", nullptr, "MAIN", "gain", "8", "[MAIN]\ngain=8\n"},
        WriteCase{"a new section at the end", "[MAIN]\ngain=8\n", "SubChannels", "0", "5",
                  "[MAIN]\ngain=8\n[SubChannels]\n0=5\n"},
        WriteCase{"a new key after the section's last line", "[MAIN]\n; note\ngain=8\n\n[SubChannels]\n0=5\n",
                  "MAIN", "BAUD", "2", "[MAIN]\n; note\ngain=8\nBAUD=2\n\n[SubChannels]\n0=5\n"},
        WriteCase{"a new key in an empty section", "[MAIN]\n[SubChannels]\n0=5\n", "MAIN", "BAUD", "2",
                  "[MAIN]\nBAUD=2\n[SubChannels]\n0=5\n"},
        WriteCase{"a value replaced in place", "[main]\r\n  GAIN = 8 \r\n", "MAIN", "gain", "16",
                  "[main]\r\n  GAIN = 16 \r\n"},
        WriteCase{"new lines end as the file's do", "[MAIN]\r\ngain=8\r\n", "MAIN", "BAUD", "2",
                  "[MAIN]\r\ngain=8\r\nBAUD=2\r\n"},
        WriteCase{"a last line without a line end", "[MAIN]\ngain=8", "MAIN", "BAUD", "2",
                  "[MAIN]\ngain=8\nBAUD=2\n"},
        WriteCase{"a header without a line end", "[MAIN]", "MAIN", "BAUD", "2", "[MAIN]\nBAUD=2\n"},
        WriteCase{"the first of duplicate keys", "[MAIN]\ngain=8\ngain=4\n", "MAIN", "gain", "16",
                  "[MAIN]\ngain=16\ngain=4\n"},
        WriteCase{"the first of duplicate sections", "[MAIN]\nBAUD=1\n[MAIN]\ngain=8\n", "MAIN", "gain", "16",
                  "[MAIN]\nBAUD=1\ngain=16\n[MAIN]\ngain=8\n"},
        WriteCase{"a key line without =", "[MAIN]\ngain\n", "MAIN", "gain", "16", "[MAIN]\ngain=16\n"},
        WriteCase{"a quoted value", "[MAIN]\ngain=\"8\"\n", "MAIN", "gain", "16", "[MAIN]\ngain=16\n"},
        WriteCase{"a comment line is no key", "[MAIN]\n;gain=8\n", "MAIN", "gain", "16",
                  "[MAIN]\n;gain=8\ngain=16\n"}));

TEST_F(ProfileTest, ReplacesTheFileWholeByARename) {
  WriteFile("QX40LINK.INI", "[MAIN]\ngain=8\n");
  // Set explicitly, so that the permission check does not depend on the umask in force when the
  // file was created.
  chmod((dir_ + "/QX40LINK.INI").c_str(), 0640);
  // A reader that has the old file open keeps seeing all of it.
  std::ifstream old(dir_ + "/QX40LINK.INI", std::ios::binary);
  struct stat before {};
  ASSERT_EQ(stat((dir_ + "/QX40LINK.INI").c_str(), &before), 0);
  ASSERT_TRUE(platform::ProfileStringWrite("MAIN", "gain", "16", "QX40LINK.INI"));
  struct stat after {};
  ASSERT_EQ(stat((dir_ + "/QX40LINK.INI").c_str(), &after), 0);
  // The stream opened above keeps the old inode in use, so its number cannot be given to the new
  // file and the comparison is reliable.
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file took the old one's name";
  EXPECT_EQ(after.st_mode & 07777, 0640u) << "with the old one's permissions";
  // The content is read only now, after the write: an overwrite in place would show gain=16 here.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "[MAIN]\ngain=8\n");
  EXPECT_EQ(ReadFile("QX40LINK.INI"), "[MAIN]\ngain=16\n");
}

// With a replacement by rename, the new file has to take the name of the link's target; renaming
// onto the link itself would turn it into a plain file and leave real/setup.ini at gain=8.
TEST_F(ProfileTest, WriteFollowsALinkToTheFile) {
  fs::create_directory(dir_ + "/real");
  std::ofstream(dir_ + "/real/setup.ini") << "[MAIN]\ngain=8\n";
  fs::create_symlink(dir_ + "/real/setup.ini", dir_ + "/QX40LINK.INI");
  ASSERT_TRUE(platform::ProfileStringWrite("MAIN", "gain", "16", "QX40LINK.INI"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/QX40LINK.INI"));
  EXPECT_EQ(ReadFile("real/setup.ini"), "[MAIN]\ngain=16\n");
}

TEST_F(ProfileTest, WriteFailsWithoutTheDirectory) {
  // Only the variable changes; dir_ still names the existing directory, which TearDown removes.
  setenv("QX40LINK_DIR", (dir_ + "/missing").c_str(), 1);
  EXPECT_FALSE(platform::ProfileStringWrite("MAIN", "gain", "16", "QX40LINK.INI"));
  // A read has no failure result of its own here: without the directory it yields the default.
  EXPECT_EQ(Read("MAIN", "gain"), "?");
}

}  // namespace
