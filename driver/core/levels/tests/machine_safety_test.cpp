// Machine safety on the ticking core: type-0 X, Y (machine group 1) and Z (group 2), a type-20
// axis U without a brake on a channel image of the test, and the analog spindle S1, brought
// up through -1 and -2.
//   - Hold: code 29 modes 1 and 2 and the system hold -4, sent while a block without shapes
//     runs at path speed v0: the block's axes stand within v0^2 / (2 d) + 2 v0 of path, no
//     axis's step grows after the request, and nothing moves afterwards.
//   - Emergency: -3 from each state the machine can be in: one tick later every axis that was
//     on has output 0 (U's DAC word 0), S1 is commanded to 0 and every block is at rest (its
//     error stop covers the last half step in that tick), a tick after that no block steps,
//     and nothing moves from then on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/levels/rt_condition_level.h"
#include "driver/core/levels/rt_handle_attach.h"
#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/levels/rt_homing_level.h"
#include "driver/core/motion/rt_motion_frame.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/core/testing/test_inputs.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::BlockBuilder;
using core_testing::CommandRecord;
using core_testing::MotionEntry;

constexpr int16_t kMover = 7;     // the slot whose handle moves
constexpr int16_t kHolder = 8;    // the slot that sends code 29 and 30
constexpr int16_t kSpindler = 9;  // the slot that runs S1
constexpr int16_t kSystemHoldIdentifier = -129;
constexpr double kR = 1e6;        // counts per mm
constexpr double kCount = 1e-6;   // one count in units
constexpr int64_t kLong = 20000;  // counts: long enough that requests come before braking
constexpr uint16_t kInput = 901;  // the condition input and home switch of the test
constexpr size_t kDacOffset = 16;
constexpr size_t kCounterOffset = 20;
constexpr uint16_t kUOffCounts = 1;  // counter increments

using core_testing::TestInputs;

class MachineSafety : public core_testing::SystemCoreTest {
 protected:
  MachineSafety() : SystemCoreTest(4) {}

  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    image_.fill(0);
    DeclareXyz({1, 1, 2});
    core_testing::AxisValues u;
    u.name = "U";
    u.commandChannel = 4;
    u.feedbackType = 20;
    u.commandType = 20;
    DeclareAxis(u);
    ticks_.TickN(1);
    BringUp();
    if (HasFatalFailure()) return;
    {
      wdm::SpinLockGuard lock(CoreRequestLock);
      RtAxis& a = U();
      // The channel image stands where the board lookup would have found the channel.
      a.feedback.block1 = image_.data();
      a.command.block1 = image_.data();
    }
    // U's drive stands a little off its set-point, so its loop has an output to drop.
    const uint16_t counter = kUOffCounts;
    std::memcpy(image_.data() + kCounterOffset, &counter, sizeof counter);
    ticks_.TickN(3);
    for (RtAxis* a : {&X(), &Y(), &Z()}) a->limits[1] = a->limits[2] = 20;
    x0_ = X().commandedPosition;
    y0_ = Y().commandedPosition;
    analog_ = std::make_unique<core_testing::FakeAnalogPoints>(std::vector<uint16_t>{12}, 0);
    core_testing::SpindleValues s;
    CommandRecord define = core_testing::SpindleRecord(s);
    define.Send();
    ASSERT_EQ(define.Status(), 0) << "-17 S1";
  }

  RtAxis& U() { return core_testing::AxisNamed(Core(), "U"); }
  RtSpindle& S1() { return core_testing::SpindleNamed(Core(), "S1"); }
  std::array<RtAxis*, 4> Axes() { return {&X(), &Y(), &Z(), &U()}; }
  int64_t SetPoint(RtAxis& a) { return a.position->setPoint; }
  int32_t DacWord() const {
    uint32_t word;
    std::memcpy(&word, image_.data() + kDacOffset, sizeof word);
    return static_cast<int16_t>(word & 0xFFFF);
  }
  RtMotionHandle* HandleOf(int16_t id) {
    const RtAxisHandleSlot* slot = Slot(id);
    if (slot == nullptr || slot->coreHandle <= 0) return nullptr;
    return RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  }
  // Every block of every handle the core has.
  std::vector<RtMotionBlock*> Blocks() {
    std::vector<RtMotionBlock*> blocks;
    RtCoreDescriptor& core = Core();
    for (uint32_t i = 0; i < core.counts.motionHandles && i < 64; ++i) {
      if ((core.motionHandleUseMask & (uint64_t{1} << i)) == 0) continue;
      for (RtMotionBlock* b = core.motionHandles[i].firstBlock;
           b != nullptr && blocks.size() < 1024; b = b->next) {
        blocks.push_back(b);
      }
    }
    return blocks;
  }
  void MoveXy(int64_t dx, int64_t dy, double feed = 6000) {
    CommandRecord move = core_testing::MotionRecord(
        5, kMover, feed, {{"X", (x0_ + dx) * kCount}, {"Y", (y0_ + dy) * kCount}});
    move.Send();
    ASSERT_EQ(move.Status(), 0);
  }
  static CommandRecord Attach(uint16_t option, int16_t target) {
    return core_testing::AttachRecord(kHolder, option, target);
  }
  static CommandRecord Groups(uint16_t mode, uint64_t groups) {
    return core_testing::GroupsRecord(kHolder, mode, groups);
  }
  template <typename Done>
  bool TickUntil(Done done, int limit) {
    for (int i = 0; i < limit && !done(); ++i) ticks_.TickN(1);
    return done();
  }

  std::array<uint8_t, 64> image_{};
  std::unique_ptr<core_testing::FakeAnalogPoints> analog_;
  TestInputs inputs_;
  int64_t x0_ = 0, y0_ = 0;
};

