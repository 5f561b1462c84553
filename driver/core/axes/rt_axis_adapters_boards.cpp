// The board-family adapters: no hardware (0), counter chips (1), the 32-bit register board
// (2), the byte-register board (10), counter channels of the point resolver (11, 20, 30/50,
// 60/61), the port board (40), the software pulse timer (1000) and a port board's pulse
// channel (1002).
//
// Board windows (1, 2, 10) are device memory and go through the register accessors, so a
// board sees each access as the chip would; channel blocks, port records and timers are
// plain memory. An interface whose block is null reads a count of 0 and touches nothing.
#include <bit>
#include <cstring>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/points/rt_adapter_images.h"
#include "driver/core/points/rt_point_images.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/io_resolvers.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/port_space.h"

// Turns the registers of counter boards, point-resolver channels, port boards and pulse timers
// into one 64-bit axis count, and serves presets, marks and probe latches on them.
// RtBoardAdapterFor hands out a row of a constant table. The row's lookup finds the board, with
// counter chips, register boards and first-kind port boards started at their first registration;
// its preset then makes device and count agree, and its read runs pending marker and probe steps.
// Types 0, 1, 2, 1000 and 1002 have their own read, the others fill hooks for RtCommonRead. State
// lives in the axis, the port records and the devices, none in this code.
static_assert(std::endian::native == std::endian::little);

namespace {

// ---- access helpers ----

bool IsDummy(uintptr_t address) {
  // Tests the whole dummy range, not just its start, because an address with an offset already
  // added may point into the middle of the cell. Null counts as dummy too, so callers need one
  // test for both.
  const uintptr_t dummy = reinterpret_cast<uintptr_t>(DummyCell);
  return address == 0 || (address >= dummy && address < dummy + kDummyCellBytes);
}

// Device registers of a board window.
uint8_t Reg8(uint8_t* p, uint32_t offset) { return wdm::READ_REGISTER_UCHAR(p + offset); }
void SetReg8(uint8_t* p, uint32_t offset, uint8_t value) {
  wdm::WRITE_REGISTER_UCHAR(p + offset, value);
}
void SetReg16(uint8_t* p, uint32_t offset, uint16_t value) {
  // The chip lookup adds an address byte of 0 to 255 to the window, so a 16-bit register can land
  // on an odd address, where one 16-bit access would be misaligned. It is then written as two
  // bytes, low byte first: with address 0x11 the register at offset 8 lies at 0x19, and the bytes
  // go to 0x19 and 0x1A.
  uint8_t* reg = p + offset;
  if (reinterpret_cast<uintptr_t>(reg) % 2 == 0) {
    wdm::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(reg), value);
  } else {
    SetReg8(p, offset, static_cast<uint8_t>(value));
    SetReg8(p, offset + 1, static_cast<uint8_t>(value >> 8));
  }
}
// Big-endian 32-bit registers (type 2); the window keeps them 4-byte aligned.
uint32_t RegBe32(uint8_t* p, uint32_t offset) {
  // The CPU is little-endian (asserted above) and the board is not, so each access swaps the
  // bytes: a register value of 1 crosses the bus as 0x01000000. Masks and bit numbers in the type
  // 2 code are therefore written in the board's own order, and mixing in a plain register access
  // would hit the wrong bits.
  return __builtin_bswap32(
      wdm::READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(p + offset)));
}
void SetRegBe32(uint8_t* p, uint32_t offset, uint32_t value) {
  wdm::WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(p + offset),
                            __builtin_bswap32(value));
}

// Plain little-endian memory (channel blocks).
uint32_t Mem32(const uint8_t* p, uint32_t offset) {
  // Copying through memcpy keeps the access valid for any alignment of the block and avoids
  // reading bytes through a pointer of another type.
  uint32_t value;
  std::memcpy(&value, p + offset, sizeof value);
  return value;
}
void SetMem32(uint8_t* p, uint32_t offset, uint32_t value) {
  std::memcpy(p + offset, &value, sizeof value);
}
void AndMem32(uint8_t* p, uint32_t offset, uint32_t mask) {
  SetMem32(p, offset, Mem32(p, offset) & mask);
}
void OrMem32(uint8_t* p, uint32_t offset, uint32_t bits) {
  SetMem32(p, offset, Mem32(p, offset) | bits);
}

// a + sign x b on the 64-bit count register, wrapping.
int64_t Wrapping(int64_t a, int64_t b, int sign) {
  // Unsigned arithmetic wraps by definition, while an overflow of int64_t would be undefined.
  // Subtraction adds the two's complement, 0 - ub, so adding and then subtracting the same offset
  // gives back the start value even across the 64-bit limit.
  const uint64_t ub = static_cast<uint64_t>(b);
  return static_cast<int64_t>(static_cast<uint64_t>(a) + (sign > 0 ? ub : 0 - ub));
}

uint8_t* Feedback(const RtAxis& axis) { return axis.feedback.block1; }

// The fallback of the reads when the block or the position record is missing. Besides zeroing the
// count it drops the probe request, so a request does not stay pending on an interface that cannot
// serve it.
void ReadNothing(RtAxis& axis) {
  if (axis.position != nullptr) axis.position->count = 0;
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeProbeRequest);
}

int64_t CountOf(const RtAxis& axis) { return axis.position != nullptr ? axis.position->count : 0; }
void ZeroCount(RtAxis& axis) {
  if (axis.position != nullptr) axis.position->count = 0;
}

// ---- lookups ----

RtBoardCell WindowCell(uint8_t* window, uint32_t offset) {
  // The offset is checked before it is added, so the result stays inside the window. The cell also
  // carries the bytes left behind the offset, which lets a caller check that its registers fit.
  if (IsDummy(reinterpret_cast<uintptr_t>(window)) || offset >= kRtBoardWindowBytes) return {};
  return RtBoardCell{reinterpret_cast<uintptr_t>(window + offset), kRtBoardWindowBytes - offset};
}

// Counter chips: the window of the first counter-board table plus the address byte; both
// chips of the address start at its first registration.
constexpr uint32_t kChipBytes = 32;  // the second chip lies 32 bytes after the first
constexpr uint32_t kChipFlags = 0, kChipSecond = 2, kChipData = 4, kChipCommand = 6, kChipWord8 = 8,
                   kChipIndex = 14;

