/*
 * Runs the Tarvik boards' control cycle and answers their device requests. Unit 0 alone connects
 * the interrupt; its timer drives all boards in DriverState's table, reading their inputs, ticking
 * the core and then writing their outputs. Each board's cells_ carry the data between these steps
 * and the core. Opening resets the cells and enables the cycle, while closing, stopping or
 * removing disables it and zeroes the drive commands, which has to happen while the registers are
 * still mapped. Requests set the period, the output hold and error counting, or reach registers
 * directly.
 */
#include "driver/boards/tarvik_device.h"

#include <algorithm>
#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"

namespace {

// Operation registers.
constexpr uint32_t kIntCsr = 0x38;
constexpr uint32_t kPassThru = 0x60;
constexpr uint32_t kAsserted = 1u << 23;
constexpr uint32_t kTimerSource = 1u << 22;
constexpr uint32_t kEnabled = 1u << 13;
constexpr uint32_t kIntCsrArm = 0x00002C0C;
constexpr uint32_t kPassThruSetup = 0x83838383;

// Board registers.
constexpr uint32_t kChannelStride = 16;
constexpr uint32_t kCapture = 0x04;
constexpr uint32_t kSetupA = 0x08;
constexpr uint32_t kSetupB = 0x0C;
constexpr uint32_t kCommand = 0x40;
constexpr uint32_t kInputWords = 0x50;
// One set of offsets for both directions: a read gives the inputs, a write sets the outputs.
constexpr uint32_t kIoWords = 0x60;
constexpr uint32_t kErrorAcknowledge = 0x6C;
constexpr uint32_t kEnableMask = 0x70;
// Written, this register takes the timer period; read, it gives the status bits below.
constexpr uint32_t kTimer = 0x7C;
constexpr uint32_t kIoError = 1u << 0;
constexpr uint32_t kNotReady = (1u << 20) | (1u << 21);
constexpr uint32_t kIoWordsInvalid = 1u << 22;

constexpr uint32_t kTimerCountsMax = 0xFFFF;

}  // namespace

TarvikDevice::TarvikDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : BoardFrameDevice(physicalDevice, unit, state, "TarvikDevice", "TarvikDevice", nullptr) {
  SetOwnsRequestCycle(false);
  SetPlcDivider(kTarvikPlcDivider);
  // A board enters the table only if its base was built, its unit fits and the slot is free;
  // otherwise it exists but takes no part in the cycle.
  if (!wdm::NT_SUCCESS(ConstructionStatus()) || unit >= std::size(state->TarvikDevices)) return;
  if (state->TarvikDevices[unit] != nullptr) return;
  state->TarvikDevices[unit] = this;
  state->TarvikBoards[unit] = &cells_;
}

TarvikDevice::~TarvikDevice() {
  ReleaseBoardResources();
  DriverState& s = State();
  // Clears the slot only if it is this board's own, since a second device with the same unit never
  // got in.
  if (Unit() < std::size(s.TarvikDevices) && s.TarvikDevices[Unit()] == this) {
    s.TarvikDevices[Unit()] = nullptr;
    s.TarvikBoards[Unit()] = nullptr;
  }
}

template <class Step>
void TarvikDevice::ForEachBoard(Step step) {
  // Stops at the first empty slot, so boards take part only while the units before them are
  // filled: with units 0 and 2 present, only unit 0 is visited.
  for (TarvikDevice* board : State().TarvikDevices) {
    if (board == nullptr) return;
    step(*board);
  }
}

