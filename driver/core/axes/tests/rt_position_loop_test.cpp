#include "driver/core/axes/rt_position_loop.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "driver/core/axes/rt_axis_enable.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/testing/tick_harness.h"

namespace {

template <typename T>
T Get(const uint8_t* block, int offset) {
  T value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}
template <typename T>
void Put(uint8_t* block, int offset, T value) {
  std::memcpy(block + offset, &value, sizeof value);
}

// One axis on an analog channel of a running core, servo on, no supervision.
class PositionLoop : public ::testing::Test {
 protected:
  PositionLoop() {
    harness_.State().flags |= kRtFullCycle;
    timing_.subCycles = 1;
    timing_.subCycleIndex = 1;
    axis_.timing = &timing_;
    axis_.position = &p_;
    axis_.stateFlags = kRtStateServoOn;
    axis_.scale = 1.0;
    axis_.command.type = 20;
    axis_.command.channel = 1;
    axis_.command.block1 = image_.data();
    p_.axis = &axis_;
    p_.maximumOutput = 1000000;
    p_.outputScale = 1.0f;
  }
  RtLoopOutcome Run() { return RtAxisPositionLoop(harness_.Core(), axis_, 0); }

  core_testing::TickHarness harness_;
  RtTimingRecord timing_{};
  RtAxis axis_{};
  RtAxisPosition p_{};
  std::array<uint8_t, 64> image_{};
};

// The loop steps show in the output with only a velocity feed-forward of 1: out = part x N.
TEST_F(PositionLoop, SubCyclesHandTheStepOverInGrowingPartsThatSumToIt) {
  timing_.subCycles = 4;
  p_.velocityFeedForward = 1.0f;
  struct Cycle {
    int32_t step;
    std::vector<int32_t> parts;
    std::vector<int32_t> remaining;
  };
  const std::vector<Cycle> cycles = {
      {100, {16, 22, 28, 34}, {84, 62, 34, 0}},  // from rest
      {100, {25, 25, 25, 25}, {75, 50, 25, 0}},  // steady
  };
  for (const Cycle& cycle : cycles) {
    p_.step = cycle.step;
    for (uint16_t index = 1; index <= 4; ++index) {
      SCOPED_TRACE(index);
      timing_.subCycleIndex = index;
      Run();
      EXPECT_EQ(axis_.integerOutput, cycle.parts[index - 1] * 4);
      EXPECT_EQ(p_.remainingStep, cycle.remaining[index - 1]);
    }
    EXPECT_EQ(p_.lastStep, cycle.step);
    EXPECT_EQ(p_.step, 0);
  }
  EXPECT_EQ(p_.setPoint, 200);
}

// A step that turns from one end of its range to the other changes by more than 32 bits
// hold: the acceleration terms take the exact change (UBSan aborts on a wrapped one).
TEST_F(PositionLoop, AStepTurningAcrossItsWholeRangeFeedsTheExactChangeForward) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    int32_t lastStep, step;
    uint16_t subCycles;
  };
  const Case cases[] = {{kMax, kMin, 1}, {kMin, kMax, 1}, {kMax, kMin, 4}, {kMin, kMax, 4}};
  p_.accelerationFeedForward = 0.5f;
  p_.maximumOutput = kMax;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lastStep << " -> " << c.step << ", N " << c.subCycles);
    timing_.subCycles = c.subCycles;
    timing_.subCycleIndex = 1;
    p_.lastStep = c.lastStep;
    p_.step = c.step;
    Run();
    const double change = static_cast<double>(c.step) - c.lastStep;
    EXPECT_FLOAT_EQ(p_.feedForwardTerm, static_cast<float>(change * 0.5 / c.subCycles));
  }

  // The drive that takes an acceleration feed-forward word saturates it at the step's turn.
  axis_.command.type = 300;
  axis_.alternativeLimits[1] = 1;
  p_.kd2 = 1.0f;
  Put<uint16_t>(image_.data(), kRtDrive300SubType, kRtDrive300PositionForm);
  timing_.subCycles = 1;
  p_.lastStep = kMax;
  p_.step = kMin;
  Run();
  EXPECT_EQ(Get<int16_t>(image_.data(), kRtDrive300AccelerationFeedForward), -32767);
}

