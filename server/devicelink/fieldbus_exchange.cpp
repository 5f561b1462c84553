#include "server/devicelink/fieldbus_exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/exchange_access.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/fieldbus_cpus.h"
#include "server/devicelink/module_callbacks.h"
#include "server/devicelink/twincat_io.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"
#include "server/records/server_globals.h"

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
alignas(64) std::array<uint8_t, kExchangeHalfBytes> g_moduleOutputs{};
alignas(64) std::array<uint8_t, kExchangeHalfBytes> g_moduleInputs{};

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
    if (point == nullptr || point->kindBoard != kNetworkAnalogBoardKind || point->normalize == 0)
      continue;
    // A channel whose word lies outside the image is not exchanged (a configuration fault).
    if (point->physicalNumber < 1 ||
        point->physicalNumber > static_cast<int32_t>(kExchangeHalfBytes / 2))
      continue;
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
  return static_cast<size_t>(
      std::clamp<int32_t>(setting, 0, static_cast<int32_t>(kExchangeHalfBytes)));
}

// What one tick does, read once at its start from the settings and the modules' states (the
// tick runs often, and the settings do not change while the server runs).
struct TickPlan {
  size_t readBytes = 0;   // NumeroByteReadFieldBus as the halves take it
  size_t writeBytes = 0;  // NumeroByteWriteFieldBus likewise
  bool twinCat = false;   // the TwinCAT step runs: the module is on, its input update done
  bool twinCatRefresh = false;
  bool canOpenRefresh = false;
  bool pellorRefresh = false;
  bool controllerRefresh = false;
  bool hilscher = false;               // the Hilscher board exchanges
  bool softing = false;                // the Softing board exchanges
  bool modbus = false;                 // the Modbus (Tollmar) module exchanges
  bool modbusFailuresHandled = false;  // its failures count (the 255 rule of the multimedia tick)
};
TickPlan g_plan;

size_t ReadBytes() { return g_plan.readBytes; }
size_t WriteBytes() { return g_plan.writeBytes; }

