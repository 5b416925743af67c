// qx40sim: a simulated QX40 module on a pseudo-terminal.
//
// The simulator plays the module's side of the serial line: it wakes up,
// negotiates the baud rate, takes the setup block, answers the polled
// commands and streams scan records, paced at its own baud rate as a real
// UART would be. Tests open slavePath() (or the link) as the host's serial
// port and then look at what went over the line in the transcript.
//
// Everything here is per instance: several simulators may run in one
// process, and the library installs no signal handler and keeps no global
// state. All accessors are thread-safe; they return copies.
//
// Behaviour where the module itself leaves a choice:
//
// * Wake-up. A zero byte wakes the module (answer 3, at 300 baud) when
//   - the module is asleep (power-on, after the sleep command 136/0, after
//     a dialogue time-out), whatever the host's rate; other bytes are
//     ignored there;
//   - it is the first byte of a command frame in polled mode or while
//     scanning (the host's retries and every new sign-on start like this);
//   - it arrives during the sign-on dialogue or the setup block (anything
//     after the 3 and before polled mode) and is not a byte the dialogue
//     expects: while waiting for the 136, always; while waiting for the zero
//     at the working rate, when the host's line is at 300 baud and the
//     working rate is not; at the start of any frame of the setup block (and
//     of the two frames after 132) when the host's line is at 300 baud and
//     either the working rate is not 300 or the line was silent for more
//     than 300 ms. A zero the dialogue does expect is taken as data: the
//     baud index 0, the zero sent at the working rate, zero data bytes.
//   The one ambiguous case is a wake-up zero arriving while the module waits
//   for the baud index: it is taken as index 0, echoed, and the module
//   switches to 9600; the host's next wake-up zero (at 300 baud) then wakes
//   it by the rule above. The host loses one wake-up cycle, no more.
// * Dialogue time-out: inside the sign-on dialogue or the setup block, more
//   than 3 s without a host byte puts the module back to sleep (300 baud).
// * A frame left half-sent for more than 500 ms is dropped (a host fault):
//   no host pauses inside a frame.
// * Baud rates. Host bytes are taken as they come whatever the host's rate
//   (a pty carries bytes intact); every transcript entry keeps the host's
//   rate and the module's, so a test can check they agree.
// * Gain: the input is multiplied by the gain before conversion (an
//   amplifier in front of the converter), then clamped to the range.
// * Standby (modeRegHi bit 0): the converter is powered down. Every command
//   is still answered, but conversion words, calibration words and the
//   readings in scan records are all zero counts.
// * Full-scale words of scan type 2: the converter's largest count,
//   2^bits - 1 (0xFFFFFF or 0xFFFF).
// * Calibration (130/131 code): the echo comes at once, the wordCnt data
//   bytes after three conversion periods (3 / rate) and carry the raw count
//   of the channel named by the operand (130/112: channel 7 sub 0, the zero
//   input; 131/96: channel 6 sub 0, the full-scale input).
// * Conversion (129/0): the echo at once, the data after 2^e / rate, the
//   input sampled at that moment.
// * Scans: record k (k = 0, 1, ...) is due at start + (k + 1) (N + 1) / F,
//   inputs sampled at that moment, on a monotonic clock so that nothing
//   drifts. A record that comes due while the previous one is still waiting
//   to go out is skipped (counted in recordsSkipped), so a slow or blocked
//   line never backs up without bound. While scanning, only 138/0, the
//   commands without reply (1, 2, 4, 7) and a wake-up act; other commands
//   are recorded as host faults and ignored. 138/0 lets the record already
//   on the line finish, then sends 138; outside a scan it just answers 138.
//   A module that missed the 138 (IgnoreEndScan) streams on.
// * Sleep (136/0 in polled mode): 128 at once, then the module is asleep at
//   300 baud until a wake-up.
// * Timer registers: (1, code >= 0x80) addresses them and (7, byte) frames
//   carry the data. As on an 8254, the address that follows a control word
//   loads the counter that control word named (bits 7-6), whatever the
//   address's low bits: the host ORs its polled channel into every address.
//   Otherwise low bits 7 address the control register and 4..6 a counter.
// * Check bytes are verified; a frame with a wrong one is ignored and
//   recorded as a host fault, as are unknown commands, commands during a
//   scan that would need a reply, stray dialogue bytes and unexpected timer
//   data frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx40sim {

