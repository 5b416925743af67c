// The timing model without a device: rate divisor, mode registers, reply
// time-out, scan interval limits and counts.
#include <gtest/gtest.h>

#include <cmath>

#include "core/device.h"
#include "core/module.h"
#include "link/commands.h"
#include "link/mode_registers.h"
#include "link/serial_link.h"
#include "qx40link.h"
#include "record_test.h"
#include "timing/mode_registers.h"
#include "timing/counts.h"
#include "timing/scan_interval.h"

namespace {

// These tests drive the timing calculations by writing fields of the shared records QX40 and
// QX40Module, calling the library and checking what it returns or stores back. The fixture loads
// the setup afresh for each test and clears the module record, so a test changes just the fields
// its example needs and the rest keep their defaults. Order matters within a test: the rate, scan
// type, averaging and firmware must be in place before limits, counts or waits are computed from
// them. The base class restores the records afterwards.
class Timing : public RecordTest {
 protected:
  void SetUp() override {
    // EnsureSetupLoaded is asked with the setup marked as pending, so that a setup loaded by an
    // earlier test in the same process does not count as done. A fatal failure here keeps the test
    // body from running on a half-prepared record.
    fConfigPending = true;
    ASSERT_TRUE(EnsureSetupLoaded());
    // With an empty module record no firmware version is known, which is the state before a first
    // sign-on. Tests that need a version call FirmwareKnown afterwards.
    QX40Module = ModuleRecord{};
  }

  // The firmware read at a sign-on: newer (120) or older (100).
  static void FirmwareKnown(int16_t version) {
    QX40Module.versionKnown = true;
    QX40Module.version = version;
  }