void StartCounterChip(uint8_t* chip) {
  // The commands go out in this order before the other registers are cleared. Index 0 and command
  // 0x68 are also what DisarmChip writes, so a change to one place has to be weighed against the
  // other.
  for (uint8_t command : {uint8_t{0x20}, uint8_t{0x68}, uint8_t{0xB0}, uint8_t{0xC3}}) {
    SetReg8(chip, kChipCommand, command);
  }
  SetReg8(chip, kChipSecond, 0);
  SetReg16(chip, kChipWord8, 0);
  SetReg8(chip, kChipIndex, 0);
}

RtBoardCell LookupChips(RtCoreDescriptor& core, uint16_t, int board, int address, int) {
  // The board is listed by window plus address, so two addresses in one window are started
  // separately. Both chips must fit behind the address (64 bytes), or nothing is found. A later
  // lookup of a listed address skips the start, which would otherwise disturb chips already
  // counting for another axis.
  if (address < 0 || address > 0xFF) return {};
  const RtBoardCell cell = WindowCell(GetBaseBoardWindow(board), static_cast<uint32_t>(address));
  if (!cell.Found() || cell.bytes < 2 * kChipBytes) return {};
  uint8_t* chip = cell.Bytes();
  const RtBoardListing listing = RtListCounterBoard(core, chip);
  if (listing == RtBoardListing::kFull) return {};
  if (listing == RtBoardListing::kNew) {
    StartCounterChip(chip);
    StartCounterChip(chip + kChipBytes);
  }
  return cell;
}

// The 32-bit register board: enable at 0, control at 4, value at 8, counters at 16 + 4c.
constexpr uint32_t kBoardEnable = 0, kBoardControl = 4, kBoardValue = 8, kBoardCounters = 16;
constexpr int kBoardChannels = 7;

RtBoardCell LookupRegisterBoard(RtCoreDescriptor& core, uint16_t, int board, int, int) {
  const RtBoardCell cell = WindowCell(GetAuxBoardWindow(board), 0);
  if (!cell.Found()) return {};
  uint8_t* window = cell.Bytes();
  const RtBoardListing listing = RtListCounterBoard(core, window);
  if (listing == RtBoardListing::kFull) return {};
  if (listing == RtBoardListing::kNew) {
    // The channels are disabled first, then the control word is set with the mark bits (18 and up)
    // clear, and last the value and the remaining registers through offset 60 are zeroed. This
    // runs once per window, because a repeat would wipe the counters of channels in use.
    SetRegBe32(window, kBoardEnable, 0);
    SetRegBe32(window, kBoardControl, 0x0003FFC0);
    for (uint32_t offset = 8; offset <= 60; offset += 4) SetRegBe32(window, offset, 0);
  }
  return cell;
}

// The byte-register board: the board number names a window of the first table; the binding
// adds the channel's 8 bytes to the input block, the output block lies 1024 bytes further.
constexpr uint32_t kByteBoardOutputs = 1024;

RtBoardCell LookupByteBoard(RtCoreDescriptor& core, uint16_t, int board, int, int channel) {
  // The channel is only range-checked here; the cell returned is the whole window, since the
  // binding adds the channel offset. Nothing is written to the board at its first registration, so
  // kNew and kListed are treated alike and only a full list fails.
  if (board < 0 || board > 15 || channel < 0 || channel > 15) return {};
  const RtBoardCell cell = WindowCell(GetBaseBoardWindow(board), 0);
  if (!cell.Found()) return {};
  if (RtListCounterBoard(core, cell.Bytes()) == RtBoardListing::kFull) return {};
  return cell;
}

// Kind and channel limit are template arguments so that each instance has the plain
// RtBoardLookupFn signature and fits the table. The core is not used: these channels are not put
// in the counter-board list here.
template <uint8_t Kind, int MaxChannel>
RtBoardCell LookupPointKind(RtCoreDescriptor&, uint16_t, int board, int address, int channel) {
  return RtPointKindLookup(Kind, MaxChannel, board, address, channel);
}

// Port boards: the I/O base; a first-kind record starts with its outputs and the nine
// 16-bit ports at base + 0x40 ... + 0x50 set to 0x2000.
constexpr uint64_t kPortBoardPorts = 0x68;

RtBoardCell PortCell(RtCoreDescriptor& core, uintptr_t base, uint16_t kind) {
  // The base is an I/O port number, not a pointer. Its last port must stay within the 64 K port
  // space, so the highest base accepted is 0xFF98 (0xFF98 + 0x68 = 0x10000). After this check the
  // casts to 32 bits lose nothing.
  if (base == 0 || base == kAbsentPortBase || IsDummy(base) || base + kPortBoardPorts > 0x10000) {
    return {};
  }
  bool isNew = false;
  RtPortRecord* record = RtListPortBoard(core, static_cast<uint32_t>(base), kind, &isNew);
  if (record == nullptr) return {};
  // Only a newly listed first-kind board gets its start values. Repeating this at a later lookup
  // would overwrite outputs that other axes or points on the same board already use. Second-kind
  // boards are registered without any port access.
  if (isNew && kind == kRtPortKindFirst) {
    record->output66 = 7;
    for (int i = 0; i < 3; ++i) record->output6x[i] = 0;
    record->output32 = 0x0700;
    for (uint32_t port = 0x40; port <= 0x50; port += 2) {
      wdm::WRITE_PORT_USHORT(static_cast<uint32_t>(base) + port, 0x2000);
    }
  }
  RtBoardCell cell{base, kPortBoardPorts};
  cell.port = true;
  cell.portRecord = record;
  return cell;
}

RtBoardCell LookupPortBoard(RtCoreDescriptor& core, uint16_t, int board, int, int) {
  // The range check comes before the cast because the board number is shifted into bits 16 to 23
  // of the point key: board 2 gives 0x10020000, while a negative number would spill into the kind
  // byte above it.
  if (board < 0 || board > 15) return {};
  return PortCell(core,
                  ResolveIoPoint((uint32_t{0x10} << 24) | (static_cast<uint32_t>(board) << 16)),
                  kRtPortKindFirst);
}

// ---- type 0: no hardware ----

