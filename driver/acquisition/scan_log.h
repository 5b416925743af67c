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

// The name the next scan log would take in the files' directory.
std::string NextScanLogName();
// Creates the next free "ScanLog_<n>.txt" (never one that exists) in the
// files' directory and writes its header.
bool OpenScanLog();
// Every write of the log is checked: the first that fails stops file
// logging for the scan (the log keeps its whole rows) and is noted in the
// scan's status.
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
// The row is false only when its write failed.
void WriteScanLogFullScale(double millivolts);
bool WriteScanLogRow(double time, const double* millivolts, int count);

// Process attach: the description "none", no row comment.
void InitScanLogTexts();