  // A requested 10 Hz after a sign-on with new firmware, 96 channels and
  // the largest averaging: too slow for the timer.
  static void NinetySixChannelsAtTenHertz() {
    QX40.rate = static_cast<float>(19531.25 / 1953);
    QX40.numChannels = 96;
    QX40.average = 32768;
    FirmwareKnown(120);
  }
};

// One requested rate and its results: the low eight bits of the divisor, the bits above them, the
// rate stored back into the record and the reply time-out in milliseconds.
struct RateCase {
  double requested;
  int lo;
  int midBits;
  float stored;
  int32_t timeout;
};

class RateRegisters : public Timing, public ::testing::WithParamInterface<RateCase> {};

// The requested rate is overwritten by the rate the divisor really gives, so the stored value is
// compared exactly, in single precision.
TEST_P(RateRegisters, DivisorRateAndReplyTimeout) {
  const RateCase& c = GetParam();
  QX40.rate = static_cast<float>(c.requested);
  ComputeRateRegisters();
  EXPECT_EQ(QX40.modeRegLo, c.lo);
  EXPECT_EQ(QX40.modeRegMid, c.midBits);
  EXPECT_EQ(QX40.rate, c.stored);
  EXPECT_EQ(replyTimeout, c.timeout);
}

// The divisor is 19531.25 / rate, cut to a whole number and to 11 bits. 60 Hz gives 325.5, so 325
// = 1 * 256 + 69. 5 Hz gives 3906, which loses 2048 and leaves 1858, a faster rate than asked for.
// 9.5 Hz leaves 7, and divisors up to 19 are stored as 1027 Hz. The time-out is 4000 ms plus two
// conversion periods: 2000 / 60.096 = 33.28 gives 4033.
INSTANTIATE_TEST_SUITE_P(
    SampleResults, RateRegisters,
    ::testing::Values(RateCase{1027, 19, 0, 1027.0f, 4001}, RateCase{1000, 19, 0, 1027.0f, 4001},
                      RateCase{976.5625, 20, 0, 976.5625f, 4002}, RateCase{976, 20, 0, 976.5625f, 4002},
                      RateCase{500, 39, 0, static_cast<float>(19531.25 / 39), 4003},
                      RateCase{100, 195, 0, static_cast<float>(19531.25 / 195), 4019},
                      RateCase{60, 69, 1, static_cast<float>(19531.25 / 325), 4033},
                      RateCase{30, 139, 2, static_cast<float>(19531.25 / 651), 4066},
                      RateCase{10, 161, 7, static_cast<float>(19531.25 / 1953), 4199},
                      RateCase{9.5367431640625, 0, 0, 1027.0f, 4001},
                      RateCase{5, 66, 7, static_cast<float>(19531.25 / 1858), 4190},
                      RateCase{9.5, 7, 0, 1027.0f, 4001}, RateCase{0, 0, 0, 1027.0f, 4001}));

// The rate a sign-on stores gives the same divisor at the next sign-on:
// read back in single precision, 19531.25 / d must not fall to d - 1.
TEST_F(Timing, StoredRateKeepsItsDivisor) {
  // Divisor 19 is left out because its rate is stored as 1027, not 19531.25 / 19; 2048 would no
  // longer fit the 11 bits.
  for (int d = 20; d < 2048; ++d) {
    QX40.rate = static_cast<float>(19531.25 / d);
    ComputeRateRegisters();
    const float stored = QX40.rate;
    ASSERT_EQ(QX40.modeRegMid * 256 + QX40.modeRegLo, d);
    // The second pass starts from the stored rate instead of the requested one, so any drift
    // between successive sign-ons would show here.
    ComputeRateRegisters();
    ASSERT_EQ(QX40.modeRegMid * 256 + QX40.modeRegLo, d) << "divisor " << d;
    ASSERT_EQ(QX40.rate, stored);
  }
}

// The default rate gives divisor 325, or 0x145: 0x45 goes into the low register and the 1 into the
// middle one, where 0x80 is added for three-byte words.
TEST_F(Timing, DefaultModeRegisters) {
  ComputeModeRegisters();
  EXPECT_EQ(QX40.modeRegLo, 0x45);
  EXPECT_EQ(QX40.modeRegMid, 0x81);
  EXPECT_EQ(QX40.modeRegHi, 0x00);
  EXPECT_NEAR(QX40.rate, 60.096153, 1e-5);
  EXPECT_EQ(replyTimeout, 4033);
  const int16_t mid = QX40.modeRegMid;
  ComputeModeRegisters();
  EXPECT_EQ(QX40.modeRegMid, mid) << "flag bits are rebuilt, never accumulated";
}

// Settings on the first line, the expected high and middle registers on the second.
struct ModeCase {
  int16_t gain, standby, wordCnt, biPolar;
  int16_t hi, mid;
};

class ModeRegisters : public Timing, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeRegisters, GainStandbyWidthAndPolarity) {
  const ModeCase& c = GetParam();
  QX40.gain = c.gain;
  QX40.standbyMode = c.standby;
  QX40.wordCnt = c.wordCnt;
  QX40.biPolar = c.biPolar;
  ComputeModeRegisters();
  EXPECT_EQ(QX40.modeRegHi, c.hi);
  EXPECT_EQ(QX40.modeRegMid, c.mid);
}

// The high register holds the power of two of the gain, shifted left by two, with standby in bit
// 0: gain 128 is 2^7, so 7 * 4 = 0x1C, and 0x1D in standby. In the middle register 0x80 marks
// three-byte words and 0x10 is set when biPolar is 0. The 1 in every case is the upper part of the
// default divisor 325.
INSTANTIATE_TEST_SUITE_P(Cases, ModeRegisters,
                         ::testing::Values(ModeCase{128, 0, 3, 1, 0x1C, 0x81}, ModeCase{128, 1, 3, 1, 0x1D, 0x81},
                                           ModeCase{8, 0, 3, 1, 0x0C, 0x81}, ModeCase{1, 0, 2, 0, 0x00, 0x11},
                                           ModeCase{1, 0, 2, 1, 0x00, 0x01}));

TEST_F(Timing, AveragingTimeoutAndExponent) {
  QX40.rate = 10;
  ComputeRateRegisters();
  QX40.average = 32768;
  QX40.baud = 5;
  SetAveraging();  // the frame fails on the closed port; the time-out is updated anyway
  // Divisor 1953 makes a conversion period of 99.9936 ms. Two periods for each of 32768 readings
  // come to 6553180 ms, and the expected time-out is that plus 5000.
  EXPECT_EQ(replyTimeout, 6558180);
}

