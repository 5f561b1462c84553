/*
 * Runs a board whose nodes are reached through rings in a memory window, and ties it to the
 * driver's cycle. Start maps the window and connects the interrupt, open maps the window into the
 * caller's process and sets up the nodes, and the start-tick request lets the board interrupt; an
 * accepted interrupt then runs the tick with channel polls before and after it. Requests and polls
 * take turns on the rings through BroddaTransport, while CoreRequestLock covers the tables and
 * channel state that polls use. Close undoes the node setup and stops the tick.
 */
#include "driver/boards/brodda_device.h"

#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/driver_utilities.h"
#include "driver/port_boards.h"
#include "driver/service_queue.h"

namespace {

constexpr uint32_t Code(BroddaCode code) { return static_cast<uint32_t>(code); }
constexpr uint32_t kTableSize = 8;
constexpr uint32_t kTickOn = 0xF;
// Microseconds of tick period per divider step: a period of 1000 us gives a divider of 10.
constexpr uint32_t kTickDivisor = 100;
constexpr uint32_t kTransportWaitUs = 2000;
constexpr uint64_t kNodesMask = (uint64_t{1} << brodda::kBoardNode) - 1;  // nodes 0-62

using Holder = win32::BoardTransportLock::Holder;

// The node parameters a channel uses, mapped at open.
constexpr uint16_t kValueA = 7;
constexpr uint16_t kValueB = 2;
constexpr uint16_t kStatusC = 60;
constexpr uint16_t kCommandOut = 450;
constexpr uint8_t kCyclicType = 3;

}  // namespace

BroddaDevice::BroddaDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : BoardFrameDevice(physicalDevice, unit, state, "BroddaDevice", "BroddaDevice", nullptr),
      unit_(unit) {
  SetOwnsRequestCycle(false);
  SetPlcDivider(kBroddaPlcDivider);
  if (!wdm::NT_SUCCESS(ConstructionStatus())) return;
  // A unit past the table, or one whose slot is taken, stays out of both tables and is not polled.
  if (unit >= kTableSize || state->BroddaDevices[unit] != nullptr) return;
  state->BroddaDevices[unit] = this;
  state->BroddaBoards[unit] = &cells_;
  registered_ = true;
}

BroddaDevice::~BroddaDevice() {
  ReleaseBoardResources();
  // A device that got no slot must not clear the entry of the board that holds it.
  if (!registered_) return;
  DriverState& s = State();
  wdm::SpinLockGuard core(CoreRequestLock);  // no tick walks the table meanwhile
  s.BroddaDevices[unit_] = nullptr;
  s.BroddaBoards[unit_] = nullptr;
}

// Cells and channels go by pointer, so what one poll leaves there is what the next one finds. The
// transport lock and the node mask are driver-wide.
brodda::PollContext BroddaDevice::PollContextOf() {
  DriverState& s = State();
  return {window_.memory, s.BroddaPresentNodes, &cells_, &channels_, &s.BroddaTransport};
}

void BroddaDevice::ClearWindowRegisters() {
  brodda::DropNodeAnswers(window_.memory);
  WriteRange(window_, brodda::kCleared0, 4, 0);
  WriteRange(window_, brodda::kCleared1, 4, 0);
  for (uint32_t offset : brodda::kInterruptEnables) WriteRange(window_, offset, 4, 0);
}

void BroddaDevice::ClearChannels() {
  wdm::SpinLockGuard core(CoreRequestLock);  // no poll works on them meanwhile
  // A poll's unfinished request holds the rings; wiping channels_ without giving them back would
  // leave them taken.
  if (channels_.pending.active) State().BroddaTransport.Give(Holder::kDriverInterrupt);
  // This count follows from the tick period, which HandleStartTick sets, and so it outlives the
  // reset.
  const uint32_t ticks = channels_.ticksPerRequest;
  cells_ = BroddaBoardCells{};
  channels_ = brodda::BoardChannels{};
  channels_.ticksPerRequest = ticks;
}

// ---- start, stop, open and close ----

