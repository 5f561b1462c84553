/*
 * Loads the drive, field-bus board, network, HID and ETEL modules that the settings and element
 * tables ask for, registers points and axes with them, and later closes and frees them.
 * LoadFieldbusModules gives the order: element tables, settings, sorting of points by bus, then
 * the modules, because each step reads the counts and tables the earlier ones left. g_libraries
 * owns the libraries and g_closed remembers which close entries have run; the entries themselves
 * sit in shared tables that other code calls through. A library must therefore outlive its
 * entries, and every teardown path clears the entries first.
 */
#include "server/devicelink/fieldbus_modules.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "platform/win32/module_loader.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/general_parameters_reader.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_declarations.h"
#include "server/devicelink/correction_tables.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_cpus.h"
#include "server/devicelink/io_points.h"
#include "server/devicelink/module_callbacks.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/message_ids.h"
#include "server/records/server_globals.h"

namespace {

// g_libraries and g_closed are indexed by the numeric value of FieldbusModule, so this has to stay
// above the largest of those values. A new module needs it raised together with the enumeration.
constexpr int kModuleCount = 10;
constexpr int16_t kModuleErrorSeverity = -99;
constexpr int kModuleCorrectionPointLimit = 200;  // a module block ends after 200 points
constexpr int kEtelCorrectionPointLimit = 2000;

// ---- what the loader keeps ----

std::unique_ptr<win32::LoadedModule> g_libraries[kModuleCount];  // by FieldbusModule
// Closing and freeing are separate steps: a closed module stays in g_libraries until the unload,
// and this flag is what stops a second shutdown call from running its close entry again. A
// successful load sets it back to false.
bool g_closed[kModuleCount] = {};  // the close entry has run (never twice)
FieldbusLoaderSettingsState g_settings;
PlcImageBookkeeping g_plcImage;

// Both hooks get a body that does nothing, so LoadFieldbusModules can call them without testing
// for an empty std::function, which would throw.
FieldbusLoaderHooks DefaultHooks() {
  FieldbusLoaderHooks hooks;
  hooks.WaitDriverReady = [](double) {};
  hooks.InstallKeyboardHook = [](bool) {};
  return hooks;
}
FieldbusLoaderHooks g_hooks = DefaultHooks();

std::unique_ptr<win32::LoadedModule>& Library(FieldbusModule module) {
  return g_libraries[static_cast<int>(module)];
}

// Loads the file from the module folder only; null when missing or not a library.
std::unique_ptr<win32::LoadedModule> LoadModuleFile(std::string_view file) {
  // The folder is used as stored, without the fallback that ModuleFolder() applies, so
  // ReadFieldbusLoaderSettings or ReadModuleFolderSetting has to run before the first load.
  return win32::ModuleLoader(g_settings.moduleFolder).Load(file);
}

// The entry's own type tells Bind which signature to produce. Entries may end up null, and the
// code that calls them tests for that first, so one missing function does not by itself stop a
// module from loading; only its open function is required for the drive modules.
template <class Function>
void BindEntry(const win32::LoadedModule& library, const std::string& name, Function& entry) {
  entry = library.Bind<Function>(name);
}

// A host path of a file of the system folder (the modules open it with the host's calls).
std::string SystemFileHostPath(std::string_view name) {
  return HostPathOf(Paths().PathSistema + std::string(name));
}

// ---- the drive modules ----

struct DriveModuleEntry {
  // One row describes everything in which the drive modules differ, so that a single
  // LoadDriveModule serves them all. The last member points at the setting in GeneralParameters
  // that switches the module on.
  DriveBus bus;
  FieldbusModule module;
  BoardKind kind;
  const char* file;  // module file ("Brissel.dll" loads Brissel.so)
  const char* word;  // the entries' word
  const char* openName;
  const char* closeName;
  const char* configFile;   // in the system folder
  bool eightOpenArguments;  // the driver handle and the exchange images follow
  bool sdo;                 // ReadSDO and WriteSDO are bound
  int16_t GeneralParameters::*moduleSwitch;
};

// Rows must stand in the order of the DriveBus values, because EntryOf uses the bus number as the
// index. A row out of place would open, feed and close the wrong module.
const std::array<DriveModuleEntry, kDriveBusCount>& DriveModuleTable() {
  static const std::array<DriveModuleEntry, kDriveBusCount> entries = {{
      {DriveBus::TwinCat, FieldbusModule::TwinCat, BoardKind::TwinCat, "Brissel.dll", "TwinCat",
       "OpenBrissel", "CloseBrissel", "offsetTwinCat.txt", false, false,
       &GeneralParameters::ModuloTwinCAT},
      {DriveBus::CanOpenDS, FieldbusModule::CanOpenDS, BoardKind::CanOpenDS, "Quarnel.dll",
       "CanOpenDS", "OpenCanOpenDS", "CloseCanOpenDS", "CanOpenConfig.txt", true, true,
       &GeneralParameters::ModuloCanOpenDS},
      {DriveBus::Pellor, FieldbusModule::Pellor, BoardKind::Pellor, "Pellor.dll", "Pellor",
       "OpenPellor", "ClosePellor", "PellorConfig.txt", true, false,
       &GeneralParameters::ModuloPellor},
      {DriveBus::Controller, FieldbusModule::Controller, BoardKind::Controller, "Dovrin.dll",
       "Controller", "OpenController", "CloseController", "ControllerConfig.txt", false, true,
       &GeneralParameters::ModuloController},
  }};
  return entries;
}

const DriveModuleEntry& EntryOf(DriveBus bus) { return DriveModuleTable()[static_cast<int>(bus)]; }

// Entry names are built from the module's word, which follows the verb for the drive entries and
// precedes it for the point entries: "CanOpenDS" gives AddDriveCanOpenDS but
// CanOpenDSLeggiInputBit. Open and close names come from the table since they need not contain the
// word (OpenBrissel for TwinCat). Refresh is left out here; LoadDriveModule binds it once the
// points and axes are registered.
void BindDriveModuleEntries(const win32::LoadedModule& library, const DriveModuleEntry& entry,
                            DriveModuleApi& api, DriveBusIoFunctions& io) {
  const std::string word = entry.word;
  // Only the open entry with the matching argument list is bound and the other stays null.
  // LoadDriveModule and OpenDriveModule choose by the same flag, so the call never goes through
  // the wrong signature.
  if (entry.eightOpenArguments) {
    BindEntry(library, entry.openName, api.Open8);
  } else {
    BindEntry(library, entry.openName, api.Open5);
  }
  BindEntry(library, "AddDrive" + word, api.AddDrive);
  BindEntry(library, "StopAddDrive" + word, api.StopAddDrive);
  BindEntry(library, "AddIO" + word, api.AddIO);
  BindEntry(library, "StopAddIO" + word, api.StopAddIO);
  BindEntry(library, "IfDrive" + word, api.IfDrive);
  BindEntry(library, "HandlerDrive" + word, api.HandlerDrive);
  BindEntry(library, "SendCommand" + word, api.SendCommand);
  BindEntry(library, "CorrectionDrive" + word, api.CorrectionDrive);
  BindEntry(library, word + "LeggiInputBit", io.LeggiInputBit);
  BindEntry(library, word + "LeggiOutputBit", io.LeggiOutputBit);
  BindEntry(library, word + "ScriviOutputBit", io.ScriviOutputBit);
  BindEntry(library, word + "ScriviInputBit", io.ScriviInputBit);
  BindEntry(library, word + "LeggiInputAnalogicoWord", io.LeggiInputAnalogicoWord);
  BindEntry(library, word + "LeggiInputAnalogicoShortWord", io.LeggiInputAnalogicoShortWord);
  BindEntry(library, word + "LeggiOutputAnalogicoWord", io.LeggiOutputAnalogicoWord);
  BindEntry(library, word + "ScriviOutputAnalogicoWord", io.ScriviOutputAnalogicoWord);
  BindEntry(library, entry.closeName, api.Close);
  if (entry.sdo) {
    BindEntry(library, "ReadSDO" + word, api.ReadSDO);
    BindEntry(library, "WriteSDO" + word, api.WriteSDO);
  }
}

// The bus falls back to "not loaded": its points are neither routed to a module nor sent to
// the driver, its axes are not registered.
void DropDriveModule(const DriveModuleEntry& entry) {
  // The entries are cleared before the library is released, as they point into its code. The count
  // of points is left alone, so inUse and opened, not ioPointCount, tell whether the bus has a
  // module behind it.
  DriveBusState& state = DriveBusOf(entry.bus);
  state.api = DriveModuleApi{};
  state.io = DriveBusIoFunctions{};
  state.inUse = false;
  state.opened = false;
  state.axisCount = 0;
  Library(entry.module).reset();
}

// Hands the module its callbacks, the sizes of the read and write areas and its configuration
// file, and returns the module's answer, where 0 means open. The eight-argument form also passes
// the driver handle and both exchange images, so the driver and the exchange area have to be set
// up before the modules load.
int OpenDriveModule(const DriveModuleEntry& entry, const DriveModuleApi& api) {
  const GeneralParameters& s = Settings();
  const std::string configuration = SystemFileHostPath(entry.configFile);
  if (entry.eightOpenArguments) {
    const ExchangeAreaState& area = ExchangeArea();
    return api.Open8(DoneCallbackOf(entry.bus), ErrorCallbackOf(entry.bus),
                     s.NumeroByteReadFieldBus, s.NumeroByteWriteFieldBus, configuration.c_str(),
                     DriverDevice().main, area.InputImage(), area.OutputImage());
  }
  return api.Open5(DoneCallbackOf(entry.bus), ErrorCallbackOf(entry.bus), s.NumeroByteReadFieldBus,
                   s.NumeroByteWriteFieldBus, configuration.c_str());
}

// The four point tables in the order the modules receive them, with the AddIO kind.
struct PointTableOrder {
  ElementKind kind;
  int addIoKind;  // 1 digital input, 2 digital output, 3 analog input, 4 analog output
};
// The order matters twice: ForEachPoint visits the tables in it, and InitPlcImageBookkeeping
// treats the first two as digital and the last two as analog. SortIoPoints likewise derives
// direction and type from the AddIO numbers.
constexpr PointTableOrder kPointTables[] = {
    {ElementKind::DigitalInput, 1},
    {ElementKind::DigitalOutput, 2},
    {ElementKind::AnalogInput, 3},
    {ElementKind::AnalogOutput, 4},
};

// Visits the used slots table by table in ascending slot order, skipping null ones, and passes the
// slot number along because the modules and the point tables identify a point by it. A point in
// slot 5 is reported as 5 even when slots 0 to 4 are empty.
template <class Visit>
void ForEachPoint(Visit&& visit) {
  for (const PointTableOrder& order : kPointTables) {
    const IoPointTable table = IoPointTableOf(order.kind);
    for (int slot = 0; slot < table.slotCount; ++slot) {
      if (table.slots[slot] != nullptr) visit(order, *table.slots[slot], slot);
    }
  }
}

void AddBusPoints(const DriveModuleEntry& entry, const DriveModuleApi& api) {
  if (api.AddIO == nullptr) return;
  ForEachPoint([&](const PointTableOrder& order, const IoPointDefinition& point, int slot) {
    // This first value is only a placeholder; the result of DriveBusOfKind is tested before bus is
    // compared, so a point of a board that belongs to no drive bus is not taken for a TwinCat one.
    DriveBus bus = DriveBus::TwinCat;
    if (!DriveBusOfKind(point.kindBoard, bus) || bus != entry.bus) return;
    char name[sizeof point.name];
    // The name is a field of fixed width, so it is read with its size and passed on as a C string
    // made for the call.
    win32::CopyText(name, sizeof name, win32::FieldText(point.name, sizeof point.name));
    int answer = 0;  // the module's answer is not looked at
    api.AddIO(order.addIoKind, name, &point, &answer, slot);
  });
}

using AddDriveEntry = int (*)(const char*, const AxisDefinition*, int*);

// Registers the axes of kind with the module. A refusal with error 0 ends the registration
// with no axis; one with another error drops that axis, and the loop ends when none is left.
void AddBusAxes(BoardKind kind, AddDriveEntry addDrive, int16_t& axisCount) {
  if (addDrive == nullptr) return;
  // The count works as the number of axes still wanted, and accepted ones leave it unchanged. With
  // axisCount 3, a first axis accepted, a second refused with error 5 and a third refused with
  // error 0, it goes 3, 2, 0. After the loop, a count other than 0 tells the caller to finish the
  // registration and send the corrections.
  for (int i = 0; i < AxisCount && i < kAxisTableSlots && axisCount > 0; ++i) {
    const AxisDefinition* axis = AxisTable[i];
    if (axis == nullptr || axis->kindBoardTransducerPosition != KindNumber(kind)) continue;
    char name[sizeof axis->name];
    win32::CopyText(name, sizeof name, win32::FieldText(axis->name, sizeof axis->name));
    int error = 0;
    if (addDrive(name, axis, &error) >= 0) continue;
    if (error == 0) {
      axisCount = 0;
    } else {
      --axisCount;
    }
  }
  // The loop body runs only on a positive count and takes away one at a time, so this catches a
  // count that was already negative on entry.
  if (axisCount < 0) axisCount = 0;
}

using CorrectionEntry = void (*)(const void*);

// One pass over the correction file for one module: every block whatever axes it names.
void HandCorrectionTables(CorrectionEntry correctionDrive, int pointLimit) {
  // Each call opens and reads the correction file afresh, since every module gets the whole file
  // under its own point limit. Without the entry or the file the module simply runs uncorrected.
  if (correctionDrive == nullptr) return;
  CorrectionFileInput file;
  if (!file.Open(CorrectionFileHostPath())) return;  // no corrections
  CorrectionReader lines(file);
  CorrectionFileRules rules;
  rules.markerBlocks = false;
  rules.pointLimit = pointLimit;
  CorrectionBlockReader blocks(lines, rules);
  CorrectionBlock block;
  while (blocks.NextBlock(block)) {
    if (!block.NamesFit()) continue;  // a cut name would name another axis
    const std::vector<uint8_t> record = block.IsMatrix() ? BuildMatrixCorrectionRecord(block)
                                                         : BuildPhysicalCorrectionRecord(block);
    // The record belongs to this turn of the loop and is freed right after the call, so the
    // pointer is good only while the module's function runs.
    correctionDrive(record.data());
  }
}

// Takes one bus from its configured points and axes to a running module. The sequence is fixed:
// load, bind, open, points, end of points, axes, end of axes, corrections, and only then are the
// entries published in the bus state. Any failure up to the open leaves the bus in the "not
// loaded" state of DropDriveModule.
void LoadDriveModule(const DriveModuleEntry& entry) {
  DriveBusState& state = DriveBusOf(entry.bus);
  // The counts come from SortIoPoints and the loading of the axes, so both have to be done before.
  // A bus with nothing configured on it costs no library load, even when its switch is on.
  if (state.ioPointCount == 0 && state.axisCount == 0) return;
  // The switch is a member pointer from the table row, applied to the current settings. With it
  // off, the axis count is cleared too, so that configured axes of this bus do not look
  // registered.
  if (Settings().*entry.moduleSwitch == 0) {
    state.inUse = false;
    state.axisCount = 0;
    return;
  }
  std::unique_ptr<win32::LoadedModule> library = LoadModuleFile(entry.file);
  if (!library) {
    DropDriveModule(entry);
    return;
  }
  // The entries are collected in local tables. Until they are copied to the bus state at the end,
  // other code that goes through that state does not reach a module still being set up.
  DriveModuleApi api;
  DriveBusIoFunctions io;
  BindDriveModuleEntries(*library, entry, api, io);
  const bool hasOpen = entry.eightOpenArguments ? api.Open8 != nullptr : api.Open5 != nullptr;
  if (!hasOpen || OpenDriveModule(entry, api) != 0) {
    DropDriveModule(entry);  // library freed with it
    return;
  }
  // From here the library lives in g_libraries and the local pointer is null, which is why the
  // Refresh entry below is bound through Library(). Shutdown can now find the module and run its
  // close entry.
  Library(entry.module) = std::move(library);
  g_closed[static_cast<int>(entry.module)] = false;
  state.opened = true;

  AddBusPoints(entry, api);
  if (state.ioPointCount != 0 && api.StopAddIO != nullptr) api.StopAddIO();
  AddBusAxes(entry.kind, api.AddDrive, state.axisCount);
  // AddBusAxes may have brought the count down to 0; the module is then not told that axes are
  // complete and gets no corrections, though it stays open for its points.
  if (state.axisCount != 0) {
    if (api.StopAddDrive != nullptr) api.StopAddDrive();
    HandCorrectionTables(api.CorrectionDrive, kModuleCorrectionPointLimit);
  }
  BindEntry(*Library(entry.module), "Refresh" + std::string(entry.word), api.Refresh);
  state.api = api;
  state.io = io;
  // Decided again from what is left after registration: a bus whose axes were all refused stays in
  // use only if it has points.
  state.inUse = state.ioPointCount != 0 || state.axisCount != 0;
}

// ---- the other modules ----

int16_t& SwitchOf(FieldbusModule module) {
  // Returns the setting itself and not a copy, because the loader writes the outcome back into it:
  // 0 for a module that is not running, kModuleOpen for one that is. The default case serves the
  // HID module, so only the five non-drive, non-ETEL modules may be passed.
  GeneralParameters& s = Settings();
  switch (module) {
    case FieldbusModule::Hilscher:
      return s.ModuloFieldBusHilscher;
    case FieldbusModule::Softing:
      return s.ModuloFieldBusSofting;
    case FieldbusModule::TcpIo:
      return s.ModuloFieldBusTCP_IO;
    case FieldbusModule::CanOpenMaster:
      return s.ModuloFieldBusCanOpen;
    default:
      return s.ModuloHID;
  }
}

// Binds straight into the shared table, unlike the drive modules, so a failed open has to be
// undone with ClearOtherEntries. A new entry must be added in both functions, or a pointer into a
// freed library would remain.
void BindOtherEntries(FieldbusModule module, const win32::LoadedModule& library,
                      OtherModulesApi& api) {
  switch (module) {
    case FieldbusModule::Hilscher:
      BindEntry(library, "OpenHilscherBoard", api.OpenHilscherBoard);
      BindEntry(library, "ExchangeHilscherBoard", api.ExchangeHilscherBoard);
      BindEntry(library, "CloseHilscherBoard", api.CloseHilscherBoard);
      BindEntry(library, "DevGetMBXStateHilscherBoard", api.DevGetMBXStateHilscherBoard);
      BindEntry(library, "DevPutMessageHilscherBoard", api.DevPutMessageHilscherBoard);
      BindEntry(library, "DevGetMessageHilscherBoard", api.DevGetMessageHilscherBoard);
      return;
    case FieldbusModule::Softing:
      BindEntry(library, "OpenSoftingBoard", api.OpenSoftingBoard);
      BindEntry(library, "ExchangeSoftingBoard", api.ExchangeSoftingBoard);
      BindEntry(library, "CloseSoftingBoard", api.CloseSoftingBoard);
      return;
    case FieldbusModule::TcpIo:
      BindEntry(library, "OpenTollmar", api.OpenTollmar);
      BindEntry(library, "ExchangeModbusArea", api.ExchangeModbusArea);
      BindEntry(library, "CloseTollmar", api.CloseTollmar);
      BindEntry(library, "AddCPU", api.AddCPU);
      return;
    case FieldbusModule::CanOpenMaster:
      BindEntry(library, "OpenBrevan", api.OpenBrevan);
      BindEntry(library, "ExchangeCanOpenArea", api.ExchangeCanOpenArea);
      BindEntry(library, "CloseBrevan", api.CloseBrevan);
      return;
    default:
      BindEntry(library, "OpenElvash", api.OpenElvash);
      BindEntry(library, "CloseElvash", api.CloseElvash);
      BindEntry(library, "SetText", api.SetText);
      BindEntry(library, "SetLCD", api.SetLCD);
      BindEntry(library, "SetLed", api.SetLed);
      BindEntry(library, "SetBacklight", api.SetBacklight);
      BindEntry(library, "SetContrast", api.SetContrast);
      BindEntry(library, "SetRelay", api.SetRelay);
      BindEntry(library, "SetFont", api.SetFont);
      BindEntry(library, "ClearLCD", api.ClearLCD);
      BindEntry(library, "isLedNotify", api.isLedNotify);
      BindEntry(library, "isInfraredNotify", api.isInfraredNotify);
      return;
  }
}

void AddConfiguredCpus(const OtherModulesApi& api) {
  if (api.AddCPU == nullptr) return;
  const FieldbusCpuTable& table = FieldbusCpus();
  // The configured number is held between 0 and the capacity of the table, so a setting of -1 adds
  // no CPU and one that is too large reads no further than the last row.
  const int count = table.NumeroCPU < 0 ? 0 : std::min<int>(table.NumeroCPU, kMaxFieldbusCpus);
  for (int i = 0; i < count; ++i) {
    const FieldbusCpu& cpu = table.cpus[i];
    char address[kFieldbusCpuAddressCapacity];
    win32::CopyText(address, sizeof address,
                    win32::FieldText(cpu.CPUAddress, sizeof cpu.CPUAddress));
    api.AddCPU(address, cpu.CPUPort, cpu.AddressInput, cpu.DataStartInput, cpu.NumBytesInput,
               cpu.AddressOutput, cpu.DataStartOutput, cpu.NumBytesOutput);
  }
}

// Calls the module's open function; true when it reports the module open. A module that
// lacks its open function is not open.
bool OpenOtherModule(FieldbusModule module, const OtherModulesApi& api) {
  // The success answers differ: the Hilscher open returns nonzero when the board is open, the
  // others return 0. An answer of 0 thus means failure for the first case and success for the
  // rest.
  switch (module) {
    case FieldbusModule::Hilscher:
      return api.OpenHilscherBoard != nullptr && api.OpenHilscherBoard(0) != 0;
    case FieldbusModule::Softing:
      return api.OpenSoftingBoard != nullptr && api.OpenSoftingBoard(0) == 0;
    case FieldbusModule::TcpIo:
      return api.OpenTollmar != nullptr && api.OpenTollmar() == 0;
    case FieldbusModule::CanOpenMaster: {
      if (api.OpenBrevan == nullptr) return false;
      const std::string sistema = HostPathOf(Paths().FileSistemaTxt);
      int16_t answer = 0;
      // Both answers exist because the entry takes pointers for them; only the return value
      // decides whether the module counts as open.
      int16_t answer2 = 0;
      return api.OpenBrevan(sistema.c_str(), &answer, &answer2) == 0;
    }
    default:
      return api.OpenElvash != nullptr && api.OpenElvash() == 0;
  }
}

MessageId FailureMessageOf(FieldbusModule module) {
  switch (module) {
    case FieldbusModule::TcpIo:
    case FieldbusModule::CanOpenMaster:
      return MessageId::NetworkIoError;
    case FieldbusModule::Hid:
      return MessageId::HidNotStarted;
    default:
      return MessageId::FieldbusIoError;
  }
}

// Runs the module's close entry when bound; false when it has none.
bool RunOtherClose(FieldbusModule module, const OtherModulesApi& api) {
  switch (module) {
    case FieldbusModule::Hilscher:
      if (api.CloseHilscherBoard == nullptr) return false;
      api.CloseHilscherBoard(0);
      return true;
    case FieldbusModule::Softing:
      if (api.CloseSoftingBoard == nullptr) return false;
      api.CloseSoftingBoard(0);
      return true;
    case FieldbusModule::TcpIo:
      if (api.CloseTollmar == nullptr) return false;
      api.CloseTollmar();
      return true;
    case FieldbusModule::CanOpenMaster:
      if (api.CloseBrevan == nullptr) return false;
      api.CloseBrevan();
      return true;
    default:
      if (api.CloseElvash == nullptr) return false;
      api.CloseElvash();
      return true;
  }
}

// Clears the entries of one of the other modules in the shared table.
void ClearOtherEntries(FieldbusModule module, OtherModulesApi& api) {
  // Touches only the fields of the given module, as the five modules share one table and the
  // others may be running. It has to run while nobody can call the entries any more and before the
  // library is released.
  switch (module) {
    case FieldbusModule::Hilscher:
      api.OpenHilscherBoard = nullptr;
      api.ExchangeHilscherBoard = nullptr;
      api.CloseHilscherBoard = nullptr;
      api.DevGetMBXStateHilscherBoard = nullptr;
      api.DevPutMessageHilscherBoard = nullptr;
      api.DevGetMessageHilscherBoard = nullptr;
      return;
    case FieldbusModule::Softing:
      api.OpenSoftingBoard = nullptr;
      api.ExchangeSoftingBoard = nullptr;
      api.CloseSoftingBoard = nullptr;
      return;
    case FieldbusModule::TcpIo:
      api.OpenTollmar = nullptr;
      api.ExchangeModbusArea = nullptr;
      api.CloseTollmar = nullptr;
      api.AddCPU = nullptr;
      return;
    case FieldbusModule::CanOpenMaster:
      api.OpenBrevan = nullptr;
      api.ExchangeCanOpenArea = nullptr;
      api.CloseBrevan = nullptr;
      return;
    default:
      api.OpenElvash = nullptr;
      api.CloseElvash = nullptr;
      api.SetText = api.SetLCD = api.SetLed = api.SetBacklight = api.SetContrast = nullptr;
      api.SetRelay = api.SetFont = api.ClearLCD = api.isLedNotify = api.isInfraredNotify = nullptr;
      return;
  }
}

void LoadOtherModule(FieldbusModule module, const char* file) {
  int16_t& moduleSwitch = SwitchOf(module);
  // A switch of 0 means not configured. A missing file turns the switch to 0 without a message,
  // while a module that loads but does not open is also logged, so the log tells the two apart.
  if (moduleSwitch == 0) return;
  std::unique_ptr<win32::LoadedModule> library = LoadModuleFile(file);
  if (!library) {
    moduleSwitch = 0;
    return;
  }
  OtherModulesApi& api = OtherModules();
  BindOtherEntries(module, *library, api);
  if (OpenOtherModule(module, api)) {
    // The CPUs are added after the successful open and before the switch changes to kModuleOpen,
    // so the state "open" already includes them.
    if (module == FieldbusModule::TcpIo) AddConfiguredCpus(api);
    moduleSwitch = kModuleOpen;
    Library(module) = std::move(library);
    g_closed[static_cast<int>(module)] = false;
    return;
  }
  moduleSwitch = 0;
  LogEvent(MessageText(FailureMessageOf(module)) + "\r", kModuleErrorSeverity);
  // The close entry also runs after a failed open, giving the module the chance to release what it
  // had begun. It needs the bound entries, hence the order: close, clear the entries, then let the
  // local pointer free the library on return.
  RunOtherClose(module, api);
  ClearOtherEntries(module, api);
  // library freed here
}

// ---- ETEL ----

void BindEtelEntries(const win32::LoadedModule& library, EtelModuleApi& api) {
  BindEntry(library, "StopAddDriveEtel", api.StopAddDriveEtel);
  BindEntry(library, "AddDriveEtel", api.AddDriveEtel);
  BindEntry(library, "IfDriveEtel", api.IfDriveEtel);
  BindEntry(library, "SendCommandEtel", api.SendCommandEtel);
  BindEntry(library, "SendSequenceEtel", api.SendSequenceEtel);
  BindEntry(library, "SetValueRegisterEtel", api.SetValueRegisterEtel);
  BindEntry(library, "GetValueRegisterEtel", api.GetValueRegisterEtel);
  BindEntry(library, "CloseCaldor", api.CloseCaldor);
  BindEntry(library, "OpenCaldor", api.OpenCaldor);
  BindEntry(library, "SendDirectCommandEtel", api.SendDirectCommandEtel);
  BindEntry(library, "WaitCommandEtel", api.WaitCommandEtel);
  BindEntry(library, "HandlerDriveEtel", api.HandlerDriveEtel);
  BindEntry(library, "CorrectionDriveEtel", api.CorrectionDriveEtel);
  BindEntry(library, "ComandoPerEtel", api.ComandoPerEtel);
}

// ---- the loaded modules as the executive offers them requests ----

class LoadedDriveModules final : public DriveModules {
 public:
  bool HasHandlerDrive(DriveModule module) const override {
    // An open bus is not enough: LoadDriveModule sets opened before it publishes the entries, and
    // a module may lack the handler, so both are tested.
    if (module == DriveModule::Etel)
      return EtelModule().loaded && EtelModule().api.HandlerDriveEtel;
    const DriveBusState* state = BusOf(module);
    return state != nullptr && state->opened && state->api.HandlerDrive != nullptr;
  }
  int HandlerDrive(DriveModule module, CommandRecord* command, VosDrvCommandRecord* request,
                   int type) override {
    // This check also covers the lines below it: a module without a bus state has been turned away
    // here, so BusOf cannot return null in the call at the end. A request to an absent module
    // answers 0.
    if (!HasHandlerDrive(module)) return 0;
    // These requests answer at once: the command keeps the token of its running offer.
    const int token = command != nullptr ? command->moduleToken : 0;
    if (module == DriveModule::Etel) {
      return EtelModule().api.HandlerDriveEtel(token, request, type);
    }
    return BusOf(module)->api.HandlerDrive(token, request, type);
  }
  static DriveBusState* BusOf(DriveModule module) {
    switch (module) {
      case DriveModule::TwinCat:
        return &DriveBusOf(DriveBus::TwinCat);
      case DriveModule::CanOpen:
        return &DriveBusOf(DriveBus::CanOpenDS);
      case DriveModule::Pellor:
        return &DriveBusOf(DriveBus::Pellor);
      case DriveModule::Controller:
        return &DriveBusOf(DriveBus::Controller);
      default:
        return nullptr;
    }
  }
};

LoadedDriveModules g_driveModules;

// ---- shutdown ----

void CloseDriveModule(DriveBus bus) {
  const DriveModuleEntry& entry = EntryOf(bus);
  DriveBusState& state = DriveBusOf(bus);
  bool& closed = g_closed[static_cast<int>(entry.module)];
  // Does nothing for a module that never loaded or is already closed, so the shutdown steps may
  // overlap and be repeated.
  if (!Library(entry.module) || closed) return;
  closed = true;
  // The flags go down before the close entry runs, so requests that check DriveModuleOpen or
  // HasHandlerDrive are refused while the module is shutting down. The earlier value is kept to
  // decide whether there is anything to close.
  const bool wasOpen = state.opened;
  state.opened = false;
  state.inUse = false;
  if (wasOpen && state.api.Close != nullptr) state.api.Close();
}

void CloseOtherModule(FieldbusModule module) {
  bool& closed = g_closed[static_cast<int>(module)];
  if (!Library(module) || closed) return;
  closed = true;
  SwitchOf(module) = 0;  // the exchange tick no longer calls it
  RunOtherClose(module, OtherModules());
}

void CloseEtel() {
  bool& closed = g_closed[static_cast<int>(FieldbusModule::Etel)];
  if (!Library(FieldbusModule::Etel) || closed) return;
  closed = true;
  // Lowered before the close call for the same reason as the bus flags: loaded is what gates ETEL
  // commands and handler requests.
  EtelModule().loaded = false;
  if (EtelModule().api.CloseCaldor != nullptr) EtelModule().api.CloseCaldor();
}

// Resolves PathModuli: empty = the installation's module folder.
std::filesystem::path ResolveModuleFolder(const std::string& value) {
  if (value.empty()) return win32::DefaultModuleFolder();
  // Made absolute when the setting is read, so a relative path is tied to the working directory of
  // that moment and a later change of directory does not move the module folder.
  return std::filesystem::absolute(std::filesystem::path(value));
}

int32_t ReadGeneral(std::string_view key, std::string_view defaultValue) {
  return ReadSettingInt32(Paths().FileSistemaTxt, kGeneralSection, key, defaultValue);
}

}  // namespace

