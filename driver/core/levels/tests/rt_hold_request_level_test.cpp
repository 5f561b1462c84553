// Level 17 through codes 29 and 30 as the server sends them, on type-0 X, Y and Z: a hold
// from a second slot detaches the handle's axes with their set-points saved, the resume
// brings a moved axis back by the planner's steps before the block goes on; mode 1 stops the
// remaining blocks; a mask stop waits for the path speed and its release restarts what it
// stopped.
#include "driver/core/levels/rt_hold_request_level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/hold_request_fixture.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;
using core_testing::kCount;
using core_testing::kMover;
using core_testing::kOther;
using core_testing::kTravel;
using HoldRequests = core_testing::HoldRequestFixture;

// With spindle S1 (analog output 1) brought to 1000 rpm through the mover's slot.
class SpindleHoldRequests : public HoldRequests {
 protected:
  // S1 at its speed; false when it did not get there.
  bool SpindleAtSpeed() {
    CommandRecord define = core_testing::SpindleRecord(core_testing::SpindleValues{});
    define.Send();
    if (define.Status() != 0) return false;
    CommandRecord speed = SpeedOfS1(1000);
    RunToEnd(speed, 5000);
    return speed.Pending() == 0 && speed.Status() == 0 && S1().currentSpeed > 0.0f;
  }
  static CommandRecord SpeedOfS1(double rpm) {
    CommandRecord speed(24, kMover, kRtSpindleCommandBytes);
    speed.Name(12, "S1").Set<double>(20, rpm);
    return speed;
  }
  RtSpindle& S1() { return core_testing::SpindleNamed(Core(), "S1"); }

  core_testing::FakeAnalogPoints analog_{{12}, 0};
};

// S1 on analog output 1 in machine group 1, S2 on output 2 in the group given.
void DefineSpindles(uint16_t groupOfS2) {
  for (const char* name : {"S1", "S2"}) {
    core_testing::SpindleValues v;
    v.name = name;
    v.analogOutput = name[1] == '1' ? 1 : 2;
    v.machineGroup = name[1] == '1' ? 1 : groupOfS2;
    CommandRecord define = core_testing::SpindleRecord(v);
    define.Send();
    ASSERT_EQ(define.Status(), 0) << "-17 " << name;
  }
}

