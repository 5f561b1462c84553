// The LM family: single instructions for the results and the stores, programs run by the
// process-step thread on the manual clock for the event waits.
#include "server/language/variable_instructions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/executive/event_signals.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/real_time_timer.h"
#include "server/executive/service_requests.h"
#include "server/language/tests/language_fixture.h"
#include "server/language/timer_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"

namespace {

// Runs single instructions of the LM family through ExecVariableInstruction and checks the result
// code together with the globals, locals and event bits left behind. The waits are driven by hand:
// a test parks a task, moves the manual clock or sets an event, runs the matching wake routine and
// then looks at which list owns the task. Programs written with Write and started with Start are
// used where a jump to a label has to be seen in G1. Globals, event bits and wait lists are shared
// by all tests, so the fixture clears events and G1-G20 first and empties the lists LM waits use
// afterwards.
class VariableInstructionsTest : public language_testing::TaskTest {
 protected:
  // The shared event words and G1-G20 would otherwise carry values over from an earlier test.
  // Expressions such as G1*2 read the array handed to the evaluator here.
  VariableInstructionsTest() {
    EventSignals() = {};
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
    for (int g = 1; g <= 20; ++g) GlobalVariables[g] = 0.0;
  }
  ~VariableInstructionsTest() override {
    // Tasks left waiting go back to the process-step list, which the fixture empties.
    env.Locked([] {
      // Position 1 is asked for again after each move, because moving the head out shortens the
      // list; the loop ends when no task comes back.
      for (CommandList* list : {EventWaitList, IoWaitList, ServiceRequestWaitList}) {
        while (CommandRecord* task = CommandPool.ListGetAt(list, 1)) {
          CommandPool.MoveCommand(list, ProcessStepList, task);
        }
      }
    });
    EventSignals() = {};
  }

