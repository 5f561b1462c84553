/*
 * Runs Sercos III drives through a memory-mapped board, one cycle per board interrupt. OnInterrupt
 * takes the boards in the driver's table through one phase at a time: telegrams into arrays,
 * service channel, sequences and status, the core's tick, then commands back out to the telegram
 * blocks. The arrays and exchange cells carry data between the phases, so the order of the phases
 * matters. Parameters and drive commands travel beside this in per-slave containers, at most one
 * step per drive and cycle, driven by the state in each drive record. Open rebuilds the records,
 * close erases them, and user requests read the arrays under CoreRequestLock.
 */
#include "driver/boards/sercos3_device.h"

#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "driver/service_queue.h"
#include "platform/wdm/io_memory.h"

namespace {

constexpr uint32_t kCommandBlock = 0x80;
constexpr uint32_t kTelegramBlock = 0x1082;
// Telegram blocks go by drive index from 0: index 2 has its command block at 0x180 and its
// telegram block at 0x1182.
constexpr uint32_t kDriveStride = 128;
constexpr uint32_t kHostCycleCounter = 0x20010;
constexpr uint32_t kInterruptRegister = 0x20014;
constexpr uint32_t kInterruptStatus = 0x20038;
constexpr uint16_t kCycleInterrupt = 0x100;
constexpr uint32_t kCommandStatusTable = 0x20500;
constexpr uint32_t kRequestContainers = 0x40000;
constexpr uint32_t kAnswerContainers = 0x44000;
// Containers go by slave address, not drive index: address 1 has its request at 0x40020 and its
// answer at 0x44020. The request methods refuse address 0, so they leave slot 0 alone.
constexpr uint32_t kContainerBytes = 32;
// The highest board offset the driver itself touches: the last answer container's end.
constexpr uint32_t kBoardBytesNeeded = kAnswerContainers + kContainerBytes * 33;

constexpr uint16_t kReadControl = 0x0701;
constexpr uint16_t kWriteControl = 0x0702;
constexpr uint16_t kCommandControl = 0x2712;
// Lies outside the codes KnownCommandStatus accepts, so it cannot be mistaken for a real status.
constexpr int kNoCommandEntry = 99;

constexpr uint16_t kEnabledControl = 0xE000;
constexpr uint16_t kDisabledControl = 0x6000;

// A failed command is requested again by CheckServiceAnswer, so adding a code here turns that
// status into a retry.
bool CommandFailed(int code) {
  return code == 1 || code == 5 || code == 15 || code == 0x800 || code == 0x1000 || code == 0x2000;
}

// Codes not listed here are reported as kNoCommandEntry, which keeps the command pending instead
// of passing it off as finished.
bool KnownCommandStatus(int code) {
  return code == 7 || code == 3 || code == 0x80 || CommandFailed(code);
}

// The low half comes first: the words 0x1234, 0x0001 give 0x00011234.
uint32_t ContainerWord32(const uint16_t* words, int first) {
  return static_cast<uint32_t>(words[first]) | (static_cast<uint32_t>(words[first + 1]) << 16);
}

void SetContainerWord32(uint16_t* words, int first, uint32_t value) {
  words[first] = static_cast<uint16_t>(value);
  words[first + 1] = static_cast<uint16_t>(value >> 16);
}

}  // namespace

SercosIIIDevice::SercosIIIDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                 DriverState* state)
    : SercosBoardDevice(physicalDevice, unit, state, "SercosIIIDevice", kDrives, 1) {
  EnterTables(state->SercosIIIDevices, state->SercosIIIBoards, this);
}

SercosIIIDevice::~SercosIIIDevice() {
  ReleaseBoardResources();
  LeaveTables(State().SercosIIIDevices, State().SercosIIIBoards, this);
}

// Walks the table shared by the units of this type, so one board's interrupt or request works on
// the other boards too.
template <class Step>
void SercosIIIDevice::ForEachBoard(Step step) {
  ForEachIn(State().SercosIIIDevices, step);
}

// ---- start, open, close, stop ----

