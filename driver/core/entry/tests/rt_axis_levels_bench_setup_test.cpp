// The rt benchmark's set-up on the manual clock: 64 started type-0 axes bind, each is
// corrected by a table over another axis, level 5 publishes the corrected position, the
// servo cycle closes every axis's loop on its model; first all stand, then 32 handles move
// them in blended lines round their polygons with every queue kept full, half of them in
// condition moves that wait in level 10 on inputs that never fire, while three spindles
// ramp back and forth in level 15, with nothing written where absent hardware would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/entry/rt_level_binding.h"
#include "driver/core/entry/rt_tick.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/levels/rt_trace.h"
#include "driver/core/points/rt_points.h"
#include "driver/core/testing/axis_levels_rig.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/dummy_cell_check.h"
#include "driver/core/testing/trace_bench.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::AxisLevelsRig;
using core_testing::kRigAxes;
using core_testing::kRigConditionHandles;
using core_testing::kRigHandles;
using core_testing::kRigSpindles;
using core_testing::kRigTableNodes;

constexpr double kManualClockMhz = 2000;                         // the manual clock's own rate
constexpr int64_t kTickUnits = core_testing::kRigPeriodUs * 10;  // 100 ns units
constexpr int kRestTicks = 50;
constexpr int kMotionTicks = 600;

// The table's value at input x, interpolated here from the nodes, ends held.
double ExpectedCorrection(double x) {
  const auto node = core_testing::AxisLevelsTableNode;
  if (x <= node(0).node) return node(0).correction;
  for (int k = 0; k + 1 < kRigTableNodes; ++k) {
    const auto lo = node(k), hi = node(k + 1);
    if (x <= hi.node) {
      return lo.correction + (x - lo.node) * (hi.correction - lo.correction) / (hi.node - lo.node);
    }
  }
  return node(kRigTableNodes - 1).correction;
}

class AxisLevelsBenchSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    const RtCreateResult created =
        RtCreateCoreWithRoutines(core_testing::AxisLevelsCoreParams(kManualClockMhz),
                                 [this] { kernel_.Clock().AdvanceMs(2); });
    EnableInterrupts();
    ASSERT_EQ(created.status, RtCreateStatus::kOk);
    ASSERT_EQ(rig_.SetUp([this] { Tick(); }), "");
  }
  void TearDown() override {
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
  // A tick, the models, then the queues, as the benchmark's loop runs them.
  void TickAndStep() {
    Tick();
    rig_.StepModels();
    if (rig_.Moving()) {
      ASSERT_EQ(rig_.TopUpQueues(), "");
    }
  }
  RtAxis& Axis(int i) { return *RtAxisByIndex(*RtCoreRoot(), static_cast<uint16_t>(i + 1)); }

  static constexpr int kTicksAfterStop = 20;
  struct Stalls {
    std::vector<uint64_t> before, after;
  };
  // Moves for kMotionTicks (checked), sends -3 and then only ticks and steps the models (a
  // top-up would be refused): the ticks each handle stood, before and after the stop.
  Stalls MoveThenStop() {
    Stalls s;
    EXPECT_EQ(rig_.StartMotion(), "");
    for (int t = 0; t < kMotionTicks; ++t) {
      TickAndStep();
      if (HasFatalFailure()) return s;
    }
    EXPECT_EQ(rig_.Check(kMotionTicks), "");
    for (int k = 0; k < kRigHandles; ++k) s.before.push_back(rig_.PathOf(k).stalls);
    core_testing::CommandRecord stop(-3, -31, 20);
    stop.Set<double>(12, 5.0);
    stop.Send();
    for (int t = 0; t < kTicksAfterStop; ++t) {
      Tick();
      rig_.StepModels();
    }
    for (int k = 0; k < kRigHandles; ++k) s.after.push_back(rig_.PathOf(k).stalls);
    return s;
  }

  // Ticks n times; each tick, every axis's correction must be its table's value at its
  // input's count and level 5 must publish the corrected count. The first fault, or empty.
  std::string TickAndWatchCorrections(int n) {
    std::string firstWrong;
    for (int t = 0; t < n; ++t) {
      TickAndStep();
      if (HasFatalFailure()) return "a top-up failed";
      for (int i = 0; i < kRigAxes && firstWrong.empty(); ++i) {
        const RtAxis& corrected = Axis(i);
        const RtAxis& input = Axis(core_testing::AxisLevelsInputOf(i));
        const double x = static_cast<double>(input.position->count) - input.effectiveOffset;
        const double correction = corrected.position->correction;
        // Level 5 of the same tick: (count + correction) x scale - offset.
        const double published =
            (static_cast<double>(corrected.position->count) + correction) * corrected.scale -
            corrected.offset;
        if (std::fabs(correction - ExpectedCorrection(x)) >= 1e-3 ||
            std::fabs(static_cast<double>(corrected.actualPosition) - published) > 1.0) {
          firstWrong = "tick " + std::to_string(t) + ", axis " + std::to_string(i + 1) +
                       ": input " + std::to_string(x) + ", correction " +
                       std::to_string(correction) + " (expected " +
                       std::to_string(ExpectedCorrection(x)) + "), actual " +
                       std::to_string(corrected.actualPosition) + " (expected " +
                       std::to_string(published) + ")";
        }
      }
      for (int i = 0; i < kRigAxes; ++i) {
        lowestCount_[i] = std::min(lowestCount_[i], Axis(i).position->count);
        highestCount_[i] = std::max(highestCount_[i], Axis(i).position->count);
      }
    }
    return firstWrong;
  }

  driver_testing::KernelScope kernel_;
  AxisLevelsRig rig_;
  std::vector<int64_t> lowestCount_ = std::vector<int64_t>(kRigAxes, INT64_MAX);
  std::vector<int64_t> highestCount_ = std::vector<int64_t>(kRigAxes, INT64_MIN);
};

