/*
 * Runs the drives' cycle from the board's interrupt: service channel, telegrams in and status
 * bits, then the core's tick, then control words and commands out, each step over all boards in
 * the table before the next begins. The service channel is a state machine per drive record:
 * CheckServiceAnswer takes in an answer, AdvanceServiceRequest moves the record on,
 * IssueServiceRequest fills the drive's block, and RunServiceChannel announces the filled blocks
 * with one command word. Request handlers share cells and records with the interrupt and hold
 * CoreRequestLock while they touch them. Start maps the memory before it connects the interrupt;
 * Create resets the board and builds the service lists before it clears the stop flag.
 */
#include "driver/boards/sercos_device.h"

#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/core_services.h"
#include "driver/cycle_devices.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "driver/service_queue.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/pool.h"

namespace {

constexpr uint32_t kBufferTag = 0x53524353;  // "SCRS"
constexpr uint16_t kEnabledControl = 0xE001;
constexpr int kCommandWords = 15;
constexpr int kServiceWords = 5;
constexpr uint8_t kCommandRunning = 7;

// The window words every deferred run copies into the board buffer, at the same offsets.
struct MirrorSpan {
  // Offset and length are in bytes; the length has to be even because the copy goes by words, and
  // the span has to end inside the board buffer. {200, 34} covers bytes 200 to 233, which is 17
  // words.
  uint32_t from;
  uint32_t bytes;
};
constexpr MirrorSpan kMirrored[] = {{0x80, 2}, {200, 34}, {0x156, 2}, {414, 34}};

}  // namespace

SercosDevice::SercosDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : SercosBoardDevice(physicalDevice, unit, state, "SercosDevice", kDrives, 0) {
  EnterTables(state->SercosDevices, state->SercosBoards, this);
}

SercosDevice::~SercosDevice() {
  ReleaseBoardResources();
  LeaveTables(State().SercosDevices, State().SercosBoards, this);
}

// The walk ends at the first empty slot, so a board is reached only while the slots of all lower
// units are filled.
template <class Step>
void SercosDevice::ForEachBoard(Step step) {
  ForEachIn(State().SercosDevices, step);
}

uint32_t SercosDevice::Bridge32(uint32_t offset) const {
  return wdm::READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(bridge_.memory + offset));
}

void SercosDevice::SetBridge32(uint32_t offset, uint32_t value) const {
  wdm::WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(bridge_.memory + offset), value);
}

// Reaches the low half of a bridge register, so ResetBoard can change bits there without writing
// the high half.
uint16_t SercosDevice::Bridge16(uint32_t offset) const {
  return wdm::READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(bridge_.memory + offset));
}

void SercosDevice::SetBridge16(uint32_t offset, uint16_t value) const {
  wdm::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(bridge_.memory + offset), value);
}

// Blocks of one kind lie kStride bytes apart: address 3 gives offset + 3 * kStride. The modulo
// keeps the result within the kDrives blocks, although the record array is longer.
uint32_t SercosDevice::Block(const SercosDriveRecord& record, uint32_t offset) const {
  return offset + SercosWindow::kStride * (record.address % kDrives);
}

// ---- start, open, close, stop ----

NTSTATUS SercosDevice::OnStartDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStartDevice(irp);
  ClearDriveArrays();
  ClearAuxiliaryCards();
  SetFieldBusSizes(0, 0);
  const wdm::ResourceList* resources = StartResources(irp);
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Memory, 0, &bridge_);
  if (wdm::NT_SUCCESS(status)) {
    status = MapResourceRange(resources, wdm::ResourceType::Memory, 2, &memory_);
  }
  // Later accesses use fixed offsets without checking them again, so ranges that are too short
  // have to stop the start here.
  if (wdm::NT_SUCCESS(status) && (!RangeHolds(bridge_, 0, SercosBridge::kControl + 4) ||
                                  !RangeHolds(memory_, 0, kSercosWindowBytes))) {
    status = wdm::STATUS_INSUFFICIENT_RESOURCES;  // too small for the registers the class uses
  }
  if (wdm::NT_SUCCESS(status)) {
    // Claimed with the others; the class moves nothing through them.
    MapResourceRange(resources, wdm::ResourceType::Port, 0, &ports_);
    // The results of this mapping and the port mapping above are not looked at: the start goes on
    // without either range.
    MapResourceRange(resources, wdm::ResourceType::Memory, 1, &local_);
    boardBuffer_ = static_cast<uint8_t*>(
        wdm::ExAllocatePoolWithTag(wdm::PoolType::NonPaged, kSercosBoardBufferBytes, kBufferTag));
    if (boardBuffer_ != nullptr) {
      std::memset(boardBuffer_, 0, kSercosBoardBufferBytes);
      bufferMdl_ = wdm::IoAllocateMdl(boardBuffer_, kSercosBoardBufferBytes);
    }
    // Covers both failures: when the pool allocation fails no MDL is made, so bufferMdl_ is still
    // null.
    if (bufferMdl_ == nullptr) status = wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  // Connected only after the ranges are mapped, because the routine may run as soon as it is
  // connected and reads the bridge and the window.
  if (wdm::NT_SUCCESS(status)) status = ConnectBoardInterrupt(resources, &InterruptEntry);
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  // The board may raise interrupts only now that a routine is there to answer them; the other
  // control bits are written back as read.
  SetBridge32(SercosBridge::kInterruptControl,
              Bridge32(SercosBridge::kInterruptControl) | SercosBridge::kEnable);
  return status;
}

