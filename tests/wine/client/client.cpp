// wine_client.exe: a Windows caller of QX40LINK.dll, as the measuring
// applications are. It loads the DLL by file name, binds the exports by
// their exported names through the header's stdcall prototypes, and runs
// one scenario, named by the first argument:
//
//   bind        every export resolves under its exact name, and only those;
//               the plain forms of the five decorated names do not resolve
//   accessors   argument passing of the configuration accessors
//   control     calls a function that leaves its arguments through a
//               stdcall pointer: the stack check must catch it
//   session     a polled session with the module on COM1
//   signon N    signs on on port N (zero-based), then again by EX_Reset
//   profile D   Windows' profile calls themselves: the lookups listed in
//               D\lookups.txt, one per line as four hex fields (section,
//               key, default, file name) and a buffer size, each reported
//               as "value p<line> x<hex of the result>"
//   inicorpus D configuration files through the DLL: for each line of
//               D\cases.txt (a file name, or "-" for none) D\case<i>.ini
//               goes into the Windows directory under that name, is loaded
//               ("value loaded<i>", "value logging<i>") and reported into
//               D\report<i>.txt
//   iniwrite D  loads D\linux_written.ini (report_linux.txt); loads
//               D\rich.ini, sets the single-channel code 0x35 and both
//               logging bits (report_before.txt) and writes the setup,
//               copied to D\windows_written.ini
//   scan DIR    a scan of two channels with memory and file logging, its
//               scan log in DIR (a Windows path); reports what the ring gave
//   lostline    a scan whose module hangs up: the time from the last record
//               taken to the scan's own end, and the CPU time meanwhile
//   accounted D [fast]
//               a scan of 30 records through the extension interface, its
//               scan log in D (set as the files' directory, the current
//               directory untouched); reports the scan's status, the log's
//               path and the record numbers the take-out gave. With fast,
//               600 records of scan type 0 at the shortest interval (the
//               line's limit), and every value taken
//
// Every call into the DLL goes through CallBalanced, which compares the
// stack pointer before and after: a stdcall export removes exactly its own
// arguments. On a mismatch the client exits at once with status 3, as
// nothing after it could be trusted.
//
// Output as report.h describes; exit status 0 when nothing failed.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qx40link.h"
#include "qx40link_ext.h"
#include "report.h"

