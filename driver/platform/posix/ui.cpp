// Message boxes and tones on a POSIX terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/kd.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/tone.h"

namespace platform {

namespace {

// The controlling terminal, or -1 when the process has none.
int OpenTerminal() { return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The PC speaker through the console's tone request; true when it sounds.
bool ConsoleTone(int fd, uint32_t frequency, uint32_t durationMs) {
#ifdef KDMKTONE
  constexpr uint32_t kTimerHz = 1193180;
  if (frequency == 0 || frequency > kTimerHz) return false;
  const unsigned long request = (static_cast<unsigned long>(durationMs & 0xFFFF) << 16) | (kTimerHz / frequency);
  return ioctl(fd, KDMKTONE, request) == 0;
#else
  (void)fd, (void)frequency, (void)durationMs;
  return false;
#endif
}

}  // namespace

int MessageBoxShow(const char* title, const char* text, uint32_t style, int answerWithoutUser) {
  const bool okCancel = (style & 0xF) == kMbOkCancel;
  const std::string box = std::string("\n=== ") + title + " ===\n" + text + "\n";
  const int tty = OpenTerminal();
  if (tty < 0) {
    std::fputs(box.c_str(), stderr);
    std::fflush(stderr);
    return answerWithoutUser;
  }
  WriteAll(tty, box + (okCancel ? "[O]K or [C]ancel? " : "Press Enter to continue. "));
  const std::string answer = ReadLine(tty);
  close(tty);
  if (!okCancel) return kIdOk;
  return !answer.empty() && (answer[0] == 'c' || answer[0] == 'C') ? kIdCancel : kIdOk;
}

// The console's tone request returns at once; BEL is a moment's sound.
void SoundTone(uint32_t frequency, uint32_t durationMs) {
  const int tty = OpenTerminal();
  if (tty < 0) return;
  if (!ConsoleTone(tty, frequency, durationMs)) WriteAll(tty, "\a");
  close(tty);
}

}  // namespace platform