NTSTATUS BroddaDevice::OnStartDevice(wdm::Irp* irp) {
  TraceEntry("OnStartDevice");
  // Sampled before the frame's start, so that only an area from earlier is replaced below, not one
  // that appears during this start.
  const bool hadArea = State().ExchangeArea != nullptr;
  BoardFrameDevice::OnStartDevice(irp);
  ClearAuxiliaryCards();
  SetFieldBusSizes(0, 0);
  ClearChannels();
  const wdm::ResourceList* resources = StartResources(irp);
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Memory, 0, &window_);
  // The polling and the rings reach every cell up to the interrupt registers unchecked.
  if (wdm::NT_SUCCESS(status) && !RangeHolds(window_, 0, brodda::kWindowBytes)) {
    status = wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  DriverState& s = State();
  s.BroddaWindowAddress = window_.memory;
  s.BroddaInterruptMask = 0;
  ClearWindowRegisters();
  if (hadArea && unit_ == 0) {
    FreeExchangeArea(s);  // the first board starts with a fresh area
    AllocateExchangeArea(s);
  }
  if (s.ExchangeArea == nullptr) {
    ReleaseBoardResources();
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  // The interrupt is connected last, when the window is mapped and the exchange area exists. With
  // BroddaInterruptMask at 0, OnInterrupt declines whatever arrives before HandleStartTick.
  status = ConnectBoardInterrupt(resources, &InterruptEntry);
  if (!wdm::NT_SUCCESS(status)) ReleaseBoardResources();
  return status;
}

NTSTATUS BroddaDevice::OnStopDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStopDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS BroddaDevice::OnRemoveDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnRemoveDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

// Runs after a failed start or open, on stop and removal, and from the destructor. The order
// matters: the interrupt is disconnected first, so this board's routine no longer reads the
// window; the caller's mapping goes before the range it shows; the range itself is unmapped last.
void BroddaDevice::ReleaseBoardResources() {
  DisconnectBoardInterrupt();
  UnmapWindow();
  DriverState& s = State();
  // The address and the mask are driver-wide, so they are cleared only while they belong to this
  // board's window.
  if (window_.present && s.BroddaWindowAddress == window_.memory) {
    wdm::SpinLockGuard core(CoreRequestLock);  // no poll reaches the window past this point
    s.BroddaWindowAddress = nullptr;
    s.BroddaInterruptMask = 0;
  }
  if (channels_.pending.active) {
    channels_.pending = brodda::PendingNodeRequest{};
    s.BroddaTransport.Give(Holder::kDriverInterrupt);
  }
  UnmapResourceRange(window_);
}

// The window's mapping carries the lock over the rings to the server.
NTSTATUS BroddaDevice::MapWindow() {
  // An earlier mapping ends here, so its address is void afterwards even when the new mapping
  // fails.
  UnmapWindow();
  const NTSTATUS status = MapRangeToCaller(window_, brodda::kWindowBytes, &windowMap_);
  if (wdm::NT_SUCCESS(status)) {
    win32::PublishBoardTransportLock(windowMap_.user, &State().BroddaTransport);
  }
  return status;
}

void BroddaDevice::UnmapWindow() {
  // The lock was published under this address, so it is withdrawn before UnmapFromCaller removes
  // the view and resets user to 0.
  if (windowMap_.user != 0) win32::WithdrawBoardTransportLock(windowMap_.user);
  UnmapFromCaller(windowMap_);
}

// The request side waits for the rings, bounded; the interrupt side holds them at most one
// request's 2000 ms of ticks.
bool BroddaDevice::TakeTransport() {
  win32::BoardTransportLock& lock = State().BroddaTransport;
  const uint64_t start = GetPerformanceTimeMs();
  while (!lock.TryTake(Holder::kDriverRequest)) {
    // Gives up after 2 x 2000 = 4000 ms, twice the longest hold of the interrupt side. After false
    // the rings are not ours, and GiveTransport must not be called.
    if (GetPerformanceTimeMs() - start > 2 * brodda::kRequestMs) return false;
    WaitMicroseconds(kTransportWaitUs);
  }
  brodda::DropNodeAnswers(window_.memory);  // stale: no answer of ours
  return true;
}

void BroddaDevice::GiveTransport() { State().BroddaTransport.Give(Holder::kDriverRequest); }

// Runs with the transport held, since it sends over the rings. It asks the board node which nodes
// are there, publishes that mask, then resets each present node, maps three inputs and one output,
// and keeps the slots for the polls and for CloseNodes.
void BroddaDevice::OpenNodes() {
  using brodda::Direction;
  uint8_t* w = window_.memory;
  const int32_t ms = brodda::kRequestMs;
  brodda::ResetNode(w, brodda::NodeBit(brodda::kBoardNode));
  uint32_t mask[2] = {};
  // Without a good answer both words are cleared, so no node counts as present and the loop below
  // skips them all.
  if (brodda::ReadNodeParameter(w, brodda::kBoardNode, 0x43, 512, 0, mask, ms) != brodda::kOk) {
    mask[0] = mask[1] = 0;
  }
  // The first word holds nodes 0-31 and the second those from 32 up: mask[1] = 1 becomes bit 32,
  // node 32. kNodesMask drops the board node's own bit.
  const uint64_t present = (uint64_t{mask[0]} | uint64_t{mask[1]} << 32) & kNodesMask;
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    State().BroddaPresentNodes = present;
  }
  // Each request has its own time-out; the results are not checked (a silent node delays).
  for (int node = 0; node < brodda::kBoardNode; ++node) {
    if ((present & brodda::NodeBit(node)) == 0) continue;
    const uint64_t bit = brodda::NodeBit(node);
    brodda::ResetNode(w, bit);
    uint32_t slots[4] = {};
    brodda::MapNodeParameter(w, node, kCyclicType, kValueA, 0, &slots[0], Direction::kInput, ms);
    brodda::MapNodeParameter(w, node, kCyclicType, kValueB, 0, &slots[1], Direction::kInput, ms);
    brodda::MapNodeParameter(w, node, kCyclicType, kStatusC, 0, &slots[2], Direction::kInput, ms);
    brodda::MapNodeParameter(w, node, kCyclicType, kCommandOut, 0, &slots[3], Direction::kOutput,
                             ms);
    {
      // The spin lock covers just the storing of the slots; held across the node requests, it
      // could block the core for their whole time-outs.
      wdm::SpinLockGuard core(CoreRequestLock);
      channels_.slotA[node] = slots[0];
      channels_.slotB[node] = slots[1];
      channels_.slotC[node] = slots[2];
      channels_.slotOut[node] = slots[3];
    }
    brodda::WriteNodeParameter(w, bit, 2, 220, 0, 3, ms);
    brodda::WriteNodeParameter(w, bit, 2, 221, 0, kCommandOut, ms);
    brodda::WriteNodeParameter(w, bit, 2, 222, 0, 0, ms);
  }
}

