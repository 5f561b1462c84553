// RST by mode, SGL and SDW: what each resets, sends and writes, and that no pause is taken
// under ExecutiveLock (the task parks and RST runs on when it returns).
#include "server/language/reset_instructions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/shutdown_service.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/config/element_definitions.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/com_object_state.h"
#include "server/executive/global_operations.h"
#include "server/executive/node_requests.h"
#include "server/language/display_lines.h"
#include "server/language/machine_instructions.h"
#include "server/language/machine_neighbours.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/server_globals.h"
#include "server/testing/eventually.h"
#include "server/testing/file_size_limit.h"
#include "server/testing/late_answers.h"
#include "server/testing/recording_driver_link.h"

namespace {

class RecordingHooks : public GlobalOperationHooks {
 public:
  void CloseAutomationChannels() override { ++channelsClosed; }
  int channelsClosed = 0;
};

// Notes how many tasks are on the process-step list at the moment of the power-off, because the
// list may look different by the time a test can read it. The -1 tells a power-off that was not
// asked for from one with an empty list.
class FakeShutdown : public win32::ShutdownService {
 public:
  bool Enabled() const override { return enabled; }
  bool PowerOff(std::string* /*error*/) override {
    ++calls;
    tasksAtPowerOff = ProcessStepList->list.count;
    return true;
  }
  bool enabled = true;
  int calls = 0;
  int32_t tasksAtPowerOff = -1;
};

// Runs single machine instructions against a recording driver. The hooks, the neighbours, the hold
// and stop flags and the variables are process-wide, so they are set before a test and put back
// after it.
class ResetInstructionTest : public language_testing::TaskTest {
 protected:
  ResetInstructionTest() {
    SetGlobalOperationHooks(&hooks);
    Paths().FileGlobaliZet = "C:\\SISTEMA\\globali.zet";
    HoldActive = 0;
    StopInProgress = 0;
    ClearDisplayLines();
  }
  // The hooks and the shutdown service are pointers to objects that end with the test, so they are
  // cleared here before a later test could reach them. The neighbours may hold lambdas over a
  // test's locals and are replaced by empty ones for the same reason.
  ~ResetInstructionTest() override {
    SetGlobalOperationHooks(nullptr);
    win32::SetShutdownService(nullptr);
    MachineInstructionNeighbours() = MachineNeighbours();
    StopInProgress = 0;
    HoldActive = 0;
    // The tests below use G1 to G7; a value left behind would pass for a result in the next test.
    for (int n = 0; n < 8; ++n) GlobalVariables[n] = 0.0;
  }
  // Executes the task's line once. A result of 0 covers both a finished instruction and one that
  // has parked its task, so tests look at the task's owner to tell them apart.
  int16_t Run(CommandRecord* task) { return Exec(task, ExecMachineInstruction); }
  // A task beside the one that runs RST: on the process-step list, with a context, no
  // instruction of its own.
  CommandRecord* OtherTask(int32_t completionKind) {
    Write("OTHER.PP", "-NEX\r\n");
    CommandRecord* task = nullptr;
    // The pool, the lists and the program store are changed under ExecutiveLock, as the running
    // server does.
    env.Locked([&] {
      task = CommandPool.NewCommand(ProcessStepList);
      task->ownerKind = kOwnerGpTask;
      task->programContext = OpenGpProgram("C:\\GP\\OTHER.PP", "OTHER.PP");
      // This decides what a reset does with the task: kCompletionNone is ended, while
      // kCompletionProgramRun has somebody waiting for it and stays.
      task->completionKind = completionKind;
    });
    return task;
  }
  // Positions count from one and a null marks the end. Only addresses are compared, so it may be
  // asked about a task that has already been ended.
  static bool OnList(CommandList* list, const CommandRecord* task) {
    for (int32_t p = 1;; ++p) {
      const CommandRecord* c = CommandPool.ListGetAt(list, p);
      if (c == nullptr) return false;
      if (c == task) return true;
    }
  }
  // Counts the service records whose leading 16-bit operation is 6. The records are plain bytes,
  // so the operation is copied out rather than read through a cast pointer.
  size_t ServiceDrops() const {
    size_t n = 0;
    for (const auto& record : driver.ServiceRecords()) {
      int16_t operation = 0;
      std::memcpy(&operation, record.data(), sizeof operation);
      if (operation == 6) ++n;
    }
    return n;
  }

