/*
 * Checks how tasks are found and killed by program name across the executive's command lists. The
 * fixture puts real command records on the real lists and gives them contexts from a fake
 * language, which logs its calls and counts live contexts and compiled programs. Searches and
 * kills take the first match in a fixed list order, so a test repeats the call and notes where
 * each task came from. Ended tasks are recognised by their record being back on the pool's free
 * list. Further tests cover the PLC kill, which ends all matching tasks at once, and the channel
 * kills, which also touch the motion commands of the channel's heads.
 */
#include "server/executive/task_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/fake_language.h"

using namespace server_testing;

namespace {

constexpr const char* kProgram = "C:\\PP\\CICLO.PP";
constexpr const char* kOther = "C:\\PP\\ALTRO.PP";

// A name buffer the operations may upper-case.
struct Name {
  // Text longer than 399 characters is cut. The 300 characters used below fit, so it is the
  // operations that refuse that name, not this buffer.
  explicit Name(const std::string& text) {
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
  }
  char buffer[400];
  // Lets a temporary Name be passed straight to an operation; it lives until the end of the full
  // expression, so the buffer is valid for the whole call.
  operator char*() { return buffer; }
};

struct NamedList {
  const char* name;
  // The address of the global list pointer, not the list: the table is built once per process and
  // must follow the pointers to the lists in use at each lookup.
  CommandList** list;
};

// Every list a task or a channel can wait on, by the name the orders below use.
const std::vector<NamedList>& AllLists() {
  static const std::vector<NamedList> lists = {
      {"motion-wait", &MotionWaitList},
      {"service-wait", &ServiceWaitList},
      {"event-wait", &EventWaitList},
      {"program-control-a", &ProgramControlListA},
      {"program-control-b", &ProgramControlListB},
      {"timed-wait", &TimedWaitList},
      {"service-request-wait", &ServiceRequestWaitList},
      {"etel", &EtelWaitList},
      {"twincat", &TwinCatWaitList},
      {"canopen", &CanOpenWaitList},
      {"pellor", &PellorWaitList},
      {"controller", &ControllerWaitList},
      {"io-wait", &IoWaitList},
      {"io-wait-2", &IoWaitList2},
      {"win-wait", &WinWaitList},
      {"process-step", &ProcessStepList},
      {"transmit", &TransmitList},
      {"sound", &SoundList},
      {"held-command", &HeldCommandList},
      {"plc-interrupt", &PlcInterruptTaskList},
      {"plc-cycle", &PlcCycleList},
      {"plc-signal", &PlcSignalList},
      {"cnc-channel", &CncChannelList},
      {"cnc-child-wait", &CncChildWaitList},
      {"look-ahead", &LookAheadList},
      {"element-wait", &ElementWaitList},
      {"lathe-channel", &LatheChannelList},
      {"lathe-child-wait", &LatheChildWaitList},
      {"drill-channel", &DrillChannelList},
      {"drill-child-wait", &DrillChildWaitList},
      {"parked-handle", &ParkedHandleList},
  };
  return lists;
}

std::string NameOfList(const CommandList* list) {
  for (const NamedList& l : AllLists()) {
    if (*l.list == list) return l.name;
  }
  // The result for a list outside the table, such as the free list of an ended command, so a stray
  // match shows up in a failed comparison.
  return "?";
}

class TaskRegistryTest : public ::testing::Test {
 protected:
  TaskRegistryTest() {
    InitHandlePools();
    language_.AddProgram(kProgram, {{"", 1, "NOP"}, Section("SUB"), {"", 1, "RET"}});
    language_.AddProgram(kOther, {{"", 1, "NOP"}});
    language_.AddPlcProgram(kProgram);
    language_.AddPlcProgram(kOther);
  }
  ~TaskRegistryTest() override {
    // The teardown is called here because the members' own destructors run after this body, too
    // late for the check. It must come first: the tasks still on the lists hold contexts, and the
    // count reaches 0 only when they are released.
    pools_.Teardown();
    EXPECT_EQ(language_.LiveContextCount(), 0);
    FreeHandlePools();
  }

