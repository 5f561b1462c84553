// The process-step thread's passes over automation tasks, on the manual clock and the
// language fake.
#include "server/executive/process_step_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/timed_wait_timer.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"

namespace {

using server_testing::AutomationTaskEnvironment;
using server_testing::FakeLine;
using server_testing::Handler;
using server_testing::Jump;
using server_testing::Result;

// Runs passes of the process-step thread by hand, mostly on the test's own thread. A test
// registers a program and starts it as a task, calls Pass to have the tasks on ProcessStepList
// visited, and moves the clock with Tick to bring waiting tasks back. Progress shows in the fake's
// dispatch count, the list that owns the record, the event that re-arms the thread, and the log.
// Where a pass sleeps on the clock, it gets a second thread while the test advances the time.
class ProcessStepThreadTest : public ::testing::Test {
 protected:
  // A started task of the program (registered first), or null.
  CommandRecord* Start(const std::string& name, std::vector<FakeLine> lines,
                       const std::string& section = "") {
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf(name), std::move(lines), name);
    // StartGpTask is given a writable, null-terminated name, so the string is copied into a buffer
    // of its own.
    std::vector<char> program(name.begin(), name.end());
    program.push_back('\0');
    int16_t result = 0;
    env_.Locked([&] { result = StartGpTask(program.data(), section.c_str(), 0, 0, 0, 0); });
    EXPECT_EQ(result, 0);
    // ListGetAt counts from 1 and a new task is added at the end, so the last record is the one
    // just started.
    return CommandPool.ListGetAt(ProcessStepList, ProcessStepList->list.count);
  }

  // Passes while the thread would run on (its event set), as the real loop does.
  void RunUntilIdle() {
    // A pass that has more to do sets the event again. The bound of 10000 stops a program that
    // never goes idle.
    for (int i = 0; i < 10000 && WorkerThreadEvents().processStep.Wait(0); ++i) env_.Pass();
  }

  // An ended record goes back to the pool's free list, so its owner can still be read through the
  // old pointer.
  static bool Recycled(const CommandRecord* c) { return c->owner == CommandPool.FreeList(); }

  // A break point on line of program's file, the switch on; the record (the test frees it).
  static BreakPointRecord* AddBreakPoint(const std::string& program, int32_t line) {
    BreakPointRecord* entry = BreakPointPool.NewBreakPoint(BreakPointList);
    std::strcpy(entry->fileName, AutomationTaskEnvironment::PathOf(program).c_str());
    entry->line = line;
    BreakPointSwitch.store(1);
    return entry;
  }

  static std::vector<FakeLine> Nops(int count) {
    std::vector<FakeLine> lines;
    for (int i = 1; i <= count; ++i) lines.push_back({"", 1, "NOP " + std::to_string(i)});
    return lines;
  }

  AutomationTaskEnvironment env_;
};

// The limit counts instructions, not loop rounds: 64 passes run 64 lines of the two-line loop, and
// the next visit moves the task to TimedWaitList instead of running a line. One tick brings it
// back, and the 65th instruction runs.
TEST_F(ProcessStepThreadTest, ALoopingTaskRunsNumeroIstruzioniMaxInstructionsThenYieldsOneTick) {
  Settings().NumeroIstruzioniMax = 64;
  CommandRecord* task = Start("LOOP", {{"TOP", 1, "NOP"}, {"", 2, "JMP TOP", Jump("TOP")}});
  for (int pass = 0; pass < 64; ++pass) env_.Pass();
  EXPECT_EQ(env_.language.dispatches, 64);
  EXPECT_EQ(task->owner, ProcessStepList);

  env_.Pass();
  EXPECT_EQ(env_.language.dispatches, 64) << "the 65th visit yields";
  ASSERT_EQ(task->owner, TimedWaitList);
  EXPECT_EQ(task->commandCode, kInstructionCountYieldCode);
  env_.Pass();
  EXPECT_EQ(env_.language.dispatches, 64);

  env_.Tick(50);
  ASSERT_EQ(task->owner, ProcessStepList);
  env_.Pass();
  EXPECT_EQ(env_.language.dispatches, 65);
}

