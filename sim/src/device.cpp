/*
 * Turns host bytes and the passing of time into the module's answers, as a state machine over
 * phases. onHostByte first tests for a wake-up zero, then runs the baud dialogue byte by byte or
 * gathers three-byte frames, which frameComplete checks and passes on as setup data, mode
 * registers or commands. onTime ends a stalled dialogue and queues the scan records that have come
 * due. Bytes are queued in out with the line rate of that moment, so a reply and a rate change
 * must keep their order. Injected faults are looked up where they would act, and each lookup
 * counts as an occurrence.
 */
#include "device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qx40sim {
namespace {

constexpr double kDialogueTimeoutMs = 3000.0;
constexpr double kStaleFrameMs = 500.0;
constexpr double kWakeSilenceMs = 300.0;

std::string hex(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
  return buf;
}

uint8_t valueOr(const std::optional<FaultSpec>& f, int fallback) {
  return static_cast<uint8_t>(f->value >= 0 ? f->value : fallback);
}

}  // namespace

Device::Device(int firmwareVersion, uint8_t digitalInput) {
  st_.firmwareVersion = firmwareVersion;
  st_.digitalInput = digitalInput;
  applyModeRegisters();
}

std::optional<FaultSpec> Device::fault(FaultKind kind, int code) { return fault(kind, code, Naming::Either); }

// The call itself is the occurrence and counts on every matching request, so callers ask just
// where the fault could act. With skip 1 and count 2, occurrence 1 passes, 2 and 3 fire, and the
// request is then erased. When several are ready, the earliest injected takes effect and the
// others keep their turn. A request that names a code does not match a call with code -1.
std::optional<FaultSpec> Device::fault(FaultKind kind, int code, Naming naming) {
  std::optional<FaultSpec> hit;
  for (auto& f : faults_) {
    if (f.request.kind != kind || (f.request.code >= 0 && f.request.code != code)) continue;
    if ((naming == Naming::Named && f.request.code < 0) || (naming == Naming::Unnamed && f.request.code >= 0))
      continue;
    ++f.seen;
    if (!hit && f.seen > f.request.skip && (f.request.count == kForever || f.fired < f.request.count)) {
      ++f.fired;
      hit = f.request;
    }
  }
  faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                               [](const ActiveFault& f) {
                                 return f.request.count != kForever && f.fired >= f.request.count;
                               }),
                faults_.end());
  if (hit) {
    ++st_.faultsFired;
    notes.push_back(std::string("fault ") + faultKindName(kind) +
                    (code >= 0 ? " on " + std::to_string(code) : std::string()));
  }
  return hit;
}

void Device::clearFaults() {
  faults_.clear();
  stopReadingUntil_ = -kNever;
}

void Device::hostFault(const std::string& what) {
  st_.hostFaults.push_back(what);
  notes.push_back("host fault: " + what);
}

void Device::setPhase(Phase p) {
  if (p == st_.phase) return;
  st_.phase = p;
  st_.asleep = p == Phase::Asleep;
  st_.scanning = p == Phase::Scanning;
  notes.push_back(std::string("phase ") + phaseName(p));
}

// A byte is ten bit times, 33.3 ms at 300 baud. It starts when it is ready or when the one before
// has left, whichever is later, so three bytes ready at 0 keep a 300 baud line busy until 100 ms.
// The rate is read at this call, so a reply must be queued before deviceBaud changes.
void Device::emit(uint8_t b, double readyMs) {
  const double byteMs = 10000.0 / st_.deviceBaud;
  out.push_back({b, readyMs, byteMs, st_.deviceBaud});
  lineFreeMs_ = std::max(readyMs, lineFreeMs_) + byteMs;
}

void Device::emitAll(const std::vector<uint8_t>& bytes, double readyMs) {
  for (uint8_t b : bytes) emit(b, readyMs);
}

void Device::setSignal(int mainChan, int subChan, const Signal& s, double nowMs) {
  signals_[mainChan][subChan] = s;
  signalSetMs_[mainChan][subChan] = nowMs;
}

// HungUp is final: onHostByte drops what comes in and onTime finds no work in this phase, so no
// later byte revives the device.
void Device::markHungUp() {
  out.clear();
  setPhase(Phase::HungUp);
}

