// Every fault the simulated module can commit, crossed with every operation
// of the library it can meet. Each cell gives the result byte, errorType, the
// signed-on state afterwards where it is defined, and the time the device's
// own time-outs allow; afterwards no worker thread is left, every scan log
// has its summary, the trace log closes whole, and once the fault is gone
// (or, for a line that hung up, a new module is on it) a sign-on succeeds.
//
// Left out, because the fault never occurs in the operation:
// - NoReply, WrongFirstByte and ShortReply with commands that are not
//   answered (select channel 1, digital output 2, averaging 4, timer data 7):
//   SendDigout and SetPolledModeChan meet them nowhere.
// - The record faults (RecordBadStart, RecordBadEnd, RecordCut, Flood, an
//   unnamed HangUp) outside a running scan: the module commits them at scan
//   records only. RecordBadStart and RecordBadEnd with scan type 0: its
//   records have no start or end byte.
// - StopReading before the end command: while a scan runs the host sends no
//   frame ahead of 138, so nothing can make the module stop reading before
//   it; the end command unread is the cell NoReply on 138.
// - The dialogue faults (wake-up, baud change, mode echo, version) are met
//   by the one sign-on every operation shares; they are crossed with
//   EX_InitDev in full, and each other operation that signs on by itself
//   meets one dialogue fault that fails the sign-on and one that costs it an
//   attempt, which is where those operations differ.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/beeper.h"
#include "core/device.h"
#include "diagnostics/trace_log.h"
#include "link/commands.h"
#include "qx40link.h"
#include "scan_fixture.h"

using namespace std::chrono_literals;
using qx40sim::FaultKind;
using qx40sim::FaultSpec;
using qx40sim::faultOf;