NTSTATUS TarvikDevice::OnStartDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStartDevice(irp);
  ClearAuxiliaryCards();
  SetFieldBusSizes(0, 0);
  const wdm::ResourceList* resources = StartResources(irp);
  MapResourceRange(resources, wdm::ResourceType::Memory, 2, &memory_);
  MapResourceRange(resources, wdm::ResourceType::Port, 0, &operation_);
  MapResourceRange(resources, wdm::ResourceType::Port, 1, &board_);
  outputHold_.store(0);
  ForEachBoard([](TarvikDevice& board) { board.ClearErrorCounters(); });
  if (RangeHolds(operation_, kPassThru, 4)) WriteRange(operation_, kPassThru, 4, kPassThruSetup);
  // Other boards are done here; they are served from unit 0's interrupt.
  if (Unit() != 0 || !HasRegisters()) return wdm::STATUS_SUCCESS;

  // A board whose interrupt cannot be connected still starts; it never ticks.
  ConnectBoardInterrupt(resources, &InterruptEntry);
  periodValue_ = kTarvikStartPeriod;
  for (int n = 0; n < 4; ++n) WritePeriodRegister();
  ReadRange(operation_, kIntCsr, 4);
  // Arming comes last, when the handler is connected and the timer has its period.
  WriteRange(operation_, kIntCsr, 4, kIntCsrArm);
  return wdm::STATUS_SUCCESS;
}

void TarvikDevice::StopBoardSteps() {
  outputHold_.store(0);
  ForEachBoard([](TarvikDevice& board) { board.ClearErrorCounters(); });
  DisableCycle();
  // Must follow DisableCycle, which still writes zero commands through the mapped registers.
  ReleaseBoardResources();
}

NTSTATUS TarvikDevice::OnStopDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStopDevice(irp);
  StopBoardSteps();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS TarvikDevice::OnRemoveDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnRemoveDevice(irp);
  StopBoardSteps();
  return wdm::STATUS_SUCCESS;
}

void TarvikDevice::ReleaseBoardResources() {
  // The interrupt goes first, so that no handler runs on a range being unmapped. The destructor
  // calls this too, possibly after a stop has already released everything.
  DisconnectBoardInterrupt();
  UnmapResourceRange(operation_);
  UnmapResourceRange(board_);
  UnmapResourceRange(memory_);
}

void TarvikDevice::OnOpen() {
  ClearAuxiliaryCards();
  // Opening any one board starts a fresh session on every board in the table, clearing their cells
  // as well.
  ForEachBoard([](TarvikDevice& board) { board.EnableCycle(); });
  outputHold_.store(0);
  ForEachBoard([](TarvikDevice& board) { board.ClearErrorCounters(); });
  if (Unit() == 0) {
    for (int n = 0; n < 4; ++n) WritePeriodRegister();
  }
}

void TarvikDevice::OnClose() {
  // The board's own call covers the case where the table walk does not reach it.
  DisableCycle();
  ForEachBoard([](TarvikDevice& board) { board.DisableCycle(); });
}

void TarvikDevice::EnableCycle() {
  wdm::SpinLockGuard core(CoreRequestLock);  // no cycle works on the cells meanwhile
  StopDrives();                              // what the last session bound is unbound now
  cells_ = TarvikBoardCells{};
  // Fresh capture states make the next ServiceChannels set up each channel's registers again
  // before it reads them.
  for (CaptureState& c : capture_) c = CaptureState{};
  // Set last, once the cells and capture states are clean.
  cycleEnabled_.store(1);
}

// Without its cycle a channel's command would stay on the board, its drive running on it.
void TarvikDevice::DisableCycle() {
  wdm::SpinLockGuard core(CoreRequestLock);
  // The flag drops before the commands are zeroed, so a later WriteChannels returns without
  // putting a command back.
  cycleEnabled_.store(0);
  StopDrives();
}

void TarvikDevice::StopDrives() {
  // A board that never got its registers, or has given them back, has nothing to stop.
  if (!HasRegisters()) return;
  for (uint32_t k = 0; k < TarvikBoardCells::kChannels; ++k) WriteBoard(kCommand + 4 * k, 0);
  WriteBoard(kEnableMask, 0);
}

// Also drops the output hold, so start, stop and open all leave the outputs released. Whether
// errors are counted is a separate setting and stays as it was.
void TarvikDevice::ClearErrorCounters() {
  outputHold_.store(0);
  serverErrors_.store(0);
  eventErrors_.store(0);
}

void TarvikDevice::WritePeriodRegister() {
  // Skipped when the range is unmapped or too short, so callers need not check first.
  if (RangeHolds(board_, kTimer, 2)) WriteRange(board_, kTimer, 2, periodValue_ & 0xFFFF);
}

