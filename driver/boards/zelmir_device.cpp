/*
 * Runs the cyclic frame exchange with the boards and moves values between their FIFOs and the
 * cells the core works on. Unit 0's interrupt drives a cycle: it takes the replies, publishes
 * inputs, ticks the core, latches outputs and sends the next command frames. A reply's data word
 * is decoded by the slot state that shaped the command, so a cycle reads before it sends and the
 * slot moves only on a complete reply. Opening resets the boards and sends the first frames;
 * closing stops them.
 */
#include "driver/boards/zelmir_device.h"

#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"

namespace {

constexpr uint32_t kOutgoingMailbox1 = 0x00;
constexpr uint32_t kOutgoingMailbox2 = 0x04;
constexpr uint32_t kIncomingMailbox1 = 0x10;
constexpr uint32_t kIncomingMailbox4 = 0x1C;
constexpr uint32_t kFifo = 0x20;
constexpr uint32_t kMailboxStatus = 0x34;
constexpr uint32_t kIntCsr = 0x38;
constexpr uint32_t kMcsr = 0x3C;
constexpr uint32_t kRegisterBytes = 0x40;

constexpr uint32_t kMailbox1Full = 0x000F0000;
constexpr uint32_t kMailboxInterrupt = 1u << 17;
constexpr uint32_t kIntCsrSetup = 0x2C021C00;
constexpr uint32_t kHostFifoEmpty = 1u << 2;
constexpr uint32_t kBoardFifoEmpty = 1u << 5;
constexpr uint32_t kPacing = 20;  // outgoing mailbox 2 of unit 0 at each start
constexpr uint32_t kFrameBase = 0x01111118;
constexpr uint32_t kStopFrame = 0x00000090;

// The values index kKinds, so the two lists must keep the same order. A slot normally runs
// digital, analog, status; a capture request turns it to select, arm, status, read and disarm
// before it returns to digital.
enum SlotState : uint32_t {
  kDigital = 0,
  kAnalog = 1,
  kStatus = 2,
  kCaptureRead = 3,
  kCaptureArm = 4,
  kCaptureDisarm = 5,
  kCaptureSelect = 6,
};

// Select and read share kind 0xD and also get the same data word from DataWord; only the handling
// of the reply in StepSlot tells them apart.
constexpr uint32_t kKinds[] = {0xE, 0xF, 0xC, 0xD, 0x8, 0x8, 0xD};

// A channel value of the reply: 28 bits, the 24-bit value's sign carried into the top byte.
uint32_t ChannelValue(uint32_t word) {
  uint32_t value = word & 0x0FFFFFFF;
  // 0x00FFFFFE has bit 23 set and becomes 0xFFFFFFFE, which is -2 as a signed number. With bit 23
  // clear, bits 24-27 pass through unchanged.
  if ((word & 0x00800000) != 0) value |= 0xFF000000;
  return value;
}

bool HasCaptureRequest(const BoardChannelRecord& channel) {
  return (channel.flags & BoardChannelRecord::kCaptureRequest) != 0;
}

}  // namespace

ZelmirDevice::ZelmirDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : BoardFrameDevice(physicalDevice, unit, state, "ZelmirDevice", "ZelmirDevice", nullptr) {
  SetOwnsRequestCycle(false);
  SetPlcDivider(kZelmirPlcDivider);
  SetPlcCountedByInterrupt(true);
  SetReleasesSharedArea(false);
  // A device enters the tables only with a unit inside them and a free entry. They then hold its
  // address and that of cells_, so the destructor has to take both out again.
  if (!wdm::NT_SUCCESS(ConstructionStatus()) || unit >= std::size(state->ZelmirDevices)) return;
  if (state->ZelmirDevices[unit] != nullptr) return;
  state->ZelmirDevices[unit] = this;
  state->ZelmirBoards[unit] = &cells_;
}

ZelmirDevice::~ZelmirDevice() {
  ReleaseBoardResources();
  DriverState& s = State();
  if (Unit() < std::size(s.ZelmirDevices) && s.ZelmirDevices[Unit()] == this) {
    s.ZelmirDevices[Unit()] = nullptr;
    s.ZelmirBoards[Unit()] = nullptr;
  }
}