FieldbusLoaderHooks& FieldbusLoaderNeighbours() { return g_hooks; }
void RestoreDefaultFieldbusLoaderHooks() { g_hooks = DefaultHooks(); }
FieldbusLoaderSettingsState& FieldbusLoaderSettings() { return g_settings; }
PlcImageBookkeeping& PlcImage() { return g_plcImage; }

void ReadModuleFolderSetting() {
  g_settings.moduleFolder = ResolveModuleFolder(
      ReadSetting(Paths().FileSistemaTxt, kGeneralSection, kModuleFolderKey, ""));
}

// Falls back to the default folder when the setting has not been read yet, and stores it, so later
// loads use the same folder that was reported here.
std::filesystem::path ModuleFolder() {
  if (g_settings.moduleFolder.empty()) g_settings.moduleFolder = win32::DefaultModuleFolder();
  return g_settings.moduleFolder;
}

// Needs the element tables in memory, since the power signal and the sample switch can be given by
// point name and are looked up in them. Several "End" and "Fine" values take the value read just
// before as their default, so the order of these reads matters.
void ReadFieldbusLoaderSettings() {
  const std::string& sistema = Paths().FileSistemaTxt;
  FieldbusLoaderSettingsState& s = g_settings;
  s.DAVRO_ModulesNumber = ReadGeneral("DAVRO_ModulesNumber", "0");
  s.DAVRO_ModulesNumberEnd =
      ReadGeneral("DAVRO_ModulesNumberEnd", std::to_string(s.DAVRO_ModulesNumber));
  s.DAVRO_ModuleComunicationError = ReadGeneral("DAVRO_ModuleComunicationError", "0");
  s.DAVRO_ModuleComunicationErrorEnd = ReadGeneral("DAVRO_ModuleComunicationErrorEnd",
                                                   std::to_string(s.DAVRO_ModuleComunicationError));
  // The 32-bit value is kept beside the clamped one. A setting of 40000 is stored as 32767 in the
  // 16-bit field, while Tarvik_IOErrFineCnt, when not set itself, defaults to the full 40000.
  const int32_t ioErrCnt = ReadGeneral("Tarvik_IOErrCnt", "0");
  DeviceLinkSettings().Tarvik_IOErrCnt =
      static_cast<int16_t>(std::clamp<int32_t>(ioErrCnt, -32768, 32767));
  s.Tarvik_IOErrFineCnt = ReadGeneral("Tarvik_IOErrFineCnt", std::to_string(ioErrCnt));
  s.Tarvik_WTDogEnable = ReadGeneral("Tarvik_WTDogEnable", "0");
  s.FALSETRUE_LOGIC_SegnalePotenza = ReadGeneral("FALSETRUE_LOGIC_SegnalePotenza", "1");
  const std::string powerSignal = ReadSetting(sistema, kGeneralSection, "SegnalePotenza", "");
  // Slot -1 stands for "no power signal configured"; an empty setting is not looked up at all.
  s.powerSignalSlot =
      powerSignal.empty() ? -1 : FindIoPointSlot(ElementKind::DigitalInput, powerSignal);
  // The setting is multiplied by 10, so 2.5 becomes 25. The clamp is done on the double because
  // converting one outside the 32-bit range to an integer is undefined.
  s.powerDelay = static_cast<int32_t>(std::clamp(
      SettingToDouble(ReadSetting(sistema, kGeneralSection, "RitardoPotenza", "")) * 10.0,
      -2147483648.0, 2147483647.0));
  DeviceLinkSettings().TempoScansioneFieldBusMS = ReadGeneral("TempoScansioneFieldBusMS", "10");
  s.TempoPrecisoTMM = ReadGeneral("TempoPrecisoTMM", "1000");
  // A number, or (reading as 0) the name of a digital output.
  const std::string sampleSwitch =
      ReadSetting(sistema, kGeneralSection, "NUMBER_SAMPLE_SWITCH_PORT", "0");
  int16_t samplePort = SettingToInt16(sampleSwitch);
  // A setting of "7" is taken as port 7 directly. Text that reads as 0 is looked up as an output
  // name and yields that point's number, for example 12; when no output has the name, the port
  // stays 0.
  if (samplePort == 0) {
    const int slot = FindIoPointSlot(ElementKind::DigitalOutput, sampleSwitch);
    const IoPointTable outputs = IoPointTableOf(ElementKind::DigitalOutput);
    samplePort = slot >= 0 && outputs.slots[slot] != nullptr ? outputs.slots[slot]->number : 0;
  }
  DeviceLinkSettings().SampleSwitchPort = samplePort;
  Settings().NUMBER_SAMPLE_SWITCH_PORT = samplePort;  // the core creation record carries it
  ReadModuleFolderSetting();
}

