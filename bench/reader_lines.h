// The reader file both bench clients write: one line per scan taken out of
// the ring, with the take-out call's begin and end and the end of the call
// before it (nanoseconds), then the scan's values. bench_qx40 reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline void WriteReaderLines(FILE* reads, int64_t callBegin, int64_t callEnd, int64_t previousEnd,
                             const double* values, uint32_t scans, size_t points) {
  for (uint32_t s = 0; s < scans; ++s) {
    std::fprintf(reads, "%lld %lld %lld", static_cast<long long>(callBegin), static_cast<long long>(callEnd),
                 static_cast<long long>(previousEnd));
    for (size_t j = 0; j < points; ++j) std::fprintf(reads, " %.9f", values[s * points + j]);
    std::fputc('\n', reads);
  }
}
