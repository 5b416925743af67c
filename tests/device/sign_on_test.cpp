/*
 * Signs the library on to a simulated module and checks the dialogue from both ends: the bytes and
 * frames the host sent, and the registers, clocks and counters the module holds afterwards. Tests
 * mark the event log, run a call, then read what came after the mark. The library's state is
 * global (QX40, fDevSignedOn, portHandles), so a test that wants a special setup loads it first,
 * changes QX40 and then calls SignOn directly. Injected faults show which steps are retried and
 * which end the sign-on. The last tests run the system calibration, which borrows gain 1 and must
 * give the caller's gain back.
 */
#include <chrono>

#include "core/device.h"
#include "device_fixture.h"
#include "link/serial_link.h"
#include "link/sign_on.h"
#include "qx40link.h"

using namespace std::chrono_literals;
using qx40sim::FaultKind;
using qx40sim::faultOf;

namespace {

// A frame is two bytes followed by their sum, here 134 + 0 = 134. The version read is the landmark
// in several tests: what follows it depends on the firmware.
constexpr FrameBytes kVersionRead{134, 0, 134};

class SignOnTest : public DeviceTest {
 protected:
  // Uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
  // value; the sign-on is tried even if the load fails.
  bool SignOnNow() {
    EXPECT_TRUE(EnsureSetupLoaded());
    return SignOn();
  }
  bool PortOpen() const { return portHandles[0] != platform::kInvalidPort; }
};

TEST_F(SignOnTest, ProgramsTheModuleAtTheWorkingRate) {
  const size_t start = Mark();
  ASSERT_EQ(EX_InitDev(), 1);
  EXPECT_TRUE(fDevSignedOn);
  EXPECT_TRUE(PortOpen());

  const qx40sim::DeviceState state = sim_->state();
  EXPECT_EQ(state.phase, qx40sim::Phase::Polled);
  EXPECT_EQ(state.wakeUps, 1u);
  EXPECT_EQ(state.modeRegHi, 0x00);
  EXPECT_EQ(state.modeRegMid, 0x81);
  EXPECT_EQ(state.modeRegLo, 0x45);
  // The register holds the number of clock periods less one: 425 / 4882.8125 Hz = 0.08704 s.
  EXPECT_EQ(state.intervalCount, 424u) << "the minimal interval 0.08704 s";
  EXPECT_EQ(state.chan[0], 0);
  EXPECT_EQ(state.averagingExponent, 0);
  EXPECT_EQ(QX40.version, 120);
  EXPECT_NEAR(QX40.rate, 60.096153, 1e-5);
  EXPECT_EQ(replyTimeout, 4033);

  // The wake-up went out at 300 baud, the setup block at 9600.
  WaitUntilTaken();
  const std::vector<qx40sim::Event> events = sim_->since(start);
  // Stays 0 if the host sent nothing, so the comparison with 300 also fails on an empty log.
  int firstHostBaud = 0;
  for (const qx40sim::Event& e : events)
    if (e.dir == qx40sim::Direction::Host) {
      firstHostBaud = e.hostBaud;
      EXPECT_EQ(e.byte, 0);
      break;
    }
  EXPECT_EQ(firstHostBaud, 300);
  const qx40sim::LineSettings line = sim_->hostLine();
  EXPECT_EQ(line.baud, 9600);
  EXPECT_TRUE(line.is8N1());
  EXPECT_TRUE(line.raw);
  EXPECT_TRUE(line.clocal);
  EXPECT_FALSE(line.crtscts);
  EXPECT_FALSE(line.ixon);
  EXPECT_FALSE(line.hupcl);

  // Unframed: 0 ... 0, 136, the baud index; then the zero at the new rate
  // and the nine frames of the setup block.
  const std::vector<uint8_t> host = HostBytesSince(start);
  // One zero and 27 bytes of frames. The interval count travels low byte first in the fifth frame:
  // 424 = 1 x 256 + 168 gives 168, 1, 169.
  const std::vector<uint8_t> expectedBlock = {0,   0x00, 0x81, 0x81, 0x45, 0x00, 0x45, 0x01, 0x02, 0x03,
                                              0,   0,    0,    168,  1,    169,  0,    0,    0,    16,
                                              16,  32,   16,   16,   32,   16,   0,    16};
  // Must stop the test when bytes are missing, since the iterators below would run past the end.
  // More bytes may follow, as the version read comes after the block.
  ASSERT_GE(host.size(), 3 + expectedBlock.size());
  EXPECT_EQ(host[0], 0);
  EXPECT_EQ(host[1], 136);
  EXPECT_EQ(host[2], 0) << "baud index 0";
  EXPECT_EQ(std::vector<uint8_t>(host.begin() + 3, host.begin() + 3 + expectedBlock.size()), expectedBlock);
}

TEST_F(SignOnTest, SlowerWorkingRate) {
  ASSERT_TRUE(EnsureSetupLoaded());
  // Index 3 selects 1200 baud, where the default index 0 gives 9600. It is set after the load so
  // that SignOn sees it.
  QX40.baud = 3;
  ASSERT_TRUE(SignOn());
  const qx40sim::LineSettings line = sim_->hostLine();
  EXPECT_EQ(line.baud, 1200);
  EXPECT_TRUE(line.is8N1());
  EXPECT_EQ(sim_->state().deviceBaud, 1200);
}

TEST_F(SignOnTest, NewFirmwareGetsTheTimerRegisters) {
  const size_t start = Mark();
  ASSERT_TRUE(SignOnNow());
  const std::vector<FrameBytes> frames = FramesSince(start);
  const int version = FindFrame(frames, kVersionRead);
  ASSERT_GE(version, 0);
  // Five frames for each of three timers: address 0x87 and a control byte, then the timer's own
  // address and its word, low byte first. 16 and 39 make 39 x 256 + 16 = 10000; 1 and 0 make 1.
  const std::vector<FrameBytes> expected = {
      {1, 0x87, 0x88}, {7, 52, 59},  {1, 0x84, 0x85}, {7, 16, 23}, {7, 39, 46},
      {1, 0x87, 0x88}, {7, 114, 121}, {1, 0x85, 0x86}, {7, 16, 23}, {7, 39, 46},
      {1, 0x87, 0x88}, {7, 178, 185}, {1, 0x86, 0x87}, {7, 1, 8},   {7, 0, 7}};
  // The exact size rules out further frames after the fifteen.
  ASSERT_EQ(frames.size(), version + 1 + expected.size());
  EXPECT_EQ(std::vector<FrameBytes>(frames.begin() + version + 1, frames.end()), expected);
  const qx40sim::DeviceState state = sim_->state();
  EXPECT_EQ(state.timers[0].word, 10000);
  EXPECT_EQ(state.timers[2].word, 1);
}

TEST_F(SignOnTest, TimerRegistersCarryThePolledChannelInTheirAddress) {
  ASSERT_TRUE(EnsureSetupLoaded());
  QX40.channel = 2;
  QX40.subChan = 3;
  const size_t start = Mark();
  ASSERT_TRUE(SignOn());
  const std::vector<FrameBytes> frames = FramesSince(start);
  const int version = FindFrame(frames, kVersionRead);
  ASSERT_GE(version, 0);
  // Channel 2.3 ORed into every address makes all six of them 0xA7.
  std::vector<FrameBytes> addresses;
  // Starts behind the version read because the setup block has a frame beginning with 1 as well
  // (1, 2, 3). The address bits work out as 0x84 | 0x23 = 0xA7, and the same for 0x85 to 0x87.
  for (size_t i = version + 1; i < frames.size(); ++i)
    if (frames[i][0] == 1) addresses.push_back(frames[i]);
  EXPECT_EQ(addresses, std::vector<FrameBytes>(6, FrameBytes{1, 0xA7, 0xA8}));
  const qx40sim::DeviceState state = sim_->state();
  // Although the six addresses look alike on the wire, each timer must still end up with its own
  // word.
  EXPECT_EQ(state.timers[0].word, 10000);
  EXPECT_EQ(state.timers[1].word, 10000);
  EXPECT_EQ(state.timers[2].word, 1);
  for (const std::string& fault : state.hostFaults) ADD_FAILURE() << "host fault: " << fault;
}

class OldFirmwareTest : public SignOnTest {
 protected:
  int FirmwareVersion() const override { return 100; }
};

TEST_F(OldFirmwareTest, GetsNoTimerRegisterFrames) {
  const size_t start = Mark();
  ASSERT_TRUE(SignOnNow());
  const std::vector<FrameBytes> frames = FramesSince(start);
  // Also guards the next line: an empty list stops here, before back() is called on it.
  ASSERT_NE(std::find(frames.begin(), frames.end(), kVersionRead), frames.end());
  EXPECT_EQ(frames.back(), kVersionRead) << "nothing after the version read";
  EXPECT_EQ(QX40.version, 100);
}

// Its interval clock is the older one, 3906.25 Hz: the first sign-on meets
// the version only after the interval count has gone out for the newer
// clock, so the module is programmed again with its own.
TEST_F(OldFirmwareTest, IsProgrammedForItsOwnClock) {
  ASSERT_EQ(EX_InitDev(), 1);
  const qx40sim::DeviceState state = sim_->state();
  // The count for the newer clock would run too long on this one: 425 / 3906.25 = 0.1088 s instead
  // of about 0.087 s.
  EXPECT_EQ(state.signOns, 2u);
  EXPECT_EQ(state.intervalCount, 338u) << "floor(0.086834 x 3906.25) - 1: the minimal at the rate the module runs";
  EXPECT_NEAR(state.intervalSeconds, 339 / 3906.25, 1e-9);
  double interval = 0;
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_DOUBLE_EQ(interval, state.intervalSeconds);
  // Once known, the version programs its clock at the first attempt (the
  // rate now normalised: 3 / 60.096153 + 0.037 s, 339 periods).
  ASSERT_EQ(EX_InitDev(), 1);
  // Just one sign-on more than before, so the known version spared the second pass.
  EXPECT_EQ(sim_->state().signOns, 3u);
  EXPECT_EQ(sim_->state().intervalCount, 338u);
}

TEST_F(SignOnTest, AcceptsExtraTopBitsInTheFirstModeEcho) {
  sim_->injectFault(faultOf(FaultKind::ModeEchoExtraBits));
  ASSERT_TRUE(SignOnNow());
  EXPECT_EQ(sim_->state().wakeUps, 1u) << "one attempt";
  // Proves that the altered echo really occurred; without it the test would pass on an ordinary
  // sign-on.
  EXPECT_EQ(sim_->state().faultsFired, 1u);
}

TEST_F(SignOnTest, DifferentModeEchoStartsANewAttemptAt300Baud) {
  sim_->injectFault(faultOf(FaultKind::WrongModeEcho));
  const size_t start = Mark();
  ASSERT_TRUE(SignOnNow());
  EXPECT_EQ(sim_->state().wakeUps, 2u);
  // Every wake-up zero of both attempts went out at 300 baud.
  int wakeUpZerosAt300 = 0;
  bool afterEcho = false;
  WaitUntilTaken();
  for (const qx40sim::Event& e : sim_->since(start)) {
    if (e.dir == qx40sim::Direction::Device && e.byte == 3) afterEcho = true;
    if (e.dir == qx40sim::Direction::Host && e.byte == 0 && e.hostBaud == 300 && !afterEcho) ++wakeUpZerosAt300;
    if (e.dir == qx40sim::Direction::Host && e.byte == 136) afterEcho = false;
  }
  EXPECT_GE(wakeUpZerosAt300, 2);
}

TEST_F(SignOnTest, NoWakeUpReplyFailsAfterOneAttemptWithThePortClosed) {
  // The code -1 ties the fault to no particular command, and kForever keeps it active through all
  // ten cycles.
  sim_->injectFault(faultOf(FaultKind::NoWakeReply, -1, qx40sim::kForever));
  const size_t start = Mark();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(SignOnNow());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_FALSE(PortOpen());
  const std::vector<uint8_t> host = HostBytesSince(start);
  // Comparing the whole list also shows that the baud change, 136, was not sent.
  EXPECT_EQ(host, std::vector<uint8_t>(10, 0)) << "ten wake-up cycles, no more";
  EXPECT_GT(seconds, 4.5);
}

// How a fault in the dialogue ends the sign-on: a retry costs one more
// wake-up from 300 baud; a failure leaves the port closed.
struct DialogueFault {
  const char* name;
  FaultKind kind;
  bool forever;
  bool signsOn;
  // Counts the attempts, the first included, so 2 means one retry.
  uint64_t wakeUps;
};

class DialogueFaultTest : public SignOnTest, public ::testing::WithParamInterface<DialogueFault> {};

TEST_P(DialogueFaultTest, RetriesOrFailsAsTheStepDemands) {
  const DialogueFault& c = GetParam();
  sim_->injectFault(c.forever ? faultOf(c.kind, -1, qx40sim::kForever) : faultOf(c.kind));
  EXPECT_EQ(SignOnNow(), c.signsOn);
  EXPECT_EQ(sim_->state().wakeUps, c.wakeUps);
  // The port's state must agree with the result: open after a success, closed after a failure.
  EXPECT_EQ(PortOpen(), c.signsOn);
}

// A single fault in a retried step costs a second wake-up, a lasting one uses up four attempts,
// and a missing baud echo ends the sign-on at the first. The row names become test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, DialogueFaultTest,
    ::testing::Values(DialogueFault{"AnswerToBaudChangeFourAttempts", FaultKind::AnswerBaudChange, true, false, 4},
                      DialogueFault{"ByteAfterWakeUpReply", FaultKind::ByteAfterWakeReply, false, true, 2},
                      DialogueFault{"NoBaudEchoFailsAtOnce", FaultKind::NoBaudEcho, true, false, 1},
                      DialogueFault{"WrongBaudEcho", FaultKind::WrongBaudEcho, false, true, 2},
                      DialogueFault{"MissingVersionReply", FaultKind::NoVersionReply, false, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignOnTest, PortWithoutASlotOpensNothingAndClosesThePreviousPort) {
  ASSERT_TRUE(SignOnNow());
  ASSERT_TRUE(PortOpen());
  const size_t start = Mark();
  // Changed after a good sign-on, so slot 0 holds an open port that the failing call has to close.
  QX40.comPort = 255;
  EXPECT_FALSE(SignOn());
  EXPECT_FALSE(PortOpen());
  EXPECT_TRUE(HostBytesSince(start).empty());
}

TEST_F(SignOnTest, ResetReturnsToTheDefaultsAndSignsOn) {
  ASSERT_EQ(EX_SetGain(8), 1);
  ASSERT_EQ(EX_SetPolarity(0), 1);
  ASSERT_EQ(EX_Reset(), 1);
  EXPECT_TRUE(fDevSignedOn);
  uint8_t gain = 0;
  EX_GetGain(&gain);
  EXPECT_EQ(gain, 1);
  // Gain 8 would show as 0x0C in this register, so 0x00 confirms that the default gain reached the
  // module as well as the setup.
  EXPECT_EQ(sim_->state().modeRegHi, 0x00);
  EXPECT_EQ(sim_->state().modeRegMid, 0x81);
}

TEST_F(SignOnTest, ResetSucceedsEvenWhenTheSignOnFails) {
  sim_->injectFault(faultOf(FaultKind::NoBaudEcho, -1, qx40sim::kForever));
  // Set by hand so that the false found afterwards can only come from the reset.
  fDevSignedOn = true;
  EXPECT_EQ(EX_Reset(), 1);
  EXPECT_FALSE(fDevSignedOn);
}

TEST_F(SignOnTest, InitDevProgramsTheChosenInterval) {
  double wanted = 2.0;
  ASSERT_EQ(EX_SetToUserScanInterval(&wanted), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  // Two seconds are 9765.625 periods, and only whole ones can be programmed. The setup takes over
  // the rounded value, about 1.99987 s, in place of the one asked for.
  EXPECT_EQ(QX40.scanInterval, 9765 / 4882.8125) << "the interval the module runs";
  EXPECT_EQ(sim_->state().intervalCount, 9764u) << "floor(2.00005 x 4882.8125) - 1";
  // A choice the setup no longer allows gives way to the minimal interval.
  ASSERT_EQ(EX_SetRemoteAverage(128), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const double minimal = (sim_->state().intervalCount + 1) / 4882.8125;
  EXPECT_GT(minimal, 2.0);
  // 130 / 60.096153 + 0.037 is about 2.2002 s, which is why the chosen 2.0 s no longer fits. The
  // tolerance is one clock period.
  EXPECT_NEAR(minimal, 130 / 60.096153 + 0.037, 1 / 4882.8125) << "the minimal of 128 conversions";
}

struct CalibrationCase {
  uint8_t gain;
  std::vector<FrameBytes> frames;
};

class SystemCalibration : public DeviceTest, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(SystemCalibration, FramesAtTheCallersGain) {
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_SetGain(GetParam().gain), 1);
  // Marked after the gain is set, so the list compared holds the calibration's frames alone.
  const size_t start = Mark();
  ASSERT_EQ(EX_SystemCalibration(), 1);
  EXPECT_EQ(FramesSince(start), GetParam().frames);
  uint8_t gain = 0;
  EX_GetGain(&gain);
  EXPECT_EQ(gain, GetParam().gain);
}

// At gain 1 the offset (130) and full scale (131) commands suffice. At gain 8 both run with the
// mode registers at gain 1 (high byte 0x00), then the registers return to gain 8 (0x0C) and the
// offset is repeated there. Both end by selecting the channel again.
INSTANTIATE_TEST_SUITE_P(
    Gains, SystemCalibration,
    ::testing::Values(
        CalibrationCase{1, {{130, 112, 242}, {131, 96, 227}, {1, 0, 1}}},
        CalibrationCase{8,
                        {{132, 0, 132}, {0x00, 0x81, 0x81}, {0x45, 0, 0x45}, {130, 112, 242}, {131, 96, 227},
                         {132, 0, 132}, {0x0C, 0x81, 0x8D}, {0x45, 0, 0x45}, {130, 112, 242}, {1, 0, 1}}}));

TEST_F(SignOnTest, FailedSystemCalibrationGivesTheCallersGainBack) {
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_SetGain(8), 1);
  // At gain 8 command 131 goes out while the module is switched to gain 1, so the failure falls
  // where the caller's gain is still to be restored.
  sim_->injectFault(faultOf(FaultKind::NoReply, 131));
  ASSERT_TRUE(EnsureSetupLoaded());
  EXPECT_FALSE(RunSystemCalibration());
  EXPECT_EQ(QX40.gain, 8);
}

}  // namespace
