// qx40demo driven by keys on a terminal, with the real driver beside it and
// the simulated module on COM1.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "demo_process.h"
#include "qx40sim/simulator.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Terminal = DemoProcess::Terminal;

namespace {

// A sign-on takes a few seconds; machines running the suite are busy.
constexpr auto kPatience = 90s;

const std::string kMenu =
    "\nINITIALIZED\n"
    "Press one of the following keys:\n"
    "'Q' exit\n"
    "'R' Redraw screen\n"
    "'G' get digital input\n"
    "'S' send digital output (follow by value 255 or less\n"
    "'V' get one voltage - it will come from preconfigured channel\n"
    "'C' set the channel\n";
const std::string kClearScreen = "\x1b[H\x1b[2J";
const std::string kBindingFailed = "Failed to find required functions";

// How the program ended, readable in a failure message.
std::string Ending(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

using FrameBytes = std::array<uint8_t, 3>;

// Every table row below has a name; test listings show it.
template <class Case>
auto operator<<(std::ostream& out, const Case& row) -> decltype(row.name, out) {
  return out << row.name;
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qx40demo.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A COM1 that exists but is no serial port, so every sign-on fails at
  // once. (Without a COM1 the driver would try /dev/ttyS0.)
  void NoDevice() {
    fs::create_directory(dir_ + "/not-a-port");
    fs::create_symlink(dir_ + "/not-a-port", dir_ + "/com1");
  }

  DemoProcess Run(Terminal terminal = Terminal::KeyMode) {
    return DemoProcess::OnTerminal(QX40DEMO_PATH, dir_, terminal);
  }

  std::string dir_;
};

// The simulated module on COM1: digital input 165, 1.25 V on channel 0
// sub-channel 0 (the polled channel after sign-on).
class SimulatorDemoTest : public DemoTest {
 protected:
  void SetUp() override {
    DemoTest::SetUp();
    qx40sim::Options options;
    options.linkPath = dir_ + "/com1";
    options.digitalInput = 165;
    sim_ = std::make_unique<qx40sim::Simulator>(options);
    sim_->setSignal(0, 0, qx40sim::Signal::constant(1.25));
  }
  void TearDown() override {
    sim_.reset();
    DemoTest::TearDown();
  }

  // Waits until the last frame the module took is `frame`.
  bool LastHostFrameBecomes(FrameBytes frame) {
    return sim_->waitFor(
        [frame](const qx40sim::Simulator& sim) {
          const std::vector<qx40sim::Frame> frames = sim.hostFrames();
          return !frames.empty() &&
                 FrameBytes{frames.back().b0, frames.back().b1, frames.back().check} == frame;
        },
        10s);
  }

  std::unique_ptr<qx40sim::Simulator> sim_;
};

// ---------------------------------------------------------------- keys

struct QuitCase {
  const char* name;
  std::string key;
};

class QuitKeyTest : public DemoTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitKeyTest, EndsWithStatusOneAfterTheMenu) {
  NoDevice();
  DemoProcess demo = Run();
  demo.Send(GetParam().key);
  EXPECT_EQ(Ending(demo.WaitForExit(kPatience)), "exit 1");
  EXPECT_EQ(demo.Output(), kMenu);
}

INSTANTIATE_TEST_SUITE_P(Keys, QuitKeyTest,
                         ::testing::Values(QuitCase{"q", "q"}, QuitCase{"Q", "Q"},
                                           QuitCase{"Escape", "\x1b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// 'x' and a cursor key (an escape sequence, not Escape) do nothing; 'r' and
// 'R' clear the screen and print the menu again.
TEST_F(DemoTest, KeysWithoutCommandPrintNothingAndRedrawClearsFirst) {
  NoDevice();
  DemoProcess demo = Run();
  demo.Send("x\x1b[Ar");
  ASSERT_TRUE(demo.WaitForOutput(kMenu + kClearScreen + kMenu, kPatience));
  demo.Send("RQ");
  EXPECT_EQ(Ending(demo.WaitForExit(kPatience)), "exit 1");
  EXPECT_EQ(demo.Output(), kMenu + kClearScreen + kMenu + kClearScreen + kMenu);
}

// ---------------------------------------------------------------- binding

// A library put beside a copy of the program, under a file name.
struct Beside {
  const char* source;
  const char* fileName;
};

struct LibraryCase {
  const char* name;
  std::vector<Beside> libraries;
  bool binds;  // else the binding fails
};

class LibraryTest : public DemoTest, public ::testing::WithParamInterface<LibraryCase> {};

// The versioned name comes first, the development link after it; a library
// that lacks a name is refused: the program says so, waits for a key and
// ends with status 0.
TEST_P(LibraryTest, TakesTheFirstFileNameBesideIt) {
  fs::create_directory(dir_ + "/bin");
  const std::string program = dir_ + "/bin/qx40demo";
  fs::copy_file(QX40DEMO_PATH, program);
  fs::permissions(program, fs::perms::owner_all);
  for (const Beside& library : GetParam().libraries)
    fs::copy_file(library.source, dir_ + "/bin/" + library.fileName);
  NoDevice();

  DemoProcess demo = DemoProcess::OnTerminal(program, dir_, Terminal::Default);
  const std::string expected = GetParam().binds ? kMenu : kBindingFailed;
  ASSERT_TRUE(demo.WaitForOutput(expected, kPatience)) << demo.Output();
  ASSERT_TRUE(demo.WaitForKeyMode(kPatience));
  EXPECT_TRUE(demo.Running());
  demo.Send(GetParam().binds ? "q" : "k");
  EXPECT_EQ(Ending(demo.WaitForExit(kPatience)), GetParam().binds ? "exit 1" : "exit 0");
  EXPECT_EQ(demo.Output(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Library, LibraryTest,
    ::testing::Values(
        LibraryCase{"Missing", {}, false},
        LibraryCase{"WithoutGetOneConversion", {{INCOMPLETE_DRIVER_PATH, "libQX40LINK.so.1"}}, false},
        LibraryCase{"VersionedNameBeforeTheLink",
                    {{INCOMPLETE_DRIVER_PATH, "libQX40LINK.so.1"}, {DRIVER_PATH, "libQX40LINK.so"}},
                    false},
        LibraryCase{"VersionedName", {{DRIVER_PATH, "libQX40LINK.so.1"}}, true},
        LibraryCase{"LinkWithoutVersionedName", {{DRIVER_PATH, "libQX40LINK.so"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- terminal

struct EndCase {
  const char* name;
  std::string keys;  // typed to end the program, or
  int signal;        // sent to it
  std::string ending;
};

class TerminalTest : public DemoTest, public ::testing::WithParamInterface<EndCase> {};

// Keys are read without echo or line editing, and however the program ends
// the terminal gets its settings back.
TEST_P(TerminalTest, KeyModeWhileWaitingAndSettingsBackAtTheEnd) {
  NoDevice();
  DemoProcess demo = Run(Terminal::Default);
  // Not read back from the terminal: the program may be in key mode already.
  const termios before = demo.InitialSettings();
  ASSERT_TRUE(demo.WaitForOutput(kMenu, kPatience));
  ASSERT_TRUE(demo.WaitForKeyMode(kPatience));
  if (GetParam().signal)
    demo.Signal(GetParam().signal);
  else
    demo.Send(GetParam().keys);
  EXPECT_EQ(Ending(demo.WaitForExit(kPatience)), GetParam().ending);
  const termios after = demo.Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  EXPECT_EQ(demo.Output(), kMenu);
}

INSTANTIATE_TEST_SUITE_P(Ends, TerminalTest,
                         ::testing::Values(EndCase{"QuitKey", "q", 0, "exit 1"},
                                           EndCase{"CtrlC", "\x03", 0, "signal 2"},
                                           EndCase{"SIGTERM", "", SIGTERM, "signal 15"},
                                           EndCase{"SIGHUP", "", SIGHUP, "signal 1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- device

struct EntryCase {
  const char* name;
  std::string keys;
  std::string printed;  // after the menu
  FrameBytes frame;     // the last frame the module takes
};

class EntryTest : public SimulatorDemoTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryTest, SendsTheEnteredValue) {
  DemoProcess demo = Run();
  demo.Send(GetParam().keys + "q");
  EXPECT_EQ(Ending(demo.WaitForExit(kPatience)), "exit 1");
  EXPECT_EQ(demo.Output(), kMenu + GetParam().printed);
  EXPECT_TRUE(LastHostFrameBecomes(GetParam().frame));
}

// Digits are echoed as typed, Enter as CR; other keys are echoed and
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Keys, EntryTest,
    ::testing::Values(
        EntryCase{"Above255", "S300",
                  "\nenter value: 300\nvalue entered greater than 255. New value: 255"
                  "\ndigital output sent: 255\n",
                  {2, 255, 1}},
        EntryCase{"EnterAtOnce", "S\r", "\nenter value: \r\ndigital output sent: 0\n", {2, 0, 2}},
        EntryCase{"TwoDigitsAndEnter", "s12\r", "\nenter value: 12\r\ndigital output sent: 12\n",
                  {2, 12, 14}},
        EntryCase{"ThreeDigitsEndTheEntry", "S007", "\nenter value: 007\ndigital output sent: 7\n",
                  {2, 7, 9}},
        EntryCase{"OtherKeysIgnored", "Sa4:2\r",
                  "\nenter value: a4:2\r\ndigital output sent: 42\n", {2, 42, 44}},
        EntryCase{"ChannelAbove7", "C9",
                  "\nenter channel: 9\nvalue entered greater than 7. New value: 7"
                  "\nchannel sent: 7\n",
                  {1, 0x70, 0x71}},
        EntryCase{"Channel3", "c3", "\nenter channel: 3\nchannel sent: 3\n", {1, 0x30, 0x31}}),
    [](const auto& info) { return std::string(info.param.name); });

// Millivolts of a raw count: 5000 mV over 2^24 counts (16-bit words are the
// upper 16 bits), the bipolar range centred on zero.
double Millivolts(uint32_t raw, int wordCnt, bool bipolar) {
  const double mv = raw * 0.0002980232 * (wordCnt == 2 ? 256 : 1);
  return bipolar ? 2 * mv - 5000 : mv;
}

TEST_F(SimulatorDemoTest, ShowsTheModulesDigitalInputAndVoltage) {
  DemoProcess demo = Run();
  demo.Send("Gvq");
  EXPECT_EQ(Ending(demo.WaitForExit(kPatience)), "exit 1");

  const qx40sim::DeviceState state = sim_->state();
  ASSERT_EQ(state.lastCounts.size(), 1u);
  const uint32_t raw = state.lastCounts[0];
  EXPECT_EQ(raw, sim_->rawCountFor(0, 0));
  const double volts = Millivolts(raw, state.wordCnt, state.bipolar) * 0.001;
  EXPECT_NEAR(volts, 1.25, 0.001);
  char voltage[64];
  std::snprintf(voltage, sizeof voltage, "\nvoltage: %2.6lf\n", volts);
  EXPECT_EQ(demo.Output(), kMenu + "\ndigital input: 165\n" + voltage);
}

// From a pipe a line end is Enter, and the end of the input ends the
// program as the quit keys do.
TEST_F(SimulatorDemoTest, PipedKeysUntilTheEndOfInput) {
  DemoProcess demo = DemoProcess::OnPipes(QX40DEMO_PATH, dir_, "S1\n5\n");
  EXPECT_EQ(Ending(demo.WaitForExit(kPatience)), "exit 1");
  EXPECT_EQ(demo.Output(), kMenu + "\nenter value: 1\r\ndigital output sent: 1\n");
  EXPECT_TRUE(LastHostFrameBecomes({2, 1, 3}));
}

struct FailureCase {
  const char* name;
  std::string keys;
  std::string printed;
};

class FailingDeviceTest : public DemoTest, public ::testing::WithParamInterface<FailureCase> {};

// Each failure is reported and the program goes on to read the next key.
TEST_P(FailingDeviceTest, ReportsTheFailureAndGoesOn) {
  NoDevice();
  DemoProcess demo = Run();
  demo.Send(GetParam().keys + "q");
  EXPECT_EQ(Ending(demo.WaitForExit(kPatience)), "exit 1");
  EXPECT_EQ(demo.Output(), kMenu + GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FailingDeviceTest,
    ::testing::Values(FailureCase{"G", "G", "\nfailed to get digital input\n"},
                      FailureCase{"V", "V", "\nfailed to get voltage\n"},
                      FailureCase{"S", "S\r", "\nenter value: \r\nfailed to send digital input\n"},
                      FailureCase{"C", "C1", "\nenter channel: 1\nfailed to send channel\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
