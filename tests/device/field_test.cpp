// What real lines do that a quiet test line does not: a module that keeps
// streaming while the caller asks for things, a line that hangs up.
#include <chrono>
#include <cstring>

#include "core/device.h"
#include "device_fixture.h"
#include "link/commands.h"
#include "link/serial_link.h"
#include "platform/platform.h"
#include "qx40link.h"

using namespace std::chrono_literals;

namespace {

constexpr int32_t kStartMultiChannelScan = 137;

class FieldTest : public DeviceTest {
 protected:
  // The module streams scan records as after EX_StartScan, which leaves
  // the library not signed on when it signed on itself; the scan data
  // thread is the only reader of the port then.
  void ScanRunning() {
    ASSERT_EQ(EX_InitDev(), 1);
    ASSERT_TRUE(SendCommand(kStartMultiChannelScan, 0));
    ASSERT_TRUE(sim_->waitFor([](const qx40sim::Simulator& s) { return s.state().recordsSent > 0; }, 5s));
    fScanRunning.store(1);
    fDevSignedOn = false;
  }
};

TEST_F(FieldTest, ChannelCodesAreRefusedWhileAScanRunsWithoutASignOn) {
  ScanRunning();
  const size_t start = Mark();
  uint8_t codes[7];
  std::memset(codes, 0xEE, sizeof codes);
  EXPECT_EQ(EX_GetMultiChanScanChanCodes(&codes[0], &codes[1], &codes[2], &codes[3], &codes[4], &codes[5],
                                         &codes[6]),
            0);
  for (uint8_t code : codes) EXPECT_EQ(code, 0xEE) << "nothing is written";
  EXPECT_TRUE(HostBytesSince(start).empty()) << "no sign-on under the scan";
  EXPECT_FALSE(fDevSignedOn);

  // Once the scan has ended, the call signs on and answers.
  fScanRunning.store(0);
  EXPECT_EQ(EX_GetMultiChanScanChanCodes(&codes[0], &codes[1], &codes[2], &codes[3], &codes[4], &codes[5],
                                         &codes[6]),
            1);
  EXPECT_TRUE(fDevSignedOn);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 16);
  EXPECT_EQ(codes[6], 1);
}

}  // namespace