void ReadNone(RtAxis& axis) {
  RtAxisPosition* p = axis.position;
  if (p != nullptr) {
    // The extension rule compares raw readings, so the offset is added back before it and taken
    // off after it. With offset 0, a count of 65530 and a simulated count of 65546, the reading is
    // 10; the jump of 65520 is taken as a forward wrap and the count becomes 65546.
    const int64_t extended = Wrapping(p->count, p->deviceOffset, +1);
    p->count = Wrapping(RtExtendDifference16(extended, static_cast<uint16_t>(p->simulatedCount)),
                        p->deviceOffset, -1);
  }
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeProbeRequest);
}

void PresetNone(RtAxis& axis) { RtSoftwarePreset(axis, ReadNone); }

void MarkerNone(RtAxis& axis) {
  // There is no device to wait for, so arming, mark and completion all happen in one call. The
  // count is zeroed before the preset because the preset keeps whatever count it finds. The seen
  // and done bits are set last, after the preset's read has run.
  axis.handshakeFlags |= kRtHandshakeMarkerArmed;
  ZeroCount(axis);
  PresetNone(axis);
  axis.startFlags |= kRtStartMarkFound;
  if ((axis.startFlags & kRtStartWantMarkAfterZero) != 0) axis.startFlags |= kRtStartMarkAfterZero;
  axis.handshakeFlags |= kRtHandshakeMarkerSeen | kRtHandshakeMarkerDone;
}

// ---- type 1: counter chips ----
// Commands of the preset, marker and probe are written twice in a row.

void Command(uint8_t* chip, uint8_t command) { SetReg8(chip, kChipCommand, command); }
void CommandTwice(uint8_t* chip, uint8_t command) {
  Command(chip, command);
  Command(chip, command);
}
bool ChipFired(uint8_t* chip) { return (Reg8(chip, kChipFlags) & 0x40) != 0; }

uint16_t ChipReading(uint8_t* chip, bool transfer) {
  // The transfer is skipped when the output latch already holds a captured position, since the
  // command would replace it with the running count. The byte pointer must be reset before the two
  // reads: both use the same register, and the chip answers low byte, then high byte. Separate
  // statements keep that order.
  if (transfer) Command(chip, 0x02);  // counter to the output latch
  Command(chip, 0x01);                // reset the byte pointer
  const uint8_t low = Reg8(chip, kChipData);
  const uint8_t high = Reg8(chip, kChipData);
  return static_cast<uint16_t>(low | (high << 8));
}

bool ArmChipMarker(RtAxis& axis) {
  // Without a chip the arming still answers true, because false would ask for the arming to be
  // repeated at each call. ChipMarkReported then stays false. The three zero bytes are the value
  // to be loaded at the mark, so they must be written before the index register and command 0x48
  // arm it.
  uint8_t* chip = Feedback(axis);
  if (chip == nullptr) return true;
  CommandTwice(chip, 0x01);
  for (int i = 0; i < 3; ++i) SetReg8(chip, kChipData, 0);
  SetReg8(chip, kChipIndex, 1);
  CommandTwice(chip, 0x48);
  return true;
}
bool ChipMarkReported(RtAxis& axis) {
  return Feedback(axis) != nullptr && ChipFired(Feedback(axis));
}
void DisarmChip(RtAxis& axis) {
  uint8_t* chip = Feedback(axis);
  if (chip == nullptr) return;
  // Used for both marker and probe, which share the index register and flag 0x40 of the chip.
  // Ending one therefore also ends the arming of the other.
  SetReg8(chip, kChipIndex, 0);
  CommandTwice(chip, 0x68);
}
constexpr RtMarkerDevice kChipMarker{ArmChipMarker, ChipMarkReported, ZeroCount, DisarmChip};
void MarkerChips(RtAxis& axis) { RtCommonMarkerStep(axis, kChipMarker); }

bool ArmChipProbe(RtAxis& axis, int input) {
  uint8_t* chip = Feedback(axis);
  if (chip == nullptr) return true;
  SetReg8(chip, kChipIndex, input == 1 ? 0x01 : 0x13);
  CommandTwice(chip, 0x68);
  return true;
}
bool ChipProbeLatched(RtAxis& axis, int) { return ChipMarkReported(axis); }
constexpr RtProbeDevice kChipProbe{ArmChipProbe, ChipProbeLatched, DisarmChip};
int ProbeChips(RtAxis& axis) { return RtCommonProbeStep(axis, kChipProbe); }

void ReadChips(RtAxis& axis) {
  uint8_t* chip = Feedback(axis);
  RtAxisPosition* p = axis.position;
  if (chip == nullptr || p == nullptr) return ReadNothing(axis);
  constexpr uint16_t kProbeBits = kRtHandshakeProbeArmed | kRtHandshakeProbeRequest;
  const uint16_t probe = axis.handshakeFlags & kProbeBits;
  // The flag is tested before the reading is taken, because that decides whether the reading may
  // transfer the counter. It is only looked at with the probe both armed and requested; otherwise
  // a flag raised by the marker could be taken for a probe event.
  const bool fired = probe == kProbeBits && ChipFired(chip);
  p->count = RtExtendDifference16(p->count, ChipReading(chip, !fired));
  if (fired) {
    // The output latch holds the index latch: the count there is the probe position.
    RtTakeProbeLatch(axis);
    // The count still holds the latched position here, so after the probe step the counter is
    // transferred and read again. If the latch held 1000 and the axis has since moved to 1012, the
    // event records 1000 and the read ends with 1012.
    ProbeChips(axis);
    p->count = RtExtendDifference16(p->count, ChipReading(chip, true));
  } else if (probe != 0 && probe != kProbeBits) {
    ProbeChips(axis);  // arms or disarms
    p->count = RtExtendDifference16(p->count, ChipReading(chip, true));
  }
  if ((axis.handshakeFlags & kRtHandshakeMarkerArmed) != 0 &&
      (axis.handshakeFlags & kRtHandshakeMarkerDone) == 0) {
    MarkerChips(axis);
    // At the mark the chip restarts from zero, so the old count is no use as a base and the
    // extension starts from 0. A reading of 65533 just after the mark then gives -3: the jump
    // exceeds half the range and bit 15 of the old reading 0 is clear, so it counts as a backward
    // wrap.
    if ((axis.handshakeFlags & kRtHandshakeMarkerSeen) != 0) {
      p->count = RtExtendDifference16(0, ChipReading(chip, true));
    }
  }
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeProbeRequest);
}

