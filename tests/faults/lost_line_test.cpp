// Lines that go away: the module hangs up or its program is killed, in the
// middle of an exchange or of a scan; ports that are missing, that the
// process may not open, or that another process holds. Each ends cleanly:
// the scan log gets its summary, every later call fails within the time
// its time-outs allow, and the process sleeps afterwards instead of
// spinning on the dead line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "link/serial_link.h"
#include "qx40link.h"
#include "scan_fixture.h"

using namespace std::chrono_literals;
using qx40sim::FaultKind;
using qx40sim::FaultSpec;
using qx40sim::faultOf;

namespace {

constexpr double kSignOn = 3.0;   // s, a sign-on that succeeds
constexpr double kWrite = 3.0;    // s, a byte that cannot be written
constexpr double kRecord = 2.1;   // s, the record time-out of the default scan
constexpr double kPause = 0.5;    // s, before a conversion
constexpr double kMargin = 2.0;   // s, for a loaded machine
constexpr double kIdleShare = 0.1;
constexpr int kChildPassed = 42;  // of one core; a loop spinning on the dead line takes all of it

// A program of this suite or the simulator, run as a child until it ends or
// is killed.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& env = {}, uid_t uid = 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The exit status, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string ThisProgram() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

bool WaitForPath(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

enum class Loss { HangUpFault, ProgramKilled };
enum class When { MidExchange, MidScan };

struct LostLine {
  const char* name;
  Loss loss;
  When when;
};

class LineLost : public ScanTest, public ::testing::WithParamInterface<LostLine> {
 protected:
  void TearDown() override {
    program_.reset();
    ScanTest::TearDown();
  }
  // The module as a program of its own on COM1, in place of the one in
  // this process.
  void RunTheModuleAsAProgram() {
    sim_.reset();
    program_ = std::make_unique<Child>(QX40SIM_PROGRAM, std::vector<std::string>{"--link", dir_ + "/com1"});
    ASSERT_TRUE(WaitForPath(dir_ + "/com1", 10s));
  }
  void LoseTheLine() {
    if (GetParam().loss != Loss::ProgramKilled) return;
    program_->Kill();
    // The killed program's link leads to a pseudo-terminal number that the
    // system hands out again at once, to another test's module; as the
    // node of an unplugged adapter, it names nothing now.
    const std::string link = dir_ + "/com1";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(dir_ + "/unplugged", link);
  }
  std::unique_ptr<Child> program_;
};

TEST_P(LineLost, EndsCleanlyAndLaterCallsFailWithoutSpinning) {
  const LostLine& c = GetParam();
  if (c.loss == Loss::ProgramKilled) RunTheModuleAsAProgram();
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t threadsBefore = ThreadsOfThisProcess();

  if (c.when == When::MidExchange) {
    // The line goes during the pause between the channel selection and the
    // conversion request.
    if (c.loss == Loss::HangUpFault) {
      const FaultSpec hangUp = faultOf(FaultKind::HangUp, 1);
      WaitUntilTaken();
      sim_->injectFault(hangUp);
    }
    double millivolts = 12345;
    uint8_t result = 2;
    const auto began = std::chrono::steady_clock::now();
    std::thread call([&] { result = EX_GetOneConversion(&millivolts); });
    std::this_thread::sleep_for(250ms);
    LoseTheLine();
    call.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(millivolts, 12345);
    EXPECT_FALSE(fDevSignedOn);
    EXPECT_LE(Seconds(std::chrono::steady_clock::now() - began), kPause + kWrite + kMargin);
  } else {
    if (c.loss == Loss::HangUpFault) {
      sim_->injectFault(faultOf(FaultKind::HangUp, -1, 1, 3));
    }
    ASSERT_EQ(EX_StartScan(), 1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Rows(ReadWholeFile("ScanLog_0.txt")).size() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    const auto lost = std::chrono::steady_clock::now();
    LoseTheLine();
    ASSERT_TRUE(WaitForThreadEnd(static_cast<int>(kRecord + kSignOn + kMargin) + 5));
    EXPECT_LE(Seconds(std::chrono::steady_clock::now() - lost), kRecord + 0.2 + kMargin);
    EXPECT_EQ(QX40.errorType, 2) << "a record time-out";
    const std::string log = ReadWholeFile("ScanLog_0.txt");
    EXPECT_GE(Rows(log).size(), 3u);
    EXPECT_EQ(Count(log, "\nMinimal System Interval:\t"), 1u) << log;
    EXPECT_NE(log.find("Subcycles averaged:      \t" + std::to_string(Rows(log).size()) + "\n"), std::string::npos)
        << log;
  }

  // Later calls fail, each within the time its time-outs allow, and
  // meanwhile and afterwards the process sleeps.
  const auto began = std::chrono::steady_clock::now();
  const double cpuBefore = CpuSeconds();
  struct Later {
    const char* name;
    std::function<uint8_t()> call;
    double deadline;
  };
  const Later later[] = {
      {"EX_GetDigin", [] { uint8_t in = 0; return EX_GetDigin(&in); }, kWrite + kSignOn},
      {"EX_SendDigout", [] { return EX_SendDigout(1); }, kWrite + kSignOn},
      {"EX_EndScan", [] { return EX_EndScan(); }, 0.2 + kWrite},
      {"EX_StartScan", [] { return EX_StartScan(); }, kWrite + kSignOn},
      {"EX_InitDev", [] { return EX_InitDev(); }, kSignOn},
  };
  for (const Later& l : later) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(l.call(), 0) << l.name;
    EXPECT_LE(Seconds(std::chrono::steady_clock::now() - t0), l.deadline + kMargin) << l.name;
  }
  std::this_thread::sleep_for(3s);
  const double wall = Seconds(std::chrono::steady_clock::now() - began);
  const double cpu = CpuSeconds() - cpuBefore;
  EXPECT_LT(cpu, kIdleShare * wall) << cpu << " s of CPU in " << wall << " s";
  EXPECT_EQ(fScanRunning.load(), 0);
  EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore) << "a worker thread is left";

  ASSERT_EQ(EX_DoScanDebug(0), 1);
  const std::string trace = ReadWholeFile("ScanOut.txt");
  EXPECT_EQ(Count(trace, "THREAD STARTED"), Count(trace, "ThreadFunc_GetScanData()-> size: ")) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LineLost,
    ::testing::Values(LostLine{"HangUpMidExchange", Loss::HangUpFault, When::MidExchange},
                      LostLine{"HangUpMidScan", Loss::HangUpFault, When::MidScan},
                      LostLine{"ProgramKilledMidExchange", Loss::ProgramKilled, When::MidExchange},
                      LostLine{"ProgramKilledMidScan", Loss::ProgramKilled, When::MidScan}),
    [](const auto& info) { return std::string(info.param.name); });

// Ports that cannot be had: each a clean failure, quickly, with nothing
// left open or running.
class PortRefused : public DeviceTest {
 protected:
  void ExpectCleanFailure() {
    const size_t threadsBefore = ThreadsOfThisProcess();
    if (sim_) WaitUntilTaken();
    const size_t written = sim_ ? sim_->hostBytes().size() : 0;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(EX_InitDev(), 0);
    uint8_t input = 0xEE;
    EXPECT_EQ(EX_GetDigin(&input), 0);
    EXPECT_EQ(input, 0xEE);
    EXPECT_EQ(EX_StartScan(), 0);
    EXPECT_LE(Seconds(std::chrono::steady_clock::now() - began), kMargin) << "nothing waits for a port never opened";
    EXPECT_FALSE(fDevSignedOn);
    EXPECT_EQ(portHandles[currentPortIndex], platform::kInvalidPort);
    EXPECT_EQ(fScanRunning.load(), 0);
    EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore);
    if (sim_) {
      EXPECT_EQ(sim_->hostBytes().size(), written) << "nothing reached the module";
    }
  }
};

