// qx40demo run as a child process, on a pseudo-terminal or on pipes, with
// its own QX40LINK_DIR: keys go in, everything it prints comes out.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>

class DemoProcess {
 public:
  enum class Terminal {
    // The settings a new terminal has: canonical input, echo, CR-to-LF.
    Default,
    // Already in the mode the exerciser reads keys in, so that keys sent
    // while it is busy between two reads arrive unchanged and unechoed.
    KeyMode,
  };

  // Runs `program` on a new pseudo-terminal. Output post-processing is
  // off, so the output is byte for byte what the program wrote.
  static DemoProcess OnTerminal(const std::string& program, const std::string& systemDir,
                                Terminal terminal);
  // Runs `program` with `input` on a pipe as standard input (closed after
  // it) and standard output on a pipe.
  static DemoProcess OnPipes(const std::string& program, const std::string& systemDir,
                             const std::string& input);

  DemoProcess(DemoProcess&& other) noexcept;
  DemoProcess& operator=(DemoProcess&&) = delete;
  // Kills the program if it is still running.
  ~DemoProcess();

  void Send(const std::string& keys);
  void Signal(int signalNumber);

  // Everything printed so far.
  const std::string& Output();
  // Waits until the output contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // The terminal's current settings (terminal runs only).
  termios Settings() const;
  // The settings the terminal had when the program started.
  const termios& InitialSettings() const { return initial_; }
  // Waits until the terminal is set for reading a key: non-canonical, no
  // echo, no CR-to-LF translation.
  bool WaitForKeyMode(std::chrono::milliseconds timeout);
  bool Running();
  // The wait status once the program has ended, nothing on time-out.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

 private:
  DemoProcess() = default;
  void Collect(int timeoutMs);

  pid_t pid_ = -1;
  int inFd_ = -1;     // keys to the program
  int outFd_ = -1;    // its output
  int slaveFd_ = -1;  // kept open so the terminal outlives the program
  termios initial_{};
  std::optional<int> status_;
  std::string output_;
};
