// The configuration file "QX40LINK.INI" in the system directory.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include "core/config_file.h"
#include "core/device.h"
#include "device_fixture.h"
#include "ini_corpus.h"
#include "qx40link.h"

namespace {

namespace fs = std::filesystem;

class IniLoad : public NoDeviceTest, public ::testing::WithParamInterface<IniCase> {};

// Each file loads the record its case names: the report shows it whole,
// the getters agree with the report.
TEST_P(IniLoad, LoadsTheRecord) {
  const IniCase& c = GetParam();
  // A case without a file name leaves the directory empty of configuration files, so the load is
  // also tried with nothing to read.
  if (c.fileName) WriteWholeFile(dir_ + "/" + c.fileName, c.file);
  EXPECT_EQ(EX_SetDevToIniSetup(), c.loaded) << c.name;
  // The same expected lines serve twice: compared whole with the written report, then parsed by
  // ReportNumber to check each getter.
  const std::vector<std::string> expected = ReportWith(c.report);
  EXPECT_EQ(WriteReport(dir_ + "/work").lines, expected) << c.name;

  uint8_t port = 0, gain = 0, polarity = 0, filter = 0, scanType = 0, code = 0, channel = 0, subChan = 0;
  uint16_t average = 0;
  double rate = 0;
  uint32_t logging = 0, sizeLimit = 0;
  ASSERT_EQ(EX_GetCOMport(&port), 1);
  ASSERT_EQ(EX_GetGain(&gain), 1);
  ASSERT_EQ(EX_GetRemoteAverage(&average), 1);
  ASSERT_EQ(EX_GetPolarity(&polarity), 1);
  ASSERT_EQ(EX_GetFilter(&filter), 1);
  ASSERT_EQ(EX_GetRate(&rate), 1);
  ASSERT_EQ(EX_GetScanType(&scanType), 1);
  ASSERT_EQ(EX_GetSingleChanScanChanCode(&code), 1);
  ASSERT_EQ(EX_GetPolledModeChan(&channel, &subChan), 1);
  ASSERT_EQ(EX_GetDataLogOptions(&logging, &sizeLimit, 0), 1);
  // Going through int keeps the low eight bits of a number that does not fit a byte: 300 compares
  // as 44 and -1 as 255. A direct conversion from floating point would be undefined for such
  // values.
  const auto low = [&](const char* name) {
    return static_cast<uint8_t>(static_cast<int>(ReportNumber(expected, name)));
  };
  EXPECT_EQ(port, low("comPort (zero based)"));
  EXPECT_EQ(gain, low("gain"));
  EXPECT_EQ(average, static_cast<uint16_t>(ReportNumber(expected, "average")));
  EXPECT_EQ(polarity, low("biPolar"));
  EXPECT_EQ(filter, low("filter"));
  EXPECT_NEAR(rate, ReportNumber(expected, "rate"), 5e-7);
  EXPECT_EQ(scanType, low("tScan"));
  EXPECT_EQ(code, low("singleChan"));
  EXPECT_EQ(channel, low("channel"));
  EXPECT_EQ(subChan, low("subChan"));
  // The logging options are compared with the case itself, not with a number taken from the
  // report.
  EXPECT_EQ(logging, c.logging) << c.name;
  EXPECT_EQ(sizeLimit, 0u);
  // This holds for failed loads too, because by now the calls above have replaced a setup left
  // pending with the built-in one.
  EXPECT_FALSE(fConfigPending);
  EXPECT_FALSE(fDevSignedOn);
}

// No name generator is given, so the listing shows only an index; the assertions print c.name to
// tell which file failed.
INSTANTIATE_TEST_SUITE_P(Files, IniLoad, ::testing::ValuesIn(IniCases()));

using ConfigFile = NoDeviceTest;

TEST_F(ConfigFile, EmptyValueKeepsWhatWasReadUntilTheNextCall) {
  // The order of the keys matters: three come before the empty remoteAvg and must be stored, gain
  // comes after it and must not be reached.
  WriteWholeFile(dir_ + "/QX40LINK.INI", "[MAIN]\nTXQUEUESIZE=99\nBAUD=3\ncomPort=7\nremoteAvg=\ngain=8\n");
  EXPECT_EQ(EX_SetDevToIniSetup(), 0);
  EXPECT_TRUE(fConfigPending);
  // QX40 is read directly here. A getter would first load the built-in setup and wipe the values
  // being checked.
  EXPECT_EQ(QX40.TXQUEUESIZE, 99u);
  EXPECT_EQ(QX40.baud, 3);
  EXPECT_EQ(QX40.comPort, 7);
  EXPECT_EQ(QX40.gain, 1) << "not read: the load stopped at remoteAvg";
  // The next export starts from the built-in setup; the port is kept, as
  // the built-in setup never sets it.
  uint8_t gain = 0;
  // The call is made for its side effect, loading the pending built-in setup; the gain it returns
  // is not looked at.
  ASSERT_EQ(EX_GetGain(&gain), 1);
  EXPECT_FALSE(fConfigPending);
  EXPECT_EQ(QX40.TXQUEUESIZE, 16u);
  EXPECT_EQ(QX40.baud, 0);
  EXPECT_EQ(QX40.comPort, 7);
}

TEST_F(ConfigFile, DefaultSetupReplacesTheFilesSetup) {
  WriteWholeFile(dir_ + "/QX40LINK.INI", "[MAIN]\ngain=8\ncomPort=3\nLogScans=2\n");
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  ASSERT_EQ(EX_SetDevToDefaultSetup(), 1);
  EXPECT_EQ(WriteReport(dir_ + "/work").lines, ReportWith({"comPort (zero based): 3"}));
  uint32_t logging = 0, sizeLimit = 0;
  ASSERT_EQ(EX_GetDataLogOptions(&logging, &sizeLimit, 0), 1);
  // LogScans=2 left the memory bit set and the default setup adds the file bit: 2 | 1 = 3.
  EXPECT_EQ(logging, 3u) << "the built-in setup turns file logging on and leaves memory logging";
}

// Without QX40LINK_INI_WRITE=1 at load the writer does nothing.
TEST_F(ConfigFile, WriterIsOffByDefault) {
  const std::string path = dir_ + "/QX40LINK.INI";
  WriteWholeFile(path, "[MAIN]\ngain=8\n");
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_FALSE(fIniWriteEnabled);
  EXPECT_EQ(EX_WriteCurrentConfigToIniFile(), 0);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(ReadWholeFile(path), "[MAIN]\ngain=8\n");
  // Equal contents alone would not show a write of the same text. A new inode gives away a
  // replaced file, a new modification time one rewritten in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A third entry would be something the writer left behind, such as a temporary file.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), {}).size(), 2u) << "the file and the port link";
}

// Looking for the file never moves the process to another directory: a
// thread that opens files by relative names meanwhile must find its own.
TEST_F(ConfigFile, LookingForTheFileLeavesTheCurrentDirectory) {
  // The lower-case name differs from QX40LINK.INI, so an exact match cannot find it on a
  // case-sensitive file system.
  WriteWholeFile(dir_ + "/qx40link.ini", "[MAIN]\ngain=8\n");
  fs::create_directory(dir_ + "/work");
  const fs::path before = fs::current_path();
  fs::current_path(dir_ + "/work");
  struct stat home {};
  ASSERT_EQ(stat(".", &home), 0);
  std::atomic<bool> done{false};
  std::atomic<int> moved{0};
  // The current directory belongs to the whole process, so this thread sees a change made by the
  // loading thread as a different inode for ".".
  std::thread watcher([&] {
    struct stat now {};
    while (!done.load())
      if (stat(".", &now) != 0 || now.st_ino != home.st_ino) moved.fetch_add(1);
  });
  int loaded = 0;
  // The watcher only samples, and a brief change could slip past it in one load; 300 loads give it
  // many chances. Each success adds 1, so the sum also counts the loads that worked.
  for (int i = 0; i < 300; ++i) loaded += EX_SetDevToIniSetup();
  // The watcher loops until this is set, so it must come before the join.
  done.store(true);
  watcher.join();
  fs::current_path(before);
  EXPECT_EQ(loaded, 300) << "the file is found, whatever the case of its name";
  EXPECT_EQ(moved.load(), 0) << "the current directory changed while the file was looked up";
}

// A file no real one comes near in size (a link to an endless device among
// them) is refused after reading the first mebibyte, as a load that
// failed: the built-in setup returns with the next call, and the trace
// log says why. A binary file of that size loads by the usual rules.
struct OutsizedCase {
  const char* name;
  // Receives the full path of the configuration file and creates whatever the case needs there, a
  // link or a file.
  std::function<void(const std::string& path)> make;
  uint8_t loaded;
  const char* trace;  // what the trace log says, "" for nothing
};

class OutsizedFile : public NoDeviceTest, public ::testing::WithParamInterface<OutsizedCase> {};

TEST_P(OutsizedFile, LoadReturnsWithinASecond) {
  const OutsizedCase& c = GetParam();
  c.make(dir_ + "/QX40LINK.INI");
  fs::create_directory(dir_ + "/work");
  const fs::path before = fs::current_path();
  // The trace log ScanOut.txt is looked for in this directory below, so it must be current while
  // tracing is on.
  fs::current_path(dir_ + "/work");
  EX_DoScanDebug(1);
  // Only the load is timed; switching the trace on and off stays outside the measurement.
  const auto start = std::chrono::steady_clock::now();
  const uint8_t loaded = EX_SetDevToIniSetup();
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  EX_DoScanDebug(0);
  fs::current_path(before);
  EXPECT_EQ(loaded, c.loaded);
  EXPECT_LT(seconds, 1.0);
  const std::string trace = ReadWholeFile(dir_ + "/work/ScanOut.txt");
  if (*c.trace) {
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
  }
  uint8_t gain = 0;
  ASSERT_EQ(EX_GetGain(&gain), 1);
  // The sparse files begin with a valid gain=8 well inside the first mebibyte, so a gain of 1
  // shows that nothing read before the refusal is in use.
  EXPECT_EQ(gain, 1) << "the built-in gain, or the loader's fallback";
  uint16_t average = 0;
  ASSERT_EQ(EX_GetRemoteAverage(&average), 1);
  EXPECT_EQ(average, 1);
}

void Sparse(const std::string& path, uint64_t size) {
  WriteWholeFile(path, "[MAIN]\ngain=8\n");
  // Growing the file appends zero bytes, which file systems with sparse files store as a hole, so
  // even the 100 MiB case takes little disk space.
  fs::resize_file(path, size);
}

constexpr char kRefused[] = "EX_SetDevToIniSetup()-> QX40LINK.INI refused: more than 1048576 bytes\n";

// Two cases pin the limit from both sides: 1048577 bytes are refused, while the binary file of
// exactly 1048576 bytes loads.
INSTANTIATE_TEST_SUITE_P(
    Files, OutsizedFile,
    ::testing::Values(OutsizedCase{"LinkToDevZero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
                                   0, kRefused},
                      OutsizedCase{"HundredMegabytes", [](const std::string& path) { Sparse(path, 100u << 20); }, 0,
                                   kRefused},
                      OutsizedCase{"JustAboveTheLimit", [](const std::string& path) { Sparse(path, (1u << 20) + 1); },
                                   0, kRefused},
                      OutsizedCase{"Binary",
                                   [](const std::string& path) {
                                     // Bytes without "[" or "=": no section, no key.
                                     std::string bytes(1u << 20, '\0');
                                     // A fixed start value gives the same bytes on every run, so a
                                     // failure can be repeated.
                                     uint32_t x = 12345;
                                     for (char& b : bytes) {
                                       x = x * 1103515245u + 12345u;
                                       // The top byte is taken because the low bits of such a
                                       // generator repeat after short periods. The first step
                                       // gives x = 3554416254 and so the byte 0xD3.
                                       b = static_cast<char>(x >> 24);
                                       // Among 1048576 bytes each value turns up about 4096 times,
                                       // so without this replacement the file would be full of
                                       // accidental section and key marks.
                                       if (b == '[' || b == '=') b = ' ';
                                     }
                                     WriteWholeFile(path, bytes);
                                   },
                                   1, ""}),
    [](const ::testing::TestParamInfo<OutsizedCase>& info) { return std::string(info.param.name); });

}  // namespace
