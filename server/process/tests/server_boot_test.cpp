// The executive's part of start-up and shutdown, with fakes for the steps other parts own:
// the order of the steps, the workers and timers, the watched items, the boot programs,
// and what the shutdown leaves behind (threads, globali.zet).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/com/process_methods.h"
#include "server/config/general_parameters_reader.h"
#include "server/config/global_variable_image.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/boot_trace.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/motion_signal_thread.h"
#include "server/executive/real_time_timer.h"
#include "server/executive/worker_threads.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/channel/motion_ring.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/lathe/lathe_keyed_texts.h"
#include "server/process/server_process.h"
#include "server/process/server_teardown.h"
#include "server/records/command_lists.h"
#include "server/records/event_dispatch.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/eventually.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/file_size_limit.h"
#include "server/testing/scripted_global_driver.h"

namespace {

int ThreadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
  }
  return n;
}

class ServerBootTest : public ::testing::Test {
 protected:
  ServerBootTest() : registry_(folder_) {
    savedPaths_ = Paths();
    savedSteps_ = TheStartupSteps();
    systemFolder_ = registry_.DriveC() + "/SISTEMA";
    std::filesystem::create_directories(systemFolder_);
    Paths().PathSistema = "C:\\SISTEMA\\";
    Paths().FileSistemaTxt = "C:\\SISTEMA\\sistema.txt";
    Paths().FileVosbl = "C:\\SISTEMA\\vosbl.ini";
    Paths().FileGlobaliZet = "C:\\SISTEMA\\globali.zet";
    Paths().PathPartProgramGP = "C:\\SISTEMA\\GP\\";
    SetSystemFolder(systemFolder_);
    Settings().TempoScansioneMs = ScanPeriodMs(0.020);
    Settings().EtherCAT = 0;
    TheStartupSteps().loadFieldbusModules = [] { BootTrace("fake load fieldbus modules"); };
    SetBootTraceSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      trace_.emplace_back(line);
    });
    ResetMachineStateWords();
  }
  ~ServerBootTest() override {
    SetBootTraceSink({});
    TheStartupSteps() = savedSteps_;
    SetSystemFolder("");
    Paths() = savedPaths_;
    ResetMachineStateWords();
  }

  std::vector<std::string> Trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }
  std::string Log() const {
    const std::string path = systemFolder_ + "/VosError.txt";
    return server_testing::FileExists(path) ? server_testing::ReadWholeFile(path) : std::string();
  }
  std::string Sistema() const { return systemFolder_ + "/sistema.txt"; }

  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_;
  server_testing::ScopedSettings settings_;
  server_testing::ScopedServerMainLoop loop_;
  server_testing::ExecutivePoolsEnvironment pools_;
  server_testing::ScriptedGlobalDriver driver_;
  ServerPaths savedPaths_;
  StartupSteps savedSteps_;
  std::string systemFolder_;
  std::mutex mutex_;
  std::vector<std::string> trace_;
};

// Every line of expected appears in trace in this order (other lines may come between).
::testing::AssertionResult InOrder(const std::vector<std::string>& trace,
                                   const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& line : expected) {
    auto it = std::find(trace.begin() + static_cast<std::ptrdiff_t>(at), trace.end(), line);
    if (it == trace.end())
      return ::testing::AssertionFailure() << "missing or out of order: " << line;
    at = static_cast<size_t>(it - trace.begin()) + 1;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ServerBootTest, StartUpAndShutdownStepsRunInOrder) {
  RunExecutiveStartup();
  EXPECT_TRUE(WorkersRunning());
  RunExecutiveShutdown();
  const std::vector<std::string> trace = Trace();
  EXPECT_TRUE(InOrder(
      trace,
      {"step 8 load fieldbus modules", "fake load fieldbus modules", "step 9 sercos ring",
       "step 10 start worker threads", "timer 9 20 ms", "timer 11 100 ms", "start transmit",
       "start sound", "start process-step", "start cnc", "start lathe", "start drilling",
       "start plc-signal", "start plc-cycle", "start plc-interrupt", "start motion-signal",
       "priority motion-signal highest", "start service-signal", "priority service-signal highest",
       "start io-wait", "start io-wait-2", "start look-ahead", "step 12 launch startup programs",
       "launch startup programs", "shutdown 1 machine running 0",
       // what reads the channels, joined before the stop frees them
       "shutdown 1b channel threads", "stop process-step", "stop cnc", "stop lathe",
       "stop drilling", "stop motion-signal", "stop look-ahead", "shutdown 2 machine stop",
       "shutdown 3 stop fieldbus and tasks", "stop fieldbus and tasks",
       "shutdown 4 unload gp programs", "shutdown 5 rings, active iso command",
       "shutdown 6 stop worker threads", "stop plc-signal", "timers killed", "stop transmit",
       "stop sound", "stop plc-cycle", "stop plc-interrupt", "stop service-signal", "stop io-wait",
       "stop io-wait-2", "free configuration tables", "teardown"}));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "step 11 ethercat"), 0);
  // Stop, emergency, shutdown motion; the reset's own stop; then the three once more.
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{-7, -3, -15, -7, -7, -3, -15}));
  EXPECT_FALSE(WorkersRunning());
  EXPECT_EQ(MachineRunningChanged, 1);
}

