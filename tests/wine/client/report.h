// The Windows programs of the wine tests report one line per check:
// "check <what> ok" or "check <what> FAILED: <why>", "value <name> <value>"
// for the test to compare, and last "checks <n> failed <m>".
#pragma once

#include <cstdarg>
#include <cstdio>

namespace report {

inline int checks = 0;
inline int failures = 0;

inline void Check(bool ok, const char* what, const char* whyFormat = "", ...) {
  ++checks;
  if (ok) {
    std::printf("check %s ok\n", what);
    return;
  }
  ++failures;
  char why[256];
  va_list args;
  va_start(args, whyFormat);
  std::vsnprintf(why, sizeof why, whyFormat, args);
  va_end(args);
  std::printf("check %s FAILED: %s\n", what, why);
}

inline void Value(const char* name, const char* format, ...) {
  std::printf("value %s ", name);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
}

// The exit status: 0 when something was checked and nothing failed.
inline int Summary() {
  std::printf("checks %d failed %d\n", checks, failures);
  return failures == 0 && checks > 0 ? 0 : 1;
}

}  // namespace report
