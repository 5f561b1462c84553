// Level 15: the spindle ramp of S1 on a real core, commanded with code 24 and watched pass by
// pass through its analog writes and the digital points it drives and reads.
#include "driver/core/levels/rt_spindle_level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_binding.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::CommandRecord;
using core_testing::SpindleNamed;
using core_testing::SpindleRecord;
using core_testing::SpindleValues;

constexpr int16_t kSpindleIdentifier = 3;
constexpr uint32_t kEnable = 0x8000 | 1, kBrake = 0x8000 | 2;
constexpr uint32_t kDriveReady = 5, kStopped = 6, kAtSpeed = 7;

// Digital points: outputs remember whether they were last switched on, inputs answer what
// the test sets (an input never set reads inactive).
class SpindlePoints final : public RtPointServices {
 public:
  SpindlePoints() : replaced_(RtInstallPointServices(this)) {}
  ~SpindlePoints() override { RtInstallPointServices(replaced_); }
  SpindlePoints(const SpindlePoints&) = delete;
  SpindlePoints& operator=(const SpindlePoints&) = delete;

  RtPointCheck CheckDigitalPoint(uint16_t, uint16_t point) override {
    return RtPointCheck{RtPointStatus::kOk, point};
  }
  void SetBit(uint8_t, uint8_t, uint32_t target) override { on_[target] = true; }
  void ClearBit(uint8_t, uint8_t, uint32_t target) override { on_[target] = false; }
  void ResetOutputs() override {}
  int TestBit(uint8_t polarity, uint8_t, uint32_t target) override {
    const auto found = inputs_.find(target);
    const bool level = found != inputs_.end() && found->second;
    return level == (polarity == 1) ? 1 : 0;
  }

  void Input(uint32_t point, bool active) { inputs_[point] = active; }
  // -1 never switched, else 0 off / 1 on.
  int Output(uint32_t point) const {
    const auto found = on_.find(point);
    return found == on_.end() ? -1 : (found->second ? 1 : 0);
  }

 private:
  RtPointServices* replaced_;
  std::map<uint32_t, bool> inputs_;
  std::map<uint32_t, bool> on_;
};

struct Sample {
  float current;
  int32_t output;
  uint16_t flags;
};

class SpindleLevel : public core_testing::SystemCoreTest {
 protected:
  RtSpindle& Define(const SpindleValues& v) {
    CommandRecord r = SpindleRecord(v);
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    EXPECT_EQ(r.Status(), 0) << "-17";
    return SpindleNamed(Core(), v.name);
  }
  static CommandRecord Speed(double rpm, const std::string& name = "S1",
                             int16_t identifier = kSpindleIdentifier) {
    CommandRecord r(24, identifier, kRtSpindleCommandBytes);
    return r.Name(12, name).Set<double>(20, rpm);
  }
  static RtSwitch Point(uint32_t point) { return RtSwitch{point, 0, 1}; }

  // Sends the command and ticks until it is answered (at most maxTicks), sampling the
  // spindle after every tick.
  std::vector<Sample> Run(CommandRecord& r, const RtSpindle& s, int maxTicks) {
    std::vector<Sample> samples;
    r.Send();
    EXPECT_EQ(r.Status(), 0) << "code 24";
    for (int i = 0; i < maxTicks && r.Pending() != 0; ++i) {
      ticks_.TickN(1);
      samples.push_back(Sample{s.currentSpeed, s.lastOutput, s.stateFlags});
      r.Send();
    }
    EXPECT_EQ(r.Pending(), 0) << "the command was not answered in " << maxTicks << " ticks";
    return samples;
  }
  // Ticks until the spindle has left level 15; the ticks it took (limit + 1 if it stays).
  // The pass that finishes is the last: level 18 takes the spindle in the same tick (and
  // clears its end code 12 again).
  int TicksToLeave(const RtSpindle& s, int limit) {
    for (int i = 1; i <= limit; ++i) {
      ticks_.TickN(1);
      if (!OnLevel(RtLevel::kSpindle, &s)) return i;
    }
    return limit + 1;
  }

  // Outputs 1 (kind 12: 819.2 units per volt), 2 and 3; inputs 1-2.
  core_testing::FakeAnalogPoints analog_{{12, 5, 99}, 2};
  SpindlePoints points_;
};