TEST_F(ProcessStepThreadTest, ABreakPointStopsTheTaskWithOneEventAndTheStepCommandsMoveIt) {
  const std::string path = AutomationTaskEnvironment::PathOf("DEBUG");
  (void)AddBreakPoint("DEBUG", 5);
  CommandRecord* task = Start("DEBUG", Nops(12));

  // Each round makes at least one pass, so twenty rounds would finish the 12 lines if nothing
  // stopped the task.
  for (int i = 0; i < 20; ++i) {
    RunUntilIdle();
    env_.Pass();
    env_.Tick(50);
  }
  RunUntilIdle();
  // Called again at the end of the test to show that stepping and running on raise no second
  // event.
  const auto breakEvents = [&] {
    int count = 0;
    for (const auto& e : env_.Events()) {
      if (e.name == "Evento" && e.kind == kBreakPointEventKind) {
        EXPECT_EQ(e.text, path);
        EXPECT_EQ(e.value, 5.0);
        ++count;
      }
    }
    return count;
  };
  EXPECT_EQ(breakEvents(), 1);
  EXPECT_EQ(env_.language.dispatches, 6) << "stopped once line 6 has run";
  EXPECT_EQ(task->stepMode, kStepByStep);

  // NEXTSTEP: one more instruction.
  env_.Locked([&] { task->stepArmed = 0; });
  for (int i = 0; i < 5; ++i) {
    env_.Tick(50);
    RunUntilIdle();
  }
  EXPECT_EQ(env_.language.dispatches, 7);

  // REMOVESTEPBYSTEP: runs on to its end.
  env_.Locked([&] {
    task->stepMode = kStepLeave;
    task->stepArmed = 0;
    task->stepDelayMs = 0;
  });
  for (int i = 0; i < 5; ++i) {
    env_.Tick(50);
    RunUntilIdle();
  }
  EXPECT_EQ(env_.language.dispatches, 12);
  EXPECT_TRUE(Recycled(task));
  EXPECT_EQ(breakEvents(), 1);
}

// Emptying the break points (SetBreakPoint 99) lets the task a break point stopped run on; a
// task the client put in step mode stays in it.
TEST_F(ProcessStepThreadTest, ReleasingTheBreakPointStopsLetsOnlyTheStoppedTaskRunOn) {
  BreakPointRecord* entry = AddBreakPoint("DEBUG", 2);
  CommandRecord* stopped = Start("DEBUG", Nops(6));
  CommandRecord* stepped = Start("STEPPED", Nops(6));
  // STEPPED is armed before its first pass and runs nothing, so the dispatch count is DEBUG's
  // alone: 3 lines up to the stop and 6 once released.
  env_.Locked([&] {
    stepped->stepMode = kStepByStep;
    stepped->stepArmed = 1;
  });
  const auto advance = [&] {
    for (int i = 0; i < 10; ++i) {
      RunUntilIdle();
      env_.Pass();
      env_.Tick(50);
    }
    RunUntilIdle();
  };
  advance();
  ASSERT_EQ(env_.language.dispatches, 3) << "stopped once line 3 has run";
  env_.Locked([&] { BreakPointPool.RecycleBreakPoint(BreakPointList, entry); });
  BreakPointSwitch.store(0);
  advance();
  EXPECT_EQ(env_.language.dispatches, 3) << "an empty list alone does not move it";
  // Removing the entry and clearing the switch do not touch the step mode the stop left in the
  // task; this call is what ends it.
  ReleaseBreakPointStops();
  advance();
  EXPECT_EQ(env_.language.dispatches, 6) << "the stopped task runs its last three lines";
  EXPECT_TRUE(Recycled(stopped));
  EXPECT_FALSE(Recycled(stepped)) << "the client's step mode holds";
  EXPECT_EQ(stepped->stepMode, kStepByStep);
}

