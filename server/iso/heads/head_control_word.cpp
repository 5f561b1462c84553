#include "server/iso/heads/head_control_word.h"

#include <algorithm>

#include "platform/win32/clock.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/io_points.h"
#include "server/executive/channel_records.h"
#include "server/executive/process_step_thread.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/tool_life.h"
#include "server/records/command_record.h"

namespace {

constexpr int16_t kInputKind = static_cast<int16_t>(HeadPointKind::DigitalInput);
constexpr int16_t kOutputKind = static_cast<int16_t>(HeadPointKind::DigitalOutput);
constexpr int kStatusPoints = 8;
constexpr int kWordPoints = 16;
constexpr int16_t kProgramEndMotionState = 8;

IsoChannelRecord* RecordOf(IsoHeadKind kind, const CommandRecord* channel) {
  if (channel == nullptr) return nullptr;
  switch (kind) {
    case IsoHeadKind::Cnc:
      return channel->cncChannel;
    case IsoHeadKind::Drill:
      return channel->drillChannel;
    default:
      return channel->latheChannel;
  }
}

struct ControlPoints {
  int16_t bitCount;
  IoTriple output;
  IoTriple input;
};

bool ControlPointsOf(IsoHeadKind kind, int16_t headNumber, ControlPoints& out) {
  switch (kind) {
    case IsoHeadKind::Cnc:
    case IsoHeadKind::Lathe: {
      const HeadSettings* head =
          kind == IsoHeadKind::Cnc ? FindCncHead(headNumber) : FindLatheHead(headNumber);
      if (head == nullptr) return false;
      out = {head->controlBitCount, head->controlOutput, head->controlInput};
      return true;
    }
    default: {
      const DrillHeadSettings* head = FindDrillHead(headNumber);
      if (head == nullptr) return false;
      out = {head->controlBitCount, head->controlOutput, head->controlInput};
      return true;
    }
  }
}

// Only digital kinds make a control word.
bool UsableTriple(const IoTriple& t) {
  return t.assigned != 0 && (t.kind == kInputKind || t.kind == kOutputKind) && t.slot >= 0 &&
         t.slot < kDigitalPointSlots;
}

void SetUp(IsoHeadKind kind, ChannelHeadRecord& node) {
  HeadControlWord& c = node.control;
  c.setUp = 1;
  ControlPoints points{};
  if (!ControlPointsOf(kind, node.headNumber, points)) return;
  c.bitCount = points.bitCount == 32 ? int16_t{32} : int16_t{16};
  if (UsableTriple(points.output)) {
    c.outputAssigned = 1;
    c.outputKind = points.output.kind;
    c.outputSlot = points.output.slot;
  }
  if (UsableTriple(points.input)) {
    c.inputAssigned = 1;
    c.inputKind = points.input.kind;
    c.inputSlot = points.input.slot;
  }
}

// Point i of a word: the table entry at the word's slot + i; null outside the table.
IoPointDefinition* PointAt(int16_t kind, int16_t slot, int i) {
  const int s = slot + i;
  if (s < 0 || s >= kDigitalPointSlots) return nullptr;
  return kind == kOutputKind ? DigitalOutputTable[s] : DigitalInputTable[s];
}

void WriteBit(int16_t kind, int16_t slot, int i, uint8_t value) {
  IoPointDefinition* point = PointAt(kind, slot, i);
  if (point == nullptr) return;
  if (kind == kOutputKind) {
    (void)WriteOutputBit(point->number, value, slot + i);
  } else {
    (void)WriteInputBit(point->number, value, slot + i);
  }
  point->lastValue = value;
}

void StartPointTask(int16_t kind, int16_t slot, uint8_t value) {
  if (IoPointDefinition* point = PointAt(kind, slot, 0)) (void)RunIoPointTask(point, value);
}

// Reads `count` points from `first` of the input word into bits[first...]; a point that
// is not in its table reads 0.
void ReadPoints(const HeadControlWord& c, int first, int count, int16_t* bits) {
  VosDrvPlcRecord batch;
  int slots[kPlcBatchMaxEntries] = {};
  int places[kPlcBatchMaxEntries] = {};
  int n = 0;
  for (int i = 0; i < count; ++i) {
    bits[first + i] = 0;
    IoPointDefinition* point = PointAt(c.inputKind, c.inputSlot, first + i);
    if (point == nullptr) continue;
    batch.entries[n] = {point->number, 0};
    slots[n] = c.inputSlot + first + i;
    places[n] = first + i;
    ++n;
  }
  if (n == 0) return;
  batch.count = static_cast<int16_t>(n);
  const int16_t status =
      c.inputKind == kOutputKind ? ReadOutputBits(&batch, slots) : ReadInputBits(&batch, slots);
  if (status != 0) return;  // a failed read holds nothing: the bits stay 0
  for (int i = 0; i < n; ++i) bits[places[i]] = (batch.entries[i].value & 0xFF) != 0 ? 1 : 0;
}

// The pair the block thread acts on: hold 1 keeps the channel waiting; 3 with armed 0 lets
// one more block start and clears the hold.
void Hold(CommandRecord* g) {
  g->controlHold = 1;
  g->controlArmed = 1;
}
void Release(CommandRecord* g) {
  g->controlHold = 3;
  g->controlArmed = 0;
}
void ReleaseUnlessHeld(const HeadControlWord& c, CommandRecord* g) {
  if (c.hold == 0 && g->controlHold != 0) Release(g);
}

// Decodes the bits read; true for a stop request.
bool Decode(HeadControlWord& c, CommandRecord* g) {
  c.active = 1;
  c.changed = 1;
  c.hold = c.step = c.stop = 0;
  for (int16_t& f : c.bitFlags) f = 0;
  const int16_t* b = c.bits;
  if (b[kControlRunBit] == 0) {
    c.hold = 1;
    Hold(g);
  } else if (g->controlHold != 0) {
    Release(g);
  }
  for (int bit : {1, 4, 9}) {
    if (b[bit] != 0) {
      c.hold = 1;
      if (bit == 4) c.bitFlags[0] = 1;
      Hold(g);
    } else {
      ReleaseUnlessHeld(c, g);
    }
  }
  if (b[kControlStepBit] != 0) {
    c.step = 1;
    Hold(g);
  } else {
    ReleaseUnlessHeld(c, g);
  }
  if (b[kControlStepPulseBit] != 0) {
    if (c.step != 0 && g->controlHold != 0) g->controlArmed = 0;
    WriteBit(c.inputKind, c.inputSlot, kControlStepPulseBit, 0);
  }
  bool stop = false;
  if (b[kControlStopBit] != 0) {
    c.stop = 1;
    WriteBit(c.inputKind, c.inputSlot, kControlStopBit, 0);
    stop = true;
  }
  for (int bit = 5; bit <= 7; ++bit) c.bitFlags[bit - 4] = b[bit] != 0 ? 1 : 0;
  return stop;
}

uint8_t StatusOf(const HeadControlWord& c) {
  uint8_t s = 0;
  const int16_t bits[kStatusPoints] = {c.active,      c.hold,        c.step,        c.stop,
                                       c.bitFlags[0], c.bitFlags[1], c.bitFlags[2], c.bitFlags[3]};
  for (int i = 0; i < kStatusPoints; ++i) {
    if (bits[i] != 0) s = static_cast<uint8_t>(s | (1u << i));
  }
  return s;
}

void WriteStatus(HeadControlWord& c) {
  c.changed = 0;
  const uint8_t status = StatusOf(c);
  if (c.statusWritten != 0 && status == c.status) return;
  VosDrvPlcRecord batch;
  int slots[kStatusPoints] = {};
  int n = 0;
  for (int i = 0; i < kStatusPoints; ++i) {
    IoPointDefinition* point = PointAt(c.outputKind, c.outputSlot, i);
    if (point == nullptr) continue;
    batch.entries[n] = {point->number, static_cast<int16_t>((status >> i) & 1u)};
    slots[n] = c.outputSlot + i;
    ++n;
  }
  if (n > 0) {
    batch.count = static_cast<int16_t>(n);
    (void)(c.outputKind == kOutputKind ? WriteOutputBits(&batch, slots)
                                       : WriteInputBits(&batch, slots));
  }
  StartPointTask(c.outputKind, c.outputSlot, static_cast<uint8_t>(c.active != 0 ? 1 : 0));
  for (int i = 1; i < kStatusPoints; ++i) {
    if (IoPointDefinition* point = PointAt(c.outputKind, c.outputSlot, i)) {
      point->lastValue = static_cast<int16_t>((status >> i) & 1u);
    }
  }
  c.status = status;
  c.statusWritten = 1;
}

void ResetPoints(IsoHeadKind kind, CommandRecord* channel) {
  IsoChannelRecord* record = RecordOf(kind, channel);
  if (record == nullptr) return;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    HeadControlWord& c = node->control;
    if (c.outputAssigned == 0 || c.active == 0) continue;
    c.active = 0;
    WriteBit(c.outputKind, c.outputSlot, 0, 0);
    StartPointTask(c.outputKind, c.outputSlot, 0);
    c.status = static_cast<uint8_t>(c.status & ~1u);
  }
}

