/*
 * Drives an M_LINK board through two register ranges: the bridge, with its interrupt and reset
 * registers, and the host port, through which DSP memory is reached by address and data. Start
 * maps the ranges and connects the interrupt for unit 0, whose handler runs the cycle for the
 * listed boards: axis feedback into cells_, the core's tick, then commands back to the DSP. Open
 * resets the board and starts unit 0. Requests reach registers or DSP words, copy files, write a
 * log, or load a DSP image from paired text halves. Port accesses are multi-step, so request
 * handlers hold CoreRequestLock against the cycle.
 */
#include "driver/boards/mlink_device.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/boards/board_list.h"
#include "driver/boards/board_registers.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "driver/service_queue.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/kernel_files.h"
#include "platform/wdm/timer.h"

namespace {

// Byte offsets in port_. An access first sets the control word, then the address, then moves the
// data, so the order matters.
constexpr uint32_t kPortControl = 0;
constexpr uint32_t kPortAddress = 4;
constexpr uint32_t kPortRead = 8;
constexpr uint32_t kPortWrite = 12;
constexpr uint32_t kPortBytes = 16;
// The last bridge register used is 32 bits wide, so the range must reach four bytes past its
// offset.
constexpr uint32_t kBridgeBytes = kMlinkBridgeControl + 4;
constexpr uint32_t kResetBit = 0x40000000;
constexpr uint32_t kFilePiece = 256;
constexpr int kAxes = MlinkBoardCells::kAxes;

// FileRequest's fields: byte offset and size of each wide string.
struct WideField {
  uint32_t offset;
  uint32_t bytes;
};
// The fields lie back to back: 140 + 128 = 268, 268 + 128 = 396, 396 + 16 = 412, where the source
// starts. The source extension ends at byte 684.
constexpr WideField kDestination[3] = {{140, 128}, {268, 128}, {396, 16}};
constexpr WideField kSource[3] = {{412, 128}, {540, 128}, {668, 16}};
constexpr uint32_t kLogText = 12;
constexpr uint32_t kLogTextBytes = 128;

// A wide string that ends inside its field, as narrow text (characters above 0xFF refused).
bool ReadWideField(const uint8_t* request, const WideField& f, std::string* out) {
  out->clear();
  for (uint32_t at = 0; at + 2 <= f.bytes; at += 2) {
    const uint16_t c =
        static_cast<uint16_t>(request[f.offset + at] | (request[f.offset + at + 1] << 8));
    if (c == 0) return true;
    if (c > 0xFF) return false;
    out->push_back(static_cast<char>(c));
  }
  return false;
}

// "\DosDevices\" + folder + name + "." + extension.
bool ReadFilePath(const uint8_t* request, const WideField (&fields)[3], std::string* path) {
  std::string folder, name, extension;
  if (!ReadWideField(request, fields[0], &folder) || !ReadWideField(request, fields[1], &name) ||
      !ReadWideField(request, fields[2], &extension)) {
    return false;
  }
  *path = "\\DosDevices\\" + folder + name + "." + extension;
  // The mapped name is dropped; the mapping serves only as the test that the path is an acceptable
  // one.
  std::string host;
  return wdm::MapKernelPath(*path, &host);
}

}  // namespace

// Reads exactly four characters and needs no terminator. Letters must be upper case, since 'A'
// (0x41) minus 0x37 gives 10; "1A2F" becomes 0x1A2F. Digits are not checked.
uint16_t ParseHexWord(const char* text) {
  uint16_t value = 0;
  for (int n = 0; n < 4; ++n) {
    const char c = text[n];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c - 0x37;
    value = static_cast<uint16_t>((value << 4) + digit);
  }
  return value;
}