// Before its firmware is known, a module is taken for a newer one: the
// limits and the count are the newer clock's, and the sign-on sends the
// count the getters reported. After it (the rate normalised, the version
// read) the minimal is lower, and the module's interval still serves.
TEST_F(Timing, WorkedExampleDefaultsBeforeTheFirstSignOn) {
  const IntervalPlan plan = PlanScanInterval();
  EXPECT_NEAR(plan.limits.minimal, 0.08704, 1e-12);
  EXPECT_NEAR(plan.limits.maximal, 3385.9999744, 1e-9);
  // The register count is one less than the number of clock periods: 0.08704 s * 4882.8125 Hz =
  // 425 periods, so 424 = 1 * 256 + 168.
  EXPECT_EQ(plan.count.count, 424);
  EXPECT_EQ(plan.count.hi, 0);
  EXPECT_EQ(plan.count.mid, 1);
  EXPECT_EQ(plan.count.lo, 168);
  EXPECT_NEAR(plan.count.applied, 0.08704, 1e-12);
  ApplySignOnScanInterval();
  EXPECT_NEAR(QX40.scanInterval, 0.08704, 1e-12);

  ComputeModeRegisters();  // the sign-on's normalised rate
  FirmwareKnown(120);
  // The normalised 60.096 Hz is slightly faster than the requested 60, which saves one clock
  // period: 424 * 0.0002048 s.
  EXPECT_NEAR(PlanScanInterval().limits.minimal, 0.0868352, 1e-12);
}

TEST_F(Timing, WorkedExampleAfterSignOnWithNewFirmware) {
  QX40.rate = static_cast<float>(19531.25 / 325);
  FirmwareKnown(120);
  const IntervalPlan plan = PlanScanInterval();
  EXPECT_NEAR(plan.limits.minimal, 0.0868352, 1e-12);
  EXPECT_NEAR(plan.limits.maximal, 3385.9999744, 1e-9);
  EXPECT_EQ(EndOfScanWait(), 83);
  const IntervalLimits rounded = ComputeIntervalLimits();
  // This call rounds the limits to whole milliseconds, while the plan keeps them as exact
  // multiples of the clock period.
  EXPECT_DOUBLE_EQ(rounded.minimal, 0.087);
  EXPECT_DOUBLE_EQ(rounded.maximal, 3386.0);
  double interval = 0;
  QX40.scanInterval = 0.08704;
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_NEAR(interval, 0.0868352, 1e-12);
}

TEST_F(Timing, OlderFirmwareCountsWithItsOwnClock) {
  FirmwareKnown(100);
  const IntervalPlan plan = PlanScanInterval();
  EXPECT_NEAR(plan.limits.minimal, 0.08704, 1e-12);
  EXPECT_NEAR(plan.limits.maximal, 4232.999936, 1e-9);
  EXPECT_EQ(plan.count.count, 339);
  // At 3906.25 Hz the same 0.08704 s takes 340 periods of 0.256 ms instead of 425.
  EXPECT_NEAR(plan.count.applied, 340 / 3906.25, 1e-12);
}

