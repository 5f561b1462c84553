#include "server/fieldbus_exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/exchange_access.h"
#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/device_discovery.h"
#include "server/device_services.h"
#include "server/drive_buses.h"
#include "server/event_log.h"
#include "server/fieldbus_cpus.h"
#include "server/general_parameters.h"
#include "server/global_operations.h"
#include "server/global_settings.h"
#include "server/module_callbacks.h"
#include "server/server_globals.h"
#include "server/server_paths.h"
#include "server/system_elements.h"
#include "server/twincat_io.h"

namespace {

// ---- what the tick keeps ----

// One scaled analog point: where its word lies in an image, and for an input the word the
// module delivered last (what it would deliver again when it leaves the word alone).
struct ScaledPoint {
  uint16_t offset = 0;   // byte offset of the 16-bit little-endian word in the image
  uint16_t lastRaw = 0;  // inputs: the module's last word before scaling
};
struct ScaledPoints {
  std::array<ScaledPoint, kAnalogPointSlots> points{};
  int count = 0;
};

FieldBusExchangeState g_state;
ScaledPoints g_scaledInputs;
ScaledPoints g_scaledOutputs;
bool g_prepared = false;
std::atomic<uint32_t> g_etherCatStandInCalls{0};

// The images a network module exchanges: a scaled copy of the output image, and the buffer
// its inputs land in before they are scaled into the input image. One tick at a time uses
// them (only one of the two timers runs).
std::array<uint8_t, kExchangeHalfBytes> g_moduleOutputs{};
std::array<uint8_t, kExchangeHalfBytes> g_moduleInputs{};

FieldBusExchangeHooks DefaultHooks() {
  FieldBusExchangeHooks hooks;
  hooks.EtherCatExecuteLoaded = [] { return false; };
  hooks.ExchangeEtherCatOnce = [] { g_etherCatStandInCalls.fetch_add(1); };
  hooks.Pause = [](uint32_t ms) { win32::SleepOnClock(ms); };
  return hooks;
}
FieldBusExchangeHooks g_hooks = DefaultHooks();

enum class TickKind { Multimedia, Thread };

// ---- set-up ----

void CollectScaledPoints(IoPointDefinition* const* table, ScaledPoints& into) {
  into.count = 0;
  for (int slot = 0; slot < kAnalogPointSlots; ++slot) {
    const IoPointDefinition* point = table[slot];
    if (point == nullptr || point->kindBoard != kNetworkAnalogBoardKind || point->normalize == 0) continue;
    // A channel whose word lies outside the image is not exchanged (a configuration fault).
    if (point->physicalNumber < 1 || point->physicalNumber > static_cast<int32_t>(kExchangeHalfBytes / 2)) continue;
    ScaledPoint& scaled = into.points[into.count++];
    scaled.offset = static_cast<uint16_t>(2 * (point->physicalNumber - 1));
    scaled.lastRaw = 0;
  }
}

void PrepareOnce() {
  if (!g_prepared) ResetFieldBusExchange();
}

// ---- the exchange area and its halves ----

EcatExchangeArea* MappedArea() {
  const ExchangeAreaState& area = ExchangeArea();
  if (area.address == 0 || area.bytes.size() < sizeof(EcatExchangeArea)) return nullptr;
  return reinterpret_cast<EcatExchangeArea*>(area.bytes.data());
}

// A byte count of the settings as the 1024-byte halves take it.
size_t ImageBytes(int32_t setting) {
  return static_cast<size_t>(std::clamp<int32_t>(setting, 0, static_cast<int32_t>(kExchangeHalfBytes)));
}
size_t ReadBytes() { return ImageBytes(Settings().NumeroByteReadFieldBus); }
size_t WriteBytes() { return ImageBytes(Settings().NumeroByteWriteFieldBus); }

uint16_t LoadWord(const uint8_t* image, uint16_t offset) {
  return static_cast<uint16_t>(image[offset] | (image[offset + 1] << 8));
}
void StoreWord(uint8_t* image, uint16_t offset, uint16_t value) {
  image[offset] = static_cast<uint8_t>(value & 0xFF);
  image[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// ---- the machine stop and the reports ----

bool Within(uint32_t now, uint32_t from, uint32_t length) { return now - from <= length; }

// A board failure may be reported: outside the start-up grace period and outside 10000 ms
// after the last report (differences in unsigned ms, so a wrapped counter also reports).
bool BoardReportDue(uint32_t now) {
  const auto grace = static_cast<uint32_t>(std::max<int32_t>(Settings().TimeBeforeSendErrorToGUIMs, 0));
  return !Within(now, g_state.startupTick, grace) &&
         !Within(now, g_state.lastFailureReportTick, kBoardFailureReportMs);
}

void ReportBoardFailure(uint32_t now) {
  StopMachineForFieldBus();
  LogEvent(ModuleMessageText(ModuleMessage::FieldbusIoError) + "\r", kFieldBusFailureSeverity);
  g_state.lastFailureReportTick = now;
  g_state.failureCountdown = EffectiveFieldBusRetries();
}

// ---- steps 3-6: the images and the module refreshes ----

bool RefreshWanted(int16_t moduleSwitch, const DriveBusState& bus) {
  return moduleSwitch != 0 && bus.opened && (bus.ioPointCount != 0 || bus.axisCount != 0) &&
         bus.api.Refresh != nullptr;
}

void RefreshUnderLock(const DriveBusState& bus, void* input, void* output) {
  win32::Guard lock(ExecutiveLock());
  bus.api.Refresh(input, output);
}

// A refresh on the exchange area's own images: both halves must be granted.
// The lock is taken first, so the driver is never kept off the halves while we wait for it.
void RefreshOnExchangeArea(EcatExchangeArea& area, const DriveBusState& bus) {
  win32::Guard lock(ExecutiveLock());
  ExchangeHalfAccess inputs(area.inputAccess);
  ExchangeHalfAccess outputs(area.outputAccess);
  if (!inputs.Granted() || !outputs.Granted()) return;
  bus.api.Refresh(area.inputs, area.outputs);
}

void ExchangeTwinCatImages(EcatExchangeArea& area) {
  if (Settings().ModuloTwinCAT == 0) return;
  const TwinCatIoApi& api = TwinCatIo();
  if (api.InputUpdate != nullptr && api.InputUpdate(kTwinCatIoPort) != 0) return;
  const TwinCatImagesState& images = TwinCatImages();
  if (images.input != nullptr) {
    ExchangeHalfAccess inputs(area.inputAccess);
    if (inputs.Granted()) std::memcpy(area.inputs, images.input, ReadBytes());
  }
  if (images.output != nullptr) {
    ExchangeHalfAccess outputs(area.outputAccess);
    if (outputs.Granted()) std::memcpy(images.output, area.outputs, WriteBytes());
  }
  const DriveBusState& bus = DriveBusOf(DriveBus::TwinCat);
  if (RefreshWanted(Settings().ModuloTwinCAT, bus)) RefreshUnderLock(bus, images.input, images.output);
  if (api.OutputUpdate != nullptr) api.OutputUpdate(kTwinCatIoPort);
}

void RefreshDriveModules(EcatExchangeArea& area) {
  const GeneralParameters& s = Settings();
  const DriveBusState& canOpen = DriveBusOf(DriveBus::CanOpenDS);
  if (RefreshWanted(s.ModuloCanOpenDS, canOpen)) RefreshOnExchangeArea(area, canOpen);
  const DriveBusState& pellor = DriveBusOf(DriveBus::Pellor);
  if (RefreshWanted(s.ModuloPellor, pellor)) RefreshOnExchangeArea(area, pellor);
  const DriveBusState& controller = DriveBusOf(DriveBus::Controller);
  if (RefreshWanted(s.ModuloController, controller)) {
    const TwinCatImagesState& images = TwinCatImages();
    RefreshUnderLock(controller, images.input, images.output);
  }
}

// ---- steps 7-8: the boards ----

using BoardExchange = int (*)(int, void*, int, void*, int);

enum class BoardOutcome { Skipped, Succeeded, Failed };

BoardOutcome ExchangeBoard(EcatExchangeArea& area, BoardExchange exchange) {
  ExchangeHalfAccess inputs(area.inputAccess);
  ExchangeHalfAccess outputs(area.outputAccess);
  if (!inputs.Granted() || !outputs.Granted()) return BoardOutcome::Skipped;
  const int result = exchange(0, area.outputs, static_cast<int>(WriteBytes()), area.inputs,
                              static_cast<int>(ReadBytes()));
  return (result & 0xFF) != 0 ? BoardOutcome::Succeeded : BoardOutcome::Failed;
}

void ExchangeHilscher(EcatExchangeArea& area) {
  const OtherModulesApi& api = OtherModules();
  if (Settings().ModuloFieldBusHilscher != kModuleOpen || api.ExchangeHilscherBoard == nullptr) return;
  const BoardOutcome outcome = ExchangeBoard(area, api.ExchangeHilscherBoard);
  if (outcome == BoardOutcome::Succeeded) {
    g_state.failureCountdown = EffectiveFieldBusRetries();
  } else if (outcome == BoardOutcome::Failed) {
    if (g_state.failureCountdown > 0) {
      --g_state.failureCountdown;
    } else if (g_state.failureCountdown == 0) {
      const uint32_t now = win32::CurrentClock().TickCount();
      if (BoardReportDue(now)) ReportBoardFailure(now);
    }
  }
}

void ExchangeSofting(EcatExchangeArea& area) {
  const OtherModulesApi& api = OtherModules();
  if (Settings().ModuloFieldBusSofting != kModuleOpen || api.ExchangeSoftingBoard == nullptr) return;
  if (ExchangeBoard(area, api.ExchangeSoftingBoard) != BoardOutcome::Failed) return;
  const uint32_t now = win32::CurrentClock().TickCount();
  if (BoardReportDue(now)) ReportBoardFailure(now);
}

// ---- steps 9-10: the network modules ----

using NetworkExchange = int (*)(void*, int, void*, int);

// The module's copy of the output image, its scaled points converted. false when the driver
// holds the half.
bool CopyScaledOutputs(EcatExchangeArea& area) {
  ExchangeHalfAccess outputs(area.outputAccess);
  if (!outputs.Granted()) return false;
  std::memcpy(g_moduleOutputs.data(), area.outputs, g_moduleOutputs.size());
  for (int i = 0; i < g_scaledOutputs.count; ++i) {
    const uint16_t offset = g_scaledOutputs.points[i].offset;
    StoreWord(g_moduleOutputs.data(), offset, ScaleNetworkOutput(LoadWord(g_moduleOutputs.data(), offset)));
  }
  return true;
}

// The buffer the module's inputs land in starts as the input image, so that bytes the module
// leaves alone keep what other writers put there; a scaled point starts as the word the module
// gave last, so that a word it leaves alone is not divided again.
bool PrefillModuleInputs(EcatExchangeArea& area) {
  ExchangeHalfAccess inputs(area.inputAccess);
  if (!inputs.Granted()) return false;
  const size_t count = ReadBytes();
  std::memcpy(g_moduleInputs.data(), area.inputs, count);
  for (int i = 0; i < g_scaledInputs.count; ++i) {
    const ScaledPoint& point = g_scaledInputs.points[i];
    if (point.offset + 2u <= count) StoreWord(g_moduleInputs.data(), point.offset, point.lastRaw);
  }
  return true;
}

// The module's inputs into the input image, each scaled point divided once.
void StoreScaledInputs(EcatExchangeArea& area) {
  ExchangeHalfAccess inputs(area.inputAccess);
  if (!inputs.Granted()) return;  // this tick's inputs are dropped: the next tick brings them
  const size_t count = ReadBytes();
  std::memcpy(area.inputs, g_moduleInputs.data(), count);
  for (int i = 0; i < g_scaledInputs.count; ++i) {
    ScaledPoint& point = g_scaledInputs.points[i];
    if (point.offset + 2u > count) continue;
    point.lastRaw = LoadWord(g_moduleInputs.data(), point.offset);
    StoreWord(area.inputs, point.offset, ScaleNetworkInput(point.lastRaw));
  }
}

enum class NetworkOutcome { Skipped, Succeeded, Failed };

// One exchange of a network module; success as the module's rule says.
template <class IsSuccess>
NetworkOutcome ExchangeNetworkModule(EcatExchangeArea& area, NetworkExchange exchange, bool pauseOnce,
                                     IsSuccess isSuccess) {
  if (!CopyScaledOutputs(area) || !PrefillModuleInputs(area)) return NetworkOutcome::Skipped;
  const int result = exchange(g_moduleOutputs.data(), static_cast<int>(WriteBytes()), g_moduleInputs.data(),
                              static_cast<int>(ReadBytes()));
  if (pauseOnce && g_state.firstModbusPause != 0) {
    g_state.firstModbusPause = 0;
    g_hooks.Pause(kFirstModbusPauseMs);
  }
  StoreScaledInputs(area);
  return isSuccess(result) ? NetworkOutcome::Succeeded : NetworkOutcome::Failed;
}

void AfterNetworkExchange(NetworkOutcome outcome, FieldbusModule module) {
  if (outcome == NetworkOutcome::Succeeded) {
    g_state.networkFailures = 0;
  } else if (outcome == NetworkOutcome::Failed) {
    HandleNetworkModuleFailure(module);
  }
}

void ExchangeModbus(EcatExchangeArea& area, TickKind kind) {
  const OtherModulesApi& api = OtherModules();
  if (Settings().ModuloFieldBusTCP_IO != kModuleOpen || api.ExchangeModbusArea == nullptr) return;
  const NetworkOutcome outcome =
      ExchangeNetworkModule(area, api.ExchangeModbusArea, true, [](int result) { return result != 0; });
  if (kind == TickKind::Multimedia && Settings().NumberRetryFieldbus == kNoModbusFailureHandling) return;
  AfterNetworkExchange(outcome, FieldbusModule::TcpIo);
}

void ExchangeCanOpenMaster(EcatExchangeArea& area) {
  const OtherModulesApi& api = OtherModules();
  if (Settings().ModuloFieldBusCanOpen != kModuleOpen || api.ExchangeCanOpenArea == nullptr) return;
  const NetworkOutcome outcome =
      ExchangeNetworkModule(area, api.ExchangeCanOpenArea, false, [](int result) { return result == 0; });
  AfterNetworkExchange(outcome, FieldbusModule::CanOpenMaster);
}

// ---- network failure handling ----

int16_t& NetworkSwitch(FieldbusModule module) {
  return module == FieldbusModule::TcpIo ? Settings().ModuloFieldBusTCP_IO : Settings().ModuloFieldBusCanOpen;
}

void CloseNetworkModule(FieldbusModule module) {
  const OtherModulesApi& api = OtherModules();
  if (module == FieldbusModule::TcpIo) {
    if (api.CloseTollmar != nullptr) api.CloseTollmar();
  } else if (api.CloseBrevan != nullptr) {
    api.CloseBrevan();
  }
}

void CloseAndUnload(FieldbusModule module) {
  CloseNetworkModule(module);
  UnloadNetworkModuleLibrary(module);
}

void LogNetworkFailure(int16_t severity) {
  LogEvent(ModuleMessageText(ModuleMessage::NetworkIoError) + "\r", severity);
}

void AddConfiguredCpus(const OtherModulesApi& api) {
  if (api.AddCPU == nullptr) return;
  const FieldbusCpuTable& table = FieldbusCpus();
  const int count = std::clamp<int>(table.NumeroCPU, 0, kMaxFieldbusCpus);
  for (int i = 0; i < count; ++i) {
    const FieldbusCpu& cpu = table.cpus[i];
    char address[kFieldbusCpuAddressCapacity];
    win32::CopyText(address, sizeof address, win32::FieldText(cpu.CPUAddress, sizeof cpu.CPUAddress));
    api.AddCPU(address, cpu.CPUPort, cpu.AddressInput, cpu.DataStartInput, cpu.NumBytesInput, cpu.AddressOutput,
               cpu.DataStartOutput, cpu.NumBytesOutput);
  }
}

void ReopenModbus() {
  const OtherModulesApi& api = OtherModules();
  if (api.OpenTollmar == nullptr || api.OpenTollmar() != 0) {
    MachineRunningChanged = 1;
    StopMachineForFieldBus();
    LogNetworkFailure(kFieldBusFailureSeverity);
    CloseAndUnload(FieldbusModule::TcpIo);
    return;
  }
  AddConfiguredCpus(api);
  NetworkSwitch(FieldbusModule::TcpIo) = kModuleOpen;
}

void ReopenCanOpenMaster() {
  const OtherModulesApi& api = OtherModules();
  int16_t answer = 0;
  int16_t answer2 = 0;
  const std::string sistema = HostPathOf(Paths().FileSistemaTxt);
  if (api.OpenBrevan == nullptr || api.OpenBrevan(sistema.c_str(), &answer, &answer2) != 0) {
    LogNetworkFailure(kCanOpenReloadSeverity);
    CloseAndUnload(FieldbusModule::CanOpenMaster);
    return;
  }
  NetworkSwitch(FieldbusModule::CanOpenMaster) = kModuleOpen;
}

}  // namespace

FieldBusExchangeHooks& FieldBusExchangeNeighbours() { return g_hooks; }
void RestoreDefaultFieldBusExchangeHooks() { g_hooks = DefaultHooks(); }
uint32_t EtherCatExchangeStandInCalls() { return g_etherCatStandInCalls.load(); }

FieldBusExchangeState& FieldBusExchange() { return g_state; }

int16_t EffectiveFieldBusRetries() { return std::max<int16_t>(Settings().NumberRetryFieldbus, 0); }

void ResetFieldBusExchange(uint32_t startupTick) {
  g_state = FieldBusExchangeState{};
  g_state.failureCountdown = EffectiveFieldBusRetries();
  g_state.startupTick = startupTick;
  g_state.lastFailureReportTick = startupTick;
  CollectScaledPoints(AnalogInputTable, g_scaledInputs);
  CollectScaledPoints(AnalogOutputTable, g_scaledOutputs);
  g_prepared = true;
}

void ResetFieldBusExchange() { ResetFieldBusExchange(StartTickCount()); }

void StopMachineForFieldBus() {
  StopInProgress.store(0);
  MachineRunning = 0;
  MachineRunningChanged = 1;
  SendEmergencyCommand(kFieldBusStopValue);
}

void HandleNetworkModuleFailure(FieldbusModule module) {
  NetworkSwitch(module) = 0;  // inactive: skipped until a reload opens it again
  const int16_t retries = EffectiveFieldBusRetries();
  if (g_state.networkFailures < INT16_MAX) ++g_state.networkFailures;
  if (g_state.networkFailures > retries + kExtraNetworkRetries) {
    LogNetworkFailure(kFieldBusFailureSeverity);
    StopMachineForFieldBus();
    CloseAndUnload(module);
    return;
  }
  CloseNetworkModule(module);
  if (!ReloadNetworkModuleLibrary(module)) return;  // unloaded and inactive
  if (module == FieldbusModule::TcpIo) {
    ReopenModbus();
  } else {
    ReopenCanOpenMaster();
  }
}

void FieldBusTimerCallback() {
  EcatExchangeArea* area = MappedArea();
  if (area == nullptr) return;
  PrepareOnce();
  if (Settings().EtherCAT != 1 && g_hooks.EtherCatExecuteLoaded()) g_hooks.ExchangeEtherCatOnce();
  ExchangeTwinCatImages(*area);
  RefreshDriveModules(*area);
  ExchangeHilscher(*area);
  ExchangeSofting(*area);
  ExchangeModbus(*area, TickKind::Multimedia);
  ExchangeCanOpenMaster(*area);
}

// The main loop keeps at most one pending tick per timer, so there are no queued timer
// messages to drain after the tick.
void FieldBusTimerProc(uint32_t /*timerId*/) {
  EcatExchangeArea* area = MappedArea();
  if (area == nullptr) return;
  PrepareOnce();
  RefreshDriveModules(*area);
  ExchangeHilscher(*area);
  ExchangeSofting(*area);
  ExchangeModbus(*area, TickKind::Thread);
  ExchangeCanOpenMaster(*area);
}