void PresetChips(RtAxis& axis) {
  uint8_t* chip = Feedback(axis);
  if (chip == nullptr) return;
  const uint64_t count = static_cast<uint64_t>(CountOf(axis));
  // The pointer reset makes the first data byte the lowest one, and the final command loads the
  // counter only after all three bytes are in place. A count of 70000 (0x011170) is sent as 0x70,
  // 0x11, 0x01; higher bits are dropped, and a negative count goes out as its two's complement.
  CommandTwice(chip, 0x01);
  for (int byte = 0; byte < 3; ++byte)
    SetReg8(chip, kChipData, static_cast<uint8_t>(count >> (8 * byte)));
  CommandTwice(chip, 0x08);
}

// ---- type 2: 32-bit register board ----

int BoardChannel(const RtAxis& axis) { return static_cast<int>(axis.feedback.channel) - 1; }
// Channels are configured from 1 and used from 0. This check guards the shifts and the register
// offsets below, so each type 2 routine must pass it before touching the window.
bool BoardBound(const RtAxis& axis) {
  const int c = BoardChannel(axis);
  return Feedback(axis) != nullptr && c >= 0 && c < kBoardChannels;
}
// Each channel owns two neighbouring control bits: bits 18 and 19 for c = 0, up to 30 and 31 for c
// = 6. The unsigned 1u matters for the top pair, where a signed shift would reach the sign bit.
uint32_t MarkBits(int c) { return (1u << (18 + 2 * c)) | (1u << (19 + 2 * c)); }

bool ArmBoardMarker(RtAxis& axis) {
  if (!BoardBound(axis)) return true;
  uint8_t* w = Feedback(axis);
  const int c = BoardChannel(axis);
  // The channel is disabled before the value register is changed. That register is shared by all
  // channels of the board, so each routine writes it again for its own channel and must not rely
  // on what it held before.
  SetRegBe32(w, kBoardEnable, RegBe32(w, kBoardEnable) & ~(1u << c));
  SetRegBe32(w, kBoardValue, 0);
  SetRegBe32(w, kBoardControl, (RegBe32(w, kBoardControl) & ~(1u << 28)) | MarkBits(c));
  return true;
}
bool BoardMarkReported(RtAxis& axis) {
  if (!BoardBound(axis)) return false;
  // The sense is the reverse of the other boards: arming sets the two bits, and the mark counts as
  // reported when both read back as 0.
  return (RegBe32(Feedback(axis), kBoardControl) & MarkBits(BoardChannel(axis))) == 0;
}
void DisarmBoard(RtAxis& axis) {
  if (!BoardBound(axis)) return;
  uint8_t* w = Feedback(axis);
  SetRegBe32(w, kBoardControl, RegBe32(w, kBoardControl) & ~MarkBits(BoardChannel(axis)));
}
constexpr RtMarkerDevice kBoardMarker{ArmBoardMarker, BoardMarkReported, ZeroCount, DisarmBoard};
void MarkerBoard(RtAxis& axis) { RtCommonMarkerStep(axis, kBoardMarker); }

void ReadBoard(RtAxis& axis) {
  if (!BoardBound(axis) || axis.position == nullptr) return ReadNothing(axis);
  uint8_t* w = Feedback(axis);
  const uint32_t reg = kBoardCounters + 4 * static_cast<uint32_t>(BoardChannel(axis));
  // The register is the full signed position, so no wrap is tracked and nothing of the old count
  // is kept: 0xFFFFFFFF reads as -1. It is read again after a mark, because the marker step has
  // zeroed the count in between.
  axis.position->count = RtSignExtend32(RegBe32(w, reg));
  if ((axis.handshakeFlags & kRtHandshakeMarkerArmed) != 0 &&
      (axis.handshakeFlags & kRtHandshakeMarkerDone) == 0) {
    MarkerBoard(axis);
    if ((axis.handshakeFlags & kRtHandshakeMarkerSeen) != 0) {
      axis.position->count = RtSignExtend32(RegBe32(w, reg));
    }
  }
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeProbeRequest);
}

void PresetBoard(RtAxis& axis) {
  if (!BoardBound(axis)) return;
  uint8_t* w = Feedback(axis);
  const int c = BoardChannel(axis);
  // The control bits are cleared first so that no armed mark interferes, then the value is
  // written, and the channel is enabled last. The mask 0x7F keeps the enable bits of the seven
  // channels, so presetting one axis leaves its neighbours running.
  SetRegBe32(w, kBoardControl, RegBe32(w, kBoardControl) & ~((1u << 28) | MarkBits(c)));
  SetRegBe32(w, kBoardValue, static_cast<uint32_t>(static_cast<uint64_t>(CountOf(axis))));
  SetRegBe32(w, kBoardEnable, (RegBe32(w, kBoardEnable) & 0x7F) | (1u << c));
}

// ---- type 10: byte-register board ----
// P the channel's input block, W its output block 1024 bytes further (8 bytes each).

uint8_t* ByteInputs(const RtAxis& axis) { return Feedback(axis); }
// Null is passed on instead of adding 1024 to it; otherwise the callers' null checks would miss an
// unbound interface.
uint8_t* ByteOutputs(const RtAxis& axis) {
  return Feedback(axis) != nullptr ? Feedback(axis) + kByteBoardOutputs : nullptr;
}

int64_t ByteCounter(RtAxis& axis) {
  // No null check here or in the latch read: both are reached through RtCommonRead, which
  // ReadBytes calls only with a bound block.
  uint8_t* p = ByteInputs(axis);
  return Reg8(p, 0) | (Reg8(p, 1) << 8);
}
int64_t ByteLatch(RtAxis& axis) {
  uint8_t* p = ByteInputs(axis);
  return Reg8(p, 2) | (Reg8(p, 3) << 8);
}
void ByteModeAnd(uint8_t* w, uint8_t mask) {
  SetReg8(w, 5, static_cast<uint8_t>(Reg8(w, 5) & mask));
}

