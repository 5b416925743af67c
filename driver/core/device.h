// The device record QX40 and the library's process-wide state.
//
// The library drives exactly one module per process: there are no handles
// or per-caller contexts, only this record and the flags and buffers below.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

struct QX40Record {
  int16_t comPort;        // zero-based port number: "COM" comPort + 1
  double scanInterval;    // seconds between scans
  int16_t numChannels;    // readings per multi-channel scan (ComputeChannelCount)
  int16_t tScan;          // scan type 0, 1 or 2
  int16_t chan[6];        // channel code per main channel; 16 = not scanned
  int16_t singleChan;     // single-channel scan code, main x16 + sub
  int16_t lastDigInp;     // last digital input byte read
  int16_t version;        // firmware version read at sign-on
  int16_t channel;        // polled main channel 0..7
  int16_t subChan;        // polled sub-channel 0..15
  int32_t rawCount;       // last raw conversion count
  double voltage;         // last conversion, millivolts
  int32_t digOutWord;     // digital output word (reported only)
  int16_t wordCnt;        // bytes per conversion word: 2 or 3
  int16_t biPolar;        // 1 bipolar, 0 unipolar
  int32_t errorType;      // cause of the last failed exchange or scan
  int16_t filter;         // filter selection 0, 1, 2
  int16_t gain;           // 1, 2, 4, ... 128
  float rate;             // conversion rate, Hz
  int16_t modeRegLo;      // mode registers, valid after a sign-on
  int16_t modeRegMid;
  int16_t modeRegHi;
  int16_t baud;           // index into baudTable
  int16_t sleepMode;
  int16_t standbyMode;
  int32_t auxWord;        // timer parameter for firmware above 100
  uint32_t average;       // on-device averaging count, a power of two
  uint32_t TXQUEUESIZE;
  uint32_t RXQUEUESIZE;
};

extern QX40Record QX40;

constexpr int kBaudCount = 6;
extern const int32_t baudTable[kBaudCount];
extern const char kLibraryVersion[];

// How far the library has got.
extern bool fConfigPending;
extern bool fDevSignedOn;

// Shared with the worker threads, so read and written atomically.
extern std::atomic<uint8_t> fScanRunning;
extern std::atomic<uint8_t> fScanDataThread_EXIT_NOW_FLAG;
// Cooperative form of the immediate stop: the scan data thread leaves at
// once, without any closing step, when this is raised.
extern std::atomic<uint8_t> fScanDataThread_ABORT_FLAG;
extern std::atomic<uint8_t> fBeepThreadRunning;
extern std::atomic<uint8_t> fStopBeepRequest;
extern std::atomic<uint8_t> fRunEndBeepEnabled;

extern platform::ThreadHandle hScanDataThread;
extern platform::ThreadHandle hScanEndBeepThread_HANDLE;

// Wake the scan data thread's waits (exit and abort requests) and the beep
// threads' waits (the run has ended, or they must end).
extern platform::WakeHandle hScanWake;
extern platform::WakeHandle hRunEndWake;

// Read by a live beep thread before each tone and pause.
extern std::atomic<uint32_t> uiBeepFrequency;
extern std::atomic<uint32_t> uiBeepDurationMs;
extern std::atomic<uint32_t> uiBeepIntervalSec;
extern std::atomic<uint32_t> uiBeepTotalSec;

extern uint32_t runLengthMode;
extern uint32_t uiLengthOfRunMs;
extern uint32_t uiLengthOfRunSec;

// Data logging options, read by the scan data thread for every record.
extern std::atomic<uint8_t> fLogToFile;
extern std::atomic<uint8_t> fLogToMemory;
extern std::atomic<uint8_t> fStopWhenMemoryFull;
extern std::atomic<uint8_t> fLimitLogFileSize;
extern std::atomic<uint32_t> uiLogFileSizeLimit;

constexpr int kPortSlots = 255;
extern platform::PortHandle portHandles[kPortSlots];
extern int32_t currentPortIndex;

constexpr size_t kTextBufferSize = 512;
extern char experimentDescription[kTextBufferSize];
extern char logFileComment[kTextBufferSize];

extern FILE* hScanLogFile;
extern FILE* hTraceLog;

extern bool fIniWriteEnabled;

extern int32_t replyTimeout;  // clock units

// The interval the caller chose through the interval exports, resolved
// against the limits of the setup at each sign-on: the minimal, the
// longest the module can count, or `chosenScanInterval` while it lies
// within the limits.
enum class IntervalChoice : uint8_t { Minimal, Maximal, User };
extern IntervalChoice intervalChoice;
extern double chosenScanInterval;

extern int16_t savedChannel;
extern int16_t savedSubChan;

constexpr size_t kScanRxBufferSize = 8648;
extern uint8_t scanRxBuffer[kScanRxBufferSize];
extern int32_t scanRxLen;

extern uint8_t bNumPointsPerScan;
extern uint32_t uiNumScansAllowedInSerialBuff_MAX;

// The working line rate in baud; 300, the sign-on's own rate, for an index
// outside the table (the sign-on refuses such an index).
int32_t WorkingBaudRate();

bool EnsureSetupLoaded();
bool LoadDefaultSetup();
void ComputeChannelCount();
// Gains and averaging counts are powers of two: 1, 2, 4, ... up to `largest`.
bool IsPowerOfTwoUpTo(uint32_t value, uint32_t largest);
// Process attach: every port slot closed, the two texts, the wakes.
void InitProcessState();
