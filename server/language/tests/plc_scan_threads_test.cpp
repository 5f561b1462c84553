// The PLC threads on the real executor and the manual clock: a routine that ATCH attaches runs
// on the cycle thread when its trigger changes, its slot busy until its return; a routine
// that fails is destroyed and its slot detached.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "platform/win32/event_handles.h"
#include "platform/win32/lock.h"
#include "platform/win32/win32_api.h"
#include "server/executive/plc_command_destroy.h"
#include "server/executive/plc_threads.h"
#include "server/executive/worker_threads.h"
#include "server/language/plc_memory.h"
#include "server/language/plc_program.h"
#include "server/language/plc_slots.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/testing/eventually.h"
#include "server/testing/scripted_global_driver.h"

namespace {

using language_testing::TaskTest;

constexpr WorkerId kThreads[] = {WorkerId::PlcSignal, WorkerId::PlcCycle};

class PlcScanThreadsTest : public TaskTest {
 protected:
  PlcScanThreadsTest() {
    ClearPlcMemory();
    ClearPlcSlots();
    for (WorkerId id : kThreads) {
      WorkerControl& w = Worker(id);
      w.lock = std::make_unique<win32::CriticalSection>("PlcLock", id == WorkerId::PlcSignal
                                                                       ? win32::LockRank::PlcSignal
                                                                       : win32::LockRank::PlcCycle);
      w.runFlag = 1;
      w.state = 0;
    }
    Worker(WorkerId::PlcCycle).event = &WorkerEvent(WorkerId::PlcCycle);
    WorkerEvent(WorkerId::PlcCycle).Reset();
  }
  ~PlcScanThreadsTest() override {
    for (size_t i = 0; i < threads_.size(); ++i) {
      if (!threads_[i].joinable()) continue;
      RequestPlcThreadStop(kThreads[i], Worker(kThreads[i]));
      threads_[i].join();
    }
    for (CommandList* list : {PlcSignalList, PlcCycleList, PlcInterruptTaskList}) {
      while (CommandRecord* c = FirstOf(list)) DestroyPlcCommand(c);
    }
    for (WorkerId id : kThreads) {
      Worker(id).lock.reset();
      Worker(id).runFlag = 0;
    }
    Worker(WorkerId::PlcCycle).event = nullptr;
    ClearPlcSlots();
  }

  // The program on the scan list, then both threads running.
  void Start(const std::string& text) {
    server_testing::WriteWholeFile(machine.Folder().File("c/AWL/MAIN.AWL"), text);
    {
      win32::Guard executive(ExecutiveLock());
      CommandRecord* task = CommandPool.NewCommand(PlcSignalList);
      task->programContext = LoadPlcProgram("C:\\AWL\\MAIN.AWL");
      ASSERT_NE(task->programContext, nullptr);
    }
    threads_[0] = std::thread([] { (void)PlcSignalThread(Worker(WorkerId::PlcSignal)); });
    ASSERT_TRUE(Eventually([] { return win32::FindNamedEvent(kPlcSignalEventName) != nullptr; }));
    threads_[1] = std::thread([] { (void)PlcCycleThread(Worker(WorkerId::PlcCycle)); });
  }
  static void Signal() {
    const win32::HANDLE event = win32::OpenEvent(win32::EVENT_MODIFY_STATE, kPlcSignalEventName);
    ASSERT_NE(event, 0u);
    ASSERT_TRUE(win32::SetEvent(event));
    win32::CloseHandle(event);
  }
  // Signals until done() holds (each signal one scan at most).
  static bool ScanUntil(const std::function<bool()>& done) {
    return Eventually([&] {
      if (done()) return true;
      Signal();
      return false;
    });
  }

  server_testing::ScriptedGlobalDriver driver_;
  std::array<std::thread, 2> threads_;
};

// SM0.1 is the first scan's bit: the routine is attached once.
constexpr char kAttach[] = "LD SM0.1\r\nATCH 0, 3, VB0\r\nMEND\r\nINT 0\r\nLD 1\r\n";

TEST_F(PlcScanThreadsTest, ATriggerChangeRunsTheRoutineOnTheCycleThreadUntilItsReturn) {
  Start(std::string(kAttach) + "INCB VB1\r\nRETI\r\n");
  ASSERT_TRUE(ScanUntil([] { return PlcInterruptSlotAt(3).armed == 1; }));
  PlcMemory().variable[0] = 1;  // the trigger changes
  ASSERT_TRUE(ScanUntil([] { return PlcMemory().variable[1] == 1; })) << "the routine ran";
  EXPECT_TRUE(Eventually([] { return PlcInterruptSlotAt(3).busy == 0; })) << "back, not busy";
  EXPECT_TRUE(Eventually([] { return FirstOf(PlcInterruptTaskList) != nullptr; }));
  EXPECT_EQ(FirstOf(PlcCycleList), nullptr);
  PlcMemory().variable[0] = 2;
  ASSERT_TRUE(ScanUntil([] { return PlcMemory().variable[1] == 2; })) << "it fires again";
}

TEST_F(PlcScanThreadsTest, ARoutineThatFailsIsDestroyedAndItsSlotDetached) {
  Start(std::string(kAttach) + "JMP 9\r\nRETI\r\n");
  ASSERT_TRUE(ScanUntil([] { return PlcInterruptSlotAt(3).armed == 1; }));
  PlcMemory().variable[0] = 1;
  ASSERT_TRUE(ScanUntil([] { return PlcInterruptSlotAt(3).armed == 0; })) << "detached";
  EXPECT_TRUE(Eventually(
      [] { return FirstOf(PlcInterruptTaskList) == nullptr && FirstOf(PlcCycleList) == nullptr; }));
  EXPECT_NE(FirstOf(PlcSignalList), nullptr) << "the scan itself goes on";
}

}  // namespace
