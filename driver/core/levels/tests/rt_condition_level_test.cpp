// Level 10 on the running core: condition moves built by the motion command or sent through
// the interpreter (codes 20-22, 26, 27) and run by the ticks with levels 11 and 18 behind
// them; the press and probe-start counters, which need a drive standing against a stop or a
// held input, are driven pass by pass on a block set up the way the command leaves it.
#include "driver/core/levels/rt_condition_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/motion/rt_motion_frame.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/core/testing/test_inputs.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::BlockBuilder;

constexpr double kR = 1e6;        // counts per mm
constexpr uint16_t kInput = 901;  // the test's own input point

using core_testing::TestInputs;

int16_t gAnalogValue = 0;
int16_t gAnalogStatus = 0;
int16_t TestAnalog(uint16_t /*point*/, int16_t* value) {
  *value = gAnalogValue;
  return gAnalogStatus;
}

bool Has(uint32_t word, uint32_t bits) { return (word & bits) != 0; }

class ConditionLevel : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
    BringUp();
    if (HasFatalFailure()) return;
    previousAnalog_ = RtInstallConditionAnalogRead(TestAnalog);
    gAnalogValue = 0;
    gAnalogStatus = 0;
    // The type-0 axes read no encoder: each one's encoder reads its set-point, one tick
    // behind, as an ideal drive would (16 bits: below 32768 counts per cycle, 1966 mm/min).
    for (RtAxis* a : {&X(), &Y(), &Z()}) a->scale = 1.0;
  }
  void TearDown() override {
    RtInstallConditionAnalogRead(previousAnalog_);
    SystemCoreTest::TearDown();
  }
  void Tick() {
    ticks_.TickN(1);
    for (RtAxis* a : {&X(), &Y(), &Z()}) {
      a->position->simulatedCount =
          static_cast<int32_t>(static_cast<uint16_t>(a->position->setPoint & 0xFFFF));
    }
  }
  // A condition move of X to x mm on input kInput (active high) with stop distance d mm.
  RtMotionBlock* InputMove(double x, double d, uint32_t kind = 0, int16_t* word = nullptr,
                           uint16_t handle = 0) {
    BlockBuilder b(Core());
    if (handle != 0) b.Handle(handle);
    b.Axis("X", x).Speed(6000).Kind(kRtMotionWaitsCondition | kind);
    b.Frame().Value3(d);
    b.Frame().Frame().point = kInput;
    b.Frame().Frame().polarity = 1;
    if (word != nullptr) b.Word(word);
    RtMotionBlock* block = b.Build();
    EXPECT_EQ(b.Status(), 0);
    handle_ = b.HandleNumber();
    return block;
  }
  RtMotionHandle* H() { return RtFindMotionHandle(Core(), handle_); }

  // A block of X alone (cosine +1, target x mm) on a handle of the test's own, set up the
  // way the command leaves a condition block; not on any level. Its passes are run by Pass().
  RtMotionBlock& BareBlock(double x = 20.0) {
    handle_ = core_testing::DefineTestHandle(Core());
    EXPECT_NE(handle_, 0);
    RtMotionBlock& b = core_testing::TakeBareBlock(Core(), *H());
    ++H()->queuedBlocks;
    b.flags[0] = kRtBlockStarted | kRtBlockPlanned;
    b.taskLevel = LevelNumber(RtLevel::kCondition);
    b.pathKind = 11;
    RtBlockAxisEntry& e = core_testing::AddBareEntry(Core(), b);
    e.axis = &X();
    e.start = X().commandedPosition;
    e.target = static_cast<int64_t>(x * kR);
    e.cosine = e.secondCosine = 1.0;
    b.entryCount = 1;
    b.plannedLength = static_cast<double>(e.target - e.start);
    b.remainingLength = e.target - e.start;
    b.speed = 1000.0f;
    b.decelerationLimit = b.effectiveDeceleration = 100.0f;
    return b;
  }
  void Pass(RtMotionBlock& b) { RtConditionTask(&b, nullptr); }
  bool Finished(const RtMotionBlock& b) { return Has(b.flags[1], kRtBlock2LevelFinished); }
  double Xmm() { return static_cast<double>(X().commandedPosition) / kR; }

  TestInputs inputs_;
  uint16_t handle_ = 0;
  RtConditionAnalogRead previousAnalog_ = nullptr;
};

