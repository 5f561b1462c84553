/*
 * Runs one port-mapped board as a device: start maps its port range and programs the chips, after
 * which two control requests read and write single ports. The constructor puts the device into a
 * slot of its kind in the shared driver state, where the cycle's scan finds it, and the destructor
 * takes it out. mapped_ gates the port requests and PortBase; base_ keeps its old value after a
 * release and means nothing without it. The two final classes differ only in the Kind they pass.
 */
#include "driver/port_board_devices.h"

#include <cstring>

#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "platform/wdm/port_space.h"
#include "platform/wdm/resources.h"

namespace {

constexpr uint32_t kTimerControl = 11;
constexpr uint32_t kCounter0 = 8;
constexpr uint8_t kCounterModes[3] = {0x36, 0x76, 0xB6};  // counters 0-2: mode 3, low then high
constexpr uint8_t kChipMode = 0x8B;                       // A output, B and C input
constexpr uint8_t kNoSuchPort = 0x55;

// Read selectors 0-3: the B and C ports of both chips; write selectors 0-1: the A ports.
constexpr uint8_t kReadOffsets[4] = {1, 2, 5, 6};
constexpr uint8_t kWriteOffsets[2] = {0, 4};

const char* ClassNameOf(bool pci) { return pci ? "TimerPCIDevice" : "Timer8255Device"; }

}  // namespace

PortBoardDevice::PortBoardDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                 DriverState* state, const Kind& kind)
    : ProtocolDevice(physicalDevice, unit, state, kind.className, kind.className, wdm::DO_DIRECT_IO,
                     kind.variations),
      kind_(kind) {
  // A device whose base failed to construct takes no slot, so the scan cannot reach it.
  if (!wdm::NT_SUCCESS(ConstructionStatus())) return;
  PortBoardDevice** slots = OwnSlots();
  // The first free slot wins; a third board of a kind gets none and is reached only by direct port
  // requests.
  if (slots[0] == nullptr) {
    slots[0] = this;
  } else if (slots[1] == nullptr) {
    slots[1] = this;
  }
}

PortBoardDevice::~PortBoardDevice() {
  Release();
  // The cycle must never scan a board that is gone.
  PortBoardDevice** slots = OwnSlots();
  for (int i = 0; i < 2; ++i) {
    if (slots[i] == this) slots[i] = nullptr;
  }
}

PortBoardDevice** PortBoardDevice::OwnSlots() {
  return kind_.pci ? State().PortBoardPci : State().PortBoard8255;
}

bool PortBoardDevice::PortBase(uint32_t* base) const {
  if (!mapped_) return false;
  *base = base_;
  return true;
}

