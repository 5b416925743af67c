// scan_process DIR RECORDS AT_MS: one process's scan, against a simulated
// module of its own, with its files in DIR. It signs on, starts the scan
// when the wall clock reaches AT_MS (milliseconds since the epoch), so
// that several processes start theirs at one moment, ends it after RECORDS
// records and prints what the library reports:
//   path <scan log>    rows <n>    received <n>    drained <n>    sent <n>
// one per line. Exit status 0 when every call succeeded.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>

#include "qx40link.h"
#include "qx40link_ext.h"
#include "qx40sim/simulator.h"

namespace {

int Fail(const char* what) {
  std::printf("failed %s\n", what);
  return 1;
}

int Scan(const std::string& ports, const std::string& dir, uint32_t records, long long at) {
  setenv("QX40LINK_DIR", ports.c_str(), 1);
  qx40sim::Options options;
  options.linkPath = ports + "/com1";
  qx40sim::Simulator sim(options);
  if (qx40_set_files_directory(dir.c_str()) != 1) return Fail("files directory");
  if (EX_SetDataLogOptions(1 + 2, 0, 0) != 1) return Fail("options");
  if (qx40_set_scan_count_limit(records) != 1) return Fail("scan count");
  if (EX_InitDev() != 1) return Fail("sign-on");
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(at)));
  if (EX_StartScan() != 1) return Fail("start");
  while (EX_CheckRun() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (EX_EndScan() != 1) return Fail("end");

  qx40_scan_status_t status{};
  status.size = sizeof status;
  char path[4096];
  if (qx40_get_scan_status(&status) != 1 || qx40_get_scan_log_path(path, sizeof path) != 1) return Fail("status");
  std::printf("path %s\nrows %llu\nreceived %llu\ndrained %llu\nsent %llu\n", path,
              static_cast<unsigned long long>(status.rowsWritten),
              static_cast<unsigned long long>(status.recordsReceived),
              static_cast<unsigned long long>(status.recordsDrained),
              static_cast<unsigned long long>(sim.state().recordsSent));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: scan_process DIR RECORDS AT_MS");
  const std::string dir = argv[1];
  const uint32_t records = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const long long at = std::strtoll(argv[3], nullptr, 10);

  char ports[] = "/tmp/qx40proc.XXXXXX";
  if (!mkdtemp(ports)) return Fail("mkdtemp");
  const int status = Scan(ports, dir, records, at);
  std::filesystem::remove_all(ports);
  return status;
}