// Met in the first pass: the handle is marked, the block is asked to stop and stops within
// its stop distance; it leaves level 10 and then ends in level 11.
TEST_F(ConditionLevel, InputActiveAtTheStartStopsTheBlockInItsFirstPass) {
  inputs_.inputs[kInput] = true;
  int16_t word = 0;
  RtMotionBlock* b = InputMove(50.0, 2.0, 0, &word);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->taskLevel, LevelNumber(RtLevel::kCondition));
  Tick();  // level 2 takes the block onto levels 10 and 11
  Tick();
  RtMotionHandle* h = H();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(Has(h->optionMark, 0x1));
  EXPECT_TRUE(Has(h->optionFlags, kRtBlendingOff4));
  EXPECT_TRUE(Has(b->flags[0], kRtBlockStopRequested));
  EXPECT_TRUE(Has(b->flags[1], kRtBlock2LevelFinished));
  EXPECT_TRUE(Has(b->conditionFlags, kRtConditionWaiting) == false);
  for (int i = 0; i < 3000 && word == 0; ++i) Tick();
  EXPECT_EQ(word, -1);
  EXPECT_LE(Xmm(), 2.0 + 1e-3);
  EXPECT_FALSE(OnLevel(RtLevel::kCondition, b));
}

// Met on the way: the axis stops within the stop distance of where the input came. Never
// met: the block runs to its end, leaves level 10 only after level 11 is done with it, and
// the handle stays unmarked.
TEST_F(ConditionLevel, InputMetOnTheWayStopsWithinTheStopDistance) {
  int16_t word = 0;
  RtMotionBlock* b = InputMove(50.0, 2.0, 0, &word);
  ASSERT_NE(b, nullptr);
  double trigger = -1;
  for (int i = 0; i < 3000 && word == 0; ++i) {
    Tick();
    if (trigger < 0 && Xmm() >= 10.0) {
      inputs_.inputs[kInput] = true;
      trigger = Xmm();
    }
  }
  ASSERT_GT(trigger, 0);
  EXPECT_EQ(word, -1);
  EXPECT_GT(Xmm(), trigger);
  EXPECT_LE(Xmm(), trigger + 2.0 + 0.1);
}

// On a handle with options the block stops within its stop distance too, and the handle's
// later block, queued before the condition fired, is asked to stop as well and never moves.
TEST_F(ConditionLevel, LaterBlocksOfTheHandleDoNotRun) {
  const uint16_t handle = core_testing::DefineTestHandle(Core(), 0, {100});
  ASSERT_NE(handle, 0);
  int16_t word = 0, laterWord = 0;
  RtMotionBlock* b = InputMove(50.0, 2.0, kRtMotionQueued, &word, handle);
  ASSERT_NE(b, nullptr);
  BlockBuilder later(Core());
  RtMotionBlock* next = later.Handle(handle)
                            .Axis("X", 80.0)
                            .Speed(6000)
                            .Kind(kRtMotionQueued)
                            .Word(&laterWord)
                            .Build();
  ASSERT_EQ(later.Status(), 0);
  ASSERT_NE(next, nullptr);
  double most = 0, trigger = -1;
  bool laterAsked = false;
  for (int i = 0; i < 4000; ++i) {
    Tick();
    if (trigger < 0 && Xmm() >= 10.0) {
      inputs_.inputs[kInput] = true;
      trigger = Xmm();
    }
    if (laterWord == 0) laterAsked = laterAsked || Has(next->flags[0], kRtBlockStopRequested);
    most = std::max(most, Xmm());
  }
  EXPECT_EQ(word, -1);
  EXPECT_TRUE(laterAsked);
  EXPECT_LE(most, trigger + 2.0 + 0.1);
}

TEST_F(ConditionLevel, NeverMetRunsToTheEndUnmarked) {
  int16_t word = 0;
  RtMotionBlock* b = InputMove(5.0, 2.0, 0, &word);
  ASSERT_NE(b, nullptr);
  int ticks = 0;
  bool marked = false, leftEarly = false;
  for (; ticks < 3000 && word == 0; ++ticks) {
    Tick();
    if (RtMotionHandle* h = H()) marked = marked || Has(h->optionMark, 0x1);
    if (word == 0 && Xmm() < 4.9 && !OnLevel(RtLevel::kCondition, b)) leftEarly = true;
  }
  EXPECT_EQ(word, -1);
  EXPECT_GT(ticks, 50);
  EXPECT_NEAR(Xmm(), 5.0, 1e-6);
  EXPECT_FALSE(marked);
  EXPECT_FALSE(leftEarly);
}

