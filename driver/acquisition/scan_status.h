// What a scan has done and why it ended, kept as it happens so that the
// caller is told (qx40link_ext.h) instead of inferring it from the files.
// The scan data thread writes the counts, the caller's thread reads them.
#pragma once

#include <cstdint>
#include <string>

#include "qx40link_ext.h"

// At a scan start, before its scan log is opened: every count from zero,
// the limit and the interval of this scan.
void BeginScanStatus();

// The scan data thread, per record it takes off the line: accepted (whole
// and well framed) or rejected.
void NoteRecordAccepted();
void NoteRecordRejected();
void NoteScanStored();
void NoteScanNotStored();
void NoteRowWritten();
// EX_EndScan: whole records found on the line after the thread had ended.
void NoteDrainedRecords(uint32_t records);
// The first failed write of the scan log (the row it was writing); later
// ones change nothing.
void NoteScanLogWriteFailed(int error);
// Why the scan ended: the first cause noted since the start holds.
void NoteScanEnd(uint32_t cause);

// The scan-count limit of the next scans, and of this one.
void SetScanCountLimit(uint32_t scans);
uint32_t NextScanCountLimit();
// True once this scan has accepted as many records as its limit.
bool ScanCountReached();

// The scan log of this scan, "" for none.
void NoteScanLogPath(const std::string& path);
std::string ScanLogPathOfThisScan();

void FillScanStatus(qx40_scan_status_t* status);
const char* EndCauseText(uint32_t cause);
