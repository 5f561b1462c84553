// Level 11 on the running core: blocks sent through the motion command (BlockBuilder) or, where
// no command makes the case yet, set up the way the planner leaves them and scheduled, then
// run by the ticks with the servo level behind them. One test per behaviour of the level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/motion/rt_block_end.h"
#include "driver/core/motion/rt_interpolation.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/path_recorder.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::BlockBuilder;
using core_testing::CommandRecord;

constexpr double kCount = 1e-6;  // one count in units (R = 10^6)
constexpr int16_t kId = 7;

// Point services with inputs the test sets; outputs are recorded. Points the test does not
// name go to the core's tables.
class ScriptedPoints final : public RtPointServices {
 public:
  ScriptedPoints() { replaced_ = RtInstallPointServices(this); }
  ~ScriptedPoints() override { RtInstallPointServices(replaced_); }
  ScriptedPoints(const ScriptedPoints&) = delete;
  ScriptedPoints& operator=(const ScriptedPoints&) = delete;

  RtPointCheck CheckDigitalPoint(uint16_t direction, uint16_t point) override {
    return RtTablePointServices().CheckDigitalPoint(direction, point);
  }
  void SetBit(uint8_t polarity, uint8_t mask, uint32_t target) override {
    if (target >= kFirst) {
      outputs[target] = polarity != 0;
      return;
    }
    RtTablePointServices().SetBit(polarity, mask, target);
  }
  void ClearBit(uint8_t polarity, uint8_t mask, uint32_t target) override {
    if (target >= kFirst) {
      outputs[target] = polarity == 0;
      return;
    }
    RtTablePointServices().ClearBit(polarity, mask, target);
  }
  void ResetOutputs() override { RtTablePointServices().ResetOutputs(); }
  int TestBit(uint8_t polarity, uint8_t mask, uint32_t target) override {
    if (target >= kFirst) return (inputs[target] ? 1 : 0) == polarity ? 1 : 0;
    return RtTablePointServices().TestBit(polarity, mask, target);
  }

  static constexpr uint32_t kFirst = 900;  // the test's own points
  std::map<uint32_t, bool> inputs, outputs;

 private:
  RtPointServices* replaced_ = nullptr;
};

// A block's start trigger: one input bit, active high.
uint8_t gTriggerInput = 0;
RtBlockTrigger InputTrigger(const RtMotionBlock&) {
  RtBlockTrigger t;
  t.inputByte = &gTriggerInput;
  t.mask = 0x1;
  t.level = 1;
  return t;
}