  // Gives back only the result code. A test that looks at the owner or the locals afterwards
  // builds the task with NewTask instead. A null program makes a task without a context.
  int16_t Run(const char* line, const char* program = "ONE.PP") {
    return Exec(NewTask(line, program), ExecVariableInstruction);
  }
  // Events count from 1 in 32-bit words: event 33 is word 1, bit 0, and event 128 is word 3, bit
  // 31. An n below 1 would shift by a negative amount, which is undefined.
  static bool EventSet(int n) {
    return (EventSignals()[static_cast<size_t>((n - 1) / 32)] >> ((n - 1) % 32) & 1u) != 0;
  }
  // Changes the bit only and wakes nobody, so a test can have an event set before the instruction
  // runs.
  static void SetEvent(int n) {
    EventSignals()[static_cast<size_t>((n - 1) / 32)] |= 1u << ((n - 1) % 32);
  }
  // What a client's set of event n does.
  void ClientSets(int n) {
    // The bit is set and the waiters are walked under one hold of the lock, so no other holder can
    // consume the event in between.
    env.Locked([n] {
      SetEvent(n);
      WakeEventWaiters();
    });
  }
  // Stands for one pass of the I/O wait thread over this task. Tests move the clock first and then
  // call this to have the time-out judged.
  void PollIoWait(CommandRecord* task) {
    env.Locked([task] { RunIoWaitCommand(task); });
  }
};

// Globals G1-G3 start at 8, 6, 4 in each case.
TEST_F(VariableInstructionsTest, ArithmeticChecksFirstAndAppliesInOrder) {
  // g1 to g3 are the values expected afterwards, given also for untouched globals so that a
  // partial store shows.
  struct Case {
    const char* line;
    int16_t result;
    double g1, g2, g3;
  };
  // LET and ADD differ on a bad expression: LET/G1,5,G2,(1/ keeps the 5 already stored, while
  // ADD/G1,1,G2,(1/ leaves G1 at 8. ADD still applies in order: in ADD/G1,G2,G2,G1, G1 becomes 8 +
  // 6 = 14 and G2 then 6 + 14 = 20.
  const Case cases[] = {
      {"-LET/G1,5,G2,G1*2", 0, 5, 10, 4},  // the second value sees the first store
      {"-SET/G3,G1+G2", 0, 8, 6, 14},
      {"-LET/G1,5,G2", 0, 5, 6, 4},              // a target without its value is ignored
      {"-LET/G1,5,X,2", -102, 8, 6, 4},          // nothing changes
      {"-LET/G1,5,G2,(1/,G3,1", -103, 5, 6, 4},  // stops there, the first store stays
      {"-ADD/G1,1,X,2", -102, 8, 6, 4},
      {"-ADD/G1,1,G2,(1/", -103, 8, 6, 4},
      {"-ADD/G1,G2,G2,G1", 0, 14, 20, 4},
      {"-SUB/G1,3", 0, 5, 6, 4},
      {"-MUL/G2,G3,G3,0.5", 0, 8, 24, 2},
      {"-DIV/G1,0,G2,2", -115, 8, 3, 4},  // the zero divisor skipped, the rest applied
      {"-NEG/G1,G3", 0, -8, 6, -4},
      {"-NEG/G1,5", -102, 8, 6, 4},
      {"-LBF/G1,G3,7", 0, 7, 7, 7},
      {"-LBF/G3,G1,7", 0, 8, 6, 4},  // a reversed range does nothing
      {"-LBF/G1,L3,7", 0, 8, 6, 4},  // mixed letters do nothing
      {"-LBF/G1,G3", 0, 8, 6, 4},    // two arguments do nothing
      {"-LBF/G1,5,7", -102, 8, 6, 4},
      {"-LBF/G1,G2,(1/", -103, 8, 6, 4},
      {"-EVG/G1,129", -105, 8, 6, 4},
      {"-EVG/G1,0.5,G2,2", 0, 1, 0, 4},  // event 1 set below, 2 clear
      {"-MOV/G1,1", 0, 8, 6, 4},         // not reached: checked through the code below
  };
  for (const Case& c : cases) {
    GlobalVariables[1] = 8;
    GlobalVariables[2] = 6;
    GlobalVariables[3] = 4;
    // Only event 1 is set, so EVG gives 1 for it and 0 for event 2.
    EventSignals() = {1u, 0u, 0u, 0u};
    CommandRecord* task = NewTask(c.line);
    // rfind from position 0 can match only at the start, so this is a prefix test. The row's own
    // result and values are not compared.
    if (std::string(c.line).rfind("-MOV", 0) == 0) {
      EXPECT_EQ(Exec(task, ExecVariableInstruction), -9999) << "another family's code";
      continue;
    }
    EXPECT_EQ(Exec(task, ExecVariableInstruction), c.result) << c.line;
    EXPECT_DOUBLE_EQ(GlobalVariables[1], c.g1) << c.line;
    EXPECT_DOUBLE_EQ(GlobalVariables[2], c.g2) << c.line;
    EXPECT_DOUBLE_EQ(GlobalVariables[3], c.g3) << c.line;
    // Checked after each row that gets here, so neither EVG nor the arithmetic may clear the bit.
    EXPECT_TRUE(EventSet(1)) << c.line << ": EVG consumes nothing";
  }
}

TEST_F(VariableInstructionsTest, LocalsNeedAContextAndTheOtherTargetsAreStillWritten) {
  CommandRecord* task = NewTask("-LET/G1,5,L2,3,G2,7");
  EXPECT_EQ(Exec(task, ExecVariableInstruction), 0);
  EXPECT_DOUBLE_EQ(Local(task, 2), 3.0);
  // Without a context the store to L2 gives -8888 but does not end the instruction: G4 behind it
  // still becomes 7, which the NEG below turns into -7.
  EXPECT_EQ(Run("-LET/G3,1,L2,3,G4,7", nullptr), -8888);
  EXPECT_DOUBLE_EQ(GlobalVariables[3], 1.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[4], 7.0);
  EXPECT_EQ(Run("-NEG/G4,L2", nullptr), -8888);
  EXPECT_DOUBLE_EQ(GlobalVariables[4], -7.0);
  EXPECT_EQ(Run("-LBF/L1,L3,1", nullptr), -8888);
  EXPECT_EQ(Run("-DIM/40", nullptr), -8888);

  // Both ends of the range are filled: L1 and L3 hold 7, and L4 keeps its 0.
  CommandRecord* fill = NewTask("-LBF/L1,L3,7");
  EXPECT_EQ(Exec(fill, ExecVariableInstruction), 0);
  EXPECT_DOUBLE_EQ(Local(fill, 1), 7.0);
  EXPECT_DOUBLE_EQ(Local(fill, 3), 7.0);
  EXPECT_DOUBLE_EQ(Local(fill, 4), 0.0);
}

TEST_F(VariableInstructionsTest, DimResizesTheLocalsKeepingTheFirst) {
  CommandRecord* task = NewTask("-DIM/40");
  ExecutionContext* context = task->programContext;
  const int16_t old = context->localCount;
  // At least two locals are needed by the LET into L2 at the end, and fewer than 40 make DIM/40 a
  // real growth.
  ASSERT_GE(old, 2);
  ASSERT_LT(old, 40);
  // Each local holds its own number, so a value lost or moved by the resize shows up at its index.
  for (int l = 1; l <= old; ++l) context->locals[l - 1] = l;
  ASSERT_EQ(Exec(task, ExecVariableInstruction), 0);
  ASSERT_EQ(context->localCount, 40);
  for (int l = 1; l <= old; ++l) EXPECT_DOUBLE_EQ(Local(task, l), l);
  for (int l = old + 1; l <= 40; ++l) EXPECT_DOUBLE_EQ(Local(task, l), 0.0);

  // 100000 and 40000 do not fit the 16-bit localCount (at most 32767), 0 is no size, 2.5 is not
  // whole, and 4,5 is one argument too many. Each must leave the count as it was.
  for (const char* line : {"-DIM/100000", "-DIM/40000", "-DIM/0", "-DIM/2.5", "-DIM/4,5"}) {
    CommandRecord* bad = NewTask(line);
    const int16_t count = bad->programContext->localCount;
    EXPECT_EQ(Exec(bad, ExecVariableInstruction), -105) << line;
    EXPECT_EQ(bad->programContext->localCount, count) << line;
  }
  CommandRecord* shrink = NewTask("-DIM/1");
  shrink->programContext->locals[0] = 9.0;
  ASSERT_EQ(Exec(shrink, ExecVariableInstruction), 0);
  EXPECT_EQ(shrink->programContext->localCount, 1);
  EXPECT_DOUBLE_EQ(Local(shrink, 1), 9.0);
  EXPECT_EQ(Run("-LET/L1,1,L2,2"), 0) << "a fresh context keeps its own size";
}

TEST_F(VariableInstructionsTest, EventsAreSetClearedAndTheDefaultRestored) {
  // The three numbers reach the first bits of words 0 and 1 and the last bit of word 3.
  EXPECT_EQ(Run("-EVS/1,33,128"), 0);
  EXPECT_TRUE(EventSet(1) && EventSet(33) && EventSet(128));
  EXPECT_EQ(Run("-EVC/33"), 0);
  EXPECT_FALSE(EventSet(33));
  // The numbers are checked before any bit changes: 129 is out of range, so the valid 2 in front
  // of it is not set either.
  EXPECT_EQ(Run("-EVS/2,129"), -105);
  EXPECT_FALSE(EventSet(2)) << "nothing set";
  EXPECT_EQ(Run("-EVS/0"), -105);
  EXPECT_EQ(Run("-EVS/(1/"), -103);
  // EVC without numbers restores the default, in which events 1-64 are clear and 65-128 set. Event
  // 1, set above, is therefore cleared here.
  EXPECT_EQ(Run("-EVC/"), 0);
  EXPECT_EQ(EventSignals(), (EventSignalWords{0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}));
}

TEST_F(VariableInstructionsTest, EvwConsumesWhatIsSetAndWaitsForTheRest) {
  SetEvent(3);
  EXPECT_EQ(Run("-EVW/3"), 0);
  EXPECT_FALSE(EventSet(3)) << "consumed";

  SetEvent(3);
  // Event 3 is set and taken at once, so the task waits for 4 alone. Event 5 releases nothing and
  // stays set, since no waiter takes it.
  CommandRecord* task = NewTask("-EVW/3,4");
  ASSERT_EQ(Exec(task, ExecVariableInstruction), 0);
  EXPECT_FALSE(EventSet(3));
  ASSERT_EQ(task->owner, EventWaitList);
  ClientSets(5);
  EXPECT_EQ(task->owner, EventWaitList);
  ClientSets(4);
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_FALSE(EventSet(4));
  EXPECT_TRUE(EventSet(5));

  EXPECT_EQ(Run("-EVW/129"), -105);
  EXPECT_EQ(Run("-EVW/3,(1/"), -103);
  EXPECT_EQ(EventWaitList->list.count, 0) << "nothing waits after an error";
}

TEST_F(VariableInstructionsTest, EvsReleasesOnlyTheFirstWaiter) {
  // The order of the two Exec calls decides who is first in the list. The first waiter consumes
  // event 7, so the second finds it clear and stays until the fixture moves it back.
  CommandRecord* first = NewTask("-EVW/7");
  CommandRecord* second = NewTask("-EVW/7");
  ASSERT_EQ(Exec(first, ExecVariableInstruction), 0);
  ASSERT_EQ(Exec(second, ExecVariableInstruction), 0);
  EXPECT_EQ(Run("-EVS/7"), 0);
  EXPECT_EQ(first->owner, ProcessStepList);
  EXPECT_EQ(second->owner, EventWaitList);
  EXPECT_FALSE(EventSet(7));
}

// G1 tells which way the program went: 1 when event 5 came, 2 when the 500 ms ran out and it
// jumped to LBL.
constexpr const char* kTimed = "-EVW/5:500,LBL\r\n-LET/G1,1\r\n-END\r\nLBL -LET/G1,2\r\n-END\r\n";

TEST_F(VariableInstructionsTest, ATimedEvwJumpsAtItsTimeOut) {
  Write("TIMED.PP", kTimed);
  ASSERT_EQ(Start("TIMED.PP"), 0);
  // A timed EVW waits on the I/O wait list, not on the event list, so that its time-out gets
  // polled.
  ASSERT_TRUE(PassUntilWaiting(IoWaitList));
  CommandRecord* task = FirstOf(IoWaitList);
  env.clock.Advance(499);
  PollIoWait(task);
  EXPECT_EQ(task->owner, IoWaitList);
  // The time-out counts as reached at exactly 500 ms: 499 still waits.
  env.clock.Advance(1);
  PollIoWait(task);
  ASSERT_TRUE(RunToEnd());
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 2.0);
  EXPECT_EQ(env.Log(), "");
}

