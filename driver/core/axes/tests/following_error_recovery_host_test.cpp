// An axis stopped by its following error on the driver host: the sample machine's X on its
// axis model, its encoder frozen under a line until the servo level stops it. The operator's
// emergency (-3) and servo on (-2) make it usable again, as every other axis after an
// emergency: a jog then moves it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/testing/motion_records.h"
#include "driver/tests/fakes/motion_host.h"
#include "sim/axis_model.h"

namespace {

using core_testing::CommandRecord;
using driver_testing::MotionHost;

constexpr int16_t kMover = 7;
constexpr int16_t kGlobal = -31;  // servo on and emergency, as the server sends them
constexpr uint16_t kX = 1;
constexpr int kMostTicks = 20000;

CommandRecord Operation(int16_t code) {
  CommandRecord r(code, kGlobal, 20);
  r.Set<double>(12, 5.0);  // seconds
  return r;
}

TEST(FollowingErrorRecoveryOnTheDriverHost, EmergencyAndServoOnMakeTheAxisMoveAgain) {
  MotionHost host;
  const std::string loaded = host.Load();
  ASSERT_TRUE(loaded.empty()) << loaded;
  // The sample machine's supervision with the speed-dependent window on (KIND_AXIS_1 bit 16).
  const std::string up = host.BringUp({{"X", {{"KIND_AXIS_1", "458752"}}}});
  ASSERT_TRUE(up.empty()) << up;
  RtAxis* x = host.Axis("X");
  sim::AxisModel* model = host.ModelOf(kX);
  ASSERT_TRUE(x != nullptr && x->position != nullptr && model != nullptr);

  CommandRecord line = core_testing::MotionRecord(5, kMover, 6000, {{"X", 100}});
  ASSERT_TRUE(host.Send(line));
  ASSERT_EQ(line.Status(), 0);
  host.TickN(100);
  model->FreezeEncoder(true);
  for (int i = 0; i < kMostTicks && line.Pending() != 0; ++i) {
    host.Tick();
    host.Send(line);
  }
  ASSERT_EQ(line.Pending(), 0) << "the line ended by the error stop";
  ASSERT_TRUE(x->errorCode == 1 || x->errorCode == 2)
      << "X stopped by its following error, not " << int{x->errorCode};
  ASSERT_EQ(x->stateFlags & kRtStateServoOn, 0);
  model->FreezeEncoder(false);
  host.TickN(10);

  CommandRecord emergency = Operation(-3);
  host.RunToEnd(emergency, 500);
  EXPECT_EQ(emergency.Pending(), 0);
  CommandRecord servo = Operation(-2);
  host.RunToEnd(servo, 500);
  ASSERT_EQ(servo.Pending(), 0);
  EXPECT_EQ(servo.Status(), 0) << "servo on";
  EXPECT_NE(x->stateFlags & kRtStateServoOn, 0) << "X in servo again";

  const int64_t before = x->position->setPoint;
  CommandRecord jog = core_testing::MotionRecord(-8, kMover, 6000, {{"X", 10}});
  host.RunToEnd(jog, kMostTicks);
  EXPECT_EQ(jog.Pending(), 0);
  EXPECT_EQ(jog.Status(), 0) << "the jog is refused";
  EXPECT_EQ(x->position->setPoint - before, 10000) << "X moved 10 mm";
}

}  // namespace