// Undoes OpenNodes, unmapping in reverse order with the slots stored there. It therefore has to
// run before ClearChannels wipes them, and with the transport held.
void BroddaDevice::CloseNodes() {
  using brodda::Direction;
  uint8_t* w = window_.memory;
  const int32_t ms = brodda::kRequestMs;
  const uint64_t present = State().BroddaPresentNodes;
  for (int node = 0; node < brodda::kBoardNode; ++node) {
    if ((present & brodda::NodeBit(node)) == 0) continue;
    const uint64_t bit = brodda::NodeBit(node);
    brodda::EnableNode(w, bit, false);
    brodda::WriteNodeParameter(w, bit, 2, 61, 0, 1, ms);
    brodda::UnmapNodeParameter(w, node, kCyclicType, kCommandOut, 0, channels_.slotOut[node],
                               Direction::kOutput, ms);
    brodda::UnmapNodeParameter(w, node, kCyclicType, kStatusC, 0, channels_.slotC[node],
                               Direction::kInput, ms);
    brodda::UnmapNodeParameter(w, node, kCyclicType, kValueB, 0, channels_.slotB[node],
                               Direction::kInput, ms);
    brodda::UnmapNodeParameter(w, node, kCyclicType, kValueA, 0, channels_.slotA[node],
                               Direction::kInput, ms);
  }
}

// Needs a present window, which Close checks. The registers are silenced first; once the mask is
// 0, OnInterrupt also declines an interrupt that was raised but not yet served.
void BroddaDevice::StopTick() {
  DriverState& s = State();
  WriteRange(window_, brodda::kInterruptEnable, 4, s.BroddaInterruptMask & ~1u);
  WriteRange(window_, brodda::kRunning, 4, 0);
  WriteRange(window_, brodda::kDivider, 4, 0);
  wdm::SpinLockGuard core(CoreRequestLock);
  s.BroddaInterruptMask = 0;
}

NTSTATUS BroddaDevice::Create(wdm::Irp* irp) {
  FlushServiceQueue();
  if (!window_.present) return BoardFrameDevice::Create(irp);
  ClearWindowRegisters();
  const NTSTATUS status = MapWindow();
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return CompleteWithStatusTrace(irp, "Create", status);
  }
  ClearChannels();
  // ClearChannels must come before this: it gives back rings that an old poll held, and run later
  // it would wipe the slots OpenNodes stores. If the rings cannot be had, the open goes on without
  // node setup.
  if (TakeTransport()) {
    OpenNodes();
    GiveTransport();
  }
  ClearAuxiliaryCards();
  return BoardFrameDevice::Create(irp);
}