  // Puts an automation task with an open context on the given list. Tasks of the same program
  // share one compiled program, which goes when the last of them lets go of it.
  CommandRecord* AddTask(CommandList* list, const char* program, int16_t resident = 0) {
    CommandRecord* c = CommandPool.NewCommand(list);
    c->ownerKind = kOwnerGpTask;
    c->resident = resident;
    c->programContext = language_.OpenGpProgram(program, program);
    EXPECT_NE(c->programContext, nullptr);
    return c;
  }

  // The same for a PLC program, whose context comes from the PLC loader; the owner kind is left as
  // the pool gives it.
  CommandRecord* AddPlcTask(CommandList* list, const char* program) {
    CommandRecord* c = CommandPool.NewCommand(list);
    c->programContext = language_.LoadPlcProgram(program);
    EXPECT_NE(c->programContext, nullptr);
    return c;
  }

  // One task of the program on every list, each in the lists' table order.
  std::vector<CommandRecord*> FillEveryList(const char* program) {
    std::vector<CommandRecord*> tasks;
    for (const NamedList& l : AllLists()) tasks.push_back(AddTask(*l.list, program));
    return tasks;
  }

  static bool OnFreeList(const CommandRecord* c) { return c->owner == CommandPool.FreeList(); }

  // The lists the tasks killed one after the other came from, until a kill finds none.
  template <class Kill>
  std::vector<std::string> KillSequence(std::vector<CommandRecord*> tasks, Kill&& kill) {
    std::vector<std::string> order;
    std::vector<std::string> where;
    // The list names are taken before the first kill, since a killed record is owned by the free
    // list and no longer tells where it was.
    for (CommandRecord* t : tasks) where.push_back(NameOfList(t->owner));
    // One round more than there are tasks leaves room for the final call that finds nothing, and
    // the bound ends the loop if a kill reports success without ending a task.
    for (size_t round = 0; round <= tasks.size(); ++round) {
      if (kill() == 0) break;
      for (size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i] != nullptr && OnFreeList(tasks[i])) {
          order.push_back(where[i]);
          // Cleared so that a task already counted is not added again in later rounds.
          tasks[i] = nullptr;
        }
      }
    }
    return order;
  }

  // Declared before the pools, so it is built first and destroyed last, and the pools can still
  // release contexts through it.
  FakeLanguage language_;
  ExecutivePoolsEnvironment pools_;
};

// The order a search visits the lists in. It has the sound list but not program-control-a, while
// the kill order below has program-control-a but not the sound list.
const std::vector<std::string> kExpectedFindOrder = {"motion-wait",  "service-wait",
                                                     "event-wait",   "program-control-b",
                                                     "timed-wait",   "service-request-wait",
                                                     "etel",         "twincat",
                                                     "canopen",      "pellor",
                                                     "controller",   "io-wait",
                                                     "io-wait-2",    "win-wait",
                                                     "process-step", "transmit",
                                                     "sound",        "held-command"};
// Unlike the search, a kill leaves event-wait and program-control-b until after process-step, so
// with several tasks of a program the one found need not be the one killed.
const std::vector<std::string> kExpectedKillOrder = {
    "motion-wait", "service-wait",      "program-control-a",
    "transmit",    "timed-wait",        "service-request-wait",
    "etel",        "twincat",           "canopen",
    "pellor",      "controller",        "io-wait",
    "io-wait-2",   "win-wait",          "process-step",
    "event-wait",  "program-control-b", "held-command"};
// Used for membership only, so the order here has no meaning. Event-wait, program-control-b,
// transmit and sound are missing and the three PLC lists are in.
const std::vector<std::string> kExpectedAllLocksLists = {
    "motion-wait",          "service-wait", "held-command", "program-control-a", "timed-wait",
    "service-request-wait", "etel",         "twincat",      "canopen",           "pellor",
    "controller",           "io-wait",      "io-wait-2",    "win-wait",          "process-step",
    "plc-interrupt",        "plc-cycle",    "plc-signal"};

