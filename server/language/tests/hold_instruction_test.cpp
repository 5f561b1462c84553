// HLD: the message on a display line or the message lines, the hold request, the held
// machine.
#include "server/language/hold_instruction.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/lock.h"
#include "server/com/system_status_methods.h"
#include "server/executive/com_object_state.h"
#include "server/executive/global_operations.h"
#include "server/executive/motion_signal_rows.h"
#include "server/language/display_lines.h"
#include "server/language/instruction_dispatch.h"
#include "server/language/tests/language_fixture.h"
#include "server/language/timer_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/server_globals.h"
#include "server/testing/recording_driver_link.h"

namespace {

class HoldInstructionTest : public language_testing::TaskTest {
 protected:
  HoldInstructionTest() { Release(); }
  ~HoldInstructionTest() override { Release(); }

  // What a cycle start clears.
  static void Release() {
    HoldActive = 0;
    SystemRunStateWords.Reset();
    ClearDisplayLines();
  }
  int16_t Hold(const char* line, double l1 = 0.0) {
    CommandRecord* task = NewTask(line);
    task->programContext->locals[0] = l1;
    return Exec(task, ExecProgramControlInstruction);
  }
  static std::string Line(int slot) { return DisplayLines().lines[slot]; }
  size_t HoldRequests() const { return driver.WithCode(-4).size(); }

  server_testing::RecordingDriverLink driver;
};

TEST_F(HoldInstructionTest, TheMessageGoesToItsDisplayLineFormattedAndMarked) {
  struct Case {
    const char* line;
    int slot;
    const char* before;  // the line's text before
    const char* after;
  };
  const Case cases[] = {
      {"-HLD/3,Pausa,L1,8,2", 3, "", "Pausa      1.50"},  // width 8 and 2 decimals: 10
      {"-HLD/5,10:ABC", 5, "xx", "xx        ABC"},
      {"-HLD/6,2:ABC", 6, "abcdefgh", "abABCfgh"},
      {"-HLD/2,V,255,4,-1", 2, "", "V00ff"},
      {"-HLD/Solo", 0, "old text", "Solo"},
      {"-HLD/4,N,1.5,-2,-2", 4, "", "N       1.500"},  // NumeriCifre 10, NumeriDecimali 3
      {"-HLD/7,120:ABCDEFGHIJ", 7, "", nullptr},       // cut at the line's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Release();
    std::strcpy(DisplayLines().lines[c.slot], c.before);
    ASSERT_EQ(Hold(c.line, 1.5), 0);
    if (c.after != nullptr) {
      EXPECT_EQ(Line(c.slot), c.after);
    } else {
      EXPECT_EQ(Line(c.slot), std::string(120, ' ') + "ABCDEFG");
    }
    EXPECT_EQ(DisplayLines().changedMask, 1u << c.slot);
    EXPECT_EQ(HoldActive.load(), 1);
  }
}

TEST_F(HoldInstructionTest, SlotMinusOneReachesEveryMessageLineAndHoldsTheMachine) {
  ASSERT_EQ(Hold("-HLD/-1,Stop"), 0);
  bool posted = false;
  for (const server_testing::FiredEvent& event : env.Events()) {
    if (event.name == "Evento" && event.kind == kMessageLineEventKind) {
      EXPECT_EQ(event.text, "Stop");
      posted = true;
    }
  }
  EXPECT_TRUE(posted);
  EXPECT_EQ(DisplayLines().changedMask, 0u);
  ASSERT_EQ(HoldRequests(), 1u);
  const server_testing::RecordedCommand request = driver.WithCode(-4)[0];
  EXPECT_EQ(request.Id(), -129);
  EXPECT_EQ(server_testing::FieldAt<double>(request.bytes, 12), 120.0);
  EXPECT_EQ(SystemRunStateWords.holdCommand.load(), 1);
  EXPECT_EQ(MachineState().cycleActive.load(), 0);
}

TEST_F(HoldInstructionTest, AHoldBeforeTheCycleStartDoesNothingMore) {
  ASSERT_EQ(Hold("-HLD/1,First"), 0);
  ASSERT_EQ(Hold("-HLD/1,Second"), 0);
  EXPECT_EQ(HoldRequests(), 1u) << "no second -4";
  EXPECT_EQ(Line(1), "First");
}

TEST_F(HoldInstructionTest, APendingHoldRequestParksTheTaskWithCode92) {
  driver.Answer(-4, {{0, 1}});
  CommandRecord* task = NewTask("-HLD/1,Wait");
  ASSERT_EQ(Exec(task, ExecProgramControlInstruction), 0);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->commandCode, 92);
  EXPECT_EQ(task->returnList, ProcessStepList);
  ASSERT_NE(task->requestArgument, nullptr);
}

// A hold the core first leaves pending and then refuses holds nothing either: the words the
// pending hold set go back, so free-running tasks do not read a hold the core never made.
TEST_F(HoldInstructionTest, AHoldTheCoreRefusesOnALaterPollLeavesTheMachineUnheld) {
  driver.Answer(-4, {{0, 1}, {1, 0}});  // pending, then refused
  CommandRecord* task = NewTask("-HLD/1,Late");
  ASSERT_EQ(Exec(task, ExecProgramControlInstruction), 0);
  ASSERT_EQ(task->owner, MotionWaitList);
  ASSERT_EQ(HoldActive.load(), 1);
  {
    win32::Guard guard(ExecutiveLock());
    ASSERT_TRUE(HandleGlobalPseudoCommand(task));
  }
  EXPECT_NE(env.Log().find("Comando globale rifiutato dal driver: codice -4, stato 1"),
            std::string::npos)
      << env.Log();
  EXPECT_EQ(HoldActive.load(), 0);
  EXPECT_EQ(SystemRunStateWords.holdCommand.load(), 0);
  EXPECT_EQ(task->owner, ProcessStepList) << "the task goes on";
}