TEST_F(AxisLevelsBenchSetUp, AxesStandCorrectedThenMoveBlendedWithEveryQueueKeptFull) {
  EXPECT_EQ(TickAndWatchCorrections(kRestTicks), "");
  EXPECT_EQ(rig_.Check(kRestTicks), "") << "at rest";

  ASSERT_EQ(rig_.StartMotion(), "");
  for (int k = 0; k < kRigHandles; ++k) {
    ASSERT_EQ(rig_.QueuedBlocks(k), rig_.PathOf(k).depth) << "handle " << k + 1;
    ASSERT_GE(rig_.PathOf(k).depth, 2);
  }
  lowestCount_.assign(kRigAxes, INT64_MAX);
  highestCount_.assign(kRigAxes, INT64_MIN);
  EXPECT_EQ(TickAndWatchCorrections(kMotionTicks), "");
  EXPECT_EQ(rig_.Check(kMotionTicks), "") << "moving";

  // Every input crossed several of its table's nodes, so the tables interpolated.
  const double spacing =
      core_testing::AxisLevelsTableNode(1).node - core_testing::AxisLevelsTableNode(0).node;
  for (int i = 0; i < kRigAxes; ++i) {
    EXPECT_GT(static_cast<double>(highestCount_[i] - lowestCount_[i]), 3 * spacing)
        << "axis " << i + 1;
  }
  // Blocks of tens of cycles: the queues really turned over, each line handle blending its
  // corners (no cycle without motion), each condition handle at most a cycle at rest per
  // corner, all keeping their look-ahead full.
  EXPECT_GE(rig_.CompletedBlocks(), static_cast<uint64_t>(2 * kRigHandles));
  for (int k = 0; k < kRigHandles; ++k) {
    const AxisLevelsRig::Path& p = rig_.PathOf(k);
    EXPECT_TRUE(p.started) << "handle " << k + 1;
    if (p.code == 5) {
      EXPECT_EQ(p.stalls, 0u) << "handle " << k + 1;
    } else {
      EXPECT_LE(p.stalls, p.sent - rig_.QueuedBlocks(k)) << "handle " << k + 1;
    }
    EXPECT_EQ(p.fewestToppedUp, p.depth) << "handle " << k + 1;
    EXPECT_GE(p.fewestQueued + 1, p.depth) << "handle " << k + 1;
  }
  EXPECT_TRUE(core_testing::DummyCellIsClear());
}

TEST_F(AxisLevelsBenchSetUp, AnErrorStopShowsAsStandingHandlesInTheCheck) {
  const Stalls stalls = MoveThenStop();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(rig_.Check(kMotionTicks + kTicksAfterStop), "");
  for (int k = 0; k < kRigHandles; k += 2) {
    EXPECT_GT(stalls.after[k], stalls.before[k]) << "handle " << k + 1;
  }
}

// The same stop seen on the condition handles, one of which has just handed over at its
// corner and waits there for level 10 when the stop comes: its successor, started by the
// stop, stands with it.
TEST_F(AxisLevelsBenchSetUp, AnErrorStopHoldsEveryConditionHandle) {
  const Stalls stalls = MoveThenStop();
  ASSERT_FALSE(HasFatalFailure());
  for (int k = 1; k < kRigHandles; k += 2) {
    EXPECT_GT(stalls.after[k], stalls.before[k]) << "handle " << k + 1;
  }
}