template <class Step>
void ZelmirDevice::ForEachBoard(Step step) {
  // The walk ends at the first empty entry: with units 0 and 2 present but not 1, the step runs
  // for unit 0 alone.
  for (ZelmirDevice* board : State().ZelmirDevices) {
    if (board == nullptr) return;
    step(*board);
  }
}

uint32_t ZelmirDevice::ReadRegister(uint32_t offset) const {
  return ReadRange(registers_, offset, 4);
}

void ZelmirDevice::WriteRegister(uint32_t offset, uint32_t value) const {
  WriteRange(registers_, offset, 4, value);
}

bool ZelmirDevice::HostFifoEmpty() const { return (ReadRegister(kMcsr) & kHostFifoEmpty) != 0; }
bool ZelmirDevice::BoardFifoEmpty() const { return (ReadRegister(kMcsr) & kBoardFifoEmpty) != 0; }

// ---- start and stop ----

NTSTATUS ZelmirDevice::OnStartDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStartDevice(irp);
  ClearAuxiliaryCards();
  SetFieldBusSizes(0, 0);
  const wdm::ResourceList* resources = StartResources(irp);
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Port, 0, &registers_);
  if (wdm::NT_SUCCESS(status) && !RangeHolds(registers_, 0, kRegisterBytes)) {
    status = wdm::STATUS_INSUFFICIENT_RESOURCES;  // the block the board's registers need
  }
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  if (Unit() != 0) return wdm::STATUS_SUCCESS;
  status = ConnectBoardInterrupt(resources, &InterruptEntry);
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  // The setup value includes bit 17, so besides setting its bits the write clears a mailbox
  // interrupt that is already pending. The handler is connected by then.
  WriteRegister(kIntCsr, ReadRegister(kIntCsr) | kIntCsrSetup);
  return wdm::STATUS_SUCCESS;
}

NTSTATUS ZelmirDevice::OnStopDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStopDevice(irp);
  // OnInterrupt tests unit 0's flag alone before it works on the FIFOs, so clearing it on unit 0
  // halts the exchange for the whole table.
  exchangeRunning_.store(0);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS ZelmirDevice::OnRemoveDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnRemoveDevice(irp);
  exchangeRunning_.store(0);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

void ZelmirDevice::ReleaseBoardResources() {
  // The interrupt goes first because its handler reads the board's registers.
  DisconnectBoardInterrupt();
  UnmapResourceRange(registers_);
}

void ZelmirDevice::OnOpen() {
  ClearAuxiliaryCards();
  ForEachBoard([](ZelmirDevice& board) { board.StartBoard(); });
  // The first frames start the exchange.
  wdm::SpinLockGuard core(CoreRequestLock);
  ForEachBoard([](ZelmirDevice& board) { board.SendBoardCommand(); });
}

void ZelmirDevice::OnClose() {
  ForEachBoard([](ZelmirDevice& board) { board.StopBoard(); });
}

void ZelmirDevice::ClearExchangeCells() {
  wdm::SpinLockGuard core(CoreRequestLock);  // no cycle works on the cells meanwhile
  for (BoardChannelRecord& channel : cells_.channels) channel = BoardChannelRecord{};
  // With both used words at 0 the interrupt leaves the digital words alone until they are marked
  // used again. The analog values are not cleared.
  cells_.digitalInputs = 0;
  cells_.digitalInputsUsed = 0;
  cells_.digitalOutputs = 0;
  cells_.digitalOutputsUsed = 0;
}