// A drive reset sets the axis at rest where it stands: the first step after it is a start
// from rest, not a change from the step before the reset.
TEST_F(PositionLoop, TheFirstStepAfterADriveResetStartsFromRest) {
  p_.accelerationFeedForward = 1.0f;
  p_.step = 5000;
  Run();
  ASSERT_EQ(p_.lastStep, 5000);
  RtAxisDriveReset(axis_);
  EXPECT_EQ(p_.lastStep, 0);
  p_.step = 10;
  Run();
  EXPECT_FLOAT_EQ(p_.feedForwardTerm, 10.0f);
}

TEST_F(PositionLoop, ProportionalOutputIsClampedToTheOutputLimit) {
  p_.proportionalGain = 0.5f;
  p_.outputScale = 2.0f;
  p_.setPoint = 1000;
  Run();
  EXPECT_EQ(axis_.integerOutput, 1000);
  EXPECT_EQ(Get<uint32_t>(image_.data(), 16), 1000u);

  p_.maximumOutput = 500;
  Run();
  EXPECT_EQ(axis_.integerOutput, 500);
  EXPECT_EQ(Get<uint32_t>(image_.data(), 16), 500u);
  p_.setPoint = -1000;
  Run();
  EXPECT_EQ(axis_.integerOutput, -500);
}

TEST_F(PositionLoop, IntegratorStaysWithinItsLimit) {
  p_.optionFlags = kRtLoopIntegral;
  p_.ki = 1.0f;
  p_.setPoint = 1000;
  p_.integralLimit = 0.0f;
  Run();
  EXPECT_EQ(p_.integrator, 0.0);
  EXPECT_EQ(axis_.integerOutput, 0);

  p_.integralLimit = 100.0f;
  Run();
  EXPECT_EQ(p_.integrator, 100.0);
  EXPECT_EQ(axis_.integerOutput, 100);
}

// Pulse outputs (mode flags B bit 9, with or without the drive loop of bit 13) have no D and
// no I: the integrator stays and adds nothing; without bit 9 the same state integrates.
TEST_F(PositionLoop, PulseOutputsDoNotIntegrate) {
  harness_.State().flags &= ~kRtFullCycle;  // the loop's output, not the pulse writer's
  struct Case {
    uint32_t modeB;
    double integrator;
    int32_t output;
  };
  const Case cases[] = {
      {0, 10.0, 60},  // P 50 + I 10
      {kRtModeBPulseOutput, 0.0, 50},
      {kRtModeBPulseOutput | kRtModeBDriveLoop, 0.0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modeB);
    axis_.modeB = c.modeB;
    p_.optionFlags = kRtLoopIntegral;
    p_.proportionalGain = 0.5f;
    p_.ki = 0.1f;
    p_.integralLimit = 1000.0f;
    p_.integrator = 0.0;
    p_.setPoint = 100;
    Run();
    EXPECT_NEAR(p_.integrator, c.integrator, 1e-6);
    EXPECT_EQ(axis_.integerOutput, c.output);
  }
}

TEST_F(PositionLoop, ErrorIsCompensatedForTheDriveDelayExceptForPositionDrives) {
  struct Case {
    uint16_t type;
    int32_t expected;
  };
  for (const Case c : {Case{20, 90}, Case{210, 100}}) {
    SCOPED_TRACE(c.type);
    axis_.command.type = c.type;
    p_.delayCompensation = 1.0f;
    p_.actualCopy = 20;
    p_.history1 = 10;  // d1 = 10
    p_.history2 = 0;   // d2 = 10 - 10 = 0
    p_.setPoint = 120;
    Run();
    EXPECT_EQ(p_.followingErrors[0], c.expected);
  }
}