// Tick by tick: exactly the condition handles have blocks in level 10 (16 to 32 of them),
// codes 21 and 22 among them, none met; every queue full after its top-up; each
// spindle on level 15 ramping by at most its acceleration or deceleration per tick, its
// value on its field-bus output, through zero both ways and answered time after time.
TEST_F(AxisLevelsBenchSetUp, ConditionMovesWaitInLevel10AndSpindlesRampWhileMoving) {
  ASSERT_EQ(rig_.StartMotion(), "");
  int codes[2] = {};  // 21, 22
  for (int k = 0; k < kRigHandles; ++k) {
    const int16_t code = rig_.PathOf(k).code;
    if (k % 2 == 0) {
      EXPECT_EQ(code, 5) << "handle " << k + 1;
    } else if (code == 21 || code == 22) {
      ++codes[code - 21];
    } else {
      ADD_FAILURE() << "handle " << k + 1 << " sends code " << code;
    }
  }
  EXPECT_EQ(codes[0], kRigConditionHandles / 2);
  EXPECT_EQ(codes[1], kRigConditionHandles / 2);

  RtCoreDescriptor& core = *RtCoreRoot();
  const RtTaskRecord& level10 = *core.state->levels[LevelSlot(RtLevel::kCondition)];
  const RtTaskRecord& level15 = *core.state->levels[LevelSlot(RtLevel::kSpindle)];
  std::vector<float> before(kRigSpindles, 0.0f);
  int offLevel15 = 0;
  for (int t = 0; t < kMotionTicks; ++t) {
    TickAndStep();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(level10.count, kRigConditionHandles) << "tick " << t;
    ASSERT_LE(level10.count, 2 * kRigConditionHandles) << "tick " << t;
    for (uint16_t i = 0; i < level10.count; ++i) {
      const auto* block = static_cast<const RtMotionBlock*>(level10.contexts[i]);
      const bool conditionHandle = [&] {
        for (int k = 1; k < kRigHandles; k += 2) {
          if (block->handle == rig_.HandleOfPath(k)) return true;
        }
        return false;
      }();
      ASSERT_TRUE(conditionHandle) << "tick " << t << ": a line's block in level 10";
    }
    for (int j = 0; j < kRigSpindles; ++j) {
      const RtSpindle& s = *RtSpindleByIndex(core, static_cast<uint32_t>(j + 1));
      const float step = s.currentSpeed - before[j];
      EXPECT_LE(step, s.maximumAcceleration * 1.0001f) << "spindle " << j + 1 << ", tick " << t;
      EXPECT_GE(step, -s.maximumDeceleration * 1.0001f) << "spindle " << j + 1 << ", tick " << t;
      before[j] = s.currentSpeed;
      int16_t written = 0;
      std::memcpy(&written, FieldBusOutputImage + 2 * j, sizeof written);
      EXPECT_EQ(written, s.lastOutput) << "spindle " << j + 1 << ", tick " << t;
    }
    offLevel15 += kRigSpindles - level15.count;
  }
  EXPECT_EQ(rig_.Check(kMotionTicks), "");
  for (int k = 1; k < kRigHandles; k += 2) {
    EXPECT_EQ(rig_.PathOf(k).offConditionLevel, 0u) << "handle " << k + 1;
    EXPECT_EQ(rig_.HandleOfPath(k)->optionMark & 0x1, 0) << "handle " << k + 1;
  }
  uint64_t ramps = 0;
  for (int j = 0; j < kRigSpindles; ++j) {
    const AxisLevelsRig::SpindleRun& r = rig_.SpindleOf(j);
    EXPECT_GE(r.answered, 2u) << "spindle " << j + 1;
    EXPECT_GE(r.reversals, 2u) << "spindle " << j + 1 << ": forward, reversed and forward again";
    EXPECT_LE(r.longestStill, 2) << "spindle " << j + 1;
    EXPECT_GT(r.largestOutput, 1300) << "spindle " << j + 1 << ": 1000 rpm and more of 6000";
    ramps += r.answered;
  }
  // A spindle leaves level 15 only in the tick its ramp ends.
  EXPECT_LE(static_cast<uint64_t>(offLevel15), ramps);
}