// Splits the configured points in two: those of a drive bus are only counted, to be handed over
// later by AddBusPoints, and the others are declared to the driver at once. It must run before
// LoadDriveModules, which skips a bus without points or axes. The counts restart at 0, so a
// repeated call does not add up.
void SortIoPoints() {
  for (int bus = 0; bus < kDriveBusCount; ++bus)
    DriveBusOf(static_cast<DriveBus>(bus)).ioPointCount = 0;
  ForEachPoint([](const PointTableOrder& order, IoPointDefinition& point, int) {
    DriveBus bus = DriveBus::TwinCat;
    if (DriveBusOfKind(point.kindBoard, bus)) {
      DriveBusState& state = DriveBusOf(bus);
      ++state.ioPointCount;
      state.inUse = true;
      return;
    }
    const bool input = order.addIoKind == 1 || order.addIoKind == 3;
    const bool digital = order.addIoKind <= 2;
    PointDirection direction = input ? PointDirection::Input : PointDirection::Output;
    // Inversion applies to digital points only; an analog point keeps the plain direction whatever
    // its falseTrueLogic says. A digital input (kind 1) with falseTrueLogic 1 becomes
    // InvertedInput, an analog input (kind 3) stays Input.
    if (digital && point.falseTrueLogic != 0) {
      direction = input ? PointDirection::InvertedInput : PointDirection::InvertedOutput;
    }
    IoPointDeclaration declaration;
    declaration.point = point.number;
    declaration.direction = static_cast<int16_t>(direction);
    declaration.kindBoard = point.kindBoard;
    declaration.boardNumber = static_cast<int16_t>(point.boardNumber);
    declaration.addressPort = point.addressPort;
    declaration.physicalNumber = static_cast<int16_t>(point.physicalNumber);
    if (digital) {
      DeclareDigitalPoint(declaration);
    } else {
      DeclareAnalogPoint(declaration);
    }
  });
}