TEST_F(PositionLoop, DeadBandAndHistoryShift) {
  p_.errorDeadBand = 5.0f;
  p_.setPoint = 4;
  Run();
  EXPECT_EQ(p_.followingErrors[0], 0);
  p_.setPoint = 7;
  Run();
  EXPECT_EQ(p_.followingErrors[0], 7);
  EXPECT_EQ(p_.followingErrors[1], 0);
  p_.setPoint = 9;
  Run();
  EXPECT_EQ(p_.followingErrors[1], 7);
}

TEST_F(PositionLoop, GroupSlowsDownWithTheErrorAgainstItsWindow) {
  RtMotionHandle handle{};
  RtMotionBlock block{};
  block.handle = &handle;
  axis_.interpolationBlock = &block;
  p_.groupErrorWindow = 100.0f;
  struct Case {
    int64_t error;
    bool fresh;  // the first axis of the pass writes the factor
    float before;
    float expected;
  };
  const Case cases[] = {
      {200, true, 0.7f, 0.0f},                             // twice the window
      {100, true, 0.3f, 1.0f},                             // within it
      {150, true, 1.0f, 0.5f},  {150, false, 0.2f, 0.2f},  // later axes only lower it
      {150, false, 0.9f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    handle.flagsA = c.fresh ? kRtHandleFactorFresh : 0;
    handle.cycleSpeedFactor = c.before;
    p_.actualCopy = 0;
    p_.setPoint = c.error;
    Run();
    EXPECT_FLOAT_EQ(handle.cycleSpeedFactor, c.expected);
    EXPECT_EQ(handle.flagsA & kRtHandleFactorFresh, 0);
  }
}

// A window that is not finite is no window: the factor and its fresh bit stay as they were.
TEST_F(PositionLoop, GroupWindowThatIsNotFiniteLeavesTheSpeedFactor) {
  RtMotionHandle handle{};
  RtMotionBlock block{};
  block.handle = &handle;
  axis_.interpolationBlock = &block;
  p_.setPoint = 150;
  for (const float window :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), 0.0f, -0.0f}) {
    SCOPED_TRACE(window);
    p_.groupErrorWindow = window;
    handle.flagsA = kRtHandleFactorFresh;
    handle.cycleSpeedFactor = 0.7f;
    Run();
    EXPECT_EQ(handle.cycleSpeedFactor, 0.7f);
    EXPECT_EQ(handle.flagsA, kRtHandleFactorFresh);
  }
}

TEST_F(PositionLoop, Type220GetsNoCommandWhileItsStatusSaysSkip) {
  axis_.command.type = 220;
  axis_.scale = 1.0;
  p_.setPoint = 500;
  p_.step = 20;
  Put<uint32_t>(image_.data(), 0, kRtTebStatusFollowing);
  Put<int32_t>(image_.data(), kRtDrive220Command, -1);
  Run();
  EXPECT_EQ(Get<int32_t>(image_.data(), kRtDrive220Command), -1);
  EXPECT_EQ(p_.setPoint, 500);

  Put<uint32_t>(image_.data(), 0, 0);
  Put<int32_t>(image_.data(), kRtDrive220Offset, 5);
  Run();
  EXPECT_EQ(Get<int32_t>(image_.data(), kRtDrive220Command), 520 - 5);
  EXPECT_NE(Get<uint32_t>(image_.data(), 0) & kRtTebStatusMoving, 0u);
  EXPECT_EQ(p_.lastStep, 20);
  EXPECT_EQ(p_.step, 0);
}

TEST_F(PositionLoop, Type100TakesThePositionInDriveCounts) {
  axis_.command.type = 100;
  axis_.scale = 10.0;
  p_.setPoint = 1000000;
  p_.actualCopy = 1000000;
  Run();
  EXPECT_FLOAT_EQ(Get<float>(image_.data(), kRtDrive100Position), 100000.0f);
  EXPECT_EQ(image_[kRtDrive100State], 3);
}

