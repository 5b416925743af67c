/*
 * Runs a pseudo-terminal pair whose slave the host opens by its path or through a symlink. The
 * constructor sets the slave up, then starts an inotify watch on it, and puts the link in place
 * last. From then on takeOpensAndCloses counts the host's opens, while settings and hostBaud read
 * the host's termios through the object's own slave fd. hangUp turns the link away and closes the
 * descriptors; the destructor removes the link if it is still this object's.
 */
#include "pty_line.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qx40sim {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("qx40sim: " + what + ": " + std::strerror(errno));
}

// Speed constants are codes and need not equal the rate, so each is mapped by hand. B0 and rates
// not listed give 0.
int baudOf(speed_t s) {
  switch (s) {
    case B50: return 50;
    case B75: return 75;
    case B110: return 110;
    case B150: return 150;
    case B200: return 200;
    case B300: return 300;
    case B600: return 600;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

// Makes each directory above the last component. The search starts at 1 to skip a leading slash:
// /a/b/link makes /a and /a/b.
void makeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string dir = path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + dir);
  }
}

}  // namespace

PtyLine::PtyLine(const std::string& linkPath) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    fail("pty set-up");
  }
  slavePath_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  // A constructor that throws runs no destructor, so the failure paths close the descriptors
  // themselves.
  if (slave_ < 0) {
    ::close(master_);
    fail("open " + slavePath_);
  }
  // Until the host sets its own: raw at 300 baud, so that nothing the module
  // sends is echoed back to it.
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  ::cfsetispeed(&t, B300);
  ::cfsetospeed(&t, B300);
  ::tcsetattr(slave_, TCSANOW, &t);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Added after our own open, so that every open it reports is the host's.
  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Failing to watch is not an error: watch_ becomes -1 and the host's opens and closes go
  // uncounted.
  if (watch_ >= 0 && ::inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    ::close(watch_);
    watch_ = -1;
  }

  if (!linkPath.empty()) {
    makeParents(linkPath);
    // Made beside the target and renamed over it, so the link is replaced in one step.
    const std::string tmp = linkPath + ".qx40sim-tmp";
    ::unlink(tmp.c_str());
    if (::symlink(slavePath_.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), linkPath.c_str()) != 0) {
      ::unlink(tmp.c_str());
      closeAll();
      fail("link " + linkPath);
    }
    // Set only once the link is in place, because the destructor and linkTarget take a non-empty
    // path to mean that a link was made here.
    linkPath_ = linkPath;
  }
}

PtyLine::~PtyLine() {
  closeAll();
  // Only our own link: another simulator may have replaced it meanwhile.
  const std::string target = linkTarget();
  // Two targets count as ours, since hangUp may have turned the link to the second.
  if (!linkPath_.empty() && (target == slavePath_ || target == hungUpTarget())) ::unlink(linkPath_.c_str());
}

std::string PtyLine::linkTarget() const {
  char target[256];
  // readlink writes no terminator, so the length comes from n. Without a link, or when it can't be
  // read, the result is empty and matches neither of our targets.
  const ssize_t n = linkPath_.empty() ? -1 : ::readlink(linkPath_.c_str(), target, sizeof target - 1);
  return n >= 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The system hands the pseudo-terminal's number out again at once (to the
// next simulator of a parallel test run): a link left on it would lead
// there. Like an unplugged adapter's node, it names nothing from now on.
std::string PtyLine::hungUpTarget() const { return slavePath_ + ".hung-up"; }

void PtyLine::takeOpensAndCloses(std::vector<std::string>& notes) {
  if (watch_ < 0) return;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  // The watch is non-blocking, so the loop ends when no event is left. One read may bring several
  // events, each followed by e->len bytes of name.
  while ((n = ::read(watch_, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_OPEN) {
        ++hostOpen_;
        ++openings_;
        notes.push_back("host opened the line");
      } else if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
        // A close with no counted open must not take the count below 0.
        if (hostOpen_ > 0) --hostOpen_;
        notes.push_back("host closed the line");
        if (hostOpen_ == 0 && slave_ >= 0) ::ioctl(slave_, TIOCNXCL);
      }
    }
  }
}

void PtyLine::hangUp() {
  // The link is turned before the descriptors close, while the slave's name is still taken. A link
  // that now leads elsewhere is left alone, and a second call finds master_ at -1.
  if (master_ >= 0 && linkTarget() == slavePath_) {
    const std::string tmp = linkPath_ + ".qx40sim-tmp";
    ::unlink(tmp.c_str());
    if (::symlink(hungUpTarget().c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), linkPath_.c_str()) != 0)
      ::unlink(tmp.c_str());
  }
  closeAll();
}

void PtyLine::closeAll() {
  // The watch goes first, so that closing our own slave is not reported as a close by the host.
  // The -1 values let hangUp and the destructor both call this.
  if (watch_ >= 0) ::close(watch_);
  watch_ = -1;
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
}

LineSettings PtyLine::settings() const {
  LineSettings s;
  s.hostOpen = hostOpen_;
  s.openings = openings_;
  termios t{};
  // After a hang-up the result still carries the open counts set above, but no termios values.
  if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) return s;
  s.valid = true;
  s.baud = baudOf(::cfgetospeed(&t));
  s.inputBaud = baudOf(::cfgetispeed(&t));
  // The size is a field of several bits, so it is compared as a whole, not bit by bit.
  switch (t.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    default: s.dataBits = 8; break;
  }
  s.parity = (t.c_cflag & PARENB) != 0;
  s.twoStopBits = (t.c_cflag & CSTOPB) != 0;
  s.clocal = (t.c_cflag & CLOCAL) != 0;
  s.cread = (t.c_cflag & CREAD) != 0;
  s.crtscts = (t.c_cflag & CRTSCTS) != 0;
  s.hupcl = (t.c_cflag & HUPCL) != 0;
  s.ixon = (t.c_iflag & IXON) != 0;
  s.ixoff = (t.c_iflag & IXOFF) != 0;
  s.vmin = t.c_cc[VMIN];
  s.vtime = t.c_cc[VTIME];
  s.startChar = t.c_cc[VSTART];
  s.stopChar = t.c_cc[VSTOP];
  s.iflag = t.c_iflag;
  s.oflag = t.c_oflag;
  s.cflag = t.c_cflag;
  s.lflag = t.c_lflag;
  const tcflag_t cookedIn = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
  const tcflag_t cookedLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  // These are the input, output and local flags that cfmakeraw clears. Character size, parity and
  // IXOFF don't count, so a 7-bit line can be raw too.
  s.raw = (t.c_iflag & cookedIn) == 0 && (t.c_oflag & OPOST) == 0 && (t.c_lflag & cookedLocal) == 0;
  return s;
}

int PtyLine::hostBaud() const {
  termios t{};
  if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) return 0;
  return baudOf(::cfgetospeed(&t));
}

}  // namespace qx40sim
