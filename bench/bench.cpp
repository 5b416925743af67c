// bench_qx40: what a scan costs and how close it comes to the serial line's
// limit. Each scenario starts a qx40sim of its own (linked as com1 of a
// fresh $QX40LINK_DIR) and a bench_client, the driver in a process of its
// own, so that the process's CPU time is the driver's alone; the client's
// monotonic stamps are then set beside the simulator's transcript, which
// says when each record's last byte left.
//
//   bench_qx40 [--csv FILE] [--soak [SECONDS]] [--work DIR] [--only NAMES]
//              [--scan-seconds FAST SLOW] [--default-seconds S] [--rounds N]
//              [--wine] [--baseline DIR]
//
// Prints one Markdown table; --csv writes the same rows as CSV. --soak runs
// the soak (3600 s unless given) as well; --only runs some scenarios
// (comma-separated: polled, no-reply, sustained, default, soak, arrival;
// arrival, the default and the fastest scan with records arriving byte by
// byte and whole, runs only when named).
// --baseline names a directory with the bench_client and QX40LINK.dll of
// an earlier build: the arrival scans (and under --wine the scans) then
// run with it and with this build in turn, side by side in one run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ options

struct Options {
  std::string csv;
  double soakSeconds = 0;
  std::string work;
  std::set<std::string> only;
  double fastSeconds = 10;  // sustained scans at 9600 baud
  double slowSeconds = 20;  // and at 300 baud
  double defaultSeconds = 60;
  int rounds = 3;
  bool wine = false;
  std::string baseline;
};

bool Wanted(const Options& o, const std::string& name) { return o.only.empty() || o.only.count(name) > 0; }

// ------------------------------------------------------------ the table

struct Row {
  std::string row, scenario, measure, figure, reference, target, met;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Verdict(bool met) { return met ? "yes" : "**no**"; }

void PrintMarkdown(const std::vector<Row>& rows, FILE* out) {
  std::fprintf(out, "| Row | Case | Measure | Figure | Reference | Target | Met |\n");
  std::fprintf(out, "|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows)
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s |\n", r.row.c_str(), r.scenario.c_str(), r.measure.c_str(),
                 r.figure.c_str(), r.reference.c_str(), r.target.c_str(), r.met.c_str());
}

std::string CsvField(std::string text) {
  // The Markdown emphasis is for the table only.
  for (size_t at; (at = text.find("**")) != std::string::npos;) text.erase(at, 2);
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

void WriteCsv(const std::vector<Row>& rows, const std::string& path) {
  std::ofstream out(path);
  out << "row,case,measure,figure,reference,target,met\n";
  for (const Row& r : rows)
    out << CsvField(r.row) << ',' << CsvField(r.scenario) << ',' << CsvField(r.measure) << ',' << CsvField(r.figure)
        << ',' << CsvField(r.reference) << ',' << CsvField(r.target) << ',' << CsvField(r.met) << '\n';
}

// ------------------------------------------------------------ processes

int64_t MonoNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double LoadAverage() {
  double load = NAN;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = NAN;
    std::fclose(f);
  }
  return load;
}


std::vector<double> loadsSeen;  // at the start of each scenario

void NoteLoad() { loadsSeen.push_back(LoadAverage()); }

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// A qx40sim serving on a pty linked as `dir`/com1, with its transcript in
// `dir`/transcript.txt; stopped (SIGTERM) when it goes out of scope.
class SimProcess {
 public:
  SimProcess(const fs::path& dir, const std::vector<std::string>& extra, const fs::path& link = {}) {
    std::vector<std::string> args = {QX40SIM_PROGRAM, "--link", (link.empty() ? dir / "com1" : link).string(),
                                     "--transcript",
                                     (dir / "transcript.txt").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv = Argv(args);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    // Serving once it has printed its pty's path.
    pollfd entry{out_, POLLIN, 0};
    char c = 0;
    while (poll(&entry, 1, 5000) > 0 && read(out_, &c, 1) == 1 && c != '\n') slave_ += c;
    if (slave_.empty()) throw std::runtime_error("qx40sim did not start");
  }
  ~SimProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string slave_;
};

// Runs bench_client in `dir` with $QX40LINK_DIR = `dir`; its standard
// output goes to `dir`/client.out. Returns its exit status (-1: killed at
// the time limit).
int RunClient(const fs::path& dir, std::vector<std::string> args, double limitSeconds,
              const std::string& program = BENCH_CLIENT_PROGRAM) {
  args.insert(args.begin(), program);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("QX40LINK_DIR", dir.c_str(), 1);
    const int out = open("client.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("client.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    std::vector<char*> argv = Argv(args);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const int64_t deadline = MonoNs() + static_cast<int64_t>(limitSeconds * 1e9);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (MonoNs() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(50000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using Fields = std::map<std::string, std::string>;

// The client's output: single key=value lines into `fields`, lines with
// several pairs (one measured call each) into `calls`.
void ReadClientOutput(const fs::path& file, Fields* fields, std::vector<Fields>* calls) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Fields pairs;
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) pairs[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (pairs.count("op")) {
      calls->push_back(pairs);
    } else {
      // A key=value line whose value has blanks.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) (*fields)[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
}

double Number(const Fields& f, const std::string& key, double otherwise = NAN) {
  const auto it = f.find(key);
  return it == f.end() ? otherwise : std::atof(it->second.c_str());
}

int64_t Integer(const Fields& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? 0 : std::atoll(it->second.c_str());
}

// ------------------------------------------------------------ transcript

struct Entry {
  double ms = 0;
  char kind = 0;  // 'H' host byte, 'D' module byte, 'F' host frame, 'N' note
  int byte = 0;
  int frame[3] = {0, 0, 0};
  std::string text;
};

struct Transcript {
  int64_t originNs = 0;
  std::vector<Entry> entries;
  int64_t Ns(double ms) const { return originNs + static_cast<int64_t>(std::llround(ms * 1e6)); }
};

Transcript ReadTranscript(const fs::path& file) {
  Transcript t;
  std::ifstream in(file);
  std::string line;
  if (std::getline(in, line)) {
    long long seconds = 0, nanos = 0;
    if (std::sscanf(line.c_str(), "# times in ms since CLOCK_MONOTONIC %lld.%lld s", &seconds, &nanos) == 2)
      t.originNs = seconds * 1000000000 + nanos;
  }
  while (std::getline(in, line)) {
    Entry e;
    char tag[3] = {0, 0, 0};
    int used = 0;
    if (std::sscanf(line.c_str(), "%lf %2s %n", &e.ms, tag, &used) < 2) continue;
    const char* rest = line.c_str() + used;
    if (std::strcmp(tag, "H>") == 0 || std::strcmp(tag, "D>") == 0) {
      e.kind = tag[0];
      std::sscanf(rest, "0x%x", &e.byte);
    } else if (std::strcmp(tag, "F>") == 0) {
      e.kind = 'F';
      int textAt = 0;
      std::sscanf(rest, "%d %d %d %n", &e.frame[0], &e.frame[1], &e.frame[2], &textAt);
      e.text = rest + textAt;
    } else if (std::strcmp(tag, "--") == 0) {
      e.kind = 'N';
      e.text = rest;
    } else {
      continue;
    }
    t.entries.push_back(std::move(e));
  }
  return t;
}

// ------------------------------------------------------------ statistics

struct Spread {
  size_t n = 0;
  double median = NAN, p99 = NAN, worst = NAN;
};

Spread SpreadOf(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const auto rank = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * v.size())) - 1)]; };
  s.median = rank(0.5);
  s.p99 = rank(0.99);
  s.worst = v.back();
  return s;
}

// ------------------------------------------------------------ scans

struct ScanCase {
  std::string name;  // as shown in the table
  int tScan;
  int baud;  // index
  std::string codes;
  bool minimal;
  bool reinit;
  double seconds;
  // The module hands each record over whole (qx40sim --whole-records)
  // instead of byte by byte as each byte leaves.
  bool wholeRecords = false;
};

// The simulator's options for a scan: the signals, and how records arrive.
std::vector<std::string> SimArgs(const ScanCase& c);

constexpr int kBaudTable[6] = {9600, 4800, 2400, 1200, 600, 300};

struct Delivery {
  size_t delivered = 0;  // matched in order
  size_t lost = 0;       // sent before the last one delivered, never delivered
  size_t leftAtStop = 0;  // sent after the last one delivered
  size_t unmatched = 0;  // delivered values that match no record sent
  double rate = NAN;     // records per second over the delivered ones
  std::vector<size_t> matches;  // index in the records sent of each one delivered
};

struct SentRecord {
  double ms;  // when its last byte left
  std::vector<uint32_t> words;
};

struct ScanOutcome {
  bool ran = false;
  std::string problem;
  Fields client;
  double intervalS = NAN;  // as programmed into the module
  int recordBytes = 0;
  int lineBaud = 0;
  std::vector<SentRecord> sent;
  double offeredRate = NAN;
  Delivery file, reader;
  std::vector<double> latencyMs;   // last byte to the take-out's return
  std::vector<double> ringLowMs;   // last byte to the take-out before it
  double cpuProcess = NAN, cpuCaller = NAN;  // fraction of one core
  double wallS = NAN;
};

// Records per second from the times (ms) at which the n-th record of a
// stream left: the least-squares slope of time over n, so that one late
// wake-up of the simulator at either end does not tilt it.
double RecordsPerSecond(const std::vector<double>& ms) {
  const size_t n = ms.size();
  if (n < 2) return NAN;
  double meanK = (n - 1) / 2.0, meanT = 0;
  for (double t : ms) meanT += t;
  meanT /= n;
  double covariance = 0, variance = 0;
  for (size_t k = 0; k < n; ++k) {
    covariance += (k - meanK) * (ms[k] - meanT);
    variance += (k - meanK) * (k - meanK);
  }
  return 1000 / (covariance / variance);
}

double Volts(uint32_t count, int wordBytes, bool bipolar) {
  double x = count * 0.0002980232;
  if (wordBytes == 2) x *= 256;
  if (bipolar) x = 2 * x - 5000;
  return x * 0.001;
}

// Delivered values (volts) in order against the records sent: each
// delivered record is the next sent one whose words give its values.
// `last` values per record are compared (the readings, or all words).
template <class Values>
Delivery Align(const std::vector<SentRecord>& sent, const std::vector<Values>& delivered, size_t compared,
               int wordBytes, bool bipolar, double tolerance) {
  Delivery d;
  size_t next = 0;
  const auto same = [&](const SentRecord& s, const Values& v) {
    if (v.size() < compared || s.words.size() < compared) return false;
    for (size_t j = 0; j < compared; ++j)
      if (std::fabs(Volts(s.words[s.words.size() - compared + j], wordBytes, bipolar) - v[j]) > tolerance) return false;
    return true;
  };
  for (const Values& v : delivered) {
    size_t at = next;
    while (at < sent.size() && !same(sent[at], v)) ++at;
    if (at == sent.size()) {
      ++d.unmatched;
      continue;
    }
    d.lost += at - next;
    d.matches.push_back(at);
    next = at + 1;
  }
  d.delivered = d.matches.size();
  d.leftAtStop = sent.size() - next;
  std::vector<double> times;
  for (size_t at : d.matches) times.push_back(sent[at].ms);
  d.rate = RecordsPerSecond(times);
  return d;
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by)) parts.push_back(part);
  return parts;
}

