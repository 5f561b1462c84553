#include "driver/core/entry/rt_command_codes.h"

#include <array>
#include <cstring>
#include <string_view>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_gears.h"
#include "driver/core/axes/rt_kinematic_group_axes.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_system_limits.h"
#include "driver/core/levels/rt_axis_mode.h"
#include "driver/core/levels/rt_axis_registers.h"
#include "driver/core/levels/rt_correction_commands.h"
#include "driver/core/levels/rt_handle_attach.h"
#include "driver/core/levels/rt_handle_close.h"
#include "driver/core/levels/rt_point_tables.h"
#include "driver/core/levels/rt_system_commands.h"
#include "driver/core/levels/rt_trace.h"
#include "driver/core/motion/rt_motion_dispatch.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/motion/rt_virtual_pairs.h"
#include "driver/core/points/rt_plc_entry.h"

namespace {

// {code, fixed bytes, name entries, slot, without core, handler, multi-call}. Rows without
// a handler are codes whose handling is still to come; their fixed bytes are those the
// code's parameters are known to need (12 where the handling itself defines them).
constexpr RtCommandRow Row(int16_t code, uint16_t fixedBytes, bool slot,
                           RtCommandHandler handler = nullptr) {
  return RtCommandRow{code, fixedBytes, false, slot, false, handler, nullptr};
}
constexpr RtCommandRow NameRow(int16_t code, bool slot, RtCommandHandler handler = nullptr) {
  return RtCommandRow{code, kRtNameEntriesOffset, true, slot, false, handler, nullptr};
}

// A multi-call code on a slot.
constexpr RtCommandRow MultiRow(int16_t code, uint16_t fixedBytes, RtMultiCallStarter start) {
  return RtCommandRow{code, fixedBytes, false, true, false, nullptr, start};
}

constexpr bool kSlot = true;
constexpr bool kNoSlot = false;

std::array<RtCommandRow, 56> gRows = {
    Row(-23, 118, kNoSlot, RtCommandVirtualAxesPositions),  // 80 result bytes at 38
    Row(-22, 64, kNoSlot, RtCommandCorrectionGrid),
    Row(-21, 30, kSlot, RtCommandHandleState),  // status, words to 14, 18, state 22, speed 26
    Row(-20, 60, kNoSlot, RtCommandSystemLimits),
    Row(-19, 32, kNoSlot, RtCommandTraceRead),
    Row(-18, 32, kNoSlot, RtCommandCorrectionTable),
    Row(-17, 109, kNoSlot, RtCommandDefineSpindle),
    Row(-16, 12, kNoSlot, RtCommandStart),
    Row(-15, 12, kNoSlot, RtCommandShutdown),
    Row(-14, 32, kNoSlot, RtCommandCycleInfo),
    Row(-13, 12, kNoSlot, RtCommandDefineVirtualAxes),  // 148 checked by the handler
    Row(-12, 12, kNoSlot, RtCommandDefineAxis),         // 437 checked by the handler
    RtCommandRow{-11, kRtCreateRecordFixedBytes, false, kNoSlot, true, RtCommandCreate, nullptr},
    Row(-10, 12, kNoSlot, RtCommandNothing),
    Row(-9, 14, kNoSlot, RtCommandSystemStatus),
    Row(-8, 40, kSlot, RtCommandMotion),  // motion command with its own overrides
    MultiRow(-7, 20, RtCommandStop),
    Row(-6, 12, kSlot, RtCommandResume),
    MultiRow(-5, 20, RtCommandCycleStart),
    MultiRow(-4, 20, RtCommandHold),
    MultiRow(-3, 20, RtCommandEmergency),
    MultiRow(-2, 20, RtCommandServoOn),
    MultiRow(-1, 20, RtCommandStartAxes),
    Row(0, 12, kSlot, RtCommandCloseHandle),
    Row(1, 94, kSlot, RtCommandDefineHandle),
    Row(2, 60, kSlot, RtCommandHandleOverrides),
    Row(3, 36, kSlot, RtCommandHandleLimits),
    Row(4, 12, kSlot, RtCommandStopMotion),  // stop of the handle's motion
    Row(5, 12, kSlot, RtCommandMotion),      // motion commands 5-10; the handler vets the length
    Row(6, 12, kSlot, RtCommandMotion),
    Row(7, 12, kSlot, RtCommandMotion),
    Row(8, 12, kSlot, RtCommandMotion),
    Row(9, 12, kSlot, RtCommandMotion),
    Row(10, 12, kSlot, RtCommandMotion),
    Row(11, 20, kSlot, RtCommandDwell),
    Row(12, 20, kSlot, RtCommandEndOfHandle),  // multi-call, polled by its own handler
    NameRow(13, kSlot, RtCommandReadParameters),
    NameRow(14, kSlot, RtCommandWriteParameters),
    MultiRow(15, 30, RtCommandAxisMode),  // axis mode: 12 mode, 14 name, 22 wait
    MultiRow(16, 56, RtCommandGear),
    Row(17, 15, kNoSlot, RtCommandReadInput),
    Row(18, 15, kNoSlot, RtCommandWriteOutput),
    Row(19, 12, kSlot, RtCommandMotion),  // homing; 20-23 wait for a condition
    Row(20, 12, kSlot, RtCommandMotion),
    Row(21, 12, kSlot, RtCommandMotion),
    Row(22, 12, kSlot, RtCommandMotion),
    Row(23, 12, kSlot, RtCommandMotion),
    MultiRow(24, 44, RtCommandSpindle),
    NameRow(25, kNoSlot, RtCommandReadSpindle),
    Row(26, 12, kSlot, RtCommandMotion),  // probe moves (26, 27) and code 28
    Row(27, 12, kSlot, RtCommandMotion),
    Row(28, 12, kSlot, RtCommandMotion),
    MultiRow(29, 24, RtCommandAttach),          // attach a handle
    MultiRow(30, 30, RtCommandMachineGroups),   // stop and release machine groups
    Row(31, 42, kSlot, RtCommandPointTable),    // point tables; 26 + 16 n checked by the handler
    Row(32, 32, kNoSlot, RtCommandTableState),  // a table's state
};

RtCommandRow* FindRow(int16_t code) {
  for (RtCommandRow& row : gRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// ---- name entries ---------------------------------------------------------------------

// The name entries of a record whose length the entry has checked against their count.
class NameEntries {
 public:
  explicit NameEntries(RtCommand& command) : command_(command) {}
  uint16_t Count() const { return command_.Read<uint16_t>(kRtNameCountOffset); }
  uint8_t SubCode() const { return command_.Read<uint8_t>(kRtNameSubCodeOffset); }
  // The name up to its terminator, at most 8 characters.
  std::string_view Name(uint16_t i) const {
    const char* name = reinterpret_cast<const char*>(command_.record + Offset(i));
    return std::string_view(name, strnlen(name, kRtNameBytes));
  }
  double Value(uint16_t i) const { return command_.Read<double>(Offset(i) + kRtNameBytes); }
  void SetValue(uint16_t i, double value) { command_.Write(Offset(i) + kRtNameBytes, value); }
  bool IsSingle(std::string_view keyword) const { return Count() == 1 && Name(0) == keyword; }

 private:
  static uint32_t Offset(uint16_t i) { return kRtNameEntriesOffset + kRtNamedValueBytes * i; }
  RtCommand& command_;
};

// The axis-name directory of the axis definition; a name is at most 8 characters.
RtAxis* FindAxisByName(RtCoreDescriptor& core, std::string_view name) {
  char name8[8] = {};
  if (name.size() >= sizeof name8) return nullptr;  // no room for its zero byte
  std::memcpy(name8, name.data(), name.size());
  return RtFindAxisByName(core, name8);
}

uint64_t AxisBit(const RtAxis& axis) {
  return axis.header.index >= 1 && axis.header.index <= 64 ? uint64_t{1} << (axis.header.index - 1)
                                                           : 0;
}

void ReadAxisMask(RtCommand& command, NameEntries& entries) {
  for (uint16_t i = 0; i < entries.Count(); ++i) {
    const RtAxis* axis = FindAxisByName(*command.core, entries.Name(i));
    if (axis == nullptr) {
      command.SetStatus(RtCommandStatus::kNotAnAxis);
      continue;
    }
    entries.SetValue(i, (command.slot->axisMask & AxisBit(*axis)) != 0 ? 1.0 : 0.0);
  }
}

void WriteAxisMask(RtCommand& command, NameEntries& entries) {
  RtAxisHandleSlot& slot = *command.slot;
  for (uint16_t i = 0; i < entries.Count(); ++i) {
    const RtAxis* axis = FindAxisByName(*command.core, entries.Name(i));
    if (axis == nullptr) {
      command.SetStatus(RtCommandStatus::kNotAnAxis);
      continue;
    }
    if (entries.Value(i) > 0) {
      slot.axisMask |= AxisBit(*axis);
    } else {
      slot.axisMask &= ~AxisBit(*axis);
    }
  }
  if (slot.axisMask != 0) {
    slot.handleFlags |= kRtHandleAxisMaskSet;
  } else {
    slot.handleFlags &= static_cast<uint16_t>(~kRtHandleAxisMaskSet);
  }
}

void SetHandleFlag(RtAxisHandleSlot& slot, uint16_t flag, bool on) {
  if (on) {
    slot.handleFlags |= flag;
  } else {
    slot.handleFlags &= static_cast<uint16_t>(~flag);
  }
}

// "ABS_MOV": bit 0 of the rounded value is one absolute-move option, bit 1 the other.
void WriteAbsoluteMove(RtCommand& command, NameEntries& entries) {
  const int32_t options = RtRoundToInteger<int32_t>(entries.Value(0));
  SetHandleFlag(*command.slot, kRtHandleAbsoluteMoveLow, (options & 0x1) != 0);
  SetHandleFlag(*command.slot, kRtHandleAbsoluteMoveHigh, (options & 0x2) != 0);
}

// Radius coupling: entry 1 the master and its radius, entry 2 the slave.
void WriteRadiusCoupling(RtCommand& command, NameEntries& entries) {
  RtAxis* slave = FindAxisByName(*command.core, entries.Name(1));
  if (slave == nullptr) {
    command.SetStatus(RtCommandStatus::kNotAnAxis);
    return;
  }
  RtAxis* master = FindAxisByName(*command.core, entries.Name(0));
  command.SetStatus(RtRadiusCoupling(*command.core, master, entries.Value(0), *slave));
}

constexpr uint8_t kSubAbsoluteMove = 0x00;
constexpr uint8_t kSubRadiusCoupling = 0x62;
constexpr uint8_t kSubAxisMask = 0x63;
constexpr uint8_t kSubHandleFlags = 0x66;
constexpr uint8_t kSubKinematicGroup = 0x60;
constexpr uint8_t kSubDefineKinematicGroup = 0x61;
constexpr uint8_t kSubTraceChannels = 0x32;
constexpr uint8_t kSubTraceStartStop = 0x33;
constexpr uint8_t kSubTraceTrigger = 0x34;

// The entries of a group request (at most kRtMaxNameEntries, checked before); with write
// the group's answer goes back into the record.
void GroupRequest(RtCommand& command, NameEntries& entries,
                  int16_t (*request)(RtCoreDescriptor&, RtGroupEntry*, uint16_t), bool write) {
  RtGroupEntry group[kRtMaxNameEntries] = {};
  const uint16_t n = entries.Count();
  for (uint16_t i = 0; i < n; ++i) {
    const std::string_view name = entries.Name(i);
    std::memcpy(group[i].name, name.data(), name.size());
    group[i].value = entries.Value(i);
  }
  const int16_t status = request(*command.core, group, n);
  command.SetStatus(status);
  if (status != 0 || !write) return;
  for (uint16_t i = 0; i < n; ++i) entries.SetValue(i, group[i].value);
}

int16_t DefineGroup(RtCoreDescriptor& core, RtGroupEntry* e, uint16_t n) {
  return RtDefineKinematicGroup(core, e, n);
}
int16_t SetGroup(RtCoreDescriptor& core, RtGroupEntry* e, uint16_t n) {
  return RtSetKinematicGroup(core, e, n);
}

// The register frame of a record's entries.
RtRegisterFrame RegisterFrame(NameEntries& entries) {
  static_assert(
      kRtMaxNameEntries <= kRtRegisterEntries && kRtNameBytes <= sizeof(RtRegisterEntry::name),
      "every entry and name the record may carry fits the register frame");
  RtRegisterFrame frame;
  frame.code = entries.SubCode();
  frame.count = entries.Count();
  for (uint16_t i = 0; i < frame.count; ++i) {
    const std::string_view name = entries.Name(i);
    std::memcpy(frame.entries[i].name, name.data(), name.size());
    frame.entries[i].value = entries.Value(i);
  }
  return frame;
}

// The register read works on a copy of the entries; only a read without error gives its
// values back, so a refused request leaves every entry as the server sent it.
void ReadRegisters(RtCommand& command, NameEntries& entries) {
  RtRegisterFrame frame = RegisterFrame(entries);
  RtReadAxisRegisters(*command.core, frame);
  command.SetStatus(frame.status);
  if (frame.status != 0) return;
  for (uint16_t i = 0; i < frame.count; ++i) entries.SetValue(i, frame.entries[i].value);
}

void WriteRegisters(RtCommand& command, NameEntries& entries) {
  RtRegisterFrame frame = RegisterFrame(entries);
  RtWriteAxisRegisters(*command.core, frame);
  command.SetStatus(frame.status);
}

void TraceRequest(RtCommand& command, NameEntries& entries) {
  const RtRegisterFrame frame = RegisterFrame(entries);
  switch (frame.code) {
    case kSubTraceChannels:
      command.SetStatus(RtTraceChannels(*command.core, frame));
      break;
    case kSubTraceStartStop:
      command.SetStatus(RtTraceStartStop(*command.core, frame));
      break;
    default:
      command.SetStatus(RtTraceTrigger(*command.core, frame));
      break;
  }
}

// More than 8 entries: status 22 and nothing copied, whatever the sub-code.
bool TooManyEntries(RtCommand& command, const NameEntries& entries) {
  if (entries.Count() <= kRtMaxNameEntries) return false;
  command.SetStatus(RtCommandStatus::kTooManyEntries);
  return true;
}

}  // namespace

const RtCommandRow* RtFindCommandRow(int16_t code) { return FindRow(code); }

bool RtReplaceCommandRow(const RtCommandRow& row, RtCommandRow* replaced) {
  RtCommandRow* slot = FindRow(row.code);
  if (slot == nullptr) return false;
  if (replaced != nullptr) *replaced = *slot;
  *slot = row;
  return true;
}

// Code 13. Kinematic groups (0x60); every other sub-code is an axis register.
void RtCommandReadParameters(RtCommand& command) {
  NameEntries entries(command);
  if (TooManyEntries(command, entries)) return;
  const uint8_t sub = entries.SubCode();
  if (sub == kSubHandleFlags && entries.IsSingle("SYSTEM")) {
    entries.SetValue(0, command.slot->handleFlags);
  } else if (sub == kSubAxisMask) {
    ReadAxisMask(command, entries);
  } else if (sub == kSubKinematicGroup) {
    GroupRequest(command, entries, RtReadKinematicGroup, true);
  } else {
    ReadRegisters(command, entries);
  }
}

// Code 14. Kinematic groups (0x60, 0x61) and the other special sub-codes; every other
// sub-code (0 too, but for the single "ABS_MOV" entry) is an axis register write.
void RtCommandWriteParameters(RtCommand& command) {
  NameEntries entries(command);
  if (TooManyEntries(command, entries)) return;
  const uint8_t sub = entries.SubCode();
  if (sub == kSubAbsoluteMove && entries.IsSingle("ABS_MOV")) {
    WriteAbsoluteMove(command, entries);
  } else if (sub == kSubRadiusCoupling && entries.Count() == 2) {
    WriteRadiusCoupling(command, entries);
  } else if (sub == kSubAxisMask) {
    WriteAxisMask(command, entries);
  } else if (sub == kSubKinematicGroup) {
    GroupRequest(command, entries, SetGroup, false);
  } else if (sub == kSubDefineKinematicGroup) {
    GroupRequest(command, entries, DefineGroup, false);
  } else if (sub >= kSubTraceChannels && sub <= kSubTraceTrigger) {
    TraceRequest(command, entries);
  } else {
    WriteRegisters(command, entries);
  }
}
