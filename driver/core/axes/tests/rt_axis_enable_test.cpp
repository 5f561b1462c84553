// The enable, brake, drive-reset and phasing sequences of an axis, each called the way the
// servo level calls it once per cycle, on a core of the tick harness. The axis's points are
// bits of bytes the test owns, so the test sees exactly what was switched.
#include "driver/core/axes/rt_axis_enable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_wire.h"
#include "driver/core/points/rt_points.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/system_operations.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::AxisValues;

// Good for bits 0 to 15. A higher bit would be cut off to 0 by the cast, which is why the 32-bit
// mode words are set with a plain 1u shift below.
constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }
constexpr int32_t kSentinel = 12345;  // an output value no sequence writes

// Output bits (outputs_ byte) and the drive-ready input bit (inputs_ byte).
constexpr uint8_t kServoBit = 0x01, kBrakeBit = 0x02, kPhaseBit = 0x04, kReadyBit = 0x01;

// Declares one axis, binds it and then leaves the tick alone. From there on each call of a
// sequence stands for one cycle, and the test plays the rest of the machine by changing the input
// byte, the counters and the flags between calls.
class AxisEnable : public core_testing::AxisCoreTest {
 protected:
  void SetUp() override {
    AxisCoreTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the core is used.
    if (HasFatalFailure()) return;
    axis_ = &DeclareAxis(AxisValues{});
    ASSERT_EQ(core_testing::RunSystemOperation(-1, core_testing::kStartIdentifier,
                                               [&] { ticks_.TickN(1); }),
              "");  // binds
    // P() dereferences this pointer without a check, and it is the start operation above that sets
    // it.
    ASSERT_NE(axis_->position, nullptr);
    {
      // The switches are replaced under the same mutex the tick holds while it uses them.
      wdm::SpinLockGuard lock(CoreRequestLock);
      const uint32_t out = RtBitByteTarget(&outputs_), in = RtBitByteTarget(&inputs_);
      ASSERT_NE(out, 0u);
      axis_->servoSwitch = RtSwitch{out, kServoBit, 1};
      axis_->phaseSwitch = RtSwitch{out, kPhaseBit, 1};
      // No brake by default. Tests that need one assign brakeBound_, which is prepared below for
      // the brake bit of the same output byte.
      axis_->brakeSwitch = RtSwitch{0, 0, kRtSwitchUnused};
      axis_->driveOkSwitch = RtSwitch{in, kReadyBit, 1};
      brakeBound_ = RtSwitch{out, kBrakeBit, 1};
    }
    ticks_.State().flags |= kRtFullCycle;  // outputs are due
    P().simulatedCommand = kSentinel;
  }
  RtAxis& A() { return *axis_; }
  RtAxisPosition& P() { return *axis_->position; }
  // One call of a sequence, inside the core mutex as the tick runs it.
  void Run(void (*sequence)(RtAxis&)) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    sequence(A());
  }
  void Run(void (*sequence)(RtAxis&), int calls) {
    for (int i = 0; i < calls; ++i) Run(sequence);
  }
  // Posts of the axis to level 18 not yet taken by a tick.
  int Completions() {
    // Looks at the queue without emptying it. No tick runs after SetUp, so posts pile up, and a
    // count of 1 after several calls means that the sequence reported once.
    const RtTaskQueue& q = ticks_.State().insertionQueue;
    int n = 0;
    for (uint16_t i = 0; i < q.count; ++i)
      if (q.entries[i].level == LevelNumber(RtLevel::kCompletion) && q.entries[i].context == axis_)
        ++n;
    return n;
  }
  bool Out(uint8_t bit) const { return (outputs_ & bit) != 0; }
  bool Has(uint16_t word, int bit) const { return (word & Bit(bit)) != 0; }
  void DriveReady(bool ready) { inputs_ = ready ? kReadyBit : 0; }
  int32_t Written() { return P().simulatedCommand; }

  RtAxis* axis_ = nullptr;
  uint8_t outputs_ = 0, inputs_ = 0;
  RtSwitch brakeBound_{};
};

TEST_F(AxisEnable, TheFirstPassSwitchesTheDriveOnAndReportsEnableDoneOnce) {
  A().outputOffset = 7;
  Run(RtAxisEnableSequence);
  EXPECT_TRUE(Out(kServoBit));
  EXPECT_TRUE(Has(A().handshakeFlags, 8));
  EXPECT_TRUE(Has(A().stateFlags, 3));
  EXPECT_TRUE(Has(A().handshakeFlags, 1));
  EXPECT_EQ(Written(), 7);  // output 0 with its offset before the enable
  EXPECT_EQ(A().endCode, kRtEndEnableDone);
  // A drive-ready input is bound: its wait is armed.
  EXPECT_TRUE((P().modeWord & Bit(14)) != 0);
  EXPECT_TRUE(Has(A().optionWord, 14));
  // Four passes in all. The end is still posted once, so the sequence remembers that it has
  // reported.
  Run(RtAxisEnableSequence, 3);
  EXPECT_EQ(Completions(), 1);
}