void ZelmirDevice::StartBoard() {
  if (!registers_.present) return;
  // An open while the exchange runs: unit 0's interrupt leaves the FIFOs to the start.
  exchangeRunning_.store(0);
  SetStopped(false);
  ClearExchangeCells();
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    slotIndex_ = 0;
    for (int s = 0; s < kSlots; ++s) {
      slotStates_[s] = kDigital;
      pairLow_[s] = pairHigh_[s] = capturedRaw_[s] = 0;
    }
    digitalInputsReceived_ = 0;
    digitalOutputsToSend_ = 0;
  }
  for (uint32_t n = 0; n < kZelmirFrameWords; ++n) {
    if (!BoardFifoEmpty()) ReadRegister(kFifo);  // a frame left from before
  }
  if (Unit() == 0) WriteRegister(kOutgoingMailbox2, kPacing);
  // A handshake over the mailboxes: the host writes 1, expects the board to answer 1 in incoming
  // mailbox 1, then withdraws its own with 0.
  WriteRegister(kOutgoingMailbox1, 1);
  const uint64_t start = GetPerformanceTimeMs();
  bool full = false;
  // The status is read before the clock in each round, so an answer that is in at the last poll
  // still counts.
  while (!(full = (ReadRegister(kMailboxStatus) & kMailbox1Full) == kMailbox1Full) &&
         GetPerformanceTimeMs() - start <= 4) {
    WaitMicroseconds(100);
  }
  // A board that does not answer is not reported; the exchange starts regardless.
  if (!full) return;
  WaitMoreThanMs(1);
  if (ReadRegister(kIncomingMailbox1) != 1) return;
  WriteRegister(kOutgoingMailbox1, 0);
  ReadRegister(kIntCsr);
  ReadRegister(kMcsr);
}

void ZelmirDevice::StopBoard() {
  if (!registers_.present) return;
  if (exchangeRunning_.exchange(0) != 0) {
    WaitMoreThanMs(4);  // the last reply arrives
    // The guard has to end with this block, because ClearExchangeCells takes the same spin lock
    // and it cannot be taken twice.
    wdm::SpinLockGuard core(CoreRequestLock);
    ReadBoardReply();
  }
  ClearExchangeCells();
  ReadRegister(kMcsr);
  WaitMoreThanMs(4);
  if (!HostFifoEmpty()) return;
  WriteRegister(kFifo, kStopFrame);
  for (uint32_t n = 1; n < kZelmirFrameWords; ++n) WriteRegister(kFifo, 0);
}

// ---- the exchange ----

uint32_t ZelmirDevice::DataWord() const {
  const auto slot = static_cast<uint32_t>(slotIndex_);
  const uint32_t pair = slot / 2;
  switch (slotStates_[slotIndex_]) {
    case kDigital:
      // The multiplication repeats an output byte in three bytes: 0x05 gives 0x050505.
      return digitalOutputsToSend_ * 0x10101u;
    case kAnalog: {
      const uint32_t* out = cells_.analogOutputs;
      // Each half holds an output number from 0 to 3 above a 12-bit value: out[1] = 0x123 and
      // out[2] = 0x456 give 0x01231456.
      if (analogToggle_ == 0) return ((out[1] & 0xFFF) << 16) + 0x1000 + (out[2] & 0xFFF);
      return ((0x2000 + (out[3] & 0xFFF)) << 16) + 0x3000 + (out[4] & 0xFFF);
    }
    case kStatus:
      return (pair << 28) + (pair << 12);
    case kCaptureArm:
      return (pair << 28) + 0xF;
    case kCaptureDisarm:
      return pair << 28;
    default:  // the capture's select and read
      return slot << 28;
  }
}

void ZelmirDevice::SendBoardCommand() {
  if (!registers_.present) return;
  exchangeRunning_.store(1);
  uint32_t frame[kZelmirFrameWords];
  frame[0] = (kKinds[slotStates_[slotIndex_]] << 28) + kFrameBase;
  for (uint32_t i = 0; i < kSlots; ++i) {
    // The channel records count from 1 and the tag in the top four bits from 0: channel 3 with
    // command 0x1234 is sent as 0x20001234.
    frame[i + 1] = (cells_.channels[i + 1].command & 0xFFFF) + (i << 28);
  }
  frame[7] = DataWord();
  if (!HostFifoEmpty()) return;  // the board has not taken the last frame: this one is dropped
  for (uint32_t word : frame) WriteRegister(kFifo, word);
}

void ZelmirDevice::ReadBoardReply() {
  if (!registers_.present) return;
  if (BoardFifoEmpty()) return;
  ReadRegister(kFifo);  // word 0 carries nothing the host uses
  for (int i = 0; i < kSlots; ++i) {
    if (BoardFifoEmpty()) return;
    cells_.channels[i + 1].count = ChannelValue(ReadRegister(kFifo));
  }
  // Without its data word the reply says nothing of the slot: its state stays.
  if (BoardFifoEmpty()) return;
  StepSlot(ReadRegister(kFifo));
}

