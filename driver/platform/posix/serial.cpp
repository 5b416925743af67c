// Serial ports on POSIX terminals (real UARTs, USB adapters, pseudo-terminals).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/port_number.h"
#include "platform/posix/internal.h"

namespace platform {

struct Port {
  int fd;
  // Set once the device has gone away (adapter unplugged, pty closed): the
  // port then delivers nothing and every wait sleeps out its deadline
  // instead of waking at once on the hang-up.
  bool gone;
  int64_t byteNs;  // one byte's time on the line at the set rate; 0 until set
  int64_t lastArrivalNs;  // ClockNs() when a read last took bytes; 0 before
};

namespace {

// A device without exclusive mode answers ENOTTY or EINVAL: unsupported,
// not a failure.
bool IoctlOrUnsupported(int fd, unsigned long request, int* arg) {
  return ioctl(fd, request, arg) == 0 || errno == ENOTTY || errno == EINVAL;
}

// Raises (TIOCMBIS) or lowers (TIOCMBIC) modem lines. A device without them
// (a pty) answers ENOTTY or EINVAL, and a USB adapter that stalls the
// line-state request EPIPE (CDC-ACM) or EPROTO: unsupported, not a failure.
// EIO means the device has gone.
bool SetModemLines(Port* port, unsigned long request, int lines) {
  if (ioctl(port->fd, request, &lines) == 0) return true;
  switch (errno) {
    case ENOTTY: case EINVAL: case EPIPE: case EPROTO: return true;
    case EIO: port->gone = true; return false;
    default: return false;
  }
}

bool SpeedFor(int32_t baud, speed_t* speed) {
  switch (baud) {
    case 300: *speed = B300; return true;
    case 600: *speed = B600; return true;
    case 1200: *speed = B1200; return true;
    case 2400: *speed = B2400; return true;
    case 4800: *speed = B4800; return true;
    case 9600: *speed = B9600; return true;
    case 19200: *speed = B19200; return true;
    default: return false;
  }
}

void MarkGoneIfHungUp(Port* port) {
  pollfd entry{port->fd, POLLIN, 0};
  if (poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL))) port->gone = true;
}

// Waits for `events` until the deadline; a hung-up line waits it out.
void WaitFor(Port* port, short events, int64_t deadline) {
  if (!port || port->gone) {
    SleepUntil(deadline);
    return;
  }
  pollfd entry{port->fd, events, 0};
  if (PollUntil(&entry, 1, deadline) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(entry.revents & events)) {
    port->gone = true;
    SleepUntil(deadline);
  }
}

// Opens the port's device exclusively, as with Windows' share mode 0: a
// second opener fails instead of both getting half the bytes. -1 with the
// errno of the step that failed.
int OpenExclusive(const char* portName, int* error) {
  const std::string path = PortPath(portName);
  if (path.empty()) {
    *error = ENODEV;
    return -1;
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  int unused = 0;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !IoctlOrUnsupported(fd, TIOCEXCL, &unused)) {
    *error = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd);
    return -1;
  }
  return fd;
}

const char* OpenFailure(int error) {
  switch (error) {
    case ENOENT: case ENXIO: case ENODEV: return "no such device";
    case EBUSY: return "in use by another program";
    case EACCES: case EPERM: return "permission denied";
    default: return nullptr;
  }
}

}  // namespace

// "COM<k>" -> <system directory>/com<k> when present (even as a link to an
// absent device), else /dev/ttyS<k-1>.
std::string PortPath(const char* portName) {
  const long number = PortNumberOfName(portName);
  if (number == 0) return "";
  const std::string link = SystemDirectory() + "/com" + std::to_string(number);
  // A mapping whose device is unplugged still names the port: it must not
  // fall back to a serial port of the machine.
  struct stat info{};
  return lstat(link.c_str(), &info) == 0 ? link : "/dev/ttyS" + std::to_string(number - 1);
}

