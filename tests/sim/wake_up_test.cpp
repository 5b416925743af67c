// When a zero byte is a wake-up, and when it is data.
#include <thread>

#include "raw_host.h"

namespace qx40sim::test {
namespace {

using WakeUpTest = SimTest;

TEST_F(WakeUpTest, OtherBytesAreIgnoredWhileAsleep) {
  start();
  host->write({0x55, 0x88, 1, 2, 0xFF});
  EXPECT_TRUE(host->readFor().empty());
  EXPECT_EQ(sim->state().phase, Phase::Asleep);
  EXPECT_TRUE(sim->state().hostFaults.empty());
  host->write({0});
  EXPECT_EQ(host->read(1), Bytes{3});
}

// The host's retry and every new sign-on: a frame starting with a zero.
TEST_F(WakeUpTest, ZeroStartingAPolledFrameWakesAndTheDialogueRestarts) {
  startSignedOn();
  host->reopen(300);
  ASSERT_TRUE(signOn(*host, {}));
  ASSERT_TRUE(sim->waitFor([](const Simulator& s) { return s.state().signOns == 2; }, kReply));
  EXPECT_EQ(sim->state().wakeUps, 2u);
  EXPECT_TRUE(sim->state().hostFaults.empty());
}

TEST_F(WakeUpTest, ZeroOperandIsData) {
  startSignedOn();
  host->frame(129, 0);  // its 0 is not at the start of a frame
  EXPECT_EQ(host->read(4).size(), 4u);
  EXPECT_EQ(sim->state().wakeUps, 1u);
}

TEST_F(WakeUpTest, ZeroDuringAScanWakesAndEndsTheScan) {
  startScanning();
  waitForRecords(2);
  host->reopen(300);
  host->write({0});
  EXPECT_EQ(host->read(1), Bytes{3});
  EXPECT_FALSE(sim->state().scanning);
  EXPECT_TRUE(host->readFor().empty()) << "no records after the wake-up";
}

// A host that gives up in the middle of the setup block and starts again at
// 300 baud.
TEST_F(WakeUpTest, RetryFromInsideTheSetupBlock) {
  start();
  ASSERT_TRUE(wakeAndChangeRate(*host, {}));
  host->frame(0x00, 0x81);
  ASSERT_TRUE(sim->waitFor([](const Simulator& s) { return s.hostFrames().size() == 1; }, kReply));
  host->reopen(300);
  host->write({0});
  EXPECT_EQ(host->read(1), Bytes{3});
  ASSERT_TRUE(signOn(*host, {}));
  EXPECT_TRUE(sim->waitFor([](const Simulator& x) { return x.state().signOns == 1; }, kReply));
}

// A host that retries after the mode echo went missing: the module waits
// for frame 5 at 9600 and gets a zero at 300 baud.
TEST_F(WakeUpTest, RetryAfterAMissingModeEcho) {
  start();
  sim->injectFault({FaultKind::NoModeEcho});
  ASSERT_TRUE(wakeAndChangeRate(*host, {}));
  sendModeFrames(*host, {});
  EXPECT_TRUE(host->readFor().empty());
  ASSERT_TRUE(signOn(*host, {}));
  EXPECT_TRUE(sim->waitFor([](const Simulator& x) { return x.state().signOns == 1; }, kReply));
}

// At a working rate of 300 baud the rates cannot tell: zeros inside the
// block are data, a zero after a pause no host makes there is a wake-up.
TEST_F(WakeUpTest, AtThreeHundredBaudWorkingRateSilenceDecides) {
  SetupBlock s;
  s.baudIndex = 5;
  s.modeHi = 0;  // frame 1 starts with a zero, right after the zero at the working rate
  start();
  ASSERT_TRUE(wakeAndChangeRate(*host, s));
  sendModeFrames(*host, s);  // frame 4 is 0, 0, 0
  EXPECT_EQ(host->read(3), (Bytes{0x00, 0x81, 0x45}));
  EXPECT_EQ(sim->state().wakeUps, 1u);
  std::this_thread::sleep_for(500ms);
  host->write({0});
  EXPECT_EQ(host->read(1), Bytes{3});
  EXPECT_EQ(sim->state().phase, Phase::WakeAnswered);
}

// The baud index 0 is data; a retry's wake-up zero there cannot be told
// from it, costs the host one wake-up cycle, and no more.
TEST_F(WakeUpTest, WakeUpZeroWhereTheBaudIndexIsDue) {
  start();
  host->write({0});
  EXPECT_EQ(host->read(1), Bytes{3});
  host->write({136});
  ASSERT_TRUE(sim->waitFor([](const Simulator& s) { return s.state().phase == Phase::BaudChange; }, kReply));
  host->write({0});  // taken as the index 0
  EXPECT_EQ(host->read(1), Bytes{0});
  EXPECT_EQ(sim->state().deviceBaud, 9600);
  host->write({0});  // the host's next wake-up zero, at 300 baud
  EXPECT_EQ(host->read(1), Bytes{3});
}

TEST_F(WakeUpTest, DialogueTimesOutToSleep) {
  start();
  host->write({0});
  EXPECT_EQ(host->read(1), Bytes{3});
  EXPECT_TRUE(sim->waitFor([](const Simulator& s) { return s.state().phase == Phase::Asleep; }, 3000ms + kReply));
  host->write({136});
  EXPECT_TRUE(host->readFor().empty());
}

TEST_F(WakeUpTest, HalfSentFrameIsDroppedAfterAPause) {
  startSignedOn();
  host->write({134});
  std::this_thread::sleep_for(700ms);
  host->frame(134, 0);
  EXPECT_EQ(host->read(2), (Bytes{134, 120}));
  ASSERT_EQ(sim->state().hostFaults.size(), 1u);
  EXPECT_NE(sim->state().hostFaults[0].find("incomplete frame"), std::string::npos);
}

}  // namespace
}  // namespace qx40sim::test
