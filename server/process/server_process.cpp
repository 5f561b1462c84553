#include "server/process/server_process.h"

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/com/bus_names.h"
#include "platform/com/bus_server.h"
#include "platform/com/service_registration.h"
#include "platform/win32/clock.h"
#include "platform/win32/keyboard_hook.h"
#include "platform/win32/main_loop.h"
#include "platform/win32/text.h"
#include "platform/win32/voice_line.h"
#include "server/com/cvelomarch.h"
#include "server/com/drill_list_methods.h"
#include "server/com/iso_program_methods.h"
#include "server/com/process_methods.h"
#include "server/com/server_module.h"
#include "server/com/system_status_methods.h"
#include "server/config/configuration_tables.h"
#include "server/config/global_variables.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/etel_board.h"
#include "server/devicelink/ethercat_line.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/devicelink/sercos3_ring.h"
#include "server/devicelink/sercos_ring.h"
#include "server/executive/board_mailbox.h"
#include "server/executive/boot_trace.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/node_requests.h"
#include "server/executive/real_time_timer.h"
#include "server/executive/worker_threads.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/dispatch/head_block_threads.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/lathe/lathe_keyed_texts.h"
#include "server/process/bus_test_hooks.h"
#include "server/process/global_settings.h"
#include "server/process/heap_release.h"
#include "server/process/keyboard_hooks.h"
#include "server/process/layer_hooks.h"
#include "server/process/server_languages.h"
#include "server/process/server_teardown.h"
#include "server/records/event_dispatch.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/server_globals.h"

namespace {

constexpr std::string_view kSwitchDelimiters = "-/";

// ---- the machine configuration, for -ShowConfiguration ----

int StoredPoints(IoPointDefinition* const* slots, int slotCount) {
  int n = 0;
  for (int i = 0; i < slotCount; ++i) n += slots[i] != nullptr ? 1 : 0;
  return n;
}

void PrintPoints(const char* label, IoPointDefinition* const* slots, int slotCount, int top) {
  std::printf("  %-16s %d (highest number %d)\n", label, StoredPoints(slots, slotCount), top);
}

// The driver device that discovery opens with the in-process driver host up (the name that
// became the main handle), "none" without one; the device is closed and the host stopped again.
std::string ReachDriverDevice() {
  std::string opened;
  SetDeviceOpenObserver([&opened](const std::string& name) {
    if (DriverDevice().main == kNoHandle) opened = name;
  });
  StartInProcessDriverHost();
  InitSystemDevices();
  SetDeviceOpenObserver(nullptr);
  const bool found = DriverDevice().main != kNoHandle;
  CloseDriverDevice();
  StopExchangeTimer();
  StopInProcessDriverHost();
  return found ? opened : "none";
}

void PrintConfiguration(const std::string& driverDevice) {
  std::printf("VelomarchSRV: machine configuration of %s\n", Paths().FileSistemaTxt.c_str());
  std::printf("  driver device    %s\n", driverDevice.c_str());
  std::printf("  axes             %d\n", AxisCount);
  std::printf("  virtual axes     %d\n", VirtualAxesCount);
  std::printf("  spindles         %d\n", SpindleCount);
  PrintPoints("digital inputs", DigitalInputTable, kDigitalPointSlots, DigitalInputTop);
  PrintPoints("digital outputs", DigitalOutputTable, kDigitalPointSlots, DigitalOutputTop);
  PrintPoints("analog inputs", AnalogInputTable, kAnalogPointSlots, AnalogInputTop);
  PrintPoints("analog outputs", AnalogOutputTable, kAnalogPointSlots, AnalogOutputTop);
  std::printf("  CNC heads        %d\n", CncHeadCount);
  std::printf("  lathe heads      %d\n", LatheHeadCount);
  std::printf("  drilling heads   %d\n", DrillHeadCount);
}

int ShowConfiguration() {
  (void)AllocatorLock();
  if (!LoadGlobalSettings()) {
    TeardownGlobalSettings();
    std::fprintf(stderr, "VelomarchSRV: the global set-up stopped: see the message above\n");
    return 1;
  }
  LoadConfigurationTables();
  PrintConfiguration(ReachDriverDevice());
  FreeConfigurationTables();
  TeardownGlobalSettings();
  return 0;
}

int Register(const std::string& executablePath) {
  std::string why;
  if (com::bus::InstallServiceFile(executablePath, &why)) return 0;
  std::fprintf(stderr, "VelomarchSRV: cannot write the service file %s: %s\n",
               com::bus::ServiceFilePath().c_str(), why.c_str());
  return 1;
}

int Unregister() {
  if (com::bus::RemoveServiceFile()) return 0;
  std::fprintf(stderr, "VelomarchSRV: cannot remove the service file %s\n",
               com::bus::ServiceFilePath().c_str());
  return 1;
}

// Why the server cannot serve, where a user looks: stderr (a bus-started server's goes to
// the bus daemon's), the machine's event log once its folder is known, and the system log,
// which is all there is when the registry itself is missing.
// detail, when given, is what stderr has already been told; the logs get it after why.
void ReportCannotServe(const std::string& why, const std::string& detail = {}) {
  std::fprintf(stderr, "VelomarchSRV: %s\n", why.c_str());
  const std::string logged = "VelomarchSRV: " + why + (detail.empty() ? "" : ": " + detail);
  if (!SystemFolder().empty()) AppendEventLog(logged);
  syslog(LOG_ERR, "%s", logged.c_str());
}

// ---- the bus side ----

constexpr std::chrono::milliseconds kCallsEndBoundMs{5000};

// The session bus connection, the bus name and the factory of the objects.
struct BusPresence {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<com::bus::BusServer> server;
  std::unique_ptr<BusTestHooks> testHooks;  // only when the bus tests ask for them
  bool nameClaimed = false;
  // The bus thread: it serves the connection until told to leave, or until the bus goes
  // away, which ends the main loop so that the server shuts down in order.
  std::thread loop;
  std::atomic<bool> lost{false};
};

std::unique_ptr<sdbus::IConnection> ConnectSessionBus() {
  try {
    return sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "VelomarchSRV: no session bus (%s): clients cannot reach the server\n",
                 e.getMessage().c_str());
    return nullptr;
  }
}

