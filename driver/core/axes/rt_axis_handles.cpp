/*
 * Keeps the static table that ties command identifiers to slots, and runs a slot's dwell. A lookup
 * returns the slot that already carries the identifier or takes a free one, and records in the
 * command which of the two happened, so that a refused command can undo the taking. The table's
 * open count and the open bit in the configuration move together: the bit changes when the count
 * leaves or reaches 0.
 */
#include "driver/core/axes/rt_axis_handles.h"

#include "driver/core/frame/rt_numeric.h"

namespace {

RtAxisHandleTable gTable;

void SetOpenBit(RtConfigRecord& config, bool open) {
  if (open) {
    config.flags1 |= kRtAxisHandleOpen;
  } else {
    config.flags1 &= static_cast<uint16_t>(~kRtAxisHandleOpen);
  }
}

void Take(RtAxisHandleSlot& slot, int16_t identifier) {
  slot = RtAxisHandleSlot{};
  slot.kind = kRtAxisHandleSlotKind;
  slot.identifier = identifier;
  for (double& o : slot.overrides) o = 100.0;
  slot.percentage = 100.0;
  slot.firstStatus = 2;
  slot.secondStatus = 0;
}

// Both ways a dwell can end come through here, so the running flags, the count, the command's
// pending state and the event stay in step.
void FinishDwell(RtCommand& command, RtAxisHandleSlot& slot) {
  slot.handleFlags &= static_cast<uint16_t>(~(kRtHandleDwellRunning | kRtHandleDwellPersistent));
  slot.dwellCycles = 0;
  command.header.pending = kRtFinished;
  RtRaiseMotionEvent(*command.core->config, kRtDwellEndedEvent);
}

}  // namespace

RtAxisHandleTable& RtAxisHandles() { return gTable; }

void RtResetAxisHandleTable(RtConfigRecord* config) {
  gTable.slotCount = kRtAxisHandleSlotCount;
  gTable.openCount = 0;
  gTable.flags = 0;
  for (RtAxisHandleSlot& slot : gTable.slots) {
    slot = RtAxisHandleSlot{};
    slot.kind = kRtAxisHandleSlotKind;
  }
  if (config != nullptr) SetOpenBit(*config, false);
}

RtAxisHandleSlot* RtFindAxisHandle(RtCommand& command) {
  gTable.flags &= static_cast<uint16_t>(~kRtTakenByLookup);
  command.slotTakenByLookup = false;
  command.SetStatus(RtCommandStatus::kDone);
  const int16_t identifier = command.header.identifier;
  auto fail = [&](RtCommandStatus status) -> RtAxisHandleSlot* {
    command.SetStatus(status);
    command.header.pending = kRtFinished;
    return nullptr;
  };
  if (identifier == 0) return fail(RtCommandStatus::kNoIdentifier);

  RtAxisHandleSlot* freeSlot = nullptr;
  // The scan goes on past a free slot, because the identifier may sit further along; taking the
  // first gap at once could give one identifier two slots.
  for (RtAxisHandleSlot& slot : gTable.slots) {
    if (slot.identifier == identifier) return &slot;
    if (slot.identifier == 0 && freeSlot == nullptr) freeSlot = &slot;
  }
  gTable.flags |= kRtTakenByLookup;
  if (freeSlot == nullptr) return fail(RtCommandStatus::kHandleTableFull);
  Take(*freeSlot, identifier);
  command.slotTakenByLookup = true;
  // Negative identifiers, such as the persistent one, and code 0 take a slot without being
  // counted. RtGiveBackLookupSlot repeats this condition, so change both together.
  if (command.header.code != 0 && identifier > 0) {
    ++gTable.openCount;
    if (gTable.openCount == 1 && command.core != nullptr) SetOpenBit(*command.core->config, true);
  }
  return freeSlot;
}

// Only the identifier is cleared; the other fields keep their old values until Take resets the
// slot. The test for 0 keeps the unsigned count from wrapping.
void RtFreeAxisHandle(RtAxisHandleSlot& slot, bool countedOpen, RtConfigRecord& config) {
  slot.identifier = 0;
  if (!countedOpen || gTable.openCount == 0) return;
  --gTable.openCount;
  if (gTable.openCount == 0) SetOpenBit(config, false);
}

void RtGiveBackLookupSlot(RtCommand& command) {
  if (command.slot == nullptr || !command.slotTakenByLookup) return;
  const bool countedOpen = command.header.code != 0 && command.header.identifier > 0;
  RtFreeAxisHandle(*command.slot, countedOpen, *command.core->config);
}

void RtRefuseMalformed(RtCommand& command) {
  command.malformed = true;
  RtGiveBackLookupSlot(command);
}

// Code 11: a dwell of the seconds at 12, counted in cycles. 0 cycles (also NaN seconds) end
// at once, a negative count at the next call; otherwise the slot joins level 14, which counts
// it down and raises the dwell event at 0. The cycle count bounds the dwell should level 14
// be full and never take the slot.
void RtCommandDwell(RtCommand& command) {
  RtAxisHandleSlot& slot = *command.slot;
  const RtCoreDescriptor& core = *command.core;
  if ((command.header.flags & kRtCommandStarted) == 0) {
    command.header.flags |= kRtCommandStarted;
    command.header.pending = kRtNotFinished;
    slot.handleFlags |= kRtHandleDwellRunning;
    const double seconds = command.Read<double>(12);
    // With a period of 2 ms, 0.5 s gives 0.5 * 1000 / 2 = 250 cycles.
    slot.dwellCycles = RtRoundToInteger<int32_t>(seconds * 1000.0 / core.timing->periodMs);
    if (slot.dwellCycles == 0) {
      FinishDwell(command, slot);
    } else if (slot.dwellCycles > 0) {
      // End, count and flags are filled in before the slot is posted, as the level works on this
      // same slot.
      slot.dwellEnd = core.state->cycleCount + static_cast<uint64_t>(slot.dwellCycles);
      if (slot.identifier == kRtPersistentIdentifier) slot.handleFlags |= kRtHandleDwellPersistent;
      RtPostTaskInsert(RtLevel::kTimedWait, &slot);
    }
    return;
  }
  command.header.pending = kRtNotFinished;
  // Started at cycle 1000 with 250 cycles, the end is 1250; if the count has not reached 0 by
  // then, the dwell finishes at cycle 1251.
  if (slot.dwellCycles > 0 && core.state->cycleCount <= slot.dwellEnd) return;
  FinishDwell(command, slot);
}
