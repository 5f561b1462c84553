/*
 * Operates one TEB board: it maps the board's ranges, runs the core tick from its interrupt and
 * answers its requests. Start maps the hardware, prepares the user buffer, connects the interrupt
 * and publishes the axis cells last; ReleaseBoardResources undoes this on failure, stop, removal
 * and destruction. An interrupt wraps the core tick in the hooks of all boards and then queues the
 * deferred field-bus and card work. Create and Close add and remove the mappings in the opening
 * process. The hooks reach the hardware through one shared window address, which belongs to the
 * latest started board.
 */
#include "driver/boards/teb_device.h"

#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/boards/teb_channel.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/driver_utilities.h"
#include "driver/port_boards.h"
#include "driver/service_queue.h"
#include "platform/wdm/pool.h"

namespace {

constexpr uint32_t kAliveRead = 0x3C00;  // read once per interrupt; the value is not used
// Bounds the slot in the board tables; HandleBoardStatus checks the slot a caller asks for against
// it too.
constexpr uint32_t kTableSize = 8;

}  // namespace

DXTebDevice::DXTebDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : BoardFrameDevice(physicalDevice, unit, state, "DXTebDevice", "DXTebDevice", nullptr) {
  SetOwnsRequestCycle(false);
  SetPlcDivider(kTebPlcDivider);
  if (!wdm::NT_SUCCESS(ConstructionStatus())) return;
  tableSlot_ = state->DXTebUnits;
  // With the table full or the slot occupied, registered_ stays false and the destructor leaves
  // the tables alone.
  if (tableSlot_ >= kTableSize || state->TebDevices[tableSlot_] != nullptr) return;
  state->TebDevices[tableSlot_] = this;
  registered_ = true;  // the cells are published once the board has started
}

// Resources go first, so the interrupt is disconnected and the window given up before the board
// leaves the tables.
DXTebDevice::~DXTebDevice() {
  ReleaseBoardResources();
  if (!registered_) return;
  DriverState& s = State();
  wdm::SpinLockGuard core(CoreRequestLock);  // no tick walks the table meanwhile
  s.TebDevices[tableSlot_] = nullptr;
  s.DXTebBoards[tableSlot_] = nullptr;
}

void DXTebDevice::ClearAxisState() {
  wdm::SpinLockGuard core(CoreRequestLock);  // no hook works on the cells meanwhile
  // Assigned in place, so a pointer to the cells published in DXTebBoards stays valid across the
  // reset.
  cells_ = TebBoardCells{};
}

// ---- start, stop, open and close ----

NTSTATUS DXTebDevice::OnStartDevice(wdm::Irp* irp) {
  TraceEntry("OnStartDevice");
  // Read before the base class starts, so it tells whether an exchange area was already there from
  // earlier.
  const bool hadArea = State().ExchangeArea != nullptr;
  BoardFrameDevice::OnStartDevice(irp);
  ClearAuxiliaryCards();
  SetFieldBusSizes(0, 0);
  ClearAxisState();
  const wdm::ResourceList* resources = StartResources(irp);
  // Each mapping is tried only if the one before succeeded, and the first failure is the status
  // that start returns.
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Memory, 0, &bridge_);
  if (wdm::NT_SUCCESS(status)) {
    status = MapResourceRange(resources, wdm::ResourceType::Port, 0, &ports_);
  }
  if (wdm::NT_SUCCESS(status)) {
    status = MapResourceRange(resources, wdm::ResourceType::Memory, 2, &window1_);
  }
  if (wdm::NT_SUCCESS(status)) {
    status = MapResourceRange(resources, wdm::ResourceType::Memory, 3, &window2_);
  }
  // The hooks and the interrupt reach these cells without further checks.
  if (wdm::NT_SUCCESS(status) &&
      (!RangeHolds(bridge_, kTebIntCsr, 4) || !RangeHolds(window2_, 0, teb::kWindowBytes))) {
    status = wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  // The hooks use the window of the board started last. The counter is raised before it is stored,
  // so orders begin at 1 and 0 means not started.
  State().TebWindowAddress = window2_.memory;
  startOrder_ = ++State().TebStarts;

  userBuffer_ = static_cast<uint8_t*>(
      wdm::ExAllocatePoolWithTag(wdm::PoolType::NonPaged, kTebUserBufferBytes, kDriverPoolTag));
  if (userBuffer_ != nullptr) {
    // These pages can later be mapped into a user process, so old pool contents must be wiped
    // first.
    std::memset(userBuffer_, 0, kTebUserBufferBytes);
    userBufferMap_.mdl = wdm::IoAllocateMdl(userBuffer_, kTebUserBufferBytes);
    // MmBuildMdlForNonPagedPool accepts only nonpaged memory, so the pool type of the allocation
    // above must not change.
    if (userBufferMap_.mdl != nullptr) wdm::MmBuildMdlForNonPagedPool(userBufferMap_.mdl);
  }
  if (hadArea && tableSlot_ == 0) {
    FreeExchangeArea(State());  // the first board starts with a fresh area
    AllocateExchangeArea(State());
  }
  // One test covers the buffer, its MDL and the exchange area, because the release handles any
  // part that is still null.
  if (userBuffer_ == nullptr || userBufferMap_.mdl == nullptr || State().ExchangeArea == nullptr) {
    ReleaseBoardResources();
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }

  // Connected only now, because OnInterrupt may run at once and uses the bridge and the window.
  status = ConnectBoardInterrupt(resources, &InterruptEntry);
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  ReadRange(bridge_, kTebIntCsr, 4);
  WriteRange(bridge_, kTebIntCsr, 4, 0);  // every bridge interrupt off until the server arms it
  // The lock is held until the function returns, so the cells appear in the table between two
  // ticks and not during one.
  wdm::SpinLockGuard core(CoreRequestLock);
  State().DXTebBoards[tableSlot_] = &cells_;  // kind 18 points into a started board only
  return status;
}

