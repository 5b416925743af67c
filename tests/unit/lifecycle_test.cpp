/*
 * Checks the library's state before a module is involved: what attaching leaves behind, how a
 * pending setup is replaced by the defaults, and how the channel codes are cleaned and counted.
 * fConfigPending steers the middle part, since EnsureSetupLoaded fills the record when it is set
 * and leaves the record alone once it is clear. The tests work directly on the global QX40 record.
 */
#include <gtest/gtest.h>

#include "acquisition/scan_log.h"
#include "core/device.h"
#include "core/log_options.h"
#include "link/serial_link.h"
#include "qx40link.h"
#include "record_test.h"

namespace {

using Lifecycle = RecordTest;

TEST_F(Lifecycle, AttachMarksEveryPortSlotClosedAndSetsTheTexts) {
  for (platform::PortHandle slot : portHandles) EXPECT_EQ(slot, platform::kInvalidPort);
  EXPECT_STREQ(experimentDescription, "none");
  EXPECT_STREQ(logFileComment, "");
  EXPECT_EQ(currentPortIndex, 1);
  EXPECT_TRUE(fConfigPending);
  EXPECT_FALSE(fDevSignedOn);
}

// By the Windows convention 1 is process attach, 2 thread attach and 3 thread detach.
TEST_F(Lifecycle, EntryPointAnswersOneForEveryReason) {
  for (uint32_t reason : {1u, 2u, 3u}) EXPECT_EQ(DllEntryPoint(nullptr, reason, nullptr), 1);
}

TEST_F(Lifecycle, DefaultSetupFillsTheRecord) {
  // Values unlike the defaults, so the checks below prove that the load overwrote chan and
  // errorType and spared comPort.
  QX40.chan[3] = 0x23;
  QX40.errorType = 7;
  QX40.comPort = 4;
  // Without this a setup loaded earlier would be kept and the marks above would survive.
  fConfigPending = true;
  ASSERT_TRUE(EnsureSetupLoaded());
  EXPECT_FALSE(fConfigPending);
  EXPECT_EQ(QX40.comPort, 4) << "the port survives a return to the defaults";
  EXPECT_EQ(QX40.TXQUEUESIZE, 16u);
  EXPECT_EQ(QX40.RXQUEUESIZE, 32000u);
  EXPECT_EQ(QX40.baud, 0);
  EXPECT_DOUBLE_EQ(QX40.scanInterval, 0.00001);
  EXPECT_EQ(QX40.average, 1u);
  EXPECT_EQ(QX40.tScan, 1);
  EXPECT_EQ(QX40.chan[0], 0);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(QX40.chan[i], 16);
  EXPECT_EQ(QX40.numChannels, 1);
  EXPECT_EQ(QX40.wordCnt, 3);
  EXPECT_EQ(QX40.biPolar, 1);
  EXPECT_EQ(QX40.filter, 2);
  EXPECT_EQ(QX40.gain, 1);
  EXPECT_EQ(QX40.rate, 60.0f);
  EXPECT_EQ(QX40.auxWord, 10000);
  EXPECT_EQ(QX40.errorType, 0);
  EXPECT_EQ(QX40.version, 0);
  EXPECT_TRUE(fLogToFile.load());
}

TEST_F(Lifecycle, SetupAlreadyLoadedIsKept) {
  ASSERT_TRUE(EnsureSetupLoaded());
  QX40.gain = 32;
  ASSERT_TRUE(EnsureSetupLoaded());
  EXPECT_EQ(QX40.gain, 32);
}

struct ChannelCase {
  int16_t codes[6];
  int16_t numChannels;
  int16_t cleaned[6];
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside RecordTest's.
class ChannelCount : public RecordTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelCount, CleansCodesAndCountsSubChannels) {
  const ChannelCase& c = GetParam();
  for (int i = 0; i < 6; ++i) QX40.chan[i] = c.codes[i];
  ComputeChannelCount();
  EXPECT_EQ(QX40.numChannels, c.numChannels);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(QX40.chan[i], c.cleaned[i]) << "chan[" << i << "]";
}

// 16 adds nothing to the count. Codes 0x00 to 0x0F add their low digit plus one, so 0x00 and 0x0F
// give 1 + 16 = 17; the 0x50 beside them adds 0 and is rewritten to 16.
INSTANTIATE_TEST_SUITE_P(
    Codes, ChannelCount,
    ::testing::Values(
        ChannelCase{{0x00, 16, 16, 16, 16, 16}, 1, {0x00, 16, 16, 16, 16, 16}},
        ChannelCase{{0x5F, 0x00, 16, 16, 16, 16}, 12, {0x5F, 0x00, 16, 16, 16, 16}},
        ChannelCase{{0x50, 16, 16, 16, 16, 16}, 0, {16, 16, 16, 16, 16, 16}},
        ChannelCase{{0x11, 16, 16, 16, 16, 16}, 1, {0x11, 16, 16, 16, 16, 16}},
        ChannelCase{{0x00, 0x0F, 0x50, 16, 16, 16}, 17, {0x00, 0x0F, 16, 16, 16, 16}},
        ChannelCase{{0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F}, 96, {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F}}));

}  // namespace
