/*
 * Runs software timers on a tick harness and checks when they switch an output, how they count
 * pulses and how the table hands them out. The fixture holds a recorder for point calls; Allocate
 * takes a timer and sets it running, and Switches ticks the core and turns the recorded bit calls
 * into tick numbers. Later tests look at the timer table itself, its order, its chain and its
 * limits.
 */
#include "driver/core/points/rt_soft_timers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/core/testing/recording_point_services.h"
#include "driver/core/testing/tick_harness.h"

namespace {

using core_testing::PointCall;
using core_testing::RecordingPointServices;
using core_testing::TickCoreOptions;
using core_testing::TickHarness;
using ::testing::ElementsAre;

constexpr uint16_t kOutput = 12;
constexpr uint32_t kTarget = kOutput | kRtPointOutputMarker;

class RtSoftTimers : public ::testing::Test {
 protected:
  RtSoftTimers() { points_.DeclareOutput(kOutput); }

  // Cycle counts and the run bit are written after the allocation, and the recorded calls are
  // dropped so that the tests see only what the ticks cause.
  RtSoftTimer& Allocate(uint32_t onCycles, uint32_t offCycles, uint16_t extraFlags = 0) {
    RtTimerAllocation request;
    request.outputPoint = kOutput;
    request.polarity = 1;
    RtAllocateSoftTimer(harness_.Core(), &request);
    EXPECT_EQ(request.status, RtTimerStatus::kOk);
    request.timer->onCycles = onCycles;
    request.timer->offCycles = offCycles;
    request.timer->flags |= kRtTimerRunning | extraFlags;
    points_.ClearCalls();
    return *request.timer;
  }

  // The tick numbers (1-based, from now) at which the output was switched, "+n" on, "-n" off.
  std::vector<std::string> Switches(int ticks) {
    std::vector<std::string> switches;
    for (int tick = 1; tick <= ticks; ++tick) {
      points_.ClearCalls();
      harness_.TickN(1);
      for (const PointCall& call : points_.BitCalls()) {
        EXPECT_EQ(call.target, kTarget);
        switches.push_back((call.kind == PointCall::kSet ? "+" : "-") + std::to_string(tick));
      }
    }
    return switches;
  }

