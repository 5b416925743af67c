// The port number in a Windows port name, shared by both targets' rules.
#pragma once

#include <cstdlib>
#include <cstring>

namespace platform {

// k of "COM<k>" (k >= 1); 0 for any other name.
inline long PortNumberOfName(const char* portName) {
  if (std::strncmp(portName, "COM", 3) != 0) return 0;
  char* end = nullptr;
  const long number = std::strtol(portName + 3, &end, 10);
  return end == portName + 3 || *end != '\0' || number < 1 ? 0 : number;
}

}  // namespace platform
