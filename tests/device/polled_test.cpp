/*
 * Checks the single-exchange calls (digital lines, one conversion, channel choice, calibration,
 * intervals and channel codes) against the simulator. A typical test marks the host's byte stream,
 * makes a call and compares the frames sent since the mark, then looks at the library's globals
 * QX40 and fDevSignedOn. Much of it pins down which calls sign on by themselves and which failures
 * drop the signed-on state. Frames are three bytes, the third being the sum of the first two.
 */
#include <chrono>

#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "device_fixture.h"
#include "link/serial_link.h"
#include "qx40link.h"

using namespace std::chrono_literals;
using qx40sim::FaultKind;
using qx40sim::faultOf;

namespace {

using PolledTest = DeviceTest;

TEST_F(PolledTest, DigitalOutputAndInput) {
  size_t start = Mark();
  ASSERT_EQ(EX_SendDigout(0xA5), 1) << "signs on by itself";
  EXPECT_TRUE(fDevSignedOn);
  std::vector<FrameBytes> frames = FramesSince(start);
  ASSERT_FALSE(frames.empty());
  // Only the last frame is compared, since the sign-on's frames come before it.
  EXPECT_EQ(frames.back(), (FrameBytes{2, 0xA5, 0xA7}));
  // The simulator may take the frame after the call has returned, so its state is awaited for up
  // to 2 s.
  ASSERT_TRUE(sim_->waitFor([](const qx40sim::Simulator& s) { return s.state().digitalOutput == 0xA5; }, 2s));

  sim_->setDigitalInput(0xC3);
  start = Mark();
  uint8_t input = 0;
  ASSERT_EQ(EX_GetDigin(&input), 1);
  EXPECT_EQ(input, 0xC3);
  EXPECT_EQ(FramesSince(start), (std::vector<FrameBytes>{{0x80, 0x4C, 0xCC}}));
}

TEST_F(PolledTest, ConversionReturnsTheSimulatorsSignal) {
  sim_->setSignal(0, 0, qx40sim::Signal::constant(1.25));
  sim_->setSignal(2, 5, qx40sim::Signal::constant(-3.5));
  struct {
    uint8_t channel, subChan;
  } cases[] = {{0, 0}, {2, 5}};
  for (const auto& c : cases) {
    ASSERT_EQ(EX_SetPolledModeChan(c.channel, c.subChan), 1);
    double millivolts = 0;
    // Marking after the channel is set keeps the setter's own traffic out, so exactly one select
    // and one read must follow.
    const size_t start = Mark();
    ASSERT_EQ(EX_GetOneConversion(&millivolts), 1);
    const uint32_t raw = sim_->rawCountFor(c.channel, c.subChan);
    EXPECT_EQ(static_cast<uint32_t>(QX40.rawCount), raw);
    EXPECT_DOUBLE_EQ(millivolts, ExpectedMillivolts(raw, 3, true));
    // Channel and sub-channel share one byte: 2 and 5 give 2 * 16 + 5 = 37 (0x25), with check byte
    // 38.
    const uint8_t code = static_cast<uint8_t>(c.channel * 16 + c.subChan);
    EXPECT_EQ(FramesSince(start),
              (std::vector<FrameBytes>{{1, code, static_cast<uint8_t>(1 + code)}, {0x81, 0x00, 0x81}}));
  }
}

TEST_F(PolledTest, ConversionInSixteenBitUnipolarWords) {
  ASSERT_EQ(EX_SetPolarity(0), 1);
  ASSERT_TRUE(EnsureSetupLoaded());
  // The width is written straight into QX40, after the setup has been loaded successfully.
  QX40.wordCnt = 2;
  sim_->setSignal(0, 0, qx40sim::Signal::constant(3.0));
  double millivolts = 0;
  ASSERT_EQ(EX_GetOneConversion(&millivolts), 1);
  const uint32_t raw = sim_->rawCountFor(0, 0);
  EXPECT_LT(raw, 65536u);
  EXPECT_DOUBLE_EQ(millivolts, ExpectedMillivolts(raw, 2, false));
  // The exact comparison above rests on the simulator's own count; this one ties the result to the
  // 3 V input, with room for 16-bit rounding.
  EXPECT_NEAR(millivolts, 3000.0, 1.0);
}

TEST_F(PolledTest, FailedConversionRetriesOnceAfterANewSignOnWithASinglePause) {
  ASSERT_EQ(EX_InitDev(), 1);
  sim_->setSignal(0, 0, qx40sim::Signal::constant(0.5));
  // The fault hits the read command (129, or 0x81) once, so the first read goes unanswered and the
  // repetition succeeds.
  sim_->injectFault(faultOf(FaultKind::NoReply, 129));
  const size_t start = Mark();
  double millivolts = 0;
  ASSERT_EQ(EX_GetOneConversion(&millivolts), 1);
  EXPECT_DOUBLE_EQ(millivolts, ExpectedMillivolts(sim_->rawCountFor(0, 0), 3, true));
  EXPECT_EQ(sim_->state().wakeUps, 2u) << "one new sign-on";

  WaitUntilTaken();
  const std::vector<qx40sim::Frame> frames = sim_->hostFrames(start);
  std::vector<double> selects, reads;
  double lastBeforeSecondRead = 0;
  for (const qx40sim::Frame& f : frames) {
    // Selects count only until the first read, so frames of the new sign-on cannot be mistaken for
    // one.
    if (f.b0 == 1 && f.b1 == 0 && reads.empty()) selects.push_back(f.timeMs);
    if (f.b0 == 0x81) reads.push_back(f.timeMs);
    // Updated only between the two reads, this ends as the time of the last frame before the
    // repetition. Measuring from there keeps the length of the sign-on out of the pause check.
    if (reads.size() == 1 && f.b0 != 0x81) lastBeforeSecondRead = f.timeMs;
  }
  ASSERT_EQ(selects.size(), 1u) << "the channel is selected once";
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_GE(reads[0] - selects[0], 450.0) << "the pause before the first read";
  EXPECT_LT(reads[1] - lastBeforeSecondRead, 400.0) << "no pause before the repetition";
}

// `value` goes to the simulator's fault and `errorType` is what QX40 must hold afterwards. A wrong
// first byte is recorded as itself (0x55 is 85), a short reply as 1.
struct ConversionFault {
  FaultKind kind;
  int value;
  int32_t errorType;
};

class ConversionFailure : public DeviceTest, public ::testing::WithParamInterface<ConversionFault> {};

TEST_P(ConversionFailure, RecordsTheCauseAndDropsTheSignOn) {
  ASSERT_EQ(EX_InitDev(), 1);
  // The fault has to last: a single one would be hidden by the repetition after a new sign-on.
  sim_->injectFault(faultOf(GetParam().kind, 129, qx40sim::kForever, 0, GetParam().value));
  double millivolts = 12345;
  EXPECT_EQ(EX_GetOneConversion(&millivolts), 0);
  EXPECT_EQ(QX40.errorType, GetParam().errorType);
  EXPECT_FALSE(fDevSignedOn);
  // The caller's variable keeps its starting value when the conversion fails.
  EXPECT_EQ(millivolts, 12345);
}

INSTANTIATE_TEST_SUITE_P(Faults, ConversionFailure,
                         ::testing::Values(ConversionFault{FaultKind::WrongFirstByte, 0x55, 85},
                                           ConversionFault{FaultKind::ShortReply, -1, 1}));

TEST_F(PolledTest, PolledChannelIsClamped) {
  struct {
    // Channels stop at 7 and sub-channels at 15: 9 and 3 become 7 * 16 + 3 = 115, while 2 and 20
    // become 2 * 16 + 15 = 47. The getter must report the clamped pair too.
    uint8_t channel, subChan, operand;
  } cases[] = {{9, 3, 115}, {2, 20, 47}};
  ASSERT_EQ(EX_InitDev(), 1);
  for (const auto& c : cases) {
    const size_t start = Mark();
    ASSERT_EQ(EX_SetPolledModeChan(c.channel, c.subChan), 1);
    EXPECT_EQ(FramesSince(start), (std::vector<FrameBytes>{{1, c.operand, static_cast<uint8_t>(1 + c.operand)}}));
    uint8_t channel = 0, subChan = 0;
    ASSERT_EQ(EX_GetPolledModeChan(&channel, &subChan), 1);
    EXPECT_EQ(channel * 16 + subChan, c.operand);
  }
}

TEST_F(PolledTest, FailedChannelSelectionKeepsTheOldChannel) {
  ASSERT_EQ(EX_SetPolledModeChan(3, 4), 1);
  // Lose the port behind the driver's back and keep the module from
  // answering a new sign-on.
  ClosePort();
  sim_->injectFault(faultOf(FaultKind::NoWakeReply, -1, qx40sim::kForever));
  EXPECT_EQ(EX_SetPolledModeChan(6, 1), 0);
  uint8_t channel = 0, subChan = 0;
  // The result is not checked; since both variables start at 0, finding 3 and 4 shows that the old
  // channel was written.
  EX_GetPolledModeChan(&channel, &subChan);
  EXPECT_EQ(channel, 3);
  EXPECT_EQ(subChan, 4);
  EXPECT_FALSE(fDevSignedOn);
}

TEST_F(PolledTest, CalibrationOfThePolledChannel) {
  ASSERT_EQ(EX_SetPolledModeChan(2, 3), 1);
  struct {
    uint8_t (*calibrate)();
    uint8_t code;
  } cases[] = {{EX_OffsetCalibration, 130}, {EX_FullScaleCalibration, 131}};
  for (const auto& c : cases) {
    const size_t start = Mark();
    ASSERT_EQ(c.calibrate(), 1);
    // Each calibration carries the polled channel (2 * 16 + 3 = 0x23) and is followed by a new
    // selection of that channel.
    EXPECT_EQ(FramesSince(start), (std::vector<FrameBytes>{{c.code, 0x23, static_cast<uint8_t>(c.code + 0x23)},
                                                           {1, 0x23, 0x24}}));
  }
  EXPECT_TRUE(fDevSignedOn);
}

// Unlike a failed conversion, a failed calibration leaves fDevSignedOn up.
TEST_F(PolledTest, FailedCalibrationKeepsTheChannelAndTheSignOn) {
  ASSERT_EQ(EX_SetPolledModeChan(2, 3), 1);
  sim_->injectFault(faultOf(FaultKind::WrongFirstByte, 130));
  EXPECT_EQ(EX_OffsetCalibration(), 0);
  EXPECT_EQ(QX40.channel, 2);
  EXPECT_EQ(QX40.subChan, 3);
  EXPECT_TRUE(fDevSignedOn);
}

// The module sees a sign-on, yet fDevSignedOn stays down, so a later call that relies on the flag
// signs on again.
TEST_F(PolledTest, CalibrationSignsOnWithoutMarkingTheLibrarySignedOn) {
  ASSERT_EQ(EX_OffsetCalibration(), 1);
  EXPECT_FALSE(fDevSignedOn);
  EXPECT_EQ(sim_->state().signOns, 1u);
}

TEST_F(PolledTest, NothingGoesOutWhileAScanRuns) {
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  // The flag is raised by hand with no scan started, so the refusals come from the flag alone. It
  // is lowered again before the final checks.
  fScanRunning.store(1);
  double millivolts = 0;
  uint8_t input = 0;
  EXPECT_EQ(EX_GetOneConversion(&millivolts), 0);
  EXPECT_EQ(EX_SetPolledModeChan(1, 1), 0);
  EXPECT_EQ(EX_SendDigout(1), 0);
  EXPECT_EQ(EX_GetDigin(&input), 0);
  fScanRunning.store(0);
  EXPECT_TRUE(HostBytesSince(start).empty());
  EXPECT_TRUE(fDevSignedOn);
}

TEST_F(PolledTest, IntervalExportsAfterASignOnWithNewFirmware) {
  ASSERT_EQ(EX_InitDev(), 1);
  double minimal = 0, maximal = 0, interval = 0;
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  // The module counts whole periods of a 4882.8125 Hz clock: 0.087 s is 424.8 periods, and 425
  // periods last 0.08704 s.
  EXPECT_NEAR(interval, 0.08704, 1e-12) << "what the module was programmed with";
  EXPECT_DOUBLE_EQ(interval, sim_->state().intervalSeconds);
  ASSERT_EQ(EX_GetScanIntervalMinMax(&minimal, &maximal), 1);
  EXPECT_DOUBLE_EQ(minimal, 0.087);
  EXPECT_DOUBLE_EQ(maximal, 3386.0);
  ASSERT_EQ(EX_SetToMaxScanInterval(), 1);
  EXPECT_DOUBLE_EQ(QX40.scanInterval, 3386.0);
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  // 3386 s would be 16533203.125 periods; the getter reports the whole 16533203, while
  // QX40.scanInterval keeps the requested value.
  EXPECT_NEAR(interval, 16533203 / 4882.8125, 1e-9) << "the maximal interval, for the next scan";
}

TEST_F(PolledTest, MultiChannelCodesSignOnAtOnce) {
  const size_t start = Mark();
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(0x00, 0x0F, 0x50, 16, 16, 16, 0xDEAD), 1);
  EXPECT_FALSE(fDevSignedOn) << "the setter leaves the signed-on state as it was";
  const qx40sim::DeviceState state = sim_->state();
  // 0x50 is stored as 16, the value of an unused place. The count of 17 is one channel from 0x00
  // plus sixteen from 0x0F.
  const uint8_t expected[6] = {0x00, 0x0F, 16, 16, 16, 16};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(state.chan[i], expected[i]) << i;
  EXPECT_EQ(state.signOns, 1u);
  EXPECT_EQ(sim_->state().numChannels, 17);
  // Codes travel in pairs: the second and third, 0x0F and 16, share a frame with check byte 31.
  EXPECT_GE(FindFrame(FramesSince(start), {0x0F, 16, 31}), 0);

