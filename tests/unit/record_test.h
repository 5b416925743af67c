// Unit tests share one process when run together, and several expect the
// state of a freshly loaded library: each test that changes the device
// record or the library's flags derives from RecordTest, which puts them
// back as the test found them.
#pragma once

#include <gtest/gtest.h>

#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "core/log_options.h"
#include "core/module.h"

class RecordTest : public ::testing::Test {
 private:
  // Taken when the test is made and put back when it is destroyed, so a
  // fixture's own SetUp and TearDown run within it.
  struct Kept {
    QX40Record record = QX40;
    ModuleRecord module = QX40Module;
    bool configPending = fConfigPending;
    bool devSignedOn = fDevSignedOn;
    uint8_t scanRunning = fScanRunning.load();
    uint8_t logToFile = fLogToFile.load();
    int32_t timeout = replyTimeout;
    ~Kept() {
      QX40 = record;
      QX40Module = module;
      fConfigPending = configPending;
      fDevSignedOn = devSignedOn;
      fScanRunning.store(scanRunning);
      fLogToFile.store(logToFile);
      replyTimeout = timeout;
    }
  } kept_;
};