  RecordingHooks hooks;
  server_testing::RecordingDriverLink driver;
};

TEST_F(ResetInstructionTest, Rst6OnlyResetsTheDisplayLines) {
  WriteDisplayLine(2, -1, "Ciao");
  // Cleared after the write, so that the mask checked below comes from the reset and not from
  // writing the line.
  DisplayLines().changedMask = 0;
  HoldActive = 1;
  EXPECT_EQ(Run(NewTask("-RST/6")), 0);
  for (const auto& line : DisplayLines().lines) EXPECT_STREQ(line, ">");
  // Eighteen bits are set although only one line had been written: the reset marks lines as
  // changed whether or not they held text.
  EXPECT_EQ(DisplayLines().changedMask, 0x3FFFFu);
  EXPECT_EQ(HoldActive.load(), 0);  // every mode clears the hold
  EXPECT_TRUE(driver.Commands().empty());
  EXPECT_EQ(hooks.channelsClosed, 0);
}

TEST_F(ResetInstructionTest, Rst4ForgetsTheEdgeStateOfPointsWithoutAThirdState) {
  // Two points start with the known values 1 and 0, and the third is excepted through
  // noThreeState.
  IoPointDefinition out{}, in{}, kept{};
  out.lastValue = 1;
  in.lastValue = 0;
  kept.lastValue = 1;
  kept.noThreeState = 1;
  // The tables hold pointers and are about to point at this function's locals, so the former
  // entries are kept and go back before the locals end.
  IoPointDefinition* savedOut[2] = {DigitalOutputTable[0], DigitalOutputTable[1]};
  IoPointDefinition* savedIn = DigitalInputTable[0];
  DigitalOutputTable[0] = &out;
  DigitalOutputTable[1] = &kept;
  DigitalInputTable[0] = &in;
  EXPECT_EQ(Run(NewTask("-RST/4")), 0);
  DigitalOutputTable[0] = savedOut[0];
  DigitalOutputTable[1] = savedOut[1];
  DigitalInputTable[0] = savedIn;
  // -1 replaces both 1 and 0, while the excepted point keeps its 1.
  EXPECT_EQ(out.lastValue, -1);
  EXPECT_EQ(in.lastValue, -1);
  EXPECT_EQ(kept.lastValue, 1);
  EXPECT_TRUE(driver.Commands().empty());
}

TEST_F(ResetInstructionTest, Rst2000WaitsItsTimeParkedAndGoesOnWhenItReturns) {
  Write("PULSE.PP", "-RST/2000\r\n-LET/G1,7\r\n-END\r\n");
  ASSERT_EQ(Start("PULSE.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));
  // Parked: the pass came back although the manual clock has not moved (a sleep under the
  // lock would never end).
  env.Tick(19);
  env.Pass();
  EXPECT_EQ(TimedWaitList->list.count, 1);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 0.0);
  // Without an argument the wait is 20 ticks: after 19 the task is still parked, and this one lets
  // it go on.
  env.Tick(1);
  EXPECT_TRUE(RunToEnd());
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 7.0);
}

TEST_F(ResetInstructionTest, Rst2000PulsesTheBoardSignalAroundItsParkedTime) {
  auto device = std::make_shared<win32::testing::FakeDriver>();
  win32::Devices().Register("\\\\.\\ResetPulseDevice", device);
  DriverDevice().main = win32::CreateFile("\\\\.\\ResetPulseDevice");
  ASSERT_NE(DriverDevice().main, kNoHandle);
  Write("PULSE.PP", "-RST/2000,5\r\n-END\r\n");
  ASSERT_EQ(Start("PULSE.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));
  // The first request goes out before the task parks, and the second must wait until the time is
  // over.
  ASSERT_EQ(device->RequestsWithCode(kBoardSignalIoControl).size(), 1u);
  env.Tick(5);
  EXPECT_TRUE(RunToEnd());
  const auto pulses = device->RequestsWithCode(kBoardSignalIoControl);
  ASSERT_EQ(pulses.size(), 2u);
  // The two inputs are eight bytes long and differ only in the byte at offset 4, which is 1 for on
  // and 0 for off.
  const std::vector<uint8_t> on = {0, 0, 0, 0, 1, 0, 0, 0}, off(8, 0);
  EXPECT_EQ(pulses[0].input, on);
  EXPECT_EQ(pulses[1].input, off);
  EXPECT_EQ(pulses[1].outLength, 0u);  // its answer is not read
  win32::CloseHandle(DriverDevice().main);
  // The handle is shared by the whole process; left at its closed value, it would be used by the
  // next pulse.
  DriverDevice().main = kNoHandle;
  win32::Devices().Unregister("\\\\.\\ResetPulseDevice");
}

TEST_F(ResetInstructionTest, TheCanOpenWaitListIsWalkedInModesThreeFiveAndSevenOnly) {
  // One mode that leaves the list alone and one that walks it, each with a fresh task waiting
  // there.
  for (const char* line : {"-RST/0", "-RST/3"}) {
    CommandRecord* waiting = OtherTask(kCompletionNone);
    env.Locked([&] { CommandPool.MoveCommand(ProcessStepList, CanOpenWaitList, waiting); });
    CommandRecord* reset = NewTask(line);
    reset->completionKind = kCompletionProgramRun;  // the next reset leaves it to the fixture
    EXPECT_EQ(Run(reset), 0);
    // After -RST/3 the waiting task is already ended, so from here on it may be touched only when
    // it was kept.
    const bool kept = OnList(CanOpenWaitList, waiting);
    EXPECT_EQ(kept, std::string(line) == "-RST/0") << line;
    if (kept) {
      // A kept task is on a list the test put it on by hand, so the test also takes it off and
      // ends it.
      env.Locked([&] {
        CommandPool.MoveCommand(CanOpenWaitList, ProcessStepList, waiting);
        EndGpTask(waiting);
      });
    }
  }
}

TEST_F(ResetInstructionTest, Rst2000CutsItsTimeToOneSecond) {
  struct Case {
    const char* line;
    uint32_t ms;
  };
  // The argument is held between 0 and 1000 and loses its fraction: 5000 becomes 1000, -4 becomes
  // 0 and 35.9 becomes 35.
  for (const Case& c :
       {Case{"-RST/2000,5000", 1000}, Case{"-RST/2000,-4", 0}, Case{"-RST/2000,35.9", 35}}) {
    CommandRecord* task = NewTask(c.line);
    ASSERT_EQ(Run(task), 0);
    ASSERT_EQ(task->owner, TimedWaitList) << c.line;
    EXPECT_EQ(task->requestArgument->endTick - task->requestArgument->startTick, c.ms) << c.line;
    EXPECT_EQ(task->programContext->step, 0);
    // The clock does not move in this test, so the parked task is taken off the timed list by
    // hand.
    env.Locked([&] { CommandPool.MoveCommand(TimedWaitList, ProcessStepList, task); });
  }
}

TEST_F(ResetInstructionTest, Rst1DuringADriverResetSendsNothingToTheDriver) {
  // With a driver reset already under way, the instruction still succeeds but must not send a
  // second one.
  StopInProgress = 1;
  EXPECT_EQ(Run(NewTask("-RST/1")), 0);
  EXPECT_TRUE(driver.WithCode(-7).empty());
  StopInProgress = 0;
  CommandRecord* task = NewTask("-RST/1");
  EXPECT_EQ(Run(task), 0);
  EXPECT_EQ(driver.WithCode(-7).size(), 1u);
  // The request carries the handle of the task that asked, which ties the driver's answer to it.
  EXPECT_EQ(driver.WithCode(-7)[0].Id(), task->handle);
  EXPECT_EQ(StopInProgress.load(), 0);  // answered at once: no reset in progress
}

TEST_F(ResetInstructionTest, APendingDriverResetParksTheTaskWithCode93) {
  // This answer leaves the request pending, unlike the immediate one in the test before.
  driver.Answer(-7, {{0, 1}});
  CommandRecord* task = NewTask("-RST/1");
  EXPECT_EQ(Run(task), 0);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->commandCode, 93);
  // The flag stays up while the task is parked; it is what keeps another reset from sending its
  // own request.
  EXPECT_EQ(StopInProgress.load(), 1);
  // No further answer comes, so the task is moved back for the fixture to end.
  env.Locked([&] { CommandPool.MoveCommand(MotionWaitList, ProcessStepList, task); });
}

TEST_F(ResetInstructionTest, ADriverResetAnsweredWithTheHoldCodeGetsItsSecondRequest) {
  // The core answers the reset's first request at once with -4: the stop's second request
  // follows, and the task waits on it as the system's stop does.
  driver.AnswerBytes(-7, [](VosDrvCommandRecord* r) { r->code = -4; });
  CommandRecord* task = NewTask("-RST/1");
  EXPECT_EQ(Run(task), 0);
  const auto resets = driver.WithCode(-7);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].Id(), task->handle);
  // The second request goes out under the global handle instead of the task's, yet the same task
  // waits for it.
  EXPECT_EQ(resets[1].Id(), kGlobalHandleId);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->commandCode, 93);
  EXPECT_EQ(StopInProgress.load(), 1);
  env.Locked([&] { CommandPool.MoveCommand(MotionWaitList, ProcessStepList, task); });
}

