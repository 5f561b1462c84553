/*
 * Drives the fieldbus exchange by hand through its two timer entries, FieldBusTimerProc for the
 * thread timer and FieldBusTimerCallback for the multimedia tick, and checks what reaches the
 * modules, the exchange area, the event log and the emergency stop. The fixture supplies a plain
 * EcatExchangeArea and a manual clock; a test sets its switches, calls Start and ticks. Modules
 * are either in-process functions scripted through global FakeEntries records or fake libraries
 * that the real loader opens and closes. Buses, tables and hooks are global, so the fixture's
 * destructor resets them for the next test.
 */
#include "server/devicelink/fieldbus_exchange.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/exchange_access.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/tests/fakes/fake_module_probe.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/fieldbus_cpus.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/devicelink/twincat_io.h"
#include "server/executive/global_operations.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/fake_device_services.h"

namespace {

using win32::testing::FakeModuleProbe;
using win32::testing::TestModuleFolder;

constexpr const char* kNetworkText = "Errore di comunicazione su IO digitali di rete\r";
constexpr const char* kBoardText = "Errore di comunicazione su IO digitali \"Fieldbus\"\r";

// ---- in-process fakes of the module entries: scripted results, the buffers they saw ----

struct FakeEntries {
  // Scripted answers are used up one per call, front first. With results {0, 0, 1} and fallback 0
  // the calls answer 0, 0, 1, 0, 0 and so on. What an answer means depends on the module: 0 is a
  // failure for Modbus and the boards but a success for the TwinCAT updates.
  std::deque<int> results;  // next results; when empty, fallback
  int fallback = 0;
  int calls = 0;
  std::vector<uint8_t> outputsSeen;                     // the output buffer of the last call
  std::vector<std::pair<size_t, uint16_t>> inputWords;  // words the next call delivers
  // Counts the call before it picks the answer, so calls also includes those answered from
  // fallback, and a test can check for "no exchange" whatever is scripted.
  int Next() {
    ++calls;
    if (results.empty()) return fallback;
    const int r = results.front();
    results.pop_front();
    return r;
  }
};
// The module entries are plain function pointers and carry no test object, so the fakes keep their
// state in globals; the fixture's constructor empties each record.
FakeEntries g_modbus;
FakeEntries g_board;
FakeEntries g_canRefresh;
FakeEntries g_twinCatInput;
FakeEntries g_twinCatOutput;
// Written by each FakeRefresh call and not reset by the fixture, so it means something only once
// g_canRefresh.calls has gone up.
bool g_refreshUnderLock = false;

// Keeps a copy of the output buffer and writes just the scripted words to the input buffer, low
// byte first: {2, 0x1230} puts 0x30 at byte 2 and 0x12 at byte 3. Other input bytes keep what the
// caller put there, which lets a test see how untouched input is treated.
int FakeNetworkExchange(void* out, int outBytes, void* in, int /*inBytes*/) {
  g_modbus.outputsSeen.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outBytes);
  for (const auto& [offset, word] : g_modbus.inputWords) {
    auto* bytes = static_cast<uint8_t*>(in);
    bytes[offset] = static_cast<uint8_t>(word & 0xFF);
    bytes[offset + 1] = static_cast<uint8_t>(word >> 8);
  }
  // A word is delivered once. The second tick of the scaling test depends on this: the module then
  // leaves that input alone.
  g_modbus.inputWords.clear();
  return g_modbus.Next();
}
int FakeBoardExchange(int, void*, int, void*, int) { return g_board.Next(); }
// Serves as the Refresh entry of whichever bus a test attaches it to, so the TwinCAT test counts
// its refreshes in g_canRefresh too.
void FakeRefresh(void*, void*) {
  g_refreshUnderLock = ExecutiveLock().HeldByCurrentThread();
  g_canRefresh.Next();
}
int32_t FakeInputUpdate(uint16_t) { return g_twinCatInput.Next(); }
int32_t FakeOutputUpdate(uint16_t) { return g_twinCatOutput.Next(); }

