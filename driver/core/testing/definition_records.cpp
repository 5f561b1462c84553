/*
 * Builds command records as raw bytes, with each field written at its own offset, and sends them
 * to the core's command entry. Each builder starts from a zeroed record, so a field it does not
 * set reads as zero. Optional fields near the end are written only when the requested length holds
 * them, which lets tests send shorter records. Send() passes the record's own buffer to the core,
 * and Status() and Pending() read from that same buffer, so call them after it.
 */
#include "driver/core/testing/definition_records.h"

#include <algorithm>

#include "driver/core/entry/rt_command_entry.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

CommandRecord::CommandRecord(int16_t code, int16_t identifier, uint32_t length)
    : bytes_(length, 0) {
  // The header takes 12 bytes, with the length in the last two, so a length below 12 would make
  // these writes run past the buffer.
  Set<int16_t>(0, code).Set<int16_t>(2, identifier).Set<uint16_t>(10, uint16_t(length));
}

CommandRecord& CommandRecord::Name(uint32_t offset, const std::string& text) {
  // All 8 bytes are written, so a shorter name leaves nothing of a longer one set earlier.
  for (uint32_t i = 0; i < 8; ++i) bytes_[offset + i] = i < text.size() ? uint8_t(text[i]) : 0;
  return *this;
}

CommandRecord& CommandRecord::Switch(uint32_t offset, uint16_t point, uint8_t logic) {
  return Set<uint16_t>(offset, point).Set<uint8_t>(offset + 2, logic);
}

CommandRecord& CommandRecord::Entry(int i, const std::string& name, double value) {
  // Entries are 16 bytes each from byte 15: entry 1 has its name at 31 and its value at 39. These
  // offsets are not aligned, which Set() handles by copying bytes.
  Name(15 + 16 * i, name);
  return Set<double>(15 + 16 * i + 8, value);
}

CommandRecord& CommandRecord::Resize(uint32_t length) {
  // Growing adds zero bytes and shrinking drops the tail; the length field is rewritten so that it
  // agrees with the buffer.
  bytes_.resize(length);
  return Set<uint16_t>(10, uint16_t(length));
}