NTSTATUS SercosDevice::OnStopDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStopDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS SercosDevice::OnRemoveDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnRemoveDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

// The interrupt goes first, so this board's routine no longer runs when its memory is unmapped.
// The view goes before memory_, whose pages it shows. A failed start, a failed open, stop, remove
// and the destructor all come here, so some of the resources may never have been obtained or may
// already be gone.
void SercosDevice::ReleaseBoardResources() {
  DisconnectBoardInterrupt();
  ReleaseView();
  ReleaseBoardBuffer();
  UnmapResourceRange(memory_);
  UnmapResourceRange(local_);
  UnmapResourceRange(ports_);
  UnmapResourceRange(bridge_);
}

void SercosDevice::ReleaseBoardBuffer() {
  if (bufferMdl_ != nullptr) {
    // The user mapping depends on the MDL and the MDL describes the buffer, so they are undone in
    // that order, with the pool memory last.
    if (bufferUser_ != 0) wdm::MmUnmapLockedPages(bufferUser_, bufferMdl_);
    wdm::IoFreeMdl(bufferMdl_);
  }
  bufferMdl_ = nullptr;
  bufferUser_ = 0;
  wdm::ExFreePoolWithTag(boardBuffer_, kBufferTag);
  boardBuffer_ = nullptr;
}

void SercosDevice::ClearDriveArrays() {
  wdm::SpinLockGuard core(CoreRequestLock);  // no cycle works on the cells meanwhile
  ClearCellsAndSequences();
  std::memset(telegramWord_, 0, sizeof telegramWord_);
  std::memset(telegramValue3_, 0, sizeof telegramValue3_);
}

// The board's reset through the bridge, about 0.7 s on the kernel clock.
void SercosDevice::ResetBoard() {
  using B = SercosBridge;
  // The mask clears bit 6 and the high byte of the word, which quiets the bridge's interrupts
  // while the board is reset.
  SetBridge16(B::kInterruptControl, Bridge16(B::kInterruptControl) & 0x00BF);
  WaitMoreThanMs(200);
  // Bit 8 goes on and bit 11 off for the wait, and the later write swaps them: 0x0824 becomes
  // 0x0104 here and 0x0804 afterwards.
  SetBridge16(B::kControl, static_cast<uint16_t>((Bridge16(B::kControl) & 0xF7DF) | 0x0104));
  WaitMoreThanMs(500);
  SetBridge16(B::kControl, static_cast<uint16_t>((Bridge16(B::kControl) & 0xFEDF) | 0x0804));
  // Just the low half is read back, so the high half is written as zero apart from what kEnable
  // sets.
  SetBridge32(B::kInterruptControl, Bridge16(B::kInterruptControl) | B::kEnable);
}

