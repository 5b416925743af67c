#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Converts to a signed 32-bit integer toward zero. Values beyond the range
// saturate and NaN gives 0, where a plain cast would be undefined.
inline int32_t Truncate(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (x < -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}