namespace {

// The device's time-outs, in seconds, with the default setup.
constexpr double kSignOn = 3.0;       // a sign-on that succeeds: two silent seconds, pauses, frames
constexpr double kAttempt = 3.0;      // one sign-on attempt up to its version read
constexpr double kWakeUpFails = 5.5;  // ten wake-up cycles of ten ticks
constexpr double kReply = 4.033;      // replyTimeout
constexpr double kSignOnReply = 1.0;  // a reply within the sign-on
constexpr double kWrite = 3.0;        // a byte that cannot be written
constexpr double kPause = 0.5;        // before a conversion
constexpr double kRecord = 2.1;       // the record time-out: scan interval + 2 s
constexpr double kSlowAbove = 14.0;   // cells that may take longer carry "slow"

constexpr int32_t kUnchanged = 77;  // errorType set before the operation

enum class Op {
  InitDev,
  SendDigout,
  GetDigin,
  GetOneConversion,
  SetPolledModeChan,
  SystemCalibration,
  FullScaleCalibration,
  OffsetCalibration,
  StartScan,
  RunningScan,  // a scan started, run into the fault; the result is EX_EndScan's after it
  EndScan,
  EndScanAgain,  // a scan ended with EX_EndScan; the fault meets a second EX_EndScan
  Standby,
  Sleep,
};

const char* OpName(Op op) {
  switch (op) {
    case Op::InitDev: return "InitDev";
    case Op::SendDigout: return "SendDigout";
    case Op::GetDigin: return "GetDigin";
    case Op::GetOneConversion: return "GetOneConversion";
    case Op::SetPolledModeChan: return "SetPolledModeChan";
    case Op::SystemCalibration: return "SystemCalibration";
    case Op::FullScaleCalibration: return "FullScaleCalibration";
    case Op::OffsetCalibration: return "OffsetCalibration";
    case Op::StartScan: return "StartScan";
    case Op::RunningScan: return "RunningScan";
    case Op::EndScan: return "EndScan";
    case Op::EndScanAgain: return "EndScanAgain";
    case Op::Standby: return "Standby";
    case Op::Sleep: return "Sleep";
  }
  return "?";
}

enum class SignedOn { Undefined, Set, Clear };

struct Cell {
  Op op;
  FaultSpec fault;
  bool signedOnFirst;  // the operation starts signed on
  int tScan;
  uint8_t result;
  int32_t errorType;  // kUnchanged or the value
  SignedOn signedOn;
  double deadline;  // seconds, from the time-outs above
  int scanLogs = 0;             // scan logs the cell leaves (each with its summary)
  bool lineGone = false;        // the module hung up: a new one is plugged in afterwards
  bool stopAfterDigout = false; // StopReading triggered by a digital output first
  uint8_t gain = 1;
};

constexpr int kAlways = qx40sim::kForever;

std::vector<Cell> Cells() {
  using K = FaultKind;
  std::vector<Cell> c;
  // Sign-on dialogue, once (the next attempt succeeds) and for good.
  struct Dialogue {
    K kind;
    uint8_t onceResult;
    double once;
    uint8_t alwaysResult;
    double always;
  };
  const Dialogue dialogue[] = {
      {K::NoWakeReply, 1, kSignOn + 0.6, 0, kWakeUpFails},
      {K::ByteAfterWakeReply, 1, 2 * kSignOn, 0, 4 * 0.5},
      {K::AnswerBaudChange, 1, 2 * kSignOn, 0, 4 * (0.3 + kSignOnReply)},
      {K::NoBaudEcho, 0, 0.4 + 3 * kSignOnReply, 0, 0.4 + 3 * kSignOnReply},
      {K::WrongBaudEcho, 1, 2 * kSignOn, 0, 4 * kAttempt},
      {K::NoModeEcho, 1, 2 * kSignOn + kSignOnReply, 0, 4 * (kAttempt + kSignOnReply)},
      {K::WrongModeEcho, 1, 2 * kSignOn, 0, 4 * kAttempt},
      {K::ModeEchoExtraBits, 1, kSignOn, 1, kSignOn},
      {K::NoVersionReply, 1, 2 * kSignOn + kReply, 0, 4 * (kAttempt + kReply)},
  };
  for (const Dialogue& d : dialogue) {
    c.push_back({Op::InitDev, faultOf(d.kind), false, 1, d.onceResult, kUnchanged,
                 d.onceResult ? SignedOn::Set : SignedOn::Clear, d.once});
    c.push_back({Op::InitDev, faultOf(d.kind, -1, kAlways), false, 1, d.alwaysResult, kUnchanged,
                 d.alwaysResult ? SignedOn::Set : SignedOn::Clear, d.always});
  }
  // After the sign-on EX_InitDev does not look at its calibration and
  // version read.
  c.push_back({Op::InitDev, faultOf(K::NoReply, 130), false, 1, 1, kUnchanged, SignedOn::Set, kSignOn + 2.0});
  c.push_back({Op::InitDev, faultOf(K::NoReply, 134, 1, 1), false, 1, 1, kUnchanged, SignedOn::Set, kSignOn + kReply});
  c.push_back({Op::InitDev, faultOf(K::HangUp, 134), false, 1, 0, kUnchanged, SignedOn::Clear, kAttempt + kReply, 0, true});
  // The module stops reading after the first setup frame: no mode echo,
  // and the next attempt's wake-up goes unheard.
  c.push_back({Op::InitDev, faultOf(K::StopReading), false, 1, 0, kUnchanged, SignedOn::Clear,
               kAttempt + kSignOnReply + kWakeUpFails});

  // The other operations that sign on by themselves: a sign-on that fails,
  // and one that needs a second attempt. The calibrations and the scan
  // start sign on without marking the library signed on.
  const Op signingOn[] = {Op::SendDigout,        Op::GetDigin,          Op::GetOneConversion,
                          Op::SetPolledModeChan, Op::SystemCalibration, Op::FullScaleCalibration,
                          Op::OffsetCalibration, Op::StartScan};
  for (Op op : signingOn) {
    const bool marks = op == Op::SendDigout || op == Op::GetDigin || op == Op::GetOneConversion ||
                       op == Op::SetPolledModeChan;
    const double after = op == Op::GetOneConversion ? kPause + 0.5 : op == Op::StartScan ? 2.0 : 1.0;
    c.push_back({op, faultOf(K::NoBaudEcho, -1, kAlways), false, 1, 0, kUnchanged, SignedOn::Clear,
                 0.4 + 3 * kSignOnReply});
    c.push_back({op, faultOf(K::WrongModeEcho), false, 1, 1, kUnchanged, marks ? SignedOn::Set : SignedOn::Clear,
                 2 * kSignOn + after, op == Op::StartScan ? 1 : 0});
  }

  // Polled operations, signed on. A failed exchange costs a new sign-on and
  // one repetition.
  c.push_back({Op::SendDigout, faultOf(K::StopReading, 2), true, 1, 1, kUnchanged, SignedOn::Set, 1.0});
  c.push_back({Op::SendDigout, faultOf(K::HangUp, 2), true, 1, 1, kUnchanged, SignedOn::Set, 1.0, 0, true});
  c.push_back({Op::GetDigin, faultOf(K::NoReply, 128), true, 1, 1, kUnchanged, SignedOn::Set, kReply + kSignOn + 1});
  c.push_back({Op::GetDigin, faultOf(K::NoReply, 128, kAlways), true, 1, 0, kUnchanged, SignedOn::Clear,
               2 * kReply + kSignOn + 1});
  c.push_back({Op::GetDigin, faultOf(K::WrongFirstByte, 128, kAlways), true, 1, 0, kUnchanged, SignedOn::Clear,
               kSignOn + 1});
  c.push_back({Op::GetDigin, faultOf(K::ShortReply, 128, kAlways), true, 1, 0, kUnchanged, SignedOn::Clear,
               2 * kReply + kSignOn + 1});
  // The new sign-on finds no port: the signed-on state stays as it was.
  c.push_back({Op::GetDigin, faultOf(K::HangUp, 128), true, 1, 0, kUnchanged, SignedOn::Set, kReply + 1, 0, true});
  // The module stopped reading before the request: no reply, and the new
  // sign-on's wake-up goes unheard.
  c.push_back({Op::GetDigin, faultOf(K::StopReading, 2), true, 1, 0, kUnchanged, SignedOn::Set,
               kReply + kWakeUpFails + 1, 0, false, true});
  // No echo came: the conversion data are missing (1), also when the
  // repetition succeeds; never a byte an earlier exchange left.
  c.push_back({Op::GetOneConversion, faultOf(K::NoReply, 129), true, 1, 1, 1, SignedOn::Set,
               kPause + kReply + kSignOn + 1});
  c.push_back({Op::GetOneConversion, faultOf(K::NoReply, 129, kAlways), true, 1, 0, 1, SignedOn::Clear,
               kPause + 2 * kReply + kSignOn + 1});
  c.push_back({Op::GetOneConversion, faultOf(K::WrongFirstByte, 129, kAlways), true, 1, 0, 0x55, SignedOn::Clear,
               kPause + kSignOn + 1});
  c.push_back({Op::GetOneConversion, faultOf(K::ShortReply, 129, kAlways), true, 1, 0, 1, SignedOn::Clear,
               kPause + 2 * kReply + kSignOn + 1});
  // Gone after the channel selection: the conversion request cannot be
  // written, the new sign-on finds no port.
  c.push_back({Op::GetOneConversion, faultOf(K::HangUp, 1), true, 1, 0, kUnchanged, SignedOn::Clear,
               kPause + kWrite + 1, 0, true});
  c.push_back({Op::GetOneConversion, faultOf(K::HangUp, 129), true, 1, 0, 1, SignedOn::Clear,
               kPause + kReply + 1, 0, true});
  c.push_back({Op::GetOneConversion, faultOf(K::StopReading, 2), true, 1, 0, 1, SignedOn::Clear,
               kPause + kReply + kWakeUpFails + 1, 0, false, true});
  // A selection has no reply: a module that no longer listens goes unnoticed.
  c.push_back({Op::SetPolledModeChan, faultOf(K::HangUp, 1), true, 1, 1, kUnchanged, SignedOn::Set, 1.0, 0, true});
  c.push_back({Op::SetPolledModeChan, faultOf(K::StopReading, 2), true, 1, 1, kUnchanged, SignedOn::Set, 1.0, 0, false,
               true});

  // Calibrations, signed on: no retry of the calibration itself. The system
  // calibration judges its replies by their length only.
  struct Calibration {
    Op op;
    int code;  // the command that decides
    double timeout;
  };
  const Calibration calibrations[] = {{Op::SystemCalibration, 131, 2.0},
                                      {Op::FullScaleCalibration, 131, 2 * kReply},
                                      {Op::OffsetCalibration, 130, 2 * kReply}};
  for (const Calibration& k : calibrations) {
    const bool system = k.op == Op::SystemCalibration;
    c.push_back({k.op, faultOf(K::NoReply, k.code), true, 1, 0, kUnchanged, SignedOn::Set, k.timeout + 1});
    c.push_back({k.op, faultOf(K::WrongFirstByte, k.code), true, 1, static_cast<uint8_t>(system ? 1 : 0), kUnchanged,
                 SignedOn::Set, 1.5});
    c.push_back({k.op, faultOf(K::ShortReply, k.code), true, 1, 0, kUnchanged, SignedOn::Set, k.timeout + 1});
    c.push_back({k.op, faultOf(K::HangUp, k.code), true, 1, 0, kUnchanged, SignedOn::Set, k.timeout + 1, 0, true});
    c.push_back({k.op, faultOf(K::StopReading, 2), true, 1, 0, kUnchanged, SignedOn::Set, k.timeout + 1, 0, false, true});
  }
  c.push_back({Op::SystemCalibration, faultOf(K::NoReply, 130), true, 1, 0, kUnchanged, SignedOn::Set, 2.0 + 1});
  // At a gain above 1 the calibration reprograms the mode registers twice.
  // A missing 132 fails it, although the mode register write before left a
  // 132 in the reply byte.
  Cell gain8{Op::SystemCalibration, faultOf(K::NoReply, 132), true, 1, 0, kUnchanged, SignedOn::Set, kReply + 1};
  gain8.gain = 8;
  c.push_back(gain8);
  gain8.result = 0;
  gain8.fault = faultOf(K::WrongFirstByte, 132);
  gain8.deadline = 2.0;
  c.push_back(gain8);
  gain8.deadline = kReply + 1;
  gain8.fault = faultOf(K::NoModeEcho);
  c.push_back(gain8);
  gain8.fault = faultOf(K::WrongModeEcho, -1, 1, 1);  // the second write, back at gain 8
  c.push_back(gain8);
  gain8.fault = faultOf(K::ModeEchoExtraBits, -1, kAlways);
  gain8.result = 1;
  gain8.deadline = 2.0;
  c.push_back(gain8);

  // Scan start, signed on. A start whose command goes unanswered leaves a
  // scan log with its header and a summary of no records.
  const double prepare = 1.5;  // calibration, averaging, log, thread
  c.push_back({Op::StartScan, faultOf(K::NoReply, 130), true, 1, 0, kUnchanged, SignedOn::Set, 2.0 + 1});
  c.push_back({Op::StartScan, faultOf(K::WrongFirstByte, 130), true, 1, 1, kUnchanged, SignedOn::Set, prepare, 1});
  c.push_back({Op::StartScan, faultOf(K::ShortReply, 131), true, 1, 0, kUnchanged, SignedOn::Set, 2.0 + 1});
  c.push_back({Op::StartScan, faultOf(K::NoReply, 137), true, 1, 0, kUnchanged, SignedOn::Set, prepare + kReply, 1});
  c.push_back({Op::StartScan, faultOf(K::WrongFirstByte, 137), true, 1, 0, kUnchanged, SignedOn::Set, prepare, 1});
  c.push_back({Op::StartScan, faultOf(K::ShortReply, 137), true, 1, 0, kUnchanged, SignedOn::Set, prepare + kReply, 1});
  c.push_back({Op::StartScan, faultOf(K::HangUp, 137), true, 1, 0, kUnchanged, SignedOn::Set, prepare + kReply, 1, true});
  // The module stopped reading before the start (a trigger inside the start
  // could arrive in one read with the start command and be served with it).
  c.push_back({Op::StartScan, faultOf(K::StopReading, 2), true, 1, 0, kUnchanged, SignedOn::Set, 2.0 + 1, 0, false, true});
  // A single-channel scan waits 1074 ms (filter 2) before its command.
  c.push_back({Op::StartScan, faultOf(K::NoReply, 139), true, 0, 0, kUnchanged, SignedOn::Set, prepare + 1.1 + kReply, 1});
  c.push_back({Op::StartScan, faultOf(K::NoReply, 140), true, 2, 0, kUnchanged, SignedOn::Set, prepare + kReply, 1});

  // A running scan of each type meets the record faults after two good
  // records. The result is EX_EndScan's once the scan data thread has
  // ended; a cut record or a hung-up line cost the record time-out and a
  // new sign-on from the scan data thread.
  for (int t : {0, 1, 2}) {
    const double run = kSignOn + 2.0;  // start, two records, the end command
    if (t != 0) {
      c.push_back({Op::RunningScan, faultOf(K::RecordBadStart, -1, 1, 2), true, t, 1, 1, SignedOn::Set, run, 1});
      c.push_back({Op::RunningScan, faultOf(K::RecordBadEnd, -1, 1, 2), true, t, 1, kUnchanged, SignedOn::Set, run, 1});
    }
    c.push_back({Op::RunningScan, faultOf(K::RecordCut, -1, 1, 2), true, t, 1, 2, SignedOn::Set,
                 run + kRecord + 0.2 + kSignOn, 1});
    // 1000 bytes at once: more than the receive queue of 64 bytes (set for
    // these cells) tolerates, less than the line holds. Its copies of a
    // record end in a cut one, except for scan type 1's five-byte records:
    // the end drains no whole records then, and is no acknowledgement.
    const bool wholeCopies = t == 1;
    c.push_back({Op::RunningScan, faultOf(K::Flood, -1, 1, 2, -1, 1000), true, t, static_cast<uint8_t>(wholeCopies ? 1 : 0), 3,
                 wholeCopies ? SignedOn::Set : SignedOn::Clear, run, 1});
    // A failed end leaves the library not signed on.
    c.push_back({Op::RunningScan, faultOf(K::HangUp, -1, 1, 2), true, t, 0, 2, SignedOn::Clear,
                 run + kRecord + 0.2 + kWrite, 1, true});
  }

  // Scan end, signed on and scanning. Without the echo of the end command
  // the end waits for it up to the reply time-out; a failed end leaves the
  // library not signed on, so that the next call signs on afresh.
  const double end = 1.0 + kReply;
  c.push_back({Op::EndScan, faultOf(K::NoReply, 138), true, 1, 0, kUnchanged, SignedOn::Clear, end, 1});
  c.push_back({Op::EndScan, faultOf(K::WrongFirstByte, 138), true, 1, 0, kUnchanged, SignedOn::Clear, end, 1});
  c.push_back({Op::EndScan, faultOf(K::ShortReply, 138), true, 1, 0, kUnchanged, SignedOn::Clear, end, 1});
  c.push_back({Op::EndScan, faultOf(K::HangUp, 138), true, 1, 0, kUnchanged, SignedOn::Clear, end, 1, true});
  // The first end's echo is no answer to the second.
  c.push_back({Op::EndScanAgain, faultOf(K::NoReply, 138), true, 1, 0, kUnchanged, SignedOn::Clear, end, 1});

  // Standby and sleep, signed on: true whatever the module answers, and the
  // library is no longer signed on.
  c.push_back({Op::Standby, faultOf(K::NoReply, 132), true, 1, 1, kUnchanged, SignedOn::Clear, kReply + 1});
  c.push_back({Op::Standby, faultOf(K::WrongFirstByte, 132), true, 1, 1, kUnchanged, SignedOn::Clear, 1.0});
  c.push_back({Op::Standby, faultOf(K::NoModeEcho), true, 1, 1, kUnchanged, SignedOn::Clear, kReply + 1});
  c.push_back({Op::Standby, faultOf(K::WrongModeEcho), true, 1, 1, kUnchanged, SignedOn::Clear, 1.0});
  c.push_back({Op::Standby, faultOf(K::HangUp, 132), true, 1, 1, kUnchanged, SignedOn::Clear, kReply + 1, 0, true});
  c.push_back({Op::Standby, faultOf(K::StopReading, 2), true, 1, 1, kUnchanged, SignedOn::Clear, kReply + 1, 0, false,
               true});
  c.push_back({Op::Sleep, faultOf(K::NoReply, 136), true, 1, 1, kUnchanged, SignedOn::Clear, 1.0});
  c.push_back({Op::Sleep, faultOf(K::WrongFirstByte, 136), true, 1, 1, kUnchanged, SignedOn::Clear, 1.0});
  c.push_back({Op::Sleep, faultOf(K::HangUp, 136), true, 1, 1, kUnchanged, SignedOn::Clear, 1.0, 0, true});
  c.push_back({Op::Sleep, faultOf(K::StopReading, 2), true, 1, 1, kUnchanged, SignedOn::Clear, 1.0, 0, false, true});
  return c;
}

std::string CellName(const Cell& c, size_t index) {
  char name[160];
  std::snprintf(name, sizeof name, "c%03zu_%s_t%d_%s%s%s", index, OpName(c.op), c.tScan,
                qx40sim::faultKindName(c.fault.kind),
                c.fault.code >= 0 ? ("_" + std::to_string(c.fault.code)).c_str() : "",
                c.fault.count == kAlways ? "_always" : "");
  std::string s = name;
  for (char& ch : s)
    if (ch == '-') ch = '_';
  if (c.deadline > kSlowAbove) s += "_slow";
  return s;
}

class FaultMatrix : public ScanTest, public ::testing::WithParamInterface<Cell> {
 protected:
  uint8_t Run(const Cell& c) {
    switch (c.op) {
      case Op::InitDev: return EX_InitDev();
      case Op::SendDigout: return EX_SendDigout(0x3C);
      case Op::GetDigin: {
        uint8_t input = 0xEE;
        const uint8_t r = EX_GetDigin(&input);
        EXPECT_EQ(input, r ? 0x5A : 0xEE) << "the input byte is stored on success only";
        return r;
      }
      case Op::GetOneConversion: {
        double millivolts = 12345.0;
        const uint8_t r = EX_GetOneConversion(&millivolts);
        if (r) {
          EXPECT_DOUBLE_EQ(millivolts, ExpectedMillivolts(static_cast<uint32_t>(QX40.rawCount), 3, true));
        } else {
          EXPECT_EQ(millivolts, 12345.0) << "nothing stored on failure";
        }
        return r;
      }
      case Op::SetPolledModeChan: {
        const uint8_t r = EX_SetPolledModeChan(3, 4);
        uint8_t channel = 9, sub = 9;
        EXPECT_EQ(EX_GetPolledModeChan(&channel, &sub), 1);
        EXPECT_EQ(channel, r ? 3 : 0);
        EXPECT_EQ(sub, r ? 4 : 0);
        return r;
      }
      case Op::SystemCalibration: return EX_SystemCalibration();
      case Op::FullScaleCalibration: return EX_FullScaleCalibration();
      case Op::OffsetCalibration: return EX_OffsetCalibration();
      case Op::StartScan: return EX_StartScan();
      case Op::RunningScan: {
        EXPECT_EQ(EX_StartScan(), 1);
        EXPECT_TRUE(WaitForThreadEnd(static_cast<int>(c.deadline * 2 + 10))) << "the scan ends by itself";
        EXPECT_EQ(EX_CheckRun(), 0);
        return EX_EndScan();
      }
      case Op::EndScan:
      case Op::EndScanAgain: return EX_EndScan();
      case Op::Standby: return EX_Standby(1);
      case Op::Sleep: return EX_Sleep(1);
    }
    ADD_FAILURE() << "no such operation";
    return 2;
  }
};

TEST_P(FaultMatrix, ResultErrorTypeDeadlineAndCleanState) {
  const Cell& c = GetParam();
  const size_t threadsBefore = ThreadsOfThisProcess();
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  // A beeper for every scan: its thread must end too.
  ASSERT_EQ(EX_SetRunEndBeepOptions(1, 440, 10, 1, 1), 1);
  ASSERT_TRUE(EnsureSetupLoaded());
  ASSERT_EQ(EX_SetScanType(static_cast<uint8_t>(c.tScan)), 1);
  ASSERT_EQ(EX_SetGain(c.gain), 1);
  if (c.signedOnFirst) {
    ASSERT_EQ(EX_InitDev(), 1);
  }
  if (c.fault.kind == FaultKind::Flood) QX40.RXQUEUESIZE = 64;
  if (c.op == Op::EndScan || c.op == Op::EndScanAgain) {
    ASSERT_EQ(EX_StartScan(), 1);
    ASSERT_TRUE(WaitForRecords(2));
  }
  if (c.op == Op::EndScanAgain) {
    ASSERT_EQ(EX_EndScan(), 1);
  }
  QX40.errorType = kUnchanged;
  // Frames without a reply may still be on their way: the fault must not
  // meet them.
  WaitUntilTaken();
  sim_->injectFault(c.fault);
  if (c.stopAfterDigout) {
    ASSERT_EQ(EX_SendDigout(1), 1);
    WaitUntilTaken();
  }

  const auto began = std::chrono::steady_clock::now();
  const uint8_t result = Run(c);
  const double took = Seconds(std::chrono::steady_clock::now() - began);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(QX40.errorType, c.errorType);
  if (c.signedOn != SignedOn::Undefined) {
    EXPECT_EQ(fDevSignedOn, c.signedOn == SignedOn::Set);
  }
  EXPECT_LE(took, 1.5 * c.deadline + 2.0) << "allowed by the time-outs: " << c.deadline << " s";

  // What the operation left running ends; then no worker thread is left.
  if (c.lineGone) PlugInANewModule();
  sim_->clearFaults();
  // A start that failed still runs its scan data thread up to its first
  // poll; only a start that succeeded leaves a scan to end.
  if (c.op == Op::StartScan && result == 1) {
    EXPECT_EQ(EX_CheckRun(), c.signedOn == SignedOn::Set ? 1 : 0);
    EXPECT_EQ(EX_EndScan(), 1) << "the scan the cell started ends";
  }
  EXPECT_TRUE(WaitForThreadEnd(10));
  const auto settle = std::chrono::steady_clock::now() + 15s;
  while (ThreadsOfThisProcess() > threadsBefore && std::chrono::steady_clock::now() < settle)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore) << "a worker thread is left";
  EXPECT_EQ(fBeepThreadRunning.load(), 0);