uint32_t TarvikDevice::ReadBoard(uint32_t offset) const { return ReadRange(board_, offset, 4); }

void TarvikDevice::WriteBoard(uint32_t offset, uint32_t value) const {
  WriteRange(board_, offset, 4, value);
}

// ---- the cycle ----

bool TarvikDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  // The context is read back as the BoardFrameDevice pointer and only then cast down: a cast from
  // void* adjusts no address, so going straight to TarvikDevice would rely on both starting at the
  // same place.
  return static_cast<TarvikDevice*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

bool TarvikDevice::OnInterrupt() {
  InterruptsOff off;
  if (!HasRegisters()) return false;
  const uint32_t csr = ReadRange(operation_, kIntCsr, 4);
  // Not asserted by this board: returning false lets another device on a shared line claim the
  // interrupt.
  if ((csr & kAsserted) == 0) return false;
  // For example, 0x00802000 is asserted and enabled without the timer bit, so it only re-arms;
  // 0x00C02000 carries the timer bit and goes on to the cycle.
  if ((csr & kTimerSource) == 0 && (csr & kEnabled) != 0) {
    // Not the cycle timer: re-arm it and the interrupt, no cycle.
    WritePeriodRegister();
    WriteRange(operation_, kIntCsr, 4, kIntCsrArm);
    return true;
  }
  const uint32_t status = ReadBoard(kTimer);
  // The interrupt is claimed, but neither the cycle nor the deferred work runs. The status is unit
  // 0's and decides for all boards.
  if ((status & kNotReady) != 0 || Stopped()) return true;
  if (CycleEnabled()) {
    // All boards finish their inputs before the tick and write outputs only after it, so the core
    // works on one set of inputs and its commands go out in the same cycle. ServiceChannels must
    // precede ReadIoWords, which depends on the error count it sets.
    ForEachBoard([](TarvikDevice& board) { board.ServiceChannels(); });
    if ((status & kIoWordsInvalid) == 0) {
      ForEachBoard([](TarvikDevice& board) { board.ReadIoWords(); });
    }
    ForEachBoard([](TarvikDevice& board) { board.ReadInputWords(); });
    TickCoreInMutex();
    ForEachBoard([](TarvikDevice& board) { board.WriteChannels(); });
    ForEachBoard([](TarvikDevice& board) {
      if (board.cells_.ioOutputsEnabled != 0) board.WriteIoWords();
    });
  }
  // Queued even with the cycle disabled, so the deferred work does not depend on an open session.
  QueueDeferredOnce();
  return true;
}

void TarvikDevice::ServiceChannels() {
  if (!HasRegisters() || !CycleEnabled() || cells_.channelsInUse == 0) return;
  errorsThisCycle_ = 0;
  if ((ReadBoard(kTimer) & kIoError) != 0) {
    // At most one error per board and cycle, added to both totals. With counting off
    // errorsThisCycle_ stays 0, so ReadIoWords is not held back; the acknowledge is written either
    // way.
    if (errorCounting_.load() != 0) {
      ++errorsThisCycle_;
      serverErrors_.fetch_add(1);
      eventErrors_.fetch_add(1);
    }
    WriteBoard(kErrorAcknowledge, 0);
  }
  for (int k = 0; k < TarvikBoardCells::kChannels; ++k) {
    const uint32_t base = kChannelStride * static_cast<uint32_t>(k);
    CaptureState& capture = capture_[k];
    // The first cycle after an open only zeroes the channel's registers; counts are read from the
    // next one on.
    if (!capture.initialised) {
      capture.initialised = true;
      WriteBoard(base + kSetupB, 0);
      WriteBoard(base + kSetupA, 0);
      WriteBoard(base + kCapture, 0);
      continue;
    }
    // Board channels count from 0, records from 1: k = 1 uses registers from 0x10, command 0x44
    // and channels[2].
    BoardChannelRecord& channel = cells_.channels[k + 1];
    WriteBoard(base, 0);  // latches the count
    const uint32_t latched = ReadBoard(base);
    channel.count = latched & 0xFFFF;
    // The enable bit is kept because WriteChannels builds the enable mask from it. A latched
    // 0x00312345 gives count 0x2345 and status bits 0x003.
    channel.status = (channel.status & BoardChannelRecord::kChannelEnable) | (latched >> 20);
    if ((channel.flags & BoardChannelRecord::kCaptureRequest) == 0) {
      // Dropping the request disarms, so the next request starts by discarding the old register
      // value again.
      capture.armed = false;
      continue;
    }
    const uint32_t captured = ReadBoard(base + kCapture) & 0xFFFF;
    if (!capture.armed) {
      // What the register holds from before the request does not count.
      capture.armed = true;
      capture.reference = 0;
      WriteBoard(base + kCapture, 0);
    } else if (captured != capture.reference) {
      channel.captured = captured;
      channel.capturedFlag = 1;
      channel.flags &= ~BoardChannelRecord::kCaptureRequest;
      capture.armed = false;
    }
  }
}