TEST_F(ResetInstructionTest, AnUnknownModeClearsOnlyTheHoldAndTheRunningCncCommand) {
  HoldActive = 1;
  // Only the address of this record matters: the reset has to drop the pointer to it.
  CommandRecord marker{};
  ActiveIsoCommand = &marker;
  WriteDisplayLine(0, -1, "x");
  // Set so that a mode which wrongly ran the driver part, or cleared the flag, would be seen.
  StopInProgress = 1;
  EXPECT_EQ(Run(NewTask("-RST/8")), 0);
  EXPECT_EQ(HoldActive.load(), 0);
  EXPECT_EQ(ActiveIsoCommand.load(), nullptr);
  EXPECT_STREQ(DisplayLines().lines[0], "x");
  EXPECT_EQ(StopInProgress.load(), 1);
  EXPECT_TRUE(driver.Commands().empty());
  EXPECT_TRUE(driver.ServiceRecords().empty());
}

TEST_F(ResetInstructionTest, Rst0KeepsItsTaskAndEndsTheTasksNobodyWaitsFor) {
  // The reset's own task also has nobody waiting for it as far as the lists show, but it must
  // survive because it is the one executing.
  CommandRecord* reset = NewTask("-RST/0");
  CommandRecord* other = OtherTask(kCompletionNone);
  CommandRecord* awaited = OtherTask(kCompletionProgramRun);
  EXPECT_EQ(Run(reset), 0);
  env.Locked([&] {
    EXPECT_TRUE(OnList(ProcessStepList, reset));
    EXPECT_FALSE(OnList(ProcessStepList, other));
    EXPECT_TRUE(OnList(ProcessStepList, awaited));
  });
  EXPECT_EQ(hooks.channelsClosed, 1);
  EXPECT_EQ(ServiceDrops(), 1u);
  EXPECT_EQ(driver.WithCode(-7).size(), 1u);
  // The reset left this task for whoever awaits it; here that is the test.
  env.Locked([&] { EndGpTask(awaited); });
}