  uint8_t codes[6] = {}, count = 0;
  ASSERT_EQ(EX_GetMultiChanScanChanCodes(&codes[0], &codes[1], &codes[2], &codes[3], &codes[4], &codes[5], &count),
            1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(codes[i], expected[i]) << i;
  EXPECT_EQ(count, 17);
  EXPECT_EQ(sim_->state().signOns, 2u) << "the getter signs on when not signed on";
}

using NoDevicePolledTest = NoDeviceTest;

// The setter stores the codes before it signs on, so they survive its failure; the getter, which
// needs a sign-on, leaves its outputs at 9.
TEST_F(NoDevicePolledTest, MultiChannelCodesKeepTheNewCodesWhenTheSignOnFails) {
  EXPECT_EQ(EX_SetMultiChanScanChanCodes(0x00, 0x0F, 0x50, 16, 16, 16, 0), 0);
  EXPECT_EQ(QX40.chan[2], 16);
  EXPECT_EQ(QX40.numChannels, 17);
  uint8_t codes[6] = {9, 9, 9, 9, 9, 9}, count = 9;
  EXPECT_EQ(EX_GetMultiChanScanChanCodes(&codes[0], &codes[1], &codes[2], &codes[3], &codes[4], &codes[5], &count),
            0);
  EXPECT_EQ(codes[0], 9) << "nothing written on failure";
  EXPECT_EQ(count, 9);
}

// Each call fails with 0 when its own attempt to sign on finds no module, and the flag stays down.
TEST_F(NoDevicePolledTest, PolledCallsFailWithoutAModule) {
  double millivolts = 0;
  uint8_t input = 0;
  EXPECT_EQ(EX_GetOneConversion(&millivolts), 0);
  EXPECT_EQ(EX_GetDigin(&input), 0);
  EXPECT_EQ(EX_SendDigout(1), 0);
  EXPECT_FALSE(fDevSignedOn);
}

}  // namespace