int32_t OutputOf(const RtSpindle& s, double speed, bool reversed) {
  double v = std::max(speed - s.deadSpeed, 0.0) * s.outputScale;
  if (v != 0) v = std::fabs(v + s.outputOffset);
  v = std::min(v, static_cast<double>(s.outputLimit));
  const int32_t out = RtRoundToInteger<int32_t>(v);
  return reversed ? -out : out;
}

TEST_F(SpindleLevel, AReversalRampsDownByTheDecelerationThenUpNegated) {
  SpindleValues v;
  v.decMax = 200;  // twice the acceleration, so the two ramps are told apart
  RtSpindle& s = Define(v);
  s.enable = Point(kEnable);
  CommandRecord forward = Speed(1000);
  const std::vector<Sample> up = Run(forward, s, 400);
  ASSERT_FALSE(up.empty());
  EXPECT_FLOAT_EQ(s.currentSpeed, s.commandedSpeed);
  EXPECT_EQ(s.lastOutput, OutputOf(s, s.currentSpeed, false));
  EXPECT_GT(s.lastOutput, 1300) << "1000 rpm of 6000 at 8192 full scale";
  EXPECT_EQ(points_.Output(kEnable), 1);
  EXPECT_NE(TakeEvents() & kRtSpindleEndedEvent, 0u);

  const float acc = s.acceleration, dec = s.deceleration;
  ASSERT_FLOAT_EQ(dec, 2 * acc);
  CommandRecord reverse = Speed(-1000);
  const std::vector<Sample> samples = Run(reverse, s, 400);
  ASSERT_GE(samples.size(), 3u);
  float previous = up.back().current;
  bool turned = false;
  int down = 0, rising = 0;
  for (const Sample& x : samples) {
    const bool reversed = (x.flags & kRtSpindleRunningReversed) != 0;
    if (!turned && reversed) {
      turned = true;
      EXPECT_EQ(previous, 0.0f) << "the direction flips only at standstill";
      previous = 0;
    }
    const float expected =
        turned ? std::min(previous + acc, s.commandedSpeed) : std::max(previous - dec, 0.0f);
    EXPECT_FLOAT_EQ(x.current, expected) << (turned ? "up" : "down") << " pass";
    EXPECT_EQ(x.output, OutputOf(s, x.current, turned));
    previous = x.current;
    (turned ? rising : down)++;
  }
  EXPECT_TRUE(turned);
  EXPECT_EQ(down, static_cast<int>(std::ceil(s.commandedSpeed / dec)));
  EXPECT_LT(samples.back().output, -1300);
  ASSERT_FALSE(analog_.Writes().empty());
  EXPECT_EQ(analog_.Writes().back().point, 1);
  EXPECT_EQ(analog_.Writes().back().value, samples.back().output) << "written to the output";
  EXPECT_GT(rising, 100);
  EXPECT_EQ(s.stateFlags & 0x180, 0x180) << "flag 7 follows flag 8";
  EXPECT_NE(TakeEvents() & kRtSpindleEndedEvent, 0u);
  EXPECT_FALSE(OnLevel(RtLevel::kSpindle, &s));
}

TEST_F(SpindleLevel, AtOrBelowTheDeadSpeedTheOutputIsZeroNotTheOffset) {
  SpindleValues v;
  v.turnMin = 600;     // dead speed 0.01 revolutions per cycle
  v.voltOffset = 1.0;  // 819 units
  RtSpindle& s = Define(v);
  ASSERT_EQ(s.outputOffset, 819);
  CommandRecord r = Speed(1000);
  const std::vector<Sample> samples = Run(r, s, 400);
  int zeros = 0;
  bool above = false;
  for (const Sample& x : samples) {
    if (x.current <= s.deadSpeed) {
      EXPECT_EQ(x.output, 0) << "speed " << x.current;
      ++zeros;
    } else {
      EXPECT_GT(x.output, s.outputOffset);
      EXPECT_EQ(x.output, OutputOf(s, x.current, false));
      above = true;
    }
  }
  EXPECT_GT(zeros, 50);
  EXPECT_TRUE(above);
}

TEST_F(SpindleLevel, WithModeFlagZeroTheOutputFollowsTheCommandAtOnce) {
  RtSpindle& s = Define(SpindleValues{});
  s.modeFlags = 0x1;
  CommandRecord r = Speed(1000);
  r.Send();
  ticks_.TickN(1);
  EXPECT_FLOAT_EQ(s.currentSpeed, s.acceleration) << "the ramp still runs";
  EXPECT_EQ(s.lastOutput, OutputOf(s, s.commandedSpeed, false));
}