TEST_F(HoldRequests, AHeldHandleResumesOnlyOnceTheMovedAxisIsBack) {
  // Long enough that the hold comes before the braking point (past it, the block runs to
  // its end and the hold takes effect there).
  constexpr int64_t kLong = 20000;
  MoveXy(kLong, kLong);
  TickUntil([&] { return X().commandedPosition - x0_ > 800; }, 500);
  ASSERT_GT(X().commandedPosition - x0_, 800);
  ASSERT_LT(X().commandedPosition - x0_, kLong - 800) << "still moving";
  RtMotionBlock* block = HandleOf(kMover)->firstBlock;
  ASSERT_NE(block, nullptr);

  // Mode 2 (option 1) with a hold memory, from another slot.
  CommandRecord hold = Attach(0x1 | 0x80, kMover);
  int64_t lastX = X().commandedPosition, lastStep = std::abs(block->cycleStep);
  hold.Send();
  ASSERT_EQ(hold.Status(), 0);
  ASSERT_EQ(hold.Pending(), 1);

  for (int i = 0; i < 500 && hold.Pending() != 0; ++i) {
    ticks_.TickN(1);
    const int64_t step = std::abs(block->cycleStep);
    EXPECT_LE(step, lastStep + 1) << "the path step never grows after the request";
    EXPECT_GE(X().commandedPosition, lastX) << "no reversal";
    lastStep = step;
    lastX = X().commandedPosition;
    hold.Send();
  }
  ASSERT_EQ(hold.Pending(), 0);
  EXPECT_EQ(hold.Status(), 0);
  const RtAxisHandleSlot& mover = *Slot(kMover);
  EXPECT_EQ(mover.kindFlags & (kRtHoldWordSaved | kRtHoldWordDetached),
            kRtHoldWordSaved | kRtHoldWordDetached);
  EXPECT_NE(mover.kindFlags & kRtHoldWordActive, 0) << "the hold memory stays attached";
  EXPECT_EQ(mover.handleFlags & kRtHandleAttached, 0) << "the attachment ended";
  EXPECT_EQ(X().owningHandle, nullptr) << "detached";
  EXPECT_EQ(Y().owningHandle, nullptr);
  const int64_t heldX = SetPoint(X()), heldY = SetPoint(Y());
  EXPECT_LT(heldX - x0_, kLong);
  EXPECT_NE(TakeEvents() & kRtEventHoldRequestEnded, 0u);
  ticks_.TickN(20);
  EXPECT_EQ(SetPoint(X()), heldX) << "nothing moves while held";
  EXPECT_EQ(SetPoint(Y()), heldY);

  // Another slot takes X 5000 counts away and lets it go.
  CommandRecord away =
      core_testing::MotionRecord(5, kOther, 6000, {{"X", (heldX + 5000) * kCount}});
  away.Send();
  ASSERT_EQ(away.Status(), 0);
  TickUntil([&] { return SetPoint(X()) == heldX + 5000; }, 2000);
  ASSERT_EQ(SetPoint(X()), heldX + 5000);
  CommandRecord end(12, kOther, 20);
  RunToEnd(end, 2000);
  ASSERT_EQ(end.Pending(), 0);

  // Mode 3 (option 2): X comes back first, never past its saved set-point, then the block ends.
  TakeEvents();
  CommandRecord resume = Attach(0x2, kMover);
  resume.Send();
  ASSERT_EQ(resume.Status(), 0);
  bool backBeforeY = true;
  uint32_t events = 0;
  for (int i = 0; i < 3000 && resume.Pending() != 0; ++i) {
    ticks_.TickN(1);
    events |= TakeEvents();
    EXPECT_GE(SetPoint(X()), heldX) << "never crosses its saved set-point";
    if (SetPoint(Y()) != heldY && SetPoint(X()) != heldX) backBeforeY = false;
    resume.Send();
  }
  ASSERT_EQ(resume.Pending(), 0);
  EXPECT_EQ(resume.Status(), 0);
  EXPECT_TRUE(backBeforeY) << "the block went on before X was back";
  EXPECT_NE(events & kRtHoldResumedEvent, 0u);
  EXPECT_EQ(Slot(kMover)->kindFlags, 0) << "hold word and kind cleared";
  EXPECT_EQ(Slot(kMover)->holdMemory, nullptr) << "the hold memory is freed";
  EXPECT_EQ(X().owningHandle, HandleOf(kMover)) << "re-attached";
  TickUntil([&] { return SetPoint(Y()) == y0_ + kLong && SetPoint(X()) == x0_ + kLong; }, 3000);
  EXPECT_EQ(SetPoint(X()), x0_ + kLong) << "the block ends exactly at its target";
  EXPECT_EQ(SetPoint(Y()), y0_ + kLong);
}