bool Device::inDialogue() const {
  return st_.phase == Phase::WakeAnswered || st_.phase == Phase::BaudChange ||
         st_.phase == Phase::WorkingRateZero || st_.phase == Phase::SetupBlock;
}

// ---------------------------------------------------------------- host bytes

void Device::onHostByte(uint8_t b, double nowMs, int hostBaud) {
  if (st_.phase == Phase::HungUp) return;
  const double silence = nowMs - lastHostMs_;
  lastHostMs_ = nowMs;
  // No host pauses inside a frame: a frame left half-sent this long is lost.
  if (framePos_ > 0 && silence > kStaleFrameMs) {
    hostFault("incomplete frame dropped after " + std::to_string(framePos_) + " byte(s)");
    framePos_ = 0;
  }
  if (b == 0 && zeroWakes(hostBaud, silence)) {
    wake(nowMs);
    return;
  }
  switch (st_.phase) {
    case Phase::Asleep:
    case Phase::HungUp:
      return;  // asleep, only a wake-up zero counts
    case Phase::WakeAnswered:
    case Phase::BaudChange:
    case Phase::WorkingRateZero:
      dialogueByte(b, nowMs);
      return;
    case Phase::SetupBlock:
    case Phase::Polled:
    case Phase::Scanning:
      frame_[framePos_++] = b;
      if (framePos_ == 3) {
        framePos_ = 0;
        frameComplete(nowMs);
      }
      return;
  }
}

bool Device::zeroWakes(int hostBaud, double silenceMs) const {
  // Where the dialogue expects data, only a zero that cannot be data wakes:
  // one at 300 baud when the working rate is another, or, at 300 baud
  // working rate, one after a pause the host never makes inside the block.
  const bool dataZeroWakes = framePos_ == 0 && hostBaud == 300 &&
                             (st_.deviceBaud != 300 || silenceMs > kWakeSilenceMs);
  switch (st_.phase) {
    case Phase::Asleep:
    case Phase::WakeAnswered:
      return true;
    case Phase::BaudChange:
      return false;  // the baud index 0
    case Phase::WorkingRateZero:
      return hostBaud == 300 && st_.deviceBaud != 300;
    case Phase::SetupBlock:
      return dataZeroWakes;
    case Phase::Polled:
    case Phase::Scanning:
      // No command has code 0, so between commands a zero at a frame start wakes at any rate.
      // After command 132 two data frames are due, in which 0 is a possible register value, so the
      // stricter test applies.
      return modeFramesLeft_ > 0 ? dataZeroWakes : framePos_ == 0;
    case Phase::HungUp:
      return false;
  }
  return false;
}

void Device::wake(double nowMs) {
  if (fault(FaultKind::NoWakeReply)) return;  // the zero went unheard
  out.clear();  // a reset drops whatever had not gone out yet
  framePos_ = 0;
  modeFramesLeft_ = 0;
  timer_ = Timer::None;
  timerBytes_ = 0;
  counterAfterControl_ = -1;
  scanHalted_ = false;
  // The 3 has to go out at 300 baud, and emit takes the rate from here.
  st_.deviceBaud = 300;
  setPhase(Phase::WakeAnswered);
  ++st_.wakeUps;
  emit(3, nowMs);
  if (auto f = fault(FaultKind::ByteAfterWakeReply)) emit(valueOr(f, 0x55), nowMs);
}