NTSTATUS BroddaDevice::Close(wdm::Irp* irp) {
  TraceEntry("Close");
  SetStopped(true);
  UnmapWindow();
  const NTSTATUS status = BoardFrameDevice::Close(irp);
  if (!window_.present) return status;
  {
    wdm::SpinLockGuard core(CoreRequestLock);  // the last poll's request ends here
    // A request left pending would keep the rings, and TakeTransport below would wait for them.
    if (channels_.pending.active) {
      channels_.pending = brodda::PendingNodeRequest{};
      State().BroddaTransport.Give(Holder::kDriverInterrupt);
    }
  }
  // With no node present there is nothing to undo, and the wait for the rings is spared.
  if (State().BroddaPresentNodes != 0 && TakeTransport()) {
    CloseNodes();
    GiveTransport();
  }
  StopTick();
  return status;
}

// ---- the tick ----

namespace {

// The walk ends at the first empty slot: with slots 0 and 2 filled, only board 0 is polled.
// Whichever board interrupts, its tick serves the whole list.
void PollBefore(DriverState& s) {
  for (BroddaDevice* board : s.BroddaDevices) {
    if (board == nullptr) return;
    brodda::PollMaskedChannels(board->PollContextOf());
  }
}

void PollAfter(DriverState& s) {
  for (BroddaDevice* board : s.BroddaDevices) {
    if (board == nullptr) return;
    brodda::PollMaskedChannelsEx(board->PollContextOf());
  }
}

}  // namespace

bool BroddaDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  // The context is taken back as the frame class's pointer before the downcast, since a void
  // pointer must be cast to the type it was made from.
  return static_cast<BroddaDevice*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

bool BroddaDevice::OnInterrupt() {
  InterruptsOff off;
  // A mask of 0 means that the tick is not running, and the interrupt is declined without a
  // register access. Otherwise all mask bits must be set in the status: with mask 1, status 3 is
  // accepted and status 2 is not.
  const uint32_t mask = State().BroddaInterruptMask;
  // The status read is the routine's only access to the interrupt registers.
  if (mask == 0 || !window_.present ||
      (ReadRange(window_, brodda::kInterruptStatus, 4) & mask) != mask) {
    // False tells the kernel that the interrupt is not this device's, so other devices on a shared
    // line get their turn.
    return false;
  }
  TickFromInterrupt(&PollBefore, &PollAfter);
  return true;
}

// Goes from inputs to outputs: the staged inputs are handed over first, the auxiliary cards are
// served in between, and the field bus outputs are staged last.
void BroddaDevice::DeferredBoardWork() {
  HandOverStagedInputs(FieldBusReadSize());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitThreeCards, AuxiliaryHalf::Inputs);
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitThreeCards, AuxiliaryHalf::Outputs);
  StageFieldBusOutputs(FieldBusWriteSize());
}

void BroddaDevice::FieldBusStep() {
  ExchangeStagedImages(State(), FieldBusReadSize(), FieldBusWriteSize());
}

// ---- requests ----

NTSTATUS BroddaDevice::DeviceControl(wdm::Irp* irp) {
  // Requests that come down to a status and a byte count fill in the answer and share the Complete
  // at the end. The others return through OtherRequest, which sees to their completion itself.
  const Buffers b = BuffersOf(irp);
  RegisterAnswer answer{};
  switch (static_cast<BroddaCode>(CodeOf(irp))) {
    case BroddaCode::ReadRegister:
    case BroddaCode::WriteRegister:
      answer = ServeWindowRegister(window_, b.data, b.inLength, b.outLength,
                                   CodeOf(irp) == Code(BroddaCode::WriteRegister));
      break;
    case BroddaCode::ReadBlock:
      answer = ServeBlockRead(window_, b.data, b.inLength, b.outLength);
      break;
    case BroddaCode::WriteBlock:
      answer = ServeBlockWrite(window_, b.data, b.inLength, 4);
      break;
    case BroddaCode::ReadCounter:  // a counter nothing advances
      answer = ServeWordReply(b.data, b.inLength, b.outLength, 0);
      break;
    case BroddaCode::ReadPeriod:
      answer = ServeWordReply(b.data, b.inLength, b.outLength, cyclePeriod_);
      break;
    default:
      return OtherRequest(irp, b);
  }
  return Complete(irp, answer.status, answer.bytes);
}

