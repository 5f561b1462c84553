// The master core's stop when its receive thread hangs inside a read: the stop returns after
// its wait, frees nothing that thread reads (ASan would see it), and builds no new line
// beside it; once the thread ends, the next stop frees everything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "driver/driver_locks.h"
#include "driver/ethercat/ec_master_core.h"
#include "driver/ethercat/tests/link_library.h"
#include "driver/service_queue.h"
#include "platform/wdm/kernel.h"
#include "platform/win32/event.h"
#include "platform/win32/event_handles.h"

namespace {

const uint8_t kCoreMac[6] = {2, 0, 0, 0, 0, 1};

// The adapter-name request of the one adapter, ecm0.
std::vector<uint8_t> AdapterNames() {
  std::vector<uint8_t> names(4 + kEcatAdapterNameBytes, 0);
  names[0] = 1;
  const char name[] = "\\Device\\ecm0";
  std::memcpy(names.data() + 4, name, sizeof name);
  return names;
}

// A pipe whose read end stands for a read event.
struct Pipe {
  Pipe() {
    if (::pipe(fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // A byte never read: the read end polls readable for ever.
  void MakeReadable() {
    const char byte = 1;
    if (fd[1] >= 0) (void)::write(fd[1], &byte, 1);
  }
  // The writer gone: the read end hangs up.
  void HangUp() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

// A read event that always fires, and a read that hangs until released.
class HangingLibrary : public ecat_testing::LinkLibrary {
 public:
  HangingLibrary() { ready_.MakeReadable(); }
  int PacketGetReadEvent(win32::PacketAdapter*) override { return ready_.fd[0]; }
  bool PacketReceivePacket(win32::PacketAdapter* a, win32::Packet* p, bool sync) override {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return LinkLibrary::PacketReceivePacket(a, p, sync);
  }
  std::atomic<bool> entered{false}, release{false};

 private:
  Pipe ready_;
};

template <class F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(EcatMasterCore, AThreadThatDoesNotEndKeepsItsLine) {
  wdm::Kernel kernel;
  HangingLibrary library;
  library.AddAdapter("\\Device\\ecm0", kCoreMac);
  // A line without slaves: the MAC address, 4-byte images, every count 0.
  std::vector<uint8_t> area(kCoreMac, kCoreMac + 6);
  area.resize(122, 0);
  area[14] = 4;  // output image
  area[18] = 4;  // input image
  const std::vector<uint8_t> names = AdapterNames();
  {
    EcatMasterCore core(library, EcatCoreHooks{});
    ASSERT_EQ(core.LoadConfiguration(area.data(), static_cast<uint32_t>(area.size())), 1);
    uint8_t result = 0;
    ASSERT_TRUE(core.LoadAdapterNames(names.data(), static_cast<uint32_t>(names.size()), result));
    ASSERT_EQ(core.BusStart(0), 1);
    ASSERT_TRUE(Eventually([&] { return library.entered.load(); }));

    core.Stop();  // waits its 10 s for the receive thread, which hangs
    EXPECT_EQ(core.Readiness(), 0u);
    EXPECT_NE(core.Device(), nullptr);  // kept: the thread still reads through it
    EXPECT_EQ(core.LoadConfiguration(area.data(), static_cast<uint32_t>(area.size())),
              0);  // none beside it

    library.release = true;  // the read returns into memory that is still there
    core.Stop();
    EXPECT_EQ(core.Device(), nullptr);
  }
  EXPECT_TRUE(Eventually([] { return wdm::LiveSystemThreadCount() == 0; }));
}

// A line without slaves on the in-process link: empty remap tables (configured), an area of
// 4-byte images and no slaves, the adapter of the master's address, the bus started.
void StartEmptyLine(EcatMasterCore& core, uint8_t pacing) {
  std::vector<uint8_t> area(kCoreMac, kCoreMac + 6);
  area.resize(122, 0);
  area[14] = 4;
  area[18] = 4;
  const std::vector<uint8_t> names = AdapterNames();
  const std::vector<uint8_t> remap(kRemapRequestBytes, 0);
  ASSERT_EQ(core.LoadRemapTables(remap.data()), 1);
  ASSERT_EQ(core.LoadConfiguration(area.data(), static_cast<uint32_t>(area.size())), 1);
  uint8_t result = 0;
  ASSERT_TRUE(core.LoadAdapterNames(names.data(), static_cast<uint32_t>(names.size()), result));
  ASSERT_EQ(core.BusStart(pacing), 1);
  ASSERT_EQ(core.Readiness(), kEcatReady);
}

// The kernel, the adapter of the master's address, and a core cycle that counts itself.
struct CountedLine {
  CountedLine() {
    library.AddAdapter("\\Device\\ecm0", kCoreMac);
    hooks.runCoreCycle = [this] { ++cycles; };
  }
  wdm::Kernel kernel;
  ecat_testing::LinkLibrary library;
  std::atomic<int> cycles{0};
  EcatCoreHooks hooks;
};

// A read event that is lost: hung up (its writer gone), or readable for ever while the
// capture brings nothing. Counts the receives tried.
class LostEventLibrary : public ecat_testing::LinkLibrary {
 public:
  explicit LostEventLibrary(bool hungUp) {
    if (hungUp) {
      event_.HangUp();
    } else {
      event_.MakeReadable();
    }
  }
  int PacketGetReadEvent(win32::PacketAdapter*) override { return event_.fd[0]; }
  bool PacketReceivePacket(win32::PacketAdapter*, win32::Packet* p, bool) override {
    ++receives;
    p->bytesReceived = 0;
    return true;
  }
  std::atomic<int> receives{0};

 private:
  Pipe event_;
};

// A lost adapter must not have the receive thread, at the highest priority, poll and take
// the cycle locks again at once for ever: it ends (the tick and timer workers go on), having
// tried no receive on a hung-up event and a bounded run on one that brings nothing.
TEST(EcatMasterCore, TheReceiveThreadEndsOnALostReadEventInsteadOfSpinning) {
  struct Case {
    const char* name;
    bool hungUp;
    int receives;
  };
  for (const Case& c :
       {Case{"hung up", true, 0}, Case{"brings nothing", false, kEcatFruitlessWakesBeforeLost}}) {
    SCOPED_TRACE(c.name);
    wdm::Kernel kernel;
    LostEventLibrary library(c.hungUp);
    library.AddAdapter("\\Device\\ecm0", kCoreMac);
    const size_t before = wdm::LiveSystemThreadCount();
    {
      EcatMasterCore core(library, EcatCoreHooks{});
      ASSERT_NO_FATAL_FAILURE(StartEmptyLine(core, 2));  // receive, tick and timer threads
      EXPECT_TRUE(Eventually([&] { return wdm::LiveSystemThreadCount() == before + 2; }))
          << "the receive thread still runs";
      EXPECT_EQ(library.receives.load(), c.receives);
      core.Stop();
    }
    EXPECT_TRUE(Eventually([&] { return wdm::LiveSystemThreadCount() == before; }));
  }
}

// Paced by the high-precision timer: the threads' start makes the timer's event, clear; each
// time the timer sets it the worker clears it and steps once; the stop lets the event go.
TEST(EcatMasterCore, TheTimersEventPacesTheStepsInPacingTwo) {
  CountedLine line;
  {
    EcatMasterCore core(line.library, line.hooks);
    ASSERT_NO_FATAL_FAILURE(StartEmptyLine(core, 2));
    EXPECT_TRUE(core.PacesTheCycle()) << "the device runs no cycle of its own";
    std::atomic<int>& cycles = line.cycles;
    const std::shared_ptr<win32::Event> timer = win32::FindNamedEvent("EventoHPET");
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->IsSet());
    for (int n = 1; n <= 3; ++n) {
      timer->Set();
      EXPECT_TRUE(Eventually([&] { return cycles.load() >= n && !timer->IsSet(); })) << n;
    }
    core.Stop();
  }
  EXPECT_TRUE(Eventually([] { return wdm::LiveSystemThreadCount() == 0; }));
  EXPECT_EQ(win32::FindNamedEvent("EventoHPET"), nullptr) << "let go with the stop";
}

// Receive-clocked on a line that sends nothing (no slaves, no cyclic frames): no answer comes
// to step it, so the ticks of the cycle source (the test is the clock) do: each counts the
// time base by its period and, finding no step since the tick before, wakes one step of the
// worker. The device ticks only the master, whose steps run the core's cycle.
TEST(EcatMasterCore, ReceiveClockedTicksKeepTheTimeAndRestartAChainThatEnded) {
  CountedLine line;
  {
    EcatMasterCore core(line.library, line.hooks);
    ASSERT_NO_FATAL_FAILURE(StartEmptyLine(core, 1));
    EXPECT_TRUE(core.PacesTheCycle()) << "the device runs no cycle of its own";
    EXPECT_TRUE(line.library.sent.empty()) << "the first step sent nothing";
    std::atomic<int>& cycles = line.cycles;
    const int first = cycles.load();
    for (int n = 1; n <= 5; ++n) {
      core.Tick(1000);
      EXPECT_EQ(core.TimeMs(), static_cast<uint64_t>(n));
      EXPECT_TRUE(Eventually([&] { return cycles.load() >= first + n; })) << "tick " << n;
    }
    core.Stop();
  }
  EXPECT_TRUE(Eventually([] { return wdm::LiveSystemThreadCount() == 0; }));
}

// The slaves' side played by the test: the read event fires once for each capture the test
// hands over, each capture holding the frames injected before it.
class HandedLibrary : public ecat_testing::LinkLibrary {
 public:
  HandedLibrary() {
    if (::pipe(ready_) != 0) ready_[0] = ready_[1] = -1;
  }
  ~HandedLibrary() override {
    for (int fd : ready_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void HandOver(std::vector<uint8_t> frame) {
    Inject(std::move(frame));
    const char byte = 1;
    (void)::write(ready_[1], &byte, 1);
  }
  int PacketGetReadEvent(win32::PacketAdapter*) override { return ready_[0]; }
  bool PacketReceivePacket(win32::PacketAdapter* a, win32::Packet* p, bool sync) override {
    char byte;
    if (::read(ready_[0], &byte, 1) != 1) return false;
    const bool read = LinkLibrary::PacketReceivePacket(a, p, sync);
    ++receives;
    return read;
  }
  std::atomic<int> receives{0};

 private:
  int ready_[2] = {-1, -1};
};

// The MAC-only line (configured by its address alone) of one module of each family, whose
// frames A and B the test answers; receive-clocked.
struct ModuleLine {
  ModuleLine() {
    library.AddAdapter("\\Device\\ecm0", kCoreMac);
    modules.DeclareA(0, 1, 0);
    modules.DeclareB(0, 1, 1);
    hooks.modules = &modules;
  }
  wdm::Kernel kernel;
  HandedLibrary library;
  AxisModuleFamilies modules;
  EcatCoreHooks hooks;
};

void StartModuleLine(EcatMasterCore& core) {
  ASSERT_EQ(core.LoadConfiguration(kCoreMac, 6), 1);
  const std::vector<uint8_t> names = AdapterNames();
  uint8_t result = 0;
  ASSERT_TRUE(core.LoadAdapterNames(names.data(), static_cast<uint32_t>(names.size()), result));
  ASSERT_EQ(core.BusStart(1), 1);
  ASSERT_EQ(core.Readiness(), kEcatReady);
}

// Receive-clocked, a step that sent two frames (the axis modules' frames A and B) steps again
// only once both are answered: answers in two captures run one step, not one each (which
// would set a second chain of frames going beside the first).
TEST(EcatMasterCore, ReceiveClockedTheNextStepWaitsForEveryAnswerOfTheLast) {
  ModuleLine line;
  HandedLibrary& library = line.library;
  {
    EcatMasterCore core(library, line.hooks);
    ASSERT_NO_FATAL_FAILURE(StartModuleLine(core));
    ASSERT_EQ(library.sent.size(), 2u) << "the first step: frames A and B";
    const auto handed = [&](const std::vector<uint8_t>& answer, int receives) {
      library.HandOver(answer);
      EXPECT_TRUE(Eventually([&] { return library.receives.load() >= receives; }));
      wdm::SpinLockGuard step(core.CycleLock());  // the receive's step, if any, has ended
      return library.sent.size();
    };
    EXPECT_EQ(handed(library.sent[0], 1), 2u) << "frame B still awaited";
    EXPECT_EQ(handed(library.sent[1], 2), 4u) << "both answered: one step";
    EXPECT_EQ(handed(library.sent[2], 3), 4u);
    core.Stop();
  }
  EXPECT_TRUE(Eventually([] { return wdm::LiveSystemThreadCount() == 0; }));
}

// Receive-clocked, the answers come far faster than the period (the test answers at once and
// is the clock): the frames go out on every answer, the core's cycle at most once per tick,
// in the first step after it, so the axes keep their programmed feed.
TEST(EcatMasterCore, ReceiveClockedTheCoresCycleRunsOncePerTickHoweverFastTheAnswers) {
  ModuleLine line;
  HandedLibrary& library = line.library;
  std::atomic<int> cycles{0}, exchanges{0};
  line.hooks.runCoreCycle = [&cycles] { ++cycles; };
  line.hooks.onExchange = [&exchanges] { ++exchanges; };
  {
    EcatMasterCore core(library, line.hooks);
    ASSERT_NO_FATAL_FAILURE(StartModuleLine(core));
    size_t answered = 0;
    // Every frame sent so far answered at once; true once the step they bring has sent anew.
    const auto answerAll = [&] {
      std::vector<std::vector<uint8_t>> pending;
      {
        wdm::SpinLockGuard step(core.CycleLock());
        pending.assign(library.sent.begin() + static_cast<std::ptrdiff_t>(answered),
                       library.sent.end());
        answered = library.sent.size();
      }
      for (std::vector<uint8_t>& frame : pending) library.HandOver(std::move(frame));
      return Eventually([&] {
        wdm::SpinLockGuard step(core.CycleLock());
        return library.sent.size() > answered;
      });
    };
    for (int round = 0; round < 8; ++round) ASSERT_TRUE(answerAll()) << round;
    EXPECT_GE(exchanges.load(), 8) << "every answer steps the exchange";
    EXPECT_EQ(cycles.load(), 0) << "no tick yet: no core cycle";
    for (int tick = 1; tick <= 3; ++tick) {
      core.Tick(1000);
      for (int round = 0; round < 5; ++round) ASSERT_TRUE(answerAll()) << tick << " " << round;
      EXPECT_EQ(cycles.load(), tick) << "one core cycle per tick";
    }
    EXPECT_GE(exchanges.load(), 8 + 15);
    core.Stop();
  }
  EXPECT_TRUE(Eventually([] { return wdm::LiveSystemThreadCount() == 0; }));
}

// A step holds the core's lock, then the cycle lock, and runs the core's cycle, which pumps
// the service queue and signals the user events under their own locks: the lock order
// allows it (the checker aborts the process otherwise).
TEST(EcatMasterCore, AStepRunsTheCoresCycleInsideTheCycleLock) {
  wdm::Kernel kernel;
  InitializeDriverLocks();
  ecat_testing::LinkLibrary library;
  library.AddAdapter("\\Device\\ecm0", kCoreMac);
  int cycles = 0;
  EcatCoreHooks hooks;
  hooks.coreLock = &CoreRequestLock;
  hooks.runCoreCycle = [&cycles] {
    PumpServiceQueue();
    ++cycles;
  };
  {
    EcatMasterCore core(library, hooks);
    ASSERT_NO_FATAL_FAILURE(StartEmptyLine(core, 0));
    for (int i = 0; i < 3; ++i) core.Step();
    core.Stop();
  }
  EXPECT_GE(cycles, 3);
}

// A board whose own interrupt runs the cycle (its flag set): the steps still walk the bus but
// run no core cycle; once the flag is gone they run it again.
TEST(EcatMasterCore, WhileABoardRunsTheCycleTheStepsLeaveItToTheBoard) {
  CountedLine line;
  uint32_t boardCycle = 1;
  line.hooks.boardCycleFlag = &boardCycle;
  {
    EcatMasterCore core(line.library, line.hooks);
    ASSERT_NO_FATAL_FAILURE(StartEmptyLine(core, 0));
    for (int n = 0; n < 3; ++n) core.Step();
    EXPECT_EQ(line.cycles.load(), 0);
    EXPECT_EQ(core.BoardCycle(), 0u);  // the board's own cycle runs it
    EXPECT_EQ(line.cycles.load(), 1);
    boardCycle = 0;
    core.Step();
    EXPECT_EQ(line.cycles.load(), 2);
    core.Stop();
  }
  EXPECT_TRUE(Eventually([] { return wdm::LiveSystemThreadCount() == 0; }));
}

}  // namespace
