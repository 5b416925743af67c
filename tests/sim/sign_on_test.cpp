// The sign-on dialogue from the host's side of the line.
#include "raw_host.h"

namespace qx40sim::test {
namespace {

// The parameter is an index into kBaudTable. The TEST_F cases on this fixture run once, without a
// parameter, and must not call GetParam().
class SignOnTest : public SimTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignOnTest, DialogueRatesAndSetupBlock) {
  const int index = GetParam();
  const int rate = kBaudTable[index];
  SetupBlock s;
  s.baudIndex = index;
  s.modeHi = 0x08;  // gain 4
  s.modeMid = 0x91; // 24-bit, unipolar, divisor bits 8..10 = 1
  s.modeLo = 0x45;
  s.average = 16;
  s.filter = 1;
  // Three different bytes, so that a swapped or lost one shows.
  s.intervalCount = 0x0301A8;
  const uint8_t chan[6] = {0x00, 0x0F, 16, 0x23, 16, 0x50};
  std::copy(chan, chan + 6, s.chan);
  start();

  const LineSettings wake = sim->hostLine();
  EXPECT_TRUE(wake.valid);
  EXPECT_EQ(wake.baud, 300);
  EXPECT_TRUE(wake.is8N1());
  EXPECT_TRUE(wake.raw);
  EXPECT_TRUE(wake.clocal && wake.cread);
  EXPECT_FALSE(wake.crtscts || wake.ixon || wake.ixoff);

  ASSERT_TRUE(wakeAndChangeRate(*host, s));
  // The zero sent at the new rate is not answered, so the phase is the only sign that the module
  // has taken it.
  ASSERT_TRUE(sim->waitFor([](const Simulator& m) { return m.state().phase == Phase::SetupBlock; }, kReply));
  const LineSettings working = sim->hostLine();
  EXPECT_EQ(working.baud, rate);
  EXPECT_TRUE(working.is8N1() && working.raw);
  sendModeFrames(*host, s);
  EXPECT_EQ(host->read(3), (Bytes{0x08, 0x91, 0x45}));
  sendSetupTail(*host, s);
  ASSERT_TRUE(sim->waitFor([](const Simulator& m) { return m.state().phase == Phase::Polled; }, kReply));

  const DeviceState st = sim->state();
  EXPECT_EQ(st.baudIndex, index);
  EXPECT_EQ(st.deviceBaud, rate);
  EXPECT_EQ(st.gain, 4);
  EXPECT_EQ(st.wordCnt, 3);
  EXPECT_FALSE(st.bipolar);
  // Bits 8 to 10 come from modeMid, 0x91 & 0x07 = 1, and the low byte from modeLo, 0x45.
  EXPECT_EQ(st.rateDivisor, 0x145);
  EXPECT_EQ(st.averageByte, 16);
  EXPECT_EQ(st.filter, 1);
  EXPECT_EQ(st.intervalCount, 0x0301A8u);
  EXPECT_EQ(std::vector<uint8_t>(st.chan, st.chan + 6), std::vector<uint8_t>(chan, chan + 6));
  // The digits of a code are the first and last sub-channel: 0x00 gives one, 0x0F sixteen, 0x23
  // two; the two 16s add none.
  EXPECT_EQ(st.numChannels, 1 + 16 + 2);  // 0x50 counts nothing
  EXPECT_EQ(st.signOns, 1u);
  EXPECT_TRUE(st.hostFaults.empty());

  // Everything the module said, at the rates it said it at.
  std::vector<std::pair<uint8_t, int>> said;
  for (const Event& e : sim->transcript())
    if (e.dir == Direction::Device) said.push_back({e.byte, e.deviceBaud});
  // The index echo is the last byte at 300 baud; the module changes its rate only after it. The
  // setup tail adds nothing to the list.
  const std::vector<std::pair<uint8_t, int>> expected = {
      {3, 300}, {static_cast<uint8_t>(index), 300}, {0x08, rate}, {0x91, rate}, {0x45, rate}};
  EXPECT_EQ(said, expected);

