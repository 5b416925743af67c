// The device record QX40 and the state every layer reads.
//
// The library drives exactly one module per process: there are no handles
// or per-caller contexts, only this record and the flags below; each folder
// keeps the rest of its own state.
#pragma once

#include <cstdint>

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

extern int32_t replyTimeout;  // clock units

// The interval the caller chose through the interval exports, resolved
// against the limits of the setup at each sign-on: the minimal, the
// longest the module can count, or `chosenScanInterval` while it lies
// within the limits.
enum class IntervalChoice : uint8_t { Minimal, Maximal, User };
extern IntervalChoice intervalChoice;
extern double chosenScanInterval;

// The working line rate in baud; 300, the sign-on's own rate, for an index
// outside the table (the sign-on refuses such an index).
int32_t WorkingBaudRate();

bool EnsureSetupLoaded();
bool LoadDefaultSetup();
void ComputeChannelCount();
// Gains and averaging counts are powers of two: 1, 2, 4, ... up to `largest`.
bool IsPowerOfTwoUpTo(uint32_t value, uint32_t largest);
// Process attach: the record names the first port.
void InitDeviceState();
