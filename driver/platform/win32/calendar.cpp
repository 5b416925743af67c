#include <ctime>

#include "platform/platform.h"

namespace platform {

// The C runtime keeps ctime's buffer per thread.
std::string CalendarTimeText() {
  const time_t now = time(nullptr);
  const char* text = ctime(&now);
  return text ? text : "";
}

}  // namespace platform
