// Block services on hand-built blocks: the speed plan (limits, truncation, the stop, frozen
// plans, feed hold, the minimum step), the trigger, claiming and releasing axes, the
// movement-ready handshake, the start synchronisation, the walk over the axis entries and the
// commit of an axis's target.
#include "driver/core/motion/rt_block_services.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

// Point services whose inputs the test sets; outputs are recorded.
class ScriptedPoints final : public RtPointServices {
 public:
  ScriptedPoints() { replaced_ = RtInstallPointServices(this); }
  ~ScriptedPoints() override { RtInstallPointServices(replaced_); }
  ScriptedPoints(const ScriptedPoints&) = delete;
  ScriptedPoints& operator=(const ScriptedPoints&) = delete;

  RtPointCheck CheckDigitalPoint(uint16_t, uint16_t point) override {
    return {RtPointStatus::kOk, point};
  }
  void SetBit(uint8_t, uint8_t, uint32_t target) override { outputs[target] = true; }
  void ClearBit(uint8_t, uint8_t, uint32_t target) override { outputs[target] = false; }
  void ResetOutputs() override {}
  int TestBit(uint8_t polarity, uint8_t, uint32_t target) override {
    ++reads;
    return (inputs[target] ? 1 : 0) == polarity ? 1 : 0;
  }

  std::map<uint32_t, bool> inputs, outputs;
  int reads = 0;

 private:
  RtPointServices* replaced_ = nullptr;
};

class BlockServices : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.scales[0] = 1.0f;
    config_.resolution.countsPerUnit = 1e6;
    config_.resolution.hundredThousandthUnit = 10.0f;
    core_.config = &config_;
    core_.state = state_.get();
    core_.axes = axes_;
    core_.counts.axes = 4;
    handle_.header.index = 1000;
    handle_.speedOverride = handle_.accelerationOverride = handle_.decelerationOverride = 1.0f;
    handle_.plannedSpeedFactor = 1.0f;
    for (uint16_t i = 0; i < 4; ++i) {
      axes_[i].header.index = static_cast<uint16_t>(i + 1);
      axes_[i].position = &positions_[i];
      axes_[i].readySwitch.logic = axes_[i].execSwitch.logic = kRtSwitchUnused;
    }
    for (uint16_t i = 0; i < 4; ++i) Block(i, 0);
  }

  // Block i with its axes (bit n: axes_[n]) and a straight profile: L, speed, a = d.
  RtMotionBlock& Block(int i, unsigned axes, int64_t length = 1000, float speed = 100.0f,
                       float acceleration = 10.0f) {
    RtMotionBlock& b = blocks_[i];
    b = RtMotionBlock{};
    chunks_[i] = RtBlockAxisChunk{};
    b.handle = &handle_;
    b.speed = speed;
    b.effectiveAcceleration = b.effectiveDeceleration = acceleration;
    b.firstChunk = b.lastChunk = &chunks_[i];
    for (int n = 0; n < 4; ++n) {
      if ((axes & (1u << n)) == 0) continue;
      chunks_[i].entries[chunks_[i].used++].axis = &axes_[n];
      b.axisMask |= uint64_t{1} << n;
    }
    b.remainingLength = length;
    return b;
  }
  RtMotionBlock& Profile(int i) { return blocks_[i]; }
  void Plan(int i) { RtPlanBlockSpeed(core_, blocks_[i]); }

  RtConfigRecord config_{};
  std::unique_ptr<RtStateBlock> state_ = std::make_unique<RtStateBlock>();
  RtCoreDescriptor core_{};
  RtMotionHandle handle_{};
  RtAxis axes_[4]{};
  RtAxisPosition positions_[4]{};
  RtMotionBlock blocks_[4]{};
  RtBlockAxisChunk chunks_[4]{};
};

// ---- speed plan -------------------------------------------------------------------------------

struct SpeedCase {
  float speed;
  int64_t length;
  float acceleration;
  int32_t vt;
  double brakingPoint;  // vt^2 / (2 d)
};

