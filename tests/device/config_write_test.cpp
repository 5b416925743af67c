// The configuration writer, switched on by QX40LINK_INI_WRITE=1 (this
// program's tests run with it).
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "core/config_file.h"
#include "core/device.h"
#include "device_fixture.h"
#include "qx40link.h"

namespace {

namespace fs = std::filesystem;

using ConfigWriter = NoDeviceTest;

// A setup from a file and the setters goes into a new file, which loads
// the same setup back.
TEST_F(ConfigWriter, NewFileLoadsTheSameSetupBack) {
  ASSERT_TRUE(fIniWriteEnabled);
  WriteWholeFile(dir_ + "/QX40LINK.INI",
             "[MAIN]\nTXQUEUESIZE=64\nRXQUEUESIZE=16000\nBAUD=2\ncomPort=3\nremoteAvg=64\ntScan=2\nRate=250\n"
             "singleChanScanMainChan=3\nsingleChanScanSubChan=1\nwordCnt=2\nbiPolar=0\nfilter=1\ngain=8\nLogScans=2\n"
             "[SubChannels]\n0=18\n1=95\n2=16\n3=0\n4=16\n5=51\n");
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  ASSERT_EQ(EX_SetSingleChanScanChanCode(0x35), 1);
  ASSERT_EQ(EX_SetDataLogOptions(3, 0, 0), 1);
  const std::vector<std::string> setup = WriteReport(dir_ + "/work").lines;
  ASSERT_EQ(ReportNumber(setup, "singleChan"), 0x35);

  const std::string fresh = dir_ + "/fresh";
  fs::create_directory(fresh);
  setenv("QX40LINK_DIR", fresh.c_str(), 1);
  ASSERT_EQ(EX_WriteCurrentConfigToIniFile(), 1);
  EXPECT_EQ(ReadWholeFile(fresh + "/QX40LINK.INI"),
            "[MAIN]\nTXQUEUESIZE=64\nRXQUEUESIZE=16000\nBAUD=2\ncomPort=3\nremoteAvg=64\ntScan=2\nRate=250.000\n"
            "singleChanScanMainChan=3\nsingleChanScanSubChan=5\nwordCnt=2\nbiPolar=0\nfilter=1\ngain=8\nLogScans=3\n"
            "[SubChannels]\n0=18\n1=95\n2=16\n3=0\n4=16\n5=51\n");

  ASSERT_EQ(EX_SetDevToDefaultSetup(), 1);
  ASSERT_EQ(EX_SetDataLogOptions(1, 0, 0), 1);
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  EXPECT_EQ(WriteReport(dir_ + "/work").lines, setup);
  uint32_t logging = 0, sizeLimit = 0;
  ASSERT_EQ(EX_GetDataLogOptions(&logging, &sizeLimit, 0), 1);
  EXPECT_EQ(logging, 3u);
}

// Keys already in the file change in place; the rest of it stays.
TEST_F(ConfigWriter, ExistingFileKeepsItsOtherLines) {
  const std::string path = dir_ + "/QX40LINK.INI";
  WriteWholeFile(path, "; QX40 set-up\r\n[main]\r\n  Gain = 8 \r\n; the rest is built in\r\n\r\n[Other]\r\nkept=1\r\n");
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  ASSERT_EQ(EX_SetGain(16), 1);
  ASSERT_EQ(EX_WriteCurrentConfigToIniFile(), 1);
  EXPECT_EQ(ReadWholeFile(path),
            "; QX40 set-up\r\n[main]\r\n  Gain = 16 \r\n; the rest is built in\r\n"
            "TXQUEUESIZE=16\r\nRXQUEUESIZE=32000\r\nBAUD=0\r\ncomPort=0\r\nremoteAvg=1\r\ntScan=1\r\nRate=60.000\r\n"
            "singleChanScanMainChan=0\r\nsingleChanScanSubChan=0\r\nwordCnt=3\r\nbiPolar=1\r\nfilter=2\r\nLogScans=1\r\n"
            "\r\n[Other]\r\nkept=1\r\n"
            "[SubChannels]\r\n0=1\r\n1=16\r\n2=16\r\n3=16\r\n4=16\r\n5=16\r\n");
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  uint8_t gain = 0;
  ASSERT_EQ(EX_GetGain(&gain), 1);
  EXPECT_EQ(gain, 16);
}

// The built-in setup as the writer puts it into a new file.
const char kBuiltInFile[] =
    "[MAIN]\nTXQUEUESIZE=16\nRXQUEUESIZE=32000\nBAUD=0\ncomPort=0\nremoteAvg=1\ntScan=1\nRate=60.000\n"
    "singleChanScanMainChan=0\nsingleChanScanSubChan=0\nwordCnt=3\nbiPolar=1\nfilter=2\ngain=1\nLogScans=1\n"
    "[SubChannels]\n0=0\n1=16\n2=16\n3=16\n4=16\n5=16\n";

// A setup still pending is written as the built-in setup the next export
// would load: on a fresh library, and after a load that stopped at an
// empty value. The keys read before it are not the setup in use, except
// the port, which the built-in setup leaves as it is.
struct PendingCase {
  const char* name;
  const char* file;  // in the system directory first; nullptr: none
  const char* port;  // the comPort line written
};

class PendingSetup : public NoDeviceTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingSetup, IsWrittenAsTheBuiltInSetup) {
  const PendingCase& c = GetParam();
  if (c.file) {
    WriteWholeFile(dir_ + "/QX40LINK.INI", c.file);
    ASSERT_EQ(EX_SetDevToIniSetup(), 0);
  }
  ASSERT_TRUE(fConfigPending);
  const std::string fresh = dir_ + "/fresh";
  fs::create_directory(fresh);
  setenv("QX40LINK_DIR", fresh.c_str(), 1);
  ASSERT_EQ(EX_WriteCurrentConfigToIniFile(), 1);
  std::string expected = kBuiltInFile;
  expected.replace(expected.find("comPort=0"), 9, c.port);
  EXPECT_EQ(ReadWholeFile(fresh + "/QX40LINK.INI"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Setups, PendingSetup,
    ::testing::Values(PendingCase{"Fresh", nullptr, "comPort=0"},
                      PendingCase{"FailedLoad", "[MAIN]\ncomPort=7\nremoteAvg=4\nRate=250\ngain=\n[SubChannels]\n0=95\n",
                                  "comPort=7"}),
    [](const ::testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

// Under a decimal-comma locale the rate still goes out with a point.
TEST_F(ConfigWriter, RateIsWrittenTheSameInEveryLocale) {
  setenv("LOCPATH", QX40_TEST_LOCALES, 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  char comma[16];
  std::snprintf(comma, sizeof comma, "%4.3lf", 33.3);
  ASSERT_STREQ(comma, "33,300") << "not a decimal-comma locale";
  ASSERT_EQ(EX_SetRate(33.3), 1);
  ASSERT_EQ(EX_WriteCurrentConfigToIniFile(), 1);
  const std::string file = ReadWholeFile(dir_ + "/QX40LINK.INI");
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_NE(file.find("\nRate=33.300\n"), std::string::npos) << file;
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  double rate = 0;
  ASSERT_EQ(EX_GetRate(&rate), 1);
  EXPECT_EQ(rate, static_cast<double>(33.3f));
}

// The single-channel keys carry the channel and sub-channel a
// single-channel scan selects, whatever code the setter kept.
TEST_F(ConfigWriter, SingleChannelKeysRoundTripThePolledChannel) {
  WriteWholeFile(dir_ + "/QX40LINK.INI", "[MAIN]\nsingleChanScanMainChan=3\n");
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  ASSERT_EQ(EX_SetSingleChanScanChanCode(0x2B), 1);
  ASSERT_EQ(EX_WriteCurrentConfigToIniFile(), 1);
  ASSERT_EQ(EX_SetDevToDefaultSetup(), 1);
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  uint8_t channel = 0, subChan = 0;
  ASSERT_EQ(EX_GetPolledModeChan(&channel, &subChan), 1);
  EXPECT_EQ(channel, 3);
  EXPECT_EQ(subChan, 11);
}

TEST_F(ConfigWriter, FailsWithoutTheDirectory) {
  setenv("QX40LINK_DIR", (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(EX_WriteCurrentConfigToIniFile(), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// A setup the loader cannot read back as written (a rate of 1000 Hz or
// more, an averaging count above 128) is written all the same, but the
// writer reports failure and the trace log names the entries.
struct ReadBackCase {
  const char* name;
  std::function<void()> set;
  const char* entry;  // the line as written
  const char* trace;
};

class NotReadBack : public NoDeviceTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(NotReadBack, IsWrittenButReportsFailure) {
  const ReadBackCase& c = GetParam();
  ASSERT_EQ(EX_SetDevToDefaultSetup(), 1);
  c.set();
  fs::create_directory(dir_ + "/work");
  const fs::path before = fs::current_path();
  fs::current_path(dir_ + "/work");
  EX_DoScanDebug(1);
  const uint8_t written = EX_WriteCurrentConfigToIniFile();
  EX_DoScanDebug(0);
  fs::current_path(before);
  EXPECT_EQ(written, 0);
  const std::string file = ReadWholeFile(dir_ + "/QX40LINK.INI");
  EXPECT_NE(file.find(c.entry), std::string::npos) << file;
  EXPECT_NE(file.find("LogScans=1\n"), std::string::npos) << "every entry is written";
  const std::string trace = ReadWholeFile(dir_ + "/work/ScanOut.txt");
  EXPECT_NE(trace.find(std::string("EX_WriteCurrentConfigToIniFile()-> not read back as written: ") + c.trace),
            std::string::npos)
      << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Setups, NotReadBack,
    ::testing::Values(ReadBackCase{"Rate", [] { ASSERT_EQ(EX_SetRate(1027), 1); }, "Rate=1027.000\n",
                                   "Rate=1027.000 loads as 60.000\n"},
                      ReadBackCase{"Averaging", [] { ASSERT_EQ(EX_SetRemoteAverage(256), 1); }, "remoteAvg=256\n",
                                   "remoteAvg=256 loads as 1\n"},
                      ReadBackCase{"Both",
                                   [] {
                                     ASSERT_EQ(EX_SetRate(999.9999), 1);
                                     ASSERT_EQ(EX_SetRemoteAverage(32768), 1);
                                   },
                                   "remoteAvg=32768\n",
                                   "Rate=1000.000 loads as 60.000; remoteAvg=32768 loads as 1\n"}),
    [](const ::testing::TestParamInfo<ReadBackCase>& info) { return std::string(info.param.name); });

}  // namespace
