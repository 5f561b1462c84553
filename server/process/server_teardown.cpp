/*
 * Launches the configured PLC and automation programs at start-up and, at shutdown, stops the
 * field bus and releases what the server holds. The launch functions read the settings, load a
 * program through the current StartupLanguages object and queue a command record for it under
 * ExecutiveLock. Shutdown goes through StopFieldbusAndTasks first, then, once the workers are
 * joined, FreeConfigurationTablesAtShutdown and finally TeardownServer. The steps that depend on
 * the loader go through the current FieldbusShutdown object.
 */
#include "server/process/server_teardown.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "platform/win32/atomic_file.h"
#include "platform/win32/lock.h"
#include "server/com/process_methods.h"
#include "server/config/configuration_tables.h"
#include "server/config/global_variable_image.h"
#include "server/config/global_variables.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/etel_board.h"
#include "server/devicelink/sercos3_ring.h"
#include "server/executive/board_mailbox.h"
#include "server/executive/boot_trace.h"
#include "server/executive/com_object_state.h"
#include "server/executive/comm_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/restart_block_store.h"
#include "server/executive/worker_threads.h"
#include "server/process/global_settings.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

FieldbusShutdown g_defaultShutdown;
// Never null: the setter turns a null argument into the default object, so callers dereference
// without a check. g_languages follows the same rule.
std::atomic<FieldbusShutdown*> g_shutdown{&g_defaultShutdown};
StartupLanguages g_defaultLanguages;
std::atomic<StartupLanguages*> g_languages{&g_defaultLanguages};

std::string UpperCased(std::string text) {
  // Through unsigned char, because toupper is undefined for the negative values a signed char can
  // hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void LogNotAvailable(const std::string& what) {
  LogEvent("Programma di avvio " + what + ": linguaggio non disponibile", 0);
}

void LaunchPlcProgram() {
  const std::string& sistema = Paths().FileSistemaTxt;
  const std::string name = ReadSetting(sistema, "ParametriPLC", "StringaLancio", "", 64);
  if (name.empty()) return;
  StartupLanguages& languages = *g_languages.load();
  if (!languages.Available()) return LogNotAvailable(name);
  ExecutionContext* context = nullptr;
  // Loading and the first input read run before ExecutiveLock is taken; the lock covers only the
  // queueing of the command.
  if (!languages.LoadPlcProgram(name, &context)) return;
  languages.ResetPlcScanState();
  languages.ReadPlcInputs();
  win32::Guard guard(ExecutiveLock());  // the PLC signal list is served under it as well
  if (PlcSignalList == nullptr) return;
  CommandRecord* command = CommandPool.NewCommand(PlcSignalList);
  if (command == nullptr) return;
  command->handle = AllocHandle(HandleKind::PlcProgram);
  command->programContext = context;
}

void LaunchAutomationProgram() {
  const std::string& sistema = Paths().FileSistemaTxt;
  const std::string launch = ReadSetting(sistema, "ParametriAUTOMAZIONE", "StringaLancio", "", 64);
  // Cleared even when no automation program is configured, since the returns come later.
  AlarmLatched = 0;
  const std::string partProgram =
      ReadSetting(sistema, "ParametriAUTOMAZIONE", "NomePartProgramLancio", "", 64);
  std::string path;
  std::string name;
  // NomePartProgramLancio wins over StringaLancio and is placed under the part-program folder.
  // Otherwise the launch string is the whole path and the name is what follows its last backslash:
  // "C:\prg\avvio.gp" ends as path "C:\PRG\AVVIO.GP" and name "AVVIO.GP".
  if (!partProgram.empty()) {
    path = Paths().PathPartProgramGP + partProgram;
    name = partProgram;
  } else {
    path = launch;
    const size_t slash = launch.rfind('\\');
    name = slash == std::string::npos ? launch : launch.substr(slash + 1);
  }
  if (path.empty()) return;
  path = UpperCased(path);
  name = UpperCased(name);
  StartupLanguages& languages = *g_languages.load();
  if (!languages.Available()) return LogNotAvailable(name);
  ExecutionContext* context = nullptr;
  // A program already running under this name is not opened a second time, and BootProgramName
  // stays empty.
  if (languages.IsProgramRunning(name) || !languages.OpenGpProgram(path, &context)) return;
  BootProgramName() = name;
  win32::Guard guard(ExecutiveLock());
  if (ProcessStepList == nullptr) return;
  CommandRecord* command = CommandPool.NewCommand(ProcessStepList);
  if (command == nullptr) return;
  command->handle = kBootTaskHandle;
  command->ownerKind = kOwnerGpTask;
  command->resident = 1;
  command->programContext = context;
  // Set last, so the worker is woken only when the record's handle, owner and context are filled
  // in.
  WorkerEvent(WorkerId::ProcessStep).Set();
}

}  // namespace

void SetFieldbusShutdown(FieldbusShutdown* shutdown) {
  g_shutdown.store(shutdown != nullptr ? shutdown : &g_defaultShutdown);
}
FieldbusShutdown& CurrentFieldbusShutdown() { return *g_shutdown.load(); }

void StopFieldbusAndTasks(CommandRecord* keep) {
  AxisBufferRecording = 0;
  AlarmLatched = 0;
  // Called with ExecutiveLock free: the installed LoaderShutdown takes it itself and joins the
  // exchange timer, whose tick needs the same lock.
  CurrentFieldbusShutdown().CloseModules();
  HoldActive = 0;
  StopInProgress = 0;
  {
    win32::Guard guard(ExecutiveLock());
    CancelCommServiceCommands();
  }
  EmptyExecutiveForShutdown(keep);
  BootTrace("stop fieldbus and tasks");
}

// The caller holds ExecutiveLock and has already joined the workers. The order matters: the driver
// host stops only after the driver device is closed.
void FreeConfigurationTablesAtShutdown() {
  etel::CloseEtelBoard();  // the board handle aliases the main one
  mailbox::ForgetBoardMailbox();
  StopSercosIIIRingAtShutdown();
  CloseDriverDevice();
  CurrentFieldbusShutdown().StopDriverHost();
  FreeConfigurationTables();
  BootTrace("free configuration tables");
}

void TeardownServer() {
  // The image file is written from this array, so a change of its size alone stops the build.
  static_assert(sizeof GlobalVariables == kGlobalImageBytes);
  FlushRestartBlocks();
  // The global variables are a static array outside the pools, so they can still be saved after
  // this release.
  TeardownGlobalSettings();  // pools and lists, instruction tables, TwinCAT I/O, drilling library
  (void)WriteGlobalVariableImage(HostPathOf(Paths().FileGlobaliZet));
  CurrentFieldbusShutdown().RemoveKeyboardHook();
  CurrentFieldbusShutdown().UnloadModules();
  BootTrace("teardown");
}

void SetStartupLanguages(StartupLanguages* languages) {
  g_languages.store(languages != nullptr ? languages : &g_defaultLanguages);
}

void LaunchStartupPrograms() {
  // Cleared first, so the name stays empty unless the automation program really opens.
  BootProgramName().clear();
  LaunchPlcProgram();
  LaunchAutomationProgram();
  BootTrace("launch startup programs");
}
