/*
 * Keeps the logging options as separate atomics and converts them from and to one set of option
 * bits. They are stored one after another, so a reader on another thread can meet a mix of old and
 * new options.
 */
#include "core/log_options.h"

#include "core/device.h"

std::atomic<uint8_t> fLogToFile{1};
std::atomic<uint8_t> fLogToMemory{0};
std::atomic<uint8_t> fStopWhenMemoryFull{0};
std::atomic<uint8_t> fLimitLogFileSize{0};
std::atomic<uint32_t> uiLogFileSizeLimit{0};

void SetDataLogOptions(uint8_t options, uint32_t sizeLimit) {
  if (options & kLogToFile) {
    fLogToFile.store(1);
    // A limit of 0 means unlimited, even with the bit set.
    const bool limited = (options & kLimitLogFileSize) && sizeLimit != 0;
    // The limit first, so that the scan data thread never sees the flag
    // with the old limit.
    uiLogFileSizeLimit.store(limited ? sizeLimit : 0);
    fLimitLogFileSize.store(limited ? 1 : 0);
  } else {
    // The size limit and its flag keep their earlier values here, and DataLogOptions still reports
    // them.
    fLogToFile.store(0);
  }
  fLogToMemory.store((options & kLogToMemory) ? 1 : 0);
  fStopWhenMemoryFull.store((options & kStopWhenMemoryFull) ? 1 : 0);
}

uint32_t DataLogOptions(uint32_t* sizeLimit) {
  *sizeLimit = 0;
  uint32_t bits = 0;
  if (fLogToFile.load()) bits |= kLogToFile;
  if (fLogToMemory.load()) bits |= kLogToMemory;
  if (fStopWhenMemoryFull.load()) bits |= kStopWhenMemoryFull;
  if (fLimitLogFileSize.load()) {
    bits |= kLimitLogFileSize;
    *sizeLimit = uiLogFileSizeLimit.load();
  }
  return bits;
}