TEST_F(VariableInstructionsTest, ATimedEvwGoesOnWhenItsEventComes) {
  Write("TIMED.PP", kTimed);
  ASSERT_EQ(Start("TIMED.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(IoWaitList));
  env.clock.Advance(200);
  ClientSets(5);  // as EVS 5 does: both walk the same waiters
  // The event alone frees the task; no poll of the I/O wait was made.
  EXPECT_EQ(IoWaitList->list.count, 0);
  ASSERT_TRUE(RunToEnd());
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 1.0);
  EXPECT_FALSE(EventSet(5));
}

TEST_F(VariableInstructionsTest, AShortTimeOutJumpsAtOnce) {
  Write("SHORT.PP", "-EVW/5:0,LBL\r\n-LET/G1,1\r\n-END\r\nLBL -LET/G1,2\r\n-END\r\n");
  ASSERT_EQ(Start("SHORT.PP"), 0);
  // The clock is never moved here, so the jump to LBL cannot depend on time passing.
  ASSERT_TRUE(RunToEnd());
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 2.0);
  Write("NOLBL.PP", "-EVW/5:9,NONE\r\n-END\r\n");
  // The label is looked up in the task's program: an unknown one gives -101, and without a context
  // there is no program to search, hence -8888.
  EXPECT_EQ(Run("-EVW/5:9,NONE", "NOLBL.PP"), -101);
  EXPECT_EQ(Run("-EVW/5:9,NONE", nullptr), -8888);
}

