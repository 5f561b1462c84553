// Spindles: -17 through RtConfigureSpindle, code 24 until its level completes it, code 25
// read-back, and the stop service.
#include "driver/core/axes/rt_spindles.h"

#include <gtest/gtest.h>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/tick_harness.h"

namespace {

using core_testing::AxisRecord;
using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::CoreSnapshot;
using core_testing::SpindleNamed;
using core_testing::SpindleRecord;
using core_testing::SpindleValues;

SpindleValues Named(const std::string& name, const std::string& axis, uint16_t output) {
  SpindleValues v;
  v.name = name;
  v.axis = axis;
  v.analogOutput = output;
  return v;
}

// The members are constructed before SetUp runs, so the tick harness and the fake analog points
// are in place when the core is created and when a definition checks its output. Every test starts
// on a new core.
class RtSpindles : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandRecord create = core_testing::CreationRecord(core_testing::CoreShape{});
    ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
    ASSERT_EQ(create.Status(), 0);
  }
  void TearDown() override { RtResetAxisHandleTable(nullptr); }
  RtCoreDescriptor& Core() { return *RtCoreRoot(); }

  // A refusal still counts as answered; only the status tells it from a success. That lets the
  // refusal cases come through here and compare the status themselves.
  int16_t Define(const SpindleValues& v, uint32_t length = 0x81) {
    CommandRecord r = SpindleRecord(v, length);
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    return r.Status();
  }
  RtAxis& DeclareAxis(const std::string& name, uint16_t group) {
    AxisValues v;
    v.name = name;
    v.machineGroup = group;
    CommandRecord r = AxisRecord(v);
    r.Send();
    EXPECT_EQ(r.Status(), 0);
    return core_testing::AxisNamed(Core(), name);
  }
  static CommandRecord SpeedRecord(const std::string& spindle, double rpm) {
    CommandRecord r(24, 3, 44);
    return r.Name(12, spindle).Set<double>(20, rpm);
  }
  // Asks for one entry, preset to -7.0, so that a value written by the core can be told from an
  // entry it left alone. The read refused with status 43 relies on this.
  static CommandRecord ReadRecord(const std::string& spindle, uint8_t sub) {
    CommandRecord r(25, 0, 15 + 16);
    return r.Set<uint16_t>(12, 1).Set<uint8_t>(14, sub).Entry(0, spindle, -7.0);
  }
  double Read(const std::string& spindle, uint8_t sub) {
    CommandRecord r = ReadRecord(spindle, sub);
    r.Send();
    EXPECT_EQ(r.Status(), 0);
    return r.EntryValue(0);
  }

  core_testing::TickHarness ticks_;
  // Outputs 1 (kind 12), 2 (kind 5), 3 (kind 99, not in the table); inputs 1-2.
  core_testing::FakeAnalogPoints analog_{{12, 5, 99}, 2};
};

TEST_F(RtSpindles, DefinitionValues) {
  SpindleValues v;
  v.kc = 1000;
  // 6000 turns a minute are 100 a second, or 0.1 in a cycle of 1 ms, the unit maximumSpeed is held
  // in.
  v.turnMax = 6000;
  v.voltOffset = 0.5;
  v.kdac = 1000;
  v.delay = -1;
  v.enablePoint = 7;  // not declared
  v.enableLogic = 1;
  ASSERT_EQ(Define(v), 0);
  const RtSpindle& s = SpindleNamed(Core(), "S1");
  EXPECT_EQ(s.kind, 10);
  EXPECT_EQ(s.index, 1);
  // VOLT_TURN 6.5: (6.5 - 0.5) x 1000 over 0.1 revolutions per cycle.
  EXPECT_NEAR(s.outputScale, 60000.0, 0.1);
  EXPECT_FLOAT_EQ(s.maximumSpeed, 0.1f);
  EXPECT_EQ(s.outputOffset, 500);
  EXPECT_EQ(s.endDelay, 0) << "a negative delay";
  EXPECT_EQ(s.enable.logic, 2) << "an undeclared switch is not used";
  EXPECT_FLOAT_EQ(s.override, 1.0f);
  EXPECT_EQ(RtSpindleTable(Core()).definedMask, 1u);
  ASSERT_EQ(analog_.Writes().size(), 1u);
  EXPECT_EQ(analog_.Writes()[0].point, 1);
  EXPECT_EQ(analog_.Writes()[0].value, 0);
  EXPECT_EQ(Define(v), 1) << "the same name again";

  // The unknown kind of output 3 is not refused, it gets 0 units per volt. Output 1 already
  // belongs to S1, which does not stop a second spindle from naming it.
  const struct {
    uint16_t output;
    float unitsPerVolt;
  } kinds[] = {{1, 819.2f}, {2, 3276.8f}, {3, 0.0f}};
  int n = 2;
  for (const auto& k : kinds) {
    SpindleValues d;
    d.name = "K" + std::to_string(n++);
    d.analogOutput = k.output;
    ASSERT_EQ(Define(d), 0) << k.output;
    EXPECT_FLOAT_EQ(SpindleNamed(Core(), d.name).unitsPerVolt, k.unitsPerVolt) << k.output;
  }
}