void Device::dialogueByte(uint8_t b, double nowMs) {
  switch (st_.phase) {
    case Phase::WakeAnswered:
      // A refused byte leaves the phase as it is, so the host may still send the right one until
      // the dialogue times out.
      if (b != 136) {
        hostFault("byte " + hex(b) + " while waiting for the baud change byte 136");
        return;
      }
      if (auto f = fault(FaultKind::AnswerBaudChange)) emit(valueOr(f, 0x55), nowMs);
      setPhase(Phase::BaudChange);
      return;
    case Phase::BaudChange: {
      if (b > 5) {
        hostFault("baud index " + std::to_string(b) + " out of range");
        return;
      }
      if (fault(FaultKind::NoBaudEcho)) {
        setPhase(Phase::Asleep);
        return;
      }
      uint8_t echo = b;
      // The echo alone is false: the module still switches to the index it received. Without a
      // value in the fault, index 5 is echoed as 0.
      if (auto f = fault(FaultKind::WrongBaudEcho)) echo = valueOr(f, (b + 1) % 6);
      emit(echo, nowMs);  // still at 300 baud
      st_.baudIndex = b;
      st_.deviceBaud = kBaudTable[b];
      setPhase(Phase::WorkingRateZero);
      return;
    }
    case Phase::WorkingRateZero:
      if (b != 0) {
        hostFault("byte " + hex(b) + " instead of the zero at the working rate");
        return;
      }
      setupFrame_ = 1;
      setPhase(Phase::SetupBlock);
      return;
    default:
      return;
  }
}

void Device::frameComplete(double nowMs) {
  Frame fr;
  fr.timeMs = nowMs;
  fr.b0 = frame_[0];
  fr.b1 = frame_[1];
  fr.check = frame_[2];
  // The cast keeps the sum modulo 256: 200 + 100 = 300 needs a check byte of 44.
  fr.checkOk = static_cast<uint8_t>(fr.b0 + fr.b1) == fr.check;
  // A bad frame changes neither setupFrame_ nor modeFramesLeft_, so the next good frame is taken
  // in its place.
  if (!fr.checkOk) {
    fr.meaning = "ignored: wrong check byte";
    hostFault("frame " + hex(fr.b0) + " " + hex(fr.b1) + " with check byte " + hex(fr.check) +
              ", should be " + hex(fr.b0 + fr.b1));
  } else if (st_.phase == Phase::SetupBlock) {
    fr.meaning = setupFrame(frame_, nowMs);
  } else if (modeFramesLeft_ > 0) {
    fr.meaning = modeFrame(frame_, nowMs);
  } else {
    fr.meaning = command(fr.b0, fr.b1, nowMs);
  }
  frames.push_back(fr);
  if (auto f = fault(FaultKind::StopReading, fr.b0))
    stopReadingUntil_ = f->length > 0 ? nowMs + f->length : kNever;
  // A hang-up that names a command comes right after its frame, before
  // anything of the reply has gone out.
  if (fault(FaultKind::HangUp, fr.b0, Naming::Named)) {
    out.clear();
    hangUp_ = true;
  }
}

// The block is nine frames told apart by position alone. The interval count arrives low byte first
// over frames 5 and 6: 0x34, 0x12 and 0x01 give 0x011234. Frame 5 assigns, which drops the bits of
// an earlier sign-on, and frame 6 ORs the top byte in.
std::string Device::setupFrame(const uint8_t f[3], double nowMs) {
  const int n = setupFrame_++;
  switch (n) {
    case 1:
      pendingMode_[0] = f[0];
      pendingMode_[1] = f[1];
      break;
    case 2:
      pendingMode_[2] = f[0];
      st_.modeRegHi = pendingMode_[0];
      st_.modeRegMid = pendingMode_[1];
      st_.modeRegLo = pendingMode_[2];
      applyModeRegisters();
      break;
    case 3:
      st_.averageByte = f[0];
      st_.filter = f[1];
      break;
    case 4:
      if (f[0] != 0 || f[1] != 0) hostFault("setup frame 4 is " + hex(f[0]) + " " + hex(f[1]) + ", not 0 0");
      modeEcho(nowMs);
      break;
    case 5:
      st_.intervalCount = f[0] | (f[1] << 8);
      break;
    case 6:
      st_.intervalCount |= static_cast<uint32_t>(f[0]) << 16;
      st_.chan[0] = f[1];
      break;
    case 7:
    case 8:
      // Frames 7 and 8 fill chan[1] to chan[4]: n = 7 gives indexes 1 and 2, n = 8 gives 3 and 4.
      st_.chan[2 * n - 13] = f[0];
      st_.chan[2 * n - 12] = f[1];
      break;
    case 9: {
      st_.chan[5] = f[0];
      st_.numChannels = 0;
      for (uint8_t code : st_.chan) {
        // The high nibble is the first sub-channel and the low nibble the last: 0x25 covers 2 to
        // 5, four channels. A code of 16 adds none. recordWords applies the same test, and the two
        // must agree for numChannels to match the channel words of a record.
        const int first = code >> 4, last = code & 15;
        if (code != 16 && first <= last) st_.numChannels += last - first + 1;
      }
      ++st_.signOns;
      setPhase(Phase::Polled);
      break;
    }
  }
  return "setup frame " + std::to_string(n);
}