// Baud rate of each baud index 0..5.
inline constexpr int kBaudTable[6] = {9600, 4800, 2400, 1200, 600, 300};

// Raw count of a converter input: bipolar spans -5 V..+5 V, unipolar
// 0..5 V, over 2^bits counts; the input is multiplied by gain first; the
// result is rounded to nearest and clamped to 0..2^bits-1.
uint32_t countForVolts(double inputVolts, int gain, int bits, bool bipolar);

// An input signal in volts, as a function of the time since it was set.
struct Signal {
  enum class Kind { Constant, Ramp, Sine };
  Kind kind = Kind::Constant;
  double a = 0.0;  // constant: volts; ramp: start volts; sine: amplitude
  double b = 0.0;  // ramp: volts per second; sine: frequency in Hz
  double c = 0.0;  // sine: offset volts

  static Signal constant(double volts);
  static Signal ramp(double startVolts, double voltsPerSecond);
  static Signal sine(double amplitude, double hz, double offset = 0.0);
  double voltsAt(double seconds) const;
};

// Faults the module can be told to commit. Each names one kind of
// occurrence; a FaultSpec lets `skip` occurrences pass and then affects the
// next `count` of them (kForever: all from then on).
enum class FaultKind {
  NoWakeReply,        // a wake-up zero goes unanswered
  ByteAfterWakeReply, // `value` (default 0x55) sent right after the 3
  AnswerBaudChange,   // the 136 of the dialogue is answered with `value` (default 0x55)
  NoBaudEcho,         // the baud index is not echoed; the module goes back to sleep
  WrongBaudEcho,      // the index is echoed as `value` (default index+1 mod 6); the rate still changes
  NoModeEcho,         // the three mode register bytes are not echoed (sign-on and 132)
  WrongModeEcho,      // modeRegMid echoed as `value` (default modeRegMid ^ 0x01)
  ModeEchoExtraBits,  // the first echo byte gets `value` OR-ed in (default 0xE0)
  NoVersionReply,     // 134/0 gets no answer
  NoReply,            // command `code` (or any, -1) gets no answer
  WrongFirstByte,     // the reply of `code` starts with `value` (default 0x55) instead
  ShortReply,         // the reply of `code` lacks its last `length` bytes (default 1)
  RecordBadStart,     // a multi-channel record starts with `value` (default 0x55), not 0xF0
  RecordBadEnd,       // a multi-channel record ends with `value` (default 0x55), not 0x0F
  RecordCut,          // a record is cut off after half its bytes; no more records follow
  Flood,              // instead of a record, `length` bytes (default 40000) at once, unpaced:
                      // copies of that record, the last one cut at the length
  StopReading,        // after a host frame (of `code`, or any), the module stops reading
                      // for `length` ms (0: until clearFaults()); the host's writes back up
  HangUp,             // at a scan record (or, with a `code`, right after a host frame of
                      // that command, before its reply) the module closes the pty
                      // (master and its slave fd): the host sees a hang-up; nothing
                      // more is served
  IgnoreEndScan,      // an end command 138/0 during a scan goes unheard: no echo, the
                      // records stream on
};

inline constexpr int kForever = -1;

struct FaultSpec {
  FaultKind kind = FaultKind::NoReply;
  int code = -1;    // command code for NoReply, WrongFirstByte, ShortReply, StopReading, HangUp; -1: any
  int count = 1;    // occurrences affected, or kForever
  int skip = 0;     // occurrences let pass first
  int value = -1;   // byte value, -1: the kind's default
  int length = 0;   // bytes missing (ShortReply), burst bytes (Flood), milliseconds (StopReading)
};

// A fault from its fields in their order, for tables of faults.
inline FaultSpec faultOf(FaultKind kind, int code = -1, int count = 1, int skip = 0, int value = -1,
                         int length = 0) {
  return FaultSpec{kind, code, count, skip, value, length};
}