TEST_F(ServerBootTest, TheKeyedTextListsLiveFromTheWorkersStartToTheirEnd) {
  GetHeadArea(0)->keyedTextKey = 1;
  RunExecutiveStartup();
  {
    win32::Guard guard(ExecutiveLock());
    EXPECT_EQ(RestartKeyedTextList(0), 1);
    EXPECT_EQ(AppendKeyedText("G1 X10", 0), 1) << "the table exists once the workers run";
  }
  RunExecutiveShutdown();
  EXPECT_EQ(AppendKeyedText("G1 X10", 0), 0) << "freed with the workers";
  GetHeadArea(0)->keyedTextKey = 0;
}

// A core that is not there (the shutdown's own stop ended it, or it never came) is nothing
// to report while the server ends; any other refusal still is, and so is a missing core
// while the server runs.
TEST_F(ServerBootTest, TheShutdownReportsNoRefusalForACoreThatIsNotThere) {
  constexpr int16_t kNoCore = 1003;
  RunExecutiveStartup();
  driver_.AnswerEverything({kNoCore, 0});
  SendEmergencyCommandToDriver(10.0);
  const std::string running = Log();
  EXPECT_NE(running.find("Comando globale rifiutato dal driver: codice -3, stato 1003"),
            std::string::npos)
      << running;
  driver_.Reset();
  driver_.Answer(-7, {{kNoCore, 0}});
  driver_.Answer(-15, {{kNoCore, 0}});
  driver_.Answer(-3, {{1, 0}, {kNoCore, 0}});  // the first emergency refused for a reason
  RunExecutiveShutdown();
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{-7, -3, -15, -7, -7, -3, -15}));
  const std::string ended = Log().substr(running.size());
  size_t refusals = 0;
  for (size_t at = ended.find("rifiutato"); at != std::string::npos;
       at = ended.find("rifiutato", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 1u) << ended;
  EXPECT_NE(ended.find("codice -3, stato 1\r"), std::string::npos) << ended;
}

// The hooks through which lower folders reach upper ones are installed by the start-up itself,
// before the modules load: a deleted command's block goes with it, a drive module's report
// completes its command, and a kill ends its ISO channel.
TEST_F(ServerBootTest, TheStartUpInstallsTheLayerHooksBeforeTheModulesLoad) {
  CommandPool.SetOwnedRelease(nullptr);  // as a process finds them, not as the fixture left them
  ModuleCallbackNeighbours() = ModuleCallbackHooks{};
  SetIsoChannelStops({});
  int64_t blocksFreed = 0;
  int32_t reportedLeft = -1;
  int32_t channelsLeft = -1;
  TheStartupSteps().loadFieldbusModules = [&] {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* owner = CommandPool.NewCommand(TimedWaitList);
    owner->ownedBlock1 = AllocateBlock(8);
    const int64_t before = LiveBlockCount();
    CommandPool.DeleteFirstCommand(TimedWaitList);
    blocksFreed = before - LiveBlockCount();

    DriveBusOf(DriveBus::TwinCat).opened = true;  // as the module's Open leaves it
    DriveDoneCallbackTwinCat(IssueModuleToken(CommandPool.NewCommand(TwinCatWaitList)));
    DriveBusOf(DriveBus::TwinCat).opened = false;
    reportedLeft = TwinCatWaitList->list.count;

    CommandRecord* channel = CommandPool.NewCommand(CncChannelList);
    channel->ownerKind = kOwnerCncHead;
    channel->cncChannel = AllocIsoChannelRecord();
    KillIsoCncProgram(channel);
    channelsLeft = CncChannelList->list.count;
  };
  RunExecutiveStartup();
  RunExecutiveShutdown();
  EXPECT_EQ(blocksFreed, 2) << "the record and the block it owned";
  EXPECT_EQ(reportedLeft, 0);
  EXPECT_EQ(channelsLeft, 0);
}

