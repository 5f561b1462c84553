/*
 * Carries values between the board-port records and the hardware ports at each record's base port.
 * The input pass stores what it reads in the record, and the output pass sends what the record
 * holds. Both passes walk the block through ForEachRecordInUse and choose the port sequence by the
 * record's kind. The shadows live in the records, so a comparison in one cycle sees what an
 * earlier cycle sent.
 */
#include "driver/core/points/rt_port_records.h"

#include "platform/wdm/port_space.h"

namespace {

constexpr uint32_t kPort30 = 0x30, kPort32 = 0x32, kPort34 = 0x34, kPort38 = 0x38;
constexpr uint32_t kPort6x[3] = {0x60, 0x62, 0x64};
constexpr uint32_t kPort66 = 0x66;

// Calls visit for each record in use, in slot order, up to the block's count.
template <typename Visit>
void ForEachRecordInUse(RtBoardPortBlock& block, Visit visit) {
  // Counting used records instead of slots lets the walk cross gaps: with count 2 and slots used,
  // empty, used, it visits slots 0 and 2. The slot limit still ends it when count exceeds the
  // records in use.
  int seen = 0;
  for (int slot = 0; slot < kRtPortRecordSlots && seen < block.count; ++slot) {
    RtPortRecord& record = block.records[slot];
    if (record.kind == 0) continue;
    ++seen;
    visit(record);
  }
}

// Writes value to base + offset when it differs from its shadow.
void WriteWordWhenChanged(uint32_t base, uint32_t offset, uint16_t value, uint16_t& shadow) {
  if (value == shadow) return;
  shadow = value;
  wdm::WRITE_PORT_USHORT(base + offset, value);
}

void WriteByteWhenChanged(uint32_t base, uint32_t offset, uint8_t value, uint8_t& shadow) {
  if (value == shadow) return;
  shadow = value;
  wdm::WRITE_PORT_UCHAR(base + offset, value);
}

void WriteControl(RtPortRecord& r) {
  const uint16_t control = r.control38;
  r.lastControl = control;
  wdm::WRITE_PORT_USHORT(r.basePort + kPort38, control);
}

void ToggleControl(RtPortRecord& r) {
  // The flip is stored in the record, so successive cycles alternate: 0x0001, 0x8001, 0x0001.
  r.control38 = static_cast<uint16_t>(r.control38 ^ kRtControlToggleBit);
}

// The packed record's words go through locals: no reference to a packed field escapes.
void WriteCommonOutputs(RtPortRecord& r) {
  uint16_t shadow = r.shadow66;
  WriteWordWhenChanged(r.basePort, kPort66, r.output66, shadow);
  r.shadow66 = shadow;
  for (int i = 0; i < 3; ++i) {
    shadow = r.shadow6x[i];
    WriteWordWhenChanged(r.basePort, kPort6x[i], r.output6x[i], shadow);
    r.shadow6x[i] = shadow;
  }
}

void WriteFirstKindOutputs(RtPortRecord& r) {
  wdm::WRITE_PORT_USHORT(r.basePort + kPort30, r.output30First);
  // The toggle must precede WriteControl, or the port would get the previous cycle's bit.
  ToggleControl(r);
  WriteControl(r);
  uint16_t shadow = r.shadow32;
  WriteWordWhenChanged(r.basePort, kPort32, r.output32, shadow);
  r.shadow32 = shadow;
}

void WriteSecondKindOutputs(RtPortRecord& r, bool coreStarted) {
  if (coreStarted) ToggleControl(r);
  WriteControl(r);
  uint16_t shadow = r.shadow30Second;
  WriteWordWhenChanged(r.basePort, kPort30, r.output30Second, shadow);
  r.shadow30Second = shadow;
  uint8_t shadowByte = r.shadow34;
  WriteByteWhenChanged(r.basePort, kPort34, r.output34, shadowByte);
  r.shadow34 = shadowByte;
}

}  // namespace

RtBoardPortBlock& RtBoardPorts(uint8_t* boardPortBlock) {
  return *reinterpret_cast<RtBoardPortBlock*>(boardPortBlock);
}

void RtReadPortInputs(RtBoardPortBlock& block) {
  ForEachRecordInUse(block, [](RtPortRecord& r) {
    if (r.kind == kRtPortKindSecond) {
      r.input38 = wdm::READ_PORT_USHORT(r.basePort + kPort38);
      r.input30Second = wdm::READ_PORT_USHORT(r.basePort + kPort30);
      r.input34 = wdm::READ_PORT_UCHAR(r.basePort + kPort34);
    } else if (r.kind == kRtPortKindFirst) {
      const uint16_t read30 = wdm::READ_PORT_USHORT(r.basePort + kPort30);
      // Bits only accumulate here: reads of 0x0001 and then 0x0100 leave 0x0101.
      r.latched30 = static_cast<uint16_t>(r.latched30 | read30);
      r.input38 = wdm::READ_PORT_USHORT(r.basePort + kPort38);
    }
  });
}

void RtWritePortOutputs(RtBoardPortBlock& block, bool coreStarted) {
  ForEachRecordInUse(block, [&](RtPortRecord& r) {
    if (r.kind == kRtPortKindSecond) {
      WriteSecondKindOutputs(r, coreStarted);
    } else if (r.kind == kRtPortKindFirst) {
      WriteFirstKindOutputs(r);
    } else {
      // Leaves only this visit; the walk goes on with the next record, and this one's common
      // outputs are not written.
      return;  // a kind the tick has no ports for
    }
    WriteCommonOutputs(r);
  });
}