NTSTATUS SercosIIIDevice::OnStartDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStartDevice(irp);
  ClearAuxiliaryCards();
  SetFieldBusSizes(0, 0);
  ClearDriveArrays();
  const wdm::ResourceList* resources = StartResources(irp);
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Memory, 0, &memory_);
  // Register accesses later on do not check their offsets, so the range has to reach 0x44420, the
  // end of the answer container for address 32.
  if (wdm::NT_SUCCESS(status) && !RangeHolds(memory_, 0, kBoardBytesNeeded)) {
    status = wdm::STATUS_INSUFFICIENT_RESOURCES;  // too small for the drives' containers
  }
  // Connected last: the first interrupt must find the range mapped and the arrays cleared.
  if (wdm::NT_SUCCESS(status)) status = ConnectBoardInterrupt(resources, &InterruptEntry);
  if (!wdm::NT_SUCCESS(status)) ReleaseBoardResources();
  return status;
}

NTSTATUS SercosIIIDevice::OnStopDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStopDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS SercosIIIDevice::OnRemoveDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnRemoveDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

// Reached from a failed start or open, from stop, remove and the destructor, so it has to stand
// being run again after everything is already released.
void SercosIIIDevice::ReleaseBoardResources() {
  DisconnectBoardInterrupt();
  ReleaseView();
  UnmapResourceRange(memory_);
}

// Takes CoreRequestLock itself, so a caller must not hold it; Create calls this before its own
// locked block.
void SercosIIIDevice::ClearDriveArrays() {
  wdm::SpinLockGuard core(CoreRequestLock);  // no cycle works on the cells meanwhile
  ClearCellsAndSequences();
  std::memset(telegramValue1_, 0, sizeof telegramValue1_);
  std::memset(telegramValue2_, 0, sizeof telegramValue2_);
  std::memset(telegramWord_, 0, sizeof telegramWord_);
  std::memset(telegramValue3_, 0, sizeof telegramValue3_);
  std::memset(lastWord_, 0, sizeof lastWord_);
  std::memset(lastValue3_, 0, sizeof lastValue3_);
  std::memset(controlWord_, 0, sizeof controlWord_);
  std::memset(commandValue_, 0, sizeof commandValue_);
}

NTSTATUS SercosIIIDevice::Create(wdm::Irp* irp) {
  FlushServiceQueue();
  // A unit without a mapped range skips the view and still opens. A view that cannot be mapped
  // also costs the unit its interrupt and board range.
  if (memory_.present && !MapView(kSercosIIIViewBytes)) {
    ReleaseBoardResources();
    return CompleteWithStatusTrace(irp, "Create", wdm::STATUS_INSUFFICIENT_RESOURCES);
  }
  ClearDriveArrays();
  ClearAuxiliaryCards();
  StagedInputFresh.store(0);
  ResetUserEvents(EventSlots());
  CopyFieldBusSizesFromCard();
  {
    // One hold of the lock covers all boards, because a single cycle visits the records of all of
    // them.
    wdm::SpinLockGuard core(CoreRequestLock);
    ForEachBoard([](SercosIIIDevice& board) {
      board.ClearDriveRecords();
      board.SetDefaultLists();
    });
  }
  // Comes after the records and lists are rebuilt: as long as the flag is set, an interrupt turns
  // back before the drive phases.
  SetStopped(false);
  return CompleteWithStatusTrace(irp, "Create", wdm::STATUS_SUCCESS);
}

NTSTATUS SercosIIIDevice::Close(wdm::Irp* irp) {
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    // Erased records fail the address check in CheckServiceAnswer, which silences the service
    // channel while telegrams keep flowing.
    ForEachBoard([](SercosIIIDevice& board) { board.EraseDriveRecords(); });
  }
  ReleaseView();
  return BoardFrameDevice::Close(irp);  // the cycle goes on: the stop flag stays clear
}

// ---- per-board steps ----

void SercosIIIDevice::RestartServiceScan() {
  // In the restart state CheckServiceAnswer looks at no old answer and lets AdvanceServiceRequest
  // choose what comes next.
  for (SercosDriveRecord& r : records_) r.state = SercosDriveRecord::kRestart;
}

// Takes one copy per cycle for the later phases to work from. The fields are packed without gaps
// at 0, 2, 6, 10 and 12, so 16 of a block's 128 bytes are read.
void SercosIIIDevice::ReadDriveTelegrams() {
  for (int i = 0, n = DriveCount(); i < n; ++i) {
    const uint32_t block = kTelegramBlock + kDriveStride * static_cast<uint32_t>(i);
    telegramStatus_[i] = Read16(block);
    telegramValue1_[i] = Read32(block + 2);
    telegramValue2_[i] = Read32(block + 6);
    telegramWord_[i] = Read16(block + 10);
    telegramValue3_[i] = Read32(block + 12);
  }
}

