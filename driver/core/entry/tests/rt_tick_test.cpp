/*
 * Drives the tick through a harness on a manual clock and checks what each tick leaves behind: the
 * levels run and their order, catch-up passes, port writes, the heartbeat byte, soft timers, the
 * alive output and the shutdown. Most cases set configuration or state words directly, hang probes
 * on levels, advance some ticks and then compare the probes' calls, grouped by cycle number, with
 * an exact sequence. Where passes must be ordered against port writes, both go into one string
 * log. Probes and boards are attached before the ticks they are to observe, and logs filled by
 * warm-up ticks are cleared before the tick under test.
 */
#include "driver/core/entry/rt_tick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <string>
#include <vector>

#include "driver/core/frame/rt_shared_bytes.h"
#include "driver/core/points/rt_port_records.h"
#include "driver/core/points/rt_soft_timers.h"
#include "driver/core/testing/level_probes.h"
#include "driver/core/testing/recording_point_services.h"
#include "driver/core/testing/tick_harness.h"
#include "driver/core_services.h"
#include "platform/wdm/port_space.h"

namespace {

using core_testing::LevelProbes;
using core_testing::PointCall;
using core_testing::RecordingPointServices;
using core_testing::TickCoreOptions;
using core_testing::TickHarness;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using enum RtLevel;

// Listed in running order, because the tests compare whole sequences and a right set in a wrong
// order fails.
const std::vector<RtLevel> kFullLevels = {kFeedback, kCorrection, kActualPosition, kServo,
                                          kCompletion};
const std::vector<RtLevel> kMinorLevels = {kFeedback, kCorrection, kServo};

// With four sub-cycles a full pass comes every fourth tick, starting with the first: 1, 5, 9. Ten
// ticks therefore hold three full passes and seven short ones.
TEST(RtTickSubCycles, WithFourSubCyclesFullLevelsRunAtOneFiveNineAndOnlyThreeFourNineBetween) {
  TickHarness harness(TickCoreOptions{.subCycles = 4});
  LevelProbes probes(harness.Core());
  for (RtLevel level : kFullLevels) probes.Probe(level);
  // Read before the first tick, so that the countdowns can be checked as a distance from their
  // start value.
  const uint16_t reload = harness.Core().timing->reload1;

  harness.TickN(10);
  for (uint64_t tick = 1; tick <= 10; ++tick) {
    const bool major = tick == 1 || tick == 5 || tick == 9;
    EXPECT_EQ(probes.LevelsOfCycle(tick), major ? kFullLevels : kMinorLevels) << "tick " << tick;
  }
  // The 100-ms dividers count only at the three major sub-cycles.
  EXPECT_EQ(harness.Core().timing->countdown1, reload - 3);
  // Compared with reload1 as well, so the check relies on both dividers starting from the same
  // value.
  EXPECT_EQ(harness.Core().timing->countdown2, reload - 3);
}

// The feedback and correction levels have contexts here, yet ticks 2 to 4 skip them too: without a
// context on the servo level, a minor sub-cycle has nothing to prepare for.
TEST(RtTickSubCycles, MinorSubCyclesRunNothingWhileLevelNineIsEmpty) {
  TickHarness harness(TickCoreOptions{.subCycles = 4});
  LevelProbes probes(harness.Core());
  for (RtLevel level : {kFeedback, kCorrection, kActualPosition}) probes.Probe(level);

  harness.TickN(5);
  EXPECT_THAT(probes.LevelsOfCycle(1), ElementsAre(kFeedback, kCorrection, kActualPosition));
  for (uint64_t tick = 2; tick <= 4; ++tick) EXPECT_TRUE(probes.LevelsOfCycle(tick).empty());
  EXPECT_THAT(probes.LevelsOfCycle(5), ElementsAre(kFeedback, kCorrection, kActualPosition));
}

TEST(RtTickSubCycles, OneSubCycleRunsEveryEnabledLevelEveryTick) {
  TickHarness harness;
  LevelProbes probes(harness.Core());
  for (RtLevel level : kFullLevels) probes.Probe(level);
  // The probe stays on the level and just the mask bit is cleared, so its absence from the calls
  // proves that the mask is honoured, not that the level was empty.
  harness.State().enabledLevelMask &= ~(1u << LevelSlot(kActualPosition));  // level 5 disabled

  harness.TickN(3);
  for (uint64_t tick = 1; tick <= 3; ++tick) {
    EXPECT_THAT(probes.LevelsOfCycle(tick),
                ElementsAre(kFeedback, kCorrection, kServo, kCompletion));
  }
  // The index is not wrapped back to 0 at each tick when there is one sub-cycle; it reads 2 after
  // three ticks.
  EXPECT_EQ(harness.Core().timing->subCycleIndex, 2);
}

TEST(RtTickLevels, LevelEighteenAppliesWhatEarlierLevelsPostedBeforeItsOwnContexts) {
  TickHarness harness;
  LevelProbes probes(harness.Core());
  probes.Probe(kInsertion);
  probes.Probe(kCompletion);
  int marker = 0;
  // Level 3 posts an insertion into level 18 during the tick.
  probes.Probe(kFeedback);
  // The post is limited to cycle 2, so the queue stays empty in the first tick and receives one
  // entry in the tick examined.
  probes.OnCall([&](const core_testing::ProbeCall& call) {
    if (call.level == kFeedback && call.cycle == 2) RtPostTaskInsert(kCompletion, &marker);
  });

  // The first tick is run and forgotten; the sequence below belongs to cycle 2 alone.
  harness.TickN(1);
  probes.ClearCalls();
  harness.TickN(1);
  std::vector<RtLevel> levels;
  std::vector<const void*> level18Contexts;
  for (const auto& call : probes.Calls()) {
    levels.push_back(call.level);
    if (call.level == kCompletion) level18Contexts.push_back(call.context);
  }
  // Level 2 had nothing queued at its own turn; it runs again ahead of level 18's contexts.
  EXPECT_THAT(levels, ElementsAre(kFeedback, kInsertion, kCompletion, kCompletion));
  // The inserted context goes behind the probe's own one and still runs in the tick that posted
  // it.
  EXPECT_EQ(level18Contexts.back(), &marker);
}

// ---- overruns and catch-up ------------------------------------------------------------------

// A second-kind board whose port writes land in the same log as the level passes.
class LoggedBoard {
 public:
  static constexpr uint32_t kBase = 0x300;
  // The write handler keeps the bare log pointer, so the log must stay alive for as long as ticks
  // write to this board.
  LoggedBoard(RtCoreDescriptor& core, std::vector<std::string>* log) {
    // The logged number is the offset from kBase and the written byte is dropped, so tests can
    // check the order of writes but not their values.
    wdm::ClaimPortRange(wdm::PortRange{kBase, 0x68, nullptr, [log](uint32_t offset, uint8_t) {
                                         log->push_back("write " + std::to_string(offset));
                                       }});
    RtBoardPortBlock& block = RtBoardPorts(core.boardPorts);
    block.records[0].kind = kRtPortKindSecond;
    block.records[0].basePort = kBase;
    block.count = 1;
  }
};

struct LateTickCase {
  const char* name;
  bool counting;
  bool catchUp;
  bool forgiven;  // second TickSourceFlags word set
  uint32_t overruns;
  // Counts the ordinary pass too: one overrun caught up gives 1 + 1 = 2 passes, one overrun
  // without catch-up gives 1.
  int passes;
};

// Each context of a level starts rounding to nearest, whatever the routine before it left.
TEST(RtTickLevels, EveryContextStartsRoundingToNearestWhateverTheOneBeforeLeft) {
  TickHarness harness;
  std::vector<int> modes;
  const core_testing::LevelReplacement level9(harness.Core(), kServo, [&](void*, RtTaskRecord*) {
    modes.push_back(std::fegetround());
    // Leaves a changed mode behind on purpose; without a reset between contexts, the next one
    // would record FE_UPWARD.
    std::fesetround(FE_UPWARD);
  });
  RtTaskRecord& task = *harness.State().levels[LevelSlot(kServo)];
  // The context list is rebuilt from zero with three distinct addresses. The replacement routine
  // ignores its arguments, so plain ints can stand for axes.
  task.count = 0;
  int records[3] = {};
  for (int& r : records) task.contexts[task.count++] = &r;

  harness.TickN(2);
  // Three contexts in each of two ticks give six recorded modes.
  EXPECT_EQ(modes, std::vector<int>(6, FE_TONEAREST));
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);  // the caller's mode back after each tick
}

