// A scan's own setup: what its records are decoded and timed with, taken
// from the module's record when it starts. Setters during the scan change the live setup in `QX40`
// for the next sign-on or scan start; the running scan, its rows and the
// scans taken out of the ring keep the meaning the module scanned with.
#pragma once

#include <cstdint>

struct ScanSetup {
  int16_t tScan;
  int16_t wordCnt;
  int16_t biPolar;
  int16_t numChannels;
  int16_t chan[6];
  int16_t channel;  // the input of a single-channel scan
  int16_t subChan;
  double appliedInterval;  // (N + 1) / F: the module's interval
  double minimalInterval;  // of the setup the scan started with
  int32_t recordTimeOut;   // clock units a record may take
};

// Written by the caller's thread before the scan data thread starts, and
// not again while it runs.
extern ScanSetup scanSetup;

// Takes the copy from what the module runs (its record), the scan type and
// the polled channel from the caller's setup.
void CaptureScanSetup();
// Bytes of one record of this scan.
uint32_t ScanRecordLength();
// A stored raw count of this scan in millivolts.
double DecodeScanCount(int32_t rawCount);
