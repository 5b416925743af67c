// Run length: the scan data thread ends itself when its run is over.
#pragma once

#include <cstdint>

extern uint32_t runLengthMode;
extern uint32_t uiLengthOfRunMs;
extern uint32_t uiLengthOfRunSec;

struct RunLength {
  bool fUseLimitedTimeRun_LOCAL = false;
  // Clock units; 0 when unlimited. 64 bits: the clock plus any 32-bit
  // length (or a seconds length times 100) never wraps.
  int64_t uiLimitedTimeRunTimeout = 0;
  int segmentsLeft = 0;
  bool inSeconds = false;  // mode 3: ten periods of the seconds length
};

// The run length of the next scans; 0 is unlimited.
void SetRunLengthMs(uint32_t length);
void SetRunLengthSec(uint32_t length);

// At the scan data thread's start, with its trace lines.
void SetUpRunLength(RunLength* run);
// First step of every poll: true when the run is over.
bool RunIsOver(RunLength* run);
