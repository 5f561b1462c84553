// Closed loops on sim: an axis started and switched on by -1 and -2, moved by the level-11 probe
// with the planner, its loop closed through an axis model behind the axis's type-0 record or its
// type-20 channel, at N = 1 and N = 4 sub-cycles. The model steps after every tick, as the
// driver host steps it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "driver/board_records.h"
#include "driver/core/axes/rt_axis_enable.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/level_probes.h"
#include "driver/core/testing/planner_probe.h"
#include "driver/core/testing/system_operations.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/entry/axis_model_core.h"
#include "sim/axis_images.h"
#include "sim/axis_model.h"

namespace {

using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::CoreShape;
using core_testing::PlannerProbe;
using core_testing::ProbeMove;
using core_testing::ProbeState;
using core_testing::ProbeStatus;

// Offsets of the -12 record.
constexpr uint32_t kFeedbackChannel = 0x24, kKp = 0x36, kKi = 0x4E, kIntegralVolts = 0x56,
                   kVff = 0x5E, kStep = 0x96, kStandby = 0xC6, kMotion = 0xCE,
                   kPositionError = 0xD6, kCyclesPositioning = 0xDE, kCyclesWait = 0xE6;
// KIND_AXIS_1 bits that switch supervision on: speed window, following error, group window.
constexpr uint32_t kSuperviseSpeedWindow = 1u << 16, kSuperviseFollowing = 1u << 17,
                   kSuperviseGroupWindow = 1u << 18;
constexpr double kR = 1e6;  // position counts per mm
// 10 nm a device count: scale 10, so that 100 mm/s stays within the 16-bit reads' half range
// (the type-0 and type-20 counters are extended from 16 bits each tick).
constexpr double kStepMm = 1e-5;
constexpr double kPositionWindowMm = 0.005;
constexpr int kCountdown = 200;

struct LoopCase {
  uint16_t type;  // 0: the record is the device; 20: an EtherCAT channel
  int subCycles;
};
std::string Name(const ::testing::TestParamInfo<LoopCase>& info) {
  return "Type" + std::to_string(info.param.type) + "N" + std::to_string(info.param.subCycles);
}

CoreShape ShapeOf(const LoopCase& c) {
  CoreShape shape;
  shape.resolution = kR;
  shape.subCycles = c.subCycles;
  return shape;
}

struct Tuning {
  double ki = 0;             // 1/s^2; 0: no integral
  double integralVolts = 0;  // VOLTMAXINTEGRATEDERROR
  uint32_t supervision = kSuperviseSpeedWindow | kSuperviseFollowing | kSuperviseGroupWindow;
};

class ClosedLoop : public core_testing::AxisCoreTest,
                   public ::testing::WithParamInterface<LoopCase> {
 protected:
  ClosedLoop() : AxisCoreTest(4, ShapeOf(GetParam())) {}

  void SetUp() override {
    AxisCoreTest::SetUp();
    if (HasFatalFailure()) return;
    model_ = sim::AxisModel{};
    image_.reset();
    state_->EcatProcessImage = ecat_.get();
    DriverStateCell = state_.get();
    probe_ = std::make_unique<PlannerProbe>(Core());
    completions_ = std::make_unique<core_testing::CompletionLog>(Core());
  }
  void TearDown() override {
    completions_.reset();
    probe_.reset();
    AxisCoreTest::TearDown();
  }

  int N() const { return GetParam().subCycles; }

  // X on the case's interface, switched on and enabled, its model attached at rest.
  RtAxis& SwitchedOnAxis(const Tuning& tuning, double modelGainFactor = 1.0) {
    AxisValues v;
    v.name = "X";
    v.feedbackType = v.commandType = GetParam().type;
    v.kind1 = tuning.supervision;
    CommandRecord r = core_testing::AxisRecord(v);
    r.Set<uint16_t>(kFeedbackChannel, 1).Set<double>(kStep, kStepMm);
    r.Set<double>(kKp, 50.0).Set<double>(kVff, 100.0);
    r.Set<double>(kKi, tuning.ki).Set<double>(kIntegralVolts, tuning.integralVolts);
    r.Set<double>(kStandby, 0.05)
        .Set<double>(kMotion, 2.0)
        .Set<double>(kPositionError, kPositionWindowMm);
    r.Set<double>(kCyclesPositioning, 0.2).Set<double>(kCyclesWait, 0.005);
    RtAxis& x = DeclareAxis(r, "X");
    EXPECT_EQ(core_testing::RunSystemOperation(-1, core_testing::kStartIdentifier,
                                               [&] { ticks_.TickN(1); }),
              "");
    EXPECT_NE(x.position, nullptr);
    if (x.position == nullptr) return x;

    sim::AxisModelParameters model;
    model.cyclePeriod = 0.001;
    model.subCycles = N();
    // Motor units are position counts: the gain is the axis's own, the encoder gives a device
    // count per scale of them.
    model.gain = x.position->speedGain * modelGainFactor;
    model.resolution = 1.0 / x.scale;
    model.velocityTimeConstant = 0.0005;
    model_.SetParameters(model);
    if (GetParam().type == 20) {
      EXPECT_NE(x.feedback.block1, nullptr) << "the channel is bound";
      image_ = sim::MakeAxisImage(20, x.feedback.block1);
      model_.AttachChannel(image_.get());
    } else {
      model_.AttachAxisRecord(sim::ModelRecordOf(x.position));
    }
    EXPECT_EQ(core_testing::RunSystemOperation(
                  -2, core_testing::kOperationIdentifier, [&] { Tick(); }, 20 * N()),
              "");
    EXPECT_EQ(EndCodes(kRtEndEnableDone), 1);
    EXPECT_NE(x.stateFlags & kRtStateServoOn, 0);
    return x;
  }

  void Tick() {
    ticks_.TickN(1);
    model_.Step();
  }
  // Ticks whole cycles until the probe's move of the axis ends (at most cycles).
  ProbeStatus RunMove(const RtAxis& x, int cycles) {
    for (int c = 0; c < cycles && !probe_->Done(x); ++c) {
      for (int t = 0; t < N(); ++t) Tick();
    }
    return probe_->Status(x);
  }
  std::string Move100mm(RtAxis& x) {
    ProbeMove move;
    move.target = 100.0;
    move.relative = true;
    move.feed = 6000.0;
    move.positioningCycles = kCountdown;
    return probe_->Start(x, move);
  }
  int EndCodes(uint16_t code) const { return completions_->Count(code); }

  std::unique_ptr<DriverState> state_ = std::make_unique<DriverState>();
  std::unique_ptr<BoardRecord> ecat_ = std::make_unique<BoardRecord>();
  std::unique_ptr<PlannerProbe> probe_;
  std::unique_ptr<core_testing::CompletionLog> completions_;
  std::unique_ptr<sim::AxisImage> image_;
  sim::AxisModel model_;
};

TEST_P(ClosedLoop, AHundredMillimetreMoveEndsInPositionBeforeItsCountdownRunsOut) {
  RtAxis& x = SwitchedOnAxis(Tuning{});
  ASSERT_NE(x.position, nullptr);
  const int64_t start = x.position->setPoint;
  ASSERT_EQ(Move100mm(x), "");
  const ProbeStatus status = RunMove(x, 3000);
  EXPECT_EQ(status.state, ProbeState::kInPosition) << "error " << int{x.errorCode};
  EXPECT_EQ(status.targetCounts, start + 100'000'000);
  EXPECT_EQ(status.feedStep, 100'000) << "6000 mm/min at 1 ms";
  EXPECT_GT(status.countdownLeft, 0) << "in position before the countdown ran out";
  EXPECT_EQ(status.firstFlags & kRtBlockNotInPosition, 0);
  EXPECT_EQ(x.errorCode, 0);
  EXPECT_EQ(Core().config->partialEmergencyMask, 0u);
  EXPECT_EQ(EndCodes(kRtEndErrorStop), 0);
  EXPECT_NE(x.stateFlags & kRtStateServoOn, 0) << "still servoing";
  EXPECT_EQ(x.interpolationBlock, nullptr) << "released";
  EXPECT_LE(std::llabs(x.actualPosition - status.targetCounts), kPositionWindowMm * kR);
  // The move took the planned time: about 1000 cycles at the feed, plus the ramps.
  EXPECT_GT(status.movingPasses, 1000u);
  EXPECT_LT(status.movingPasses, 1400u);
  // It stays there, within its standstill window, with no error.
  RunMove(x, 200);
  for (int i = 0; i < 200 * N(); ++i) Tick();
  EXPECT_EQ(x.errorCode, 0);
  EXPECT_LE(std::llabs(x.actualPosition - status.targetCounts), kPositionWindowMm * kR);
}

// Gain 20 % low and a load against the motion (a gravity axis): proportional action alone
// stands off by more than the positioning window; the integral takes the rest.
TEST_P(ClosedLoop, AModelGainTwentyPercentOffWithALoadSettlesOnlyWithTheIntegral) {
  struct Case {
    double ki;
    bool inPosition;
  };
  for (const Case c : {Case{2500.0, true}, Case{0.0, false}}) {
    SCOPED_TRACE(c.ki);
    TearDown();
    SetUp();
    Tuning tuning;
    tuning.ki = c.ki;
    tuning.integralVolts = 10.0;
    RtAxis& x = SwitchedOnAxis(tuning, 0.8);
    ASSERT_NE(x.position, nullptr);
    // The speed the load takes off a demand: 500 counts per cycle for each sub-cycle's share of
    // the loop gain, so that proportional action alone stands off by the same 12500 counts.
    const double lost = 500.0 * N() / 0.001;  // counts per second
    model_.SetLoad(lost * model_.Parameters().inertia / model_.Parameters().velocityTimeConstant);
    ASSERT_EQ(Move100mm(x), "");
    const ProbeStatus status = RunMove(x, 3000);
    if (c.inPosition) {
      EXPECT_EQ(status.state, ProbeState::kInPosition) << "error " << int{x.errorCode};
      EXPECT_GT(status.countdownLeft, 0);
      EXPECT_EQ(x.errorCode, 0);
    } else {
      EXPECT_EQ(status.state, ProbeState::kStopped);
      EXPECT_EQ(status.countdownLeft, 0);
      EXPECT_EQ(x.errorCode, static_cast<uint8_t>(RtAxisError::kPositioning));
      for (int i = 0; i < 4 * N(); ++i) Tick();  // the removal and the completion post
      EXPECT_EQ(EndCodes(kRtEndErrorStop), 1);
    }
  }
}

TEST_P(ClosedLoop, AFrozenEncoderDuringTheMoveStopsTheAxisWithAFollowingError) {
  RtAxis& x = SwitchedOnAxis(Tuning{});
  ASSERT_NE(x.position, nullptr);
  ASSERT_EQ(Move100mm(x), "");
  RunMove(x, 300);  // at the feed by now
  ASSERT_FALSE(probe_->Done(x));
  model_.FreezeEncoder(true);
  const ProbeStatus status = RunMove(x, 200);
  EXPECT_EQ(status.state, ProbeState::kStopped);
  EXPECT_EQ(x.errorCode, static_cast<uint8_t>(RtAxisError::kFollowingSpeedWindow));
  EXPECT_EQ(status.errorCode, x.errorCode);
  for (int i = 0; i < 4 * N(); ++i) Tick();  // the removal and the completion post
  EXPECT_EQ(EndCodes(kRtEndErrorStop), 1);
  EXPECT_EQ(x.stateFlags & kRtStateServoOn, 0) << "out of the servo level";
  EXPECT_EQ(x.interpolationBlock, nullptr);
  EXPECT_EQ(model_.LastCommand(), 0) << "output 0 written";
}

// The probe itself, on one case.
using PlannerProbeOnSim = ClosedLoop;

TEST_P(PlannerProbeOnSim, FlagsTheBlockMovingThenSettlingWithItsCountdown) {
  RtAxis& x = SwitchedOnAxis(Tuning{});
  ASSERT_NE(x.position, nullptr);
  ProbeMove move;
  move.target = 2.0;
  move.relative = true;
  move.feed = 6000.0;
  move.positioningCycles = 150;
  ASSERT_EQ(probe_->Start("X", move), "");
  const RtMotionBlock* block = x.interpolationBlock;
  ASSERT_NE(block, nullptr);
  EXPECT_NE(x.stateFlags & kRtStateMotion, 0);
  EXPECT_EQ(block->flags[0] & (kRtBlockStarted | kRtBlockLast), kRtBlockStarted | kRtBlockLast);
  bool sawMoving = false, sawSettling = false;
  uint16_t firstCountdown = 0;
  for (int c = 0; c < 400 && !probe_->Done(x); ++c) {
    for (int t = 0; t < N(); ++t) Tick();
    const ProbeStatus s = probe_->Status("X");
    if (s.state == ProbeState::kMoving) {
      sawMoving = true;
      EXPECT_EQ(s.firstFlags & kRtBlockSettling, 0);
    } else if (s.state == ProbeState::kSettling) {
      if (!sawSettling) firstCountdown = s.countdownLeft;
      sawSettling = true;
      EXPECT_NE(s.firstFlags & kRtBlockSettling, 0);
      EXPECT_NE(s.firstFlags & kRtBlockAtEnd, 0);
    }
  }
  EXPECT_TRUE(sawMoving);
  EXPECT_TRUE(sawSettling);
  EXPECT_GE(firstCountdown, 149) << "loaded with the move's countdown";
  const ProbeStatus done = probe_->Status(x);
  EXPECT_EQ(done.state, ProbeState::kInPosition);
  EXPECT_EQ(done.firstFlags & (kRtBlockSettling | kRtBlockLast), 0);
  EXPECT_EQ(x.interpolationBlock, nullptr);
  EXPECT_EQ(x.stateFlags & kRtStateMotion, 0);
  EXPECT_EQ(x.position->step, 0);
  EXPECT_EQ(x.commandedPosition, done.targetCounts);
}

TEST_P(PlannerProbeOnSim, RefusesWhatItCannotMove) {
  EXPECT_EQ(probe_->Start("NONE", ProbeMove{}), "no axis NONE");
  RtAxis& x = SwitchedOnAxis(Tuning{});
  ASSERT_NE(x.position, nullptr);
  ProbeMove bad;
  bad.target = std::nan("");
  EXPECT_NE(probe_->Start(x, bad), "");
  ProbeMove move;
  move.target = 1.0;
  move.relative = true;
  ASSERT_EQ(probe_->Start(x, move), "");
  EXPECT_EQ(probe_->Start(x, move), "a move of the axis is running");
  RunMove(x, 1000);
  ASSERT_TRUE(probe_->InPosition(x));
  EXPECT_EQ(probe_->Start(x, move), "") << "a finished move leaves room for the next";
  RunMove(x, 1000);
  EXPECT_TRUE(probe_->InPosition(x));
  x.stateFlags &= static_cast<uint16_t>(~kRtStateServoOn);
  EXPECT_EQ(probe_->Start(x, move), "the axis is not servoing");
}

INSTANTIATE_TEST_SUITE_P(Sim, PlannerProbeOnSim, ::testing::Values(LoopCase{0, 1}), Name);

INSTANTIATE_TEST_SUITE_P(Sim, ClosedLoop,
                         ::testing::Values(LoopCase{0, 1}, LoopCase{0, 4}, LoopCase{20, 1},
                                           LoopCase{20, 4}),
                         Name);

}  // namespace