CoreCommandAnswer CommandRecord::Send() {
  // The guard holds the core mutex until the answer has been returned.
  wdm::SpinLockGuard lock(CoreRequestLock);
  return RtCommandEntry(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
}

CommandRecord CreationRecord(const CoreShape& s) {
  CommandRecord r(-11, 0, 159);
  r.Set<uint32_t>(16, 1).Set<int32_t>(20, s.periodUs).Set<int32_t>(24, s.subCycles);
  r.Set<int32_t>(28, s.motionHandles);
  r.Set<int32_t>(32, s.axes).Set<int32_t>(36, s.positionRecords).Set<int32_t>(40, s.motionBlocks);
  r.Set<int32_t>(56, s.gears).Set<int32_t>(88, s.spindles).Set<double>(104, s.resolution);
  r.Set<int32_t>(119, s.softwareTimers).Set<int32_t>(123, 1);
  return r.Set<double>(151, 2000.0);
}

// Switch fields without a point are "not used" (logic 2).
void UnusedSwitches(CommandRecord& r, std::initializer_list<uint32_t> offsets, uint32_t length) {
  // A switch takes three bytes and is written only if it fits whole. In a record of 0x1EE bytes
  // the switch at 0x1EB is written, and the one at 0x1EE is left out.
  for (uint32_t o : offsets) {
    if (o + 3 <= length) r.Switch(o, 0, 2);
  }
}

CommandRecord AxisRecord(const AxisValues& v, uint32_t length) {
  // The size is raised to 12 so that the header fits even when a test asks for less.
  CommandRecord r(-12, 0, std::max<uint32_t>(length, 12));
  if (length < 0x1B5) return r;  // a truncated record: only its header
  r.Set<uint32_t>(0x0C, v.kind0).Set<uint32_t>(0x10, v.kind1).Set<float>(0x14, float(v.kc));
  r.Name(0x18, v.name);
  r.Set<uint16_t>(0x20, v.feedbackType);
  r.Set<uint16_t>(0x2A, v.commandType).Set<uint16_t>(0x2E, v.commandChannel);
  r.Set<double>(0x36, 1.0);                                // KP
  r.Set<double>(0x76, 10.0).Set<double>(0x7E, v.voltVel);  // VOLT_MAX, VOLT_VEL
  r.Set<double>(0x8E, v.kdac).Set<double>(0x96, 1.0);      // K_DAC_1VOLT, STEP
  r.Set<double>(0xAE, v.velMax).Set<double>(0xB6, v.accMax).Set<double>(0xBE, v.decMax);
  r.Set<double>(0xDE, 0.05);  // CYCLES_POSITIONING
  r.Set<double>(0xEE, v.offset).Set<double>(0xF6, v.positiveTravel);
  r.Set<double>(0xFE, v.negativeTravel);
  r.Set<double>(0x106, v.timeAcc).Set<double>(0x10E, v.timeDec);
  UnusedSwitches(
      r,
      {0x116, 0x119, 0x11C, 0x13F, 0x14A, 0x14D, 0x150, 0x1CD, 0x1D0, 0x1EB, 0x1EE, 0x1F1, 0x1F4},
      length);
  // The group's two bytes end at 0x1F9, hence the limit.
  if (length >= 0x1F9) r.Set<uint16_t>(0x1F7, v.machineGroup);
  return r;
}

CommandRecord PairRecord(const PairValues& v, uint32_t length) {
  CommandRecord r(-13, 0, length);
  // The last fixed field, the second axis's decMax at 0x74 + 24, ends at 0x94; a shorter record
  // keeps only its header.
  if (length < 0x94) return r;
  r.Set<uint32_t>(0x0C, v.kind0).Set<uint32_t>(0x10, v.kind1);
  r.Name(0x14, v.abscissa).Name(0x1C, v.ordinate);
  for (int i = 0; i < 4; ++i) r.Name(0x24 + 8 * i, v.axes[i]);
  for (int axis = 0; axis < 2; ++axis) {
    const uint32_t base = axis == 0 ? 0x54 : 0x74;
    r.Set<double>(base + 8, v.velMax[axis]).Set<double>(base + 16, v.accMax[axis]);
    r.Set<double>(base + 24, v.decMax[axis]);
  }
  if (length >= 0xC4) r.Name(0x94, v.rotary);
  return r;
}

CommandRecord TwoLinkArmRecord() {
  // Built whole: g++ -O3 takes assignments into the defaulted strings for reads of
  // uninitialised bytes.
  const PairValues pair{.abscissa = "AT", .ordinate = "OT", .axes = {"XT", "ZT", "", ""}};
  CommandRecord r = PairRecord(pair);
  // The arm lengths fill the 16 bytes between the four axis names, which end at 0x44, and the
  // first axis's limits at 0x54.
  r.Set<double>(0x44, 100.0).Set<double>(0x4C, 100.0);
  return r;
}

CommandRecord SpindleRecord(const SpindleValues& v, uint32_t length) {
  CommandRecord r(-17, 0, length);
  if (length < 0x6D) return r;
  r.Set<float>(0x0C, v.kc).Name(0x10, v.name);
  r.Set<uint16_t>(0x18, v.analogInput).Set<uint16_t>(0x1A, v.analogOutput).Name(0x1C, v.axis);
  // The order here is the record's order: eight doubles from 0x24 up to the enable switch at 0x64.
  // Reordering the list would move values into other fields.
  const double values[8] = {v.voltMax, v.voltTurn, v.voltOffset, v.kdac,
                            v.turnMax, v.accMax,   v.decMax,     v.turnMin};
  for (int i = 0; i < 8; ++i) r.Set<double>(0x24 + 8 * i, values[i]);
  r.Switch(0x64, v.enablePoint, v.enableLogic);
  UnusedSwitches(r, {0x67, 0x6A, 0x6D, 0x70}, length);
  if (length >= 0x7F) r.Set<double>(0x77, v.delay);
  if (length >= 0x81) r.Set<uint16_t>(0x7F, v.machineGroup);
  return r;
}

}  // namespace core_testing