// ---- Hold ----

enum class HoldBy { kMode1, kMode2, kSystemHold };

struct HoldCase {
  const char* name;
  HoldBy by;
  bool cruising;  // false: the request comes while the block still accelerates
};

class MachineSafetyHold : public MachineSafety, public ::testing::WithParamInterface<HoldCase> {
 protected:
  CommandRecord Request() {
    switch (GetParam().by) {
      case HoldBy::kMode1:
        return Attach(0x0, kMover);
      case HoldBy::kMode2:
        return Attach(0x1, kMover);
      case HoldBy::kSystemHold:
        break;
    }
    return Operation(-4, 5.0, kSystemHoldIdentifier);
  }
};

TEST_P(MachineSafetyHold, TheBlockStandsWithinItsBrakingDistanceAndStaysThere) {
  // At 18 units/min the path speed is 300 counts per cycle, reached after some 2300 counts.
  MoveXy(kLong, kLong / 2, GetParam().cruising ? 18.0 : 6000.0);
  ASSERT_TRUE(TickUntil([&] { return X().commandedPosition - x0_ > 5000; }, 1000));
  RtMotionBlock* block = X().interpolationBlock;
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(Y().interpolationBlock, block);
  RtAxis* const moving[] = {&X(), &Y()};
  // An axis's step is its commanded position's change in a tick: the interpolation commits it
  // and the servo level adds it to the set-point in the tick after. The first set-point change
  // after the request is therefore a step taken before it.
  int64_t last[2], lastStep[2];
  for (int i = 0; i < 2; ++i) last[i] = moving[i]->commandedPosition;
  ticks_.TickN(1);
  for (int i = 0; i < 2; ++i) {
    lastStep[i] = std::llabs(moving[i]->commandedPosition - last[i]);
    last[i] = moving[i]->commandedPosition;
  }
  const double v0 = block->pathSpeed, d = block->pathDeceleration;
  ASSERT_GT(v0, 10);
  ASSERT_GT(d, 0);

  CommandRecord hold = Request();
  hold.Send();
  ASSERT_EQ(hold.Status(), 0);
  // The path is measured on the set-points, so it includes the step already committed.
  const int64_t fromX = SetPoint(X()), fromY = SetPoint(Y());
  int still = 0, cycles = 0;
  for (; cycles < 2000 && still < 3; ++cycles) {
    ticks_.TickN(1);
    if (hold.Pending() != 0) hold.Send();
    bool stands = true;
    for (int i = 0; i < 2; ++i) {
      const int64_t now = moving[i]->commandedPosition;
      const int64_t step = std::llabs(now - last[i]);
      // An axis's share of the path step may round up by one count.
      EXPECT_LE(step, lastStep[i] + 1)
          << "axis " << moving[i]->header.index << ": step grew in cycle " << cycles;
      stands = stands && step == 0;
      lastStep[i] = step;
      last[i] = now;
    }
    still = stands ? still + 1 : 0;
  }
  ASSERT_EQ(still, 3) << "the axes never stood";
  EXPECT_EQ(SetPoint(X()), X().commandedPosition);
  EXPECT_EQ(SetPoint(Y()), Y().commandedPosition);
  // A line: the path covered is the distance from where the request found the axes.
  const double path = std::hypot(static_cast<double>(SetPoint(X()) - fromX),
                                 static_cast<double>(SetPoint(Y()) - fromY));
  EXPECT_LE(path, v0 * v0 / (2 * d) + 2 * v0) << "v0 " << v0 << ", d " << d;
  EXPECT_LT(SetPoint(X()) - x0_, kLong) << "stopped short of the target";
  if (X().interpolationBlock == block) {
    EXPECT_EQ(block->cycleStep, 0);
  }
  RunToEnd(hold, 2000);
  EXPECT_EQ(hold.Pending(), 0);
  EXPECT_EQ(hold.Status(), 0);

  const int64_t heldX = SetPoint(X()), heldY = SetPoint(Y());
  ticks_.TickN(50);
  EXPECT_EQ(SetPoint(X()), heldX) << "nothing moves before the resume";
  EXPECT_EQ(SetPoint(Y()), heldY);
}