class MotionLevelTable : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
    BringUp();
    if (HasFatalFailure()) return;
    handle_ = core_testing::DefineTestHandle(Core());
    ASSERT_NE(handle_, 0);
  }
  RtMotionHandle& H() { return *RtFindMotionHandle(Core(), handle_); }

  // A planned and started straight block on the test's handle, its entries from the axes'
  // commanded positions; not yet scheduled.
  struct Move {
    RtAxis* axis;
    int64_t distance;
  };
  RtMotionBlock& BareLine(std::initializer_list<Move> moves, float speed, float acceleration) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtMotionBlock& b = core_testing::TakeBareBlock(Core(), H());
    ++H().queuedBlocks;
    b.flags[0] = kRtBlockStarted | kRtBlockPlanned | kRtBlockLast;
    b.pathKind = 11;
    double sum = 0;
    for (const Move& m : moves) sum += static_cast<double>(m.distance) * m.distance;
    b.plannedLength = std::sqrt(sum);
    b.roundedLength = std::llround(b.plannedLength);
    for (const Move& m : moves) {
      RtBlockAxisEntry& e = core_testing::AddBareEntry(Core(), b);
      e.axis = m.axis;
      e.start = m.axis->commandedPosition;
      e.target = e.start + m.distance;
      e.cosine = e.secondCosine = static_cast<double>(m.distance) / b.plannedLength;
      e.tangents[0] = e.tangents[1] = static_cast<float>(e.cosine);
      e.current = e.start;
      ++b.entryCount;
      b.axisMask |= uint64_t{1} << (m.axis->header.index - 1);
    }
    b.speed = speed;
    b.accelerationLimit = b.effectiveAcceleration = acceleration;
    b.decelerationLimit = b.effectiveDeceleration = acceleration;
    return b;
  }
  void Schedule(RtMotionBlock& b) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    ++H().startedBlocks;
    RtScheduleBlock(&b);
  }
  // A line through the motion command on a handle of its own; null when refused.
  RtMotionBlock* CommandLine(std::initializer_list<std::pair<const char*, double>> axes,
                             double unitsPerMinute, uint16_t* handle = nullptr) {
    BlockBuilder builder(Core());
    for (const auto& [name, to] : axes) builder.Axis(name, to);
    RtMotionBlock* b = builder.Speed(unitsPerMinute).Build();
    EXPECT_EQ(builder.Status(), 0);
    if (handle != nullptr) *handle = builder.HandleNumber();
    return b;
  }
  bool Queued(const RtMotionBlock* b, uint16_t handle) {
    const RtMotionHandle* h = RtFindMotionHandle(Core(), handle);
    for (const RtMotionBlock* q = h != nullptr ? h->firstBlock : nullptr; q != nullptr;
         q = q->next) {
      if (q == b) return true;
    }
    return false;
  }

  RtMotionHandle* SlotHandle() {
    const RtAxisHandleSlot* slot = Slot(kId);
    if (slot == nullptr || slot->coreHandle <= 0) return nullptr;
    return RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  }

  // The fixture's type-0 axes read no encoder: their actual positions stay where they are.
  // For the tests that need axes in their windows, each axis's encoder reads its set-point
  // exactly (one count per position unit), as an ideal drive would, one tick behind.
  void IdealEncoders() {
    for (RtAxis* a : {&X(), &Y(), &Z()}) a->scale = 1.0;
    following_ = true;
  }
  void Tick() {
    path_.TickN(1);
    if (!following_) return;
    for (RtAxis* a : {&X(), &Y(), &Z()}) {
      a->position->simulatedCount =
          static_cast<int32_t>(static_cast<uint16_t>(a->position->setPoint & 0xFFFF));
    }
  }

  core_testing::PathRecorder path_{ticks_};
  uint16_t handle_ = 0;
  bool following_ = false;
};

// A curve block runs the curve step only in cycles whose path step is at least 100; below
// that its axes keep their targets.
TEST_F(MotionLevelTable, NoCurveStepBelowAStepOf100) {
  RtMotionBlock& b = BareLine({{&X(), 1000}, {&Y(), 1000}}, 200.0f, 50.0f);
  b.blendKind = 1;
  for (RtBlockAxisEntry* e : {&b.firstChunk->entries[0], &b.firstChunk->entries[1]}) {
    e->curve[0] = 0.7071f;  // a straight curve: x(s) = start + s / sqrt 2
  }
  b.parameterFactor = 1.0f;
  Schedule(b);
  RtInterpolationScratch& scratch = RtInterpolationScratchOf(Core());
  constexpr float kUntouched = -12345.0f;
  int below = 0, above = 0;
  for (int i = 0; i < 40 && (b.flags[0] & kRtBlockAtEnd) == 0; ++i) {
    scratch.curveResult = kUntouched;
    const int64_t x = b.firstChunk->entries[0].current;
    ticks_.TickN(1);
    if (b.cycleStep == 0) continue;
    if (b.cycleStep < 100) {
      ++below;
      EXPECT_EQ(scratch.curveResult, kUntouched) << "called at step " << b.cycleStep;
      if ((b.flags[0] & kRtBlockAtEnd) == 0) {
        EXPECT_EQ(b.firstChunk->entries[0].current, x) << "step " << b.cycleStep;
      }
    } else {
      ++above;
      EXPECT_NE(scratch.curveResult, kUntouched) << "not called at step " << b.cycleStep;
    }
  }
  EXPECT_GE(below, 2) << "25 and 75";
  EXPECT_GE(above, 1);
}