bool ArmByteMarker(RtAxis& axis) {
  uint8_t* w = ByteOutputs(axis);
  if (w == nullptr) return true;
  // Bits 2 and 3 of the mode register are cleared before the zero value is written, and bit 3 is
  // set only after it. The register is changed by read and write-back so that the probe bits 4 and
  // 5 survive; PresetBytes follows the same order but sets both bits.
  ByteModeAnd(w, 0xF3);
  SetReg8(w, 3, 0);
  SetReg8(w, 4, 0);
  SetReg8(w, 5, static_cast<uint8_t>(Reg8(w, 5) | 0x08));
  return true;
}
bool ByteMarkReported(RtAxis& axis) {
  return ByteInputs(axis) != nullptr && (Reg8(ByteInputs(axis), 4) & 0x80) != 0;
}
void DisarmByteMarker(RtAxis& axis) {
  if (ByteOutputs(axis) != nullptr) ByteModeAnd(ByteOutputs(axis), 0xF3);
}
constexpr RtMarkerDevice kByteMarker{ArmByteMarker, ByteMarkReported, ZeroCount, DisarmByteMarker};
void MarkerBytes(RtAxis& axis) { RtCommonMarkerStep(axis, kByteMarker); }

bool ArmByteProbe(RtAxis& axis, int) {
  uint8_t* w = ByteOutputs(axis);
  // The input number is ignored, as the board has one probe latch at input bytes 2 and 3. Mask
  // 0xCF clears both probe bits before bit 4 is set and leaves the marker bits alone.
  if (w != nullptr) SetReg8(w, 5, static_cast<uint8_t>((Reg8(w, 5) & 0xCF) | 0x10));
  return true;
}
bool ByteProbeLatched(RtAxis& axis, int) {
  return ByteInputs(axis) != nullptr && (Reg8(ByteInputs(axis), 4) & 0x40) != 0;
}
constexpr RtProbeDevice kByteProbe{ArmByteProbe, ByteProbeLatched, nullptr};
int ProbeBytes(RtAxis& axis) { return RtCommonProbeStep(axis, kByteProbe); }

// The values are positional and must follow the member order of RtReadDevice; the neighbouring
// bools would be swapped without a compiler error. This type has no device offset and restarts its
// counter at the mark, hence no mark latch hook.
constexpr RtReadDevice kByteRead{RtExtensionRule::kDifference16,
                                 false,
                                 RtReferenceCheck::kNone,
                                 false,
                                 false,
                                 ByteCounter,
                                 nullptr,
                                 ProbeBytes,
                                 ByteLatch,
                                 MarkerBytes,
                                 nullptr,
                                 nullptr,
                                 nullptr};
void ReadBytes(RtAxis& axis) {
  if (ByteInputs(axis) == nullptr) return ReadNothing(axis);
  RtCommonRead(axis, kByteRead);
}

void PresetBytes(RtAxis& axis) {
  uint8_t* w = ByteOutputs(axis);
  if (w == nullptr) return;
  const uint64_t count = static_cast<uint64_t>(CountOf(axis));
  ByteModeAnd(w, 0xF3);
  SetReg8(w, 3, static_cast<uint8_t>(count));
  SetReg8(w, 4, static_cast<uint8_t>(count >> 8));
  SetReg8(w, 5, static_cast<uint8_t>(Reg8(w, 5) | 0x0C));
}

// ---- counter channels (11, 20, 30/50, 60/61) ----
// 0 preset value, 4 preset strobe, 12 control, 20 counter, 24 latch of input 1 (and of the
// mark), 28 latch of input 2, 32 status.
constexpr uint32_t kChPreset = 0, kChStrobe = 4, kChControl = 12, kChCounter = 20, kChLatch1 = 24,
                   kChLatch2 = 28, kChStatus = 32;

// Returns the full 32-bit word as a non-negative number. Type 11 uses all of it, the latch types
// only the low 16 bits, as their extension rule decides.
int64_t ChannelCounter(RtAxis& axis) { return Mem32(Feedback(axis), kChCounter); }
int64_t ChannelMarkLatch(RtAxis& axis) { return Mem32(Feedback(axis), kChLatch1); }
int64_t ChannelProbeLatch(RtAxis& axis) {
  // Input 1 shares its latch with the mark. The input is chosen by start flag bit 6, which
  // RtTakeProbeLatch clears, so the latch must be fetched before the event is taken; afterwards
  // the same call would answer the latch of input 2.
  return Mem32(Feedback(axis), RtProbeInput(axis) == 1 ? kChLatch1 : kChLatch2);
}

bool ArmChannelProbe(RtAxis& axis, int input) {
  uint8_t* p = Feedback(axis);
  if (p == nullptr) return true;
  const uint32_t bit = input == 1 ? 1u : 2u;
  // Both input bits are cleared first so that only the selected input is armed. Bit 0 is also the
  // marker's arm bit, so arming or disarming a probe changes the marker's arming as well.
  AndMem32(p, kChControl, ~3u);
  OrMem32(p, kChControl, bit);
  return (Mem32(p, kChStatus) & bit) == 0;  // an old latch: arm again next cycle
}
bool ChannelProbeLatched(RtAxis& axis, int input) {
  return Feedback(axis) != nullptr &&
         (Mem32(Feedback(axis), kChStatus) & (input == 1 ? 1u : 2u)) != 0;
}
void DisarmChannelProbe(RtAxis& axis) {
  uint8_t* p = Feedback(axis);
  if (p == nullptr) return;
  AndMem32(p, kChControl, ~3u);
  AndMem32(p, kChStatus, ~3u);
}
constexpr RtProbeDevice kChannelProbe{ArmChannelProbe, ChannelProbeLatched, DisarmChannelProbe};
int ProbeChannel(RtAxis& axis) { return RtCommonProbeStep(axis, kChannelProbe); }