// The images hold little-endian words; on a little-endian machine a word is one access.
uint16_t LoadWord(const uint8_t* image, uint16_t offset) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t value;
    std::memcpy(&value, image + offset, sizeof value);
    return value;
  } else {
    return static_cast<uint16_t>(image[offset] | (image[offset + 1] << 8));
  }
}
void StoreWord(uint8_t* image, uint16_t offset, uint16_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(image + offset, &value, sizeof value);
  } else {
    image[offset] = static_cast<uint8_t>(value & 0xFF);
    image[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
}

// The halves of the exchange area as one phase of the tick uses them: each half is asked for
// once, at its first use in the phase, and kept until the phase ends. A half the driver holds
// stays refused for the rest of the phase, and our count on it goes back down at once, so the
// driver is not kept off a half we do not use.
class PhaseHalves {
 public:
  explicit PhaseHalves(EcatExchangeArea& area) : area_(area) {}
  PhaseHalves(const PhaseHalves&) = delete;
  PhaseHalves& operator=(const PhaseHalves&) = delete;

  EcatExchangeArea& Area() { return area_; }
  bool Inputs() { return Ask(inputs_, inputsRefused_, area_.inputAccess); }
  bool Outputs() { return Ask(outputs_, outputsRefused_, area_.outputAccess); }
  bool Both() { return Inputs() && Outputs(); }

 private:
  static bool Ask(std::optional<ExchangeHalfAccess>& access, bool& refused, int16_t& count) {
    if (access.has_value()) return true;
    if (refused) return false;
    access.emplace(count);
    if (access->Granted()) return true;
    access.reset();
    refused = true;
    return false;
  }

  EcatExchangeArea& area_;
  std::optional<ExchangeHalfAccess> inputs_;
  std::optional<ExchangeHalfAccess> outputs_;
  bool inputsRefused_ = false;
  bool outputsRefused_ = false;
};

// ---- the machine stop and the reports ----

bool Within(uint32_t now, uint32_t from, uint32_t length) { return now - from <= length; }

// A board failure may be reported: outside the start-up grace period and outside 10000 ms
// after the last report (differences in unsigned ms, so a wrapped counter also reports).
bool BoardReportDue(uint32_t now) {
  const auto grace =
      static_cast<uint32_t>(std::max<int32_t>(Settings().TimeBeforeSendErrorToGUIMs, 0));
  return !Within(now, g_state.startupTick, grace) &&
         !Within(now, g_state.lastFailureReportTick, kBoardFailureReportMs);
}

void ReportBoardFailure(uint32_t now) {
  StopMachineForFieldBus();
  LogEvent(MessageText(MessageId::FieldbusIoError) + "\r", kFieldBusFailureSeverity);
  g_state.lastFailureReportTick = now;
  g_state.failureCountdown = EffectiveFieldBusRetries();
}

// ---- steps 3-6: the images and the module refreshes ----

bool RefreshWanted(int16_t moduleSwitch, const DriveBusState& bus) {
  return moduleSwitch != 0 && bus.opened && (bus.ioPointCount != 0 || bus.axisCount != 0) &&
         bus.api.Refresh != nullptr;
}

// The TwinCAT step runs this tick: the module is on and its input update succeeded.
bool TwinCatInputsUpdated(const GeneralParameters& s) {
  if (s.ModuloTwinCAT == 0) return false;
  const TwinCatIoApi& api = TwinCatIo();
  return api.InputUpdate == nullptr || api.InputUpdate(kTwinCatIoPort) == 0;
}

bool ModbusActive(const GeneralParameters& s) {
  return s.ModuloFieldBusTCP_IO == kModuleOpen && OtherModules().ExchangeModbusArea != nullptr;
}

void PlanRefreshes() {
  const GeneralParameters& s = Settings();
  g_plan.twinCatRefresh =
      g_plan.twinCat && RefreshWanted(s.ModuloTwinCAT, DriveBusOf(DriveBus::TwinCat));
  g_plan.canOpenRefresh = RefreshWanted(s.ModuloCanOpenDS, DriveBusOf(DriveBus::CanOpenDS));
  g_plan.pellorRefresh = RefreshWanted(s.ModuloPellor, DriveBusOf(DriveBus::Pellor));
  g_plan.controllerRefresh = RefreshWanted(s.ModuloController, DriveBusOf(DriveBus::Controller));
}

void PlanTick(TickKind kind) {
  const GeneralParameters& s = Settings();
  g_plan.readBytes = ImageBytes(s.NumeroByteReadFieldBus);
  g_plan.writeBytes = ImageBytes(s.NumeroByteWriteFieldBus);
  g_plan.twinCat = kind == TickKind::Multimedia && TwinCatInputsUpdated(s);
  PlanRefreshes();
  const OtherModulesApi& api = OtherModules();
  g_plan.hilscher = s.ModuloFieldBusHilscher == kModuleOpen && api.ExchangeHilscherBoard != nullptr;
  g_plan.softing = s.ModuloFieldBusSofting == kModuleOpen && api.ExchangeSoftingBoard != nullptr;
  g_plan.modbus = ModbusActive(s);
  g_plan.modbusFailuresHandled =
      kind != TickKind::Multimedia || s.NumberRetryFieldbus != kNoModbusFailureHandling;
}

bool RefreshesWanted() {
  return g_plan.twinCatRefresh || g_plan.canOpenRefresh || g_plan.pellorRefresh ||
         g_plan.controllerRefresh;
}

// Caller holds ExecutiveLock when the TwinCAT refresh is wanted.
void ExchangeTwinCatImages(PhaseHalves& halves) {
  const TwinCatImagesState& images = TwinCatImages();
  EcatExchangeArea& area = halves.Area();
  if (images.input != nullptr && halves.Inputs())
    std::memcpy(area.inputs, images.input, ReadBytes());
  if (images.output != nullptr && halves.Outputs())
    std::memcpy(images.output, area.outputs, WriteBytes());
  if (g_plan.twinCatRefresh) DriveBusOf(DriveBus::TwinCat).api.Refresh(images.input, images.output);
  const TwinCatIoApi& api = TwinCatIo();
  if (api.OutputUpdate != nullptr) api.OutputUpdate(kTwinCatIoPort);
}

// The refreshes of CANopen DS and Pellor work on the exchange area's own images (both halves
// granted), the controller's on the TwinCAT images. Caller holds ExecutiveLock when any is
// wanted.
void RefreshDriveModules(PhaseHalves& halves) {
  EcatExchangeArea& area = halves.Area();
  if (g_plan.canOpenRefresh && halves.Both())
    DriveBusOf(DriveBus::CanOpenDS).api.Refresh(area.inputs, area.outputs);
  if (g_plan.pellorRefresh && halves.Both())
    DriveBusOf(DriveBus::Pellor).api.Refresh(area.inputs, area.outputs);
  if (g_plan.controllerRefresh) {
    const TwinCatImagesState& images = TwinCatImages();
    DriveBusOf(DriveBus::Controller).api.Refresh(images.input, images.output);
  }
}

// ---- steps 7-8: the boards ----

using BoardExchange = int (*)(int, void*, int, void*, int);

enum class BoardOutcome { Skipped, Succeeded, Failed };

BoardOutcome ExchangeBoard(PhaseHalves& halves, BoardExchange exchange) {
  if (!halves.Both()) return BoardOutcome::Skipped;
  EcatExchangeArea& area = halves.Area();
  const int result = exchange(0, area.outputs, static_cast<int>(WriteBytes()), area.inputs,
                              static_cast<int>(ReadBytes()));
  return (result & 0xFF) != 0 ? BoardOutcome::Succeeded : BoardOutcome::Failed;
}

void ExchangeHilscher(PhaseHalves& halves) {
  if (!g_plan.hilscher) return;
  const BoardOutcome outcome = ExchangeBoard(halves, OtherModules().ExchangeHilscherBoard);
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

void ExchangeSofting(PhaseHalves& halves) {
  if (!g_plan.softing) return;
  if (ExchangeBoard(halves, OtherModules().ExchangeSoftingBoard) != BoardOutcome::Failed) return;
  const uint32_t now = win32::CurrentClock().TickCount();
  if (BoardReportDue(now)) ReportBoardFailure(now);
}

// ---- steps 9-10: the network modules ----

using NetworkExchange = int (*)(void*, int, void*, int);

// The module's copy of the output image, its scaled points converted.
void CopyScaledOutputs(const EcatExchangeArea& area) {
  std::memcpy(g_moduleOutputs.data(), area.outputs, g_moduleOutputs.size());
  const int points = g_scaledOutputs.count;  // a local: byte stores could alias the count
  for (int i = 0; i < points; ++i) {
    const uint16_t offset = g_scaledOutputs.points[i].offset;
    // Read from the image, not from the copy just written: the same word, without waiting
    // for the copy's stores.
    StoreWord(g_moduleOutputs.data(), offset, ScaleNetworkOutput(LoadWord(area.outputs, offset)));
  }
}

// The buffer the module's inputs land in starts as the input image, so that bytes the module
// leaves alone keep what other writers put there; a scaled point starts as the word the module
// gave last, so that a word it leaves alone is not divided again.
void PrefillModuleInputs(const EcatExchangeArea& area) {
  const size_t count = ReadBytes();
  std::memcpy(g_moduleInputs.data(), area.inputs, count);
  const int points = g_scaledInputs.count;
  for (int i = 0; i < points; ++i) {
    const ScaledPoint point = g_scaledInputs.points[i];
    if (point.offset + 2u <= count) StoreWord(g_moduleInputs.data(), point.offset, point.lastRaw);
  }
}

// The module's buffers from the images; false when the driver holds a half (no exchange).
bool PrepareNetworkExchange(PhaseHalves& halves) {
  if (!halves.Outputs() || !halves.Inputs()) return false;
  CopyScaledOutputs(halves.Area());
  PrefillModuleInputs(halves.Area());
  return true;
}

// The module's inputs into the input image, each scaled point divided once.
void StoreScaledInputs(EcatExchangeArea& area) {
  PhaseHalves halves(area);
  if (!halves.Inputs()) return;  // this tick's inputs are dropped: the next tick brings them
  const size_t count = ReadBytes();
  std::memcpy(area.inputs, g_moduleInputs.data(), count);
  const int points = g_scaledInputs.count;
  for (int i = 0; i < points; ++i) {
    ScaledPoint& point = g_scaledInputs.points[i];
    const uint16_t offset = point.offset;
    if (offset + 2u > count) continue;
    const uint16_t raw = LoadWord(g_moduleInputs.data(), offset);
    point.lastRaw = raw;
    StoreWord(area.inputs, offset, ScaleNetworkInput(raw));
  }
}

enum class NetworkOutcome { Skipped, Succeeded, Failed };

// One exchange of a network module on its prepared buffers, without the halves (the module
// may take its time); success as the module's rule says.
template <class IsSuccess>
NetworkOutcome ExchangeNetworkModule(EcatExchangeArea& area, bool prepared,
                                     NetworkExchange exchange, bool pauseOnce,
                                     IsSuccess isSuccess) {
  if (!prepared) return NetworkOutcome::Skipped;
  const int result = exchange(g_moduleOutputs.data(), static_cast<int>(WriteBytes()),
                              g_moduleInputs.data(), static_cast<int>(ReadBytes()));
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

bool CanOpenMasterActive() {
  return Settings().ModuloFieldBusCanOpen == kModuleOpen &&
         OtherModules().ExchangeCanOpenArea != nullptr;
}

// Steps 9 on, after the first phase prepared (or not) the Modbus buffers.
void ExchangeModbus(EcatExchangeArea& area, bool prepared) {
  const NetworkOutcome outcome =
      ExchangeNetworkModule(area, prepared, OtherModules().ExchangeModbusArea, true,
                            [](int result) { return result != 0; });
  if (!g_plan.modbusFailuresHandled) return;
  AfterNetworkExchange(outcome, FieldbusModule::TcpIo);
}

void ExchangeCanOpenMaster(EcatExchangeArea& area) {
  if (!CanOpenMasterActive()) return;
  bool prepared = false;
  {
    PhaseHalves halves(area);
    prepared = PrepareNetworkExchange(halves);
  }
  const NetworkOutcome outcome =
      ExchangeNetworkModule(area, prepared, OtherModules().ExchangeCanOpenArea, false,
                            [](int result) { return result == 0; });
  AfterNetworkExchange(outcome, FieldbusModule::CanOpenMaster);
}

// The tick from the TwinCAT images (multimedia tick) to the Modbus exchange.
//
//   phase 1 (each half asked for once)   TwinCAT copies and refresh, drive-module refreshes
//                                        (under ExecutiveLock when one is wanted, the lock
//                                        taken before the halves so the driver is never kept
//                                        off them while we wait for it), the board exchanges,
//                                        the Modbus buffers
//   the Modbus exchange                  no halves held
//   phase 2                              the Modbus inputs into the image
//   the CANopen master                   its own two phases around its exchange
void RunTick(EcatExchangeArea& area, TickKind kind) {
  PlanTick(kind);
  bool modbusPrepared = false;
  {
    std::optional<win32::Guard> lock;
    if (RefreshesWanted()) {
      lock.emplace(ExecutiveLock());
      PlanRefreshes();  // the shutdown may have closed a module while the tick waited
    }
    PhaseHalves halves(area);
    if (g_plan.twinCat) ExchangeTwinCatImages(halves);
    RefreshDriveModules(halves);
    lock.reset();
    ExchangeHilscher(halves);
    ExchangeSofting(halves);
    if (g_plan.modbus) modbusPrepared = PrepareNetworkExchange(halves);
  }
  if (g_plan.modbus) ExchangeModbus(area, modbusPrepared);
  ExchangeCanOpenMaster(area);
}

// ---- network failure handling ----

int16_t& NetworkSwitch(FieldbusModule module) {
  return module == FieldbusModule::TcpIo ? Settings().ModuloFieldBusTCP_IO
                                         : Settings().ModuloFieldBusCanOpen;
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
  LogEvent(MessageText(MessageId::NetworkIoError) + "\r", severity);
}

void AddConfiguredCpus(const OtherModulesApi& api) {
  if (api.AddCPU == nullptr) return;
  const FieldbusCpuTable& table = FieldbusCpus();
  const int count = std::clamp<int>(table.NumeroCPU, 0, kMaxFieldbusCpus);
  for (int i = 0; i < count; ++i) {
    const FieldbusCpu& cpu = table.cpus[i];
    char address[kFieldbusCpuAddressCapacity];
    win32::CopyText(address, sizeof address,
                    win32::FieldText(cpu.CPUAddress, sizeof cpu.CPUAddress));
    api.AddCPU(address, cpu.CPUPort, cpu.AddressInput, cpu.DataStartInput, cpu.NumBytesInput,
               cpu.AddressOutput, cpu.DataStartOutput, cpu.NumBytesOutput);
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
  RunTick(*area, TickKind::Multimedia);
}

// The main loop keeps at most one pending tick per timer, so there are no queued timer
// messages to drain after the tick.
void FieldBusTimerProc(uint32_t /*timerId*/) {
  EcatExchangeArea* area = MappedArea();
  if (area == nullptr) return;
  PrepareOnce();
  RunTick(*area, TickKind::Thread);
}
