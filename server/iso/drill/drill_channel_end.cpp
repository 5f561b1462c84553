/*
 * Ends a drilling channel in one or two calls. EndIsoProcessForatrice first asks ArmEndEvent to
 * turn the current block into an end-event block; when that works it returns 0 and the channel
 * record stays in use. Otherwise it hands the command to the shared EndIsoChannel, clears the
 * head's placement switches and returns 1.
 */
#include "server/iso/drill/drill_channel_end.h"

#include <cstring>

#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/heads/tool_life.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

constexpr int32_t kEndEventCodes[2] = {-2000, -3000};

// The end-event program of an end of kind 1 or 2 as the next block; false when none runs.
bool ArmEndEvent(IsoChannelRecord& record, int16_t kind) {
  DrillChannelPart* part = record.drillPart;
  // Kind 0 never arms an event, and the latch lets each channel part try only once.
  if ((kind != kDrillEndNoBlock && kind != kDrillEndRequested) || part == nullptr ||
      part->endEventArmed != 0) {
    return false;
  }
  // Set before the enable test and before the event block runs, so the end that follows the event
  // goes on to the teardown instead of arming it again.
  part->endEventArmed = 1;
  const int program = kind;  // the second or the third event program
  // The entries count from 0: kind 1 tests eventEnabled[1], the second program.
  if (part->eventEnabled[program] == 0) return false;
  if (record.currentBlock == nullptr) {
    win32::Guard guard(AllocatorLock());
    record.currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
  }
  IsoBlockForatrice& block = record.currentBlock->drill;
  // Clears words left from the last block, so the M word is the only one to run.
  std::memset(&block, 0, sizeof block);
  block.hasWords = 1;
  block.words.mA1Flag = 1;
  block.words.mA1 = kEndEventCodes[kind - 1];
  block.execution.phase = 1;
  return true;
}

}  // namespace

int16_t EndIsoProcessForatrice(CommandRecord* command, int16_t keep, int16_t kind) {
  if (command == nullptr || command->drillChannel == nullptr) return 1;
  if (ArmEndEvent(*command->drillChannel, kind)) return 0;
  static const IsoChannelEndKind kDrill{&CommandRecord::drillChannel, &CommandRecord::drillHeadLink,
                                        FreeIsoContextForatrice,      ToolLifeKind::DrillingTime,
                                        WriteToolLifeForatrice,       false};
  // Read before the teardown, which gives up the channel record this number lives in.
  const int16_t head = command->drillChannel->headNumber;
  (void)EndIsoChannel(kDrill, command, keep);
  // The measured placement is that run's workpiece: a later line or program starts without it.
  if (HeadArea* area = GetHeadArea(head)) {
    area->preparation.placementRotation = 0;
    area->preparation.placementScaling = 0;
  }
  return 1;
}
