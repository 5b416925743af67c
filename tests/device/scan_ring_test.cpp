// Taking scans out of the memory ring while the module streams them.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "acquisition/memory_ring.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "qx40link.h"
#include "scan_fixture.h"

using qx40sim::FaultKind;
using qx40sim::FaultSpec;
using qx40sim::faultOf;
using qx40sim::Signal;

namespace {

constexpr uint32_t kUntouchedCount = 0xDEADu;
constexpr uint8_t kUntouchedFlag = 0xEE;
constexpr int32_t kUntouchedInt = -12345;
constexpr double kUntouchedDouble = -99.5;

// One take-out's results, with every output preset so that what the
// library did not write shows.
template <typename T>
struct TakeOut {
  uint8_t result = 0;
  uint32_t taken = kUntouchedCount, left = kUntouchedCount;
  uint8_t running = kUntouchedFlag;
  std::vector<T> values;
};

TakeOut<int32_t> TakeInt(uint32_t count, size_t room) {
  TakeOut<int32_t> out;
  out.values.assign(room, kUntouchedInt);
  out.result = EX_GetScanDataInt(out.values.data(), count, &out.taken, &out.left, &out.running);
  return out;
}

TakeOut<double> TakeDbl(uint32_t count, size_t room) {
  TakeOut<double> out;
  out.values.assign(room, kUntouchedDouble);
  out.result = EX_GetScanDataDbl(out.values.data(), count, &out.taken, &out.left, &out.running);
  return out;
}

// The slots a record occupies in the ring: its words as sent (scan type 2
// with the full-scale words first); a single-channel record's one word for
// each of the `points` readings.
std::vector<uint32_t> Slots(const RecordWords& record, int tScan, size_t points) {
  if (tScan == 0) return std::vector<uint32_t>(points, record.at(0));
  return record;
}

// Ends a fast single-channel scan. Its end-of-scan wait, five conversion
// times (4 clock units at 1027 Hz), is shorter than the record still on
// the line plus the end command's echo: the end waits for the echo.
void EndFastScan(const qx40sim::Simulator& sim) {
  EXPECT_EQ(EX_EndScan(), 1) << "the end is acknowledged";
  EXPECT_EQ(fScanRunning.load(), 0);
  EXPECT_TRUE(sim.waitFor([](const qx40sim::Simulator& s) { return s.state().phase == qx40sim::Phase::Polled; },
                          std::chrono::seconds(5)));
}

using RingTest = ScanTest;

TEST_F(RingTest, TakeOutCountsWhileNoRecordArrives) {
  sim_->setSignal(0, 0, Signal::ramp(-2.0, 1.0));
  // Five records, then one cut in half and silence: the ring holds five
  // scans until the record time-out ends the scan two seconds later.
  const FaultSpec cut = faultOf(FaultKind::RecordCut, -1, 1, 5);
  sim_->injectFault(cut);
  ASSERT_EQ(EX_SetDataLogOptions(2, 0, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRecords(6));
  ASSERT_TRUE(WaitUntil([] { return uiScansAvailable.load() == 5; }, 10));
  const std::vector<RecordWords> records = RecordsSent(start, 1, 1);
  ASSERT_EQ(records.size(), 5u);

  const TakeOut<int32_t> none = TakeInt(0, 2);
  EXPECT_EQ(none.result, 1);
  EXPECT_EQ(none.taken, 0u);
  EXPECT_EQ(none.left, 5u);
  EXPECT_EQ(none.running, 1);
  EXPECT_EQ(none.values, std::vector<int32_t>(2, kUntouchedInt));

  const TakeOut<double> two = TakeDbl(2, 4);
  EXPECT_EQ(two.result, 1);
  EXPECT_EQ(two.taken, 2u);
  EXPECT_EQ(two.left, 3u);
  EXPECT_EQ(two.running, 1);
  EXPECT_EQ(two.values,
            (std::vector<double>{ExpectedVolts(records[0][0]), ExpectedVolts(records[1][0]), kUntouchedDouble,
                                 kUntouchedDouble}));

  const TakeOut<int32_t> rest = TakeInt(10, 12);
  EXPECT_EQ(rest.result, 1);
  EXPECT_EQ(rest.taken, 3u) << "more asked for than stored";
  EXPECT_EQ(rest.left, 0u);
  EXPECT_EQ(rest.running, 1);
  std::vector<int32_t> expected(12, kUntouchedInt);
  for (size_t i = 0; i < 3; ++i) expected[i] = static_cast<int32_t>(records[2 + i][0]);
  EXPECT_EQ(rest.values, expected);

  // Nothing stored while the scan runs: true, none left, the scan running.
  const TakeOut<double> empty = TakeDbl(4, 4);
  EXPECT_EQ(empty.result, 1);
  EXPECT_EQ(empty.taken, 0u);
  EXPECT_EQ(empty.left, 0u);
  EXPECT_EQ(empty.running, 1);
  EXPECT_EQ(empty.values, std::vector<double>(4, kUntouchedDouble));

  EXPECT_EQ(EX_CheckRun(), 1) << "the scan was to wait for the cut record all this time";
}

struct TakeOutCase {
  const char* name;
  int tScan;
  uint8_t codes[6];
  int readings;
  size_t points;  // slots per scan
  uint32_t scans;  // scans to take before the scan is ended
};

class RingTakeOut : public ScanTest, public ::testing::WithParamInterface<TakeOutCase> {};

TEST_P(RingTakeOut, GivesEveryRecordInOrderAsCountsAndVolts) {
  const TakeOutCase& c = GetParam();
  for (int m = 0; m < 6; ++m) {
    if (c.codes[m] == 16) continue;
    for (int s = c.codes[m] >> 4; s <= (c.codes[m] & 15); ++s)
      sim_->setSignal(m, s, Signal::ramp(-3.0 + m + 0.2 * s, 0.7));
  }
  ASSERT_EQ(EX_SetScanType(static_cast<uint8_t>(c.tScan)), 1);
  if (c.codes[0] != 0 || c.codes[1] != 16) {
    ASSERT_EQ(EX_SetMultiChanScanChanCodes(c.codes[0], c.codes[1], c.codes[2], c.codes[3], c.codes[4], c.codes[5], 0),
              1);
  }
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);

  // Alternately as raw counts and as volts, three scans at a time.
  struct Taken {
    bool asCounts;
    std::vector<double> values;
  };
  std::vector<Taken> scans;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool asCounts = true; scans.size() < c.scans && std::chrono::steady_clock::now() < deadline;
       asCounts = !asCounts) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint32_t taken = 0;
    std::vector<double> values;
    if (asCounts) {
      const TakeOut<int32_t> out = TakeInt(3, 3 * c.points + 1);
      ASSERT_EQ(out.result, 1);
      // The scan runs, whether anything was stored or not.
      ASSERT_EQ(out.running, 1);
      EXPECT_EQ(out.values.back(), kUntouchedInt);
      taken = out.taken;
      values.assign(out.values.begin(), out.values.end());
    } else {
      const TakeOut<double> out = TakeDbl(3, 3 * c.points + 1);
      ASSERT_EQ(out.result, 1);
      ASSERT_EQ(out.running, 1);
      EXPECT_EQ(out.values.back(), kUntouchedDouble);
      taken = out.taken;
      values = out.values;
    }
    ASSERT_LE(taken, 3u);
    for (uint32_t i = 0; i < taken; ++i)
      scans.push_back({asCounts, std::vector<double>(values.begin() + i * c.points,
                                                     values.begin() + (i + 1) * c.points)});
  }
  ASSERT_GE(scans.size(), c.scans);
  ASSERT_EQ(EX_EndScan(), 1);

  const std::vector<RecordWords> records = RecordsSent(start, c.tScan, c.readings);
  ASSERT_GE(records.size(), scans.size());
  for (size_t k = 0; k < scans.size(); ++k) {
    std::vector<double> expected;
    for (const uint32_t raw : Slots(records[k], c.tScan, c.points))
      expected.push_back(scans[k].asCounts ? static_cast<double>(raw) : ExpectedVolts(raw));
    EXPECT_EQ(scans[k].values, expected) << "scan " << k << (scans[k].asCounts ? " as counts" : " in volts");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scans, RingTakeOut,
    ::testing::Values(TakeOutCase{"Default", 1, {0, 16, 16, 16, 16, 16}, 1, 1, 12},
                      // The two full-scale words come first in each scan.
                      TakeOutCase{"FullScale", 2, {0, 16, 16, 16, 16, 16}, 1, 3, 6},
                      TakeOutCase{"SingleChannel", 0, {0, 16, 16, 16, 16, 16}, 1, 1, 40},
                      TakeOutCase{"MixedCodes", 1, {0x02, 0x11, 16, 16, 16, 16}, 4, 4, 5}),
    [](const ::testing::TestParamInfo<TakeOutCase>& info) { return std::string(info.param.name); });

