// The Windows build under Wine: wine_client.exe and qx40demo.exe call
// QX40LINK.dll; a simulator on the Linux side answers on Wine's COM port.
// The prefix (wine.prefix) maps COM1 and COM12 to links in QX40_WINE_PORTS,
// which each test points at its own simulator.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config_file.h"
#include "device_fixture.h"
#include "core/device.h"
#include "ini_corpus.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "qx40link.h"
#include "qx40link_ext.h"
#include "qx40sim/simulator.h"

extern char** environ;

using namespace std::string_literals;

namespace {

constexpr auto kRunTimeout = std::chrono::seconds(150);

struct WineRun {
  int status = -1;  // the Windows program's exit code, -1 if it did not end
  std::string output;
};

// Runs a program of the Windows build under Wine, from its own directory
// (where the DLL is), with `input` on its standard input. With
// `onTerminal` its standard input is a terminal of its own (a pseudo-
// terminal, its controlling one), which gives the program a console, and
// `input` is typed there; its output still goes to a file. `tracer` is a
// command that runs Wine (strace and its options).
WineRun RunWindows(const std::vector<std::string>& args, const std::string& input = "",
                   bool onTerminal = false, const std::vector<std::string>& tracer = {}) {
  // Everything for the child is made before the fork: the simulator's
  // thread runs in this process.
  std::vector<std::string> env = {std::string("WINEPREFIX=") + QX40_WINE_PREFIX, "WINEDEBUG=-all",
                                  "WINEDLLOVERRIDES=mscoree,mshtml="};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "WINE", 4) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = tracer;
  argStrings.push_back(QX40_WINE);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Output into a file, not a pipe: a wineserver started on the way would
  // keep a pipe open long after the program.
  char outPath[] = "/tmp/qx40wine.XXXXXX";
  const int out = mkstemp(outPath);
  unlink(outPath);
  int in[2];
  if (out < 0 || pipe(in) != 0) {
    ADD_FAILURE() << "cannot make the child's files";
    return {};
  }
  int terminal = -1;
  std::string terminalPath;
  if (onTerminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 || ptsname_r(terminal, name, sizeof name) != 0) {
      ADD_FAILURE() << "cannot make the child's terminal";
      return {};
    }
    terminalPath = name;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (onTerminal) {
      // A session of its own, whose controlling terminal the first opened is.
      setsid();
      const int slave = open(terminalPath.c_str(), O_RDWR);
      if (slave < 0) _exit(127);
      dup2(slave, 0);
      close(slave);
    } else {
      setpgid(0, 0);
      dup2(in[0], 0);
    }
    dup2(out, 1);
    dup2(out, 2);
    close(in[0]);
    close(in[1]);
    close(out);
    if (chdir(QX40_WINDOWS_BIN) == 0) execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  const int inputTo = onTerminal ? terminal : in[1];
  if (!input.empty() && write(inputTo, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    ADD_FAILURE() << "cannot write the input";
  close(in[1]);

  WineRun run;
  const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    // What the console shows on the terminal is not looked at, but it must
    // not back up.
    char shown[4096];
    while (terminal >= 0 && read(terminal, shown, sizeof shown) > 0) {
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "wine " << args[0] << " did not end in time";
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (terminal >= 0) close(terminal);
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  lseek(out, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t got; (got = read(out, buffer, sizeof buffer)) > 0;) run.output.append(buffer, got);
  close(out);
  // Text-mode output on Windows ends its lines with CR LF.
  run.output = std::regex_replace(run.output, std::regex("\r\n"), "\n");
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "value <name> <number>" lines of the client.
std::map<std::string, std::string> Values(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag, name, value;
    if (words >> tag >> name >> value && tag == "value") values[name] = value;
  }
  return values;
}

double Number(const std::map<std::string, std::string>& values, const std::string& name) {
  const auto found = values.find(name);
  if (found == values.end()) {
    ADD_FAILURE() << "the client reported no " << name;
    return 0;
  }
  return std::strtod(found->second.c_str(), nullptr);
}

void ExpectAllChecksPassed(const WineRun& run) {
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("FAILED"), std::string::npos) << run.output;
  EXPECT_TRUE(std::regex_search(run.output, std::regex("\nchecks [1-9][0-9]* failed 0\n"))) << run.output;
}

// ------------------------------------------------------------ without a device

struct ProgramCase {
  const char* name;
  const char* program;
  const char* scenario;
  int status;
  const char* line;  // must appear in the output
  bool onTerminal = false;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.program << " " << c.scenario; }

class WineProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(WineProgram, Scenario) {
  const ProgramCase& c = GetParam();
  const WineRun run = RunWindows({c.program, c.scenario}, "", c.onTerminal);
  EXPECT_EQ(run.status, c.status) << run.output;
  EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
  if (c.status == 0) ExpectAllChecksPassed(run);
}

INSTANTIATE_TEST_SUITE_P(
    NoDevice, WineProgram,
    ::testing::Values(
        // Names as the loader finds them, the plain forms of the decorated five absent.
        ProgramCase{"bind", "wine_client.exe", "bind", 0, "check no plain EX_GetCOMport ok\n"},
        // Argument passing: bytes in dirty slots, doubles in two slots.
        ProgramCase{"accessors", "wine_client.exe", "accessors", 0, "check rate 1234.5 ok\n"},
        // The stack check itself catches a call that leaves its arguments.
        ProgramCase{"stack_check_control", "wine_client.exe", "control", 3,
                    "check cdecl function called as stdcall stack FAILED"},
        // Clock, threads and a missing port of the platform layer.
        ProgramCase{"platform", "platform_check.exe", "local", 0, "check a suspended thread waits ok\n"},
        // Cursor and function keys (0 or 0xE0, then a scan code) are dropped whole.
        ProgramCase{"keys", "platform_check.exe", "keys", 0, "check cursor and function keys are no keys ok\n",
                    true},
        // A library freed while its worker runs stays until the worker has left it.
        ProgramCase{"unload", "platform_check.exe", "unload", 0,
                    "check the library unloads once its worker has left it ok\n"},
        // The detach's joins: none for a worker not started, a bounded one for a running worker.
        ProgramCase{"join", "platform_check.exe", "join", 0, "check a running worker is waited for until the limit ok\n"}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

// At process exit the system has ended the workers before the library's
// detach runs: it must not wait for them (worker_check.dll's limit is 5 s).
TEST(WineExit, DetachDoesNotWaitForWorkersTheSystemHasEnded) {
  const WineRun run = RunWindows({"platform_check.exe", "exit"});
  ExpectAllChecksPassed(run);
  EXPECT_LT(Number(Values(run.output), "detach_ms"), 5000) << run.output;
}

// ------------------------------------------------------------ configuration files

namespace fs = std::filesystem;

std::string Hex(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (const char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    hex += digits;
  }
  return hex.empty() ? "-" : hex;
}

// A client's "x<hex>" value as bytes.
std::string Bytes(const std::map<std::string, std::string>& values, const std::string& name) {
  const auto found = values.find(name);
  if (found == values.end() || found->second.empty() || found->second[0] != 'x') {
    ADD_FAILURE() << "the client reported no " << name;
    return "<none>";
  }
  std::string bytes;
  for (size_t i = 1; i + 1 < found->second.size(); i += 2)
    bytes += static_cast<char>(std::stoi(found->second.substr(i, 2), nullptr, 16));
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A directory on the prefix's drive C:, made empty; its Windows name is
// C:\<name>.
std::string DriveCDirectory(const std::string& name) {
  const std::string dir = std::string(QX40_WINE_PREFIX) + "/drive_c/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A private system directory for the Linux build.
std::string LinuxSystemDirectory() {
  char pattern[] = "/tmp/qx40ini.XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) throw std::runtime_error("mkdtemp failed");
  setenv("QX40LINK_DIR", made, 1);
  return made;
}

// Every lookup of the profile rules through Windows' own calls, and through
// the POSIX module: the three agree.
TEST(WineProfile, RulesAsWindowsReadsThem) {
  const std::string dir = DriveCDirectory("qx40profile");
  const std::vector<ProfileCase>& cases = ProfileCases();
  std::ofstream list(dir + "/lookups.txt");
  for (size_t i = 0; i < cases.size(); ++i) {
    const ProfileCase& c = cases[i];
    const std::string file = "p" + std::to_string(i) + ".ini";
    if (!c.file.empty()) WriteBytes(dir + "/" + file, c.file);
    list << Hex(c.section) << ' ' << Hex(c.key) << ' ' << Hex(c.defaultValue) << ' ' << Hex(file) << ' ' << c.size
         << '\n';
  }
  list.close();
  const WineRun run = RunWindows({"wine_client.exe", "profile", "C:\\qx40profile"});
  ExpectAllChecksPassed(run);
  const std::map<std::string, std::string> values = Values(run.output);

  const std::string linuxDir = LinuxSystemDirectory();
  for (size_t i = 0; i < cases.size(); ++i) {
    const ProfileCase& c = cases[i];
    const std::string windows = Bytes(values, "p" + std::to_string(i));
    EXPECT_EQ(Escaped(windows), Escaped(c.expected)) << "Windows, case " << i << ": " << c.rule;
    fs::remove(linuxDir + "/QX40LINK.INI");
    if (!c.file.empty()) WriteBytes(linuxDir + "/QX40LINK.INI", c.file);
    std::vector<char> buffer(c.size + 1, '~');
    const uint32_t length =
        platform::ProfileStringRead(c.section, c.key, c.defaultValue, buffer.data(), c.size, "QX40LINK.INI");
    EXPECT_EQ(Escaped(std::string(buffer.data(), length)), Escaped(windows)) << "Linux, case " << i << ": " << c.rule;
  }
  fs::remove_all(linuxDir);
}

// Files beyond the loader's own cases: what a hand-edited or damaged file
// may hold.
struct HostileFile {
  const char* name;
  std::string bytes;
};

const std::vector<HostileFile>& HostileFiles() {
  static const std::vector<HostileFile> files = {
      {"names in other cases", "[main]\nGAIN=8\nbaud=2\nRemoteAVG=4\n[SUBCHANNELS]\n0=17\n"},
      {"blanks around everything", "  [ MAIN ]\t\n\tgain\t=\t16 \nRate =  123.5  \n \x1a\n[SubChannels]\n 1 = 35\n"},
      {"quotes",
       "[MAIN]\ngain=\"128\"\nremoteAvg='8'\nRate=\"999.9999\"\nBAUD=\"3'\ncomPort=\"'7'\"\nfilter=\" 1 \"\n"},
      {"quotes around nothing stop the load", "[MAIN]\nBAUD=2\nfilter=\"\"\ngain=8\n"},
      {"duplicate keys and sections",
       "[MAIN]\ngain=8\ngain=16\n[SubChannels]\n0=18\n[MAIN]\nBAUD=3\n[SubChannels]\n1=95\n"},
      {"comment lines", "; QX40\n[MAIN]\n;gain=8\n# BAUD=1\ngain=4 ; four\n;[SubChannels]\n0=5\n"},
      {"CR LF, LF and CR mixed", "[MAIN]\r\ngain=8\nBAUD=2\r\ncomPort=5\rfilter=1\n\r\n[SubChannels]\r0=3"},
      {"no line end at the end", "[MAIN]\ngain=32"},
      {"very long lines and values",
       "[MAIN]\n" + std::string(5000, 'x') + "=1\nRXQUEUESIZE=" + std::string(6000, '7') + "\ngain=" +
           std::string(3000, '6') + "\nRate=1" + std::string(4000, '0') + "\n[" + std::string(3000, 'S') +
           "]\n0=18\n"},
      {"an empty first value", "[MAIN]\nTXQUEUESIZE=\ngain=8\n"},
      {"a value of blanks", "[MAIN]\ncomPort=4\ntScan = \x1a\t\ngain=8\n"},
      {"binary bytes", "[MAIN]\ngain=\x01" "8\nBAUD=\xff" "2\n\x7f" "filter=1\ncomPort=4\0" "9\nwordCnt=2\x1b\n"s},
      {"a UTF-8 byte-order mark", "\xEF\xBB\xBF[MAIN]\ngain=64\n"},
      {"keys without =", "[MAIN]\ngain\nBAUD=\"\ncomPort\nremoteAvg=16\n"},
      {"headers damaged", "[MAIN] ; main\ngain=8\n[SubChannels\n0=18\n"},
      {"a header to the last ]", "[MAIN]]\ngain=8\nBAUD=2\n"},
      {"an empty file", ""},
  };
  return files;
}

struct CorpusFile {
  std::string name;
  std::string bytes;
  std::string fileName;  // "" for no file
};

std::vector<CorpusFile> Corpus() {
  std::vector<CorpusFile> corpus;
  for (const IniCase& c : IniCases()) corpus.push_back({c.name, c.file, c.fileName ? c.fileName : ""});
  for (const HostileFile& f : HostileFiles()) corpus.push_back({f.name, f.bytes, "QX40LINK.INI"});
  return corpus;
}

// A report file's lines after its created line, whatever its line ends.
std::vector<std::string> ReportLines(std::string text) {
  text = std::regex_replace(text, std::regex("\r\n"), "\n");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.empty() || lines[0].compare(0, 24, "This log file created:  ") != 0 || lines[0].size() != 48) {
    ADD_FAILURE() << "no created line in\n" << text;
    return lines;
  }
  lines.erase(lines.begin());
  return lines;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Linux build in this process: the setup loaded from the file now in
// the system directory, and its report.
struct LinuxLoad {
  uint8_t loaded;
  uint32_t logging;
  std::vector<std::string> report;
};

std::vector<std::string> LinuxReport(const std::string& work) {
  const fs::path before = fs::current_path();
  fs::create_directories(work);
  fs::current_path(work);
  EXPECT_EQ(EX_ShowDevSetupInfo_WriteToFile(), 1);
  fs::current_path(before);
  return ReportLines(ReadBytes(work + "/DevInfo.txt"));
}

LinuxLoad LoadOnLinux(const std::string& systemDir) {
  LinuxLoad load;
  load.loaded = EX_SetDevToIniSetup();
  uint32_t sizeLimit = 0;
  EXPECT_EQ(EX_GetDataLogOptions(&load.logging, &sizeLimit, 0), 1);
  load.report = LinuxReport(systemDir + "/work");
  return load;
}

void InstallOnLinux(const std::string& systemDir, const std::string& fileName, const std::string& bytes) {
  for (const auto& entry : fs::directory_iterator(systemDir))
    if (entry.is_regular_file()) fs::remove(entry.path());
  if (!fileName.empty()) WriteBytes(systemDir + "/" + fileName, bytes);
}

// Every file of the corpus loads the same setup through the Windows DLL
// (Windows' own profile calls) and through the Linux build: the same
// result, the same logging bits, the same report line for line.
TEST(WineConfig, CorpusLoadsAlikeOnBothTargets) {
  const std::string dir = DriveCDirectory("qx40ini");
  const std::vector<CorpusFile> corpus = Corpus();
  std::ofstream list(dir + "/cases.txt");
  for (size_t i = 0; i < corpus.size(); ++i) {
    list << (corpus[i].fileName.empty() ? "-" : corpus[i].fileName) << '\n';
    WriteBytes(dir + "/case" + std::to_string(i) + ".ini", corpus[i].bytes);
  }
  list.close();
  const WineRun run = RunWindows({"wine_client.exe", "inicorpus", "C:\\qx40ini"});
  ExpectAllChecksPassed(run);
  const std::map<std::string, std::string> windows = Values(run.output);

  const std::string linuxDir = LinuxSystemDirectory();
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string number = std::to_string(i);
    InstallOnLinux(linuxDir, corpus[i].fileName, corpus[i].bytes);
    const LinuxLoad native = LoadOnLinux(linuxDir);
    EXPECT_EQ(native.loaded, Number(windows, "loaded" + number)) << corpus[i].name;
    EXPECT_EQ(native.logging, Number(windows, "logging" + number)) << corpus[i].name;
    EXPECT_EQ(native.report, ReportLines(ReadBytes(dir + "/report" + number + ".txt"))) << corpus[i].name;
  }
  fs::remove_all(linuxDir);
}

// A setup written on each target loads back to the same setup on the
// other: Linux writes into a file of its own kind (comments, blanks, CR LF)
// in place, Windows over the plain file it loaded.
TEST(WineConfig, WrittenSetupLoadsOnTheOtherTarget) {
  const std::string rich =
      "[MAIN]\nTXQUEUESIZE=64\nRXQUEUESIZE=16000\nBAUD=2\ncomPort=3\nremoteAvg=64\ntScan=2\nRate=250\n"
      "singleChanScanMainChan=3\nsingleChanScanSubChan=1\nwordCnt=2\nbiPolar=0\nfilter=1\ngain=8\nLogScans=2\n"
      "[SubChannels]\n0=18\n1=95\n2=16\n3=0\n4=16\n5=51\n";
  const std::string edited =
      "; set-up of the rig\r\n[main]\r\n  txqueuesize = 64\r\nRXQUEUESIZE=16000\r\nBAUD=2\r\ncomPort = '3'\r\n"
      "remoteAvg=64\r\ntScan=2\r\nRate=\"250\"\r\nsingleChanScanMainChan=3\r\nsingleChanScanSubChan=1\r\n"
      "wordCnt=2\r\nbiPolar=0\r\nfilter=1\r\ngain=8\r\nLogScans=2\r\n\r\n[SubChannels]\r\n0=18\r\n1=95\r\n3=0\r\n"
      "5=51\r\n[MAIN]\r\ngain=1\r\n";
  ASSERT_TRUE(fIniWriteEnabled) << "QX40LINK_INI_WRITE=1 in the environment";

  // Linux: the edited file loads the same setup, which goes back into it.
  const std::string linuxDir = LinuxSystemDirectory();
  InstallOnLinux(linuxDir, "QX40LINK.INI", edited);
  const LinuxLoad edits = LoadOnLinux(linuxDir);
  InstallOnLinux(linuxDir, "QX40LINK.INI", rich);
  ASSERT_EQ(LoadOnLinux(linuxDir).report, edits.report) << "the edited file is the same setup";
  InstallOnLinux(linuxDir, "QX40LINK.INI", edited);
  ASSERT_EQ(EX_SetDevToIniSetup(), 1);
  ASSERT_EQ(EX_SetSingleChanScanChanCode(0x35), 1);
  ASSERT_EQ(EX_SetDataLogOptions(3, 0, 0), 1);
  const std::vector<std::string> setup = LinuxReport(linuxDir + "/work");
  ASSERT_EQ(EX_WriteCurrentConfigToIniFile(), 1);

  const std::string dir = DriveCDirectory("qx40write");
  WriteBytes(dir + "/linux_written.ini", ReadBytes(linuxDir + "/QX40LINK.INI"));
  WriteBytes(dir + "/rich.ini", rich);
  const WineRun run = RunWindows({"wine_client.exe", "iniwrite", "C:\\qx40write"});
  ExpectAllChecksPassed(run);
  const std::map<std::string, std::string> windows = Values(run.output);

  EXPECT_EQ(ReportLines(ReadBytes(dir + "/report_before.txt")), setup) << "the setup on both targets";
  EXPECT_EQ(ReportLines(ReadBytes(dir + "/report_linux.txt")), setup) << "Windows loading the Linux file";
  EXPECT_EQ(Number(windows, "logging_linux"), 3);
  InstallOnLinux(linuxDir, "QX40LINK.INI", ReadBytes(dir + "/windows_written.ini"));
  const LinuxLoad fromWindows = LoadOnLinux(linuxDir);
  EXPECT_EQ(fromWindows.loaded, 1);
  EXPECT_EQ(fromWindows.report, setup) << "Linux loading the Windows file\n" << ReadBytes(dir + "/windows_written.ini");
  EXPECT_EQ(fromWindows.logging, 3u);
  fs::remove_all(linuxDir);
}

// ------------------------------------------------------------ with the simulator

using Triple = std::array<uint8_t, 3>;

class WineDevice : public ::testing::Test {
 protected:
  void StartSimulator(const std::string& port) {
    qx40sim::Options options;
    options.linkPath = std::string(QX40_WINE_PORTS) + "/" + port;
    options.digitalInput = 0x5A;
    sim_ = std::make_unique<qx40sim::Simulator>(options);
  }

  void TearDown() override {
    if (HasFailure() && sim_) {
      for (const qx40sim::Event& e : sim_->transcript())
        if (e.dir == qx40sim::Direction::Note) std::fprintf(stderr, "%10.3f    %s\n", e.timeMs, e.text.c_str());
    }
    sim_.reset();
  }

  std::vector<Triple> HostFrames(size_t from = 0, size_t to = SIZE_MAX) const {
    std::vector<Triple> frames;
    for (const qx40sim::Frame& f : sim_->hostFrames(from))
      if (f.eventIndex < to) frames.push_back({f.b0, f.b1, f.check});
    return frames;
  }

  static bool Contains(const std::vector<Triple>& frames, uint8_t code, uint8_t operand) {
    const Triple wanted{code, operand, static_cast<uint8_t>(code + operand)};
    for (const Triple& f : frames)
      if (f == wanted) return true;
    return false;
  }

  void ExpectHostLineAt9600() const {
    const qx40sim::LineSettings line = sim_->hostLine();
    ASSERT_TRUE(line.valid);
    EXPECT_EQ(line.baud, 9600);
    EXPECT_TRUE(line.is8N1());
    // Bytes pass unchanged both ways. (Wine's serial layer sets IGNBRK: a
    // line break is no data on Windows either.)
    EXPECT_EQ(line.iflag & (BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF), 0u)
        << std::hex << line.iflag;
    EXPECT_EQ(line.oflag & OPOST, 0u) << std::hex << line.oflag;
    EXPECT_EQ(line.lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << std::hex << line.lflag;
    EXPECT_FALSE(line.crtscts);
    ExpectDistinctXonXoff(line);
  }

  // Windows refuses a line state whose XON and XOFF characters are equal;
  // Wine takes it, and puts them on the line as they were handed over.
  static void ExpectDistinctXonXoff(const qx40sim::LineSettings& line) {
    EXPECT_EQ(line.startChar, 0x11u);
    EXPECT_EQ(line.stopChar, 0x13u);
    EXPECT_FALSE(line.ixon);
    EXPECT_FALSE(line.ixoff);
  }

  std::unique_ptr<qx40sim::Simulator> sim_;
};

// The polled operations end to end, then the same calls by the Linux build
// on the same module: both targets must report the same values.
TEST_F(WineDevice, PolledSessionMatchesTheLinuxBuild) {
  StartSimulator("com1");
  sim_->setSignal(2, 5, qx40sim::Signal::constant(1.25));

  const WineRun run = RunWindows({"wine_client.exe", "session"});
  ExpectAllChecksPassed(run);
  const std::map<std::string, std::string> windows = Values(run.output);
  EXPECT_NEAR(Number(windows, "millivolts"), 1250.0, 0.01);
  EXPECT_EQ(Number(windows, "digin"), 0x5A);

  const size_t afterClient = sim_->mark();
  const std::vector<Triple> frames = HostFrames(0, afterClient);
  const struct {
    uint8_t code, operand;
    const char* what;
  } expected[] = {
      {1, 0x25, "select channel 2.5"},
      {0x81, 0, "read conversion"},
      {2, 0xA5, "digital output 0xA5"},
      {0x80, 0x4C, "read digital input"},
      {0x82, 0x25, "offset calibration of 2.5"},
      {0x83, 0x25, "full-scale calibration of 2.5"},
      {0x82, 112, "system offset calibration"},
      {0x83, 96, "system full-scale calibration"},
  };
  for (const auto& e : expected) EXPECT_TRUE(Contains(frames, e.code, e.operand)) << e.what;
  const qx40sim::DeviceState state = sim_->state();
  EXPECT_EQ(state.digitalOutput, 0xA5);
  const uint8_t codes[6] = {0x01, 0x23, 16, 16, 16, 16};
  EXPECT_EQ(0, std::memcmp(state.chan, codes, sizeof codes)) << "multi-channel codes of the last sign-on";
  EXPECT_TRUE(state.hostFaults.empty()) << state.hostFaults.front();
  ExpectHostLineAt9600();

  // The Linux build, through the same link, with the same calls.
  setenv("QX40LINK_DIR", QX40_WINE_PORTS, 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(0x01, 0x23, 16, 16, 16, 16, 0), 1);
  ASSERT_EQ(EX_SetPolledModeChan(2, 5), 1);
  double millivolts = 0, minimal = 0, maximal = 0, interval = 0;
  ASSERT_EQ(EX_GetOneConversion(&millivolts), 1);
  ASSERT_EQ(EX_GetScanIntervalMinMax(&minimal, &maximal), 1);
  ASSERT_EQ(EX_SetToMaxScanInterval(), 1);
  ASSERT_EQ(EX_SetToMinScanInterval(), 1);
  double wanted = (minimal + maximal) / 2;
  ASSERT_EQ(EX_SetToUserScanInterval(&wanted), 1);
  ASSERT_EQ(EX_GetScanInterval(&interval), 1);
  const struct {
    const char* name;
    double native;
  } same[] = {
      {"millivolts", millivolts},
      {"interval_min", minimal},
      {"interval_max", maximal},
      {"interval", interval},
  };
  for (const auto& s : same) EXPECT_EQ(Number(windows, s.name), s.native) << s.name;
}

// A scan through the DLL: memory logging and a scan log, then the same scan
// by the Linux build on the same module. With constant inputs both must
// give the same readings, row for row and value for value.
TEST_F(WineDevice, ScanMatchesTheLinuxBuild) {
  StartSimulator("com1");
  sim_->setSignal(0, 0, qx40sim::Signal::constant(1.25));
  sim_->setSignal(0, 1, qx40sim::Signal::constant(-3.5));
  char pattern[] = "/tmp/qx40scan.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string windowsDir = "Z:" + std::regex_replace(dir, std::regex("/"), "\\");
  const WineRun run = RunWindows({"wine_client.exe", "scan", windowsDir});
  ExpectAllChecksPassed(run);
  const std::map<std::string, std::string> windows = Values(run.output);
  const int scans = static_cast<int>(Number(windows, "scans"));

  const auto readLog = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string windowsLog = readLog(dir + "/ScanLog_0.txt");
  EXPECT_NE(windowsLog.find("\r\n"), std::string::npos) << "text mode ends lines with CR LF";
  const std::vector<std::string> windowsRows = Lines(std::regex_replace(windowsLog, std::regex("\r\n"), "\n"));

  // The Linux build, its scan log in the same kind of fresh directory.
  char linuxPattern[] = "/tmp/qx40scan.XXXXXX";
  const std::string linuxDir = mkdtemp(linuxPattern);
  const std::string here = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(linuxDir.c_str()), 0);
  setenv("QX40LINK_DIR", QX40_WINE_PORTS, 1);
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  ASSERT_EQ(EX_SetMultiChanScanChanCodes(0x01, 16, 16, 16, 16, 16, 0), 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  std::vector<double> linuxValues;
  while (static_cast<int>(linuxValues.size()) < 2 * scans) {
    double block[2 * 64];
    uint32_t taken = 0, left = 0;
    uint8_t running = 0;
    ASSERT_EQ(EX_GetScanDataDbl(block, 64, &taken, &left, &running), 1);
    linuxValues.insert(linuxValues.end(), block, block + 2 * taken);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(EX_EndScan(), 1);
  ASSERT_EQ(chdir(here.c_str()), 0);
  const std::vector<std::string> linuxRows = Lines(readLog(linuxDir + "/ScanLog_0.txt"));

  for (int i = 0; i < 2 * scans; ++i)
    EXPECT_EQ(Number(windows, "v" + std::to_string(i)), linuxValues[i]) << "ring value " << i;
  EXPECT_NEAR(linuxValues[0], 1.25, 0.001);
  EXPECT_NEAR(linuxValues[1], -3.5, 0.001);
  // Header and the rows both files have; then each summary's first line.
  ASSERT_GT(windowsRows.size(), static_cast<size_t>(scans));
  ASSERT_GT(linuxRows.size(), static_cast<size_t>(scans));
  for (int i = 0; i <= scans; ++i) EXPECT_EQ(windowsRows[i], linuxRows[i]) << "line " << i;
  const auto summary = [](const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
      if (line.rfind("Minimal System Interval:", 0) == 0) return line;
    return std::string();
  };
  EXPECT_FALSE(summary(windowsRows).empty());
  EXPECT_EQ(summary(windowsRows), summary(linuxRows));
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(linuxDir);
}

// The extension interface through the DLL's stdcall exports: a scan with
// a scan-count limit, its files in a directory set without changing the
// current one, every record accounted for.
TEST_F(WineDevice, ExtensionAccountsForEveryRecord) {
  StartSimulator("com1");
  char pattern[] = "/tmp/qx40scan.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string windowsDir = "Z:" + std::regex_replace(dir, std::regex("/"), "\\");
  const WineRun run = RunWindows({"wine_client.exe", "accounted", windowsDir});
  ExpectAllChecksPassed(run);
  const std::map<std::string, std::string> windows = Values(run.output);
  EXPECT_EQ(Number(windows, "end_cause"), QX40_END_SCAN_COUNT);
  EXPECT_EQ(windows.at("log"), windowsDir + "\\ScanLog_0.txt");
  EXPECT_EQ(Number(windows, "scans"), 30);
  EXPECT_EQ(Number(windows, "stored"), 30);
  EXPECT_EQ(Number(windows, "rows"), 30);
  const qx40sim::DeviceState module = sim_->state();
  EXPECT_EQ(module.recordsSent, Number(windows, "received") + Number(windows, "drained"));
  EXPECT_EQ(Number(windows, "interval_count"), module.intervalCount);
  EXPECT_NEAR((Number(windows, "interval_count") + 1) / Number(windows, "interval_clock"), module.intervalSeconds,
              1e-12);
  std::ifstream log(dir + "/ScanLog_0.txt", std::ios::binary);
  std::stringstream text;
  text << log.rdbuf();
  const std::string bytes = text.str();
  size_t lineEnds = 0;
  for (size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at + 2)) ++lineEnds;
  EXPECT_EQ(lineEnds, 1u + 30 + 7) << "header, 30 rows, summary";
  std::filesystem::remove_all(dir);
}

// At the line's limit, records back to back (scan type 0, the shortest
// interval): every record the module sent is taken or drained, and every
// value taken is the module's word, in volts.
TEST_F(WineDevice, ScanAtTheLinesLimitTakesEveryRecordAsSent) {
  StartSimulator("com1");
  sim_->setSignal(0, 0, qx40sim::Signal::ramp(-3.0, 0.7));
  char pattern[] = "/tmp/qx40scan.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string windowsDir = "Z:" + std::regex_replace(dir, std::regex("/"), "\\");
  const size_t mark = sim_->mark();
  const WineRun run = RunWindows({"wine_client.exe", "accounted", windowsDir, "fast"});
  ExpectAllChecksPassed(run);
  const std::map<std::string, std::string> windows = Values(run.output);
  EXPECT_EQ(Number(windows, "end_cause"), QX40_END_SCAN_COUNT);
  EXPECT_EQ(Number(windows, "scans"), 600);
  EXPECT_EQ(Number(windows, "stored"), 600);
  EXPECT_EQ(Number(windows, "rows"), 600);
  EXPECT_EQ(sim_->state().recordsSent, Number(windows, "received") + Number(windows, "drained"));
  size_t start = 0;
  for (const qx40sim::Frame& f : sim_->hostFrames(mark))
    if (f.b0 == 139) start = f.eventIndex;
  ASSERT_GT(start, 0u) << "no scan start";
  std::vector<uint8_t> stream;
  for (const qx40sim::Event& e : sim_->since(start + 1))
    if (e.dir == qx40sim::Direction::Device) stream.push_back(e.byte);
  ASSERT_GE(stream.size(), 1 + 600 * 3u);
  for (size_t i = 0; i < 600; ++i) {
    const uint8_t* word = &stream[1 + 3 * i];
    const uint32_t raw = word[0] | word[1] << 8 | word[2] << 16;
    ASSERT_NEAR(Number(windows, "v" + std::to_string(i)), MillivoltsOfCount(raw, 3, true) * 0.001, 1e-9)
        << "scan " << i;
  }
  std::filesystem::remove_all(dir);
}

// The platform layer's port on its own: a wake-up zero at 300 baud, and the
// module's answer through the wait and the non-waiting read.
TEST_F(WineDevice, PlatformPortWakesTheModule) {
  StartSimulator("com1");
  const WineRun run = RunWindows({"platform_check.exe", "port", "0"});
  ExpectAllChecksPassed(run);
  EXPECT_EQ(Number(Values(run.output), "answer"), 3);
  const std::vector<uint8_t> sent = sim_->hostBytes();
  EXPECT_EQ(sent, std::vector<uint8_t>{0});
  const qx40sim::LineSettings line = sim_->hostLine();
  EXPECT_EQ(line.baud, 300);
  EXPECT_TRUE(line.is8N1());
  ExpectDistinctXonXoff(line);
}

// A module that stops taking bytes: once the line is full, a write gives
// up after the link's 3000 ms instead of holding the caller for ever.
TEST_F(WineDevice, WriteOnAStalledLineGivesUp) {
  StartSimulator("com1");
  // Into polled mode at 9600 baud by the Linux build, which then leaves
  // the line to the Windows program.
  setenv("QX40LINK_DIR", QX40_WINE_PORTS, 1);
  ASSERT_EQ(EX_InitDev(), 1);
  ClosePort();
  qx40sim::FaultSpec stop;
  stop.kind = qx40sim::FaultKind::StopReading;
  stop.code = 2;  // after the program's first frame, digital output 1
  sim_->injectFault(stop);

  const WineRun run = RunWindows({"platform_check.exe", "stall", "0"});
  ExpectAllChecksPassed(run);
  EXPECT_EQ(sim_->state().digitalOutput, 1);
  const std::map<std::string, std::string> values = Values(run.output);
  EXPECT_GT(Number(values, "queued"), 0) << "the line filled first";
  EXPECT_GE(Number(values, "stalled_write_ms"), 2900);
  sim_->clearFaults();
}

// Into polled mode at 300 baud by the Linux build, which then leaves the
// line to the Windows program.
void SignOnAt300AndLeave() {
  setenv("QX40LINK_DIR", QX40_WINE_PORTS, 1);
  ASSERT_EQ(EX_SetScanType(1), 1);  // loads the defaults
  QX40.baud = 5;
  ASSERT_EQ(EX_InitDev(), 1);
  ClosePort();
}

// The wait takes the first byte of a reply itself: the queue counts and the
// reads see it first, the reads still never wait, and the purge drops it.
TEST_F(WineDevice, WaitKeepsTheByteItTookForTheReads) {
  StartSimulator("com1");
  SignOnAt300AndLeave();
  const size_t before = sim_->mark();
  const WineRun run = RunWindows({"platform_check.exe", "split", "0"});
  ExpectAllChecksPassed(run);
  EXPECT_EQ(Number(Values(run.output), "digin"), 0x5A);
  // The program's two requests reached the module whole.
  std::vector<Triple> requests;
  for (const Triple& f : HostFrames(before))
    if (f[0] == 0x80) requests.push_back(f);
  EXPECT_EQ(requests, (std::vector<Triple>{{0x80, 0x4C, 0xCC}, {0x80, 0x4C, 0xCC}}));
}

// The timed read of several bytes: the byte the wait took first, then the
// rest of the reply as it arrives, in one call.
TEST_F(WineDevice, TimedReadTakesTheRestOfAReply) {
  StartSimulator("com1");
  SignOnAt300AndLeave();
  const size_t before = sim_->mark();
  const WineRun run = RunWindows({"platform_check.exe", "rest", "0"});
  ExpectAllChecksPassed(run);
  EXPECT_EQ(Number(Values(run.output), "digin"), 0x5A);
  EXPECT_EQ(sim_->deviceBytes(before), (std::vector<uint8_t>{0x80, 0x5A}));
}

// A signal ends a wait or a timed read that sits in its blocking ReadFile
// within the read's bound (50 ms; Wine does not cancel the read, Windows
// does).
TEST_F(WineDevice, SignalEndsAWaitInItsRead) {
  for (const char* scenario : {"stop", "stopread"}) {
    SCOPED_TRACE(scenario);
    StartSimulator("com1");
    SignOnAt300AndLeave();
    const WineRun run = RunWindows({"platform_check.exe", scenario, "0"});
    ExpectAllChecksPassed(run);
    EXPECT_LT(Number(Values(run.output), "stop_ms"), 500) << run.output;
  }
}

// The module hangs up in the middle of a scan: the scan ends by itself on
// its record time-out, and the dead line is not spun on meanwhile.
TEST_F(WineDevice, LostLineEndsTheScanWithoutSpinning) {
  StartSimulator("com1");
  qx40sim::FaultSpec hangUp;
  hangUp.kind = qx40sim::FaultKind::HangUp;
  hangUp.skip = 20;
  sim_->injectFault(hangUp);
  const WineRun run = RunWindows({"wine_client.exe", "lostline"});
  ExpectAllChecksPassed(run);
  const std::map<std::string, std::string> values = Values(run.output);
  EXPECT_GE(Number(values, "scans"), 15) << run.output;
  const double wall = Number(values, "loss_wall_ms");
  EXPECT_GT(wall, 1000) << "the record time-out passes first";
  // A spin costs a whole core; waiting costs next to nothing.
  EXPECT_LT(Number(values, "loss_cpu_ms"), 0.25 * wall) << run.output;
}

// Ports above COM9 exist only in the device namespace (\\.\COM12).
TEST_F(WineDevice, SignsOnThroughCOM12) {
  StartSimulator("com12");
  const WineRun run = RunWindows({"wine_client.exe", "signon", "11"});
  ExpectAllChecksPassed(run);
  const qx40sim::DeviceState state = sim_->state();
  EXPECT_EQ(state.signOns, 2u) << "EX_InitDev, then EX_Reset";
  EXPECT_TRUE(state.hostFaults.empty()) << state.hostFaults.front();
  ExpectHostLineAt9600();
}

// RTS goes down as soon as the port is open, before its line is set: a
// module powered or reset through RTS must not see it up meanwhile. A pty
// has no modem lines, so the proof is in the system calls Wine makes on
// the module's pty (strace -y names each descriptor's file): after each
// opening (the server's openat, the descriptor handed to the program), the
// first request on it is for the modem lines, before the first TCSETS*.
// Wine 8 clears RTS by reading the lines (TIOCMGET) and writing them back
// without it (TIOCMSET); on a pty the read fails with ENOTTY and the write
// never comes, so the read is what shows here. Where a write does come, it
// must leave RTS out.
TEST_F(WineDevice, RtsGoesDownBeforeTheLineIsSet) {
  const std::string strace = QX40_STRACE;
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh installs it)";
  const auto readText = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  char tracePattern[] = "/tmp/qx40strace.XXXXXX";
  const int traceFile = mkstemp(tracePattern);
  ASSERT_GE(traceFile, 0);
  close(traceFile);
  const std::string tracePath = tracePattern;
  const std::string probe = strace + " -o /dev/null true 2>" + tracePath;
  if (std::system(probe.c_str()) != 0) {
    const std::string why = readText(tracePath);
    unlink(tracePath.c_str());
    GTEST_SKIP() << "ptrace is not permitted here: " << why;
  }

  StartSimulator("com1");
  const WineRun run = RunWindows({"wine_client.exe", "signon", "0"}, "", false,
                                 {strace, "-f", "-y", "-e", "trace=ioctl,openat,recvmsg", "-o", tracePath});
  ExpectAllChecksPassed(run);
  const std::string trace = readText(tracePath);
  unlink(tracePath.c_str());

  const std::string port = "<" + sim_->slavePath() + ">";
  const std::regex modem("ioctl\\(\\d+" + port + ", (TIOCM(GET|SET|BIC|BIS))(.*)");
  const std::regex lineSet("ioctl\\(\\d+" + port + ", [^,]*\\bTCSETS[WF]?\\b");
  int openings = 0;
  bool opened = false;  // and no modem request since
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(port) == std::string::npos) continue;
    std::smatch request;
    if (line.find("openat(") != std::string::npos || line.find("SCM_RIGHTS") != std::string::npos) {
      openings += !opened;
      opened = true;
    } else if (opened && std::regex_search(line, request, modem)) {
      opened = false;
      const bool rtsNamed = request[3].str().find("TIOCM_RTS") != std::string::npos;
      if (request[1] == "TIOCMBIC") {
        EXPECT_TRUE(rtsNamed) << line;
      } else if (request[1] != "TIOCMGET") {
        EXPECT_FALSE(rtsNamed) << line;
      }
    } else if (opened && std::regex_search(line, lineSet)) {
      ADD_FAILURE() << "opening " << openings << ": the line is set before RTS goes down: " << line;
      opened = false;
    }
  }
  EXPECT_GE(openings, 2) << "EX_InitDev and EX_Reset each open the port\n" << trace;
  EXPECT_FALSE(opened) << "no modem request after the last opening";
}

#ifdef QX40_HAVE_DEMO
// The exerciser binds its four exports by name and reads keys from a
// redirected input.
TEST_F(WineDevice, DemoReadsVoltageAndDigitalInput) {
  StartSimulator("com1");
  sim_->setSignal(0, 0, qx40sim::Signal::constant(-2.5));
  const WineRun run = RunWindows({"qx40demo.exe"}, "VGq");
  EXPECT_EQ(run.status, 1) << run.output;
  std::smatch voltage;
  ASSERT_TRUE(std::regex_search(run.output, voltage, std::regex("\nvoltage: (-?[0-9]+\\.[0-9]{6})\n")))
      << run.output;
  EXPECT_NEAR(std::stod(voltage[1]), -2.5, 2e-6);
  EXPECT_NE(run.output.find("\ndigital input: 90\n"), std::string::npos) << run.output;
}
#endif

}  // namespace