bool PortProbe(const char* portName, std::string* why) {
  int error = 0;
  const int fd = OpenExclusive(portName, &error);
  if (fd >= 0) {
    // Not a terminal: no line settings to apply, no port.
    const bool terminal = isatty(fd) != 0;
    close(fd);
    if (terminal) return true;
    *why = "not a serial port";
    return false;
  }
  const char* text = OpenFailure(error);
  *why = text ? text : "error " + std::to_string(error);
  return false;
}

bool PortGone(PortHandle port) { return port && port->gone; }

PortHandle PortOpen(const char* portName) {
  int error = 0;
  const int fd = OpenExclusive(portName, &error);
  if (fd < 0) return kInvalidPort;
  // Opening a tty raises DTR and RTS. A module powered or reset through
  // RTS must not see it up during the configuration that follows (several
  // control transfers on a USB adapter), so it goes down at once; whether
  // the device takes it shows when the configuration sets both lines.
  Port* port = new Port{fd, false, 0, 0};
  SetModemLines(port, TIOCMBIC, TIOCM_RTS);
  return port;
}

bool PortConfigure(PortHandle port, const char* /*modeString*/, int32_t baud) {
  speed_t speed;
  termios line{};
  if (!port || !SpeedFor(baud, &speed) || tcgetattr(port->fd, &line) != 0) return false;
  cfmakeraw(&line);
  line.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);  // closing must not drop DTR
  line.c_cflag |= CS8 | CLOCAL | CREAD;
  line.c_iflag &= ~(IXON | IXOFF | IXANY);
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  if (cfsetispeed(&line, speed) != 0 || cfsetospeed(&line, speed) != 0) return false;
  if (tcsetattr(port->fd, TCSANOW, &line) != 0) return false;
  port->byteNs = 10 * 1000000000LL / baud;  // a start bit, eight data bits, a stop bit
  return SetModemLines(port, TIOCMBIS, TIOCM_DTR) && SetModemLines(port, TIOCMBIC, TIOCM_RTS);
}

// The terminal driver sizes its own queues.
bool PortSetQueueSizes(PortHandle port, uint32_t, uint32_t) { return port != kInvalidPort; }

// O_NONBLOCK with VMIN = VTIME = 0 already makes every read return at once.
bool PortSetNonWaitingTimeouts(PortHandle port) { return port != kInvalidPort; }

void PortPurge(PortHandle port) {
  if (port) tcflush(port->fd, TCIOFLUSH);
}

namespace {

// Up to `count` of the bytes that have arrived; never waits.
uint32_t ReadArrived(Port* port, uint8_t* buffer, uint32_t count) {
  if (!port || port->gone || count == 0) return 0;
  const ssize_t got = read(port->fd, buffer, count);
  if (got > 0) {
    port->lastArrivalNs = ClockNs();
    return static_cast<uint32_t>(got);
  }
  // With VMIN = VTIME = 0 an empty line reads as 0 too; only a line that
  // reports a hang-up has gone.
  if (got == 0 || errno != EAGAIN) MarkGoneIfHungUp(port);
  return 0;
}

// Sleeps while `bytes` more bytes take their time on the line and `extraUs`
// after, or until `deadline` or a signal of `wake` (true then, the signal
// taken).
bool SleepLineTime(const Port* port, uint32_t bytes, uint32_t extraUs, WakeHandle wake, int64_t deadline) {
  const int64_t ns = std::min<int64_t>(bytes * port->byteNs + extraUs * 1000LL, (deadline - ClockMs()) * 1000000);
  if (ns <= 0) return false;
  const timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd entry{wake ? wake->readFd : -1, POLLIN, 0};
  return ppoll(&entry, 1, &pause, nullptr) > 0 && WakeWait(wake, 0);
}

// The line delivered a byte within the last two byte times and the bytes
// asked for are due within their own line time (or when is not known):
// they are on their way, as when records follow each other at once.
bool OnTheirWay(const Port* port, uint32_t count, ReadPace pace) {
  if (port->lastArrivalNs == 0 || ClockNs() - port->lastArrivalNs > 2 * port->byteNs) return false;
  return pace.due == 0 || (pace.due - ClockMs()) * 1000000 <= (count + 2) * port->byteNs;
}

}  // namespace