NTSTATUS SercosDevice::Create(wdm::Irp* irp) {
  FlushServiceQueue();
  // The view belongs to the opening process. Without it the open fails and the board's resources
  // are given up as well, the interrupt included.
  if (!MapView(kSercosWindowBytes)) {
    ReleaseBoardResources();
    return CompleteWithStatusTrace(irp, "Create", wdm::STATUS_INSUFFICIENT_RESOURCES);
  }
  // Takes its waits before CoreRequestLock is held, so the cycle is not locked out for that long.
  ResetBoard();
  ClearDriveArrays();
  ClearAuxiliaryCards();
  StagedInputFresh.store(0);
  ResetUserEvents(EventSlots());
  CopyFieldBusSizesFromCard();
  statusForDriver_.store(0);
  // The server should not read bits that were reported before the reset as answers to its new
  // requests.
  statusForServer_.store(0);
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    // Opening one board rebuilds the records of every board in the table, since one interrupt
    // serves them all.
    ForEachBoard([](SercosDevice& board) {
      board.ClearDriveRecords();
      board.SetDefaultLists();
    });
  }
  // Cleared last: while the flag is set, OnInterrupt runs no drive steps and just queues the
  // deferred work and acknowledges.
  SetStopped(false);
  return CompleteWithStatusTrace(irp, "Create", wdm::STATUS_SUCCESS);
}

NTSTATUS SercosDevice::Close(wdm::Irp* irp) {
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    ForEachBoard([](SercosDevice& board) { board.EraseDriveRecords(); });
  }
  ReleaseView();
  // The MDL is kept along with the buffer, so HandleMapBoardBuffer can map it again for the next
  // process.
  if (bufferMdl_ != nullptr && bufferUser_ != 0) {
    wdm::MmUnmapLockedPages(bufferUser_, bufferMdl_);  // the buffer itself stays
    bufferUser_ = 0;
  }
  return BoardFrameDevice::Close(irp);  // the cycle goes on: the stop flag stays clear
}

// ---- per-board steps ----

void SercosDevice::RestartServiceScan() {
  // CheckServiceAnswer lets a record in this state pass without waiting for an answer, so the next
  // cycle moves it on at once. Masks not yet announced are dropped below; the bits kept for the
  // server are left alone.
  for (SercosDriveRecord& r : records_) r.state = SercosDriveRecord::kRestart;
  statusForDriver_.store(0);
  lastCommandWord_ = 0;
  pendingCommands_.store(0);
  pendingServices_.store(0);
}

void SercosDevice::RunServiceChannel() {
  // Bits the board reports while the channel runs stay for the next cycle.
  uint16_t serviceStatus = statusForDriver_.exchange(0);
  for (int i = 0, n = DriveCount(); i < n; ++i) {
    // False means the answer is still outstanding: the drive's block must not be overwritten, so
    // the record sits out this cycle.
    if (!CheckServiceAnswer(records_[i], serviceStatus)) continue;
    AdvanceServiceRequest(records_[i]);
    IssueServiceRequest(records_[i]);
  }
  // One command word per cycle, command blocks first.
  if (const uint16_t mask = pendingCommands_.exchange(0); mask != 0) {
    // The low bits name the drives and the added bit names the kind of block: drives 0 and 3 give
    // 0x0009 | kCommandBlocks.
    lastCommandWord_ = mask | SercosWindow::kCommandBlocks;
  } else if (const uint16_t services = pendingServices_.exchange(0); services != 0) {
    // Reached only when no command is waiting. Otherwise pendingServices_ is not emptied, and its
    // blocks are announced in a later cycle.
    lastCommandWord_ = services | SercosWindow::kServiceBlocks;
  } else {
    return;
  }
  Write16(SercosWindow::kServiceCommand, lastCommandWord_);
}

void SercosDevice::ReadDriveTelegrams() {
  for (int i = 0, n = DriveCount(); i < n; ++i) {
    // Byte offsets in the block: status word 0, value 1 at 2, value 2 at 6, telegram word at 10,
    // value 3 at 12.
    const uint32_t block = Block(records_[i], SercosWindow::kStatusWord);
    SercosAxisExchange& x = cells_.exchange[i];
    x.value1 = static_cast<int32_t>(Read32(block + 2));
    x.value2 = static_cast<int32_t>(Read32(block + 6));
    telegramStatus_[i] = Read16(block);
    telegramWord_[i] = Read16(block + 10);
    telegramValue3_[i] = Read32(block + 12);
    // Both sequences work on the values just read and finish before the core's tick, so the core
    // sees their results in the same cycle.
    RunMarkerSequence(records_[i], x, sequences_[i]);
    RunProbeSequence(records_[i], x, sequences_[i]);
  }
}

void SercosDevice::WriteDriveTelegrams() {
  for (int i = 0, n = DriveCount(); i < n; ++i) {
    const SercosAxisExchange& x = cells_.exchange[i];
    const uint32_t block = Block(records_[i], SercosWindow::kControlWord);
    // The word is replaced whole: either the full enable pattern or zero. The command value below
    // goes out in both cases.
    Write16(block, (x.status & SercosAxisExchange::kDriveEnable) != 0 ? kEnabledControl : 0);
    Write32(block + 2, static_cast<uint32_t>(x.command));
  }
}