void TarvikDevice::ReadIoWords() {
  // After a counted error the words keep their values from the last good cycle.
  if (!HasRegisters() || !CycleEnabled() || errorsThisCycle_ != 0) return;
  for (int n = 0; n < TarvikBoardCells::kIoWords; ++n) {
    cells_.ioInputs[n] = static_cast<uint16_t>(ReadBoard(kIoWords + 4 * n));
  }
}

void TarvikDevice::ReadInputWords() {
  if (!HasRegisters() || !CycleEnabled()) return;
  for (int n = 0; n < 4; ++n) cells_.inputWords[n] = ReadBoard(kInputWords + 4 * n) & 0xFFFF;
}

void TarvikDevice::WriteChannels() {
  if (!HasRegisters() || !CycleEnabled() || cells_.channelsInUse == 0) return;
  uint32_t mask = 0;
  for (int k = 0; k < TarvikBoardCells::kChannels; ++k) {
    const BoardChannelRecord& channel = cells_.channels[k + 1];
    WriteBoard(kCommand + 4 * static_cast<uint32_t>(k), channel.command);
    if ((channel.status & BoardChannelRecord::kChannelEnable) != 0) mask |= 1u << k;
  }
  // Written after the commands, so a channel being enabled already has this cycle's command.
  // Channels 0 and 2 enabled give mask 5.
  WriteBoard(kEnableMask, mask);
}

void TarvikDevice::WriteIoWords() {
  // While held, the board keeps the output words last written; the channel commands are not
  // affected.
  if (!HasRegisters() || !CycleEnabled() || outputHold_.load() != 0) return;
  for (int n = 0; n < TarvikBoardCells::kIoWords; ++n) {
    WriteBoard(kIoWords + 4 * n, cells_.ioOutputs[n]);
  }
}

// The deferred routine: staged field-bus exchange, the four auxiliary cards split.
void TarvikDevice::DeferredBoardWork() {
  HandOverStagedInputs(FieldBusReadSize());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Inputs);
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Outputs);
  StageFieldBusOutputs(FieldBusWriteSize());
}

void TarvikDevice::SignalBoardEvents() {
  if (!CycleEnabled()) return;
  bool errors = false;
  // The count is taken on the left of the ||, so every board's count is consumed. With errors
  // first, the evaluation would stop at the first board with errors and the others would signal
  // again later.
  ForEachBoard([&errors](TarvikDevice& board) { errors = board.TakeErrorCount() != 0 || errors; });
  if (errors) SignalUserEvent(EventSlots(), 3);
}

void TarvikDevice::FieldBusStep() {
  ExchangeStagedImages(State(), FieldBusReadSize(), FieldBusWriteSize());
}

// ---- requests ----

