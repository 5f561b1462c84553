/*
 * Reports a finished drilling element and advances the hole counters of its head.
 * CompleteDrillElement does both, the notice first, and each half can also be called alone.
 */
#include "server/iso/drill/drill_elements.h"

#include <algorithm>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"

void PostDrillElementCompleted(CommandRecord* channel) {
  const IsoChannelRecord* record = channel != nullptr ? channel->drillChannel : nullptr;
  if (record == nullptr) return;
  // Starts zeroed, so a channel without a current block still posts its notice, with zeros for the
  // values.
  tagELEMENTS elements{};
  if (record->currentBlock != nullptr) {
    const double(&values)[32] = record->currentBlock->drill.libraryElements;
    std::copy(std::begin(values), std::end(values), std::begin(elements.value));
  }
  (void)PostOnCompleteElement("", channel->callerCode, kDrillElementDoneCode, 0, elements,
                              kAllSinks);
}

void CountDrilledHole(HeadArea& area) {
  ++area.drillHolesSinceChange;
  ++area.drillSecondHoleCounter;
  for (int32_t& counter : area.holeCounters) ++counter;
}

void CompleteDrillElement(CommandRecord* channel) {
  PostDrillElementCompleted(channel);
  const IsoChannelRecord* record = channel != nullptr ? channel->drillChannel : nullptr;
  // A null channel, a missing record or an unknown head leaves the counters untouched.
  HeadArea* area = record != nullptr ? GetHeadArea(record->headNumber) : nullptr;
  if (area != nullptr) CountDrilledHole(*area);
}