// Takes one character of tagged text and reports an event when an address or data field is
// complete. State 0 waits for 'K', state 1 fills a field, and state 3 expects the next tag.
// "K0000" is skipped, "90100" then gives kAddress with 0x0100 and "B1234" gives kData with 0x1234.
// Blanks and line ends are ignored even inside a field. *value is written only with an event.
TaggedScanner::Event TaggedScanner::Take(char c, uint16_t* value) {
  if (c == ' ' || c == '\r' || c == '\n') return kNone;
  auto collect = [this](char t, uint8_t n) {
    tag = t;
    want = n;
    have = 0;
    state = 1;
  };
  switch (state) {
    case 0:
      if (c == 'K') collect('K', 4);
      return kNone;
    case 1:
      field[have++] = c;
      if (have < want) return kNone;
      state = 3;
      // Only '9' and 'B' fields carry a value; the others are collected just so that their
      // characters are not taken for tags.
      if (tag == '9' || tag == 'B') {
        *value = ParseHexWord(field);
        return tag == '9' ? kAddress : kData;
      }
      return kNone;
    default:
      switch (c) {
        case 'C':
          // The eight characters of this field include the tag itself, so it is stored as the
          // first and seven more follow.
          collect('C', 8);
          field[have++] = 'C';
          return kNone;
        case 'K':
        case '8':
        case '7':
        case '9':
        case 'B':
          collect(c, 4);
          return kNone;
        case '*':
          collect(c, 2);
          return kNone;
        case ':':
          // Ends the text: whatever follows is ignored until the next 'K', so a second image can
          // follow the first.
          state = 0;
          return kNone;
        default:  // 'F' and anything else
          return kNone;
      }
  }
}

M_LINKDevice::M_LINKDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : BoardFrameDevice(physicalDevice, unit, state, "M_LINKDevice", "M_LINKDevice", nullptr) {
  SetOwnsRequestCycle(false);
  SetReleasesSharedArea(false);
  SetPlcCountedByInterrupt(true);
  SetPlcDivider(kMlinkPlcDivider);
  // A board whose construction failed is not entered in the lists.
  if (!wdm::NT_SUCCESS(ConstructionStatus())) return;
  wdm::SpinLockGuard core(CoreRequestLock);
  // The cells are published only when the list took this board, so both entries of a unit belong
  // to the same device.
  if (EnterBoardList(state->MLinkDevices, unit, this)) state->MLinkBoards[unit] = &cells_;
}

// The interrupt and the ranges go first, then the list entries under the core mutex. The cell
// pointer is cleared only if the slot holds this very board; one that was refused its slot must
// not withdraw another's cells.
M_LINKDevice::~M_LINKDevice() {
  ReleaseBoardResources();
  wdm::SpinLockGuard core(CoreRequestLock);
  DriverState& s = State();
  if (Unit() < std::size(s.MLinkDevices) && s.MLinkDevices[Unit()] == this) {
    s.MLinkBoards[Unit()] = nullptr;
  }
  LeaveBoardList(s.MLinkDevices, this);
}

// ---- registers and the DSP's host port ----

uint16_t M_LINKDevice::Bridge16(uint32_t offset) const {
  return static_cast<uint16_t>(ReadRange(bridge_, offset, 2));
}
void M_LINKDevice::Bridge16(uint32_t offset, uint16_t value) const {
  WriteRange(bridge_, offset, 2, value);
}
uint32_t M_LINKDevice::Bridge32(uint32_t offset) const { return ReadRange(bridge_, offset, 4); }
void M_LINKDevice::Bridge32(uint32_t offset, uint32_t value) const {
  WriteRange(bridge_, offset, 4, value);
}
uint32_t M_LINKDevice::Port(uint32_t offset) const { return ReadRange(port_, offset, 4); }
void M_LINKDevice::Port(uint32_t offset, uint32_t value) const {
  WriteRange(port_, offset, 4, value);
}

// Note the parameter order, value before address. The control word is set anew at each access, so
// the result does not depend on what the port was last used for, but the three writes must not be
// mixed with another access.
void M_LINKDevice::DspWrite(uint32_t value, uint32_t address) const {
  Port(kPortControl, kMlinkHostAccess);
  Port(kPortAddress, address);
  Port(kPortWrite, value);
}