// A hold (mode 2) while the resume of the same handle still brings X back switches that
// running request to the hold at once: the new command answers 0 without a request of its
// own, X stops short of its saved set-point and stays, and the switched request ends as a
// hold (its command answers 0, the hold word shows the axes saved and detached). A second
// hold while one runs is refused as before (64). A later resume finishes the block at its
// target.
TEST_F(HoldRequests, AHoldDuringTheReturnSwitchesTheRunningResume) {
  constexpr int16_t kThird = 10;
  MoveXy(20000, 20000);
  TickUntil([&] { return X().commandedPosition - x0_ > 800; }, 500);
  CommandRecord hold = Attach(0x1 | 0x80, kMover);
  RunToEnd(hold, 1000);
  ASSERT_EQ(hold.Pending(), 0);
  ASSERT_EQ(hold.Status(), 0);
  const int64_t heldX = SetPoint(X());
  CommandRecord away =
      core_testing::MotionRecord(5, kOther, 6000, {{"X", (heldX + 5000) * kCount}});
  away.Send();
  ASSERT_EQ(away.Status(), 0);
  TickUntil([&] { return SetPoint(X()) == heldX + 5000; }, 2000);
  CommandRecord end(12, kOther, 20);
  RunToEnd(end, 2000);
  ASSERT_EQ(SetPoint(X()), heldX + 5000);

  CommandRecord resume = Attach(0x2, kMover);
  resume.Send();
  ASSERT_EQ(resume.Status(), 0);
  for (int i = 0; i < 2000 && SetPoint(X()) > heldX + 3000; ++i) {
    ticks_.TickN(1);
    resume.Send();
  }
  ASSERT_EQ(resume.Pending(), 1) << "still returning";
  ASSERT_GT(SetPoint(X()), heldX + 1000);
  const uint16_t requestsBefore = FreeRequests();

  CommandRecord again = Attach(0x1, kMover, kThird);
  again.Send();
  EXPECT_EQ(again.Pending(), 0) << "switched at once";
  EXPECT_EQ(again.Status(), 0);
  EXPECT_EQ(FreeRequests(), requestsBefore) << "no request of its own";
  EXPECT_EQ(Slot(kMover)->kindFlags & kRtAttachmentKindMask, 2);

  // X brakes by its deceleration (20 counts per cycle squared here), it does not stop dead.
  int64_t lastX = SetPoint(X()), lastStep = X().position->step;
  ASSERT_LT(lastStep, -40) << "X returns at speed";
  for (int i = 0; i < 1000 && (resume.Pending() != 0 || lastStep != 0); ++i) {
    ticks_.TickN(1);
    const int64_t step = SetPoint(X()) - lastX;
    EXPECT_LE(step, 0) << "no reversal";
    EXPECT_LE(std::abs(step - lastStep), 22) << "cycle " << i;
    lastStep = step;
    lastX = SetPoint(X());
    if (resume.Pending() != 0) resume.Send();
  }
  ASSERT_EQ(resume.Pending(), 0);
  EXPECT_EQ(resume.Status(), 0);
  const int64_t stoppedX = SetPoint(X());
  EXPECT_GT(stoppedX, heldX) << "stopped short of its saved set-point";
  EXPECT_EQ(Slot(kMover)->kindFlags & kRtHoldWordDetached, kRtHoldWordDetached);
  ticks_.TickN(20);
  EXPECT_EQ(SetPoint(X()), stoppedX) << "held";

  // The next resume takes X back to where the block stood before it goes on.
  const int64_t heldY = SetPoint(Y());
  CommandRecord last = Attach(0x2, kMover);
  last.Send();
  ASSERT_EQ(last.Status(), 0);
  bool backBeforeY = true;
  for (int i = 0; i < 3000 && last.Pending() != 0; ++i) {
    ticks_.TickN(1);
    EXPECT_GE(SetPoint(X()), heldX) << "never crosses its saved set-point";
    if (SetPoint(Y()) != heldY && SetPoint(X()) != heldX) backBeforeY = false;
    last.Send();
  }
  ASSERT_EQ(last.Pending(), 0);
  EXPECT_EQ(last.Status(), 0);
  EXPECT_TRUE(backBeforeY) << "the block went on before X was back";
  TickUntil([&] { return SetPoint(Y()) == y0_ + 20000 && SetPoint(X()) == x0_ + 20000; }, 3000);
  EXPECT_EQ(SetPoint(X()), x0_ + 20000);
  EXPECT_EQ(SetPoint(Y()), y0_ + 20000);
}

// A hold while a hold runs is no switch: the target is attached (64).
TEST_F(HoldRequests, ASecondHoldWhileOneRunsIsRefused) {
  MoveXy(20000, 20000);
  TickUntil([&] { return X().commandedPosition - x0_ > 800; }, 500);
  CommandRecord hold = Attach(0x1 | 0x80, kMover);
  hold.Send();
  ASSERT_EQ(hold.Status(), 0);
  ASSERT_EQ(hold.Pending(), 1);
  CommandRecord again = Attach(0x1, kMover, 10);
  again.Send();
  EXPECT_EQ(again.Pending(), 0);
  EXPECT_EQ(again.Status(), 64);
  RunToEnd(hold, 1000);
  EXPECT_EQ(hold.Pending(), 0);
  EXPECT_EQ(hold.Status(), 0);
}

// Modes 1 and 2 during a move at path speed v0: neither the path step nor an axis's step
// grows after the request (an axis's share may round up by one count), and the block stands
// within v0^2 / (2 d) + 2 v0 of path.
class HoldBraking : public core_testing::HoldRequestFixture,
                    public ::testing::WithParamInterface<uint16_t> {};