// A waiting task comes back only on a tick, so the delay ends at the first tick at or after 500
// ms. With ticks at multiples of 50, a line run at 10 is followed by one at 550, a gap of 540, and
// from there the next comes at 1050, a gap of 500.
TEST_F(ProcessStepThreadTest, TimedSteppingPutsInstructionsTheDelayApartRoundedUpToATick) {
  Settings().TempoScansione = 0.050;
  env_.clock.Advance(10);  // the task starts between two ticks
  CommandRecord* task = Start("TIMED", Nops(6));
  env_.Locked([&] {
    task->stepMode = kStepTimed;
    task->stepDelayMs = 500.0;
  });
  std::vector<uint32_t> runAt;
  int seen = 0;
  WorkerThreadEvents().processStep.Set();
  for (int tick = 0; tick < 80 && runAt.size() < 4; ++tick) {
    RunUntilIdle();
    if (env_.language.dispatches != seen) {
      seen = env_.language.dispatches;
      runAt.push_back(env_.clock.TickCount());
    }
    // Moves to the next multiple of 50: by 40 from 10, and by a full 50 from 50.
    env_.clock.Advance(50 - (env_.clock.TickCount() % 50));
    TimedWaitTimerProc();
  }
  ASSERT_GE(runAt.size(), 3u);
  for (size_t i = 1; i < runAt.size(); ++i) {
    EXPECT_GE(runAt[i] - runAt[i - 1], 500u);
    EXPECT_LE(runAt[i] - runAt[i - 1], 550u);
  }
}

// The hold applies to tasks without the resident flag. The event is set again only when something
// ran, so a list of held tasks does not keep the thread spinning.
TEST_F(ProcessStepThreadTest, WhileHeldOnlyResidentTasksRunAndOnlyTheyReArmTheThread) {
  CommandRecord* plain = Start("PLAIN", {{"A", 1, "NOP"}, {"", 1, "JMP", Jump("A")}});
  CommandRecord* resident = Start("RESIDENT", {{"A", 1, "NOP"}, {"", 1, "JMP", Jump("A")}});
  resident->resident = 1;
  SystemRunStateWords.holdCommand = 1;

  WorkerThreadEvents().processStep.Reset();
  env_.Pass();
  EXPECT_EQ(plain->programContext->programCounter, 0) << "held: no instruction";
  EXPECT_EQ(resident->programContext->programCounter, 1);
  EXPECT_TRUE(WorkerThreadEvents().processStep.Wait(0)) << "a resident task ran";

  resident->resident = 0;
  env_.Pass();
  EXPECT_FALSE(WorkerThreadEvents().processStep.Wait(0)) << "nothing ran: no re-arm";
  EXPECT_EQ(plain->programContext->programCounter, 0);
}

