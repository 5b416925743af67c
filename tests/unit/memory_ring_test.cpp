// The memory ring's take-out with the ring and its counters set directly.
#include <gtest/gtest.h>

#include <vector>

#include "acquisition/memory_ring.h"
#include "acquisition/scan_setup.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "core/module.h"
#include "qx40link.h"

namespace {

constexpr int32_t kUntouchedInt = -7;
constexpr double kUntouchedDouble = -99.5;
constexpr uint32_t kUntouchedCount = 0xDEADu;
constexpr uint8_t kUntouchedFlag = 0xEE;

// A distinct 24-bit count in every slot.
int32_t SlotValue(uint32_t slot) { return static_cast<int32_t>((slot * 40503u + 977u) & 0xFFFFFFu); }

// 3-byte bipolar words: 5000 mV over 2^24 counts, then volts.
double Volts(int32_t raw) { return (raw * 0.0002980232 * 2 - 5000) * 0.001; }

class RingTakeOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureSetupLoaded());
    for (uint32_t i = 0; i < kRingSlots; ++i) scanRing[i] = SlotValue(i);
    fDevSignedOn = true;
    QX40Module.modeRegMid = 0x81;  // what the module runs: 3-byte bipolar words
    CaptureScanSetup();
    fScanRunning.store(1);
  }
  void TearDown() override { fScanRunning.store(0); }

  // The ring as a scan of `points` slots per scan leaves it.
  static void Fill(uint8_t points, uint32_t readPos, uint32_t stored) {
    bNumPointsPerScan = points;
    uiNumScansAllowedInSerialBuff_MAX = QX40.RXQUEUESIZE / points - 1;
    uiRingReadPos = readPos;
    uiRingWritePos = (readPos + stored * points) % kRingSlots;
    uiScansAvailable.store(stored);
  }
};

struct TakeCase {
  const char* name;
  uint8_t points;
  uint32_t readPos;
  uint32_t stored;
  uint32_t count;
  uint32_t allowed;  // uiNumScansAllowedInSerialBuff_MAX, 0: as a scan start sets it
  uint32_t taken;
};

class RingTakeOut : public RingTakeOutTest, public ::testing::WithParamInterface<TakeCase> {
 protected:
  void FillForCase() {
    const TakeCase& c = GetParam();
    Fill(c.points, c.readPos, c.stored);
    if (c.allowed) uiNumScansAllowedInSerialBuff_MAX = c.allowed;
  }
  // What the take-out must hand over: the slots from the read position on,
  // 8639 followed by 0.
  std::vector<int32_t> ExpectedCounts() const {
    const TakeCase& c = GetParam();
    std::vector<int32_t> values(static_cast<size_t>(c.count) * c.points + 1, kUntouchedInt);
    for (uint32_t i = 0; i < c.taken * c.points; ++i) values[i] = SlotValue((c.readPos + i) % kRingSlots);
    return values;
  }
};