std::string Device::modeFrame(const uint8_t f[3], double nowMs) {
  if (modeFramesLeft_-- == 2) {
    pendingMode_[0] = f[0];
    pendingMode_[1] = f[1];
    return "mode registers hi, mid";
  }
  pendingMode_[2] = f[0];
  st_.modeRegHi = pendingMode_[0];
  st_.modeRegMid = pendingMode_[1];
  st_.modeRegLo = pendingMode_[2];
  applyModeRegisters();
  modeEcho(nowMs);
  return "mode register lo";
}

// Reads the registers back from the state, so it must follow their update. The faults alter the
// echo alone; st_ keeps the true values.
void Device::modeEcho(double nowMs) {
  if (fault(FaultKind::NoModeEcho)) return;
  std::vector<uint8_t> echo = {st_.modeRegHi, st_.modeRegMid, st_.modeRegLo};
  if (auto f = fault(FaultKind::WrongModeEcho)) echo[1] = valueOr(f, st_.modeRegMid ^ 0x01);
  if (auto f = fault(FaultKind::ModeEchoExtraBits)) echo[0] |= valueOr(f, 0xE0);
  emitAll(echo, nowMs);
}

// Replies and records use the fields derived here, so this must run after each change of the
// registers. The divisor has 11 bits, three from mid and eight from lo: 20 gives 976.6 Hz, while
// 19 would give 1027.96 and is capped at 1027. The gain is a power of two from 1 to 128: hi = 0x0C
// holds 3 in bits 2 to 4, so the gain is 8.
void Device::applyModeRegisters() {
  st_.rateDivisor = ((st_.modeRegMid & 7) << 8) | st_.modeRegLo;
  st_.conversionRate = st_.rateDivisor == 0 ? 1027.0 : std::min(19531.25 / st_.rateDivisor, 1027.0);
  st_.bipolar = (st_.modeRegMid & 0x10) == 0;
  st_.wordCnt = (st_.modeRegMid & 0x80) ? 3 : 2;
  st_.standby = (st_.modeRegHi & 1) != 0;
  st_.gain = 1 << ((st_.modeRegHi >> 2) & 7);
}

// ---------------------------------------------------------------- commands

