/*
 * Gives a board device its entry in the driver's state. The constructor gets the entry through the
 * slot function, allocates a record from the pool and publishes it there; start writes the port
 * base into it, and the destructor takes it out and frees it. Construction can succeed without a
 * record, so later steps test record_ for null first.
 */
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

}  // namespace

// ---- BoardDevice ----

BoardDevice::BoardDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                         const char* className, const char* deviceName, TableSlot slot)
    : ProtocolDevice(physicalDevice, unit, state, className, deviceName, wdm::DO_DIRECT_IO,
                     BoardVariations()),
      slot_(slot) {
  if (!wdm::NT_SUCCESS(ConstructionStatus()) || slot_ == nullptr) return;
  BoardRecord** entry = slot_(*state, unit);
  // An entry that is already taken also leaves record_ null, with the construction still counted
  // as a success.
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
  // Cleared only while it still points at this device's record, and before the record is freed, so
  // the table keeps no dangling pointer.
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
  // Complete gives the request up, so the trace works from the arguments and does not touch irp
  // again.
  Complete(irp, status);
  if (wdm::TraceEnabled()) {
    DriverTrace().Printf("%s::%s Status %d", ClassName(), operation, static_cast<int>(status));
  }
  return status;
}

// ---- boards that only register their record ----
