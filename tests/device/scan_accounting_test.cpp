// Every record the module sends is accounted for: for each way a scan can
// run and end, the module's count equals what the library reports as
// received and drained, the received records equal the stored, not stored
// and rejected ones (rows written with memory logging off), and the log,
// the scans taken out and their record numbers agree with the counts.
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "qx40link.h"
#include "qx40link_ext.h"
#include "scan_fixture.h"

using namespace std::chrono_literals;
using qx40sim::FaultKind;
using qx40sim::faultOf;
using qx40sim::Signal;

namespace {

qx40_scan_status_t Status() {
  qx40_scan_status_t status{};
  status.size = sizeof status;
  EXPECT_EQ(qx40_get_scan_status(&status), 1);
  return status;
}

std::string ScanLogPath() {
  char path[4096] = "?";
  EXPECT_EQ(qx40_get_scan_log_path(path, sizeof path), 1);
  return path;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One call's scans: the record number of the first and the values.
struct Block {
  uint64_t first;
  std::vector<double> values;
};

// Takes scans out until the take-out says the scan is over and the ring
// empty, pausing `pause` between calls (a slow reader lets the ring fill).
class Reader {
 public:
  Reader(size_t points, std::chrono::milliseconds pause, std::chrono::milliseconds firstPause = {})
      : points_(points), pause_(pause), firstPause_(firstPause) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the reader has seen the end; false after `seconds`.
  bool Join(int seconds) {
    if (!WaitUntil([this] { return done_.load(); }, seconds)) return false;
    thread_.join();
    return true;
  }
  const std::vector<Block>& blocks() const { return blocks_; }
  uint64_t scans() const {
    uint64_t n = 0;
    for (const Block& b : blocks_) n += b.values.size() / points_;
    return n;
  }
  bool sawRunningAtAnEmptyRing() const { return runningAtEmpty_; }

 private:
  void Run() {
    std::this_thread::sleep_for(firstPause_);
    std::vector<double> values(points_ * 64);
    for (;;) {
      uint32_t taken = 0, left = 0;
      uint8_t running = 0xEE;
      uint64_t first = ~0ull;
      if (qx40_take_scans(values.data(), 64, &taken, &left, &running, &first) == 0) break;
      if (taken > 0) blocks_.push_back({first, std::vector<double>(values.begin(), values.begin() + taken * points_)});
      if (taken == 0 && running == 1) runningAtEmpty_ = true;
      if (running == 1) std::this_thread::sleep_for(pause_);
    }
    done_.store(true);
  }
  size_t points_;
  std::chrono::milliseconds pause_;
  std::chrono::milliseconds firstPause_;
  std::vector<Block> blocks_;
  bool runningAtEmpty_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

enum class End { Caller, RunLength, ScanCount, Fault, ThreadEndsItself };

struct ScanRun {
  const char* name;
  uint8_t options;  // data logging bits
  bool fast;        // 96 readings of one input at the line's limit: the ring holds 90 scans
  End end;
  uint32_t param;   // records before the caller ends, run length ms, scan count
  FaultKind fault;  // for End::Fault, after 5 records
  uint32_t cause;
  std::chrono::milliseconds readerPause;
};

class Accounting : public ScanTest, public ::testing::WithParamInterface<ScanRun> {
 protected:
  void StartScan(const ScanRun& c) {
    for (int m = 0; m < 6; ++m)
      for (int s = 0; s < 16; ++s) sim_->setSignal(m, s, Signal::ramp(-4.0 + m + 0.05 * s, 0.9));
    if (c.fast) {
      ASSERT_EQ(EX_SetRate(1027), 1);
      ASSERT_EQ(EX_SetScanType(0), 1);
      ASSERT_EQ(EX_SetMultiChanScanChanCodes(0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0), 1);
      tScan_ = 0;
      points_ = 96;
    }
    ASSERT_EQ(EX_SetDataLogOptions(c.options, 0, 0), 1);
    ASSERT_EQ(EX_InitDev(), 1);
    if (c.end == End::RunLength) {
      ASSERT_EQ(EX_SetLengthOfRunMs(c.param), 1);
    }
    ASSERT_EQ(qx40_set_scan_count_limit(c.end == End::ScanCount ? c.param : 0), 1);
    if (c.end == End::Fault) sim_->injectFault(faultOf(c.fault, -1, 1, 5));
    start_ = Mark();
    startedAt_ = WallSeconds();
    ASSERT_EQ(EX_StartScan(), 1);
  }

  // Checks the counts against the module's, the log and the scans taken.
  void CheckAccounts(const ScanRun& c, const qx40_scan_status_t& s, const Reader& reader) {
    const bool memory = (c.options & 2) != 0;
    const bool file = (c.options & 1) != 0;
    EXPECT_EQ(s.running, 0u);
    EXPECT_EQ(s.endCause, c.cause) << qx40_end_cause_text(s.endCause);
    EXPECT_EQ(sim_->state().recordsSent, s.recordsReceived + s.recordsDrained)
        << "received " << s.recordsReceived << ", drained " << s.recordsDrained;
    const uint64_t accepted = s.recordsReceived - s.recordsRejected;
    if (memory) {
      EXPECT_EQ(accepted, s.scansStored + s.scansNotStored);
    } else {
      EXPECT_EQ(s.scansStored + s.scansNotStored, 0u);
    }
    if (file && s.failedWriteError == 0) {
      EXPECT_EQ(accepted, s.rowsWritten);
    }
    if (!memory && file) {
      EXPECT_EQ(s.recordsReceived, s.rowsWritten + s.recordsRejected);
    }

    if (file) {
      EXPECT_EQ(ScanLogPath(), work_ + "/ScanLog_0.txt");
      EXPECT_EQ(Rows(ReadWholeFile("ScanLog_0.txt")).size(), s.rowsWritten);
    } else {
      EXPECT_EQ(ScanLogPath(), "");
    }
    EXPECT_EQ(s.pointsPerScan, points_);
    EXPECT_EQ(s.ringCapacity, 8640u / points_);
    const qx40sim::DeviceState module = sim_->state();
    EXPECT_EQ(s.intervalCount, module.intervalCount);
    EXPECT_NEAR((s.intervalCount + 1) / s.intervalClockHz, module.intervalSeconds, 1e-12);
    if (accepted > 0) {
      EXPECT_GE(s.firstRecordTime, startedAt_ - 1);
      EXPECT_LE(s.firstRecordTime, WallSeconds());
    }

    // Every scan taken is the record its number names; a gap is a run of
    // records not stored.
    EXPECT_EQ(reader.scans(), s.scansStored);
    const std::vector<RecordWords> records = RecordsSent(start_, tScan_, static_cast<int>(points_));
    uint64_t next = 0, gaps = 0;
    for (const Block& b : reader.blocks()) {
      ASSERT_GE(b.first, next) << "scans handed out twice or backwards";
      gaps += b.first - next;
      const size_t scans = b.values.size() / points_;
      for (size_t i = 0; i < scans; ++i) {
        const uint64_t record = b.first + i;
        ASSERT_LT(record, records.size());
        for (size_t j = 0; j < points_; ++j) {
          const uint32_t raw = tScan_ == 0 ? records[record][0] : records[record][j];
          ASSERT_EQ(b.values[i * points_ + j], ExpectedVolts(raw)) << "record " << record << " value " << j;
        }
      }
      next = b.first + scans;
    }
    if (memory) {
      EXPECT_EQ(gaps + (accepted - next), s.scansNotStored);
    }
  }

  int tScan_ = 1;
  size_t points_ = 1;
  size_t start_ = 0;
  double startedAt_ = 0;
};

TEST_P(Accounting, EveryRecordIsCounted) {
  const ScanRun& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartScan(c));
  Reader reader(points_, c.readerPause);
  EXPECT_EQ(Status().running, 1u);
  if (c.end == End::Caller) {
    // A slow reader is left to let the ring fill several times over.
    ASSERT_TRUE(WaitForRecords(c.param, 60));
    ASSERT_EQ(EX_CheckRun(), 1) << "the scan ended before the caller ended it";
  } else {
    ASSERT_TRUE(WaitForThreadEnd(60));
  }
  EXPECT_EQ(EX_EndScan(), c.fault == FaultKind::HangUp ? 0 : 1);
  ASSERT_TRUE(reader.Join(60)) << "the take-out never said the scan was over";
  EXPECT_TRUE(reader.sawRunningAtAnEmptyRing() || c.readerPause > 100ms);
  const qx40_scan_status_t s = Status();
  CheckAccounts(c, s, reader);

  switch (c.end) {
    case End::ScanCount:
      EXPECT_EQ(s.scansStored, c.param);
      EXPECT_EQ(s.rowsWritten, c.param);
      EXPECT_EQ(s.scanCountLimit, c.param);
      break;
    case End::Fault:
      EXPECT_EQ(s.recordsRejected, c.fault == FaultKind::HangUp ? 0u : 1u);
      EXPECT_EQ(s.recordsReceived - s.recordsRejected, 5u);
      break;
    default:
      break;
  }
  if (c.readerPause > 100ms) {
    EXPECT_GT(s.scansNotStored, 0u) << "the ring never filled";
  }
}

constexpr auto kBrisk = 5ms;
constexpr auto kSlow = 400ms;

INSTANTIATE_TEST_SUITE_P(
    Runs, Accounting,
    ::testing::Values(
        ScanRun{"ByTheCaller", 1 + 2, false, End::Caller, 20, {}, QX40_END_CALLER, kBrisk},
        ScanRun{"MemoryOnly", 2, false, End::Caller, 20, {}, QX40_END_CALLER, kBrisk},
        ScanRun{"FileOnly", 1, false, End::Caller, 20, {}, QX40_END_CALLER, kBrisk},
        ScanRun{"ByItsRunLength", 1 + 2, false, End::RunLength, 1200, {}, QX40_END_RUN_LENGTH, kBrisk},
        ScanRun{"ByItsScanCount", 1 + 2, false, End::ScanCount, 25, {}, QX40_END_SCAN_COUNT, kBrisk},
        ScanRun{"ScanCountAtTheLinesLimit", 1 + 2, true, End::ScanCount, 80, {}, QX40_END_SCAN_COUNT, kBrisk},
        ScanRun{"ByABadStartByte", 1 + 2, false, End::Fault, 0, FaultKind::RecordBadStart, QX40_END_BAD_RECORD, kBrisk},
        ScanRun{"ByABadEndByte", 1 + 2, false, End::Fault, 0, FaultKind::RecordBadEnd, QX40_END_BAD_RECORD, kBrisk},
        ScanRun{"ByACutRecord", 1 + 2, false, End::Fault, 0, FaultKind::RecordCut, QX40_END_RECORD_TIMEOUT, kBrisk},
        ScanRun{"ByALostLine", 1 + 2, false, End::Fault, 0, FaultKind::HangUp, QX40_END_LINE_LOST, kBrisk},
        ScanRun{"ByAFullRing", 1 + 2 + 4, true, End::ThreadEndsItself, 0, {}, QX40_END_RING_FULL, kSlow},
        ScanRun{"SlowReaderFillsTheRing", 1 + 2, true, End::Caller, 1500, {}, QX40_END_CALLER, kSlow}),
    [](const ::testing::TestParamInfo<ScanRun>& info) { return std::string(info.param.name); });

// A ring of one-reading scans holds 8640 of them: single-channel records
// at the line's limit (about 305 a second) fill it in about 28 s.
class AccountingSlow : public Accounting {};

TEST_P(AccountingSlow, EveryRecordIsCounted) {
  const ScanRun& c = GetParam();
  ASSERT_EQ(EX_SetRate(1027), 1);
  ASSERT_EQ(EX_SetScanType(0), 1);
  tScan_ = 0;
  ASSERT_NO_FATAL_FAILURE(StartScan(c));
  // The reader wakes after the ring has filled and makes room again.
  Reader reader(points_, kBrisk, c.readerPause);
  ASSERT_TRUE(WaitUntil([] { return Status().scansStored > 8640 + 300; }, 120)) << "no scan after the full ring";
  ASSERT_EQ(EX_EndScan(), 1);
  ASSERT_TRUE(reader.Join(120));
  const qx40_scan_status_t s = Status();
  CheckAccounts(c, s, reader);
  EXPECT_GT(s.scansNotStored, 100u) << "the ring never filled";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AccountingSlow,
    ::testing::Values(ScanRun{"SlowReaderAtTheLinesLimit", 1 + 2, false, End::Caller, 0, {}, QX40_END_CALLER, 30s}),
    [](const ::testing::TestParamInfo<ScanRun>& info) { return std::string(info.param.name); });

// A scan log that cannot be written to the end: file logging stops at the
// failed row with its cause, the log keeps its whole rows and no summary,
// and the scan goes on into the ring (or ends, with nothing else to take
// its data).
class FailedWrite : public Accounting {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) {
      [[maybe_unused]] const int ignored = chdir(previousDir_.c_str());
      umount2(mounted_.c_str(), MNT_DETACH);
    }
    if (limited_) setrlimit(RLIMIT_FSIZE, &saved_);
    Accounting::TearDown();
  }
  // The test's directory on a file system of 64 KiB, for root only.
  bool OnASmallFileSystem() {
    if (geteuid() != 0) return false;
    const std::string small = work_ + "/small";
    std::filesystem::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    mounted_ = small;
    work_ = small;
    return chdir(small.c_str()) == 0;
  }
  // Files of this process end at `bytes`; writes beyond fail with EFBIG.
  void LimitFileSizes(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    limited_ = true;
  }
  // Every line of the log is its header or a whole row of a record sent.
  void CheckWholeRows(const qx40_scan_status_t& s, const std::string& comment = "") {
    const std::string log = ReadWholeFile("ScanLog_0.txt");
    const std::vector<std::string> lines = Lines(log);
    ASSERT_EQ(lines.size(), s.rowsWritten + 1) << "a cut row or a summary";
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(log.find("Subcycles averaged"), std::string::npos);
    const std::vector<RecordWords> records = RecordsSent(start_, tScan_, static_cast<int>(points_));
    const double interval = sim_->state().intervalSeconds;
    for (size_t k = 0; k < s.rowsWritten; ++k)
      ASSERT_EQ(lines[k + 1] + "\n", ExpectedRecordLines(interval * k, records.at(k), tScan_, 1, comment))
          << "row " << k;
    EXPECT_EQ(s.failedWriteRow, s.rowsWritten);
  }
  std::string mounted_;
  bool limited_ = false;
  rlimit saved_{};
};