// The pass blocks on the manual clock, so it runs on a second thread. It re-arms the event without
// running a line, which makes the thread look at the hold state again.
TEST_F(ProcessStepThreadTest, WhileTheHoldStateIsUnknownAPassWaitsOneHundredMilliseconds) {
  CommandRecord* plain = Start("PLAIN", {{"A", 1, "NOP"}, {"", 1, "JMP", Jump("A")}});
  SystemRunStateWords.holdState = -1;
  WorkerThreadEvents().processStep.Reset();
  std::atomic<bool> done{false};
  std::thread pass([&] {
    env_.Pass();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The clock may move only once the pass sleeps; time advanced earlier would not count towards
  // its 100 ms. The deadline is in real time, since the manual clock stands still.
  while (env_.clock.WaiterCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(env_.clock.WaiterCount(), 1u) << "the pass sleeps on the clock";
  env_.clock.Advance(99);
  EXPECT_FALSE(done.load());
  env_.clock.Advance(1);
  pass.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(WorkerThreadEvents().processStep.Wait(0)) << "the thread polls on";
  EXPECT_EQ(plain->programContext->programCounter, 0);
}

// The end of a section costs no pass: the third pass finds SUB finished, frees its context, goes
// back to the caller's and runs AFTER. END would end the task with 9999, but three passes do not
// reach it.
TEST_F(ProcessStepThreadTest, ASubprogramsEndReturnsToItsCallerInTheSamePass) {
  bool afterRan = false;
  CommandRecord* task = Start("CALLS", {
                                           {"", 1, "CALL SUB", server_testing::CallSection("SUB")},
                                           {"", 1, "AFTER", Handler([&](CommandRecord&) {
                                              afterRan = true;
                                              return int16_t{0};
                                            })},
                                           {"", 1, "END", Result(9999)},
                                           server_testing::Section("SUB"),
                                           {"", 1, "IN SUB"},
                                       });
  ExecutionContext* main = task->programContext;
  env_.Pass();  // the call
  ASSERT_NE(task->programContext, main);
  EXPECT_EQ(task->programContext->nestingLevel, 1);
  env_.Pass();  // IN SUB
  EXPECT_FALSE(afterRan);
  env_.Pass();  // the section's end, then AFTER
  EXPECT_TRUE(afterRan);
  EXPECT_EQ(task->programContext, main);
  EXPECT_EQ(env_.language.LiveContextCount(), 1);
}

// One result an instruction can return and what the pass must make of it.
struct ResultCase {
  int16_t result;
  bool ends;
  const char* logged;  // the message logged with the location; null: nothing logged
};

// 0 leaves the task on its list; 9999, 6666, -113 and -116 end it without a log entry; -9000 and
// -5 end it, each with its own message.
TEST_F(ProcessStepThreadTest, EachInstructionResultIsActedOn) {
  const ResultCase cases[] = {
      {0, false, nullptr},
      {9999, true, nullptr},
      {6666, true, nullptr},
      {-113, true, nullptr},
      {-116, true, nullptr},
      {-9000, true, "Errore nell'interpretazione dell'istruzione"},
      {-5, true, "Errore nell'esecuzione dell'istruzione"},
  };
  int index = 0;
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string name = "R" + std::to_string(++index);
    // The log grows from case to case, so only the text added after this point is compared.
    const std::string logBefore = env_.Log();
    CommandRecord* task = Start(name, {{"", 1, "DO IT", Result(c.result)}, {"", 1, "NEXT"}});
    const int16_t handle = task->handle;
    env_.Pass();
    EXPECT_EQ(Recycled(task), c.ends);
    const std::string logged = env_.Log().substr(logBefore.size());
    if (c.logged == nullptr) {
      EXPECT_EQ(logged, "");
    } else {
      const std::string expected =
          std::string(c.logged) + "\rPart Pogram:" + name + "\rLinea: 1\rCodice: DO IT";
      EXPECT_NE(logged.find(expected), std::string::npos) << logged;
    }
    if (c.ends) {
      // Getting the same number from a new allocation proves that the task's handle was freed. It
      // is freed again so that the next case starts alike.
      EXPECT_EQ(env_.language.LiveContextCount(), 0);
      EXPECT_EQ(AllocHandle(HandleKind::Task), handle) << "the handle was freed";
      FreeHandle(handle);
    } else {
      EXPECT_EQ(task->owner, ProcessStepList);
      // This task is still on the list and would otherwise run in the passes of the later cases.
      env_.Locked([&] { EndGpTask(task); });
    }
  }
}

TEST_F(ProcessStepThreadTest, DuplicateLabelsAndSectionsEndTheTaskWithTheirMessages) {
  struct Case {
    const char* name;
    uint32_t code;
    const char* message;
  } cases[] = {{"DUP1", 1, "Label duplicata:TWICE"},
               {"DUP2", kSectionHeaderCode, "Part Program duplicato:TWICE"}};
  for (const Case& c : cases) {
    const std::string logBefore = env_.Log();
    env_.language.dispatches = 0;
    CommandRecord* task = Start(c.name, {{"TWICE", c.code, "ONE"}, {"TWICE", c.code, "TWO"}});
    env_.Pass();
    env_.Pass();
    EXPECT_TRUE(Recycled(task));
    const std::string logged = env_.Log().substr(logBefore.size());
    const std::string expected =
        std::string(c.message) + "\rPart Pogram:" + c.name + "\rLinea: 2\rCodice: TWO";
    EXPECT_NE(logged.find(expected), std::string::npos) << logged;
    EXPECT_EQ(env_.language.dispatches, 1) << "the duplicate is not dispatched";
  }
}

// A command can carry one instruction in place of a program. It stays on the list after it has run
// and is freed at the next visit, so two passes are needed.
TEST_F(ProcessStepThreadTest, ASingleInstructionRunsOnceAndIsFreed) {
  CommandRecord* task = nullptr;
  env_.Locked([&] {
    task = CommandPool.NewCommand(ProcessStepList);
    task->ownerKind = kOwnerGpTask;
    task->instruction = env_.language.NewSingleInstruction("MOV X", Result(0));
  });
  env_.Pass();
  EXPECT_EQ(env_.language.dispatches, 1);
  EXPECT_EQ(task->owner, ProcessStepList);
  env_.Pass();
  EXPECT_EQ(env_.language.dispatches, 1);
  EXPECT_TRUE(Recycled(task)) << "ran in an earlier visit: freed (ASan) and ended";
}

// The sub-command waits in another list and is set to return to ProcessStepList, but its caller is
// ending, so it must be recycled rather than put back.
TEST_F(ProcessStepThreadTest, EndGpTaskReleasesHandleContextAndLinkedSubCommand) {
  CommandRecord* task = Start("ENDS", Nops(2));
  CommandRecord* sub = nullptr;
  env_.Locked([&] {
    sub = CommandPool.NewCommand(MotionWaitList);
    sub->handle = AllocHandle(HandleKind::Task);
    sub->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    sub->returnList = ProcessStepList;
    task->linkedSubCommand = sub;
    task->completionKind = kCompletionProgramRun;
    task->completionValue = 1;
  });
  const int16_t taskHandle = task->handle;
  const int16_t subHandle = sub->handle;
  env_.Locked([&] { EndGpTask(task); });
  EXPECT_TRUE(Recycled(task));
  EXPECT_TRUE(Recycled(sub)) << "the sub-command is completed with no one to return to";
  EXPECT_EQ(env_.language.LiveContextCount(), 0);
  // The two allocations return the lower and then the higher number, which shows that both handles
  // are free.
  EXPECT_EQ(AllocHandle(HandleKind::Task), std::min(taskHandle, subHandle));
  EXPECT_EQ(AllocHandle(HandleKind::Task), std::max(taskHandle, subHandle));
  int completions = 0;
  for (const auto& e : env_.Events()) completions += e.name == "OnCompleteCommand" ? 1 : 0;
  EXPECT_EQ(completions, 1);
}

// A parked task gives up its program context at its end but not its record, which moves to
// ParkedHandleList with the handle still in use.
TEST_F(ProcessStepThreadTest, AParkedTaskKeepsItsRecordAndHandleAndReportsItsEnd) {
  CommandRecord* task = Start("PARKS", {{"", 1, "ONLY"}});
  task->parkedHandle = 1;
  task->completionKind = kCompletionAxisMotion;
  task->completionValue = 1;
  const int16_t handle = task->handle;
  env_.Pass();
  env_.Pass();  // the end of the program
  EXPECT_EQ(task->owner, ParkedHandleList);
  EXPECT_EQ(task->handle, handle);
  EXPECT_EQ(task->returnList, nullptr);
  EXPECT_EQ(task->programContext, nullptr);
  EXPECT_EQ(env_.language.LiveContextCount(), 0);
  int completions = 0;
  for (const auto& e : env_.Events()) completions += e.name == "OnCompleteCommand" ? 1 : 0;
  EXPECT_EQ(completions, 1);
}

// A pass over an empty list must leave the event clear, or the thread would loop with nothing to
// run.
TEST_F(ProcessStepThreadTest, AnEmptyListEndsThePassWithoutReArming) {
  WorkerThreadEvents().processStep.Reset();
  env_.Pass();
  EXPECT_FALSE(WorkerThreadEvents().processStep.Wait(0));
}

}  // namespace