namespace {

using report::Check;
using report::Value;

[[noreturn]] void StackImbalance(const char* name, uintptr_t before, uintptr_t after) {
  std::printf("check %s stack FAILED: the stack pointer moved by %ld bytes\n", name,
              static_cast<long>(after) - static_cast<long>(before));
  std::fflush(stdout);
  ExitProcess(3);
}

// ------------------------------------------------------------------ calls

// The stack pointer is read right before and right after the call; the
// call through a stdcall pointer leaves the popping to the callee, so any
// difference is what the callee removed wrongly.
template <class F, class... A>
__attribute__((noinline)) auto CallBalanced(const char* name, F fn, A... args) {
  uintptr_t before;
  uintptr_t after;
  asm volatile("movl %%esp, %0" : "=r"(before) : : "memory");
  const auto result = fn(args...);
  asm volatile("movl %%esp, %0" : "=r"(after) : : "memory");
  if (before != after) StackImbalance(name, before, after);
  return result;
}

HMODULE library = nullptr;

// A bound export: its name and a pointer of the declared type.
template <class F>
struct Export {
  const char* name;
  F fn;
  template <class... A>
  auto operator()(A... args) const {
    return CallBalanced(name, fn, args...);
  }
};

template <class F>
Export<F> Bind(const char* name) {
  void* address = reinterpret_cast<void*>(GetProcAddress(library, name));
  if (!address) {
    std::printf("check bind %s FAILED: not exported\n", name);
    std::fflush(stdout);
    ExitProcess(2);
  }
  return {name, reinterpret_cast<F>(address)};
}

// The same export through a pointer of another type (for arguments wider
// than the declared ones).
template <class F, class G>
Export<F> Rebind(const Export<G>& bound) {
  return {bound.name, reinterpret_cast<F>(reinterpret_cast<void*>(bound.fn))};
}

#define BIND(function, exportName) Bind<decltype(&function)>(exportName)

// Every export: the header's declaration and the exported name.
#define QX40_EXPORTS(X)                                                \
  X(DllEntryPoint, "DllEntryPoint")                                    \
  X(EX_SetCOMport, "EX_SetCOMport")                                    \
  X(EX_GetCOMport, "_EX_GetCOMport@4")                                 \
  X(EX_SetGain, "EX_SetGain")                                          \
  X(EX_GetGain, "EX_GetGain")                                          \
  X(EX_SetRemoteAverage, "EX_SetRemoteAverage")                        \
  X(EX_GetRemoteAverage, "EX_GetRemoteAverage")                        \
  X(EX_SetPolarity, "EX_SetPolarity")                                  \
  X(EX_GetPolarity, "EX_GetPolarity")                                  \
  X(EX_SetFilter, "EX_SetFilter")                                      \
  X(EX_GetFilter, "EX_GetFilter")                                      \
  X(EX_SetRate, "EX_SetRate")                                          \
  X(EX_GetRate, "EX_GetRate")                                          \
  X(EX_SetScanType, "EX_SetScanType")                                  \
  X(EX_GetScanType, "EX_GetScanType")                                  \
  X(EX_SetSingleChanScanChanCode, "EX_SetSingleChanScanChanCode")      \
  X(EX_GetSingleChanScanChanCode, "EX_GetSingleChanScanChanCode")      \
  X(EX_SetDevToDefaultSetup, "EX_SetDevToDefaultSetup")                \
  X(EX_SetDevToIniSetup, "EX_SetDevToIniSetup")                        \
  X(EX_WriteCurrentConfigToIniFile, "EX_WriteCurrentConfigToIniFile")  \
  X(EX_InitDev, "EX_InitDev")                                          \
  X(EX_Reset, "EX_Reset")                                              \
  X(EX_SendDigout, "EX_SendDigout")                                    \
  X(EX_GetDigin, "EX_GetDigin")                                        \
  X(EX_GetOneConversion, "EX_GetOneConversion")                        \
  X(EX_SetPolledModeChan, "EX_SetPolledModeChan")                      \
  X(EX_GetPolledModeChan, "EX_GetPolledModeChan")                      \
  X(EX_SystemCalibration, "EX_SystemCalibration")                      \
  X(EX_FullScaleCalibration, "EX_FullScaleCalibration")                \
  X(EX_OffsetCalibration, "EX_OffsetCalibration")                      \
  X(EX_Standby, "EX_Standby")                                          \
  X(EX_Sleep, "EX_Sleep")                                              \
  X(EX_GetScanInterval, "EX_GetScanInterval")                          \
  X(EX_GetScanIntervalMinMax, "_EX_GetScanIntervalMinMax@8")           \
  X(EX_SetToMinScanInterval, "_EX_SetToMinScanInterval@0")             \
  X(EX_SetToMaxScanInterval, "_EX_SetToMaxScanInterval@0")             \
  X(EX_SetToUserScanInterval, "_EX_SetToUserScanInterval@4")           \
  X(EX_SetMultiChanScanChanCodes, "EX_SetMultiChanScanChanCodes")      \
  X(EX_GetMultiChanScanChanCodes, "EX_GetMultiChanScanChanCodes")      \
  X(EX_StartScan, "EX_StartScan")      \
  X(EX_EndScan, "EX_EndScan")      \
  X(EX_Run, "EX_Run")      \
  X(EX_Stop, "EX_Stop")      \
  X(EX_CheckRun, "EX_CheckRun")      \
  X(EX_GetScanDataDbl, "EX_GetScanDataDbl")      \
  X(EX_GetScanDataInt, "EX_GetScanDataInt")      \
  X(EX_SetDataLogOptions, "EX_SetDataLogOptions")      \
  X(EX_GetDataLogOptions, "EX_GetDataLogOptions")      \
  X(EX_SetExperimentName, "EX_SetExperimentName")      \
  X(EX_AddLogFileComment, "EX_AddLogFileComment")      \
  X(EX_SetLengthOfRunMs, "EX_SetLengthOfRunMs")      \
  X(EX_SetLengthOfRunSec, "EX_SetLengthOfRunSec")      \
  X(EX_SetRunEndBeepOptions, "EX_SetRunEndBeepOptions")      \
  X(EX_StopRunEndBeep, "EX_StopRunEndBeep")      \
  X(EX_DoScanDebug, "EX_DoScanDebug")      \
  X(EX_ShowDevSetupInfo_MsgBox, "EX_ShowDevSetupInfo_MsgBox")          \
  X(EX_ShowDevSetupInfo_WriteToFile, "EX_ShowDevSetupInfo_WriteToFile") \
  X(qx40_interface_version, "qx40_interface_version")                  \
  X(qx40_get_library_version, "qx40_get_library_version")              \
  X(qx40_get_scan_status, "qx40_get_scan_status")                      \
  X(qx40_end_cause_text, "qx40_end_cause_text")                        \
  X(qx40_get_scan_log_path, "qx40_get_scan_log_path")                  \
  X(qx40_take_scans, "qx40_take_scans")                                \
  X(qx40_set_scan_count_limit, "qx40_set_scan_count_limit")            \
  X(qx40_get_scan_count_limit, "qx40_get_scan_count_limit")            \
  X(qx40_signed_on, "qx40_signed_on")                                  \
  X(qx40_set_files_directory, "qx40_set_files_directory")              \
  X(qx40_get_files_directory, "qx40_get_files_directory")              \
  X(qx40_get_port_path, "qx40_get_port_path")                          \
  X(qx40_check_port, "qx40_check_port")                                \
  X(qx40_get_ring_capacity, "qx40_get_ring_capacity")

struct NamedExport {
  const char* function;  // as the header declares it
  const char* exported;
};

#define QX40_NAME(function, exportName) {#function, exportName},
const NamedExport kExports[] = {QX40_EXPORTS(QX40_NAME)};

// The names the DLL's export directory lists, as the loader sees them.
std::vector<std::string> ExportedNames() {
  const auto* base = reinterpret_cast<const uint8_t*>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::vector<std::string> names;
  if (entry.Size == 0) return names;
  const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* nameOffsets = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
  for (DWORD i = 0; i < directory->NumberOfNames; ++i)
    names.emplace_back(reinterpret_cast<const char*>(base + nameOffsets[i]));
  return names;
}

// ------------------------------------------------------------------ scenarios

void Bind() {
  for (const NamedExport& entry : kExports) {
    const std::string what = std::string("bind ") + entry.exported;
    Check(GetProcAddress(library, entry.exported) != nullptr, what.c_str(), "not exported");
    // A decorated export is found only under its decorated name.
    if (std::strcmp(entry.function, entry.exported) != 0) {
      const std::string plain = std::string("no plain ") + entry.function;
      Check(GetProcAddress(library, entry.function) == nullptr, plain.c_str(),
            "the plain name resolves too");
    }
  }
  for (const std::string& name : ExportedNames()) {
    bool known = false;
    for (const NamedExport& entry : kExports) known = known || name == entry.exported;
    const std::string what = "expected export " + name;
    Check(known, what.c_str(), "exported, but missing from the table QX40_EXPORTS of this client");
  }
}

void Accessors() {
  const auto entry = BIND(DllEntryPoint, "DllEntryPoint");
  const auto setCOMport = BIND(EX_SetCOMport, "EX_SetCOMport");
  const auto getCOMport = BIND(EX_GetCOMport, "_EX_GetCOMport@4");
  const auto setGain = BIND(EX_SetGain, "EX_SetGain");
  const auto getGain = BIND(EX_GetGain, "EX_GetGain");
  const auto setAverage = BIND(EX_SetRemoteAverage, "EX_SetRemoteAverage");
  const auto getAverage = BIND(EX_GetRemoteAverage, "EX_GetRemoteAverage");
  const auto setPolarity = BIND(EX_SetPolarity, "EX_SetPolarity");
  const auto getPolarity = BIND(EX_GetPolarity, "EX_GetPolarity");
  const auto setFilter = BIND(EX_SetFilter, "EX_SetFilter");
  const auto getFilter = BIND(EX_GetFilter, "EX_GetFilter");
  const auto setRate = BIND(EX_SetRate, "EX_SetRate");
  const auto getRate = BIND(EX_GetRate, "EX_GetRate");
  const auto setScanType = BIND(EX_SetScanType, "EX_SetScanType");
  const auto getScanType = BIND(EX_GetScanType, "EX_GetScanType");
  const auto setSingle = BIND(EX_SetSingleChanScanChanCode, "EX_SetSingleChanScanChanCode");
  const auto getSingle = BIND(EX_GetSingleChanScanChanCode, "EX_GetSingleChanScanChanCode");

  // The thread reasons leave the library as it is.
  Check(entry(nullptr, DLL_THREAD_ATTACH, nullptr) == 1, "DllEntryPoint thread attach", "not 1");
  Check(entry(nullptr, DLL_THREAD_DETACH, nullptr) == 1, "DllEntryPoint thread detach", "not 1");

  // (Each call comes before its Check: the order in which arguments are
  // evaluated is unspecified.)
  double rate = 0;
  bool ok = getRate(&rate) == 1;
  Check(ok && rate == 60.0, "fresh rate", "%g", rate);

  // A caller may leave anything in the upper bytes of a narrow argument's
  // slot: only the low byte (16 bits for the average) may count. Each value
  // is refused, or stored differently, if more of the slot were read.
  using WideSlotSetter = uint8_t(QX40CALL*)(uint32_t);
  struct DirtySlot {
    Export<WideSlotSetter> setter;
    uint32_t slot;
    const char* what;
  };
  const DirtySlot dirty[] = {
      {Rebind<WideSlotSetter>(setGain), 0xFFFFFF80u, "gain 128 in a dirty slot"},
      {Rebind<WideSlotSetter>(setAverage), 0xABCD8000u, "average 32768 in a dirty slot"},
      {Rebind<WideSlotSetter>(setPolarity), 0xFFFFFF00u, "polarity 0 in a dirty slot"},
  };
  for (const DirtySlot& d : dirty) Check(d.setter(d.slot) == 1, d.what, "refused");

  uint8_t byte = 0;
  uint16_t word = 0;
  ok = getGain(&byte) == 1;
  Check(ok && byte == 128, "gain read back", "%u", byte);
  ok = getAverage(&word) == 1;
  Check(ok && word == 32768, "average read back", "%u", word);
  ok = getPolarity(&byte) == 1;
  Check(ok && byte == 0, "polarity read back", "%u", byte);

  // Each through its declared prototype: set, read back.
  const auto roundTrip = [](const char* what, auto set, auto get, auto value) {
    decltype(value) got{};
    const bool done = set(value) == 1 && get(&got) == 1;
    Check(done && got == value, what, "read back %.9g", static_cast<double>(got));
  };
  roundTrip("port 11", setCOMport, getCOMport, uint8_t{11});
  roundTrip("filter 9", setFilter, getFilter, uint8_t{9});
  roundTrip("scan type 2", setScanType, getScanType, uint8_t{2});
  roundTrip("single channel code 0x23", setSingle, getSingle, uint8_t{0x23});
  roundTrip("rate 1234.5", setRate, getRate, 1234.5);
  // The rate is kept in single precision.
  ok = setRate(0.1) == 1 && getRate(&rate) == 1;
  Check(ok && rate == static_cast<double>(0.1f), "rate 0.1 in single precision", "%.9g", rate);
}

// A cdecl function leaves its argument for the caller to remove; called as
// stdcall, the argument stays on the stack.
__attribute__((cdecl)) uint8_t LeavesItsArgument(uint32_t) { return 1; }

void Control() {
  using Stdcall = uint8_t(__stdcall*)(uint32_t);
  void* volatile address = reinterpret_cast<void*>(&LeavesItsArgument);
  const Export<Stdcall> wrong{"cdecl function called as stdcall", reinterpret_cast<Stdcall>(address)};
  wrong(0x55u);
  Check(false, "control", "the stack check let a wrong call through");
}

void SignOnTwice(int port) {
  const auto setCOMport = BIND(EX_SetCOMport, "EX_SetCOMport");
  const auto initDev = BIND(EX_InitDev, "EX_InitDev");
  const auto reset = BIND(EX_Reset, "EX_Reset");
  Check(setCOMport(static_cast<uint8_t>(port)) == 1, "set port", "refused");
  Check(initDev() == 1, "sign-on", "EX_InitDev returned 0");
  Check(reset() == 1, "reset", "EX_Reset returned 0");
}

void Session() {
  const auto initDev = BIND(EX_InitDev, "EX_InitDev");
  const auto sendDigout = BIND(EX_SendDigout, "EX_SendDigout");
  const auto getDigin = BIND(EX_GetDigin, "EX_GetDigin");
  const auto getOneConversion = BIND(EX_GetOneConversion, "EX_GetOneConversion");
  const auto setPolled = BIND(EX_SetPolledModeChan, "EX_SetPolledModeChan");
  const auto getPolled = BIND(EX_GetPolledModeChan, "EX_GetPolledModeChan");
  const auto systemCalibration = BIND(EX_SystemCalibration, "EX_SystemCalibration");
  const auto fullScaleCalibration = BIND(EX_FullScaleCalibration, "EX_FullScaleCalibration");
  const auto offsetCalibration = BIND(EX_OffsetCalibration, "EX_OffsetCalibration");
  const auto getInterval = BIND(EX_GetScanInterval, "EX_GetScanInterval");
  const auto getMinMax = BIND(EX_GetScanIntervalMinMax, "_EX_GetScanIntervalMinMax@8");
  const auto setToMin = BIND(EX_SetToMinScanInterval, "_EX_SetToMinScanInterval@0");
  const auto setToMax = BIND(EX_SetToMaxScanInterval, "_EX_SetToMaxScanInterval@0");
  const auto setToUser = BIND(EX_SetToUserScanInterval, "_EX_SetToUserScanInterval@4");
  const auto setCodes = BIND(EX_SetMultiChanScanChanCodes, "EX_SetMultiChanScanChanCodes");
  const auto getCodes = BIND(EX_GetMultiChanScanChanCodes, "EX_GetMultiChanScanChanCodes");

  Check(initDev() == 1, "sign-on", "EX_InitDev returned 0");

  // Signs on again with the codes. (Before the polled channel changes: the
  // timer register frames of a sign-on carry the polled channel's code.)
  // Seven slots; the seventh is not read, whatever it holds.
  Check(setCodes(0x01, 0x23, 16, 16, 16, 16, 0xDEADBEEFu) == 1, "multi-channel codes", "refused");
  uint8_t codes[6] = {};
  uint8_t numChannels = 0;
  const bool codesRead = getCodes(&codes[0], &codes[1], &codes[2], &codes[3], &codes[4],
                                  &codes[5], &numChannels) == 1;
  const uint8_t expected[6] = {0x01, 0x23, 16, 16, 16, 16};
  Check(codesRead && std::memcmp(codes, expected, sizeof codes) == 0 && numChannels == 4,
        "multi-channel codes read back", "%02x %02x %02x %02x %02x %02x, %u channels", codes[0],
        codes[1], codes[2], codes[3], codes[4], codes[5], numChannels);

  uint8_t channel = 0, subChan = 0;
  Check(setPolled(2, 5) == 1, "select channel 2.5", "refused");
  const bool read = getPolled(&channel, &subChan) == 1;
  Check(read && channel == 2 && subChan == 5, "polled channel read back", "%u.%u", channel, subChan);

  double millivolts = 0;
  Check(getOneConversion(&millivolts) == 1, "conversion", "EX_GetOneConversion returned 0");
  Value("millivolts", "%.17g", millivolts);

  Check(sendDigout(0xA5) == 1, "digital output", "EX_SendDigout returned 0");
  uint8_t input = 0;
  Check(getDigin(&input) == 1, "digital input", "EX_GetDigin returned 0");
  Value("digin", "%u", input);

  // The interval exports: doubles through pointers, both ways. The values
  // go to the test, which compares them with the Linux build's.
  double minimal = 0, maximal = 0, interval = 0;
  Check(getMinMax(&minimal, &maximal) == 1, "interval limits", "returned 0");
  Check(minimal > 0 && minimal < maximal, "interval limits in order", "%g..%g", minimal, maximal);
  Value("interval_min", "%.17g", minimal);
  Value("interval_max", "%.17g", maximal);
  Check(setToMax() == 1, "interval set to max", "returned 0");
  Check(setToMin() == 1, "interval set to min", "returned 0");
  double wanted = minimal;
  Check(setToUser(&wanted) == 0, "interval at the limit refused", "accepted");
  wanted = (minimal + maximal) / 2;
  Check(setToUser(&wanted) == 1, "interval between the limits accepted", "refused");
  Check(getInterval(&interval) == 1, "interval read", "returned 0");
  Value("interval", "%.17g", interval);

  Check(offsetCalibration() == 1, "offset calibration", "returned 0");
  Check(fullScaleCalibration() == 1, "full-scale calibration", "returned 0");
  Check(systemCalibration() == 1, "system calibration", "returned 0");

}

// ------------------------------------------------------------------ files

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string ToHex(const char* bytes, size_t length) {
  std::string hex = "x";
  char digits[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
    hex += digits;
  }
  return hex;
}

void Profile(const std::string& dir) {
  FILE* list = std::fopen((dir + "\\lookups.txt").c_str(), "r");
  Check(list != nullptr, "lookup list", "cannot open %s\\lookups.txt", dir.c_str());
  if (!list) return;
  char line[256];
  for (int index = 0; std::fgets(line, sizeof line, list); ++index) {
    char section[64] = "", key[64] = "", fallback[64] = "", file[64] = "";
    unsigned size = 0;
    // "-" stands for an empty field.
    if (std::sscanf(line, "%63s %63s %63s %63s %u", section, key, fallback, file, &size) != 5) continue;
    const auto field = [](const char* hex) { return hex[0] == '-' ? std::string() : FromHex(hex); };
    const std::string path = dir + "\\" + field(file);
    std::vector<char> buffer(size + 1, '~');
    const DWORD length = GetPrivateProfileStringA(field(section).c_str(), field(key).c_str(),
                                                  field(fallback).c_str(), buffer.data(), size, path.c_str());
    const std::string name = "p" + std::to_string(index);
    Check(length < size || size == 0, name.c_str(), "length %lu for a buffer of %u", length, size);
    Value(name.c_str(), "%s", ToHex(buffer.data(), length).c_str());
  }
  std::fclose(list);
}

void Scan(const char* directory) {
  const auto setOptions = BIND(EX_SetDataLogOptions, "EX_SetDataLogOptions");
  const auto setCodes = BIND(EX_SetMultiChanScanChanCodes, "EX_SetMultiChanScanChanCodes");
  const auto initDev = BIND(EX_InitDev, "EX_InitDev");
  const auto startScan = BIND(EX_StartScan, "EX_StartScan");
  const auto checkRun = BIND(EX_CheckRun, "EX_CheckRun");
  const auto takeScans = BIND(EX_GetScanDataDbl, "EX_GetScanDataDbl");
  const auto endScan = BIND(EX_EndScan, "EX_EndScan");

  Check(SetCurrentDirectoryA(directory) != 0, "scan log directory", "%s", directory);
  Check(setOptions(1 + 2, 0, 0xDEADBEEFu) == 1, "data log options", "refused");
  Check(setCodes(0x01, 16, 16, 16, 16, 16, 0) == 1, "two channels", "refused");
  Check(initDev() == 1, "sign-on", "EX_InitDev returned 0");
  Check(startScan() == 1, "scan start", "EX_StartScan returned 0");
  Check(checkRun() == 1, "scan running", "EX_CheckRun returned 0");
  double values[2 * 64];
  uint32_t scans = 0;
  const DWORD until = GetTickCount() + 1500;
  while (GetTickCount() < until) {
    uint32_t taken = 0, left = 0;
    uint8_t running = 0;
    if (takeScans(values, 64, &taken, &left, &running) == 1) {
      for (uint32_t i = 0; i < 2 * taken; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "v%u", 2 * scans + i);
        Value(name, "%.17g", values[i]);
      }
      scans += taken;
    }
    Sleep(20);
  }
  Check(scans > 5, "scans taken", "only %u", scans);
  Value("scans", "%u", scans);
  Check(endScan() == 1, "scan end", "EX_EndScan returned 0");
}