class RtTickLateness : public ::testing::TestWithParam<LateTickCase> {};

// One late tick is run under four settings, which differ in counting, catch-up and forgiveness.
// The clock moves 2.5 intervals in one step before a single tick.
TEST_P(RtTickLateness, ATickTwoAndAHalfIntervalsLate) {
  const LateTickCase& c = GetParam();
  TickHarness harness(TickCoreOptions{.creationFlags = c.catchUp ? kRtCreateCatchUp : 0u});
  if (c.counting) harness.Config().flags1 |= kRtOverrunCounting;
  std::vector<std::string> log;
  LoggedBoard board(harness.Core(), &log);
  LevelProbes probes(harness.Core());
  probes.Probe(kFeedback);
  probes.OnCall([&](const core_testing::ProbeCall&) { log.push_back("pass"); });
  harness.TickN(3);  // on time: no overrun
  ASSERT_EQ(harness.State().overrunCount, 0u);
  // This word is global, not part of the core, so it is set after the on-time ticks and cleared
  // again at the end to keep it from reaching the next case.
  TickSourceFlags[1].store(c.forgiven ? 1 : 0);
  log.clear();

  harness.AdvanceIntervals(2.5);
  harness.TickNow();
  EXPECT_EQ(harness.State().overrunCount, c.overruns);
  EXPECT_EQ(TickSourceFlags[1].load(), 0) << "a forgiven overrun is used up";
  // Every pass runs before the outputs are written.
  std::vector<std::string> expected(c.passes, "pass");
  expected.insert(expected.end(), {"write 56", "write 57"});  // the control word at +0x38
  EXPECT_THAT(log, ElementsAreArray(expected));
  EXPECT_TRUE(harness.State().flags & kRtFullCycle);
  TickSourceFlags[1].store(0);
}