std::string Device::command(uint8_t code, uint8_t operand, double nowMs) {
  if (st_.phase == Phase::Scanning && code != 1 && code != 2 && code != 4 && code != 7 && code != 138) {
    hostFault("command " + std::to_string(code) + " during a scan");
    return "ignored: command during a scan";
  }
  if (code != 7 && timerBytes_ > 0) {
    hostFault("timer register write left incomplete");
    timer_ = Timer::None;
    timerBytes_ = 0;
  }
  switch (code) {
    case 1:
      if (operand & 0x80) {
        // As on an 8254: after a control word, the next address loads the
        // counter that word named. The host ORs its polled channel into the
        // address, so its low bits alone cannot be trusted.
        if (counterAfterControl_ >= 0) {
          timer_ = Timer::Counter;
          timerCounter_ = counterAfterControl_;
          counterAfterControl_ = -1;
          timerBytes_ = 2;
          return "timer counter " + std::to_string(timerCounter_);
        }
        // Tested before bit 2, which is also set in 7; that leaves counters 0 to 2 for the branch
        // below. 0x87 is the control register, 0x84 to 0x86 are the counters.
        if ((operand & 7) == 7) {
          timer_ = Timer::Control;
          timerBytes_ = 1;
          return "timer control register";
        }
        if (operand & 4) {
          timer_ = Timer::Counter;
          timerCounter_ = operand & 3;
          timerBytes_ = 2;
          return "timer counter " + std::to_string(timerCounter_);
        }
        hostFault("timer register address " + hex(operand) + " names no register");
        return "ignored: no such timer register";
      }
      st_.polledCode = operand;
      return "select channel " + std::to_string(operand >> 4) + "." + std::to_string(operand & 15);
    case 2:
      st_.digitalOutput = operand;
      st_.digitalOutputHistory.push_back({nowMs, operand});
      return "digital output " + hex(operand);
    case 4:
      if (operand > 15) {
        hostFault("averaging exponent " + std::to_string(operand) + " above 15");
        return "ignored: averaging exponent out of range";
      }
      st_.averagingExponent = operand;
      return "averaging 2^" + std::to_string(operand);
    case 7:
      return timerData(operand);
    case 128:
      reply(128, {128, st_.digitalInput}, {}, nowMs, 0.0);
      return "read digital input";
    case 129: {
      // One conversion period times 2^exponent: at 1027 Hz, exponent 3 gives 8 x 0.974 = 7.79 ms.
      // The code byte is ready at once, the data after the conversion, and the signal is sampled
      // at its end.
      const double convMs = std::ldexp(conversionPeriodMs(), st_.averagingExponent);
      const uint32_t w = countFor(st_.polledCode >> 4, st_.polledCode & 15, nowMs + convMs);
      std::vector<uint8_t> data;
      putWord(data, w);
      st_.lastCounts = {w};
      st_.lastCountsTimeMs = nowMs + convMs;
      reply(129, {129}, data, nowMs, convMs);
      return "read conversion";
    }
    case 130:
    case 131: {
      const double calMs = 3.0 * conversionPeriodMs();
      std::vector<uint8_t> data;
      putWord(data, countFor(operand >> 4, operand & 15, nowMs + calMs));
      reply(code, {code}, data, nowMs, calMs);
      return code == 130 ? "offset calibration" : "full-scale calibration";
    }
    case 132:
      reply(132, {132}, {}, nowMs, 0.0);
      modeFramesLeft_ = 2;
      return "write mode registers";
    case 134:
      reply(134, {134, static_cast<uint8_t>(st_.firmwareVersion)}, {}, nowMs, 0.0);
      return "read version";
    case 136:
      // The answer to 136 is the byte 128, though faults find it under 136. It has to be queued
      // before deviceBaud goes back to 300.
      reply(136, {128}, {}, nowMs, 0.0);  // queued at the working rate
      setPhase(Phase::Asleep);
      st_.deviceBaud = 300;
      return "sleep";
    case 137:
    case 139:
    case 140:
      // Queued before the scan starts so that it stands ahead of the first record, which is due
      // one interval later.
      reply(code, {code}, {}, nowMs, 0.0);
      startScan(code == 139 ? 0 : code == 137 ? 1 : 2, operand, nowMs);
      return "start scan type " + std::to_string(st_.scanType);
    case 138:
      if (st_.phase == Phase::Scanning && fault(FaultKind::IgnoreEndScan)) return "ignored: end scan unheard";
      // The record already on the line goes out first: it is queued ahead.
      if (st_.phase == Phase::Scanning) setPhase(Phase::Polled);
      reply(138, {138}, {}, nowMs, 0.0);
      return "end scan";
    default:
      hostFault("unknown command " + std::to_string(code));
      return "ignored: unknown command";
  }
}

// The low byte comes first: 0x10 and then 0x27 give 0x2710. timerBytes_ counts the bytes still due
// and is back at 0 after the last, so a further command 7 without an address is refused.
std::string Device::timerData(uint8_t v) {
  if (timerBytes_ == 0) {
    hostFault("timer data byte " + hex(v) + " without a register address");
    return "ignored: timer data without address";
  }
  if (timer_ == Timer::Control) {
    timer_ = Timer::None;
    timerBytes_ = 0;
    const int n = v >> 6;  // 8254 layout: bits 7-6 name the counter
    if (n > 2) {
      hostFault("timer control byte " + hex(v) + " names no counter");
      return "ignored: timer control byte";
    }
    st_.timers[n].control = v;
    counterAfterControl_ = n;
    return "timer control " + hex(v);
  }
  if (timerBytes_ == 2) {
    timerLo_ = v;
    timerBytes_ = 1;
    return "timer counter low byte";
  }
  st_.timers[timerCounter_].word = timerLo_ | (v << 8);
  timer_ = Timer::None;
  timerBytes_ = 0;
  return "timer counter high byte";
}

