/*
 * Sets up and tears down the server's process-wide state: paths, settings, global variables,
 * record pools, instruction tables and the optional TwinCAT link. LoadGlobalSettings runs the
 * stages in a fixed order, since later ones use what earlier ones filled in, and counts them in
 * g_stepReached. Only missing registry paths end it early with false. TeardownGlobalSettings can
 * follow a set-up that stopped there, because g_poolsCreated tells it whether there are pools to
 * free.
 */
#include "server/process/global_settings.h"

#include <unistd.h>

#include <algorithm>

#include "platform/win32/clock.h"
#include "platform/win32/notifier.h"
#include "platform/win32/registry_store.h"
#include "server/com/drill_list_methods.h"
#include "server/config/expression_evaluator.h"
#include "server/config/general_parameters_reader.h"
#include "server/config/global_variable_image.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/fieldbus_cpus.h"
#include "server/devicelink/mac_addresses.h"
#include "server/devicelink/twincat_io.h"
#include "server/executive/variable_recorder.h"
#include "server/iso/channel/iso_channel_slots.h"
#include "server/iso/channel/look_ahead_node_pool.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/handle_pools.h"
#include "server/records/list_header_pool.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/comm_service_switches.h"

namespace {

// Number of the last stage reached, 0 to 13. A failure to read the paths also leaves 2, so the
// number alone does not tell success; the return value does.
int g_stepReached = 0;
// Keeps the teardown from freeing pools that were never created or are already freed.
bool g_poolsCreated = false;

constexpr const char* kSetupCaption = "VelomarchSRV";

std::string g_setupFailure;

void ReportMissingPaths(const std::string& missing) {
  const std::string& file = win32::CurrentRegistry().HostPath();
  // A registry file that is named but absent gets its own message. An empty name skips this test
  // and is reported below as an unset variable.
  if (!file.empty() && ::access(file.c_str(), F_OK) != 0) {
    win32::CurrentNotifier().MessageBox(
        kSetupCaption,
        "The server cannot start: the registry file " + file + " (VELOMARCH_REGISTRY) is missing");
    return;
  }
  std::string text = "The server cannot start: missing in the registry";
  text += file.empty() ? std::string(" (VELOMARCH_REGISTRY is not set)") : " " + file;
  text += ": " + missing;
  win32::CurrentNotifier().MessageBox(kSetupCaption, text);
  g_setupFailure = text;
  // The event log can still say why when the system folder itself was found.
  if (!Paths().PathSistema.empty()) SetSystemFolder(HostPathOf(Paths().PathSistema));
}

void StartClockAndLocks() {
  InitHandlePools();
  const win32::Clock& clock = win32::CurrentClock();
  SetStartTickCount(clock.TickCount());
  SetStartMonotonicMs(clock.MonotonicMs());
  (void)ExpressionLock();
}

void ResetRunTimeState() {
  ResetDrillLibraryHandle();
  ClearIsoChannelSlots();
  MachineRunning = 0;
  MachineRunningChanged = 0;
  LastDisplayText() = "ORV";
}

void ReadSettingsOfSistema() {
  const ServerPaths& paths = Paths();
  GeneralParameters& settings = Settings();
  ReadGeneralParameters(paths.FileSistemaTxt, settings);
  // Emptied even when the fieldbus module is off, so that a second load does not keep the CPUs of
  // the first.
  FieldbusCpus() = FieldbusCpuTable{};
  if (settings.ModuloFieldBusTCP_IO != 0) ReadFieldbusCpus(paths.FileSistemaTxt, FieldbusCpus());
  MacAddresses() = EtherCatMacAddresses{};
  ReadMacAddresses(settings.MAC_ADDRESS, settings.File_MAC_ADDRESS, MacAddresses());
}

void ClearGlobalVariables() {
  std::fill(std::begin(GlobalVariables), std::end(GlobalVariables), 0.0);
  PendingDoneBits = 0;
  SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
}

void CreatePoolsAndLists() {
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  InitLookAheadNodePool();
  // Set last, when all the pools and lists exist.
  g_poolsCreated = true;
}

void SelectStartRecorders() {
  // Recorders are stored from 0 but select globals from 1: BufferedEvents[0] records GLOBAL 1.
  for (int i = 0; i < kBufferedEventCount; ++i) BufferedEvents[i].Select("GLOBAL", i + 1);
}

}  // namespace

std::string& LastDisplayText() {
  // Built at the first call, so it does not depend on the order in which static objects are
  // initialised. Callers get the string itself and may assign to it.
  static std::string text;
  return text;
}

int GlobalSettingsStepReached() { return g_stepReached; }

const std::string& GlobalSetupFailure() { return g_setupFailure; }

bool LoadGlobalSettings() {
  g_stepReached = 0;
  g_setupFailure.clear();
  StartClockAndLocks();
  g_stepReached = 1;

  std::string missing;
  // Everything that follows takes its file names from these paths, so a missing one ends the
  // set-up before settings or pools are touched.
  if (!ReadServerPaths(Paths(), missing)) {
    ReportMissingPaths(missing);
    g_stepReached = 2;
    return false;
  }
  g_stepReached = 2;

  ServerPaths& paths = Paths();
  // The file names are derived from the folders just read, and must exist before the settings, the
  // instruction tables and the variable image are loaded by them.
  BuildServerFileNames(paths);
  // A folder on a drive the registry does not name is never taken for another folder.
  for (const std::string& line : UnmappedServerFolders(paths)) {
    win32::CurrentNotifier().MessageBox(kSetupCaption, line);
  }
  SetSystemFolder(HostPathOf(paths.PathSistema));
  g_stepReached = 3;

  ResetRunTimeState();
  g_stepReached = 4;

  // Before the settings complete the file: a missing one would be created without a word.
  InspectSistemaFile(paths.FileSistemaTxt);
  ReadSettingsOfSistema();
  g_stepReached = 5;

  ReadCommServiceSwitches();
  g_stepReached = 6;

  // Must come before the variable image is loaded further down; the other way round, the zeros
  // would wipe out the loaded values.
  ClearGlobalVariables();
  g_stepReached = 7;

  CreatePoolsAndLists();
  g_stepReached = 8;

  GpInstructionTable.Load(paths.FileTabIstr);
  PlcInstructionTable.Load(paths.FileTabIsplc);
  g_stepReached = 9;

  PrepareHeadAreas();
  g_stepReached = 10;

  LoadGlobalVariableImage(HostPathOf(paths.FileGlobaliZet));
  g_stepReached = 11;

  SelectStartRecorders();
  g_stepReached = 12;

  // Depends on the settings read in the fifth stage. The result of loading is not examined, so the
  // set-up still ends with true.
  if (Settings().ModuloTwinCAT != 0)
    LoadTwinCatIo(win32::ModuleLoader(ServerModuleFolder()), TwinCatIo());
  g_stepReached = 13;
  return true;
}

void TeardownGlobalSettings() {
  UnloadTwinCatIo(TwinCatIo());
  CloseDrillLibrary();
  if (g_poolsCreated) {
    DeleteRecordPools();
    // The queues are discarded while the node pool still exists; the pool itself is freed after
    // them.
    DiscardAllLookAheadQueues();
    FreeLookAheadNodePool();
    FreeListHeaderPool();
    g_poolsCreated = false;
  }
  // Cleared whether or not the pools existed.
  GpInstructionTable.Clear();
  PlcInstructionTable.Clear();
}
