// The module's firmware: everything between the bytes it receives and the
// bytes it queues for the line. No I/O here; the simulator's I/O thread
// feeds it host bytes and the time, and sends what it queues.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qx40sim/simulator.h"

namespace qx40sim {

// A byte queued for the line: it may start at readyMs and takes byteMs on
// the wire (ten bit times at the rate it was queued with; 0 when flooding).
struct QueuedByte {
  uint8_t byte;
  double readyMs;
  double byteMs;
  int baud;  // the rate it goes out at
  bool recordGoesOn = false;  // more bytes of the same scan record follow
};

class Device {
 public:
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  Device(int firmwareVersion, uint8_t digitalInput);

  void onHostByte(uint8_t b, double nowMs, int hostBaud);
  void onTime(double nowMs);
  double nextTimerMs() const;  // when onTime has something to do

  void setDigitalInput(uint8_t v) { st_.digitalInput = v; }
  void setFirmwareVersion(int v) { st_.firmwareVersion = v; }
  void setSignal(int mainChan, int subChan, const Signal& s, double nowMs);
  void injectFault(const FaultSpec& f) { faults_.push_back({f, 0, 0}); }
  void clearFaults();
  bool readingStopped(double nowMs) const { return nowMs < stopReadingUntil_; }
  bool hangUpRequested() const { return hangUp_; }
  void markHungUp();

  DeviceState snapshot() const;
  const std::vector<double>& recordTimes() const { return recordTimesMs_; }
  int deviceBaud() const { return st_.deviceBaud; }
  uint32_t countFor(int mainChan, int subChan, double atMs) const;

  // Filled by the device, emptied by the I/O thread.
  std::deque<QueuedByte> out;
  std::vector<std::string> notes;
  std::vector<Frame> frames;

 private:
  struct ActiveFault {
    FaultSpec request;
    int seen;
    int fired;
  };
  enum class Timer { None, Control, Counter };

  // One occurrence of `kind` (for command `code`); returns the fault that
  // takes effect on it, if any. `naming` narrows it to the requests that
  // name a command, or to those that do not, where a kind means one thing
  // with a code and another without.
  enum class Naming { Either, Named, Unnamed };
  std::optional<FaultSpec> fault(FaultKind kind, int code = -1);
  std::optional<FaultSpec> fault(FaultKind kind, int code, Naming naming);
  void hostFault(const std::string& what);
  void setPhase(Phase p);
  void emit(uint8_t b, double readyMs);
  void emitAll(const std::vector<uint8_t>& bytes, double readyMs);

  bool zeroWakes(int hostBaud, double silenceMs) const;
  void wake(double nowMs);
  void dialogueByte(uint8_t b, double nowMs);
  void frameComplete(double nowMs);
  // Each returns what the frame meant, for the transcript.
  std::string setupFrame(const uint8_t f[3], double nowMs);
  std::string modeFrame(const uint8_t f[3], double nowMs);
  std::string command(uint8_t code, uint8_t operand, double nowMs);
  std::string timerData(uint8_t v);
  void reply(uint8_t code, std::vector<uint8_t> now, std::vector<uint8_t> later, double nowMs,
             double delayMs);
  void modeEcho(double nowMs);
  void applyModeRegisters();
  void startScan(int type, uint8_t operand, double nowMs);
  void emitRecord(double dueMs);
  std::vector<uint32_t> recordWords(double atMs) const;
  void putWord(std::vector<uint8_t>& bytes, uint32_t w) const;
  double conversionPeriodMs() const { return 1000.0 / st_.conversionRate; }
  double intervalMs() const;
  bool inDialogue() const;

  DeviceState st_;
  Signal signals_[8][16];
  double signalSetMs_[8][16] = {};
  std::vector<ActiveFault> faults_;

  uint8_t frame_[3] = {};
  int framePos_ = 0;
  double lastHostMs_ = 0.0;
  int setupFrame_ = 0;        // next frame of the setup block, 1..9
  uint8_t pendingMode_[3] = {};  // hi, mid, lo as received
  int modeFramesLeft_ = 0;    // data frames still due after 132
  Timer timer_ = Timer::None;
  int timerCounter_ = 0;
  int counterAfterControl_ = -1;  // counter named by the last control word, -1: none
  int timerBytes_ = 0;
  int timerLo_ = 0;

  double scanStartMs_ = 0.0;

  std::vector<double> recordTimesMs_;  // sample times of this scan's records
  double lineFreeMs_ = 0.0;  // when the bytes queued so far have left, in the module's time
  bool lineBusyAt(double dueMs) const;
  uint64_t scanTick_ = 0;     // records due so far
  bool scanHalted_ = false;   // a cut record ended the stream
  double stopReadingUntil_ = -kNever;
  bool hangUp_ = false;
};

}  // namespace qx40sim
