// The extension interface's own answers: versions, the files' directory,
// port paths and why a port cannot be opened, the ring's capacity, the
// scan-count limit, the signed-on state and the status's size rule.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "acquisition/scan_thread.h"
#include "qx40link.h"
#include "qx40link_ext.h"
#include "scan_fixture.h"

namespace {

using Extension = ScanTest;

// The buffer starts as "?" so that a getter which returns 1 but writes nothing is not mistaken for
// one that gives an empty text.
std::string Text(uint8_t (*get)(char*, uint32_t)) {
  char text[4096] = "?";
  EXPECT_EQ(get(text, sizeof text), 1);
  return text;
}

std::string PortPath(uint8_t port) {
  char path[4096] = "?";
  EXPECT_EQ(qx40_get_port_path(port, path, sizeof path), 1);
  return path;
}

// 1 or 0, and the reason.
std::pair<int, std::string> CheckPort(uint8_t port) {
  // An openable port has to replace this mark with an empty reason, which the callers compare
  // along with the result.
  char why[64] = "?";
  const int result = qx40_check_port(port, why, sizeof why);
  return {result, why};
}

TEST_F(Extension, VersionsAndTexts) {
  EXPECT_EQ(qx40_interface_version(), static_cast<uint32_t>(QX40_EXT_VERSION));
  EXPECT_EQ(Text(qx40_get_library_version), "1,25,2005,0");
  // The version text is 11 characters and a terminator, so four bytes cannot hold it, and the
  // getter must refuse rather than cut it.
  char small[4];
  EXPECT_EQ(qx40_get_library_version(small, sizeof small), 0) << "a text that does not fit";
  // The last entry is a code without a name of its own: it must still give a text, since a null
  // pointer would fail the comparison.
  const std::pair<uint32_t, const char*> causes[] = {
      {QX40_END_NONE, "none"},
      {QX40_END_CALLER, "caller"},
      {QX40_END_RUN_LENGTH, "run length"},
      {QX40_END_SCAN_COUNT, "scan count reached"},
      {QX40_END_RING_FULL, "ring full"},
      {QX40_END_RECORD_TIMEOUT, "record time-out"},
      {QX40_END_BAD_RECORD, "bad record"},
      {QX40_END_LINE_LOST, "line lost"},
      {QX40_END_SIGN_ON_FAILED, "re-sign-on failed"},
      {QX40_END_WRITE_FAILED, "file write failed"},
      {QX40_END_BACKLOG, "receive queue overflow"},
      {QX40_END_DISCARDED, "discarded"},
      {QX40_END_START_FAILED, "start not echoed"},
      {QX40_END_NOT_STARTED, "not started"},
      {14, "unknown"},
  };
  for (const auto& [code, text] : causes) EXPECT_STREQ(qx40_end_cause_text(code), text) << code;
}

TEST_F(Extension, StatusNeedsTheSizeOfItsFields) {
  qx40_scan_status_t status{};
  // The caller states the size of its structure before the call. One that is eight bytes short is
  // refused, as is a null pointer.
  status.size = sizeof status - 8;
  EXPECT_EQ(qx40_get_scan_status(&status), 0);
  EXPECT_EQ(qx40_get_scan_status(nullptr), 0);
  status.size = sizeof status;
  ASSERT_EQ(qx40_get_scan_status(&status), 1);
  EXPECT_EQ(status.size, sizeof status);
  EXPECT_EQ(status.endCause, static_cast<uint32_t>(QX40_END_NONE)) << "no scan yet";
  EXPECT_EQ(status.recordsReceived, 0u);
  EXPECT_EQ(Text(qx40_get_scan_log_path), "");
}

TEST_F(Extension, FilesGoToTheDirectorySetAndTheCurrentOneStays) {
  // canonical works only on a path that exists, so the directory is made first. Its result is the
  // absolute path that the getter must return although the setter is given a relative one.
  std::filesystem::create_directory("logs");
  const std::string full = std::filesystem::canonical("logs").string();
  EXPECT_EQ(Text(qx40_get_files_directory), "") << "the current directory by default";
  EXPECT_EQ(qx40_set_files_directory("no such directory"), 0);
  EXPECT_EQ(Text(qx40_get_files_directory), "") << "unchanged";
  ASSERT_EQ(qx40_set_files_directory("logs"), 1);
  EXPECT_EQ(Text(qx40_get_files_directory), full) << "kept as a full path";

  ASSERT_EQ(EX_DoScanDebug(1), 1);
  ASSERT_EQ(EX_ShowDevSetupInfo_WriteToFile(), 1);
  // The limit lets the scan thread end by itself, so the test can wait for it and then expect
  // exactly three rows.
  ASSERT_EQ(qx40_set_scan_count_limit(3), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForThreadEnd());
  ASSERT_EQ(EX_EndScan(), 1);
  EXPECT_EQ(Text(qx40_get_scan_log_path), full + "/ScanLog_0.txt");
  EXPECT_EQ(Rows(ReadWholeFile("logs/ScanLog_0.txt")).size(), 3u);
  EXPECT_TRUE(FileExists("logs/ScanOut.txt"));
  EXPECT_TRUE(FileExists("logs/DevInfo.txt"));
  EXPECT_EQ(std::filesystem::current_path().string(), work_);
  // Nothing but "logs" may stand in the current directory: a log, debug or report file written
  // beside it would show up here.
  EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"logs"});

  // Back to the current directory.
  ASSERT_EQ(qx40_set_files_directory(""), 1);
  // The limit of three still holds, so this scan ends by itself as well. Its log is number 0
  // again, now in the other directory.
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_TRUE(WaitForThreadEnd());
  ASSERT_EQ(EX_EndScan(), 1);
  EXPECT_EQ(Text(qx40_get_scan_log_path), std::filesystem::canonical(work_).string() + "/ScanLog_0.txt");
}

