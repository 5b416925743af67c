// Every fault the module can be told to commit, as the host sees it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "raw_host.h"

namespace qx40sim::test {
namespace {

// How far the module is taken before the check runs. It also decides when the fault is armed, so
// that a sign-on does not use up a fault meant for later.
enum class Stage { Fresh, SignedOn, Scanning };

struct FaultCase {
  const char* name;
  FaultSpec fault;
  Stage stage;
  std::function<void(Simulator&, RawHost&)> check;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

void expectWake(RawHost& h) {
  h.write({0});
  EXPECT_EQ(h.read(1), Bytes{3});
}

// Leaves the answer to the index unread, since the faults under test change it. Needs a module
// that is asleep or has just answered a wake-up.
void toBaudIndex(RawHost& h, uint8_t index) {
  expectWake(h);
  h.write({136, index});
}

// Stops with the echo of the mode frames still unread. A failed ASSERT returns from this helper
// alone, and the caller goes on.
void toModeEcho(RawHost& h) {
  ASSERT_TRUE(wakeAndChangeRate(h, {}));
  sendModeFrames(h, {});
}

// Writes 2/x frames without waiting until the line takes no more; returns
// the bytes it took (the last frame may be cut).
size_t fillLine(RawHost& h) {
  Bytes frames;
  // Operands stay below 128, so the check byte is at most 2 + 127 = 129 and does not wrap. The
  // 300000 bytes are meant to exceed what the line can hold.
  for (int i = 0; i < 100000; ++i) frames.insert(frames.end(), {2, uint8_t(i & 0x7F), uint8_t(2 + (i & 0x7F))});
  size_t done = 0;
  while (done < frames.size()) {
    // Needs a non-blocking descriptor: a full line then gives -1 and ends the loop, where a
    // blocking write would hang.
    const ssize_t n = ::write(h.fd(), frames.data() + done, frames.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// The arguments of faultOf are kind, code, count, skip, value and length, and a code of -1 matches
// any. For example, NoReply with 129, 2 swallows two replies to 129, while a skip of 1 lets one
// chance pass before the fault acts.
const std::vector<FaultCase> kCases = {
    {"NoWakeReplyTwice", faultOf(FaultKind::NoWakeReply, -1, 2), Stage::Fresh,
     [](Simulator& s, RawHost& h) {
       for (int i = 0; i < 2; ++i) {
         h.write({0});
         EXPECT_TRUE(h.readFor().empty()) << "zero " << i;
       }
       expectWake(h);
       EXPECT_EQ(s.state().faultsFired, 2u);
     }},
    {"NoWakeReplyAfterOnePassed", faultOf(FaultKind::NoWakeReply, -1, 1, 1), Stage::Fresh,
     [](Simulator&, RawHost& h) {
       // With skip 1 and count 1 the first wake-up is answered, the second is not and the third is
       // again.
       expectWake(h);
       h.write({0});
       EXPECT_TRUE(h.readFor().empty());
       expectWake(h);
     }},
    {"ByteAfterWakeReply", faultOf(FaultKind::ByteAfterWakeReply, -1, 1, 0, 0x42), Stage::Fresh,
     [](Simulator&, RawHost& h) {
       h.write({0});
       EXPECT_EQ(h.read(2), (Bytes{3, 0x42}));
     }},
    {"AnswerBaudChange", faultOf(FaultKind::AnswerBaudChange), Stage::Fresh,
     [](Simulator&, RawHost& h) {
       expectWake(h);
       // Without the fault the module stays silent after 136 and waits for the index.
       h.write({136});
       EXPECT_EQ(h.read(1), Bytes{0x55});
     }},
    {"NoBaudEcho", faultOf(FaultKind::NoBaudEcho), Stage::Fresh,
     [](Simulator& s, RawHost& h) {
       toBaudIndex(h, 3);
       EXPECT_TRUE(h.readFor().empty());
       // The module has gone back to sleep at 300 baud, so the host can begin again with a zero.
       EXPECT_EQ(s.state().phase, Phase::Asleep);
       EXPECT_EQ(s.state().deviceBaud, 300);
       expectWake(h);
     }},
    {"WrongBaudEcho", faultOf(FaultKind::WrongBaudEcho, -1, 1, 0, 4), Stage::Fresh,
     [](Simulator& s, RawHost& h) {
       toBaudIndex(h, 2);
       // Index 2 means 2400 baud and should be echoed as 2; the fault's value 4 is sent in its
       // place.
       EXPECT_EQ(h.read(1), Bytes{4});
       EXPECT_EQ(s.state().deviceBaud, 2400) << "the rate changes all the same";
     }},
    {"NoModeEcho", faultOf(FaultKind::NoModeEcho), Stage::Fresh,
     [](Simulator& s, RawHost& h) {
       toModeEcho(h);
       EXPECT_TRUE(h.readFor().empty());
       // The registers were taken although no echo came, so the rest of the set-up still leads to
       // the polled phase.
       sendSetupTail(h, {});
       EXPECT_TRUE(s.waitFor([](const Simulator& x) { return x.state().phase == Phase::Polled; }, kReply));
     }},
    {"WrongModeEcho", faultOf(FaultKind::WrongModeEcho), Stage::Fresh,
     [](Simulator&, RawHost& h) {
       toModeEcho(h);
       // The true echo is 0x00, 0x81, 0x45; the fault alters the second byte.
       EXPECT_EQ(h.read(3), (Bytes{0x00, 0x80, 0x45}));
     }},
    {"ModeEchoExtraBits", faultOf(FaultKind::ModeEchoExtraBits), Stage::Fresh,
     [](Simulator&, RawHost& h) {
       toModeEcho(h);
       // Without a value of its own the fault sets the top three bits, 0xE0, in the first byte.
       EXPECT_EQ(h.read(3), (Bytes{0xE0, 0x81, 0x45}));
     }},
    {"ModeEchoExtraBitsAfter132", faultOf(FaultKind::ModeEchoExtraBits, -1, 1, 0, 0x40), Stage::SignedOn,
     [](Simulator&, RawHost& h) {
       h.frame(132, 0);
       h.frame(0x04, 0x81);
       h.frame(0x45, 0);
       // The given value replaces the default bits: 0x04 | 0x40 = 0x44.
       EXPECT_EQ(h.read(4), (Bytes{132, 0x44, 0x81, 0x45}));
     }},
    {"NoVersionReply", faultOf(FaultKind::NoVersionReply), Stage::SignedOn,
     [](Simulator&, RawHost& h) {
       h.frame(134, 0);
       EXPECT_TRUE(h.readFor().empty());
       h.frame(134, 0);
       EXPECT_EQ(h.read(2), (Bytes{134, 120}));
     }},
    {"NoReplyToOneCodeTwice", faultOf(FaultKind::NoReply, 129, 2), Stage::SignedOn,
     [](Simulator&, RawHost& h) {
       for (int i = 0; i < 2; ++i) {
         h.frame(128, 76);  // other codes are not affected
         EXPECT_EQ(h.read(2).size(), 2u);
         h.frame(129, 0);
         EXPECT_TRUE(h.readFor().empty()) << i;
       }
       h.frame(129, 0);
       EXPECT_EQ(h.read(4), (Bytes{129, 0x00, 0x00, 0x80}));
     }},
    {"NoReplyToAnyCode", faultOf(FaultKind::NoReply), Stage::SignedOn,
     [](Simulator&, RawHost& h) {
       // A code of -1 matches the first frame that comes, and the count of one is then spent.
       h.frame(128, 76);
       EXPECT_TRUE(h.readFor().empty());
       h.frame(134, 0);
       EXPECT_EQ(h.read(2), (Bytes{134, 120}));
     }},
    {"WrongFirstByte", faultOf(FaultKind::WrongFirstByte, 129, 1, 0, 0x55), Stage::SignedOn,
     [](Simulator&, RawHost& h) {
       h.frame(129, 0);
       EXPECT_EQ(h.read(4), (Bytes{0x55, 0x00, 0x00, 0x80}));
     }},
    {"ShortReplyOneByte", faultOf(FaultKind::ShortReply, 128), Stage::SignedOn,
     [](Simulator&, RawHost& h) {
       h.frame(128, 76);
       // readFor also shows that nothing follows the cut. With no length given, one byte is sent.
       EXPECT_EQ(h.readFor(), Bytes{128});
     }},
    {"ShortReplyTwoBytes", faultOf(FaultKind::ShortReply, 129, 1, 0, -1, 2), Stage::SignedOn,
     [](Simulator&, RawHost& h) {
       h.frame(129, 0);
       EXPECT_EQ(h.readFor(), (Bytes{129, 0x00}));
     }},
    {"RecordBadStartOnTheSecond", faultOf(FaultKind::RecordBadStart, -1, 1, 1), Stage::Scanning,
     [](Simulator&, RawHost& h) {
       EXPECT_EQ(h.read(5), (Bytes{0xF0, 0x00, 0x00, 0x80, 0x0F}));
       // Skip 1 leaves the first record whole, and count 1 makes the third one right again.
       EXPECT_EQ(h.read(5), (Bytes{0x55, 0x00, 0x00, 0x80, 0x0F}));
       EXPECT_EQ(h.read(5), (Bytes{0xF0, 0x00, 0x00, 0x80, 0x0F}));
     }},
    {"RecordBadEnd", faultOf(FaultKind::RecordBadEnd, -1, 1, 0, 0x0E), Stage::Scanning,
     [](Simulator&, RawHost& h) { EXPECT_EQ(h.read(5), (Bytes{0xF0, 0x00, 0x00, 0x80, 0x0E})); }},
    {"RecordCutThenSilence", faultOf(FaultKind::RecordCut), Stage::Scanning,
     [](Simulator& s, RawHost& h) {
       // Asks for a whole record and gets the two bytes that came before the timeout. The module
       // still counts as scanning, so 138 is answered as usual.
       EXPECT_EQ(h.read(5, 1000ms), (Bytes{0xF0, 0x00}));
       EXPECT_TRUE(h.readFor().empty());
       EXPECT_TRUE(s.state().scanning);
       h.frame(138, 0);
       EXPECT_EQ(h.read(1), Bytes{138});
     }},
    {"Flood", faultOf(FaultKind::Flood, -1, 1, 0, -1, 20000), Stage::Scanning,
     [](Simulator&, RawHost& h) {
       // Paced at 9600 baud these would take 21 s.
       const auto t0 = std::chrono::steady_clock::now();
       // These are 4000 whole records of 5 bytes. At 10 bits a byte, 9600 baud would need 20.8 s,
       // so finishing within 8 s proves they are not paced.
       const Bytes got = h.read(20000, 8000ms);
       ASSERT_EQ(got.size(), 20000u);
       EXPECT_LT(std::chrono::steady_clock::now() - t0, 8000ms);
       const Bytes record = {0xF0, 0x00, 0x00, 0x80, 0x0F};
       for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], record[i % 5]) << i;
     }},
    {"StopReadingUntilCleared", faultOf(FaultKind::StopReading, 134), Stage::SignedOn,
     [](Simulator& s, RawHost& h) {
       h.frame(128, 76);
       EXPECT_EQ(h.read(2).size(), 2u) << "other frames do not trigger it";
       h.frame(134, 0);
       EXPECT_EQ(h.read(2), (Bytes{134, 120})) << "the frame that triggers it is still served";
       const size_t before = s.hostBytes().size();
       // The division drops a frame cut at the end. Each whole frame must turn up in the digital
       // output history once clearFaults lets the module read again.
       const size_t frames = fillLine(h) / 3;
       EXPECT_LT(frames, 100000u) << "the line filled up";
       EXPECT_EQ(s.hostBytes().size(), before) << "nothing read meanwhile";
       s.clearFaults();
       EXPECT_TRUE(s.waitFor([&](const Simulator& x) { return x.state().digitalOutputHistory.size() == frames; },
                             kReply * 3));
     }},
    {"StopReadingForAWhile", faultOf(FaultKind::StopReading, -1, 1, 0, -1, 300), Stage::SignedOn,
     [](Simulator&, RawHost& h) {
       h.frame(134, 0);
       EXPECT_EQ(h.read(2), (Bytes{134, 120}));
       // The length 300 is a pause in ms. It was set off by the 134 frame, before this clock
       // starts, hence the lower bound of 200 ms.
       const auto t0 = std::chrono::steady_clock::now();
       h.frame(128, 76);
       EXPECT_EQ(h.read(2).size(), 2u);
       EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
     }},
    {"EndScanUnheard", faultOf(FaultKind::IgnoreEndScan), Stage::Scanning,
     [](Simulator& s, RawHost& h) {
       EXPECT_EQ(h.read(5).size(), 5u);
       h.frame(138, 0);
       // Had the module heard 138, its reply would break the run of whole records.
       for (int k = 0; k < 3; ++k) EXPECT_EQ(h.read(5), (Bytes{0xF0, 0x00, 0x00, 0x80, 0x0F})) << "record " << k;
       EXPECT_TRUE(s.state().scanning);
       h.frame(138, 0);
       EXPECT_TRUE(s.waitFor([](const Simulator& x) { return !x.state().scanning; }, kReply))
           << "the next end command is heard";
     }},
    {"HangUpMidScan", faultOf(FaultKind::HangUp, -1, 1, 1), Stage::Scanning,
     [](Simulator& s, RawHost& h) {
       EXPECT_EQ(h.read(5).size(), 5u);
       pollfd p{h.fd(), POLLIN, 0};
       // poll reports POLLHUP even when it is not asked for, so waiting on POLLIN is enough.
       ASSERT_EQ(::poll(&p, 1, 3000), 1);
       EXPECT_TRUE(p.revents & POLLHUP);
       uint8_t b;
       const ssize_t n = ::read(h.fd(), &b, 1);
       // A terminal that was hung up may give end of file or EIO, so both are accepted; a byte
       // read here would be data left from the module.
       EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO));
       EXPECT_EQ(s.state().phase, Phase::HungUp);
       EXPECT_FALSE(s.hostLine().valid);
     }},
    {"HangUpAfterACommand", faultOf(FaultKind::HangUp, 128), Stage::SignedOn,
     [](Simulator& s, RawHost& h) {
       h.frame(134, 0);
       EXPECT_EQ(h.read(2), (Bytes{134, 120})) << "other commands are served";
       h.frame(128, 76);
       pollfd p{h.fd(), POLLIN, 0};
       ASSERT_EQ(::poll(&p, 1, 3000), 1);
       EXPECT_TRUE(p.revents & POLLHUP);
       uint8_t b;
       const ssize_t n = ::read(h.fd(), &b, 1);
       EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << "no byte of the reply";
       EXPECT_EQ(s.state().phase, Phase::HungUp);
     }},
};

class FaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, HostSeesIt) {
  const FaultCase& c = GetParam();
  switch (c.stage) {
    case Stage::Fresh:
      start();
      sim->injectFault(c.fault);
      break;
    case Stage::SignedOn:
      startSignedOn();
      // Armed after the sign-on, so that its frames neither trigger the fault nor count towards
      // skip.
      sim->injectFault(c.fault);
      break;
    case Stage::Scanning:
      // Record faults act on records only: a sign-on does not trip them.
      startScanning(0.1, 137, {}, c.fault);
      break;
  }
  c.check(*sim, *host);
  // Guards against a check that passes although the fault never acted.
  EXPECT_GE(sim->state().faultsFired, 1u);
}

// kCases stands above in the same file, so it is built before this registration reads it. Case
// names become test names and must be unique, without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx40sim::test
