/*
 * Defines open, close, ioctl and tcsetattr ahead of the C library's and keeps emulated DTR and RTS
 * states for chosen descriptors. An open of the armed device enters its descriptor in `lines`;
 * ioctl and tcsetattr look it up there, and close removes it. `lock` guards the shared state and
 * is not recursive, so code running with it held must not take it again.
 */
#include "modem_lines.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>

namespace modem_lines {
namespace {

struct Lines {
  bool dtr = true;
  bool rts = true;
};

std::mutex lock;
bool armed = false;
dev_t device = 0;
int failWith = 0;
std::map<int, Lines> lines;  // by descriptor
std::vector<Step> steps;

template <class F>
F Real(const char* name) {
  // RTLD_NEXT skips this program's own definition; calling open by name would come straight back
  // to the interceptor.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void NoteOpen(int fd) {
  struct stat info{};
  std::lock_guard<std::mutex> hold(lock);
  // st_rdev identifies a device only for device nodes, hence S_ISCHR. Comparing it rather than the
  // path also catches opens through another name.
  if (!armed || fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != device) return;
  lines[fd] = Lines{};
  steps.push_back({Step::Kind::Open, true, true, 0});
}

bool IsModemLineRequest(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

// Under `lock`, for a descriptor with emulated lines.
int ModemLineRequest(Lines& state, unsigned long request, int* bits) {
  if (failWith != 0) {
    steps.push_back({Step::Kind::LineRequest, state.dtr, state.rts, failWith});
    errno = failWith;
    return -1;
  }
  // On Linux both lines up give 2 | 4 = 6; TIOCMBIC with TIOCM_RTS (4) leaves 2, so DTR stays up
  // and RTS drops. TIOCMGET leaves `next` at `current`, and bits other than these two are not
  // kept.
  const int current = (state.dtr ? TIOCM_DTR : 0) | (state.rts ? TIOCM_RTS : 0);
  int next = current;
  if (request == TIOCMGET) *bits = current;
  if (request == TIOCMSET) next = *bits;
  if (request == TIOCMBIS) next = current | *bits;
  if (request == TIOCMBIC) next = current & ~*bits;
  state.dtr = (next & TIOCM_DTR) != 0;
  state.rts = (next & TIOCM_RTS) != 0;
  steps.push_back({Step::Kind::LineRequest, state.dtr, state.rts, 0});
  return 0;
}

}  // namespace

void Emulate(const std::string& devicePath) {
  struct stat info{};
  const bool found = stat(devicePath.c_str(), &info) == 0;
  std::lock_guard<std::mutex> hold(lock);
  // A path that stat() cannot resolve disarms the emulation instead of matching device 0.
  armed = found;
  device = info.st_rdev;
}

void FailRequests(int error) {
  std::lock_guard<std::mutex> hold(lock);
  failWith = error;
}

void Stop() {
  std::lock_guard<std::mutex> hold(lock);
  armed = false;
  lines.clear();
}

std::vector<Step> Steps() {
  std::lock_guard<std::mutex> hold(lock);
  return steps;
}

}  // namespace modem_lines

using modem_lines::lines;
using modem_lines::lock;

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto real = modem_lines::Real<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  const int fd = real(path, flags, mode);
  if (fd >= 0) modem_lines::NoteOpen(fd);
  return fd;
}

int close(int fd) {
  static const auto real = modem_lines::Real<int (*)(int)>("close");
  {
    std::lock_guard<std::mutex> hold(lock);
    // The entry goes before the real close: afterwards another thread could be given the same
    // number, and its fresh entry would be erased.
    lines.erase(fd);
  }
  return real(fd);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  static const auto real = modem_lines::Real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (modem_lines::IsModemLineRequest(request)) {
    std::lock_guard<std::mutex> hold(lock);
    const auto found = lines.find(fd);
    if (found != lines.end()) return modem_lines::ModemLineRequest(found->second, request, static_cast<int*>(argument));
  }
  return real(fd, request, argument);
}

int tcsetattr(int fd, int when, const struct termios* settings) __THROW {
  static const auto real = modem_lines::Real<int (*)(int, int, const struct termios*)>("tcsetattr");
  {
    std::lock_guard<std::mutex> hold(lock);
    const auto found = lines.find(fd);
    // The step is recorded before the settings are passed on, whatever the real call then returns.
    if (found != lines.end())
      modem_lines::steps.push_back(
          {modem_lines::Step::Kind::Configure, found->second.dtr, found->second.rts, 0});
  }
  return real(fd, when, settings);
}

}  // extern "C"
