/*
 * Steps timer, counter and interrupt slots by hand and checks their outputs, counts and links. The
 * timer and counter tests mostly work on a zeroed local slot and pass the tick or the input bits
 * themselves, so no clock or PLC memory is involved. The numbered forms and the interrupts work on
 * shared slots and on the memory image, which is why those tests clear both before they start. A
 * timer measures from the first step that sees its input on, so the timer tests make one such step
 * before they let time pass.
 */
#include "server/language/plc_slots.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/executive/plc_command_destroy.h"
#include "server/language/plc_compiler.h"
#include "server/language/plc_memory.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using language_testing::LanguageTest;

constexpr uint32_t kOn = 1u;
constexpr uint32_t kOff = 0u;

// ---- timers (the per-task form on a bare slot, times given by the test) ----

// Steps a timer every 10 ms from start for ms with input; the outputs seen.
std::vector<uint8_t> StepEvery10Ms(PlcTimerSlot& timer, uint32_t& now, uint32_t ms, uint32_t input,
                                   uint32_t preset, int16_t kind, int16_t hold) {
  // Time moves before the step, so outputs[i] is the output (i + 1) * 10 ms after the tick passed
  // in: index 9 is 100 ms, index 49 is 500 ms. The caller's now is advanced too, which lets a
  // later call carry on from the same moment.
  std::vector<uint8_t> outputs;
  for (uint32_t t = 0; t < ms; t += 10) {
    now += 10;
    StepTimerSlot(timer, input, preset, kind, hold, now, 0xFF);
    outputs.push_back(timer.output);
  }
  return outputs;
}

TEST(PlcTimerSlot, AnOnDelayTimerSwitchesOnAfterItsPresetAndOffWithItsInput) {
  PlcTimerSlot timer{};
  uint32_t now = 1000;
  StepTimerSlot(timer, kOn, 500, 1, 0, now, 0xFF);  // the measurement starts here
  const std::vector<uint8_t> on = StepEvery10Ms(timer, now, 600, kOn, 500, 1, 0);
  // With a preset of 500 the output is still 0 at 490 ms (i = 48) and first on at 500 ms (i = 49),
  // so reaching the preset exactly is enough.
  for (size_t i = 0; i < on.size(); ++i) {
    EXPECT_EQ(on[i], (i + 1) * 10 >= 500 ? 0xFF : 0) << (i + 1) * 10 << " ms";
  }
  StepTimerSlot(timer, kOff, 500, 1, 0, now + 10, 0xFF);
  EXPECT_EQ(timer.output, 0) << "off at the first step with the input off";
}

TEST(PlcTimerSlot, ATogglingTimerChangesEveryPresetAndAPulsingOneGivesSingleSteps) {
  PlcTimerSlot toggling{};
  uint32_t now = 1000;
  StepTimerSlot(toggling, kOn, 100, 3, 0, now, 0xFF);
  const std::vector<uint8_t> wave = StepEvery10Ms(toggling, now, 400, kOn, 100, 3, 0);
  int changes = 0;
  // Neighbouring samples are compared, so the flips show at indexes 9, 19, 29 and 39. The last
  // flip falls on the final sample of the 400 ms; a shorter run would count three.
  for (size_t i = 1; i < wave.size(); ++i) changes += wave[i] != wave[i - 1] ? 1 : 0;
  EXPECT_EQ(changes, 4);  // at 100, 200, 300 and 400 ms
  EXPECT_EQ(wave[9], 0xFF);
  EXPECT_EQ(wave[19], 0);
  const uint8_t last = toggling.output;
  StepTimerSlot(toggling, kOff, 100, 3, 0, now + 10, 0xFF);
  EXPECT_EQ(toggling.output, last) << "kept when the input goes off";

  PlcTimerSlot pulsing{};
  now = 1000;
  StepTimerSlot(pulsing, kOn, 100, 2, 0, now, 0xFF);
  const std::vector<uint8_t> pulses = StepEvery10Ms(pulsing, now, 500, kOn, 100, 2, 0);
  int on = 0;
  for (size_t i = 0; i < pulses.size(); ++i) {
    if (pulses[i] == 0) continue;
    ++on;
    // The fifth pulse comes at 500 ms, the last sample, and has no successor to look at.
    if (i + 1 < pulses.size()) {
      EXPECT_EQ(pulses[i + 1], 0) << "one step only";
    }
  }
  EXPECT_EQ(on, 5);
}