TEST_F(AxisEnable, EnableWaitsWhileABrakeSequenceRunsOrTheDriveIsNotAskedFor) {
  A().startFlags |= Bit(12);  // the brake is still engaged
  // The axis already counts as enabled in its state, but the end is held back until the brake flag
  // is gone.
  Run(RtAxisEnableSequence);
  EXPECT_TRUE(Has(A().stateFlags, 3));
  EXPECT_EQ(Completions(), 0);
  A().startFlags = 0;
  Run(RtAxisEnableSequence);
  EXPECT_EQ(Completions(), 1);

  // Servo off requested: nothing happens at all.
  A().handshakeFlags = 0;
  A().stateFlags = 0;
  outputs_ = 0;
  A().modeB |= 1u << 16;
  Run(RtAxisEnableSequence);
  EXPECT_FALSE(Out(kServoBit));
  EXPECT_FALSE(Has(A().stateFlags, 3));
}

TEST_F(AxisEnable, ADriveThatMustConfirmTheEnableLeavesTheEnableToThePhasing) {
  // With this bit the drive has to confirm the enable. The sequence still sets the state bit but
  // leaves the output and its handshake bit untouched while the drive is not ready.
  A().modeA |= 1u << 24;
  DriveReady(false);
  Run(RtAxisEnableSequence);
  EXPECT_FALSE(Out(kServoBit));
  EXPECT_FALSE(Has(A().handshakeFlags, 8));
  EXPECT_TRUE(Has(A().stateFlags, 3));
}

TEST_F(AxisEnable, ATebDriveIsEnabledOnlyOnceItHasTakenOver) {
  uint8_t image[64] = {};
  A().command.type = 220;
  A().command.block1 = image;
  // The drive's status is the 32-bit word at the start of its image, so the test answers for the
  // drive by writing there.
  auto status = [&](uint32_t bits) { RtWriteAt<uint32_t>(image, 0, bits); };
  // The output comes on although the drive reports nothing yet. The state bit waits for the
  // handover, and the end waits further until the drive stops following and reports ready.
  Run(RtAxisEnableSequence, 2);
  EXPECT_TRUE(Out(kServoBit));
  EXPECT_FALSE(Has(A().stateFlags, 3));  // bit 6 not reported yet
  status(kRtTebStatusHandedOver | kRtTebStatusFollowing);
  Run(RtAxisEnableSequence);
  EXPECT_TRUE(Has(A().stateFlags, 3));
  EXPECT_EQ(Completions(), 0);  // still following
  status(kRtTebStatusHandedOver | kRtTebStatusDriveReady);
  Run(RtAxisEnableSequence);
  EXPECT_EQ(Completions(), 1);
  EXPECT_EQ(A().endCode, kRtEndEnableDone);
}

TEST_F(AxisEnable, BrakeEngageSwitchesTheDriveOffAfterTheBrakeDelay) {
  struct Case {
    bool brake;
    uint16_t delay;
    int offAtCall;  // the call after which the drive is off
  };
  // Without a brake the delay of 5 plays no part and the first call switches off. With a brake the
  // drive goes off at call delay + 2: the second for a delay of 0, the fifth for 3.
  const Case cases[] = {{false, 5, 1}, {true, 0, 2}, {true, 3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "brake " << c.brake << " delay " << c.delay);
    Run(RtAxisEnableSequence);
    ASSERT_TRUE(Out(kServoBit));
    A().brakeSwitch = c.brake ? brakeBound_ : RtSwitch{0, 0, kRtSwitchUnused};
    A().brakeTimes[0] = c.delay;
    A().groupFlags = 0;
    A().startFlags = 0;
    // Puts the marker back for each case, so that the 0 checked after the loop must have been
    // written by the sequence.
    P().simulatedCommand = kSentinel;
    for (int call = 1; call <= c.offAtCall; ++call) {
      // Checked before every call up to the last one, which shows that the drive goes off at that
      // call and no earlier.
      ASSERT_TRUE(Has(A().handshakeFlags, 8)) << "call " << call;
      Run(RtAxisBrakeEngage);
      if (c.brake) {
        EXPECT_TRUE(Out(kBrakeBit));
      }
    }
    EXPECT_FALSE(Out(kServoBit));
    EXPECT_FALSE(Has(A().handshakeFlags, 8));
    EXPECT_FALSE(Has(A().stateFlags, 3));
    EXPECT_EQ(Written(), 0);
    // This flag records that a brake was engaged after a disable. A drive reset looks at it later
    // and then leaves the set-point where it is.
    EXPECT_EQ(Has(A().groupFlags, 6), c.brake);
    EXPECT_FALSE(Has(A().startFlags, 13));
    EXPECT_EQ(Has(A().startFlags, 12), c.brake);
    A().handshakeFlags = 0;
    outputs_ = 0;
  }
}

