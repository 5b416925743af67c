// The qx40sim program: options, serving through its link, clean stop.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "raw_host.h"

namespace qx40sim::test {
namespace {

namespace fs = std::filesystem;

// qx40sim as a child process with its stdout and stderr in pipes.
class Program {
 public:
  // The child has its own copy of args after fork, so the pointers in argv stay good until execv
  // replaces the process. If execv fails, _exit leaves with 127 without flushing buffers copied
  // from the parent.
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv{const_cast<char*>(QX40SIM_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(QX40SIM_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, the child holds the last ones, so reading meets end of
    // file once it exits. Without that drain would block forever.
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // A child that wait has not collected is killed and reaped here, so a failed assertion leaves
    // no process behind. The pid_ test matters: kill with -1 would signal every process the user
    // may reach.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The first line on stdout, without its line end.
  std::string firstLine(std::chrono::milliseconds timeout = 5000ms) {
    // Reads byte by byte, so what follows the newline stays in the pipe for drain. On timeout or
    // end of file it returns what has come, possibly nothing, which the callers check.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Exit status, or -1 if it does not end in time.
  int wait(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      // Storing the result tells the destructor that the pid is already reaped. An end by signal
      // gives 128, so a result of 0 means the program exited by itself.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      ::usleep(10000);
    }
    return -1;
  }
  std::string drain(bool fromStderr) {
    // Blocks until end of file, so the tests call it after wait; the output must then fit the
    // pipe's buffer, as nobody reads earlier.
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fromStderr ? err_ : out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = -1;
};

// Clears old contents but does not create the directory; the program has to make the parents of
// its link.
fs::path scratch(const char* name) {
  const fs::path dir = fs::temp_directory_path() / (std::string("qx40sim-cli-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

TEST(Program, ServesASignOnPolledCommandsAndAScanThroughItsLink) {
  const fs::path dir = scratch("serve");
  const fs::path link = dir / "x" / "com1";
  const fs::path transcript = dir / "transcript.txt";
  Program p({"--link", link.string(), "--signal", "0.0=const:1.25", "--signal", "0.1=sine:2.0,0.2",
             "--digin", "0x5A", "--fault", "no-reply:134", "--transcript", transcript.string()});
  const std::string slave = p.firstLine();
  ASSERT_FALSE(slave.empty());
  EXPECT_EQ(fs::read_symlink(link), slave);

  RawHost host(link.string(), 300);
  SetupBlock s;
  s.chan[0] = 0x01;
  s.intervalCount = intervalCountFor(0.1, 120, 0);
  ASSERT_TRUE(signOn(host, s));
  host.frame(134, 0);
  EXPECT_TRUE(host.readFor().empty()) << "--fault";
  host.frame(134, 0);
  EXPECT_EQ(host.read(2), (Bytes{134, 120}));
  host.frame(128, 76);
  EXPECT_EQ(host.read(2), (Bytes{128, 0x5A})) << "--digin";
  host.frame(129, 0);
  EXPECT_EQ(host.read(4), (Bytes{129, 0x00, 0x00, 0xA0})) << "--signal";
  host.frame(137, 0);
  EXPECT_EQ(host.read(1), Bytes{137});
  // One record is 0xF0, two 3-byte words and 0x0F. Bytes 4 to 6 come from the sine and change with
  // time, so they are not compared.
  const Bytes record = host.read(8);
  ASSERT_EQ(record.size(), 8u);
  EXPECT_EQ(record[0], 0xF0);
  EXPECT_EQ((Bytes{record[1], record[2], record[3]}), (Bytes{0x00, 0x00, 0xA0}));
  EXPECT_EQ(record[7], 0x0F);
  host.frame(138, 0);
  // Records may still be under way when 138 is sent, so everything is read and just the last byte
  // is compared.
  const Bytes tail = host.readFor();
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back(), 138);
  host.close();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // symlink_status does not follow the link; a plain exists would report a dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link removed";
  EXPECT_GT(fs::file_size(transcript), 0u);
  fs::remove_all(dir);
}

TEST(Program, StopsCleanlyOnSigint) {
  Program p({"--version", "100"});
  const std::string slave = p.firstLine();
  ASSERT_FALSE(slave.empty());
  RawHost host(slave, 300);
  ASSERT_TRUE(signOn(host, {}));
  host.frame(134, 0);
  EXPECT_EQ(host.read(2), (Bytes{134, 100})) << "--version";
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST(Program, HelpDocumentsEveryOptionAndFault) {
  Program p({"--help"});
  EXPECT_EQ(p.wait(), 0);
  const std::string text = p.drain(false);
  for (const char* option : {"--link", "--version", "--digin", "--signal", "--fault", "--transcript", "--help"})
    EXPECT_NE(text.find(option), std::string::npos) << option;
  // Walks the enum by number, which needs contiguous values with IgnoreEndScan last; a kind added
  // after it would go unchecked.
  for (int k = 0; k <= static_cast<int>(FaultKind::IgnoreEndScan); ++k) {
    const char* name = faultKindName(static_cast<FaultKind>(k));
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
}

class BadOptionTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadOptionTest, ExitsWithStatusTwo) {
  Program p(GetParam());
  EXPECT_EQ(p.wait(), 2);
  EXPECT_FALSE(p.drain(true).empty());
  EXPECT_TRUE(p.drain(false).empty()) << "no slave path printed";
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadOptionTest,
    ::testing::Values(std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--link"},
                      std::vector<std::string>{"--version", "300"}, std::vector<std::string>{"--digin", "x"},
                      std::vector<std::string>{"--signal", "9.0=const:1"},
                      std::vector<std::string>{"--fault", "no-such-fault"},
                      std::vector<std::string>{"--fault", "no-reply:999"}, std::vector<std::string>{"extra"}));

}  // namespace
}  // namespace qx40sim::test
