// Level 8 on type-0 X, Y and Z on axis models that step after every tick: X leads a point
// table under a code-5 block and Y follows; the lead level 8 read is taken by a probe on the
// level, Y's set-point is compared with the table's interpolation at it. Also the targets,
// coordinate reads and spiral of special points on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/levels/rt_point_tables.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/level_probes.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/path_recorder.h"
#include "driver/core/testing/point_table_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "driver/entry/axis_model_core.h"
#include "platform/wdm/locks.h"
#include "sim/axis_model.h"

namespace {

using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::TableEntry;
using core_testing::TableRecord;
using core_testing::TableRequest;

constexpr int16_t kId = 9;
// Counts a millimetre: the tables and moves are given in mm and the set-points are read in counts,
// so 1e-6 mm is one count.
constexpr double R = 1e6;
constexpr uint32_t kKp = 0x36, kVff = 0x5E, kStep = 0x96;  // -12 offsets of KP, VFF, STEP
constexpr uint32_t kRevolution = 0xA6;                     // and of REVOLUTION
constexpr const char* kNames[3] = {"X", "Y", "Z"};
// Still fits in 32 signed bits (largest 2147483647), so it serves as a limit that ordinary table
// steps stay below.
constexpr int32_t kWide = 2000000000;

using Points = std::vector<std::pair<double, double>>;  // (X, Y) in mm

// Declares the three axes, builds table 1 by sending records and advances the core one cycle at a
// time. A test makes the table, tightens the limits it needs, starts the table, and only then
// moves X, by a block or by hand.
class PointTableLevel : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    // A failed ASSERT returns from the function it stands in, not from its caller, so a failure in
    // the base set-up has to be looked for here before axes are declared on a half-built core.
    if (HasFatalFailure()) return;
    for (uint16_t i = 0; i < 3; ++i) {
      AxisValues v;
      v.name = kNames[i];
      v.commandChannel = static_cast<uint16_t>(i + 1);
      v.negativeTravel = -500;
      v.kind1 = Kind1(i);
      // An axis with a kind bit set gets room for several turns: the rotary tests run X to 900,
      // which has to lie inside the travel.
      if (v.kind1 != 0) v.positiveTravel = 10000;
      CommandRecord r = core_testing::AxisRecord(v);
      if (v.kind1 != 0) r.Set<double>(kRevolution, 360);
      r.Set<double>(kStep, 1e-5);
      r.Set<double>(kKp, 50.0).Set<double>(kVff, 100.0);
      DeclareAxis(r, kNames[i]);
    }
    BringUp();
    if (HasFatalFailure()) return;
    // Indexes 0, 1 and 2 are speed, acceleration and deceleration in counts and cycles. Tests that
    // study a limit overwrite one of these after the set-up; the others rely on Y not lagging
    // behind the table.
    for (int i = 0; i < 3; ++i) Y().limits[i] = kWide;  // Y keeps up with any segment
  }

  // Called from SetUp and not from a constructor, so the override of a derived fixture is in
  // effect when the axes are declared.
  virtual uint32_t Kind1(int /*axis*/) const { return 0; }
  // The core runs first and the axis models then step on what it put out, under the core's request
  // lock. A test that ticks the core in another way leaves the models where they were.
  void Tick() {
    ticks_.TickN(1);
    wdm::SpinLockGuard lock(CoreRequestLock);
    sim::StepAxisModels({&board_});
  }
  // Sends the record again after each tick to learn whether it has ended, for five ticks at most.
  // A request that ends in the first send costs no tick, which matters to tests that count cycles
  // from here.
  CommandRecord Run(const TableRequest& t) {
    CommandRecord r = TableRecord(t, kId);
    r.Send();
    for (int n = 0; r.Pending() != 0 && n < 5; ++n) {
      Tick();
      r.Send();
    }
    return r;
  }
  // Table 1 with X leading and Y following (follow flags of Y), filled with the points.
  void MakeTable(const Points& points, uint32_t yFollow = 0, uint32_t options = 0) {
    // Kind 1 makes the table with room for exactly these points, the first axis named being the
    // lead. Kind 2 then appends one point at a time and kind 3 closes the table, after which
    // appends are refused. Callers check HasFatalFailure, since a failed ASSERT here does not end
    // the test.
    ASSERT_EQ(Run({1,
                   1,
                   static_cast<int32_t>(points.size()),
                   options,
                   {{"X", 0}, {"Y", static_cast<double>(yFollow)}}})
                  .Status(),
              0);
    for (const auto& [x, y] : points) {
      ASSERT_EQ(Run({2, 1, 0, 0, {{"X", x}, {"Y", y}}}).Status(), 0);
    }
    ASSERT_EQ(Run({3, 1, 0, 0, {}}).Status(), 0);
  }
  // The sign of the value chooses the start: positive starts without an approach, 0 has the
  // followers approach and run up first, and negative takes a rotary lead's origin the shorter
  // way.
  int16_t Start(double value) { return Run({4, 1, 0, 0, {{"X", value}}, 0}).Status(); }
  // Table 1 (the registry's first entry).
  RtPointTable& Table() { return *RtTableOfEntry(Core(), RtPointTableRegistry(Core())[0]); }
  // Sends a code 5 of X to x mm at the feed, without waiting for its end.
  CommandRecord MoveX(double x, double feed) {
    // The feed is in mm a minute and a cycle is 1 ms: 6000 gives 100 mm a second, or 100000 counts
    // a cycle, once X is up to speed. The caller sends the record again if it wants to know when
    // the move has ended.
    CommandRecord r = core_testing::MotionRecord(5, kId, feed, {{"X", x}});
    r.Send();
    return r;
  }
  // The tests' own reckoning of Y, in mm, held at the end values outside the table. The points
  // must not be empty and must rise in X. For the triangle at 25 the segment is (20, 5) to (30,
  // 0), which gives 5 - 5 * 5 / 10 = 2.5.
  static double Interpolate(const Points& points, double x) {
    if (x <= points.front().first) return points.front().second;
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      const auto [x0, y0] = points[i];
      const auto [x1, y1] = points[i + 1];
      // Two points with the same X would divide by 0; the segment's start value is taken instead,
      // as the driver's own targets do.
      if (x <= x1) return x1 == x0 ? y0 : y0 + (y1 - y0) * (x - x0) / (x1 - x0);
    }
    return points.back().second;
  }
  int64_t SetPoint(RtAxis& a) { return a.position->setPoint; }

  sim::AxisModelBoard board_{1, 3, sim::AxisModelParameters{}, 1.0};
};