// A scan through the extension: its files in `directory` without a change
// of the current directory, a scan-count limit, the numbered take-out and
// the status, each call through the stdcall pointers.
void Accounted(const char* directory, bool fast) {
  const auto version = BIND(qx40_interface_version, "qx40_interface_version");
  const auto libraryVersion = BIND(qx40_get_library_version, "qx40_get_library_version");
  const auto setDirectory = BIND(qx40_set_files_directory, "qx40_set_files_directory");
  const auto getDirectory = BIND(qx40_get_files_directory, "qx40_get_files_directory");
  const auto portPath = BIND(qx40_get_port_path, "qx40_get_port_path");
  const auto checkPort = BIND(qx40_check_port, "qx40_check_port");
  const auto capacity = BIND(qx40_get_ring_capacity, "qx40_get_ring_capacity");
  const auto setLimit = BIND(qx40_set_scan_count_limit, "qx40_set_scan_count_limit");
  const auto signedOn = BIND(qx40_signed_on, "qx40_signed_on");
  const auto takeScans = BIND(qx40_take_scans, "qx40_take_scans");
  const auto getStatus = BIND(qx40_get_scan_status, "qx40_get_scan_status");
  const auto causeText = BIND(qx40_end_cause_text, "qx40_end_cause_text");
  const auto logPath = BIND(qx40_get_scan_log_path, "qx40_get_scan_log_path");
  const auto setOptions = BIND(EX_SetDataLogOptions, "EX_SetDataLogOptions");
  const auto initDev = BIND(EX_InitDev, "EX_InitDev");
  const auto startScan = BIND(EX_StartScan, "EX_StartScan");
  const auto endScan = BIND(EX_EndScan, "EX_EndScan");
  const auto setScanType = BIND(EX_SetScanType, "EX_SetScanType");
  const auto setRate = BIND(EX_SetRate, "EX_SetRate");
  const auto setToMin = BIND(EX_SetToMinScanInterval, "_EX_SetToMinScanInterval@0");

  Check(version() == QX40_EXT_VERSION, "interface version", "%u", version());
  char text[MAX_PATH];
  Check(libraryVersion(text, sizeof text) == 1, "library version", "refused");
  Value("library_version", "%s", text);
  Check(portPath(11, text, sizeof text) == 1 && std::strcmp(text, "\\\\.\\COM12") == 0, "port path of COM12", "%s", text);
  Check(checkPort(0, text, sizeof text) == 1, "COM1 can be opened", "%s", text);
  const bool missing = checkPort(200, text, sizeof text) == 0;
  Check(missing && std::strcmp(text, "no such device") == 0, "COM201 cannot", "%s", text);
  char before[MAX_PATH];
  GetCurrentDirectoryA(sizeof before, before);
  Check(setDirectory(directory) == 1, "files directory", "refused %s", directory);
  Check(getDirectory(text, sizeof text) == 1, "files directory read back", "refused");
  Value("files_directory", "%s", text);
  uint32_t slots = 0, scans = 0;
  Check(capacity(&slots, &scans) == 1 && slots == 8640 && scans == 8640, "ring capacity", "%u %u", slots, scans);
  Check(setOptions(1 + 2, 0, 0u) == 1, "data log options", "refused");
  if (fast) {
    Check(setScanType(0) == 1, "scan type 0", "refused");
    Check(setRate(1027.0) == 1, "rate", "refused");
  }
  Check(setLimit(fast ? 600 : 30) == 1, "scan count limit", "refused");
  Check(initDev() == 1, "sign-on", "EX_InitDev returned 0");
  Check(signedOn() == 1, "signed on", "not");
  if (fast) Check(setToMin() == 1, "shortest interval", "refused");
  Check(startScan() == 1, "scan start", "EX_StartScan returned 0");
  double values[64];
  uint64_t next = 0;
  uint32_t taken = 0, left = 0;
  uint8_t running = 0;
  uint64_t first = 0;
  while (takeScans(values, 64, &taken, &left, &running, &first) == 1) {
    if (taken > 0) {
      Check(first == next, "consecutive record numbers", "%llu after %llu", static_cast<unsigned long long>(first),
            static_cast<unsigned long long>(next));
      for (uint32_t i = 0; fast && i < taken; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "v%llu", static_cast<unsigned long long>(first + i));
        Value(name, "%.17g", values[i]);
      }
      next = first + taken;
    }
    Sleep(20);
  }
  Value("scans", "%llu", static_cast<unsigned long long>(next));
  qx40_scan_status_t status{};
  status.size = sizeof status;
  Check(getStatus(&status) == 1, "status", "refused");
  Value("end_cause", "%u", status.endCause);
  Check(std::strcmp(causeText(status.endCause), "scan count reached") == 0, "end cause text", "%s",
        causeText(status.endCause));
  Value("received", "%llu", static_cast<unsigned long long>(status.recordsReceived));
  Value("stored", "%llu", static_cast<unsigned long long>(status.scansStored));
  Value("rows", "%llu", static_cast<unsigned long long>(status.rowsWritten));
  Value("interval_count", "%u", status.intervalCount);
  Value("interval_clock", "%.17g", status.intervalClockHz);
  Check(logPath(text, sizeof text) == 1, "scan log path", "refused");
  Value("log", "%s", text);
  Check(endScan() == 1, "scan end", "EX_EndScan returned 0");
  Check(getStatus(&status) == 1, "status after the end", "refused");
  Value("drained", "%llu", static_cast<unsigned long long>(status.recordsDrained));
  char after[MAX_PATH];
  GetCurrentDirectoryA(sizeof after, after);
  Check(std::strcmp(before, after) == 0, "the current directory unchanged", "%s", after);
}

