// Level 7 on a running core: type-0 X, Y and Z started and switched on by -1 and -2 at
// R = 10^6 and a 1 ms cycle (Y: acceleration 1000, deceleration 500 counts per cycle
// squared). X moves by a step the test gives it before each tick, as level 11 would; no
// model moves the axes, so the gears follow set-point copies.
#include "driver/core/axes/rt_gear_level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "driver/core/axes/rt_gears.h"
#include "driver/core/testing/level_probes.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::CommandRecord;

// A free function, because the base class needs the shape as a constructor argument, before any
// member of the fixture exists. Four gear records leave room for the chain test, which holds two
// gears at once.
core_testing::CoreShape Shape(int32_t periodUs) {
  core_testing::CoreShape shape;
  shape.periodUs = periodUs;
  shape.gears = 4;
  return shape;
}

// One gear pass as the test saw it, right after level 7 ran it.
struct Seen {
  // The pointer serves only to tell the passes of different gears apart. The other fields are
  // copies, since the next pass overwrites the record and the pool may hand it out again.
  const RtGearRecord* gear;
  uint16_t state;
  int32_t velocity;
  int32_t slaveStep;
  float ratio;
  int16_t countdown;
  int64_t masterActual;
  int64_t masterOrigin;
};

// Fixture that wraps level 7. Each gear pass goes through before_, the real level, a copy into
// seen_ and then after_, so a test can prepare what the pass reads and check what it wrote. Gears
// are made with Gear or a command record, ticks run with Run, and the passes are collected with
// Take.
class GearLevel : public core_testing::SystemCoreTest {
 protected:
  explicit GearLevel(int32_t periodUs = 1000) : SystemCoreTest(3, Shape(periodUs)) {}
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    BringUp();
    watch_ = std::make_unique<core_testing::LevelReplacement>(
        Core(), RtLevel::kGear, [this](void* context, RtTaskRecord* task) {
          auto* gear = static_cast<RtGearRecord*>(context);
          if (before_) before_(*gear);
          // The real level runs here, between the hooks. Without this call no gear would advance.
          watch_->Original()(context, task);
          const RtAxis& slave = *gear->slaveAxis;
          // Recorded before after_ runs, so a hook may undo the step and the test still sees what
          // the level produced.
          seen_.push_back(Seen{gear, gear->state, gear->velocity, slave.position->step, gear->ratio,
                               gear->countdown, gear->masterAxis->actualPosition,
                               gear->masterOrigin});
          if (after_) after_(*gear);
        });
  }
  void TearDown() override {
    // The replacement was built on the core, so it is removed before the base fixture does its own
    // teardown.
    watch_.reset();
    SystemCoreTest::TearDown();
  }

  // Couples directly, without a command record, and takes the ratio as a factor: 1.0 here is 100
  // in GearRecord. Ratio 0 asks for a release. The record is still found then, because the gear
  // stays active until later passes end it. Note that the lookup takes the slave first.
  RtGearRecord& Gear(RtAxis& master, RtAxis& slave, double ratio, uint32_t options,
                     double rate = 0) {
    RtGearRequest r;
    r.master = &master;
    r.slave = &slave;
    r.ratio = ratio;
    r.options = options;
    r.rate = rate;
    RtGearCommand(Core(), r);
    EXPECT_EQ(r.status, RtGearStatus::kOk);
    return *RtFindGear(Core(), &slave, &master);
  }
  // The same request as a command record, with the rate fixed at 0. An empty slave name with 0
  // percent releases the gear that X leads.
  static CommandRecord GearRecord(const std::string& master, const std::string& slave,
                                  double percent, uint32_t options = 0) {
    CommandRecord r(16, 4, 56);
    r.Set<uint32_t>(12, options).Name(16, master).Name(24, slave);
    return r.Set<double>(32, percent).Set<double>(40, 0);
  }
  // n ticks with X stepping by xStep in each.
  void Run(int n, int32_t xStep) {
    for (int i = 0; i < n; ++i) {
      X().position->step = xStep;
      ticks_.TickN(1);
    }
  }
  // The passes of gear g since the last call.
  std::vector<Seen> Take(const RtGearRecord* g = nullptr) {
    std::vector<Seen> out;
    for (const Seen& s : seen_)
      if (g == nullptr || s.gear == g) out.push_back(s);
    seen_.clear();
    return out;
  }
  int32_t Deceleration() { return Y().limits[2]; }

  std::unique_ptr<core_testing::LevelReplacement> watch_;
  // Hooks often capture locals by reference, so a test clears them before running ticks beyond the
  // life of those locals.
  std::function<void(RtGearRecord&)> before_, after_;
  std::vector<Seen> seen_;
};