void LoadDriveModules() {
  for (const DriveModuleEntry& entry : DriveModuleTable()) LoadDriveModule(entry);
  // Installed even when no module was loaded: HasHandlerDrive then answers false for each of them.
  SetCurrentDriveModules(&g_driveModules);
}

void LoadOtherModules() {
  LoadOtherModule(FieldbusModule::Hilscher, "Dunvar.dll");
  LoadOtherModule(FieldbusModule::Softing, "Farnet.dll");
  LoadOtherModule(FieldbusModule::TcpIo, "Tollmar.dll");
  LoadOtherModule(FieldbusModule::CanOpenMaster, "Brevan.dll");
  LoadOtherModule(FieldbusModule::Hid, "Elvash.dll");
}

// Differs from the bus modules in that the answer of the open call is not used: the module is kept
// if at least one axis remains after registration. AddBusAxes works directly on the global
// EtelAxisCount, so refused axes disappear from it for the rest of the program too.
void LoadEtelModule() {
  if (EtelAxisCount <= 0) return;
  std::unique_ptr<win32::LoadedModule> library = LoadModuleFile("Caldor.dll");
  if (!library) return;
  EtelModuleState& etel = EtelModule();
  BindEtelEntries(*library, etel.api);
  if (etel.api.OpenCaldor != nullptr) {
    etel.api.OpenCaldor(DriveDoneCallbackEtel, DriveErrorCallbackEtel, DriverDevice().main,
                        &DriverLock());
  }
  AddBusAxes(BoardKind::Etel, etel.api.AddDriveEtel, EtelAxisCount);
  // With no axis left the module is closed and its state reset while the local pointer still holds
  // the library, so no entry outlives the code it points to.
  if (EtelAxisCount == 0) {
    if (etel.api.CloseCaldor != nullptr) etel.api.CloseCaldor();
    etel = EtelModuleState{};
    return;  // library freed here
  }
  if (etel.api.StopAddDriveEtel != nullptr) etel.api.StopAddDriveEtel();
  HandCorrectionTables(etel.api.CorrectionDriveEtel, kEtelCorrectionPointLimit);
  // Set only after the axes and corrections are handed over, because this flag opens the way for
  // commands and handler requests.
  etel.loaded = true;
  Library(FieldbusModule::Etel) = std::move(library);
  g_closed[static_cast<int>(FieldbusModule::Etel)] = false;
  SetCurrentDriveModules(&g_driveModules);
}

