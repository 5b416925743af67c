// bench_client: the driver's side of a benchmark, in a process of its own,
// against the qx40sim that $QX40LINK_DIR/com1 links to. bench_qx40 starts
// it; it does one scenario, prints what it measured as key=value lines and
// writes the reader's data to files for bench_qx40 to set beside the
// simulator's transcript.
//
//   bench_client polled ROUNDS
//       per round: EX_InitDev, EX_GetOneConversion, EX_SystemCalibration,
//       each with its floor (below)
//   bench_client scan TSCAN BAUD CODES SECONDS READS [min] [reinit] [soak]
//       a scan with a reader that polls the ring every millisecond; CODES
//       is "default" or six hex codes "00,11,22,33,44,55"; READS receives
//       one line per scan taken: the monotonic ns when the take-out that
//       returned it began and ended, the end of the take-out before it,
//       and the values; "min" sets the rate to 1027 Hz and the minimal
//       interval; "reinit" signs on once more before the scan; "soak"
//       adds memory, descriptor and thread counts
//   bench_client no-reply SAMPLES
//       EX_GetOneConversion against a module that never answers it, with
//       the process's CPU time sampled every 20 ms into SAMPLES
//
// The baud index has no export: it is set in the device record, as the
// device tests do, after the first export has loaded the defaults.
#include <dirent.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "qx40link.h"
#include "reader_lines.h"