// Never waits for a drive: when the check returns false, that drive is left as it is until the
// next cycle and the others go on.
void SercosIIIDevice::RunServiceChannel() {
  for (int i = 0, n = DriveCount(); i < n; ++i) {
    if (!CheckServiceAnswer(records_[i])) continue;
    AdvanceServiceRequest(records_[i]);
    IssueServiceRequest(records_[i]);
  }
}

void SercosIIIDevice::RunDriveSequences() {
  for (int i = 0, n = DriveCount(); i < n; ++i) {
    SercosAxisExchange& x = cells_.exchange[i];
    // The cells get the new values before the marker and probe sequences run, since both work on
    // this same exchange record.
    x.value1 = static_cast<int32_t>(telegramValue1_[i]);
    x.value2 = static_cast<int32_t>(telegramValue2_[i]);
    // These copies are what ReadDriveValue hands out for selectors 1 to 16.
    lastWord_[i] = telegramWord_[i];
    lastValue3_[i] = telegramValue3_[i];
    RunMarkerSequence(records_[i], x, sequences_[i]);
    RunProbeSequence(records_[i], x, sequences_[i]);
  }
}

// Must follow the core's tick to pick up this cycle's command. The command value is passed on for
// a disabled drive as well; only bit 15 of the control word (0xE000 against 0x6000) tells the two
// apart.
void SercosIIIDevice::PrepareDriveCommands() {
  for (int i = 0, n = DriveCount(); i < n; ++i) {
    const SercosAxisExchange& x = cells_.exchange[i];
    controlWord_[i] =
        (x.status & SercosAxisExchange::kDriveEnable) != 0 ? kEnabledControl : kDisabledControl;
    commandValue_[i] = static_cast<uint32_t>(x.command);
  }
}

void SercosIIIDevice::WriteDriveTelegrams() {
  // Alternates 3, 1, 3, so bit 1 changes each cycle while bit 0 stays set. It flips once per call,
  // outside the loop, so all drives of a board get the same word.
  connectionWord_ = connectionWord_ == 3 ? 1 : 3;
  for (int i = 0, n = DriveCount(); i < n; ++i) {
    const uint32_t block = kCommandBlock + kDriveStride * static_cast<uint32_t>(i);
    Write16(block, connectionWord_);
    Write16(block + 2, controlWord_[i]);
    Write32(block + 4, commandValue_[i]);
  }
}

// ---- the service channel ----

SercosIIIDevice::Container SercosIIIDevice::ReadAnswer(uint16_t slave) const {
  // Does no range check: the request methods and CheckServiceAnswer test the address before they
  // get here, and a new caller must do the same. Address 2 is read from 0x44040.
  Container answer{};
  const uint32_t base = kAnswerContainers + kContainerBytes * slave;
  for (uint32_t w = 0; w < 16; ++w) answer.words[w] = Read16(base + 2 * w);
  return answer;
}

// Returns 1 with nothing written while the slave's answer is still busy, otherwise 0. Words go out
// in ascending order, so the control word (8) follows the IDN (0 and 1), the length (2) and the
// data (from 4).
int SercosIIIDevice::WriteRequest(uint16_t slave, const Container& request) {
  if ((ReadAnswer(slave).words[9] & SercosIIIAnswer::kBusy) != 0) return 1;
  const uint32_t base = kRequestContainers + kContainerBytes * slave;
  for (uint32_t w = 0; w < 16; ++w) Write16(base + 2 * w, request.words[w]);
  return 0;
}

int SercosIIIDevice::RequestReadSlaveParameter(uint16_t slave, uint32_t idn) {
  if (slave == 0 || slave > kDrives) return 1;
  Container c{};
  SetContainerWord32(c.words, 0, idn);
  c.words[8] = kReadControl;
  return WriteRequest(slave, c);
}

int SercosIIIDevice::RequestWriteSlaveParameter(uint16_t slave, uint32_t idn, const uint8_t* value,
                                                uint16_t length) {
  if (slave == 0 || slave > kDrives) return 1;
  Container c{};
  SetContainerWord32(c.words, 0, idn);
  // Longer values are cut, not refused: a length of 12 sends 8 bytes and also announces 8. A null
  // value sends zeros under the given length.
  const uint16_t bytes = length > 8 ? 8 : length;  // the container's data field
  c.words[2] = bytes;
  if (value != nullptr) std::memcpy(&c.words[4], value, bytes);
  c.words[8] = kWriteControl;
  return WriteRequest(slave, c);
}

