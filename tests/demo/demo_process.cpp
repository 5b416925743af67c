/*
 * Runs a program as a child on a pseudo-terminal or on pipes, feeds it input and gathers its
 * output for a test to wait on. Both factories prepare the environment before the fork, so the
 * child only connects its descriptors and execs. Output arrives in output_ only when Collect reads
 * it, which Output and the waiting methods do between their checks. Running keeps the exit status
 * once the child is reaped, and the destructor kills a child that has none stored.
 */
#include "demo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The test's environment without the loader's search path (the program
// must find the library beside itself) and with our QX40LINK_DIR.
std::vector<std::string> ChildEnvironment(const std::string& systemDir) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // rfind with position 0 tests the prefix only. An inherited QX40LINK_DIR is dropped because
    // the new one is appended below.
    if (text.rfind("LD_LIBRARY_PATH=", 0) == 0 || text.rfind("QX40LINK_DIR=", 0) == 0) continue;
    env.push_back(text);
  }
  env.push_back("QX40LINK_DIR=" + systemDir);
  return env;
}

// The pointers lead into the strings themselves, so texts must outlive them and stay unchanged
// until the exec. execve needs the closing null.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child, between fork and exec: async-signal-safe calls only, and
// no descriptor of the test (a simulator's pty, say) may leak into it.
[[noreturn]] void Exec(const std::string& program, char* const* env) {
  // Must come after the standard descriptors 0 to 2 are connected, since it closes the ones they
  // were copied from.
  close_range(3, ~0U, 0);
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  execve(program.c_str(), argv, env);
  // Reached only if execve fails. _exit skips the exit handlers and stdio buffers that the fork
  // copied from the test.
  _exit(127);
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

DemoProcess DemoProcess::OnTerminal(const std::string& program, const std::string& systemDir,
                                    Terminal terminal) {
  std::vector<std::string> env = ChildEnvironment(systemDir);
  std::vector<char*> envp = Pointers(env);
  DemoProcess p;
  int master = -1;
  Check(openpty(&master, &p.slaveFd_, nullptr, nullptr, nullptr) == 0, "openpty");
  // The master serves both directions, which is why the destructor compares the two before
  // closing.
  p.inFd_ = p.outFd_ = master;
  termios settings{};
  Check(tcgetattr(p.slaveFd_, &settings) == 0, "tcgetattr");
  // Without output processing a newline is not turned into CR LF, so tests can match the text as
  // the program wrote it.
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  if (terminal == Terminal::KeyMode) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    // A read returns as soon as one byte is there, with no timer.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
  }
  Check(tcsetattr(p.slaveFd_, TCSANOW, &settings) == 0, "tcsetattr");
  p.initial_ = settings;
  p.pid_ = fork();
  Check(p.pid_ >= 0, "fork");
  if (p.pid_ == 0) {
    // A session of its own with the terminal as its controlling one, so
    // that Ctrl-C typed on it reaches the program.
    if (login_tty(p.slaveFd_) != 0) _exit(126);
    Exec(program, envp.data());
  }
  // The slave fd stays open here, so Settings can still read the terminal after the program has
  // ended.
  return p;
}

DemoProcess DemoProcess::OnPipes(const std::string& program, const std::string& systemDir,
                                 const std::string& input) {
  std::vector<std::string> env = ChildEnvironment(systemDir);
  std::vector<char*> envp = Pointers(env);
  int in[2], out[2];
  Check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0, "pipe");
  DemoProcess p;
  p.pid_ = fork();
  Check(p.pid_ >= 0, "fork");
  if (p.pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    Exec(program, envp.data());
  }
  // The parent must give up the child's ends, or reading the output would never reach its end
  // after the child exits.
  close(in[0]);
  close(out[1]);
  p.outFd_ = out[0];
  p.inFd_ = in[1];
  p.Send(input);
  // Closing the write end gives the program end-of-file after the input.
  close(p.inFd_);
  p.inFd_ = -1;
  return p;
}

DemoProcess::DemoProcess(DemoProcess&& other) noexcept
    : pid_(other.pid_),
      inFd_(other.inFd_),
      outFd_(other.outFd_),
      slaveFd_(other.slaveFd_),
      initial_(other.initial_),
      status_(other.status_),
      output_(std::move(other.output_)) {
  // The moved-from object must own nothing, or its destructor would kill the child and close
  // descriptors now held here.
  other.pid_ = -1;
  other.inFd_ = other.outFd_ = other.slaveFd_ = -1;
}

DemoProcess::~DemoProcess() {
  // A stored status means that the child is already reaped and its pid may belong to another
  // process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (inFd_ >= 0 && inFd_ != outFd_) close(inFd_);
  if (outFd_ >= 0) close(outFd_);
  if (slaveFd_ >= 0) close(slaveFd_);
}

void DemoProcess::Send(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    const ssize_t n = write(inFd_, keys.data() + done, keys.size() - done);
    // A signal before any byte was written is no failure; a partial write goes on from done.
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0, "write");
    done += static_cast<size_t>(n);
  }
}

void DemoProcess::Signal(int signalNumber) { kill(pid_, signalNumber); }

void DemoProcess::Collect(int timeoutMs) {
  pollfd entry{outFd_, POLLIN, 0};
  while (poll(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLIN)) {
    char buffer[4096];
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n <= 0) return;
    output_.append(buffer, static_cast<size_t>(n));
    // Only the first wait may take the full timeout; later rounds just drain what is already
    // there.
    timeoutMs = 0;
  }
}

const std::string& DemoProcess::Output() {
  Collect(0);
  return output_;
}

bool DemoProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches all output since the start, so text printed before the call matches at once. The
  // check precedes the deadline, so a zero timeout still looks once.
  while (Output().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    Collect(50);
  }
  return true;
}

termios DemoProcess::Settings() const {
  termios settings{};
  Check(tcgetattr(slaveFd_, &settings) == 0, "tcgetattr");
  return settings;
}

bool DemoProcess::WaitForKeyMode(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const termios settings = Settings();
    if (!(settings.c_lflag & (ICANON | ECHO)) && !(settings.c_iflag & ICRNL)) return true;
    if (Clock::now() >= deadline) return false;
    // Serves as the pause between looks and keeps the program's output flowing meanwhile.
    Collect(10);
  }
}

bool DemoProcess::Running() {
  if (status_) return false;
  int status = 0;
  // waitpid hands out a child's status once, so it is kept for later calls.
  if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin, or nullopt if the
// child still runs at the deadline.
std::optional<int> DemoProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    Collect(20);
  }
  // Picks up what the program wrote between the last look and its exit.
  Collect(0);
  return status_;
}