TEST_F(Timing, WorkedExampleFourChannelsWithFullScaleWords) {
  QX40.numChannels = 4;
  QX40.tScan = 2;
  QX40.filter = 0;
  QX40.baud = 2;
  QX40.average = 16;
  QX40.rate = static_cast<float>(19531.25 / 325);
  FirmwareKnown(120);
  const ModelPassResult pass = ModelPass(16);
  // The model's 10.496 s is 12812.5 periods of the 1220.703125 Hz clock. The plan below keeps the
  // whole 12812, hence its slightly smaller 10.4955904.
  EXPECT_NEAR(pass.minimal, 10.49600, 1e-5);
  EXPECT_DOUBLE_EQ(pass.clock, 1220.703125);
  EXPECT_DOUBLE_EQ(pass.maximal, 13544);
  const IntervalLimits limits = PlanScanInterval().limits;
  EXPECT_NEAR(limits.minimal, 10.4955904, 1e-9);
  EXPECT_NEAR(limits.maximal, 13543.9998976, 1e-7);
  // 12.3456 s is 15070.3 periods; 15070 are kept, so the count is 15069 = 58 * 256 + 221, and the
  // interval really applied is a little shorter than the one asked for.
  const IntervalCountResult n = IntervalCount(12.3456, 1220.703125);
  EXPECT_EQ(n.count, 15069);
  EXPECT_EQ(n.mid, 58);
  EXPECT_EQ(n.lo, 221);
  EXPECT_NEAR(n.applied, 12.345344, 1e-9);
  EXPECT_EQ(EndOfScanWait(), 5324);
}

TEST_F(Timing, WorkedExampleSingleChannelScan) {
  QX40.tScan = 0;
  QX40.average = 8;
  QX40.baud = 1;
  QX40.rate = static_cast<float>(19531.25 / 325);
  QX40.numChannels = 40;  // plays no part in a single-channel scan
  FirmwareKnown(100);
  const IntervalLimits limits = PlanScanInterval().limits;
  EXPECT_NEAR(limits.minimal, 0.134144, 1e-9);
  EXPECT_NEAR(limits.maximal, 8465.999872, 1e-7);
}

TEST_F(Timing, WorkedExampleIntervalLimitsLowerTheAveraging) {
  NinetySixChannelsAtTenHertz();
  const IntervalLimits limits = ComputeIntervalLimits();
  // ComputeIntervalLimits writes to the record: it halves the averaging from 32768 down to 256 and
  // stores the resulting minimal interval. At 512 the interval would be roughly twice 2479 s,
  // beyond the 3386 s limit.
  EXPECT_EQ(QX40.average, 256u);
  EXPECT_NEAR(QX40.scanInterval, 2479.5285504, 1e-7);
  EXPECT_EQ(IntervalCount(QX40.scanInterval, 4882.8125).count + 1, 12107073);
  EXPECT_DOUBLE_EQ(limits.minimal, 2479.529);
  EXPECT_DOUBLE_EQ(limits.maximal, 3386.0);
}

// The sign-on halves the averaging until the minimal interval fits the
// timer, as the interval exports do: no count is cut to 24 bits.
TEST_F(Timing, PlanLowersTheAveragingUntilTheCountFits) {
  NinetySixChannelsAtTenHertz();
  const IntervalPlan plan = PlanScanInterval();
  // The plan carries the lowered averaging as a result of its own; the record is checked once
  // ApplySignOnScanInterval has run.
  EXPECT_EQ(plan.average, 256u);
  EXPECT_NEAR(plan.limits.minimal, 2479.5285504, 1e-7);
  EXPECT_EQ(plan.count.count + 1, 12107073);
  ApplySignOnScanInterval();
  EXPECT_EQ(QX40.average, 256u);
  EXPECT_NEAR(QX40.scanInterval, 2479.5285504, 1e-7);
}

// Passes are compared with one another rather than with fixed numbers. The channel count stays at
// 12 from the second pass on, so it is the same on both sides of the later comparisons.
TEST_F(Timing, ModelVariants) {
  QX40.tScan = 0;
  const double single = ModelPass(1).minimal;
  QX40.numChannels = 12;
  EXPECT_DOUBLE_EQ(ModelPass(1).minimal, single) << "single-channel scans ignore numChannels";
  QX40.tScan = 1;
  const double multi = ModelPass(1).minimal;
  QX40.tScan = 3;
  EXPECT_DOUBLE_EQ(ModelPass(1).minimal, multi) << "unknown scan types count as type 1";
  QX40.filter = 5;
  QX40.tScan = 2;
  const double settle = ModelPass(1).minimal;
  QX40.filter = 2;
  EXPECT_DOUBLE_EQ(ModelPass(1).minimal, settle) << "filter 5 settles as filter 2";
}

