// Message boxes and tones through the Windows user interface.
#include <windows.h>

#include "platform/platform.h"
#include "platform/tone.h"

namespace platform {

int MessageBoxShow(const char* title, const char* text, uint32_t style, int /*answerWithoutUser*/) {
  return MessageBoxA(GetForegroundWindow(), text, title, style);
}

// Beep's result is not consulted; without a speaker it returns early.
void SoundTone(uint32_t frequency, uint32_t durationMs) { Beep(frequency, durationMs); }

}  // namespace platform
