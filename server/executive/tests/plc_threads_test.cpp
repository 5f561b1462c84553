// The PLC threads on the language fake and the manual clock: the scan and its special
// memory, the machine enable, the abort of a failing program, the inputs without a program,
// the sampler, the interrupt routines and their re-arm, and the interrupt counters.
#include "server/executive/plc_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/event_handles.h"
#include "platform/win32/lock.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/config/global_variables.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/plc_command_destroy.h"
#include "server/executive/task_registry.h"
#include "server/executive/variable_recorder.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/eventually.h"
#include "server/testing/scripted_global_driver.h"

using namespace server_testing;

namespace {

// Drives the PLC worker threads as real threads: a test registers a program, queues tasks on the
// PLC lists, starts a worker, raises its event and waits on a counter before it checks results.
// The lists, worker records, settings and machine words are process-wide, so the fixture sets them
// up before each test and clears them after it. Threads must be stopped before the records and
// locks they use go away. A second fixture adds a fake device for the tests that count interrupts
// into the global variables.
constexpr const char* kMain = "C:\\PLC\\MAIN.PLC";
constexpr const char* kSecond = "C:\\PLC\\SECOND.PLC";
constexpr WorkerId kPlcWorkers[] = {WorkerId::PlcSignal, WorkerId::PlcCycle,
                                    WorkerId::PlcInterrupt};

// The event is opened, not created, so a thread or the test must have made it first.
void SetNamedEvent(const char* name) {
  const win32::HANDLE event = win32::OpenEvent(win32::EVENT_MODIFY_STATE, name);
  ASSERT_NE(event, 0u) << name;
  ASSERT_TRUE(win32::SetEvent(event));
  win32::CloseHandle(event);
}

// Takes the executive lock because a running PLC thread may be moving records on or off the list.
int32_t CountOf(CommandList* list) {
  win32::Guard guard(ExecutiveLock());
  return list->list.count;
}

// The default action returns 0, which lets the scan go on; a test passes another result, such as
// 7, to make the line fail.
FakeLine Line(const std::string& text, FakeAction action = Result(0), int32_t sourceLine = 0) {
  FakeLine line;
  line.text = text;
  line.action = std::move(action);
  line.sourceLine = sourceLine;
  return line;
}

// The label is a line of its own and takes a program counter position: in MEND, INT0, BAD the
// label is 1 and BAD is 2.
FakeLine Label(const std::string& label) {
  FakeLine line;
  line.label = label;
  line.text = label + ":";
  return line;
}

// The destructor body joins the threads before any member goes, because a std::thread destroyed
// while joinable ends the process.
class PlcThreadsTest : public ::testing::Test {
 protected:
  PlcThreadsTest() {
    ResetMachineStateWords();
    MachineRunning = 0;
    MachineRunningChanged = 0;
    savedLink_ = DeviceLinkSettings();
    savedLoader_ = FieldbusLoaderSettings();
    for (WorkerId id : kPlcWorkers) {
      WorkerControl& w = Worker(id);
      w.lock = std::make_unique<win32::CriticalSection>(WorkerName(id), LockRankOf(id));
      w.runFlag = 1;
      w.state = 0;
      w.passes = 0;
    }
    // The cycle worker waits on the event in its control record, the other two on named events.
    // Reset drops a set that an earlier test may have left.
    Worker(WorkerId::PlcCycle).event = &WorkerEvent(WorkerId::PlcCycle);
    WorkerEvent(WorkerId::PlcCycle).Reset();
  }

  // Order matters: the threads end first, then the tasks go while env_ still exists, then the
  // locks. With the threads joined, the lists can be walked without the executive lock.
  ~PlcThreadsTest() override {
    for (WorkerId id : kPlcWorkers) Stop(id);
    // Takes the first record until none is left, which ends only because DestroyPlcCommand takes
    // the record off its list.
    for (CommandList* list : {PlcSignalList, PlcCycleList, PlcInterruptTaskList}) {
      while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) DestroyPlcCommand(c);
    }
    for (WorkerId id : kPlcWorkers) {
      Worker(id).lock.reset();
      Worker(id).runFlag = 0;
      Worker(id).state = 0;
    }
    Worker(WorkerId::PlcCycle).event = nullptr;
    DeviceLinkSettings() = savedLink_;
    FieldbusLoaderSettings() = savedLoader_;
    MachineRunning = 0;
    MachineRunningChanged = 0;
    ResetMachineStateWords();
  }

