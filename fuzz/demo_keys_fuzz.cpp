// The exerciser's key input: qx40demo's own loop, its keys taken from the
// fuzzer's input. The driver it binds is a stand-in that checks what the
// exerciser passes (a channel within 0..7, sub-channel 0) and answers
// success or failure as the input's first byte says; the console is the
// rest of the input, its end the end of input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/exerciser.h"
#include "qx40link.h"

int qx40demo_main();

namespace {

const uint8_t* keys = nullptr;
size_t keysLeft = 0;
uint8_t answers = 0;  // bit 0 GetDigin, 1 SendDigout, 2 SetPolledModeChan, 3 GetOneConversion

int NextKey() {
  if (keysLeft == 0) return -1;
  --keysLeft;
  return *keys++;
}

uint8_t QX40CALL StandInSendDigout(uint8_t) { return answers & 2 ? 1 : 0; }

uint8_t QX40CALL StandInGetDigin(uint8_t* input) {
  if (!input) std::abort();
  *input = 0xA5;
  return answers & 1;
}

uint8_t QX40CALL StandInSetPolledModeChan(uint8_t channel, uint8_t subChan) {
  if (channel > 7 || subChan != 0) std::abort();
  return answers & 4 ? 1 : 0;
}

uint8_t QX40CALL StandInGetOneConversion(double* millivolts) {
  if (!millivolts) std::abort();
  *millivolts = -1234.5;
  return answers & 8 ? 1 : 0;
}

}  // namespace

// The exerciser's platform services, for this target only.
namespace platform {

ModuleHandle ModuleLoad(const char* fileName) {
  return std::strstr(fileName, "QX40LINK") ? reinterpret_cast<ModuleHandle>(&answers) : nullptr;
}

void* ModuleSymbol(ModuleHandle, const char* name) {
  if (!std::strcmp(name, "EX_SendDigout")) return reinterpret_cast<void*>(&StandInSendDigout);
  if (!std::strcmp(name, "EX_GetDigin")) return reinterpret_cast<void*>(&StandInGetDigin);
  if (!std::strcmp(name, "EX_SetPolledModeChan")) return reinterpret_cast<void*>(&StandInSetPolledModeChan);
  if (!std::strcmp(name, "EX_GetOneConversion")) return reinterpret_cast<void*>(&StandInGetOneConversion);
  return nullptr;
}

int ConsoleGetKey() { return NextKey(); }

int ConsoleGetKeyEcho() {
  const int key = NextKey();
  if (key >= 0) std::fputc(key, stdout);
  return key;
}

void ConsoleClearScreen() { std::fputs("\x1b[H\x1b[2J", stdout); }

}  // namespace platform

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The exerciser prints much; none of it matters here.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  answers = data[0];
  keys = data + 1;
  keysLeft = size - 1;
  // Quits with 1 at the end of input or on a quit key.
  if (qx40demo_main() != 1) std::abort();
  return 0;
}