// Type 11: a 32-bit counter with a hardware preset, zeroed at the mark.
bool ArmCounterMarker(RtAxis& axis) {
  uint8_t* p = Feedback(axis);
  if (p == nullptr) return true;
  // The load bits 4 and 5 are cleared while the status is checked, and the zero preset is written
  // before bit 4 is set, so the counter cannot be loaded with an older value. Starting from
  // control 0x0C, the word goes to 0x0D and then 0x1D, and disarming brings it back to 0x0C.
  SetMem32(p, kChControl, (Mem32(p, kChControl) & ~0x30u) | 1u);
  if ((Mem32(p, kChStatus) & 1u) != 0) return false;
  SetMem32(p, kChPreset, 0);
  OrMem32(p, kChControl, 0x10);
  return true;
}
bool ChannelMarkReported(RtAxis& axis) {
  return Feedback(axis) != nullptr && (Mem32(Feedback(axis), kChStatus) & 1u) != 0;
}
void DisarmCounterMarker(RtAxis& axis) {
  uint8_t* p = Feedback(axis);
  if (p == nullptr) return;
  AndMem32(p, kChControl, ~0x11u);
  AndMem32(p, kChStatus, ~1u);
}
constexpr RtMarkerDevice kCounterMarker{ArmCounterMarker, ChannelMarkReported, ZeroCount,
                                        DisarmCounterMarker};
void MarkerCounter(RtAxis& axis) { RtCommonMarkerStep(axis, kCounterMarker); }

void CounterWrapped(RtAxis& axis) {
  uint8_t* p = Feedback(axis);
  // Runs from the read when the extended reading wrapped. It clears status bit 2 and sets control
  // bits 2 and 3, and touches neither the marker nor the probe bits. There is no null check, since
  // ReadCounter has already tested the block.
  AndMem32(p, kChStatus, ~4u);
  OrMem32(p, kChControl, 0x0C);
}

constexpr RtReadDevice kCounterRead{RtExtensionRule::kTopByte32,
                                    false,
                                    RtReferenceCheck::kNone,
                                    false,
                                    false,
                                    ChannelCounter,
                                    nullptr,
                                    ProbeChannel,
                                    ChannelProbeLatch,
                                    MarkerCounter,
                                    nullptr,
                                    nullptr,
                                    CounterWrapped};
void ReadCounter(RtAxis& axis) {
  if (Feedback(axis) == nullptr) return ReadNothing(axis);
  RtCommonRead(axis, kCounterRead);
}

void PresetCounter(RtAxis& axis) {
  uint8_t* p = Feedback(axis);
  if (p == nullptr) return;
  // The strobe comes last, once the value is in place. The count is cut to 32 bits, so -1 is
  // written as 0xFFFFFFFF.
  AndMem32(p, kChControl, ~0x30u);
  SetMem32(p, kChPreset, static_cast<uint32_t>(static_cast<uint64_t>(CountOf(axis))));
  SetMem32(p, kChStrobe, 1);
}

// Types 20, 30/50, 60/61: 16-bit counters whose mark latch becomes the new zero.
template <bool ClearsStaleMark>
bool ArmLatchMarker(RtAxis& axis) {
  uint8_t* p = Feedback(axis);
  if (p == nullptr) return true;
  // Clearing the status before arming keeps a mark latched earlier from being taken for the new
  // one. The type 20 instance leaves the status word alone.
  if (ClearsStaleMark) AndMem32(p, kChStatus, ~1u);
  OrMem32(p, kChControl, 1);
  return true;
}
void DisarmLatchMarker(RtAxis& axis) {
  uint8_t* p = Feedback(axis);
  if (p == nullptr) return;
  AndMem32(p, kChControl, ~1u);
  AndMem32(p, kChStatus, ~1u);
}
// The zeroing hook is null because these counters run on through the mark: the latched reading
// becomes the device offset instead, and the count follows as reading minus offset.
constexpr RtMarkerDevice kPlainLatchMarker{ArmLatchMarker<false>, ChannelMarkReported, nullptr,
                                           DisarmLatchMarker};
constexpr RtMarkerDevice kClearingLatchMarker{ArmLatchMarker<true>, ChannelMarkReported, nullptr,
                                              DisarmLatchMarker};
void MarkerLatch20(RtAxis& axis) { RtCommonMarkerStep(axis, kPlainLatchMarker); }
void MarkerLatch(RtAxis& axis) { RtCommonMarkerStep(axis, kClearingLatchMarker); }

bool ChannelReferenceMark(RtAxis& axis, int64_t* raw) {
  uint8_t* p = Feedback(axis);
  // Setting the arm bit again at each call is harmless, so no armed state has to be remembered.
  // When a mark is there, disarming clears control and status but not the latch word, which is why
  // the latch can be read after it. The next call arms again for the following mark.
  OrMem32(p, kChControl, 1);
  if ((Mem32(p, kChStatus) & 1u) == 0) return false;
  DisarmLatchMarker(axis);
  *raw = Mem32(p, kChLatch1);
  return true;
}

constexpr RtReadDevice kLatch20Read{RtExtensionRule::kDifference16,
                                    true,
                                    RtReferenceCheck::kNone,
                                    true,
                                    true,
                                    ChannelCounter,
                                    nullptr,
                                    ProbeChannel,
                                    ChannelProbeLatch,
                                    MarkerLatch20,
                                    ChannelMarkLatch,
                                    nullptr,
                                    nullptr};
constexpr RtReadDevice kLatchRead{RtExtensionRule::kDifference16,
                                  true,
                                  RtReferenceCheck::kCounterChannel,
                                  true,
                                  true,
                                  ChannelCounter,
                                  ChannelReferenceMark,
                                  ProbeChannel,
                                  ChannelProbeLatch,
                                  MarkerLatch,
                                  ChannelMarkLatch,
                                  nullptr,
                                  nullptr};
void ReadLatch20(RtAxis& axis) {
  if (Feedback(axis) == nullptr) return ReadNothing(axis);
  RtCommonRead(axis, kLatch20Read);
}
void ReadLatch(RtAxis& axis) {
  if (Feedback(axis) == nullptr) return ReadNothing(axis);
  RtCommonRead(axis, kLatchRead);
}
// The channel's preset register is not used; the count is made to agree through the device offset.
// With an extended reading of 500 and a count of 0 to keep, the offset has to be 500.
void PresetLatch20(RtAxis& axis) { RtSoftwarePreset(axis, ReadLatch20); }
void PresetLatch(RtAxis& axis) { RtSoftwarePreset(axis, ReadLatch); }

// ---- type 40: port board ----
// P the channel's ports (base + 8 x (channel - 1)): counter at P, latch at P+4 / P+6; Q the
// board's record, whose latch control and latched status the tick exchanges with base + 0x30.
constexpr int kPortChannels = 6;  // below the latch port at base + 0x30

