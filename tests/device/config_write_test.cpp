// The configuration writer, switched on by QX40LINK_INI_WRITE=1 (this
// program's tests run with it).
#include <filesystem>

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

TEST_F(ConfigWriter, FailsWithoutTheDirectory) {
  setenv("QX40LINK_DIR", (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(EX_WriteCurrentConfigToIniFile(), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

}  // namespace
