// The stopwatches and TIM: programs run by the process-step thread on the manual clock, and
// single instructions for the results of bad arguments.
#include "server/language/timer_instructions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/win32/clock.h"
#include "server/config/global_variables.h"
#include "server/executive/timed_wait_timer.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"

namespace {

class TimerInstructionsTest : public language_testing::TaskTest {
 protected:
  TimerInstructionsTest() { ResetStopwatches(); }
  ~TimerInstructionsTest() override { ResetStopwatches(); }
};

TEST_F(TimerInstructionsTest, AHaltedStopwatchKeepsItsTimeAndTimWaitsItsWindow) {
  Write("WATCH.PP",
        "-SWA/3\r\n-TIM/150\r\n-HWA/3\r\n-TIM/360000\r\n-RWA/G1,3\r\n-CWA/4\r\n-RWA/G2,4\r\n"
        "-END\r\n");
  GlobalVariables[1] = GlobalVariables[2] = -1.0;
  ASSERT_EQ(Start("WATCH.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));
  CommandRecord* task = FirstOf(TimedWaitList);
  ASSERT_NE(task, nullptr) << "TIM parks the task";
  EXPECT_EQ(task->commandCode, kTimedWaitCode);
  env.Tick(1499);
  EXPECT_EQ(task->owner, TimedWaitList) << "1.5 s not yet passed";
  env.Tick(1);
  EXPECT_EQ(task->owner, ProcessStepList);
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));  // HWA 3, then an hour's wait
  EXPECT_EQ(Stopwatches[2].state, 2);
  EXPECT_EQ(Stopwatches[2].value, 1500u);
  env.Tick(3600000);
  ASSERT_TRUE(RunToEnd());
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 1.5) << "halted an hour ago";
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 0.0) << "CWA of a stopwatch never started starts it";
  EXPECT_EQ(Stopwatches[3].state, 1);
  EXPECT_EQ(env.Log(), "");
}

TEST_F(TimerInstructionsTest, ARunningStopwatchReadsItsSecondsInMilliseconds) {
  CommandRecord* start = NewTask("-SWA/1");
  CommandRecord* read = NewTask("-RWA/G5,1,L1,1");
  ASSERT_EQ(Exec(start, ExecTimerInstruction), 0);
  env.clock.Advance(1234);
  ASSERT_EQ(Exec(read, ExecTimerInstruction), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[5], 1.234);
  EXPECT_DOUBLE_EQ(Local(read, 1), 1.234);
  env.clock.Advance(1);
  ASSERT_EQ(Exec(read, ExecTimerInstruction), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[5], 1.235);
}

// Each instruction on stopwatches that never ran; L1 is NaN.
TEST_F(TimerInstructionsTest, BadNumbersAndTargetsGiveTheirResults) {
  struct Case {
    const char* line;
    int16_t result;
    bool twoStarted;  // stopwatch 2 running afterwards
  };
  const Case cases[] = {
      {"-SWA/2,17", -102, true},        // the good number is still applied
      {"-SWA/2,(1/", -103, false},      // read in full before any change
      {"-SWA/L1", -102, false},         // a NaN number
      {"-CWA/0,2", -102, true},         // 0 skipped, 2 started
      {"-RWA/5,2", -102, false},        // a target that is not a variable
      {"-RWA/G6,(1/", -103, false},     // a number that cannot be evaluated
      {"-RWA/G6", 0, false},            // a variable without its number
      {"-TIM/100,2", -105, false},      // one time only
      {"-TIM/(1/", -105, false},        // a time that cannot be evaluated
      {"-TIM/L1", -105, false},         // NaN
      {"-TIM/214748365", -105, false},  // ten times it is past 2^31 - 1 ms
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ResetStopwatches();
    GlobalVariables[6] = -1.0;
    CommandRecord* task = NewTask(c.line);
    task->programContext->locals[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(Exec(task, ExecTimerInstruction), c.result);
    EXPECT_EQ(Stopwatches[1].state, c.twoStarted ? 1 : 0);
    EXPECT_EQ(task->owner, ProcessStepList);
    EXPECT_DOUBLE_EQ(GlobalVariables[6], -1.0);
  }
}

TEST_F(TimerInstructionsTest, ReadingIntoALocalWithoutAContextWritesNothing) {
  CommandRecord* task = NewTask("-RWA/G7,1,L1,1", nullptr);
  GlobalVariables[7] = -1.0;
  EXPECT_EQ(Exec(task, ExecTimerInstruction), -8888);
  EXPECT_DOUBLE_EQ(GlobalVariables[7], -1.0);
}

TEST_F(TimerInstructionsTest, TimZeroGoesOnAtOnceAndClearsTheStepCounter) {
  Write("ZERO.PP", "-NEX\r\n-NEX\r\n-TIM/0\r\n-TIM/214748364\r\n-END\r\n");
  ASSERT_EQ(Start("ZERO.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));
  CommandRecord* task = FirstOf(TimedWaitList);
  ASSERT_NE(task, nullptr) << "the longest wait is taken";
  EXPECT_EQ(task->stepCounter, 1) << "only the last TIM counted since TIM 0";
  EXPECT_EQ(task->requestArgument->endTick - task->requestArgument->startTick, 2147483640u);
}

// Started shortly before the tick counter wraps: the wait and the stopwatches run their time.
TEST_F(TimerInstructionsTest, TimAndStopwatchesRunTheirTimeAcrossTheTickWrap) {
  for (const uint32_t startTick : {0xFFFFF000u, 0xFFFFFE0Cu}) {
    SCOPED_TRACE(startTick);
    win32::ManualClock clock(startTick, 1000);
    win32::SetCurrentClock(&clock);
    ResetStopwatches();
    Write("WRAP.PP", "-SWA/1,2\r\n-TIM/800\r\n-HWA/2\r\n-RWA/G2,1,G3,2\r\n-END\r\n");
    ASSERT_EQ(Start("WRAP.PP"), 0);
    ASSERT_TRUE(PassUntilWaiting(TimedWaitList));
    CommandRecord* task = FirstOf(TimedWaitList);
    ASSERT_NE(task, nullptr);
    clock.Advance(7999);
    TimedWaitTimerProc();
    EXPECT_EQ(task->owner, TimedWaitList) << "the wait lasts its 8 s";
    clock.Advance(1);
    TimedWaitTimerProc();
    EXPECT_EQ(task->owner, ProcessStepList);
    ASSERT_TRUE(RunToEnd());
    EXPECT_DOUBLE_EQ(GlobalVariables[2], 8.0);
    EXPECT_DOUBLE_EQ(GlobalVariables[3], 8.0);
    win32::SetCurrentClock(&env.clock);
  }
}

}  // namespace