TEST_F(GearLevel, TheRatioRateScalesTheSlavesAcceleration) {
  const int32_t acceleration = Y().limits[1];
  ASSERT_GT(acceleration, 100);
  struct Row {
    float rate;
    double scale;
  } rows[] = {{0.0f, 1.0}, {1.5f, 1.0}, {-0.5f, 0.5}};
  // The magnitude of the rate scales the acceleration and is held to 1, with 0 meaning no scaling.
  // With an acceleration of 1000 the first velocities are 1000, 1000 and 500.
  for (const Row& row : rows) {
    RtGearRecord& g = Gear(X(), Y(), 1.0, kRtGearSetPoint);
    // Written straight into the record, since the request above carries rate 0.
    g.ratioRate = row.rate;
    Run(1, 0);
    // X's step of 5000 is far above one acceleration, so the first velocity that isn't 0 is
    // exactly one acceleration step.
    Run(3, 5000);
    int32_t first = 0;
    for (const Seen& s : Take(&g))
      if (first == 0) first = s.velocity;
    EXPECT_EQ(first, std::lround(acceleration * row.scale)) << "rate " << row.rate;
    Gear(X(), Y(), 0, 0);  // release; Y brakes to rest and the gear ends
    Run(40, 0);
    ASSERT_EQ(Core().gears.firstActive, nullptr) << "rate " << row.rate;
    // Drops the braking passes, whose velocities would otherwise be taken for the start of the
    // next row.
    Take();
  }
}

TEST_F(GearLevel, StopsBrakeBySlavesDeceleration) {
  // A general emergency, and state bit 6 with B = 0: from the first pass on, the velocity
  // falls by D per pass to rest; then the gear only tracks.
  struct Row {
    const char* what;
    bool emergency;
    int16_t countdown;  // while braking
  } rows[] = {{"system state 8", true, 127}, {"state bit 6", false, 0}};
  for (const Row& row : rows) {
    RtGearRecord& g = Gear(X(), Y(), 1.0, kRtGearSetPoint);
    Run(80, 5000);
    std::vector<Seen> passes = Take(&g);
    const int32_t v = passes.back().velocity;
    ASSERT_EQ(passes.back().slaveStep, 5000) << row.what << ": Y is at X's speed";
    // The hook runs for a single pass, but what it sets stays: the system state and the stop bit
    // hold the gear braking until they are cleared at the end of the row.
    before_ = [&](RtGearRecord& gear) {
      if (row.emergency) {
        Config().systemState = 8;
      } else {
        gear.state |= kRtGearStateStopSlave;
      }
    };
    Run(1, 5000);
    before_ = nullptr;
    passes = Take(&g);
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].velocity, v - Deceleration()) << row.what;
    EXPECT_EQ(passes[0].countdown, row.countdown) << row.what;
    if (!row.emergency) {
      EXPECT_NE(passes[0].state & kRtGearStateStopCountdown, 0);
      EXPECT_EQ(Y().endCode, 5);
    }
    // From 5000 at 500 per pass, rest takes ten passes. One has run already, so twelve more also
    // reach the pass that reports the gear finished.
    Run(12, 5000);
    int32_t last = passes[0].velocity;
    bool finished = false;
    for (const Seen& s : Take(&g)) {
      if ((s.state & kRtGearStateFinished) != 0) {
        finished = true;
        EXPECT_EQ(s.slaveStep, 0);
        break;
      }
      EXPECT_EQ(s.velocity, std::max(last - Deceleration(), 0)) << row.what;
      last = s.velocity;
    }
    EXPECT_TRUE(finished) << row.what;
    // A finished gear counts 20 cycles, unless the emergency keeps its 127.
    EXPECT_EQ(g.countdown, row.emergency ? 127 : 20) << row.what;
    // The cause of the stop and the finished bit are cleared before the release, so that the gear
    // can end normally and the next row starts with an empty list.
    Config().systemState = 3;
    g.state &= static_cast<uint16_t>(~(kRtGearStateStopSlave | kRtGearStateFinished));
    Gear(X(), Y(), 0, 0);
    Run(5, 0);
    ASSERT_EQ(Core().gears.firstActive, nullptr) << row.what;
  }
}