  // Declared before the harness, so the recorder is destroyed after it.
  RecordingPointServices points_;
  TickHarness harness_;
};

TEST_F(RtSoftTimers, OnTwoOffThreeSwitchesOnAfterThreePassesAndOffTwoLater) {
  // A timer begins with its off phase: three passes off, then two on, so it switches on at 3 and
  // off at 5, and the period of 5 repeats this at 8 and 10.
  RtSoftTimer& timer = Allocate(2, 3);
  EXPECT_THAT(Switches(10), ElementsAre("+3", "-5", "+8", "-10"));
  EXPECT_EQ(timer.pulseCount, 2);
  EXPECT_FALSE(timer.flags & kRtTimerOutputOn);
}

TEST_F(RtSoftTimers, CountingDownCountsEachPulseNegative) {
  RtSoftTimer& timer = Allocate(1, 1, kRtTimerCountDown);
  // One on and one off cycle make three pulses in six ticks.
  Switches(6);
  EXPECT_EQ(timer.pulseCount, -3);
}

TEST_F(RtSoftTimers, AStopEndsTheTimerOnlyAfterAnOffPhaseWithItsCountersZeroed) {
  RtSoftTimer& timer = Allocate(2, 3);
  // Each call of Switches numbers its ticks from 1, so the switch-off at 2 below is tick 5 of the
  // timer.
  EXPECT_THAT(Switches(3), ElementsAre("+3"));
  timer.flags |= kRtTimerStopAfterOff;  // during the on phase
  // The on phase ends (tick 2), the off phase runs out (tick 5) and no new pulse starts.
  EXPECT_THAT(Switches(10), ElementsAre("-2"));
  // The stop leaves the timer allocated, with the running and stop bits cleared; the pulse count
  // below is kept.
  EXPECT_EQ(timer.flags, kRtTimerAllocated);
  EXPECT_EQ(timer.onCounter, 0u);
  EXPECT_EQ(timer.offCounter, 0u);
  EXPECT_EQ(timer.onCycles, 0u);
  EXPECT_EQ(timer.offCycles, 0u);
  EXPECT_EQ(timer.pulseCount, 1);
}

TEST_F(RtSoftTimers, TimersThatAreNotRunningKeepTheirCounters) {
  RtSoftTimer& idle = Allocate(2, 3);
  idle.flags &= static_cast<uint16_t>(~kRtTimerRunning);
  RtSoftTimer& running = Allocate(1, 1);
  Switches(4);
  EXPECT_EQ(idle.offCounter, 0u);
  EXPECT_EQ(running.pulseCount, 2);
}

TEST_F(RtSoftTimers, AllocationNumbersTimersInTableOrderAndTheSeventeenthFindsNone) {
  std::vector<uint16_t> numbers;
  for (int i = 0; i < 16; ++i) {
    RtTimerAllocation request;
    request.outputPoint = kOutput;
    RtAllocateSoftTimer(harness_.Core(), &request);
    ASSERT_EQ(request.status, RtTimerStatus::kOk);
    EXPECT_EQ(request.timer->kind, kRtSoftTimerKind);
    EXPECT_EQ(request.timer->index, request.number);
    numbers.push_back(request.number);
  }
  EXPECT_EQ(numbers.front(), 1);
  EXPECT_EQ(numbers.back(), 16);
  EXPECT_EQ(harness_.Core().timers.activeCount, 16);

  RtTimerAllocation seventeenth;
  RtAllocateSoftTimer(harness_.Core(), &seventeenth);
  EXPECT_EQ(seventeenth.status, RtTimerStatus::kNoFreeTimer);
  EXPECT_EQ(static_cast<int16_t>(seventeenth.status), 55);
  EXPECT_EQ(seventeenth.timer, nullptr);

  // The chain from the header walks the timers in table order.
  std::vector<uint16_t> chain;
  // Next indexes are the 1-based timer numbers, so the record is one lower and 0 ends the chain.
  for (auto* t = static_cast<RtSoftTimer*>(harness_.Core().timers.firstActive); t != nullptr;
       t = t->nextIndex != 0 ? &RtSoftTimerRecords(harness_.Core().timers)[t->nextIndex - 1]
                             : nullptr) {
    chain.push_back(t->index);
  }
  EXPECT_EQ(chain, numbers);
}

TEST_F(RtSoftTimers, AnOutputThatIsNoDeclaredOutputLeavesTheTimerWithoutTarget) {
  RtTimerAllocation request;
  request.outputPoint = 99;
  request.polarity = 0;
  RtAllocateSoftTimer(harness_.Core(), &request);
  ASSERT_EQ(request.status, RtTimerStatus::kOk);
  EXPECT_EQ(request.timer->target, 0u);
  EXPECT_EQ(request.timer->mask, 0);
  EXPECT_EQ(request.timer->polarity, 0);
  // The only call is the check with the plain number; nothing is switched for an output that is
  // not declared.
  EXPECT_THAT(points_.Calls(), ElementsAre(PointCall{PointCall::kCheck, 0, 0, 99}));
}

TEST(RtSoftTimerCapacity, ATableOfTheLargestCountHandsOutEveryTimer) {
  TickHarness harness(TickCoreOptions{.softwareTimers = 255});
  RtTimerAllocation request;
  // The same request serves all calls; its number after the loop is that of the last timer.
  for (int i = 0; i < 255; ++i) RtAllocateSoftTimer(harness.Core(), &request);
  EXPECT_EQ(request.number, 255);
  RtAllocateSoftTimer(harness.Core(), &request);
  EXPECT_EQ(request.status, RtTimerStatus::kNoFreeTimer);
  harness.TickN(1);  // a pass over the full chain ends
  EXPECT_EQ(harness.Core().timers.flags & kRtTimerPassInProgress, 0);
}

}  // namespace
