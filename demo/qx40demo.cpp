// qx40demo: tries a QX40 by hand. Loads the driver by file name, binds the
// four polled exports and runs one command per key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/exerciser.h"
#include "qx40link.h"

namespace {

// Tried in this order, each in the program's own directory first. On Linux
// the versioned name is the one a runtime install has; the development
// link is the fallback for a tree that has only that.
#ifdef _WIN32
constexpr const char* kLibraryFileNames[] = {"QX40LINK.dll"};
#else
constexpr const char* kLibraryFileNames[] = {"libQX40LINK.so.1", "libQX40LINK.so"};
#endif

constexpr int kEnter = 13;
constexpr int kEscape = 27;

using SendDigoutFunc = uint8_t(QX40CALL*)(uint8_t value);
using GetDiginFunc = uint8_t(QX40CALL*)(uint8_t* input);
using SetPolledModeChanFunc = uint8_t(QX40CALL*)(uint8_t channel, uint8_t subChan);
using GetOneConversionFunc = uint8_t(QX40CALL*)(double* millivolts);

SendDigoutFunc SendDigout;
GetDiginFunc GetDigin;
SetPolledModeChanFunc SetPolledModeChan;
GetOneConversionFunc GetOneConversion;

// The digits typed after 'S' or 'C'.
std::string inputText;

const char kMenu[] =
    "\nINITIALIZED\nPress one of the following keys:\n'Q' exit\n'R' Redraw screen\n"
    "'G' get digital input\n'S' send digital output (follow by value 255 or less\n"
    "'V' get one voltage - it will come from preconfigured channel\n'C' set the channel\n";

template <class Func>
bool Bind(platform::ModuleHandle module, const char* name, Func* func) {
  *func = reinterpret_cast<Func>(platform::ModuleSymbol(module, name));
  return *func != nullptr;
}

platform::ModuleHandle LoadDriver() {
  for (const char* fileName : kLibraryFileNames) {
    if (const platform::ModuleHandle module = platform::ModuleLoad(fileName)) return module;
  }
  return nullptr;
}

// The library stays loaded for the life of the process, even when a name
// is missing.
bool LoadDriverFunctions() {
  const platform::ModuleHandle module = LoadDriver();
  return module && Bind(module, "EX_SendDigout", &SendDigout) &&
         Bind(module, "EX_GetDigin", &GetDigin) &&
         Bind(module, "EX_SetPolledModeChan", &SetPolledModeChan) &&
         Bind(module, "EX_GetOneConversion", &GetOneConversion);
}

// Collects up to `limit` digits into inputText, echoing each key, until
// Enter or the end of input. Other keys are ignored: appending their code
// minus 48 would add several characters for one key.
void NumberEntry(const char* prompt, size_t limit) {
  inputText.clear();
  std::printf("%s", prompt);
  while (inputText.size() < limit) {
    const int key = platform::ConsoleGetKeyEcho();
    if (key == kEnter || key < 0) break;
    if (key >= '0' && key <= '9') {
      char digit[4];
      std::snprintf(digit, sizeof digit, "%u", static_cast<unsigned>(key - 48));
      inputText += digit;
    }
  }
}

long InputValue() { return std::atol(inputText.c_str()); }

// Replaces a typed value above `limit` by the limit, with the message.
void LimitInput(unsigned long limit, const char* message) {
  if (static_cast<unsigned long>(InputValue()) > limit) {
    std::printf("%s", message);
    inputText = std::to_string(limit);
  }
}

void GetDigitalInput() {
  uint8_t input = 0;
  if (GetDigin(&input))
    std::printf("\ndigital input: %d\n", input);
  else
    std::printf("\nfailed to get digital input\n");
}

void GetVoltage() {
  double millivolts = 0.0;
  if (GetOneConversion(&millivolts))
    std::printf("\nvoltage: %2.6lf\n", millivolts * 0.001);
  else
    std::printf("\nfailed to get voltage\n");
}

void SendDigitalOutput() {
  NumberEntry("\nenter value: ", 3);
  LimitInput(255, "\nvalue entered greater than 255. New value: 255");
  const long value = InputValue();
  if (SendDigout(static_cast<uint8_t>(value)))
    std::printf("\ndigital output sent: %d\n", static_cast<int>(value % 256));
  else
    std::printf("\nfailed to send digital input\n");
  inputText.clear();
}

void SetChannel() {
  NumberEntry("\nenter channel: ", 1);
  LimitInput(7, "\nvalue entered greater than 7. New value: 7");
  const long channel = InputValue();
  if (SetPolledModeChan(static_cast<uint8_t>(channel), 0))
    std::printf("\nchannel sent: %d\n", static_cast<int>(channel % 256));
  else
    std::printf("\nfailed to send channel\n");
  inputText.clear();
}

// Returns true when the key asks for the menu to be printed again.
bool RunCommand(int key) {
  switch (key) {
    case 'G': case 'g': GetDigitalInput(); break;
    case 'V': case 'v': GetVoltage(); break;
    case 'S': case 's': SendDigitalOutput(); break;
    case 'C': case 'c': SetChannel(); break;
    case 'R': case 'r':
      platform::ConsoleClearScreen();
      return true;
    default: break;
  }
  return false;
}

// The end of input ends the program as the quit keys do: nothing more can
// be asked of it.
bool IsQuitKey(int key) { return key == 'Q' || key == 'q' || key == kEscape || key < 0; }

int MainLoop() {
  bool redrawRequested = true;
  for (;;) {
    if (redrawRequested) std::printf("%s", kMenu);
    const int key = platform::ConsoleGetKey();
    if (IsQuitKey(key)) return 1;
    redrawRequested = RunCommand(key);
  }
}

}  // namespace

int main() {
  if (!LoadDriverFunctions()) {
    std::printf("Failed to find required functions");
    platform::ConsoleGetKey();
    return 0;
  }
  return MainLoop();
}