// The scan log's rows: their readings.
std::vector<std::vector<double>> LogRows(const fs::path& dir) {
  std::vector<std::vector<double>> rows;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ScanLog_", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      if (line.size() <= 10 || line[5] != '.' || line.compare(7, 4, "   \t") != 0) continue;
      std::vector<double> values;
      for (const std::string& cell : Split(line.substr(11), '\t'))
        if (!cell.empty()) values.push_back(std::atof(cell.c_str()));
      rows.push_back(values);
    }
  }
  return rows;
}

struct Read {
  int64_t beginNs, endNs, previousEndNs;
  std::vector<double> values;
};

std::vector<Read> ReaderLines(const fs::path& file) {
  std::vector<Read> reads;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Read r{};
    words >> r.beginNs >> r.endNs >> r.previousEndNs;
    for (double v; words >> v;) r.values.push_back(v);
    reads.push_back(std::move(r));
  }
  return reads;
}

ScanOutcome AnalyseScan(const fs::path& dir, const ScanCase& c) {
  ScanOutcome o;
  std::vector<Fields> calls;
  ReadClientOutput(dir / "client.out", &o.client, &calls);
  const Transcript t = ReadTranscript(dir / "transcript.txt");
  const int wordBytes = static_cast<int>(Integer(o.client, "word_bytes"));
  const bool bipolar = Integer(o.client, "bipolar") != 0;
  const int channels = static_cast<int>(Integer(o.client, "channels"));
  if (wordBytes == 0 || t.originNs == 0) {
    o.problem = "no client results or no transcript";
    return o;
  }
  o.lineBaud = kBaudTable[c.baud];

  // The scan: its start frame, the interval count of the sign-on before it.
  size_t start = t.entries.size();
  uint32_t count = 0;
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const Entry& e = t.entries[i];
    if (e.kind != 'F') continue;
    if (e.text == "setup frame 5") count = static_cast<uint32_t>(e.frame[0] | e.frame[1] << 8);
    if (e.text == "setup frame 6") count |= static_cast<uint32_t>(e.frame[0]) << 16;
    if (e.text.rfind("start scan", 0) == 0) start = i;
  }
  if (start == t.entries.size()) {
    o.problem = "no scan started";
    return o;
  }
  o.intervalS = (count + 1.0) / (4882.8125 / (1 << c.baud));
  std::vector<const Entry*> bytes;
  bool ended = false;
  for (size_t i = start + 1; i < t.entries.size(); ++i) {
    const Entry& e = t.entries[i];
    if (e.kind == 'D') bytes.push_back(&e);
    if (e.kind == 'F' && e.text == "end scan") ended = true;
  }
  const int words = c.tScan == 0 ? 1 : channels + (c.tScan == 2 ? 2 : 0);
  const bool framed = c.tScan != 0;
  o.recordBytes = words * wordBytes + (framed ? 2 : 0);
  // The start command's echo first, the end command's echo last.
  const size_t usable = bytes.size() - (ended && !bytes.empty() && bytes.back()->byte == 138 ? 1 : 0);
  for (size_t at = 1; at + o.recordBytes <= usable; at += o.recordBytes) {
    SentRecord r;
    r.ms = bytes[at + o.recordBytes - 1]->ms;
    for (int w = 0; w < words; ++w) {
      uint32_t value = 0;
      for (int b = 0; b < wordBytes; ++b)
        value |= static_cast<uint32_t>(bytes[at + (framed ? 1 : 0) + w * wordBytes + b]->byte) << (8 * b);
      r.words.push_back(value);
    }
    o.sent.push_back(std::move(r));
  }
  std::vector<double> sentTimes;
  for (const SentRecord& r : o.sent) sentTimes.push_back(r.ms);
  o.offeredRate = RecordsPerSecond(sentTimes);

  // The scan log holds the readings; the reader gets every word.
  const std::vector<std::vector<double>> rows = LogRows(dir);
  o.file = Align(o.sent, rows, static_cast<size_t>(c.tScan == 0 ? 1 : channels), wordBytes, bipolar, 2e-7);
  const std::vector<Read> reads = ReaderLines(dir / "reads.txt");
  std::vector<std::vector<double>> values;
  for (const Read& r : reads) values.push_back(r.values);
  o.reader = Align(o.sent, values, static_cast<size_t>(words), wordBytes, bipolar, 2e-7);
  for (size_t k = 0, r = 0; k < reads.size() && r < o.reader.matches.size(); ++k) {
    // Unmatched reads have no record to time against.
    const auto& s = o.sent[o.reader.matches[r]];
    bool match = true;
    for (int j = 0; j < words && match; ++j)
      match = std::fabs(Volts(s.words[j], wordBytes, bipolar) - reads[k].values[j]) <= 2e-7;
    if (!match) continue;
    const int64_t sentNs = t.Ns(s.ms);
    o.latencyMs.push_back((reads[k].endNs - sentNs) / 1e6);
    o.ringLowMs.push_back(std::max<double>(0, (reads[k].previousEndNs - sentNs) / 1e6));
    ++r;
  }
  o.wallS = (Integer(o.client, "scan_end_ns") - Integer(o.client, "scan_begin_ns")) / 1e9;
  o.cpuProcess = Integer(o.client, "cpu_process_ns") / 1e9 / o.wallS;
  o.cpuCaller = Integer(o.client, "cpu_caller_ns") / 1e9 / o.wallS;
  o.ran = true;
  return o;
}