TEST_F(SpindleLevel, StoppedByRequestAtSpeedZeroSwitchesOffAndFinishesAtOnce) {
  RtSpindle& s = Define(SpindleValues{});
  s.enable = Point(kEnable);
  points_.SetBit(1, 0, kEnable);
  s.stateFlags = kRtSpindleStarted | kRtSpindleHeldByRequest;
  s.commandedSpeed = 0.01f;
  s.currentSpeed = 0;
  RtPostTaskInsert(*Core().state, RtLevel::kSpindle, &s);
  EXPECT_EQ(TicksToLeave(s, 3), 1) << "one pass";
  EXPECT_EQ(points_.Output(kEnable), 0);
  EXPECT_EQ(s.commandedSpeed, 0.0f);
  EXPECT_EQ(s.stateFlags & (kRtSpindleStarted | kRtSpindleRamping), 0);
  EXPECT_NE(TakeEvents() & kRtSpindleEndedEvent, 0u) << "level 18 had end code 12";
}

TEST_F(SpindleLevel, AStartWaitsForDriveReadyWithoutATimeOut) {
  RtSpindle& s = Define(SpindleValues{});
  s.enable = Point(kEnable);
  s.brake = Point(kBrake);
  s.driveReady = Point(kDriveReady);
  CommandRecord r = Speed(1000);
  r.Send();
  ticks_.TickN(2500);
  EXPECT_EQ(points_.Output(kEnable), 1);
  EXPECT_EQ(points_.Output(kBrake), 0);
  EXPECT_EQ(s.currentSpeed, 0.0f) << "no ramp before drive ready";
  EXPECT_TRUE(OnLevel(RtLevel::kSpindle, &s));
  r.Send();
  EXPECT_EQ(r.Pending(), 1);
  points_.Input(kDriveReady, true);
  ticks_.TickN(1);
  EXPECT_NE(s.stateFlags & kRtSpindleStarted, 0);
  EXPECT_FLOAT_EQ(s.currentSpeed, s.acceleration);
}

