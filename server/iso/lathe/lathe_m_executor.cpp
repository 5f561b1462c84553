/*
 * Runs the M codes of a lathe block by handing the shared M executors a table of lathe functions
 * and flags. Each group's entry point first reads the slot's code from the current block and lets
 * OwnCode deal with 822 and 823; everything else goes on to the shared executor, which calls back
 * through the table. Macros take one route, RunGmMacroTornio, where an installed runner replaces
 * the normal one. The modal reset builds on the CNC reset and then puts the lathe's own values
 * over it.
 */
#include "server/iso/lathe/lathe_m_executor.h"

#include <algorithm>
#include <iterator>

#include "server/config/axis_definition.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/drill/drill_macros.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/lathe/lathe_spindle_command.h"
#include "server/iso/lathe/lathe_table_executor.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"

namespace {

GmMacroRunner g_macroRunner = nullptr;

constexpr int16_t kLathePlane = 18;
// The first three entries equal the G18 row in the modal update's Plane, so a reset and a
// programmed G18 leave the same map.
constexpr int16_t kLatheSlotMap[kHeadAreaAxes] = {3, 1, 2, 4, 5, 6, 7, 8, 9};

// The result points into the caller's buffer, so it must not be used after that buffer is gone.
MBlockWords LatheBlockWords(IsoBlockBuffer& buffer) {
  IsoBlockTornio& b = buffer.lathe;
  return {&b.words, &b.freeValueFlag, &b.freeValue};
}

// Selector 0 gives the primary point and any other value the secondary; the result is null when
// the head has no settings.
const IoTriple* LatheCoolant(const ChannelHeadRecord& node, int which) {
  const HeadSettings* head = FindLatheHead(node.headNumber);
  if (head == nullptr) return nullptr;
  return which == 0 ? &head->primaryCoolant : &head->secondaryCoolant;
}

// Null when no axis is bound or the index falls outside the table; the table entry itself may also
// be null, so callers must test the result.
const AxisDefinition* LatheSpindleAxis(const ChannelHeadRecord& node) {
  if (node.spindleAxisBound == 0) return nullptr;
  const int16_t index = node.spindleAxisIndex;
  return index >= 0 && index < kAxisTableSlots ? AxisTable[index] : nullptr;
}

void RefuseLathe(CommandRecord* channel, int16_t status) {
  ReportHeadErrorTornio(channel, MessageId::MotionRequestError, status);
}

void ResetLatheModal(CommandRecord*, HeadArea& area, int16_t head) {
  ResetModalStateTornio(area, head);
}

void EndFollowing(CommandRecord* channel) { EndSpindleCommandTornio(channel); }

// Initialised by position: each entry must stay in the order of MCodeKind's members. Adjacent
// flags share a type, so swapping two of them would still compile.
const MCodeKind kLatheMCodes{&CommandRecord::latheChannel,
                             &LatheChildWaitList,
                             LatheBlockWords,
                             RunGmMacroTornio,
                             SendLatheBlockMotion,
                             ResetLatheCycleBuffers,
                             RefuseLathe,
                             LatheCoolant,
                             LatheSpindleAxis,
                             nullptr,
                             LatheChannelSettings,
                             HoldLatheChannel,
                             ExecuteToolChangeTornio,
                             ResetLatheModal,
                             nullptr,
                             false,
                             false,
                             true,
                             EndFollowing,
                             true,
                             true,
                             true};

// The slot's code of group A or B, 0 without a block.
int32_t CodeOf(CommandRecord* channel, bool groupA, int16_t slot) {
  const IsoChannelRecord* record = channel != nullptr ? channel->latheChannel : nullptr;
  if (record == nullptr || record->currentBlock == nullptr) return 0;
  const IsoAddressWords& w = record->currentBlock->lathe.words;
  // Slot 2 reads the second code; any other slot number reads the first.
  if (groupA) return slot == 2 ? w.mA2 : w.mA1;
  return slot == 2 ? w.mB2 : w.mB1;
}

// M822 and M823, which either group handles alike; false for every other code.
bool OwnCode(CommandRecord* channel, int32_t code, int16_t& result) {
  if (code != kLatheReplayEndCode && code != kAfterG6Code) return false;
  // Without a head area the code is not claimed, and the caller passes it to the shared executor.
  HeadArea* area = GetHeadArea(channel->latheChannel->headNumber);
  if (area == nullptr) return false;
  result = kStepDone;
  // The code counts as handled even when nothing is sent: with a factor of 0.5, M823 returns
  // kStepDone here. M822 does not look at the factor.
  if (code == kLatheReplayEndCode && area->latheFactor != 1.0) return true;
  result = SendLatheBlockMotion(channel);
  // The word is set only once the motion step neither waits nor fails; setting it earlier would
  // mark the code as done while its motion end is still pending.
  if (code == kAfterG6Code && result != kStepWait && result != kStepError) area->afterG6Word = 1;
  return true;
}

}  // namespace

// M30: the CNC modal state with the lathe's plane and slot map, the lathe preparation's
// position memories cleared.
void ResetModalStateTornio(HeadArea& area, int16_t head) {
  // Must come first: the lathe's map and plane below overwrite what the CNC reset leaves.
  ResetModalStateCnc(area, head);
  std::copy(std::begin(kLatheSlotMap), std::end(kLatheSlotMap), area.axisIndexMap);
  area.gGroups[kGGroupPlane] = kLathePlane;
  for (auto& set : area.latheDefaultsSets) {
    for (double& d : set) d = 0.0;
  }
}

void SetGmMacroRunnerTornio(GmMacroRunner runner) { g_macroRunner = runner; }

int16_t RunGmMacroTornio(CommandRecord* channel, int16_t kind, int32_t code) {
  return g_macroRunner != nullptr ? g_macroRunner(channel, kind, code)
                                  : RunGmMacro(LatheMacroTwin(), channel, kind, code);
}

int16_t ExecuteMCodesATornio(CommandRecord* channel, int16_t slot) {
  // A placeholder: the value is returned only when OwnCode answers true, and on that path OwnCode
  // has assigned it.
  int16_t result = kStepError;
  // OwnCode dereferences the lathe channel record without a test, so both pointers are checked
  // before it is called.
  if (channel != nullptr && channel->latheChannel != nullptr &&
      OwnCode(channel, CodeOf(channel, true, slot), result)) {
    return result;
  }
  return ExecuteMCodesA(kLatheMCodes, channel, slot);
}

void SwitchCoolantOffTornio(CommandRecord* channel) { SwitchCoolantOff(kLatheMCodes, channel); }

int16_t ExecuteMCodesBTornio(CommandRecord* channel, int16_t slot) {
  int16_t result = kStepError;
  // Same guard as for group A, with the code taken from the block's mB1 or mB2.
  if (channel != nullptr && channel->latheChannel != nullptr &&
      OwnCode(channel, CodeOf(channel, false, slot), result)) {
    return result;
  }
  return ExecuteMCodesB(kLatheMCodes, channel, slot);
}
