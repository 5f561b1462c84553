// LCK, ULK, WKY, WND, NHL, YHL, CYC, PWO and EMC: where each task waits, what it posts and
// sends, and what releases it.
#include "server/language/lock_instructions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/keyboard_hook.h"
#include "platform/win32/lock.h"
#include "server/executive/com_object_state.h"
#include "server/executive/global_operations.h"
#include "server/executive/io_wait_threads.h"
#include "server/language/display_lines.h"
#include "server/language/machine_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/process/keyboard_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/server_globals.h"
#include "server/testing/recording_driver_link.h"

namespace {

// Runs one instruction at a time through ExecMachineInstruction and checks the list the task lands
// on, its command code, the events posted and the messages sent to the driver. Waiting tasks are
// released by a further instruction, by a direct call of the key hook, or by moving them by hand.
// RecordingDriverLink takes the driver's place: Answer scripts a reply and WithCode picks out what
// was sent. The hold flag, run state words and display lines are global, so Release clears them
// before and after each test.
class LockInstructionTest : public language_testing::TaskTest {
 protected:
  LockInstructionTest() { Release(); }
  ~LockInstructionTest() override {
    Release();
    // Back where the fixture ends its tasks.
    env.Locked([] {
      // The base destructor empties only the process-step, timed-wait and motion-wait lists, and
      // it runs after this one. Tasks on these four lists must therefore be moved first. Entry 1
      // is taken each time because a move removes it and brings the next one forward.
      for (CommandList* list : {WinWaitList, IoWaitList, TransmitList, HeldCommandList}) {
        while (CommandRecord* task = CommandPool.ListGetAt(list, 1)) {
          CommandPool.MoveCommand(list, ProcessStepList, task);
        }
      }
    });
  }
  static void Release() {
    HoldActive = 0;
    SystemRunStateWords.Reset();
    ClearDisplayLines();
  }
  CommandRecord* Run(const char* line, int16_t expected = 0) {
    CommandRecord* task = NewTask(line);
    EXPECT_EQ(Exec(task, ExecMachineInstruction), expected) << line;
    return task;
  }
  std::vector<server_testing::FiredEvent> Evento() {
    std::vector<server_testing::FiredEvent> out;
    for (const auto& event : env.Events()) {
      if (event.name == "Evento") out.push_back(event);
    }
    return out;
  }

  server_testing::RecordingDriverLink driver;
};

TEST_F(LockInstructionTest, LckPostsItsMessageOnlyWhenMoreThanOneArgumentIsGiven) {
  CommandRecord* plain = Run("-LCK/WAIT");
  EXPECT_EQ(plain->owner, WinWaitList);
  // Code 0 marks a plain lock. In the ULK test below, tasks with this code go back to
  // ProcessStepList, while one with code 5 goes to IoWaitList.
  EXPECT_EQ(plain->commandCode, 0);
  EXPECT_TRUE(Evento().empty());

  EXPECT_EQ(Run("-LCK/WAIT,3")->owner, WinWaitList);
  EXPECT_EQ(Run("-LCK/CAMERA,0")->owner, WinWaitList);
  const auto events = Evento();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, 1);
  EXPECT_EQ(events[0].text, "WAIT");
  EXPECT_DOUBLE_EQ(events[0].value, 3.0);
  // For CAMERA the event differs from WAIT in both kind and text: it carries CNC_POS instead of
  // the argument.
  EXPECT_EQ(events[1].kind, 3);
  EXPECT_EQ(events[1].text, "CNC_POS");
}

TEST_F(LockInstructionTest, MalformedLckArgumentsNeitherLockNorPost) {
  // In order: a third argument, a value that does not evaluate, a prefix that does not evaluate,
  // and a prefix of 300. Run expects 0 for each, so a bad LCK lets the task go on unlocked.
  for (const char* line :
       {"-LCK/WAIT,3,4", "-LCK/WAIT,(1+", "-LCK/(1+:WAIT,1", "-LCK/300:WAIT,1"}) {
    EXPECT_EQ(Run(line)->owner, ProcessStepList) << line;
  }
  EXPECT_TRUE(Evento().empty());
}