// Once the thread has ended, the take-out hands out what the ring still
// holds (scanRunning 0), then answers false; the scans stay through the
// end command until a sign-on or the next start.
TEST_F(RingTest, TheLastScansComeOutAfterTheThreadHasEnded) {
  ASSERT_EQ(EX_SetDataLogOptions(2, 0, 0), 1);
  ASSERT_EQ(EX_SetLengthOfRunMs(1000), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForThreadEnd());
  const uint32_t stored = uiScansAvailable.load();
  ASSERT_GT(stored, 2u) << "scans are still stored";
  EXPECT_EQ(EX_CheckRun(), 0);
  EXPECT_EQ(sim_->state().phase, qx40sim::Phase::Scanning) << "the module streams until the end command";
  EXPECT_EQ(EX_EndScan(), 1);

  const TakeOut<double> volts = TakeDbl(2, 2);
  EXPECT_EQ(volts.result, 1);
  EXPECT_EQ(volts.taken, 2u);
  EXPECT_EQ(volts.left, stored - 2);
  EXPECT_EQ(volts.running, 0);
  const TakeOut<int32_t> counts = TakeInt(stored, stored);
  EXPECT_EQ(counts.result, 1);
  EXPECT_EQ(counts.taken, stored - 2);
  EXPECT_EQ(counts.left, 0u);
  EXPECT_EQ(counts.running, 0);
  const std::vector<RecordWords> records = RecordsSent(start, 1, 1);
  ASSERT_GE(records.size(), stored);
  EXPECT_EQ(volts.values, (std::vector<double>{ExpectedVolts(records[0][0]), ExpectedVolts(records[1][0])}));
  for (uint32_t k = 2; k < stored; ++k) EXPECT_EQ(counts.values[k - 2], static_cast<int32_t>(records[k][0]));

  const TakeOut<int32_t> none = TakeInt(5, 5);
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.taken, 0u);
  EXPECT_EQ(none.running, 0);
  EXPECT_EQ(none.values, std::vector<int32_t>(5, kUntouchedInt));
}