// Discovery in step 8 resets the power signal's count of the real-time tick through the
// hook the start-up installs; after the shutdown the hook is the stand-in again.
TEST_F(ServerBootTest, DiscoveryInTheStartUpResetsThePowerSignalCount) {
  TheStartupSteps().loadFieldbusModules = [] { InitSystemDevices(); };
  ClearStandInCalls();
  RealTimeState().powerCount = 4;
  RunExecutiveStartup();
  EXPECT_EQ(RealTimeState().powerCount, 0);
  RunExecutiveShutdown();
  const std::vector<std::string> standIns = StandInCalls();
  EXPECT_EQ(std::count(standIns.begin(), standIns.end(), "ResetWatchedDataCounter"), 0);

  RealTimeState().powerCount = 4;
  InitSystemDevices();
  EXPECT_EQ(RealTimeState().powerCount, 4);
  CloseDriverDevice();
  ResetRealTimeTimerState();
  ClearStandInCalls();
}

// The program's executive services are the ISO channels': the run state comes from the
// head area; uninstalled, the default answers again.
TEST_F(ServerBootTest, TheProgramsExecutiveServicesReadTheHeadAreas) {
  PrepareHeadAreas();
  GetHeadArea(0)->runState[0] = 2;
  InstallServerServices();
  EXPECT_EQ(Executive().CncHeadRunState(0), 2);
  Executive().SetCncLookAheadFlag(0);
  EXPECT_EQ(GetHeadArea(0)->lookAheadWait, 1);
  UninstallServerServices();
  EXPECT_EQ(Executive().CncHeadRunState(0), 0);
  PrepareHeadAreas();
}

// The look-ahead worker of the running server serves its list: a channel whose sent move has
// completed gets it popped and goes back to the CNC list; the shutdown joins the worker with
// the queue still holding moves, and DiscardCncLookAhead gives them back.
TEST_F(ServerBootTest, TheLookAheadWorkerHandsACompletedChannelBack) {
  PrepareHeadAreas();
  ExecutionContext context{};
  RunExecutiveStartup();
  CommandRecord* channel = nullptr;
  LookAheadHeadWords& words = *GetLookAheadHeadWords(1);
  {
    win32::Guard guard(ExecutiveLock());
    channel = CommandPool.NewCommand(LookAheadList);
    channel->ownerKind = kOwnerCncHead;
    channel->returnList = CncChannelList;
    channel->cncChannel = AllocIsoChannelRecord();
    channel->cncChannel->headNumber = 1;
    // Back on the CNC list the channel meets the CNC block thread: held, a channel with a
    // program is left alone there.
    channel->programContext = &context;
    SystemRunStateWords.holdCommand = 1;
    words.queue =
        ClearLookAheadQueue(static_cast<LookAheadQueue*>(AllocateBlock(sizeof(LookAheadQueue))));
    static const LookAheadPayload move{};
    for (int i = 0; i < 3; ++i) (void)AppendLookAheadNode(words.queue, move);
    words.state = kLookAheadAccumulating;
    GetHeadArea(1)->lookAheadWait = 1;
  }
  WorkerThreadEvents().lookAhead.Set();
  EXPECT_TRUE(Eventually([&] {
    win32::Guard guard(ExecutiveLock());
    return channel->owner == CncChannelList;
  }));
  {
    win32::Guard guard(ExecutiveLock());
    EXPECT_EQ(words.queue->count, 2) << "the completed move popped, the next two kept";
  }
  RunExecutiveShutdown();
  EXPECT_FALSE(WorkersRunning());
  win32::Guard guard(ExecutiveLock());
  EXPECT_EQ(DiscardCncLookAhead(channel), 0);
  EXPECT_EQ(words.queue, nullptr);
  FreeLookAheadNodePool();
  ReleaseIsoChannelRecord(channel->cncChannel);
  channel->cncChannel = nullptr;
  channel->programContext = nullptr;
  SystemRunStateWords.holdCommand = 0;
  PrepareHeadAreas();
}

