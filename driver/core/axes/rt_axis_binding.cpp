#include "driver/core/axes/rt_axis_binding.h"

#include <cstring>
#include <initializer_list>

#include "driver/board_devices.h"
#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_image_size.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/points/rt_points.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/io_resolvers.h"

namespace {

constexpr uint32_t kDriveImageBytes = kCavrelImageBytes;
constexpr uint8_t kDefaultLevel = 1;         // a default binding is active high
constexpr uint64_t kModuleOutputFlags = 38;  // of an axis module's channel record

bool Bit(uint32_t word, int bit) { return (word >> bit & 1u) != 0; }

bool InDummy(const uint8_t* p) { return p >= DummyCell && p < DummyCell + kDummyCellBytes; }

// An accessor's or resolver's answer: null for nothing found (DummyCell or 0).
uint8_t* FoundOrNull(uint8_t* p) { return p == nullptr || InDummy(p) ? nullptr : p; }
uint8_t* FoundOrNull(uintptr_t address) {
  if (address == 0 || address == kAbsentPortBase) return nullptr;
  return FoundOrNull(reinterpret_cast<uint8_t*>(address));
}

// The cell at offset of a looked-up block when need bytes from there lie inside it.
uint8_t* CellIn(const RtBoardCell& cell, uint64_t offset, uint64_t need) {
  if (!cell.Found() || cell.port) return nullptr;
  uint8_t* base = FoundOrNull(cell.Bytes());
  if (base == nullptr || offset + need > cell.bytes) return nullptr;
  return base + offset;
}

uint8_t* Offset(uint8_t* block, uint64_t offset) {
  return block == nullptr ? nullptr : block + offset;
}

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void PutFloat(uint8_t* p, float v) { std::memcpy(p, &v, sizeof v); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// ---- I/O bindings ----

// A binding the configuration left empty gets byte and mask at the default level; one it set
// is never changed. No byte (or no room for its target): not bound.
void DefaultBinding(RtSwitch& binding, uint8_t* byte, uint8_t mask) {
  if (binding.point != 0) return;
  const uint32_t target = byte != nullptr ? RtBitByteTarget(byte) : 0;
  binding = target != 0 ? RtSwitch{target, mask, kDefaultLevel} : RtSwitch{0, 0, kRtSwitchUnused};
}

void UnsetBinding(RtSwitch& binding) {
  if (binding.point == 0) binding = RtSwitch{0, 0, kRtSwitchUnused};
}

// ---- lookups ----

RtBoardCell Lookup(RtCoreDescriptor& core, uint16_t type, const RtAxisInterface& i, int address) {
  return RtAxisBoardLookup(core, type, i.board, address, i.channel);
}

int AddressByte(const RtAxisInterface& i) { return static_cast<int>(i.address1 & 0xFF); }

// The drive bus's status and request images of a unit-image interface.
struct DriveUnit {
  uint8_t* status = nullptr;
  uint8_t* request = nullptr;
};
DriveUnit DriveUnitOf(const RtAxisInterface& i) {
  const uint64_t offset = uint64_t{kRtDriveUnitImageBytes} * RtInterfaceUnit(i.channel);
  if (offset + kRtDriveUnitImageBytes > kDriveImageBytes) return {};
  uint8_t* status =
      FoundOrNull(i.board == 0 ? GetCavrelFeedbackImage() : GetCavrelFeedbackImage(i.board));
  uint8_t* request =
      FoundOrNull(i.board == 0 ? GetCavrelCommandImage() : GetCavrelCommandImage(i.board));
  if (status == nullptr || request == nullptr) return {};
  return DriveUnit{status + offset, request + offset};
}

// The byte of a kind-7 PLC area for the given side, moved by channel - 1 inside its two bytes.
uint8_t* PlcAreaByte(const RtAxisInterface& i, bool output) {
  const int sub = AddressByte(i);
  if (i.board > 0xFF || i.channel < 1 || sub + (i.channel - 1) > 1) return nullptr;
  const uint32_t point = (output ? 0x80000000u : 0u) | (7u << 24) | (uint32_t{i.board} << 16) |
                         (static_cast<uint32_t>(sub) << 8);
  uint8_t* byte = FoundOrNull(ResolvePlcPoint(point));
  return byte == nullptr ? nullptr : byte + (i.channel - 1);
}

// Bytes of a drive image that the adapter and the bindings of types 210 and 220 reach.
uint64_t DriveImageNeed(uint16_t type) { return type == 220 ? 42 : 38; }

// ---- the sides, by type ----

struct Binder {
  RtCoreDescriptor& core;
  RtAxis& axis;

  RtAxisInterface& fb() { return axis.feedback; }
  RtAxisInterface& cmd() { return axis.command; }
  int FbUnit() { return RtInterfaceUnit(fb().channel); }
  int CmdUnit() { return RtInterfaceUnit(cmd().channel); }

  // Type 1: the chip pair's registers at the board window + address; the second chip 32
  // bytes further for channel 2.
  uint8_t* CounterChip(const RtAxisInterface& i) {
    const RtBoardCell cell = Lookup(core, 1, i, AddressByte(i));
    return CellIn(cell, i.channel == 2 ? 32 : 0, 16);
  }

  void Feedback() {
    RtAxisInterface& f = fb();
    switch (f.type) {
      case 1: {
        f.block1 = CounterChip(f);
        DefaultBinding(axis.driveOkSwitch, f.block1, 0x10);
        DefaultBinding(axis.homingSwitch, f.block1, 0x04);
        break;
      }
      case 2:
        // A channel beyond 1-7 would shift its bits out of the 32-bit registers.
        if (f.channel >= 1 && f.channel <= 7) {
          f.block1 = CellIn(Lookup(core, 2, f, AddressByte(f)), 0, 16 + 4u * f.channel);
        }
        break;
      case 100:
      case 101:
      case 102:
        FeedbackDriveUnit();
        break;
      case 10: {
        const RtBoardCell cell = Lookup(core, 10, f, AddressByte(f));
        const uint64_t unit = 8u * static_cast<uint64_t>(FbUnit());
        uint8_t* input = CellIn(cell, unit, 8);
        uint8_t* output = CellIn(cell, 1024 + unit, 8);
        if (input == nullptr || output == nullptr) input = output = nullptr;
        f.block1 = input;
        f.block2 = output;
        DefaultBinding(axis.servoSwitch, Offset(output, 2), 0x01);
        DefaultBinding(axis.phaseSwitch, Offset(output, 2), 0x02);
        DefaultBinding(axis.driveOkSwitch, Offset(input, 7), 0x01);
        DefaultBinding(axis.homingSwitch, Offset(input, 7), 0x02);
        break;
      }
      case 11:
        FeedbackCounter32();
        break;
      case 20:
      case 30:
      case 50:
      case 60:
      case 61:
        f.block1 = CellIn(Lookup(core, f.type, f, AddressByte(f)), 0, 36);
        UnsetBinding(axis.driveOkSwitch);
        UnsetBinding(axis.homingSwitch);
        break;
      case 40:
        FeedbackPortBoard();
        break;
      case 200:
      case 201:
        // The image's inputs at 40 take the configured masks; the definition keeps none for
        // an empty binding, so those stay unbound.
        f.block1 = CellIn(Lookup(core, f.type, f, AddressByte(f)), 0, 44);
        UnsetBinding(axis.driveOkSwitch);
        UnsetBinding(axis.homingSwitch);
        break;
      case 210:
      case 220: {
        f.block1 = CellIn(Lookup(core, f.type, f, AddressByte(f)), 0, DriveImageNeed(f.type));
        if (f.type == 220 && f.block1 != nullptr) Put32(f.block1, Get32(f.block1) | (1u << 4));
        DefaultBinding(axis.driveOkSwitch, Offset(f.block1, 37), 0x80);
        if (f.type == 210) {
          DefaultBinding(axis.homingSwitch, Offset(f.block1, 36), 0x04);
        } else {
          UnsetBinding(axis.homingSwitch);
        }
        break;
      }
      case 103:
        FeedbackDriveWord();
        break;
      case 300:
        f.block1 = EtherCatBlock(f, AddressByte(f), axis.feedbackKindType);
        UnsetBinding(axis.driveOkSwitch);
        UnsetBinding(axis.homingSwitch);
        break;
      case 0:
        f.block1 = f.block2 = reinterpret_cast<uint8_t*>(axis.position);
        break;
      case 1002: {
        // Set up by the definition: the port board's record, used only when it is whole.
        const RtImageView board = RtUnitBoardImage(f.board);
        const bool whole = axis.feedbackCell == board.bytes && board.size >= sizeof(RtPortRecord);
        f.block1 = whole ? FoundOrNull(axis.feedbackCell) : nullptr;
        break;
      }
      case 1100:
        // Set up by the definition: the unit image's word.
        f.block1 = FoundOrNull(axis.feedbackCell);
        break;
      default:
        break;
    }
  }

  void FeedbackDriveUnit() {
    RtAxisInterface& f = fb();
    const DriveUnit unit = DriveUnitOf(f);
    f.block1 = unit.status;
    f.block2 = unit.request;
    if (unit.request != nullptr) {
      unit.request[0] = static_cast<uint8_t>(RtInterfaceUnit(f.channel));
      if (f.type == 101) {
        unit.request[1] = 8;
      } else {
        unit.request[1] = 7;
        Put32(unit.request + 20, Get32(unit.request + 20) & ~1u);
      }
    }
    if (cmd().type == 100 || f.type == 102) {
      if (Bit(axis.modeA, 24)) {
        DefaultBinding(axis.driveOkSwitch, Offset(unit.status, 45), 0x02);
      } else {
        DefaultBinding(axis.driveOkSwitch, Offset(unit.status, 44), 0x01);
      }
      DefaultBinding(axis.homingSwitch, Offset(unit.status, 45), 0x08);
    } else {
      UnsetBinding(axis.driveOkSwitch);
      UnsetBinding(axis.homingSwitch);
    }
  }

  void FeedbackCounter32() {
    RtAxisInterface& f = fb();
    RtAxisInterface& c = cmd();
    if (uint8_t* out = PlcAreaByte(c, true)) {
      DefaultBinding(axis.servoSwitch, out, 0x01);
      DefaultBinding(axis.phaseSwitch, out, 0x02);
    }
    if (uint8_t* in = PlcAreaByte(f, false)) {
      DefaultBinding(axis.driveOkSwitch, in, 0x01);
      DefaultBinding(axis.homingSwitch, in, 0x02);
    }
    f.block1 = CellIn(Lookup(core, 11, f, AddressByte(f)), 0, 36);
    if (c.type == 11) {
      c.block1 = CellIn(Lookup(core, 11, c, AddressByte(c)), 0, 36);
      if (c.block1 != nullptr) Put32(c.block1 + 16, 0x8000);
    }
  }

  void FeedbackPortBoard() {
    RtAxisInterface& f = fb();
    // Channels 1-6 only: the channel's latch bit must stay below the board's latch port.
    if (f.channel < 1 || f.channel > 6) return;
    const RtBoardCell cell = Lookup(core, 40, f, AddressByte(f));
    if (!cell.Found() || !cell.port || cell.portRecord == nullptr) return;
    f.port1 = static_cast<uint32_t>(cell.address + 8u * static_cast<uint32_t>(FbUnit()));
    f.block2 = reinterpret_cast<uint8_t*>(cell.portRecord);
    UnsetBinding(axis.driveOkSwitch);
    UnsetBinding(axis.homingSwitch);
  }

  // Type 103: the drive's word in the unit's input PLC image, its control word in the output
  // image; n + 1 (the mark bit of the control word) must stay inside the 16-bit word.
  void FeedbackDriveWord() {
    RtAxisInterface& f = fb();
    const uint32_t n = (4u * f.channel + cmd().channel - 2u) & 0xFFu;
    if (n + 1 > 15) return;
    uint8_t* input = FoundOrNull(ResolvePlcPoint(0x0Bu << 24));
    uint8_t* output = FoundOrNull(ResolvePlcPoint(0x8Bu << 24));
    if (input == nullptr || output == nullptr) return;
    const uint64_t word = 2 * uint64_t{f.address1};
    const uint64_t position = word + 4 * uint64_t{f.channel};
    if (position + 2 > kCavrelPlcImageBytes || word + 2 > kCavrelPlcImageBytes) return;
    f.block1 = input + position;
    f.block2 = output + word;
    UnsetBinding(axis.driveOkSwitch);
    UnsetBinding(axis.homingSwitch);
  }

  // Type 300: the drive table's block, cleared, its last word the axis's kind type.
  uint8_t* EtherCatBlock(const RtAxisInterface& i, int address, uint16_t kindType) {
    const RtBoardCell cell = Lookup(core, 300, i, address);
    uint8_t* block = CellIn(cell, 0, 40);
    if (block == nullptr) return nullptr;
    std::memset(block, 0, cell.bytes);
    Put16(block + cell.bytes - 2, kindType);
    return block;
  }

  void Command() {
    RtAxisInterface& c = cmd();
    switch (c.type) {
      case 1: {
        if (c.channel == 0) break;
        c.block1 = CounterChip(c);
        DefaultBinding(axis.servoSwitch, Offset(c.block1, 2), 0x01);
        if (Bit(axis.modeA, 24)) DefaultBinding(axis.phaseSwitch, Offset(c.block1, 2), 0x02);
        break;
      }
      case 2:
        if (c.channel == 0) break;
        c.block1 = CellIn(Lookup(core, 2, c, AddressByte(c)), 0, 16);
        break;
      case 100:
      case 101:
      case 102:
        CommandDriveUnit();
        break;
      case 20:
      case 30:
        c.block1 = CellIn(Lookup(core, c.type, c, AddressByte(c)), 0, 36);
        if (c.block1 != nullptr) Put32(c.block1 + 16, 0);
        UnsetBinding(axis.servoSwitch);
        break;
      case 50:
      case 60:
      case 61: {
        // A module channel runs its output only while the record's output-enable bit is set:
        // left unbound, the servo-on never reaches it and the axis cannot move.
        const RtBoardCell cell = Lookup(core, c.type, c, AddressByte(c));
        c.block1 = CellIn(cell, 0, 36);
        if (c.block1 != nullptr) Put32(c.block1 + 16, 0);
        DefaultBinding(axis.servoSwitch, CellIn(cell, kModuleOutputFlags, 1), 0x01);
        break;
      }
      case 40: {
        const RtBoardCell cell = Lookup(core, 40, c, AddressByte(c));
        if (!cell.Found() || !cell.port) break;
        c.port1 = static_cast<uint32_t>(cell.address + 2u * static_cast<uint32_t>(CmdUnit()) + 64u);
        c.port2 = static_cast<uint32_t>(cell.address);
        UnsetBinding(axis.servoSwitch);
        break;
      }
      case 200:
      case 201:
        c.block1 = CellIn(Lookup(core, c.type, c, AddressByte(c)), 0, 44);
        if (c.block1 != nullptr) Put32(c.block1 + 16, 0);
        DefaultBinding(axis.servoSwitch, Offset(c.block1, 42), 0x01);
        break;
      case 210:
      case 220:
        c.block1 = CellIn(Lookup(core, c.type, c, AddressByte(c)), 0, DriveImageNeed(c.type));
        if (c.block1 != nullptr) Put32(c.block1 + 4, 0);
        DefaultBinding(axis.servoSwitch, Offset(c.block1, 2), 0x01);
        if (c.type == 210) DefaultBinding(axis.brakeSwitch, Offset(c.block1, 2), 0x02);
        break;
      case 300: {
        const uint32_t mode = c.address1 >= 1 && c.address1 <= 3 ? c.address1 : 1;
        c.block1 = EtherCatBlock(c, static_cast<int>(mode), axis.commandKindType);
        // The mode goes where the drive table and the output stage read it: a mode left at
        // 0 sends no target and the drive never moves.
        if (c.block1 != nullptr) Put16(c.block1 + kRtDrive300SubType, static_cast<uint16_t>(mode));
        DefaultBinding(axis.servoSwitch, Offset(c.block1, 38), 0x01);
        break;
      }
      case 0:
        c.block1 = c.block2 = reinterpret_cast<uint8_t*>(axis.position);
        break;
      default:
        break;
    }
  }

  void CommandDriveUnit() {
    RtAxisInterface& c = cmd();
    const DriveUnit unit = DriveUnitOf(c);
    c.block1 = unit.request;
    c.block2 = unit.status;
    if (uint8_t* request = unit.request) {
      request[0] = static_cast<uint8_t>(RtInterfaceUnit(c.channel));
      Put32(request + 24, 0);
      request[1] = 7;
      if (c.type == 100) {
        Put32(request + 20, Get32(request + 20) & ~1u);
        if (fb().type != 100) Put32(request + 24, fb().channel);
      } else if (c.type == 101) {
        PutFloat(request + 16, 8192.0f);
      }
    }
    if (c.type == 100 || fb().type == 102) {
      DefaultBinding(axis.servoSwitch, Offset(unit.request, 20), 0x01);
    } else {
      UnsetBinding(axis.servoSwitch);
    }
  }
};

// Step 3: the position record from the axis.
void InitialisePositionRecord(RtAxis& axis, RtAxisPosition& p) {
  p.faultCounter = 0;
  p.axis = &axis;
  RtCopyServoParameters(axis, p);
  p.actualCopy = 0;
  axis.actualPosition = 0;
  p.history1 = 0;
  axis.speed = 0;
  p.meanStep = 0.0f;
  axis.previousActual = 0;
  axis.lastStep = 0;
  p.setPoint = axis.commandedPosition;
  p.incrementAccumulator = 0.0f;
  p.errorAccumulator = 0.0f;
  axis.factorRegister = 1.0f;
  p.startUpCounter = 0;
  p.positionFlags = axis.scale < 0 ? kRtPositionReverse : 0;
}

// The interface's start routine: the feedback type's preset (unit-image drives preset after
// their start-up wait instead).
void StartFeedback(RtAxis& axis) {
  switch (axis.feedback.type) {
    case 100:
    case 101:
    case 102:
    case 1000:
    case 1002:
      return;
    default:
      break;
  }
  const RtAxisAdapter* adapter = RtFindAxisAdapter(axis.feedback.type);
  if (adapter != nullptr && adapter->preset != nullptr) adapter->preset(axis);
}

}  // namespace

void RtCopyServoParameters(const RtAxis& axis, RtAxisPosition& p) {
  p.modeWord = axis.optionWord;
  p.proportionalGain = axis.kp;
  p.kd = axis.kd;
  p.kd2 = axis.kd2;
  p.kfTerm = axis.kfTerm;
  p.ki = axis.ki;
  p.integralLimit = axis.integralLimit;
  p.speedGain = axis.speedGain;
  // The loop works in counts per cycle; the output is in the interface's units.
  p.outputScale = axis.speedGain != 0 ? static_cast<float>(1.0 / axis.speedGain) : 0.0f;
  p.velocityFeedForward = axis.velocityFeedForward;
  p.accelerationFeedForward = axis.accelerationFeedForward;
  p.ks = axis.ks;
  p.kt = axis.kt;
  for (int i = 0; i < 3; ++i) p.errorWindows[i] = axis.errorWindows[i];
  p.maximumOutput = axis.maximumOutput;
  p.outputLimit = axis.saturationLevel;
  p.stopCounterDelay = axis.stopCounterDelay;
  p.stopCounterOutput = axis.stopCounterOutput;
  p.stopCounterSpeed = axis.stopCounterSpeed;
}

uint16_t RtServoOptionBits(const RtAxis& axis) {
  const auto bit = [](uint32_t word, int b) { return (word >> b & 1u) != 0; };
  uint16_t bits = 0;
  if (!bit(axis.modeB, 9) && (axis.kd != 0.0f || axis.kd2 != 0.0f)) bits |= 1u << 0;
  if (axis.ki != 0.0f && axis.integralLimit != 0.0f) {
    bits |= 1u << 1;
    if (bit(axis.modeA, 23)) bits |= 1u << 2;
    if (bit(axis.modeB, 5)) bits |= 1u << 5;
    if (bit(axis.modeB, 6)) bits |= 1u << 6;
  }
  if (bit(axis.modeB, 7)) bits |= 1u << 7;
  if (bit(axis.modeB, 8)) bits |= 1u << 8;
  return bits;
}

int RtInterfaceUnit(uint16_t channel) { return channel >= 1 && channel <= 16 ? channel - 1 : 0; }

RtAxisPosition* RtFreePositionRecord(RtCoreDescriptor& core) {
  for (uint32_t i = 0; i < core.positions.count; ++i) {
    auto* record =
        reinterpret_cast<RtAxisPosition*>(core.positions.data + kRtPositionRecordBytes * i);
    if (record->axis == nullptr) return record;
  }
  return nullptr;
}

void AttachAxisInterfaces(RtAxis& axis) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return;
  // 1. A record this axis still owns is its own; else the first free one of the pool.
  RtAxisPosition* record = axis.position != nullptr && axis.position->axis == &axis
                               ? axis.position
                               : RtFreePositionRecord(*core);
  if (record == nullptr) return;  // unbound; the next pass tries again
  record->axis = &axis;
  axis.position = record;
  record->count = 0;
  record->deviceOffset = 0;
  record->filteredCount = 0;
  // 2. the interfaces, from their configured words each time
  for (RtAxisInterface* i : {&axis.feedback, &axis.command}) {
    i->block1 = i->block2 = nullptr;
    i->port1 = i->port2 = 0;
  }
  Binder binder{*core, axis};
  binder.Feedback();
  binder.Command();
  // Level 10 arms the probe latch only of an axis whose feedback adapter serves one.
  const RtAxisAdapter* adapter = RtFindAxisAdapter(axis.feedback.type);
  axis.probeInput = adapter != nullptr && adapter->probeStep != nullptr ? 1 : 0;
  StartFeedback(axis);
  // 3. position record; 4. option bits; 5. lag factor
  InitialisePositionRecord(axis, *record);
  record->optionFlags = RtServoOptionBits(axis);
  RtLagFactor(axis);
  // 6. drive state and brake
  axis.driveState = 0;
  if (axis.brakeSwitch.logic < kRtSwitchUnused) {
    RtSetBit(axis.brakeSwitch.logic, axis.brakeSwitch.bit, axis.brakeSwitch.point);
    axis.startFlags |= kRtStartBrakeEngaged;
  }
  // 7. on to the completion and the actual position
  RtPostTaskInsert(RtLevel::kCompletion, &axis);
  RtPostTaskInsert(RtLevel::kActualPosition, &axis);
  axis.handshakeFlags |= kRtHandshakeBound;
  axis.endCode = 1;
}