struct PortChannel {
  uint32_t port = 0;
  RtPortRecord* record = nullptr;
  uint16_t bit = 0;
  bool Bound() const { return port != 0 && record != nullptr; }
};

PortChannel PortOf(const RtAxis& axis) {
  const int channel = axis.feedback.channel;
  PortChannel c;
  // An out-of-range channel returns the empty struct, which Bound() rejects; this also keeps the
  // shift within the low byte. Channel 3 gets bit 0x0004, and its partner in the high byte of the
  // latch control is 0x0400.
  if (channel < 1 || channel > kPortChannels) return c;
  c.port = axis.feedback.port1;
  c.record = reinterpret_cast<RtPortRecord*>(axis.feedback.block2);
  c.bit = static_cast<uint16_t>(1u << (channel - 1));
  return c;
}

void ClearPortLatch(const PortChannel& c) {
  (void)wdm::READ_PORT_USHORT(c.port + 4);
  (void)wdm::READ_PORT_USHORT(c.port + 6);
  // The record's copy must be cleared along with the two port reads. If it stayed set, the next
  // poll would take the old latch for a new one.
  c.record->latched30 = static_cast<uint16_t>(c.record->latched30 & ~c.bit);
}

int64_t PortCounter(RtAxis& axis) { return wdm::READ_PORT_USHORT(PortOf(axis).port); }
int64_t PortLatch(RtAxis& axis) { return wdm::READ_PORT_USHORT(PortOf(axis).port + 4); }

bool PortReferenceMark(RtAxis& axis, int64_t* raw) {
  const PortChannel c = PortOf(axis);
  RtPortRecord& q = *c.record;
  // Arming clears the latch, so unlike the channel version it must not be repeated at each call,
  // or a mark could be lost before it is polled. The marker flag remembers that it was done: the
  // first call arms and answers false, later calls poll, and a taken mark clears the flag so that
  // the next call arms again.
  if ((axis.markerFlags & kRtMarkerPortLatchArmed) == 0) {
    ClearPortLatch(c);
    q.output30First = static_cast<uint16_t>((q.output30First & ~(c.bit << 8)) | c.bit);
    axis.markerFlags |= kRtMarkerPortLatchArmed;
    return false;
  }
  if ((q.latched30 & c.bit) == 0) return false;
  q.latched30 = static_cast<uint16_t>(q.latched30 & ~c.bit);
  q.output30First = static_cast<uint16_t>(q.output30First & ~c.bit);
  axis.markerFlags &= static_cast<uint16_t>(~kRtMarkerPortLatchArmed);
  *raw = PortLatch(axis);
  return true;
}

bool ArmPortMarker(RtAxis& axis) {
  // The marker run takes over the one latch of the channel, so the reference check's armed state
  // is dropped, even for an unbound channel. The check then arms afresh when it next runs.
  axis.markerFlags &= static_cast<uint16_t>(~kRtMarkerPortLatchArmed);
  const PortChannel c = PortOf(axis);
  if (!c.Bound()) return true;
  ClearPortLatch(c);
  RtPortRecord& q = *c.record;
  q.output30First = static_cast<uint16_t>((q.output30First & ~(c.bit << 8)) | c.bit);
  return true;
}
bool PortLatched(RtAxis& axis) {
  const PortChannel c = PortOf(axis);
  return c.Bound() && (c.record->latched30 & c.bit) != 0;
}
void DisarmPortMarker(RtAxis& axis) {
  const PortChannel c = PortOf(axis);
  if (!c.Bound()) return;
  c.record->latched30 = static_cast<uint16_t>(c.record->latched30 & ~c.bit);
  c.record->output30First = static_cast<uint16_t>(c.record->output30First & ~c.bit);
}
constexpr RtMarkerDevice kPortMarker{ArmPortMarker, PortLatched, nullptr, DisarmPortMarker};
void MarkerPort(RtAxis& axis) { RtCommonMarkerStep(axis, kPortMarker); }

bool ArmPortProbe(RtAxis& axis, int input) {
  const PortChannel c = PortOf(axis);
  if (!c.Bound()) return true;
  ClearPortLatch(c);
  RtPortRecord& q = *c.record;
  // The low byte arms the channel and the high byte selects the input. For channel 2 and a control
  // word of 0, input 1 gives 0x0002 and input 2 gives 0x0202. The word is built in a local and
  // stored once, so the record never holds a half-made selection.
  uint16_t control = static_cast<uint16_t>(q.output30First | c.bit);
  control = input == 1 ? static_cast<uint16_t>(control & ~(c.bit << 8))
                       : static_cast<uint16_t>(control | (c.bit << 8));
  q.output30First = control;
  return true;
}
bool PortProbeLatched(RtAxis& axis, int) { return PortLatched(axis); }
void DisarmPortProbe(RtAxis& axis) {
  const PortChannel c = PortOf(axis);
  if (!c.Bound()) return;
  c.record->latched30 = static_cast<uint16_t>(c.record->latched30 & ~c.bit);
  // Clears the input selection as well as the arm bit. The marker's disarm can leave the selection
  // alone, because arming the marker has already cleared it.
  c.record->output30First = static_cast<uint16_t>(c.record->output30First & ~c.bit & ~(c.bit << 8));
}
constexpr RtProbeDevice kPortProbe{ArmPortProbe, PortProbeLatched, DisarmPortProbe};
int ProbePort(RtAxis& axis) { return RtCommonProbeStep(axis, kPortProbe); }

constexpr RtReadDevice kPortRead{RtExtensionRule::kDifference16,
                                 true,
                                 RtReferenceCheck::kCounterChannel,
                                 true,
                                 true,
                                 PortCounter,
                                 PortReferenceMark,
                                 ProbePort,
                                 PortLatch,
                                 MarkerPort,
                                 PortLatch,
                                 nullptr,
                                 nullptr};
void ReadPort(RtAxis& axis) {
  if (!PortOf(axis).Bound()) return ReadNothing(axis);
  RtCommonRead(axis, kPortRead);
}
void PresetPort(RtAxis& axis) { RtSoftwarePreset(axis, ReadPort); }

// ---- marker switch (1000, 1002) ----

