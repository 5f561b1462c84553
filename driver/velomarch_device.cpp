/*
 * Starts a PCI board, publishes its register window and, on board 0x41, runs the machine cycle
 * from the board's interrupt. OnStartDevice picks the path by device ID, and Create then clears
 * stopped_, before which interrupts are acknowledged but run no tick. The interrupt does the timed
 * work and leaves the rest to the deferred routine; the two pass field-bus data through staging
 * buffers guarded by StagedInputFresh and dpcPending_. ReleaseResources undoes a start from
 * whatever point it reached, so failed starts, stop, removal and destruction share it.
 */
#include "driver/velomarch_device.h"

#include <cstring>

#include "driver/board_devices.h"
#include "driver/board_frame.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/real_time_core.h"
#include "driver/service_queue.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/resources.h"
#include "platform/wdm/timer.h"

namespace {

// Board registers (board window) and the bridge's control word.
constexpr uint32_t kInterruptStatusA = 0x700;  // bit 7: the board interrupts
constexpr uint32_t kInterruptStatusB = 0x600;  // bit 0: likewise
constexpr uint32_t kTickAcknowledge = 0x103A;  // bit 0: a cycle tick
constexpr uint32_t kSilence = 0x500;
constexpr uint32_t kBridgeControl = 0x68;
constexpr uint32_t kBaseBoardWindowBytes = 0x1040;  // the last register the driver touches
constexpr uint32_t kAuxPattern[16] = {0, 0xC0FF0300, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0};

volatile uint8_t* Reg8(uint8_t* window, uint32_t offset) { return window + offset; }
volatile uint16_t* Reg16(uint8_t* window, uint32_t offset) {
  return reinterpret_cast<volatile uint16_t*>(window + offset);
}
volatile uint32_t* Reg32(uint8_t* window, uint32_t offset) {
  return reinterpret_cast<volatile uint32_t*>(window + offset);
}

// Without a resource the result is null and *bytes keeps its old value, so callers must test the
// pointer before they use the size.
uint8_t* MapWindow(const wdm::Resource* resource, uint32_t* bytes) {
  if (resource == nullptr) return nullptr;
  *bytes = resource->length;
  return static_cast<uint8_t*>(
      wdm::MmMapIoSpace(resource->start, resource->length, wdm::MemoryCaching::NonCached));
}

}  // namespace

VelomarchDevice::VelomarchDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                 DriverState* state)
    : ProtocolDevice(physicalDevice, unit, state, "VelomarchDevice", "VelomarchDevice",
                     wdm::DO_BUFFERED_IO, Variations{.coreEntryUsesGlobalLock = true}) {}

VelomarchDevice::~VelomarchDevice() { ReleaseResources(); }