std::vector<std::string> SignalsFor() {
  // A slow sine on every channel a scan here uses, each its own, so that
  // records in a row differ and a lost one shows.
  std::vector<std::string> args;
  for (int m = 0; m < 6; ++m) {
    args.push_back("--signal");
    args.push_back(Format("%d.%d=sine:4.0,%.2f,0.%d", m, m, 0.05 + 0.01 * m, m));
  }
  return args;
}

std::vector<std::string> SimArgs(const ScanCase& c) {
  std::vector<std::string> args = SignalsFor();
  if (c.wholeRecords) args.push_back("--whole-records");
  return args;
}

ScanOutcome RunScan(const fs::path& work, const std::string& dirName, const ScanCase& c, bool soak,
                    const std::string& client = BENCH_CLIENT_PROGRAM) {
  const fs::path dir = work / dirName;
  fs::create_directories(dir);
  std::fprintf(stderr, "bench: %s for %.0f s ...\n", c.name.c_str(), c.seconds);
  NoteLoad();
  int status = -1;
  {
    SimProcess sim(dir, SimArgs(c));
    std::vector<std::string> args = {"scan", std::to_string(c.tScan), std::to_string(c.baud), c.codes,
                                     Format("%.3f", c.seconds), "reads.txt"};
    if (c.minimal) args.push_back("min");
    if (c.reinit) args.push_back("reinit");
    if (soak) args.push_back("soak");
    status = RunClient(dir, args, c.seconds + 180, client);
  }
  if (status != 0) {
    ScanOutcome o;
    o.problem = Format("bench_client exited with %d (see %s)", status, (dir / "client.err").c_str());
    return o;
  }
  return AnalyseScan(dir, c);
}

std::string Rate(double perSecond) { return std::isnan(perSecond) ? "—" : Format("%.2f", perSecond); }

std::string Ms(double ms) { return std::isnan(ms) ? "—" : Format("%.2f", ms); }

std::string Percent(double fraction) { return Format("%.2f%%", 100 * fraction); }

// Row 1 of one sustained scan.
void SustainedRows(const ScanCase& c, const ScanOutcome& o, std::vector<Row>* rows) {
  const std::string row = "1 sustained";
  if (!o.ran) {
    rows->push_back({row, c.name, "scan", "did not run: " + o.problem, "", "", Verdict(false)});
    return;
  }
  const double lineBytes = o.lineBaud / 10.0;
  const double lineRecords = lineBytes / o.recordBytes;
  const double occupancy = o.recordBytes * 10.0 / o.lineBaud / o.intervalS;
  const bool lineSet = occupancy >= 0.9;
  rows->push_back({row, c.name, "records/s offered → file, reader",
                   Rate(o.offeredRate) + " → " + Rate(o.file.rate) + ", " + Rate(o.reader.rate),
                   Format("interval %.4f ms: %.2f/s; line: %.2f/s of %d-byte records", o.intervalS * 1000,
                          1 / o.intervalS, lineRecords, o.recordBytes),
                   "—", ""});
  const bool noneLost = o.file.lost == 0 && o.reader.lost == 0 && o.file.unmatched == 0 && o.reader.unmatched == 0 &&
                        Integer(o.client, "check_run_at_end") == 1;
  std::string lost = Format("%zu, %zu", o.file.lost, o.reader.lost);
  if (o.file.unmatched || o.reader.unmatched) lost += Format(" (unmatched %zu, %zu)", o.file.unmatched, o.reader.unmatched);
  if (Integer(o.client, "check_run_at_end") != 1) lost += " (scan ended early)";
  rows->push_back({row, c.name, "lost records: file, reader", lost,
                   Format("%zu sent; %zu, %zu still on the line at the stop", o.sent.size(), o.file.leftAtStop,
                          o.reader.leftAtStop),
                   "0", Verdict(noneLost)});
  const double ratio = o.reader.rate * o.recordBytes / lineBytes;
  rows->push_back({row, c.name, "delivered bytes/s ÷ line limit",
                   Format("%.3f (%.1f of %.0f B/s)", ratio, o.reader.rate * o.recordBytes, lineBytes),
                   Format("interval set by the %s: a record fills %.0f%% of it on the line", lineSet ? "line" : "model",
                          100 * occupancy),
                   lineSet ? "≥ 0.95" : "—", lineSet ? Verdict(ratio >= 0.95) : ""});
}