TEST_F(RtSpindles, RefusalsLeaveNothingAndACorrectedRetrySucceeds) {
  RtAxis& five = DeclareAxis("X", 5);
  DeclareAxis("Y", 0);
  struct Case {
    const char* what;
    SpindleValues values;
    int16_t status;
  };
  auto with = [](const char* axis, uint16_t output, auto change) {
    SpindleValues v = Named("S", axis, output);
    change(v);
    return v;
  };
  auto none = [](SpindleValues&) {};
  const Case cases[] = {
      {"no output and no axis", with("", 0, none), 2},
      {"an axis that is not one", with("Q", 0, none), 2},
      {"group 3 against the axis's 5", with("X", 0, [](SpindleValues& v) { v.machineGroup = 3; }),
       2},
      {"maximum = dead speed", with("", 1, [](SpindleValues& v) { v.turnMax = v.turnMin = 500; }),
       2},
      {"an axis-driven spindle without speed",
       with("X", 0, [](SpindleValues& v) { v.turnMax = 0; }), 2},
      {"an output out of range", with("", 9, none), 41},
      {"an undeclared input", with("", 1, [](SpindleValues& v) { v.analogInput = 5; }), 42},
      {"an eight-character name", with("", 1, [](SpindleValues& v) { v.name = "SPINDLE8"; }), 2},
  };
  for (const Case& c : cases) {
    const CoreSnapshot before(Core());
    EXPECT_EQ(Define(c.values), c.status) << c.what;
    EXPECT_TRUE(before == CoreSnapshot(Core())) << c.what;
  }
  // The refused cases on X must not have linked the axis to a spindle. Nor may any case have kept
  // the name S, or the definition below would answer 1 for a name already used.
  EXPECT_EQ(five.spindle, nullptr);
  SpindleValues onFive = Named("S", "X", 0);
  onFive.machineGroup = 65;
  ASSERT_EQ(Define(onFive), 0);
  const RtSpindle& s = SpindleNamed(Core(), "S");
  EXPECT_EQ(s.machineGroup, 5) << "65 is none and takes the axis's group";
  EXPECT_EQ(five.spindle, &s);
  EXPECT_EQ(s.deadSpeed, 0.0f);
  EXPECT_EQ(s.outputOffset, 0);
  // Y has group 0, so the spindle's own group 3 stands. Two groups clash only when both are set,
  // as with 3 against the 5 of X above.
  SpindleValues onY = Named("T", "Y", 0);
  onY.machineGroup = 3;
  ASSERT_EQ(Define(onY), 0);
  EXPECT_EQ(SpindleNamed(Core(), "T").machineGroup, 3);
}

TEST_F(RtSpindles, ASpeedCommandWaitsForItsLevel) {
  SpindleValues v;
  v.turnMin = 60;  // dead speed 0.001 revolutions per cycle
  ASSERT_EQ(Define(v), 0);
  RtSpindle& s = SpindleNamed(Core(), "S1");
  // A probe on the spindle level does the completing here: called for S1, it writes -1 to the
  // status word of the waiting command. The null test covers calls while no command waits.
  core_testing::LevelProbes probes(Core());
  probes.Probe(RtLevel::kSpindle);
  probes.OnCall([&](const core_testing::ProbeCall& call) {
    if (call.context == &s && s.statusWord != nullptr) *s.statusWord = -1;
  });
  // -1000 turns a minute are about 0.01667 revolutions per cycle. The direction goes into the
  // state flags, and sub code 4 reads the speed back as a positive 1000.
  CommandRecord reverse = SpeedRecord("S1", -1000);
  reverse.Send();
  EXPECT_EQ(reverse.Status(), 0);
  EXPECT_EQ(reverse.Pending(), 1);
  EXPECT_EQ(s.stateFlags & 0x180, 0x180) << "reverse requested, running reversed";
  EXPECT_NEAR(Read("S1", 4), 1000.0, 1e-3) << "a float speed per cycle";
  // Sending a pending record again asks how it stands; it stays pending until a tick has run the
  // level.
  reverse.Send();
  EXPECT_EQ(reverse.Pending(), 1) << "level 15 has not run";
  ticks_.TickN(1);
  reverse.Send();
  EXPECT_EQ(reverse.Pending(), 0);
  EXPECT_EQ(reverse.Status(), 0);

  // 60 turns a minute are exactly the dead speed of 0.001, and the limit itself still counts as
  // dead: the target becomes 0 and flag 0x100 of the reverse command is cleared.
  CommandRecord dead = SpeedRecord("S1", 60);
  dead.Send();
  EXPECT_EQ(s.targetSpeed, 0.0f);
  EXPECT_EQ(s.stateFlags & 0x100, 0);
  s.override = 0.5f;
  EXPECT_DOUBLE_EQ(Read("S1", 5), 50.0);

  CommandRecord unknown = SpeedRecord("NONE", 100);
  unknown.Send();
  EXPECT_EQ(unknown.Status(), 2);
  CommandRecord badSub = ReadRecord("S1", 6);
  badSub.Send();
  EXPECT_EQ(badSub.Status(), 43);
  EXPECT_EQ(badSub.EntryValue(0), -7.0);
}