  static win32::LockRank LockRankOf(WorkerId id) {
    if (id == WorkerId::PlcSignal) return win32::LockRank::PlcSignal;
    if (id == WorkerId::PlcCycle) return win32::LockRank::PlcCycle;
    return win32::LockRank::PlcInterrupt;
  }

  // Returns once the signal or interrupt thread's named event exists, because SetNamedEvent fails
  // before that. The cycle thread needs no such wait, as the constructor has set up its event.
  void Start(WorkerId id) {
    std::thread& t = threads_[Index(id)];
    WorkerControl& control = Worker(id);
    if (id == WorkerId::PlcSignal) {
      t = std::thread([&control] { (void)PlcSignalThread(control); });
      ASSERT_TRUE(Eventually([] { return win32::FindNamedEvent(kPlcSignalEventName) != nullptr; }));
    } else if (id == WorkerId::PlcInterrupt) {
      t = std::thread([&control] { (void)PlcInterruptThread(control); });
      ASSERT_TRUE(
          Eventually([] { return win32::FindNamedEvent(kPlcInterruptEventName) != nullptr; }));
    } else {
      t = std::thread([&control] { (void)PlcCycleThread(control); });
    }
  }

  // Does nothing for a thread not started or already joined, so a test may stop a worker early and
  // the destructor can call this again.
  void Stop(WorkerId id) {
    std::thread& t = threads_[Index(id)];
    if (!t.joinable()) return;
    RequestPlcThreadStop(id, Worker(id));
    t.join();
  }

  // The three PLC ids must stay consecutive and start at PlcSignal, or the result falls outside
  // the three slots of threads_.
  static size_t Index(WorkerId id) {
    return static_cast<size_t>(static_cast<int>(id) - static_cast<int>(WorkerId::PlcSignal));
  }

  // The lock covers both steps, so a running thread cannot find the record on the list before it
  // has its context.
  CommandRecord* QueueTask(CommandList* list, const char* program) {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* c = CommandPool.NewCommand(list);
    c->programContext = env_.language.LoadPlcProgram(program);
    return c;
  }

  // One PLC signal and the end of the scan it runs (outputs are written once per scan).
  void Scan() {
    // Read before the signal: a quick scan could otherwise raise the count first, and the wait
    // would look for a write that does not come.
    const int before = env_.language.plcOutputWrites.load();
    SetNamedEvent(kPlcSignalEventName);
    ASSERT_TRUE(Eventually([&] { return env_.language.plcOutputWrites.load() > before; }));
  }

  // A line that notes SMERKER byte 0 as the scan sees it.
  FakeLine NoteSpecialMemory() {
    // The handler runs on the PLC thread while the test may read seen_, hence the mutex. It
    // returns 0 so that the scan goes on.
    return Line("LD SM0", Handler([this](CommandRecord&) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  seen_.push_back(env_.language.SpecialMerkerByte(0));
                  return int16_t{0};
                }));
  }
  std::vector<uint8_t> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  AutomationTaskEnvironment env_;
  ScriptedGlobalDriver driver_;
  std::array<std::thread, 3> threads_;
  std::mutex mutex_;
  std::vector<uint8_t> seen_;
  DeviceLinkSettingsState savedLink_;
  FieldbusLoaderSettingsState savedLoader_;
};

