#include "driver/board_devices.h"

#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/pool.h"
#include "platform/wdm/resources.h"

namespace {

ProtocolDevice::Variations BoardVariations() {
  return {.servesHec = true,
          .coreEntryUsesGlobalLock = true,
          .serviceTakesRequestLock = false,
          .deviceNumberBytes = 2};
}

std::function<void(uint32_t)>& CavrelUnitWorkHook() {
  static std::function<void(uint32_t)> hook;
  return hook;
}

uint8_t* MapFirstWindow(const wdm::ResourceList* resources, uint32_t* bytes) {
  if (resources == nullptr) return nullptr;
  const wdm::Resource* memory = wdm::FindResource(*resources, wdm::ResourceType::Memory);
  if (memory == nullptr) return nullptr;
  *bytes = memory->length;
  return static_cast<uint8_t*>(
      wdm::MmMapIoSpace(memory->start, memory->length, wdm::MemoryCaching::NonCached));
}

}  // namespace

// ---- BoardDevice ----

BoardDevice::BoardDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                         const char* className, const char* deviceName, TableSlot slot)
    : ProtocolDevice(physicalDevice, unit, state, className, deviceName, wdm::DO_DIRECT_IO,
                     BoardVariations()),
      slot_(slot) {
  if (!wdm::NT_SUCCESS(ConstructionStatus()) || slot_ == nullptr) return;
  BoardRecord** entry = slot_(*state, unit);
  if (entry == nullptr || *entry != nullptr) return;  // beyond the table: the core never sees it
  record_ = wdm::PoolNew<BoardRecord>(kDriverPoolTag);
  if (record_ == nullptr) {
    SetConstructionStatus(wdm::STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  *entry = record_;
}

BoardDevice::~BoardDevice() {
  if (record_ == nullptr) return;
  BoardRecord** entry = slot_(State(), Unit());
  if (entry != nullptr && *entry == record_) *entry = nullptr;
  wdm::PoolDelete(record_, kDriverPoolTag);
}

NTSTATUS BoardDevice::OnStartDevice(wdm::Irp* irp) {
  const wdm::ResourceList* resources = StartResources(irp);
  if (record_ != nullptr && resources != nullptr) {
    if (const wdm::Resource* ports = wdm::FindResource(*resources, wdm::ResourceType::Port)) {
      record_->portBase = static_cast<uint32_t>(ports->start);
    }
  }
  return wdm::STATUS_SUCCESS;
}

NTSTATUS BoardDevice::DefaultPower(wdm::Irp* irp) {
  TraceEntry("DefaultPower");
  return PassDown(irp);
}

NTSTATUS BoardDevice::SystemControl(wdm::Irp* irp) {
  TraceEntry("SystemControl");
  return PassDown(irp);
}

NTSTATUS BoardDevice::CompleteWithStatusTrace(wdm::Irp* irp, const char* operation,
                                              NTSTATUS status) {
  Complete(irp, status);
  if (wdm::TraceEnabled()) {
    DriverTrace().Printf("%s::%s Status %d", ClassName(), operation, static_cast<int>(status));
  }
  return status;
}

// ---- VemoCavrelDevice ----

VemoCavrelDevice::VemoCavrelDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                   DriverState* state)
    : BoardDevice(physicalDevice, unit, state, "VemoCavrelDevice", "VemoCavrelDevice", nullptr) {}

VemoCavrelDevice::~VemoCavrelDevice() { Release(); }

NTSTATUS VemoCavrelDevice::OnStartDevice(wdm::Irp* irp) {
  BoardDevice::OnStartDevice(irp);
  const wdm::ResourceList* resources = StartResources(irp);
  window_ = MapFirstWindow(resources, &windowBytes_);
  if (window_ == nullptr || windowBytes_ < kInterruptRegister + 4) {
    Release();
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  if (const wdm::Resource* line = wdm::FindResource(*resources, wdm::ResourceType::Interrupt)) {
    const NTSTATUS status =
        wdm::IoConnectInterrupt(&interrupt_, &InterruptEntry, this, line->vector);
    if (!wdm::NT_SUCCESS(status)) {
      interrupt_ = nullptr;
      Release();
      return status;
    }
  }
  if (Unit() < 2) State().CavrelUnits[Unit()] = this;
  if (Unit() < 8) {
    CavrelFeedbackImages[Unit()] = feedback_;
    CavrelCommandImages[Unit()] = command_;
  }
  LastCavrelFeedbackImage = feedback_;
  LastCavrelCommandImage = command_;
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VemoCavrelDevice::OnStopDevice(wdm::Irp*) {
  Release();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VemoCavrelDevice::OnRemoveDevice(wdm::Irp*) {
  Release();
  return wdm::STATUS_SUCCESS;
}

void VemoCavrelDevice::Release() {
  if (interrupt_ != nullptr) {
    wdm::IoDisconnectInterrupt(interrupt_);
    interrupt_ = nullptr;
  }
  for (VemoCavrelDevice*& entry : State().CavrelUnits) {
    if (entry == this) entry = nullptr;
  }
  for (int n = 0; n < 8; ++n) {
    if (CavrelFeedbackImages[n] == feedback_) CavrelFeedbackImages[n] = nullptr;
    if (CavrelCommandImages[n] == command_) CavrelCommandImages[n] = nullptr;
  }
  if (LastCavrelFeedbackImage == feedback_) LastCavrelFeedbackImage = nullptr;
  if (LastCavrelCommandImage == command_) LastCavrelCommandImage = nullptr;
  if (window_ != nullptr) {
    wdm::MmUnmapIoSpace(window_, windowBytes_);
    window_ = nullptr;
  }
}

bool VemoCavrelDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  return CavrelInterruptEntry(static_cast<VemoCavrelDevice*>(context));
}

void VemoCavrelDevice::RunInterruptWork() {
  TickSourceFlags[0].store(1);
  if (const auto& hook = CavrelUnitWorkHook()) hook(Unit());
}

void SetCavrelUnitWorkHook(std::function<void(uint32_t unit)> hook) {
  CavrelUnitWorkHook() = std::move(hook);
}

bool CavrelInterruptEntry(VemoCavrelDevice* unit) {
  InterruptsOff off;
  if (unit == nullptr || unit->Window() == nullptr) return false;
  auto* reg =
      reinterpret_cast<volatile uint32_t*>(unit->Window() + VemoCavrelDevice::kInterruptRegister);
  if ((wdm::READ_REGISTER_ULONG(reg) & 1u) == 0) return false;
  wdm::WRITE_REGISTER_ULONG(reg, 0);
  if (unit->Mode() == VemoCavrelDevice::kTestMode) return true;

  // Unit 0 does the work of every unit, unless an M_LINK board paces the cycle.
  DriverState& state = unit->State();
  if (unit->Unit() != 0 || state.MLinkUnits > 0) return true;
  const uint32_t units = state.CavrelUnitCount < 2 ? state.CavrelUnitCount : 2;
  for (uint32_t n = units; n-- > 0;) {
    if (VemoCavrelDevice* entry = state.CavrelUnits[n]) entry->RunInterruptWork();
  }
  return true;
}

// ---- VISACavrelDevice ----

namespace {
constexpr uint32_t kFieldUnitWindowBytes = 0xD840 + 0x1000;  // window B and A with their blocks
}

VISACavrelDevice::VISACavrelDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                   DriverState* state)
    : BoardDevice(physicalDevice, unit, state, "VISACavrelDevice", "VISACavrelDevice", nullptr) {}

VISACavrelDevice::~VISACavrelDevice() { Release(); }

NTSTATUS VISACavrelDevice::OnStartDevice(wdm::Irp* irp) {
  const wdm::ResourceList* resources = StartResources(irp);
  if (resources == nullptr || wdm::FindResource(*resources, wdm::ResourceType::Memory) == nullptr) {
    return wdm::STATUS_SUCCESS;  // no window: nothing to publish, the core keeps the fallback
  }
  window_ = MapFirstWindow(resources, &windowBytes_);
  if (window_ == nullptr || windowBytes_ < kFieldUnitWindowBytes) {
    Release();
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  VisaCavrelWindow = window_;
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VISACavrelDevice::OnRemoveDevice(wdm::Irp*) {
  Release();
  return wdm::STATUS_SUCCESS;
}

void VISACavrelDevice::Release() {
  if (window_ == nullptr) return;
  if (VisaCavrelWindow == window_) VisaCavrelWindow = nullptr;
  wdm::MmUnmapIoSpace(window_, windowBytes_);
  window_ = nullptr;
}

// ---- boards that only register their record ----

VELOMARCH_TABLE_BOARD_DEFINITION(BoardDevice, M_LINKDevice, "M_LINKDevice", MLinkBoards)
VELOMARCH_TABLE_BOARD_DEFINITION(BoardDevice, SercosDevice, "SercosDevice", SercosBoards)
VELOMARCH_TABLE_BOARD_DEFINITION(BoardDevice, YaskawaIIDevice, "YaskawaIIDevice", YaskawaBoards)
VELOMARCH_TABLE_BOARD_DEFINITION(BoardDevice, BroddaDevice, "BroddaDevice", BroddaBoards)

// ---- RTL8139Device ----

namespace {

// Every EtherCAT record slot of DriverState, in one list.
template <class Visit>
void ForEachBusSlot(DriverState& s, Visit visit) {
  visit(s.EcatProcessImage);
  for (BoardRecord*& entry : s.EcatIoModules) visit(entry);
  for (BoardRecord*& entry : s.EcatAxisModules) visit(entry);
  visit(s.DriveTable);
}

}  // namespace

RTL8139Device::RTL8139Device(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : BoardDevice(physicalDevice, unit, state, "RTL8139Device", "RTL8139Device", nullptr) {
  if (!wdm::NT_SUCCESS(ConstructionStatus()) || unit != 0) return;
  bool taken = false;
  ForEachBusSlot(*state, [&](BoardRecord*& slot) { taken = taken || slot != nullptr; });
  if (taken) return;  // another owner registered them: leave them alone
  ownsBusRecords_ = true;
  bool complete = true;
  ForEachBusSlot(*state, [&](BoardRecord*& slot) {
    slot = wdm::PoolNew<BoardRecord>(kDriverPoolTag);
    if (slot == nullptr) complete = false;
  });
  if (!complete) {
    ReleaseBusRecords();
    SetConstructionStatus(wdm::STATUS_INSUFFICIENT_RESOURCES);
  }
}

RTL8139Device::~RTL8139Device() { ReleaseBusRecords(); }

void RTL8139Device::ReleaseBusRecords() {
  if (!ownsBusRecords_) return;
  ownsBusRecords_ = false;
  ForEachBusSlot(State(), [](BoardRecord*& slot) {
    if (slot != nullptr) wdm::PoolDelete(slot, kDriverPoolTag);
    slot = nullptr;
  });
  State().EcatIoModuleCount = 0;
  State().EcatAxisModuleCount = 0;
  State().DriveTableFlag = 0;
}