// Fills the block for the record's state and marks the drive in a pending mask; the board is told
// later by RunServiceChannel, once the whole block is in place. A list with no current entry sends
// nothing and leaves the masks alone.
void SercosDevice::IssueServiceRequest(SercosDriveRecord& r) {
  uint16_t words[kCommandWords] = {};
  switch (r.state) {
    case SercosDriveRecord::kRead:
    case SercosDriveRecord::kWrite: {
      SercosServiceList& list = r.state == SercosDriveRecord::kRead ? r.read : r.write;
      const int j = list.Current();
      if (j < 0) return;
      words[0] = list.length[j];
      words[1] = list.control[j];
      words[2] = list.idn[j];
      // The value goes low word first: 0x00012345 gives 0x2345 here and 0x0001 in the next word.
      words[3] = static_cast<uint16_t>(list.value[j]);
      words[4] = static_cast<uint16_t>(list.value[j] >> 16);
      // Zero marks the entry as unanswered until CheckServiceAnswer sets it again.
      list.flag[j] = 0;
      const uint32_t block = Block(r, SercosWindow::kServiceBlock);
      for (int w = 0; w < kServiceWords; ++w) Write16(block + 2u * w, words[w]);
      pendingServices_.fetch_or(r.mask);
      // From here on CheckServiceAnswer holds the record until the board has reported this drive.
      list.pending = 1;
      return;
    }
    case SercosDriveRecord::kCommand: {
      const int j = r.command.Current();
      if (j < 0) return;
      words[0] = r.command.idn[j];
      // Only the low 16 bits of the value are sent. Word 2 stays zero; the answer's code is later
      // read from the same place, byte offset 4.
      words[1] = static_cast<uint16_t>(r.command.value[j]);
      words[3] = static_cast<uint16_t>(r.command.second[j]);
      words[4] = static_cast<uint16_t>(r.command.second[j] >> 16);
      r.command.flag[j] = 0;
      const uint32_t block = Block(r, SercosWindow::kCommandBlock);
      // All 15 words are written, so nothing of an earlier, longer command is left in the block.
      for (int w = 0; w < kCommandWords; ++w) Write16(block + 2u * w, words[w]);
      pendingCommands_.fetch_or(r.mask);
      r.command.pending = 1;
      return;
    }
    default:
      return;
  }
}

// True lets the caller move the record on and issue its next request; false leaves it waiting.
// serviceStatus is the cycle's shared copy, and each answer that is taken removes its drive's bit
// from it.
bool SercosDevice::CheckServiceAnswer(SercosDriveRecord& r, uint16_t& serviceStatus) {
  switch (r.state) {
    case SercosDriveRecord::kRestart:
      return true;
    case SercosDriveRecord::kRead:
    case SercosDriveRecord::kWrite: {
      const bool read = r.state == SercosDriveRecord::kRead;
      SercosServiceList& list = read ? r.read : r.write;
      if (list.pending != 1) return true;
      const uint16_t answered = SercosWindow::kServiceBlocks | r.mask;
      // Both the kind bit and the drive's bit are needed. For drive 2 the mask is 0x0004; that bit
      // together with kCommandBlocks alone does not answer a read or write.
      if ((serviceStatus & answered) != answered) return false;
      list.pending = 0;
      // The kind bit stays set, because other drives in the same status word still need it.
      serviceStatus = static_cast<uint16_t>(serviceStatus & ~r.mask);
      const int j = list.Current();
      if (j < 0) return true;
      const uint32_t block = Block(r, SercosWindow::kServiceBlock);
      const uint16_t status = Read16(block + 2);
      if ((status & SercosWindow::kAnswerFailed) == 0 &&
          (status & SercosWindow::kAnswerDone) != 0) {
        // Offset 6 is word 3 of the block, where IssueServiceRequest also puts the value. A write
        // keeps the value it sent.
        if (read) list.value[j] = Read32(block + 6);
        list.request[j] = 0;
        list.flag[j] = 1;
      } else {
        list.request[j] = 1;  // retried next round
      }
      return true;
    }
    case SercosDriveRecord::kCommand: {
      if (r.command.pending != 1) return true;
      const uint16_t answered = SercosWindow::kCommandBlocks | r.mask;
      if ((serviceStatus & answered) != answered) return false;
      const int j = r.command.Current();
      const uint8_t code = static_cast<uint8_t>(Read16(Block(r, SercosWindow::kCommandBlock) + 4));
      // Leaves pending at 1, so the command is not sent again; it is looked at once more when the
      // board next reports this drive.
      if (code == kCommandRunning) return false;
      serviceStatus = static_cast<uint16_t>(serviceStatus & ~r.mask);
      r.command.pending = 0;
      if (j < 0) return true;
      // Codes 0 and 3 finish the command; any other code apart from the running one puts the entry
      // up for another try.
      if (code == 0 || code == 3) {
        r.command.request[j] = 0;
        r.command.flag[j] = 1;
        if (j == 0) r.read.request[1] = 1;  // the marker position follows its command
      } else {
        r.command.request[j] = 1;
        r.command.flag[j] = 0;
      }
      return true;
    }
    default:
      // A record in any other state stays idle until a restart changes its state.
      return false;
  }
}