TEST_F(PortRefused, Missing) {
  sim_.reset();  // its link goes with it: COM1 names nothing now
  std::filesystem::create_symlink(dir_ + "/unplugged", dir_ + "/com1");
  ExpectCleanFailure();
}

// Root opens any device, so the refusal is tried by a child process that
// runs as the unprivileged user "nobody"; the module's port is the
// owner's only.
TEST_F(PortRefused, WithoutPermission) {
  const std::string slave = std::filesystem::canonical(dir_ + "/com1").string();
  ASSERT_EQ(::chmod(slave.c_str(), 0600), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(slave.c_str(), 0000), 0);
    ExpectCleanFailure();
    return;
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the link itself is readable
  Child child(ThisProgram(), {"--gtest_filter=PortRefusedChild.AsAnotherUser"}, {{"QX40_REFUSED_CHILD", "1"}},
              65534);
  EXPECT_EQ(child.Wait(60s), kChildPassed) << "the child's own checks";
}

TEST(PortRefusedChild, AsAnotherUser) {
  if (!std::getenv("QX40_REFUSED_CHILD")) GTEST_SKIP() << "run by PortRefused.WithoutPermission";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(EX_InitDev(), 0);
  uint8_t input = 0xEE;
  EXPECT_EQ(EX_GetDigin(&input), 0);
  EXPECT_EQ(input, 0xEE);
  EXPECT_LE(Seconds(std::chrono::steady_clock::now() - began), kMargin);
  EXPECT_FALSE(fDevSignedOn);
  EXPECT_EQ(portHandles[currentPortIndex], platform::kInvalidPort);
  // A status of its own, so that a child that ran no check cannot pass.
  std::fflush(stdout);
  std::_Exit(HasFailure() ? 1 : kChildPassed);
}

// Another process signed on at the port holds it exclusively.
TEST_F(PortRefused, HeldByAnotherProcess) {
  const std::string ready = dir_ + "/holding";
  Child holder(ThisProgram(), {"--gtest_filter=PortRefusedChild.HoldsThePort"}, {{"QX40_HOLD_READY", ready}});
  ASSERT_TRUE(WaitForPath(ready, 30s));
  ExpectCleanFailure();
  holder.Kill();
  EXPECT_EQ(EX_InitDev(), 1) << "the port is free again";
}

TEST(PortRefusedChild, HoldsThePort) {
  const char* ready = std::getenv("QX40_HOLD_READY");
  if (!ready) GTEST_SKIP() << "run by PortRefused.HeldByAnotherProcess";
  ASSERT_EQ(EX_InitDev(), 1);
  std::FILE* file = std::fopen(ready, "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  std::this_thread::sleep_for(60s);  // until killed
}

}  // namespace
