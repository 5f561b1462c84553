// The servo benchmark's set-up on the manual clock, without timing: 64 type-20 axes on sim
// images servo one recorded move there and back with every check on and no error, and the
// bare loop the benchmark compares with computes what level 9 writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "driver/core/entry/rt_level_binding.h"
#include "driver/core/entry/rt_tick.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/testing/recorded_move.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/locks.h"
#include "sim/axis_model.h"

namespace {

using core_testing::kServoRigAxes;
using core_testing::ServoBenchRig;

constexpr double kManualClockMhz = 2000;                              // the manual clock's own rate
constexpr int64_t kTickUnits = core_testing::kServoRigPeriodUs * 10;  // 100 ns units
constexpr double kMoveCounts =
    core_testing::kServoRigMoveDistance / core_testing::kServoRigScale;  // encoder counts

TEST(RecordedMove, PlansTheMoveFromRestToRestWithinItsLimits) {
  const core_testing::RecordedMove move = core_testing::RecordMove(
      core_testing::kServoRigMoveDistance, core_testing::kServoRigMoveSpeed,
      core_testing::kServoRigMoveAcceleration, core_testing::kServoRigMoveAcceleration);
  ASSERT_FALSE(move.steps.empty());
  EXPECT_EQ(move.Distance(), core_testing::kServoRigMoveDistance);
  EXPECT_EQ(move.steps.front(), core_testing::kServoRigMoveAcceleration);
  EXPECT_LE(move.steps.back(), core_testing::kServoRigMoveAcceleration);
  EXPECT_EQ(*std::max_element(move.steps.begin(), move.steps.end()),
            core_testing::kServoRigMoveSpeed);
  EXPECT_GT(*std::min_element(move.steps.begin(), move.steps.end()), 0);
  // About 1.1 s: 0.1 s up, 0.9 s at speed, 0.1 s down.
  EXPECT_NEAR(static_cast<double>(move.steps.size()), 1100, 5);
}

class ServoBenchSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    const RtCreateResult created =
        RtCreateCoreWithRoutines(core_testing::ServoRigCoreParams(kManualClockMhz),
                                 [this] { kernel_.Clock().AdvanceMs(2); });
    EnableInterrupts();
    ASSERT_EQ(created.status, RtCreateStatus::kOk);
    rig_ = std::make_unique<ServoBenchRig>([this] { Tick(); });
  }
  void TearDown() override {
    rig_.reset();
    RtDestroyCore();
    EnableInterrupts();
  }
  void Tick() {
    kernel_.Clock().Advance(kTickUnits);
    wdm::SpinLockGuard core(CoreRequestLock);
    AcquireCoreFlag();
    RtTick();
    ReleaseCoreFlag();
  }
  // The models' travel, in counts, at its farthest from where.
  double FarthestModelFrom(double where) {
    double farthest = 0;
    for (int i = 0; i < kServoRigAxes; ++i) {
      farthest = std::max(farthest, std::fabs(rig_->Model(i).Travel() - where));
    }
    return farthest;
  }

  driver_testing::KernelScope kernel_;
  std::unique_ptr<ServoBenchRig> rig_;
};

TEST_F(ServoBenchSetUp, EveryAxisServoesTheMoveThereAndBackWithNoErrorAndTheBareLoopAgrees) {
  ASSERT_EQ(rig_->SetUp(), "");
  ASSERT_EQ(rig_->Replay(+1), "");
  // The drives really went there: 100 mm of 1 µm counts, within the positioning window.
  EXPECT_LT(FarthestModelFrom(kMoveCounts), 5.0);
  ASSERT_EQ(rig_->Replay(-1), "");
  EXPECT_LT(FarthestModelFrom(0), 5.0);
  EXPECT_EQ(rig_->Travelled(), 0);
  EXPECT_EQ(rig_->Check(), "");
  EXPECT_EQ(rig_->OutputMismatches(), 0u);
  // Both sides were timed on every replayed cycle (the figures themselves are the bench's).
  const ServoBenchRig::Timing& t = rig_->Timings();
  EXPECT_GE(t.cycles, 2 * rig_->Move().steps.size());
  EXPECT_GT(t.servoNs, 0.0);
  EXPECT_GT(t.bareNs, 0.0);
}

TEST_F(ServoBenchSetUp, AFrozenEncoderStopsItsAxisAndTheCheckSaysSo) {
  ASSERT_EQ(rig_->SetUp(), "");
  rig_->Model(5).FreezeEncoder(true);
  rig_->Replay(+1);
  const std::string why = rig_->Check();
  EXPECT_NE(why, "");
  const RtAxis& axis = rig_->Axis(5);
  // A following error of the speed-dependent window (the axis follows a block).
  EXPECT_EQ(axis.errorCode, 2);
  // Its error stop took it off level 9, and level 18 has completed it.
  const RtTaskRecord& servo = *RtCoreRoot()->state->levels[LevelSlot(RtLevel::kServo)];
  EXPECT_EQ(std::count(servo.contexts, servo.contexts + servo.count, &axis), 0);
  EXPECT_EQ(axis.endCode, 0);
}

}  // namespace
