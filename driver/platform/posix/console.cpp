// Single keys from standard input for the exerciser.
//
// On a terminal each read switches to non-canonical input without echo
// (and without CR-to-LF translation, so that Enter arrives as 13) for that
// one key and puts the settings back right after it; a signal that ends
// the program while a key is awaited puts them back too. Any other input
// (a pipe, a file) is read byte by byte as it comes.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "platform/exerciser.h"

namespace platform {

namespace {

constexpr int kEnter = 13;
constexpr int kEscape = 27;
// The rest of a cursor or function key's escape sequence follows its ESC
// at once; a lone Escape key is followed by nothing for much longer.
constexpr int kEscapeSequenceGapMs = 50;

termios savedSettings;
volatile sig_atomic_t keyModeActive = 0;

void RestoreSettings() {
  if (keyModeActive) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
    keyModeActive = 0;
  }
}

void RestoreAndRaise(int signalNumber) {
  RestoreSettings();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Once per process: the exit and signal paths that must not leave the
// terminal without echo. A signal the caller ignores stays ignored.
void InstallRestorers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(RestoreSettings);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction previous{};
    sigaction(signalNumber, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = RestoreAndRaise;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
}

// One byte of standard input; -1 at its end or on an error.
int ReadByte() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count == 1) return byte;
    if (count < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool ByteFollowsWithin(int ms) {
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  return poll(&entry, 1, ms) > 0;
}

int SequenceByte() { return ByteFollowsWithin(kEscapeSequenceGapMs) ? ReadByte() : -1; }

// CSI (ESC [ parameters final), SS3 (ESC O key), or ESC and one key (Alt).
void DropEscapeSequence() {
  const int introducer = SequenceByte();
  if (introducer == '[') {
    int byte = 0;
    do byte = SequenceByte();
    while (byte >= 0x20 && byte < 0x40);
  } else if (introducer == 'O') {
    SequenceByte();
  }
}

// A key from the terminal. Cursor and function keys arrive as an escape
// sequence; they have no command, and their leading ESC must not be taken
// for the Escape key, so the whole sequence is dropped.
int ReadTerminalKey() {
  for (;;) {
    const int key = ReadByte();
    if (key != kEscape || !ByteFollowsWithin(kEscapeSequenceGapMs)) return key;
    DropEscapeSequence();
  }
}

int ReadKey() {
  // Whatever was printed must be on the screen before the user answers.
  std::fflush(stdout);
  termios settings{};
  if (tcgetattr(STDIN_FILENO, &settings) != 0) {
    // Not a terminal: a line end stands for Enter.
    const int key = ReadByte();
    return key == '\n' ? kEnter : key;
  }
  InstallRestorers();
  savedSettings = settings;
  // The signal path must see the saved settings complete once it is armed.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  keyModeActive = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  const int key = ReadTerminalKey();
  RestoreSettings();
  // Typed ahead while the terminal was still translating, Enter is a LF.
  return key == '\n' ? kEnter : key;
}

}  // namespace

int ConsoleGetKey() { return ReadKey(); }

int ConsoleGetKeyEcho() {
  const int key = ReadKey();
  if (key >= 0) {
    std::fputc(key, stdout);
    std::fflush(stdout);
  }
  return key;
}

void ConsoleClearScreen() {
  std::fputs("\x1b[H\x1b[2J", stdout);
  std::fflush(stdout);
}

}  // namespace platform