bool BusNameOwned(sdbus::IConnection& connection) {
  try {
    auto proxy = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    proxy->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(com::bus::kServiceName))
        .storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error&) {
    return false;
  }
}

// Registers the class object: the factory makes a CVelomarch unless the monitor suspended it.
void RegisterClassObjects(BusPresence& bus) {
  if (!bus.connection) return;
  try {
    bus.server = std::make_unique<com::bus::BusServer>(
        *bus.connection,
        []() -> std::shared_ptr<com::IVelomarch> {
          if (TheServerModule().ClassObjectsSuspended()) return nullptr;  // "server ending"
          return CVelomarch::Create();
        },
        com::bus::kDefaultCallThreads, Paths().MaxCallsInFlight);
    bus.connection->requestName(com::bus::kServiceName);
    bus.nameClaimed = true;
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "VelomarchSRV: the bus name %s cannot be claimed (%s)\n",
                 com::bus::kServiceName, e.getMessage().c_str());
    return;
  }
  bus.loop = std::thread([&bus] {
    try {
      bus.connection->enterEventLoop();
    } catch (const sdbus::Error& e) {
      // The library's own loop thread would end the process here, with nothing saved.
      bus.lost.store(true);
      std::fprintf(stderr, "VelomarchSRV: the session bus has gone (%s): shutting down\n",
                   e.getMessage().c_str());
      if (win32::MainLoop* loop = ServerMainLoop()) loop->PostQuit(0);
    }
  });
}

// No client call may run into the shutdown's releases: later calls are refused, and those
// running end first (a caller that waits for its command is let go by the machine's stop).
void RefuseBusCalls(BusPresence& bus) {
  if (bus.server && !bus.server->RefuseCalls(kCallsEndBoundMs)) {
    std::fprintf(stderr, "VelomarchSRV: client calls still run at the shutdown\n");
  }
}

void RevokeClassObjects(BusPresence& bus) {
  if (!bus.connection) return;
  try {
    if (bus.nameClaimed) bus.connection->releaseName(com::bus::kServiceName);
  } catch (const sdbus::Error&) {
  }
  bus.nameClaimed = false;
  bus.connection->leaveEventLoop();
  if (bus.loop.joinable()) bus.loop.join();
  bus.server.reset();
  bus.testHooks.reset();
  bus.connection.reset();
}

// ---- start-up ----

// SIGTERM and SIGINT end the main loop, so a server stopped by hand still shuts down in
// order. Called before any other thread exists, so every later thread inherits the mask.
void QuitOnTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    if (win32::MainLoop* loop = ServerMainLoop()) loop->PostQuit(0);
  }).detach();
}