TEST_F(GearLevel, StepsOfTheProfileAndOfTheLock) {
  // A desired step of 0 zeroes the velocity.
  RtGearRecord& g = Gear(X(), Y(), 1.0, kRtGearSetPoint);
  Run(1, 0);
  // X stands still while the gear still holds a velocity. Braking at 500 per pass would leave 200
  // after this pass, but the expected value is 0.
  before_ = [](RtGearRecord& gear) { gear.velocity = 700; };
  Run(1, 0);
  std::vector<Seen> passes = Take(&g);
  EXPECT_EQ(passes.back().velocity, 0);
  EXPECT_EQ(passes.back().slaveStep, 0);
  before_ = nullptr;
  Gear(X(), Y(), 0, 0);
  Run(3, 0);
  ASSERT_EQ(Core().gears.firstActive, nullptr);

  // A gradual gear with B = 0 locks: the whole step at once, no profile; a step beyond 32 bits
  // is held to +-2147483647.
  RtGearRecord& lock = Gear(X(), Y(), 1.0, kRtGearSetPoint | kRtGearGradual);
  Run(1, 0);
  // With Y's acceleration of 1000, a profile would need five passes to reach 5000. The lock has it
  // by the second.
  Run(2, 5000);
  passes = Take(&lock);
  EXPECT_EQ(passes.back().slaveStep, 5000);
  EXPECT_EQ(passes.back().velocity, 5000);
  // The step is looked at and taken back before level 9 would integrate it.
  for (double shift : {3e9, -3e9}) {
    // A shift of 3000000000 counts is more than a 32-bit step can hold. The limit is symmetric, so
    // the negative side stops at -2147483647, one short of the lowest value.
    before_ = [&](RtGearRecord& gear) { gear.slaveOrigin += static_cast<int64_t>(shift); };
    after_ = [&](RtGearRecord& gear) {
      gear.slaveOrigin -= static_cast<int64_t>(shift);
      // Uses the origin restored by the line above, so the subtraction has to come first.
      // Otherwise the next pass would start from the shifted target.
      gear.lastTarget = gear.slaveOrigin;
      gear.velocity = 0;
      Y().position->step = 0;
      Y().commandedPosition = Y().position->setPoint;
    };
    Run(1, 0);
    passes = Take(&lock);
    EXPECT_EQ(passes.back().slaveStep, shift > 0 ? 2147483647 : -2147483647);
    EXPECT_EQ(passes.back().velocity, passes.back().slaveStep) << "locked";
  }
  before_ = after_ = nullptr;
}

TEST_F(GearLevel, AGantryPassesTheIntegralDifferenceBeyondTheBand) {
  RtGearRecord& g = Gear(X(), Z(), 1.0, kRtGearGantry | kRtGearGradual);
  struct Row {
    // The difference is slave minus master, and the band is taken off its magnitude: 7 - 2 = 5
    // passes whole at band 0 and leaves 2 at band 3. 2 - 7 = -5 leaves -2, and a band of 6
    // swallows 5 entirely.
    float band;
    double slaveIntegral, masterIntegral, output;
  } rows[] = {{0.0f, 7, 2, 5}, {3.0f, 7, 2, 2}, {3.0f, 2, 7, -2}, {6.0f, 7, 2, 0}};
  Run(1, 0);
  for (const Row& row : rows) {
    // Set immediately before the pass reads them, so nothing that runs earlier in the tick can
    // replace them. X's gantryOutput supplies the band, and the two axes get outputs of opposite
    // sign.
    before_ = [&](RtGearRecord&) {
      X().gantryOutput = row.band;
      Z().position->integrator = row.slaveIntegral;
      X().position->integrator = row.masterIntegral;
    };
    Run(1, 0);
    EXPECT_DOUBLE_EQ(X().crossCouplingOutput, row.output) << "band " << row.band;
    EXPECT_DOUBLE_EQ(Z().crossCouplingOutput, -row.output) << "band " << row.band;
  }
  before_ = nullptr;
  // The slave repeats the master's step.
  Take();
  Run(3, 4000);
  EXPECT_EQ(Take(&g).back().slaveStep, 4000);
}