// A caller's sign-on begins afresh: the last scan's scans are gone.
TEST_F(RingTest, ASignOnEmptiesTheRingOfAnEndedScan) {
  ASSERT_EQ(EX_SetDataLogOptions(2, 0, 0), 1);
  ASSERT_EQ(EX_SetLengthOfRunMs(500), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForThreadEnd());
  ASSERT_EQ(EX_EndScan(), 1);
  ASSERT_GT(uiScansAvailable.load(), 0u);
  ASSERT_EQ(EX_InitDev(), 1);
  const TakeOut<double> none = TakeDbl(5, 5);
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.taken, 0u);
  EXPECT_EQ(none.running, 0);
}

// A single-channel scan puts one slot per reading into the ring, so many
// readings give few scans per ring: with 96 of them it holds C = 90 scans.
// At 1027 Hz the records come as fast as the line carries them.
struct FullRingCase {
  const char* name;
  uint8_t codes[6];
  size_t points;
  bool stopWhenFull;
};

class FullRing : public ScanTest, public ::testing::WithParamInterface<FullRingCase> {
 protected:
  void StartFastSingleChannelScan() {
    const FullRingCase& c = GetParam();
    sim_->setSignal(0, 0, Signal::ramp(-4.8, 0.5));
    ASSERT_EQ(EX_SetRate(1027), 1);
    ASSERT_EQ(EX_SetScanType(0), 1);
    ASSERT_EQ(EX_SetMultiChanScanChanCodes(c.codes[0], c.codes[1], c.codes[2], c.codes[3], c.codes[4], c.codes[5], 0),
              1);
    ASSERT_EQ(EX_SetDataLogOptions(c.stopWhenFull ? 1 + 2 + 4 : 1 + 2, 0, 0), 1);
    ASSERT_EQ(EX_InitDev(), 1);
    interval_ = QX40.scanInterval;
    start_ = Mark();
    ASSERT_EQ(EX_StartScan(), 1);
  }
  uint32_t Capacity() const { return static_cast<uint32_t>(8640 / GetParam().points); }
  // The record index of each word a single-channel record carried.
  static std::map<uint32_t, long> IndexOfWords(const std::vector<RecordWords>& records) {
    std::map<uint32_t, long> index;
    for (size_t k = 0; k < records.size(); ++k) index.emplace(records[k][0], static_cast<long>(k));
    return index;
  }
  size_t start_ = 0;
  double interval_ = 0;
};