TEST_F(PlcThreadsTest, EachSignalRunsOneScanWithTheSpecialMemoryClock) {
  env_.language.AddPlcProgram(kMain, {NoteSpecialMemory(), Line("MEND", Mend())});
  QueueTask(PlcSignalList, kMain);
  env_.language.SetPlcStackDepth(5);
  Start(WorkerId::PlcSignal);
  // Checked as soon as Start returns, so the thread must set the enable before it makes its named
  // event.
  EXPECT_EQ(env_.language.PlcInterruptEnable(), 1);

  Scan();
  EXPECT_EQ(env_.language.PlcStackDepth(), 0);  // reset after MEND
  for (int slot = 0; slot < kPlcTextSlotCount; ++slot)
    EXPECT_EQ(env_.language.PlcTextSlot(slot), "#");
  EXPECT_EQ(env_.language.plcInputReads.load(), 1);  // the first scan sees fresh inputs too
  // From here on bit 0 is run, bit 4 the minute clock, bit 5 the second clock, bit 6 the toggle
  // and bit 7 MachineRunning. So 0x71 has the toggle on and 0x31 has it off; after 500 ms the
  // second clock is off and the toggle on, 0x51; then the toggle is off and MachineRunning on,
  // 0x91.
  Scan();
  Scan();
  env_.clock.Advance(500);  // the second clock turns
  Scan();
  MachineRunning = 1;
  Scan();
  // Run and first-scan bits; then the minute and second clocks, the toggle, MachineRunning.
  EXPECT_EQ(Seen(), (std::vector<uint8_t>{0x03, 0x71, 0x31, 0x51, 0x91}));
  EXPECT_EQ(env_.language.plcInputReads.load(), 5);
  EXPECT_EQ(env_.language.plcExecutions.load(), 10);
}

// The end of the line list closes the scan just as MEND does, except that the stack depth is kept.
TEST_F(PlcThreadsTest, AProgramWithoutMendEndsItsScanAtItsLastLine) {
  env_.language.AddPlcProgram(kMain, {Line("LD I1"), Line("ST Q1")});
  QueueTask(PlcSignalList, kMain);
  env_.language.SetPlcStackDepth(7);
  Start(WorkerId::PlcSignal);
  Scan();
  EXPECT_EQ(env_.language.plcExecutions.load(), 2);
  EXPECT_EQ(env_.language.PlcStackDepth(), 7);  // only MEND resets it
  Scan();
  EXPECT_EQ(env_.language.plcExecutions.load(), 4);  // from the top again
  // Both lines count here. A closing MEND does not, so the four lines of the sampler test give a
  // length of 3.
  EXPECT_EQ(PlcSampler().lastScanLength, 2);
}

// Bit 0 hands control of the machine to the PLC and bit 1 is the wanted state: 0x02 does nothing,
// 0x03 sends driver code -2 for on, 0x01 sends -3 for off. The last two are held for two scans to
// show that only the change sends a command.
TEST_F(PlcThreadsTest, SpecialMemoryByteOneTurnsTheMachineOnOnceAndOffOnce) {
  env_.language.AddPlcProgram(kMain, {Line("NOP"), Line("MEND", Mend())});
  QueueTask(PlcSignalList, kMain);
  Start(WorkerId::PlcSignal);
  auto count = [&](int16_t code) {
    int n = 0;
    for (int16_t c : driver_.Codes()) n += c == code ? 1 : 0;
    return n;
  };
  env_.language.SetSpecialMerkerByte(1, 0x02);  // without bit 0 the PLC does not control it
  Scan();
  EXPECT_EQ(count(-2), 0);
  env_.language.SetSpecialMerkerByte(1, 0x03);
  Scan();
  Scan();
  EXPECT_EQ(count(-2), 1);
  EXPECT_EQ(MachineRunning, 1);
  env_.language.SetSpecialMerkerByte(1, 0x01);
  Scan();
  Scan();
  EXPECT_EQ(count(-3), 1);
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(count(-2), 1);
}