// A probe move (code 27: an input as its trigger) moves its end to P past the trigger along
// the path when the trigger lies within the window W of the end; with P negative it stops
// first and then ends |P| back from the trigger. Outside the window the block only stops;
// W < 0 with P beyond the end sets "no room". The handle's flags A tell the dispatch which.
TEST_F(ConditionLevel, ProbeMoveRetargetsFromTheTrigger) {
  struct Case {
    double P, W;
    double end;       // relative to the trigger; NaN: the block stops after the trigger
    uint16_t flagsA;  // 0x20 retargeted, 0x40 no room
  };
  const double stops = std::nan("");
  for (const Case c : {Case{5, 25, 5, 0x20}, Case{-5, 25, -5, 0x20}, Case{5, 10, stops, 0},
                       Case{25, -1, stops, 0x40}}) {
    SCOPED_TRACE(c.P * 100 + c.W);
    X().commandedPosition = X().position->setPoint;
    const double from = Xmm();
    const uint16_t handle = core_testing::DefineTestHandle(Core());
    ASSERT_NE(handle, 0);
    int16_t word = 0;
    BlockBuilder b(Core());
    b.Handle(handle)
        .Axis("X", from + 30.0)
        .Speed(1200)
        .Kind(kRtMotionWaitsCondition | kRtMotionCodes26And27);
    b.Frame().Value(c.P).Value(c.W).Value(3000.0);
    b.Frame().Frame().point = kInput;
    b.Frame().Frame().polarity = 1;
    b.Word(&word);
    RtMotionBlock* block = b.Build();
    ASSERT_EQ(b.Status(), 0);
    ASSERT_NE(block, nullptr);
    handle_ = handle;
    inputs_.inputs[kInput] = false;
    double trigger = std::nan("");
    for (int i = 0; i < 8000 && word == 0; ++i) {
      Tick();
      if (std::isnan(trigger) && Has(H()->optionMark, 0x1)) {
        trigger = static_cast<double>(X().actualPosition) / kR;
      }
      if (Xmm() >= from + 10.0) inputs_.inputs[kInput] = true;
    }
    ASSERT_FALSE(std::isnan(trigger));
    EXPECT_EQ(word, -1);
    if (std::isnan(c.end)) {
      EXPECT_GT(Xmm(), trigger);
      EXPECT_LT(Xmm(), from + 30.0 - 1.0);
    } else {
      EXPECT_NEAR(Xmm(), trigger + c.end, 1e-6);
    }
    EXPECT_EQ(H()->flagsA & 0x60, c.flagsA);
    for (int i = 0; i < 5; ++i) Tick();
    {
      wdm::SpinLockGuard lock(CoreRequestLock);
      RtReleaseMotionHandle(Core(), handle);
    }
  }
}