// Up at a slope of 1/2, level, then down at 1/2, so one run covers a rising, a resting and a
// falling follower and the two corners between them.
const Points kTriangle = {{0, 0}, {10, 5}, {20, 5}, {30, 0}};

TEST_F(PointTableLevel, YFollowsTheInterpolationAtTheLeadInEveryCycle) {
  MakeTable(kTriangle);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Start(1), 0) << "a positive start value: no approach";
  core_testing::LevelProbes probes(Core());
  // Y has to be compared with the lead that level 8 used in this cycle. The probe notes X's
  // set-point at the level's call, as X read after the tick need not be the same value.
  double lead = 0;
  probes.Probe(RtLevel::kPointTable);
  probes.OnCall([&](const core_testing::ProbeCall&) { lead = static_cast<double>(SetPoint(X())); });
  CommandRecord move = MoveX(30, 6000);
  int cycles = 0, worst = 0;
  // The count is a guard against a move that never ends: 30 mm at 0.1 mm a cycle takes about 300
  // cycles and the ramps.
  for (; cycles < 2000 && SetPoint(X()) < 30 * R; ++cycles) {
    Tick();
    const double expected = Interpolate(kTriangle, lead / R) * R;
    const double error = std::fabs(static_cast<double>(SetPoint(Y())) - expected);
    worst = std::max(worst, static_cast<int>(error));
    ASSERT_LE(error, 1.0) << "cycle " << cycles << " lead " << lead;
  }
  EXPECT_LT(cycles, 2000);
  EXPECT_EQ(Table().stateFlags & kRtTableApproach, 0u);
  // Gives level 8 further cycles to read X's final position, so that Y can be checked for equality
  // and not within a count.
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(SetPoint(Y()), 0) << "on the last point exactly";
  EXPECT_EQ(SetPoint(X()), 30 * R);
}

TEST_F(PointTableLevel, AReversedTableIsFollowedWithADecreasingLead) {
  MakeTable({{0, 0}, {-10, 5}, {-20, 5}, {-30, 0}});
  if (HasFatalFailure()) return;
  EXPECT_NE(Table().runFlags & kRtRunReverse, 0u) << "the second point set the sense";
  ASSERT_EQ(Start(1), 0);
  core_testing::LevelProbes probes(Core());
  double lead = 0;
  probes.Probe(RtLevel::kPointTable);
  probes.OnCall([&](const core_testing::ProbeCall&) { lead = static_cast<double>(SetPoint(X())); });
  CommandRecord move = MoveX(-30, 6000);
  for (int i = 0; i < 2000 && SetPoint(X()) > -30 * R; ++i) {
    Tick();
    // The triangle is the mirror image of this table, so the negated lead can be looked up in
    // rising points: a lead of -25 is read at 25 and gives 2.5.
    ASSERT_NEAR(static_cast<double>(SetPoint(Y())), Interpolate(kTriangle, -lead / R) * R, 1.0)
        << "lead " << lead;
  }
  EXPECT_EQ(Run({2, 1, 0, 0, {{"X", -29}}}).Status(), 70) << "closed";
}

TEST_F(PointTableLevel, ALeadPastTheLastPointEndsTheTable) {
  MakeTable({{0, 0}, {10, 5}});
  if (HasFatalFailure()) return;
  // A low deceleration makes the braking last. At full feed Y does about 50000 counts a cycle on
  // this slope, so losing 1000 a cycle takes some 50 cycles; with the wide limit it would be over
  // at once.
  Y().limits[2] = 1000;
  ASSERT_EQ(Start(1), 0);
  CommandRecord wait = TableRecord({5, 1, 0, 0, {}}, kId);
  MoveX(20, 6000);
  for (int i = 0; i < 3000 && SetPoint(X()) < 20 * R; ++i) Tick();
  for (int i = 0; i < 100; ++i) Tick();
  EXPECT_NE(Table().runFlags & kRtRunFinished, 0u);
  EXPECT_EQ(Table().runFlags & kRtRunRunning, 0u);
  EXPECT_FALSE(OnLevel(RtLevel::kPointTable, &Table()));
  EXPECT_EQ(Y().position->lastStep, 0) << "Y braked to rest";
  // The commanded position has to agree with the place where braking left Y, which is not the
  // table's last point.
  EXPECT_EQ(Y().commandedPosition, SetPoint(Y()));
  EXPECT_EQ(core_testing::ReadTableState(1, kId).bits, 0x3u) << "closed, no longer running";
  // First sent after the table has ended, so the wait must be done at once without a tick.
  wait.Send();
  EXPECT_EQ(wait.Pending(), 0);
}