TEST(PlcTimerSlot, TheTickWrapNeitherRestartsNorDelaysATimer) {
  PlcTimerSlot timer{};
  // This is 256 ms before the 32-bit tick wraps: the 26th step, at 260 ms, already sees now = 4.
  // Elapsed time has to come from an unsigned difference to the start tick, since comparing the
  // ticks themselves would go wrong here.
  uint32_t now = 0xFFFFFF00u;
  StepTimerSlot(timer, kOn, 500, 1, 0, now, 0xFF);
  const std::vector<uint8_t> on = StepEvery10Ms(timer, now, 500, kOn, 500, 1, 0);
  EXPECT_EQ(on[48], 0);
  EXPECT_EQ(on[49], 0xFF) << "on time across the wrap";
  // Enabled for longer than 2^31 ms: elapsed stops there, the output stays on.
  StepTimerSlot(timer, kOn, 500, 1, 0, timer.startTick + 0x80000010u, 0xFF);
  EXPECT_EQ(timer.elapsed, 0x7FFFFFFFu);
  EXPECT_EQ(timer.output, 0xFF);
}

TEST(PlcTimerSlot, ARetentiveTimerAddsUpTheTimesItsInputWasOn) {
  PlcTimerSlot timer{};
  uint32_t now = 1000;
  StepTimerSlot(timer, kOn, 500, 1, 1, now, 0xFF);
  std::vector<uint8_t> outputs = StepEvery10Ms(timer, now, 300, kOn, 500, 1, 1);
  EXPECT_EQ(outputs.back(), 0);
  outputs = StepEvery10Ms(timer, now, 300, kOff, 500, 1, 1);
  EXPECT_EQ(outputs.back(), 0);
  // The input was on from 1000 to 1300 and the first step with it off is at 1310. Held is 300, not
  // 310: the time between the last step with the input on and the first with it off is not added.
  EXPECT_EQ(timer.held, 300u);
  StepTimerSlot(timer, kOn, 500, 1, 1, now, 0xFF);  // the measurement restarts here
  outputs = StepEvery10Ms(timer, now, 200, kOn, 500, 1, 1);
  // 300 ms held plus 190 ms is 490, just short of the preset; the next sample makes 500.
  EXPECT_EQ(outputs[18], 0);
  EXPECT_EQ(outputs[19], 0xFF) << "300 + 200 ms";
}

// ---- counters ----

uint32_t Inputs(uint32_t reset, uint32_t a, uint32_t b) { return reset | a << 1 | b << 2; }

TEST(PlcCounterSlot, UpAndUpDownCountersCountRisingEdgesAndResetClearsThem) {
  PlcCounterSlot up{};
  // Of the five steps two are rising edges, the first and the third. The fourth repeats the 1 and
  // must not count, so the slot has to remember the previous input.
  for (uint32_t a : {1u, 0u, 1u, 1u, 0u}) StepCounterSlot(up, Inputs(0, a, 0), 3, 1, 0xFF);
  EXPECT_EQ(up.count, 2);
  EXPECT_EQ(up.output, 0);
  StepCounterSlot(up, Inputs(0, 1, 0), 3, 1, 0xFF);
  EXPECT_EQ(up.count, 3);
  EXPECT_EQ(up.output, 0xFF);
  // Input a is still on during the reset, and the count has to end at 0 all the same.
  StepCounterSlot(up, Inputs(1, 1, 0), 3, 1, 0xFF);
  EXPECT_EQ(up.count, 0);
  EXPECT_EQ(up.output, 0);

  PlcCounterSlot upDown{};
  // Bit 1 counts down: below zero the count, compared unsigned, passes the preset.
  StepCounterSlot(upDown, Inputs(0, 1, 0), 1000, 2, 0xFF);
  EXPECT_EQ(upDown.count, -1);
  EXPECT_EQ(upDown.output, 0xFF);
  // Bit 1 falls in the same step in which bit 2 rises; the falling edge counts nothing, so the
  // result is -1 + 1 = 0.
  StepCounterSlot(upDown, Inputs(0, 0, 1), 1000, 2, 0xFF);
  EXPECT_EQ(upDown.count, 0);
}