NTSTATUS DXTebDevice::OnStopDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStopDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

// The destructor releases the resources once more after a removal, so ReleaseBoardResources must
// stay repeatable.
NTSTATUS DXTebDevice::OnRemoveDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnRemoveDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

// Can run on a partly started board and more than once, since pointers are tested and then nulled.
// The order matters: the interrupt goes first so that no tick of this board is left, user mappings
// go before the memory behind them, and the shared pointers are withdrawn before the ranges are
// unmapped.
void DXTebDevice::ReleaseBoardResources() {
  DisconnectBoardInterrupt();
  // The lock is published under the window's user address, so it is withdrawn while that address
  // is still known.
  if (window2Map_.user != 0) win32::WithdrawBoardTransportLock(window2Map_.user);
  UnmapFromCaller(window2Map_);
  UnmapFromCaller(bridgeMap_);
  UnmapUserBuffer();
  // The MDL describes the buffer's pages, so it is freed after the user mapping and before the
  // buffer.
  if (userBufferMap_.mdl != nullptr) wdm::IoFreeMdl(userBufferMap_.mdl);
  userBufferMap_.mdl = nullptr;
  if (userBuffer_ != nullptr) wdm::ExFreePoolWithTag(userBuffer_, kDriverPoolTag);
  userBuffer_ = nullptr;
  DriverState& s = State();
  // Only this board's own entry is cleared; a board that never got as far as publishing its cells
  // finds nothing to withdraw.
  if (registered_ && s.DXTebBoards[tableSlot_] == &cells_) {
    wdm::SpinLockGuard core(CoreRequestLock);
    s.DXTebBoards[tableSlot_] = nullptr;
  }
  // Nothing changes here when the hooks already work through another board's window.
  if (window2_.present && s.TebWindowAddress == window2_.memory) {
    // The other boards go on through the window of the latest started one still there.
    uint8_t* other = nullptr;
    uint32_t latest = 0;
    for (DXTebDevice* board : s.TebDevices) {
      if (board == nullptr) continue;
      // If boards with orders 1, 2 and 3 are running and 3 goes, the window of 2 takes over. With
      // no other board left the address becomes null, and the hooks then return at once.
      if (board != this && board->window2_.present && board->startOrder_ > latest) {
        other = board->window2_.memory;
        latest = board->startOrder_;
      }
    }
    wdm::SpinLockGuard core(CoreRequestLock);  // no hook reaches the window past this point
    s.TebWindowAddress = other;
  }
  startOrder_ = 0;
  UnmapResourceRange(bridge_);
  UnmapResourceRange(ports_);
  UnmapResourceRange(window1_);
  UnmapResourceRange(window2_);
}

// The MDL stays, so HandleMapUserBuffer can map the same buffer again; a zero user address means
// that it is not mapped.
void DXTebDevice::UnmapUserBuffer() {
  if (userBufferMap_.mdl == nullptr || userBufferMap_.user == 0) return;
  wdm::MmUnmapLockedPages(userBufferMap_.user, userBufferMap_.mdl);
  userBufferMap_.user = 0;
}