void LatencyRow(const std::string& name, const ScanOutcome& o, std::vector<Row>* rows) {
  if (!o.ran) return;
  const Spread s = SpreadOf(o.latencyMs);
  rows->push_back({"2 latency", name, "last byte sent → EX_GetScanDataDbl returns it: median, p99, worst",
                   Ms(s.median) + ", " + Ms(s.p99) + ", " + Ms(s.worst) + " ms",
                   Format("%zu records; the reader polls every 1 ms", s.n), "median ≤ 5 ms",
                   Verdict(s.n > 0 && s.median <= 5)});
}

std::string ScanCpuFigure(const ScanOutcome& o) {
  return Format("%s (scan thread %s, reader %s)", Percent(o.cpuProcess).c_str(),
                Percent(o.cpuProcess - o.cpuCaller).c_str(), Percent(o.cpuCaller).c_str());
}

// ------------------------------------------------------------ builds and arrivals

// A build of the driver to measure: this one, or the baseline's.
struct Build {
  std::string name;    // as shown in the table
  std::string folder;  // its files: the client program, the DLL
};

std::vector<Build> Builds(const Options& o) {
  std::vector<Build> builds;
  if (!o.baseline.empty()) builds.push_back({"baseline", o.baseline});
  builds.push_back({"this build", ""});
  return builds;
}

std::string ArrivalName(bool wholeRecords) { return wholeRecords ? "records whole" : "bytes paced"; }

// The case as shown: the scan, how its records arrive, the build.
std::string CaseName(const ScanCase& c, const Build& b, bool withBuild) {
  return c.name + ", " + ArrivalName(c.wholeRecords) + (withBuild ? ", " + b.name : "");
}

// The default scan and the scan at the line's limit, each with records
// arriving byte by byte and whole, each with every build, the builds next
// to each other in time so that the machine's load meets them alike.
template <class Run>
void ForEachArrival(const Options& o, Run run) {
  const ScanCase scans[] = {{"default setup (tScan 1, 1 channel, 60 Hz)", 1, 0, "default", false, false, o.defaultSeconds},
                            {"tScan 0, 9600 baud (line's limit)", 0, 0, "default", true, false, o.fastSeconds}};
  for (const ScanCase& scan : scans)
    for (const bool whole : {false, true})
      for (const Build& build : Builds(o)) {
        ScanCase c = scan;
        c.wholeRecords = whole;
        run(c, build, &scan == &scans[0]);
      }
}

std::string DirName(const std::string& prefix, const ScanCase& c, const Build& b) {
  return Format("%s-%s-%s-%s", prefix.c_str(), c.tScan == 0 ? "limit" : "default", c.wholeRecords ? "whole" : "paced",
                b.folder.empty() ? "this" : "baseline");
}

// Row 7: the driver's cost and latency on Linux for both ways of arriving.
void ArrivalRows(const Options& o, const fs::path& work, std::vector<Row>* rows) {
  const bool withBuild = !o.baseline.empty();
  ForEachArrival(o, [&](const ScanCase& c, const Build& b, bool) {
    const std::string client = b.folder.empty() ? BENCH_CLIENT_PROGRAM : (fs::path(b.folder) / "bench_client").string();
    const ScanOutcome out = RunScan(work, DirName("arrival", c, b), c, false, client);
    const std::string name = CaseName(c, b, withBuild);
    if (!out.ran) {
      rows->push_back({"7 arrival", name, "scan", "did not run: " + out.problem, "", "", Verdict(false)});
      return;
    }
    rows->push_back({"7 arrival", name, "CPU per wall second: the process without the reader",
                     Percent(out.cpuProcess - out.cpuCaller),
                     Format("the whole process %s with the caller's 1 ms reader (%s); %.1f s of scan",
                            Percent(out.cpuProcess).c_str(), Percent(out.cpuCaller).c_str(), out.wallS),
                     "—", ""});
    const bool noneLost = out.file.lost == 0 && out.reader.lost == 0 && out.file.unmatched == 0 &&
                          out.reader.unmatched == 0 && Integer(out.client, "check_run_at_end") == 1;
    rows->push_back({"7 arrival", name, "records offered → delivered to file, reader; lost",
                     Format("%zu → %zu, %zu; %zu, %zu", out.sent.size(), out.file.delivered, out.reader.delivered,
                            out.file.lost, out.reader.lost),
                     Format("%zu, %zu still on the line at the stop", out.file.leftAtStop, out.reader.leftAtStop),
                     "0 lost", Verdict(noneLost)});
    const Spread l = SpreadOf(out.latencyMs);
    rows->push_back({"7 arrival", name, "last byte sent → EX_GetScanDataDbl returns it: median, p99, worst",
                     Ms(l.median) + ", " + Ms(l.p99) + ", " + Ms(l.worst) + " ms", Format("%zu records", l.n),
                     "median ≤ 5 ms", Verdict(l.n > 0 && l.median <= 5)});
  });
}

// ------------------------------------------------------------ polled

struct CallStats {
  std::vector<double> wallMs, floorMs, cpuMs;
  bool allOk = true;
};

std::map<std::string, CallStats> RunPolled(const fs::path& work, int rounds) {
  const fs::path dir = work / "polled";
  fs::create_directories(dir);
  std::fprintf(stderr, "bench: sign-on, conversion and calibration, %d rounds ...\n", rounds);
  NoteLoad();
  int status;
  {
    SimProcess sim(dir, {});
    status = RunClient(dir, {"polled", std::to_string(rounds)}, 60.0 * rounds);
  }
  std::map<std::string, CallStats> stats;
  if (status != 0) return stats;
  Fields fields;
  std::vector<Fields> calls;
  ReadClientOutput(dir / "client.out", &fields, &calls);
  for (const Fields& call : calls) {
    CallStats& s = stats[call.at("op")];
    s.wallMs.push_back((Integer(call, "end_ns") - Integer(call, "begin_ns")) / 1e6);
    s.floorMs.push_back(Number(call, "floor_ms"));
    s.cpuMs.push_back(Integer(call, "cpu_ns") / 1e6);
    s.allOk = s.allOk && Integer(call, "ok") == 1;
  }
  return stats;
}