// The result 7 ends more than one task: the program's tasks on all three lists are destroyed, its
// interrupts detached and the program unloaded. The signal thread then runs the second program
// without waiting for another signal.
TEST_F(PlcThreadsTest, AFailingProgramIsAbortedAndTheNextOneStartsAtOnce) {
  env_.language.AddPlcProgram(kMain, {Line("LD I1"), Line("ST Y", Result(7), 12)});
  std::atomic<int> secondRuns{0};
  env_.language.AddPlcProgram(kSecond, {Line("NOP", Handler([&](CommandRecord&) {
                                               ++secondRuns;
                                               return int16_t{0};
                                             })),
                                        Line("MEND", Mend())});
  QueueTask(PlcSignalList, kMain);
  CommandRecord* second = QueueTask(PlcSignalList, kSecond);
  QueueTask(PlcInterruptTaskList, kMain);
  QueueTask(PlcCycleList, kMain);
  env_.language.ArmPlcInterrupt(5);
  Start(WorkerId::PlcSignal);

  Scan();
  EXPECT_EQ(secondRuns.load(), 1);  // within the same signal
  EXPECT_EQ(CountOf(PlcSignalList), 1);
  EXPECT_EQ(CommandPool.ListGetAt(PlcSignalList, 1), second);
  EXPECT_EQ(CountOf(PlcInterruptTaskList), 0);
  EXPECT_EQ(CountOf(PlcCycleList), 0);
  EXPECT_FALSE(env_.language.PlcInterruptArmed(5));
  // rfind from position 0 matches a prefix only. The count must equal the number of slots, so the
  // abort detaches every slot and not just the armed one.
  int detaches = 0;
  bool unloaded = false;
  for (const std::string& call : env_.language.calls) {
    detaches += call.rfind("DetachPlcInterrupt", 0) == 0 ? 1 : 0;
    unloaded = unloaded || call == std::string("UnloadPlcProgram ") + kMain;
  }
  EXPECT_EQ(detaches, kPlcInterruptSlots);
  EXPECT_TRUE(unloaded);
  EXPECT_EQ(CountOf(PlcProgramList), 1);  // the failing program is gone, the second stays
  // Four tasks loaded a context; the three on the failing program have been freed.
  EXPECT_EQ(env_.language.LiveContextCount(), 1);
  // The entry carries the source line given to Line, 12, and not the position in the program,
  // which is 1.
  const std::string log = env_.Log();
  EXPECT_NE(
      log.find("Errore nei parametri PLC\rPart Pogram:C:\\PLC\\MAIN.PLC\rLinea: 12\rCodice: ST Y"),
      std::string::npos)
      << log;
}

// With no task queued, IO_PLC_management decides whether a signal still reads the inputs and
// records a sample. Two signals with 1 give two of each; a third with 0 adds none but still counts
// as a pass.
TEST_F(PlcThreadsTest, WithoutAProgramTheInputsAndRecordersFollowOnlyWhenAsked) {
  ASSERT_EQ(SelectBufferedEvent(1, "GLOBAL", 7), 1);
  std::array<double, 8> values{};
  std::array<uint32_t, 8> ticks{};
  while (ReadBufferedEvent(1, values, ticks) > 0) {
  }  // what earlier tests left
  Start(WorkerId::PlcSignal);
  WorkerControl& control = Worker(WorkerId::PlcSignal);
  Settings().IO_PLC_management = 1;
  for (int n = 1; n <= 2; ++n) {
    SetNamedEvent(kPlcSignalEventName);
    ASSERT_TRUE(Eventually([&] { return control.passes.load() == n; }));
  }
  EXPECT_EQ(env_.language.plcInputReads.load(), 2);
  // Reading empties the buffer, so the later read of 0 shows that the third signal recorded
  // nothing.
  EXPECT_EQ(ReadBufferedEvent(1, values, ticks), 2);
  Settings().IO_PLC_management = 0;
  SetNamedEvent(kPlcSignalEventName);
  ASSERT_TRUE(Eventually([&] { return control.passes.load() == 3; }));
  EXPECT_EQ(env_.language.plcInputReads.load(), 2);
  EXPECT_EQ(ReadBufferedEvent(1, values, ticks), 0);
}