TEST_F(TaskRegistryTest, FindVisitsItsListsInOrder) {
  std::vector<CommandRecord*> tasks = FillEveryList(kProgram);
  std::vector<std::string> order;
  for (size_t round = 0; round <= tasks.size(); ++round) {
    Name name(kProgram);
    CommandRecord* found = FindTaskByProgram(name, nullptr);
    if (found == nullptr) break;
    EXPECT_EQ(IsProgramRunning(Name(kProgram)), 1);
    order.push_back(NameOfList(found->owner));
    // Ending the found task lets the next search get as far as the next list; its list name has to
    // be noted before this.
    FinishCommand(found);
  }
  EXPECT_EQ(order, kExpectedFindOrder);
  // Tasks of the program are still on the channel, PLC and other lists that this search leaves
  // out, and they do not count as running.
  EXPECT_EQ(IsProgramRunning(Name(kProgram)), 0);
}

TEST_F(TaskRegistryTest, KillsVisitTheirListsInOrder) {
  {
    std::vector<CommandRecord*> tasks = FillEveryList(kProgram);
    EXPECT_EQ(KillSequence(tasks, [] { return KillTaskByProgram(Name(kProgram)); }),
              kExpectedKillOrder);
  }
  {
    // Uses the other program because the first block leaves tasks of kProgram on the lists its
    // kill does not visit.
    std::vector<CommandRecord*> tasks = FillEveryList(kOther);
    std::vector<std::string> expected = kExpectedKillOrder;
    // GetTaskStateByProgram kills the task it finds as well, in the same order but without the
    // transmit list.
    expected.erase(std::find(expected.begin(), expected.end(), "transmit"));
    int16_t word = -1;
    EXPECT_EQ(KillSequence(tasks, [&word] { return GetTaskStateByProgram(Name(kOther), &word); }),
              expected);
    EXPECT_EQ(word, 0);  // the last call killed nothing
  }
}

TEST_F(TaskRegistryTest, RunningUnderAllLocksSearchesItsOwnLists) {
  for (const NamedList& l : AllLists()) {
    CommandRecord* task = AddTask(*l.list, kProgram);
    const bool expected = std::find(kExpectedAllLocksLists.begin(), kExpectedAllLocksLists.end(),
                                    l.name) != kExpectedAllLocksLists.end();
    EXPECT_EQ(IsProgramRunningAllLocks(Name(kProgram)), expected ? 1 : 0) << l.name;
    // Ended before the next list is tried, so each result depends on one task alone.
    FinishCommand(task);
  }
}

TEST_F(TaskRegistryTest, ALaterContextOfTheChainCountsAndItsTaskIsKilled) {
  CommandRecord* bystander = AddTask(MotionWaitList, kOther);
  // A task of ALTRO that called into CICLO: the active context is the callee's.
  CommandRecord* task = CommandPool.NewCommand(ProcessStepList);
  task->ownerKind = kOwnerGpTask;
  ExecutionContext* caller = language_.OpenGpProgram(kProgram, kProgram);
  ExecutionContext* callee = language_.OpenGpProgram(kOther, kOther);
  std::snprintf(caller->taskName, sizeof caller->taskName, "SUB");
  callee->caller = caller;
  callee->next = caller;
  // The active context runs ALTRO and its caller, standing in SUB, runs CICLO, so a search for
  // CICLO succeeds only if it follows the chain past the first context.
  task->programContext = callee;

  EXPECT_EQ(TaskRunsProgram(task, Name(kProgram)), 1);
  EXPECT_EQ(TaskRunsProgramInPath(task, Name(kProgram), "SUB"), 1);
  // An empty task name is compared as it is and does not match SUB. ALTRO with SUB fails too,
  // because program and task name must match in the same context.
  EXPECT_EQ(TaskRunsProgramInPath(task, Name(kProgram), ""), 0);
  EXPECT_EQ(TaskRunsProgramInPath(task, Name(kOther), "SUB"), 0);
  EXPECT_EQ(FindTaskByProgram(Name(kProgram), "SUB"), task);
  EXPECT_EQ(FindTaskByProgram(Name(kProgram), "MAIN"), nullptr);

  EXPECT_EQ(KillTaskByProgram(Name(kProgram)), 1);
  EXPECT_TRUE(OnFreeList(task));
  EXPECT_EQ(bystander->owner, MotionWaitList);
  // The kill released both contexts of the chain, caller and callee.
  EXPECT_EQ(language_.LiveContextCount(), 1);  // the bystander's
}