// A block creeping at its anticollision margin stands and is planned again once every
// 100 ms, on the second 100-ms countdown of the timing record. No anticollision runs yet to
// hold its plan at the margin; the handle's speed override 0 keeps every plan at rest.
TEST_F(MotionLevelTable, ACreepingBlockHeldAtItsMarginReplansOncePer100Ms) {
  H().speedOverride = 0.0f;
  RtMotionBlock& b = BareLine({{&X(), 1000}}, 100.0f, 10.0f);
  b.pathSpeed = 1;
  b.flags[1] |= kRtBlock2MarginInForce | kRtBlock2HeldAtMargin;
  const int64_t x = X().commandedPosition;
  Schedule(b);
  ticks_.TickN(5);  // the first plan
  std::vector<int> replans;
  for (int i = 0; i < 350; ++i) {
    ticks_.TickN(1);
    EXPECT_EQ(b.cycleStep, 0) << "tick " << i;
    if ((b.flags[0] & kRtBlockProfileValid) == 0) replans.push_back(i);
  }
  // The tick counts the divider from its reload of 100 down to 0: every 101st cycle.
  ASSERT_EQ(replans.size(), 3u);
  EXPECT_NEAR(replans[1] - replans[0], 100, 1);
  EXPECT_EQ(replans[2] - replans[1], replans[1] - replans[0]);
  EXPECT_EQ(b.remainingLength, 1000);
  EXPECT_EQ(X().commandedPosition, x) << "it stands";
  EXPECT_EQ(b.flags[0] & kRtBlockAtEnd, 0);
}

// A plan that drops the target speed to 0 without a stop request and without a braking
// point (speed override 0): the block decelerates, and its last step is half its speed.
TEST_F(MotionLevelTable, DeceleratingToRestWithoutABrakingPointEndsOnHalfTheSpeed) {
  uint16_t handle = 0;
  RtMotionBlock* b = CommandLine({{"X", 0.4}}, 618, &handle);  // 10300 counts per cycle
  ASSERT_NE(b, nullptr);
  path_.TickUntil([&] { return b->pathSpeed == 10300; }, 100);
  ASSERT_EQ(b->pathSpeed, 10300);
  const int32_t d = b->pathDeceleration;
  ASSERT_EQ(d, 500);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtMotionHandle* h = RtFindMotionHandle(Core(), handle);
    ASSERT_NE(h, nullptr);
    h->speedOverride = 0.0f;
    RtResumeHandleBlocks(Core(), h, 1);  // the blocks re-plan
  }
  std::vector<int32_t> speeds{b->pathSpeed}, steps;
  for (int i = 0; i < 60; ++i) {
    path_.TickN(1);
    if (b->cycleStep == 0) break;
    steps.push_back(b->cycleStep);
    speeds.push_back(b->pathSpeed);
  }
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(b->flags[1] & kRtBlock2BrakingToEnd, 0) << "no braking point";
  const int32_t p = speeds[speeds.size() - 2];
  EXPECT_LE(p, d);
  EXPECT_EQ(p, 300) << "10300 less 20 decelerations";
  EXPECT_EQ(steps.back(), p / 2);
  EXPECT_LE(speeds.back(), 1) << "at rest (or creeping)";
  const int64_t x = X().commandedPosition;
  path_.TickN(20);
  EXPECT_EQ(X().commandedPosition, x) << "the block stands short of its end";
  EXPECT_EQ(b->flags[0] & kRtBlockAtEnd, 0);
}