// Codes 20, 21, 22 and 27 through the interpreter, sent again while pending, each run to its
// answer: a met condition (an input, an analog value) answers 0 and one never met -1005; a
// probe move answers 0 when its end was moved, -1008 with no room, -1005 without a trigger.
TEST_F(ConditionLevel, ConditionCodesAnswerByTheirEnd) {
  struct Case {
    int16_t code;
    double P, W;
    double triggerAt;  // mm; negative: never
    int16_t status;
    uint16_t options = 0;
  };
  // Code 20 has no input of its own: its probe start with a start input (options 0x1 and
  // 0x2) has an unbound one, which passes at once; without 0x2 only a probe latch ends it,
  // and the type-0 axes have no probe.
  for (const Case c :
       {Case{21, 0, 0, 0, 0}, Case{21, 0, 0, 3, 0}, Case{21, 0, 0, -1, -1005},
        Case{20, 0, 0, -1, 0, 0x3}, Case{20, 0, 0, -1, -1005, 0x1}, Case{27, 5, 25, 10, 0},
        Case{27, 25, -1, 10, -1008}, Case{27, 5, 25, -1, -1005}, Case{22, 0, 0, 3, 0},
        Case{22, 0, 0, -1, -1005}}) {
    SCOPED_TRACE(c.code * 1000 + c.triggerAt * 10 + c.P + c.options);
    const double from = Xmm();
    std::vector<core_testing::MotionEntry> entries{{"X", from + (c.code == 21 ? 6.0 : 30.0)}};
    if (c.code == 27) entries.insert(entries.end(), {{"", c.P}, {"", c.W}, {"", 1200.0}});
    core_testing::CommandRecord r = core_testing::MotionRecord(c.code, 7, 1200.0, entries, 1);
    r.Set<uint16_t>(12, c.options);
    r.Set<double>(40, 2.0);
    r.Set<uint16_t>(56, kInput);
    r.Set<uint8_t>(58, 1);
    if (c.code == 22) {  // analog input 3 at least 500, direction +1
      r.Set<double>(40, 500.0);
      r.Set<uint16_t>(56, 3);
    }
    inputs_.inputs[kInput] = c.triggerAt == 0;
    gAnalogValue = 0;
    r.Send();
    int ticks = 0;
    for (; ticks < 8000 && r.Pending() != 0; ++ticks) {
      Tick();
      if (c.triggerAt > 0 && Xmm() >= from + c.triggerAt) {
        inputs_.inputs[kInput] = true;
        gAnalogValue = 501;
      }
      r.Send();
    }
    EXPECT_EQ(r.Pending(), 0);
    EXPECT_EQ(r.Status(), c.status);
    if ((c.code == 21 && c.triggerAt == 0) || c.options == 0x3) {
      EXPECT_LT(Xmm() - from, 0.1);
    }
    for (int i = 0; i < 5; ++i) Tick();
  }
}

// A value that is not a number in the probe move's values, its value at 40 or code 22's
// second value refuses the record as malformed and leaves the core as it was; an input that
// is not declared is refused with the point check's status.
TEST_F(ConditionLevel, NonFiniteValuesAreRefusedAndChangeNothing) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  struct Case {
    int16_t code;
    uint32_t at;  // the byte given the value
    double value;
  };
  for (const Case c : {Case{27, 82 + 16 + 8, nan}, Case{27, 82 + 32 + 8, inf},
                       Case{26, 82 + 48 + 8, nan}, Case{21, 40, inf}, Case{22, 48, nan}}) {
    SCOPED_TRACE(c.code * 1000 + c.at);
    std::vector<core_testing::MotionEntry> entries{{"X", 10.0}};
    if (c.code == 26 || c.code == 27) {
      entries.insert(entries.end(), {{"", 5.0}, {"", 25.0}, {"", 1200.0}});
    }
    core_testing::CommandRecord r = core_testing::MotionRecord(c.code, 8, 1200.0, entries, 1);
    r.Set<double>(c.at, c.value);
    const core_testing::CoreSnapshot before(Core());
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Malformed);
    EXPECT_TRUE(core_testing::CoreSnapshot(Core()) == before);
  }
  {
    // The probe move's three values past the end of the record.
    core_testing::CommandRecord r = core_testing::MotionRecord(27, 8, 1200.0, {{"X", 10.0}}, 1);
    const core_testing::CoreSnapshot before(Core());
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Malformed);
    EXPECT_TRUE(core_testing::CoreSnapshot(Core()) == before);
  }
  // An input the point tables do not have is refused by the point check.
  core_testing::CommandRecord r = core_testing::MotionRecord(21, 8, 1200.0, {{"X", 10.0}}, 1);
  r.Set<uint16_t>(56, 850);
  r.Set<uint8_t>(58, 1);
  r.Send();
  EXPECT_TRUE(r.Status() == 36 || r.Status() == 37) << r.Status();
  EXPECT_EQ(r.Pending(), 0);
  EXPECT_EQ(X().interpolationBlock, nullptr);
}