bool PortReadByte(PortHandle port, uint8_t* byte) { return ReadArrived(port, byte, 1) == 1; }

bool PortWriteByte(PortHandle port, uint8_t byte, uint32_t* written) {
  *written = 0;
  if (!port || port->gone) return false;
  const ssize_t sent = write(port->fd, &byte, 1);
  if (sent == 1) {
    *written = 1;
    return true;
  }
  if (sent < 0 && errno != EAGAIN) MarkGoneIfHungUp(port);
  return false;
}

// A line that has hung up answers EIO here: the port has gone, and a gone
// port's queues are empty (nothing more arrives, nothing more leaves), so
// that no caller goes on trusting the counts it saw before.
bool PortQueueCounts(PortHandle port, uint32_t* inQueue, uint32_t* outQueue) {
  if (!port) return false;
  int waiting = 0;
  int unsent = 0;
  if (!port->gone && (ioctl(port->fd, FIONREAD, &waiting) != 0 || ioctl(port->fd, TIOCOUTQ, &unsent) != 0)) {
    if (errno != EIO) return false;
    port->gone = true;
  }
  if (port->gone) waiting = unsent = 0;
  *inQueue = static_cast<uint32_t>(waiting);
  *outQueue = static_cast<uint32_t>(unsent);
  return true;
}

void PortWaitReadable(PortHandle port, int64_t deadline) { WaitFor(port, POLLIN, deadline); }

void PortWaitWritable(PortHandle port, int64_t deadline) { WaitFor(port, POLLOUT, deadline); }

bool PortWaitReadableOrWake(PortHandle port, WakeHandle wake, int64_t deadline) {
  if (!wake) {
    PortWaitReadable(port, deadline);
    return false;
  }
  // A port that has gone is not polled: its hang-up would end every wait.
  if (!port || port->gone) return WakeWait(wake, deadline);
  pollfd entries[2] = {{port->fd, POLLIN, 0}, {wake->readFd, POLLIN, 0}};
  if (PollUntil(entries, 2, deadline) <= 0) return false;
  if (entries[1].revents & POLLIN) return WakeWait(wake, 0);
  if ((entries[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(entries[0].revents & POLLIN)) {
    port->gone = true;
    return WakeWait(wake, deadline);
  }
  return false;
}

// Once bytes flow, the rest takes its time on the line: one sleep through
// it (and through the time the caller lets further bytes gather) instead
// of a wake-up for every byte; bytes later than that are waited for one by
// one. Bytes on their way are slept for from the start. Otherwise the
// kernel waits for the first, which costs nothing until it arrives.
uint32_t PortReadBytesOrWake(PortHandle port, uint8_t* buffer, uint32_t count, WakeHandle wake, int64_t deadline,
                             ReadPace pace) {
  uint32_t got = ReadArrived(port, buffer, count);
  bool slept = false;
  while (got < count && ClockMs() < deadline) {
    const bool sleep =
        !slept && port && !port->gone && port->byteNs > 0 && (got > 0 || OnTheirWay(port, count, pace));
    slept = slept || sleep;
    if (sleep ? SleepLineTime(port, count - got, pace.gatherUs, wake, deadline)
              : PortWaitReadableOrWake(port, wake, deadline))
      break;
    got += ReadArrived(port, buffer + got, count - got);
  }
  return got;
}

void PortClose(PortHandle port) {
  if (!port) return;
  // Exclusive mode outlives this descriptor while the other end keeps the
  // terminal open; clear it so that our own reopen succeeds.
  int unused = 0;
  ioctl(port->fd, TIOCNXCL, &unused);
  close(port->fd);
  delete port;
}

}  // namespace platform