void InitPlcImageBookkeeping() {
  PlcImageBookkeeping& image = g_plcImage;
  for (int t = 0; t < 4; ++t) {
    const bool digital = t < 2;
    const IoPointTable table = IoPointTableOf(kPointTables[t].kind);
    PlcImageTable& out = image.tables[t];
    out.defined.assign(table.slotCount, 0);
    // Digital tables keep two state values per slot and analog ones a single value, with the words
    // apart in valueWord. For 64 slots that is 128 states and no words, or 64 states and 64 words.
    out.state.assign(static_cast<size_t>(table.slotCount) * (digital ? 2 : 1), 0);
    out.slotIndex.assign(table.slotCount, 0);
    out.valueWord.assign(digital ? 0 : table.slotCount, 0);
    out.count = 0;
    for (int slot = 0; slot < table.slotCount; ++slot) {
      if (table.slots[slot] == nullptr) continue;
      out.defined[slot] = 1;
      out.slotIndex[slot] = static_cast<int16_t>(slot);
      // The count is the last used slot plus one, not the number of points: with points in slots
      // 0, 2 and 5 it is 6. Loops up to count therefore have to check defined for the gaps.
      out.count = static_cast<int16_t>(slot + 1);
    }
  }
  std::fill(std::begin(image.extra1), std::end(image.extra1), 0);
  std::fill(std::begin(image.extra2), std::end(image.extra2), 0);
  // The Yaskawa flag is a bool here: set means 1 already.
}

