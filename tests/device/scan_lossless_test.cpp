// Nothing is lost between the module and the caller: at the shortest
// interval the timing model offers, every record the module sends reaches
// the scan log and a reader of the memory ring, in order.
#include <atomic>
#include <chrono>
#include <thread>

#include "acquisition/memory_ring.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "qx40link.h"
#include "scan_fixture.h"

using namespace std::chrono_literals;

namespace {

struct FastScan {
  const char* name;
  uint8_t tScan;
  uint8_t codes[6];
  int seconds;
};

class NoRecordLost : public ScanTest, public ::testing::WithParamInterface<FastScan> {
 protected:
  // The device's bytes after the echo of the start command.
  std::vector<uint8_t> StreamAfterStart(size_t from, uint8_t code) const {
    size_t startIndex = 0;
    for (const qx40sim::Frame& f : sim_->hostFrames(from))
      if (f.b0 == code) startIndex = f.eventIndex;
    std::vector<uint8_t> bytes;
    for (const qx40sim::Event& e : sim_->since(startIndex + 1))
      if (e.dir == qx40sim::Direction::Device) bytes.push_back(e.byte);
    return bytes;
  }
};

// Words of one record, full-scale words included.
std::vector<uint32_t> Words(const uint8_t* record, bool framed, size_t words) {
  std::vector<uint32_t> counts;
  const uint8_t* p = record + (framed ? 1 : 0);
  for (size_t i = 0; i < words; ++i, p += 3) counts.push_back(p[0] | p[1] << 8 | p[2] << 16);
  return counts;
}

TEST_P(NoRecordLost, AtTheShortestInterval) {
  const FastScan& c = GetParam();
  for (int m = 0; m < 6; ++m)
    for (int s = 0; s < 16; ++s) sim_->setSignal(m, s, qx40sim::Signal::ramp(-4.0 + m + 0.05 * s, 0.7));
  ASSERT_EQ(EX_SetScanType(c.tScan), 1);
  ASSERT_EQ(EX_SetRate(1027.0), 1);
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(c.codes[0], c.codes[1], c.codes[2], c.codes[3], c.codes[4], c.codes[5], 0),
            1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_SetToMinScanInterval(), 1);
  const size_t points = QX40.numChannels + (c.tScan == 2 ? 2 : 0);

  // A reader that polls the ring every millisecond while the scan runs.
  std::atomic<bool> reading{true};
  std::vector<int32_t> taken;
  const size_t mark = Mark();
  ASSERT_EQ(EX_StartScan(), 1);
  // The rows count the module's own interval.
  const double interval = sim_->state().intervalSeconds;
  std::thread reader([&] {
    std::vector<int32_t> block(points * 512);
    while (reading.load()) {
      uint32_t n = 0, left = 0;
      uint8_t running = 0;
      if (EX_GetScanDataInt(block.data(), 512, &n, &left, &running) == 1)
        taken.insert(taken.end(), block.begin(), block.begin() + n * points);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
  EXPECT_EQ(EX_CheckRun(), 1) << "the scan keeps up";
  // What the ring still holds once the thread has taken its last record.
  fScanDataThread_EXIT_NOW_FLAG.store(1);
  ASSERT_TRUE(WaitForThreadEnd());
  reading.store(false);
  reader.join();
  ASSERT_EQ(EX_EndScan(), 1);

  const uint8_t code = c.tScan == 0 ? 139 : c.tScan == 2 ? 140 : 137;
  const std::vector<uint8_t> stream = StreamAfterStart(mark, code);
  ASSERT_GE(stream.size(), 2u);
  EXPECT_EQ(stream.front(), code);
  EXPECT_EQ(stream.back(), 138);
  const size_t length = c.tScan == 0 ? 3 : points * 3 + 2;
  const size_t sent = (stream.size() - 2) / length;
  // (At the line's limit the simulator may skip a record that comes due
  // before the last has gone out; those never reach the line.)

  const std::vector<std::string> rows = Rows(ReadWholeFile("ScanLog_0.txt"));
  ASSERT_GT(rows.size(), 2u * c.seconds);
  // Only records that came after the thread's exit request may be missing.
  EXPECT_LE(sent - rows.size(), 1u + static_cast<size_t>(0.1 / interval)) << sent << " sent";
  // The take-out ends with the scan: the scans stored after the reader's
  // last look before the thread ended are still counted in the ring.
  const size_t unread = uiScansAvailable.load();
  ASSERT_EQ(taken.size() + unread * points, rows.size() * points) << "the ring got every scan";
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<uint32_t> words = Words(&stream[1 + r * length], c.tScan != 0, points);
    const std::vector<uint32_t> readings(words.end() - QX40.numChannels, words.end());
    ASSERT_EQ(rows[r], ExpectedRow(interval * r, readings, 3, true)) << "row " << r;
    for (size_t j = 0; j < points && r * points < taken.size(); ++j)
      ASSERT_EQ(static_cast<uint32_t>(taken[r * points + j]), words[j]) << "scan " << r << " word " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scans, NoRecordLost,
    ::testing::Values(FastScan{"single channel", 0, {0x00, 16, 16, 16, 16, 16}, 4},
                      FastScan{"one channel", 1, {0x00, 16, 16, 16, 16, 16}, 4},
                      FastScan{"six channels", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 4},
                      FastScan{"full-scale words", 2, {0x01, 16, 16, 16, 16, 16}, 4}),
    [](const ::testing::TestParamInfo<FastScan>& info) { return "case" + std::to_string(info.index); });

}  // namespace