TEST_F(ResetInstructionTest, APendingResetIsWaitedForParkedNotUnderTheLock) {
  CommandRecord* pending = nullptr;
  env.Locked([&] {
    // A command on the motion list with code 93 is a driver reset still unanswered, which together
    // with the flag makes the new reset hold back.
    pending = CommandPool.NewCommand(MotionWaitList);
    pending->commandCode = 93;
    pending->completionKind = kCompletionAxisMotion;  // stays for its caller
  });
  StopInProgress = 1;
  CommandRecord* reset = NewTask("-RST/0");
  EXPECT_EQ(Run(reset), 0);
  ASSERT_EQ(reset->owner, TimedWaitList);
  // The task looks again after 100 ticks instead of blocking, so the lock is free for the answer
  // to be handled meanwhile.
  EXPECT_EQ(reset->requestArgument->endTick - reset->requestArgument->startTick, 100u);
  EXPECT_TRUE(driver.Commands().empty());  // nothing of the reset yet
  // Plays the answer: the pending command leaves the motion list and ends, and the reset's task
  // returns as if its time were over.
  env.Locked([&] {
    CommandPool.MoveCommand(TimedWaitList, ProcessStepList, reset);
    CommandPool.MoveCommand(MotionWaitList, ProcessStepList, pending);
    EndGpTask(pending);
  });
  EXPECT_EQ(Run(reset), 0);  // the same line again
  EXPECT_EQ(StopInProgress.load(), 0);
  // Exactly one request in all: the parked attempt sent none, and the repeated line did the whole
  // reset.
  EXPECT_EQ(driver.WithCode(-7).size(), 1u);
}