namespace {

int64_t Nanos(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t MonoNs() { return Nanos(CLOCK_MONOTONIC); }
int64_t ProcessCpuNs() { return Nanos(CLOCK_PROCESS_CPUTIME_ID); }
int64_t ThreadCpuNs() { return Nanos(CLOCK_THREAD_CPUTIME_ID); }

// The monotonic time, in ns, at which the driver's clock read 0: two equal
// readings of the driver's clock around one of the monotonic clock.
int64_t DriverClockOriginNs() {
  for (;;) {
    const int64_t before = platform::ClockMs();
    const int64_t mono = MonoNs();
    if (platform::ClockMs() == before) return (mono / 1000000 - before) * 1000000;
  }
}

void Put(const char* key, int64_t value) { std::printf("%s=%lld\n", key, static_cast<long long>(value)); }
void PutDouble(const char* key, double value) { std::printf("%s=%.9g\n", key, value); }

// ------------------------------------------------------------ floors
//
// The shortest time an exchange can take on this line: the protocol's own
// pauses (waits in ticks of the driver's tick clock, from the phase of that
// clock at which the call began; the sign-on's two 1000 ms silences; the
// 500 ms before a conversion), the time on the line of every byte the
// module sends, and the module's conversion time (one conversion period
// per averaged conversion, three for a calibration, as the simulator
// models it). The host's own bytes are not counted: the simulator takes
// them as they come, whereas a real line would add their time as well.
// Every function takes and returns the driver's clock in ms (fractional).

struct Line {
  double rate;     // conversions per second
  double byteMs;   // one byte at the working rate
  int wordBytes;
  int averageExponent;
};

double ByteMs(int baud) { return 10000.0 / baud; }

double AfterTicks(double clock, int32_t ticks) {
  const int32_t deadline = TicksAtClock(static_cast<int64_t>(clock)) + ticks;
  const double end = static_cast<double>(ClockAtTick(deadline));
  return end > clock ? end : clock;
}

// ReceiveBytes that must time out: its deadline is the whole clock unit
// plus the time-out.
double AfterSilence(double clock, int32_t timeout) { return static_cast<double>(static_cast<int64_t>(clock) + timeout); }

// A reply whose first `at once` bytes leave at once and the rest after
// the module's conversion time.
double AfterReply(double clock, const Line& line, int atOnce, double conversionMs, int later) {
  const double first = atOnce * line.byteMs;
  return clock + (conversionMs > first ? conversionMs : first) + later * line.byteMs;
}

double PeriodMs(const Line& line) { return 1000.0 / line.rate; }

double AfterSystemCalibration(double clock, const Line& line) {
  clock = AfterReply(clock, line, 1, 3 * PeriodMs(line), line.wordBytes);  // offset, 130/112
  return AfterReply(clock, line, 1, 3 * PeriodMs(line), line.wordBytes);   // full scale, 131/96
}

double AfterSignOn(double clock, const Line& line) {
  const double byte300 = ByteMs(300);
  clock += byte300;                  // the wake-up reply 3
  clock = AfterTicks(clock, 5);
  clock = AfterSilence(clock, 1000);  // nothing after the 3
  clock = AfterSilence(clock, 1000);  // nothing after the 136
  clock = AfterTicks(clock, 2);
  clock += byte300;                  // the baud index echoed
  clock = AfterTicks(clock, 5);      // after reopening at the working rate
  clock += 3 * line.byteMs;          // the mode register echo
  clock = AfterTicks(clock, 4);
  clock = AfterReply(clock, line, 2, 0, 0);  // the version
  clock = AfterSystemCalibration(clock, line);
  return AfterReply(clock, line, 2, 0, 0);  // the version once more
}

double AfterConversion(double clock, const Line& line) {
  clock += 500;
  return AfterReply(clock, line, 1, std::ldexp(PeriodMs(line), line.averageExponent), line.wordBytes);
}

Line CurrentLine() {
  double rate = 0;
  EX_GetRate(&rate);
  int exponent = 0;
  while ((1u << (exponent + 1)) <= QX40.average) ++exponent;
  return {rate, ByteMs(baudTable[QX40.baud]), QX40.wordCnt, exponent};
}

// One measured export call; `floor` gives the end of its floor from the
// driver's clock at its start.
template <class Call, class Floor>
void Measure(const char* op, int round, Call call, Floor floor) {
  const int64_t origin = DriverClockOriginNs();
  const int64_t cpu0 = ProcessCpuNs();
  const int64_t begin = MonoNs();
  const int ok = call();
  const int64_t end = MonoNs();
  const int64_t cpu = ProcessCpuNs() - cpu0;
  const double clock = (begin - origin) / 1e6;
  const double floorMs = floor(clock) - clock;
  std::printf("op=%s round=%d ok=%d begin_ns=%lld end_ns=%lld cpu_ns=%lld floor_ms=%.3f\n", op, round, ok,
              static_cast<long long>(begin), static_cast<long long>(end), static_cast<long long>(cpu), floorMs);
  std::fflush(stdout);
}

template <class Call>
void Measure(const char* op, int round, Call call) {
  Measure(op, round, call, [](double clock) { return clock; });
}

void PutSetup() {
  double rate = 0;
  EX_GetRate(&rate);
  uint16_t average = 0;
  EX_GetRemoteAverage(&average);
  PutDouble("rate", rate);
  Put("average", average);
  Put("baud", QX40.baud);
  Put("word_bytes", QX40.wordCnt);
  Put("bipolar", QX40.biPolar);
  Put("channels", QX40.numChannels);
  Put("driver_origin_ns", DriverClockOriginNs());
}

int Polled(int rounds) {
  double millivolts = 0;
  // Each floor is taken after its call, with the rate that the sign-on
  // has settled.
  for (int round = 1; round <= rounds; ++round) {
    Measure("sign-on", round, [] { return EX_InitDev(); }, [](double c) { return AfterSignOn(c, CurrentLine()); });
    Measure("conversion", round, [&] { return EX_GetOneConversion(&millivolts); },
            [](double c) { return AfterConversion(c, CurrentLine()); });
    Measure("calibration", round, [] { return EX_SystemCalibration(); },
            [](double c) { return AfterSystemCalibration(c, CurrentLine()); });
  }
  PutSetup();
  return 0;
}

// ------------------------------------------------------------ the process

int64_t StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  const size_t length = std::strlen(name);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
      return std::atoll(line.c_str() + length + 1);
  return -1;
}

int64_t OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int64_t count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

void PutProcess(const std::string& when) {
  Put(("rss_kib_" + when).c_str(), StatusField("VmRSS"));
  Put(("fds_" + when).c_str(), OpenDescriptors());
  Put(("threads_" + when).c_str(), StatusField("Threads"));
}

// ------------------------------------------------------------ scans

bool ParseCodes(const char* text, uint8_t codes[6]) {
  unsigned c[6];
  if (std::sscanf(text, "%x,%x,%x,%x,%x,%x", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) codes[i] = static_cast<uint8_t>(c[i]);
  return true;
}

bool Flag(int argc, char** argv, int from, const char* name) {
  for (int i = from; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

void SleepNs(int64_t ns) {
  const timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

int Scan(int argc, char** argv) {
  if (argc < 7) return 2;
  const int tScan = std::atoi(argv[2]);
  const int baud = std::atoi(argv[3]);
  const char* codesText = argv[4];
  const double seconds = std::atof(argv[5]);
  const char* readsPath = argv[6];
  const bool minimal = Flag(argc, argv, 7, "min");
  const bool reinit = Flag(argc, argv, 7, "reinit");
  const bool soak = Flag(argc, argv, 7, "soak");

  if (EX_SetScanType(static_cast<uint8_t>(tScan)) != 1) return 3;
  QX40.baud = static_cast<int16_t>(baud);
  if (minimal && EX_SetRate(1027.0) != 1) return 3;
  if (EX_SetDataLogOptions(1 + 2, 0, 0) != 1) return 3;
  if (std::strcmp(codesText, "default") != 0) {
    uint8_t codes[6];
    if (!ParseCodes(codesText, codes)) return 2;
    if (EX_SetMultiChanScanChanCodes(codes[0], codes[1], codes[2], codes[3], codes[4], codes[5], 0) != 1) return 4;
  }
  if (EX_InitDev() != 1) return 4;
  if (reinit && EX_InitDev() != 1) return 4;
  if (minimal) EX_SetToMinScanInterval();
  PutDouble("library_interval_s", QX40.scanInterval);

  FILE* reads = std::fopen(readsPath, "w");
  if (!reads) return 5;
  static char readsBuffer[1 << 20];
  // Touched now, so that its pages are in the soak's first memory reading
  // and not taken for growth an hour later.
  std::memset(readsBuffer, 1, sizeof readsBuffer);
  std::setvbuf(reads, readsBuffer, _IOFBF, sizeof readsBuffer);

  constexpr uint32_t kBlock = 4096;
  const size_t points = static_cast<size_t>(QX40.numChannels) + (tScan == 2 ? 2 : 0);
  std::vector<double> values(points * kBlock);

  if (EX_StartScan() != 1) return 6;
  const int64_t start = MonoNs();
  const int64_t cpu0 = ProcessCpuNs();
  const int64_t caller0 = ThreadCpuNs();
  const int64_t stop = start + static_cast<int64_t>(seconds * 1e9);
  int64_t previousEnd = start;
  int64_t taken = 0;
  // The soak's memory after 10 s and then every 5 minutes.
  constexpr int64_t kSecond = 1000000000;
  int64_t nextStatus = soak ? start + 10 * kSecond : INT64_MAX;
  int64_t nextMemory = soak ? start + 300 * kSecond : INT64_MAX;
  bool running = true;
  while (MonoNs() < stop) {
    uint32_t n = 0, left = 0;
    uint8_t scanRunning = 0;
    const int64_t callBegin = MonoNs();
    const uint8_t ok = EX_GetScanDataDbl(values.data(), kBlock, &n, &left, &scanRunning);
    const int64_t callEnd = MonoNs();
    if (ok != 1) {
      running = false;
      break;
    }
    WriteReaderLines(reads, callBegin, callEnd, previousEnd, values.data(), n, points);
    taken += n;
    previousEnd = callEnd;
    if (callEnd >= nextStatus) {
      PutProcess("start");
      nextStatus = INT64_MAX;
    }
    if (callEnd >= nextMemory) {
      Put(("rss_kib_at_" + std::to_string((nextMemory - start) / kSecond)).c_str(), StatusField("VmRSS"));
      std::fflush(stdout);
      nextMemory += 300 * kSecond;
    }
    SleepNs(1000000);
  }
  const int64_t end = MonoNs();
  const int64_t cpu = ProcessCpuNs() - cpu0;
  const int64_t caller = ThreadCpuNs() - caller0;
  const int checkRun = EX_CheckRun();
  if (soak) PutProcess("end");
  std::fclose(reads);
  const int ended = EX_EndScan();
  if (soak) PutProcess("after");
  Put("scan_begin_ns", start);
  Put("scan_end_ns", end);
  Put("cpu_process_ns", cpu);
  Put("cpu_caller_ns", caller);
  Put("taken", taken);
  Put("reader_saw_running", running ? 1 : 0);
  Put("check_run_at_end", checkRun);
  Put("end_scan_ok", ended);
  PutSetup();
  return 0;
}

// ------------------------------------------------------------ no reply

int NoReply(const char* samplesPath) {
  if (EX_InitDev() != 1) return 4;
  FILE* samples = std::fopen(samplesPath, "w");
  if (!samples) return 5;
  // The sampler leaves its own CPU time out of what it writes.
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      // Its own time first: what runs between the two readings counts
      // against the driver, not for it.
      const int64_t mono = MonoNs();
      const int64_t own = ThreadCpuNs();
      const int64_t all = ProcessCpuNs();
      std::fprintf(samples, "%lld %lld\n", static_cast<long long>(mono), static_cast<long long>(all - own));
      SleepNs(20000000);
    }
  });
  double millivolts = 0;
  Measure("no-reply conversion", 1, [&] { return EX_GetOneConversion(&millivolts); });
  sampling.store(false);
  sampler.join();
  std::fclose(samples);
  PutSetup();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_client polled ROUNDS | scan ... | no-reply SAMPLES\n");
    return 2;
  }
  const std::string scenario = argv[1];
  int status = 2;
  if (scenario == "polled" && argc >= 3) status = Polled(std::atoi(argv[2]));
  if (scenario == "scan") status = Scan(argc, argv);
  if (scenario == "no-reply" && argc >= 3) status = NoReply(argv[2]);
  std::fflush(stdout);
  return status;
}