// Name of a fault kind as used on the command line ("no-reply", ...).
const char* faultKindName(FaultKind);

enum class Phase {
  Asleep,          // waiting for a wake-up zero (power-on, sleep, time-out)
  WakeAnswered,    // answered 3, waiting for the baud-change byte 136
  BaudChange,      // got 136, waiting for the baud index
  WorkingRateZero, // switched rate, waiting for the zero at the working rate
  SetupBlock,      // taking the nine frames of the setup block
  Polled,          // polled mode
  Scanning,        // streaming scan records
  HungUp,          // the pty has been closed (hang-up fault)
};
const char* phaseName(Phase);

struct TimerRegister {
  int control = -1;  // last control byte written, -1: none
  int word = -1;     // last 16-bit word written (lo, hi), -1: none
};

struct DigitalOutputWrite {
  double timeMs;
  uint8_t value;
};

// A snapshot of the module.
struct DeviceState {
  Phase phase = Phase::Asleep;
  bool asleep = true;         // sleeping (power-on or the sleep command)
  bool standby = false;       // modeRegHi bit 0
  bool scanning = false;
  int scanType = -1;          // 0, 1, 2 while (or since) scanning; -1 never
  int scanOperand = 0;        // operand of the last scan start
  int baudIndex = 5;          // index negotiated at the last sign-on
  int deviceBaud = 300;       // the module's current line rate
  int firmwareVersion = 120;

  uint8_t modeRegHi = 0, modeRegMid = 0, modeRegLo = 0;
  int rateDivisor = 0;        // 11 bits from modeRegLo/modeRegMid
  double conversionRate = 1027.0;  // Hz
  int gain = 1;
  int wordCnt = 2;            // 3 for 24-bit words
  bool bipolar = true;
  int averagingExponent = 0;  // command 4; the module averages 2^e conversions
  uint8_t averageByte = 0;    // average (low byte) from the setup block
  uint8_t filter = 0;
  uint32_t intervalCount = 0; // N, 24 bits
  double intervalSeconds = 0.0;  // (N + 1) / F with the current version and baud index
  uint8_t chan[6] = {16, 16, 16, 16, 16, 16};
  int numChannels = 0;        // words per multi-channel record
  uint8_t polledCode = 0;     // channel * 16 + sub-channel
  uint8_t digitalOutput = 0;
  std::vector<DigitalOutputWrite> digitalOutputHistory;
  uint8_t digitalInput = 0;
  TimerRegister timers[3];

  uint64_t wakeUps = 0;       // wake-up zeros answered with 3
  uint64_t signOns = 0;       // setup blocks completed
  uint64_t recordsSent = 0;   // scan records put on the line (this scan)
  uint64_t recordsSkipped = 0;
  std::vector<uint32_t> lastCounts;  // words of the last conversion reply or record
  double lastCountsTimeMs = -1.0;    // when they were sampled
  uint64_t faultsFired = 0;          // injected faults that took effect
  std::vector<std::string> hostFaults;  // what the host did wrong, in order
};

// The host's line settings, read from the slave with tcgetattr, and how it
// opened it. The module keeps a slave descriptor of its own open all the
// time, so that the host's close and reopen never hang up the line; when
// the host has closed all it opened, its TIOCEXCL is lifted, else the flag
// would refuse its next open.
struct LineSettings {
  bool valid = false;
  int baud = 0;        // output speed, in baud (0 if not a table rate)
  int inputBaud = 0;   // input speed (0: same as output)
  int dataBits = 0;
  bool parity = false;
  bool twoStopBits = false;
  bool raw = false;    // none of the canonical/echo/signal/translation/post-processing flags
  bool clocal = false, cread = false, crtscts = false, ixon = false, ixoff = false, hupcl = false;
  unsigned vmin = 0, vtime = 0;
  unsigned startChar = 0, stopChar = 0;  // VSTART, VSTOP: the XON and XOFF characters
  uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  int hostOpen = 0;       // the host's descriptors of the slave open now
  uint64_t openings = 0;  // times the host opened it
  bool is8N1() const { return dataBits == 8 && !parity && !twoStopBits; }
};