// Carries a fixed two-byte value of 3. Its outcome is looked up by ReadSlaveCommandStatus in the
// status table, not in the answer container.
int SercosIIIDevice::RequestExecuteSlaveCommand(uint16_t slave, uint32_t idn) {
  if (slave == 0 || slave > kDrives) return 1;
  Container c{};
  SetContainerWord32(c.words, 0, idn);
  c.words[2] = 2;
  c.words[4] = 3;
  c.words[8] = kCommandControl;
  return WriteRequest(slave, c);
}

// The return value is the answer's status word, or kOtherIdn when the container holds the answer
// to another IDN. The output is written only for an error (a 16-bit code) or a finished read (32
// bits); otherwise it keeps its old content.
int SercosIIIDevice::ResponseReadSlaveParameter(uint16_t slave, uint32_t idn, uint32_t* out) {
  const Container a = ReadAnswer(slave);
  if (ContainerWord32(a.words, 0) != idn) return SercosIIIAnswer::kOtherIdn;
  const uint16_t status = a.words[9];
  if ((status & SercosIIIAnswer::kReadPresent) == 0) return status;
  // Tested before busy and accepted, so an error code gets through even when the answer was not
  // accepted.
  if ((status & SercosIIIAnswer::kError) != 0) {
    *out = a.words[4];
    return status;
  }
  if ((status & SercosIIIAnswer::kBusy) != 0 || (status & SercosIIIAnswer::kAccepted) == 0) {
    return status;
  }
  *out = ContainerWord32(a.words, 4);
  return status;
}

// Follows the read form, except that a finished write stores 0. The output stays untouched while
// the answer is busy, so the returned status has to be looked at first.
int SercosIIIDevice::ResponseWriteSlaveParameter(uint16_t slave, uint32_t idn, uint32_t* out) {
  const Container a = ReadAnswer(slave);
  if (ContainerWord32(a.words, 0) != idn) return SercosIIIAnswer::kOtherIdn;
  const uint16_t status = a.words[9];
  if ((status & SercosIIIAnswer::kWritePresent) == 0) return status;
  if ((status & SercosIIIAnswer::kError) != 0) {
    *out = a.words[4];
  } else if ((status & SercosIIIAnswer::kBusy) == 0 && (status & SercosIIIAnswer::kAccepted) != 0) {
    *out = 0;
  }
  return status;
}

int SercosIIIDevice::ReadSlaveCommandStatus(uint16_t slave, uint32_t idn) {
  // Each slave has four entries of 4 bytes, the code first and then the low 16 bits of the IDN.
  // For slave 2 the table starts at 0x20520, and entry 1 has its IDN at 0x20526.
  const uint32_t base = kCommandStatusTable + 16u * slave;
  for (uint32_t e = 0; e < 4; ++e) {
    if (Read16(base + 4 * e + 2) != static_cast<uint16_t>(idn)) continue;
    const int code = Read16(base + 4 * e);
    return KnownCommandStatus(code) ? code : kNoCommandEntry;
  }
  return kNoCommandEntry;
}

// Sends the current entry of the list the state selects; a negative index means there is nothing
// to send. The entry's flag is cleared first, so a set flag later stands for this request and not
// for an earlier one.
void SercosIIIDevice::IssueServiceRequest(SercosDriveRecord& r) {
  switch (r.state) {
    case SercosDriveRecord::kRead: {
      const int j = r.read.Current();
      if (j < 0) return;
      r.read.flag[j] = 0;
      RequestReadSlaveParameter(r.address, r.read.idn[j]);
      r.read.pending = 1;  // written or not: the answer check waits for a free container
      return;
    }
    case SercosDriveRecord::kWrite: {
      const int j = r.write.Current();
      if (j < 0) return;
      r.write.flag[j] = 0;
      uint8_t value[4];
      std::memcpy(value, &r.write.value[j], sizeof value);
      // The record keeps a value in 32 bits, so no more than its 4 bytes may be copied, although
      // the container could take 8.
      const uint16_t length = r.write.length[j] > 4 ? 4 : r.write.length[j];
      RequestWriteSlaveParameter(r.address, r.write.idn[j], value, length);
      r.write.pending = 1;
      return;
    }
    case SercosDriveRecord::kCommand: {
      const int j = r.command.Current();
      if (j < 0) return;
      r.command.flag[j] = 0;
      RequestExecuteSlaveCommand(r.address, r.command.idn[j]);
      r.command.pending = 1;
      return;
    }
    default:
      return;
  }
}