  // Every scan log is complete: header, rows, one summary at its end.
  size_t logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ScanLog_", 0) != 0) continue;
    ++logs;
    const std::string log = ReadWholeFile(name);
    EXPECT_EQ(log.rfind("Time / s   \t", 0), 0u) << name;
    EXPECT_EQ(Count(log, "\nMinimal System Interval:\t"), 1u) << name << "\n" << log;
    const std::string last = "Experiment Description:  \tnone\n";
    EXPECT_TRUE(log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0)
        << name << "\n" << log;
  }
  EXPECT_EQ(logs, static_cast<size_t>(c.scanLogs));

  // The trace log closes with every scan's closing lines in it.
  ASSERT_EQ(EX_DoScanDebug(0), 1);
  EXPECT_EQ(hTraceLog, nullptr);
  const std::string trace = ReadWholeFile("ScanOut.txt");
  EXPECT_EQ(trace.rfind("This log file created:  ", 0), 0u);
  const size_t started = Count(trace, "ThreadFunc_GetScanData()-> THREAD STARTED\n");
  EXPECT_EQ(Count(trace, "ThreadFunc_GetScanData()-> size: "), started) << trace;
  if (started > 0) {
    EXPECT_EQ(trace.substr(trace.size() - 3), "\n\n\n");
  }

  // The fault gone, the module signs on and answers.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(EX_InitDev(), 1);
  EXPECT_LE(Seconds(std::chrono::steady_clock::now() - again), 1.5 * kSignOn + 2.0);
  uint8_t input = 0;
  EXPECT_EQ(EX_GetDigin(&input), 1);
  EXPECT_EQ(input, 0x5A);
}