// The plan truncates the block's speed and caps it at the largest int32.
TEST_F(MotionLevelTable, TheFirstPlanCapsAndTruncatesTheSpeed) {
  struct Case {
    const char* what;
    float speed;  // counts per cycle
    int32_t planned;
  };
  const Case cases[] = {{"3e9 fits no int32", 3e9f, 2147483647}, {"100.9", 100.9f, 100}};
  RtAxis* axes[] = {&X(), &Y()};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Long enough and with acceleration enough that the speed is not limited by the length.
    RtMotionBlock& b = BareLine({{axes[n++], int64_t{10'000'000'000'000}}}, c.speed, 1e6f);
    Schedule(b);
    ticks_.TickN(1);
    EXPECT_EQ(b.targetPathSpeed, c.planned);
    EXPECT_EQ(b.pathSpeed, std::min(c.planned, 1'000'000));
  }
  // Through the motion command: 100.9 counts per cycle is 6.054 units per minute.
  RtMotionBlock* b = CommandLine({{"X", 0.01}}, 100.9 * 60000 * kCount);
  ASSERT_NE(b, nullptr);
  ticks_.TickN(1);
  EXPECT_EQ(b->targetPathSpeed, 100);
}

// A block shorter than the minimum step (R x 0.00001 = 10 counts) is planned to its end at
// once: it ends in its first cycle on its target.
TEST_F(MotionLevelTable, BelowTheMinimumStepThePlanEndsAtOnce) {
  const int64_t x = X().commandedPosition;
  uint16_t handle = 0;
  RtMotionBlock* b = CommandLine({{"X", static_cast<double>(x + 5) * kCount}}, 600, &handle);
  ASSERT_NE(b, nullptr);
  path_.TickN(1);
  const std::vector<core_testing::BlockSample> s = path_.Of(b);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].flags[0] & kRtBlockAtEnd, 0) << "at its end in the first cycle";
  EXPECT_EQ(X().commandedPosition, x + 5);
  path_.TickUntil([&] { return !Queued(b, handle); }, 200);
  EXPECT_FALSE(Queued(b, handle));
  EXPECT_EQ(X().position->setPoint, x + 5);
}

// A target 3 x 2^31 counts away, committed at once (a block standing at its end), reaches the
// axis at the saturated step, 2147483647 per cycle, and then exactly.
TEST_F(MotionLevelTable, AJumpOf3Times2To31IsSpreadAtTheSaturatedStep) {
  const int64_t jump = 3 * (int64_t{1} << 31);
  const int64_t x = X().commandedPosition;
  RtMotionBlock& b = BareLine({{&X(), jump}}, 100.0f, 10.0f);
  b.flags[0] |= kRtBlockAtEnd;
  b.remainingLength = 0;
  Schedule(b);
  std::vector<int32_t> steps;
  for (int i = 0; i < 6; ++i) {
    path_.TickN(1);
    const std::vector<core_testing::AxisSample> a = path_.OfAxis(X().header.index);
    steps.push_back(a.back().step);
  }
  EXPECT_EQ(steps, (std::vector<int32_t>{2147483647, 2147483647, 2147483647, 3, 0, 0}));
  EXPECT_EQ(X().commandedPosition, x + jump);
  EXPECT_EQ(X().position->setPoint, x + jump);
}