uint32_t M_LINKDevice::DspRead(uint32_t address) const {
  Port(kPortControl, kMlinkHostAccess);
  Port(kPortAddress, address);
  return Port(kPortRead);
}

// Used by the single-word requests: the control word is written at the first one after an open, as
// Create clears the flag, and skipped from then on.
void M_LINKDevice::HostAccessOnce() {
  if (hostAccess_ != 0) return;
  hostAccess_ = 1;
  Port(kPortControl, kMlinkHostAccess);
}

void M_LINKDevice::ConfigureDsp() const {
  // Each pair is address, then value, the reverse of DspWrite's parameters.
  static constexpr uint32_t kSetup[][2] = {
      {0x1800000, 0x3080},     {0x1800004, 0xFFFFFFA3}, {0x1800008, 0xFFFFFF30},
      {0x1800010, 0x20E2C322}, {0x1800014, 0x20E2C322}, {0x1800018, 0x57116000},
      {0x180001C, 0x2EE},      {0x1800020, 0x54529},
  };
  for (const auto& [address, value] : kSetup) DspWrite(value, address);
}

// Leaves the board configured but stopped; StartBoard must follow before cycles run. The reset bit
// is set and cleared by read-modify-write so that the other control bits survive, and each phase
// gets its wait before the next access. The DSP setup comes last because the reset precedes the
// port's own setup.
void M_LINKDevice::ResetBoard() {
  SetStopped(true);
  Bridge16(kMlinkBridgeInterrupt, 0x800);
  Bridge32(kMlinkBridgeControl, Bridge32(kMlinkBridgeControl) | kResetBit);
  WaitMoreThanMs(3);
  Bridge32(kMlinkBridgeControl, Bridge32(kMlinkBridgeControl) & ~kResetBit);
  WaitMoreThanMs(3);
  Port(kPortControl, 0x100);
  WaitMoreThanMs(3);
  ConfigureDsp();
}

void M_LINKDevice::StartBoard() {
  // The flag is cleared before the bridge's interrupt register is written, so the first interrupt
  // already runs a cycle instead of being merely acknowledged.
  SetStopped(false);
  DspWrite(25000, kMlinkStartValue);
  Bridge16(kMlinkBridgeInterrupt, 0x258);
}

// The scanners, the address and the pending low half persist between load blocks, so a new image
// needs this first unless the previous text ended with ':'.
void M_LINKDevice::ResetLoader() {
  lowScanner_ = TaggedScanner{};
  highScanner_ = TaggedScanner{};
  loadAddress_ = 0;
  lowWord_ = 0;
}

// Replaces the contents in place: the address of cells_ is what the driver state publishes, so it
// must stay the same.
void M_LINKDevice::ClearCells() {
  wdm::SpinLockGuard core(CoreRequestLock);
  cells_ = MlinkBoardCells{};
}

// ---- start, open, stop ----

NTSTATUS M_LINKDevice::OnStartDevice(wdm::Irp* irp) {
  TraceEntry("OnStartDevice");
  BoardFrameDevice::OnStartDevice(irp);
  ResetUserEvents(EventSlots());
  SetFieldBusSizes(0, 0);
  ClearCells();
  if (Unit() == 0) ClearAuxiliaryCards();
  const wdm::ResourceList* resources = StartResources(irp);
  // The memory resources are taken as 0 for the bridge, 2 for the port and 1 for the third range.
  // Each mapping is tried only if those before it succeeded, and a failure releases everything.
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Memory, 0, &bridge_);
  if (wdm::NT_SUCCESS(status)) {
    status = MapResourceRange(resources, wdm::ResourceType::Memory, 2, &port_);
  }
  if (wdm::NT_SUCCESS(status)) {
    status = MapResourceRange(resources, wdm::ResourceType::Memory, 1, &third_);
  }
  // A range can be mapped and still be too short, so the sizes needed by the fixed register
  // offsets are checked before the first access.
  if (wdm::NT_SUCCESS(status) &&
      (!RangeHolds(bridge_, 0, kBridgeBytes) || !RangeHolds(port_, 0, kPortBytes))) {
    status = wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  // The board stays stopped until it is opened; an interrupt arriving after the connection below
  // is acknowledged without a cycle.
  SetStopped(true);
  Bridge32(0x40, 0x1001);
  Bridge32(0x28, 0x40400002);
  Bridge16(kMlinkBridgeInterrupt, 0x800);
  // One interrupt serves all the boards: unit 0's handler walks the list and exchanges the axes of
  // the others too.
  if (Unit() == 0) {
    status = ConnectBoardInterrupt(resources, &InterruptEntry);
    if (!wdm::NT_SUCCESS(status)) {
      ReleaseBoardResources();
      return status;
    }
  }
  return wdm::STATUS_SUCCESS;
}

