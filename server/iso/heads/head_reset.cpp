/*
 * Returns a head area to its start-of-program state, with positions read from the machine. The
 * three public resets share ResetAreaOfKind, which frees buffers, clears state words, reads the
 * axes through ReadHeadSlotPosition and then spreads the programmed position to the other position
 * arrays and the plane point. The copies must follow the reads, or they would spread old values. A
 * refused read does not stop the reset; the first one is kept in a Refusal and logged at the end
 * with the kind's severity.
 */
#include "server/iso/heads/head_reset.h"

#include <algorithm>
#include <string>

#include "platform/win32/lock.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/records/event_log.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kSeverityCnc = -3;
constexpr int16_t kSeverityLathe = -4;
constexpr int16_t kSeverityDrill = -5;
constexpr int kResetReadSlots = 3;

enum class HeadKind { Cnc, Drill, Lathe };

// Each pointer is nulled as its block is released, so a second reset does not free it again.
// Corrector tables go only when toolTables is set, which the CNC reset alone does; drilling and
// lathe resets keep them.
void FreeResetBuffers(HeadArea& a, bool toolTables) {
  win32::Guard guard(AllocatorLock());
  if (a.profileBuffer != nullptr) {
    ReleaseBlock(a.profileBuffer);
    a.profileBuffer = nullptr;
    a.profileCycleState = 0;
  }
  if (!toolTables) return;
  for (ToolRow& row : a.tools) {
    if (row.correctorTable == nullptr) continue;
    ReleaseBlock(row.correctorTable);
    row.correctorTable = nullptr;
  }
}

// The first refusal of a reset, logged once when the reads are done.
struct Refusal {
  bool seen = false;
  std::string axis;
  int16_t status = 0;
};

// The slot number, not the node, picks the element of programmedPosition: when two nodes both have
// slot 0 present, the later successful read wins.
void ReadChannelPositions(HeadArea& a, IsoChannelRecord& channel, Refusal& refusal) {
  for (ChannelHeadRecord* node = channel.headList; node != nullptr; node = node->next) {
    for (int slot = 0; slot < kResetReadSlots; ++slot) {
      if (node->slots[slot].present == 0) continue;
      int16_t status = 0;
      // The read stands first in the condition so that it still runs once a refusal is recorded;
      // the other way round, the slots after the first refusal would keep their old positions.
      if (ReadHeadSlotPosition(*node, slot, kHeadResetReadId, a.programmedPosition[slot], status) ||
          refusal.seen) {
        continue;
      }
      // A slot that names no axis also makes the read fail, with status 0; the null name keeps it
      // from being recorded as a refusal.
      if (const char* name = SlotAxisName(node->slots[slot])) {
        refusal = {true, std::string(name, strnlen(name, 8)), status};
      }
    }
    // Sent once per node, even when none of its slots was present or a read failed.
    VosDrvCommandRecord end{};
    end.code = 0;
    end.id = kHeadResetReadId;
    end.length = sizeof end;
    SendDriverCommand(&end);
  }
}

void LogRefusal(const Refusal& refusal, HeadKind kind) {
  if (!refusal.seen) return;
  const int16_t severity = kind == HeadKind::Cnc     ? kSeverityCnc
                           : kind == HeadKind::Lathe ? kSeverityLathe
                                                     : kSeverityDrill;
  LogEvent("Head reset: axis position read refused, position kept\rAxis: " + refusal.axis +
               "\rCodice: " + std::to_string(refusal.status),
           severity);
}