TEST_P(FullRing, KeepsTheOldestScansWhole) {
  const FullRingCase& c = GetParam();
  StartFastSingleChannelScan();
  const uint32_t capacity = Capacity();

  if (c.stopWhenFull) {
    // The C-th record raises the exit request; the count stays at C - 1.
    ASSERT_TRUE(WaitForThreadEnd(60));
    EXPECT_EQ(uiScansAvailable.load(), capacity - 1);
    EXPECT_EQ(sim_->state().phase, qx40sim::Phase::Scanning);
    EndFastScan(*sim_);
    const std::vector<RecordWords> records = RecordsSent(start_, 0, static_cast<int>(c.points));
    ASSERT_GE(records.size(), capacity);
    for (uint32_t k = 0; k < capacity; ++k) {
      const std::vector<uint32_t> slots(scanRing + k * c.points, scanRing + (k + 1) * c.points);
      ASSERT_EQ(slots, Slots(records[k], 0, c.points)) << "scan " << k;
    }
    const std::string log = ReadWholeFile("ScanLog_0.txt");
    EXPECT_EQ(Rows(log).size(), capacity) << "the C-th record still gets its row";
    EXPECT_NE(log.find("Subcycles averaged:      \t" + std::to_string(capacity) + "\n"), std::string::npos);
    return;
  }

  // Without the stop, a record that finds C scans unread is dropped from
  // the ring; the scan goes on.
  ASSERT_TRUE(WaitUntil([&] { return uiScansAvailable.load() == capacity; }, 60));
  const uint64_t sentWhenFull = sim_->state().recordsSent;
  ASSERT_TRUE(WaitForRecords(sentWhenFull + 30));
  const TakeOut<int32_t> peek = TakeInt(0, 1);
  EXPECT_EQ(peek.result, 1);
  EXPECT_EQ(peek.left, capacity) << "scansLeft stops at C";
  EXPECT_EQ(peek.running, 1);

  // Every record the thread has taken by now found the ring full.
  const size_t rowsBefore = Rows(ReadWholeFile("ScanLog_0.txt")).size();
  ASSERT_GT(rowsBefore, static_cast<size_t>(capacity) + 20);
  const size_t room = (capacity + 50) * c.points;
  const TakeOut<int32_t> all = TakeInt(capacity + 50, room);
  ASSERT_EQ(all.result, 1);
  ASSERT_GE(all.taken, capacity);
  std::vector<int32_t> later(all.values.begin() + capacity * c.points, all.values.begin() + all.taken * c.points);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const TakeOut<int32_t> more = TakeInt(capacity + 50, room);
  ASSERT_EQ(more.result, 1);
  ASSERT_GT(more.taken, 0u);
  later.insert(later.end(), more.values.begin(), more.values.begin() + more.taken * c.points);
  EndFastScan(*sim_);

  const std::vector<RecordWords> records = RecordsSent(start_, 0, static_cast<int>(c.points));
  ASSERT_GE(records.size(), capacity);
  for (uint32_t k = 0; k < capacity; ++k) {
    const std::vector<uint32_t> slots(all.values.begin() + k * c.points, all.values.begin() + (k + 1) * c.points);
    ASSERT_EQ(slots, Slots(records[k], 0, c.points)) << "scan " << k;
  }
  // Later scans are whole records sent after the ring filled, in order.
  const std::map<uint32_t, long> index = IndexOfWords(records);
  long previous = static_cast<long>(rowsBefore) - 1;
  for (size_t at = 0; at < later.size(); at += c.points) {
    const std::vector<int32_t> scan(later.begin() + at, later.begin() + at + c.points);
    ASSERT_EQ(scan, std::vector<int32_t>(c.points, scan[0])) << "a scan of mixed records";
    const auto found = index.find(static_cast<uint32_t>(scan[0]));
    ASSERT_NE(found, index.end()) << "a scan no record carried";
    EXPECT_GT(found->second, previous);
    previous = found->second;
  }
  // Every record still has its row.
  const std::vector<std::string> rows = Rows(ReadWholeFile("ScanLog_0.txt"));
  ASSERT_GE(records.size(), rows.size());
  ASSERT_GE(rows.size(), rowsBefore);
  for (size_t k = 0; k < rows.size(); ++k)
    ASSERT_EQ(rows[k] + "\n", ExpectedRecordLines(interval_ * k, records[k], 0, static_cast<int>(c.points)))
        << "row " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Readings, FullRing,
    ::testing::Values(FullRingCase{"NinetySixSlotsStop", {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F}, 96, true},
                      FullRingCase{"NinetySixSlots", {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F}, 96, false},
                      FullRingCase{"ThreeSlotsStop", {0x02, 16, 16, 16, 16, 16}, 3, true},
                      FullRingCase{"ThreeSlots", {0x02, 16, 16, 16, 16, 16}, 3, false}),
    [](const ::testing::TestParamInfo<FullRingCase>& info) { return std::string(info.param.name); });

// Turning the stop on while C scans are unread: the next record finds no
// room and ends the scan; none of the C scans is overwritten.
class StopTurnedOnAtAFullRing : public FullRing {};

