// Scan records: their layout, timing and pacing, and the end of a scan.
#include <sys/resource.h>

#include <cmath>

#include "raw_host.h"

namespace qx40sim::test {
namespace {

// A distinct input on every sub-channel, so that word order shows.
double voltsOf(int m, int s) { return -4.5 + m + s * 0.05; }

void setDistinctSignals(Simulator& sim) {
  for (int m = 0; m < 8; ++m)
    for (int s = 0; s < 16; ++s) sim.setSignal(m, s, Signal::constant(voltsOf(m, s)));
}

void putWord24(Bytes& b, uint32_t w) {
  for (int i = 0; i < 3; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// The times at which records began, from the module's side of the transcript.
std::vector<double> recordStarts(const Simulator& sim, size_t from) {
  std::vector<double> t;
  for (const Event& e : sim.since(from))
    if (e.dir == Direction::Device && e.byte == 0xF0) t.push_back(e.timeMs);
  return t;
}

double frameTime(const Simulator& sim, size_t from, uint8_t code) {
  for (const Frame& f : sim.hostFrames(from))
    if (f.b0 == code) return f.timeMs;
  return NAN;
}

struct FormatCase {
  const char* name;
  uint8_t start;
  int type;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ScanFormatTest : public SimTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ScanFormatTest, RecordLayoutAndWordOrder) {
  const FormatCase& c = GetParam();
  SetupBlock s;
  const uint8_t chan[6] = {0x01, 16, 0x50, 0x33, 16, 0x12};  // 0x50 is no code: first above last
  std::copy(chan, chan + 6, s.chan);
  s.intervalCount = intervalCountFor(0.1, 120, 0);
  startSignedOn(s);
  setDistinctSignals(*sim);
  host->frame(1, 0x51);  // the polled channel, for the single-channel scan

  std::vector<uint32_t> words;
  const auto count = [](int m, int sub) { return countForVolts(voltsOf(m, sub), 1, 24, true); };
  if (c.type == 2) words = {0xFFFFFF, 0xFFFFFF};
  if (c.type == 0) {
    words.push_back(count(5, 1));
  } else {
    for (auto [m, sub] : {std::pair{0, 0}, {0, 1}, {3, 3}, {5, 1}, {5, 2}}) words.push_back(count(m, sub));
  }
  Bytes record;
  if (c.type != 0) record.push_back(0xF0);
  for (uint32_t w : words) putWord24(record, w);
  if (c.type != 0) record.push_back(0x0F);

  host->frame(c.start, 0);
  EXPECT_EQ(host->read(1), Bytes{c.start});
  EXPECT_EQ(host->read(record.size()), record);
  EXPECT_EQ(host->read(record.size()), record) << "second record";
  const DeviceState st = sim->state();
  EXPECT_EQ(st.numChannels, 5);
  EXPECT_EQ(st.scanType, c.type);
  EXPECT_TRUE(st.scanning);
  EXPECT_EQ(st.lastCounts, words);
  EXPECT_TRUE(st.hostFaults.empty());
}

INSTANTIATE_TEST_SUITE_P(Types, ScanFormatTest,
                         ::testing::Values(FormatCase{"SingleChannel139", 139, 0},
                                           FormatCase{"MultiChannel137", 137, 1},
                                           FormatCase{"WithFullScale140", 140, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

using ScanTest = SimTest;

TEST_F(ScanTest, EndScanFinishesTheRecordThenSends138) {
  startScanning();
  waitForRecords(3);
  host->frame(138, 0);
  const Bytes tail = host->readFor(600ms);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back(), 138);
  ASSERT_EQ((tail.size() - 1) % 5, 0u) << "only whole records before the 138";
  for (size_t i = 0; i + 1 < tail.size(); i += 5) {
    EXPECT_EQ(tail[i], 0xF0);
    EXPECT_EQ(tail[i + 4], 0x0F);
  }
  EXPECT_FALSE(sim->state().scanning);
  EXPECT_TRUE(host->readFor().empty()) << "no record after the 138";
  host->frame(134, 0);
  EXPECT_EQ(host->read(2), (Bytes{134, 120})) << "polled mode again";
}

TEST_F(ScanTest, CommandsDuringAScan) {
  startScanning();
  const size_t m = sim->mark();
  host->frame(2, 0x77);   // acted on
  host->frame(134, 0);    // needs a reply: ignored
  ASSERT_TRUE(sim->waitFor([](const Simulator& x) { return !x.state().hostFaults.empty(); }, kReply));
  const DeviceState st = sim->state();
  EXPECT_EQ(st.digitalOutput, 0x77);
  EXPECT_TRUE(st.scanning);
  waitForRecords(6);
  const Bytes out = sim->deviceBytes(m);
  EXPECT_EQ(std::count(out.begin(), out.end(), 134), 0);
}

// Records come every (N + 1) / F, F by the firmware version, from the scan
// start, without drift.
class IntervalTest : public SimTest, public ::testing::WithParamInterface<int> {};

TEST_P(IntervalTest, RecordPeriodFollowsTheIntervalClock) {
  const int version = GetParam();
  SetupBlock s;
  s.intervalCount = 976;
  const double expectedMs = 977 / (version > 100 ? 4882.8125 : 3906.25) * 1000.0;  // 200.1 or 250.1
  Options o;
  o.firmwareVersion = version;
  startSignedOn(s, o);
  EXPECT_NEAR(sim->state().intervalSeconds * 1000.0, expectedMs, 1e-6);
  const size_t m = sim->mark();
  host->frame(137, 0);
  const int records = 6;
  ASSERT_TRUE(sim->waitFor([&](const Simulator& x) { return recordStarts(x, m).size() >= records; },
                           std::chrono::milliseconds(static_cast<int>(expectedMs * records * 3) + 3000)));
  const double t0 = frameTime(*sim, m, 137);
  const std::vector<double> starts = recordStarts(*sim, m);
  const double period = (starts[records - 1] - starts[0]) / (records - 1);
  EXPECT_NEAR(period, expectedMs, expectedMs * 0.05);
  for (int k = 0; k < records; ++k)
    EXPECT_NEAR(starts[k], t0 + (k + 1) * expectedMs, expectedMs / 4) << "record " << k;
}

INSTANTIATE_TEST_SUITE_P(Firmware, IntervalTest, ::testing::Values(100, 120));

// Output goes at the module's baud rate: ten bit times per byte.
class PacingTest : public SimTest, public ::testing::WithParamInterface<int> {};

TEST_P(PacingTest, TwentyByteRecordTakesItsTimeOnTheWire) {
  const int index = GetParam();
  const double byteMs = 10000.0 / kBaudTable[index];
  SetupBlock s;
  s.baudIndex = index;
  s.chan[0] = 0x05;  // six words: 1 + 18 + 1 = 20 bytes
  s.intervalCount = intervalCountFor(std::max(0.2, 3 * 20 * byteMs / 1000.0), 120, index);
  startSignedOn(s);
  const size_t m = sim->mark();
  host->frame(137, 0);
  EXPECT_EQ(host->read(1), Bytes{137});
  Bytes first = host->read(1, kReply + std::chrono::milliseconds(static_cast<int>(100 * byteMs)));
  const auto t0 = std::chrono::steady_clock::now();
  const Bytes rest = host->read(19, kReply + std::chrono::milliseconds(static_cast<int>(40 * byteMs)));
  const double hostSpan =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(first, Bytes{0xF0});
  ASSERT_EQ(rest.size(), 19u);
  EXPECT_GE(hostSpan, 0.8 * 19 * byteMs);

  std::vector<double> t;
  for (const Event& e : sim->since(m))
    if (e.dir == Direction::Device) t.push_back(e.timeMs);
  ASSERT_GE(t.size(), 21u);  // echo, then the record
  const double span = t[20] - t[1];
  EXPECT_GE(span, 0.9 * 19 * byteMs);
  EXPECT_LE(span, 3 * 20 * byteMs + 200);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacingTest, ::testing::Values(0, 3, 5),
                         [](const auto& info) { return std::to_string(kBaudTable[info.param]) + "baud"; });

// With whole records, a record reaches the host in one piece once its last
// byte has left: its time on the line stays, the bytes come together.
TEST_F(ScanTest, WholeRecordsComeTogetherAfterTheirTimeOnTheLine) {
  const double byteMs = 10000.0 / 300;
  SetupBlock s;
  s.baudIndex = 5;
  s.chan[0] = 0x05;  // 20-byte records
  s.intervalCount = intervalCountFor(3 * 20 * byteMs / 1000.0, 120, 5);
  Options options;
  options.wholeRecords = true;
  startSignedOn(s, options);
  const size_t m = sim->mark();
  host->frame(137, 0);
  EXPECT_EQ(host->read(1), Bytes{137});
  EXPECT_EQ(host->read(20, kReply + 3000ms).size(), 20u);
  std::vector<double> t;
  for (const Event& e : sim->since(m))
    if (e.dir == Direction::Device) t.push_back(e.timeMs);
  ASSERT_GE(t.size(), 21u);  // echo, then the record
  EXPECT_EQ(t[1], t[20]) << "written together";
  EXPECT_GE(t[20] - t[0], 0.9 * 20 * byteMs) << "after the record's time on the line";
}

// An interval shorter than a record: records that cannot go out are skipped,
// the line carries whole records at its own rate.
TEST_F(ScanTest, TooShortIntervalSkipsRecords) {
  SetupBlock s;
  s.intervalCount = 0;  // 0.2 ms
  startSignedOn(s);
  host->frame(137, 0);
  EXPECT_EQ(host->read(1), Bytes{137});
  const auto t0 = std::chrono::steady_clock::now();
  const Bytes got = host->read(5 * 40);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(got.size(), 200u);
  for (size_t i = 0; i < got.size(); i += 5) {
    ASSERT_EQ(got[i], 0xF0) << i;
    ASSERT_EQ(got[i + 4], 0x0F) << i;
  }
  EXPECT_GE(ms, 0.8 * 199 * 10000.0 / 9600);
  EXPECT_GT(sim->state().recordsSkipped, 0u);
}

// An interval only a little longer than a record's time on the line: the
// module sends every record, however late its own wake-ups come.
TEST_F(ScanTest, IntervalJustAboveTheLineTimeSkipsNone) {
  SetupBlock s;
  s.intervalCount = 25;  // 5.3248 ms for a record of 5.2083 ms at 9600 baud
  startSignedOn(s);
  host->frame(137, 0);
  EXPECT_EQ(host->read(1), Bytes{137});
  const Bytes got = host->read(5 * 100);
  ASSERT_EQ(got.size(), 500u);
  for (size_t i = 0; i < got.size(); i += 5) {
    ASSERT_EQ(got[i], 0xF0) << i;
    ASSERT_EQ(got[i + 4], 0x0F) << i;
  }
  EXPECT_EQ(sim->state().recordsSkipped, 0u);
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits are timed, never spun: neither idling nor streaming as fast as the
// line goes takes a core.
TEST_F(ScanTest, NeitherIdlingNorStreamingBurnsACore) {
  SetupBlock s;
  s.intervalCount = 0;
  startSignedOn(s);
  for (bool streaming : {false, true}) {
    if (streaming) {
      host->frame(137, 0);
      ASSERT_EQ(host->read(1), Bytes{137});
    }
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 1s) host->readFor(100ms);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(cpuSeconds() - cpu0, 0.5 * wall) << (streaming ? "streaming" : "idle");
  }
  EXPECT_GT(sim->state().recordsSent, 50u);
}

}  // namespace
}  // namespace qx40sim::test