TEST_F(Timing, IntervalCounts) {
  const IntervalCountResult longest = IntervalCount(3386.0, 4882.8125);
  EXPECT_EQ(longest.count, 16533202);
  EXPECT_EQ(longest.hi, 252);
  EXPECT_EQ(longest.mid, 70);
  EXPECT_EQ(longest.lo, 210);
  EXPECT_NEAR(longest.applied, 3385.9999744, 1e-9);
  // 0.05 ms is added before the periods are cut to a whole number: 1.00005 * 4882.8125 = 4883.06,
  // so 4883 periods and a count of 4882 = 19 * 256 + 18. Without the addition it would be 4881.
  const IntervalCountResult second = IntervalCount(1.0, 4882.8125);
  EXPECT_EQ(second.hi, 0);
  EXPECT_EQ(second.mid, 19);
  EXPECT_EQ(second.lo, 18);
  const double period = 1 / 4882.8125;
  // Even with the 0.05 ms added this stays 1 µs short of one period. The result must stop at count
  // 0, which is one period, and not go down to -1.
  const IntervalCountResult shortest = IntervalCount(period - 0.00005 - 1e-6, 4882.8125);
  EXPECT_EQ(shortest.count, 0);
  EXPECT_DOUBLE_EQ(shortest.applied, period);
}

// The wait is five conversion periods per averaged reading and channel: 5 * 16.64 ms * 16 * 4 =
// 5324.8, cut to 5324. Scan type 0 counts a single channel, which gives 1331.
TEST_F(Timing, EndOfScanWaitByScanType) {
  QX40.numChannels = 4;
  QX40.average = 16;
  QX40.rate = static_cast<float>(19531.25 / 325);
  for (int16_t type : {1, 2}) {
    QX40.tScan = type;
    EXPECT_EQ(EndOfScanWait(), 5324);
  }
  QX40.tScan = 0;
  EXPECT_EQ(EndOfScanWait(), 1331);
}

TEST_F(Timing, NonPositiveRateGivesFiniteLimitsBeforeTheFirstSignOn) {
  // NaN is listed separately because every ordered comparison with it is false: a plain test for
  // rate <= 0 would let it through.
  for (float rate : {0.0f, -5.0f, std::nanf("")}) {
    QX40.rate = rate;
    const IntervalLimits limits = ComputeIntervalLimits();
    EXPECT_TRUE(std::isfinite(limits.minimal)) << rate;
    EXPECT_GT(limits.minimal, 0) << rate;
    EXPECT_LT(limits.minimal, limits.maximal) << rate;
    EXPECT_GT(EndOfScanWait(), 0) << rate;
  }
  QX40.rate = 0;
  const double atZero = ModelPass(1).minimal;
  QX40.rate = 1027;
  EXPECT_DOUBLE_EQ(ModelPass(1).minimal, atZero) << "rate 0 runs the module at 1027 Hz";
}

TEST_F(Timing, IntervalExportsOnAFreshSetup) {
  double minimal = 0, maximal = 0, interval = 0;
  // The getters report and change nothing: the interval a scan started now
  // would run at, quantised to the clock the sign-on programs with.
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_NEAR(interval, 0.08704, 1e-12);
  ASSERT_EQ(EX_GetScanIntervalMinMax(&minimal, &maximal), 1);
  EXPECT_DOUBLE_EQ(minimal, 0.087);
  EXPECT_DOUBLE_EQ(maximal, 3386.0) << "the newer clock's, until the module says otherwise";
  EXPECT_DOUBLE_EQ(QX40.scanInterval, 0.00001) << "a getter left the record alone";

  // Both limits are themselves refused, so a caller's interval must lie strictly between them. A
  // refusal still changes the record: it holds 0.00001 before the first call and the quantised
  // minimum after it.
  for (double refused : {0.087, 3386.0, 0.05, 5000.0, std::nan("")}) {
    EXPECT_EQ(EX_SetToUserScanInterval(&refused), 0) << refused;
    EXPECT_NEAR(QX40.scanInterval, 0.08704, 1e-12) << "left at the quantised minimum";
  }
  double wanted = 0.088;
  EXPECT_EQ(EX_SetToUserScanInterval(&wanted), 1);
  EXPECT_EQ(QX40.scanInterval, 0.088) << "stored unquantised";
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_NEAR(interval, 429 / 4882.8125, 1e-12) << "the chosen interval, in periods of the sign-on's clock";

  ASSERT_EQ(EX_SetToMaxScanInterval(), 1);
  // The maximum is stored through its own export, although the user setter refuses this very
  // value.
  EXPECT_DOUBLE_EQ(QX40.scanInterval, 3386.0);
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  EXPECT_NEAR(interval, 3385.9999744, 1e-9) << "the longest this module can count";
  ASSERT_EQ(EX_SetToMinScanInterval(), 1);
  EXPECT_DOUBLE_EQ(QX40.scanInterval, 0.087);
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  // The stored 0.087 s is 424.8 periods; the added 0.05 ms lifts it to just over 425, so rounding
  // to milliseconds does not lose a period.
  EXPECT_NEAR(interval, 0.08704, 1e-12) << "back to the minimal";
}

