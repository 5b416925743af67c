// The scan data thread's record taking, fed by the fuzzer through a real
// pseudo-terminal: the driver's own thread reads the stream from the port
// as it would read the module, with the scan log, the memory ring and its
// reader running.
//
// Input: an eight-byte setup, then the byte stream the module sends.
//   0: scan type (mod 3)        1: bit 0 word of 3 bytes, bit 1 bipolar,
//                                  bits 2-5 the logging options, bit 6 a row comment
//   2-7: the six channel codes (every code 16 but the first when all are off)
// The thread is asked to end once the stream has been taken as far as whole
// records go, or it ends by itself on a bad record.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "acquisition/memory_ring.h"
#include "acquisition/scan_log.h"
#include "acquisition/scan_setup.h"
#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "core/log_options.h"
#include "link/serial_link.h"
#include "qx40link.h"

namespace {

int master = -1;
std::string workDir;

void Fail(const char* what) {
  std::perror(what);
  std::abort();
}

// One pty for the whole run, mapped as COM1 in a private system directory;
// the scan logs go to a private current directory.
void SetUpOnce() {
  char pattern[] = "/tmp/qx40fuzz.XXXXXX";
  if (!mkdtemp(pattern)) Fail("mkdtemp");
  workDir = pattern;
  std::atexit([] { std::filesystem::remove_all(workDir); });
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Fail("posix_openpt");
  termios raw{};
  tcgetattr(master, &raw);
  cfmakeraw(&raw);
  tcsetattr(master, TCSANOW, &raw);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::filesystem::create_symlink(ptsname(master), workDir + "/com1");
  setenv("QX40LINK_DIR", workDir.c_str(), 1);
  EnsureSetupLoaded();
  currentPortIndex = 0;
  if (!OpenPort(9600)) Fail("OpenPort");
}

// Bytes waiting at the driver's side of the line.
uint32_t Waiting() {
  uint32_t in = 0, out = 0;
  return platform::PortQueueCounts(portHandles[0], &in, &out) ? in : 0;
}

void SetUpScan(const uint8_t* setup) {
  LoadDefaultSetup();
  QX40.tScan = setup[0] % 3;
  QX40.wordCnt = (setup[1] & 1) ? 3 : 2;
  QX40.biPolar = (setup[1] >> 1) & 1;
  for (int i = 0; i < 6; ++i) QX40.chan[i] = setup[2 + i];
  ComputeChannelCount();
  if (QX40.numChannels == 0) {
    QX40.chan[0] = 0;
    ComputeChannelCount();
  }
  EX_SetDataLogOptions(static_cast<uint8_t>((setup[1] >> 2) & 0x0F), 300, 0);
  EX_AddLogFileComment((setup[1] & 0x40) ? "fuzz" : "");
  QX40.errorType = 0;
  fDevSignedOn = true;
}

// Reads what the driver took out of the ring, as a caller would.
void ReadRing() {
  static std::vector<double> values(kRingSlots);
  uint32_t taken = 0, left = 0;
  uint8_t running = 0;
  const uint32_t count = bNumPointsPerScan ? static_cast<uint32_t>(values.size()) / bNumPointsPerScan : 0;
  EX_GetScanDataDbl(values.data(), count, &taken, &left, &running);
  if (taken > count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (master < 0) SetUpOnce();
  if (size < 8) return 0;
  // The scan logs go to the private directory; the fuzzer's own paths may
  // be relative, so the current directory is given back afterwards.
  const int callersDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chdir(workDir.c_str()) != 0) Fail("chdir");
  SetUpScan(data);
  const uint8_t* stream = data + 8;
  const size_t length = size - 8;

  // As the scan start prepares the thread.
  bNumPointsPerScan = static_cast<uint8_t>(QX40.numChannels + (QX40.tScan == 2 ? 2 : 0));
  uiNumScansAllowedInSerialBuff_MAX = QX40.RXQUEUESIZE / bNumPointsPerScan - 1;
  PurgePort();
  CaptureScanSetup();
  fScanLogOfThisScan = fLogToFile.load() && OpenScanLog();
  EmptyRing();
  scanRxLen = 0;
  fScanDataThread_EXIT_NOW_FLAG.store(0);
  fScanRunning.store(1);
  hScanDataThread = platform::ThreadCreateSuspended(ThreadFunc_GetScanData, nullptr);
  platform::ThreadResume(hScanDataThread);

  const uint32_t record = ScanRecordLength();
  size_t written = 0;
  while (fScanRunning.load()) {
    if (written < length) {
      const ssize_t n = write(master, stream + written, length - written);
      if (n > 0) written += static_cast<size_t>(n);
    }
    ReadRing();
    // Everything written and no whole record left for the thread.
    if (written == length && Waiting() < record) break;
    pollfd p{master, POLLOUT, 0};
    poll(&p, 1, 1);
  }
  fScanDataThread_EXIT_NOW_FLAG.store(1);
  platform::WakeSignal(hScanWake);
  ReleaseScanThread();
  if (fScanRunning.load()) std::abort();

  CloseScanLog();
  for (const std::string& name : platform::FindFiles("", "ScanLog_*.*")) std::remove(name.c_str());
  // The master's side keeps nothing the next input could meet.
  uint8_t drain[256];
  while (read(master, drain, sizeof drain) > 0) {
  }
  if (fchdir(callersDir) != 0) Fail("fchdir");
  close(callersDir);
  return 0;
}