TEST_F(PlcThreadsTest, TheSamplerTakesOnePositionPerRequestAndWrapsAtTheScanLength) {
  env_.language.AddPlcProgram(kMain, {Line("LD A", Result(0), 10), Line("AND B", Result(0), 11),
                                      Line("ST C", Result(0), 12), Line("MEND", Mend(), 13)});
  QueueTask(PlcSignalList, kMain);
  Start(WorkerId::PlcSignal);
  Scan();  // the scan length: 3
  PlcScanSampler& sampler = PlcSampler();
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {10, "LD A"}, {11, "AND B"}, {10, "LD A"}};
  for (const auto& [line, text] : expected) {
    sampler.request = 1;
    Scan();
    EXPECT_EQ(sampler.request.load(), 0);
    EXPECT_EQ(sampler.sourceLine, line);
    EXPECT_EQ(std::string(sampler.sourceText), text);
  }
  EXPECT_EQ(sampler.fileOffset, 16);
}

// The second scan finds the condition true, and the routine's task goes to the cycle thread. It
// runs SET and RETI there, and RETI puts it back on the interrupt list.
TEST_F(PlcThreadsTest, AnInterruptRoutineRunsOnTheCycleThreadAndReturns) {
  std::atomic<int> routineRuns{0};
  env_.language.AddPlcProgram(kMain, {Line("NOP"), Line("MEND", Mend()), Label("INT0"),
                                      Line("SET Q1", Handler([&](CommandRecord&) {
                                             ++routineRuns;
                                             return int16_t{0};
                                           })),
                                      Line("RETI", Reti())});
  QueueTask(PlcSignalList, kMain);
  CommandRecord* routine = QueueTask(PlcInterruptTaskList, kMain);
  std::atomic<bool> fire{false};
  // Position 3 is SET Q1, the line after the label. The exchange makes the condition true once
  // each time fire is set, so one scan triggers the routine and later ones do not.
  env_.language.ArmPlcInterrupt(0, routine, 3, [&] { return fire.exchange(false); });
  Start(WorkerId::PlcCycle);
  Start(WorkerId::PlcSignal);
  Scan();  // the first scan evaluates nothing
  EXPECT_EQ(Worker(WorkerId::PlcCycle).passes.load(), 0);
  fire = true;
  Scan();
  // Three output writes are one for each scan and one for the routine. The conditions are waited
  // on together because the scan and the routine end on different threads.
  ASSERT_TRUE(Eventually([&] {
    return routineRuns.load() == 1 && !env_.language.PlcInterruptBusy(0) &&
           env_.language.plcOutputWrites.load() == 3;
  }));
  EXPECT_EQ(CountOf(PlcCycleList), 0);
  EXPECT_EQ(CountOf(PlcInterruptTaskList), 1);
  EXPECT_EQ(routine->returnList, nullptr);
  EXPECT_EQ(Worker(WorkerId::PlcCycle).passes.load(), 2);
  EXPECT_EQ(env_.language.plcExecutions.load(), 6);  // two scans of two, SET and RETI
}

// The program has 101 lines and the counter starts at 1, past the label, which leaves 99 NOPs and
// RETI. The thread does 64 passes, sleeps 1 ms on the clock and does the other 36, too few for a
// second sleep.
TEST_F(PlcThreadsTest, ALongRoutineSleepsOneMillisecondAfterSixtyFourPasses) {
  std::vector<FakeLine> lines = {Label("INT0")};
  for (int n = 0; n < 99; ++n) lines.push_back(Line("NOP"));
  lines.push_back(Line("RETI", Reti()));
  env_.language.AddPlcProgram(kMain, lines);
  CommandRecord* routine = QueueTask(PlcCycleList, kMain);
  // Set by hand because no scan triggers the routine here; it tells RETI where to put the task.
  routine->returnList = PlcInterruptTaskList;
  routine->programContext->programCounter = 1;
  WorkerControl& control = Worker(WorkerId::PlcCycle);
  Start(WorkerId::PlcCycle);
  control.event->Set();
  // The clock waiter shows that the thread is asleep and not just passing 64 on its way.
  ASSERT_TRUE(
      Eventually([&] { return control.passes.load() == 64 && env_.clock.WaiterCount() > 0; }));
  EXPECT_EQ(control.passes.load(), 64);
  env_.clock.Advance(1);
  // A waiter on the event shows that the thread is idle, so the list and owner checked next no
  // longer change.
  ASSERT_TRUE(Eventually(
      [&] { return control.passes.load() == 100 && control.event->WaiterCount() == 1; }));
  EXPECT_EQ(CountOf(PlcCycleList), 0);
  EXPECT_EQ(routine->owner, PlcInterruptTaskList);
  EXPECT_EQ(control.passes.load(), 100);
}