TEST_F(BlockServices, PlansTheTruncatedSpeedCappedAtInt32AndGivesBackTheCallersRounding) {
  const SpeedCase cases[] = {
      {100.0f, 1000, 10.0f, 100, 500},     // the sample line: peak 100, brake at 500
      {100.9f, 1000000, 10.0f, 100, 500},  // truncated, not rounded
      {3e9f, 10000000000000, 1e6f, 2147483647, 2305843007066.2},  // 2^31 fits no int32
      {1000.0f, 1000, 10.0f, 100, 500},  // the triangle: the peak the length allows
  };
  for (const SpeedCase& c : cases) {
    SCOPED_TRACE(c.speed);
    Block(0, 1, c.length, c.speed, c.acceleration);
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    Plan(0);
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    std::fesetround(FE_TONEAREST);
    const RtMotionBlock& f = Profile(0);
    EXPECT_EQ(f.targetPathSpeed, c.vt);
    EXPECT_EQ(f.endPathSpeed, 0);
    EXPECT_NEAR(static_cast<double>(f.brakingPoint), c.brakingPoint, 1.0);
    EXPECT_EQ(f.pathAcceleration % 2, 0);
    EXPECT_GE(f.pathDeceleration, 2);
    EXPECT_NE(blocks_[0].flags[0] & kRtBlockProfileValid, 0);
    EXPECT_NE(blocks_[0].flags[1] & kRtBlock2Replan, 0);  // plan computed
    EXPECT_NE(f.planState & kRtPlanActive, 0);
  }
}

TEST_F(BlockServices, NonFiniteAndZeroInputsPlanWithoutDividingByZero) {
  Block(0, 1, 1000, std::numeric_limits<float>::quiet_NaN(), 0.0f);
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 0);  // no speed: V = 1, planned as 0
  EXPECT_GE(Profile(0).pathDeceleration, 2);
  // An unlimited speed and an infinite end speed (read as none): the triangle of 1000 counts.
  Block(0, 1, 1000, 1e30f, 10.0f);
  blocks_[0].exitSpeed = std::numeric_limits<float>::infinity();
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 100);
  EXPECT_EQ(Profile(0).endPathSpeed, 0);
  EXPECT_EQ(Profile(0).brakingPoint, 500);
}

TEST_F(BlockServices, BelowTheMinimumStepThePlanEndsAtOnce) {
  Block(0, 1, 5);  // 0.00001 R = 10 counts
  blocks_[0].pathSpeed = 3;
  Plan(0);
  const RtMotionBlock& f = Profile(0);
  EXPECT_EQ(f.targetPathSpeed, 0);
  EXPECT_EQ(f.remainingLength, 0);
  EXPECT_EQ(f.brakingPoint, 0);
  EXPECT_EQ(f.pathAcceleration, 1000);
  EXPECT_EQ(f.pathDeceleration, 1000);
  // Standing within a step of its anticollision margin: the block creeps and keeps its
  // length, so the distribution leaves its axes short of the end by the margin.
  Block(1, 1, 30005);
  blocks_[1].endMargin = 30000.0f;
  blocks_[1].pathSpeed = 1;
  Plan(1);
  EXPECT_EQ(Profile(1).targetPathSpeed, 1);
  EXPECT_EQ(Profile(1).remainingLength, 30005);
  EXPECT_EQ(Profile(1).brakingPoint, 0);
}

TEST_F(BlockServices, OverridesFactorAndFeedHold) {
  handle_.speedOverride = 0.5f;
  Block(0, 3, 1000000);
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 50);
  // An axis that holds the feed: speed 0, plan inactive, the handle sees the hold.
  axes_[1].startFlags |= Bit(0);
  blocks_[0].pathSpeed = 50;
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 0);
  EXPECT_EQ(Profile(0).planState & kRtPlanActive, 0);
  EXPECT_NE(handle_.flagsA & Bit(4), 0);
  // Released: active again at the next plan, without a stop.
  axes_[1].startFlags = 0;
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 50);
  EXPECT_NE(Profile(0).planState & kRtPlanActive, 0);
  EXPECT_EQ(handle_.flagsA & Bit(4), 0);
  // Blending off (option bits 4 and 5) is no speed hold; bit 5 alone is.
  handle_.optionFlags = Bit(4) | Bit(5);
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 50);
  handle_.optionFlags = Bit(5);
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 0);
}

