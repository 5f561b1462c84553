// Hold (-4), cycle start (-5) and resume (-6) on a machine brought up through -1 and -2: the
// hold level holds the axes, the return move goes to the recording motion intake, and a
// fixture block on the return handle ends the cycle start.
#include <gtest/gtest.h>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/levels/rt_system_commands.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/context_fixtures.h"
#include "driver/core/testing/recording_motion_intake.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::CommandRecord;
using core_testing::ContextFixtures;
using core_testing::RecordedFrame;
using core_testing::RecordingMotionIntake;
using core_testing::SystemCoreTest;

constexpr int16_t kHandleIdentifier = 5;
constexpr int16_t kHoldIdentifier = -129;
constexpr int16_t kReturnIdentifier = -131;
constexpr int16_t kResumeIdentifier = -130;
constexpr uint16_t kKindInterpolated = 0x4;
constexpr uint16_t kBlockOfTheDirectEntry = 0x4000;  // fourth flag word bit 14
constexpr int64_t kFarCount = 50'000'000'000;        // 5 x 10^10 counts

class SystemHold : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    BringUp();
  }
  void OpenHandle() {
    CommandRecord define(1, kHandleIdentifier, 94);
    define.Set<int16_t>(60, -1);
    define.Send();
    ASSERT_EQ(define.Status(), 0);
  }
  // -4 sent once, then ticked and polled until it ends; the ticks it took.
  int HoldToEnd(CommandRecord& hold) { return RunToEnd(hold, 50); }
  CommandRecord Resume(int16_t identifier = kResumeIdentifier) {
    CommandRecord r(-6, identifier, 12);
    r.Send();
    return r;
  }
  RtAxis* Axis(int i) { return i == 0 ? &X() : i == 1 ? &Y() : &Z(); }
};