void LoadFieldbusModules() {
  // 1. The locks are created on first use and live until the process ends.
  ExecutiveLock();
  DriverLock();
  // 2.
  FreeSystemElementTables();
  ZeroSystemElementCounters();
  ResetDriveBuses();
  // Everything below works on the tables this fills: the settings resolve point names in them,
  // SortIoPoints counts from them, and the modules receive pointers to their entries.
  LoadSystemElements();
  // 3.
  ReadFieldbusLoaderSettings();
  // 4.
  DriveBusOf(DriveBus::TwinCat).api.Refresh = nullptr;
  InitSystemDevices();
  // 5-9.
  SortIoPoints();
  g_hooks.WaitDriverReady(10.0);
  LoadCncHeadSettings();
  LoadLatheHeadSettings();
  LoadDrillHeadSettings();
  LoadAxisCorrections();
  g_hooks.InstallKeyboardHook(Settings().VolantinoECS != 0);
  // 10-14.
  LoadDriveModules();
  LoadOtherModules();
  LoadEtelModule();
  DeclareSpindles();
  InitPlcImageBookkeeping();
}

// The shutdown is split into three groups so the caller can do other work between them. These
// functions run the close entries only; the libraries and the entry tables stay until
// UnloadFieldbusModules.
void CloseBusModulesForShutdown() {
  CloseDriveModule(DriveBus::Pellor);
  CloseDriveModule(DriveBus::CanOpenDS);
}