TEST_F(BlockServices, AStopIsPlannedOnceAndKeptUnlessFrozen) {
  Block(0, 1, 100000);
  Plan(0);
  ASSERT_EQ(Profile(0).targetPathSpeed, 100);
  blocks_[0].pathSpeed = 100;
  blocks_[0].flags[0] |= kRtBlockStopRequested;
  Plan(0);
  RtMotionBlock& f = Profile(0);
  EXPECT_EQ(f.targetPathSpeed, 0);
  EXPECT_EQ(f.endPathSpeed, 0);
  EXPECT_EQ(f.pathDeceleration, 10);
  EXPECT_EQ(f.planState & kRtPlanActive, 0);
  EXPECT_EQ(blocks_[0].flags[4] & Bit(6), 0);
  // Later calls keep the stop plan (rejected) ...
  blocks_[0].effectiveDeceleration = 40.0f;
  Plan(0);
  EXPECT_NE(blocks_[0].flags[4] & Bit(6), 0);
  EXPECT_EQ(f.pathDeceleration, 10);
  // ... unless the plan is frozen.
  f.planState |= kRtPlanFrozen;
  Plan(0);
  EXPECT_EQ(f.pathDeceleration, 40);
  EXPECT_EQ(f.targetPathSpeed, 0);
}

TEST_F(BlockServices, AStopThatCannotMakeItBrakesToTheEnd) {
  Block(0, 1, 100);
  blocks_[0].pathSpeed = 100;  // 100 counts/cycle with 100 counts left at d = 10
  blocks_[0].flags[0] |= kRtBlockStopRequested;
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 0);
  EXPECT_EQ(Profile(0).pathDeceleration, 50);  // 100^2 / (2 x 100)
}

TEST_F(BlockServices, TheErrorStateStopsWithinOneCycle) {
  Block(0, 1, 100000, 80.0f);
  blocks_[0].pathSpeed = 80;
  blocks_[0].flags[0] |= kRtBlockStopRequested;
  config_.flags2 |= Bit(0);
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 0);
  EXPECT_EQ(Profile(0).pathDeceleration, 80);
  Plan(0);  // the error states plan again
  EXPECT_EQ(blocks_[0].flags[4] & Bit(6), 0);
}

TEST_F(BlockServices, AFrozenPlanEndsAtRestAndKeepsItsValuesOnceUnderWay) {
  Block(0, 1, 100000);
  blocks_[0].exitSpeed = 40.0f;
  Plan(0);
  EXPECT_EQ(Profile(0).endPathSpeed, 40);
  Profile(0).planState |= kRtPlanFrozen;
  blocks_[0].flags[1] &= static_cast<uint16_t>(~kRtBlock2Replan);  // level 11 asks to re-plan
  Plan(0);
  EXPECT_EQ(Profile(0).endPathSpeed, 0);
  const int32_t vt = Profile(0).targetPathSpeed;
  Profile(0).endMargin = 500.0f;  // under way: the margin is the distance done
  blocks_[0].speed = 20.0f;
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, vt);
}

TEST_F(BlockServices, WithOptionsTheDecelerationFitsTheRemainingLength) {
  handle_.optionFlags = Bit(2);
  Block(0, 1, 200, 50.0f);
  blocks_[0].exitSpeed = 50.0f;
  blocks_[0].pathSpeed = 80;
  Plan(0);
  EXPECT_EQ(Profile(0).targetPathSpeed, 50);
  EXPECT_EQ(Profile(0).endPathSpeed, 50);
  EXPECT_EQ(Profile(0).pathDeceleration, 8);   // (80^2 - 50^2) / (2 x 200), made even
  EXPECT_NE(blocks_[0].flags[4] & Bit(7), 0);  // near the end: no transition shape
  handle_.optionFlags = 0;
  blocks_[0].flags[4] = 0;
  blocks_[0].flags[1] = 0;
  Plan(0);
  EXPECT_EQ(Profile(0).pathDeceleration, 10);
  EXPECT_EQ(blocks_[0].flags[4] & Bit(7), 0);
  // A stop keeps the block's own deceleration: it stands within c^2 / 2d = 320 counts, not at
  // the end of its 1000 (fitted, 80^2 / 2000 would give 2).
  handle_.optionFlags = Bit(2);
  Block(1, 1, 1000, 100.0f);
  blocks_[1].pathSpeed = 80;
  blocks_[1].flags[0] |= kRtBlockStopRequested;
  Plan(1);
  EXPECT_EQ(Profile(1).targetPathSpeed, 0);
  EXPECT_EQ(Profile(1).pathDeceleration, 10);
}