const std::vector<Cell> kCells = Cells();

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell>& info) { return CellName(info.param, info.index); });

// The sleep request's answer is judged by what its own drain took. A module
// asleep already wakes at the request's zero operand; one that does not
// answers nothing, though the reply byte still holds the first request's
// 128. The export reports 1 either way.
using SleepAnswer = ScanTest;

TEST_F(SleepAnswer, ASleepingModuleThatDoesNotWakeGivesNoAnswer) {
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_TRUE(SendSleep());
  ASSERT_TRUE(sim_->state().asleep);
  sim_->injectFault(faultOf(FaultKind::NoWakeReply, -1, kAlways));
  EXPECT_FALSE(SendSleep());
  EXPECT_EQ(EX_Sleep(1), 1);
}

// An immediate stop (EX_SetRate) while the scan data thread signs on again
// after a record time-out. The module is cut off after two records and
// leaves every wake-up zero unanswered, so it stays in its scan and
// answers the end command.
class StopDuringResignOn : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    ASSERT_EQ(EX_InitDev(), 1);
    QX40.errorType = kUnchanged;
    WaitUntilTaken();
    start_ = sim_->mark();
    openings_ = sim_->hostLine().openings;
    sim_->injectFault(faultOf(FaultKind::RecordCut, -1, 1, 2));
    sim_->injectFault(faultOf(FaultKind::NoWakeReply, -1, kAlways));
  }

  // A wake-up zero at 300 baud since the scan's start: the thread's
  // sign-on has begun.
  bool WakeUpBegun() const {
    for (const qx40sim::Event& e : sim_->since(start_))
      if (e.dir == qx40sim::Direction::Host && e.byte == 0 && e.hostBaud == 300) return true;
    return false;
  }

  // After the stop: the port open at the working rate, the end command
  // sent and answered.
  void ExpectTheEndCommandAnswered(uint8_t (*end)()) {
    const qx40sim::LineSettings line = sim_->hostLine();
    EXPECT_GE(line.hostOpen, 1) << "the port is open";
    EXPECT_EQ(line.baud, 9600);
    sim_->clearFaults();
    const size_t before = sim_->mark();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(end(), 1);
    EXPECT_LE(Seconds(std::chrono::steady_clock::now() - began), 1.0 + kReply);
    EXPECT_GE(FindFrame(FramesSince(before), {138, 0, 138}), 0) << "the end command went out";
  }

  size_t start_ = 0;
  uint64_t openings_ = 0;
};