// One fake module library as the test sees it; the test's own handle keeps it loaded, so its
// counters outlive the reloads.
class FakeLibrary {
 public:
  // A test makes this object before the loader opens the module, so the counts begin with the
  // start-up's own Open. If the load fails, probe_ stays empty and Valid() is false.
  explicit FakeLibrary(const char* name)
      : library_(win32::ModuleLoader(TestModuleFolder()).Load(name)) {
    if (!library_) return;
    probe_ = std::make_unique<FakeModuleProbe>(*library_);
    probe_->Reset();
  }
  bool Valid() const { return probe_ && probe_->Valid(); }
  int Count(const char* entry) const { return probe_->CallCount(entry); }
  void SetResult(const char* entry, int result) const { probe_->SetResult(entry, result); }

 private:
  // Declared before probe_ so that the probe, which was built on this library, is destroyed first.
  std::unique_ptr<win32::LoadedModule> library_;
  std::unique_ptr<FakeModuleProbe> probe_;
};

// physicalNumber counts words from 1, so the point's word lies at byte 2 * (physicalNumber - 1) of
// the image: number 3 is at offset 4, number 6 at offset 10.
IoPointDefinition AnalogPoint(int physicalNumber, int16_t normalize,
                              int16_t kindBoard = kNetworkAnalogBoardKind) {
  IoPointDefinition point{};
  point.kindBoard = kindBoard;
  point.physicalNumber = physicalNumber;
  point.normalize = normalize;
  return point;
}