// ---- trigger ----------------------------------------------------------------------------------

TEST_F(BlockServices, TheTriggerClearsTheWaitWhenMetAndAStopEndsIt) {
  constexpr uint16_t kWaitTrigger = Bit(13);
  uint8_t input = 0;
  RtBlockTrigger byInput{.kind = 0, .inputByte = &input, .mask = 0x4, .level = 1};
  RtBlockTrigger above{.kind = 5, .axis = &axes_[0], .threshold = 500.0};
  RtBlockTrigger below{.kind = 6, .axis = &axes_[0], .threshold = -500.0};
  RtMotionBlock& b = Block(0, 1);
  b.flags[2] = kWaitTrigger;
  RtTestBlockTrigger(core_, b, byInput);
  EXPECT_NE(b.flags[2] & kWaitTrigger, 0);
  input = 0x4;
  RtTestBlockTrigger(core_, b, byInput);
  EXPECT_EQ(b.flags[2] & kWaitTrigger, 0);
  b.flags[2] = kWaitTrigger;
  axes_[0].actualPosition = 499;
  RtTestBlockTrigger(core_, b, above);
  RtTestBlockTrigger(core_, b, below);
  EXPECT_NE(b.flags[2] & kWaitTrigger, 0);
  axes_[0].actualPosition = 500;
  RtTestBlockTrigger(core_, b, above);
  EXPECT_EQ(b.flags[2] & kWaitTrigger, 0);
  b.flags[2] = kWaitTrigger;
  b.flags[0] = kRtBlockStopRequested | kRtBlockLast;
  input = 0;
  RtTestBlockTrigger(core_, b, byInput);
  EXPECT_EQ(b.flags[2] & kWaitTrigger, 0);
  EXPECT_EQ(b.flags[0], kRtBlockStopRequested | kRtBlockAtEnd);
}

// ---- claim and release ------------------------------------------------------------------------

TEST_F(BlockServices, ClaimLinksTheAxesUpToOneStillResynchronising) {
  RtMotionBlock& b = Block(0, 0x7);
  b.flags[5] = Bit(8);
  axes_[1].stateFlags = kRtStateServoOn;
  axes_[2].stateFlags = kRtStateServoOn;
  axes_[2].startFlags = kRtStartResync;
  RtClaimBlockAxes(core_, b);
  EXPECT_EQ(axes_[0].interpolationBlock, &b);
  EXPECT_EQ(axes_[1].interpolationBlock, &b);
  EXPECT_NE(axes_[1].stateFlags & kRtStateMotion, 0);
  EXPECT_EQ(axes_[2].interpolationBlock, nullptr);
  EXPECT_EQ(b.flags[5] & Bit(8), 0);
  // The error states claim nothing, ask for the stop and still end the claim wait.
  RtMotionBlock& c = Block(1, 0x8);
  c.flags[5] = Bit(8);
  config_.flags1 |= Bit(2);
  RtClaimBlockAxes(core_, c);
  EXPECT_EQ(axes_[3].interpolationBlock, nullptr);
  EXPECT_NE(c.flags[0] & kRtBlockStopRequested, 0);
  EXPECT_EQ(c.flags[5] & Bit(8), 0);
}