// The board's own codes are matched first, so the decode in the default case sees only the rest: a
// code of the shared family is refused, and one outside it goes to the frame.
NTSTATUS BroddaDevice::OtherRequest(wdm::Irp* irp, const Buffers& b) {
  switch (static_cast<BroddaCode>(CodeOf(irp))) {
    case BroddaCode::SetRequestWord: {
      wdm::SpinLockGuard core(CoreRequestLock);
      uint32_t selector = 0;
      if (!StoreBoardRequestWord(State(), b.data, b.inLength, &selector)) break;
      // Selectors count from 1. With 0 or one above kChannels the word is still stored, but no
      // firstPass entry is reset.
      if (selector > 0 && selector <= BroddaBoardCells::kChannels)
        channels_.firstPass[selector] = 0;
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    }
    case BroddaCode::StartTick:
      return HandleStartTick(irp, b);
    case BroddaCode::MapBoard:
      return HandleMapBoard(irp, b);
    case BroddaCode::MapWindow:
      return HandleMapWindow(irp, b);
    case BroddaCode::ReadBoardWord:
      return HandleBoardWord(irp, b);
    case BroddaCode::MapSharedArea:
      return ServeMapSharedArea(irp);
    default: {
      RegisterCode reg{};
      // The shared register family's other codes mean nothing on this board.
      if (!DecodeRegisterCode(CodeOf(irp), &reg)) return BoardFrameDevice::DeviceControl(irp);
      break;
    }
  }
  return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
}

NTSTATUS BroddaDevice::HandleStartTick(wdm::Irp* irp, const Buffers& b) {
  // The period is the 16-bit word at +4, hence 6 bytes; the first word is not used.
  if (b.data == nullptr || b.inLength < 6) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  uint16_t period = 0;
  std::memcpy(&period, b.data + 4, sizeof period);
  // Below 100 us the divider would be 0: the tick stays as it is.
  if (period < kBroddaLeastPeriodUs || !window_.present) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    cyclePeriod_ = period;
    // Rounded up so that the ticks cover the whole request time: at 300 us, (2000 * 1000 + 299) /
    // 300 = 6667 ticks, or 2000.1 ms, where 6666 would fall short.
    channels_.ticksPerRequest = (brodda::kRequestMs * 1000 + period - 1) / period;
  }
  DriverState& s = State();
  WriteRange(window_, brodda::kTickEnable0, 4, kTickOn);
  WriteRange(window_, brodda::kTickEnable1, 4, kTickOn);
  // The mask is set before the interrupt is enabled, because OnInterrupt declines everything while
  // it is 0. The divider is written with the running register at 0, and the enable comes last.
  s.BroddaInterruptMask = 1;
  WriteRange(window_, brodda::kRunning, 4, 0);
  WriteRange(window_, brodda::kDivider, 4, period / kTickDivisor);
  WriteRange(window_, brodda::kInterruptEnable, 4, s.BroddaInterruptMask);
  SetStopped(false);
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS BroddaDevice::HandleMapBoard(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 4 || b.outLength < 8) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  // Hands out the address that Create or HandleMapWindow mapped, or 0 when there is none; it makes
  // no mapping of its own.
  if (RequestWord(b.data, 0) == 0) StoreRequestWord(b.data, 1, windowMap_.user);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}

NTSTATUS BroddaDevice::HandleMapWindow(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.outLength < 8) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  if (b.inLength < 4) StoreRequestWord(b.data, 0, 0);
  // Maps afresh even when a mapping exists, so an address handed out earlier must not be used
  // after this request.
  if (!window_.present || !wdm::NT_SUCCESS(MapWindow())) {
    StoreRequestWord(b.data, 1, 0);
    return Complete(irp, wdm::STATUS_INSUFFICIENT_RESOURCES);
  }
  StoreRequestWord(b.data, 1, windowMap_.user);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}

NTSTATUS BroddaDevice::HandleBoardWord(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 6 || b.outLength < 8) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  uint16_t board = 0;
  std::memcpy(&board, b.data + 4, sizeof board);
  const DriverState& s = State();
  // The number comes from the caller, so it is checked before it indexes the table. A number of 8
  // or more, or an empty slot, answers 0 with success.
  const uint32_t word = board < kTableSize && s.BroddaBoards[board] != nullptr
                            ? s.BroddaBoards[board]->polledWord
                            : 0;
  StoreRequestWord(b.data, 1, word);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}