// Also called from failed starts, when some ranges may not be mapped yet. The interrupt is
// disconnected before the ranges it uses go away.
void M_LINKDevice::ReleaseBoardResources() {
  DisconnectBoardInterrupt();
  wdm::SpinLockGuard core(CoreRequestLock);  // no cycle is on the ranges meanwhile
  UnmapResourceRange(bridge_);
  UnmapResourceRange(port_);
  UnmapResourceRange(third_);
}

NTSTATUS M_LINKDevice::Create(wdm::Irp* irp) {
  TraceEntry("Create");
  ClearCells();
  if (Unit() == 0) StagedInputFresh.store(0);
  // The frame's open clears the stop flag; the board's reset sets it again, and only unit 0
  // starts its DSP.
  const NTSTATUS status = BoardFrameDevice::Create(irp);
  // Without both ranges there is nothing to reset, and the open ends with the frame's result.
  if (!port_.present || !bridge_.present) return status;
  {
    // The loader state is shared with the load requests, which use it under the same mutex.
    wdm::SpinLockGuard core(CoreRequestLock);
    hostAccess_ = 0;
    ResetLoader();
  }
  // The reset's waits run outside the core mutex: its first step stops the cycle.
  ResetBoard();
  if (Unit() == 0) StartBoard();
  return status;
}

// ---- the cycle ----

bool M_LINKDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  // A void pointer has to be cast back to the type it was made from, so it passes through
  // BoardFrameDevice before the downcast.
  return static_cast<M_LINKDevice*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

// Fills the cells from the DSP ahead of the core's tick. The axis count comes from the cells and
// is capped at kAxes, which keeps the array indexes in range.
void M_LINKDevice::ReadAxes() {
  MlinkBoardCells& c = cells_;
  if (c.ioInputEnabled != 0) {
    const uint32_t io = DspRead(kMlinkBoardIo);
    std::memcpy(c.ioInputs, &io, 2);
  }
  const uint32_t count = c.axisCount > kAxes ? kAxes : c.axisCount;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = kMlinkAxisStride * i;
    if (c.active[i] != 0) {
      MlinkAxisRecord& r = c.records[i];
      uint32_t after;
      // The handshake word is read before and after the feedback, and the set is kept only if its
      // low two bits did not change. 5 then 6 differ in those bits (5 ^ 6 = 3), so the axis is
      // read again; 5 then 9 agree (12 & 3 = 0) and pass. This keeps values of two different
      // updates from being mixed.
      do {
        r.handshake = DspRead(kMlinkHandshake + at);
        r.feedback1 = DspRead(kMlinkFeedback1 + at);
        r.feedback2 = DspRead(kMlinkFeedback2 + at);
        r.feedback3 = DspRead(kMlinkFeedback3 + at);
        after = DspRead(kMlinkHandshake + at);
      } while (((r.handshake ^ after) & 3u) != 0);
    }
    // Bound input words are read whether or not the axis is active.
    if (c.inputBound[i] != 0) c.inputWords[i] = DspRead(kMlinkInputWord + at);
  }
}

