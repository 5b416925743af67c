// The library around the protocol: counts, signals, syntax, instances, the
// link and the transcript.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "raw_host.h"

namespace qx40sim::test {
namespace {

namespace fs = std::filesystem;

struct CountCase {
  double volts;
  int gain, bits;
  bool bipolar;
  uint32_t count;
};

// Bipolar counts are (volts * gain + 5) / 10 * 2^bits, unipolar ones volts * gain / 5 * 2^bits,
// rounded to nearest and clamped to the word. So 0.3 V at gain 8 is 0.48 * 2^24 = 8053063.68,
// which gives 8053064. NaN gives 0.
TEST(CountForVolts, ScaleRoundingAndClamping) {
  const CountCase cases[] = {
      {1.25, 1, 24, true, 0xA00000},  {0.0, 1, 24, true, 0x800000},   {-5.0, 1, 24, true, 0},
      {5.0, 1, 24, true, 0xFFFFFF},   {-7.0, 1, 24, true, 0},         {1.25, 1, 16, false, 16384},
      {-1.0, 1, 16, false, 0},        {5.0, 1, 16, false, 0xFFFF},    {1.0, 4, 16, true, 58982},
      {2.0, 4, 16, true, 0xFFFF},     {0.00015, 1, 16, true, 32769},  {2.5, 2, 24, false, 0xFFFFFF},
      {0.3, 8, 24, false, 8053064},   {NAN, 1, 16, true, 0},
  };
  for (const CountCase& c : cases)
    EXPECT_EQ(countForVolts(c.volts, c.gain, c.bits, c.bipolar), c.count)
        << c.volts << " V, gain " << c.gain << ", " << c.bits << " bits, bipolar " << c.bipolar;
}

TEST(SignalShapes, VoltsOverTime) {
  EXPECT_DOUBLE_EQ(Signal::constant(1.5).voltsAt(7.0), 1.5);
  // A ramp is a + b * t, here -1 + 0.5 * 4 = 1.
  EXPECT_DOUBLE_EQ(Signal::ramp(-1.0, 0.5).voltsAt(4.0), 1.0);
  // A sine is c + a * sin(2 pi b t). At 0.25 Hz one second is a quarter period, giving 0.5 + 2;
  // three seconds give 0.5 - 2.
  EXPECT_NEAR(Signal::sine(2.0, 0.25, 0.5).voltsAt(1.0), 2.5, 1e-12);  // a quarter period
  EXPECT_NEAR(Signal::sine(2.0, 0.25, 0.5).voltsAt(3.0), -1.5, 1e-12);
}

TEST(SignalSyntax, GoodAndBad) {
  // Start values that no good argument can yield, so the checks prove that the parser has set
  // them.
  int m = -1, s = -1;
  Signal sig;
  std::string error;
  ASSERT_TRUE(parseSignalArg("0.0=sine:2.0,0.2", m, s, sig, error)) << error;
  EXPECT_EQ(m, 0);
  EXPECT_EQ(sig.kind, Signal::Kind::Sine);
  EXPECT_DOUBLE_EQ(sig.a, 2.0);
  EXPECT_DOUBLE_EQ(sig.b, 0.2);
  ASSERT_TRUE(parseSignalArg("1.3=const:1.25", m, s, sig, error)) << error;
  EXPECT_EQ(m, 1);
  EXPECT_EQ(s, 3);
  EXPECT_DOUBLE_EQ(sig.voltsAt(9.0), 1.25);
  ASSERT_TRUE(parseSignalArg("7.15=ramp:-1,0.5", m, s, sig, error)) << error;
  EXPECT_DOUBLE_EQ(sig.voltsAt(2.0), 0.0);
  ASSERT_TRUE(parseSignalArg("2.1=sine:1,2,0.5", m, s, sig, error)) << error;
  // The third number of a sine is optional and is its offset.
  EXPECT_DOUBLE_EQ(sig.c, 0.5);
  // The first index ends at 7 and the second at 15, so 8.0 and 0.16 are just past the range. The
  // others have no second index, an unknown shape, too few or too many numbers, or trailing text.
  for (const char* bad : {"8.0=const:1", "0.16=const:1", "0=const:1", "0.0=square:1", "0.0=const:",
                          "0.0=const:1,2", "0.0=ramp:1", "0.0=sine:1,2,3,4", "0.0=const:1x"}) {
    EXPECT_FALSE(parseSignalArg(bad, m, s, sig, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(FaultSyntax, GoodAndBad) {
  FaultSpec f;
  std::string error;
  // After the name come optional parts: a colon and the code, = and the value, + and the skip, /
  // and the length, x and the count. Numbers may be decimal or hex.
  ASSERT_TRUE(parseFaultArg("no-reply:129x2", f, error)) << error;
  EXPECT_EQ(f.kind, FaultKind::NoReply);
  EXPECT_EQ(f.code, 129);
  EXPECT_EQ(f.count, 2);
  ASSERT_TRUE(parseFaultArg("wrong-first-byte:0x81=0x55+3", f, error)) << error;
  EXPECT_EQ(f.code, 0x81);
  EXPECT_EQ(f.value, 0x55);
  EXPECT_EQ(f.skip, 3);
  // f still held a count of 2 from the parse before, so this shows that parts left out return to
  // their defaults.
  EXPECT_EQ(f.count, 1);
  ASSERT_TRUE(parseFaultArg("flood/5000x*", f, error)) << error;
  EXPECT_EQ(f.kind, FaultKind::Flood);
  EXPECT_EQ(f.length, 5000);
  // A star for the count means the fault does not run out.
  EXPECT_EQ(f.count, kForever);
  for (FaultKind k : {FaultKind::NoWakeReply, FaultKind::HangUp, FaultKind::StopReading, FaultKind::RecordCut}) {
    ASSERT_TRUE(parseFaultArg(faultKindName(k), f, error)) << faultKindName(k);
    EXPECT_EQ(f.kind, k);
  }
  // Refused are an empty or unknown name, a colon without a code, a code above 255, a count of
  // zero, trailing text and a negative length.
  for (const char* bad : {"", "no-such", "no-reply:", "no-reply:300", "no-reply:129x0", "hang-up?", "flood/-1"}) {
    EXPECT_FALSE(parseFaultArg(bad, f, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

// Instances share nothing: two modules, two hosts, two rates at once.
TEST(Instances, TwoSimulatorsInOneProcess) {
  // The options are given by position, so their order matters: 100 is the version and 0x11 the
  // digital input, as the replies below show.
  Simulator a, b({100, "", 0x11, ""});
  EXPECT_NE(a.slavePath(), b.slavePath());
  RawHost ha(a.slavePath(), 300), hb(b.slavePath(), 300);
  SetupBlock sa, sb;
  sb.baudIndex = 2;
  ASSERT_TRUE(signOn(ha, sa));
  ASSERT_TRUE(signOn(hb, sb));
  // Both hosts send before either reads, so replies that crossed between the instances would be
  // noticed.
  ha.frame(134, 0);
  hb.frame(134, 0);
  EXPECT_EQ(ha.read(2), (Bytes{134, 120}));
  EXPECT_EQ(hb.read(2), (Bytes{134, 100}));
  hb.frame(128, 76);
  EXPECT_EQ(hb.read(2), (Bytes{128, 0x11}));
  EXPECT_EQ(a.state().deviceBaud, 9600);
  EXPECT_EQ(b.state().deviceBaud, 2400);
}

TEST(Link, ReplacedOnStartRemovedOnStop) {
  const fs::path dir = fs::temp_directory_path() / ("qx40sim-link-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path link = dir / "sub" / "com1";
  fs::create_directories(link.parent_path());
  // A dangling link is already in place, as an earlier run might leave it; starting must replace
  // it and not fail.
  fs::create_symlink("/nonexistent", link);
  std::string slave;
  {
    Options o;
    o.linkPath = link.string();
    Simulator sim(o);
    slave = sim.slavePath();
    EXPECT_EQ(fs::read_symlink(link), slave);
    RawHost h(link.string(), 300);  // served through the link
    h.write({0});
    EXPECT_EQ(h.read(1), Bytes{3});
  }
  // Checked after the scope has destroyed the simulator, which removes the link. symlink_status
  // would still see a link that leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  {
    Options o;
    o.linkPath = (dir / "new" / "deeper" / "com2").string();
    Simulator sim(o);
    EXPECT_TRUE(fs::is_symlink(o.linkPath)) << "parent directories are made";
  }
  fs::remove_all(dir);
}

// The host may close and reopen its side as often as it likes.
TEST(Line, HostReopeningDoesNotHangUp) {
  Simulator sim;
  for (int i = 0; i < 3; ++i) {
    RawHost h(sim.slavePath(), 300);
    h.write({0});
    EXPECT_EQ(h.read(1), Bytes{3}) << "opening " << i;
  }
  // Each opening was counted as a wake-up, so the module kept running across the closes.
  EXPECT_EQ(sim.state().wakeUps, 3u);
  EXPECT_TRUE(sim.hostLine().valid);
}

// The host takes the line exclusively; once it has closed it, it must be
// able to open it again (only root would get past a lingering TIOCEXCL).
TEST(Line, HostsExclusiveUseEndsWithItsClose) {
  Simulator sim;
  {
    RawHost h(sim.slavePath(), 300);
    ASSERT_EQ(::ioctl(h.fd(), TIOCEXCL), 0);
    int excl = 0;
    ASSERT_EQ(::ioctl(h.fd(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    EXPECT_TRUE(sim.waitFor([](const Simulator& s) { return s.hostLine().hostOpen == 1; }, kReply));
  }
  // Waits until the simulator has noticed the close, so that the next opening counts as a new one
  // and finds the exclusive flag cleared.
  EXPECT_TRUE(sim.waitFor([](const Simulator& s) { return s.hostLine().hostOpen == 0; }, kReply));
  RawHost again(sim.slavePath(), 300);
  // Preset to 1, so that the 0 expected below must come from the ioctl.
  int excl = 1;
  ASSERT_EQ(::ioctl(again.fd(), TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
  EXPECT_TRUE(sim.waitFor([](const Simulator& s) { return s.hostLine().openings == 2; }, kReply));
  size_t opened = 0;
  // Adds the comparison as 0 or 1; two openings must leave exactly two such entries.
  for (const Event& e : sim.transcript()) opened += e.text == "host opened the line";
  EXPECT_EQ(opened, 2u);
}

TEST(Transcript, MarksAndTheTextFile) {
  const fs::path file = fs::temp_directory_path() / ("qx40sim-transcript-" + std::to_string(::getpid()));
  // Reads the same clock that the file's first line names. Samples taken just before and after
  // construction bracket the start time written there.
  const auto monotonicSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
  };
  double before = 0, after = 0;
  {
    Options o;
    o.transcriptFile = file.string();
    before = monotonicSeconds();
    Simulator sim(o);
    after = monotonicSeconds();
    RawHost h(sim.slavePath(), 300);
    h.write({0});
    ASSERT_EQ(h.read(1), Bytes{3});
    // A mark is a position in the transcript; the calls that take it return what was logged from
    // there on.
    const size_t m = sim.mark();
    EXPECT_EQ(sim.since(m).size(), 0u);
    h.write({136});
    // The module does not answer 136 by itself, so the test waits on the transcript instead of
    // reading a reply.
    ASSERT_TRUE(sim.waitFor([&](const Simulator& s) { return !s.hostBytes(m).empty(); }, kReply));
    EXPECT_EQ(sim.hostBytes(m), Bytes{136});
    EXPECT_EQ(sim.hostBytes(), (Bytes{0, 136}));
    EXPECT_EQ(sim.deviceBytes(), Bytes{3});
    EXPECT_TRUE(sim.deviceBytes(m).empty());
    const auto all = sim.transcript();
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].timeMs, all[i].timeMs);
  }
  // Opened after the scope has ended, when the simulator is gone and its file is complete.
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  // The first line names the monotonic time the entries count from.
  const std::string origin = "# times in ms since CLOCK_MONOTONIC ";
  ASSERT_EQ(t.compare(0, origin.size(), origin), 0) << t;
  const double start = std::stod(t.substr(origin.size()));
  // The slack of one microsecond covers rounding when the time was written as text.
  EXPECT_GE(start, before - 1e-6);
  EXPECT_LE(start, after + 1e-6);
  EXPECT_NE(t.find(" H> 0x00  host 300 baud"), std::string::npos) << t;
  EXPECT_NE(t.find(" D> 0x03  device 300 baud"), std::string::npos) << t;
  EXPECT_NE(t.find(" H> 0x88"), std::string::npos) << t;
  EXPECT_NE(t.find("-- phase baud-change"), std::string::npos) << t;
  fs::remove(file);
}

TEST(Transcript, LimitKeepsTheRecentPast) {
  Options o;
  o.transcriptLimit = 8;
  Simulator sim(o);
  RawHost h(sim.slavePath(), 300);
  h.write(Bytes(40, 0x55));  // ignored while asleep, but on the line
  // 40 bytes and the opening make 41 events. mark goes on counting those already dropped, so it
  // passes 41 although 8 are kept.
  ASSERT_TRUE(sim.waitFor([](const Simulator& s) { return s.mark() >= 41; }, kReply));  // and the open
  const size_t end = sim.mark();
  EXPECT_EQ(sim.transcript().size(), 8u);
  EXPECT_EQ(sim.since(end - 4).size(), 4u);
  // A mark older than the kept part is no error: the result starts at the oldest event left.
  EXPECT_EQ(sim.since(0).front().byte, 0x55) << "the oldest kept";
}

TEST(WaitFor, GivesUpAfterItsTimeout) {
  Simulator sim;
  const auto t0 = std::chrono::steady_clock::now();
  // No host opens the line, so the condition cannot come true. Just the lower bound is checked,
  // since a busy machine may wake late.
  EXPECT_FALSE(sim.waitFor([](const Simulator& s) { return s.state().wakeUps > 0; }, 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST(Channels, OutOfRangeIsRefused) {
  Simulator sim;
  // 8 is one past the last first index and 16, below, one past the last second index.
  EXPECT_THROW(sim.setSignal(8, 0, Signal::constant(1)), std::out_of_range);
  EXPECT_THROW(sim.rawCountFor(0, 16), std::out_of_range);
}

}  // namespace
}  // namespace qx40sim::test