void CloseNetworkModulesForShutdown() {
  CloseOtherModule(FieldbusModule::TcpIo);
  CloseOtherModule(FieldbusModule::CanOpenMaster);
  CloseOtherModule(FieldbusModule::Hid);
}

void CloseRemainingFieldbusModules() {
  CloseDriveModule(DriveBus::TwinCat);
  CloseDriveModule(DriveBus::Controller);
  CloseEtel();
  CloseOtherModule(FieldbusModule::Hilscher);
  CloseOtherModule(FieldbusModule::Softing);
}

// Calling the three groups again is harmless after a staged shutdown, since g_closed skips what
// has been closed. The order after that is essential: first the executive loses its module table,
// then the entries are cleared, and only then are the libraries freed. The flags are reset last so
// that a new load starts fresh.
void UnloadFieldbusModules() {
  CloseBusModulesForShutdown();
  CloseNetworkModulesForShutdown();
  CloseRemainingFieldbusModules();
  SetCurrentDriveModules(nullptr);
  for (int bus = 0; bus < kDriveBusCount; ++bus) {
    DriveBusState& state = DriveBusOf(static_cast<DriveBus>(bus));
    state.api = DriveModuleApi{};
    state.io = DriveBusIoFunctions{};
    state.inUse = false;
    state.opened = false;
  }
  EtelModule() = EtelModuleState{};
  OtherModules() = OtherModulesApi{};
  for (auto& library : g_libraries) library.reset();
  for (bool& closed : g_closed) closed = false;
}