NTSTATUS DXTebDevice::Create(wdm::Irp* irp) {
  FlushServiceQueue();
  if (!bridge_.present || !window2_.present) return BoardFrameDevice::Create(irp);
  // Keeps bits 8-15 of the register and clears the rest: 0x00010943 becomes 0x0900.
  WriteRange(bridge_, kTebIntCsr, 4, ReadRange(bridge_, kTebIntCsr, 4) & 0xFF00);
  NTSTATUS status = MapRangeToCaller(window2_, kTebWindowMapBytes, &window2Map_);
  // The mapping carries the lock over the request channels to the server.
  if (wdm::NT_SUCCESS(status)) {
    win32::PublishBoardTransportLock(window2Map_.user, &State().TebTransport);
  }
  if (wdm::NT_SUCCESS(status)) status = MapRangeToCaller(bridge_, kTebBridgeMapBytes, &bridgeMap_);
  if (!wdm::NT_SUCCESS(status)) {
    // A failed mapping gives up the whole board, interrupt included, and not just this open. Later
    // opens then take the early return above.
    ReleaseBoardResources();
    return CompleteWithStatusTrace(irp, "Create", status);
  }
  // Every successful mapping begins with fresh axis cells, so sequences and start flags of an
  // earlier open do not carry over.
  ClearAxisState();
  ClearAuxiliaryCards();
  status = BoardFrameDevice::Create(irp);
  if (wdm::TraceEnabled())
    DriverTrace().Printf("DXTebDevice::Create Status %d", static_cast<int>(status));
  return status;
}

// Removes only what the opening process had mapped; the interrupt and the driver's own view of the
// ranges stay.
NTSTATUS DXTebDevice::Close(wdm::Irp* irp) {
  TraceEntry("Close");
  if (window2Map_.user != 0) win32::WithdrawBoardTransportLock(window2Map_.user);
  UnmapFromCaller(window2Map_);
  UnmapFromCaller(bridgeMap_);
  UnmapUserBuffer();
  return BoardFrameDevice::Close(irp);
}

// ---- the tick ----

bool DXTebDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  // The context goes back to the base pointer type before the downcast, because a void pointer
  // must be restored to the type it was made from.
  return static_cast<DXTebDevice*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

// One board's interrupt serves the hooks of all boards in the table. Pre-tick hooks, core tick and
// post-tick hooks run under one hold of the lock, so the commands written belong to the feedback
// just read and no request changes the cells in between.
bool DXTebDevice::OnInterrupt() {
  InterruptsOff off;
  if (!bridge_.present || (ReadRange(bridge_, kTebIntCsr, 4) & kTebLocalInterrupt) == 0) {
    // Returning false lets other devices on a shared interrupt line be asked; no register has been
    // written by then.
    return false;  // not this board's
  }
  ReadRange(window2_, kAliveRead, 4);
  if (!Stopped()) {
    wdm::KeAcquireSpinLockAtDpcLevel(&CoreRequestLock);
    teb::RunTebPreTickHooks(State());
    RunCoreTick();
    teb::RunTebPostTickHooks(State());
    wdm::KeReleaseSpinLockFromDpcLevel(&CoreRequestLock);
  }
  // Stopped or not: the events and the field-bus exchange go on.
  QueueDeferredOnce();
  WriteRange(bridge_, kTebIntCsr, 4, kTebIntCsrArm);
  return true;
}

// Staged inputs are handed over before the cards are serviced and outputs are staged after it, so
// the cards' work lies between the two halves of the exchange.
void DXTebDevice::DeferredBoardWork() {
  HandOverStagedInputs(FieldBusReadSize());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitThreeCards, AuxiliaryHalf::Inputs);
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitThreeCards, AuxiliaryHalf::Outputs);
  StageFieldBusOutputs(FieldBusWriteSize());
}

void DXTebDevice::FieldBusStep() {
  ExchangeStagedImages(State(), FieldBusReadSize(), FieldBusWriteSize());
  if (userBuffer_ != nullptr && window2_.present) ReadRange(window2_, 0, 2);
}

// ---- requests ----