// The motion-signal walk's queued send and the HLC row's flush reach the motion ring once
// the program's services are in; uninstalled, the walk sends nothing again.
TEST_F(ServerBootTest, TheMotionSignalWalkReachesTheMotionRingOfTheProgram) {
  PrepareHeadAreas();
  GetHeadArea(0)->axisIndexMap[0] = 1;
  CommandRecord channel{};
  IsoChannelRecord* record = nullptr;
  CommandRecord* process = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    record = AllocIsoChannelRecord();
    channel.cncChannel = record;
    process = CommandPool.NewCommand(MotionWaitList);
    process->handle = 5;
    process->commandCode = static_cast<int32_t>(MotionCode::Hlc);
    process->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    auto* request = reinterpret_cast<VosDrvCommandRecord*>(process->requestArgument->data);
    request->code = 50;
    request->length = sizeof *request;
    process->cncHeadLink = AddChannelHead(record, &channel, process, 1);
    IsoBlock block;
    ClearIsoBlock(block);
    MotionElement x{};
    x.kind = 1;
    x.axisProgrammed[0] = 1;
    (void)QueueMotionBlockCnc(&channel, nullptr, &block, &x, 0);
    process->queuedMotion = 1;
  }
  ASSERT_NE(record->motionRing, nullptr);
  driver_.Answer(50, {{0, 1}, {0, 0}});  // the HLC request: pending, then done
  InstallServerServices();
  {
    win32::Guard guard(ExecutiveLock());
    WalkMotionWaitList(MotionWalk::WithQueuedSends);
  }
  const auto queries = driver_.Requests(-21);
  ASSERT_EQ(queries.size(), 1u) << "the queued send reached SendMotionBlocksCnc";
  EXPECT_EQ(queries[0].id, 5);
  EXPECT_EQ(record->motionRing->count, 0) << "a file program takes its block";
  EXPECT_EQ(record->reportedSequence, 1);
  {
    win32::Guard guard(ExecutiveLock());
    WalkMotionWaitList(MotionWalk::WithQueuedSends);  // the request is done: the HLC row
  }
  EXPECT_EQ(record->motionRing, nullptr) << "the row's flush reached FlushMotionRingCnc";
  EXPECT_EQ(MotionWaitList->list.count, 0);
  UninstallServerServices();
  EXPECT_FALSE(MotionRingNeighbours().SendMotionBlocksCnc);
  EXPECT_FALSE(MotionRingNeighbours().FlushMotionRingCnc);
  win32::Guard guard(AllocatorLock());
  ReleaseIsoChannelRecord(record);
  PrepareHeadAreas();
}

// The main loop's message 1030 completes its command once the program's services are in:
// the command goes to its return list.
TEST_F(ServerBootTest, Message1030CompletesItsCommandWithTheProgramsServices) {
  CommandRecord* command = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    command = CommandPool.NewCommand(TimedWaitList);
    command->returnList = HeldCommandList;
  }
  const win32::ThreadMessage message{static_cast<uint32_t>(EventMessageNumber::CompleteCommand), 0,
                                     reinterpret_cast<intptr_t>(command)};
  InstallServerServices();
  EXPECT_TRUE(DispatchEventMessage(message));
  UninstallServerServices();
  win32::Guard guard(ExecutiveLock());
  EXPECT_EQ(command->owner, HeldCommandList);
  EXPECT_EQ(command->returnList, nullptr);
  RecycleCommand(CommandPool, command->owner, command);
}

