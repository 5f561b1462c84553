#pragma once
// The machine side of start-up: element tables, driver, I/O points, heads, axes, and the
// field-bus module libraries that the configuration switches on.
//
//   LoadFieldbusModules (once, main thread, before the workers start):
//     1  locks              8  axes, pairs, axis corrections (counts the module axes)
//     2  element tables     9  keyboard hook
//     3  loader settings   10  drive modules: TwinCAT, CANopen DS, Pellor, controller
//     4  driver, core      11  Hilscher, Softing, TCP-IO, CANopen master, HID
//     5  I/O points        12  ETEL module (when ETEL axes were counted)
//     6  driver wait       13  spindles
//     7  head settings     14  PLC image bookkeeping
//
// Modules are loaded by absolute path from one folder (the setting PathModuli of
// ParametriGenerali; empty = the installation's module folder), never from the search path:
// "Brissel.dll" loads <folder>/Brissel.so. A module that is missing, is not a library, lacks
// its Open entry or refuses Open is not loaded and start-up goes on; an entry the module
// lacks is never called.
//
// Shutdown, in the order the teardown calls them:
//   CloseBusModulesForShutdown     StopFieldbusAndTasks, before the exchange timer stops
//   CloseNetworkModulesForShutdown StopFieldbusAndTasks, after the exchange timer stops
//   CloseRemainingFieldbusModules  TeardownServer (TwinCAT, controller, ETEL, boards)
//   UnloadFieldbusModules          after StopWorkerThreads has joined every thread: frees
//                                  every library; nothing of a module is called afterwards
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"

// The calls into neighbours that the loader makes and that other parts own. Each default
// does what the server does while its owner is not built (noted per hook).
struct FieldbusLoaderHooks {
  // Step 6: WaitDriverReady(seconds). Default: nothing to wait for.
  std::function<void(double seconds)> WaitDriverReady;
  // Step 9: InstallHandwheelHook (true) or InstallKeyWaitHook (false). Default: nothing.
  std::function<void(bool handwheel)> InstallKeyboardHook;
};
FieldbusLoaderHooks& FieldbusLoaderNeighbours();
void RestoreDefaultFieldbusLoaderHooks();

// The module folder of the settings (PathModuli; empty = win32::DefaultModuleFolder()).
inline constexpr const char* kModuleFolderKey = "PathModuli";
std::filesystem::path ModuleFolder();
// Takes the module folder from the settings, as the loader's step 3 does (a tool that loads
// one module without the loader).
void ReadModuleFolderSetting();

// The settings step 3 reads from ParametriGenerali (missing keys are written back with their
// default). Kept for the timers and the language that use them.
struct FieldbusLoaderSettingsState {
  int32_t DAVRO_ModulesNumber = 0;
  int32_t DAVRO_ModulesNumberEnd = 0;  // default: DAVRO_ModulesNumber
  int32_t DAVRO_ModuleComunicationError = 0;
  int32_t DAVRO_ModuleComunicationErrorEnd = 0;  // default: DAVRO_ModuleComunicationError
  int32_t Tarvik_IOErrFineCnt = 0;               // default: Tarvik_IOErrCnt
  int32_t Tarvik_WTDogEnable = 0;
  int32_t FALSETRUE_LOGIC_SegnalePotenza = 1;
  int32_t powerSignalSlot = -1;  // SegnalePotenza: digital input slot (-1 none)
  int32_t powerDelay = 0;        // RitardoPotenza times 10
  int32_t TempoPrecisoTMM = 1000;
  std::filesystem::path moduleFolder;  // PathModuli, resolved (absolute)
};
FieldbusLoaderSettingsState& FieldbusLoaderSettings();

// Step 14's bookkeeping of the PLC image: per point table (digital inputs, digital outputs,
// analog inputs, analog outputs) which slots hold a point.
struct PlcImageTable {
  std::vector<uint8_t> defined;    // 1 where the table holds a point
  std::vector<uint8_t> state;      // per slot: two bytes (digital) or one (analog), cleared
  std::vector<int16_t> slotIndex;  // the slot's own index where defined, else 0
  std::vector<int16_t> valueWord;  // analog slots: the value word, cleared
  int16_t count = 0;               // highest defined slot + 1
};
struct PlcImageBookkeeping {
  PlcImageTable tables[4];
  int32_t extra1[16] = {};
  int32_t extra2[16] = {};
};
PlcImageBookkeeping& PlcImage();

// Steps 1-14.
void LoadFieldbusModules();

// The parts of it, for the start-up's tests and for callers that have done the steps before.
void ReadFieldbusLoaderSettings();  // step 3
void SortIoPoints();                // step 5
void LoadDriveModules();            // step 10
void LoadOtherModules();            // step 11
void LoadEtelModule();              // step 12
void InitPlcImageBookkeeping();     // step 14

// Shutdown (see above). Each Close runs a module's close entry once, when it is bound and the
// module was opened; the bus is then no longer in use.
void CloseBusModulesForShutdown();      // Pellor, then CANopen DS
void CloseNetworkModulesForShutdown();  // Tollmar, Brevan, Elvash
void CloseRemainingFieldbusModules();   // TwinCAT, controller, ETEL, Hilscher, Softing
void UnloadFieldbusModules();

// True while the module's library is loaded (tests, teardown).
enum class FieldbusModule : int {
  TwinCat,
  CanOpenDS,
  Pellor,
  Controller,
  Etel,  // drive modules
  Hilscher,
  Softing,
  TcpIo,
  CanOpenMaster,
  Hid,  // the others
};
bool FieldbusModuleLoaded(FieldbusModule module);

// The field-bus tick's reload of a network module (TcpIo or CanOpenMaster): frees its library,
// loads its file again from the module folder and binds its entries; the module is not opened.
// false when the file did not load: the module is then unloaded, its entries cleared.
bool ReloadNetworkModuleLibrary(FieldbusModule module);
// Frees a network module's library and clears its entries; its close entry is not called.
void UnloadNetworkModuleLibrary(FieldbusModule module);

// The loaded drive modules as the global commands call them (GlobalOperationHooks): true
// when the module of that kind is open; its SendCommand entry ("PWR" 1.0 / 0.0), skipped
// when the module lacks it.
bool DriveModuleOpen(DriveModule module);
void SendDriveModuleCommand(DriveModule module, const char* axisName, const char* command,
                            int count, double* value);