void SercosDevice::MirrorWindow() {
  if (boardBuffer_ == nullptr || !memory_.present) return;
  for (const MirrorSpan& span : kMirrored) {
    for (uint32_t at = 0; at < span.bytes; at += 2) {
      // Board memory is read through the 16-bit register call, so the span is copied word by word
      // rather than as one block.
      const uint16_t word = Read16(span.from + at);
      std::memcpy(boardBuffer_ + span.from + at, &word, sizeof word);
    }
  }
}

// ---- the cycle ----

bool SercosDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  // The context is taken as a BoardFrameDevice pointer, so it goes back through that type before
  // the cast down to this class.
  return static_cast<SercosDevice*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

// Writes back the control value the interrupt read, then raises the pulse bit, writes the window's
// acknowledge word and drops the pulse. The window write has to fall between the two pulse writes.
void SercosDevice::Acknowledge(uint32_t interruptControl) {
  SetBridge32(SercosBridge::kInterruptControl, interruptControl | SercosBridge::kEnable);
  SetBridge32(SercosBridge::kControl, Bridge32(SercosBridge::kControl) | SercosBridge::kCyclePulse);
  Write16(SercosWindow::kCycleAcknowledge, 0xAA55);
  SetBridge32(SercosBridge::kControl,
              Bridge32(SercosBridge::kControl) & ~SercosBridge::kCyclePulse);
}

bool SercosDevice::OnInterrupt() {
  if (!bridge_.present || !memory_.present) return false;
  InterruptsOff off;
  const uint32_t control = Bridge32(SercosBridge::kInterruptControl);
  if ((control & (SercosBridge::kServiceInterrupt | SercosBridge::kCycleInterrupt)) == 0) {
    // Neither cause is set, so the interrupt is not this board's; false lets another routine on a
    // shared line claim it.
    return false;
  }
  if ((control & SercosBridge::kServiceInterrupt) != 0) {
    const uint16_t word = Read16(SercosWindow::kServiceStatus);  // the read acknowledges
    // Because the read has used up the board's word, its bits are added to those the channel has
    // not collected yet: 0x0001 held and 0x0002 read leave 0x0003.
    const uint16_t before = statusForDriver_.fetch_or(word);
    statusForServer_.fetch_or(before);
  }
  // A service interrupt alone is finished here; the drive steps and Acknowledge belong to the
  // cycle.
  if ((control & SercosBridge::kCycleInterrupt) == 0) return true;
  if (Stopped()) {
    QueueDeferredOnce();
    Acknowledge(control);
    return true;
  }
  // Every board completes a step before the next one starts, so the single core tick sees this
  // cycle's inputs from all of them.
  ForEachBoard([](SercosDevice& b) { b.RunServiceChannel(); });
  ForEachBoard([](SercosDevice& b) { b.ReadDriveTelegrams(); });
  ForEachBoard([](SercosDevice& b) { b.UpdateDriveStatus(); });
  TickCoreInMutex();
  ForEachBoard([](SercosDevice& b) { b.WriteDriveTelegrams(); });
  // Copied after the tick so the write lists take the core's newest values; they reach the drives
  // when the service channel next sends that entry.
  ForEachBoard([](SercosDevice& b) {
    if (b.cells_.writeValuesEnabled != 0) b.CopyDriveWriteValues();
  });
  // Skipped while an earlier deferred run is outstanding, so the output image staged for it is not
  // replaced.
  if (!DeferredPending()) StageFieldBusOutputs(FieldBusWriteSize());
  QueueDeferredOnce();
  Acknowledge(control);
  return true;
}