  // The host's rate with each of its bytes: 300 up to the baud index, the
  // working rate from the zero after the switch on.
  std::vector<int> hostRates;
  for (const Event& e : sim->transcript())
    if (e.dir == Direction::Host) hostRates.push_back(e.hostBaud);
  // Four loose bytes (0, 136, the index, and the zero after the switch), then nine frames of
  // three. The version read below would add to this, so it comes later.
  ASSERT_EQ(hostRates.size(), 4u + 27u);
  for (size_t i = 0; i < hostRates.size(); ++i) EXPECT_EQ(hostRates[i], i < 3 ? 300 : rate) << "host byte " << i;

  host->frame(134, 0);
  EXPECT_EQ(host->read(2), (Bytes{134, 120}));
}

// Index 0 is 9600 baud and makes the index byte itself a zero; index 5 is 300 baud, where the
// working rate equals the wake-up rate.
INSTANTIATE_TEST_SUITE_P(BaudIndex, SignOnTest, ::testing::Values(0, 3, 5));

TEST_F(SignOnTest, FramesAreDecodedWithTheirMeaning) {
  startSignedOn();
  const std::vector<Frame> frames = sim->hostFrames();
  // Four mode frames and five tail frames; the loose bytes of the wake-up and the rate change do
  // not count as frames.
  ASSERT_EQ(frames.size(), 9u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].checkOk);
    EXPECT_EQ(frames[i].meaning, "setup frame " + std::to_string(i + 1));
  }
  EXPECT_EQ(frames[0].b1, 0x81);
}

// The host's timer register writes after the version read (firmware above 100).
TEST_F(SignOnTest, TimerRegisterWritesAreRecorded) {
  startSignedOn();
  const uint8_t s = 0x00;  // selectCode
  // A frame starting with 1 sets the address, those starting with 7 write data there. Control
  // bytes go to 0x87, counts to 0x84, 0x85 and 0x86 with the low byte first: 16 + 39 * 256 =
  // 10000.
  const std::vector<std::pair<uint8_t, uint8_t>> frames = {
      {1, s | 0x87}, {7, 52},  {1, s | 0x84}, {7, 16},      {7, 39}, {1, s | 0x87}, {7, 114}, {1, s | 0x85},
      {7, 16},       {7, 39},  {1, s | 0x87}, {7, 178},     {1, s | 0x86}, {7, 1},   {7, 0}};
  for (auto [a, b] : frames) host->frame(a, b);
  // With no reply to read, the test waits for the last timer's count; the frames before it have
  // then been handled too.
  ASSERT_TRUE(sim->waitFor([](const Simulator& m) { return m.state().timers[2].word >= 0; }, kReply));
  const DeviceState st = sim->state();
  EXPECT_EQ(st.timers[0].control, 52);
  EXPECT_EQ(st.timers[0].word, 10000);
  EXPECT_EQ(st.timers[1].control, 114);
  EXPECT_EQ(st.timers[1].word, 10000);
  EXPECT_EQ(st.timers[2].control, 178);
  EXPECT_EQ(st.timers[2].word, 1);
  EXPECT_EQ(st.polledCode, 0) << "timer addressing is not a channel selection";
  EXPECT_TRUE(st.hostFaults.empty());
  EXPECT_TRUE(host->readFor().empty()) << "timer writes are not answered";
}

TEST_F(SignOnTest, BrokenTimerWritesAreHostFaults) {
  startSignedOn();
  host->frame(7, 52);            // data without an address
  host->frame(1, 0x84);          // counter 0 ...
  host->frame(7, 16);            // ... low byte only
  host->frame(134, 0);
  // The version request cuts off the half-written count, which makes the second fault, and is
  // still answered. Reading its reply first ensures that all the frames have been handled before
  // the faults are counted.
  EXPECT_EQ(host->read(2), (Bytes{134, 120}));
  EXPECT_EQ(sim->state().hostFaults.size(), 2u);
}

}  // namespace
}  // namespace qx40sim::test