// RtTestBit answers -1 for an unbound switch, which counts as active.
bool MarkerSwitchActive(RtAxis& axis) {
  // Since an unbound switch counts as active, an axis without one gets its mark at the first check
  // instead of waiting for it without end.
  const RtSwitch s = axis.markerSwitch;
  return RtTestBit(s.logic, s.bit, s.point) != 0;
}

// ---- type 1000: software pulse timer ----

void ReadPulses(RtAxis& axis) {
  if (axis.pulseTimer == nullptr || axis.position == nullptr) return ReadNothing(axis);
  // The timer keeps 32 bits and the count carries on beyond them: from a count of -2, a timer
  // value of 3 changes the top byte from 0xFF to 0x00, 2^32 is added, and the count becomes 3.
  axis.position->count =
      RtExtendTopByte32(axis.position->count, static_cast<uint32_t>(axis.pulseTimer->pulseCount));
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeProbeRequest);
}

void PresetPulses(RtAxis& axis) {
  if (axis.pulseTimer == nullptr || axis.position == nullptr) return;
  // The count itself is cut to the signed 32 bits the timer can hold, and both get the same value.
  // A count of 2^32 + 5 becomes 5 in both places.
  const int32_t low =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(CountOf(axis))));
  axis.pulseTimer->pulseCount = low;
  axis.position->count = low;
}

void ZeroPulses(RtAxis& axis) {
  // Both values must be zeroed together. The next read replaces the low 32 bits of the count with
  // the timer's value, so a timer left alone would bring the old position back.
  ZeroCount(axis);
  if (axis.pulseTimer != nullptr) axis.pulseTimer->pulseCount = 0;
}
// Arm and disarm are null because the mark is the level of a switch, not a latch in a device.
constexpr RtMarkerDevice kPulseMarker{nullptr, MarkerSwitchActive, ZeroPulses, nullptr};
void MarkerPulses(RtAxis& axis) { RtCommonMarkerStep(axis, kPulseMarker); }

// ---- type 1002: pulse channel of a port board ----
// The record's position word of channel 1-3, kept by the command output stage.

RtPortRecord* PulseRecord(const RtAxis& axis) {
  // The range check also protects the array index: PulseChannel is only used after this function
  // has returned a record, so it stays within 0 to 2. For this type block1 holds the port record,
  // not a register block.
  const uint32_t channel = axis.feedback.address2;
  if (channel < 1 || channel > 3) return nullptr;
  return reinterpret_cast<RtPortRecord*>(axis.feedback.block1);
}
int PulseChannel(const RtAxis& axis) { return static_cast<int>(axis.feedback.address2) - 1; }

void ReadPulseChannel(RtAxis& axis) {
  RtPortRecord* record = PulseRecord(axis);
  if (record == nullptr || axis.position == nullptr) return ReadNothing(axis);
  axis.position->count =
      RtExtendHighByte16(axis.position->count, record->channelPositions[PulseChannel(axis)]);
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeProbeRequest);
}

void PresetPulseChannel(RtAxis& axis) {
  RtPortRecord* record = PulseRecord(axis);
  if (record == nullptr) return;
  // Only the low 16 bits are stored and the count is left whole. A count of 70000 stores 4464; the
  // next read puts 4464 back into the low bits, sees no change in the high byte and returns 70000
  // again.
  record->channelPositions[PulseChannel(axis)] =
      static_cast<uint16_t>(static_cast<uint64_t>(CountOf(axis)));
}

void ZeroPulseChannel(RtAxis& axis) {
  ZeroCount(axis);
  if (RtPortRecord* record = PulseRecord(axis)) record->channelPositions[PulseChannel(axis)] = 0;
}
constexpr RtMarkerDevice kPulseChannelMarker{nullptr, MarkerSwitchActive, ZeroPulseChannel,
                                             nullptr};
void MarkerPulseChannel(RtAxis& axis) { RtCommonMarkerStep(axis, kPulseChannelMarker); }

// ---- the table ----

constexpr RtAxisAdapter kBoardAdapters[] = {
    {0, nullptr, ReadNone, PresetNone, MarkerNone, nullptr},
    {1, LookupChips, ReadChips, PresetChips, MarkerChips, ProbeChips},
    {2, LookupRegisterBoard, ReadBoard, PresetBoard, MarkerBoard, nullptr},
    {10, LookupByteBoard, ReadBytes, PresetBytes, MarkerBytes, ProbeBytes},
    {11, LookupPointKind<0x0B, 4>, ReadCounter, PresetCounter, MarkerCounter, ProbeChannel},
    {20, LookupPointKind<0x0D, 6>, ReadLatch20, PresetLatch20, MarkerLatch20, ProbeChannel},
    {30, LookupPointKind<0x0C, 6>, ReadLatch, PresetLatch, MarkerLatch, ProbeChannel},
    {50, LookupPointKind<0x19, 6>, ReadLatch, PresetLatch, MarkerLatch, ProbeChannel},
    {40, LookupPortBoard, ReadPort, PresetPort, MarkerPort, ProbePort},
    {60, LookupPointKind<0x23, 6>, ReadLatch, PresetLatch, MarkerLatch, ProbeChannel},
    {61, LookupPointKind<0x24, 6>, ReadLatch, PresetLatch, MarkerLatch, ProbeChannel},
    {1000, nullptr, ReadPulses, PresetPulses, MarkerPulses, nullptr},
    {1002, nullptr, ReadPulseChannel, PresetPulseChannel, MarkerPulseChannel, nullptr},
};

}  // namespace

const RtAxisAdapter* RtBoardAdapterFor(uint16_t type) {
  // The pointer returned refers to the constant table, so it stays valid for the whole run and may
  // be kept by the caller.
  for (const RtAxisAdapter& adapter : kBoardAdapters) {
    if (adapter.type == type) return &adapter;
  }
  return nullptr;
}

RtBoardCell RtSecondPortLookup(RtCoreDescriptor& core, int board) {
  // Differs from the first kind in the resolver asked and in the key: board 3 gives 0x14030000.
  // The kind passed on makes PortCell skip the start values.
  if (board < 0 || board > 15) return {};
  return PortCell(core,
                  ResolvePlcPoint((uint32_t{0x14} << 24) | (static_cast<uint32_t>(board) << 16)),
                  kRtPortKindSecond);
}