// The check sees a condition that fires: once a code 21 handle's input goes high and a code
// 22 handle's analog input reaches its threshold, those two handles stop (their blocks are
// asked to stop, nothing more runs) and the check reports it; no other handle's fires.
TEST_F(AxisLevelsBenchSetUp, AConditionThatFiresStopsItsHandleAndFailsTheCheck) {
  ASSERT_EQ(rig_.StartMotion(), "");
  for (int t = 0; t < kMotionTicks; ++t) {
    TickAndStep();
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_EQ(rig_.Check(kMotionTicks), "");
  const uint64_t stallsBefore[2] = {rig_.PathOf(1).stalls, rig_.PathOf(3).stalls};
  // Handle 2 (code 21) watches software input 1, handle 4 (code 22) analog input 1.
  ASSERT_EQ(rig_.PathOf(1).code, 21);
  ASSERT_EQ(rig_.PathOf(1).point, 1);
  ASSERT_EQ(rig_.PathOf(3).code, 22);
  ASSERT_EQ(rig_.PathOf(3).point, 1);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    ASSERT_EQ(RtWriteInputBit(1, 1), RtPlcStatus::kOk);
    const int16_t reading = -400;  // 0xFE70: at least the threshold's 0xFE0C
    std::memcpy(FieldBusInputImage, &reading, sizeof reading);
  }
  // The stopped handles' queues are not topped up: only tick and step.
  constexpr int kAfter = 300;
  for (int t = 0; t < kAfter; ++t) {
    Tick();
    rig_.StepModels();
  }
  EXPECT_NE(rig_.Check(kMotionTicks + kAfter), "");
  for (int i = 0; i < 2; ++i) {
    const int k = 2 * i + 1;
    EXPECT_NE(rig_.HandleOfPath(k)->optionMark & 0x1, 0) << "handle " << k + 1;
    // Stopped within a block's deceleration (20 units/s at 1000 units/s²: 20 cycles), then
    // standing.
    EXPECT_GT(rig_.PathOf(k).stalls, stallsBefore[i] + kAfter - 100) << "handle " << k + 1;
  }
  for (int k = 5; k < kRigHandles; k += 2) {
    EXPECT_EQ(rig_.HandleOfPath(k)->optionMark & 0x1, 0) << "handle " << k + 1;
  }
}

// The trace benchmark's set-up: on the moving rig every one of its eight channels has a value
// in every full cycle, so each pass of level 16 stores a whole sample (a pass that returns
// early would time nothing), and what it stores, in the tick or run on its own as the
// benchmark times it, is what the bare loop computes from the same fields.
TEST_F(AxisLevelsBenchSetUp, TheTraceBenchmarksChannelsSampleEveryCycleAsTheBareLoopDoes) {
  ASSERT_EQ(rig_.StartMotion(), "");
  for (int t = 0; t < 20; ++t) TickAndStep();
  RtCoreDescriptor& core = *RtCoreRoot();
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    ASSERT_EQ(core_testing::StartBenchTrace(core), 0);
  }
  TickAndStep();
  const RtTrace& trace = *RtTraceOf(core);
  ASSERT_GT(trace.capacity, 1000);
  core_testing::BareTrace bare(core, 16);
  ASSERT_TRUE(bare.Resolved());
  const auto expectSameSample = [&](int t, const char* where) {
    float traced[core_testing::kTraceBenchChannels];
    ASSERT_TRUE(core_testing::NewestTraceSample(core, traced));
    ASSERT_TRUE(bare.Sample()) << where << ", tick " << t;
    for (int i = 0; i < core_testing::kTraceBenchChannels; ++i) {
      EXPECT_EQ(traced[i], bare.Last()[i])
          << where << ", tick " << t << ", kind " << core_testing::kTraceBenchChannelList[i].kind;
    }
  };
  float fastest = 0;
  for (int t = 0; t < 200 && !HasFailure(); ++t) {
    const int32_t taken = trace.samplesTaken;
    Tick();
    ASSERT_EQ(trace.samplesTaken, taken + 1) << "tick " << t;
    expectSameSample(t, "in the tick");
    core_testing::RunTraceLevelOnce(core);
    ASSERT_EQ(trace.samplesTaken, taken + 2) << "tick " << t;
    expectSameSample(t, "on its own");
    fastest = std::max(fastest, bare.Last()[6]);
    rig_.StepModels();
    ASSERT_EQ(rig_.TopUpQueues(), "");
  }
  EXPECT_GT(fastest, 1000.0f) << "the path speed channel follows a moving block (units/min)";
}

}  // namespace