void ResetAreaOfKind(int16_t head, IsoChannelRecord* channel, HeadKind kind) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  FreeResetBuffers(*a, kind == HeadKind::Cnc);
  if (kind == HeadKind::Cnc) {
    a->cncWordBeforeArc = 0;
    a->LastArcCode = 0;
  }
  if (kind == HeadKind::Lathe) a->latheResetWord = 0;
  a->runState[0] = kRunStateIdle;
  a->runState[1] = 0;
  a->resetWord = 0;
  a->PendingMessageFlag = 0;
  a->mGroups[kMGroupEndState] = 0;
  a->gGroups[kGGroupCannedCycle] = 80;
  a->restartState = 0;
  a->CommentOpen = 0;
  Refusal refusal;
  if (channel != nullptr) {
    channel->postedBlockCount = 0;
    ReadChannelPositions(*a, *channel, refusal);
  }
  // With a null channel or a refused read, the programmed position still holds its earlier value,
  // and the copies spread that one.
  std::copy(std::begin(a->programmedPosition), std::end(a->programmedPosition),
            a->previousPosition);
  std::copy(std::begin(a->programmedPosition), std::end(a->programmedPosition),
            a->preparedPosition);
  std::copy(std::begin(a->programmedPosition), std::end(a->programmedPosition),
            a->newestPreparedPosition);
  if (kind == HeadKind::Lathe) a->toolNoseState = 0;
  // The plane point: the prepared position of the slots mapped first and second.
  for (int i = 0; i < 2; ++i) {
    // The map counts slots from 1: an entry of 3 takes preparedPosition[2], while 0 or a number
    // above kHeadAreaAxes gives 0.0 instead of an index outside the array.
    const int slot = a->axisIndexMap[i];
    a->preparedPlanePoint[i] =
        slot >= 1 && slot <= kHeadAreaAxes ? a->preparedPosition[slot - 1] : 0.0;
  }
  a->executorWord = 0;
  a->tangentialAxisEnabled = 0;
  a->gGroups[kGGroup78] = 79;
  if (kind == HeadKind::Drill) {
    DrillHeadCounters& drill = a->drillCounters;
    std::fill(std::begin(drill.counters), std::end(drill.counters), 0);
    std::fill(std::begin(drill.timeWindow), std::end(drill.timeWindow), 0u);
    std::fill(std::begin(drill.counterWindow), std::end(drill.counterWindow), 0);
  }
  if (kind == HeadKind::Lathe) {
    std::fill(std::begin(a->latheResetWords), std::end(a->latheResetWords), int16_t{0});
    a->toolNoseState = 0;
    a->latheWord2 = 0;
    // The executors' words: tool-nose request, thread cycle, repeat element and G96.
    a->toolNoseRequest = 0;
    a->threadCycleState = 0;
    a->repeatElement = 0;
    a->g96Word = 0;
  }
  LogRefusal(refusal, kind);
}

}  // namespace

// The result points into the table's own definition and is not a copy; an index in range can still
// meet an empty entry, which gives null.
const char* SlotAxisName(const HeadSlot& slot) {
  switch (static_cast<HeadAxisKind>(slot.kind)) {
    case HeadAxisKind::Physical:
      if (slot.index < 0 || slot.index >= kAxisTableSlots) return nullptr;
      return AxisTable[slot.index] != nullptr ? AxisTable[slot.index]->name : nullptr;
    case HeadAxisKind::Abscissa:
    case HeadAxisKind::Ordinate: {
      if (slot.index < 0 || slot.index >= kVirtualAxesTableSlots) return nullptr;
      const VirtualAxisDefinition* pair = VirtualAxesTable[slot.index];
      if (pair == nullptr) return nullptr;
      return static_cast<HeadAxisKind>(slot.kind) == HeadAxisKind::Abscissa ? pair->abscissaName
                                                                            : pair->ordinateName;
    }
    default:
      return nullptr;
  }
}

// When the result is false, status separates the causes: it stays 0 for a slot out of range or
// without an axis name, and takes the reading's code for a refusal.
bool ReadHeadSlotPosition(const ChannelHeadRecord& node, int slot, int16_t id, double& value,
                          int16_t& status) {
  status = 0;
  if (slot < 0 || slot >= kHeadNodeSlots) return false;
  const char* name = SlotAxisName(node.slots[slot]);
  if (name == nullptr) return false;
  const AxisParameterReading reading =
      TryReadAxisParameter(name, AxisParameter::Position, AxisReadRoute::ModulesThenDriver, id);
  if (!reading.read) {
    status = reading.code;
    return false;
  }
  value = reading.value;
  return true;
}

void ResetHeadAreaCnc(int16_t head, IsoChannelRecord* channel) {
  ResetAreaOfKind(head, channel, HeadKind::Cnc);
}
void ResetHeadAreaForatrice(int16_t head, IsoChannelRecord* channel) {
  ResetAreaOfKind(head, channel, HeadKind::Drill);
}
void ResetHeadAreaTornio(int16_t head, IsoChannelRecord* channel) {
  ResetAreaOfKind(head, channel, HeadKind::Lathe);
}