TEST_F(GearLevel, AKindFiveTriggerTakesTheOriginsWhenTheMasterPassesIt) {
  int16_t word = 0;
  RtGearRecord& g = Gear(X(), Y(), 1.0, kRtGearSetPoint);
  const int64_t threshold = X().actualPosition + 20000;
  // The waiting state and the trigger are written into the record by hand, without a command. The
  // word is a local that the gear writes to when the trigger is met.
  g.state |= kRtGearStateTriggered | kRtGearStateWaitTrigger;
  g.triggerKind = 5;
  g.triggerSource = &X();
  g.triggerThreshold = static_cast<float>(threshold);
  g.triggerWord = &word;
  int64_t yBefore = Y().position->setPoint;
  // X has no model behind it: its actual position is taken to be its set-point copy.
  before_ = [&](RtGearRecord&) { X().actualPosition = X().setPointCopy; };
  bool met = false;
  for (int i = 0; i < 30 && !met; ++i) {
    Run(1, 5000);
    const Seen s = Take(&g).back();
    // Judged from the actual position seen in that same pass, so the wait bit must clear in the
    // very pass that reaches the threshold, neither earlier nor later. The loop gives up after 30
    // ticks.
    met = s.masterActual >= threshold;
    EXPECT_EQ((s.state & kRtGearStateWaitTrigger) == 0, met) << "actual " << s.masterActual;
    EXPECT_EQ(word, met ? 2 : 0);
    if (met) {
      // The origin is where X is now, not where it was when the gear was made, so Y doesn't chase
      // the distance X covered while it waited.
      EXPECT_EQ(s.masterOrigin, X().setPointCopy) << "origins of the passing cycle";
    } else {
      EXPECT_EQ(Y().position->setPoint, yBefore) << "Y waits";
    }
  }
  EXPECT_TRUE(met);
  before_ = nullptr;
}

TEST_F(GearLevel, AChainFollowsInTheSameCycle) {
  // Y -> Z first: level 2 still runs X -> Y before it.
  Gear(Y(), Z(), 1.0, kRtGearSetPoint | kRtGearGradual);
  RtGearRecord& xy = Gear(X(), Y(), 1.0, kRtGearSetPoint | kRtGearGradual);
  Run(1, 0);
  std::vector<int32_t> yzSteps, xySteps;
  for (int i = 0; i < 10; ++i) {
    Run(1, i < 5 ? 3000 : 0);
    // With two gears in the list, whatever doesn't belong to X and Y is the pass of Y and Z.
    for (const Seen& s : Take()) (s.gear == &xy ? xySteps : yzSteps).push_back(s.slaveStep);
  }
  ASSERT_EQ(xySteps.size(), yzSteps.size());
  int moving = 0;
  for (size_t i = 0; i < xySteps.size(); ++i) {
    EXPECT_EQ(yzSteps[i], xySteps[i]) << "cycle " << i;
    if (xySteps[i] != 0) ++moving;
  }
  // Guards the comparison above, which two lists of zeros would also pass. Both gears are locked,
  // so the five ticks of 3000 give five moving passes with no ramp.
  EXPECT_EQ(moving, 5);
}

TEST_F(GearLevel, AReleaseBrakesToRestAndThenCodeSixteenEnds) {
  CommandRecord couple = GearRecord("X", "Y", 100, kRtGearSetPoint);
  couple.Send();
  ASSERT_EQ(couple.Status(), 0);
  EXPECT_EQ(couple.Pending(), 1);
  Run(1, 0);
  // Sending the same record again is how its progress is asked for. Here that happens after one
  // tick.
  couple.Send();
  EXPECT_EQ(couple.Pending(), 0) << "the first pass answers the coupling";
  RtGearRecord* g = RtFindGear(Core(), &Y(), &X());
  ASSERT_NE(g, nullptr) << "and the gear stays";
  EXPECT_EQ(X().gear, g);
  Run(80, 5000);
  const Seen atSpeed = Take(g).back();
  ASSERT_EQ(atSpeed.slaveStep, 5000);

  CommandRecord release = GearRecord("X", "", 0);
  release.Send();
  ASSERT_EQ(release.Status(), 0);
  int32_t last = atSpeed.velocity;
  int passes = 0;
  while (release.Pending() != 0 && passes < 40) {
    // X keeps its speed during the release, so Y's slowing comes from the release and not from its
    // master.
    Run(1, 5000);
    release.Send();
    for (const Seen& s : Take(g)) {
      if ((s.state & kRtGearStateFinished) == 0) {
        EXPECT_EQ(s.velocity, std::max(last - Deceleration(), 0));
        last = s.velocity;
      }
    }
    ++passes;
  }
  EXPECT_EQ(release.Pending(), 0);
  EXPECT_EQ(release.Status(), 0);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(Core().gears.firstActive, nullptr);
  EXPECT_EQ(X().gear, nullptr) << "no link to the record the pool hands out again";
  // The commanded position ends on the set point, leaving no remainder to be made up once the gear
  // is gone.
  EXPECT_EQ(Y().commandedPosition, Y().position->setPoint);
}