std::string HoldName(const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; }

// Cruising at v0 = 300, d = 22, and while still accelerating. -4 stops the blocks as it is
// entered: left to level 13, whose first pass comes after the next tick's interpolation, the
// axes ran two more cycles at speed (2648 counts against 2645 at cruise) and, accelerating,
// their steps grew twice.
INSTANTIATE_TEST_SUITE_P(
    Requests, MachineSafetyHold,
    ::testing::Values(HoldCase{"Code29Mode1", HoldBy::kMode1, true},
                      HoldCase{"Code29Mode2", HoldBy::kMode2, true},
                      HoldCase{"SystemHold", HoldBy::kSystemHold, true},
                      HoldCase{"Code29Mode1Accelerating", HoldBy::kMode1, false},
                      HoldCase{"Code29Mode2Accelerating", HoldBy::kMode2, false},
                      HoldCase{"SystemHoldAccelerating", HoldBy::kSystemHold, false}),
    HoldName);

// ---- Emergency ----

enum class State {
  kAtRest,
  kMoving,
  kBlendedHandOver,
  kHeld,
  kHomingSearch,
  kHomingRelease,
  kConditionMove,
  kQueuedConditionAtCorner,
  kSpindleRamping,
  kMaskStopped,
};

struct EmergencyCase {
  const char* name;
  State state;
  bool moving;  // a block runs when the emergency comes
};