NTSTATUS PortBoardDevice::OnStartDevice(wdm::Irp* irp) {
  ReleaseUserEvents(EventSlots());
  SetFieldBusSizes(0, 0);
  const wdm::ResourceList* resources = StartResources(irp);
  const wdm::Resource* ports =
      resources != nullptr ? wdm::FindResource(*resources, wdm::ResourceType::Port, kind_.portBar)
                           : nullptr;
  // Offset 11 is the highest register used, so the range needs 12 ports. On failure mapped_ is
  // cleared, which keeps the base of an earlier start from being used.
  if (ports == nullptr || ports->length < kTimerControl + 1) {
    Release();
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  base_ = static_cast<uint32_t>(ports->start);
  mapped_ = true;
  EventSlots().plcSignalTicks.store(0);
  ProgramBoard();
  return wdm::STATUS_SUCCESS;
}

void PortBoardDevice::ProgramBoard() {
  for (uint8_t mode : kCounterModes) wdm::WRITE_PORT_UCHAR(base_ + kTimerControl, mode);
  // The mode byte calls for two-byte loads, so the low byte goes first: 0x07D0 is sent as 0xD0,
  // then 0x07.
  wdm::WRITE_PORT_UCHAR(base_ + kCounter0, static_cast<uint8_t>(kind_.counterLoad & 0xFF));
  wdm::WRITE_PORT_UCHAR(base_ + kCounter0, static_cast<uint8_t>(kind_.counterLoad >> 8));
  wdm::WRITE_PORT_UCHAR(base_ + kControlOffsets[0], kChipMode);
  wdm::WRITE_PORT_UCHAR(base_ + kControlOffsets[1], kChipMode);
  // Chip 1 starts at offset 4: its A port is zeroed at 4, its B and C ports are read at 5 and 6.
  // This follows the mode bytes because they set which ports are outputs.
  for (int chip = 0; chip < 2; ++chip) {
    const uint32_t a = chip * 4;
    wdm::WRITE_PORT_UCHAR(base_ + a, 0);
    boardImage_[a] = 0;
    boardImage_[a + 1] = wdm::READ_PORT_UCHAR(base_ + a + 1);
    boardImage_[a + 2] = wdm::READ_PORT_UCHAR(base_ + a + 2);
  }
}

NTSTATUS PortBoardDevice::Create(wdm::Irp* irp) {
  ResetEventsForOpen();
  CopyFieldBusSizesFromCard();
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS PortBoardDevice::Close(wdm::Irp* irp) {
  ResetUserEvents(EventSlots());
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS PortBoardDevice::OnStopDevice(wdm::Irp*) {
  Release();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS PortBoardDevice::OnRemoveDevice(wdm::Irp*) {
  Release();
  return wdm::STATUS_SUCCESS;
}

// Ends port access without touching the chips: later reads answer 0x55, writes are dropped and the
// scan passes the board by. Stop, remove, the destructor and a failed start all come here, so
// repeated calls must do no harm.
void PortBoardDevice::Release() {
  ReleaseUserEvents(EventSlots());
  mapped_ = false;
}

NTSTATUS PortBoardDevice::DeviceControl(wdm::Irp* irp) {
  switch (static_cast<DriverRequestCode>(CodeOf(irp))) {
    case DriverRequestCode::PortRead:
      return PortRead(irp);
    case DriverRequestCode::PortWrite:
      return PortWrite(irp);
    default:
      return CommonDeviceControl(irp);
  }
}

NTSTATUS PortBoardDevice::PortRead(wdm::Irp* irp) {
  const Buffers b = BuffersOf(irp);
  if (b.data == nullptr || (b.inLength == 0 && b.outLength == 0)) {
    return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
  if (b.inLength < sizeof(PortReadRequest) || b.outLength < 1) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  PortReadRequest request;
  // Copied out first because the answer byte is stored over the same buffer.
  std::memcpy(&request, b.data, sizeof request);
  uint8_t value = kNoSuchPort;
  // Selector 2 reads offset 5, port B of the second chip. A selector above 3 or an unmapped board
  // still succeeds, with 0x55 as the value.
  if (request.selector < 4 && mapped_) {
    const uint8_t offset = kReadOffsets[request.selector];
    value = wdm::READ_PORT_UCHAR(base_ + offset);
    boardImage_[offset] = value;
  }
  b.data[0] = value;
  return Complete(irp, wdm::STATUS_SUCCESS, 1);
}

NTSTATUS PortBoardDevice::PortWrite(wdm::Irp* irp) {
  const Buffers b = BuffersOf(irp);
  if (b.data == nullptr || (b.inLength == 0 && b.outLength == 0)) {
    return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
  if (b.inLength < sizeof(PortWriteRequest)) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  PortWriteRequest request;
  std::memcpy(&request, b.data, sizeof request);
  // Selector 1 writes offset 4. Other selectors, or an unmapped board, change nothing and still
  // succeed.
  if (request.selector < 2 && mapped_) {
    const uint8_t offset = kWriteOffsets[request.selector];
    wdm::WRITE_PORT_UCHAR(base_ + offset, request.value);
    boardImage_[offset] = request.value;
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

// In mode 3 the load divides the counter's input clock: by 1047 (0x0417) here, by 2000 (0x07D0) on
// the PCI board.
Timer8255Device::Timer8255Device(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                 DriverState* state)
    : PortBoardDevice(physicalDevice, unit, state,
                      Kind{ClassNameOf(false), 0x0417, -1, false,
                           Variations{.servesHec = false,
                                      .coreEntryUsesGlobalLock = false,
                                      .serviceTakesRequestLock = true,
                                      .deviceNumberBytes = 0}}) {}

// The true flag selects the PCI slot pair, A and C, whose counters the scan can total. The two
// lock variations are the reverse of the 8255 board's.
TimerPCIDevice::TimerPCIDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : PortBoardDevice(physicalDevice, unit, state,
                      Kind{ClassNameOf(true), 0x07D0, 3, true,
                           Variations{.servesHec = false,
                                      .coreEntryUsesGlobalLock = true,
                                      .serviceTakesRequestLock = false,
                                      .deviceNumberBytes = 0}}) {}