// A block that starts while its axis moves takes the axis's speed as its path speed and at
// least the distance left as its length. With a negative stop distance the handle's
// deceleration override makes the block stop within it; a deceleration limit of 0 leaves the
// override as it was.
TEST_F(ConditionLevel, FlyingStartTakesTheAxisSpeed) {
  for (const float limit : {100.0f, 0.0f}) {
    SCOPED_TRACE(limit);
    RtMotionBlock& b = BareBlock(20.0);
    X().actualPosition = static_cast<int64_t>(10.0 * kR);
    X().previousActual = X().actualPosition - 700;
    X().speed = 700;
    b.remainingLength = 1000;
    b.speed = 1000.0f;
    b.decelerationLimit = limit;
    b.conditionDistance = static_cast<float>(-2.0 * kR);
    H()->decelerationOverride = 1.0f;
    RtFlyingStartLength(b);
    EXPECT_EQ(b.pathSpeed, 700);
    EXPECT_EQ(b.remainingLength, static_cast<int64_t>(10.0 * kR) - 700);
    EXPECT_TRUE(Has(b.flags[2], kRtBlockFlyingStart));
    const float expected = limit > 0 ? 1000.0f * 1000.0f / 4e6f / 100.0f : 1.0f;
    EXPECT_FLOAT_EQ(H()->decelerationOverride, expected);
    EXPECT_TRUE(Has(b.flags[2], 0x80));
  }
}

// A handle marked to hold on its condition is held at override 0 when the condition is met:
// the block stays in level 10 while the hold lasts, and its blocks are not asked to give up
// their start synchronisation.
TEST_F(ConditionLevel, HoldOnConditionHoldsTheHandleInsteadOfFiring) {
  RtMotionBlock& b = BareBlock();
  b.conditionPoint = kInput;
  b.conditionFlags = kRtConditionActiveHigh;
  RtMotionBlock& other = core_testing::TakeBareBlock(Core(), *H());
  ++H()->queuedBlocks;
  other.flags[0] = kRtBlockPlanned | kRtBlock1StartSync;
  H()->optionMark |= kRtOptionMark;
  inputs_.inputs[kInput] = true;
  Pass(b);
  EXPECT_TRUE(Has(H()->optionFlags, kRtZeroOverrideHold));
  EXPECT_FALSE(Has(H()->optionFlags, kRtBlendingOff4));
  EXPECT_EQ(H()->speedOverride, 0.0f);
  EXPECT_TRUE(Has(b.flags[0], kRtBlockStopRequested));
  EXPECT_TRUE(Has(other.flags[0], kRtBlockStopRequested));
  EXPECT_TRUE(Has(other.flags[0], kRtBlock1StartSync));
  EXPECT_FALSE(Finished(b));
  for (int i = 0; i < 3; ++i) Pass(b);
  EXPECT_FALSE(Finished(b));
  EXPECT_FALSE(Has(b.conditionFlags, kRtConditionWaiting));
}

// A homing search carries level 10 with the home switch as its input: the switch stops it.
TEST_F(ConditionLevel, HomingSearchStopsOnItsSwitch) {
  X().homingSpace = static_cast<float>(50.0 * kR);
  X().homingSpeed = 20000.0f;
  X().homingSwitch = RtSwitch{kInput, 0, 1};
  BlockBuilder b(Core());
  RtMotionBlock* block = b.Axis("X", 0.0).Kind(kRtMotionHoming).Build();
  ASSERT_EQ(b.Status(), 0);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->taskLevel, LevelNumber(RtLevel::kCondition));
  handle_ = b.HandleNumber();
  double switchAt = -1;
  bool stopAsked = false;
  int still = 0;
  for (int i = 0; i < 6000 && still < 20; ++i) {
    const int64_t before = X().commandedPosition;
    Tick();
    if (switchAt < 0 && Xmm() >= 5.0) {
      inputs_.inputs[kInput] = true;
      switchAt = Xmm();
    }
    stopAsked = stopAsked || Has(block->flags[0], kRtBlockStopRequested);
    still = switchAt > 0 && X().commandedPosition == before ? still + 1 : 0;
  }
  ASSERT_GT(switchAt, 0);
  EXPECT_TRUE(stopAsked);
  EXPECT_EQ(still, 20);
  EXPECT_LT(Xmm(), switchAt + 2.0);
}

// A fired condition (handle option bit 4) finishes the handle's other condition blocks; on a
// handle with blending off (bits 4 and 5) a block keeps waiting for its own.
TEST_F(ConditionLevel, OnlyAFiredHandleFinishesItsOtherBlocks) {
  const uint16_t fired = kRtBlendingOff4, blendingOff = kRtBlendingOff4 | kRtBlendingOff5;
  for (const uint16_t options : {fired, blendingOff}) {
    SCOPED_TRACE(options);
    RtMotionBlock& b = BareBlock();
    b.conditionPoint = kInput;
    b.conditionFlags = kRtConditionActiveHigh;
    H()->optionFlags |= options;
    Pass(b);
    EXPECT_EQ(Finished(b), options == fired);
  }
}

