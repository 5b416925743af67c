// The polled command table, seen from the host.
#include <functional>

#include "raw_host.h"

namespace qx40sim::test {
namespace {

// prepare may be null. reply is the whole answer, since the test also checks that nothing follows
// it.
struct ReplyCase {
  const char* name;
  std::function<void(Simulator&, RawHost&)> prepare;
  uint8_t code, operand;
  Bytes reply;
};

class ReplyTest : public SimTest, public ::testing::WithParamInterface<ReplyCase> {};

// Default set-up: 24-bit bipolar words, gain 1.
TEST_P(ReplyTest, AnswersAsTheTableSays) {
  const ReplyCase& c = GetParam();
  startSignedOn();
  if (c.prepare) c.prepare(*sim, *host);
  // Marked after prepare, because selectChannel sends a frame of its own that would otherwise show
  // up in hostBytes(m).
  const size_t m = sim->mark();
  host->frame(c.code, c.operand);
  EXPECT_EQ(host->read(c.reply.size()), c.reply);
  EXPECT_TRUE(host->readFor().empty()) << "nothing more";
  // The third byte of a frame is the sum of the first two modulo 256, for example 128 + 76 = 204.
  EXPECT_EQ(sim->hostBytes(m), (Bytes{c.code, c.operand, static_cast<uint8_t>(c.code + c.operand)}));
  EXPECT_TRUE(sim->state().hostFaults.empty());
}

// Command 1 has no reply, so this waits on the state until the module has taken the frame.
void selectChannel(Simulator& s, RawHost& h, uint8_t code) {
  h.frame(1, code);
  ASSERT_TRUE(s.waitFor([&](const Simulator& m) { return m.state().polledCode == code; }, kReply));
}

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Sleep is the odd one: code 136 is answered with 128. The full-scale case feeds 5.0 V, whose
// count of 2^24 is one too many for 24 bits and is clamped to 0xFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Commands, ReplyTest,
    ::testing::Values(
        ReplyCase{"DigitalInput", [](Simulator& s, RawHost&) { s.setDigitalInput(0x5A); }, 128, 76, {128, 0x5A}},
        ReplyCase{"Version", nullptr, 134, 0, {134, 120}},
        ReplyCase{"VersionSetLater", [](Simulator& s, RawHost&) { s.setFirmwareVersion(100); }, 134, 0, {134, 100}},
        // 1.25 V bipolar: (1.25 + 5) / 10 * 2^24 = 0xA00000, LSB first.
        ReplyCase{"ConversionOfThePolledChannel",
                  [](Simulator& s, RawHost& h) {
                    // The two indices make the channel code, 2 * 16 + 3 = 0x23. In the same way
                    // operand 96 = 0x60 of the full-scale case reads the signal set on 6.0.
                    s.setSignal(2, 3, Signal::constant(1.25));
                    selectChannel(s, h, 0x23);
                  },
                  129, 0, {129, 0x00, 0x00, 0xA0}},
        ReplyCase{"OffsetCalibrationReadsTheZeroInput", nullptr, 130, 112, {130, 0x00, 0x00, 0x80}},
        ReplyCase{"FullScaleCalibrationReadsTheFullScaleInput",
                  [](Simulator& s, RawHost&) { s.setSignal(6, 0, Signal::constant(5.0)); }, 131, 96,
                  {131, 0xFF, 0xFF, 0xFF}},
        ReplyCase{"EndScanOutsideAScan", nullptr, 138, 0, {138}},
        ReplyCase{"Sleep", nullptr, 136, 0, {128}}),
    [](const auto& info) { return std::string(info.param.name); });

// These commands send nothing back, so took, run on the device state, is the proof that the frame
// was acted on.
struct SilentCase {
  const char* name;
  uint8_t code, operand;
  std::function<bool(const DeviceState&)> took;
};

class SilentCommandTest : public SimTest, public ::testing::WithParamInterface<SilentCase> {};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

TEST_P(SilentCommandTest, ActsWithoutReplying) {
  const SilentCase& c = GetParam();
  startSignedOn();
  host->frame(c.code, c.operand);
  EXPECT_TRUE(sim->waitFor([&](const Simulator& s) { return c.took(s.state()); }, kReply));
  EXPECT_TRUE(host->readFor().empty());
  EXPECT_TRUE(sim->state().hostFaults.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SilentCommandTest,
    ::testing::Values(
        SilentCase{"SelectChannel", 1, 0x23, [](const DeviceState& s) { return s.polledCode == 0x23; }},
        SilentCase{"DigitalOutput", 2, 0xA5,
                   [](const DeviceState& s) {
                     // A history of one entry also shows that signing on records no digital
                     // output.
                     return s.digitalOutput == 0xA5 && s.digitalOutputHistory.size() == 1 &&
                            s.digitalOutputHistory[0].value == 0xA5;
                   }},
        SilentCase{"Averaging", 4, 5, [](const DeviceState& s) { return s.averagingExponent == 5; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A TEST_F on a parameterised fixture has no parameter, so GetParam must not be called here.
TEST_F(SilentCommandTest, DigitalOutputKeepsItsHistory) {
  startSignedOn();
  for (uint8_t v : {1, 2, 3}) host->frame(2, v);
  ASSERT_TRUE(sim->waitFor([](const Simulator& s) { return s.state().digitalOutputHistory.size() == 3; }, kReply));
  const auto history = sim->state().digitalOutputHistory;
  EXPECT_EQ(history[0].value, 1);
  EXPECT_EQ(history[2].value, 3);
  EXPECT_LE(history[0].timeMs, history[2].timeMs);
}

using CommandTest = SimTest;

// 132 then the two register frames: gain 128, standby, 16-bit unipolar,
// divisor 0x127; the module echoes them and takes them.
TEST_F(CommandTest, ModeRegisterWriteIsEchoedAndTaken) {
  startSignedOn();
  host->frame(132, 0);
  EXPECT_EQ(host->read(1), Bytes{132});
  // Bits 2 to 4 of 0x1D are 7, giving gain 2^7 = 128, and bit 0 is standby. The low nibble of 0x11
  // and the byte 0x27 form the divisor 0x127 = 295, or about 66.2 conversions a second. The last
  // operand, 0, just fills the frame and is not echoed.
  host->frame(0x1D, 0x11);
  host->frame(0x27, 0);
  EXPECT_EQ(host->read(3), (Bytes{0x1D, 0x11, 0x27}));
  const DeviceState st = sim->state();
  EXPECT_EQ(st.gain, 128);
  EXPECT_TRUE(st.standby);
  EXPECT_EQ(st.wordCnt, 2);
  EXPECT_FALSE(st.bipolar);
  EXPECT_EQ(st.rateDivisor, 0x127);
  EXPECT_NEAR(st.conversionRate, 19531.25 / 0x127, 1e-9);
  // In standby the converter is off: zero counts.
  sim->setSignal(0, 0, Signal::constant(0.01));
  // With the converter on, 0.01 V at gain 128 would be 1.28 V, a count near 16777, so the zeros
  // come from standby and not from the input.
  host->frame(129, 0);
  EXPECT_EQ(host->read(3), (Bytes{129, 0, 0}));
}

TEST_F(CommandTest, GainAmplifiesTheInput) {
  startSignedOn();
  sim->setSignal(0, 0, Signal::constant(1.0));
  host->frame(132, 0);
  host->frame(0x08, 0x81);  // gain 4, 24-bit bipolar
  host->frame(0x45, 0);
  EXPECT_EQ(host->read(4), (Bytes{132, 0x08, 0x81, 0x45}));
  host->frame(129, 0);
  // 4 V: 0.9 * 2^24 = 15099494.4 -> 15099494 = 0xE66666
  EXPECT_EQ(host->read(4), (Bytes{129, 0x66, 0x66, 0xE6}));
  EXPECT_EQ(sim->rawCountFor(0, 0), 0xE66666u);
  EXPECT_EQ(sim->state().lastCounts, std::vector<uint32_t>{0xE66666u});
}

// The data of a conversion comes after 2^e conversion periods.
TEST_F(CommandTest, ConversionTakesTheAveragingTime) {
  startSignedOn();  // 60.1 Hz
  host->frame(4, 4);  // 16 conversions: 266 ms
  host->frame(129, 0);
  EXPECT_EQ(host->read(1), Bytes{129});
  // The clock starts after the code byte, which comes ahead of the data; 200 ms leaves room for
  // the part of the 266 ms already gone by then.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(host->read(3).size(), 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST_F(CommandTest, SleepLastsUntilAWakeUp) {
  startSignedOn();
  host->frame(136, 0);
  EXPECT_EQ(host->read(1), Bytes{128});
  EXPECT_TRUE(sim->waitFor([](const Simulator& s) { return s.state().asleep; }, kReply));
  host->frame(128, 76);  // asleep: ignored
  EXPECT_TRUE(host->readFor().empty());
  // A frame sent to a sleeping module is dropped without counting as a host fault, unlike an
  // unknown command.
  EXPECT_TRUE(sim->state().hostFaults.empty());
  // A sleeping module listens at 300 baud whatever rate the sign-on agreed, so the host goes back
  // to it before sending the zero.
  host->reopen(300);
  host->write({0});
  EXPECT_EQ(host->read(1), Bytes{3});
  EXPECT_EQ(sim->state().phase, Phase::WakeAnswered);
}

TEST_F(CommandTest, UnknownCommandIsAHostFault) {
  startSignedOn();
  host->frame(99, 1);
  // Besides proving silence, this wait gives the module time to record the fault checked next.
  EXPECT_TRUE(host->readFor().empty());
  ASSERT_EQ(sim->state().hostFaults.size(), 1u);
  EXPECT_NE(sim->state().hostFaults[0].find("unknown command 99"), std::string::npos);
}

// A wrong check byte: the frame is ignored and recorded; the next frame is
// taken as usual (no loss of framing).
TEST_F(CommandTest, WrongCheckByteIsIgnoredAndRecorded) {
  startSignedOn();
  const size_t m = sim->mark();
  // The right check byte would be 129 + 0 = 0x81.
  host->write({129, 0, 0x80});
  EXPECT_TRUE(host->readFor().empty());
  const DeviceState st = sim->state();
  ASSERT_EQ(st.hostFaults.size(), 1u);
  EXPECT_NE(st.hostFaults[0].find("check byte 0x80"), std::string::npos);
  // The bad frame is still taken as one whole frame of three bytes, which keeps the next one
  // aligned.
  const auto frames = sim->hostFrames(m);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].checkOk);
  host->frame(134, 0);
  EXPECT_EQ(host->read(2), (Bytes{134, 120}));
}

}  // namespace
}  // namespace qx40sim::test