// True means the drive may advance and issue its next request in this same cycle; false holds it
// in its present state.
bool SercosIIIDevice::CheckServiceAnswer(SercosDriveRecord& r) {
  if (r.address == 0 || r.address > kDrives) return false;  // an erased record
  if ((ReadAnswer(r.address).words[9] & SercosIIIAnswer::kBusy) != 0) return false;
  switch (r.state) {
    case SercosDriveRecord::kRestart:
      return true;
    case SercosDriveRecord::kRead: {
      const int j = r.read.Current();
      if (r.read.pending != 1 || j < 0) return true;
      r.read.pending = 0;
      const int result = ResponseReadSlaveParameter(r.address, r.read.idn[j], &r.read.value[j]);
      if ((result & SercosIIIAnswer::kReadPresent) != 0) {
        // The response method reads the container afresh, so it can be busy here despite the check
        // above. The request is then set again for another try.
        if ((result & SercosIIIAnswer::kBusy) != 0) {
          r.read.request[j] = 1;
          return true;
        }
        // Pending is already cleared but the request mark stays, so the entry is still due.
        if ((result & SercosIIIAnswer::kAccepted) == 0) return true;
      }
      r.read.request[j] = 0;
      r.read.flag[j] = 1;
      return true;
    }
    case SercosDriveRecord::kWrite: {
      const int j = r.write.Current();
      if (r.write.pending != 1 || j < 0) return true;
      r.write.pending = 0;
      uint32_t out = 0;
      const int result = ResponseWriteSlaveParameter(r.address, r.write.idn[j], &out);
      if ((result & SercosIIIAnswer::kWritePresent) != 0) {
        if ((result & SercosIIIAnswer::kBusy) != 0) {
          r.write.request[j] = 1;
          return true;
        }
        if ((result & SercosIIIAnswer::kAccepted) == 0) return true;
      }
      r.write.request[j] = 0;
      r.write.flag[j] = 1;
      return true;
    }
    case SercosDriveRecord::kCommand: {
      const int j = r.command.Current();
      if (r.command.pending != 1 || j < 0) return true;
      const int code = ReadSlaveCommandStatus(r.address, r.command.idn[j]);
      // Unlike a read or write, an unfinished command keeps pending set and returns false: nothing
      // new is issued for this drive, and the table is polled again next cycle.
      if (code == kNoCommandEntry || code == 7) return false;
      r.command.pending = 0;
      if (CommandFailed(code)) {
        r.command.request[j] = 1;
        r.command.flag[j] = 0;
        return true;
      }
      r.command.request[j] = 0;
      r.command.flag[j] = 1;
      if (j == 0) r.read.request[1] = 1;  // the marker position follows its command
      return true;
    }
    default:
      return false;
  }
}

// ---- the cycle ----

bool SercosIIIDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  // The context is a BoardFrameDevice pointer, so it has to be cast back to that type first; going
  // straight from void* to the derived class would be wrong if the base were not at its start.
  return static_cast<SercosIIIDevice*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

