// Modem lines for the simulator's line, which as a pseudo-terminal has
// none (the kernel answers every modem-line request on it with ENOTTY).
//
// Linked into a test program, this intercepts the program's own open,
// close, ioctl and tcsetattr calls. Once Emulate() names a device, every
// later open of it gets DTR and RTS raised, as a serial driver raises them
// at open; TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC on such a descriptor
// act on these lines, or fail with the error chosen by FailRequests(); each
// open, modem-line request and tcsetattr is recorded with the lines as they
// stand after it. Every other call goes to the system unchanged.
#pragma once

#include <string>
#include <vector>

namespace modem_lines {

struct Step {
  enum class Kind { Open, LineRequest, Configure };
  Kind kind;
  bool dtr;  // the lines after the step
  bool rts;
  int error;  // errno of a refused request, else 0
};

// Opens of `devicePath`'s device from now on have modem lines.
void Emulate(const std::string& devicePath);
// Modem-line requests from now on fail with errno `error` (0: they work).
void FailRequests(int error);
// Ends the emulation; descriptors opened under it go back to the system.
void Stop();
std::vector<Step> Steps();

}  // namespace modem_lines