NTSTATUS TarvikDevice::DeviceControl(wdm::Irp* irp) {
  const uint32_t code = CodeOf(irp);
  const Buffers b = BuffersOf(irp);
  switch (static_cast<TarvikCode>(code)) {
    case TarvikCode::ReadErrorCounts:
      return HandleErrorCounts(irp, b);
    case TarvikCode::ReadCounterWord: {
      const RegisterAnswer answer = ServeWordReply(b.data, b.inLength, b.outLength, 0);
      return Complete(irp, answer.status, answer.bytes);
    }
    case TarvikCode::SetSamplePeriod:
      return HandleSamplePeriod(irp, b);
    case TarvikCode::ReadSamplePeriod: {
      const RegisterAnswer answer = ServeWordReply(b.data, b.inLength, b.outLength, periodValue_);
      return Complete(irp, answer.status, answer.bytes);
    }
    case TarvikCode::ReadResources:
      return HandleResources(irp, b);
    case TarvikCode::SetOutputHold:
      return HandleBoardWord(irp, b, true);
    case TarvikCode::SetErrorCounting:
      return HandleBoardWord(irp, b, false);
    case TarvikCode::MapSharedArea:
      return ServeMapSharedArea(irp);
    default:
      break;
  }
  RegisterCode reg{};
  // Codes that are neither the board's own nor register accesses go to the base class.
  if (!DecodeRegisterCode(code, &reg)) return BoardFrameDevice::DeviceControl(irp);
  const MappedRange& range = reg.window == RegisterWindow::A   ? operation_
                             : reg.window == RegisterWindow::B ? board_
                                                               : memory_;
  const RegisterAnswer answer = ServeRegisterRequest(reg, range, b.data, b.inLength, b.outLength);
  return Complete(irp, answer.status, answer.bytes);
}

NTSTATUS TarvikDevice::HandleErrorCounts(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < kTarvikErrorCountsBytes ||
      b.outLength < kTarvikErrorCountsBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  int k = 0;
  // One byte per board in table order from offset 8; bytes for absent boards are not written.
  // Taking the count starts it again for the next request.
  ForEachBoard([&](TarvikDevice& board) { b.data[8 + k++] = board.TakeServerErrorCount(); });
  return Complete(irp, wdm::STATUS_SUCCESS, kTarvikErrorCountsBytes);
}

NTSTATUS TarvikDevice::HandleSamplePeriod(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 8) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const auto period = static_cast<int32_t>(RequestWord(b.data, 1));
  // 64-bit arithmetic keeps a large period from overflowing before the range check. 1000 gives
  // 1031 counts, which is also what ReadSamplePeriod returns; 63550 gives 65535 and is the largest
  // accepted, as 63551 gives 65536.
  const int64_t counts = int64_t{period} * 33 / 32;
  // The timer takes 16 bits: a period it cannot count would run the cycle at another rate.
  if (period <= 0 || counts > kTimerCountsMax) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  periodValue_ = static_cast<uint32_t>(counts);
  WritePeriodRegister();
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS TarvikDevice::HandleResources(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.outLength < sizeof(TarvikResources)) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  TarvikResources reply{};
  // An address of 0 in the reply means the range is not present.
  reply.operation = operation_.present ? static_cast<uint32_t>(operation_.start) : 0;
  reply.board = board_.present ? static_cast<uint32_t>(board_.start) : 0;
  reply.memory = memory_.present ? static_cast<uint32_t>(memory_.start) : 0;
  // The line's level; a connected line of level 0 still reads as connected.
  if (BoardInterruptConnected()) reply.interrupt = std::max(BoardInterruptLevel(), 1u);
  std::memcpy(b.data, &reply, sizeof reply);
  return Complete(irp, wdm::STATUS_SUCCESS, sizeof reply);
}

NTSTATUS TarvikDevice::HandleBoardWord(wdm::Irp* irp, const Buffers& b, bool hold) {
  // The 16-bit value lies at offset 4, hence the 6 bytes.
  if (b.data == nullptr || b.inLength < 6) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  uint16_t value = 0;
  std::memcpy(&value, b.data + 4, sizeof value);
  // Applies to all boards in the table, whichever one received the request; any nonzero value
  // turns the setting on.
  ForEachBoard(
      [&](TarvikDevice& board) { (hold ? board.outputHold_ : board.errorCounting_).store(value); });
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}