// A block waiting for movement-ready: its axes' movement-ready outputs are set, and while a
// drive does not answer on its movement-exec input the handle never gets flags A bit 8 and
// the block does not move. Once every drive answers it runs.
TEST_F(MotionLevelTable, WithoutMovementExecTheHandleIsNeverGranted) {
  ScriptedPoints points;
  X().readySwitch = {ScriptedPoints::kFirst, 0, 1};
  X().execSwitch = {ScriptedPoints::kFirst + 1, 0, 1};
  uint16_t handle = 0;
  const int64_t x = X().commandedPosition;
  RtMotionBlock* b = CommandLine({{"X", 0.01}}, 600, &handle);
  ASSERT_NE(b, nullptr);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    b->flags[5] |= kRtBlock6MovementReadyPending;
  }
  for (int i = 0; i < 50; ++i) {
    ticks_.TickN(1);
    ASSERT_NE(RtFindMotionHandle(Core(), handle), nullptr);
    EXPECT_EQ(RtFindMotionHandle(Core(), handle)->flagsA & (1u << 8), 0u) << "tick " << i;
  }
  EXPECT_TRUE(points.outputs[ScriptedPoints::kFirst]) << "movement-ready requested";
  EXPECT_EQ(X().commandedPosition, x) << "nothing moves";
  points.inputs[ScriptedPoints::kFirst + 1] = true;
  ticks_.TickN(1);
  EXPECT_NE(RtFindMotionHandle(Core(), handle)->flagsA & (1u << 8), 0u);
  path_.TickUntil([&] { return !Queued(b, handle); }, 500);
  EXPECT_EQ(X().commandedPosition, 10000);
  EXPECT_FALSE(points.outputs[ScriptedPoints::kFirst]) << "given back at the end";
  X().readySwitch.logic = X().execSwitch.logic = kRtSwitchUnused;
}

// An output-only block whose output waits for its start trigger writes the output and
// completes in the cycle the trigger is met. Under configuration flag word 2 bit 1 it leaves
// level 11 in its first pass, without its output and without a completion, and stays queued.
TEST_F(MotionLevelTable, AnOutputBlockWritesAndCompletesInItsTriggersCycle) {
  ScriptedPoints points;
  const RtBlockTriggerSource replaced = RtInstallBlockTriggerSource(&InputTrigger);
  constexpr uint32_t kOutput = ScriptedPoints::kFirst + 2;
  auto outputBlock = [&](int16_t* word) -> RtMotionBlock& {
    RtMotionBlock& b = BareLine({}, 0.0f, 0.0f);
    b.flags[3] = kRtBlock4Transparent | kRtBlock4OutputWaitsTrigger;
    b.flags[2] = kRtBlock3WaitTrigger;
    b.endOutputPoint = static_cast<uint16_t>(kOutput);
    b.endOutputBit = 0;
    b.endOutputPolarity = 1;
    b.statusWord = word;
    Schedule(b);
    return b;
  };
  gTriggerInput = 0;
  int16_t word = 0;
  RtMotionBlock& b = outputBlock(&word);
  for (int i = 0; i < 3; ++i) {
    ticks_.TickN(1);
    EXPECT_TRUE(OnLevel(RtLevel::kInterpolation, &b));
  }
  EXPECT_FALSE(points.outputs[kOutput]) << "waits for its trigger";
  TakeEvents();
  gTriggerInput = 1;
  ticks_.TickN(1);
  EXPECT_TRUE(points.outputs[kOutput]) << "written in the trigger's cycle";
  EXPECT_FALSE(OnLevel(RtLevel::kInterpolation, &b));
  EXPECT_NE(TakeEvents() & kRtEventBlockDone, 0u) << "completed in the same cycle";
  EXPECT_EQ(word, -1);

  points.outputs.clear();
  gTriggerInput = 0;
  handle_ = core_testing::DefineTestHandle(Core());  // the completion released the last one
  ASSERT_NE(handle_, 0);
  Config().flags2 = static_cast<uint16_t>(Config().flags2 | 0x2);
  int16_t leftWord = 0;
  RtMotionBlock& left = outputBlock(&leftWord);
  ticks_.TickN(1);
  EXPECT_FALSE(OnLevel(RtLevel::kInterpolation, &left)) << "left in its first pass";
  EXPECT_EQ(TakeEvents() & kRtEventBlockDone, 0u) << "no completion";
  EXPECT_EQ(leftWord, 0);
  EXPECT_TRUE(Queued(&left, handle_));
  gTriggerInput = 1;
  ticks_.TickN(3);
  EXPECT_FALSE(points.outputs[kOutput]) << "nothing runs it any more";
  Config().flags2 = static_cast<uint16_t>(Config().flags2 & ~0x2);
  RtInstallBlockTriggerSource(replaced);
}

