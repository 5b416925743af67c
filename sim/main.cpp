// qx40sim: serves a simulated QX40 module on a pseudo-terminal until SIGINT
// or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "qx40sim/simulator.h"

namespace {

// The fallbacks quoted in brackets repeat values applied elsewhere: device.cpp uses 0x55 for a
// wrong first byte, 0xE0 for the extra mode bits and 40000 for the length of a flood. A change
// there has to be made here too.
const char* const kUsage =
    "usage: qx40sim [options]\n"
    "Simulates a QX40 data-acquisition module on a pseudo-terminal. Prints the\n"
    "pty slave's path on one line, then serves until SIGINT or SIGTERM.\n"
    "\n"
    "  --link PATH        also make PATH a symlink to the slave (replaced if it\n"
    "                     exists, parent directories made, removed at exit)\n"
    "  --version N        firmware version byte, 0..255 (default 120; above 100\n"
    "                     the interval clock is 4882.8125 Hz, else 3906.25 Hz)\n"
    "  --digin N          digital input byte, 0..255 (default 0)\n"
    "  --signal M.S=KIND:VALUES\n"
    "                     input of main channel M (0..7), sub-channel S (0..15):\n"
    "                       const:V            V volts\n"
    "                       ramp:V0,RATE       V0 volts rising RATE volts/s\n"
    "                       sine:AMP,HZ[,OFF]  AMP volts at HZ around OFF volts\n"
    "                     e.g. --signal 0.0=sine:2.0,0.2 --signal 1.3=const:1.25\n"
    "                     (default 0 V everywhere; repeatable)\n"
    "  --fault KIND[:CODE][xN|x*][+K][=V][/L]\n"
    "                     commit a fault: let K occurrences pass, then the next N\n"
    "                     (x* every one; default 1); CODE a command code, V a byte\n"
    "                     value, L a length (see below); repeatable, e.g.\n"
    "                     --fault no-reply:129x2  --fault wrong-first-byte:128=0x55\n"
    "                     kinds:\n"
    "                       no-wake-reply          a wake-up zero goes unanswered\n"
    "                       byte-after-wake-reply  byte V (0x55) right after the 3\n"
    "                       answer-baud-change     the 136 is answered with V (0x55)\n"
    "                       no-baud-echo           the baud index is not echoed\n"
    "                       wrong-baud-echo        the index is echoed as V (index+1)\n"
    "                       no-mode-echo           no echo of the mode registers\n"
    "                       wrong-mode-echo        modeRegMid echoed as V (mid^1)\n"
    "                       mode-echo-extra-bits   V (0xE0) OR-ed into the first echo byte\n"
    "                       no-version-reply       134 is not answered\n"
    "                       no-reply:CODE          command CODE is not answered\n"
    "                       wrong-first-byte:CODE  the reply starts with V (0x55)\n"
    "                       short-reply:CODE       the reply lacks its last L bytes (1)\n"
    "                       record-bad-start       a record starts with V (0x55)\n"
    "                       record-bad-end         a record ends with V (0x55)\n"
    "                       record-cut             a record is cut in half, then silence\n"
    "                       flood                  L bytes (40000) at once instead of a\n"
    "                                              record (copies of it)\n"
    "                       stop-reading[:CODE]    after a host frame (of CODE) stop\n"
    "                                              reading for L ms (0: for good)\n"
    "                       hang-up[:CODE]         close the pty at a scan record (or\n"
    "                                              right after a frame of CODE)\n"
    "                       ignore-end-scan        a 138 during a scan goes unheard:\n"
    "                                              the records stream on\n"
    "  --transcript FILE  write every byte, frame and event to FILE as it happens;\n"
    "                     its first line names the CLOCK_MONOTONIC time that its\n"
    "                     times (in ms) count from\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 after SIGINT/SIGTERM or --help, 1 when the pty cannot be\n"
    "made, 2 for a bad option.\n";

// Writes to stderr, so that stdout carries nothing but the slave's path or the help text, and
// hands back exit status 2 for main to return directly.
int badOption(const std::string& message) {
  std::fprintf(stderr, "qx40sim: %s\n(try qx40sim --help)\n", message.c_str());
  return 2;
}

// Base 0 lets strtol take decimal, 0x hex and leading-zero octal, so 120, 0x78 and 0170 give the
// same value. A failed call leaves out as it was.
bool readByteValue(const char* text, int lo, int hi, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 0);
  // end == text catches input without digits, an empty string included, and *end catches a tail,
  // as in 12x. A number too large for long comes back clamped to the limits of long, far outside
  // 0..255, so the range test refuses it without a look at errno.
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

struct ChannelSignal {
  int mainChan, subChan;
  qx40sim::Signal signal;
};

}  // namespace

int main(int argc, char** argv) {
  qx40sim::Options options;
  options.transcriptLimit = 1000000;  // a long-running server keeps the recent past only
  std::vector<ChannelSignal> signals;
  std::vector<qx40sim::FaultSpec> faults;
  // Options are taken from left to right and the first bad one ends the run, so --help wins over
  // errors after it but not before it. A repeated --link or --version keeps the last value, while
  // --signal and --fault add up in the order given.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // This list has to name every option handled below: whatever passes it and matches no earlier
    // branch is parsed as a fault, since the last else belongs to --fault.
    const bool takesValue = arg == "--link" || arg == "--version" || arg == "--digin" ||
                            arg == "--signal" || arg == "--fault" || arg == "--transcript";
    if (!takesValue) return badOption("unknown option '" + arg + "'");
    if (i + 1 >= argc) return badOption(arg + " needs a value");
    const char* value = argv[++i];
    std::string error;
    int n = 0;
    if (arg == "--link") {
      options.linkPath = value;
    } else if (arg == "--transcript") {
      options.transcriptFile = value;
    } else if (arg == "--version") {
      if (!readByteValue(value, 0, 255, n)) return badOption("--version wants 0..255");
      options.firmwareVersion = n;
    } else if (arg == "--digin") {
      if (!readByteValue(value, 0, 255, n)) return badOption("--digin wants 0..255");
      options.digitalInput = static_cast<uint8_t>(n);
    } else if (arg == "--signal") {
      ChannelSignal s{};
      if (!qx40sim::parseSignalArg(value, s.mainChan, s.subChan, s.signal, error)) return badOption(error);
      signals.push_back(s);
    } else {
      qx40sim::FaultSpec f;
      if (!qx40sim::parseFaultArg(value, f, error)) return badOption(error);
      faults.push_back(f);
    }
  }

  // Taken by sigwait below; blocked before the I/O thread starts so that it
  // never receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocking is also what keeps the signals pending for sigwait. Unblocked, SIGINT would end the
  // process by its default action, and sim would not be destroyed.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    qx40sim::Simulator sim(options);
    // Signals and faults go in before the path is printed, so a host that waits for that line
    // meets the module as set up.
    for (const auto& s : signals) sim.setSignal(s.mainChan, s.subChan, s.signal);
    for (const auto& f : faults) sim.injectFault(f);
    std::printf("%s\n", sim.slavePath().c_str());
    // stdout is fully buffered when it is a pipe, and sigwait may block for hours; without the
    // flush a script reading the path would wait until exit.
    std::fflush(stdout);
    int received = 0;
    // A signal that arrived during start-up is already pending and is taken at once. sim is
    // destroyed at the end of the try block, before main returns.
    sigwait(&stopSignals, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