TEST_F(FailedWrite, ADiskThatFillsStopsTheLogNotTheScan) {
  if (!OnASmallFileSystem()) GTEST_SKIP() << "no small tmpfs: needs root and a mount";
  const ScanRun c{"DiskFull", 1 + 2, false, End::Caller, 0, {}, QX40_END_CALLER, kBrisk};
  // 64 KiB hold about 2,800 rows of 23 bytes: at 60 Hz's interval they
  // take long, so the log's rows are made long instead.
  const std::string comment(480, 'c');
  ASSERT_EQ(EX_AddLogFileComment(comment.c_str()), 1);
  ASSERT_NO_FATAL_FAILURE(StartScan(c));
  Reader reader(points_, c.readerPause);
  ASSERT_TRUE(WaitUntil([] { return Status().failedWriteError != 0; }, 60)) << "no failed write";
  const uint64_t received = Status().recordsReceived;
  ASSERT_TRUE(WaitUntil([&] { return Status().recordsReceived > received + 5; }, 20)) << "the scan stopped";
  EXPECT_EQ(EX_CheckRun(), 1);
  ASSERT_EQ(EX_EndScan(), 1);
  ASSERT_TRUE(reader.Join(60));
  const qx40_scan_status_t s = Status();
  CheckAccounts(c, s, reader);
  EXPECT_EQ(s.failedWriteError, ENOSPC);
  EXPECT_LT(s.rowsWritten, s.scansStored);
  CheckWholeRows(s, comment);
}