// Corner overlap: the second block starts while the first still brakes, so two blocks run.
// Stopped through their handle, the one that stands first waits until its neighbour stands
// too, then both complete.
TEST_F(MotionLevelTable, OfTwoStartedBlocksAStoppedOneWaitsUntilBothStand) {
  CommandRecord define(1, kId, 94);
  define.Set<int16_t>(60, 11);  // corner overlap
  define.Set<double>(70, 0.002);
  define.Send();
  ASSERT_EQ(define.Status(), 0);
  CommandRecord first = core_testing::MotionRecord(5, kId, 600, {{"X", 0.1}});
  CommandRecord second = core_testing::MotionRecord(5, kId, 600, {{"Y", 0.1}});
  first.Send();
  second.Send();
  ASSERT_EQ(first.Status(), 0);
  ASSERT_EQ(second.Status(), 0);
  RtMotionHandle* h = SlotHandle();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->queuedBlocks, 2);
  const RtMotionBlock* a = h->firstBlock;
  const RtMotionBlock* b = a->next;
  // The planner starts both; the second waits for its start until the first brakes.
  ASSERT_TRUE(path_.TickUntil([&] { return h->startedBlocks == 2 && b->pathSpeed > 0; }, 500))
      << "both run";
  ASSERT_GT(a->pathSpeed, 0);
  ASSERT_GT(b->pathSpeed, 0);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtStopHandleBlocks(Core(), h);
  }
  uint64_t aRests = 0, bRests = 0, aLeaves = 0, bLeaves = 0;
  for (int i = 0; i < 500 && (aLeaves == 0 || bLeaves == 0); ++i) {
    path_.TickN(1);
    const uint64_t t = path_.Ticks();
    const bool aQueued = Queued(a, static_cast<uint16_t>(Slot(kId)->coreHandle));
    const bool bQueued = Queued(b, static_cast<uint16_t>(Slot(kId)->coreHandle));
    if (aQueued && aRests == 0 && a->pathSpeed == 0) aRests = t;
    if (bQueued && bRests == 0 && b->pathSpeed == 0) bRests = t;
    if (!aQueued && aLeaves == 0) aLeaves = t;
    if (!bQueued && bLeaves == 0) bLeaves = t;
  }
  ASSERT_NE(aLeaves, 0u);
  ASSERT_NE(bLeaves, 0u);
  ASSERT_NE(aRests, 0u);
  ASSERT_NE(bRests, 0u);
  EXPECT_NE(aRests, bRests) << "the test needs one to stand first";
  const uint64_t bothRest = std::max(aRests, bRests);
  EXPECT_GE(std::min(aLeaves, bLeaves), bothRest) << "no completion before both stand";
  const int64_t x = X().commandedPosition, y = Y().commandedPosition;
  EXPECT_LT(y, 5000) << "the second stands within its stop distance, short of its end";
  path_.TickN(50);
  EXPECT_EQ(X().commandedPosition, x);
  EXPECT_EQ(Y().commandedPosition, y);
}