TEST_F(BlockServices, ReleaseHandsTheAxesOnOnlyWithTwoStartedBlocks) {
  RtMotionBlock& a = Block(0, 0x3);
  RtMotionBlock& b = Block(1, 0x6);
  a.next = &b;
  b.previous = &a;
  a.flags[0] = b.flags[0] = kRtBlockPlanned;
  RtClaimBlockAxes(core_, a);
  RtMotionHandle& claims = handle_;
  claims.startedBlocks = 1;
  EXPECT_EQ(RtReleaseBlockAxes(core_, a), 0);
  claims.startedBlocks = 2;
  claims.claimMasks[0] = 0x7;
  a.flags[0] |= kRtBlockStopRequested;  // stopping with length left: not yet
  EXPECT_EQ(RtReleaseBlockAxes(core_, a), 0);
  a.remainingLength = 0;
  EXPECT_EQ(RtReleaseBlockAxes(core_, a), 1);
  EXPECT_EQ(axes_[0].interpolationBlock, nullptr);
  EXPECT_EQ(axes_[0].stateFlags & kRtStateMotion, 0);
  EXPECT_EQ(axes_[1].interpolationBlock, &a);  // shared with the next claimed block
  EXPECT_EQ(claims.startedBlocks, 2);          // the completion counts the blocks down
  EXPECT_EQ(claims.claimMasks[0], 0x6u);
}

// ---- movement-ready ---------------------------------------------------------------------------

TEST_F(BlockServices, WithoutMovementExecTheHandleIsNeverGranted) {
  ScriptedPoints points;
  for (int n = 0; n < 2; ++n) {
    axes_[n].readySwitch = {static_cast<uint32_t>(10 + n), 0, 1};
    axes_[n].execSwitch = {static_cast<uint32_t>(20 + n), 0, 1};
  }
  RtMotionBlock& b = Block(0, 0x3);
  for (int cycle = 0; cycle < 5; ++cycle) {
    RtRequestMovementReady(core_, b);
    EXPECT_NE(b.flags[5] & Bit(10), 0);
    EXPECT_EQ(handle_.flagsA & Bit(8), 0);
  }
  EXPECT_TRUE(points.outputs[10]);
  EXPECT_TRUE(points.outputs[11]);
  // One drive acknowledges, the other not: still refused.
  points.inputs[20] = true;
  RtRequestMovementReady(core_, b);
  EXPECT_EQ(handle_.flagsA & Bit(8), 0);
  points.inputs[21] = true;
  RtRequestMovementReady(core_, b);
  EXPECT_EQ(b.flags[5] & Bit(10), 0);
  EXPECT_NE(b.flags[5] & Bit(11), 0);
  EXPECT_NE(handle_.flagsA & Bit(8), 0);
  // Granted: the inputs are not read again.
  const int reads = points.reads;
  RtRequestMovementReady(core_, b);
  EXPECT_EQ(points.reads, reads);
}

TEST_F(BlockServices, ReleaseDropsTheOutputsAndAnActiveExecGrantsAgain) {
  ScriptedPoints points;
  axes_[0].readySwitch = {10, 0, 1};
  axes_[0].execSwitch = {20, 0, 1};
  handle_.axisMask = 0x1;
  RtMotionBlock& b = Block(0, 0x1);
  axes_[0].interpolationBlock = &b;
  RtRequestMovementReady(core_, b);
  EXPECT_EQ(handle_.flagsA & Bit(8), 0);
  RtReleaseMovementReady(core_, handle_);
  EXPECT_FALSE(points.outputs[10]);
  EXPECT_EQ(handle_.flagsA & Bit(8), 0);
  points.inputs[20] = true;
  b.flags[5] = 0;
  RtReleaseMovementReady(core_, handle_);
  EXPECT_NE(handle_.flagsA & Bit(8), 0);
  EXPECT_NE(b.flags[5] & Bit(11), 0);
  // Ignored inputs (configuration word 3 bit 1): granted without reading.
  handle_.flagsA = 0;
  points.inputs[20] = false;
  config_.flags3 |= Bit(1);
  RtRequestMovementReady(core_, b);
  EXPECT_NE(handle_.flagsA & Bit(8), 0);
}

// ---- start synchronisation --------------------------------------------------------------------