TEST_P(StopTurnedOnAtAFullRing, KeepsEveryUnreadScan) {
  const FullRingCase& c = GetParam();
  StartFastSingleChannelScan();
  const uint32_t capacity = Capacity();
  ASSERT_TRUE(WaitUntil([&] { return uiScansAvailable.load() == capacity; }, 60));
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2 + 4, 0, 0), 1);
  ASSERT_TRUE(WaitForThreadEnd(10)) << "a full ring with the stop on ends the scan";
  EXPECT_EQ(uiScansAvailable.load(), capacity);
  EndFastScan(*sim_);
  const std::vector<RecordWords> records = RecordsSent(start_, 0, static_cast<int>(c.points));
  ASSERT_GT(records.size(), capacity);
  for (uint32_t k = 0; k < capacity; ++k) {
    const std::vector<uint32_t> slots(scanRing + k * c.points, scanRing + (k + 1) * c.points);
    ASSERT_EQ(slots, Slots(records[k], 0, c.points)) << "scan " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readings, StopTurnedOnAtAFullRing,
    ::testing::Values(FullRingCase{"NinetySixSlots", {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F}, 96, false},
                      FullRingCase{"ThreeSlots", {0x02, 16, 16, 16, 16, 16}, 3, false}),
    [](const ::testing::TestParamInfo<FullRingCase>& info) { return std::string(info.param.name); });

// With memory logging off the ring takes nothing and counts nothing: a
// scan after one that filled the ring hands back none of its scans.
TEST_F(RingTest, MemoryLoggingOffStoresNothing) {
  ASSERT_EQ(EX_SetDataLogOptions(2, 0, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitUntil([] { return uiScansAvailable.load() >= 4; }, 10));
  ASSERT_EQ(EX_EndScan(), 1);

  ASSERT_EQ(EX_SetDataLogOptions(1, 0, 0), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForRows("ScanLog_0.txt", 4));
  EXPECT_EQ(uiScansAvailable.load(), 0u);
  const TakeOut<double> out = TakeDbl(10, 10);
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.taken, 0u);
  EXPECT_EQ(out.values, std::vector<double>(10, kUntouchedDouble));
  ASSERT_EQ(EX_EndScan(), 1);
}

// A reader slower than the module keeps the ring at its capacity, so many
// records find it full just as a scan is taken; then it empties the ring.
TEST_F(RingTest, AReaderAtAFullRingGetsWholeRecordsInOrder) {
  constexpr size_t kPoints = 96;
  constexpr uint32_t kCapacity = 8640 / kPoints;
  sim_->setSignal(0, 0, Signal::ramp(-4.8, 0.5));
  ASSERT_EQ(EX_SetRate(1027), 1);
  ASSERT_EQ(EX_SetScanType(0), 1);
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0), 1);
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t start = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitUntil([] { return uiScansAvailable.load() == kCapacity; }, 60));

  std::vector<int32_t> taken;
  std::vector<int32_t> one(kPoints);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    uint32_t scans = 0, left = 0;
    uint8_t running = 0;
    ASSERT_EQ(EX_GetScanDataInt(one.data(), 1, &scans, &left, &running), 1);
    ASSERT_LE(left, kCapacity);
    if (scans == 1) taken.insert(taken.end(), one.begin(), one.end());
    std::this_thread::sleep_for(std::chrono::microseconds(4000));
  }
  const TakeOut<int32_t> rest = TakeInt(kCapacity + 20, (kCapacity + 20) * kPoints);
  ASSERT_EQ(rest.result, 1);
  taken.insert(taken.end(), rest.values.begin(), rest.values.begin() + rest.taken * kPoints);
  EndFastScan(*sim_);

  const std::vector<RecordWords> records = RecordsSent(start, 0, static_cast<int>(kPoints));
  std::map<uint32_t, long> index;
  for (size_t k = 0; k < records.size(); ++k) index.emplace(records[k][0], static_cast<long>(k));
  long previous = -1;
  for (size_t at = 0; at < taken.size(); at += kPoints) {
    const std::vector<int32_t> scan(taken.begin() + at, taken.begin() + at + kPoints);
    ASSERT_EQ(scan, std::vector<int32_t>(kPoints, scan[0])) << "scan " << at / kPoints << " mixes records";
    const auto found = index.find(static_cast<uint32_t>(scan[0]));
    ASSERT_NE(found, index.end()) << "scan " << at / kPoints << " carries no record";
    ASSERT_GT(found->second, previous) << "scan " << at / kPoints << " out of order";
    previous = found->second;
  }
}

}  // namespace