class MachineSafetyEmergency : public MachineSafety,
                               public ::testing::WithParamInterface<EmergencyCase> {
 protected:
  void Reach(State state) {
    switch (state) {
      case State::kAtRest:
        return;
      case State::kMoving:
        MoveXy(kLong, kLong);
        ASSERT_TRUE(TickUntil([&] { return X().commandedPosition - x0_ > 1500; }, 1000));
        return;
      case State::kBlendedHandOver: {
        CommandRecord define(1, kMover, 94);
        define.Set<int16_t>(60, 0);  // options given, blending on
        define.Set<double>(62, 100);
        define.Send();
        ASSERT_EQ(define.Status(), 0);
        CommandRecord first =
            core_testing::MotionRecord(5, kMover, 6000, {{"X", (x0_ + 3000) * kCount}});
        CommandRecord second =
            core_testing::MotionRecord(5, kMover, 6000, {{"Y", (y0_ + 3000) * kCount}});
        first.Send();
        second.Send();
        ASSERT_EQ(first.Status(), 0);
        ASSERT_EQ(second.Status(), 0);
        // The cycle the first block hands over to the second at the junction speed.
        ASSERT_TRUE(TickUntil([&] { return SetPoint(Y()) != y0_; }, 2000));
        ASSERT_NE(Y().interpolationBlock, nullptr);
        ASSERT_NE(Y().interpolationBlock->cycleStep, 0);
        ASSERT_LT(SetPoint(Y()) - y0_, 3000);
        return;
      }
      case State::kHeld: {
        MoveXy(kLong, kLong);
        ASSERT_TRUE(TickUntil([&] { return X().commandedPosition - x0_ > 1500; }, 1000));
        CommandRecord hold = Attach(0x1 | 0x80, kMover);
        RunToEnd(hold, 2000);
        ASSERT_EQ(hold.Pending(), 0);
        ASSERT_EQ(hold.Status(), 0);
        return;
      }
      case State::kHomingSearch:
      case State::kHomingRelease: {
        RtAxis& x = X();
        x.homingSpace = static_cast<float>(50.0 * kR);
        x.homingSpeed = 20000.0f;
        x.homingSwitch = RtSwitch{kInput, 0, 1};
        x.homingRelease[0] = static_cast<float>(2.0 * kR);
        x.homingRelease[1] = static_cast<float>(3.0 * kR);
        x.markerSpeed = 10000.0f;
        BlockBuilder b(Core());
        block_ = b.Axis("X", 0.0).Kind(kRtMotionHoming).Word(&word_).Build();
        ASSERT_EQ(b.Status(), 0);
        ASSERT_NE(block_, nullptr);
        ASSERT_TRUE(TickUntil([&] { return SetPoint(X()) - x0_ > 100000; }, 2000)) << "no search";
        ASSERT_TRUE(OnLevel(RtLevel::kCondition, block_));
        if (state == State::kHomingSearch) return;
        inputs_.inputs[kInput] = true;
        ASSERT_TRUE(TickUntil(
            [&] { return word_ != 0 || block_->taskLevel == LevelNumber(RtLevel::kHoming); },
            2000));
        ASSERT_EQ(word_, 0);
        const int64_t from = SetPoint(X());
        ASSERT_TRUE(TickUntil([&] { return word_ != 0 || SetPoint(X()) < from - 10000; }, 2000))
            << "no release move";
        ASSERT_EQ(word_, 0);
        ASSERT_TRUE(OnLevel(RtLevel::kHoming, block_));
        return;
      }
      case State::kConditionMove: {
        BlockBuilder b(Core());
        b.Axis("X", (x0_ + kLong) * kCount).Speed(6000).Kind(kRtMotionWaitsCondition);
        b.Frame().Value3(1.0);
        b.Frame().Frame().point = kInput;
        b.Frame().Frame().polarity = 1;
        block_ = b.Build();
        ASSERT_EQ(b.Status(), 0);
        ASSERT_TRUE(TickUntil([&] { return X().commandedPosition - x0_ > 1500; }, 1000));
        ASSERT_TRUE(OnLevel(RtLevel::kCondition, block_));
        return;
      }
      case State::kQueuedConditionAtCorner: {
        // Two queued code 21 blocks round a corner, watching an input that stays low. The
        // first has just handed over to the second at its end and waits there for level 10
        // to let it go; the second has its share of that hand-over (its path speed and plan)
        // but has not started. The stop starts it, to bring it to rest.
        CommandRecord define(1, kMover, 94);
        define.Set<int16_t>(60, 0);
        define.Set<double>(62, 100);
        define.Send();
        ASSERT_EQ(define.Status(), 0);
        for (const MotionEntry& to :
             {MotionEntry{"X", (x0_ + kLong) * kCount}, MotionEntry{"Y", (y0_ + kLong) * kCount}}) {
          CommandRecord corner = core_testing::MotionRecord(21, kMover, 6000, {to});
          corner.Set<uint16_t>(12, 0x8000);  // queued behind the handle's options
          corner.Set<uint16_t>(56, kInput);
          corner.Set<uint8_t>(58, 1);  // active high
          corner.Send();
          ASSERT_EQ(corner.Status(), 0);
        }
        RtMotionHandle* h = HandleOf(kMover);
        ASSERT_NE(h, nullptr);
        RtMotionBlock* first = h->firstBlock;
        ASSERT_NE(first, nullptr);
        ASSERT_NE(first->next, nullptr);
        RtMotionBlock* second = first->next;
        ASSERT_TRUE(TickUntil(
            [&] {
              return h->firstBlock == first && (first->flags[0] & kRtBlockAtEnd) != 0 &&
                     (first->flags[1] & kRtBlock2LevelWaiting) != 0;
            },
            5000))
            << "the first block never waited at its end";
        ASSERT_EQ(second->flags[0] & kRtBlockStarted, 0);
        ASSERT_NE(second->flags[1] & kRtBlock2PlannedAtHandOver, 0);
        ASSERT_GT(second->pathSpeed, 1) << "the speed the hand-over gave it";
        ASSERT_TRUE(OnLevel(RtLevel::kCondition, first));
        return;
      }
      case State::kSpindleRamping: {
        spindle_ = std::make_unique<CommandRecord>(24, kSpindler, kRtSpindleCommandBytes);
        spindle_->Name(12, "S1").Set<double>(20, 1000);
        spindle_->Send();
        ASSERT_EQ(spindle_->Status(), 0);
        ASSERT_TRUE(TickUntil([&] { return S1().currentSpeed > 0.0f; }, 5000));
        ticks_.TickN(5);
        ASSERT_GT(S1().targetSpeed, 0.0f);
        ASSERT_LT(S1().currentSpeed, S1().targetSpeed) << "still ramping";
        ASSERT_GT(S1().commandedSpeed, 0.0f);
        return;
      }
      case State::kMaskStopped: {
        MoveXy(kLong, 0);
        ASSERT_TRUE(TickUntil([&] { return X().commandedPosition - x0_ > 1500; }, 1000));
        {
          // Level 11 holds the feed of mask-stopped axes while guarded stops run.
          wdm::SpinLockGuard lock(CoreRequestLock);
          Config().flags3 |= 0x2;
        }
        CommandRecord stop = Groups(1, 0x1);
        RunToEnd(stop, 2000);
        ASSERT_EQ(stop.Pending(), 0);
        ASSERT_EQ(stop.Status(), 0);
        ASSERT_NE(X().groupFlags & kRtGroupMaskStopped, 0);
        return;
      }
    }
  }

  RtMotionBlock* block_ = nullptr;
  int16_t word_ = 0;
  std::unique_ptr<CommandRecord> spindle_;
};

