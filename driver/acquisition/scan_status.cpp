/*
 * Keeps the tallies of one scan at a time in process-wide state: a start resets them, the scan's
 * steps add to them through the Note functions, and FillScanStatus copies them out. They outlive
 * the scan's end and stay readable until the next BeginScanStatus. The copy is taken field by
 * field without a lock, so a status read mid-scan can pair a newer count with an older one.
 */
#include "acquisition/scan_status.h"

#include <atomic>

#include "acquisition/memory_ring.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "core/module.h"
#include "diagnostics/trace_log.h"
#include "platform/platform.h"

namespace {

struct Counts {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> stored{0};
  std::atomic<uint64_t> notStored{0};
  std::atomic<uint64_t> drained{0};
  std::atomic<uint64_t> rows{0};
  std::atomic<uint64_t> failedWriteRow{0};
  std::atomic<int32_t> failedWriteError{0};
  std::atomic<uint32_t> endCause{QX40_END_NONE};
  std::atomic<double> firstRecordTime{0};
};

Counts counts;
// Written by the caller's thread at the start only.
uint32_t scanCountLimit = 0;
uint32_t intervalCount = 0;
double intervalClockHz = 0;
uint32_t pointsPerScan = 0;
std::string scanLogPath;

// Kept apart from scanCountLimit, so a limit set mid-scan waits for the next start;
// BeginScanStatus reads it without clearing it.
std::atomic<uint32_t> nextScanCountLimit{0};

// Indexed by the end cause code, so the order must follow the QX40_END_ values.
const char* const kEndCauseTexts[] = {
    "none",           "caller",        "run length",       "scan count reached", "ring full",
    "record time-out", "bad record",   "line lost",        "re-sign-on failed",  "file write failed",
    "receive queue overflow", "discarded", "start not echoed", "not started",
};

}  // namespace

void BeginScanStatus() {
  counts.accepted.store(0);
  counts.rejected.store(0);
  counts.stored.store(0);
  counts.notStored.store(0);
  counts.drained.store(0);
  counts.rows.store(0);
  counts.failedWriteRow.store(0);
  counts.failedWriteError.store(0);
  counts.endCause.store(QX40_END_NONE);
  counts.firstRecordTime.store(0);
  scanCountLimit = nextScanCountLimit.load();
  // The interval the module was programmed with, which the scan's rows count.
  intervalCount = QX40Module.intervalCount < 0 ? 0 : static_cast<uint32_t>(QX40Module.intervalCount);
  intervalClockHz = QX40Module.intervalClock;
  pointsPerScan = bNumPointsPerScan;
  scanLogPath.clear();
}

void NoteRecordAccepted() {
  // fetch_add returns the count before the add, so only the first record after a reset sees 0 and
  // sets the time.
  if (counts.accepted.fetch_add(1) == 0) counts.firstRecordTime.store(platform::WallClockSeconds());
}

void NoteRecordRejected() { counts.rejected.fetch_add(1); }
void NoteScanStored() { counts.stored.fetch_add(1); }
void NoteScanNotStored() { counts.notStored.fetch_add(1); }
void NoteRowWritten() { counts.rows.fetch_add(1); }
void NoteDrainedRecords(uint32_t records) { counts.drained.fetch_add(records); }

// Zero means no failure yet, so an error of 0 is kept as -1. With 41 rows written, the failed row
// is 41, counted from zero.
void NoteScanLogWriteFailed(int error) {
  int32_t none = 0;
  // The row is the one being written: every earlier one is complete.
  if (counts.failedWriteError.compare_exchange_strong(none, error != 0 ? error : -1))
    counts.failedWriteRow.store(counts.rows.load());
}


void NoteScanEnd(uint32_t cause) {
  uint32_t none = QX40_END_NONE;
  // Succeeds only while no cause is set: a full ring noted in CountForRing survives the caller
  // cause that the thread's exit notes afterwards.
  counts.endCause.compare_exchange_strong(none, cause);
}

void SetScanCountLimit(uint32_t scans) { nextScanCountLimit.store(scans); }
uint32_t NextScanCountLimit() { return nextScanCountLimit.load(); }
// A limit of 0 means none, and rejected records do not count toward it.
bool ScanCountReached() { return scanCountLimit != 0 && counts.accepted.load() >= scanCountLimit; }

void NoteScanLogPath(const std::string& path) { scanLogPath = path; }
std::string ScanLogPathOfThisScan() { return scanLogPath; }

void FillScanStatus(qx40_scan_status_t* s) {
  s->running = fScanRunning.load() ? 1 : 0;
  // Loaded once, so that received less rejected is exactly an accepted count.
  const uint64_t rejected = counts.rejected.load();
  s->recordsReceived = counts.accepted.load() + rejected;
  s->recordsRejected = rejected;
  s->scansStored = counts.stored.load();
  s->scansNotStored = counts.notStored.load();
  s->recordsDrained = counts.drained.load();
  s->rowsWritten = counts.rows.load();
  s->failedWriteRow = counts.failedWriteRow.load();
  s->firstRecordTime = counts.firstRecordTime.load();
  s->intervalClockHz = intervalClockHz;
  s->intervalCount = intervalCount;
  s->failedWriteError = counts.failedWriteError.load();
  s->traceWriteError = TraceWriteError();
  s->endCause = counts.endCause.load();
  s->scanCountLimit = scanCountLimit;
  s->pointsPerScan = pointsPerScan;
  // Rounds down to whole scans: 1000 slots at 3 points would give 333. Before a first start the
  // points are 0, hence the test.
  s->ringCapacity = pointsPerScan ? kRingSlots / pointsPerScan : 0;
  s->reserved = 0;
}

const char* EndCauseText(uint32_t cause) {
  return cause < sizeof kEndCauseTexts / sizeof kEndCauseTexts[0] ? kEndCauseTexts[cause] : "unknown";
}