TEST_F(AxisEnable, BrakeEngageKeepsTheEnableInPowerDownWhenAskedAndWaitsForTheStopDelay) {
  Run(RtAxisEnableSequence);
  // While this bit is set the sequence does nothing visible, and the enable stays as it was.
  ticks_.Config().flags2 |= Bit(9);  // error-stop delay running
  Run(RtAxisBrakeEngage);
  EXPECT_TRUE(Has(A().handshakeFlags, 8));
  ticks_.Config().flags2 &= static_cast<uint16_t>(~Bit(9));
  A().groupFlags |= Bit(5) | Bit(14);
  Run(RtAxisBrakeEngage);
  EXPECT_TRUE(Out(kServoBit));  // the output stays on
  EXPECT_FALSE(Has(A().handshakeFlags, 8));
  EXPECT_FALSE(Has(A().stateFlags, 3));
}

TEST_F(AxisEnable, BrakeReleaseWaitsTheEnableDelayThenTheReleaseDelay) {
  struct Case {
    bool engaged;
    uint16_t enableDelay, releaseDelay;
    int brakeOffAtCall;  // 0: no brake to release
    int doneAtCall;
  };
  // With an engaged brake, delays 2 and 3 open it at call 2 + 1 = 3 and finish at call 3 + 3 = 6.
  // With no brake engaged the enable delay drops out and the release delay alone gives 3 + 1 = 4.
  // With both at 0 everything happens in the first call.
  const Case cases[] = {{false, 2, 3, 0, 4}, {true, 2, 3, 3, 6}, {true, 0, 0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "engaged " << c.engaged << " delays " << c.enableDelay << "/"
                                    << c.releaseDelay);
    outputs_ = c.engaged ? kBrakeBit : 0;
    A().handshakeFlags = 0;
    A().startFlags = c.engaged ? Bit(12) : 0;
    A().brakeSwitch = c.engaged ? brakeBound_ : RtSwitch{0, 0, kRtSwitchUnused};
    A().brakeTimes[1] = c.releaseDelay;
    A().brakeTimes[2] = c.enableDelay;
    P().setPoint = 500;
    P().step = 4;
    A().commandedPosition = 0;
    for (int call = 1; call <= c.doneAtCall; ++call) {
      Run(RtAxisBrakeRelease);
      // The drive is on from the first call, while the brake still holds, so the axis is under
      // control by the time the brake opens.
      EXPECT_TRUE(Out(kServoBit)) << "call " << call;
      EXPECT_TRUE(Has(A().handshakeFlags, 8));
      if (c.engaged) {
        EXPECT_EQ(Out(kBrakeBit), call < c.brakeOffAtCall) << "call " << call;
      }
      EXPECT_EQ(Has(A().startFlags, 14), call < c.doneAtCall) << "call " << call;
    }
    EXPECT_FALSE(Has(A().startFlags, 12));
    // The command position is taken from where the axis is about to be, the set-point 500 plus the
    // pending step 4.
    EXPECT_EQ(A().commandedPosition, 504);
    EXPECT_EQ(A().heldCommandPosition, 504);
  }
}

TEST_F(AxisEnable, BrakeReleaseStaysWhileTheAxisFollowsABlock) {
  RtMotionBlock block{};
  A().interpolationBlock = &block;
  A().brakeTimes[1] = 2;
  A().brakeTimes[2] = 0;
  // Five calls are more than the delays need, so it is the block that keeps the sequence running.
  // One call after the block is gone is enough to end it.
  Run(RtAxisBrakeRelease, 5);
  EXPECT_TRUE(Has(A().startFlags, 14));
  A().interpolationBlock = nullptr;
  Run(RtAxisBrakeRelease);
  EXPECT_FALSE(Has(A().startFlags, 14));
}