// The bytes of now are ready at nowMs, those of later after delayMs. now needs at least one byte,
// which WrongFirstByte may replace. ShortReply cuts from the end: a 129 with 2-byte words is 3
// bytes long, so a length of 1 leaves the code and the low byte, and 3 or more leaves nothing.
void Device::reply(uint8_t code, std::vector<uint8_t> now, std::vector<uint8_t> later, double nowMs,
                   double delayMs) {
  if (fault(FaultKind::NoReply, code) || (code == 134 && fault(FaultKind::NoVersionReply))) return;
  const size_t split = now.size();
  std::vector<uint8_t> all = std::move(now);
  all.insert(all.end(), later.begin(), later.end());
  if (auto f = fault(FaultKind::WrongFirstByte, code)) all[0] = valueOr(f, 0x55);
  if (auto f = fault(FaultKind::ShortReply, code)) {
    const size_t missing = f->length > 0 ? static_cast<size_t>(f->length) : 1;
    all.resize(all.size() > missing ? all.size() - missing : 0);
  }
  for (size_t i = 0; i < all.size(); ++i) emit(all[i], i < split ? nowMs : nowMs + delayMs);
}

// ---------------------------------------------------------------- scanning

// Bytes queued beyond which the host has stopped taking them.
constexpr size_t kQueuedBytesOfABlockedLine = 4096;

// The sample times kept per scan: an hour at the line's limit.
constexpr size_t kRecordTimesKept = 1 << 20;

// The clock halves with each step of the baud index, and a period lasts count + 1 ticks, so a
// count of 0 is still one tick. Above version 100, index 0 and count 487 give 488 / 4882.8125 s =
// 99.9 ms; index 2 makes that 399.8 ms.
double Device::intervalMs() const {
  const double clock = (st_.firmwareVersion > 100 ? 4882.8125 : 3906.25) / (1 << st_.baudIndex);
  return (st_.intervalCount + 1.0) / clock * 1000.0;
}

void Device::startScan(int type, uint8_t operand, double nowMs) {
  st_.scanType = type;
  st_.scanOperand = operand;
  st_.recordsSent = 0;
  st_.recordsSkipped = 0;
  recordTimesMs_.clear();
  scanStartMs_ = nowMs;
  scanTick_ = 0;
  scanHalted_ = false;
  setPhase(Phase::Scanning);
}

void Device::onTime(double nowMs) {
  if (inDialogue() && nowMs - lastHostMs_ > kDialogueTimeoutMs) {
    notes.push_back("dialogue timed out");
    framePos_ = 0;
    st_.deviceBaud = 300;
    setPhase(Phase::Asleep);
  }
  if (st_.phase != Phase::Scanning || scanHalted_) return;
  const double period = intervalMs();
  const auto dueBy = static_cast<uint64_t>(std::floor((nowMs - scanStartMs_) / period));
  // Far behind (a blocked line): the ticks missed are skipped in one step.
  if (dueBy > scanTick_ + 1000) {
    st_.recordsSkipped += dueBy - 1 - scanTick_;
    scanTick_ = dueBy - 1;
  }
  while (scanTick_ < dueBy && !hangUp_ && !scanHalted_) {
    ++scanTick_;
    // Worked out from the scan start for each tick, so late calls do not add up to a drift. The
    // record is sampled at its due time, not at the time of the call.
    const double dueMs = scanStartMs_ + scanTick_ * period;
    if (lineBusyAt(dueMs)) {
      ++st_.recordsSkipped;  // the previous record is still on the line
      continue;
    }
    emitRecord(dueMs);
  }
}

// The module's line, in its own time: busy at `dueMs` while the bytes queued
// before would still be going out then. A late wake-up of this process does
// not make the line busy; a line the host has stopped taking (more than a
// few records queued) does.
bool Device::lineBusyAt(double dueMs) const {
  if (out.empty()) return false;
  return lineFreeMs_ > dueMs || out.size() > kQueuedBytesOfABlockedLine;
}

