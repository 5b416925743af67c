// The scan log "ScanLog_<n>.txt": header, one row per record, summary.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

constexpr size_t kTextBufferSize = 512;
extern char experimentDescription[kTextBufferSize];
extern char logFileComment[kTextBufferSize];

extern FILE* hScanLogFile;

// The scan log the running scan opened at its own start; a log left open by
// an earlier scan is never written again.
extern bool fScanLogOfThisScan;

std::string NextScanLogName();
bool OpenScanLog();
void WriteScanLogSummary(const std::string& started, double recordCount);
void CloseScanLog();
// Whether the running scan writes rows now.
bool ScanLogWritable();

// The summary's description and the row comment, copied whole under the
// texts' lock; false for a missing text or one of 512 characters or more.
bool SetExperimentDescription(const char* text);
bool SetLogFileComment(const char* text);

// A record has at most six main channels of sixteen sub-channels.
constexpr int kMostRowReadings = 96;

// One record's lines while the log is writable: each full-scale reading of
// scan type 2 as it is taken, then the row of the record's time (seconds)
// and its readings (millivolts, written in volts) with the row comment.
void WriteScanLogFullScale(double millivolts);
void WriteScanLogRow(double time, const double* millivolts, int count);

// Process attach: the description "none", no row comment.
void InitScanLogTexts();