NTSTATUS VelomarchDevice::OnStartDevice(wdm::Irp* irp) {
  ReleaseUserEvents(EventSlots());
  SetFieldBusSizes(0, 0);

  uint16_t deviceId = 0;
  uint32_t read = 0;
  wdm::IoReadDeviceConfig(LowerDevice(), 2, &deviceId, sizeof deviceId, &read);
  // A short read gives board number 0, which takes the plain path: its window is mapped and at
  // most the byte at 0x500 is written.
  boardNumber_ = read == sizeof deviceId ? deviceId : 0;

  const wdm::ResourceList* resources = StartResources(irp);
  if (resources == nullptr) return wdm::STATUS_INSUFFICIENT_RESOURCES;
  if (boardNumber_ == kBaseBoard) {
    bridgeWindow_ =
        MapWindow(wdm::FindResource(*resources, wdm::ResourceType::Memory, 0), &bridgeBytes_);
    // The control word fills bytes 0x68 to 0x6B; a bridge window of 0x6C bytes or fewer is
    // refused.
    if (bridgeWindow_ == nullptr || bridgeBytes_ <= kBridgeControl + 4) {
      ReleaseResources();
      return wdm::STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  boardWindow_ =
      MapWindow(wdm::FindResource(*resources, wdm::ResourceType::Memory, 2), &boardBytes_);
  if (boardWindow_ == nullptr) {
    ReleaseResources();
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }

  if (boardNumber_ == kAuxBoard) {
    if (boardBytes_ < sizeof kAuxPattern) {
      ReleaseResources();
      return wdm::STATUS_INSUFFICIENT_RESOURCES;
    }
    AuxBoardWindows[0] = boardWindow_;
    // Word n goes to byte offset n * 4, so word 5 writes the value 2 at offset 20; the size check
    // above covers all 64 bytes.
    for (int word = 0; word < 16; ++word) {
      if (word == 2 || word == 3) continue;  // left as the board has them
      wdm::WRITE_REGISTER_ULONG(Reg32(boardWindow_, word * 4), kAuxPattern[word]);
    }
    return wdm::STATUS_SUCCESS;
  }
  // Board 0x41 takes entry 0 and 0x48 entry 7. If a later step of the start fails,
  // ReleaseResources clears the entry again.
  if (boardNumber_ >= 0x41 && boardNumber_ <= 0x48)
    BaseBoardWindows[boardNumber_ - 0x41] = boardWindow_;
  if (boardNumber_ != kBaseBoard) {
    if (boardBytes_ > kSilence) wdm::WRITE_REGISTER_UCHAR(Reg8(boardWindow_, kSilence), 0);
    return wdm::STATUS_SUCCESS;
  }

  // The base board drives the cycle.
  if (boardBytes_ < kBaseBoardWindowBytes) {
    ReleaseResources();
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  // Ownership is noted so that ReleaseResources frees the queues only if this device made them.
  if (!ServiceQueueExists()) ownsServiceQueue_ = InitRequestQueues();
  ClearAuxiliaryCards();
  StagedInputFresh.store(0);
  // The deferred routine and its flag must be ready before the interrupt is connected, because the
  // handler may run from that moment on.
  wdm::KeInitializeDpc(&dpc_, &DeferredEntry, this);
  dpcPending_ = 0;
  EventSlots().plcSignalTicks.store(0);
  const wdm::Resource* line = wdm::FindResource(*resources, wdm::ResourceType::Interrupt);
  const NTSTATUS connected =
      line != nullptr ? wdm::IoConnectInterrupt(&interrupt_, &InterruptEntry, this, line->vector)
                      : wdm::STATUS_INSUFFICIENT_RESOURCES;
  if (!wdm::NT_SUCCESS(connected)) {
    // Null tells ReleaseResources that there is nothing to disconnect and no deferred routine to
    // wait for.
    interrupt_ = nullptr;
    ReleaseResources();
    return connected;
  }
  // Comes after the connection, so that an interrupt brought on by these writes finds its handler.
  ProgramBaseBoard();
  return wdm::STATUS_SUCCESS;
}

// Needs both windows mapped and long enough, which OnStartDevice has checked by then. The order of
// the writes matters: 0x100C and 0x1020 are zeroed before they get their working values.
void VelomarchDevice::ProgramBaseBoard() {
  uint8_t* w = boardWindow_;
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x100C), 0);
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x1020), 0);
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x100C), 0x10);
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x1020), 0x61);
  wdm::WRITE_REGISTER_USHORT(Reg16(w, 0x1022), 200);
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, kSilence), 0x40);
  wdm::WRITE_REGISTER_ULONG(Reg32(bridgeWindow_, kBridgeControl), 0x000D0900);
  wdm::KeStallExecutionProcessor(32);  // the board's settling time
  // PCI may post writes, so the register is read back to make this one reach the board before the
  // last write goes out.
  wdm::WRITE_REGISTER_USHORT(Reg16(w, 0x1024), 0x53);
  (void)wdm::READ_REGISTER_USHORT(Reg16(w, 0x1024));
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, 0x103C), 1);
}