// CPU time of this process, in ms (FILETIME counts 100 ns).
double ProcessCpuMs() {
  FILETIME creation, exitTime, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user)) return -1;
  const auto units = [](const FILETIME& t) { return static_cast<double>(static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime); };
  return (units(kernel) + units(user)) / 1e4;
}

// A scan whose module hangs up: from the last record taken to the scan's
// own end, the time and the process's CPU time.
void LostLine() {
  const auto setOptions = BIND(EX_SetDataLogOptions, "EX_SetDataLogOptions");
  const auto initDev = BIND(EX_InitDev, "EX_InitDev");
  const auto startScan = BIND(EX_StartScan, "EX_StartScan");
  const auto checkRun = BIND(EX_CheckRun, "EX_CheckRun");
  const auto takeScans = BIND(EX_GetScanDataDbl, "EX_GetScanDataDbl");
  const auto endScan = BIND(EX_EndScan, "EX_EndScan");
  // Scans reach the ring only with memory logging on.
  Check(setOptions(1 + 2, 0, 0) == 1, "data log options", "refused");
  Check(initDev() == 1, "sign-on", "EX_InitDev returned 0");
  Check(startScan() == 1, "scan start", "EX_StartScan returned 0");
  double values[64];
  uint32_t scans = 0;
  DWORD lastTaken = GetTickCount();
  double cpuAtLast = ProcessCpuMs();
  const DWORD until = GetTickCount() + 30000;
  while (checkRun() == 1 && GetTickCount() < until) {
    uint32_t taken = 0, left = 0;
    uint8_t running = 0;
    if (takeScans(values, 64, &taken, &left, &running) == 1 && taken > 0) {
      scans += taken;
      lastTaken = GetTickCount();
      cpuAtLast = ProcessCpuMs();
    }
    Sleep(20);
  }
  const DWORD ended = GetTickCount();
  const double cpu = ProcessCpuMs() - cpuAtLast;
  Check(checkRun() == 0, "the scan ends by itself", "still running after 30 s");
  Value("scans", "%u", scans);
  Value("loss_wall_ms", "%lu", static_cast<unsigned long>(ended - lastTaken));
  Value("loss_cpu_ms", "%.1f", cpu);
  Check(endScan() == 0, "EX_EndScan reports the lost module", "it reported success");
}