class FieldBusExchangeTest : public ::testing::Test {
 protected:
  // Reporting is as direct as the settings allow: no grace period and no retries. A test that
  // needs either sets it before Start.
  FieldBusExchangeTest() : clock_(5000) {
    Settings().NoMessageBox = 1;
    Settings().TimeBeforeSendErrorToGUIMs = 0;
    Settings().NumberRetryFieldbus = 0;
    Settings().NumeroByteReadFieldBus = 16;
    Settings().NumeroByteWriteFieldBus = 16;
    ResetDriveBuses();
    for (FakeEntries* f : {&g_modbus, &g_board, &g_canRefresh, &g_twinCatInput, &g_twinCatOutput})
      *f = {};
    std::memset(&area_, 0, sizeof area_);
    ExchangeArea().address = 0x1000;
    ExchangeArea().bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(&area_), sizeof area_);
    // Records the requested pause instead of sleeping. The lambda holds this, so the destructor
    // has to put the default hooks back.
    FieldBusExchangeNeighbours().Pause = [this](uint32_t ms) { pauses_.push_back(ms); };
    FieldbusLoaderSettings().moduleFolder = TestModuleFolder();
    // The opposite of what an emergency stop leaves (0, 1 and 0), so a test can tell that the stop
    // did its work.
    MachineRunning = 1;
    MachineRunningChanged = 0;
    StopInProgress.store(1);
  }
  // The body runs before the members are destroyed, so modules are unloaded while area_ and the
  // settings still exist. The exchange area and the analog tables are emptied because they point
  // into the fixture and at locals of the test body.
  ~FieldBusExchangeTest() override {
    UnloadFieldbusModules();
    ResetDriveBuses();
    ExchangeArea() = ExchangeAreaState{};
    TwinCatImages() = TwinCatImagesState{};
    TwinCatIo().InputUpdate = nullptr;
    TwinCatIo().OutputUpdate = nullptr;
    for (auto*& slot : AnalogInputTable) slot = nullptr;
    for (auto*& slot : AnalogOutputTable) slot = nullptr;
    FieldbusCpus() = FieldbusCpuTable{};
    FieldbusLoaderSettings().moduleFolder.clear();
    RestoreDefaultFieldBusExchangeHooks();
  }

  // Grace period and report pause are measured from this tick, and the failure countdown is loaded
  // from NumberRetryFieldbus: with 3, two failures leave it at 1. A test that changes the setting
  // calls Start again.
  void Start() { ResetFieldBusExchange(clock_->TickCount()); }

  // The in-process Modbus module, active.
  void UseFakeModbus() {
    // Goes round the loader: the entry points straight at the fake, and the switch gets the value
    // that a successful open stores.
    OtherModules().ExchangeModbusArea = &FakeNetworkExchange;
    Settings().ModuloFieldBusTCP_IO = kModuleOpen;
  }

  static void PutWord(uint8_t* image, size_t offset, uint16_t value) {
    image[offset] = static_cast<uint8_t>(value & 0xFF);
    image[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
  static uint16_t Word(const uint8_t* image, size_t offset) {
    return static_cast<uint16_t>(image[offset] | (image[offset + 1] << 8));
  }

  // Counts from the making of the fixture. The recorder is not cleared between the cases of one
  // test, so looping tests compare with a count taken earlier.
  int Emergencies() const {
    int n = 0;
    for (const auto& call : devices_.Calls()) {
      if (call.target == "emergency") {
        EXPECT_EQ(call.value, kFieldBusStopValue);
        ++n;
      }
    }
    return n;
  }
  int LogCount(const std::string& text) const {
    const std::string log = server_testing::ReadWholeFile(folder_.File(kEventLogFileName));
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  server_testing::ScopedSettings settings_;
  win32::testing::ScopedManualClock clock_;
  win32::testing::ScopedRecordingNotifier notifier_;
  server_testing::ScopedSystemFolder folder_;
  server_testing::FakeDeviceServices devices_;
  EcatExchangeArea area_{};
  std::vector<uint32_t> pauses_;
};

// ---- analog scaling of the network modules ----

TEST_F(FieldBusExchangeTest, ModbusGetsAScaledCopyAndItsInputsAreScaledOnce) {
  IoPointDefinition out1 = AnalogPoint(1, 1);
  IoPointDefinition out3 = AnalogPoint(3, 1);
  IoPointDefinition plainOut = AnalogPoint(5, 0);       // NORMALIZE 0: not scaled
  IoPointDefinition otherBoard = AnalogPoint(6, 1, 2);  // another board kind: not scaled
  IoPointDefinition in2 = AnalogPoint(2, 1);
  AnalogOutputTable[0] = &out1;
  AnalogOutputTable[1] = &out3;
  AnalogOutputTable[2] = &plainOut;
  AnalogOutputTable[3] = &otherBoard;
  AnalogInputTable[0] = &in2;
  Start();
  UseFakeModbus();
  g_modbus.fallback = 1;
  PutWord(area_.outputs, 0, 0x0123);
  PutWord(area_.outputs, 4, 0x9230);
  PutWord(area_.outputs, 8, 0x0123);
  PutWord(area_.outputs, 10, 0x0123);
  area_.inputs[8] = 0x5A;  // another writer's byte, left alone by the module
  g_modbus.inputWords = {{2, 0x1230}};

  FieldBusTimerProc(kFieldBusThreadTimerId);

  ASSERT_EQ(g_modbus.outputsSeen.size(), 16u);
  // Scaling shifts the word four bits left within 16 bits and sets the top bit. 0x0123 becomes
  // 0x1230 and then 0x9230; 0x9230 loses its leading 9, becomes 0x2300 and then 0xA300.
  EXPECT_EQ(Word(g_modbus.outputsSeen.data(), 0), 0x9230);
  EXPECT_EQ(Word(g_modbus.outputsSeen.data(), 4), 0xA300);
  EXPECT_EQ(Word(g_modbus.outputsSeen.data(), 8), 0x0123);
  EXPECT_EQ(Word(g_modbus.outputsSeen.data(), 10), 0x0123);
  EXPECT_EQ(Word(area_.outputs, 0), 0x0123);  // the image keeps its writers' values
  EXPECT_EQ(Word(area_.outputs, 4), 0x9230);
  // Inputs go the other way: 0x1230 shifted four bits right is 0x0123. A second division on the
  // next tick would leave 0x0012.
  EXPECT_EQ(Word(area_.inputs, 2), 0x0123);
  EXPECT_EQ(area_.inputs[8], 0x5A);
  EXPECT_EQ(pauses_, std::vector<uint32_t>{kFirstModbusPauseMs});

  // Next tick: the same outputs reach the module scaled again (not twice), an input word the
  // module leaves alone is not divided again, and there is no second pause.
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(Word(g_modbus.outputsSeen.data(), 0), 0x9230);
  EXPECT_EQ(Word(area_.inputs, 2), 0x0123);
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(FieldBusExchange().networkFailures, 0);
}

// Sets one access count as the driver would and expects the tick to back off. The exchange adds
// its own count to a half, finds another one there and takes its own away again, so outputAccess
// must read 1 afterwards and not 2. A held input half stops the exchange as well. The fake answers
// with a failure at first, so an exchange that ran would show in networkFailures too.
TEST_F(FieldBusExchangeTest, AHalfTheDriverHoldsIsSkippedForTheTick) {
  Start();
  UseFakeModbus();
  g_modbus.fallback = 0;  // every exchange that runs fails
  DriveBusState& canOpen = DriveBusOf(DriveBus::CanOpenDS);
  canOpen.opened = true;
  canOpen.ioPointCount = 1;
  canOpen.api.Refresh = &FakeRefresh;
  Settings().ModuloCanOpenDS = 1;

  area_.outputAccess = 1;  // the driver copies the outputs
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(g_modbus.calls, 0);
  EXPECT_EQ(g_canRefresh.calls, 0);
  EXPECT_EQ(FieldBusExchange().networkFailures, 0);
  EXPECT_EQ(area_.outputAccess, 1);  // our count went back down

  area_.outputAccess = 0;
  area_.inputAccess = 1;
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(g_modbus.calls, 0);
  EXPECT_EQ(g_canRefresh.calls, 0);

  area_.inputAccess = 0;
  g_modbus.fallback = 1;
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(g_canRefresh.calls, 1);
  EXPECT_TRUE(g_refreshUnderLock);
  EXPECT_EQ(g_modbus.calls, 1);
}

// What each step holds while a module works: the refresh and the board exchange run on the
// area with both halves ours (count 1) and the refresh alone under ExecutiveLock; the Modbus
// module exchanges its own buffers with no half held, so a slow module never keeps the driver
// off the area; after the tick every count is back at 0.
struct HeldDuring {
  int16_t inputs;
  int16_t outputs;
  bool locked;
  bool operator==(const HeldDuring&) const = default;
};
EcatExchangeArea* g_watchedArea = nullptr;
std::vector<std::pair<std::string, HeldDuring>> g_held;
// Has to be called from inside the module entry: HeldByCurrentThread answers for the calling
// thread, and the access counts are back at 0 once the tick ends.
void NoteHeld(const char* step) {
  g_held.push_back({step,
                    {g_watchedArea->inputAccess, g_watchedArea->outputAccess,
                     ExecutiveLock().HeldByCurrentThread()}});
}
void WatchedRefresh(void*, void*) { NoteHeld("refresh"); }
int WatchedBoard(int, void*, int, void*, int) {
  NoteHeld("board");
  return 1;
}
int WatchedModbus(void*, int, void*, int) {
  NoteHeld("modbus");
  return 1;
}

// Ticks once through each timer entry and expects the same three records from both, in the order
// refresh, board, modbus. {1, 1, true} means both halves and the lock are held, {0, 0, false}
// means none of them. Reordering the steps, or moving the Modbus exchange into the span that holds
// the halves, breaks the comparison.
TEST_F(FieldBusExchangeTest, ModulesWorkOnTheAreaOnlyWithBothHalvesAndExchangeWithNone) {
  Start();
  g_watchedArea = &area_;
  g_held.clear();
  DriveBusState& canOpen = DriveBusOf(DriveBus::CanOpenDS);
  canOpen.opened = true;
  canOpen.ioPointCount = 1;
  canOpen.api.Refresh = &WatchedRefresh;
  Settings().ModuloCanOpenDS = 1;
  Settings().ModuloFieldBusHilscher = kModuleOpen;
  OtherModules().ExchangeHilscherBoard = &WatchedBoard;
  OtherModules().ExchangeModbusArea = &WatchedModbus;
  Settings().ModuloFieldBusTCP_IO = kModuleOpen;

  FieldBusTimerCallback();
  FieldBusTimerProc(kFieldBusThreadTimerId);
  const std::vector<std::pair<std::string, HeldDuring>> once = {
      {"refresh", {1, 1, true}}, {"board", {1, 1, false}}, {"modbus", {0, 0, false}}};
  std::vector<std::pair<std::string, HeldDuring>> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(g_held, twice);
  EXPECT_EQ(area_.inputAccess, 0);
  EXPECT_EQ(area_.outputAccess, 0);
  OtherModules().ExchangeHilscherBoard = nullptr;
  OtherModules().ExchangeModbusArea = nullptr;
  // Points into the fixture, so it must not outlive the test.
  g_watchedArea = nullptr;
}

// An exchange area without bytes stops both timer entries before a module is called, although
// Modbus is open.
TEST_F(FieldBusExchangeTest, NoExchangeAreaNoExchange) {
  Start();
  UseFakeModbus();
  ExchangeArea() = ExchangeAreaState{};
  FieldBusTimerCallback();
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(g_modbus.calls, 0);
}

// ---- TwinCAT ----

TEST_F(FieldBusExchangeTest, TwinCatImagesAreCopiedAndAFailedInputUpdateSkipsTheStep) {
  // The two images get different patterns, 0x10 to 0x1F in and 0x80 to 0x8F out, so a copy in the
  // wrong direction would show.
  uint8_t twinIn[16];
  uint8_t twinOut[16] = {};
  for (int i = 0; i < 16; ++i) twinIn[i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 16; ++i) area_.outputs[i] = static_cast<uint8_t>(0x80 + i);
  TwinCatImages().input = twinIn;
  TwinCatImages().output = twinOut;
  TwinCatIo().InputUpdate = &FakeInputUpdate;
  TwinCatIo().OutputUpdate = &FakeOutputUpdate;
  Settings().ModuloTwinCAT = 1;
  DriveBusState& bus = DriveBusOf(DriveBus::TwinCat);
  bus.opened = true;
  bus.axisCount = 1;
  bus.api.Refresh = &FakeRefresh;
  Start();

  // The queue holds one failure; the second tick gets the fallback 0 and runs the whole step.
  // After a failed input update the tick copies neither image, refreshes nothing and sends no
  // outputs.
  g_twinCatInput.results = {1};  // failed
  FieldBusTimerCallback();
  EXPECT_EQ(area_.inputs[0], 0);
  EXPECT_EQ(twinOut[0], 0);
  EXPECT_EQ(g_canRefresh.calls, 0);
  EXPECT_EQ(g_twinCatOutput.calls, 0);

  FieldBusTimerCallback();
  EXPECT_EQ(0, std::memcmp(area_.inputs, twinIn, 16));
  EXPECT_EQ(0, std::memcmp(twinOut, area_.outputs, 16));
  EXPECT_EQ(area_.inputs[16], 0);  // NumeroByteReadFieldBus bytes only
  EXPECT_EQ(g_canRefresh.calls, 1);
  EXPECT_TRUE(g_refreshUnderLock);
  EXPECT_EQ(g_twinCatOutput.calls, 1);

  FieldBusTimerProc(kFieldBusThreadTimerId);  // the thread timer has no TwinCAT step
  EXPECT_EQ(g_twinCatInput.calls, 2);
}

// The shutdown closes the drive modules under ExecutiveLock while the exchange timer still
// ticks: a tick that planned a refresh and then waited for the lock finds the module closed
// and leaves it alone.
std::atomic<pid_t> g_tickThread{0};
// Stands in for the TwinCAT input update, which the tick calls before it waits for ExecutiveLock.
// Returning 0 reports success, so the tick goes on towards its refresh.
int32_t NoteTickThread(uint16_t) {
  g_tickThread = static_cast<pid_t>(::syscall(SYS_gettid));
  return 0;
}
// The thread's state letter from /proc ('S' while it waits on a lock).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The thread's name stands in parentheses and may itself hold spaces or a ')', hence the search
  // from the end; the state letter is two characters past the last ')'. A thread that has ended
  // has no file, so the line stays empty and the answer is '?'.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

TEST_F(FieldBusExchangeTest, AModuleClosedWhileTheTickWaitedForTheLockIsNotRefreshed) {
  TwinCatIo().InputUpdate = &NoteTickThread;
  Settings().ModuloTwinCAT = 1;  // only for the input update that names the tick's thread
  DriveBusState& canOpen = DriveBusOf(DriveBus::CanOpenDS);
  canOpen.opened = true;
  canOpen.ioPointCount = 1;
  canOpen.api.Refresh = &FakeRefresh;
  Settings().ModuloCanOpenDS = 1;
  Start();
  g_tickThread = 0;
  // Declared outside the block that holds the lock, because a join inside it would wait for a tick
  // that is itself waiting for the lock.
  std::thread tick;
  bool waited = false;
  {
    win32::Guard shutdown(ExecutiveLock());
    tick = std::thread([] { FieldBusTimerCallback(); });
    // Real time, as the tick runs on a real thread. If the tick does not block, the deadline ends
    // the loop and waited stays false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waited && std::chrono::steady_clock::now() < deadline) {
      waited = g_tickThread.load() != 0 && ThreadState(g_tickThread.load()) == 'S';
      std::this_thread::yield();
    }
    canOpen.opened = false;  // the module's close
  }
  tick.join();
  EXPECT_TRUE(waited) << "the tick never waited for the lock";
  EXPECT_EQ(g_canRefresh.calls, 0);
}

// ---- board failures ----

TEST_F(FieldBusExchangeTest, HilscherIsSilentInTheGracePeriodThenReportsOncePer10000Ms) {
  Settings().TimeBeforeSendErrorToGUIMs = 30000;
  Settings().ModuloFieldBusHilscher = kModuleOpen;
  OtherModules().ExchangeHilscherBoard = &FakeBoardExchange;
  g_board.fallback = 0x100;  // low byte 0: failed
  Start();
  // Both limits must be exceeded, not just reached. At 30000 the grace period still holds, so the
  // first report comes at 30010; 40010 is exactly 10000 later and stays silent, so the second
  // comes at 40020. A third would be due at 50030, after the loop.
  std::vector<uint32_t> reportsAt;  // ms after start
  for (uint32_t t = 0; t <= 50000; t += 10) {
    const int before = Emergencies();
    FieldBusTimerProc(kFieldBusThreadTimerId);
    if (Emergencies() != before) reportsAt.push_back(t);
    clock_->Advance(10);
  }
  EXPECT_EQ(reportsAt, (std::vector<uint32_t>{30010, 40020}));
  EXPECT_EQ(LogCount(kBoardText), 2);
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(MachineRunningChanged, 1);
  EXPECT_EQ(StopInProgress.load(), 0);
}

// With NumberRetryFieldbus at 2, the first and second Hilscher failures pass and the third raises
// the stop, so failures ends at 3 and failures - 1 is 2. Softing reports its first failure, which
// gives 0.
TEST_F(FieldBusExchangeTest, TheCountdownHoldsHilscherReportsButNotSoftingReports) {
  struct Case {
    const char* name;
    bool softing;
    int failuresBeforeReport;  // failed exchanges that pass before the first report
  };
  const Case cases[] = {{"Hilscher, 2 retries", false, 2}, {"Softing ignores them", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherModules() = OtherModulesApi{};
    Settings().ModuloFieldBusHilscher = c.softing ? 0 : kModuleOpen;
    Settings().ModuloFieldBusSofting = c.softing ? kModuleOpen : 0;
    (c.softing ? OtherModules().ExchangeSoftingBoard : OtherModules().ExchangeHilscherBoard) =
        &FakeBoardExchange;
    Settings().NumberRetryFieldbus = 2;
    Start();
    clock_->Advance(kBoardFailureReportMs + 1);  // outside the grace period and the report pause
    g_board = {};
    const int before = Emergencies();
    int failures = 0;
    while (Emergencies() == before && failures < 10) {
      FieldBusTimerProc(kFieldBusThreadTimerId);
      ++failures;
    }
    EXPECT_EQ(failures - 1, c.failuresBeforeReport);
  }
}

// Two failures take the countdown from 3 to 1 and the success puts it back to 3, so failures with
// a success between them do not add up to a report.
TEST_F(FieldBusExchangeTest, AHilscherSuccessReloadsTheCountdown) {
  Settings().ModuloFieldBusHilscher = kModuleOpen;
  OtherModules().ExchangeHilscherBoard = &FakeBoardExchange;
  Settings().NumberRetryFieldbus = 3;
  Start();
  g_board.results = {0, 0, 1};
  for (int i = 0; i < 2; ++i) FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(FieldBusExchange().failureCountdown, 1);
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(FieldBusExchange().failureCountdown, 3);

  Settings().NumberRetryFieldbus = -3;  // counts as 0: reported, never silent for good
  Start();
  clock_->Advance(20000);
  g_board.results = {0};
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(Emergencies(), 1);
}

// ---- network failures and reloads (the fake Tollmar and Brevan libraries) ----

class NetworkReloadTest : public FieldBusExchangeTest {
 protected:
  // Tollmar loaded and opened as the start-up does; every exchange fails (its default 0).
  void LoadTollmar() {
    // The CPU table has to be filled before LoadOtherModules, which passes its entries to AddCPU
    // once the module is open. The switch value 1 asks for the module; a successful open replaces
    // it with kModuleOpen.
    FieldbusCpus().NumeroCPU = 1;
    FieldbusCpus().cpus[0] = FieldbusCpu{"10.0.0.1", 502, 1, 2, 3, 4, 5, 6};
    Settings().ModuloFieldBusTCP_IO = 1;
    LoadOtherModules();
    ASSERT_EQ(Settings().ModuloFieldBusTCP_IO, kModuleOpen);
  }
  int emergenciesBefore_ = 0;
};

// Failures 1 to 16 each close, reopen and set up the module again: 16 closes and, with the
// start-up's, 17 opens. Failure 17 logs, stops the machine and unloads, so the closes reach 17 and
// the opens stay there. Retry settings 0 and -3 must give the same result.
TEST_F(NetworkReloadTest, ModbusIsReloadedSixteenTimesThenReportedAndUnloaded) {
  for (int16_t retry : {0, -3}) {
    SCOPED_TRACE(retry);
    FakeLibrary tollmar("Tollmar");
    ASSERT_TRUE(tollmar.Valid());
    Settings().NumberRetryFieldbus = retry;
    LoadTollmar();
    Start();
    for (int i = 0; i < 16; ++i) FieldBusTimerProc(kFieldBusThreadTimerId);
    EXPECT_EQ(tollmar.Count("CloseTollmar"), 16);
    EXPECT_EQ(tollmar.Count("OpenTollmar"), 17);  // the start-up's and 16 reloads
    EXPECT_EQ(tollmar.Count("AddCPU"), 17);
    EXPECT_TRUE(FieldbusModuleLoaded(FieldbusModule::TcpIo));
    EXPECT_EQ(Settings().ModuloFieldBusTCP_IO, kModuleOpen);
    EXPECT_EQ(LogCount(kNetworkText), 0);
    EXPECT_EQ(Emergencies() - emergenciesBefore_, 0);

    FieldBusTimerProc(kFieldBusThreadTimerId);  // the 17th failure
    EXPECT_EQ(LogCount(kNetworkText), 1);
    EXPECT_EQ(Emergencies() - emergenciesBefore_, 1);
    EXPECT_EQ(tollmar.Count("CloseTollmar"), 17);
    EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::TcpIo));

    FieldBusTimerProc(kFieldBusThreadTimerId);  // stays unloaded
    EXPECT_EQ(tollmar.Count("ExchangeModbusArea"), 17);
    EXPECT_EQ(tollmar.Count("OpenTollmar"), 17);

    // The second pass uses the same fixture, so the log file is removed and the stops counted so
    // far are remembered.
    UnloadFieldbusModules();
    std::filesystem::remove(folder_.File(kEventLogFileName));
    emergenciesBefore_ = Emergencies();
  }
}