TEST_F(PositionLoop, Type100HeldRunsTheStopHandshakeBeforeWriting) {
  axis_.command.type = 100;
  axis_.stateFlags |= kRtStateDriveHeld;
  image_[kRtDrive100State] = 3;
  Run();
  EXPECT_EQ(image_[kRtDrive100State], 7);
  EXPECT_EQ(Get<uint32_t>(image_.data(), kRtDrive100Control) & 1u, 0u);
  Run();
  EXPECT_EQ(image_[kRtDrive100State], 8);
  EXPECT_EQ(Get<uint32_t>(image_.data(), kRtDrive100Control) & 1u, 1u);
}

// A scale of 0 (STEP 0) or one that is not finite converts nothing into drive counts: every
// drive that takes a position keeps its last command (sentinel) while the set-point moves on;
// an analog interface, which takes no position, keeps its loop.
TEST_F(PositionLoop, UnusableScaleWritesNoDrivePositionCommand) {
  struct Case {
    uint16_t type;
    uint16_t subType;  // type 300: 1 the position form, 2 the velocity form
    int commandAt;     // the position command; -1: none (analog)
    int outputAt;      // analog: the output word
  };
  const Case cases[] = {{100, 0, kRtDrive100Position, -1},
                        {200, 0, kRtDrive200Command, -1},
                        {210, 0, kRtDrive210Command, -1},
                        {220, 0, kRtDrive220Command, -1},
                        {300, kRtDrive300PositionForm, kRtDrive300Command, -1},
                        {300, 2, -1, 26},
                        {20, 0, -1, 16}};
  const double scales[] = {0.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()};
  for (const Case& c : cases) {
    for (const double scale : scales) {
      SCOPED_TRACE(testing::Message()
                   << "type " << c.type << "." << c.subType << " scale " << scale);
      image_.fill(0);
      axis_.command.type = c.type;
      axis_.scale = scale;
      axis_.stateFlags = kRtStateServoOn | kRtStateMotion;
      Put<uint16_t>(image_.data(), kRtDrive300SubType, c.subType);
      if (c.type == 100) {
        Put<int32_t>(image_.data(), kRtDrive100Velocity, 77);
        Put<int32_t>(image_.data(), kRtDrive100Acceleration, 88);
      }
      if (c.type == 300) Put<int16_t>(image_.data(), kRtDrive300AccelerationFeedForward, 99);
      if (c.commandAt >= 0) Put<int32_t>(image_.data(), c.commandAt, 1234);
      p_.setPoint = 500;
      p_.actualCopy = 500;
      p_.step = 20;
      p_.lastStep = 0;
      p_.velocityFeedForward = 1.0f;
      Run();
      EXPECT_EQ(p_.setPoint, 520);
      EXPECT_EQ(p_.lastStep, 20);
      if (c.commandAt >= 0) {
        EXPECT_EQ(Get<int32_t>(image_.data(), c.commandAt), 1234);
        if (c.type == 100) {
          EXPECT_EQ(Get<int32_t>(image_.data(), kRtDrive100Velocity), 77);
          EXPECT_EQ(Get<int32_t>(image_.data(), kRtDrive100Acceleration), 88);
        }
        if (c.type == 300) {
          EXPECT_EQ(Get<int16_t>(image_.data(), kRtDrive300AccelerationFeedForward), 99);
        }
      } else {
        EXPECT_EQ(Get<int32_t>(image_.data(), c.outputAt), 20);  // the step, fed forward
      }
    }
  }
}

TEST(ErrorShaping, ExponentsGiveTheValueTheRootOrThePower) {
  const double saved = gRtShapingExponent;
  gRtShapingExponent = 0.0;
  EXPECT_DOUBLE_EQ(RtShapeError(-400.0, 100.0), -400.0);
  gRtShapingExponent = 0.5;
  EXPECT_DOUBLE_EQ(RtShapeError(-400.0, 100.0), -200.0);
  gRtShapingExponent = 2.0;
  EXPECT_DOUBLE_EQ(RtShapeError(300.0, 100.0), 900.0);
  gRtShapingExponent = saved;
}

}  // namespace