void RaiseProcessPriority() {
  static bool refusalLogged = false;
  if (setpriority(PRIO_PROCESS, 0, -20) != 0 && !refusalLogged) {
    refusalLogged = true;
    std::fprintf(
        stderr,
        "VelomarchSRV: the raised process priority was refused; running at normal priority\n");
  }
}

// ---- the steps of start-up and shutdown that reach the executive ----

// The field-bus side of the shutdown as the module loader provides it.
class LoaderShutdown final : public FieldbusShutdown {
 public:
  // The exchange timer's tick refreshes the drive modules under ExecutiveLock: they close
  // under it, but the timer is stopped (its thread joined) with the lock free, or the join
  // would wait for a tick that waits for the lock.
  void CloseModules() override {
    {
      win32::Guard guard(ExecutiveLock());
      CloseBusModulesForShutdown();
    }
    StopExchangeTimer();
    win32::Guard guard(ExecutiveLock());  // a task's panel or I/O call may still be running
    CloseNetworkModulesForShutdown();
  }
  void UnloadModules() override {
    CloseRemainingFieldbusModules();
    UnloadFieldbusModules();
  }
  void StopDriverHost() override { StopInProcessDriverHost(); }
  void RemoveKeyboardHook() override { (void)::RemoveKeyboardHook(); }
};

// The loaded drive modules as the global commands reach them.
class LoaderDriveModules final : public GlobalOperationHooks {
 public:
  bool ModuleLoaded(DriveModule module) const override { return DriveModuleOpen(module); }
  void ModuleAxisCommand(DriveModule module, const char* axisName, const char* command, int count,
                         double* value) override {
    SendDriveModuleCommand(module, axisName, command, count, value);
  }
};

LoaderShutdown g_loaderShutdown;
LoaderDriveModules g_loaderDriveModules;
GlobalEmergencyStop g_emergencyStop;
// The ISO channels' services (head run state, look-ahead flag, the global motion cancel, the
// head resumption after an auxiliary task); contexts go to the language runtime, the task
// groups are the executive's.
IsoExecutiveServices g_executiveServices;
ServerIsoProgramLoaders g_isoProgramLoaders;  // ExecSubSystemProcess on a CNC head
StreamChannelLoader g_streamChannelLoader;    // ExecIsoProgram: element-stream channels

void StartFieldbus() {
  StartInProcessDriverHost();
  BootTrace("step 8 load fieldbus modules");
  TheStartupSteps().loadFieldbusModules();
}
void StartSercosRing() {
  BootTrace("step 9 sercos ring");
  StartSercosRingAtStartup();  // unless discovery ran the SERCOS III ring
}
void StartWorkers() {
  BootTrace("step 10 start worker threads");
  StartWorkerThreads(nullptr);
  // The lathe channels' keyed lists: after the workers exist, before any program runs.
  win32::Guard guard(ExecutiveLock());
  InitKeyedTextLists();
}
void StartEtherCatMaster() {
  if (Settings().EtherCAT == 0) return;
  BootTrace("step 11 ethercat");
  StartEtherCat();
}
void LaunchBootPrograms() {
  BootTrace("step 12 launch startup programs");
  LaunchStartupPrograms();
}

// Shutdown step 2: the machine stop, twice.
void StopMachine() {
  BootTrace("shutdown 2 machine stop");
  for (int pass = 0; pass < 2; ++pass) {
    ClearHeadAreas(kGlobalCommandValue);
    SendEmergencyCommandToDriver(kGlobalCommandValue);
    SendShutdownMotionCommand(kGlobalCommandValue);
    if (pass == 0) StopAllTasks();
  }
}
void StopFieldbus() {
  BootTrace("shutdown 3 stop fieldbus and tasks");
  StopFieldbusAndTasks();  // takes ExecutiveLock for each step that needs it
  if (Settings().EtherCAT != 0) {
    CloseEtherCat();  // after the field-bus timer has stopped
    StopHpetService();
  }
}
void UnloadAllGpPrograms() {  // the languages: not built
  BootTrace("shutdown 4 unload gp programs");
  win32::Guard guard(ExecutiveLock());
}
void StopRings() {
  BootTrace("shutdown 5 rings, active iso command");
  win32::Guard guard(ExecutiveLock());
  ActiveIsoCommand = nullptr;  // Sercos III: not built
}
// Shutdown step 6 and what the join frees: every worker is joined before any release.
// A worker still runs: nothing it may use is freed; the process ends around it. The globals
// are a static image, so they are still saved.
void KeepAllForARunningWorker() {
  LogEvent("Arresto del server: un thread non e' terminato, memoria non rilasciata", 0);
  (void)WriteGlobalVariableImage(HostPathOf(Paths().FileGlobaliZet));
}
// The machine's stop frees the channels: no thread may read them any more by then.
bool StopChannelReaders() {
  BootTrace("shutdown 1b channel threads");
  if (StopChannelThreads()) return true;
  KeepAllForARunningWorker();
  return false;
}
void StopWorkersAndTeardown() {
  BootTrace("shutdown 6 stop worker threads");
  // The node requests after the workers that post them.
  if (!StopWorkerThreads() || !StopNodeRequests(kWorkerJoinLimitMs)) {
    return KeepAllForARunningWorker();
  }
  {
    win32::Guard guard(ExecutiveLock());
    FreeKeyedTextLists();
    FreeConfigurationTablesAtShutdown();
  }
  TeardownServer();
}