double Device::nextTimerMs() const {
  double t = kNever;
  if (inDialogue()) t = lastHostMs_ + kDialogueTimeoutMs;
  if (st_.phase == Phase::Scanning && !scanHalted_ && !hangUp_)
    t = std::min(t, scanStartMs_ + (scanTick_ + 1) * intervalMs());
  if (std::isfinite(stopReadingUntil_)) t = std::min(t, stopReadingUntil_);
  return t;
}

// A type 2 record opens with two full-scale words, 0xFFFF at two bytes or 0xFFFFFF at three, and
// then lists the channels as type 1 does, by main channel and then sub-channel. Type 0 has just
// the polled channel.
std::vector<uint32_t> Device::recordWords(double atMs) const {
  std::vector<uint32_t> words;
  if (st_.scanType == 0) {
    words.push_back(countFor(st_.polledCode >> 4, st_.polledCode & 15, atMs));
    return words;
  }
  if (st_.scanType == 2) {
    const uint32_t fullScale = (1u << (st_.wordCnt * 8)) - 1;
    words = {fullScale, fullScale};
  }
  for (int m = 0; m < 6; ++m) {
    const int code = st_.chan[m], first = code >> 4, last = code & 15;
    if (code == 16 || first > last) continue;
    for (int s = first; s <= last; ++s) words.push_back(countFor(m, s, atMs));
  }
  return words;
}

// Low byte first: 0x1234 goes out as 34 12. The mode registers set wordCnt and with it the length
// of a record.
void Device::putWord(std::vector<uint8_t>& bytes, uint32_t w) const {
  for (int i = 0; i < st_.wordCnt; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

void Device::emitRecord(double dueMs) {
  if (fault(FaultKind::HangUp, -1, Naming::Unnamed)) {
    hangUp_ = true;
    return;
  }
  const std::vector<uint32_t> words = recordWords(dueMs);
  const bool framed = st_.scanType != 0;
  std::vector<uint8_t> bytes;
  if (framed) bytes.push_back(0xF0);
  for (uint32_t w : words) putWord(bytes, w);
  if (framed) {
    bytes.push_back(0x0F);
    if (auto f = fault(FaultKind::RecordBadStart)) bytes.front() = valueOr(f, 0x55);
    if (auto f = fault(FaultKind::RecordBadEnd)) bytes.back() = valueOr(f, 0x55);
  }
  st_.lastCounts = words;
  st_.lastCountsTimeMs = dueMs;
  ++st_.recordsSent;
  if (recordTimesMs_.size() < kRecordTimesKept) recordTimesMs_.push_back(dueMs);
  if (auto f = fault(FaultKind::Flood)) {
    const size_t n = f->length > 0 ? static_cast<size_t>(f->length) : 40000;
    // Bypasses emit, so the flood takes up no line time. bytes is not empty here, as type 0 holds
    // one word and the other types two marks, which keeps the modulo valid. With 6-byte records,
    // 40000 bytes are 6666 copies and 4 bytes more.
    for (size_t i = 0; i < n; ++i) out.push_back({bytes[i % bytes.size()], dueMs, 0.0, st_.deviceBaud});
    return;
  }
  if (fault(FaultKind::RecordCut)) {
    bytes.resize(bytes.size() / 2);
    // Stops the records but leaves the phase at Scanning, so a 138 from the host is still what
    // ends the scan.
    scanHalted_ = true;
  }
  emitAll(bytes, dueMs);
}

uint32_t Device::countFor(int mainChan, int subChan, double atMs) const {
  // The range test is needed because commands 130 and 131 take the main channel from a full
  // nibble, which can reach 15. Such a channel reads 0, as does any channel in standby.
  if (mainChan < 0 || mainChan > 7 || subChan < 0 || subChan > 15 || st_.standby) return 0;
  const double t = (atMs - signalSetMs_[mainChan][subChan]) / 1000.0;
  return countForVolts(signals_[mainChan][subChan].voltsAt(t), st_.gain, st_.wordCnt * 8, st_.bipolar);
}

DeviceState Device::snapshot() const {
  DeviceState s = st_;
  s.intervalSeconds = intervalMs() / 1000.0;
  return s;
}

}  // namespace qx40sim
