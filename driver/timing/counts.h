// Raw conversion counts: assembled from the module's little-endian words
// and decoded to millivolts.
#pragma once

#include <cstdint>

// One word of `wordCnt` bytes (2 or 3), low byte first.
int32_t AssembleRawCount(const uint8_t* bytes, int wordCnt);
// `rawCount` in millivolts, with the word width and polarity in effect.
double DecodeSample();
double DecodeCount(int32_t rawCount);