// Overlap by parameter with an allowed count of 2: of three queued blocks on their own axes,
// two run at a time, in queue order; the third starts when the first completes.
TEST_F(MotionLevelTable, AnOverlapChainStartsUpToTheAllowedCount) {
  CommandRecord define(1, kId, 94);
  define.Set<int16_t>(60, 10);  // overlap by parameter
  define.Set<double>(70, 2);    // two blocks at a time
  define.Send();
  ASSERT_EQ(define.Status(), 0);
  for (const char* axis : {"X", "Y", "Z"}) {
    CommandRecord line = core_testing::MotionRecord(5, kId, 600, {{axis, 0.05}});
    line.Send();
    ASSERT_EQ(line.Status(), 0) << axis;
  }
  RtMotionHandle* h = SlotHandle();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->queuedBlocks, 3);
  const RtMotionBlock* blocks[3] = {h->firstBlock, h->firstBlock->next, h->firstBlock->next->next};
  CommandRecord close(4, kId, 12);
  close.Send();  // closes the queue: the last block ends at rest
  uint64_t started[3] = {}, left[3] = {};
  int most = 0;
  for (int i = 0; i < 2000 && close.Pending() != 0; ++i) {
    path_.TickN(1);
    const uint64_t t = path_.Ticks();
    RtMotionHandle* now = SlotHandle();
    int running = 0;
    for (int k = 0; k < 3; ++k) {
      const bool queued =
          now != nullptr && Queued(blocks[k], static_cast<uint16_t>(Slot(kId)->coreHandle));
      if (queued && (blocks[k]->flags[0] & kRtBlockStarted) != 0) {
        ++running;
        if (started[k] == 0) started[k] = t;
      }
      if (!queued && left[k] == 0) left[k] = t;
    }
    most = std::max(most, running);
    close.Send();
  }
  EXPECT_EQ(close.Pending(), 0);
  EXPECT_EQ(most, 2) << "never more than the allowed count";
  EXPECT_EQ(started[0], 1u);
  EXPECT_EQ(started[1], 1u) << "the second runs beside the first";
  EXPECT_GT(started[2], 1u);
  EXPECT_GE(started[2], std::min(left[0], left[1])) << "the third waits for a completion";
  EXPECT_EQ(X().commandedPosition, 50000);
  EXPECT_EQ(Y().commandedPosition, 50000);
  EXPECT_EQ(Z().commandedPosition, 50000);
}

// A last block settles once its axes have stopped stepping: it completes after the largest
// CYCLES_WAIT of its supervised axes; an axis out of its window restarts the count.
TEST_F(MotionLevelTable, SettlingEndsAfterTheLargestWaitAndLeavingTheWindowRestartsIt) {
  struct Case {
    const char* what;
    int outOfWindowAt;  // settling cycle at which Y leaves its window for one cycle; -1 never
  };
  const Case cases[] = {{"in the windows", -1}, {"Y leaves its window", 6}};
  IdealEncoders();
  X().waitCycles = 5;
  Y().waitCycles = 12;
  for (RtAxis* a : {&X(), &Y()}) {
    a->positioningCycles = 1000;
    a->position->modeWord |= kRtSuperviseGroupWindow;
  }
  double to = 0.01;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t handle = 0;
    RtMotionBlock* b = CommandLine({{"X", to}, {"Y", to}}, 600, &handle);
    ASSERT_NE(b, nullptr);
    to += 0.01;
    uint64_t settles = 0, completes = 0, restarted = 0;
    const int32_t window = Y().position->errorWindows[2];
    for (int i = 0; i < 1000 && completes == 0; ++i) {
      const bool narrowed = settles != 0 && c.outOfWindowAt >= 0 &&
                            path_.Ticks() + 1 == settles + static_cast<uint64_t>(c.outOfWindowAt);
      if (narrowed) Y().position->errorWindows[2] = -1;  // any lag is outside
      Tick();
      if (narrowed) {
        Y().position->errorWindows[2] = window;
        restarted = path_.Ticks();
      }
      if (!Queued(b, handle)) {
        completes = path_.Ticks();
      } else if (settles == 0 && (b->flags[0] & kRtBlockSettling) != 0) {
        settles = path_.Ticks();
      }
    }
    ASSERT_NE(settles, 0u);
    ASSERT_NE(completes, 0u);
    if (c.outOfWindowAt < 0) {
      EXPECT_EQ(completes - settles, 12u) << "Y's wait, the larger";
    } else {
      ASSERT_NE(restarted, 0u);
      EXPECT_EQ(completes - restarted, 12u) << "counted again from the cycle out of the window";
    }
  }
}

}  // namespace