TEST_F(BlockServices, AStoppedBlockWaitsUntilTheOneAheadStands) {
  RtMotionBlock& a = Block(0, 0x1);
  RtMotionBlock& b = Block(1, 0x2);
  b.previous = &a;
  a.flags[0] = kRtBlockPlanned | kRtBlockStarted | kRtBlockStopRequested;
  a.pathSpeed = 30;
  b.flags[0] = kRtBlock1StartSync | kRtBlockStopRequested;
  RtSyncBlockStart(core_, b);
  EXPECT_NE(b.flags[0] & kRtBlock1StartSync, 0);
  a.pathSpeed = 0;
  RtSyncBlockStart(core_, b);
  EXPECT_EQ(b.flags[0] & kRtBlock1StartSync, 0);
  // Nothing ahead: a stopped block is at its end at once.
  RtMotionBlock& c = Block(2, 0x4);
  c.flags[0] = kRtBlock1StartSync | kRtBlockStopRequested;
  RtSyncBlockStart(core_, c);
  EXPECT_EQ(c.flags[0] & kRtBlock1StartSync, 0);
  EXPECT_NE(c.flags[0] & kRtBlockAtEnd, 0);
}

TEST_F(BlockServices, ACornerOverlapStartsWhenTheBlockAheadBrakes) {
  RtMotionBlock& a = Block(0, 0x1, 1000);
  RtMotionBlock& b = Block(1, 0x2);
  b.previous = &a;
  a.flags[0] = kRtBlockPlanned | kRtBlockStarted;
  a.flags[2] = kRtBlock3CornerOverlap;
  a.pathSpeed = 50;
  Profile(0).brakingPoint = 200;
  b.flags[0] = kRtBlock1StartSync;
  RtSyncBlockStart(core_, b);
  EXPECT_NE(b.flags[0] & kRtBlock1StartSync, 0);
  Profile(0).remainingLength = 200;
  RtSyncBlockStart(core_, b);
  EXPECT_EQ(b.flags[0] & kRtBlock1StartSync, 0);
}

TEST_F(BlockServices, OverlapByParameterClaimsAxesAndMakesSharersWait) {
  RtMotionBlock& a = Block(0, 0x3);
  RtMotionBlock& b = Block(1, 0x6);
  RtMotionBlock& c = Block(2, 0x8);
  for (RtMotionBlock* x : {&a, &b, &c}) {
    x->flags[0] = kRtBlock1StartSync;
    x->flags[2] = kRtBlock3ParameterOverlap;
  }
  state_->cycleCount = 7;
  RtSyncBlockStart(core_, a);
  RtSyncBlockStart(core_, b);
  RtSyncBlockStart(core_, c);
  RtMotionHandle& claims = handle_;
  EXPECT_EQ(a.flags[0] & kRtBlock1StartSync, 0);
  EXPECT_NE(b.flags[0] & kRtBlock1StartSync, 0);  // shares Y with a
  EXPECT_EQ(c.flags[0] & kRtBlock1StartSync, 0);
  EXPECT_EQ(claims.claimMasks[0], 0xBu);
  EXPECT_EQ(claims.claimMasks[1], 0x6u);
  // The next tick starts the wanted mask afresh.
  state_->cycleCount = 8;
  claims.claimMasks[0] = 0x8;
  RtSyncBlockStart(core_, b);
  EXPECT_EQ(b.flags[0] & kRtBlock1StartSync, 0);
  EXPECT_EQ(claims.claimMasks[1], 0u);
}

TEST_F(BlockServices, WithClaimsKeptAStartedBlockGivesItsStartBack) {
  RtBuildTaskTable(*state_);
  config_.flags2 |= Bit(1);
  RtMotionBlock& a = Block(0, 0x1);
  a.flags[0] = kRtBlockPlanned | kRtBlockStarted | kRtBlock1StartSync;
  a.flags[2] = kRtBlock3ParameterOverlap;
  handle_.startedBlocks = 2;
  RtSyncBlockStart(core_, a);
  EXPECT_EQ(handle_.startedBlocks, 1);
  EXPECT_EQ(a.flags[0] & kRtBlockPlanned, 0);
  EXPECT_NE(a.flags[0] & kRtBlock1StartSync, 0);
  ASSERT_EQ(state_->removalQueue.count, 1);
  EXPECT_EQ(state_->removalQueue.entries[0].level, LevelNumber(RtLevel::kInterpolation));
  EXPECT_EQ(state_->removalQueue.entries[0].context, &a);
  EXPECT_EQ(handle_.claimMasks[0], 0u);
}