TEST_F(AxisEnable, InPowerDownModeTheReleaseReturnsToTheHoldPositionFirst) {
  A().groupFlags |= Bit(5) | Bit(8);
  A().latchFlags |= Bit(7);
  A().limits[0] = 1000;
  A().limits[1] = 10;
  A().limits[2] = 10;
  A().stateFlags |= Bit(3);
  A().brakeTimes[1] = 0;
  P().step = 0;
  P().setPoint = 0;
  P().lastStep = 0;
  A().holdPosition = 95;
  int calls = 0;
  // The running flag is set by the first call itself, so the loop has to be entered once without
  // it.
  while (Has(A().startFlags, 14) || calls == 0) {
    // Ends the test if the axis never reaches the hold position, where the loop would otherwise
    // run forever.
    ASSERT_LT(++calls, 100);
    Run(RtAxisBrakeRelease);
    if (!Has(A().startFlags, 14)) break;
    EXPECT_TRUE(Has(A().groupFlags, 7));
    // The position loop integrates the planned step.
    P().setPoint += P().step;
    P().lastStep = P().step;
    // The step has been used up. The next call has to plan a new one from the position and last
    // step it finds.
    P().step = 0;
  }
  EXPECT_EQ(P().setPoint, 95);
  EXPECT_FALSE(Has(A().groupFlags, 7));
  EXPECT_FALSE(Has(A().groupFlags, 8));
  EXPECT_FALSE(Has(A().latchFlags, 7));  // the drift re-enable is done
  EXPECT_EQ(A().commandedPosition, 95);
}

TEST_F(AxisEnable, ADriveResetMakesTheSetPointFollowTheActualPosition) {
  uint8_t image[64] = {};
  RtWriteAt<uint32_t>(image, 0, 0xFFFFFFFFu);
  A().command.type = 220;
  A().command.block1 = image;
  // The set-point is expected at the actual position plus this offset, 10000 + 250 = 10250. The
  // other values are set to something nonzero so that their reset can be seen.
  A().offset = 250.0;
  P().actualCopy = 10000;
  P().setPoint = 3;
  P().step = 9;
  P().followingErrors[0] = 77;
  P().integrator = 5.0;
  P().startUpCounter = 4;
  P().positionFlags = 0x1;
  A().integerOutput = 99;
  Run(RtAxisDriveReset);
  EXPECT_EQ(P().setPoint, 10250);
  EXPECT_EQ(A().commandedPosition, 10250);
  EXPECT_EQ(A().heldCommandPosition, 10250);
  EXPECT_EQ(P().restCounter, 2147483647);
  EXPECT_EQ(P().resyncCounter, -1);
  EXPECT_TRUE(Has(A().startFlags, 7));
  EXPECT_EQ(P().step, 0);
  EXPECT_EQ(P().followingErrors[0], 0);
  EXPECT_EQ(P().integrator, 0.0);
  EXPECT_EQ(P().startUpCounter, 0);
  EXPECT_EQ(P().positionFlags, 0);
  EXPECT_EQ(A().integerOutput, 0);
  EXPECT_EQ(RtReadAt<uint32_t>(image, 0), 0xFFFFFF83u);  // bits 2..6 cleared
}

TEST_F(AxisEnable, ADriveResetKeepsWhatItIsToldToKeep) {
  // Reversal offset subtracted from the command position; the held copy kept for a handle
  // with options; the output kept with mode flags A bit 2.
  RtMotionHandle handle{};
  // With this option on the owning handle the held command position is left alone, so the -1 set
  // below must survive. The commanded position still follows, as 1000 - 40 = 960.
  handle.optionFlags = Bit(2);
  A().owningHandle = &handle;
  A().stateFlags |= Bit(10);
  A().backlash = 40;
  A().heldCommandPosition = -1;
  A().modeA |= 1u << 2;
  P().actualCopy = 1000;
  Run(RtAxisDriveReset);
  EXPECT_EQ(A().commandedPosition, 960);
  EXPECT_EQ(A().heldCommandPosition, -1);
  EXPECT_EQ(Written(), kSentinel);
  // A brake engaged after a disable keeps the set-point where it is.
  A().groupFlags |= Bit(6);
  P().actualCopy = 5000;
  Run(RtAxisDriveReset);
  EXPECT_EQ(P().setPoint, 1000);
}

// Builds on the enable fixture, since phasing drives the same servo output, ready input and
// completion post, and adds the phase output.
class AxisPhasing : public AxisEnable {
 protected:
  // Puts the axis into the state in which phasing runs. The sequence takes state bit 14 away again
  // when it ends, passed or failed, so a test can tell from it whether phasing is over.
  void StartPhasing(uint16_t cycles, int32_t level) {
    A().modeA |= 1u << 24;
    A().stateFlags |= Bit(14);
    A().phaseDelay = cycles;
    A().phaseOutput = level;
    P().errorWindows[1] = 10;  // motion window: 10 x 1024 counts
  }
};