TEST_F(Extension, PortPathsFollowTheLibrarysRule) {
  // Port numbers count from zero while the links count from one: port 0 is com1, but without a
  // link port 11 is ttyS11.
  EXPECT_EQ(PortPath(0), dir_ + "/com1") << "the system directory's link";
  EXPECT_EQ(PortPath(11), "/dev/ttyS11") << "no link: the machine's port";
  char path[8];
  EXPECT_EQ(qx40_get_port_path(0, path, sizeof path), 0) << "a path that does not fit";
  EXPECT_EQ(qx40_get_port_path(255, path, sizeof path), 0) << "no slot";
}

TEST_F(Extension, ACheckOpensThePortAsTheSignOnDoesAndTellsWhyNot) {
  EXPECT_EQ(CheckPort(0), std::make_pair(1, std::string()));
  // Port 1 maps to com2, whose link leads to nothing.
  std::filesystem::create_symlink(dir_ + "/nothing", dir_ + "/com2");
  EXPECT_EQ(CheckPort(1), std::make_pair(0, std::string("no such device")));
  // This target exists and can be opened, but it is a regular file and no terminal, which needs a
  // reason of its own.
  WriteWholeFile(dir_ + "/plain", "x");
  std::filesystem::create_symlink(dir_ + "/plain", dir_ + "/com3");
  EXPECT_EQ(CheckPort(2), std::make_pair(0, std::string("not a serial port")));
  EXPECT_EQ(CheckPort(255), std::make_pair(0, std::string("no such port number")));

  // Held by another opener, exclusively.
  const int other = open(sim_->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  // flock locks belong to an open file and not to a process, so a second open in this same process
  // can play the other program. LOCK_NB makes a conflict fail at once instead of blocking the
  // test.
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(CheckPort(0), std::make_pair(0, std::string("in use by another program")));
  // Closing the descriptor drops its lock, without which the sign-on below could not take the
  // port.
  close(other);

  // Held by this library: openable, and nothing was sent.
  ASSERT_EQ(EX_InitDev(), 1);
  const size_t mark = Mark();
  EXPECT_EQ(CheckPort(0), std::make_pair(1, std::string()));
  EXPECT_EQ(qx40_signed_on(), 1);
  EXPECT_TRUE(HostBytesSince(mark).empty());
  // Four bytes hold three characters and the terminator, so "no such device" becomes "no ". Unlike
  // the path and version getters, which refuse a small buffer, the check cuts its reason.
  char cut[4];
  EXPECT_EQ(qx40_check_port(1, cut, sizeof cut), 0);
  EXPECT_STREQ(cut, "no ") << "the reason cut to fit";
}

TEST_F(Extension, SignedOnFollowsTheSignOn) {
  EXPECT_EQ(qx40_signed_on(), 0);
  ASSERT_EQ(EX_InitDev(), 1);
  EXPECT_EQ(qx40_signed_on(), 1);
  // Going back to the default setup also drops the signed-on state, so a test that needs it has to
  // sign on again.
  ASSERT_EQ(EX_SetDevToDefaultSetup(), 1);
  EXPECT_EQ(qx40_signed_on(), 0);
}

TEST_F(Extension, RingCapacityOfTheSetup) {
  struct Setup {
    uint8_t tScan;
    uint8_t codes[6];
    uint32_t scans;
  };
  // The scans are the 8640 slots divided by the readings of one scan, rounded down. Code 0x00
  // takes one reading, 0x06 takes seven, 0x0F takes sixteen, and 16 leaves the channel out. Six
  // channels of sixteen readings make 96, so 8640 / 96 = 90; seven readings give 1234. Scan type 2
  // takes three slots where type 1 takes one, hence 2880.
  const Setup setups[] = {
      {1, {0x00, 16, 16, 16, 16, 16}, 8640},
      {2, {0x00, 16, 16, 16, 16, 16}, 2880},
      {1, {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F}, 90},
      {1, {0x06, 16, 16, 16, 16, 16}, 1234},  // 8640 is no multiple of 7
  };
  for (const Setup& s : setups) {
    ASSERT_EQ(EX_SetScanType(s.tScan), 1);
    ASSERT_EQ(EX_SetMultiChanScanChanCodes(s.codes[0], s.codes[1], s.codes[2], s.codes[3], s.codes[4], s.codes[5], 0),
              1);
    uint32_t slots = 0, scans = 0;
    ASSERT_EQ(qx40_get_ring_capacity(&slots, &scans), 1);
    EXPECT_EQ(slots, 8640u);
    EXPECT_EQ(scans, s.scans) << "scan type " << int{s.tScan} << ", code " << int{s.codes[0]};
  }
}

TEST_F(Extension, AScanCountLimitHoldsForTheScansStartedAfterIt) {
  // Starts at a value the getter must overwrite, so the 0 below is known to come from the library.
  uint32_t limit = 99;
  ASSERT_EQ(qx40_get_scan_count_limit(&limit), 1);
  EXPECT_EQ(limit, 0u);
  ASSERT_EQ(qx40_set_scan_count_limit(7), 1);
  ASSERT_EQ(qx40_get_scan_count_limit(&limit), 1);
  EXPECT_EQ(limit, 7u);
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  // A new limit during the scan is for the next one.
  ASSERT_EQ(qx40_set_scan_count_limit(0), 1);
  ASSERT_TRUE(WaitForThreadEnd());
  EXPECT_EQ(sim_->state().phase, qx40sim::Phase::Scanning) << "the module streams until the end command";
  ASSERT_EQ(EX_EndScan(), 1);
  qx40_scan_status_t status{};
  status.size = sizeof status;
  ASSERT_EQ(qx40_get_scan_status(&status), 1);
  EXPECT_EQ(status.endCause, static_cast<uint32_t>(QX40_END_SCAN_COUNT));
  // The setting is 0 by now, but the status still shows the limit this scan started with.
  EXPECT_EQ(status.scanCountLimit, 7u);
  EXPECT_EQ(status.scansStored, 7u);
  EXPECT_EQ(Rows(ReadWholeFile("ScanLog_0.txt")).size(), 7u);
}

// A start that fails before its start command ends with a cause of its
// own, its counts from zero: the status never shows the scan before it.
TEST_F(Extension, AFailedStartTellsItsOwnEnd) {
  const std::pair<const char*, std::function<void()>> failures[] = {
      {"no reading in the channel codes",
       [] { ASSERT_EQ(EX_SetMultiChanScanChanCodes(16, 16, 16, 16, 16, 16, 0), 1); }},
      {"a port that leads nowhere",
       [this] {
         std::filesystem::create_symlink(dir_ + "/nothing", dir_ + "/com2");
         ASSERT_EQ(EX_SetCOMport(1), 1);
       }},
  };
  for (const auto& [what, fail] : failures) {
    // Undoes the case before: the channel codes go back to the built-in ones and the port below to
    // COM1, so that the good scan can run again.
    ASSERT_EQ(EX_SetDevToDefaultSetup(), 1);
    ASSERT_EQ(EX_SetCOMport(0), 1);
    ASSERT_EQ(qx40_set_scan_count_limit(3), 1);
    ASSERT_EQ(EX_InitDev(), 1);
    ASSERT_EQ(EX_StartScan(), 1);
    ASSERT_EQ(qx40_set_scan_count_limit(0), 1);
    ASSERT_TRUE(WaitForThreadEnd());
    ASSERT_EQ(EX_EndScan(), 1);
    qx40_scan_status_t status{};
    status.size = sizeof status;
    ASSERT_EQ(qx40_get_scan_status(&status), 1);
    // The status now holds a finished scan with its own cause and counts. Without it the zeros
    // expected after the failed start would prove nothing.
    ASSERT_EQ(status.endCause, static_cast<uint32_t>(QX40_END_SCAN_COUNT)) << what;

    fail();
    EXPECT_EQ(EX_StartScan(), 0) << what;
    ASSERT_EQ(qx40_get_scan_status(&status), 1);
    EXPECT_EQ(status.endCause, static_cast<uint32_t>(QX40_END_NOT_STARTED)) << what;
    EXPECT_EQ(status.running, 0u) << what;
    EXPECT_EQ(status.recordsReceived + status.scansStored + status.rowsWritten, 0u) << what;
    EXPECT_EQ(Text(qx40_get_scan_log_path), "") << what;
  }
}

// A start whose command the module does not echo fails, and the scan never
// shows as running, not even while the thread closes the failed start's
// records.
TEST_F(Extension, AStartNotEchoedNeverShowsAsRunning) {
  ASSERT_EQ(EX_InitDev(), 1);
  // 137 is the command that starts the scan; the module will leave it unanswered.
  sim_->injectFault(qx40sim::faultOf(qx40sim::FaultKind::NoReply, 137));
  std::atomic<bool> watching{true}, seenRunning{false};
  // A second thread samples the flag all the while, because a short moment of running inside
  // EX_StartScan would be over before a check made after the call.
  std::thread watcher([&] {
    while (watching.load()) {
      if (fScanRunning.load() != 0) seenRunning.store(true);
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(EX_StartScan(), 0);
  EXPECT_EQ(EX_CheckRun(), 0);
  // Until the failed start's thread has ended.
  ReleaseScanThread();
  // The watcher stops only after the scan thread has ended, so the closing of the records is
  // watched too. It is joined before its result is read and before the flags it holds by reference
  // go out of scope.
  watching.store(false);
  watcher.join();
  EXPECT_FALSE(seenRunning.load());
  qx40_scan_status_t status{};
  status.size = sizeof status;
  ASSERT_EQ(qx40_get_scan_status(&status), 1);
  EXPECT_EQ(status.endCause, static_cast<uint32_t>(QX40_END_START_FAILED));
  sim_->clearFaults();
}

}  // namespace