TEST_P(HoldBraking, TheBlockStandsWithinItsBrakingDistance) {
  MoveXy(20000, 20000);
  TickUntil([&] { return X().commandedPosition - x0_ > 1500; }, 500);
  RtMotionBlock* block = X().interpolationBlock;
  ASSERT_NE(block, nullptr);
  const double v0 = block->pathSpeed, d = block->pathDeceleration;
  ASSERT_GT(v0, 10);
  int64_t lastX = SetPoint(X()), lastY = SetPoint(Y());
  int64_t stepX = 1 << 30, stepY = 1 << 30;
  int32_t pathStep = block->cycleStep;
  double path = 0;
  CommandRecord hold = Attach(GetParam(), kMover);
  hold.Send();
  ASSERT_EQ(hold.Status(), 0);
  for (int i = 0; i < 500 && (i < 5 || block->cycleStep != 0); ++i) {
    ticks_.TickN(1);
    const int64_t dx = std::abs(SetPoint(X()) - lastX), dy = std::abs(SetPoint(Y()) - lastY);
    EXPECT_LE(block->cycleStep, pathStep) << "the path step grew in cycle " << i;
    if (i > 0) {
      EXPECT_LE(dx, stepX + 1) << "X's step grew in cycle " << i;
      EXPECT_LE(dy, stepY + 1) << "Y's step grew in cycle " << i;
    }
    pathStep = block->cycleStep;
    stepX = dx;
    stepY = dy;
    path += block->cycleStep;
    lastX = SetPoint(X());
    lastY = SetPoint(Y());
  }
  EXPECT_EQ(block->cycleStep, 0);
  EXPECT_LE(path, v0 * v0 / (2 * d) + 2 * v0);
  RunToEnd(hold, 1000);
  EXPECT_EQ(hold.Pending(), 0);
  ticks_.TickN(20);
  EXPECT_EQ(SetPoint(X()), lastX) << "nothing moves after it stood";
}

INSTANTIATE_TEST_SUITE_P(ModesOneAndTwo, HoldBraking,
                         ::testing::Values(uint16_t{0x0}, uint16_t{0x1}));

// Mode 4 holds after the block: nothing slows it, the hold takes effect at its end, and a
// mode 3 lets the handle finish.
TEST_F(HoldRequests, ModeFourTakesEffectWhenItsBlockEnds) {
  MoveXy(kTravel, 0);
  TickUntil([&] { return X().commandedPosition - x0_ > 300; }, 500);
  CommandRecord hold = Attach(0x3 | 0x80, kMover);
  RunToEnd(hold, 3000);
  ASSERT_EQ(hold.Pending(), 0);
  EXPECT_EQ(hold.Status(), 0);
  EXPECT_EQ(SetPoint(X()), x0_ + kTravel) << "the block ran to its end";
  EXPECT_EQ(Slot(kMover)->kindFlags & (kRtHoldWordSaved | kRtHoldWordDetached),
            kRtHoldWordSaved | kRtHoldWordDetached);
  ASSERT_NE(HandleOf(kMover), nullptr);
  EXPECT_NE(HandleOf(kMover)->firstBlock, nullptr) << "held at its end, not completed";
  CommandRecord resume = Attach(0x2, kMover);
  RunToEnd(resume, 3000);
  ASSERT_EQ(resume.Pending(), 0);
  EXPECT_EQ(resume.Status(), 0);
  TickUntil([&] { return HandleOf(kMover) == nullptr || HandleOf(kMover)->firstBlock == nullptr; },
            3000);
  EXPECT_TRUE(HandleOf(kMover) == nullptr || HandleOf(kMover)->firstBlock == nullptr)
      << "the block completed";
  EXPECT_EQ(SetPoint(X()), x0_ + kTravel);
}

// An emergency from the held and from the mask-stopped state: after the next tick every axis
// has output 0 and stands, and nothing moves afterwards, a resume included.
class HoldEmergency : public core_testing::HoldRequestFixture,
                      public ::testing::WithParamInterface<bool> {};

TEST_P(HoldEmergency, EveryAxisHasOutputZeroAfterTheNextTickAndStaysPut) {
  const bool maskStop = GetParam();
  MoveXy(20000, 20000);
  TickUntil([&] { return X().commandedPosition - x0_ > 1500; }, 500);
  CommandRecord hold = maskStop ? Groups(1, 0x1) : Attach(0x1 | 0x80, kMover);
  RunToEnd(hold, 3000);
  ASSERT_EQ(hold.Pending(), 0);
  ASSERT_EQ(hold.Status(), 0);
  CommandRecord emergency = Operation(-3, 10.0);
  emergency.Send();
  ASSERT_EQ(emergency.Status(), 0);
  ticks_.TickN(1);
  for (RtAxis* a : {&X(), &Y(), &Z()}) {
    EXPECT_EQ(a->position->simulatedCommand, 0);
    EXPECT_EQ(a->stateFlags & kRtStateServoOn, 0);
  }
  const int64_t x = SetPoint(X()), y = SetPoint(Y());
  CommandRecord resume = maskStop ? Groups(2, 0x1) : Attach(0x2, kMover);
  RunToEnd(resume, 200);
  ticks_.TickN(50);
  EXPECT_EQ(SetPoint(X()), x) << "nothing moves until the next servo-on";
  EXPECT_EQ(SetPoint(Y()), y);
}