// Cases that return keep the slot for another frame, and those that break pass the turn on.
// Without captures a slot thus takes three frames, and a full round of six slots takes 18.
void ZelmirDevice::StepSlot(uint32_t data) {
  const int slot = slotIndex_;
  BoardChannelRecord& channel = cells_.channels[slot + 1];
  switch (slotStates_[slot]) {
    case kDigital:
      digitalInputsReceived_ = data;
      slotStates_[slot] = kAnalog;
      return;
    case kAnalog:
      if (analogToggle_ == 0) {
        cells_.analogInputs[1] = (data >> 16) & 0xFFF;
        cells_.analogInputs[2] = data & 0xFFF;
      } else {
        cells_.analogInputs[3] = (data >> 16) & 0xFFF;
        cells_.analogInputs[4] = data & 0xFFF;
      }
      // Flipped only after the reply is stored, because DataWord chose the output pair by the same
      // value. Successive analog frames alternate between the two pairs, whichever slot sends
      // them.
      analogToggle_ ^= 1;
      slotStates_[slot] = HasCaptureRequest(channel) ? kCaptureSelect : kStatus;
      return;
    case kStatus: {
      // A status word covers both slots of the pair: slot 3 gives first = 2, so channels 3 and 4
      // are updated.
      const int first = slot / 2 * 2;
      for (int j = 0; j < 2; ++j) {
        const int c = first + j;
        pairLow_[c] = data & 0xFFFF;
        pairHigh_[c] = (data >> 16) & 0xFFF;
        static constexpr int kBits[] = {16, 20, 22, 24, 26};
        uint32_t status = 0;
        // Gathers scattered bits into the low five, with the pair's second slot one bit higher:
        // data 0x00210000 gives status 1 for the first slot (bit 16) and 2 for the second (bit
        // 21).
        for (int bit = 0; bit < 5; ++bit) status |= ((data >> (kBits[bit] + j)) & 1u) << bit;
        cells_.channels[c + 1].status = status;
        if (HasCaptureRequest(cells_.channels[c + 1])) {
          // Bits 2 and 3 let the capture of the first and second slot be read. While its bit is
          // clear, a slot in the status state stays there and asks again on its next turn.
          if ((data & (1u << (2 + j))) != 0) slotStates_[c] = kCaptureRead;
        } else if (slotStates_[c] == kStatus) {
          slotStates_[c] = kDigital;
        }
      }
      break;
    }
    case kCaptureRead: {
      const uint32_t value = ChannelValue(data);
      capturedRaw_[slot] = value;
      channel.captured = value;
      channel.capturedFlag = 1;
      // The request is dropped only once the value and its flag are stored. Left standing, it
      // would send the slot to select again after its next analog frame.
      channel.flags &= ~BoardChannelRecord::kCaptureRequest;
      slotStates_[slot] = kCaptureDisarm;
      break;
    }
    case kCaptureArm:
      slotStates_[slot] = kStatus;
      break;
    case kCaptureDisarm:
      slotStates_[slot] = kDigital;
      break;
    default:  // the capture's select
      slotStates_[slot] = kCaptureArm;
      break;
  }
  NextSlot();
}

bool ZelmirDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  return static_cast<ZelmirDevice*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

void ZelmirDevice::Acknowledge(uint32_t intCsr) {
  // The mailbox is read out first. Writing back the value read at entry then clears bit 17, which
  // is set in it.
  ReadRegister(kIncomingMailbox4);
  WriteRegister(kIntCsr, intCsr);
}