// SERCOS and NODES wait for the drives' answers with the task on the ETEL wait list, never
// under the lock: another task counts meanwhile, and RST's later steps (SERVICE, DRIVER) come
// only after both answers.
TEST_F(ResetInstructionTest, TheDriveStepsWaitForTheirAnswersParkedWhileOtherTasksRun) {
  server_testing::LateAnswers drives;
  std::vector<std::string> asked;  // written by the node-request thread
  MachineNeighbours& neighbours = MachineInstructionNeighbours();
  // Both steps note their name and then block until the test answers, so the order and the moment
  // of each can be checked.
  neighbours.resetSercosErrors = [&] {
    asked.push_back("sercos");
    (void)drives.Wait();
  };
  neighbours.pollDriveNodes = [&] {
    asked.push_back("nodes");
    (void)drives.Wait();
  };
  // An endless loop on G6: as long as it grows, other tasks are getting their passes.
  Write("COUNT.PP", "LOOP -ADD/G6,1\r\n-JMP/LOOP\r\n");
  Write("RESET.PP", "-RST/1\r\n-ADD/G7,1\r\n-END\r\n");
  ASSERT_EQ(Start("COUNT.PP"), 0);
  ASSERT_EQ(Start("RESET.PP"), 0);
  // A drive step called under the lock also ends this wait, so such a failure shows in the checks
  // below and not as a pass that hangs.
  ASSERT_TRUE(PassUntil([&] { return drives.UnderLock() > 0 || EtelWaitList->list.count != 0; }));
  CommandRecord* reset = FirstOf(EtelWaitList);
  ASSERT_NE(reset, nullptr);
  for (int answered = 0; answered < 2; ++answered) {
    SCOPED_TRACE(answered);
    // Waits for the question itself, so that the passes below surely fall between a question and
    // its answer.
    ASSERT_TRUE(drives.Asked(answered + 1));
    const double counted = GlobalVariables[6];
    for (int i = 0; i < 5; ++i) env.Pass();
    EXPECT_GT(GlobalVariables[6], counted + 1);
    EXPECT_EQ(FirstOf(EtelWaitList), reset);
    EXPECT_EQ(ServiceDrops(), 0u);
    // Neither the service drop nor the driver request may go out while a drive step is still
    // unanswered.
    EXPECT_TRUE(driver.WithCode(-7).empty());
    drives.Answer();
  }
  // The task is brought back from another thread, so passes are repeated until the line after RST
  // has counted G7 to 1.
  ASSERT_TRUE(Eventually([&] {
    env.Pass();
    return GlobalVariables[7] == 1.0;
  }));
  EXPECT_EQ(asked, (std::vector<std::string>{"sercos", "nodes"}));
  EXPECT_EQ(ServiceDrops(), 1u);
  EXPECT_EQ(driver.WithCode(-7).size(), 1u);
  EXPECT_EQ(drives.UnderLock(), 0);
  // The node-request thread runs lambdas that refer to this test's locals, so it must have nothing
  // left to do before they go.
  EXPECT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
}

TEST_F(ResetInstructionTest, SglWritesTheWholeImageAndAFailureKeepsTheOldFile) {
  GlobalVariables[5] = 2.5;
  EXPECT_EQ(Run(NewTask("-SGL")), 0);
  const std::string path = machine.SystemFile("globali.zet");
  const std::string image = server_testing::ReadWholeFile(path);
  // 32768 variables of 8 bytes make 262144, and G5 lies at offset 5 * 8 = 40.
  ASSERT_EQ(image.size(), 262144u);
  double g5 = 0.0;
  std::memcpy(&g5, image.data() + 5 * 8, 8);
  EXPECT_DOUBLE_EQ(g5, 2.5);

  // A file-size limit below the image makes the write fail, even for root.
  GlobalVariables[5] = 9.0;
  int16_t result = 0;
  ASSERT_TRUE(server_testing::WithFileSizeLimit(4096, [&] { result = Run(NewTask("-SGL")); }));
  EXPECT_EQ(result, -105);
  EXPECT_EQ(server_testing::ReadWholeFile(path), image);
}