INSTANTIATE_TEST_SUITE_P(HeldAndMaskStopped, HoldEmergency, ::testing::Bool());

// A hold without a hold memory (mode 2) brings a line to rest; then, on the standing line,
// mode 5 is done at once and leaves the line held, so a mode 3 lets it finish at its
// target, while mode 1 stops its blocks and there is nothing left to resume.
struct StandingCase {
  const char* name;
  uint16_t option;
  bool lineKept;
};

class HoldOnAStandingLine : public core_testing::HoldRequestFixture,
                            public ::testing::WithParamInterface<StandingCase> {};

TEST_P(HoldOnAStandingLine, OnlyModeOneEndsIt) {
  constexpr int64_t kLong = 20000;
  MoveXy(kLong, kLong);
  TickUntil([&] { return X().commandedPosition - x0_ > 1500; }, 500);
  RtMotionBlock* block = HandleOf(kMover)->firstBlock;
  ASSERT_NE(block, nullptr);
  CommandRecord hold = Attach(0x1, kMover);
  RunToEnd(hold, 2000);
  ASSERT_EQ(hold.Pending(), 0);
  ASSERT_EQ(hold.Status(), 0);
  ASSERT_EQ(HandleOf(kMover)->firstBlock, block);
  ASSERT_EQ(block->cycleStep, 0) << "the line stands";
  const int64_t heldX = SetPoint(X()), heldY = SetPoint(Y());
  ASSERT_LT(heldX - x0_, kLong);

  CommandRecord request = Attach(GetParam().option, kMover);
  RunToEnd(request, 2000);
  ASSERT_EQ(request.Pending(), 0);
  EXPECT_EQ(request.Status(), 0);
  ticks_.TickN(20);
  EXPECT_EQ(SetPoint(X()), heldX) << "nothing moves before a resume";
  EXPECT_EQ(SetPoint(Y()), heldY);
  const RtMotionHandle* h = HandleOf(kMover);
  const bool queued = h != nullptr && h->firstBlock == block;
  EXPECT_EQ(queued, GetParam().lineKept) << "the line's block is still queued";

  CommandRecord resume = Attach(0x2, kMover);
  RunToEnd(resume, 2000);
  ASSERT_EQ(resume.Pending(), 0);
  EXPECT_EQ(resume.Status(), 0);
  TickUntil([&] { return SetPoint(X()) == x0_ + kLong && SetPoint(Y()) == y0_ + kLong; }, 3000);
  if (GetParam().lineKept) {
    EXPECT_EQ(SetPoint(X()), x0_ + kLong) << "the line ends exactly at its target";
    EXPECT_EQ(SetPoint(Y()), y0_ + kLong);
  } else {
    EXPECT_EQ(SetPoint(X()), heldX) << "nothing left to resume";
    EXPECT_EQ(SetPoint(Y()), heldY);
  }
}