// After the ramp to 0: the brake output, the stopped input and the brake wait.
TEST_F(SpindleLevel, SwitchingOffWaitsForTheStoppedInputAndTheBrake) {
  struct Case {
    const char* what;
    bool brake;
    int stoppedAt;  // the pass at standstill from which the stopped input is active; 0 never
    int passes;     // passes at standstill until the spindle leaves
  };
  const Case cases[] = {
      {"never stopped, no brake", false, 0, 2000},
      // The pass that gives up on the input is the first of the brake's 2000.
      {"never stopped, a brake", true, 0, 3999},
      {"stopped at the 10th pass, no brake", false, 10, 10},
      {"stopped at the 10th pass, a brake", true, 10, 2009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpindleValues v;
    v.name = c.brake ? "B" + std::to_string(c.stoppedAt) : "N" + std::to_string(c.stoppedAt);
    RtSpindle& s = Define(v);
    s.enable = Point(kEnable);
    s.stopped = Point(kStopped);
    if (c.brake) s.brake = Point(kBrake);
    points_.Input(kStopped, false);
    CommandRecord start = Speed(1000, v.name);
    Run(start, s, 400);
    CommandRecord stop = Speed(0, v.name);
    stop.Send();
    int ticks = 0;
    while (s.currentSpeed != 0 && ticks < 400) {
      ticks_.TickN(1);
      ++ticks;
    }
    ASSERT_EQ(s.currentSpeed, 0.0f);
    // The pass that reached 0 wrote the output; the next passes stand at the target.
    int passes = 0;
    bool left = false;
    while (passes < 5000 && !left) {
      ++passes;
      if (c.stoppedAt != 0 && passes == c.stoppedAt) points_.Input(kStopped, true);
      ticks_.TickN(1);
      if (passes == 1 && c.brake) {
        EXPECT_EQ(points_.Output(kBrake), 1) << "the brake is set";
      }
      left = !OnLevel(RtLevel::kSpindle, &s);
    }
    EXPECT_EQ(passes, c.passes);
    stop.Send();
    EXPECT_EQ(stop.Pending(), 0);
    EXPECT_EQ(points_.Output(kEnable), 0) << "level 18 switches a stopped spindle off";
    EXPECT_EQ(s.stateFlags & (kRtSpindleStarted | kRtSpindleRamping), 0);
  }
}

TEST_F(SpindleLevel, TheAtSpeedInputHoldsTheEndAndAStopRequestLimitsTheWait) {
  RtSpindle& s = Define(SpindleValues{});
  s.atSpeed = Point(kAtSpeed);
  CommandRecord r = Speed(1000);
  r.Send();
  ticks_.TickN(3000);
  r.Send();
  EXPECT_EQ(r.Pending(), 1) << "at speed, waiting for the input";
  EXPECT_FLOAT_EQ(s.currentSpeed, s.commandedSpeed);
  points_.Input(kAtSpeed, true);
  ticks_.TickN(2);
  r.Send();
  EXPECT_EQ(r.Pending(), 0);

  points_.Input(kAtSpeed, false);
  CommandRecord again = Speed(1000);  // already at speed: only the input is awaited
  again.Send();
  ticks_.TickN(1);
  s.stateFlags |= kRtSpindleStopRequested;
  EXPECT_EQ(TicksToLeave(s, 2500), 2000) << "the countdown from 2000 ends the wait";
}

TEST_F(SpindleLevel, TheEndDelayFollowsTheRamp) {
  SpindleValues v;
  v.delay = 0.05;  // 50 cycles
  RtSpindle& s = Define(v);
  ASSERT_EQ(s.endDelay, 50);
  CommandRecord r = Speed(1000);
  r.Send();
  int atSpeed = 0;
  for (int i = 1; i <= 400 && atSpeed == 0; ++i) {
    ticks_.TickN(1);
    if (s.currentSpeed == s.commandedSpeed) atSpeed = i;
  }
  ASSERT_NE(atSpeed, 0);
  const int more = TicksToLeave(s, 200);
  // One pass starts the delay, 50 count it.
  EXPECT_EQ(more, 51);
  r.Send();
  EXPECT_EQ(r.Pending(), 0);
}

// A rate of factor x speed^2 that is not positive takes the maximum: a stop (speed 0) with a
// deceleration factor used to keep the spindle turning, a negative factor ramped it away.
TEST_F(SpindleLevel, ARateThatIsNotPositiveTakesTheMaximum) {
  struct Case {
    const char* what;
    double startRpm, rpm, accelerationFactor, decelerationFactor;
  };
  const Case cases[] = {
      {"a stop with a deceleration factor", 1000, 0, 0, 5.0},
      {"a negative acceleration factor", 0, 1000, -1.0, 0},
      {"a negative deceleration factor", 1000, 500, 0, -1.0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpindleValues v;
    v.name = "R" + std::to_string(n++);
    RtSpindle& s = Define(v);
    if (c.startRpm != 0) {
      CommandRecord start = Speed(c.startRpm, v.name);
      Run(start, s, 400);
    }
    CommandRecord r = Speed(c.rpm, v.name);
    r.Set<double>(28, c.accelerationFactor).Set<double>(36, c.decelerationFactor);
    Run(r, s, 400);
    EXPECT_FLOAT_EQ(s.acceleration, s.maximumAcceleration);
    EXPECT_FLOAT_EQ(s.deceleration, s.maximumDeceleration);
    EXPECT_FLOAT_EQ(s.currentSpeed, s.commandedSpeed);
  }
}

// A command that comes while the spindle switches off must not turn it against its brake.
TEST_F(SpindleLevel, ANewSpeedDuringTheStopReleasesTheBrakeAndRamps) {
  RtSpindle& s = Define(SpindleValues{});
  s.brake = Point(kBrake);
  s.stopped = Point(kStopped);
  CommandRecord start = Speed(1000);
  Run(start, s, 400);
  CommandRecord stop = Speed(0);
  stop.Send();
  ticks_.TickN(300);
  ASSERT_EQ(points_.Output(kBrake), 1);
  ASSERT_EQ(s.currentSpeed, 0.0f);
  CommandRecord restart = Speed(500, "S1", kSpindleIdentifier + 1);  // the stop still pends
  const std::vector<Sample> samples = Run(restart, s, 400);
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(points_.Output(kBrake), 0);
  EXPECT_FLOAT_EQ(samples.front().current, s.acceleration);
  EXPECT_FLOAT_EQ(s.currentSpeed, s.commandedSpeed);
}

// An axis spindle: X in velocity mode, its position record bound by the test so that no
// servo level moves it and its measured speed is the test's.
class AxisSpindleLevel : public SpindleLevel {
 protected:
  void SetUp() override {
    SpindleLevel::SetUp();
    DeclareXyz();
    RtAxis& x = X();
    RtAxisPosition* p = RtFreePositionRecord(Core());
    ASSERT_NE(p, nullptr);
    p->axis = &x;
    x.position = p;
    p->outputScale = 0.5f;
    x.stateFlags |= kRtStateServoOn;
  }
  RtSpindle& DefineOnX(double stopRpm, double delay = 0, const std::string& name = "S1") {
    SpindleValues v;
    v.name = name;
    v.axis = "X";
    v.analogOutput = 0;
    v.turnMin = stopRpm;
    v.delay = delay;
    return Define(v);
  }
};

TEST_F(AxisSpindleLevel, StepsByTheScaleRatioAndStopsOnceTheAxisIsSlow) {
  RtAxis& x = X();
  RtSpindle& s = DefineOnX(60);  // stop speed 0.001 revolutions per cycle
  ASSERT_FLOAT_EQ(s.stopSpeed, 0.001f);
  ASSERT_GT(s.outputScale, 0.0f);
  const double ratio = s.outputScale / x.position->outputScale;
  CommandRecord r = Speed(-1000);
  r.Send();
  for (int i = 0; i < 200 && r.Pending() != 0; ++i) {
    ticks_.TickN(1);
    EXPECT_NE(x.startFlags & kRtStartVelocityMode, 0);
    EXPECT_EQ(x.position->step, -RtRoundToInteger<int32_t>(s.currentSpeed * ratio));
    r.Send();
  }
  ASSERT_EQ(r.Pending(), 0);
  EXPECT_FLOAT_EQ(s.currentSpeed, s.commandedSpeed);

  // Ramp down; the axis still turns at 1000 counts per cycle (0.0015 in spindle units).
  x.speed = 1000;
  x.position->setPoint = 123456;
  CommandRecord stop = Speed(0);
  stop.Send();
  ticks_.TickN(300);
  EXPECT_EQ(s.currentSpeed, 0.0f);
  EXPECT_EQ(x.position->step, 0);
  EXPECT_NE(x.startFlags & kRtStartVelocityMode, 0) << "waits for the stop speed";
  EXPECT_TRUE(OnLevel(RtLevel::kSpindle, &s));
  x.speed = 500;  // 0.00076
  EXPECT_EQ(TicksToLeave(s, 3), 1);
  EXPECT_EQ(x.startFlags & kRtStartVelocityMode, 0);
  EXPECT_EQ(x.commandedPosition, 123456);
  EXPECT_EQ(x.heldCommandPosition, 123456);
  EXPECT_EQ(s.stateFlags & 0x180, 0) << "the direction flags go";
  stop.Send();
  EXPECT_EQ(stop.Pending(), 0);
}

TEST_F(AxisSpindleLevel, ABrakeSequenceHoldsTheStepAtZero) {
  RtAxis& x = X();
  RtSpindle& s = DefineOnX(0);
  x.startFlags |= kRtStartBrakeReleasing;
  CommandRecord r = Speed(1000);
  r.Send();
  ticks_.TickN(5);
  EXPECT_EQ(x.position->step, 0);
  EXPECT_EQ(s.currentSpeed, 0.0f);
  x.startFlags &= static_cast<uint16_t>(~kRtStartBrakeReleasing);
  ticks_.TickN(1);
  EXPECT_GT(x.position->step, 0);
}

// A zero scale or speed limit to divide by gives step 0 and a converted speed of 0: the
// spindle stands and, at 0, does not wait on a speed it cannot convert.
TEST_F(AxisSpindleLevel, AZeroDivisorStandsTheSpindle) {
  RtAxis& x = X();
  const int32_t speedLimit = x.limits[0];
  struct Case {
    const char* name;
    const char* what;
    uint32_t modeA;
    float axisScale;
    float spindleScale;  // negative: the spindle's own
    int32_t limit;
  };
  const Case cases[] = {
      {"A", "the axis's output scale", 0, 0.0f, -1.0f, speedLimit},
      {"B", "the spindle's output scale", 0, 0.5f, 0.0f, speedLimit},
      {"C", "the axis's speed limit", 0x2, 0.5f, -1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtSpindle& s = DefineOnX(60, 0, c.name);
    x.modeA = c.modeA;
    x.position->outputScale = c.axisScale;
    if (c.spindleScale >= 0) s.outputScale = c.spindleScale;
    x.limits[0] = c.limit;
    CommandRecord r = Speed(1000, c.name);
    Run(r, s, 400);
    EXPECT_FLOAT_EQ(s.currentSpeed, s.commandedSpeed);
    EXPECT_EQ(x.position->step, 0);
    x.speed = 100000;  // converts to 0, not above the stop speed
    CommandRecord stop = Speed(0, c.name);
    Run(stop, s, 400);
    EXPECT_EQ(x.startFlags & kRtStartVelocityMode, 0);
  }
  x.limits[0] = speedLimit;
}

// An axis spindle with an end delay used to restart its delay at every pass.
TEST_F(AxisSpindleLevel, TheEndDelayOfAnAxisSpindleEnds) {
  RtSpindle& s = DefineOnX(0, 0.02);
  ASSERT_EQ(s.endDelay, 20);
  CommandRecord r = Speed(1000);
  const std::vector<Sample> samples = Run(r, s, 400);
  EXPECT_FALSE(OnLevel(RtLevel::kSpindle, &s));
  int standing = 0;
  for (const Sample& x : samples) standing += x.current == s.commandedSpeed ? 1 : 0;
  EXPECT_GE(standing, 20);
}

// A general emergency (-3 without groups) stops the analog spindle too.
TEST_F(SpindleLevel, AGeneralEmergencyStopsTheAnalogSpindle) {
  DeclareXyz();
  BringUp();
  RtSpindle& s = Define(SpindleValues{});
  CommandRecord r = Speed(1000);
  r.Send();
  ticks_.TickN(50);
  ASSERT_GT(s.currentSpeed, 0.0f);
  const float speed = s.currentSpeed;
  CommandRecord emergency = Operation(-3, 5.0);
  emergency.Send();
  ticks_.TickN(1);
  EXPECT_EQ(s.commandedSpeed, 0.0f);
  EXPECT_EQ(s.targetSpeed, 0.0f);
  EXPECT_FLOAT_EQ(s.deceleration, s.maximumDeceleration);
  EXPECT_LT(s.currentSpeed, speed) << "ramps down, not dropped";
  EXPECT_GT(s.currentSpeed, 0.0f);
  ticks_.TickN(400);
  EXPECT_EQ(s.currentSpeed, 0.0f);
  EXPECT_EQ(s.lastOutput, 0);
  EXPECT_FALSE(OnLevel(RtLevel::kSpindle, &s));
}

TEST_F(SpindleLevel, TheMachineStopRampsTheSpindleDownToAStandstill) {
  DeclareXyz();
  BringUp();
  SpindleValues v;
  v.decMax = 300;
  RtSpindle& s = Define(v);
  s.enable = Point(kEnable);
  CommandRecord r = Speed(1000);
  Run(r, s, 400);
  TakeEvents();
  CommandRecord stop = Operation(-7, 5.0);
  stop.Send();
  EXPECT_EQ(s.targetSpeed, 0.0f);
  EXPECT_FLOAT_EQ(s.deceleration, s.maximumDeceleration);
  EXPECT_EQ(TicksToLeave(s, 400),
            static_cast<int>(std::ceil(s.maximumSpeed / 6 / s.maximumDeceleration)) + 1)
      << "the ramp down and one pass at standstill";
  EXPECT_EQ(s.currentSpeed, 0.0f);
  EXPECT_EQ(points_.Output(kEnable), 0);
  EXPECT_EQ(s.stateFlags & (kRtSpindleStarted | kRtSpindleRamping), 0);
  RunToEnd(stop, 100);
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
}

TEST_F(SpindleLevel, ThePartialEmergencySelectsByGroupAndLeavesOthers) {
  SpindleValues v;
  v.machineGroup = 2;
  RtSpindle& two = Define(v);
  v.name = "S2";
  v.machineGroup = 3;
  RtSpindle& three = Define(v);
  RtSpindleTable(Core()).stopMask = 0x3;
  two.targetSpeed = two.commandedSpeed = three.targetSpeed = three.commandedSpeed = 0.01f;
  Config().partialEmergencyMask = 0x2;  // group 2
  RtSpindleStop stop;
  stop.mode = 0;
  RtStopSpindles(Core(), stop);
  EXPECT_EQ(two.commandedSpeed, 0.0f);
  EXPECT_EQ(two.targetSpeed, 0.01f) << "mode 0 keeps the target";
  EXPECT_EQ(three.commandedSpeed, 0.01f);
}

}  // namespace
