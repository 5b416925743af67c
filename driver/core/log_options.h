// The data logging options: scan log file, memory ring, stop when the ring
// is full, and the scan log's size limit.
#pragma once

#include <atomic>
#include <cstdint>

// Read by the scan data thread for every record.
extern std::atomic<uint8_t> fLogToFile;
extern std::atomic<uint8_t> fLogToMemory;
extern std::atomic<uint8_t> fStopWhenMemoryFull;
extern std::atomic<uint8_t> fLimitLogFileSize;
extern std::atomic<uint32_t> uiLogFileSizeLimit;

constexpr uint8_t kLogToFile = 1;
constexpr uint8_t kLogToMemory = 2;
constexpr uint8_t kStopWhenMemoryFull = 4;
constexpr uint8_t kLimitLogFileSize = 8;

void SetDataLogOptions(uint8_t options, uint32_t sizeLimit);
// The option bits in effect and the size limit (0 unless limited).
uint32_t DataLogOptions(uint32_t* sizeLimit);