// A press counts cycles at rest with the output at its fixed value; at least 10 always, the
// block's settle cycles when more. From the 10th cycle the loop holds the fixed output. A
// move of more than 0.06 mm starts the count again.
TEST_F(ConditionLevel, PressIsMetAfterItsCyclesAtRest) {
  struct Case {
    uint16_t settleCycles;
    int moveAt;  // the pass before which the axis moves; 0 none
    int metAt;
  };
  for (const Case c : {Case{5, 0, 10}, Case{15, 0, 15}, Case{5, 6, 16}}) {
    SCOPED_TRACE(c.settleCycles * 100 + c.moveAt);
    RtMotionBlock& b = BareBlock();
    b.conditionFlags = kRtConditionPress;
    b.conditionSource = &X();
    b.conditionValue = 300;
    RtAxisPosition& p = *X().position;
    p.integrator = 20;
    p.outputScale = 1.0f;
    RtConditionCountersOf(b)->settleCycles = c.settleCycles;
    int metAt = 0, holdFrom = 0;
    for (int pass = 1; pass <= 40 && metAt == 0; ++pass) {
      X().integerOutput = 320;  // standing against the stop at the fixed output
      X().previousActual = p.actualCopy;
      if (pass == c.moveAt) X().previousActual = p.actualCopy - static_cast<int64_t>(0.07 * kR);
      Pass(b);
      EXPECT_EQ(p.fixedOutput, 320);
      if (holdFrom == 0 && Has(p.optionFlags, 0x10)) holdFrom = pass;
      if (Has(H()->optionMark, 0x1)) metAt = pass;
    }
    EXPECT_EQ(metAt, c.metAt);
    EXPECT_EQ(holdFrom, c.moveAt == 0 ? 10 : c.moveAt + 10);
    EXPECT_TRUE(Finished(b));
    p.optionFlags = 0;
    X().integerOutput = 0;
  }
}

// The probe start arms the block's axes that have a probe, then needs its start input active
// for more than 100 cycles in a row; a cycle without it starts the count again. When it
// passes, the latched positions are the axes' actual positions and the handle is marked as
// met by a probe. A block with no probe axis arms nothing and spends its first pass finding
// that out, so an unbroken input counts from the second.
TEST_F(ConditionLevel, ProbeStartWaitsForMoreThan100CyclesOfItsInput) {
  for (const bool probe : {true, false}) {
    for (const int dipAt : {0, 50}) {
      SCOPED_TRACE(dipAt + (probe ? 1000 : 0));
      RtMotionBlock& b = BareBlock();
      b.flags[3] = kRtBlock4ConditionOption0 | kRtBlock4ConditionOption1;
      b.conditionPoint = kInput;
      b.conditionFlags = kRtConditionActiveHigh;
      X().probeInput = probe ? 1 : 0;
      X().actualPosition = static_cast<int64_t>(3.25 * kR);
      X().latchFlags = 0x8000;
      int metAt = 0;
      for (int pass = 1; pass <= 300 && metAt == 0; ++pass) {
        inputs_.inputs[kInput] = pass != dipAt;
        X().handshakeFlags = 0;
        Pass(b);
        if (pass == 1) {
          EXPECT_EQ(Has(X().handshakeFlags, 0x80), probe) << "armed";
          EXPECT_EQ(Has(X().latchFlags, 0x8000), !probe);
          EXPECT_EQ(Has(b.flags[3], 1u << 13), !probe) << "no probe to arm";
        }
        if (Has(H()->optionMark, 0x1)) metAt = pass;
      }
      EXPECT_EQ(metAt, dipAt != 0 ? dipAt + 101 : probe ? 101 : 102);
      EXPECT_TRUE(Has(H()->optionMark, 0x8));
      EXPECT_EQ(X().latchedPosition, X().actualPosition);
      inputs_.inputs[kInput] = false;
    }
    // An unbound start input passes at once.
    RtMotionBlock& b = BareBlock();
    b.flags[3] = kRtBlock4ConditionOption0 | kRtBlock4ConditionOption1;
    Pass(b);
    EXPECT_EQ((H()->optionMark & 0x9) == 0x9, probe);
    if (!probe) Pass(b);
    EXPECT_EQ(H()->optionMark & 0x9, 0x9);
  }
}