NTSTATUS VelomarchDevice::Create(wdm::Irp* irp) {
  if (boardNumber_ == kBaseBoard) {
    FlushServiceQueue();
    ClearAuxiliaryCards();
    StagedInputFresh.store(0);
    ResetUserEvents(EventSlots());
  }
  CopyFieldBusSizesFromCard();
  // Cleared last, so that the first tick after a start finds the queue, the cards and the events
  // already reset.
  stopped_ = 0;
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS VelomarchDevice::Close(wdm::Irp* irp) {
  // stopped_ stays 0 here, so the cycle goes on after a close; only the events are released.
  if (boardNumber_ == kBaseBoard) ResetUserEvents(EventSlots());
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS VelomarchDevice::OnStopDevice(wdm::Irp*) {
  ReleaseResources();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VelomarchDevice::OnRemoveDevice(wdm::Irp*) {
  ReleaseResources();
  return wdm::STATUS_SUCCESS;
}

// Each step tests and clears its own field, so repeated calls do no harm. The interrupt goes
// first, since its handler and the deferred routine use everything released below.
void VelomarchDevice::ReleaseResources() {
  stopped_ = 1;
  if (interrupt_ != nullptr) {
    // Disconnecting first keeps the handler from queuing the routine again; then a queued one is
    // removed and a running one is waited for. A removed routine never clears dpcPending_ itself,
    // hence the reset.
    wdm::IoDisconnectInterrupt(interrupt_);
    interrupt_ = nullptr;
    wdm::KeRemoveQueueDpc(&dpc_);
    wdm::KeFlushQueuedDpcs();
    dpcPending_ = 0;
  }
  if (boardNumber_ == kBaseBoard) ResetUserEvents(EventSlots());
  if (boardWindow_ != nullptr) {
    // Nothing may keep reaching a window that goes away.
    for (uint8_t*& entry : BaseBoardWindows) {
      if (entry == boardWindow_) entry = nullptr;
    }
    if (AuxBoardWindows[0] == boardWindow_) AuxBoardWindows[0] = nullptr;
    wdm::MmUnmapIoSpace(boardWindow_, boardBytes_);
    boardWindow_ = nullptr;
  }
  if (bridgeWindow_ != nullptr) {
    wdm::MmUnmapIoSpace(bridgeWindow_, bridgeBytes_);
    bridgeWindow_ = nullptr;
  }
  if (ownsServiceQueue_) {
    // Comes after the flush above, because the deferred routine pumps this queue.
    FreeRequestQueues();
    ownsServiceQueue_ = false;
  }
}

bool VelomarchDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  return static_cast<VelomarchDevice*>(context)->OnInterrupt();
}

void VelomarchDevice::DeferredEntry(wdm::KDpc*, void* context, void*, void*) {
  static_cast<VelomarchDevice*>(context)->OnDeferred();
}

// Returns false when the board did not interrupt, so that the kernel can offer a shared line to
// other drivers. Both status bits must be set: 0x80 in A with 0 in B is not ours.
bool VelomarchDevice::OnInterrupt() {
  uint8_t* w = boardWindow_;
  if (w == nullptr) return false;
  if ((wdm::READ_REGISTER_UCHAR(Reg8(w, kInterruptStatusA)) & 0x80) == 0 ||
      (wdm::READ_REGISTER_UCHAR(Reg8(w, kInterruptStatusB)) & 0x01) == 0) {
    return false;
  }
  const uint8_t acknowledge = wdm::READ_REGISTER_UCHAR(Reg8(w, kTickAcknowledge));
  // Acknowledged even while stopped, since a request left standing would interrupt again.
  wdm::WRITE_REGISTER_UCHAR(Reg8(w, kTickAcknowledge), acknowledge);
  if (stopped_ != 0 || (acknowledge & 0x01) == 0) return true;

  // 1 marks a complete staged set and 0xFFFF one already taken, so each set is copied once;
  // without a new one the input image stays as it was.
  if (StagedInputFresh.load() == 1) {
    std::memcpy(FieldBusInputImage, FieldBusInputStaging, FieldBusReadSize());
    StagedInputFresh.store(0xFFFF);
  }
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Inputs);
  // The routine holds the core mutex already; CoreRequestLock is that mutex, taken again,
  // so the tick can never run inside a request's core entry.
  wdm::KeAcquireSpinLockAtDpcLevel(&CoreRequestLock);
  CallCoreTick();
  wdm::KeReleaseSpinLockFromDpcLevel(&CoreRequestLock);
  // Counted before the pending test below, so a slow deferred routine costs no PLC tick.
  CountPlcSignalTick(EventSlots());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Outputs);

  // While the previous deferred routine is unfinished it may still be reading the output staging,
  // so this tick's outputs are not staged and nothing is queued.
  if (dpcPending_ != 0) return true;
  if (State().FieldBusCard != nullptr) {
    std::memcpy(FieldBusOutputStaging, FieldBusOutputImage, FieldBusWriteSize());
  }
  // Set before queuing: the routine could otherwise end on another processor first, and the flag
  // would then stay 1 and block all later ones.
  dpcPending_ = 1;
  wdm::KeInsertQueueDpc(&dpc_, nullptr, nullptr);
  return true;
}

void VelomarchDevice::OnDeferred() {
  ServiceCoreMemoryRequest();
  PumpServiceQueue();
  SignalUserEventsAfterTick(EventSlots());
  ExchangeWithFieldBusCard();
  // Cleared last, as this hands the output staging back to the interrupt.
  dpcPending_ = 0;
}

void VelomarchDevice::ExchangeWithFieldBusCard() {
  if (!ExchangeCardImages(State(), FieldBusOutputStaging, FieldBusInputStaging, FieldBusReadSize(),
                          FieldBusWriteSize())) {
    return;
  }
  // Set only after a successful exchange, so the interrupt never copies a half-filled staging
  // buffer.
  StagedInputFresh.store(1);
}