void StopMachineRunning() {
  SetServerShuttingDown(true);
  MachineRunning = 0;
  MachineRunningChanged = 1;
}

void RunMainLoop(win32::MainLoop& loop) {
  loop.Run([](const win32::ThreadMessage& message) {
    if (!win32::DispatchKeyboardMessage(message) && !win32::DispatchLineMessage(message))
      (void)DispatchEventMessage(message);
  });
}

// The ISO channels' operations and the drive-node poll as they are; the reset's SERCOS errors
// on the ring that runs.
class ServerSubSystemOperations final : public IsoChannelOperations {
 public:
  void ResetSercosErrors() override { ResetSercosRingErrors(); }
};

}  // namespace

void InstallServerSubSystemOperations() {
  static ServerSubSystemOperations subSystems;
  SetSubSystemOperations(&subSystems);
}

void InstallServerServices() {
  InstallLayerHooks();
  SetExecutiveServices(&g_executiveServices);
  SetIsoProgramLoaders(&g_isoProgramLoaders);
  SetIsoChannelLoader(&g_streamChannelLoader);
  InstallDrillLibraryHooks();
  SetExecutiveMessageHandlers({.serviceRequest = {},
                               .dropServiceRequest = {},
                               .completeCommand = [](CommandRecord* c) { CompleteCommand(c); }});
  SetFieldbusShutdown(&g_loaderShutdown);
  SetGlobalOperationHooks(&g_loaderDriveModules);
  SetCurrentEmergencyStop(&g_emergencyStop);
  // The machining workers run the head block threads, the look-ahead worker serves the
  // look-ahead list.
  static HeadBlockWorkerBodies headThreads;
  SetWorkerBodies(&headThreads);
  InstallServerSubSystemOperations();
  MotionRingHooks& rings = MotionRingNeighbours();  // the motion-signal thread's queued motion
  rings.SendMotionBlocksCnc = &SendMotionBlocksCnc;
  rings.SendMotionBlocksTornio = &SendMotionBlocksTornio;
  rings.FlushMotionRingCnc = &FlushMotionRingCnc;
  rings.FlushMotionRingTornio = &FlushMotionRingTornio;
  rings.SendMotionBlocksForatrice = &SendMotionBlocksForatrice;
  rings.FlushMotionRingForatrice = &FlushMotionRingForatrice;
  DeviceLinkNeighbours().ResetWatchedDataCounter = &ResetPowerSignalCount;
  DeviceLinkNeighbours().StartDsteb3Board = [] { (void)etel::InitEtelBoard(); };
  DeviceLinkNeighbours().MapBoardMailbox = [] { (void)mailbox::MapBoardMailbox(); };
  DeviceLinkNeighbours().StartSercosIIIRing = &StartSercosIIIRingAtDiscovery;
  FieldbusLoaderNeighbours().WaitDriverReady = [](double seconds) {
    (void)WaitDriverReady(seconds);
  };
  FieldbusLoaderNeighbours().InstallKeyboardHook = [](bool handwheel) {
    (void)(handwheel ? InstallHandwheelHook() : InstallKeyWaitHook());
  };
}