// The divider gives no rate below 9.54 Hz, so even the slowest scan of all
// 96 channels fits the timer with one conversion per reading.
TEST_F(Timing, SlowestScanFitsTheTimer) {
  QX40.numChannels = 96;
  QX40.tScan = 2;
  QX40.filter = 0;
  QX40.rate = static_cast<float>(19531.25 / 2047);
  QX40.average = 1;
  const IntervalPlan plan = PlanScanInterval();
  EXPECT_LT(plan.limits.minimal, plan.limits.maximal);
  // The count is sent as three bytes, so 0xFFFFFF is the largest that can be programmed.
  EXPECT_LE(plan.count.count, 0xFFFFFF);
}

struct DecodeCase {
  int32_t raw;
  int16_t wordCnt, biPolar;
  double millivolts;
};

class Decode : public Timing, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, RawCountToMillivolts) {
  const DecodeCase& c = GetParam();
  // One unipolar 24-bit count is about 0.0003 mV, so the tolerance is tight enough to notice an
  // error of a single count.
  EXPECT_NEAR(DecodeCount(c.raw, c.wordCnt, c.biPolar), c.millivolts, 1e-4);
}

// With biPolar set the range starts at -5000 mV and half scale lies next to zero; otherwise it
// starts at 0. 0x8000 in two bytes and 0x800000 in three are both half scale and must decode to
// the same voltage.
INSTANTIATE_TEST_SUITE_P(Samples, Decode,
                         ::testing::Values(DecodeCase{0, 3, 0, 0.0}, DecodeCase{0, 3, 1, -5000.0},
                                           DecodeCase{0x800000, 3, 1, -0.0004},
                                           DecodeCase{0xFFFFFF, 3, 0, 4999.9993},
                                           DecodeCase{0x8000, 2, 1, -0.0004},
                                           DecodeCase{0x400000, 3, 0, 1249.9999}));

TEST(Ticks, EighteenPointTwoPerSecond) {
  const struct {
    int64_t clock;
    int32_t ticks;
  } cases[] = {{0, 0}, {57, 0}, {58, 1}, {1000, 18}, {5000, 91}, {10000, 182}};
  for (const auto& c : cases) EXPECT_EQ(TicksAtClock(c.clock), c.ticks) << c.clock;
  // Past the point where a 32-bit product would overflow (about 42.6 hours).
  EXPECT_LE(TicksAtClock(153391689), TicksAtClock(153391700));
  EXPECT_EQ(TicksAtClock(153391700), 2791728);
  // ClockAtTick must return the first clock value of a tick: converting it back gives the tick,
  // and one unit earlier still gives a smaller one. The last tick lies far past the overflow point
  // tested above.
  for (int32_t tick : {1, 18, 91, 182, 27917287}) {
    const int64_t clock = ClockAtTick(tick);
    EXPECT_EQ(TicksAtClock(clock), tick);
    EXPECT_LT(TicksAtClock(clock - 1), tick);
  }
}

}  // namespace