TEST_F(LockInstructionTest, UlkCompletesLockedTasksAndSendsAnAcknowledgeWaitBackWithANewWindow) {
  CommandRecord* first = Run("-LCK/A");
  CommandRecord* second = Run("-LCK/B");
  CommandRecord* waiting = NewTask("-NHL");
  // Builds by hand a task that waits for an acknowledgement. Ticks 1 and 2 form a window unlike
  // any that ULK would write, so the renewed one is easy to tell apart. The record goes in by
  // memcpy because the argument holds it as plain bytes.
  env.Locked([&] {
    ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
    IoWaitRecord wait{};
    wait.code = WaitCode("WIN ");
    wait.timeoutMs = 500;
    wait.startTick = 1;
    wait.endTick = 2;
    std::strcpy(wait.acknowledgeText, "Conferma");
    wait.eventValue = 7;
    std::memcpy(record->data, &wait, sizeof wait);
    waiting->requestArgument = record;
    waiting->commandCode = 5;
    waiting->returnList = ProcessStepList;
    CommandPool.MoveCommand(ProcessStepList, WinWaitList, waiting);
  });
  env.clock.Advance(250);
  const uint32_t now = env.clock.TickCount();
  Run("-ULK");
  EXPECT_EQ(first->owner, ProcessStepList);
  EXPECT_EQ(second->owner, ProcessStepList);
  EXPECT_EQ(waiting->owner, IoWaitList);
  EXPECT_EQ(WinWaitList->list.count, 0);
  IoWaitRecord after{};
  std::memcpy(&after, waiting->requestArgument->data, sizeof after);
  EXPECT_EQ(after.startTick, now);
  // The new window starts at the tick of the ULK and lasts the record's own timeoutMs, 500.
  EXPECT_EQ(after.endTick, now + 500);
  const auto events = Evento();
  // The two plain locks are released silently; the single event is the acknowledge text, posted
  // again.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Conferma");
}

TEST_F(LockInstructionTest, WkyWaitsForItsOwnScanCodeOnly) {
  CommandRecord* task = Run("-WKY/30");
  EXPECT_EQ(task->owner, TransmitList);
  EXPECT_EQ(task->commandCode, kKeyWaitCommandCode);
  win32::KeyboardEvent other;
  other.scanCode = 31;
  // A result of 0 passes the key on to others, and 1 further down swallows it. Only the awaited
  // scan code may be swallowed.
  EXPECT_EQ(KeyWaitHookProc(win32::kHcAction, 0, other), 0);  // not swallowed
  EXPECT_EQ(task->owner, TransmitList);
  win32::KeyboardEvent key;
  key.scanCode = 30;
  EXPECT_EQ(KeyWaitHookProc(win32::kHcAction, 0, key), 1);
  EXPECT_EQ(task->owner, ProcessStepList);
  Run("-WKY/1,2", -105);
  Run("-WKY/(1+", -105);
}

TEST_F(LockInstructionTest, WndParksTheRecordTheFaultWaitReads) {
  // The three variables receive results, 300 is the window in milliseconds and NOFAULT is the
  // label. Each variable is stored as a letter and a number, so G5 becomes 'G' and 5.
  CommandRecord* task = Run("-WND/G5,G6,L2,300,NOFAULT");
  ASSERT_EQ(task->owner, IoWaitList);
  EXPECT_EQ(task->commandCode, 5);
  IoWaitRecord wait{};
  std::memcpy(&wait, task->requestArgument->data, sizeof wait);
  EXPECT_EQ(wait.code, WaitCode("WND "));
  EXPECT_EQ(wait.resultKinds[0], 'G');
  EXPECT_EQ(wait.resultVariables[0], 5);
  EXPECT_EQ(wait.resultKinds[2], 'L');
  EXPECT_EQ(wait.resultVariables[2], 2);
  EXPECT_EQ(wait.endTick - wait.startTick, 300u);
  EXPECT_STREQ(wait.label, "NOFAULT");

  CommandRecord* masked = Run("-WND/0x30,G6,G7");
  std::memcpy(&wait, masked->requestArgument->data, sizeof wait);
  // A number in first place is a mask: it goes into lowLimit and leaves the first result kind 0.
  // Without a time argument no window is opened, so startTick stays 0.
  EXPECT_EQ(wait.lowLimit, 0x30);
  EXPECT_EQ(wait.resultKinds[0], 0);
  EXPECT_EQ(wait.startTick, 0u);
  // Malformed forms end with 0 and wait for nothing.
  for (const char* line : {"-WND/1,G6", "-WND/1,5,G7", "-WND/1,G6,G7,10,L,6", "-WND/(1+,G6,G7"}) {
    EXPECT_EQ(Run(line)->owner, ProcessStepList) << line;
  }
}

