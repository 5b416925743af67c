// A driver library that lacks EX_GetOneConversion, the last name the
// exerciser binds. It must refuse the library without calling into it.
#include <cstdint>
#include <cstdlib>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT uint8_t EX_SendDigout(uint8_t) { std::abort(); }
EXPORT uint8_t EX_GetDigin(uint8_t*) { std::abort(); }
EXPORT uint8_t EX_SetPolledModeChan(uint8_t, uint8_t) { std::abort(); }
