/*
 * Checks the library's exported setters and getters as pairs: the defaults, which values a setter
 * takes, and what the getter then gives back. A call returns 1 when it succeeds, and a refused
 * gain or average returns 0 and leaves the stored value as it was. Two tests also touch the
 * library's own state, QX40 and fDevSignedOn, to check effects that the getters do not show.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/device.h"
#include "qx40link.h"
#include "record_test.h"

namespace {

using Accessors = RecordTest;

TEST_F(Accessors, FreshLibraryReportsTheDefaults) {
  // Each starting value differs from the expected default, so a getter that writes nothing fails.
  uint8_t port = 9, gain = 0, polarity = 0, filter = 0, scanType = 0, code = 9;
  uint16_t average = 0;
  double rate = 0;
  EXPECT_EQ(EX_GetCOMport(&port), 1);
  EXPECT_EQ(EX_GetGain(&gain), 1);
  EXPECT_EQ(EX_GetRemoteAverage(&average), 1);
  EXPECT_EQ(EX_GetPolarity(&polarity), 1);
  EXPECT_EQ(EX_GetFilter(&filter), 1);
  EXPECT_EQ(EX_GetRate(&rate), 1);
  EXPECT_EQ(EX_GetScanType(&scanType), 1);
  EXPECT_EQ(EX_GetSingleChanScanChanCode(&code), 1);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(gain, 1);
  EXPECT_EQ(average, 1);
  EXPECT_EQ(polarity, 1);
  EXPECT_EQ(filter, 2);
  EXPECT_EQ(rate, 60.0);
  EXPECT_EQ(scanType, 1);
  EXPECT_EQ(code, 0);
}

TEST_F(Accessors, GainAcceptsOnlyPowersOfTwoUpTo128) {
  for (unsigned value = 0; value <= 255; ++value) {
    // Set afresh each round, so that a refused value must read back as 8 and not as the last
    // accepted one.
    ASSERT_EQ(EX_SetGain(8), 1);
    // value & (value - 1) clears the lowest set bit: 64 gives 0, 96 gives 64. Zero would pass this
    // test and is excluded by itself.
    const bool valid = value != 0 && value <= 128 && (value & (value - 1)) == 0;
    EXPECT_EQ(EX_SetGain(static_cast<uint8_t>(value)), valid ? 1 : 0) << value;
    uint8_t gain = 0;
    EX_GetGain(&gain);
    EXPECT_EQ(gain, valid ? value : 8u) << value;
  }
}

TEST_F(Accessors, AverageAcceptsOnlyTheSixteenPowersOfTwo) {
  int accepted = 0;
  // Wider than the argument: a uint16_t counter would wrap from 65535 to 0 and never end the loop.
  for (uint32_t value = 0; value <= 65535; ++value) {
    ASSERT_EQ(EX_SetRemoteAverage(4), 1);
    const uint8_t result = EX_SetRemoteAverage(static_cast<uint16_t>(value));
    uint16_t average = 0;
    EX_GetRemoteAverage(&average);
    if (result) {
      ++accepted;
      EXPECT_EQ(value & (value - 1), 0u) << value;
      EXPECT_EQ(average, value);
    } else {
      EXPECT_EQ(average, 4) << value;
    }
  }
  // The powers 1 to 32768. Zero also passes the bit test above, so this count is what exposes it:
  // accepted as well, it would make 17.
  EXPECT_EQ(accepted, 16);
  EXPECT_EQ(EX_SetRemoteAverage(32768), 1);
  uint16_t average = 0;
  EX_GetRemoteAverage(&average);
  EXPECT_EQ(average, 32768);
}

// The two values differ where a setter succeeds without keeping the value as given: polarity 7
// reads back as 1.
struct ByteCase {
  uint8_t (*set)(uint8_t);
  uint8_t (*get)(uint8_t*);
  uint8_t written;
  uint8_t readBack;
};

class ByteAccessor : public RecordTest, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(ByteAccessor, StoresWhatTheFieldTakes) {
  const ByteCase& c = GetParam();
  EXPECT_EQ(c.set(c.written), 1);
  // 0xEE is no case's expected value, so an untouched output shows.
  uint8_t value = 0xEE;
  EXPECT_EQ(c.get(&value), 1);
  EXPECT_EQ(value, c.readBack);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ByteAccessor,
    ::testing::Values(ByteCase{EX_SetPolarity, EX_GetPolarity, 7, 1},
                      ByteCase{EX_SetPolarity, EX_GetPolarity, 0, 0},
                      ByteCase{EX_SetPolarity, EX_GetPolarity, 1, 1},
                      ByteCase{EX_SetFilter, EX_GetFilter, 9, 9},
                      ByteCase{EX_SetFilter, EX_GetFilter, 255, 255},
                      ByteCase{EX_SetScanType, EX_GetScanType, 9, 9},
                      ByteCase{EX_SetScanType, EX_GetScanType, 0, 0},
                      ByteCase{EX_SetCOMport, EX_GetCOMport, 255, 255},
                      ByteCase{EX_SetCOMport, EX_GetCOMport, 3, 3}));

TEST_F(Accessors, RateIsKeptInSinglePrecision) {
  double rate = 0;
  ASSERT_EQ(EX_SetRate(1234.5), 1);
  EX_GetRate(&rate);
  EXPECT_EQ(rate, 1234.5);
  ASSERT_EQ(EX_SetRate(0.1), 1);
  EX_GetRate(&rate);
  // 1234.5 has an exact float form and survives; 0.1 has none and comes back as the nearest float,
  // about 0.1000000015.
  EXPECT_EQ(rate, static_cast<double>(0.1f));
  EXPECT_NE(rate, 0.1);
  ASSERT_EQ(EX_SetRate(-5.0), 1) << "no range check";
  EX_GetRate(&rate);
  EXPECT_EQ(rate, -5.0);
}

TEST_F(Accessors, SingleChannelCodeSetsTheSubChannelAndKeepsTheChannel) {
  ASSERT_TRUE(EnsureSetupLoaded());
  QX40.channel = 4;
  ASSERT_EQ(EX_SetSingleChanScanChanCode(0x23), 1);
  // Only the low digit of 0x23 reaches QX40, as sub-channel 3. The code still reads back whole,
  // although channel 4 with sub-channel 3 would make 0x43.
  EXPECT_EQ(QX40.channel, 4);
  EXPECT_EQ(QX40.subChan, 3);
  uint8_t code = 0;
  ASSERT_EQ(EX_GetSingleChanScanChanCode(&code), 1);
  EXPECT_EQ(code, 0x23);
}

TEST_F(Accessors, SettersLeaveTheSignOnAlone) {
  // Set by hand, with no device behind it; the setters' results are ignored because only this flag
  // is under test.
  fDevSignedOn = true;
  EX_SetGain(4);
  EX_SetRate(30);
  EX_SetCOMport(2);
  EX_SetSingleChanScanChanCode(0x11);
  EXPECT_TRUE(fDevSignedOn);
}

}  // namespace