// A failure on the cycle thread removes one task, unlike a failing scan: the scan's task on the
// same program stays queued and the program stays loaded.
TEST_F(PlcThreadsTest, AFailingRoutineEndsOnlyItsOwnTask) {
  env_.language.AddPlcProgram(kMain, {Line("MEND", Mend()), Label("INT0"), Line("BAD", Result(9))});
  CommandRecord* scan = QueueTask(PlcSignalList, kMain);
  CommandRecord* routine = QueueTask(PlcCycleList, kMain);
  routine->programContext->programCounter = 2;
  WorkerControl& control = Worker(WorkerId::PlcCycle);
  Start(WorkerId::PlcCycle);
  control.event->Set();
  ASSERT_TRUE(Eventually([&] { return CountOf(PlcCycleList) == 0 && control.passes.load() == 1; }));
  EXPECT_EQ(CommandPool.ListGetAt(PlcSignalList, 1), scan);
  EXPECT_EQ(CountOf(PlcProgramList), 1);
  EXPECT_NE(env_.Log().find("Codice: BAD"), std::string::npos);
}

// A driver link without the main handle.
class PresenceOnlyLink final : public DriverLink {
 public:
  // Registers itself as the current link for its own lifetime; the destructor leaves no link set.
  PresenceOnlyLink() { SetCurrentDriverLink(this); }
  ~PresenceOnlyLink() override { SetCurrentDriverLink(nullptr); }
  void SendDriverCommand(VosDrvCommandRecord*) override {}
  void SendServiceCommand(VosDrvServiceRecord*) override {}
};

// With a driver link present the event must come from the driver. If it does not exist, the thread
// functions return 1 at once, so the first part can call them on the test's own thread.
TEST_F(PlcThreadsTest, WithoutAnEventTheThreadsEndAtOnceAndWithTheDriversTheyUseIt) {
  PresenceOnlyLink link;
  for (WorkerId id : {WorkerId::PlcSignal, WorkerId::PlcInterrupt}) {
    WorkerControl& control = Worker(id);
    const int result =
        id == WorkerId::PlcSignal ? PlcSignalThread(control) : PlcInterruptThread(control);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(control.state.load(), -1);
    EXPECT_EQ(control.runFlag.load(), 0);
    control.state = 0;
    control.runFlag = 1;
  }
  // The driver's own event is opened, not made.
  const win32::HANDLE driverEvent = win32::CreateEvent(false, false, kPlcSignalEventName);
  ASSERT_NE(driverEvent, 0u);
  // Start's wait is met at once here, as the test has made the event itself. The signal may come
  // before the thread has opened the event, but it stays set until a wait takes it.
  Start(WorkerId::PlcSignal);
  ASSERT_TRUE(win32::SetEvent(driverEvent));
  EXPECT_TRUE(Eventually([] { return Worker(WorkerId::PlcSignal).passes.load() == 1; }));
  Stop(WorkerId::PlcSignal);
  win32::CloseHandle(driverEvent);
}

class PlcInterruptCountTest : public PlcThreadsTest {
 protected:
  // device_ is constructed before this body runs, so its name can be opened here.
  PlcInterruptCountTest() {
    DriverDevice().main = win32::CreateFile("\\\\.\\PlcTestDevice0");
    for (int n = 95; n <= 115; ++n) GlobalVariables[n] = 0.0;
    GlobalVariables[32766] = 0.0;
  }
  // The thread must end before its device handle is closed; the base destructor runs after this
  // one and would stop it too late.
  ~PlcInterruptCountTest() override {
    Stop(WorkerId::PlcInterrupt);
    win32::CloseHandle(DriverDevice().main);
    DriverDevice().main = 0;
  }