TEST_F(StopDuringResignOn, InTheWakeUpLeavesThePortAtTheWorkingRateAndTheLibraryNotSignedOn) {
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitUntil([&] { return WakeUpBegun(); }, 20));
  ASSERT_EQ(EX_SetRate(60), 1);
  EXPECT_EQ(QX40.errorType, 2);
  EXPECT_FALSE(fDevSignedOn) << "the module was left in the dialogue";
  EXPECT_EQ(EX_Stop(), 0) << "not signed on: nothing is sent";
  ExpectTheEndCommandAnswered(EX_EndScan);
}

TEST_F(StopDuringResignOn, InThePauseBeforeItChangesNothing) {
  ASSERT_EQ(EX_StartScan(), 1);
  // The cut record's half comes one interval after the last whole record,
  // which set the thread's silence deadline: the record time-out is found
  // up to one poll (50 ms) past it, then 200 ms pass before the sign-on.
  ASSERT_TRUE(WaitUntil([&] { return sim_->state().recordsSent >= 3; }, 20));
  const auto cut = std::chrono::steady_clock::now();
  const auto recordTimeOut = std::chrono::milliseconds(static_cast<int>((QX40.scanInterval + 2) * 1000));
  const auto lastWhole = cut - std::chrono::microseconds(static_cast<int64_t>(QX40.scanInterval * 1e6));
  std::this_thread::sleep_until(lastWhole + recordTimeOut + 125ms);
  ASSERT_EQ(EX_SetRate(60), 1);
  if (QX40.errorType != 2 || WakeUpBegun())
    GTEST_SKIP() << "the stop missed the pause (errorType " << QX40.errorType << ")";
  EXPECT_EQ(sim_->hostLine().openings, openings_) << "the port was not reopened";
  EXPECT_TRUE(fDevSignedOn);
  ExpectTheEndCommandAnswered(EX_Stop);
}


}  // namespace