// The first failure counts 1 and reloads the module, hence one close. With
// kNoModbusFailureHandling a failure in FieldBusTimerCallback touches neither counter nor module,
// while the same failure in FieldBusTimerProc counts and closes it a second time.
TEST_F(NetworkReloadTest, ASuccessClearsTheCounterAnd255SparesOnlyTheMultimediaTick) {
  FakeLibrary tollmar("Tollmar");
  ASSERT_TRUE(tollmar.Valid());
  LoadTollmar();
  Start();
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(FieldBusExchange().networkFailures, 1);
  tollmar.SetResult("ExchangeModbusArea", 1);
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(FieldBusExchange().networkFailures, 0);

  tollmar.SetResult("ExchangeModbusArea", 0);
  Settings().NumberRetryFieldbus = kNoModbusFailureHandling;
  FieldBusTimerCallback();
  EXPECT_EQ(FieldBusExchange().networkFailures, 0);
  EXPECT_EQ(tollmar.Count("CloseTollmar"), 1);
  FieldBusTimerProc(kFieldBusThreadTimerId);
  EXPECT_EQ(FieldBusExchange().networkFailures, 1);
  EXPECT_EQ(tollmar.Count("CloseTollmar"), 2);
}

// The three blocks share one fixture, so the log count carries over: 1 after the first block, 2
// after the second and still 2 after the third. The one stop seen in the second block is the first
// block's.
TEST_F(NetworkReloadTest, AFailedReopenOrReloadLeavesTheModuleUnloaded) {
  {
    SCOPED_TRACE("OpenTollmar refuses: stop, 216, unloaded");
    FakeLibrary tollmar("Tollmar");
    LoadTollmar();
    Start();
    tollmar.SetResult("OpenTollmar", 1);
    FieldBusTimerProc(kFieldBusThreadTimerId);
    EXPECT_EQ(LogCount(kNetworkText), 1);
    EXPECT_EQ(Emergencies(), 1);
    EXPECT_EQ(tollmar.Count("CloseTollmar"), 2);  // before the reload and after the refusal
    EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::TcpIo));
    EXPECT_NE(Settings().ModuloFieldBusTCP_IO, kModuleOpen);
  }
  {
    SCOPED_TRACE("OpenBrevan refuses: 216 without a stop");
    FakeLibrary brevan("Brevan");
    Settings().ModuloFieldBusCanOpen = 1;
    LoadOtherModules();
    ASSERT_EQ(Settings().ModuloFieldBusCanOpen, kModuleOpen);
    brevan.SetResult("ExchangeCanOpenArea", 1);  // nonzero: failed
    brevan.SetResult("OpenBrevan", 1);
    FieldBusTimerProc(kFieldBusThreadTimerId);
    EXPECT_EQ(LogCount(kNetworkText), 2);
    EXPECT_EQ(Emergencies(), 1);
    EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::CanOpenMaster));
    EXPECT_EQ(brevan.Count("OpenBrevan"), 2);
  }
  {
    SCOPED_TRACE("the file is gone: inactive, unloaded, nothing logged");
    FakeLibrary tollmar("Tollmar");
    LoadTollmar();
    // The folder changes after the start-up has loaded the module, so it is the reload that finds
    // no file.
    win32::testing::TempFolder empty;
    FieldbusLoaderSettings().moduleFolder = empty.Path();
    FieldBusTimerProc(kFieldBusThreadTimerId);
    EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::TcpIo));
    EXPECT_EQ(Settings().ModuloFieldBusTCP_IO, 0);
    EXPECT_EQ(LogCount(kNetworkText), 2);
    FieldBusTimerProc(kFieldBusThreadTimerId);
    EXPECT_EQ(tollmar.Count("ExchangeModbusArea"), 1);
  }
}

}  // namespace