// The life of the tool in the spindle, charged and written back; the tool change is over.
void CloseToolLife(IsoHeadKind kind, CommandRecord* channel, HeadArea& area) {
  if (area.toolInSpindle != 0) {
    const ToolLifeKind life =
        kind == IsoHeadKind::Drill ? ToolLifeKind::DrillingTime : ToolLifeKind::Time;
    (void)ChargeToolLife(area, win32::CurrentClock().TickCount(), life);
    area.toolChangeRetry = 0;
    if (kind == IsoHeadKind::Cnc) WriteToolLifeCnc(channel, area.toolInSpindle);
  }
  area.incomingTool = 0;
  area.incomingToolRow = -1;
  area.outgoingTool = area.toolInSpindle;
  area.outgoingToolRow = area.toolInSpindleRow;
}

int16_t WaitProgramEnd(IsoHeadKind kind, CommandRecord* channel) {
  IsoChannelRecord* record = RecordOf(kind, channel);
  if (record == nullptr) return 9999;
  HeadArea* area = GetHeadArea(record->headNumber);
  int16_t result = 0;
  switch (kind) {
    case IsoHeadKind::Cnc:
      result = EndCncHeadMotion(channel);
      break;
    case IsoHeadKind::Drill:
      result = EndDrillHeadMotion(channel);
      break;
    default:
      result = EndLatheHeadMotion(channel);
      break;
  }
  if (area != nullptr) area->gGroups[kGGroupMotionState] = kProgramEndMotionState;
  if (result == -112) return result;
  if (result == -999) channel->stepCounter = 0;
  if (area != nullptr) CloseToolLife(kind, channel, *area);
  return 1;
}

}  // namespace