void SercosDevice::FieldBusStep() {
  ExchangeStagedImages(State(), FieldBusReadSize(), FieldBusWriteSize());
  MirrorWindow();
}

// ---- requests ----

NTSTATUS SercosDevice::DeviceControl(wdm::Irp* irp) {
  const uint32_t code = CodeOf(irp);
  const Buffers b = BuffersOf(irp);
  switch (static_cast<SercosCode>(code)) {
    case SercosCode::ReadBridgeRegister:
    case SercosCode::WriteBridgeRegister: {
      RegisterCode reg{RegisterWindow::A, 4,
                       code == static_cast<uint32_t>(SercosCode::WriteBridgeRegister)};
      const RegisterAnswer answer =
          ServeRegisterRequest(reg, bridge_, b.data, b.inLength, b.outLength);
      return Complete(irp, answer.status, answer.bytes);
    }
    case SercosCode::ReadWindowWords:
    case SercosCode::WriteWindowWords: {
      const bool write = code == static_cast<uint32_t>(SercosCode::WriteWindowWords);
      const NTSTATUS status = HandleBoardWords(irp, b, write);
      // Writing the window may start a new service request, so older bits are dropped; a failed
      // write keeps them.
      if (write && wdm::NT_SUCCESS(status)) statusForServer_.store(0);
      return status;
    }
    case SercosCode::ReadValue:
    case SercosCode::GetCycleValue:
    case SercosCode::WindowAddress:
    case SercosCode::ReadServiceStatus: {
      // ReadValue matches none of the tests below and is therefore answered with zero.
      uint32_t value = 0;
      if (code == static_cast<uint32_t>(SercosCode::GetCycleValue)) value = cycleValue_;
      if (code == static_cast<uint32_t>(SercosCode::WindowAddress)) value = ViewUser();
      if (code == static_cast<uint32_t>(SercosCode::ReadServiceStatus))
        value = statusForServer_.load();
      const RegisterAnswer answer = ServeWordReply(b.data, b.inLength, b.outLength, value);
      return Complete(irp, answer.status, answer.bytes);
    }
    case SercosCode::SetCycleValue:
      // The value lies in bytes 4 and 5, after the first request word, hence at least 6 bytes.
      if (b.data == nullptr || b.inLength < 6) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      std::memcpy(&cycleValue_, b.data + 4, sizeof cycleValue_);
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    case SercosCode::MapBoardBuffer:
      return HandleMapBoardBuffer(irp, b);
    case SercosCode::RestartServiceScan: {
      wdm::SpinLockGuard core(CoreRequestLock);
      ForEachBoard([](SercosDevice& board) { board.RestartServiceScan(); });
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    }
    case SercosCode::ReadDriveValue:
      return HandleReadDriveValue(irp, b);
    case SercosCode::SlaveParameter:
      return HandleSlaveParameter(irp, b);
    default:
      return SercosBoardDevice::DeviceControl(irp);
  }
}

NTSTATUS SercosDevice::HandleMapBoardBuffer(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.outLength < 8 || bufferMdl_ == nullptr) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  // One user mapping exists at a time: the earlier address stops working before the new one is
  // handed out in word 1, bytes 4 to 7.
  if (bufferUser_ != 0) wdm::MmUnmapLockedPages(bufferUser_, bufferMdl_);
  bufferUser_ = MapBufferToUser(bufferMdl_);
  StoreRequestWord(b.data, 1, bufferUser_);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}

NTSTATUS SercosDevice::HandleReadDriveValue(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 4 || b.outLength < 8) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  const uint32_t index = RequestWord(b.data, 0);
  // The index counts from 1 through five groups of kDrives values: kDrives + 3 gives drive 2 and
  // group 1, its telegram value 3.
  if (index >= 1 && index <= 5 * kDrives) {
    const int drive = static_cast<int>((index - 1) % kDrives);
    // Keeps a cycle from changing the drive's values while they are gathered.
    wdm::SpinLockGuard core(CoreRequestLock);
    const SercosAxisExchange& x = cells_.exchange[drive];
    const uint32_t values[] = {telegramWord_[drive], telegramValue3_[drive],
                               static_cast<uint32_t>(x.value1), static_cast<uint32_t>(x.value2),
                               static_cast<uint32_t>(x.command)};
    StoreRequestWord(b.data, 1, values[(index - 1) / kDrives]);
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}
