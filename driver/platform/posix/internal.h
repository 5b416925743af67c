// Shared by the POSIX platform sources only.
#pragma once

namespace platform {

// A pipe: a signal writes a byte, a wait polls the read end and drains it.
struct Wake {
  int readFd;
  int writeFd;
};

}  // namespace platform