bool RunControlWordStep(IsoHeadKind kind, CommandRecord* channel, IsoChannelRecord* record) {
  if (channel == nullptr || record == nullptr) return false;
  bool stop = false;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    HeadControlWord& c = node->control;
    if (c.setUp == 0) SetUp(kind, *node);
    if (c.outputAssigned != 0 && c.active == 0) {
      c.active = 1;
      WriteBit(c.outputKind, c.outputSlot, 0, 1);
      StartPointTask(c.outputKind, c.outputSlot, 1);
    }
    if (c.inputAssigned != 0) {
      ReadPoints(c, 0, kWordPoints, c.bits);
      if (c.bitCount == 32) ReadPoints(c, kWordPoints, kWordPoints, c.bits);
      if (Decode(c, channel)) stop = true;
    }
    if (c.outputAssigned != 0 && c.changed != 0) WriteStatus(c);
  }
  return stop;
}

void ResetCncBlockPoints(CommandRecord* channel) { ResetPoints(IsoHeadKind::Cnc, channel); }
void ResetDrillBlockPoints(CommandRecord* channel) { ResetPoints(IsoHeadKind::Drill, channel); }
void ResetLatheBlockPoints(CommandRecord* channel) { ResetPoints(IsoHeadKind::Lathe, channel); }

int16_t WaitCncProgramEnd(CommandRecord* channel) {
  return WaitProgramEnd(IsoHeadKind::Cnc, channel);
}
int16_t WaitDrillProgramEnd(CommandRecord* channel) {
  return WaitProgramEnd(IsoHeadKind::Drill, channel);
}
int16_t WaitLatheProgramEnd(CommandRecord* channel) {
  return WaitProgramEnd(IsoHeadKind::Lathe, channel);
}

int16_t ConsecutiveBlockLimit(int32_t maxInstructions) {
  const int64_t limit = int64_t{20} * maxInstructions;
  return static_cast<int16_t>(std::clamp<int64_t>(limit, 20, 32766));
}
