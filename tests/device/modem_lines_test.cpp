// The modem lines of a real serial port, emulated on the simulator's line
// (see modem_lines.h): RTS at open, and adapters that refuse line requests.
#include <cerrno>
#include <cstring>

#include "core/device.h"
#include "link/serial_link.h"
#include "device_fixture.h"
#include "modem_lines.h"
#include "qx40link.h"

namespace {

using modem_lines::Step;

class ModemLineTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    modem_lines::Emulate(sim_->slavePath());
  }
  void TearDown() override {
    modem_lines::Stop();
    DeviceTest::TearDown();
  }
};

// A module powered or reset through RTS sees no pulse: every opening of a
// sign-on lowers RTS, which the open raised, before anything else is done
// to the line.
TEST_F(ModemLineTest, RtsGoesDownRightAfterEachOpen) {
  ASSERT_EQ(EX_InitDev(), 1);
  const std::vector<Step> steps = modem_lines::Steps();
  int opens = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == Step::Kind::Open) {
      ++opens;
      ASSERT_LT(i + 1, steps.size());
      EXPECT_EQ(steps[i + 1].kind, Step::Kind::LineRequest) << "opening " << opens;
      EXPECT_FALSE(steps[i + 1].rts) << "opening " << opens;
    }
    if (steps[i].kind == Step::Kind::Configure) {
      EXPECT_FALSE(steps[i].rts) << "configured with RTS up";
    }
  }
  EXPECT_EQ(opens, 2) << "at 300 baud and at the working rate";
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(steps.back().dtr);
  EXPECT_FALSE(steps.back().rts);
}

struct RefusalCase {
  int error;
  bool signsOn;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << std::strerror(c.error); }

class ModemLineRefusal : public ModemLineTest, public ::testing::WithParamInterface<RefusalCase> {};

// Lines a device does not have (a pty: ENOTTY, EINVAL) or will not set (a
// CDC-ACM adapter that stalls the request: EPIPE; others: EPROTO) leave the
// port usable; EIO is a device that has gone.
TEST_P(ModemLineRefusal, SignOnGoesOnUnlessTheDeviceHasGone) {
  const RefusalCase& c = GetParam();
  modem_lines::FailRequests(c.error);
  EXPECT_EQ(EX_InitDev(), c.signsOn ? 1 : 0);
  bool refused = false;
  for (const Step& step : modem_lines::Steps()) refused = refused || step.error == c.error;
  EXPECT_TRUE(refused) << "the requests were refused";
  if (c.signsOn) {
    EXPECT_EQ(sim_->state().signOns, 1u);
  } else {
    EXPECT_EQ(portHandles[currentPortIndex], platform::kInvalidPort);
    EXPECT_TRUE(sim_->hostBytes().empty()) << "nothing is sent on a port that could not be set up";
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, ModemLineRefusal,
                         ::testing::Values(RefusalCase{ENOTTY, true}, RefusalCase{EINVAL, true},
                                           RefusalCase{EPIPE, true}, RefusalCase{EPROTO, true},
                                           RefusalCase{EIO, false}));

}  // namespace