TEST_P(RingTakeOut, HandsOverTheSlotsFromTheReadPositionOnAsCountsAndVolts) {
  const TakeCase& c = GetParam();
  const std::vector<int32_t> counts = ExpectedCounts();

  FillForCase();
  std::vector<int32_t> ints(counts.size(), kUntouchedInt);
  uint32_t taken = kUntouchedCount, left = kUntouchedCount;
  uint8_t running = kUntouchedFlag;
  ASSERT_EQ(EX_GetScanDataInt(ints.data(), c.count, &taken, &left, &running), 1);
  EXPECT_EQ(taken, c.taken);
  EXPECT_EQ(left, c.stored - c.taken);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(ints, counts);
  EXPECT_EQ(uiRingReadPos, (c.readPos + c.taken * c.points) % kRingSlots);
  EXPECT_EQ(uiScansAvailable.load(), c.stored - c.taken);

  FillForCase();
  std::vector<double> doubles(counts.size(), kUntouchedDouble);
  taken = left = kUntouchedCount;
  running = kUntouchedFlag;
  ASSERT_EQ(EX_GetScanDataDbl(doubles.data(), c.count, &taken, &left, &running), 1);
  EXPECT_EQ(taken, c.taken);
  EXPECT_EQ(left, c.stored - c.taken);
  EXPECT_EQ(running, 1);
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i < c.taken * c.points)
      ASSERT_DOUBLE_EQ(doubles[i], Volts(counts[i])) << "value " << i;
    else
      ASSERT_EQ(doubles[i], kUntouchedDouble) << "value " << i << " lies beyond the scans taken";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rings, RingTakeOut,
    ::testing::Values(
        // A scan of three slots across the end of the ring: 8638, 8639, 0.
        TakeCase{"ScanAcrossTheWrap", 3, 8638, 2, 2, 0, 2},
        // Full rings of C = 8640 div points scans, none of them overwritten.
        TakeCase{"FullRingOneSlot", 1, 100, 8640, 8640, 0, 8640},
        TakeCase{"FullRingThreeSlots", 3, 8637, 2880, 3000, 0, 2880},
        TakeCase{"FullRingNinetySixSlots", 96, 8640 - 48, 90, 100, 0, 90},
        // 8640 is no multiple of 7: C = 1234 scans leave two slots unused.
        TakeCase{"FullRingSevenSlots", 7, 8000, 1234, 1234, 0, 1234},
        TakeCase{"CountZero", 1, 5, 4, 0, 0, 0},
        TakeCase{"MoreAskedThanStored", 2, 0, 3, 7, 0, 3},
        TakeCase{"SomeOfMany", 4, 17, 9, 4, 0, 4},
        // One take-out hands over at most uiNumScansAllowedInSerialBuff_MAX + 1 scans.
        TakeCase{"AtMostTheBacklogLimitPlusOne", 1, 0, 5, 10, 2, 3}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

// While the scan runs an empty ring says so: true, nothing taken, the scan
// running (a caller's loop goes on waiting).
TEST_F(RingTakeOutTest, NothingStoredWhileTheScanRunsAnswersTrueAndRunning) {
  Fill(1, 12, 0);
  int32_t value = kUntouchedInt;
  uint32_t taken = kUntouchedCount, left = kUntouchedCount;
  uint8_t running = kUntouchedFlag;
  EXPECT_EQ(EX_GetScanDataInt(&value, 1, &taken, &left, &running), 1);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(value, kUntouchedInt);
  EXPECT_EQ(uiRingReadPos, 12u);
}

// After the scan's end its last scans still come out, with scanRunning 0;
// then the empty ring answers false, so a caller's loop ends with every scan.
TEST_F(RingTakeOutTest, AfterTheEndTheLastScansComeOutThenFalse) {
  Fill(1, 0, 5);
  fScanRunning.store(0);
  double values[4];
  uint32_t taken = kUntouchedCount, left = kUntouchedCount;
  uint8_t running = kUntouchedFlag;
  EXPECT_EQ(EX_GetScanDataDbl(values, 4, &taken, &left, &running), 1);
  EXPECT_EQ(taken, 4u);
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(EX_GetScanDataDbl(values, 4, &taken, &left, &running), 1);
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(left, 0u);
  running = kUntouchedFlag;
  left = kUntouchedCount;
  EXPECT_EQ(EX_GetScanDataDbl(values, 4, &taken, &left, &running), 0);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(left, kUntouchedCount);
}

TEST_F(RingTakeOutTest, NotSignedOnAnswersFalseAndWritesNothing) {
  Fill(1, 0, 5);
  fDevSignedOn = false;
  int32_t value = kUntouchedInt;
  double volts = kUntouchedDouble;
  uint32_t taken = kUntouchedCount, left = kUntouchedCount;
  uint8_t running = kUntouchedFlag;
  EXPECT_EQ(EX_GetScanDataInt(&value, 1, &taken, &left, &running), 0);
  EXPECT_EQ(EX_GetScanDataDbl(&volts, 1, &taken, &left, &running), 0);
  EXPECT_EQ(taken, kUntouchedCount);
  EXPECT_EQ(left, kUntouchedCount);
  EXPECT_EQ(running, kUntouchedFlag);
  EXPECT_EQ(value, kUntouchedInt);
  EXPECT_EQ(volts, kUntouchedDouble);
  EXPECT_EQ(uiScansAvailable.load(), 5u);
}

TEST_F(RingTakeOutTest, WordsAreConvertedWithTheSetupTheScanStartedWith) {
  Fill(1, 0, 4);
  scanRing[0] = scanRing[2] = 0;
  scanRing[1] = scanRing[3] = 65535;
  QX40Module.modeRegMid = 0x11;
  CaptureScanSetup();  // a scan of 16-bit unipolar words
  double values[2] = {};
  uint32_t taken = 0, left = 0;
  uint8_t running = 0;
  ASSERT_EQ(EX_GetScanDataDbl(values, 2, &taken, &left, &running), 1);
  EXPECT_EQ(taken, 2u);
  EXPECT_DOUBLE_EQ(values[0], 0.0);
  EXPECT_DOUBLE_EQ(values[1], 65535 * 0.0002980232 * 256 * 0.001);
  // The setup changes for the next scan; these scans keep their meaning.
  QX40Module.modeRegMid = 0x81;
  QX40.wordCnt = 3;
  QX40.biPolar = 1;
  ASSERT_EQ(EX_GetScanDataDbl(values, 2, &taken, &left, &running), 1);
  EXPECT_DOUBLE_EQ(values[0], 0.0);
  EXPECT_DOUBLE_EQ(values[1], 65535 * 0.0002980232 * 256 * 0.001);
}

TEST(RingStore, TheSlotAfter8639IsSlot0) {
  EmptyRing();
  for (uint32_t i = 0; i <= kRingSlots; ++i) RingStore(static_cast<int32_t>(i + 1));
  EXPECT_EQ(scanRing[0], static_cast<int32_t>(kRingSlots + 1)) << "the 8641st slot written";
  EXPECT_EQ(scanRing[1], 2);
  EXPECT_EQ(scanRing[kRingSlots - 1], static_cast<int32_t>(kRingSlots));
  EXPECT_EQ(uiRingWritePos, 1u);
}

}  // namespace
