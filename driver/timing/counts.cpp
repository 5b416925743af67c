/*
 * Joins bytes into a non-negative count, then scales it to millivolts.
 */
#include "timing/counts.h"

int32_t AssembleRawCount(const uint8_t* bytes, int wordCnt) {
  int32_t count = bytes[0] + 256 * bytes[1];
  if (wordCnt == 3) count += 65536 * bytes[2];
  return count;
}

double DecodeCount(int32_t rawCount, int wordCnt, int biPolar) {
  double x = rawCount * 0.0002980232;
  // Lifts a two-byte count to the three-byte scale.
  if (wordCnt == 2) x = x * 256;
  // Stretches 0..5000 to -5000..5000, so 2500 gives 0.
  if (biPolar != 0) x = 2 * x - 5000;
  return x;
}