// An extra pass needs a counted overrun: with counting off, or with the overrun forgiven, the same
// delay gives one pass although catch-up was requested at creation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtTickLateness,
    ::testing::Values(LateTickCase{"CountedWithoutCatchUp", true, false, false, 1, 1},
                      LateTickCase{"CaughtUpWithAnExtraPass", true, true, false, 1, 2},
                      LateTickCase{"ForgivenOnce", true, true, true, 0, 1},
                      LateTickCase{"NotCounted", false, true, false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Together with the 2.5-interval case this brackets the threshold: 1.5 intervals since the last
// tick are tolerated even with counting and catch-up on.
TEST(RtTickLateness, ATickOneAndAHalfIntervalsLateIsNoOverrun) {
  TickHarness harness(TickCoreOptions{.creationFlags = kRtCreateCatchUp});
  harness.Config().flags1 |= kRtOverrunCounting;
  harness.TickN(2);
  harness.AdvanceIntervals(1.5);
  harness.TickNow();
  EXPECT_EQ(harness.State().overrunCount, 0u);
}

TEST(RtTickLateness, PassesLongerThanAnIntervalStopCatchingUpAtTheLimit) {
  TickHarness harness(TickCoreOptions{.creationFlags = kRtCreateCatchUp});
  harness.Config().flags1 |= kRtOverrunCounting;
  LevelProbes probes(harness.Core());
  probes.Probe(kFeedback);
  harness.TickN(2);
  // Catch-up passes share the cycle number of the late tick, so all of them are found under this
  // one number.
  const uint64_t lateCycle = harness.State().cycleCount + 1;
  // From now on every pass takes two intervals, so the tick never catches up.
  probes.OnCall([&](const core_testing::ProbeCall&) { harness.AdvanceIntervals(2); });
  harness.AdvanceIntervals(2.5);
  harness.TickNow();
  // The ordinary pass comes on top of the limit, while the overrun count below equals the limit
  // itself.
  EXPECT_EQ(probes.LevelsOfCycle(lateCycle).size(), size_t{1 + kRtMaxCatchUpPasses});
  EXPECT_EQ(harness.State().overrunCount, uint32_t{kRtMaxCatchUpPasses});
  EXPECT_FALSE(harness.State().flags & kRtInTick);
}

// ---- heartbeat, nesting, alive output, shutdown ---------------------------------------------

class RtTickSharedArea : public ::testing::Test {
 protected:
  // The harness member is built before this body registers the area, so the shared-byte set-up is
  // repeated here, once the area is known.
  RtTickSharedArea() {
    SetDriverSharedArea(area_, sizeof area_);
    RtConfigureSharedBytes(kRtCreateSharedBytes, &harness_.Config());
  }
  // Runs before the members are destroyed, so the registered pointer is withdrawn while area_
  // still exists.
  ~RtTickSharedArea() override { SetDriverSharedArea(nullptr, 0); }
  TickHarness harness_{TickCoreOptions{.creationFlags = kRtCreateSharedBytes}};
  uint8_t area_[kRtSharedAreaMinBytes] = {};
};

TEST_F(RtTickSharedArea, HeartbeatRuns254To255ThenSkipsZero) {
  // Starting at 253 puts the wrap inside four ticks: 254, 255, then 1 instead of 0, then 2.
  area_[kRtHeartbeatByteOffset] = 253;
  std::vector<int> beats;
  for (int i = 0; i < 4; ++i) {
    harness_.TickN(1);
    beats.push_back(area_[kRtHeartbeatByteOffset]);
  }
  EXPECT_THAT(beats, ElementsAre(254, 255, 1, 2));
}

TEST_F(RtTickSharedArea, HeartbeatStopsWithTheAreaAndNeedsAFullSizedOne) {
  harness_.TickN(1);
  ASSERT_EQ(area_[kRtHeartbeatByteOffset], 1);
  SetDriverSharedArea(nullptr, 0);  // released
  harness_.TickN(1);
  // One byte below the minimum size, and filled with zeros so that a stray heartbeat anywhere in
  // it would show.
  uint8_t small[kRtSharedAreaMinBytes - 1] = {};
  SetDriverSharedArea(small, sizeof small);
  harness_.TickN(1);
  EXPECT_EQ(area_[kRtHeartbeatByteOffset], 1);
  EXPECT_EQ(std::count(std::begin(small), std::end(small), 0), long{sizeof small});
}

TEST_F(RtTickSharedArea, NoHeartbeatWhenCreationAskedForNone) {
  // A non-zero start value makes the clearing visible; 0 would pass even if nothing touched the
  // byte.
  area_[kRtHeartbeatByteOffset] = 7;
  RtConfigureSharedBytes(kRtCreateSharedBytes | kRtCreateNoHeartbeat, &harness_.Config());
  harness_.TickN(2);
  EXPECT_EQ(area_[kRtHeartbeatByteOffset], 0) << "creation clears the byte, no tick moves it";
}

TEST_F(RtTickSharedArea, ANestedCallRunsOnlyTheTimersAndTheHeartbeat) {
  RtTimerAllocation timer;
  RtAllocateSoftTimer(harness_.Core(), &timer);
  // One hundred cycles are far more than the two counts expected, so the timer cannot run out
  // during the test.
  timer.timer->offCycles = 100;
  timer.timer->flags |= kRtTimerRunning;
  LevelProbes probes(harness_.Core());
  probes.Probe(kFeedback);
  // The probe calls the tick from inside a level pass. The nested call runs no levels, so the
  // probe is not entered again and there is no recursion.
  probes.OnCall([](const core_testing::ProbeCall&) { RtTick(); });
  harness_.TickN(1);
  EXPECT_EQ(harness_.State().cycleCount, 1u);
  EXPECT_EQ(probes.Calls().size(), 1u);
  // One count from the outer tick and one from the nested call, and the same for the timer's
  // counter, while the cycle count moves by one.
  EXPECT_EQ(area_[kRtHeartbeatByteOffset], 2);
  EXPECT_EQ(timer.timer->offCounter, 2u);
  EXPECT_FALSE(harness_.State().flags & kRtInTick);
}

// The output is due when the cycle number masked with 511 equals 500, that is at cycles 500, 1012
// and 1524. The first falls in the unresolved stretch and must be skipped.
TEST(RtTickAlive, TheResolvedAliveOutputIsSetOncePerAliveMaskPeriod) {
  RecordingPointServices points;
  TickHarness harness;
  RtConfigRecord& config = harness.Config();
  ASSERT_EQ(config.cycle.cyclesInHalfSecond, 500u);
  ASSERT_EQ(config.cycle.aliveMask, 511u);
  harness.TickN(600);
  EXPECT_TRUE(points.BitCalls().empty()) << "not resolved: the output is left alone";

  config.aliveBitMask = 0;  // resolved, point form
  config.aliveTarget = 0x8007;
  config.alivePolarity = 1;
  // Stops one cycle short of the due one, so the next single tick pins the exact cycle.
  harness.TickN(1011 - 600);
  EXPECT_TRUE(points.BitCalls().empty());
  harness.TickN(1);  // cycle 1012 = 512 + 500
  EXPECT_THAT(points.BitCalls(), ElementsAre(PointCall{PointCall::kSet, 1, 0, 0x8007}));
  // Ends at cycle 1524, where 1524 & 511 is 500 again.
  harness.TickN(512);
  EXPECT_EQ(points.BitCalls().size(), 2u);
}

TEST(RtTickShutdown, TheFifthTickAfterShutdownEndsTheCore) {
  TickHarness harness;
  // Starts with the countdown already used up, so the ticks counted here are those between its end
  // and the end of the core.
  harness.Config().shutdownCountdown = 0;
  harness.Config().flags1 |= kRtShutdownRunning;
  harness.TickN(3);
  EXPECT_FALSE(harness.State().flags & kRtStop);
  harness.TickN(1);
  EXPECT_TRUE(harness.State().flags & kRtStop);
  EXPECT_EQ(harness.State().cycleCount, 4u);
  // This tick destroys the core, so from here on just HasCore may be asked; state and
  // configuration are gone.
  harness.TickN(1);
  EXPECT_FALSE(harness.HasCore());
  harness.TickN(1);  // no core: nothing happens
  EXPECT_FALSE(harness.HasCore());
  // The tick that ends the core, and the one that finds none, must still leave interrupts enabled.
  EXPECT_FALSE(wdm::ProcessorInterruptsDisabled());
}

TEST(RtTickRunFlag, AStoppedCoreRunsNoLevelButStillWritesItsPorts) {
  TickHarness harness;
  std::vector<std::string> log;
  LoggedBoard board(harness.Core(), &log);
  LevelProbes probes(harness.Core());
  probes.Probe(kFeedback);
  // The complement is an int, so it is cast back to the width of the flags word.
  harness.State().flags &= static_cast<uint16_t>(~kRtRun);
  harness.TickN(2);
  EXPECT_TRUE(probes.Calls().empty());
  // Two ticks give two pairs of writes: clearing the run flag stops the levels, not the outputs or
  // the cycle count.
  EXPECT_THAT(log, ElementsAre("write 56", "write 57", "write 56", "write 57"));
  EXPECT_EQ(harness.State().cycleCount, 2u);
}

}  // namespace