TEST_P(MachineSafetyEmergency, AfterTheNextTickEveryOutputIsZeroAndNothingMoves) {
  Reach(GetParam().state);
  if (HasFatalFailure()) return;
  std::vector<RtAxis*> on;
  for (RtAxis* a : Axes()) {
    if ((a->stateFlags & kRtStateServoOn) != 0) on.push_back(a);
  }
  ASSERT_NE(std::find(on.begin(), on.end(), &U()), on.end()) << "U is on";
  ASSERT_NE(DacWord(), 0) << "U's output before the emergency";
  if (GetParam().moving) {
    bool running = false;
    for (RtMotionBlock* b : Blocks()) running = running || b->cycleStep != 0;
    ASSERT_TRUE(running) << "a block moves before the emergency";
  }

  CommandRecord emergency = Operation(-3, 10.0);
  emergency.Send();
  ASSERT_EQ(emergency.Status(), 0);
  ticks_.TickN(1);

  for (RtAxis* a : on) {
    if (a == &U()) continue;
    EXPECT_EQ(a->position->simulatedCommand, 0) << "axis " << a->header.index;
  }
  EXPECT_EQ(DacWord(), 0) << "U's DAC word";
  EXPECT_EQ(S1().commandedSpeed, 0.0f);
  // The blocks stand one tick later (TheNextTickBringsEveryBlockToRest).
  ticks_.TickN(1);
  for (RtMotionBlock* b : Blocks()) {
    EXPECT_EQ(b->cycleStep, 0) << "a block still moves (level " << int{b->taskLevel} << ")";
  }

  RunToEnd(emergency, 100);
  EXPECT_EQ(emergency.Pending(), 0);
  std::vector<int64_t> stood, commanded;
  for (RtAxis* a : Axes()) {
    stood.push_back(SetPoint(*a));
    commanded.push_back(a->commandedPosition);
  }
  const float speed = S1().currentSpeed;
  for (int t = 0; t < 100; ++t) {
    ticks_.TickN(1);
    if (spindle_ != nullptr && spindle_->Pending() != 0) spindle_->Send();
  }
  for (size_t i = 0; i < stood.size(); ++i) {
    EXPECT_EQ(SetPoint(*Axes()[i]), stood[i])
        << "axis " << Axes()[i]->header.index << " moved after the emergency";
    EXPECT_EQ(Axes()[i]->commandedPosition, commanded[i]) << "axis " << Axes()[i]->header.index;
  }
  EXPECT_EQ(DacWord(), 0);
  for (RtMotionBlock* b : Blocks()) EXPECT_EQ(b->cycleStep, 0) << "level " << int{b->taskLevel};
  EXPECT_LE(S1().currentSpeed, speed) << "S1 does not speed up";
  EXPECT_EQ(S1().commandedSpeed, 0.0f);
}