TEST_F(VariableInstructionsTest, SecPostsItsEventAndPausesForWaitSec) {
  // The configured pause is kept and put back before the last SEC, which needs it. With 0 the
  // earlier calls are about their results and events only.
  const double pause = Settings().WaitSEC;
  Settings().WaitSEC = 0.0;
  GlobalVariables[1] = 8.0;
  EXPECT_EQ(Run("-SEC/CAMERA,1"), 0);
  EXPECT_EQ(Run("-SEC/G1,2"), 0);
  EXPECT_EQ(Run("-SEC/A,1,2,3"), -103);
  EXPECT_EQ(Run("-SEC/A,(1/"), -103);
  EXPECT_EQ(Run("-SEC/300:A,1"), -105);
  Settings().WaitSEC = pause;
  CommandRecord* task = NewTask("-SEC/3:A,1,2");
  ASSERT_EQ(Exec(task, ExecVariableInstruction), 0);
  EXPECT_EQ(task->owner, TimedWaitList);
  EXPECT_EQ(task->commandCode, kTimedWaitCode);
  env.Tick(29);
  EXPECT_EQ(task->owner, TimedWaitList);
  env.Tick(1);
  EXPECT_EQ(task->owner, ProcessStepList) << "WaitSEC: 30 ms";

  const auto events = env.Events();
  // Six SEC instructions ran but only three events exist: the three refused ones post nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "Evento");
  EXPECT_EQ(events[0].kind, 3);
  EXPECT_EQ(events[0].text, "CNC_POS");
  EXPECT_DOUBLE_EQ(events[0].value, 1.0);
  EXPECT_EQ(events[1].kind, 1);
  EXPECT_EQ(events[1].text, "       8.000") << "a variable's name is its value";
  EXPECT_EQ(events[1].target, -1);
  EXPECT_EQ(events[2].name, "EventoDoppio");
  EXPECT_EQ(events[2].text, "A");
  EXPECT_DOUBLE_EQ(events[2].value, 1.0);
  EXPECT_DOUBLE_EQ(events[2].secondValue, 2.0);
  EXPECT_EQ(events[2].target, 3) << "for the client of slot 3 only";
  // Slot 3 gets both broadcasts and its own event, 2 + 1 = 3; slot 4 gets the broadcasts alone.
  EXPECT_EQ(env.firing.ReceivedBySlot(3).size(), 3u);
  EXPECT_EQ(env.firing.ReceivedBySlot(4).size(), 2u) << "the two broadcasts";
}