// SDW runs the stop off the lock with its task parked, and powers off once it is back.
TEST_F(ResetInstructionTest, SdwStopsSavesAndPowersOffKeepingItsOwnTask) {
  FakeShutdown shutdown;
  win32::SetShutdownService(&shutdown);
  CommandRecord* kept = nullptr;
  // Starts as true so that a stop which is not called at all fails the check too.
  bool stoppedUnderLock = true;
  // Takes the place of the real stop: it notes the task it is told to keep and whether its thread
  // holds the lock, then empties the executive around that task.
  MachineInstructionNeighbours().stopFieldbusAndTasks = [&](CommandRecord* keep) {
    stoppedUnderLock = ExecutiveLock().HeldByCurrentThread();
    kept = keep;
    EmptyExecutiveForShutdown(keep);
  };
  CommandRecord* other = OtherTask(kCompletionNone);
  CommandRecord* task = NewTask("-SDW");
  MachineRunning = 1;
  GlobalVariables[2] = 4.0;
  // The first run parks the task and returns 0 while the stop works on another thread. When the
  // task is back on the process-step list, the second run finishes the instruction and gives its
  // real result.
  const auto runAndComeBack = [&] {
    EXPECT_EQ(Run(task), 0);
    EXPECT_TRUE(Eventually([&] {
      // Another thread moves the task, so the list is read under the lock.
      win32::Guard guard(ExecutiveLock());
      return OnList(ProcessStepList, task);
    }));
    return Run(task);
  };
  EXPECT_EQ(runAndComeBack(), 0);
  EXPECT_EQ(kept, task);
  EXPECT_FALSE(stoppedUnderLock);
  EXPECT_EQ(driver.WithCode(-3).size(), 1u);
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(server_testing::ReadWholeFile(machine.SystemFile("globali.zet")).size(), 262144u);
  EXPECT_EQ(shutdown.calls, 1);
  EXPECT_EQ(shutdown.tasksAtPowerOff, 1);  // only the SDW task is left
  env.Locked([&] {
    EXPECT_TRUE(OnList(ProcessStepList, task));
    EXPECT_FALSE(OnList(ProcessStepList, other));
  });

  // Without the right to power off, the whole stop still runs, but the instruction ends with -105,
  // a log entry and no further call.
  shutdown.enabled = false;
  EXPECT_EQ(runAndComeBack(), -105);
  EXPECT_EQ(shutdown.calls, 1);
  EXPECT_NE(env.Log().find("Spegnimento"), std::string::npos);
  (void)env.Events();  // the log's Evento delivered (and freed)
}

// The stop as the exchange timer makes it: it joins a thread whose tick waits for
// ExecutiveLock (bounded here, so that a stop run under the lock fails instead of hanging).
// The instruction runs under the lock, from a program and as a command without a context.
TEST_F(ResetInstructionTest, SdwStopWaitsForATickThatNeedsTheExecutiveLock) {
  // A null program makes a command without a context, which cannot be parked and resumed at its
  // line.
  for (const char* program : {"ONE.PP", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(program != nullptr ? program : "no context");
    FakeShutdown shutdown;
    win32::SetShutdownService(&shutdown);
    std::atomic<bool> joinedInTime{false};
    std::promise<void> ticked;
    std::thread tick;
    MachineInstructionNeighbours().stopFieldbusAndTasks = [&](CommandRecord* /*keep*/) {
      std::future<void> done = ticked.get_future();
      // The thread can keep its promise only after it gets ExecutiveLock, so it succeeds in time
      // only if the instruction let the lock go during the stop.
      tick = std::thread([&ticked] {
        win32::Guard guard(ExecutiveLock());
        ticked.set_value();
      });
      joinedInTime = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      if (joinedInTime) tick.join();  // else it has the lock once the instruction is over
    };
    CommandRecord* task = NewTask("-SDW", program);
    EXPECT_EQ(Run(task), 0);
    // The stop uses this turn's locals by reference, so it has to be over before the turn ends.
    EXPECT_TRUE(Eventually([] { return PendingNodeRequests() == 0; }));
    // A tick that missed its time is joined here, because destroying a thread that is still
    // joinable ends the process.
    if (tick.joinable()) tick.join();
    EXPECT_TRUE(joinedInTime) << "the stop held ExecutiveLock while it waited";
    // Only the task with a context comes back for a second run; without one, the single run above
    // has already led to the power-off.
    if (program != nullptr) EXPECT_EQ(Run(task), 0);  // back: the power-off
    EXPECT_EQ(shutdown.calls, 1);
    // The fake lives for one turn of the loop, so the pointer to it is withdrawn before it goes.
    win32::SetShutdownService(nullptr);
  }
}

}  // namespace