void UninstallServerServices() {
  SetIsoChannelLoader(nullptr);
  RestoreDefaultMotionRingHooks();
  RestoreDefaultFieldbusLoaderHooks();
  RestoreDefaultDeviceLinkHooks();
  SetCurrentEmergencyStop(nullptr);
  SetGlobalOperationHooks(nullptr);
  SetFieldbusShutdown(nullptr);
  SetExecutiveMessageHandlers({});
  SetIsoProgramLoaders(nullptr);
  SetWorkerBodies(nullptr);
  SetExecutiveServices(nullptr);
}

void RunExecutiveStartup() {
  SetServerShuttingDown(false);
  InstallServerServices();
  StartFieldbus();
  StartSercosRing();
  StartWorkers();
  StartEtherCatMaster();
  LaunchBootPrograms();
}

void RunExecutiveShutdown() {
  BootTrace("shutdown 1 machine running 0");
  StopMachineRunning();
  if (!StopChannelReaders()) return UninstallServerServices();
  StopMachine();
  StopFieldbus();
  UnloadAllGpPrograms();
  StopRings();
  StopWorkersAndTeardown();
  UninstallServerServices();
}

void RunShortenedShutdown() {
  StopMachineRunning();
  if (!StopChannelReaders()) return UninstallServerServices();
  ClearHeadAreas(kGlobalCommandValue);
  SendEmergencyCommandToDriver(kGlobalCommandValue);
  SendShutdownMotionCommand(kGlobalCommandValue);
  StopFieldbus();
  StopRings();
  StopWorkersAndTeardown();
  UninstallServerServices();
}

StartupSteps& TheStartupSteps() {
  static StartupSteps steps{.loadFieldbusModules = [] { LoadFieldbusModules(); }};
  return steps;
}

namespace {
DriverHostControl g_driverHost;
bool g_driverHostRunning = false;
}  // namespace

void SetDriverHostControl(DriverHostControl control) { g_driverHost = std::move(control); }

void StartInProcessDriverHost() {
  if (g_driverHostRunning || !g_driverHost.start) return;
  g_driverHost.start();
  g_driverHostRunning = true;
  BootTrace("driver host started");
}

void StopInProcessDriverHost() {
  if (!g_driverHostRunning) return;
  g_driverHostRunning = false;
  if (g_driverHost.stop) g_driverHost.stop();
  BootTrace("driver host stopped");
}

size_t FindCommandLineToken(std::string_view text, size_t from, std::string_view delimiters) {
  for (size_t i = from; i < text.size(); ++i) {
    if (delimiters.find(text[i]) != std::string_view::npos) return i + 1;
  }
  return std::string_view::npos;
}

ServerSwitch ParseServerSwitch(std::string_view commandLine) {
  for (size_t at = FindCommandLineToken(commandLine, 0, kSwitchDelimiters);
       at != std::string_view::npos;
       at = FindCommandLineToken(commandLine, at, kSwitchDelimiters)) {
    const std::string_view rest = commandLine.substr(at);
    if (win32::EqualsNoCase(rest, "UnregServer")) return ServerSwitch::UnregServer;
    if (win32::EqualsNoCase(rest, "RegServer")) return ServerSwitch::RegServer;
    if (win32::EqualsNoCase(rest, "ShowConfiguration")) return ServerSwitch::ShowConfiguration;
  }
  const size_t first = commandLine.find_first_not_of(' ');
  if (first == std::string_view::npos) return ServerSwitch::None;
  const std::string_view line =
      commandLine.substr(first, commandLine.find_last_not_of(' ') + 1 - first);
  for (std::string_view help : {"-h", "--help", "-?", "/?"}) {
    if (win32::EqualsNoCase(line, help)) return ServerSwitch::Help;
  }
  return ServerSwitch::Unknown;
}

std::string ServerUsage() {
  return "usage: VelomarchSRV [-RegServer | -UnregServer | -ShowConfiguration]\n"
         "  (none)              serve clients on the session bus as VelomarchSRV.Velomarch;\n"
         "                      the server ends 5000 ms after its last object is gone\n"
         "  -RegServer          install the bus service file, so that the bus starts the\n"
         "                      server for its first client, and exit\n"
         "  -UnregServer        remove the bus service file and exit\n"
         "  -ShowConfiguration  load the machine configuration, print it with the driver\n"
         "                      device it reaches, and exit\n"
         "A switch starts with \"-\" or \"/\", in any case, and stands alone on the line.\n"
         "Settings: VELOMARCH_REGISTRY names the registry file of the machine.\n";
}

uint32_t SettleBeforeLeavingBusMs(int32_t liveObjects) { return liveObjects > 0 ? 1000 : 0; }