bool SercosIIIDevice::OnInterrupt() {
  // The only path that disowns the interrupt: without a mapping there is no register to read.
  if (!memory_.present) return false;
  if (!CycleEnabled()) {
    Write16(kInterruptRegister, 0);
    return true;
  }
  InterruptsOff off;
  // Read before the interrupt register is written, so the test below sees the status as it was on
  // entry.
  const uint16_t status = Read16(kInterruptStatus);
  Write16(kInterruptRegister, 0);
  // A stopped board still queues its deferred work and advances the host counter, but does no
  // drive work.
  if (Stopped()) {
    QueueDeferredOnce();
    Write32(kHostCycleCounter, Read32(kHostCycleCounter) + 1);
    return true;
  }
  // Compares the whole word, so 0x100 alone starts a cycle.
  if (status != kCycleInterrupt) return true;
  // Each phase finishes on all boards before the next begins. The single core tick therefore sees
  // fresh values from every board in the table, and no command is prepared before it.
  ForEachBoard([](SercosIIIDevice& b) { b.ReadDriveTelegrams(); });
  ForEachBoard([](SercosIIIDevice& b) { b.RunServiceChannel(); });
  ForEachBoard([](SercosIIIDevice& b) { b.RunDriveSequences(); });
  ForEachBoard([](SercosIIIDevice& b) { b.UpdateDriveStatus(); });
  TickCoreInMutex();
  ForEachBoard([](SercosIIIDevice& b) { b.PrepareDriveCommands(); });
  ForEachBoard([](SercosIIIDevice& b) {
    if (b.cells_.writeValuesEnabled != 0) b.CopyDriveWriteValues();
  });
  // Outputs still waiting for earlier deferred work are not overwritten. Staging comes before
  // queueing, so the work queued next finds this cycle's image.
  if (!DeferredPending()) StageFieldBusOutputs(FieldBusWriteSize());
  QueueDeferredOnce();
  ForEachBoard([](SercosIIIDevice& b) { b.WriteDriveTelegrams(); });
  // Advanced only after the command telegrams are in place, and only on the board that
  // interrupted.
  Write32(kHostCycleCounter, Read32(kHostCycleCounter) + 1);
  return true;
}

void SercosIIIDevice::FieldBusStep() {
  ExchangeStagedImages(State(), FieldBusReadSize(), FieldBusWriteSize());
}

// ---- requests ----

NTSTATUS SercosIIIDevice::DeviceControl(wdm::Irp* irp) {
  const uint32_t code = CodeOf(irp);
  const Buffers b = BuffersOf(irp);
  switch (static_cast<SercosIIICode>(code)) {
    case SercosIIICode::ReadBoardWords:
      return HandleBoardWords(irp, b, false);
    case SercosIIICode::WriteBoardWords:
      return HandleBoardWords(irp, b, true);
    case SercosIIICode::ReadValue:
    case SercosIIICode::ReadServiceStatus:
    case SercosIIICode::GetCycleValue: {
      const uint32_t value =
          code == static_cast<uint32_t>(SercosIIICode::GetCycleValue) ? cycleValue_ : 0;
      const RegisterAnswer answer = ServeWordReply(b.data, b.inLength, b.outLength, value);
      return Complete(irp, answer.status, answer.bytes);
    }
    case SercosIIICode::SetCycleValue:
      // The value starts at byte 4, so a 5-byte input is refused.
      if (b.data == nullptr || b.inLength < 6) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      std::memcpy(&cycleValue_, b.data + 4, sizeof cycleValue_);
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    case SercosIIICode::EnableCycle: {
      {
        // The scans are reset before the enable flag is set, so the first enabled cycle starts
        // from the restart state.
        wdm::SpinLockGuard core(CoreRequestLock);
        ForEachBoard([](SercosIIIDevice& board) { board.RestartServiceScan(); });
      }
      cycleEnabled_.store(1);
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    }
    case SercosIIICode::ReadDriveValue:
      return HandleReadDriveValue(irp, b);
    case SercosIIICode::SlaveParameter:
      return HandleSlaveParameter(irp, b);
    default:
      return SercosBoardDevice::DeviceControl(irp);
  }
}

NTSTATUS SercosIIIDevice::HandleReadDriveValue(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 4 || b.outLength < 8) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  // Selectors start at 1 and come in groups of eight, one per drive: 18 gives value1 of drive
  // index 1, and 35 gives the prepared command of index 2.
  const uint32_t s = RequestWord(b.data, 0);
  bool known = true;
  uint32_t value = 0;
  {
    // Held only while the value is copied out; the reply is stored after its release.
    wdm::SpinLockGuard core(CoreRequestLock);
    if (s >= 1 && s <= 8) {
      value = lastWord_[s - 1];
    } else if (s >= 9 && s <= 16) {
      value = lastValue3_[s - 9];
    } else if (s >= 17 && s <= 24) {
      value = static_cast<uint32_t>(cells_.exchange[s - 17].value1);
    } else if (s >= 25 && s <= 32) {
      value = static_cast<uint32_t>(cells_.exchange[s - 25].value2);
    } else if (s >= 33 && s <= 40) {
      value = commandValue_[s - 33];
    } else {
      known = false;
    }
  }
  if (known) StoreRequestWord(b.data, 1, value);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}