void PolledRows(const std::map<std::string, CallStats>& stats, std::vector<Row>* cpuRows, std::vector<Row>* wallRows) {
  const char* names[][2] = {{"sign-on", "sign-on (EX_InitDev)"},
                            {"conversion", "polled conversion (EX_GetOneConversion)"},
                            {"calibration", "system calibration (EX_SystemCalibration)"}};
  for (const auto& name : names) {
    const auto it = stats.find(name[0]);
    if (it == stats.end()) {
      wallRows->push_back({"4 wall time", name[1], "wall time", "did not run", "", "", Verdict(false)});
      continue;
    }
    const CallStats& s = it->second;
    double wall = 0, cpu = 0, worstExcess = -1;
    std::vector<double> excess;
    for (size_t i = 0; i < s.wallMs.size(); ++i) {
      wall += s.wallMs[i];
      cpu += s.cpuMs[i];
      excess.push_back(s.wallMs[i] / s.floorMs[i] - 1);
      worstExcess = std::max(worstExcess, excess.back());
    }
    const Spread wallSpread = SpreadOf(s.wallMs), floorSpread = SpreadOf(s.floorMs), excessSpread = SpreadOf(excess);
    if (std::string(name[0]) != "calibration")
      cpuRows->push_back({"3 CPU", name[1], "process CPU per wall second", Percent(cpu / wall),
                          Format("%.2f ms CPU in %.0f ms, %zu calls", cpu, wall, s.wallMs.size()), "—", ""});
    wallRows->push_back(
        {"4 wall time", name[1], "wall time, median of the calls (worst excess)",
         Format("%.1f ms, %+.2f%% (%+.2f%%)%s", wallSpread.median, 100 * excessSpread.median, 100 * worstExcess,
                s.allOk ? "" : ", a call FAILED"),
         Format("floor %.1f ms (median; tick phase varies it)", floorSpread.median), "within 5% of the floor",
         Verdict(s.allOk && worstExcess <= 0.05)});
  }
}

// ------------------------------------------------------------ no reply

// The waits for replies that never come: from each host frame named
// `frame` to the host's next byte, or to `callEnd` (monotonic ns).
std::vector<std::pair<int64_t, int64_t>> WaitsAfter(const Transcript& t, const std::string& frame, int64_t callEnd) {
  std::vector<std::pair<int64_t, int64_t>> waits;
  for (size_t i = 0; i < t.entries.size(); ++i) {
    if (t.entries[i].kind != 'F' || t.entries[i].text != frame) continue;
    int64_t end = callEnd;
    for (size_t j = i + 1; j < t.entries.size(); ++j)
      if (t.entries[j].kind == 'H') {
        end = t.Ns(t.entries[j].ms);
        break;
      }
    waits.push_back({t.Ns(t.entries[i].ms), end});
  }
  return waits;
}

void NoReplyRow(const fs::path& work, std::vector<Row>* rows) {
  const fs::path dir = work / "no-reply";
  fs::create_directories(dir);
  std::fprintf(stderr, "bench: a conversion that is never answered ...\n");
  NoteLoad();
  int status;
  {
    SimProcess sim(dir, {"--fault", "no-reply:129x*"});
    status = RunClient(dir, {"no-reply", "samples.txt"}, 120);
  }
  const std::string name = "waiting for a reply that never comes";
  if (status != 0) {
    rows->push_back({"3 CPU", name, "process CPU per wall second", "did not run", "", "≤ 1%", Verdict(false)});
    return;
  }
  // The waits: from each conversion request to the host's next byte, or
  // to the end of the call.
  Fields fields;
  std::vector<Fields> calls;
  ReadClientOutput(dir / "client.out", &fields, &calls);
  const int64_t callEnd = calls.empty() ? 0 : Integer(calls.front(), "end_ns");
  const std::vector<std::pair<int64_t, int64_t>> waits =
      WaitsAfter(ReadTranscript(dir / "transcript.txt"), "read conversion", callEnd);
  std::vector<std::pair<int64_t, int64_t>> samples;
  std::ifstream in(dir / "samples.txt");
  for (long long mono, cpu; in >> mono >> cpu;) samples.push_back({mono, cpu});
  double cpuNs = 0, wallNs = 0;
  for (const auto& w : waits) {
    // The samples well inside the wait.
    const std::pair<int64_t, int64_t>* first = nullptr;
    const std::pair<int64_t, int64_t>* last = nullptr;
    for (const auto& s : samples)
      if (s.first > w.first + 50000000 && s.first < w.second - 50000000) {
        if (!first) first = &s;
        last = &s;
      }
    if (first && last != first) {
      cpuNs += last->second - first->second;
      wallNs += last->first - first->first;
    }
  }
  // The whole call as well: two sign-ons, the pause and both waits.
  const int64_t callBegin = calls.empty() ? 0 : Integer(calls.front(), "begin_ns");
  const std::pair<int64_t, int64_t>* first = nullptr;
  const std::pair<int64_t, int64_t>* last = nullptr;
  for (const auto& s : samples)
    if (s.first >= callBegin && s.first <= callEnd) {
      if (!first) first = &s;
      last = &s;
    }
  const double whole = first && last != first ? static_cast<double>(last->second - first->second) / (last->first - first->first) : NAN;
  // The samples' own reading order can leave a few ns below zero.
  cpuNs = std::max(0.0, cpuNs);
  const double fraction = wallNs > 0 ? cpuNs / wallNs : NAN;
  rows->push_back({"3 CPU", name, "process CPU per wall second while it waits", Format("%.3f%%", 100 * fraction),
                   Format("%.0f µs CPU in %.0f ms of %zu waits for the reply to 129 (qx40sim --fault no-reply:129x*); "
                          "the whole failing EX_GetOneConversion (two sign-ons, both waits): %.3f%% of %.1f s",
                          cpuNs / 1e3, wallNs / 1e6, waits.size(), 100 * whole, (callEnd - callBegin) / 1e9),
                   "≤ 1%", Verdict(wallNs > 0 && fraction <= 0.01)});
}

// ------------------------------------------------------------ under Wine
//
// --wine: bench_client.exe calls QX40LINK.dll in a Wine process of its own,
// against a qx40sim on the Linux side of Wine's COM1. This program starts
// the prefix's wineserver itself, so that its CPU time can be read; the
// client's and the server's CPU times are sampled from /proc every 20 ms,
// each sample with both monotonic clocks: the Windows client stamps with
// Wine's performance counter, which is CLOCK_MONOTONIC_RAW, and the
// transcript counts in CLOCK_MONOTONIC (the two drift apart while NTP
// slews the clock).

#ifdef BENCH_WINE_CLIENT_PROGRAM

int64_t RawNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// User and system time of a process and all its threads, in ns; -1 when
// it cannot be read.
int64_t ProcessCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return (utime + stime) * (1000000000 / sysconf(_SC_CLK_TCK));
}