bool ZelmirDevice::OnInterrupt() {
  InterruptsOff off;
  if (!registers_.present) return false;
  const uint32_t intCsr = ReadRegister(kIntCsr);
  if ((intCsr & kMailboxInterrupt) == 0) return false;
  if (Stopped()) {
    Acknowledge(intCsr);
    return true;
  }
  const uint32_t count = ZelmirInterruptCounter.load() + 1;
  ZelmirInterruptCounter.store(count > kZelmirCounterWrap ? 0 : count);
  HandOverStagedInputs(FieldBusReadSize());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Inputs);
  const bool running = ExchangeRunning();
  if (running) ForEachBoard([](ZelmirDevice& board) { board.ReadBoardReply(); });
  ForEachBoard([](ZelmirDevice& board) {
    if (board.cells_.digitalInputsUsed != 0)
      board.cells_.digitalInputs = board.digitalInputsReceived_;
  });
  TickCoreInMutex();
  // Taken after the tick, so the outputs the core has just set go out with the frames of the same
  // cycle.
  ForEachBoard([](ZelmirDevice& board) {
    if (board.cells_.digitalOutputsUsed != 0)
      board.digitalOutputsToSend_ = board.cells_.digitalOutputs;
  });
  if (running) ForEachBoard([](ZelmirDevice& board) { board.SendBoardCommand(); });
  CountPlcSignalTick(EventSlots());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Outputs);
  // While the last deferred step is still pending, the staged outputs are left alone and no second
  // step is queued.
  if (!DeferredPending()) {
    StageFieldBusOutputs(FieldBusWriteSize());
    QueueDeferredOnce();
  }
  Acknowledge(intCsr);
  return true;
}

void ZelmirDevice::FieldBusStep() {
  ExchangeStagedImages(State(), FieldBusReadSize(), FieldBusWriteSize());
}

// ---- requests ----

NTSTATUS ZelmirDevice::DeviceControl(wdm::Irp* irp) {
  const uint32_t code = CodeOf(irp);
  const Buffers b = BuffersOf(irp);
  switch (static_cast<ZelmirCode>(code)) {
    case ZelmirCode::ReadFifo:
      return HandleReadFifo(irp, b);
    case ZelmirCode::WriteFifo:
      return HandleWriteFifo(irp, b);
    case ZelmirCode::WriteRegister:
      return HandleWriteRegister(irp, b);
    case ZelmirCode::ReadMailbox:
      return HandleReadMailbox(irp, b);
    case ZelmirCode::ReadInterruptCounter: {
      const RegisterAnswer answer =
          ServeWordReply(b.data, b.inLength, b.outLength, ZelmirInterruptCounter.load());
      return Complete(irp, answer.status, answer.bytes);
    }
    default:
      break;
  }
  switch (static_cast<DriverRequestCode>(code)) {
    case DriverRequestCode::HandlingHec:
    case DriverRequestCode::ReadDriverSignature:
      return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
    default:
      return BoardFrameDevice::DeviceControl(irp);
  }
}

NTSTATUS ZelmirDevice::HandleReadFifo(wdm::Irp* irp, const Buffers& b) {
  constexpr uint32_t kBytes = kZelmirFrameWords * 4;
  if (b.data == nullptr || b.inLength < kBytes || b.outLength < kBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  // These words come from the FIFO the cycle also reads, so they are lost to it. When it runs dry
  // early, the rest of the buffer stays as it was and the full 32 bytes are still reported.
  for (uint32_t n = 0; registers_.present && n < kZelmirFrameWords && !BoardFifoEmpty(); ++n) {
    StoreRequestWord(b.data, static_cast<int>(n), ReadRegister(kFifo));
  }
  return Complete(irp, wdm::STATUS_SUCCESS, kBytes);
}

NTSTATUS ZelmirDevice::HandleWriteFifo(wdm::Irp* irp, const Buffers& b) {
  constexpr uint32_t kBytes = kZelmirFrameWords * 4;
  if (b.data == nullptr || b.inLength < kBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  if (registers_.present && HostFifoEmpty()) {
    for (uint32_t n = 0; n < kZelmirFrameWords; ++n) {
      WriteRegister(kFifo, RequestWord(b.data, static_cast<int>(n)));
    }
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS ZelmirDevice::HandleWriteRegister(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 8) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const uint32_t index = RequestWord(b.data, 0);
  if (index >= kRegisterBytes / 4) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  if (registers_.present) WriteRegister(index * 4, RequestWord(b.data, 1));
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS ZelmirDevice::HandleReadMailbox(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 8 || b.outLength < 8) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  const uint32_t index = RequestWord(b.data, 0);
  if (index > 3) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  // The answer goes into word 1 and leaves the index in word 0. An unmapped board answers 0.
  StoreRequestWord(b.data, 1, registers_.present ? ReadRegister(kIncomingMailbox1 + index * 4) : 0);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}