TEST_F(VariableInstructionsTest, AriSendsItsArrayAndWaitsForTheAnswerOrItsTimeOut) {
  GlobalVariables[1] = 1.5;
  GlobalVariables[2] = 2.5;
  GlobalVariables[3] = 3.5;
  // G1-G3 is the array sent, three elements, and G10-G12 is where the answer goes, hence first
  // number 10 and expected count 3. The 7 becomes the task's commandCode.
  CommandRecord* task = NewTask("-ARI/1,7,A,B,G1,G3,G10,G12");
  ASSERT_EQ(Exec(task, ExecVariableInstruction), 0);
  EXPECT_EQ(task->owner, ServiceRequestWaitList);
  EXPECT_EQ(task->commandCode, 7);
  const auto& request =
      *reinterpret_cast<const ServiceArgumentRecord*>(task->requestArgument->data);
  EXPECT_EQ(request.destinationKind, kDestinationGlobals);
  EXPECT_EQ(request.firstNumber, 10);
  EXPECT_EQ(request.expectedCount, 3);
  EXPECT_EQ(task->requestArgument->startTick, 0u) << "no time-out";
  const auto events = env.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "OnRequestServiceEventElement");
  EXPECT_EQ(events[0].messageText, "A");
  EXPECT_EQ(events[0].text, "B");
  EXPECT_EQ(events[0].firstParameter, 1);
  EXPECT_EQ(events[0].secondParameter, 7);
  EXPECT_EQ(events[0].count, 3);
  EXPECT_DOUBLE_EQ(events[0].elements.value[2], 3.5);

  // LATE stands on the third line, so a program counter other than 0 shows that the time-out
  // jumped.
  Write("ARI.PP", "-NEX\r\n-END\r\nLATE -END\r\n");
  CommandRecord* timed = NewTask("-ARI/1,8,A,B,G1,G1,L1,L2,500,LATE", "ARI.PP");
  ASSERT_EQ(Exec(timed, ExecVariableInstruction), 0);
  env.clock.Advance(499);
  env.Locked([] { EndServiceRequestTimeouts(); });
  EXPECT_EQ(timed->owner, ServiceRequestWaitList);
  env.clock.Advance(1);
  env.Locked([] { EndServiceRequestTimeouts(); });
  EXPECT_EQ(timed->owner, ProcessStepList) << "the real-time timer reads the label field";
  EXPECT_NE(timed->programContext->programCounter, 0);

  // Refused in turn: the first number 6, the reversed range G3 to G1, a range of mixed letters,
  // and a destination that is not a variable.
  for (const char* line : {"-ARI/6,1,A,B,G1,G1,G2,G2", "-ARI/1,1,A,B,G3,G1,G2,G2",
                           "-ARI/1,1,A,B,G1,L1,G2,G2", "-ARI/1,1,A,B,G1,G1,5,G2"}) {
    EXPECT_EQ(Exec(NewTask(line), ExecVariableInstruction), -105) << line;
  }
  // Eleven arguments, one more than the timed form above takes.
  EXPECT_EQ(Exec(NewTask("-ARI/1,1,A,B,G1,G1,G2,G2,1,X,Y"), ExecVariableInstruction), -102);
  // The one left is the first task, which has no time-out and got no answer; none of the refused
  // requests was parked.
  EXPECT_EQ(ServiceRequestWaitList->list.count, 1);
}

}  // namespace