  void Interrupt() {
    WorkerControl& control = Worker(WorkerId::PlcInterrupt);
    const int before = control.passes.load();
    SetNamedEvent(kPlcInterruptEventName);
    ASSERT_TRUE(Eventually([&] { return control.passes.load() == before + 1; }));
  }

  win32::testing::ScopedFakeDevice device_{"\\\\.\\PlcTestDevice0"};
};

// Channel n is flagged by a value other than 0 in byte 8 + n of the answer and counts in global
// 101 + n, while global 100 counts the interrupts. Byte 8 gives channel 0 and global 101; byte 20
// gives channel 12 and global 113, which is past the limit of 110 and stays 0.
TEST_F(PlcInterruptCountTest, FlaggedChannelsCountUpToTheFineLimit) {
  ASSERT_NE(DriverDevice().main, win32::INVALID_HANDLE_VALUE);
  DeviceLinkSettings().Tarvik_IOErrCnt = 100;
  FieldbusLoaderSettings().Tarvik_IOErrFineCnt = 110;
  // Channels 0 and 12 flagged: global 113 lies above the limit.
  device_->Script(kModuleStatusIoControl, {{8, {1}}, {20, {5}}});
  Start(WorkerId::PlcInterrupt);
  Interrupt();
  EXPECT_EQ(GlobalVariables[100], 1.0);
  EXPECT_EQ(GlobalVariables[101], 1.0);
  for (int n = 102; n <= 115; ++n) EXPECT_EQ(GlobalVariables[n], 0.0) << n;
  const auto requests = device_->RequestsWithCode(kModuleStatusIoControl);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].input, std::vector<uint8_t>(kModuleStatusBytes, 0));
  EXPECT_EQ(requests[0].outLength, kModuleStatusBytes);

  // A failed request flags nothing: only the counter itself advances.
  device_->Script(kModuleStatusIoControl, {{8, {1}}}, win32::testing::kReturnOutLength, false);
  Interrupt();
  EXPECT_EQ(GlobalVariables[100], 2.0);
  EXPECT_EQ(GlobalVariables[101], 1.0);
}

// Channels 0 and 1 stay flagged, so counter 97 raises 97, 98 and 99. With 32766 only the counter
// itself fits, and with 0 or -5 nothing is counted.
TEST_F(PlcInterruptCountTest, CounterNumbersOutsideTheGlobalsAreNotUsed) {
  device_->Script(kModuleStatusIoControl, {{8, {1}}, {9, {1}}});
  // The fine limit is put out of the way, so that the range of the globals alone bounds the count.
  FieldbusLoaderSettings().Tarvik_IOErrFineCnt = 32767;
  Start(WorkerId::PlcInterrupt);
  struct Case {
    int16_t counter;
    std::vector<int> counted;  // globals that advance by one
  };
  const std::vector<Case> cases = {
      {0, {}},           // counting off
      {-5, {}},          // a negative number from the settings
      {32766, {32766}},  // its channels would lie beyond the last global
      {97, {97, 98, 99}},
  };
  for (const Case& c : cases) {
    for (int n = 95; n <= 115; ++n) GlobalVariables[n] = 0.0;
    GlobalVariables[32766] = 0.0;
    DeviceLinkSettings().Tarvik_IOErrCnt = c.counter;
    Interrupt();
    // 95, 96 and 100 lie beside the globals counted for 97 and must stay 0.
    for (int n : {95, 96, 97, 98, 99, 100, 32766}) {
      const bool counted = std::find(c.counted.begin(), c.counted.end(), n) != c.counted.end();
      EXPECT_EQ(GlobalVariables[n], counted ? 1.0 : 0.0)
          << "counter " << c.counter << " global " << n;
    }
  }
}

}  // namespace
