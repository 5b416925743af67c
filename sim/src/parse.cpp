// Names and command-line syntax of signals and faults.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qx40sim/simulator.h"

namespace qx40sim {
namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};

// Searched both ways, by kind in faultKindName and by name in parseFaultArg, so no kind or name
// may appear twice.
constexpr KindName kKindNames[] = {
    {FaultKind::NoWakeReply, "no-wake-reply"},
    {FaultKind::ByteAfterWakeReply, "byte-after-wake-reply"},
    {FaultKind::AnswerBaudChange, "answer-baud-change"},
    {FaultKind::NoBaudEcho, "no-baud-echo"},
    {FaultKind::WrongBaudEcho, "wrong-baud-echo"},
    {FaultKind::NoModeEcho, "no-mode-echo"},
    {FaultKind::WrongModeEcho, "wrong-mode-echo"},
    {FaultKind::ModeEchoExtraBits, "mode-echo-extra-bits"},
    {FaultKind::NoVersionReply, "no-version-reply"},
    {FaultKind::NoReply, "no-reply"},
    {FaultKind::WrongFirstByte, "wrong-first-byte"},
    {FaultKind::ShortReply, "short-reply"},
    {FaultKind::RecordBadStart, "record-bad-start"},
    {FaultKind::RecordBadEnd, "record-bad-end"},
    {FaultKind::RecordCut, "record-cut"},
    {FaultKind::Flood, "flood"},
    {FaultKind::StopReading, "stop-reading"},
    {FaultKind::HangUp, "hang-up"},
    {FaultKind::IgnoreEndScan, "ignore-end-scan"},
};

// Reads an integer (decimal, or hex with 0x) at p; advances p.
bool readInt(const char*& p, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: 0x10 is 16, and a leading 0 means octal, so 010 is 8.
  const long v = std::strtol(p, &end, 0);
  // end == p means that no digits were there, and errno catches a number too big for long. On
  // failure neither p nor out has changed.
  if (end == p || errno != 0 || v < lo || v > hi) return false;
  out = v;
  p = end;
  return true;
}

// Moves p only past a number it accepts, as readInt does, but out is overwritten even on failure.
bool readDouble(const char*& p, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(p, &end);
  if (end == p || errno != 0) return false;
  p = end;
  return true;
}

}  // namespace

const char* faultKindName(FaultKind kind) {
  for (const auto& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "?";
}

const char* phaseName(Phase phase) {
  static const char* const names[] = {"asleep",    "wake-answered", "baud-change", "working-rate-zero",
                                      "setup-block", "polled",      "scanning",    "hung-up"};
  // Indexed by the enumerator's value, so the names must stay in the order of Phase and grow with
  // it.
  return names[static_cast<int>(phase)];
}

// Writes the channel and signal only once the whole text has passed; on failure only error
// changes. For example, 2.5=sine:1,50 sets main channel 2, subchannel 5 and a sine of amplitude 1
// at 50 Hz with offset 0.
bool parseSignalArg(const std::string& text, int& mainChan, int& subChan, Signal& signal,
                    std::string& error) {
  const char* p = text.c_str();
  long m = 0, s = 0;
  // The chain stops at the first mismatch, so p never steps past the terminator of a text that
  // ends early.
  if (!readInt(p, 0, 7, m) || *p++ != '.' || !readInt(p, 0, 15, s) || *p++ != '=') {
    error = "signal '" + text + "': expected M.S=KIND:..., M 0..7, S 0..15";
    return false;
  }
  const char* colon = std::strchr(p, ':');
  if (!colon) {
    error = "signal '" + text + "': missing ':' after the kind";
    return false;
  }
  const std::string kind(p, colon);
  p = colon + 1;
  double v[3] = {0.0, 0.0, 0.0};
  // The fewest values the kind needs; 0 marks an unknown kind.
  const int need = kind == "const" ? 1 : kind == "ramp" ? 2 : kind == "sine" ? 2 : 0;
  if (need == 0) {
    error = "signal '" + text + "': kind must be const, ramp or sine";
    return false;
  }
  int got = 0;
  while (got < 3) {
    if (!readDouble(p, v[got])) break;
    ++got;
    if (*p != ',') break;
    ++p;
  }
  // Only sine has an optional value, the offset: sine:1,50 and sine:1,50,0.5 pass, while
  // ramp:1,2,3 gives three values where two are the most.
  const int most = kind == "sine" ? 3 : need;
  if (*p != '\0' || got < need || got > most) {
    error = "signal '" + text + "': wrong values for " + kind;
    return false;
  }
  mainChan = static_cast<int>(m);
  subChan = static_cast<int>(s);
  signal = kind == "const" ? Signal::constant(v[0])
           : kind == "ramp" ? Signal::ramp(v[0], v[1])
                            : Signal::sine(v[0], v[1], v[2]);
  return true;
}

// After the name come key characters, each with its value, in any order; a repeated key overwrites
// the earlier value. For example, no-reply:17x3+2 gives code 17, count 3 and skip 2.
bool parseFaultArg(const std::string& text, FaultSpec& fault, std::string& error) {
  const size_t nameEnd = text.find_first_of(":x+=/");
  const std::string name = text.substr(0, nameEnd);
  const KindName* found = nullptr;
  for (const auto& k : kKindNames)
    if (name == k.name) found = &k;
  if (!found) {
    error = "fault '" + text + "': unknown kind '" + name + "'";
    return false;
  }
  FaultSpec f;
  f.kind = found->kind;
  const char* p = text.c_str() + name.size();
  while (*p) {
    const char key = *p++;
    long v = 0;
    bool ok = true;
    switch (key) {
      // If readInt refuses, v is still 0 and goes only into the local f, which is then dropped.
      case ':': ok = readInt(p, 0, 255, v); f.code = static_cast<int>(v); break;
      case 'x':
        if (*p == '*') {
          ++p;
          f.count = kForever;
        } else {
          ok = readInt(p, 1, 1000000, v);
          f.count = static_cast<int>(v);
        }
        break;
      case '+': ok = readInt(p, 0, 1000000, v); f.skip = static_cast<int>(v); break;
      case '=': ok = readInt(p, 0, 255, v); f.value = static_cast<int>(v); break;
      case '/': ok = readInt(p, 0, 100000000, v); f.length = static_cast<int>(v); break;
      default: ok = false;
    }
    if (!ok) {
      error = "fault '" + text + "': bad value after '" + std::string(1, key) + "'";
      return false;
    }
  }
  fault = f;
  return true;
}

}  // namespace qx40sim