TEST_F(FailedWrite, WithoutMemoryLoggingTheScanEnds) {
  const ScanRun c{"FileTooLarge", 1, false, End::ThreadEndsItself, 0, {}, QX40_END_WRITE_FAILED, kBrisk};
  // The trace log's header fits, the scan's first lines do not; the scan
  // log takes a dozen rows.
  ASSERT_NO_FATAL_FAILURE(LimitFileSizes(400));
  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_NO_FATAL_FAILURE(StartScan(c));
  Reader reader(points_, c.readerPause);
  ASSERT_TRUE(WaitForThreadEnd(60));
  ASSERT_EQ(EX_EndScan(), 1);
  ASSERT_TRUE(reader.Join(60));
  const qx40_scan_status_t s = Status();
  EXPECT_EQ(s.failedWriteError, EFBIG);
  EXPECT_EQ(s.traceWriteError, EFBIG);
  EXPECT_EQ(s.endCause, QX40_END_WRITE_FAILED) << qx40_end_cause_text(s.endCause);
  // The record whose row failed was accepted, and written nowhere.
  EXPECT_EQ(s.recordsReceived, s.rowsWritten + 1);
  EXPECT_EQ(sim_->state().recordsSent, s.recordsReceived + s.recordsDrained);
  CheckWholeRows(s);
}