TEST_F(TaskRegistryTest, NamesAreUpperCasedInPlaceAndEmptyOrLongNamesFindNothing) {
  CommandRecord* task = AddTask(ProcessStepList, kProgram);
  Name lower("c:\\pp\\ciclo.pp");
  EXPECT_EQ(IsProgramRunning(lower), 1);
  EXPECT_STREQ(lower.buffer, kProgram);

  Name lowerTask("c:\\pp\\ciclo.pp");
  EXPECT_EQ(FindTaskByProgram(lowerTask, nullptr), task);
  EXPECT_STREQ(lowerTask.buffer, kProgram);

  // A program whose name was cleared must not answer to an empty name.
  task->programContext->program->name[0] = '\0';
  // Drops the calls logged so far, so the check for an empty log covers just the refused kills and
  // the search here.
  language_.calls.clear();
  EXPECT_EQ(IsProgramRunning(Name("")), 0);
  EXPECT_EQ(KillTaskByProgram(Name("")), 0);
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_EQ(KillTaskByProgram(Name(std::string(300, 'A'))), 0);
  EXPECT_TRUE(language_.calls.empty()) << "an unusable name unloaded something";
  // The program gets its name back before the fixture's teardown releases the task.
  std::snprintf(task->programContext->program->name, sizeof task->programContext->program->name,
                "%s", kProgram);
}

TEST_F(TaskRegistryTest, AResidentTaskInWinWaitGivesItsResidentFlag) {
  AddTask(ProgramControlListB, kOther);
  CommandRecord* task = AddTask(WinWaitList, kProgram, 1);
  // Starts at -1, so both the 1 of the kill and the 0 of the failed call must have been written by
  // the operation.
  int16_t word = -1;
  EXPECT_EQ(GetTaskStateByProgram(Name("c:\\pp\\CICLO.pp"), &word), 1);
  EXPECT_EQ(word, 1);
  EXPECT_TRUE(OnFreeList(task));
  EXPECT_EQ(GetTaskStateByProgram(Name(kProgram), &word), 0);
  EXPECT_EQ(word, 0);
}

TEST_F(TaskRegistryTest, OfTwoTasksTheFirstIsKilledAndTheProgramGoesWithTheSecond) {
  // Timed-wait comes before process-step in the kill order, which decides that this task is the
  // one killed.
  CommandRecord* first = AddTask(TimedWaitList, kProgram);
  CommandRecord* second = AddTask(ProcessStepList, kProgram);
  ASSERT_EQ(first->programContext->program, second->programContext->program);
  ASSERT_EQ(language_.CompiledCount(kProgram), 1);

  EXPECT_EQ(KillTaskByProgram(Name(kProgram)), 1);
  EXPECT_TRUE(OnFreeList(first));
  ASSERT_EQ(second->owner, ProcessStepList);
  // The second still runs on lines that exist.
  ASSERT_EQ(language_.CompiledCount(kProgram), 1);
  int16_t error = -1;
  ASSERT_NE(language_.FetchGpInstruction(second->programContext, &error), nullptr);
  EXPECT_EQ(IsProgramRunning(Name(kProgram)), 1);

  // Its end is the program's last hold.
  FinishCommand(second);
  EXPECT_EQ(language_.CompiledCount(kProgram), 0);
}

