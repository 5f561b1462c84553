// The PLC threads on the real executor and the manual clock: a routine that ATCH attaches runs
// on the cycle thread when its trigger changes, its slot busy until its return; a routine
// that fails is destroyed and its slot detached; a scan without end, or a CALL without end,
// stops the program with message 174, and the kill answers busy while a scan holds the lock.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/win32/event_handles.h"
#include "platform/win32/lock.h"
#include "platform/win32/win32_api.h"
#include "server/config/settings_convention.h"
#include "server/executive/plc_command_destroy.h"
#include "server/executive/plc_threads.h"
#include "server/executive/program_limits.h"
#include "server/executive/task_registry.h"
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
    ResetProgramLimits();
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
  // sistema.txt naming MAIN.AWL as the program the next start runs.
  void WriteBootProgram() {
    Paths().FileSistemaTxt = "C:\\SISTEMA\\sistema.txt";
    machine.WriteSystemFile("sistema.txt", "[ParametriPLC]\r\nStringaLancio=C:\\AWL\\MAIN.AWL\r\n");
  }
  static std::string BootProgram() {
    return ReadSettingRaw(Paths().FileSistemaTxt, "ParametriPLC", "StringaLancio", "?");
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

// The endless scan of an instruction-list programmer's loop: its position counts on in VD0.
constexpr char kEndlessScan[] = "LBL 1\r\nLD SM0.0\r\nINCD VD0\r\nJMP 1\r\n";

uint32_t Vd0() {
  const auto& v = PlcMemory().variable;
  return static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
         static_cast<uint32_t>(v[2]) << 8 | static_cast<uint32_t>(v[3]);
}

// The scan never ends: once it has used more than its bound of processor time (and the tick
// has passed it too) the program stops with 174, naming the program and its line, the thread
// waits for the next signal, and the program is no longer the one the next start runs.
TEST_F(PlcScanThreadsTest, AScanWithoutEndIsStoppedAndNoLongerStartsAtBoot) {
  Limits().plcScanBoundMs = 20;
  WriteBootProgram();
  Start(kEndlessScan);
  Signal();
  ASSERT_TRUE(Eventually([] { return Vd0() > 1000; })) << "the loop runs";
  EXPECT_NE(FirstOf(PlcSignalList), nullptr) << "not stopped before the tick passes the bound";
  env.clock.Advance(1000);
  ASSERT_TRUE(Eventually([] { return FirstOf(PlcSignalList) == nullptr; })) << "never stopped";
  const std::string log = env.Log();
  EXPECT_NE(log.find("Errore nei parametri PLC"), std::string::npos) << log;
  EXPECT_NE(log.find("Scansione oltre il tempo massimo: 20 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("C:\\AWL\\MAIN.AWL"), std::string::npos) << log;
  EXPECT_NE(log.find("Linea: "), std::string::npos) << log;
  EXPECT_TRUE(Eventually([] { return BootProgram().empty(); })) << "still the boot program";
  // The thread is back waiting for signals: the next program scans.
  const int passes = Worker(WorkerId::PlcSignal).passes.load();
  Signal();
  EXPECT_TRUE(Eventually([&] { return Worker(WorkerId::PlcSignal).passes.load() > passes; }));
}

// SBR k calls SBR k+1 down to the given number of levels below the main program; the deepest
// counts the scans in VB0.
std::string CallChain(int levels) {
  std::string program = "LD 1\r\nCALL 1\r\nMEND\r\n";
  for (int k = 1; k <= levels; ++k) {
    program += "SBR " + std::to_string(k) + "\r\nLD 1\r\n";
    program += k < levels ? "CALL " + std::to_string(k + 1) + "\r\n" : "INCB VB0\r\n";
    program += "RET\r\n";
  }
  return program;
}

TEST_F(PlcScanThreadsTest, CallsNestAsDeepAsTheirBound) {
  Start(CallChain(kDefaultPlcCallDepth));
  EXPECT_TRUE(ScanUntil([] { return PlcMemory().variable[0] >= 3; }));
  EXPECT_NE(FirstOf(PlcSignalList), nullptr);
}

// One level more (a CALL without end reaches it within its first scan) is the program's error:
// 174 with the CALL's line, every level's context goes with the program, and the program is no
// longer the boot program.
TEST_F(PlcScanThreadsTest, ACallPastTheBoundStopsTheProgram) {
  WriteBootProgram();
  Start(CallChain(kDefaultPlcCallDepth + 1));
  EXPECT_TRUE(ScanUntil([] { return FirstOf(PlcSignalList) == nullptr; }));
  EXPECT_EQ(PlcMemory().variable[0], 0);
  EXPECT_NE(env.Log().find("Codice: CALL 9"), std::string::npos) << env.Log();
  EXPECT_TRUE(Eventually([] { return BootProgram().empty(); })) << "still the boot program";
}

// A scan that holds the signal lock keeps a kill waiting at most the bound: then it answers
// busy and has done nothing; once the lock is free the kill takes the program.
TEST_F(PlcScanThreadsTest, AKillWaitsForTheScansLockWithinTheBoundThenAnswersBusy) {
  Limits().plcScanBoundMs = 50;
  Start("LD 1\r\nINCB VB0\r\n");
  ASSERT_TRUE(ScanUntil([] { return PlcMemory().variable[0] >= 1; }));
  std::promise<void> taken;
  std::promise<void> release;
  std::thread scan([&] {
    win32::Guard lock(*Worker(WorkerId::PlcSignal).lock);
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  std::string name = "C:\\AWL\\MAIN.AWL";
  std::future<int16_t> kill =
      std::async(std::launch::async, [&] { return KillQueuedTaskByProgram(name.data()); });
  EXPECT_EQ(kill.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "the bound is the clock's";
  env.clock.Advance(51);
  EXPECT_EQ(kill.get(), kPlcLocksBusy);
  EXPECT_NE(FirstOf(PlcSignalList), nullptr) << "a busy kill does nothing";
  release.set_value();
  scan.join();
  std::string again = "C:\\AWL\\MAIN.AWL";
  EXPECT_EQ(KillQueuedTaskByProgram(again.data()), 1);
  EXPECT_EQ(FirstOf(PlcSignalList), nullptr);
}

}  // namespace