INSTANTIATE_TEST_SUITE_P(AfterModeTwo, HoldOnAStandingLine,
                         ::testing::Values(StandingCase{"Mode5", 0x4, true},
                                           StandingCase{"Mode1", 0x0, false}),
                         [](const ::testing::TestParamInfo<StandingCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(HoldRequests, ModeOneStopsTheRemainingBlocks) {
  MoveXy(kTravel, 0);
  CommandRecord second =
      core_testing::MotionRecord(5, kMover, 6000, {{"Y", (y0_ + kTravel) * kCount}});
  second.Send();
  ASSERT_EQ(second.Status(), 0);
  TickUntil([&] { return X().commandedPosition - x0_ > 500; }, 500);
  CommandRecord stop = Attach(0x0, kMover);
  RunToEnd(stop, 1000);
  ASSERT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  TickUntil([&] { return HandleOf(kMover) == nullptr || HandleOf(kMover)->firstBlock == nullptr; },
            3000);
  ticks_.TickN(10);
  EXPECT_LT(SetPoint(X()) - x0_, kTravel) << "the first block stopped short";
  EXPECT_EQ(SetPoint(Y()), y0_) << "the second block never ran";
}

TEST_F(HoldRequests, AMaskStopWaitsForThePathSpeedAndTheReleaseLetsTheBlockGoOn) {
  MoveXy(20 * kTravel, 0);
  TickUntil([&] { return X().commandedPosition - x0_ > 1000; }, 500);
  RtMotionBlock* block = X().interpolationBlock;
  ASSERT_NE(block, nullptr);
  ASSERT_GT(block->pathSpeed, 1);
  CommandRecord stop = Groups(1, 0x1);  // group 1: X and Y
  stop.Send();
  ASSERT_EQ(stop.Status(), 0);
  EXPECT_EQ(Core().config->guardedStops, 1);
  int pendingWhileFast = 0;
  for (int i = 0; i < 2000 && stop.Pending() != 0; ++i) {
    ticks_.TickN(1);
    if (block->pathSpeed > 1) ++pendingWhileFast;
    stop.Send();
    if (stop.Pending() == 0) {
      EXPECT_LE(std::abs(block->pathSpeed), 1) << "ended only at path speed 1 or less";
    }
  }
  ASSERT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_EQ(Core().config->guardedStops, 0) << "counted down at its end";
  EXPECT_GT(pendingWhileFast, 0) << "the request waited while the block still moved";
  EXPECT_NE(X().groupFlags & kRtGroupMaskStopped, 0);
  EXPECT_EQ(Z().groupFlags & kRtGroupMaskStopped, 0) << "Z is in group 2";
  const int64_t stoppedAt = SetPoint(X());
  ticks_.TickN(20);
  EXPECT_LE(SetPoint(X()) - stoppedAt, 20) << "at most the path speed of 1 it ended at";

  CommandRecord again = Groups(1, 0x1);
  again.Send();
  EXPECT_EQ(again.Status(), 65) << "nothing left to stop";

  CommandRecord release = Groups(2, 0x1);
  RunToEnd(release, 1000);
  ASSERT_EQ(release.Pending(), 0);
  EXPECT_EQ(release.Status(), 0);
  EXPECT_EQ(X().groupFlags & kRtGroupMaskStopped, 0);
  const int64_t releasedAt = SetPoint(X());
  ticks_.TickN(50);
  EXPECT_GT(SetPoint(X()) - releasedAt, 100) << "the block goes on";
}

TEST_F(HoldRequests, AReleaseRestartsAStoppedSpindleAndSkipsOneWithoutTarget) {
  core_testing::FakeAnalogPoints analog({12, 12}, 0);
  DefineSpindles(1);
  RtSpindle& idle = core_testing::SpindleNamed(Core(), "S1");
  RtSpindle& turning = core_testing::SpindleNamed(Core(), "S2");
  CommandRecord speed(24, kOther, kRtSpindleCommandBytes);
  speed.Name(12, "S2").Set<double>(20, 1000);
  RunToEnd(speed, 5000);
  ASSERT_EQ(speed.Pending(), 0);
  ASSERT_EQ(speed.Status(), 0);
  const float running = turning.currentSpeed;
  ASSERT_GT(running, 0.0f);

  CommandRecord stop = Groups(1, 0x1);
  RunToEnd(stop, 5000);
  ASSERT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_EQ(turning.currentSpeed, 0.0f) << "the stop waits until the spindle stands";
  EXPECT_NE(turning.stateFlags & kRtSpindleHeldByRequest, 0);
  EXPECT_NE(idle.stateFlags & kRtSpindleHeldByRequest, 0);

  CommandRecord release = Groups(2, 0x1);
  release.Send();
  ASSERT_EQ(release.Status(), 0);
  bool idleRamped = false;
  for (int i = 0; i < 5000 && release.Pending() != 0; ++i) {
    ticks_.TickN(1);
    idleRamped = idleRamped || OnLevel(RtLevel::kSpindle, &idle);
    release.Send();
  }
  ASSERT_EQ(release.Pending(), 0);
  EXPECT_EQ(release.Status(), 0);
  EXPECT_FLOAT_EQ(turning.currentSpeed, running) << "back at its speed";
  EXPECT_EQ(turning.stateFlags & kRtSpindleHeldByRequest, 0);
  EXPECT_FALSE(idleRamped) << "a spindle with target 0 is skipped";
  EXPECT_EQ(idle.stateFlags & (kRtSpindleHeldByRequest | kRtSpindleStartedByRequest), 0);
}

// A release tests each spindle on its own state: a busy spindle (restarting) before one that
// turns at its speed starts no ramp of the second, which is not busy and stays out of level 15.
TEST_F(HoldRequests, AReleaseRampsOnlyTheSpindlesThatAreBusy) {
  core_testing::FakeAnalogPoints analog({12, 12}, 0);
  DefineSpindles(2);
  for (const char* name : {"S1", "S2"}) {
    CommandRecord speed(24, kOther, kRtSpindleCommandBytes);
    speed.Name(12, name).Set<double>(20, 1000);
    RunToEnd(speed, 5000);
    ASSERT_EQ(speed.Pending(), 0);
    ASSERT_EQ(speed.Status(), 0);
  }
  RtSpindle& busy = core_testing::SpindleNamed(Core(), "S1");
  RtSpindle& steady = core_testing::SpindleNamed(Core(), "S2");
  const float running = busy.currentSpeed;
  ASSERT_GT(running, 0.0f);
  ASSERT_GT(steady.currentSpeed, 0.0f);

  CommandRecord stop = Groups(1, 0x1);
  RunToEnd(stop, 5000);
  ASSERT_EQ(stop.Pending(), 0);
  ASSERT_EQ(busy.currentSpeed, 0.0f);
  ASSERT_GT(steady.currentSpeed, 0.0f) << "S2 is in group 2";
  ticks_.TickN(3);
  ASSERT_FALSE(OnLevel(RtLevel::kSpindle, &steady));

  CommandRecord release = Groups(2, 0x3);
  release.Send();
  ASSERT_EQ(release.Status(), 0);
  bool steadyRamped = false;
  int busyPasses = 0;
  for (int i = 0; i < 5000 && release.Pending() != 0; ++i) {
    ticks_.TickN(1);
    if (busy.currentSpeed != running) ++busyPasses;
    steadyRamped = steadyRamped || OnLevel(RtLevel::kSpindle, &steady) ||
                   (steady.stateFlags & kRtSpindleStartedByRequest) != 0;
    release.Send();
  }
  ASSERT_EQ(release.Pending(), 0);
  EXPECT_EQ(release.Status(), 0);
  EXPECT_GT(busyPasses, 1) << "S1 kept the release busy for a while";
  EXPECT_FLOAT_EQ(busy.currentSpeed, running) << "S1 back at its speed";
  EXPECT_FALSE(steadyRamped) << "S2 was never busy";
}

// A hold that acts on the slot's spindle (option bit 0x20) ramps it to 0 and its resume
// ramps it back to the speed it was given.
TEST_F(SpindleHoldRequests, AHoldOfTheSpindleRampsItDownAndTheResumeBackUp) {
  ASSERT_TRUE(SpindleAtSpeed());
  RtSpindle& s = S1();
  const float running = s.currentSpeed;

  CommandRecord hold = Attach(0x1 | 0x20, kMover);
  RunToEnd(hold, 5000);
  ASSERT_EQ(hold.Pending(), 0);
  EXPECT_EQ(hold.Status(), 0);
  EXPECT_EQ(s.currentSpeed, 0.0f) << "the hold ends once the spindle stands";
  EXPECT_EQ(s.commandedSpeed, 0.0f);

  CommandRecord resume = Attach(0x2 | 0x20, kMover);
  RunToEnd(resume, 5000);
  ASSERT_EQ(resume.Pending(), 0);
  EXPECT_EQ(resume.Status(), 0);
  EXPECT_FLOAT_EQ(s.currentSpeed, running) << "back at its speed";
  ticks_.TickN(3);
  EXPECT_EQ(Core().state->levels[LevelSlot(RtLevel::kHoldRequest)]->count, 0)
      << "both requests left level 17";
}

// A kill (option 16) of a moving handle whose spindle turns at its speed while a second request
// for the same speed is still running (the spindle back on level 15): the spindle ramps down to
// rest, its output to 0, and the kill ends. Its target speed went to 0 before the handle part
// had ended while its commanded speed still ran: level 15 once took that for a stop that had
// ended, switched the spindle off at speed and left it turning, the kill waiting for good.
TEST_F(SpindleHoldRequests, AKillRampsDownASpindleWhoseSecondSpeedRequestStillRuns) {
  ASSERT_TRUE(SpindleAtSpeed());
  RtSpindle& s = S1();
  MoveXy(kTravel, 0);  // the handle moves: the kill's handle part takes cycles
  TickUntil([&] { return X().commandedPosition - x0_ > 100; }, 500);
  ASSERT_GT(X().commandedPosition - x0_, 100) << "X never moved";
  CommandRecord again = SpeedOfS1(1000);
  again.Send();
  ASSERT_EQ(again.Status(), 0);

  CommandRecord kill = Attach(0x10, kMover);
  RunToEnd(kill, 5000);
  EXPECT_EQ(kill.Pending(), 0) << "the kill never ended";
  EXPECT_EQ(s.currentSpeed, 0.0f) << "the spindle turns on";
  ASSERT_FALSE(analog_.Writes().empty());
  EXPECT_EQ(analog_.Writes().back().value, 0) << "its output stays at speed";
}

// The server's kill of a channel (option 16) while the handle's path mode queues five blocks and
// its end (code 4) waits for them: every block goes, queued or not, the end is answered and the
// axes stand short of the first block's target.
TEST_F(HoldRequests, AKillOfFiveQueuedPathBlocksEmptiesTheQueueAndAnswersTheEnd) {
  CommandRecord path(1, kMover, 94);
  path.Set<int16_t>(60, 5).Set<double>(62, -1.0).Set<double>(70, -1.0).Set<double>(78, 64.0);
  path.Send();
  ASSERT_EQ(path.Status(), 0);
  for (int i = 1; i <= 5; ++i) {
    CommandRecord line = core_testing::MotionRecord(
        6, kMover, 6000,
        {{"X", (x0_ + i * kTravel) * kCount}, {"Y", (y0_ + (i % 2) * kTravel) * kCount}});
    line.Send();
    ASSERT_EQ(line.Status(), 0) << i;
  }
  CommandRecord end(4, kMover, 12);
  end.Send();
  ASSERT_NE(end.Pending(), 0) << "the end waits for the queue";
  TickUntil([&] { return X().commandedPosition - x0_ > 500; }, 500);
  ASSERT_GT(X().commandedPosition - x0_, 500) << "the first block never moved";
  CommandRecord kill = Attach(0x10, kMover);
  RunToEnd(kill, 1000);
  ASSERT_EQ(kill.Pending(), 0);
  EXPECT_EQ(kill.Status(), 0);
  RunToEnd(end, 3000);
  EXPECT_EQ(end.Pending(), 0) << "the end still waits for blocks the kill left";
  const RtMotionHandle* handle = HandleOf(kMover);
  EXPECT_TRUE(handle == nullptr || handle->firstBlock == nullptr) << "blocks stay queued";
  const int64_t x = SetPoint(X());
  ticks_.TickN(200);
  EXPECT_EQ(SetPoint(X()), x) << "X moves on after the kill";
  EXPECT_LT(x - x0_, kTravel) << "the first block ran to its end";
}

}  // namespace

// A hold with a memory (option 0x81, the server's 145) that comes so near the block's end that
// the ramp cannot stop it short: the block reaches its end under the hold and is marked there.
// The hold ends all the same (the handle's spindle ramped down) and its resume finishes the
// block. The marked block skipped the pass that rests its step at its end, and the request
// once took the step it kept for motion: the handle part never ended, the spindle waited on it
// and the hold stayed pending until its time ran out.
TEST_F(SpindleHoldRequests, AHoldThatMeetsTheBlocksEndEndsThereWithTheSpindle) {
  ASSERT_TRUE(SpindleAtSpeed());
  RtSpindle& s = S1();
  MoveXy(kTravel, 0);
  TickUntil([&] { return X().commandedPosition - x0_ > kTravel - 40; }, 2000);
  ASSERT_GT(X().commandedPosition - x0_, kTravel - 40);
  RtMotionBlock* block = HandleOf(kMover)->firstBlock;
  ASSERT_NE(block, nullptr) << "the block ended before the hold";
  ASSERT_NE(block->cycleStep, 0) << "still moving";

  CommandRecord hold = Attach(0x1 | 0x10 | 0x80, kMover);
  RunToEnd(hold, 3000);
  ASSERT_EQ(hold.Pending(), 0) << "the hold never ended";
  EXPECT_EQ(hold.Status(), 0);
  EXPECT_EQ(s.currentSpeed, 0.0f) << "the spindle stands";
  EXPECT_EQ(SetPoint(X()), x0_ + kTravel) << "held at the block's end";

  CommandRecord resume = Attach(0x2 | 0x10, kMover);
  RunToEnd(resume, 3000);
  ASSERT_EQ(resume.Pending(), 0) << "the resume never ended";
  EXPECT_EQ(resume.Status(), 0);
  const auto ended = [&] {
    const RtMotionHandle* h = HandleOf(kMover);
    return h == nullptr || h->firstBlock == nullptr;
  };
  TickUntil(ended, 2000);
  EXPECT_TRUE(ended()) << "the block never ended";
  EXPECT_EQ(SetPoint(X()), x0_ + kTravel);
}
