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

// The load clears every history, so a network whose load reads 1 in the first scan shows its
// rising edge in that scan (the first-scan bit SM0.1 too); a constant load leaves the history
// as it is and never gives an edge. Each edge copies the count of scans before it.
TEST_F(PlcScanThreadsTest, AnEdgeShowsInTheFirstScanAndAConstantLoadGivesNone) {
  PlcMemory().marker[1] = 1;  // M1.0
  for (int n = 2; n <= 4; ++n) PlcMemory().variable[n] = 0xFF;
  Start(
      "NETWORK 1\r\nLD M1.0\r\nEU\r\nMOVB VB0, VB2\r\n"
      "NETWORK 2\r\nLD SM0.1\r\nEU\r\nMOVB VB0, VB3\r\n"
      "NETWORK 3\r\nLD 1\r\nEU\r\nMOVB VB0, VB4\r\n"
      "LD 1\r\nINCB VB0\r\n");
  ASSERT_TRUE(ScanUntil([] { return PlcMemory().variable[0] >= 3; }));
  EXPECT_EQ(PlcMemory().variable[2], 0) << "M1.0's edge in the first scan";
  EXPECT_EQ(PlcMemory().variable[3], 0) << "SM0.1's edge in the first scan";
  EXPECT_EQ(PlcMemory().variable[4], 0xFF) << "no edge of a constant";
}

// The scan runs its instructions in runs longer than the position a client samples: the
// sample is still the instruction at that position.
TEST_F(PlcScanThreadsTest, TheSamplerTakesItsPositionFromInsideTheScansRuns) {
  constexpr int kLines = 600;  // more than two runs
  std::string program;
  for (int n = 0; n < kLines; ++n) {
    program += "= M" + std::to_string(n / 8) + "." + std::to_string(n % 8) + "\r\n";
  }
  Start(program);
  PlcScanSampler& sampler = PlcSampler();
  ASSERT_TRUE(ScanUntil([&] {
    win32::Guard scanLock(*Worker(WorkerId::PlcSignal).lock);
    return sampler.lastScanLength == kLines;
  }));
  {
    // Between scans the thread waits without its lock; under it the position is its own.
    win32::Guard scanLock(*Worker(WorkerId::PlcSignal).lock);
    sampler.samplePosition = 300;
    sampler.request = 1;
  }
  ASSERT_TRUE(ScanUntil([&] { return sampler.request.load() == 0; }));
  win32::Guard scanLock(*Worker(WorkerId::PlcSignal).lock);
  EXPECT_EQ(std::string(sampler.sourceText), "= M37.3");  // line 300: bit 299
  EXPECT_EQ(sampler.sourceLine, 300);
  EXPECT_EQ(sampler.lastScanLength, kLines);
}

}  // namespace