std::string WindowsDirectory() {
  char path[MAX_PATH];
  const UINT length = GetWindowsDirectoryA(path, sizeof path);
  return std::string(path, length);
}

// Puts a configuration file into the Windows directory, as an installer
// would. Each copy gets a write time of its own: Windows' profile cache
// goes by the write time, and copies made in one clock tick share one.
bool InstallIni(const std::string& source, const std::string& name, int serial) {
  DeleteFileA((WindowsDirectory() + "\\QX40LINK.INI").c_str());
  std::string bytes;
  FILE* in = std::fopen(source.c_str(), "rb");
  if (!in) return false;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.append(chunk, got);
  std::fclose(in);
  const HANDLE file = CreateFileA((WindowsDirectory() + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                              written == bytes.size());
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER time;
  time.LowPart = now.dwLowDateTime;
  time.HighPart = now.dwHighDateTime;
  time.QuadPart += static_cast<ULONGLONG>(serial + 1) * 10000000u;
  now.dwLowDateTime = time.LowPart;
  now.dwHighDateTime = time.HighPart;
  ok = SetFileTime(file, nullptr, nullptr, &now) && ok;
  return CloseHandle(file) && ok;
}

// The setup report of the DLL, kept under `name` in the current directory.
template <class WriteReport>
void KeepReport(const WriteReport& writeReport, const std::string& name) {
  Check(writeReport() == 1, ("report " + name).c_str(), "EX_ShowDevSetupInfo_WriteToFile returned 0");
  Check(MoveFileExA("DevInfo.txt", name.c_str(), MOVEFILE_REPLACE_EXISTING), ("keep " + name).c_str(),
        "error %lu", GetLastError());
}

void IniCorpus(const std::string& dir) {
  const auto setDevToIni = BIND(EX_SetDevToIniSetup, "EX_SetDevToIniSetup");
  const auto getLogOptions = BIND(EX_GetDataLogOptions, "EX_GetDataLogOptions");
  const auto writeReport = BIND(EX_ShowDevSetupInfo_WriteToFile, "EX_ShowDevSetupInfo_WriteToFile");
  Check(SetCurrentDirectoryA(dir.c_str()), "corpus directory", "error %lu", GetLastError());
  FILE* list = std::fopen("cases.txt", "r");
  Check(list != nullptr, "case list", "cannot open %s\\cases.txt", dir.c_str());
  if (!list) return;
  char name[64];
  for (int index = 0; std::fscanf(list, "%63s", name) == 1; ++index) {
    const std::string number = std::to_string(index);
    if (std::strcmp(name, "-") == 0) {
      DeleteFileA((WindowsDirectory() + "\\QX40LINK.INI").c_str());
    } else {
      Check(InstallIni(dir + "\\case" + number + ".ini", name, index), ("install " + number).c_str(), "failed");
    }
    Value(("loaded" + number).c_str(), "%u", setDevToIni());
    uint32_t options = 0, sizeLimit = 0;
    Check(getLogOptions(&options, &sizeLimit, 0u) == 1, ("logging options " + number).c_str(), "returned 0");
    Value(("logging" + number).c_str(), "%u", options);
    KeepReport(writeReport, "report" + number + ".txt");
  }
  std::fclose(list);
}

void IniWrite(const std::string& dir) {
  const auto setDevToIni = BIND(EX_SetDevToIniSetup, "EX_SetDevToIniSetup");
  const auto writeConfig = BIND(EX_WriteCurrentConfigToIniFile, "EX_WriteCurrentConfigToIniFile");
  const auto setSingle = BIND(EX_SetSingleChanScanChanCode, "EX_SetSingleChanScanChanCode");
  const auto setLogOptions = BIND(EX_SetDataLogOptions, "EX_SetDataLogOptions");
  const auto getLogOptions = BIND(EX_GetDataLogOptions, "EX_GetDataLogOptions");
  const auto writeReport = BIND(EX_ShowDevSetupInfo_WriteToFile, "EX_ShowDevSetupInfo_WriteToFile");
  Check(SetCurrentDirectoryA(dir.c_str()), "directory", "error %lu", GetLastError());

  Check(InstallIni(dir + "\\linux_written.ini", "QX40LINK.INI", 0), "install the Linux file", "failed");
  Check(setDevToIni() == 1, "load the Linux file", "EX_SetDevToIniSetup returned 0");
  uint32_t options = 0, sizeLimit = 0;
  Check(getLogOptions(&options, &sizeLimit, 0u) == 1, "logging options", "returned 0");
  Value("logging_linux", "%u", options);
  KeepReport(writeReport, "report_linux.txt");

  Check(InstallIni(dir + "\\rich.ini", "QX40LINK.INI", 1), "install the setup", "failed");
  Check(setDevToIni() == 1, "load the setup", "EX_SetDevToIniSetup returned 0");
  Check(setSingle(0x35) == 1 && setLogOptions(3, 0u, 0u) == 1, "setters", "refused");
  KeepReport(writeReport, "report_before.txt");
  Check(writeConfig() == 1, "write the setup", "EX_WriteCurrentConfigToIniFile returned 0");
  Check(CopyFileA((WindowsDirectory() + "\\QX40LINK.INI").c_str(), (dir + "\\windows_written.ini").c_str(), FALSE),
        "keep the written file", "error %lu", GetLastError());
}

int PortArgument(int argc, char** argv) { return argc > 2 ? std::atoi(argv[2]) : 0; }

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  library = LoadLibraryA("QX40LINK.dll");
  if (!library) {
    std::printf("check load QX40LINK.dll FAILED: error %lu\n", GetLastError());
    return 2;
  }
  if (scenario == "bind") {
    Bind();
  } else if (scenario == "accessors") {
    Accessors();
  } else if (scenario == "control") {
    Control();
  } else if (scenario == "session") {
    Session();
  } else if (scenario == "scan" && argc > 2) {
    Scan(argv[2]);
  } else if (scenario == "accounted" && argc > 2) {
    Accounted(argv[2], argc > 3 && std::strcmp(argv[3], "fast") == 0);
  } else if (scenario == "lostline") {
    LostLine();
  } else if (scenario == "signon") {
    SignOnTwice(PortArgument(argc, argv));
  } else if (scenario == "profile" && argc > 2) {
    Profile(argv[2]);
  } else if (scenario == "inicorpus" && argc > 2) {
    IniCorpus(argv[2]);
  } else if (scenario == "iniwrite" && argc > 2) {
    IniWrite(argv[2]);
  } else {
    std::printf("unknown scenario \"%s\"\n", scenario.c_str());
    return 2;
  }
  return report::Summary();
}