NTSTATUS DXTebDevice::DeviceControl(wdm::Irp* irp) {
  const Buffers b = BuffersOf(irp);
  // The board's own codes are matched first, because the register decoding further down refuses
  // whatever it recognises. Codes that neither knows go to the base class.
  switch (static_cast<TebCode>(CodeOf(irp))) {
    case TebCode::SetRequestWord:
      return HandleRequestWord(irp, b);
    case TebCode::ReadBridge:
      return HandleBridge(irp, b, false);
    case TebCode::WriteBridge:
      return HandleBridge(irp, b, true);
    case TebCode::ReadBlock:
      return HandleReadBlock(irp, b);
    case TebCode::WriteBlock:
      return HandleWriteBlock(irp, b);
    case TebCode::ReadZero: {
      const RegisterAnswer answer = ServeWordReply(b.data, b.inLength, b.outLength, 0);
      return Complete(irp, answer.status, answer.bytes);
    }
    case TebCode::SetSamplePeriod:
      return HandleSamplePeriod(irp, b);
    case TebCode::ReadSamplePeriod: {
      const RegisterAnswer answer = ServeWordReply(b.data, b.inLength, b.outLength, samplePeriod_);
      return Complete(irp, answer.status, answer.bytes);
    }
    case TebCode::MapBoard:
      return HandleMapBoard(irp, b);
    case TebCode::MapUserBuffer:
      return HandleMapUserBuffer(irp, b);
    case TebCode::ReadBoardStatus:
      return HandleBoardStatus(irp, b);
    case TebCode::MapSharedArea:
      return ServeMapSharedArea(irp);
    default:
      break;
  }
  RegisterCode reg{};
  // The shared register family's other codes mean nothing on this board.
  if (DecodeRegisterCode(CodeOf(irp), &reg)) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  return BoardFrameDevice::DeviceControl(irp);
}

// Holds the core lock because the pre-tick hook reads and sets the same start flags.
NTSTATUS DXTebDevice::HandleRequestWord(wdm::Irp* irp, const Buffers& b) {
  wdm::SpinLockGuard core(CoreRequestLock);
  uint32_t selector = 0;
  if (!StoreBoardRequestWord(State(), b.data, b.inLength, &selector)) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  // The selector counts axes from 1: 3 clears startFlag[2], and the next pre-tick hook that serves
  // this axis takes a new start position. With 0 or a number beyond kAxes the flags stay as they
  // are.
  if (selector > 0 && selector <= TebBoardCells::kAxes) cells_.startFlag[selector - 1] = 0;
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS DXTebDevice::HandleBridge(wdm::Irp* irp, const Buffers& b, bool write) {
  const RegisterAnswer answer =
      ServeWindowRegister(bridge_, b.data, b.inLength, b.outLength, write);
  return Complete(irp, answer.status, answer.bytes);
}

NTSTATUS DXTebDevice::HandleReadBlock(wdm::Irp* irp, const Buffers& b) {
  const RegisterAnswer answer = ServeBlockRead(window2_, b.data, b.inLength, b.outLength);
  return Complete(irp, answer.status, answer.bytes);
}

NTSTATUS DXTebDevice::HandleWriteBlock(wdm::Irp* irp, const Buffers& b) {
  const RegisterAnswer answer = ServeBlockWrite(window2_, b.data, b.inLength, 2);
  return Complete(irp, answer.status, answer.bytes);
}

// The value starts at byte 4, behind one word that is not looked at. It is only stored for
// ReadSamplePeriod to return; no register is written here.
NTSTATUS DXTebDevice::HandleSamplePeriod(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 6) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  std::memcpy(&samplePeriod_, b.data + 4, sizeof samplePeriod_);
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS DXTebDevice::HandleMapBoard(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 4 || b.outLength < 8) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  const uint32_t selector = RequestWord(b.data, 0);
  // Selector 0 asks for the bridge, any other value for the window. The address was made in Create
  // and is only reported here, in the second word of the reply.
  StoreRequestWord(b.data, 1, selector == 0 ? bridgeMap_.user : window2Map_.user);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}

NTSTATUS DXTebDevice::HandleMapUserBuffer(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.outLength < 8) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  // Word 0 is part of the 8-byte reply, so without input it is set to 0 and does not return
  // whatever the buffer held.
  if (b.inLength < 4) StoreRequestWord(b.data, 0, 0);
  // Each call replaces the mapping, so an address returned by an earlier call is no longer valid.
  UnmapUserBuffer();
  if (userBufferMap_.mdl != nullptr) {
    userBufferMap_.user =
        wdm::MmMapLockedPagesUser(userBufferMap_.mdl, wdm::KProcessorMode::UserMode);
  }
  StoreRequestWord(b.data, 1, userBufferMap_.user);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}

NTSTATUS DXTebDevice::HandleBoardStatus(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 6 || b.outLength < 8) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  uint16_t slot = 0;
  // The slot is copied out first, because the reply's second word overwrites the same bytes.
  std::memcpy(&slot, b.data + 4, sizeof slot);
  const DriverState& s = State();
  // Reports what the pre-tick hook read last and does not touch the hardware. An empty slot or one
  // beyond the table gives 0, the same as a board without a fault.
  const uint32_t status = slot < kTableSize && s.TebDevices[slot] != nullptr
                              ? s.TebDevices[slot]->cells_.boardStatus
                              : 0;
  StoreRequestWord(b.data, 1, status);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}
