// Raw conversion counts: assembled from the module's little-endian words
// and decoded to millivolts.
#pragma once

#include <cstdint>

// One word of `wordCnt` bytes (2 or 3), low byte first.
int32_t AssembleRawCount(const uint8_t* bytes, int wordCnt);
// `rawCount` in millivolts for words of `wordCnt` bytes, bipolar unless
// `biPolar` is 0.
double DecodeCount(int32_t rawCount, int wordCnt, int biPolar);