TEST_F(PointTableLevel, WhileTheLeadLiesBeforeTheFirstPointYHolds) {
  const Points points = {{5, 2}, {15, 7}};
  MakeTable(points);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Start(1), 0);
  const int64_t y0 = SetPoint(Y());
  MoveX(10, 3000);
  bool sawBefore = false;
  for (int i = 0; i < 3000 && SetPoint(X()) < 10 * R; ++i) {
    Tick();
    // The margin of 0.2 mm is four cycles of travel at this feed (3000 mm a minute is 50000 counts
    // a cycle).
    if (SetPoint(X()) < 5 * R - 2e5) {  // well before the first point, also for last cycle's lead
      EXPECT_EQ(SetPoint(Y()), y0);
      if ((core_testing::ReadTableState(1, kId).bits & 0x8) != 0) sawBefore = true;
    }
  }
  EXPECT_TRUE(sawBefore) << "code 32 reports the lead before the first point";
  // Compared with X as it stands after the tick and not with a probed lead, hence the wide
  // tolerance of 0.2 mm. At X = 10 the table gives 2 + 5 * 5 / 10 = 4.5 mm.
  EXPECT_NEAR(static_cast<double>(SetPoint(Y())), Interpolate(points, SetPoint(X()) / R) * R,
              R * 0.2);
}

TEST_F(PointTableLevel, AFollowerThatLimitsThePathSlowsTheLeadsBlock) {
  MakeTable(kTriangle, kRtFollowLimitsPath);
  if (HasFatalFailure()) return;
  const int32_t xSpeed = static_cast<int32_t>(6000 / 60.0 * R * 1e-3);  // counts per cycle
  // X would do 100000 counts a cycle, and at a slope of 1/2 Y would need 50000. With Y held to
  // 25000, X may do no more than 50000, which is xSpeed / 2; the check below adds a tenth of
  // xSpeed as slack.
  Y().limits[0] = xSpeed / 4;                                           // Y may do a quarter
  ASSERT_EQ(Start(1), 0);
  MoveX(30, 6000);
  bool limited = false;
  int32_t fastest = 0;
  for (int i = 0; i < 5000 && SetPoint(X()) < 30 * R; ++i) {
    Tick();
    // X has no block before its move is taken up and after it ends, so the pointer is tested
    // before the flags.
    if (X().interpolationBlock != nullptr &&
        (X().interpolationBlock->flags[1] & kRtBlock2TableSpeed) != 0) {
      limited = true;
    }
    // Measured inside the first slope only, clear of X's start and of the corner at 10 mm, after
    // which Y rests and no longer holds X back.
    if (SetPoint(X()) > 2 * R && SetPoint(X()) < 8 * R) {
      fastest = std::max(fastest, X().position->lastStep);
    }
  }
  EXPECT_TRUE(limited) << "second flag bit 6";
  EXPECT_LE(fastest, xSpeed / 2 + xSpeed / 10) << "X slows to what Y can follow at slope 1/2";
  EXPECT_GT(fastest, 0);
  for (int i = 0; i < 50; ++i) Tick();
  EXPECT_NEAR(static_cast<double>(SetPoint(Y())), 0, 2);
}

