/*
 * Runs the server process from its command line to its exit code. A recognised switch does one
 * short job and returns; otherwise WinMain connects to the session bus, gives way to a running
 * server, loads the global settings and then the configuration tables, and claims the bus name
 * last, so clients find a server that is already set up. The calling thread then stays in the main
 * loop, turning thread messages into events until something posts a quit. The signal thread and
 * the monitor end the process only by posting to that loop, so shutdown runs on the main thread.
 * The loop and the bus state are locals of WinMain that other threads reach by pointer or
 * reference, which is why they are unhooked before it returns.
 */
#include "server/server_process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/com/bus_names.h"
#include "platform/com/bus_server.h"
#include "platform/com/service_registration.h"
#include "platform/win32/main_loop.h"
#include "platform/win32/text.h"
#include "server/bus_test_hooks.h"
#include "server/com_object_state.h"
#include "server/configuration_tables.h"
#include "server/cvelomarch.h"
#include "server/event_dispatch.h"
#include "server/global_settings.h"
#include "server/global_variables.h"
#include "server/head_settings.h"
#include "server/server_globals.h"
#include "server/server_module.h"
#include "server/server_paths.h"
#include "server/settings_convention.h"
#include "server/system_elements.h"

namespace {

constexpr std::string_view kSwitchDelimiters = "-/";

// ---- the machine configuration, for -ShowConfiguration ----

int StoredPoints(IoPointDefinition* const* slots, int slotCount) {
  // Counts the occupied slots and skips null ones. The result can differ from the highest number
  // printed beside it, because numbering may have gaps: points at 1 and 5 alone count as 2.
  int n = 0;
  for (int i = 0; i < slotCount; ++i) n += slots[i] != nullptr ? 1 : 0;
  return n;
}

void PrintPoints(const char* label, IoPointDefinition* const* slots, int slotCount, int top) {
  std::printf("  %-16s %d (highest number %d)\n", label, StoredPoints(slots, slotCount), top);
}

void PrintConfiguration() {
  std::printf("VelomarchSRV: machine configuration of %s\n", Paths().FileSistemaTxt.c_str());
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

// Goes through the same loading steps as a normal start, but without bus, monitor or main loop.
// The tables are freed before the global settings, the reverse of loading, and a failed set-up is
// still torn down because part of it may have been done.
int ShowConfiguration() {
  (void)AllocatorLock();
  if (!LoadGlobalSettings()) {
    TeardownGlobalSettings();
    std::fprintf(stderr, "VelomarchSRV: the global set-up stopped: see the message above\n");
    return 1;
  }
  LoadConfigurationTables();
  PrintConfiguration();
  FreeConfigurationTables();
  TeardownGlobalSettings();
  return 0;
}

int Register(const std::string& executablePath) {
  if (com::bus::InstallServiceFile(executablePath)) return 0;
  std::fprintf(stderr, "VelomarchSRV: cannot write the service file %s\n",
               com::bus::ServiceFilePath().c_str());
  return 1;
}

int Unregister() {
  if (com::bus::RemoveServiceFile()) return 0;
  std::fprintf(stderr, "VelomarchSRV: cannot remove the service file %s\n",
               com::bus::ServiceFilePath().c_str());
  return 1;
}

// ---- the bus side ----

// The session bus connection, the bus name and the factory of the objects.
struct BusPresence {
  // Members are destroyed in reverse order, so on an early return from WinMain the hooks and the
  // server go before the connection they were built on.
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<com::bus::BusServer> server;
  std::unique_ptr<BusTestHooks> testHooks;  // only when the bus tests ask for them
  bool nameClaimed = false;
};

// Null means no bus. That is not fatal: the server starts anyway, and the functions that take a
// BusPresence return at once when the connection is null.
std::unique_ptr<sdbus::IConnection> ConnectSessionBus() {
  try {
    return sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "VelomarchSRV: no session bus (%s): clients cannot reach the server\n",
                 e.getMessage().c_str());
    return nullptr;
  }
}

// Asks the bus daemon itself. A failed query counts as "not owned", so a bus error here lets
// start-up continue rather than end the process.
bool BusNameOwned(sdbus::IConnection& connection) {
  try {
    auto proxy = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus")
        .withArguments(std::string(com::bus::kServiceName)).storeResultsTo(owned);
    return owned;
  } catch (const sdbus::Error&) {
    return false;
  }
}

// Registers the class object: the factory makes a CVelomarch unless the monitor suspended it.
void RegisterClassObjects(BusPresence& bus) {
  if (!bus.connection) return;
  try {
    // The server object is built before the name is requested, and the event loop starts last, so
    // the factory is in place before calls are handled. An error in any step is only reported; the
    // process goes on to its main loop.
    bus.server = std::make_unique<com::bus::BusServer>(*bus.connection, []() -> std::shared_ptr<com::IVelomarch> {
      if (TheServerModule().ClassObjectsSuspended()) return nullptr;  // "server ending"
      return CVelomarch::Create();
    });
    bus.connection->requestName(com::bus::kServiceName);
    // Set as soon as the request succeeds, so the name is still released later if starting the
    // event loop throws.
    bus.nameClaimed = true;
    bus.connection->enterEventLoopAsync();
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "VelomarchSRV: the bus name %s cannot be claimed (%s)\n",
                 com::bus::kServiceName, e.getMessage().c_str());
  }
}

