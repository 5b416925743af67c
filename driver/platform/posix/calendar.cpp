#include <ctime>

#include "platform/platform.h"

namespace platform {

// ctime_r: the scan data thread and the caller's thread may both ask.
std::string CalendarTimeText() {
  const time_t now = time(nullptr);
  char text[32];
  return ctime_r(&now, text) ? text : "";
}

}  // namespace platform
