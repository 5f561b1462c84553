/*
 * Moves values between the board memory, the core's cells and the drives' service records without
 * knowing where a class places its blocks. The derived class fills telegramStatus_, and service
 * answers fill the read lists; UpdateDriveStatus turns both into status bits for the core, while
 * CopyDriveWriteValues carries the core's output values the other way, into the write lists.
 * ClearDriveRecords has to come before SetDefaultLists, because it replaces each record whole. The
 * clearing helpers take no lock, so the caller has to keep the cycle out.
 */
#include "driver/boards/sercos_board_device.h"

#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/driver_locks.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "platform/wdm/io_memory.h"

namespace {
constexpr uint16_t kStatusReady = 0xC000;
}

SercosBoardDevice::SercosBoardDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                     DriverState* state, const char* className, int drives,
                                     uint16_t firstAddress)
    : BoardFrameDevice(physicalDevice, unit, state, className, className, nullptr),
      drives_(drives),
      firstAddress_(firstAddress) {
  SetOwnsRequestCycle(false);
  SetPlcDivider(kSercosPlcDivider);
}

// The count comes from the core's cells and bounds loops over fixed arrays, so it is clamped: with
// drives_ at 16, a count of 40 gives 16 and -1 gives 0.
int SercosBoardDevice::DriveCount() const {
  const int count = cells_.driveCount;
  return count < 0 ? 0 : (count > drives_ ? drives_ : count);
}

uint16_t SercosBoardDevice::Read16(uint32_t offset) const {
  return wdm::READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(memory_.memory + offset));
}

// The words 0x5678 at offset and 0x1234 at offset + 2 give 0x12345678.
uint32_t SercosBoardDevice::Read32(uint32_t offset) const {
  return static_cast<uint32_t>(Read16(offset)) | (static_cast<uint32_t>(Read16(offset + 2)) << 16);
}

void SercosBoardDevice::Write16(uint32_t offset, uint16_t value) const {
  wdm::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(memory_.memory + offset), value);
}

void SercosBoardDevice::Write32(uint32_t offset, uint32_t value) const {
  Write16(offset, static_cast<uint16_t>(value));
  Write16(offset + 2, static_cast<uint16_t>(value >> 16));
}

bool SercosBoardDevice::MapView(uint32_t bytes) {
  // An MDL left from an earlier call means the mapping was already tried; its result is repeated
  // and nothing is mapped twice until ReleaseView clears it.
  if (viewMdl_ != nullptr) return viewUser_ != 0;
  if (!memory_.present) return false;
  viewMdl_ = wdm::IoAllocateMdl(memory_.memory, bytes);
  if (viewMdl_ == nullptr) return false;
  wdm::MmBuildMdlForNonPagedPool(viewMdl_);
  viewUser_ = wdm::MmMapLockedPagesUser(viewMdl_, wdm::KProcessorMode::UserMode);
  return viewUser_ != 0;
}

void SercosBoardDevice::ReleaseView() {
  if (viewMdl_ == nullptr) return;
  // Unmapping needs the MDL, so it comes before the free.
  if (viewUser_ != 0) wdm::MmUnmapLockedPages(viewUser_, viewMdl_);
  wdm::IoFreeMdl(viewMdl_);
  viewMdl_ = nullptr;
  viewUser_ = 0;
}

void SercosBoardDevice::ClearCellsAndSequences() {
  cells_ = SercosBoardCells{};
  for (SercosDriveSequences& q : sequences_) q = SercosDriveSequences{};
  std::memset(telegramStatus_, 0, sizeof telegramStatus_);
}

void SercosBoardDevice::ClearDriveRecords() {
  for (int i = 0; i < kMostDrives; ++i) {
    records_[i] = SercosDriveRecord{};
    // The bits repeat after 16 records: record 17 gets 0x0002, the same as record 1.
    records_[i].mask = static_cast<uint16_t>(1u << (i & 15));
    records_[i].address = static_cast<uint16_t>(i + firstAddress_);
  }
}

void SercosBoardDevice::SetDefaultLists() {
  for (SercosDriveRecord& r : records_) {
    SetDefaultCommandLists(r);
    SetDefaultReadWriteLists(r);
  }
}

void SercosBoardDevice::EraseDriveRecords() {
  for (SercosDriveRecord& r : records_) r = SercosDriveRecord{};
}

void SercosBoardDevice::UpdateDriveStatus() {
  for (int i = 0, n = DriveCount(); i < n; ++i) {
    uint32_t& status = cells_.exchange[i].status;
    // Just these two bits are rebuilt; the rest of the word, the drive enable bit among them,
    // keeps its value.
    status &= ~(SercosAxisExchange::kReady | SercosAxisExchange::kHomeSwitch);
    if ((records_[i].read.value[0] & 1) != 0) status |= SercosAxisExchange::kHomeSwitch;
    // Both bits have to be set: 0x8000 alone leaves the drive not ready.
    if ((telegramStatus_[i] & kStatusReady) == kStatusReady) status |= SercosAxisExchange::kReady;
  }
}

void SercosBoardDevice::CopyDriveWriteValues() {
  for (int i = 0, n = DriveCount(); i < n; ++i) records_[i].write.value[0] = cells_.outputValues[i];
}

NTSTATUS SercosBoardDevice::HandleBoardWords(wdm::Irp* irp, const Buffers& b, bool write) {
  const RegisterAnswer answer = ServeWordBlock(memory_, b.data, b.inLength, b.outLength, write);
  return Complete(irp, answer.status, answer.bytes);
}

NTSTATUS SercosBoardDevice::HandleSlaveParameter(wdm::Irp* irp, const Buffers& b) {
  // The answer goes back in the request's own buffer, so both lengths have to hold the full
  // record.
  if (b.data == nullptr || b.inLength < kSlaveParameterRequestBytes ||
      b.outLength < kSlaveParameterRequestBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  {
    // The interrupt's scheduler works on the same entries: served between two cycles.
    wdm::SpinLockGuard core(CoreRequestLock);
    ::HandleSlaveParameterRequest(records_, drives_, b.data);
  }
  return Complete(irp, wdm::STATUS_SUCCESS, kSlaveParameterRequestBytes);
}

void SercosBoardDevice::DeferredBoardWork() {
  HandOverStagedInputs(FieldBusReadSize());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitThreeCards, AuxiliaryHalf::Inputs);
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitThreeCards, AuxiliaryHalf::Outputs);
}

NTSTATUS SercosBoardDevice::DeviceControl(wdm::Irp* irp) {
  switch (CodeOf(irp)) {
    case kMapSharedAreaCode:
      return ServeMapSharedArea(irp);
    case static_cast<uint32_t>(DriverRequestCode::ReadDriverSignature):
      // Refused here, so the request does not reach the frame's handler.
      return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
    default:
      return BoardFrameDevice::DeviceControl(irp);
  }
}