// Undoes the registration in order: the name goes first so new clients no longer find the server,
// then the event loop stops so no call is being handled while the server object and the hooks are
// destroyed, and the connection goes last.
void RevokeClassObjects(BusPresence& bus) {
  if (!bus.connection) return;
  try {
    if (bus.nameClaimed) bus.connection->releaseName(com::bus::kServiceName);
  } catch (const sdbus::Error&) {
  }
  bus.nameClaimed = false;
  bus.connection->leaveEventLoop();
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
  // sigwait needs the signals blocked in every thread, or one could be delivered with its default
  // action and kill the process. If blocking fails, no waiting thread is started and that default
  // action stays.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    // The pointer is null until WinMain sets it and again after WinMain clears it, hence the test.
    // The thread takes one signal and then ends.
    if (win32::MainLoop* loop = ServerMainLoop()) loop->PostQuit(0);
  }).detach();
}

void RaiseProcessPriority() {
  static bool refusalLogged = false;
  // -20 is the strongest priority and normally needs a privilege, so refusal is expected and
  // tolerated. The static flag keeps the message to one per process.
  if (setpriority(PRIO_PROCESS, 0, -20) != 0 && !refusalLogged) {
    refusalLogged = true;
    std::fprintf(stderr, "VelomarchSRV: the raised process priority was refused; running at normal priority\n");
  }
}

// Filled by the issues that bring the devices, the worker threads and the boot programs.
void LoadFieldbusModules() { LoadConfigurationTables(); }  // devices and modules: not yet
void StartSercosRing() {}          // the Sercos ring, unless device discovery chose Sercos III
void StartWorkerThreads() {}       // the executive's worker threads
void StartEtherCatMaster() {}      // when the setting EtherCAT is not 0
void LaunchStartupPrograms() {}    // the boot programs

// ---- shutdown ----

void StopMachine() {}              // emergency, shutdown motion, StopAllTasks, twice
void StopFieldbusAndTasks() {}     // under ExecutiveLock
void UnloadAllGpPrograms() {}      // under ExecutiveLock
void StopRingsAndFreeTables() {    // under ExecutiveLock
  // The guard lasts to the end of the function, so code that holds ExecutiveLock does not see the
  // tables half freed.
  win32::Guard guard(ExecutiveLock());
  FreeConfigurationTables();
}
void StopWorkersAndTeardown() { TeardownGlobalSettings(); }

void StopMachineRunning() {
  MachineRunning = 0;
  MachineRunningChanged = 1;
}

void RunMainLoop(win32::MainLoop& loop) {
  loop.Run([](const win32::ThreadMessage& message) { (void)DispatchEventMessage(message); });
}

}  // namespace

// A delimiter at the very end gives text.size(), not npos; substr accepts that position and yields
// an empty rest.
size_t FindCommandLineToken(std::string_view text, size_t from, std::string_view delimiters) {
  for (size_t i = from; i < text.size(); ++i) {
    if (delimiters.find(text[i]) != std::string_view::npos) return i + 1;
  }
  return std::string_view::npos;
}