TEST_F(RtSpindles, AnAxisDrivenSpindleNeedsItsServo) {
  RtAxis& x = DeclareAxis("X", 0);
  SpindleValues v = Named("S", "X", 0);
  ASSERT_EQ(Define(v), 0);
  CommandRecord speed = SpeedRecord("S", 100);
  speed.Send();
  EXPECT_EQ(speed.Status(), 32);
  x.stateFlags |= 0x8;     // servo on
  x.startFlags |= 0x8000;  // velocity mode
  x.integerOutput = 3277;
  // The refused record goes out again with its word at offset 4 zeroed, to be taken as a new
  // command, whereas a pending record is sent again as it stands.
  speed.Set<uint16_t>(4, 0).Send();
  EXPECT_EQ(speed.Status(), 0);
  EXPECT_NEAR(Read("S", 3), 1.0, 1e-3) << "output / K_DAC_1VOLT";
}

// Servo-off reached and power down at rest are the servo level's marker flags 0 and 2.
TEST_F(RtSpindles, AnEnablePendingAxisIsJudgedByTheServoLevelsMarkerFlags) {
  RtAxis& x = DeclareAxis("X", 0);
  ASSERT_EQ(Define(Named("S", "X", 0)), 0);
  RtSpindle& s = SpindleNamed(Core(), "S");
  x.stateFlags |= 0x8 | 0x8000;  // servo on, enable pending
  CommandRecord speed = SpeedRecord("S", 100);
  speed.Send();
  EXPECT_EQ(speed.Status(), 51) << "the servo-off state is not reached";
  // Servo on is not enough while the enable is pending: marker flag 0 must be set too. The
  // finished-by-axis flag is judged again with each accepted command, so adding flag 2 and
  // repeating the command clears it.
  x.markerFlags |= 0x1;
  speed.Set<uint16_t>(4, 0).Send();
  EXPECT_EQ(speed.Status(), 0);
  EXPECT_NE(s.stateFlags & kRtSpindleFinishedByAxis, 0) << "an axis that does not power down";
  x.markerFlags |= 0x4;
  speed.Set<uint16_t>(4, 0).Send();
  EXPECT_EQ(speed.Status(), 0);
  EXPECT_EQ(s.stateFlags & kRtSpindleFinishedByAxis, 0) << "powering down at rest it drives on";
}

TEST_F(RtSpindles, StopModeTwoStopsTheMaskedGroups) {
  DeclareAxis("X", 1);
  DeclareAxis("Y", 2);
  ASSERT_EQ(Define(Named("S1", "X", 1)), 0);
  ASSERT_EQ(Define(Named("S2", "Y", 2)), 0);
  RtSpindle& s1 = SpindleNamed(Core(), "S1");
  RtSpindle& s2 = SpindleNamed(Core(), "S2");
  RtSpindleTableHeader& table = RtSpindleTable(Core());
  // Both masks count from bit 0: 0x3 covers spindles 1 and 2, and 0x2 below picks group 2 alone.
  // S2 lies in both, so it is stopped and its bit leaves stopMask, 0x3 becoming 0x1; S1 keeps its
  // speed and its bit.
  table.stopMask = 0x3;
  s1.commandedSpeed = s2.commandedSpeed = 0.05f;
  Core().config->stopGroupMask = 0x2;  // group 2
  int16_t word = 5;
  RtSpindleStop stop;
  stop.statusWord = &word;
  RtStopSpindles(Core(), stop);
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(s1.commandedSpeed, 0.05f);
  EXPECT_EQ(s2.commandedSpeed, 0.0f);
  EXPECT_NE(s2.stateFlags & kRtSpindleStopRequested, 0);
  EXPECT_EQ(table.stopMask, 0x1u);
  EXPECT_EQ(Core().config->stoppedSpindles, 1);
  RtSpindleStop second;
  RtStopSpindles(Core(), second);
  EXPECT_EQ(second.status, -1) << "a spindle stop is running";
}

// Without the fixture there are no fake analog points, so the definition meets the default ones.
// It fails on the output (41) or on the input (42); with the fakes still installed it would
// succeed.
TEST(RtSpindleDefaults, TheDefaultAnalogPointsAreThePlcEntrys) {
  core_testing::TickHarness ticks;
  CommandRecord create = core_testing::CreationRecord(core_testing::CoreShape{});
  create.Send();
  CommandRecord r = SpindleRecord(SpindleValues{});
  r.Send();
  EXPECT_TRUE(r.Status() == 41 || r.Status() == 42) << r.Status();
  RtResetAxisHandleTable(nullptr);
}

}  // namespace