TEST(PlcCounterSlot, AQuadratureCounterCountsEveryEdgeAndFreezesOnADoubleChange) {
  struct AB {
    uint32_t a, b;
  };
  // One full cycle in which a single input changes at a time. The first pair equals the inputs of
  // a zeroed slot and counts nothing, which leaves four edges: +4 read forwards, -4 read
  // backwards.
  const AB forward[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
  PlcCounterSlot counter{};
  for (const AB& s : forward) StepCounterSlot(counter, Inputs(0, s.a, s.b), 100, 3, 0xFF);
  EXPECT_EQ(counter.count, 4);
  PlcCounterSlot backwards{};
  for (int i = 4; i >= 0; --i) {
    StepCounterSlot(backwards, Inputs(0, forward[i].a, forward[i].b), 100, 3, 0xFF);
  }
  EXPECT_EQ(backwards.count, -4);

  PlcCounterSlot jump{};
  StepCounterSlot(jump, Inputs(0, 0, 0), 100, 3, 0xFF);
  // Going from 0,0 to 1,1 changes both inputs at once, which leaves the direction undecided. The
  // slot enters its error state and ignores the next edges until a reset.
  StepCounterSlot(jump, Inputs(0, 1, 1), 100, 3, 0xFF);
  EXPECT_EQ(jump.state, kPlcCounterError);
  StepCounterSlot(jump, Inputs(0, 0, 1), 100, 3, 0xFF);
  EXPECT_EQ(jump.count, 0) << "frozen";
  StepCounterSlot(jump, Inputs(1, 0, 0), 100, 3, 0xFF);
  EXPECT_EQ(jump.state, 0);
}

TEST(PlcCounterSlot, ThePlcFormMirrorsItsOutputAndCountIntoTheImage) {
  ClearPlcMemory();
  ClearPlcSlots();
  // Slot number 64 is refused with 0, while a step on a valid slot gives 1 whatever its output is.
  EXPECT_EQ(StepPlcCounter(64, 0, 1, 1), 0);
  PlcMemory().counterValue[5] = 7;  // a write to C5 sets the count
  EXPECT_EQ(StepPlcCounter(5, Inputs(0, 1, 0), 8, 1), 1);
  EXPECT_EQ(PlcMemory().counterValue[5], 8);
  EXPECT_EQ(PlcMemory().counterStatus[5], 0xFF);
  win32::ManualClock clock(5000);
  // The clock is a local of this test, so the global pointer to it must be cleared before the test
  // returns. The checks in between are EXPECTs, which go on after a failure and so always reach
  // that line.
  win32::SetCurrentClock(&clock);
  EXPECT_EQ(StepPlcTimer(3, kOn, 100, 1, 0), 1);
  clock.Advance(100);
  EXPECT_EQ(StepPlcTimer(3, kOn, 100, 1, 0), 1);
  EXPECT_EQ(PlcMemory().timerStatus[3], 0xFF);
  EXPECT_EQ(PlcMemory().timerValue[3], 100);
  win32::SetCurrentClock(nullptr);
  ClearPlcSlots();
}

// ---- interrupt slots ----

class PlcInterruptTest : public LanguageTest {
 protected:
  PlcInterruptTest() {
    ClearPlcMemory();
    ClearPlcSlots();
  }
  // Runs before the destructor of LanguageTest, so the slots are already cleared when the base is
  // torn down.
  ~PlcInterruptTest() override { ClearPlcSlots(); }
  static constexpr int16_t kVariable = static_cast<int16_t>(PlcOperandArea::Variable);
};

TEST_F(PlcInterruptTest, SlotsAttachOnceDetachOnceAndStayReachableFromTheHead) {
  EXPECT_EQ(AttachPlcInterrupt(64, 0, kVariable, 0, 1, 0, nullptr), 0);
  EXPECT_EQ(AttachPlcInterrupt(3, 0, kVariable, 0, 1, 0, nullptr), 1);
  EXPECT_EQ(AttachPlcInterrupt(3, 0, kVariable, 0, 1, 0, nullptr), 0) << "already armed";
  EXPECT_EQ(AttachPlcInterrupt(9, 0, kVariable, 1, 1, 0, nullptr), 1);
  EXPECT_EQ(FirstArmedPlcInterrupt()->number, 3);
  EXPECT_EQ(FirstArmedPlcInterrupt()->next->number, 9);
  EXPECT_EQ(DetachPlcInterrupt(9), 1);
  EXPECT_EQ(DetachPlcInterrupt(9), 0);
  EXPECT_EQ(DetachPlcInterrupt(3), 1);
  EXPECT_EQ(FirstArmedPlcInterrupt(), nullptr);
  // Attaching to the emptied list must make slot 5 the head with no next, so no link from the
  // detached 3 or 9 may survive.
  EXPECT_EQ(AttachPlcInterrupt(5, 0, kVariable, 0, 1, 0, nullptr), 1);
  ASSERT_NE(FirstArmedPlcInterrupt(), nullptr);
  EXPECT_EQ(FirstArmedPlcInterrupt()->number, 5);
  EXPECT_EQ(FirstArmedPlcInterrupt()->next, nullptr);
}

TEST_F(PlcInterruptTest, ATriggerChangeReleasesTheRoutineOnceUntilItReturns) {
  CommandRecord* command = nullptr;
  ExecutionContext context{};
  // The program counter at the time of the attach is stored as routineStart. It is moved to 40
  // further down, so the 12 seen after the trigger can come only from the slot.
  context.programCounter = 12;
  {
    win32::Guard executive(ExecutiveLock());
    command = CommandPool.NewCommand(PlcInterruptTaskList);
  }
  command->programContext = &context;
  // Edge kinds: 0 any change, 1 rise, 2 fall, 5 never; area 0 is passed over.
  ASSERT_EQ(AttachPlcInterrupt(0, 5, kVariable, 0, 1, 0, nullptr), 1);
  ASSERT_EQ(AttachPlcInterrupt(1, 0, 0, 0, 0, 0, nullptr), 1);
  ASSERT_EQ(AttachPlcInterrupt(2, 1, kVariable, 0, 1, 0, command), 1);
  EXPECT_EQ(PlcInterruptSlotAt(2).routineStart, 12u);
  auto evaluate = [] {
    // EvaluatePlcInterrupt returns the next slot to look at, which is why the loop has no step of
    // its own.
    for (PlcInterruptSlot* s = FirstArmedPlcInterrupt(); s != nullptr;) s = EvaluatePlcInterrupt(s);
  };
  context.programCounter = 40;
  PlcMemory().variable[0] = 4;
  evaluate();
  EXPECT_EQ(PlcInterruptSlotAt(0).busy, 0) << "kind 5 never fires";
  EXPECT_EQ(PlcInterruptSlotAt(1).triggerValue, 0u);
  // Memory was cleared, so variable 0 goes from 0 to 4, a rise for kind 1. The command moves to
  // the cycle list and keeps the list it came from in returnList.
  ASSERT_EQ(PlcInterruptSlotAt(2).busy, 1);
  EXPECT_EQ(command->owner, PlcCycleList);
  EXPECT_EQ(command->returnList, PlcInterruptTaskList);
  EXPECT_EQ(context.programCounter, 12) << "the routine starts after its INT";
  // Busy: further changes are not even read.
  PlcMemory().variable[0] = 9;
  evaluate();
  EXPECT_EQ(PlcInterruptSlotAt(2).triggerValue, 4u);
  EndPlcInterruptRoutine(command);
  EXPECT_EQ(PlcInterruptSlotAt(2).busy, 0);
  // A destroyed command never stays in its slot.
  command->programContext = nullptr;
  DestroyPlcCommand(command);
  EXPECT_EQ(PlcInterruptSlotAt(2).armed, 0);
  EXPECT_EQ(FirstArmedPlcInterrupt()->number, 0);
  EXPECT_EQ(FirstArmedPlcInterrupt()->next->number, 1);
  EXPECT_EQ(FirstArmedPlcInterrupt()->next->next, nullptr);
}

TEST(PlcFlagBit, TestsBitNMinusOne) {
  EXPECT_EQ(TestFlagBit(1, 1u), 1);
  EXPECT_EQ(TestFlagBit(32, 0x80000000u), 1);
  EXPECT_EQ(TestFlagBit(2, 1u), 0);
  // Bit numbers run from 1 to 32. For 0 and 33 the answer must be 0 without a shift, because
  // shifting a 32-bit value by -1 or 32 is undefined.
  EXPECT_EQ(TestFlagBit(0, 0xFFFFFFFFu), 0);
  EXPECT_EQ(TestFlagBit(33, 0xFFFFFFFFu), 0);
}

}  // namespace