// Without a start input the probe's latch ends the wait: the armed axis keeps the position
// it latched, an axis of the block without a probe is referred to where it stands. A latch
// flag on an axis without a probe is not a trigger.
TEST_F(ConditionLevel, ProbeWithoutStartInputEndsOnItsLatch) {
  for (const bool probe : {true, false}) {
    SCOPED_TRACE(probe);
    RtMotionBlock& b = BareBlock();
    b.flags[3] = kRtBlock4ConditionOption0;
    RtBlockAxisEntry& e = core_testing::AddBareEntry(Core(), b);
    e.axis = &Y();
    e.start = e.target = Y().commandedPosition;
    b.entryCount = 2;
    X().probeInput = probe ? 1 : 0;
    Y().probeInput = 0;
    Y().actualPosition = static_cast<int64_t>(2.0 * kR);
    Y().latchedPosition = -1;
    for (int pass = 1; pass <= 3; ++pass) {
      X().handshakeFlags = 0;
      Pass(b);
      EXPECT_EQ(Has(X().handshakeFlags, 0x80), probe) << "renewed each pass";
    }
    EXPECT_EQ(H()->optionMark & 0x1, 0) << "no latch yet";
    X().latchFlags |= 0x8000;  // level 5 converted a latch
    X().latchedPosition = static_cast<int64_t>(5.5 * kR);
    Pass(b);
    EXPECT_EQ(Finished(b), probe);
    if (probe) {
      EXPECT_EQ(H()->optionMark & 0x9, 0x9);
      EXPECT_EQ(X().latchedPosition, static_cast<int64_t>(5.5 * kR)) << "the trigger";
      EXPECT_EQ(Y().latchedPosition, Y().actualPosition);
    } else {
      EXPECT_EQ(H()->optionMark & 0x1, 0);
      EXPECT_EQ(Y().latchedPosition, -1);
    }
  }
}

// A value condition compares the analog reading with the threshold as unsigned 16-bit words;
// a failed read counts as 0.
TEST_F(ConditionLevel, ValueConditionComparesUnsigned) {
  struct Case {
    uint16_t flags;
    int16_t value;
    int16_t status;
    int16_t threshold;
    bool met;
  };
  const uint16_t least = kRtConditionValue, most = kRtConditionAtMost;
  for (const Case c : {Case{least, 1000, 0, 1000, true}, Case{least, 999, 0, 1000, false},
                       Case{most, 500, 0, 500, true}, Case{most, 501, 0, 500, false},
                       Case{least, -1, 0, 1000, true},  // 0xFFFF
                       Case{most, -1, 0, 1000, false}, Case{most, 700, 3, 0, true},
                       Case{least, 700, 3, 1, false}}) {
    SCOPED_TRACE(c.value * 10 + c.status);
    RtMotionBlock& b = BareBlock();
    b.conditionFlags = c.flags;
    b.conditionPoint = 2;
    b.conditionValue = c.threshold;
    gAnalogValue = c.value;
    gAnalogStatus = c.status;
    Pass(b);
    EXPECT_EQ(Has(H()->optionMark, 0x1), c.met);
    EXPECT_EQ(Finished(b), c.met);
    EXPECT_EQ(Has(b.conditionFlags, kRtConditionWaiting), !c.met);
  }
}

// A wait-only block moves nothing: met, it leaves level 10 and completes with end code 7.
TEST_F(ConditionLevel, WaitOnlyBlockCompletesWithEndCode7) {
  RtMotionBlock& b = BareBlock();
  int16_t word = 0;
  b.statusWord = &word;
  b.flags[3] = kRtBlock4NoOutput;
  b.conditionPoint = kInput;
  b.conditionFlags = kRtConditionActiveHigh;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    ++H()->startedBlocks;
    RtPostTaskInsert(*Core().state, RtLevel::kCondition, &b);
  }
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_TRUE(OnLevel(RtLevel::kCondition, &b));
  EXPECT_EQ(word, 0);
  inputs_.inputs[kInput] = true;
  Pass(b);
  EXPECT_EQ(b.endCode, kRtConditionWaitEndCode);
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_FALSE(OnLevel(RtLevel::kCondition, &b));
  EXPECT_EQ(word, -1);
}

}  // namespace
