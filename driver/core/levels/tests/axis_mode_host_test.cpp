// Code 15 on the driver host: the sample machine's X on its axis model, powering down at rest,
// switched into the special phase of mode 0 as the automation language's CPL sends it (mode
// at 12, the axis name at 14, the wait at 22). The servo level ends the phase with the drive
// off and powers the axis down; a second mode 0 finds the axis where it would put it and is
// answered as the first was, done, not refused as a powered-down axis.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/driver_locks.h"
#include "driver/tests/fakes/motion_host.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;
using driver_testing::MotionHost;

constexpr int16_t kId = 7;

CommandRecord ModeRecord(int16_t mode) {
  CommandRecord r(15, kId, 30);
  r.Set<int16_t>(12, mode).Name(14, "X").Set<double>(22, 20);
  return r;
}

TEST(AxisModeOnTheDriverHost, ASecondModeZeroIsAnsweredAsTheFirst) {
  MotionHost host;
  const std::string loaded = host.Load();
  ASSERT_TRUE(loaded.empty()) << loaded;
  const std::string up = host.BringUp({{"X", {}}});
  ASSERT_TRUE(up.empty()) << up;
  RtAxis* x = host.Axis("X");
  ASSERT_NE(x, nullptr);
  {
    // An axis that powers down at rest: level 9 carries its special phase out.
    wdm::SpinLockGuard lock(CoreRequestLock);
    x->markerFlags |= kRtMarkerPowerDownAtRest;
  }
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    CommandRecord mode = ModeRecord(0);
    host.RunToEnd(mode, 500);
    EXPECT_EQ(mode.Pending(), 0);
    EXPECT_EQ(mode.Status(), 0);
    EXPECT_EQ(x->stateFlags & kRtStateServoOn, 0);
    host.TickN(1000);  // at rest long past the rest delay
  }
}

}  // namespace