// Sends the core's results after the tick. An inactive axis still gets its output word if one is
// bound, but no commands.
void M_LINKDevice::WriteAxes() {
  MlinkBoardCells& c = cells_;
  if (c.ioOutputEnabled != 0) {
    uint16_t io;
    std::memcpy(&io, c.ioOutputs, 2);
    DspWrite(io, kMlinkBoardIo);
  }
  const uint32_t count = c.axisCount > kAxes ? kAxes : c.axisCount;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = kMlinkAxisStride * i;
    MlinkAxisRecord& r = c.records[i];
    if (c.outputBound[i] != 0) DspWrite(r.output, kMlinkOutputWord + at);
    if (c.active[i] == 0) continue;
    DspWrite(r.output, kMlinkOutputWord + at);
    DspWrite(r.command, kMlinkCommand + at);
    // Sent in one cycle only: the cell is cleared after the write, and zero means nothing to send.
    if (r.oneShot != 0) {
      DspWrite(r.oneShot, kMlinkOneShot + at);
      r.oneShot = 0;
    }
    DspWrite(r.command2, kMlinkCommand2 + at);
  }
}

// Returns false when the interrupt is not this board's, so that another handler on the line can
// take it. A cycle runs in a fixed order: inputs of all the boards, the core's tick, outputs, and
// the acknowledge last.
bool M_LINKDevice::OnInterrupt() {
  if (!bridge_.present || !port_.present) return false;
  if ((Bridge16(kMlinkBridgeInterrupt) & kMlinkCycleInterrupt) == 0) return false;
  if (Stopped()) {
    // A stopped board must still acknowledge, or its interrupt would stay raised.
    Bridge16(kMlinkBridgeInterrupt, kMlinkAcknowledge);
    return true;
  }
  InterruptsOff off;
  HandOverStagedInputs(FieldBusReadSize());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Inputs);
  // Boards that are not started yet (their ranges not mapped) are left out of the cycle.
  ForEachListedBoard(State().MLinkDevices, [](M_LINKDevice& b) {
    if (b.port_.present) b.ReadAxes();
  });
  TickCoreInMutex();
  ForEachListedBoard(State().MLinkDevices, [](M_LINKDevice& b) {
    if (b.port_.present) b.WriteAxes();
  });
  CountPlcSignalTick(EventSlots());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitFourCards, AuxiliaryHalf::Outputs);
  // While earlier deferred work is pending, no new field bus outputs are staged and nothing is
  // queued; a later cycle does it.
  if (!DeferredPending()) {
    if (State().FieldBusCard != nullptr) StageFieldBusOutputs(FieldBusWriteSize());
    QueueDeferredOnce();
  }
  Bridge16(kMlinkBridgeInterrupt, kMlinkAcknowledge);
  return true;
}

void M_LINKDevice::FieldBusStep() {
  ExchangeStagedWithCardOnly(State(), FieldBusReadSize(), FieldBusWriteSize());
}

// ---- the DSP loader ----

void M_LINKDevice::ScanPosition(char low, char high, uint32_t flags, bool dataMemory) {
  uint16_t value = 0;
  switch (lowScanner_.Take(low, &value)) {
    case TaggedScanner::kAddress:
      loadAddress_ = value | flags;
      // Only the data memory form selects host access itself; a program load relies on the control
      // word left by ConfigureDsp or the ResetLoader request.
      if (dataMemory) Port(kPortControl, kMlinkHostAccess);
      Port(kPortAddress, loadAddress_);
      break;
    case TaggedScanner::kData:
      lowWord_ = value;
      break;
    default:
      break;
  }
  if (highScanner_.Take(high, &value) != TaggedScanner::kData) return;
  if (dataMemory) Port(kPortControl, kMlinkHostAccess);
  Port(kPortAddress, loadAddress_);
  loadAddress_ += 4;
  Port(dataMemory ? kPortRead : kPortWrite, lowWord_ | (static_cast<uint32_t>(value) << 16));
}

