// bench_client.exe: the Windows side of the bench under Wine. It loads
// QX40LINK.dll by name and binds its exports as a measuring application
// does, and does one scenario of bench_client (bench/client.cpp) with the
// same output, so that bench_qx40 --wine analyses both alike:
//
//   bench_client.exe scan TSCAN SECONDS READS [min]
//       a scan at the default baud rate with a reader that polls the ring
//       every millisecond; "min" sets 1027 Hz and the minimal interval
//   bench_client.exe digin
//       EX_InitDev, then EX_GetDigin against a module that never answers it
//
// Times are the performance counter in ns. Under Wine that counter is the
// host's CLOCK_MONOTONIC_RAW; bench_qx40 moves it onto CLOCK_MONOTONIC.
// The process's CPU time is measured from outside, by bench_qx40; the
// reader's own (the caller's thread) here.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qx40link.h"
#include "../reader_lines.h"

namespace {

HMODULE library = nullptr;

template <class F>
F Bind(F, const char* name) {
  const FARPROC found = GetProcAddress(library, name);
  if (!found) {
    std::fprintf(stderr, "bench_client.exe: QX40LINK.dll has no %s\n", name);
    std::exit(7);
  }
  return reinterpret_cast<F>(reinterpret_cast<void*>(found));
}
#define BIND(function, name) Bind(&function, name)

int64_t CounterNs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return c.QuadPart / frequency * 1000000000 + c.QuadPart % frequency * 1000000000 / frequency;
}

// CPU time of the calling thread, in ns (FILETIME counts 100 ns).
int64_t ThreadCpuNs() {
  FILETIME creation, exitTime, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &creation, &exitTime, &kernel, &user)) return 0;
  const auto units = [](const FILETIME& t) { return static_cast<int64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime; };
  return (units(kernel) + units(user)) * 100;
}

void Put(const char* key, int64_t value) { std::printf("%s=%lld\n", key, static_cast<long long>(value)); }
void PutDouble(const char* key, double value) { std::printf("%s=%.9g\n", key, value); }

// What bench_qx40 needs to decode the records: the setup's rate, polarity
// and channels. The word count has no getter; this client keeps the
// default setup's 3 bytes.
void PutSetup() {
  double rate = 0;
  BIND(EX_GetRate, "EX_GetRate")(&rate);
  uint8_t biPolar = 0;
  BIND(EX_GetPolarity, "EX_GetPolarity")(&biPolar);
  uint8_t c[6] = {};
  uint8_t unused = 0;
  BIND(EX_GetMultiChanScanChanCodes, "EX_GetMultiChanScanChanCodes")(&c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &unused);
  int channels = 0;
  for (const uint8_t code : c)
    if (code != 16) channels += (code & 0x0F) - (code >> 4) + 1;
  PutDouble("rate", rate);
  Put("baud", 0);
  Put("word_bytes", 3);
  Put("bipolar", biPolar);
  Put("channels", channels);
}

int Scan(int argc, char** argv) {
  if (argc < 5) return 2;
  const int tScan = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const char* readsPath = argv[4];
  const bool minimal = argc > 5 && std::strcmp(argv[5], "min") == 0;

  if (BIND(EX_SetScanType, "EX_SetScanType")(static_cast<uint8_t>(tScan)) != 1) return 3;
  if (minimal && BIND(EX_SetRate, "EX_SetRate")(1027.0) != 1) return 3;
  if (BIND(EX_SetDataLogOptions, "EX_SetDataLogOptions")(1 + 2, 0, 0) != 1) return 3;
  if (BIND(EX_InitDev, "EX_InitDev")() != 1) return 4;
  if (minimal) BIND(EX_SetToMinScanInterval, "_EX_SetToMinScanInterval@0")();
  double interval = 0;
  BIND(EX_GetScanInterval, "EX_GetScanInterval")(&interval);
  PutDouble("library_interval_s", interval);
  PutSetup();

  FILE* reads = std::fopen(readsPath, "w");
  if (!reads) return 5;
  static char readsBuffer[1 << 20];
  std::setvbuf(reads, readsBuffer, _IOFBF, sizeof readsBuffer);
  const auto take = BIND(EX_GetScanDataDbl, "EX_GetScanDataDbl");
  constexpr uint32_t kBlock = 4096;
  std::vector<double> values(8 * kBlock);
  uint8_t codes[6] = {};
  uint8_t unused = 0;
  BIND(EX_GetMultiChanScanChanCodes, "EX_GetMultiChanScanChanCodes")(&codes[0], &codes[1], &codes[2], &codes[3],
                                                                      &codes[4], &codes[5], &unused);
  size_t points = 0;
  for (const uint8_t code : codes)
    if (code != 16) points += (code & 0x0F) - (code >> 4) + 1;
  if (tScan == 0) points = 1;
  if (tScan == 2) points += 2;

  if (BIND(EX_StartScan, "EX_StartScan")() != 1) return 6;
  const int64_t start = CounterNs();
  const int64_t caller0 = ThreadCpuNs();
  const int64_t stop = start + static_cast<int64_t>(seconds * 1e9);
  int64_t previousEnd = start;
  int64_t taken = 0;
  bool running = true;
  while (CounterNs() < stop) {
    uint32_t n = 0, left = 0;
    uint8_t scanRunning = 0;
    const int64_t callBegin = CounterNs();
    const uint8_t ok = take(values.data(), kBlock, &n, &left, &scanRunning);
    const int64_t callEnd = CounterNs();
    if (ok != 1) {
      running = false;
      break;
    }
    WriteReaderLines(reads, callBegin, callEnd, previousEnd, values.data(), n, points);
    taken += n;
    previousEnd = callEnd;
    // 1 ms as the Linux client sleeps (Wine's Sleep keeps to it; real
    // Windows would round it up to its timer tick).
    Sleep(1);
  }
  const int64_t end = CounterNs();
  const int64_t caller = ThreadCpuNs() - caller0;
  const int checkRun = BIND(EX_CheckRun, "EX_CheckRun")();
  std::fclose(reads);
  const int ended = BIND(EX_EndScan, "EX_EndScan")();
  Put("scan_begin_counter_ns", start);
  Put("scan_end_counter_ns", end);
  Put("cpu_caller_ns", caller);
  Put("taken", taken);
  Put("reader_saw_running", running ? 1 : 0);
  Put("check_run_at_end", checkRun);
  Put("end_scan_ok", ended);
  return 0;
}

int Digin() {
  if (BIND(EX_InitDev, "EX_InitDev")() != 1) return 4;
  uint8_t input = 0;
  const int64_t begin = CounterNs();
  const int ok = BIND(EX_GetDigin, "EX_GetDigin")(&input);
  const int64_t end = CounterNs();
  std::printf("op=digin round=1 ok=%d begin_ns=%lld end_ns=%lld\n", ok, static_cast<long long>(begin),
              static_cast<long long>(end));
  PutSetup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  library = LoadLibraryA("QX40LINK.dll");
  if (!library) {
    std::fprintf(stderr, "bench_client.exe: cannot load QX40LINK.dll (error %lu)\n", GetLastError());
    return 7;
  }
  Put("counter_at_start_ns", CounterNs());
  const char* scenario = argc > 1 ? argv[1] : "";
  int status = 2;
  if (std::strcmp(scenario, "scan") == 0) status = Scan(argc, argv);
  if (std::strcmp(scenario, "digin") == 0) status = Digin();
  std::fflush(stdout);
  return status;
}
