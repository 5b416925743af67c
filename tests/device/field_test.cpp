// What the field does that a quiet test line does not: a caller that asks
// for things while the module streams, a line that hangs up.
#include <chrono>
#include <cstring>

#include "acquisition/scan_thread.h"
#include "core/device.h"
#include "device_fixture.h"
#include "link/commands.h"
#include "link/serial_link.h"
#include "link/sign_on.h"
#include "platform/platform.h"
#include "qx40link.h"
#include "scan_fixture.h"

using namespace std::chrono_literals;
using qx40sim::FaultKind;
using qx40sim::faultOf;

namespace {

constexpr int32_t kStartMultiChannelScan = 137;
constexpr int32_t kReadVersion = 134;

using FieldTest = DeviceTest;
using FieldScanTest = ScanTest;

// A scan started by EX_StartScan alone leaves the library not signed on;
// the sign-on the call would then run must not share the port with the
// scan data thread.
TEST_F(FieldScanTest, ChannelCodesAreRefusedWhileAScanRunsWithoutASignOn) {
  ASSERT_EQ(EX_SetDataLogOptions(1 + 2, 0, 0), 1);
  ASSERT_EQ(EX_StartScan(), 1);
  ASSERT_FALSE(fDevSignedOn);
  ASSERT_TRUE(WaitForRecords(3));
  const size_t start = Mark();
  uint8_t codes[7];
  std::memset(codes, 0xEE, sizeof codes);
  EXPECT_EQ(EX_GetMultiChanScanChanCodes(&codes[0], &codes[1], &codes[2], &codes[3], &codes[4], &codes[5],
                                         &codes[6]),
            0);
  for (uint8_t code : codes) EXPECT_EQ(code, 0xEE) << "nothing is written";
  EXPECT_TRUE(HostBytesSince(start).empty()) << "no sign-on under the scan";
  EXPECT_FALSE(fDevSignedOn);
  EXPECT_TRUE(fScanRunning.load());

  // Once the scan has ended, the call signs on and answers.
  ASSERT_EQ(EX_EndScan(), 1);
  EXPECT_EQ(EX_GetMultiChanScanChanCodes(&codes[0], &codes[1], &codes[2], &codes[3], &codes[4], &codes[5],
                                         &codes[6]),
            1);
  EXPECT_TRUE(fDevSignedOn);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 16);
  EXPECT_EQ(codes[6], 1);
}

// Counts taken before a hang-up must not outlive it: the flow-control wait
// of every command would go on waiting for room on a line that has gone,
// and the scan data thread would wait for records it believes are there.
TEST_F(FieldTest, HungUpLineReportsEmptyQueuesInsteadOfStaleCounts) {
  ASSERT_TRUE(EnsureSetupLoaded());
  QX40.scanInterval = 1.0;  // sent as it stands: the first record comes a second after the start
  ASSERT_TRUE(SignOn());
  WaitUntilTaken();
  sim_->injectFault(faultOf(FaultKind::HangUp));

  // Replies left unread (the version and the start's echo); the start's
  // first record hangs the line up.
  const size_t start = Mark();
  ASSERT_TRUE(SendCommand(kReadVersion, 0));
  ASSERT_TRUE(SendCommand(kStartMultiChannelScan, 0));
  ASSERT_TRUE(sim_->waitForDeviceBytes(start, 3, 5s));
  // Written by the module is not yet waiting at the host: the pty passes
  // bytes on in its own time.
  ASSERT_TRUE(WaitUntil([] { return RefreshPortStatus() && portStatus.cbInQue >= 3; }, 5));
  ASSERT_EQ(portStatus.cbInQue, 3u);
  ASSERT_TRUE(sim_->waitFor([](const qx40sim::Simulator& s) { return s.state().phase == qx40sim::Phase::HungUp; },
                            10s));
  // A pseudo-terminal queues nothing on the way out; a UART with bytes
  // still to send would have left a count like this one.
  portStatus.cbOutQue = 100;

  RefreshPortStatus();
  EXPECT_EQ(portStatus.cbInQue, 0u);
  EXPECT_EQ(portStatus.cbOutQue, 0u);
  uint8_t byte = 0;
  EXPECT_FALSE(ReadByte(&byte));
}

}  // namespace