TEST_F(ServerBootTest, ShutdownLeavesNoThreadAndWritesTheGlobalsWhole) {
  const int before = ThreadCount();
  GlobalVariables[1] = 2.5;
  GlobalVariables[32767] = -7.0;
  RunExecutiveStartup();
  EXPECT_EQ(ThreadCount(), before + kWorkerCount);
  // The motion-signal worker serves a pending request when its event comes.
  driver_.Answer(-4, {{0, 1}, {0, 0}});
  SendHoldCommand(10.0);
  for (int i = 0; i < 5000 && !SignalMotionEvent(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the thread makes its event
  }
  for (int i = 0; i < 5000 && MotionSignalState().passes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a real thread: bounded wait
  }
  EXPECT_EQ(MotionSignalState().passes.load(), 1);
  {
    win32::Guard guard(ExecutiveLock());
    EXPECT_EQ(CommandPool.ListGetAt(MotionWaitList, 1), nullptr);
  }
  RunExecutiveShutdown();
  EXPECT_EQ(ThreadCount(), before);
  const std::string image = server_testing::ReadWholeFile(systemFolder_ + "/globali.zet");
  ASSERT_EQ(image.size(), kGlobalImageBytes);
  double first = 0.0, last = 0.0;
  std::memcpy(&first, image.data() + 8, 8);
  std::memcpy(&last, image.data() + 8 * 32767, 8);
  EXPECT_EQ(first, 2.5);
  EXPECT_EQ(last, -7.0);
  GlobalVariables[1] = 0.0;
  GlobalVariables[32767] = 0.0;
}

// The field-bus close as the exchange timer makes it: the stop joins the timer's thread, whose
// tick waits for ExecutiveLock before it refreshes the drive modules. The join is bounded here
// so that a stop holding the lock fails the test instead of hanging the server.
class CloseThatJoinsALockingTick final : public FieldbusShutdown {
 public:
  void CloseModules() override {
    std::future<void> done = ticked_.get_future();
    tick_ = std::thread([this] {
      win32::Guard guard(ExecutiveLock());
      ticked_.set_value();
    });
    joinedInTime = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (joinedInTime) tick_.join();
  }
  // After the shutdown: a tick left waiting has the lock by now.
  void Finish() {
    if (tick_.joinable()) tick_.join();
  }
  bool joinedInTime = false;

 private:
  std::promise<void> ticked_;
  std::thread tick_;
};

TEST_F(ServerBootTest, TheFieldbusStopWaitsForTheTimersTickWithTheExecutiveLockFree) {
  RunExecutiveStartup();
  CloseThatJoinsALockingTick close;
  SetFieldbusShutdown(&close);
  RunExecutiveShutdown();
  close.Finish();
  SetFieldbusShutdown(nullptr);
  EXPECT_TRUE(close.joinedInTime) << "the field-bus stop held ExecutiveLock while it waited";
}

TEST_F(ServerBootTest, AFailedGlobalsWriteKeepsThePreviousFileWhole) {
  const std::string path = systemFolder_ + "/globali.zet";
  const std::string previous(kGlobalImageBytes, '\x11');
  server_testing::WriteWholeFile(path, previous);
  GlobalVariables[3] = 9.0;
  // A file-size limit below the image makes the write fail, even for root.
  bool written = true;
  ASSERT_TRUE(
      server_testing::WithFileSizeLimit(4096, [&] { written = WriteGlobalVariableImage(path); }));
  GlobalVariables[3] = 0.0;
  EXPECT_FALSE(written);
  EXPECT_EQ(server_testing::ReadWholeFile(path), previous);
  EXPECT_NE(Log().find("globali.zet"), std::string::npos);
}

// A save killed in its middle leaves its temporary file; the next start loads the last whole
// image and removes it.
TEST_F(ServerBootTest, TheNextLoadRemovesTheTemporaryFileOfAKilledSave) {
  const std::string path = systemFolder_ + "/globali.zet";
  const std::string temporary = systemFolder_ + "/.globali.zet.tmp";
  std::string image(kGlobalImageBytes, '\0');
  const double g1 = 4.25;
  std::memcpy(image.data() + 8, &g1, 8);
  server_testing::WriteWholeFile(path, image);
  server_testing::WriteWholeFile(temporary, std::string(1000, '\x22'));  // half a save
  EXPECT_EQ(LoadGlobalVariableImage(path), 32768);
  EXPECT_EQ(GlobalVariables[1], 4.25);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  GlobalVariables[1] = 0.0;
}

TEST_F(ServerBootTest, WatchedItemsOfAxisKindsNeedAnAxisName) {
  server_testing::WriteWholeFile(
      systemFolder_ + "/vosbl.ini",
      "[DatiRealTime]\r\niTipoCosa1=4\r\nsNomeCosa1=NESSUNO\r\nsFincatura1=Quota\r\n"
      "sValorePrecedente1=12.5\r\niTipoCosa2=3\r\nsNomeCosa2=X\r\nsFincatura2=Asse\r\n"
      "iTipoCosa3=1\r\niValoreCosa3=7\r\ndValorePrecedente3=2.5\r\n"
      "sNomeCosa4=" +
          std::string(40, 'L') + "\r\n");
  AxisDefinition x{};
  std::strcpy(x.name, "X");
  AxisTable[5] = &x;
  ReadRealTimeItems();
  AxisTable[5] = nullptr;
  EXPECT_EQ(RealTimeItems[0].kind, 0);  // off, texts kept
  EXPECT_STREQ(RealTimeItems[0].name, "NESSUNO");
  EXPECT_STREQ(RealTimeItems[0].label, "Quota");
  EXPECT_STREQ(RealTimeItems[0].lastText, "12.5");
  EXPECT_EQ(RealTimeItems[1].kind, 3);
  EXPECT_STREQ(RealTimeItems[1].label, "X:");
  EXPECT_EQ(RealTimeItems[2].kind, 1);
  EXPECT_EQ(RealTimeItems[2].index, 7);
  EXPECT_EQ(RealTimeItems[2].lastValue, 2.5);
  EXPECT_EQ(std::strlen(RealTimeItems[3].name), 31u);  // cut to its field
}

TEST_F(ServerBootTest, AConfiguredBootProgramIsLoggedAsNotAvailableAndStartUpGoesOn) {
  server_testing::WriteWholeFile(Sistema(),
                                 "[ParametriAUTOMAZIONE]\r\nStringaLancio=C:\\GP\\avvio.gp\r\n");
  RunExecutiveStartup();
  RunExecutiveShutdown();
  const std::string log = Log();
  EXPECT_NE(log.find("AVVIO.GP: linguaggio non disponibile"), std::string::npos) << log;
  size_t records = 0;
  for (size_t at = log.find("/*"); at != std::string::npos; at = log.find("/*", at + 2)) ++records;
  EXPECT_EQ(records, 1u) << log;
  EXPECT_TRUE(InOrder(Trace(), {"launch startup programs", "shutdown 1 machine running 0"}));
  EXPECT_EQ(BootProgramName(), "");
}

// Languages that open every program: the boot tasks are queued as specified.
class OpeningLanguages final : public StartupLanguages {
 public:
  bool Available() const override { return true; }
  bool OpenGpProgram(const std::string& path, ExecutionContext**) override {
    opened.push_back(path);
    return true;
  }
  bool IsProgramRunning(const std::string& name) override { return name == running; }
  std::vector<std::string> opened;
  std::string running;
};

TEST_F(ServerBootTest, TheAutomationBootProgramIsAResidentTaskWithTheFixedHandle) {
  OpeningLanguages languages;
  SetStartupLanguages(&languages);
  struct Case {
    const char* settings;
    const char* path;
    const char* name;
  };
  for (const Case& c :
       {Case{"NomePartProgramLancio=boot.gp\r\n", "C:\\SISTEMA\\GP\\BOOT.GP", "BOOT.GP"},
        Case{"StringaLancio=C:\\Progs\\Main.gp\r\n", "C:\\PROGS\\MAIN.GP", "MAIN.GP"}}) {
    SCOPED_TRACE(c.settings);
    languages.opened.clear();
    server_testing::WriteWholeFile(Sistema(),
                                   std::string("[ParametriAUTOMAZIONE]\r\n") + c.settings);
    LaunchStartupPrograms();
    ASSERT_EQ(languages.opened, (std::vector<std::string>{c.path}));
    EXPECT_EQ(BootProgramName(), c.name);
    win32::Guard guard(ExecutiveLock());
    CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, 1);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->handle, -6969);
    EXPECT_EQ(static_cast<uint16_t>(task->handle), 58567);
    EXPECT_EQ(task->resident, 1);
    EXPECT_EQ(task->ownerKind, kOwnerGpTask);
    CommandPool.DeleteFirstCommand(ProcessStepList);
  }
  languages.running = "MAIN.GP";  // already running: not started again
  languages.opened.clear();
  LaunchStartupPrograms();
  EXPECT_TRUE(languages.opened.empty());
  SetStartupLanguages(nullptr);
}

}  // namespace