TEST_F(SystemHold, AHoldWithNoHandleOpenAnswers1AndChangesNothing) {
  const uint16_t state = Config().systemState;
  CommandRecord hold = Operation(-4, 5.0, kHoldIdentifier);
  RunToEnd(hold, 2);
  EXPECT_EQ(hold.Status(), 1);
  EXPECT_EQ(hold.Pending(), 0);
  EXPECT_EQ(Config().systemState, state);
  EXPECT_EQ(Config().heldAxesMask, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(OnLevel(RtLevel::kHold, Axis(i))) << i;
}

TEST_F(SystemHold, TheLeadAxisEndsItsHoldThreeTicksAfterTheOthers) {
  OpenHandle();
  CommandRecord hold = Operation(-4, 5.0, kHoldIdentifier);
  hold.Send();
  ASSERT_EQ(hold.Status(), 0);
  ASSERT_EQ(hold.Pending(), 1);
  EXPECT_EQ(Config().systemState, kRtSystemStateHolding);
  EXPECT_EQ(Config().heldAxesMask, 0b111u);

  int yEnd = 0, zEnd = 0, xEnd = 0;
  for (int tick = 1; tick <= 10 && xEnd == 0; ++tick) {
    ticks_.TickN(1);
    if (yEnd == 0 && !OnLevel(RtLevel::kHold, &Y())) yEnd = tick;
    if (zEnd == 0 && !OnLevel(RtLevel::kHold, &Z())) zEnd = tick;
    if (xEnd == 0 && !OnLevel(RtLevel::kHold, &X())) xEnd = tick;
  }
  EXPECT_EQ(yEnd, 2);
  EXPECT_EQ(zEnd, 2);
  EXPECT_EQ(xEnd, 5) << "the lead axis";
  EXPECT_EQ(Config().heldAxesMask, 0u);
  EXPECT_NE(Config().flags1 & kRtHoldComplete, 0);
  EXPECT_EQ(TakeEvents() & 0x1000u, 0x1000u);
  hold.Send();
  EXPECT_EQ(hold.Pending(), 0);
  EXPECT_EQ(hold.Status(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_NE(Axis(i)->returnValid, 0) << i;
}

TEST_F(SystemHold, CycleStartReturnsEveryAxisToItsHoldPositionAndEndsOnTheReturnBlock) {
  RecordingMotionIntake intake;
  ContextFixtures fixtures(Core());
  OpenHandle();
  X().commandedPosition = kFarCount;  // at rest there; read when the hold completes
  CommandRecord hold = Operation(-4, 5.0, kHoldIdentifier);
  hold.Send();
  ASSERT_EQ(hold.Pending(), 1);

  CommandRecord early = Operation(-5, 5.0, kReturnIdentifier);
  RunToEnd(early, 0);
  EXPECT_EQ(early.Status(), 25) << "the hold has not completed";
  EXPECT_TRUE(intake.Frames().empty());

  RunToEnd(hold, 50);
  ASSERT_EQ(hold.Pending(), 0);
  ASSERT_EQ(hold.Status(), 0);
  EXPECT_EQ(X().returnPosition, kFarCount) << "kept as a count, not a float";

  CommandRecord cycleStart = Operation(-5, 5.0, kReturnIdentifier);
  cycleStart.Send();
  ASSERT_EQ(cycleStart.Status(), 0);
  ASSERT_EQ(cycleStart.Pending(), 1);
  EXPECT_EQ(Config().systemState, kRtSystemStateReturning);
  ASSERT_EQ(intake.Frames().size(), 1u);
  const RecordedFrame& frame = intake.Frames()[0];
  EXPECT_NE(frame.kind & kKindInterpolated, 0u);
  const double R = Config().resolution.countsPerUnit;
  ASSERT_EQ(frame.entries.size(), 3u);
  const char* names[] = {"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(frame.entries[i].axis, names[i]);
    EXPECT_DOUBLE_EQ(frame.entries[i].value,
                     (static_cast<double>(Axis(i)->returnPosition) - Axis(i)->offset) / R);
  }
  EXPECT_DOUBLE_EQ(frame.entries[0].value, 50000.0);
  RtMotionHandle* handle = RtFindMotionHandle(Core(), frame.handle);
  ASSERT_NE(handle, nullptr) << "the return move has a handle of its own";
  EXPECT_FLOAT_EQ(handle->speedOverride, 0.25f);
  cycleStart.Send();
  EXPECT_EQ(cycleStart.Pending(), 1) << "the return move has not ended";

  // The return block ends: its word gets -2, which ends the cycle start.
  RtMotionBlock* block = fixtures.Block(*handle);
  ASSERT_NE(block, nullptr);
  block->statusWord = frame.statusWord;
  block->flags[3] |= kBlockOfTheDirectEntry;
  fixtures.Finish(*block, 3);
  ticks_.TickN(1);
  ASSERT_NE(frame.statusWord, nullptr);
  EXPECT_EQ(*frame.statusWord, -2);
  cycleStart.Send();
  EXPECT_EQ(cycleStart.Pending(), 0);
  EXPECT_EQ(cycleStart.Status(), 0);
  EXPECT_NE(Config().flags1 & kRtReturnDone, 0);
  EXPECT_EQ(Config().flags1 & kRtHoldComplete, 0);

  CommandRecord resume = Resume();
  EXPECT_EQ(resume.Status(), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Axis(i)->returnValid, 0) << i;
  CommandRecord again = Resume();
  EXPECT_EQ(again.Status(), 25) << "no return move has ended since";
}

// A position-coupled gear with a triggered start (flags 0x4400) keeps what it had over the
// hold: resume notes the slave's commanded position in the gear and brings the master's kept
// coupled offset back into use. A gear with only one of the two flags keeps both as they are;
// every gear loses its hold mark.
TEST_F(SystemHold, ResumeTakesBackWhatAPositionCoupledGearKeptOverTheHold) {
  ContextFixtures fixtures(Core());
  constexpr uint16_t kHeldCoupling = 0x4400, kHoldMark = 0x2;
  RtGearRecord* coupled = fixtures.Gear(X(), Y());
  RtGearRecord* other = fixtures.Gear(Z(), Y());
  ASSERT_NE(coupled, nullptr);
  ASSERT_NE(other, nullptr);
  coupled->flagWord = kHeldCoupling | kHoldMark;
  other->flagWord = 0x4000 | kHoldMark;
  X().gear = coupled;
  Z().gear = other;
  Y().commandedPosition = 123456789;
  for (RtAxis* axis : {&X(), &Z()}) {
    axis->coupledOffset = 5.0f;
    axis->coupledOffsetCopy = 40.0f;
  }
  coupled->slaveCommandCopy = other->slaveCommandCopy = -1;
  Config().flags1 |= kRtReturnDone;

  CommandRecord resume = Resume();
  ASSERT_EQ(resume.Status(), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning);
  EXPECT_EQ(coupled->slaveCommandCopy, 123456789);
  EXPECT_FLOAT_EQ(X().coupledOffset, 40.0f);
  EXPECT_FLOAT_EQ(X().coupledOffsetCopy, 0.0f);
  EXPECT_EQ(other->slaveCommandCopy, -1);
  EXPECT_FLOAT_EQ(Z().coupledOffset, 5.0f);
  EXPECT_FLOAT_EQ(Z().coupledOffsetCopy, 40.0f);
  EXPECT_EQ(coupled->flagWord, kHeldCoupling);
  EXPECT_EQ(other->flagWord, 0x4000);
  X().gear = Z().gear = nullptr;
}

}  // namespace