TEST_F(GearLevel, AReleaseAskedWhileTheSlaveWasNotReadyStands) {
  RtGearRecord& g = Gear(X(), Y(), 1.0, kRtGearSetPoint);
  Run(2, 0);
  // Removed first because an assignment builds the new replacement before it destroys the old one,
  // which would stack the two.
  watch_.reset();
  watch_ = std::make_unique<core_testing::LevelReplacement>(
      Core(), RtLevel::kGear, [this](void* context, RtTaskRecord* task) {
        // The servo bit is hidden only around the gear pass, so other levels still see Y switched
        // on. Or-ing the saved bit back keeps whatever else the pass changed in the flags.
        const uint16_t servo = Y().stateFlags & 0x8;
        Y().stateFlags &= static_cast<uint16_t>(~0x8);
        RtGearTask(context, task);
        Y().stateFlags |= servo;
      });
  Run(1, 0);
  // The request still carries this mark when the release is sent, and it must not keep the release
  // from finishing.
  EXPECT_NE(g.requestFlags & kRtGearRequestSlaveNotReady, 0);
  watch_.reset();
  CommandRecord release = GearRecord("X", "", 0);
  release.Send();
  for (int i = 0; i < 10 && release.Pending() != 0; ++i) {
    Run(1, 0);
    release.Send();
  }
  EXPECT_EQ(release.Pending(), 0);
  EXPECT_EQ(Core().gears.firstActive, nullptr);
}

class GradualGear : public GearLevel {
 protected:
  // The period is fixed when the core is created, so the 2 ms cycle needs a fixture of its own.
  GradualGear() : GearLevel(2000) {}
};

TEST_F(GradualGear, TenPercentAtTwoMillisecondsStepsEverySecondPassToExactlyHalf) {
  RtGearRecord& g = Gear(X(), Y(), 1.0, kRtGearSetPoint);
  Run(80, 1000);
  ASSERT_EQ(Take(&g).back().slaveStep, 1000);
  // The pair is already coupled, so this changes the ratio of the running gear and g still refers
  // to its record.
  Gear(X(), Y(), 0.5, kRtGearSetPoint | kRtGearGradual, 0.1);
  // At 0.1 per second a 2 ms cycle is worth 0.0002. As a change comes every second pass, each is
  // 0.0004, negative because the ratio falls from 1.0 to 0.5.
  EXPECT_FLOAT_EQ(g.ratioRate, -0.0004f);
  // 0.5 / 0.0004 gives 1250 changes, or 2500 passes. The other 100 show that the ratio stays at
  // its target.
  Run(2600, 1000);
  const std::vector<Seen> passes = Take(&g);
  float ratio = 1.0f;
  int32_t step = 1000;
  int changes = 0;
  for (size_t i = 0; i < passes.size(); ++i) {
    const Seen& s = passes[i];
    if (s.ratio != ratio) {
      ++changes;
      EXPECT_EQ(i % 2, 1u) << "every second pass";
      EXPECT_NEAR(s.ratio, std::max(ratio - 0.0004f, 0.5f), 1e-6) << "pass " << i;
    }
    // One change moves the step by 1000 * 0.0004 = 0.4 counts, so neighbouring passes differ by
    // little more than rounding.
    EXPECT_LE(std::abs(s.slaveStep - step), 2) << "no jump, pass " << i;
    ratio = s.ratio;
    step = s.slaveStep;
  }
  // Compared exactly, because the last change is held at the target instead of landing near it.
  // The count of changes gets a tolerance of one, since the float steps add up inexactly.
  EXPECT_EQ(ratio, 0.5f);
  EXPECT_EQ(g.requestFlags & kRtGearRequestRatioPending, 0);
  EXPECT_NEAR(changes, 1250, 1);
  EXPECT_NEAR(step, 500, 1);
}

}  // namespace