// Tells whether the library is held, not whether the module is open: it stays true after a close
// until the library is released.
bool FieldbusModuleLoaded(FieldbusModule module) { return Library(module) != nullptr; }

// Frees the library without running its close entry and leaves the module's switch as it is; both
// are up to the caller. Modules other than the two network ones are ignored.
void UnloadNetworkModuleLibrary(FieldbusModule module) {
  if (module != FieldbusModule::TcpIo && module != FieldbusModule::CanOpenMaster) return;
  ClearOtherEntries(module, OtherModules());
  Library(module).reset();
  g_closed[static_cast<int>(module)] = false;
}

// Brings back the library and its entries only. The open function is not called, no CPUs are added
// and the switch is not changed, so true means "entries bound", not "module open". When the file
// cannot be loaded, the module is left unloaded with its entries cleared.
bool ReloadNetworkModuleLibrary(FieldbusModule module) {
  if (module != FieldbusModule::TcpIo && module != FieldbusModule::CanOpenMaster) return false;
  UnloadNetworkModuleLibrary(module);
  std::unique_ptr<win32::LoadedModule> library =
      LoadModuleFile(module == FieldbusModule::TcpIo ? "Tollmar.dll" : "Brevan.dll");
  if (!library) return false;
  BindOtherEntries(module, *library, OtherModules());
  Library(module) = std::move(library);
  return true;
}

// ETEL has no bus state and keeps its own flag, so it is asked separately here and in the
// functions that forward requests.
bool DriveModuleOpen(DriveModule module) {
  if (module == DriveModule::Etel) return EtelModule().loaded;
  const DriveBusState* state = LoadedDriveModules::BusOf(module);
  return state != nullptr && state->opened;
}

void SendDriveModuleCommand(DriveModule module, const char* axisName, const char* command,
                            int count, double* value) {
  // Besides dropping commands for closed modules, this guarantees that BusOf below returns a
  // state. The commands go out with 0 as first argument, the same value HandlerDrive passes as
  // token when it has no command record.
  if (!DriveModuleOpen(module)) return;
  if (module == DriveModule::Etel) {
    if (EtelModule().api.SendCommandEtel)
      EtelModule().api.SendCommandEtel(0, axisName, command, count, value);
    return;
  }
  const DriveBusState* state = LoadedDriveModules::BusOf(module);
  if (state->api.SendCommand) state->api.SendCommand(0, axisName, command, count, value);
}