// ---- entries and commit -----------------------------------------------------------------------

TEST_F(BlockServices, NextBlockAxisWalksEveryChunkAndSkipsEmptyOnes) {
  RtBlockAxisChunk c1{}, c2{}, c3{};
  c1.next = &c2;
  c2.next = &c3;
  c1.used = 3;
  c3.used = 2;
  for (int i = 0; i < 3; ++i) c1.entries[i].target = i;
  for (int i = 0; i < 2; ++i) c3.entries[i].target = 3 + i;
  RtMotionBlock b{};
  b.firstChunk = &c1;
  std::vector<int64_t> seen;
  RtBlockAxisCursor cursor;
  while (RtBlockAxisEntry* e = RtNextBlockAxis(b, cursor)) seen.push_back(e->target);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(RtNextBlockAxis(b, cursor), nullptr);
  RtMotionBlock empty{};
  RtBlockAxisCursor none;
  EXPECT_EQ(RtNextBlockAxis(empty, none), nullptr);
}

TEST_F(BlockServices, CommitSpreadsAHugeJumpAtTheSaturatedStep) {
  RtMotionBlock& b = Block(0, 0x1);
  RtBlockAxisEntry& e = chunks_[0].entries[0];
  RtAxisPosition& p = positions_[0];
  const int64_t target = int64_t{3} << 31;
  std::vector<int32_t> steps;
  for (int cycle = 0; cycle < 5; ++cycle) {
    RtCommitAxisTarget(core_, b, e, target);
    steps.push_back(p.step);
    p.setPoint += p.step;  // what the servo level does with it
    p.step = 0;
  }
  EXPECT_EQ(steps, (std::vector<int32_t>{2147483647, 2147483647, 2147483647, 3, 0}));
  EXPECT_EQ(p.setPoint, target);
  EXPECT_EQ(axes_[0].commandedPosition, target);
  EXPECT_EQ(axes_[0].latchFlags & (Bit(10) | Bit(13)), Bit(10) | Bit(13));
  // Negative jumps saturate too.
  RtCommitAxisTarget(core_, b, e, -target);
  EXPECT_EQ(p.step, INT32_MIN);
}

TEST_F(BlockServices, CommitOfACornerOverlapAddsEachBlocksChange) {
  RtMotionBlock& a = Block(0, 0x1);
  RtMotionBlock& b = Block(1, 0x1);
  a.flags[2] = b.flags[2] = kRtBlock3CornerOverlap;
  RtBlockAxisEntry& ea = chunks_[0].entries[0];
  RtBlockAxisEntry& eb = chunks_[1].entries[0];
  RtCommitAxisTarget(core_, a, ea, 1000);
  EXPECT_EQ(axes_[0].commandedPosition, 1000);
  RtCommitAxisTarget(core_, a, ea, 1100);
  EXPECT_EQ(axes_[0].commandedPosition, 1100);
  RtCommitAxisTarget(core_, b, eb, 1100);  // b's first commit takes the position
  RtCommitAxisTarget(core_, a, ea, 1150);  // +50 from a
  RtCommitAxisTarget(core_, b, eb, 1120);  // +20 from b
  EXPECT_EQ(axes_[0].commandedPosition, 1170);
  EXPECT_EQ(positions_[0].step, 1170);
  // A block at its end leaves an axis that the block now holding it moved in this cycle, but
  // not one that only it moved before (the servo level did not clear the cycle bit).
  RtMotionBlock& c = Block(2, 0x2);
  RtMotionBlock& d = Block(3, 0x2);
  c.flags[0] = kRtBlockAtEnd;
  RtCommitAxisTarget(core_, c, chunks_[2].entries[0], 40);
  RtCommitAxisTarget(core_, c, chunks_[2].entries[0], 60);
  EXPECT_EQ(axes_[1].commandedPosition, 60);
  axes_[1].interpolationBlock = &d;
  axes_[1].latchFlags = 0;
  RtCommitAxisTarget(core_, d, chunks_[3].entries[0], 70);
  RtCommitAxisTarget(core_, c, chunks_[2].entries[0], 90);
  EXPECT_EQ(axes_[1].commandedPosition, 70);
}

}  // namespace