TEST_F(AxisPhasing, TheLevelRampsOverHalfThePhaseCyclesAndEndsAtZero) {
  StartPhasing(10, 1000);
  DriveReady(false);
  Run(RtAxisPhasing);
  EXPECT_TRUE(Out(kServoBit));
  EXPECT_TRUE(Out(kPhaseBit));
  EXPECT_TRUE(Has(A().handshakeFlags, 9));
  EXPECT_EQ(P().phaseCounter, 1);
  Run(RtAxisPhasing);
  EXPECT_EQ(P().phaseCounter, 1);  // held at the start while the drive is not ready
  DriveReady(true);
  // Starts the count again, so that the ramp below begins at its first value with the drive ready.
  P().phaseCounter = 0;
  // Half of the 10 cycles is 5, so the level rises by 1000 / 5 = 200 per call, reaches 1000 at
  // count 5 and is 0 for the rest. The end is posted by the tenth call.
  const int32_t expected[] = {0, 200, 400, 600, 800, 1000, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Completions(), 0) << "call " << i;
    Run(RtAxisPhasing);
    EXPECT_EQ(Written(), expected[i]) << "call " << i;
  }
  EXPECT_EQ(Completions(), 1);
  EXPECT_EQ(A().endCode, kRtEndPhaseDone);
  EXPECT_EQ(A().errorCode, 0);
  EXPECT_FALSE(Out(kPhaseBit));
  EXPECT_FALSE(Has(A().handshakeFlags, 9));
  EXPECT_FALSE(Has(A().stateFlags, 14));
  EXPECT_TRUE(Out(kServoBit));  // a passed phasing keeps the drive enabled
  EXPECT_EQ(P().phaseCounter, 0);
}

TEST_F(AxisPhasing, WithModeBit27APassedPhasingLeavesTheDrivePending) {
  StartPhasing(2, 100);
  // Phasing still ends as passed with this bit set, but the drive is switched off again and state
  // bit 15 marks it as pending.
  A().modeA |= 1u << 27;
  DriveReady(true);
  Run(RtAxisPhasing, 2);
  EXPECT_EQ(Completions(), 1);
  EXPECT_TRUE(Has(A().stateFlags, 15));
  EXPECT_FALSE(Out(kServoBit));
  EXPECT_FALSE(Has(A().handshakeFlags, 8));
}

TEST_F(AxisPhasing, AUnitDriveOnlyWaitsForDriveReady) {
  // The 500 cycles play no part for this drive type: the end comes with the first call that sees
  // the drive ready, here the fourth.
  StartPhasing(500, 100);
  A().command.type = 102;
  A().command.block1 = nullptr;  // no unit image: the writer has nowhere to write
  DriveReady(false);
  Run(RtAxisPhasing, 3);
  EXPECT_EQ(Completions(), 0);
  DriveReady(true);
  Run(RtAxisPhasing);
  EXPECT_EQ(Completions(), 1);
  EXPECT_EQ(A().endCode, kRtEndPhaseDone);
}

TEST_F(AxisPhasing, ADriftBeyondTheMotionWindowFailsThePhasing) {
  StartPhasing(100, 1000);
  P().positionFlags |= Bit(8);
  P().actualCopy = 0;
  DriveReady(true);
  Run(RtAxisPhasing, 20);
  ASSERT_EQ(Completions(), 0);
  EXPECT_EQ(P().setPoint, 0);  // reset to the actual position when the enable came on
  P().actualCopy = 10 * 1024;  // at the window: still fine
  Run(RtAxisPhasing);
  ASSERT_EQ(Completions(), 0);
  // The window is 10 x 1024 = 10240 counts, and a drift of exactly that much still passed. 11264
  // lies outside it.
  P().actualCopy = 11 * 1024;
  Run(RtAxisPhasing);
  EXPECT_EQ(Completions(), 1);
  EXPECT_EQ(A().errorCode, kRtErrorPhasingFailed);
  // The end code is the same as for a passed phasing, so the error code has to be read to tell the
  // two apart.
  EXPECT_EQ(A().endCode, kRtEndPhaseDone);
  EXPECT_FALSE(Out(kServoBit));
  EXPECT_FALSE(Has(A().handshakeFlags, 8));
  EXPECT_FALSE(Out(kPhaseBit));
  EXPECT_EQ(Written(), 0);
  EXPECT_FALSE(Has(A().stateFlags, 14));
}

}  // namespace