enum class Direction { Host, Device, Note };

// One transcript entry: a byte on the line, or a note: "phase NAME", "fault
// NAME [on CODE]" when an injected fault takes effect, "host fault: ...",
// "host opened the line", "host closed the line", "dialogue timed out".
// Host bytes carry the time they were read, module bytes the time their
// last bit left (they are written to the pty then).
struct Event {
  double timeMs = 0.0;  // since the simulator started
  Direction dir = Direction::Note;
  uint8_t byte = 0;
  int hostBaud = 0;     // the host's line rate at that moment (0 if unknown)
  int deviceBaud = 0;   // the module's rate at that moment
  std::string text;     // notes only
};

// A three-byte frame from the host, as the module took it.
struct Frame {
  double timeMs = 0.0;   // when its last byte arrived
  size_t eventIndex = 0; // transcript index of its last byte
  uint8_t b0 = 0, b1 = 0, check = 0;
  bool checkOk = true;
  std::string meaning;   // e.g. "read conversion", "setup frame 3"
};

struct Options {
  int firmwareVersion = 120;
  std::string linkPath;        // optional symlink to the slave, replaced if present
  uint8_t digitalInput = 0;
  std::string transcriptFile;  // optional text transcript, written as it happens
  size_t transcriptLimit = 0;  // events kept in memory, oldest dropped; 0: all
};

class Simulator {
 public:
  // Creates the pty pair (and the link) and starts the I/O thread.
  // Throws std::runtime_error when the pty or the link cannot be made.
  explicit Simulator(Options options = {});
  // Stops the thread, closes the pty, removes the link, flushes the
  // transcript file.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::string& slavePath() const;
  const std::string& linkPath() const;

  void setDigitalInput(uint8_t value);
  void setFirmwareVersion(int version);
  // mainChan 0..7, subChan 0..15; the signal's time starts now.
  void setSignal(int mainChan, int subChan, Signal signal);
  void injectFault(FaultSpec fault);
  void clearFaults();  // drops pending faults and ends a StopReading

  DeviceState state() const;
  LineSettings hostLine() const;
  // When each record of the current (or last) scan was sampled, in ms on
  // the transcript's clock: record k of a scan at interval I at start +
  // (k + 1) I. Skipped records have none.
  std::vector<double> recordTimesMs() const;

  // Raw count the host must see for this input now, with the module's
  // current word width, polarity, gain and standby.
  uint32_t rawCountFor(int mainChan, int subChan) const;

  // The transcript. Indices are absolute: mark() is the index the next
  // event will get, and since(mark) returns the events from there on.
  std::vector<Event> transcript() const;
  size_t mark() const;
  std::vector<Event> since(size_t mark) const;
  std::vector<uint8_t> hostBytes(size_t from = 0) const;
  std::vector<uint8_t> deviceBytes(size_t from = 0) const;
  std::vector<Frame> hostFrames(size_t from = 0) const;  // frames whose last byte is at or after `from`

  // Waits until pred(*this) holds or the timeout passes; pred is checked
  // after every change and at least every 50 ms. Returns pred's last value.
  bool waitFor(const std::function<bool(const Simulator&)>& pred,
               std::chrono::milliseconds timeout) const;

  // Waits until `n` device bytes have gone out since `from`.
  bool waitForDeviceBytes(size_t from, size_t n, std::chrono::milliseconds timeout) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Command-line syntax, shared by qx40sim and its tests.
// "M.S=const:V", "M.S=ramp:V0,VOLTS_PER_S", "M.S=sine:AMP,HZ[,OFFSET]".
bool parseSignalArg(const std::string& text, int& mainChan, int& subChan, Signal& signal,
                    std::string& error);
// "KIND[:CODE][xCOUNT|x*][+SKIP][=VALUE][/LENGTH]", e.g. "no-reply:129x2".
bool parseFaultArg(const std::string& text, FaultSpec& fault, std::string& error);

}  // namespace qx40sim
