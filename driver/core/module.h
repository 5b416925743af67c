// What the module runs: the setup it was last sent and acknowledged.
//
// Two records, never mixed: the caller's setup in `QX40`, which the setters
// and the configuration file write, and this one, which changes only where
// a command the module acknowledged changed the module (the sign-on, the
// mode registers with their echo, the averaging command, the scan start
// and end) and is forgotten where its state is unknown. Values are decoded,
// and rows timed, with this record; before an exchange whose result
// depends on the setup the library sends the least that makes the module
// run the caller's setup.
#pragma once

#include <cstdint>

struct ModuleRecord {
  // The fields down to `intervalClock` hold what the module runs.
  bool programmed;
  int16_t comPort;     // the port and baud index it was signed on with
  int16_t baud;
  int16_t modeRegLo;   // as sent and echoed back
  int16_t modeRegMid;
  int16_t modeRegHi;
  uint32_t average;    // the count of the last averaging command; 0 for none
  int16_t filter;
  int16_t chan[6];
  int16_t numChannels;
  int64_t intervalCount;  // N
  double intervalClock;   // F, Hz, the clock N counts in
  // Started and not acknowledged ended: the module may be streaming, and
  // nothing read from the line is a reply until it is stopped.
  bool scanning;
  // The firmware, read at a sign-on: kept while the line to the same
  // module stays up (no failed exchange, no lost line), across setup
  // loads and resets.
  bool versionKnown;
  int16_t version;
};

extern ModuleRecord QX40Module;

// The module's state is unknown (standby, sleep, reset): it must be signed
// on before it is used again. Its firmware, and the port it answers on,
// stay known.
void ForgetModuleSetup();
// A failed exchange or a lost line: nothing is known of the module, not
// even which firmware answers next.
void ForgetModule();
// A failed end of scan: the module may still be streaming.
void ModuleMayBeStreaming();

// The module's word width in bytes and its polarity, from its registers.
int16_t ModuleWordCnt();
int16_t ModuleBiPolar();
// (N + 1) / F: the interval the module scans at.
double ModuleInterval();
// The firmware whose interval clock counts the next interval: the
// module's own once known, else the newer firmware's.
bool CountsWithNewerClock();