TEST_F(TaskRegistryTest, KillOnTheTransmitListReleasesTheChannelFirst) {
  CommandRecord* task = AddTask(TransmitList, kProgram);
  EXPECT_EQ(KillTaskByProgram(Name(kProgram)), 1);
  EXPECT_TRUE(OnFreeList(task));
  // An assertion rather than an expectation, because front and back on an empty log would be
  // undefined.
  ASSERT_FALSE(language_.calls.empty());
  // The channel is released while the task still exists, and the unload by name closes the
  // sequence.
  EXPECT_EQ(language_.calls.front(), "ReleaseTaskChannel");
  EXPECT_EQ(language_.calls.back(), std::string("UnloadGpProgramByName ") + kProgram);
}

TEST_F(TaskRegistryTest, ReleaseTaskProgramsOnlyForAutomationTasks) {
  CommandRecord* head = AddTask(CncChannelList, kProgram);
  head->ownerKind = kOwnerCncHead;
  // The owner kind is a channel head, so the call leaves its program in place; that hold is also
  // what keeps kProgram compiled at the end.
  ReleaseTaskPrograms(head);
  EXPECT_NE(head->programContext->program, nullptr);

  CommandRecord* task = AddTask(ProcessStepList, kProgram);
  ExecutionContext* called = language_.OpenGpProgram(kOther, kOther);
  called->caller = task->programContext;
  called->next = task->programContext;
  task->programContext = called;
  // Walks the whole chain: both the called context and the one it came from lose their program.
  ReleaseTaskPrograms(task);
  EXPECT_EQ(called->program, nullptr);
  EXPECT_EQ(called->next->program, nullptr);
  EXPECT_EQ(language_.CompiledCount(kOther), 0);    // held by nobody else
  EXPECT_EQ(language_.CompiledCount(kProgram), 1);  // the head still holds it
}

// ---- the PLC kill ----

class PlcKillTest : public TaskRegistryTest {
 protected:
  // The worker entries outlive the fixture, so the locks made here are dropped again in the
  // destructor.
  PlcKillTest() {
    Worker(WorkerId::PlcSignal).lock =
        std::make_unique<win32::CriticalSection>("PlcSignalLock", win32::LockRank::PlcSignal);
    Worker(WorkerId::PlcCycle).lock =
        std::make_unique<win32::CriticalSection>("PlcCycleLock", win32::LockRank::PlcCycle);
    Worker(WorkerId::PlcInterrupt).lock =
        std::make_unique<win32::CriticalSection>("PlcInterruptLock", win32::LockRank::PlcInterrupt);
  }
  ~PlcKillTest() override {
    Worker(WorkerId::PlcSignal).lock.reset();
    Worker(WorkerId::PlcCycle).lock.reset();
    Worker(WorkerId::PlcInterrupt).lock.reset();
  }

  static int PlcProgramsStored() {
    int n = 0;
    while (PlcProgramPool.GetProgramAt(PlcProgramList, n + 1) != nullptr) ++n;
    return n;
  }
};

TEST_F(PlcKillTest, DisarmsEverySlotEvenWithoutATask) {
  for (int slot : {0, 17, 63}) language_.ArmPlcInterrupt(slot);
  AddPlcTask(PlcSignalList, kOther);
  // Returns 0 since no task runs the program, yet the interrupt slots are disarmed first and
  // regardless of that.
  EXPECT_EQ(KillQueuedTaskByProgram(Name(kProgram)), 0);
  for (int slot = 0; slot < kPlcInterruptSlots; ++slot) {
    EXPECT_FALSE(language_.PlcInterruptArmed(slot)) << slot;
  }
  const auto detaches =
      std::count_if(language_.calls.begin(), language_.calls.end(),
                    [](const std::string& c) { return c.rfind("DetachPlcInterrupt", 0) == 0; });
  // Each slot is detached, armed or not, so the count is the number of slots and not the three
  // armed ones.
  EXPECT_EQ(detaches, kPlcInterruptSlots);
  EXPECT_EQ(PlcSignalList->list.count, 1);
}