struct CpuSample {
  int64_t mono, raw, client, server;
};

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& dir,
            const fs::path& out, const fs::path& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    dup2(in, 0);
    std::vector<std::string> copy = args;
    std::vector<char*> argv = Argv(copy);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int Finish(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A prefix (made by the wine tests' prefix script) whose COM1 is `com1`
// here, bench_client.exe and the DLL side by side, and a wineserver of our
// own, killed with its clients at the end.
class Wine {
 public:
  // The client beside each build's DLL, which it loads by name.
  Wine(const fs::path& work, const std::vector<Build>& builds) : dir_(work / "wine") {
    for (const Build& b : builds) {
      const fs::path bin = Bin(b);
      fs::create_directories(bin);
      fs::copy_file(BENCH_WINE_CLIENT_PROGRAM, bin / "bench_client.exe", fs::copy_options::overwrite_existing);
      fs::copy_file(b.folder.empty() ? fs::path(BENCH_WINDOWS_DLL) : fs::path(b.folder) / "QX40LINK.dll",
                    bin / "QX40LINK.dll", fs::copy_options::overwrite_existing);
    }
    const std::vector<std::string> env = Env();
    if (Finish(Spawn({BENCH_WINE_PREFIX_SCRIPT, (dir_ / "prefix").string(), Com1().string(), (dir_ / "com12").string()},
                     env, dir_, dir_ / "prefix.out", dir_ / "prefix.err")) != 0)
      throw std::runtime_error("the Wine prefix was not made (see " + (dir_ / "prefix.err").string() + ")");
    // The script leaves a server of its own running: replaced by ours.
    Finish(Spawn({"wineserver", "-k"}, env, dir_, "/dev/null", "/dev/null"));
    Finish(Spawn({"wineserver", "-w"}, env, dir_, "/dev/null", "/dev/null"));
    server_ = Spawn({"wineserver", "-f", "-p"}, env, dir_, dir_ / "server.out", dir_ / "server.err");
    usleep(200000);
  }
  ~Wine() {
    Finish(Spawn({"wineserver", "-k"}, Env(), dir_, "/dev/null", "/dev/null"));
    kill(server_, SIGTERM);
    Finish(server_);
  }
  Wine(const Wine&) = delete;
  Wine& operator=(const Wine&) = delete;

  fs::path Com1() const { return dir_ / "com1"; }

  // bench_client.exe of `build` with `args` in `dir` (output into
  // client.out), its CPU and the server's sampled into `samples`. Its exit
  // status; -1 when killed at the time limit.
  int Run(const Build& build, const fs::path& dir, std::vector<std::string> args, double limitSeconds,
          std::vector<CpuSample>* samples) {
    args.insert(args.begin(), {"wine", (Bin(build) / "bench_client.exe").string()});
    const pid_t pid = Spawn(args, Env(), dir, dir / "client.out", dir / "client.err");
    const int64_t deadline = MonoNs() + static_cast<int64_t>(limitSeconds * 1e9);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      const int64_t mono = MonoNs();
      samples->push_back({mono, RawNs(), ProcessCpuNs(pid), ProcessCpuNs(server_)});
      if (mono > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      usleep(20000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path Bin(const Build& b) const { return dir_ / (b.folder.empty() ? "bin" : "bin-baseline"); }

  std::vector<std::string> Env() const {
    return {"WINEPREFIX=" + (dir_ / "prefix").string(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
            "TMPDIR=" + (dir_ / "tmp").string()};
  }

  fs::path dir_;
  pid_t server_ = -1;
};

// The sample nearest to a performance-counter time: its CLOCK_MONOTONIC.
int64_t MonoFromRaw(const std::vector<CpuSample>& samples, int64_t raw) {
  const CpuSample* nearest = &samples.front();
  for (const CpuSample& s : samples)
    if (std::llabs(s.raw - raw) < std::llabs(nearest->raw - raw)) nearest = &s;
  return raw + nearest->mono - nearest->raw;
}

// CPU (fraction of one core) of the client and of the server between two
// monotonic times, from the first and last sample inside them.
std::pair<double, double> CpuBetween(const std::vector<CpuSample>& samples, int64_t from, int64_t to) {
  const CpuSample* first = nullptr;
  const CpuSample* last = nullptr;
  for (const CpuSample& s : samples)
    if (s.mono >= from && s.mono <= to && s.client >= 0) {
      if (!first) first = &s;
      last = &s;
    }
  if (!first || first == last) return {NAN, NAN};
  const double wall = static_cast<double>(last->mono - first->mono);
  return {(last->client - first->client) / wall, (last->server - first->server) / wall};
}

// The client's counter times moved onto CLOCK_MONOTONIC: its reader file
// into reads.txt, its scan's begin and end appended to client.out.
void MoveOntoMonotonic(const fs::path& dir, const std::vector<CpuSample>& samples) {
  std::ifstream in(dir / "reads-counter.txt");
  std::ofstream out(dir / "reads.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    long long begin = 0, end = 0, previous = 0;
    words >> begin >> end >> previous;
    std::string rest;
    std::getline(words, rest);
    out << MonoFromRaw(samples, begin) << ' ' << MonoFromRaw(samples, end) << ' ' << MonoFromRaw(samples, previous)
        << rest << '\n';
  }
  Fields fields;
  std::vector<Fields> calls;
  ReadClientOutput(dir / "client.out", &fields, &calls);
  std::ofstream client(dir / "client.out", std::ios::app);
  for (const char* key : {"scan_begin", "scan_end"})
    client << key << "_ns=" << MonoFromRaw(samples, Integer(fields, std::string(key) + "_counter_ns")) << '\n';
}

std::string CpuFigure(std::pair<double, double> cpu) {
  return Format("process %s, wineserver %s", Percent(cpu.first).c_str(), Percent(cpu.second).c_str());
}

// The CPU targets under Wine: the process without the caller's reader, and
// the server. They are set for bytes that arrive one by one.
struct CpuTarget {
  double process, server;
};

void WineScanRows(Wine& wine, const fs::path& work, const ScanCase& c, const Build& b, bool withBuild,
                  const CpuTarget* target, std::vector<Row>* rows) {
  const std::string row = "6 wine";
  const std::string name = CaseName(c, b, withBuild);
  const fs::path dir = work / DirName("wine", c, b);
  fs::create_directories(dir);
  std::fprintf(stderr, "bench: under Wine, %s for %.0f s ...\n", name.c_str(), c.seconds);
  NoteLoad();
  std::vector<CpuSample> samples;
  int status;
  {
    SimProcess sim(dir, SimArgs(c), wine.Com1());
    std::vector<std::string> args = {"scan", std::to_string(c.tScan), Format("%.3f", c.seconds), "reads-counter.txt"};
    if (c.minimal) args.push_back("min");
    status = wine.Run(b, dir, args, c.seconds + 180, &samples);
  }
  if (status != 0 || samples.empty()) {
    rows->push_back({row, name, "scan", Format("did not run: bench_client.exe exited with %d", status), "", "",
                     Verdict(false)});
    return;
  }
  MoveOntoMonotonic(dir, samples);
  const ScanOutcome o = AnalyseScan(dir, c);
  if (!o.ran) {
    rows->push_back({row, name, "scan", "did not run: " + o.problem, "", "", Verdict(false)});
    return;
  }
  const std::pair<double, double> cpu =
      CpuBetween(samples, Integer(o.client, "scan_begin_ns"), Integer(o.client, "scan_end_ns"));
  // The caller's 1 ms reader is the test's, not the driver's.
  const double reader = Integer(o.client, "cpu_caller_ns") / 1e9 / o.wallS;
  const bool cpuMet = target && cpu.first - reader <= target->process && cpu.second <= target->server;
  rows->push_back({row, name, "CPU per wall second: DLL's process without the reader, wineserver",
                   CpuFigure({cpu.first - reader, cpu.second}),
                   Format("the whole process %s with the caller's 1 ms reader (%s); %.1f s of scan",
                          Percent(cpu.first).c_str(), Percent(reader).c_str(), o.wallS),
                   target ? Format("≤ %g%%, ≤ %g%%", 100 * target->process, 100 * target->server) : "—",
                   target ? Verdict(cpuMet) : ""});
  const bool noneLost = o.file.lost == 0 && o.reader.lost == 0 && o.file.unmatched == 0 && o.reader.unmatched == 0 &&
                        Integer(o.client, "check_run_at_end") == 1;
  rows->push_back({row, name, "records offered → delivered to file, reader; lost",
                   Format("%zu → %zu, %zu; %zu, %zu", o.sent.size(), o.file.delivered, o.reader.delivered, o.file.lost,
                          o.reader.lost),
                   Format("%zu, %zu still on the line at the stop; %.2f records/s", o.file.leftAtStop,
                          o.reader.leftAtStop, o.offeredRate),
                   "0 lost", Verdict(noneLost)});
  const Spread s = SpreadOf(o.latencyMs);
  rows->push_back({row, name, "last byte sent → EX_GetScanDataDbl returns it: median, p99, worst",
                   Ms(s.median) + ", " + Ms(s.p99) + ", " + Ms(s.worst) + " ms", Format("%zu records", s.n),
                   "median ≤ 5 ms", Verdict(s.n > 0 && s.median <= 5)});
}

void WineDiginRow(const Options& o, Wine& wine, const fs::path& work, std::vector<Row>* rows) {
  const fs::path dir = work / "wine-digin";
  fs::create_directories(dir);
  std::fprintf(stderr, "bench: under Wine, EX_GetDigin on a silent line ...\n");
  NoteLoad();
  std::vector<CpuSample> samples;
  int status;
  {
    SimProcess sim(dir, {"--fault", "no-reply:128x*"}, wine.Com1());
    status = wine.Run(Builds(o).back(), dir, {"digin"}, 120, &samples);
  }
  const std::string name = "EX_GetDigin waiting on a silent line";
  if (status != 0 || samples.empty()) {
    rows->push_back({"6 wine", name, "CPU", "did not run", "", "", Verdict(false)});
    return;
  }
  Fields fields;
  std::vector<Fields> calls;
  ReadClientOutput(dir / "client.out", &fields, &calls);
  const int64_t callEnd = calls.empty() ? 0 : MonoFromRaw(samples, Integer(calls.front(), "end_ns"));
  const Transcript t = ReadTranscript(dir / "transcript.txt");
  double client = 0, server = 0, wall = 0;
  size_t waits = 0;
  for (const auto& w : WaitsAfter(t, "read digital input", callEnd)) {
    const int64_t from = w.first + 50000000, to = w.second - 50000000;
    const std::pair<double, double> cpu = CpuBetween(samples, from, to);
    if (std::isnan(cpu.first)) continue;
    client += cpu.first * (to - from);
    server += cpu.second * (to - from);
    wall += to - from;
    ++waits;
  }
  const std::pair<double, double> cpu{client / wall, server / wall};
  rows->push_back({"6 wine", name, "CPU per wall second while it waits: DLL's process, wineserver", CpuFigure(cpu),
                   Format("%.0f ms of %zu waits for the reply to 128 (qx40sim --fault no-reply:128x*)", wall / 1e6,
                          waits),
                   "≤ 0.5%, ≤ 1%", Verdict(wall > 0 && cpu.first <= 0.005 && cpu.second <= 0.01)});
}

std::vector<Row> WineRows(const Options& o, const fs::path& work) {
  std::vector<Row> rows;
  Wine wine(work, Builds(o));
  constexpr CpuTarget kDefaultScan{0.005, 0.005}, kLineLimit{0.015, 0.01};
  ForEachArrival(o, [&](const ScanCase& c, const Build& b, bool defaultScan) {
    const CpuTarget* target = c.wholeRecords ? nullptr : defaultScan ? &kDefaultScan : &kLineLimit;
    WineScanRows(wine, work, c, b, !o.baseline.empty(), target, &rows);
  });
  WineDiginRow(o, wine, work, &rows);
  return rows;
}

#else

std::vector<Row> WineRows(const Options&, const fs::path&) {
  throw std::runtime_error("built without the MinGW cross-compiler: no bench_client.exe");
}

#endif

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--csv") {
      o.csv = next();
    } else if (a == "--soak") {
      o.soakSeconds = 3600;
      if (i + 1 < argc && argv[i + 1][0] != '-') o.soakSeconds = std::atof(argv[++i]);
    } else if (a == "--work") {
      o.work = next();
    } else if (a == "--only") {
      o.only.clear();
      for (const std::string& name : Split(next(), ',')) o.only.insert(name);
    } else if (a == "--scan-seconds") {
      o.fastSeconds = std::atof(next().c_str());
      o.slowSeconds = std::atof(next().c_str());
    } else if (a == "--default-seconds") {
      o.defaultSeconds = std::atof(next().c_str());
    } else if (a == "--rounds") {
      o.rounds = std::atoi(next().c_str());
    } else if (a == "--wine") {
      o.wine = true;
    } else if (a == "--baseline") {
      o.baseline = fs::absolute(next()).string();
    } else {
      throw std::runtime_error("unknown option " + a);
    }
  }
  return o;
}

// The machine's row last; the table to standard output and the CSV file.
int Report(std::vector<Row> rows, const Options& o, const fs::path& work, double loadBefore, int64_t began) {
  NoteLoad();
  const double busiest = *std::max_element(loadsSeen.begin(), loadsSeen.end());
  rows.push_back({"machine", Format("%ld CPUs online", sysconf(_SC_NPROCESSORS_ONLN)),
                  "load average (1 min): before, highest at a scenario's start, after",
                  Format("%.2f, %.2f, %.2f", loadBefore, busiest, loadsSeen.back()),
                  Format("the bench took %.0f s", (MonoNs() - began) / 1e9), "", ""});
  PrintMarkdown(rows, stdout);
  if (!o.csv.empty()) WriteCsv(rows, o.csv);
  std::fprintf(stderr, "bench: files in %s\n", work.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_qx40: %s\n", e.what());
    return 2;
  }
  if (o.work.empty()) {
    char pattern[] = "/tmp/qx40bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    o.work = pattern;
  }
  fs::create_directories(o.work);
  const fs::path work = fs::absolute(o.work);
  const double loadBefore = LoadAverage();
  const int64_t began = MonoNs();
  if (o.wine) {
    std::vector<Row> rows;
    try {
      rows = WineRows(o, work);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_qx40: %s\n", e.what());
      return 1;
    }
    return Report(rows, o, work, loadBefore, began);
  }

  std::vector<Row> sustained, latency, cpu, wall, soak, note;
  std::map<std::string, CallStats> polled;
  if (Wanted(o, "polled")) polled = RunPolled(work, o.rounds);
  std::vector<Row> polledCpu;
  if (Wanted(o, "polled")) PolledRows(polled, &polledCpu, &wall);
  cpu.insert(cpu.end(), polledCpu.begin(), polledCpu.end());

  ScanOutcome lineLimit;
  if (Wanted(o, "sustained")) {
    const char* six = "00,11,22,33,44,55";
    std::vector<ScanCase> cases;
    for (int baud : {0, 5}) {
      const double seconds = baud == 0 ? o.fastSeconds : o.slowSeconds;
      const std::string at = Format(", %d baud", kBaudTable[baud]);
      cases.push_back({"tScan 0" + at, 0, baud, "default", true, false, seconds});
      cases.push_back({"tScan 1, 1 channel" + at, 1, baud, "default", true, false, seconds});
      cases.push_back({"tScan 1, 6 channels" + at, 1, baud, six, true, false, seconds});
      cases.push_back({"tScan 2, 1 channel" + at, 2, baud, "default", true, false, seconds});
    }
    cases.push_back({"tScan 0, 300 baud, signed on twice", 0, 5, "default", true, true, o.slowSeconds});
    for (size_t i = 0; i < cases.size(); ++i) {
      const ScanOutcome out = RunScan(work, Format("sustained-%zu", i), cases[i], false);
      SustainedRows(cases[i], out, &sustained);
      if (i == 0) {
        lineLimit = out;
        LatencyRow(cases[i].name + " (minimal interval)", out, &latency);
      }
    }
  }

  ScanOutcome defaultScan;
  const ScanCase defaultCase{"default setup (tScan 1, 1 channel, 60 Hz)", 1, 0, "default", false, false,
                             o.defaultSeconds};
  if (Wanted(o, "default")) {
    defaultScan = RunScan(work, "default", defaultCase, false);
    LatencyRow(Format("%.0f s scan at the default interval", o.defaultSeconds), defaultScan, &latency);
  }
  if (defaultScan.ran)
    cpu.push_back({"3 CPU", Format("%.0f s scan at the default interval", o.defaultSeconds),
                   "process CPU per wall second", ScanCpuFigure(defaultScan),
                   Format("%.0f records of %d bytes, interval %.2f ms", static_cast<double>(defaultScan.reader.delivered),
                          defaultScan.recordBytes, defaultScan.intervalS * 1000),
                   "—", ""});
  if (lineLimit.ran)
    cpu.push_back({"3 CPU", "scan at the line's limit (tScan 0, 9600 baud)", "process CPU per wall second",
                   ScanCpuFigure(lineLimit),
                   Format("%.0f records/s of %d bytes", lineLimit.reader.rate, lineLimit.recordBytes), "≤ 5%",
                   Verdict(lineLimit.cpuProcess <= 0.05)});
  if (Wanted(o, "no-reply")) NoReplyRow(work, &cpu);

  // For the scan issue: sent and delivered, CPU, and the delay until a
  // record is in the ring, bracketed by the reader's looks at it.
  for (const ScanOutcome* s : {&defaultScan, &lineLimit}) {
    if (!s->ran) continue;
    const std::string name = s == &defaultScan ? Format("%.0f s scan, default interval", o.defaultSeconds)
                                               : "tScan 0 at its minimal interval, 9600 baud";
    note.push_back({"scan note", name, "records sent → delivered to file, reader",
                    Format("%zu → %zu, %zu", s->sent.size(), s->file.delivered, s->reader.delivered),
                    Format("%zu, %zu still on the line at the stop; %.1f s", s->file.leftAtStop, s->reader.leftAtStop,
                           s->wallS),
                    "", ""});
    note.push_back({"scan note", name, "process CPU per wall second", ScanCpuFigure(*s), "", "", ""});
    const Spread low = SpreadOf(s->ringLowMs), high = SpreadOf(s->latencyMs);
    note.push_back({"scan note", name, "last byte → in the ring: median, worst",
                    Format("%s to %s ms, worst ≤ %s ms", Ms(low.median).c_str(), Ms(high.median).c_str(),
                           Ms(high.worst).c_str()),
                    "between the reader's look before it and the look that took it", "", ""});
  }

  if (o.soakSeconds > 0 && Wanted(o, "soak")) {
    const ScanCase soakCase{"tScan 0, 9600 baud, minimal interval", 0, 0, "default", true, false, o.soakSeconds};
    const ScanOutcome s = RunScan(work, "soak", soakCase, true);
    const std::string name = Format("%.0f s at %s", o.soakSeconds, soakCase.name.c_str());
    if (!s.ran) {
      soak.push_back({"5 soak", name, "soak", "did not run: " + s.problem, "", "", Verdict(false)});
    } else {
      soak.push_back({"5 soak", name, "lost records: file, reader", Format("%zu, %zu", s.file.lost, s.reader.lost),
                      Format("%zu sent, %zu delivered to the reader", s.sent.size(), s.reader.delivered), "0",
                      Verdict(s.file.lost == 0 && s.reader.lost == 0 && s.reader.unmatched == 0 &&
                              Integer(s.client, "check_run_at_end") == 1)});
      soak.push_back({"5 soak", name, "resident memory: after 10 s → at the end",
                      Format("%lld → %lld KiB", static_cast<long long>(Integer(s.client, "rss_kib_start")),
                             static_cast<long long>(Integer(s.client, "rss_kib_end"))),
                      "", "no growth", Verdict(Integer(s.client, "rss_kib_end") <= Integer(s.client, "rss_kib_start") + 256)});
      std::vector<std::pair<int64_t, int64_t>> series;
      for (const auto& [key, value] : s.client)
        if (key.rfind("rss_kib_at_", 0) == 0) series.push_back({std::atoll(key.c_str() + 11), std::atoll(value.c_str())});
      std::sort(series.begin(), series.end());
      std::string trail;
      for (const auto& [at, kib] : series) trail += Format("%s%lld", trail.empty() ? "" : ", ", static_cast<long long>(kib));
      soak.push_back({"5 soak", name, "resident memory every 5 minutes (KiB)", trail.empty() ? "—" : trail, "", "", ""});
      soak.push_back({"5 soak", name, "descriptors, threads at the end (after EX_EndScan)",
                      Format("%lld, %lld (%lld, %lld)", static_cast<long long>(Integer(s.client, "fds_end")),
                             static_cast<long long>(Integer(s.client, "threads_end")),
                             static_cast<long long>(Integer(s.client, "fds_after")),
                             static_cast<long long>(Integer(s.client, "threads_after"))),
                      Format("after 10 s: %lld, %lld", static_cast<long long>(Integer(s.client, "fds_start")),
                             static_cast<long long>(Integer(s.client, "threads_start"))),
                      "as at the start",
                      Verdict(Integer(s.client, "fds_end") == Integer(s.client, "fds_start") &&
                              Integer(s.client, "threads_end") == Integer(s.client, "threads_start"))});
      soak.push_back({"5 soak", name, "process CPU per wall second", ScanCpuFigure(s), "", "", ""});
    }
  }

  std::vector<Row> rows;
  // Both ways of arriving, asked for by name: the rest of the bench has the
  // paced default scan already.
  std::vector<Row> arrival;
  if (o.only.count("arrival")) ArrivalRows(o, work, &arrival);

  for (const auto* part : {&sustained, &latency, &cpu, &wall, &soak, &note, &arrival})
    rows.insert(rows.end(), part->begin(), part->end());
  return Report(rows, o, work, loadBefore, began);
}
