// Shared by the platform sources only: the one step of a tone that differs
// between targets.
#pragma once

#include <cstdint>

namespace platform {

// Starts the tone on the target's speaker, or sounds nothing where there is
// none. It may return before `durationMs` is over: Tone waits out the rest.
void SoundTone(uint32_t frequency, uint32_t durationMs);

}  // namespace platform