TEST_F(PlcKillTest, EndsTheProgramsTasksAndFreesTheProgram) {
  CommandRecord* interruptA = AddPlcTask(PlcInterruptTaskList, kProgram);
  CommandRecord* otherInterrupt = AddPlcTask(PlcInterruptTaskList, kOther);
  CommandRecord* interruptB = AddPlcTask(PlcInterruptTaskList, kProgram);
  CommandRecord* routine = AddPlcTask(PlcCycleList, kProgram);
  CommandRecord* scan = AddPlcTask(PlcSignalList, kProgram);
  CommandRecord* waiting = AddPlcTask(PlcSignalList, kOther);
  interruptA->handle = AllocHandle(HandleKind::PlcStatementList);
  ASSERT_EQ(PlcProgramsStored(), 2);

  // Unlike KillTaskByProgram, one call ends all four tasks of the program on the three PLC lists;
  // the result is 1 and not their number. The two tasks of the other program stay in place.
  EXPECT_EQ(KillQueuedTaskByProgram(Name("c:\\pp\\ciclo.pp")), 1);
  for (CommandRecord* c : {interruptA, interruptB, routine, scan}) EXPECT_TRUE(OnFreeList(c));
  EXPECT_EQ(otherInterrupt->owner, PlcInterruptTaskList);
  EXPECT_EQ(waiting->owner, PlcSignalList);
  EXPECT_EQ(PlcProgramsStored(), 1) << "the killed program stays in the store";
  EXPECT_EQ(language_.LiveContextCount(), 2);
  // The handle went back to its pool.
  EXPECT_EQ(AllocHandle(HandleKind::PlcStatementList), 6000);
}

// ---- channel kills ----

TEST_F(TaskRegistryTest, AChannelKillMovesItsParentedMotionSubCommandsBack) {
  CommandRecord* channel = AddTask(CncChannelList, kProgram);
  channel->ownerKind = kOwnerCncHead;
  CommandRecord* otherChannel = AddTask(CncChannelList, kOther);
  ChannelHeadRecord head{};
  head.channelCommand = channel;
  // Each head has a bit of its own and points to its channel's command, so the kill can tell which
  // motion commands belong to the killed channel.
  head.doneBit = 1u;
  ChannelHeadRecord otherHead{};
  otherHead.channelCommand = otherChannel;
  otherHead.doneBit = 2u;

  CommandRecord* waiting = CommandPool.NewCommand(MotionWaitList);
  waiting->cncHeadLink = &head;
  waiting->commandCode = 4;
  // The return list decides where the sub-command goes: this one moves back to it, while the next
  // one has none and stays on motion-wait. Both have their code cleared.
  waiting->returnList = CncChildWaitList;
  waiting->requestArgument = ArgumentPool.NewArgument(ArgumentList);
  waiting->resultArgument = ArgumentPool.NewArgument(ArgumentList);
  CommandRecord* stays = CommandPool.NewCommand(MotionWaitList);
  stays->cncHeadLink = &head;
  stays->commandCode = 4;
  CommandRecord* foreign = CommandPool.NewCommand(MotionWaitList);
  // Linked to the head of the other channel, so the kill must leave its code alone.
  foreign->cncHeadLink = &otherHead;
  foreign->commandCode = 4;
  head.headCommand = waiting;

  EXPECT_EQ(KillCncChannelByProgram(Name(kProgram)), 1);
  EXPECT_EQ(waiting->owner, CncChildWaitList);
  EXPECT_EQ(waiting->commandCode, 0);
  EXPECT_EQ(waiting->returnList, nullptr);
  EXPECT_EQ(waiting->requestArgument, nullptr);
  EXPECT_EQ(waiting->resultArgument, nullptr);
  // Both arguments went back to the pool, not merely off the command.
  EXPECT_EQ(ArgumentList->list.count, 0);
  EXPECT_EQ(stays->owner, MotionWaitList);
  EXPECT_EQ(stays->commandCode, 0);
  EXPECT_EQ(foreign->commandCode, 4);

  // The lathe and drilling kills look at their own heads only.
  EXPECT_EQ(KillLatheChannelByProgram(Name(kProgram)), 0);
  EXPECT_EQ(KillDrillChannelByProgram(Name(kProgram)), 0);
  EXPECT_EQ(KillCncChannelByProgram(Name("C:\\PP\\NESSUNO.PP")), 0);
}