ServerSwitch ParseServerSwitch(std::string_view commandLine) {
  // Each search resumes just after the last delimiter. "--RegServer" first compares "-RegServer",
  // which fails, then "RegServer", which matches. "-RegServer -x" gives None, since the compared
  // rest is "RegServer -x" and then "x".
  for (size_t at = FindCommandLineToken(commandLine, 0, kSwitchDelimiters);
       at != std::string_view::npos; at = FindCommandLineToken(commandLine, at, kSwitchDelimiters)) {
    const std::string_view rest = commandLine.substr(at);
    if (win32::EqualsNoCase(rest, "UnregServer")) return ServerSwitch::UnregServer;
    if (win32::EqualsNoCase(rest, "RegServer")) return ServerSwitch::RegServer;
    if (win32::EqualsNoCase(rest, "ShowConfiguration")) return ServerSwitch::ShowConfiguration;
  }
  return ServerSwitch::None;
}

int ApplyLanguageSettings() {
  const std::string& sistema = Paths().FileSistemaTxt;
  const int32_t languageVariable = ReadSettingInt32(sistema, "ParametriGenerali", "GlobaleLingua", "0");
  const std::string lingua = ReadSetting(sistema, "ParametriGenerali", "Lingua", "ITA");
  // The setting is used as an index into GlobalVariables, so it is range-checked before each
  // write. The default 0 falls outside the range and means no variable is written.
  if (languageVariable >= 1 && languageVariable <= kHighestGlobalVariable) {
    GlobalVariables[languageVariable] = 1.0;
  }
  // Exact names; the language libraries do not exist on this platform, so the server's
  // own texts stay in use and only the code is written.
  int code = 1;
  if (lingua == "ENG") code = 2;
  else if (lingua == "GER") code = 3;
  else if (lingua == "FRA") code = 4;
  else if (lingua == "SPA") code = 5;
  // Code 1 was already stored above, so only another code needs a second write. With
  // GlobaleLingua=12 and Lingua=GER, variable 12 gets 1.0 and then 3. The comparison is
  // case-sensitive: "ger" leaves 1.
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

  // The callbacks hold references to the locals bus and loop, so the monitor must be stopped
  // before WinMain returns; both later exits do so.
  TheServerModule().StartMonitor({
      // The factory reads ClassObjectsSuspended(); only the bus tests are told.
      .suspendClassObjects = [&bus] { if (bus.testHooks) bus.testHooks->AnnounceFactorySuspended(); },
      .resumeClassObjects = {},
      .quit = [&loop] { loop.PostQuit(0); },
  });
  RaiseProcessPriority();
  (void)AllocatorLock();
  if (!LoadGlobalSettings()) {
    std::fprintf(stderr, "VelomarchSRV: the global set-up stopped: see the message above\n");
    TheServerModule().StopMonitor();
    SetCurrentEventFiring(nullptr);
    SetServerMainLoop(nullptr);
    TeardownGlobalSettings();
    return 1;
  }
  ApplyLanguageSettings();

  // Tables are loaded before the name is claimed, and RunMainLoop blocks until a quit is posted.
  // What follows it is the orderly shutdown, which frees the tables before the global settings.
  try {
    LoadFieldbusModules();
    StartSercosRing();
    StartWorkerThreads();
    StartEtherCatMaster();
    LaunchStartupPrograms();
    RegisterClassObjects(bus);
    RunMainLoop(loop);

    StopMachineRunning();
    StopMachine();
    StopFieldbusAndTasks();
    UnloadAllGpPrograms();
    StopRingsAndFreeTables();
    StopWorkersAndTeardown();
  } catch (const std::exception& e) {
    // The shortened shutdown: what must stop, stops.
    std::fprintf(stderr, "VelomarchSRV: shutting down after an error: %s\n", e.what());
    // An exception can come from start-up, the main loop or the shutdown above, so these steps may
    // meet a partly finished start-up or run a second time. The exit code is still 0.
    StopMachineRunning();
    StopFieldbusAndTasks();
    StopRingsAndFreeTables();
    StopWorkersAndTeardown();
  }

  // Outstanding requests settle before the bus goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The bus event loop keeps running through the pause above, so replies can still go out before
  // the name is released.
  RevokeClassObjects(bus);
  TheServerModule().StopMonitor();
  SetCurrentEventFiring(nullptr);
  SetServerMainLoop(nullptr);
  return 0;
}