TEST_F(PointTableLevel, KindSixBrakesTheFollowersAndTheTableEnds) {
  // The steep first segment has Y moving fast while X is still gathering speed. The last point at
  // 200 lies beyond X's target of 100, so the table cannot end by running out of points.
  MakeTable({{0, 0}, {1, 20}, {200, 20}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Start(1), 0);
  MoveX(100, 6000);
  for (int i = 0; i < 30; ++i) Tick();
  ASSERT_NE(Y().position->lastStep, 0) << "Y moves";
  CommandRecord wait = TableRecord({5, 1, 0, 0, {}}, kId);
  wait.Send();
  EXPECT_EQ(wait.Pending(), 1) << "kind 5 waits while the table runs";
  ASSERT_EQ(Run({6, 1, 0, 0, {{"X", 1}}, 0}).Status(), 0);
  int32_t previous = std::abs(Y().position->lastStep);
  int ticks = 0, braking = 0;
  while ((Table().runFlags & kRtRunRunning) != 0 && ticks < 500) {
    Tick();
    ++ticks;
    const int32_t now = std::abs(Y().position->lastStep);
    // While X's block is still braking, Y goes on following the table and its step may vary with
    // the slope. Only in the stopping phase does Y brake by itself, so only there must its step
    // never grow.
    if ((Table().runFlags & kRtRunStopping) != 0) {
      EXPECT_LE(now, previous) << "Y brakes once X's block has come to rest";
      ++braking;
    }
    previous = now;
  }
  ASSERT_EQ(Table().runFlags & kRtRunRunning, 0u) << "the table ended";
  EXPECT_GT(ticks, 1) << "X's block brakes first";
  EXPECT_NE(Table().runFlags & kRtRunFinished, 0u);
  EXPECT_EQ(Config().tableAxesMask, 0u);
  EXPECT_EQ(Y().commandedPosition, SetPoint(Y()));
  EXPECT_FALSE(OnLevel(RtLevel::kPointTable, &Table()));
  wait.Send();
  EXPECT_EQ(wait.Pending(), 0) << "kind 5 is done";
  EXPECT_EQ(Y().position->lastStep, 0);
}

TEST_F(PointTableLevel, WithoutABlockKindSixBrakesTheFollowersByTheirDeceleration) {
  MakeTable({{0, 0}, {100, 100}});
  if (HasFatalFailure()) return;
  Y().limits[2] = 1000;
  ASSERT_EQ(Start(1), 0);
  for (int i = 0; i < 10; ++i) {
    // On a slope of 1 a lead step of 10000 counts gives Y the same step. With no block to brake
    // first, kind 6 goes straight to slowing the follower.
    X().position->setPoint += 10000;  // the lead moves by hand, under no block
    Tick();
  }
  ASSERT_EQ(Y().position->lastStep, 10000);
  ASSERT_EQ(Run({6, 1, 0, 0, {{"X", 1}}, 0}).Status(), 0);
  std::vector<int32_t> steps;
  for (int i = 0; i < 15 && (Table().runFlags & kRtRunRunning) != 0; ++i) {
    Tick();
    steps.push_back(Y().position->lastStep);
  }
  ASSERT_GE(steps.size(), 10u);
  // Y loses 1000 counts a cycle from its 10000: 9000 in the first recorded cycle and 0 in the
  // tenth. The series holds only if the request itself used up no braking cycle.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(steps[i], 9000 - 1000 * static_cast<int32_t>(i));
  EXPECT_EQ(Table().runFlags & kRtRunRunning, 0u);
}

// A table whose lead is driven by a spindle and has no block is bound to the spindle: a
// follower that limits the path sets the spindle's speed target, and the spindle joins level
// 15 to ramp to it.
TEST_F(PointTableLevel, ATableBoundToTheLeadsSpindleRampsTheSpindleToTheFollowersRatio) {
  MakeTable({{0, 0}, {100, 100}}, kRtFollowLimitsPath);
  if (HasFatalFailure()) return;
  Y().limits[0] = 2000;
  // Lives on the test's stack while X points to it, so it must be taken off X before the test
  // returns; X's gain is put back at the same place.
  RtSpindle spindle{};
  spindle.speedScale = 2000;  // with X's gain of 2: k = 1000 lead counts a revolution
  spindle.currentSpeed = 10;
  spindle.override = 1;
  spindle.endCode = 12;
  const double gain = X().speedGain;
  X().speedGain = 2;
  X().spindle = &spindle;
  std::vector<void*> ramped;
  // Stands in for level 15: it notes which context was called and takes it off the level again, so
  // the local spindle does not stay in the core's task list.
  core_testing::LevelReplacement ramp(Core(), RtLevel::kSpindle, [&](void* c, RtTaskRecord*) {
    ramped.push_back(c);
    RtPostTaskRemove(*Core().state, RtLevel::kSpindle, c);
  });
  ASSERT_EQ(Start(1), 0);
  // Ends at the first pass that limits the spindle, so that the target can be read before a
  // further cycle changes anything.
  for (int i = 0; i < 5 && spindle.counter == 0; ++i) {
    X().position->step = 5000;  // the spindle turns the lead 5000 counts a cycle
    Tick();
  }
  const float target = spindle.targetSpeed;  // as the first limiting pass set it
  X().position->step = 5000;
  Tick();  // the spindle joins level 15
  X().spindle = nullptr;
  X().speedGain = gain;
  // 10 revolutions x override 1 x 1000 counts gives 10000 as the lead's limit. Y's 2000 counts a
  // cycle at a slope of 1, divided by 1000, gives the target speed of 2.
  EXPECT_EQ(Table().tableSpeedLimit, 10000.0f) << "the spindle's speed x override x k";
  EXPECT_FLOAT_EQ(target, 2000.0f / 1000) << "Y's speed limit over its slope of 1, over k";
  EXPECT_NE(spindle.stateFlags & kRtSpindleFinishedByAxis, 0);
  EXPECT_EQ(spindle.endCode, 0);
  EXPECT_EQ(spindle.counter, 2000);
  ASSERT_FALSE(ramped.empty());
  EXPECT_EQ(ramped.front(), &spindle);
}

TEST_F(PointTableLevel, ASpindleRatioOfZeroGivesAPathLimitOfZero) {
  MakeTable({{0, 0}, {100, 100}}, kRtFollowLimitsPath);
  if (HasFatalFailure()) return;
  Y().limits[0] = 2000;
  RtSpindle spindle{};
  spindle.currentSpeed = 10;
  spindle.override = 1;  // speedScale 0: no ratio
  X().spindle = &spindle;
  ASSERT_EQ(Start(1), 0);
  for (int i = 0; i < 5; ++i) {
    X().position->step = 5000;
    Tick();
  }
  // The spindle is a local of this test, so X must let go of it before the scope ends.
  X().spindle = nullptr;
  EXPECT_EQ(Table().tableSpeedLimit, 0.0f);
  EXPECT_EQ(spindle.targetSpeed, 0.0f) << "no division by a ratio of 0";
  EXPECT_EQ(spindle.counter, 0);
  // A division by the ratio of 0 would show here as an infinity or a NaN carried into Y's
  // residual.
  EXPECT_TRUE(std::isfinite(Table().residuals[1]));
}

TEST_F(PointTableLevel, AFollowerOutOfServoStopsTheTable) {
  MakeTable({{0, 0}, {100, 100}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Start(1), 0);
  for (int i = 0; i < 3; ++i) Tick();
  // The servo bit is cleared by hand and no kind 6 is sent, so the stop request checked below can
  // only have been raised by the core.
  Y().stateFlags &= static_cast<uint16_t>(~kRtStateServoOn);
  for (int i = 0; i < 20 && (Table().runFlags & kRtRunRunning) != 0; ++i) Tick();
  EXPECT_NE(Table().runFlags & kRtRunStopRequest, 0u);
  EXPECT_EQ(Table().runFlags & kRtRunRunning, 0u) << "the table ended";
}

TEST_F(PointTableLevel, ANegativeStopValueStopsTheFollowersAtOnce) {
  MakeTable({{0, 0}, {1, 20}, {200, 20}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Start(1), 0);
  MoveX(100, 6000);
  for (int i = 0; i < 30; ++i) Tick();
  ASSERT_NE(Y().position->lastStep, 0);
  ASSERT_EQ(Run({6, 1, 0, 0, {{"X", -1}}, 0}).Status(), 0);
  // One cycle has to be enough, where the positive value in the braking test needs several because
  // X's block comes to rest first.
  Tick();
  EXPECT_EQ(Table().runFlags & kRtRunRunning, 0u);
}

TEST_F(PointTableLevel, AFollowerStepPastThirtyTwoBitsSaturatesIntoTheResidual) {
  // 3000 mm is 3e9 counts, above the 32-bit limit of 2147483647. The saturated step is also above
  // Y's wide limit of 2e9, so the follow flag is needed to keep that limit from cutting it first.
  MakeTable({{0, 0}, {1, 3000}, {2, 3000}}, kRtFollowUnlimited);  // 3e9 counts at once
  if (HasFatalFailure()) return;
  ASSERT_EQ(Start(1), 0);
  core_testing::LevelProbes probes(Core());
  int32_t step = 0;
  probes.Probe(RtLevel::kServo);
  probes.OnCall([&](const core_testing::ProbeCall& call) {
    // The level is called with one axis as its context at a time; the filter keeps another axis's
    // step from overwriting Y's.
    if (call.context == &Y()) step = Y().position->step;
  });
  // 1.5 mm lies on the level second segment, so Y's target is the full 3e9 in a single cycle.
  X().position->setPoint = static_cast<int64_t>(1.5 * R);  // the lead well past the rise
  core_testing::PathRecorder recorder(ticks_);
  recorder.TickN(1);
  EXPECT_EQ(step, 2147483647);
  ASSERT_EQ(recorder.Tables().size(), 1u);
  EXPECT_EQ(recorder.Tables()[0].targets[1], 3e9) << "Y's target";
  // What the step could not carry is kept and not lost: 3e9 - 2147483647 = 852516353 counts.
  EXPECT_NEAR(recorder.Tables()[0].residuals[1], 3e9 - 2147483647.0, 1.0) << "the rest";
}

// Start value 0: the followers first move to their run-up points by their own steps (Z, whose
// run-up distance is above a tenth of its way, stays), then the run-up length is worked out,
// and Y blends into the first segment without a jump.
TEST_F(PointTableLevel, AStartFromStandstillApproachesThenRunsUp) {
  // Over the first segment X goes 10 mm, Y 5 mm and Z 9.9 mm. At X's limit of 20000 counts a cycle
  // Z would do 19800 and need 19800^2 / 2000 = 196020 counts to run up, more than the 0.1 mm it
  // has, so it stays at 0.
  ASSERT_EQ(Run({1, 1, 4, 0, {{"X", 0}, {"Y", 0}, {"Z", 0}}}).Status(), 0);
  for (const auto& [x, y, z] :
       {std::tuple{10.0, 5.0, 0.1}, {20.0, 10.0, 10.0}, {30.0, 15.0, 10.0}}) {
    ASSERT_EQ(Run({2, 1, 0, 0, {{"X", x}, {"Y", y}, {"Z", z}}}).Status(), 0);
  }
  ASSERT_EQ(Run({3, 1, 0, 0, {}}).Status(), 0);
  X().limits[0] = 20000;  // the lead's speed limit sets the followers' run-up speeds
  // A finite acceleration is what gives the run-up its length; with the wide limit of the set-up
  // the distance would be a fraction of a count.
  Y().limits[1] = 1000;
  Z().limits[1] = 1000;
  ASSERT_EQ(Start(0), 0);
  bool approached = false;
  // The run-up length stays 0 until the approach is over, so a value other than 0 marks the end of
  // this phase.
  for (int i = 0; i < 1000 && (Table().stateFlags & kRtTableRunUp) != 0 && Table().runUp == 0;
       ++i) {
    Tick();
    approached = approached || (Table().stateFlags & kRtTableApproach) != 0;
  }
  EXPECT_TRUE(approached);
  // Y's speed in the first segment is half of X's 20000, so b = 10000^2 / 2000 = 50000 counts, or
  // 0.05 mm before its first point.
  const double b = 10000.0 * 10000.0 / 2000.0;  // Y's run-up distance v^2 / 2a
  EXPECT_NEAR(static_cast<double>(SetPoint(Y())), 5 * R - b, 1.0) << "Y at its run-up point";
  EXPECT_EQ(SetPoint(Z()), 0) << "Z stays";
  const double l = 2 * b * 10 * R / (5 * R);
  // The longest run-up among the followers counts, as 2 * distance * lead span / follower span. Y
  // needs 200000 counts of lead and Z, with its 0.1 mm, about 202020, so Z sets it.
  EXPECT_NEAR(Table().runUp, std::max(l, 2 * 0.1 * R * 10 * R / (9.9 * R)), 1.0);
  EXPECT_NE(Table().stateFlags & kRtTableRunUp, 0u) << "applied from now on";

  core_testing::LevelProbes probes(Core());
  double lead = 0;
  probes.Probe(RtLevel::kPointTable);
  probes.OnCall([&](const core_testing::ProbeCall&) { lead = static_cast<double>(SetPoint(X())); });
  MoveX(25, 1200);
  int32_t previousStep = 0;
  int32_t worstChange = 0;
  for (int i = 0; i < 3000 && SetPoint(X()) < 25 * R; ++i) {
    Tick();
    const int32_t step = Y().position->lastStep;
    // X does 20000 counts a cycle, so the run-up takes about ten cycles and Y gains about 1000 in
    // each. Entering the segment without it would show as a single change of 10000.
    if (lead > 5 * R) worstChange = std::max(worstChange, std::abs(step - previousStep));
    previousStep = step;
    if (lead >= 10 * R && lead <= 20 * R) {
      ASSERT_NEAR(static_cast<double>(SetPoint(Y())), 5 * R + (lead - 10 * R) / 2, 1.0) << lead;
    } else if (lead < 10 * R - l) {
      ASSERT_NEAR(static_cast<double>(SetPoint(Y())), 5 * R - b, 1.0) << "holds at " << lead;
    }
  }
  EXPECT_LT(worstChange, 2000) << "no jump into the first segment (its speed is 10000)";
}

TEST_F(PointTableLevel, AThresholdNeverSetNeverStartsTheStartPhaseOneMetMovesToTheStart) {
  // Y is 0 at both points, so a movement of Y can only come from the start phase.
  MakeTable({{0, 0}, {100, 0}});
  if (HasFatalFailure()) return;
  // Names Y alone, which leaves X's start threshold at its unreachable initial value; the first
  // half of the test depends on that.
  ASSERT_EQ(Run({9, 1, 0, 0, {{"Y", 7}}}).Status(), 0) << "Y's start position";
  Y().alternativeLimits[0] = 20000;  // the start phase moves by limit set 2
  Y().alternativeLimits[1] = Y().alternativeLimits[2] = 500;
  ASSERT_EQ(Start(1), 0);
  CommandRecord move = MoveX(1, 3000);
  for (int i = 0; i < 200; ++i) Tick();
  EXPECT_EQ(Table().stateFlags & kRtTableStartPhase, 0u) << "1e30 is never reached";
  EXPECT_EQ(SetPoint(Y()), 0);
  ASSERT_EQ(Run({9, 1, 0, 0, {{"X", 1e-6}, {"Y", 1e-6}}}).Status(), 0) << "one count each";
  EXPECT_EQ(X().tableStartThreshold, 1.0);
  // A fresh move, so that X travels past the new threshold of one count and the start phase can
  // begin.
  MoveX(2, 3000);
  for (int i = 0; i < 2000 && (Table().stateFlags & kRtTableStartMatched) == 0; ++i) Tick();
  EXPECT_NE(Table().stateFlags & kRtTableStartPhase, 0u);
  EXPECT_NE(Table().stateFlags & kRtTableStartMatched, 0u);
  EXPECT_EQ(SetPoint(Y()), 7 * R) << "Y at its start position";
  EXPECT_NE(core_testing::ReadTableState(1, kId).bits & 0x10, 0u);
}

// A cyclic table over 10 mm of X (Y from 0 to 2 over the span) run over 2.5 spans: each wrap
// moves Y's origin by exactly its span, so Y goes on without a jump.
TEST_F(PointTableLevel, ACyclicTableWrapsWithoutAJump) {
  const Points points = {{0, 0}, {5, 5}, {10, 2}};
  MakeTable(points, 0, kRtRunCyclic);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Start(1), 0);
  core_testing::LevelProbes probes(Core());
  double lead = 0;
  probes.Probe(RtLevel::kPointTable);
  probes.OnCall([&](const core_testing::ProbeCall&) { lead = static_cast<double>(SetPoint(X())); });
  MoveX(25, 6000);
  std::vector<double> origins;
  // Collects the change of origin in the cycles where there was one, so the list gives both the
  // number of wraps and the size of each.
  for (int i = 0; i < 3000 && SetPoint(X()) < 25 * R; ++i) {
    const double before = Table().origins[1];
    Tick();
    if (Table().origins[1] != before) origins.push_back(Table().origins[1] - before);
    // The whole spans passed add 2 mm each and the rest is looked up in the table. A lead of 23 mm
    // is 2 spans and 3 mm: 4 + 3 = 7 mm.
    const double turns = std::floor(lead / (10 * R));
    const double expected = turns * 2 * R + Interpolate(points, lead / R - turns * 10) * R;
    ASSERT_NEAR(static_cast<double>(SetPoint(Y())), expected, 1.0) << "lead " << lead;
  }
  EXPECT_EQ(origins, (std::vector<double>{2 * R, 2 * R})) << "two wraps, each by the span";
}

// A streamed table waiting at its last written point shifts an axis with follow bit 4 by the
// span once for the wait, not once a cycle.
TEST_F(PointTableLevel, AStreamedTableWaitingAtItsEndShiftsOncePerWait) {
  // The table is never closed with kind 3, so at its second point it waits for more and does not
  // end. Y's span is 1 mm.
  ASSERT_EQ(Run({1, 1, 10, kRtRunStreamed, {{"X", 0}, {"Y", kRtFollowShiftOffset}}}).Status(), 0);
  ASSERT_EQ(Run({2, 1, 0, 0, {{"X", 0}, {"Y", 0}}}).Status(), 0);
  ASSERT_EQ(Run({2, 1, 0, 0, {{"X", 2}, {"Y", 1}}}).Status(), 0);
  ASSERT_EQ(Start(1), 0);
  const double offset = Y().offset;
  MoveX(4, 3000);
  // X passes the last point at 2 mm early in these cycles and the table then waits for hundreds of
  // them; a shift in each would move the offset by hundreds of mm.
  for (int i = 0; i < 500; ++i) Tick();
  EXPECT_EQ(Y().offset, offset + 1 * R) << "one span for the wait";
  EXPECT_NE(Table().runFlags & kRtRunRunning, 0u) << "it waits for points";
}

TEST_F(PointTableLevel, AFullStopEndsTheTableFirstAndGivesItsBufferBack) {
  MakeTable({{0, 0}, {1, 20}, {200, 20}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Start(1), 0);
  RtHoldRequest* sync = RtTakeHoldRequest(Core());  // a handle request the stop must end
  ASSERT_NE(sync, nullptr);
  RtMotionHandle& handle = Core().motionHandles[0];
  // The request and the handle's bit 9 are set by hand to look like a handle request in progress.
  // The stop has to clear both the request and the bit.
  handle.optionFlags |= 1u << 9;
  sync->workFlags = kRtHoldWorkHandle;
  sync->handle = &handle;
  MoveX(100, 6000);
  for (int i = 0; i < 30; ++i) Tick();
  // Taken before the stop, because the registry entry that Table() reads is cleared by it.
  RtPointTable* table = &Table();
  CommandRecord stop = Operation(-7, 5.0);
  stop.Send();
  bool endedBeforeTheStop = false;
  for (int i = 0; i < 2000 && stop.Pending() != 0; ++i) {
    Tick();
    if (OnLevel(RtLevel::kPointTable, table)) {
      EXPECT_EQ(stop.Pending(), 1) << "the stop waits for the table";
    } else {
      // Latched once the table is seen off its level while the stop is still pending: this proves
      // the order, which the final state alone could not show.
      endedBeforeTheStop = endedBeforeTheStop || stop.Pending() != 0;
    }
    stop.Send();
  }
  ASSERT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_TRUE(endedBeforeTheStop);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(RtPointTableRegistry(Core())[i].table, 0) << i;
  }
  for (void* slot : Config().poolBuffers) EXPECT_EQ(slot, nullptr) << "the buffer went back";
  EXPECT_EQ(Config().tableAxesMask, 0u);
  EXPECT_EQ(sync->workFlags, 0);
  EXPECT_EQ(sync->handle, nullptr);
  EXPECT_EQ(handle.optionFlags & (1u << 9), 0u);
  EXPECT_EQ(core_testing::ReadTableState(1, kId).bits, 0u);
}

// X a rotary axis (KIND_AXIS_1 bit 3).
class RotaryLeadTable : public PointTableLevel {
 protected:
  // The set-up also gives an axis with this bit its revolution of 360 and the long positive
  // travel.
  uint32_t Kind1(int axis) const override { return axis == 0 ? 1u << 3 : 0; }
};

// A cyclic table over one turn of a rotary lead, run over 2.5 turns: each wrap moves the lead's
// origin by exactly the turn and Y follows without a jump.
TEST_F(RotaryLeadTable, ACyclicTableOnARotaryLeadWrapsEachTurn) {
  ASSERT_GT(X().revolution, 0);
  const Points points = {{0, 0}, {90, 4}, {180, 5}, {360, 0}};
  MakeTable(points, 0, kRtRunCyclic);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Start(-1), 0) << "negative: the lead's origin the shorter way, no run-up";
  core_testing::LevelProbes probes(Core());
  double lead = 0;
  probes.Probe(RtLevel::kPointTable);
  probes.OnCall([&](const core_testing::ProbeCall&) { lead = static_cast<double>(SetPoint(X())); });
  Tick();  // the origins are taken
  EXPECT_EQ(Table().origins[0], 0.0);
  CommandRecord move = MoveX(900, 60000);
  std::vector<double> shifts;
  int64_t previousY = SetPoint(Y());
  int64_t biggestYStep = 0;
  for (int i = 0; i < 20000 && move.Pending() != 0; ++i) {
    const double before = Table().origins[0];
    Tick();
    move.Send();
    if (Table().origins[0] != before) shifts.push_back(Table().origins[0] - before);
    const double turn = 360 * R;
    // Brings the lead back into one turn; floor and not truncation, so that a lead below 0 would
    // also land between 0 and a turn.
    const double at = lead - std::floor(lead / turn) * turn;
    ASSERT_NEAR(static_cast<double>(SetPoint(Y())), Interpolate(points, at / R) * R, 1.0)
        << "lead " << lead;
    biggestYStep = std::max<int64_t>(biggestYStep, std::llabs(SetPoint(Y()) - previousY));
    previousY = SetPoint(Y());
  }
  EXPECT_EQ(move.Pending(), 0);
  EXPECT_EQ(shifts, (std::vector<double>{360 * R, 360 * R})) << "two wraps, a turn each";
  // At this feed X does at most 1 degree a cycle, and the steepest segment gives Y 4 mm over 90
  // degrees, about 0.044 mm a cycle. The limit of 0.1 mm leaves room for that but not for a jump.
  EXPECT_LT(biggestYStep, 0.1 * R) << "no jump";
}

TEST_F(RotaryLeadTable, TheFirstPointOfARotaryAxisComesWithinHalfATurnOfIt) {
  ASSERT_EQ(Run({1, 1, 4, 0, {{"X", 0}, {"Y", 0}}}).Status(), 0);
  ASSERT_EQ(Run({2, 1, 0, 0, {{"X", 350}, {"Y", 1}}}).Status(), 0);
  ASSERT_EQ(Run({2, 1, 0, 0, {{"X", 360}, {"Y", 1}}}).Status(), 0);
  // 350 is more than half a turn from X's 0, so the point is taken a turn back, at -10. The points
  // lie in rows of one value per axis, so index 2 is the second point's X, which stays at 360.
  EXPECT_EQ(Table().firstPoint[0], -10 * R) << "X stands at 0";
  EXPECT_EQ(Table().firstPoint[2], 360 * R) << "later points as given";
}

// A table that goes on by origin shift (option 0x100, the master incremental on the rotary
// lead): past its last point it reads that point as the wrap point one turn back and goes on
// from the point where its master passed the lead's position, so Y runs on without a jump.
TEST_F(RotaryLeadTable, AnOriginShiftTableGoesOnFromItsShiftOrigin) {
  ASSERT_EQ(Run({1, 1, 8, kRtRunOriginShift, {{"X", 1}, {"Y", 0}}}).Status(), 0);
  // The X values are increments here: they add up to masters of 0, 90, 180, 270 and 360, the same
  // table that is written out below in absolute angles for the comparison.
  const Points steps = {{0, 0}, {90, 2}, {90, 4}, {90, 2}, {90, 0}};  // masters 0 to 360
  for (const auto& [dx, y] : steps) ASSERT_EQ(Run({2, 1, 0, 0, {{"X", dx}, {"Y", y}}}).Status(), 0);
  EXPECT_EQ(Table().shiftOriginCounter, 0u) << "the master passes X's 0 at the first point";
  ASSERT_EQ(Start(-1), 0);
  const Points turn = {{0, 0}, {90, 2}, {180, 4}, {270, 2}, {360, 0}};
  core_testing::LevelProbes probes(Core());
  double lead = 0;
  probes.Probe(RtLevel::kPointTable);
  probes.OnCall([&](const core_testing::ProbeCall&) { lead = static_cast<double>(SetPoint(X())); });
  // 600 degrees is one turn and two thirds, so exactly one shift of the origin is expected. At the
  // end the lead reads as 240 within the turn, where Y is 4 - 2 * 60 / 90, about 2.67 mm.
  CommandRecord move = MoveX(600, 60000);
  bool wrapped = false;
  for (int i = 0; i < 20000 && move.Pending() != 0; ++i) {
    Tick();
    move.Send();
    // Latched over the run, so the check does not depend on the flag still being up when the move
    // ends.
    wrapped = wrapped || (Table().runFlags & kRtRunWrapped) != 0;
    const double at = lead - std::floor(lead / (360 * R)) * 360 * R;
    ASSERT_NEAR(static_cast<double>(SetPoint(Y())), Interpolate(turn, at / R) * R, 1.0)
        << "lead " << lead;
  }
  EXPECT_EQ(move.Pending(), 0);
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(Table().origins[0], 360 * R) << "the lead's origin one turn on";
}

// ---- the targets on their own ------------------------------------------------------------

class PointTableTargets : public core_testing::SwitchedOnXyzTest {
 protected:
  // Makes a table of X and Y with room for 8 points but neither closes nor starts it. The tests
  // below set its flags and points by hand and call the target functions directly, so no level
  // works on it meanwhile.
  RtPointTable& Make(const Points& points) {
    CommandRecord create = TableRecord({1, 1, 8, 0, {{"X", 0}, {"Y", 0}}}, kId);
    RunToEnd(create, 3);
    for (const auto& [x, y] : points) {
      CommandRecord r = TableRecord({2, 1, 0, 0, {{"X", x}, {"Y", y}}}, kId);
      r.Send();
    }
    RtPointTableEntry* entries = RtPointTableRegistry(Core());
    return *RtTableOfEntry(Core(), entries[0]);
  }
};

TEST_F(PointTableTargets, EqualLeadingCoordinatesGiveTheSegmentStart) {
  RtPointTable& t = Make({{5, 1}, {5, 4}, {9, 4}});
  // Set by hand, as if the segment had already been searched for, so the call works on the segment
  // it is given.
  t.stateFlags |= kRtTableSegmentFound;
  double targets[8] = {};
  EXPECT_TRUE(RtSegmentTargets(Core(), t, t.firstPoint, 5 * R, targets));
  EXPECT_EQ(targets[0], 5 * R);
  EXPECT_EQ(targets[1], 1 * R);
}

TEST_F(PointTableTargets, AFollowerThatDoesNotMoveInTheFirstSegmentHoldsItsRunUpPoint) {
  RtPointTable& t = Make({{10, 5}, {20, 5}});
  t.stateFlags |= kRtTableRunUp;
  t.runUp = 1 * R;
  t.approachRow[0] = 10 * R;
  t.approachRow[1] = 3 * R;
  double targets[8] = {};
  // The lead of 9.5 lies inside the run-up of 1 mm before the first point at 10. Y is 5 at both
  // points and so has no slope to blend into: it keeps the approach row's 3 and does not move
  // towards 5.
  EXPECT_TRUE(RtSegmentTargets(Core(), t, t.approachRow, 9.5 * R, targets));
  EXPECT_EQ(targets[0], 9.5 * R);
  EXPECT_EQ(targets[1], 3 * R);
}

TEST_F(PointTableTargets, TheCurrentPointReadsAsTheWrapPointOneTurnBack) {
  RtPointTable& t = Make({{10, 1}, {20, 2}});
  X().revolution = static_cast<int64_t>(360 * R);
  double wrap[2] = {350 * R, 7 * R};
  // The table is handed a pointer to this local array, which therefore has to outlive the reads
  // below.
  t.wrapPoint = wrap;
  t.currentPoint = t.firstPoint;
  EXPECT_EQ(RtTablePoint(t, t.firstPoint, 0), 10 * R);
  t.runFlags |= kRtRunWrapped;
  // The wrap point's 350 less a turn gives -10, just before the table's first point. The turn is
  // taken from the lead's column only; Y's 7 is read as it is. In a reversed table the turn is
  // added, which gives 710.
  EXPECT_EQ(RtTablePoint(t, t.firstPoint, 0), 350 * R - 360 * R);
  EXPECT_EQ(RtTablePoint(t, t.firstPoint, 1), 7 * R);
  EXPECT_EQ(RtTablePoint(t, t.firstPoint + 2, 0), 20 * R) << "only the current point";
  t.runFlags |= kRtRunReverse;
  EXPECT_EQ(RtTablePoint(t, t.firstPoint, 0), 350 * R + 360 * R);
}

TEST_F(PointTableTargets, ASpiralPointGivesAngleRadiusAndHeight) {
  RtSpecialPoint d{};
  d.kind = 1;
  d.direction = 1;
  d.a1 = 5;
  d.a2 = 1e9;
  d.h = 10;
  d.values[1] = 3;  // the start radius
  double out[3];
  RtSpiralPoint(d, 0, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 3);
  // With a1 = 5 and a radius of 3 the root is 4, so z is 1. Direction 1 takes it off the height of
  // 10 and direction 2 adds it, giving 9 and 11.
  EXPECT_NEAR(out[2], 10 - 1, 1e-9) << "z = a1 - sqrt(a1^2 - r^2) = 1";
  d.direction = 2;
  RtSpiralPoint(d, 0, out);
  EXPECT_NEAR(out[2], 10 + 1, 1e-9);
}

TEST_F(PointTableTargets, ASpecialPointOfAnotherKindKeepsTheTargets) {
  RtPointTable& t = Make({{0, 0}, {10, 1}});
  t.special[0] = RtSpecialPoint{};
  t.special[0].kind = 2;
  t.specials = 1;
  const uint32_t marker[2] = {kRtSpecialMarker0, kRtSpecialMarker1};
  // The two 32-bit markers fill the 8 bytes of the point's first value, so the row is recognised
  // as a special point and not read as a coordinate.
  std::memcpy(t.firstPoint, marker, sizeof marker);
  t.firstPoint[1] = 0;
  // Values that the interpolation would not give, so a write to the targets would be noticed.
  double targets[8] = {1, 2, 3};
  EXPECT_TRUE(RtSegmentTargets(Core(), t, t.firstPoint, 4, targets));
  EXPECT_EQ(targets[0], 1);
  EXPECT_EQ(targets[1], 2);
}

}  // namespace