// A channel parked until its head's path end comes in: the kill leaves that request to be
// polled, so the head completes once the core ends it and the channel comes back to end.
TEST_F(TaskRegistryTest, AChannelKillKeepsTheRequestItsParkedChannelAwaits) {
  CommandRecord* channel = AddTask(CncChildWaitList, kProgram);
  channel->ownerKind = kOwnerCncHead;
  channel->returnList = CncChannelList;
  IsoChannelRecord record{};
  channel->cncChannel = &record;
  ChannelHeadRecord head{};
  head.channelCommand = channel;
  head.doneBit = 1u;
  record.headList = &head;
  // The channel waits for the bits in allChildrenBits. Here that is bit 1 with doneChildrenBits at
  // 0, so the channel stays parked until the head completes.
  record.allChildrenBits = head.doneBit;

  CommandRecord* process = CommandPool.NewCommand(MotionWaitList);
  process->ownerKind = kOwnerCncHead;
  process->cncHeadLink = &head;
  process->commandCode = static_cast<int32_t>(MotionCode::Hlc);
  process->returnList = CncHeadProcessList;
  ArgumentRecord* request = ArgumentPool.NewArgument(ArgumentList);
  process->requestArgument = request;
  head.headCommand = process;

  // The result is 1 although the channel command is still on its wait list: it is found and told
  // to end, but it ends later, once its head is done.
  EXPECT_EQ(KillCncChannelByProgram(Name(kProgram)), 1);
  EXPECT_EQ(process->owner, MotionWaitList);
  EXPECT_EQ(process->commandCode, static_cast<int32_t>(MotionCode::Hlc));
  EXPECT_EQ(process->requestArgument, request);
  EXPECT_EQ(channel->owner, CncChildWaitList);

  // No device answers here, so the walk ends the request as the core's answer would.
  WalkMotionWaitList(MotionWalk::WithQueuedSends);
  EXPECT_EQ(process->owner, CncHeadProcessList);
  // The completed head sets its bit, 0 becomes 1 and equals allChildrenBits, which sends the
  // channel back to its return list.
  EXPECT_EQ(record.doneChildrenBits, head.doneBit);
  EXPECT_EQ(channel->owner, CncChannelList) << "the channel is back on its list to end";
  channel->cncChannel = nullptr;  // the test's record: no recycling frees it
}

TEST_F(TaskRegistryTest, AChannelSearchSkipsHeadChildrenOnTheServiceAndHeldLists) {
  ChannelHeadRecord head{};
  CommandRecord* child = AddTask(HeldCommandList, kProgram);
  // The link marks the command as a child of a lathe head, not a channel itself, so the search
  // passes it over although the program matches.
  child->latheHeadLink = &head;
  EXPECT_EQ(KillLatheChannelByProgram(Name(kProgram)), 0);
  AddTask(TimedWaitList, kProgram);  // a channel waiting on a shared list
  EXPECT_EQ(KillLatheChannelByProgram(Name(kProgram)), 1);
  AddTask(DrillChildWaitList, kOther);
  EXPECT_EQ(KillDrillChannelByProgram(Name(kOther)), 1);
  // The task of this program was ended by the drilling kill just before, so nothing is left to
  // find.
  EXPECT_EQ(KillCncChannelByProgram(Name(kOther)), 0);
}

}  // namespace