int ApplyLanguageSettings() {
  const std::string& sistema = Paths().FileSistemaTxt;
  const int32_t languageVariable =
      ReadSettingInt32(sistema, "ParametriGenerali", "GlobaleLingua", "0");
  const std::string lingua = ReadSetting(sistema, "ParametriGenerali", "Lingua", "ITA");
  if (languageVariable >= 1 && languageVariable <= kHighestGlobalVariable) {
    GlobalVariables[languageVariable] = 1.0;
  }
  // Exact names; the language libraries do not exist on this platform, so the server's
  // own texts stay in use and only the code is written.
  int code = 1;
  if (lingua == "ENG")
    code = 2;
  else if (lingua == "GER")
    code = 3;
  else if (lingua == "FRA")
    code = 4;
  else if (lingua == "SPA")
    code = 5;
  if (code != 1 && languageVariable >= 1 && languageVariable <= kHighestGlobalVariable) {
    GlobalVariables[languageVariable] = code;
  }
  return code;
}

int WinMain(const std::string& commandLine, const std::string& executablePath) {
  switch (ParseServerSwitch(commandLine)) {
    case ServerSwitch::RegServer:
      return Register(executablePath);
    case ServerSwitch::UnregServer:
      return Unregister();
    case ServerSwitch::ShowConfiguration:
      return ShowConfiguration();
    case ServerSwitch::Help:
      std::fputs(ServerUsage().c_str(), stdout);
      return 0;
    case ServerSwitch::Unknown:
      std::fprintf(stderr, "VelomarchSRV: unknown argument \"%s\"\n%s", commandLine.c_str(),
                   ServerUsage().c_str());
      return kExitUsage;
    case ServerSwitch::None:
      break;
  }

  QuitOnTerminationSignals();
  BusPresence bus;
  bus.connection = ConnectSessionBus();
  if (bus.connection && BusNameOwned(*bus.connection)) {
    std::fprintf(stderr, "VelomarchSRV: another server owns %s; ending\n", com::bus::kServiceName);
    return 0;
  }

  if (bus.connection) bus.testHooks = BusTestHooks::OpenIfAsked(*bus.connection);

  win32::MainLoop loop;
  SetServerMainLoop(&loop);
  InstallEventDropHandler(loop);
  SetCurrentEventFiring(&CVelomarch::Firing());

  TheServerModule().StartMonitor({
      // The factory reads ClassObjectsSuspended(); only the bus tests are told.
      .suspendClassObjects =
          [&bus] {
            if (bus.testHooks) bus.testHooks->AnnounceFactorySuspended();
          },
      .resumeClassObjects = {},
      .quit = [&loop] { loop.PostQuit(0); },
  });
  RaiseProcessPriority();
  (void)AllocatorLock();
  if (!LoadGlobalSettings()) {
    ReportCannotServe("the global set-up stopped: see the message above", GlobalSetupFailure());
    TheServerModule().StopMonitor();
    SetCurrentEventFiring(nullptr);
    SetServerMainLoop(nullptr);
    TeardownGlobalSettings();
    return kExitCannotServe;
  }
  ApplyLanguageSettings();
  InstallServerLanguages();

  int exitCode = 0;
  try {
    RunExecutiveStartup();
    StartHeapRelease(loop);
    RegisterClassObjects(bus);
    BootTrace("step 13 class objects");
    if (bus.loop.joinable()) {
      RunMainLoop(loop);
    } else {
      // Nobody could ever reach this server: it ends rather than wait for ever.
      ReportCannotServe(bus.connection ? "the bus name cannot be claimed: no client can reach "
                                         "the server, which ends"
                                       : "no session bus to serve clients on: the server ends");
      exitCode = kExitCannotServe;
    }
    RefuseBusCalls(bus);
    RunExecutiveShutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VelomarchSRV: shutting down after an error: %s\n", e.what());
    RefuseBusCalls(bus);
    RunShortenedShutdown();
  }

  win32::SleepOnClock(SettleBeforeLeavingBusMs(TheServerModule().LockCount()));
  RevokeClassObjects(bus);
  TheServerModule().StopMonitor();
  SetCurrentEventFiring(nullptr);
  SetServerMainLoop(nullptr);
  UninstallServerLanguages();
  if (bus.lost.load()) std::fprintf(stderr, "VelomarchSRV: ended in order after the bus went\n");
  return exitCode;
}
