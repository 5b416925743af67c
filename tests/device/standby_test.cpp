// Standby and sleep, and the exports that end a running scan before they
// change the setup or the module.
#include <chrono>
#include <fstream>

#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "link/serial_link.h"
#include "device_fixture.h"
#include "qx40link.h"
#include "scan_fixture.h"

namespace {

using Standby = DeviceTest;

// The default setup's mode registers: high byte 0 (gain 1), middle 0x81,
// low 0x45; standby is bit 0 of the high byte.
TEST_F(Standby, ModeRegistersCarryTheStandbyBitUntilTheNextSignOn) {
  ASSERT_EQ(EX_InitDev(), 1);
  size_t start = Mark();
  ASSERT_EQ(EX_Standby(1), 1);
  EXPECT_FALSE(fDevSignedOn);
  EXPECT_EQ(FramesSince(start), (std::vector<FrameBytes>{{132, 0, 132}, {0x01, 0x81, 0x82}, {0x45, 0x00, 0x45}}));
  EXPECT_TRUE(sim_->state().standby);

  // The next call that needs the module signs on, and without the bit.
  start = Mark();
  uint8_t input = 0;
  ASSERT_EQ(EX_GetDigin(&input), 1);
  EXPECT_EQ(input, 0x5A);
  EXPECT_EQ(QX40.standbyMode, 0);
  const std::vector<FrameBytes> frames = FramesSince(start);
  EXPECT_GE(FindFrame(frames, {0x00, 0x81, 0x81}), 0) << "the setup block's mode registers";
  EXPECT_EQ(FindFrame(frames, {0x01, 0x81, 0x82}), -1);
  const qx40sim::DeviceState state = sim_->state();
  EXPECT_FALSE(state.standby);
  EXPECT_EQ(state.modeRegHi, 0);
  for (const std::string& fault : state.hostFaults) ADD_FAILURE() << "host fault: " << fault;
}

class SleepFlag : public DeviceTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(SleepFlag, SendsTheSleepCommandWhateverTheFlag) {
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  ASSERT_EQ(EX_Sleep(GetParam()), 1);
  EXPECT_EQ(FramesSince(start), (std::vector<FrameBytes>{{136, 0, 136}}));
  EXPECT_TRUE(sim_->state().asleep);
  EXPECT_EQ(QX40.sleepMode, GetParam() ? 1 : 0);
  EXPECT_FALSE(fDevSignedOn);

  const uint64_t wakeUps = sim_->state().wakeUps;
  uint8_t input = 0;
  ASSERT_EQ(EX_GetDigin(&input), 1);
  EXPECT_EQ(sim_->state().wakeUps, wakeUps + 1) << "the next sign-on wakes the module";
  EXPECT_EQ(QX40.sleepMode, 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, SleepFlag, ::testing::Values(0, 1, 0x80));

struct Request {
  const char* name;
  uint8_t (*call)();
  int16_t QX40Record::*mode;
};

class NeverSignedOn : public NoDeviceTest, public ::testing::WithParamInterface<Request> {};

// No port is open: the request's first frame fails after the write
// time-out (3000 clock units), and the call still succeeds.
TEST_P(NeverSignedOn, SucceedsAfterTheFrameFails) {
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(GetParam().call(), 1);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(took, 2.9) << "the frame's write waited out its time-out";
  EXPECT_EQ(QX40.*GetParam().mode, 1);
  EXPECT_FALSE(fDevSignedOn);
  for (platform::PortHandle slot : portHandles) EXPECT_EQ(slot, platform::kInvalidPort);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, NeverSignedOn,
    ::testing::Values(Request{"sleep", [] { return EX_Sleep(1); }, &QX40Record::sleepMode},
                      Request{"standby", [] { return EX_Standby(1); }, &QX40Record::standbyMode}),
    [](const ::testing::TestParamInfo<Request>& info) { return std::string(info.param.name); });

struct StopFirst {
  const char* name;
  uint8_t (*call)();
  int requestCode;  // the frame the export sends after the scan's end, or -1
};

class EndsTheScanFirst : public ScanTest, public ::testing::WithParamInterface<StopFirst> {};

// The scan ends as EX_EndScan ends it (end command, summary in the scan
// log) before the export does its own work.
TEST_P(EndsTheScanFirst, EndCommandAndSummaryBeforeTheRequest) {
  const StopFirst& c = GetParam();
  std::ofstream(dir_ + "/QX40LINK.INI") << "[MAIN]\ngain=8\n";
  ASSERT_EQ(EX_Run(), 1);
  ASSERT_TRUE(WaitForRecords(3));
  const size_t start = sim_->mark();
  EXPECT_EQ(c.call(), 1) << c.name;
  EXPECT_FALSE(fScanRunning.load());
  EXPECT_EQ(EX_CheckRun(), 0);
  EXPECT_FALSE(sim_->state().scanning);

  const std::vector<FrameBytes> frames = FramesSince(start);
  const int end = FindFrame(frames, {138, 0, 138});
  ASSERT_GE(end, 0) << c.name << ": no end command";
  if (c.requestCode >= 0) {
    const uint8_t code = static_cast<uint8_t>(c.requestCode);
    EXPECT_GT(FindFrame(frames, {code, 0, code}, end), end) << c.name << ": the request after the end";
  }
  const std::string log = ReadWholeFile("ScanLog_0.txt");
  EXPECT_NE(log.find("\nExperiment Description:  \tnone\n"), std::string::npos) << c.name << "\n" << log;
  for (const std::string& fault : sim_->state().hostFaults) ADD_FAILURE() << "host fault: " << fault;
}

INSTANTIATE_TEST_SUITE_P(
    Exports, EndsTheScanFirst,
    ::testing::Values(StopFirst{"standby", [] { return EX_Standby(1); }, 132},
                      StopFirst{"sleep", [] { return EX_Sleep(1); }, 136},
                      StopFirst{"default_setup", EX_SetDevToDefaultSetup, -1},
                      StopFirst{"ini_setup", EX_SetDevToIniSetup, -1}),
    [](const ::testing::TestParamInfo<StopFirst>& info) { return std::string(info.param.name); });

}  // namespace