// The error stop brings every block to rest within the tick after -3: it plans d := v, so
// that tick's step is the last half of a one-cycle stop (at most p / 2 of the path speed p it
// had) and its path speed ends at 0 (a held block stays at its standing speed 1, step 0). The
// outputs are already 0 in that tick, and no block steps again.
TEST_P(MachineSafetyEmergency, TheNextTickBringsEveryBlockToRest) {
  Reach(GetParam().state);
  if (HasFatalFailure()) return;
  std::map<const RtMotionBlock*, int32_t> speedBefore;
  for (RtMotionBlock* b : Blocks()) speedBefore[b] = b->pathSpeed;
  CommandRecord emergency = Operation(-3, 10.0);
  emergency.Send();
  ASSERT_EQ(emergency.Status(), 0);
  ticks_.TickN(1);
  for (RtMotionBlock* b : Blocks()) {
    const auto was = speedBefore.find(b);
    const int32_t p = was != speedBefore.end() ? was->second : 0;
    EXPECT_LE(b->pathSpeed, p <= 1 ? p : 0) << "level " << int{b->taskLevel};
    EXPECT_LE(std::abs(b->cycleStep), p / 2)
        << "level " << int{b->taskLevel} << ", path speed before " << p;
  }
  ticks_.TickN(1);
  for (RtMotionBlock* b : Blocks()) EXPECT_EQ(b->cycleStep, 0) << "level " << int{b->taskLevel};
}

INSTANTIATE_TEST_SUITE_P(
    FromEachState, MachineSafetyEmergency,
    ::testing::Values(EmergencyCase{"AtRest", State::kAtRest, false},
                      EmergencyCase{"Moving", State::kMoving, true},
                      EmergencyCase{"BlendedHandOver", State::kBlendedHandOver, true},
                      EmergencyCase{"Held", State::kHeld, false},
                      EmergencyCase{"HomingSearch", State::kHomingSearch, true},
                      EmergencyCase{"HomingRelease", State::kHomingRelease, true},
                      EmergencyCase{"ConditionMove", State::kConditionMove, true},
                      EmergencyCase{"QueuedConditionAtCorner", State::kQueuedConditionAtCorner,
                                    true},
                      EmergencyCase{"SpindleRamping", State::kSpindleRamping, false},
                      EmergencyCase{"MaskStopped", State::kMaskStopped, false}),
    [](const ::testing::TestParamInfo<EmergencyCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