TEST_F(LockInstructionTest, YhlTakesTheHoldThatNhlLeftForLaterOrDropsIt) {
  EXPECT_EQ(Run("-NHL")->holdInhibit, 1);
  EXPECT_EQ(Run("-NHL/G1+1")->holdInhibit, 1);
  // A hold asked while the flag was set (HoldTaskCommand) left only its request.
  CommandRecord* task = NewTask("-YHL/0");
  task->holdInhibit = 1;
  task->holdRequest = 1;
  EXPECT_EQ(Exec(task, ExecMachineInstruction), 0);
  EXPECT_EQ(task->owner, HeldCommandList);
  // savedList keeps the list the task was taken from, which is where it belongs once the hold
  // ends.
  EXPECT_EQ(task->savedList, ProcessStepList);
  EXPECT_EQ(task->holdInhibit, 0);
  EXPECT_EQ(task->holdRequest, 0);

  // Argument 1 discards the pending request, so the task stays on its list with both flags
  // cleared.
  CommandRecord* dropped = NewTask("-YHL/1");
  dropped->holdInhibit = 1;
  dropped->holdRequest = 1;
  EXPECT_EQ(Exec(dropped, ExecMachineInstruction), 0);
  EXPECT_EQ(dropped->owner, ProcessStepList);
  EXPECT_EQ(dropped->holdRequest, 0);
  EXPECT_EQ(dropped->holdInhibit, 0);
  // Without a hold asked, YHL 0 only clears the flag.
  CommandRecord* free = NewTask("-YHL/0");
  free->holdInhibit = 1;
  EXPECT_EQ(Exec(free, ExecMachineInstruction), 0);
  EXPECT_EQ(free->owner, ProcessStepList);
  Run("-NHL/1,2", -105);
  Run("-YHL/0,1", -105);
}

TEST_F(LockInstructionTest, CycWhileNotHeldDoesNothingAndOtherwiseStartsTheCycle) {
  Run("-CYC/3,Via");
  EXPECT_EQ(DisplayLines().changedMask, 0u);
  EXPECT_TRUE(driver.WithCode(-5).empty());

  HoldActive = 1;
  SystemRunStateWords.holdCommand = 1;
  // The reply has to be scripted before the run, because CYC sends its message while Exec is still
  // inside the instruction.
  driver.Answer(-5, {{0, 1}});
  CommandRecord* task = Run("-CYC/3,Via");
  EXPECT_EQ(HoldActive.load(), 0);
  EXPECT_EQ(SystemRunStateWords.holdCommand.load(), 0);
  EXPECT_STREQ(DisplayLines().lines[3], "Via");
  ASSERT_EQ(driver.WithCode(-5).size(), 1u);
  EXPECT_EQ(driver.WithCode(-5)[0].Id(), -131);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->commandCode, 91);
  env.Locked([&] { CommandPool.MoveCommand(MotionWaitList, ProcessStepList, task); });
}

TEST_F(LockInstructionTest, PwoWaitsForTheServoOnAndEmcSendsTheEmergency) {
  driver.Answer(-2, {{0, 1}});
  CommandRecord* task = Run("-PWO/-1,Potenza");
  ASSERT_EQ(driver.WithCode(-2).size(), 1u);
  double value = 0.0;
  // The value starts at byte 12, which is not aligned for a double, so it is copied out. The line
  // gives no value, so 10 is what PWO sends by default.
  std::memcpy(&value, driver.WithCode(-2)[0].bytes.data() + 12, sizeof value);
  EXPECT_DOUBLE_EQ(value, 10.0);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->commandCode, 94);
  env.Locked([&] { CommandPool.MoveCommand(MotionWaitList, ProcessStepList, task); });

  // Both flags are set beforehand so that EMC's clearing of them can be seen.
  MachineRunning = 1;
  StopInProgress = 1;
  CommandRecord* stop = Run("-EMC/-1,Stop");
  EXPECT_EQ(stop->owner, ProcessStepList);
  EXPECT_EQ(driver.WithCode(-3).size(), 1u);
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(StopInProgress.load(), 0);
  // A line that does not exist: the instruction ends there with 0, nothing sent.
  MachineRunning = 1;
  Run("-EMC/99,Stop");
  // Still the one message from the earlier EMC; the refused line added none. MachineRunning keeps
  // its 1 for the same reason.
  EXPECT_EQ(driver.WithCode(-3).size(), 1u);
  EXPECT_EQ(MachineRunning, 1);
  Run("-PWO/17,Via");
  EXPECT_EQ(driver.WithCode(-2).size(), 1u);
  Run("-EMC/1,Stop,(1+", -105);  // a value that does not evaluate
}

TEST_F(LockInstructionTest, CycOnALineThatDoesNotExistKeepsTheHoldAndStartsNothing) {
  // The hold is set so that CYC gets past its not-held exit, and only the line number 20 can stop
  // it.
  HoldActive = 1;
  Run("-CYC/20,Via");
  EXPECT_EQ(HoldActive.load(), 1);
  EXPECT_TRUE(driver.WithCode(-5).empty());
  EXPECT_EQ(DisplayLines().changedMask, 0u);
}

}  // namespace