// Request layout: word 1 flags, words 2 and 3 the two text lengths, the low text at byte 16 and
// the high text always kMlinkTextBytes after it, however short the low one is. The scanners keep
// their state between requests, so an image may be split at any character.
NTSTATUS M_LINKDevice::HandleLoadBlock(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < kMlinkLoadBlockBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  const uint32_t flags = RequestWord(b.data, 1);
  const uint32_t lowLength = RequestWord(b.data, 2);
  const uint32_t highLength = RequestWord(b.data, 3);
  if (lowLength > kMlinkTextBytes || highLength > kMlinkTextBytes || !port_.present) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  const auto* low = reinterpret_cast<const char*>(b.data + 16);
  const auto* high = low + kMlinkTextBytes;
  wdm::SpinLockGuard core(CoreRequestLock);
  for (uint32_t p = 0; p < lowLength; ++p) {
    // The low text sets the number of positions; a shorter high text is filled with blanks, which
    // the scanner ignores.
    ScanPosition(low[p], p < highLength ? high[p] : ' ', flags, false);
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

// Reads both halves in step, 256 bytes at a time, because ScanPosition needs characters of the
// same position together. The piece that comes up short in either file is the last.
NTSTATUS M_LINKDevice::LoadFilePair(const char* lowPath, const char* highPath, uint32_t flags,
                                    bool dataMemory) {
  wdm::KernelFile low, high;
  NTSTATUS status = low.Open(lowPath, wdm::KernelFileMode::Read);
  if (!wdm::NT_SUCCESS(status)) return status;
  status = high.Open(highPath, wdm::KernelFileMode::Read);
  if (!wdm::NT_SUCCESS(status)) return status;
  char lowPiece[kFilePiece];
  char highPiece[kFilePiece];
  for (;;) {
    uint32_t lowRead = 0, highRead = 0;
    if (!wdm::NT_SUCCESS(low.Read(lowPiece, kFilePiece, &lowRead)) ||
        !wdm::NT_SUCCESS(high.Read(highPiece, kFilePiece, &highRead))) {
      return status;
    }
    {
      // The mutex is held for one piece at a time and not during the file reads, so the cycle can
      // run in between.
      wdm::SpinLockGuard core(CoreRequestLock);
      for (uint32_t p = 0; p < lowRead; ++p) {
        ScanPosition(lowPiece[p], p < highRead ? highPiece[p] : ' ', flags, dataMemory);
      }
    }
    if (lowRead < kFilePiece || highRead < kFilePiece) return status;
  }
}

NTSTATUS M_LINKDevice::LoadFromFiles() {
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    // Besides the setup values, this leaves host access selected on the port, which the program
    // pair below needs.
    ConfigureDsp();
  }
  const NTSTATUS status = LoadFilePair("\\DosDevices\\C:\\QUILO\\PGM.LSB",
                                       "\\DosDevices\\C:\\QUILO\\PGM.MSB", 0, false);
  // Data memory is loaded only if both program files could be opened.
  if (!wdm::NT_SUCCESS(status)) return status;
  return LoadFilePair("\\DosDevices\\C:\\QUILO\\DATAMEM.LSB",
                      "\\DosDevices\\C:\\QUILO\\DATAMEM.MSB", kMlinkDataMemory, true);
}

// ---- file requests ----

NTSTATUS M_LINKDevice::CopyFile(const uint8_t* request) {
  std::string destination, source;
  // Both paths are checked before either file is opened, so a refused request creates no
  // destination.
  if (!ReadFilePath(request, kDestination, &destination) ||
      !ReadFilePath(request, kSource, &source)) {
    return wdm::STATUS_INVALID_PARAMETER;
  }
  wdm::KernelFile in;
  const NTSTATUS status = in.Open(source, wdm::KernelFileMode::Read);
  if (!wdm::NT_SUCCESS(status)) return status;
  wdm::KernelFile out;
  if (!wdm::NT_SUCCESS(out.Open(destination, wdm::KernelFileMode::CreateNew))) return status;
  uint8_t piece[kFilePiece];
  for (;;) {
    uint32_t read = 0;
    if (!wdm::NT_SUCCESS(in.Read(piece, kFilePiece, &read))) return status;
    if (read > 0 && !wdm::NT_SUCCESS(out.Write(piece, read))) return status;
    // A short piece ends the copy: 600 bytes go as 256, 256 and 88. At 512 bytes a third read
    // brings nothing, and nothing is written for it.
    if (read < kFilePiece) return status;
  }
}

// Opens and closes the log for each line; if it cannot be opened, the line is dropped. The system
// time is printed as two decimal 32-bit halves, ten digits each because 4294967295 has ten, so the
// time is the first times 2^32 plus the second.
void M_LINKDevice::AppendDebugLog(const char* line) const {
  wdm::KernelFile log;
  if (!wdm::NT_SUCCESS(log.Open(kMlinkLogPath, wdm::KernelFileMode::Append))) return;
  int64_t now = 0;
  wdm::KeQuerySystemTime(&now);
  const auto time = static_cast<uint64_t>(now);
  char text[kMlinkLogLineMost + 32];
  const int n = std::snprintf(text, sizeof text, "%010u-%010u  %.255s\r\n",
                              static_cast<unsigned>(time >> 32), static_cast<unsigned>(time), line);
  // The length comes from the stored text, as snprintf returns the untruncated length, which could
  // exceed the buffer.
  if (n > 0) log.Write(text, static_cast<uint32_t>(std::strlen(text)));
}

// Word 0 selects the action: 0 appends a log line, 1 copies a file, 2 loads the DSP from files.
// Any other value succeeds without doing anything.
NTSTATUS M_LINKDevice::HandleFileRequest(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 4) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  switch (RequestWord(b.data, 0)) {
    case 0: {
      // The text field must be complete: 12 + 128 = 140 bytes, which also covers words 1 and 2.
      if (b.inLength < kLogText + kLogTextBytes) {
        return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      }
      const auto* text = reinterpret_cast<const char*>(b.data + kLogText);
      const size_t length = strnlen(text, kLogTextBytes);
      // No zero within the 128 bytes means the text is unterminated, so 127 characters is the most
      // accepted.
      if (length == kLogTextBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      char line[kMlinkLogLineMost + 1];
      // The requester's text is data, never a format.
      std::snprintf(line, sizeof line, "M_LINK %u %s %u", RequestWord(b.data, 1), text,
                    RequestWord(b.data, 2));
      AppendDebugLog(line);
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    }
    case 1:
      // CopyFile reads at fixed offsets and knows no length, so the size has to be checked here.
      if (b.inLength < kMlinkFileRequestBytes) {
        return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      }
      return Complete(irp, CopyFile(b.data), 0);
    case 2:
      if (!port_.present) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      return Complete(irp, LoadFromFiles(), 0);
    default:
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
}

// ---- requests ----

NTSTATUS M_LINKDevice::HandleRegister(wdm::Irp* irp, const Buffers& b, uint32_t code) {
  const bool write = code == static_cast<uint32_t>(MlinkCode::WritePortRegister) ||
                     code == static_cast<uint32_t>(MlinkCode::WriteBridgeRegister);
  const bool onPort = code == static_cast<uint32_t>(MlinkCode::ReadPortRegister) ||
                      code == static_cast<uint32_t>(MlinkCode::WritePortRegister);
  const MappedRange& range = onPort ? port_ : bridge_;
  if (!range.present) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const RegisterCode reg{RegisterWindow::Memory, 4, write};
  wdm::SpinLockGuard core(CoreRequestLock);
  const RegisterAnswer answer = ServeRegisterRequest(reg, range, b.data, b.inLength, b.outLength);
  return Complete(irp, answer.status, answer.bytes);
}

// Word 0 is the DSP address and word 1 the value. A write needs 8 input bytes; a read needs only
// the address, but 8 output bytes, since the value is stored in word 1 and the address goes back
// with it.
NTSTATUS M_LINKDevice::HandleDspWord(wdm::Irp* irp, const Buffers& b, bool write) {
  if (b.data == nullptr || b.inLength < (write ? 8u : 4u) || (!write && b.outLength < 8) ||
      !port_.present) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  // The core mutex keeps the interrupt's own address and data pair off the port meanwhile.
  wdm::SpinLockGuard core(CoreRequestLock);
  HostAccessOnce();
  Port(kPortAddress, RequestWord(b.data, 0));
  if (write) {
    Port(kPortWrite, RequestWord(b.data, 1));
    return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
  StoreRequestWord(b.data, 1, Port(kPortRead));
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}

// The board's own codes are handled first. The second switch then filters the common ones, and
// what remains goes to the frame.
NTSTATUS M_LINKDevice::DeviceControl(wdm::Irp* irp) {
  const uint32_t code = CodeOf(irp);
  const Buffers b = BuffersOf(irp);
  switch (static_cast<MlinkCode>(code)) {
    case MlinkCode::ReadPortRegister:
    case MlinkCode::WritePortRegister:
    case MlinkCode::ReadBridgeRegister:
    case MlinkCode::WriteBridgeRegister:
      return HandleRegister(irp, b, code);
    case MlinkCode::ReadDspWord:
    case MlinkCode::ReadDspWordAgain:
      return HandleDspWord(irp, b, false);
    case MlinkCode::WriteDspWord:
    case MlinkCode::WriteDspWordAgain:
      return HandleDspWord(irp, b, true);
    case MlinkCode::FileRequest:
      return HandleFileRequest(irp, b);
    case MlinkCode::LoadBlock:
      return HandleLoadBlock(irp, b);
    case MlinkCode::ResetLoader:
    case MlinkCode::ConfigureDsp:
    case MlinkCode::ResetBoard:
    case MlinkCode::StartDsp: {
      if (!port_.present || !bridge_.present) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      if (code == static_cast<uint32_t>(MlinkCode::ResetBoard)) {
        ResetBoard();  // outside the core mutex, as at open
        return Complete(irp, wdm::STATUS_SUCCESS, 0);
      }
      // The three remaining actions are short port sequences, so they can hold the mutex
      // throughout, unlike the reset with its waits.
      wdm::SpinLockGuard core(CoreRequestLock);
      if (code == static_cast<uint32_t>(MlinkCode::ResetLoader)) {
        ResetLoader();
        Port(kPortControl, kMlinkHostAccess);
      } else if (code == static_cast<uint32_t>(MlinkCode::ConfigureDsp)) {
        ConfigureDsp();
      } else {
        for (uint32_t at : {0x2000u, 0x2100u, 0x2200u, 0x2300u}) DspWrite(0x8000, at);
        // The run value must follow the four writes, because each DspWrite sets the control word
        // back to host access.
        Port(kPortControl, kMlinkRun);
        StartBoard();
      }
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    }
    default:
      break;
  }
  switch (code) {
    case static_cast<uint32_t>(DriverRequestCode::FieldBusReadSize):
    case static_cast<uint32_t>(DriverRequestCode::FieldBusWriteSize):
      // Only a published card takes the counts; without one nothing changes.
      if (State().FieldBusCard == nullptr) return Complete(irp, wdm::STATUS_SUCCESS, 0);
      return BoardFrameDevice::DeviceControl(irp);
    // These requests are refused here, so they never reach the frame's handling.
    case static_cast<uint32_t>(DriverRequestCode::HandlingHec):
    case kMapExchangeAreaCode:
    case kMapSharedAreaCode:
      return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
    default:
      return BoardFrameDevice::DeviceControl(irp);
  }
}
