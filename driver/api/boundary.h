// No C++ exception leaves an export: an allocation that fails, or any
// other throw below, ends the call as the export's 0 at the boundary, and
// the caller's process goes on.
#pragma once

#include <cstdint>

template <class Body>
uint8_t AtTheBoundary(Body body) noexcept {
  try {
    return body() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