// Texts cannot add rows, cells or summary fields to a log.
TEST_F(ScanTest, TextsStayInTheirCell) {
  ASSERT_EQ(EX_SetExperimentName("ok\nApplied Interval: 1.0"), 1);
  ASSERT_EQ(EX_AddLogFileComment("note\r\n00099.9   \t4.2\t"), 1);
  ASSERT_EQ(qx40_set_scan_count_limit(12), 1);
  ASSERT_EQ(EX_SetDataLogOptions(1, 0, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForThreadEnd());
  ASSERT_EQ(EX_EndScan(), 1);
  const std::string log = ReadWholeFile("ScanLog_0.txt");
  const std::vector<std::string> rows = Rows(log);
  ASSERT_EQ(rows.size(), 12u);
  const std::string comment = "note  00099.9    4.2 ";
  for (const std::string& row : rows) {
    EXPECT_EQ(Count(row, "\t"), 2u) << row;
    ASSERT_GT(row.size(), comment.size());
    EXPECT_EQ(row.substr(row.size() - comment.size()), comment) << row;
  }
  EXPECT_EQ(Count(log, "\nApplied Interval"), 1u);
  EXPECT_NE(log.find("Experiment Description:  \tok Applied Interval: 1.0\n"), std::string::npos);
}

// Two processes scanning into one directory at the same moment: each
// takes a log of its own by an exclusive create, and names its own.
using TwoProcesses = ScanTest;

TEST_F(TwoProcesses, ScanIntoOneDirectoryEachWithItsOwnLog) {
  char made[] = "/tmp/qx40two.XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  // Both sign on (a few seconds) before the moment comes.
  const long long at = static_cast<long long>(WallSeconds() * 1000) + 8000;
  struct Child {
    FILE* out;
    std::map<std::string, std::string> said;
  };
  std::vector<Child> children;
  for (int i = 0; i < 2; ++i) {
    const std::string command =
        std::string(QX40_SCAN_PROCESS) + " " + dir + " " + std::to_string(30 + 10 * i) + " " + std::to_string(at);
    children.push_back({popen(command.c_str(), "r"), {}});
    ASSERT_NE(children.back().out, nullptr);
  }
  for (Child& child : children) {
    char key[64], value[4096];
    while (std::fscanf(child.out, "%63s %4095s", key, value) == 2) child.said[key] = value;
    EXPECT_EQ(pclose(child.out), 0) << "failed " << child.said["failed"];
  }
  std::set<std::string> paths;
  for (size_t i = 0; i < children.size(); ++i) {
    std::map<std::string, std::string>& said = children[i].said;
    const std::string& path = said["path"];
    EXPECT_EQ(path.rfind(dir + "/ScanLog_", 0), 0u) << path;
    paths.insert(path);
    EXPECT_EQ(said["rows"], std::to_string(30 + 10 * i));
    EXPECT_EQ(std::to_string(Rows(ReadWholeFile(path)).size()), said["rows"]) << path;
    EXPECT_EQ(std::stoull(said["sent"]), std::stoull(said["received"]) + std::stoull(said["drained"]));
  }
  EXPECT_EQ(paths.size(), 2u) << "both named one log";
  size_t logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) logs += entry.path().filename().string().rfind("ScanLog_", 0) == 0;
  EXPECT_EQ(logs, 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