// On an idle machine the core has nothing to hold and says so (1): the tasks are held all the
// same, nothing is logged, and the cycle start (which the
// core refuses too, nothing being held there) releases them without a log either. Any other
// refusal is logged, and holds the tasks too.
TEST_F(HoldInstructionTest, OnAnIdleMachineTheHoldHoldsTheTasksUntilTheCycleStart) {
  MachineState().cycleActive = 1;
  driver.Answer(-4, {{1, 0}});
  driver.Answer(-5, {{25, 0}});
  Write("IDLE.PP", "-SWA/1\r\n-HLD/1,Idle\r\n-SWA/2\r\n-END\r\n");
  ResetStopwatches();
  ASSERT_EQ(Start("IDLE.PP"), 0);
  ASSERT_TRUE(PassUntil([] { return HoldActive.load() == 1; }));
  for (int i = 0; i < 5; ++i) env.Pass();
  EXPECT_EQ(Stopwatches[1].state, 0) << "the program ran past its HLD";
  EXPECT_EQ(SystemRunStateWords.holdCommand.load(), 1);
  EXPECT_EQ(MachineState().cycleActive.load(), 0);
  EXPECT_EQ(Line(1), "Idle");

  int error = 0;
  ASSERT_EQ(SubSystemCommandMethod(1, "CYCLESTART", 0, &error), 0);
  EXPECT_EQ(HoldActive.load(), 0);
  SystemRunStateWords.holdState = 0;  // as the driver's state words read back after it
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Stopwatches[1].state, 1);
  EXPECT_EQ(HoldRequests(), 1u);
  EXPECT_EQ(env.Log(), "") << "nothing to hold is no fault";

  Release();
  driver.Answer(-4, {{1003, 0}});
  ASSERT_EQ(Hold("-HLD/1,NoCore"), 0);
  EXPECT_NE(env.Log().find("Comando globale rifiutato dal driver: codice -4, stato 1003"),
            std::string::npos)
      << env.Log();
  EXPECT_EQ(HoldActive.load(), 1);
}

TEST_F(HoldInstructionTest, ABadHoldChangesNothing) {
  for (const char* line : {"-HLD/20,X", "-HLD/-2,X", "-HLD/1,Msg,(1/", "-HLD/1,Msg,1,wide",
                           "-HLD/1,Msg,1,4,odd", "-HLD/1,2:3:Msg", "-HLD/1,c:Msg"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Hold(line), -105);
    EXPECT_EQ(HoldActive.load(), 0);
    EXPECT_EQ(SystemRunStateWords.holdCommand.load(), 0);
    EXPECT_EQ(HoldRequests(), 0u);
    EXPECT_EQ(DisplayLines().changedMask, 0u);
  }
}

// A task times itself, waits, holds the machine with a message line and goes on after the
// core has answered and a cycle start has released the machine.
TEST_F(HoldInstructionTest, AProgramsHoldStaysUntilACycleStartLetsItGoOn) {
  ResetStopwatches();
  driver.Answer(-4, {{0, 1}, {0, 0}});  // pending at first, then done
  Write("PAUSE.PP", "-SWA/1\r\n-TIM/10\r\n-RWA/L1,1\r\n-HLD/-1,Pausa\r\n-SWA/2\r\n-END\r\n");
  Write("FREE.PP", "-NEX\r\n-END\r\n");
  ASSERT_EQ(Start("PAUSE.PP"), 0);
  CommandRecord* task = FirstOf(ProcessStepList);
  ASSERT_TRUE(PassUntil([task] { return task->owner == TimedWaitList; }));
  env.Tick(99);
  EXPECT_EQ(task->owner, TimedWaitList);
  env.Tick(1);
  ASSERT_TRUE(PassUntil([task] { return task->owner == MotionWaitList; }));
  EXPECT_EQ(task->commandCode, 92);
  EXPECT_DOUBLE_EQ(task->programContext->locals[0], 0.1);
  ASSERT_EQ(HoldRequests(), 1u);
  EXPECT_EQ(driver.WithCode(-4)[0].Id(), -129);
  bool posted = false;
  for (const server_testing::FiredEvent& event : env.Events()) {
    posted = posted || (event.kind == kMessageLineEventKind && event.text == "Pausa");
  }
  EXPECT_TRUE(posted);

  // Held: a free-running task is not stepped, the core's answer does not release the machine.
  ASSERT_EQ(Start("FREE.PP"), 0);
  CommandRecord* free = FirstOf(ProcessStepList);
  HandleMotionEvent();
  EXPECT_EQ(task->owner, ProcessStepList) << "the core has answered the hold";
  for (int i = 0; i < 5; ++i) env.Pass();
  EXPECT_EQ(free->programContext->programCounter, 0);
  EXPECT_EQ(Stopwatches[1].state, 0) << "the held task stands before its last line";

  int error = 0;
  ASSERT_EQ(SubSystemCommandMethod(1, "CYCLESTART", 0, &error), 0);
  EXPECT_EQ(HoldActive.load(), 0);
  SystemRunStateWords.holdState = 0;  // as the driver's state words read back after it
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Stopwatches[1].state, 1);
  EXPECT_EQ(env.Log(), "");
}

}  // namespace
