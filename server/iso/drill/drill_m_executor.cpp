/*
 * Binds the shared M-code executor to drilling channels through one table of callbacks,
 * kDrillMCodes, and adds the two steps with drilling behaviour of their own: the modal reset and
 * the tool change. The block functions pass a slot and this table to the shared code, which calls
 * back here for words, coolant points, spindles and macros. The tool change works on the HeadArea
 * and the head's CncMotionWords together, so offsets are sent to the axes after both have been
 * updated.
 */
#include "server/iso/drill/drill_m_executor.h"

#include "platform/win32/clock.h"
#include "server/config/axis_definition.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/drill/drill_block_preparation.h"
#include "server/iso/drill/drill_macros.h"
#include "server/iso/drill/drill_motion_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/tool_life.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"

namespace {

constexpr int16_t kLastToolNumber = 99;
constexpr int16_t kToolChangeCode = 6;
constexpr int16_t kMacroInternal = -1;
constexpr int16_t kAbortKind = -2;
constexpr int32_t kAbortCode = -100;

// The result points into the buffer, so a word changed through it changes the block itself; it
// must not outlive the buffer.
MBlockWords DrillBlockWords(IsoBlockBuffer& buffer) {
  IsoBlockForatrice& b = buffer.drill;
  return {&b.words, &b.freeValueFlag, &b.freeValue};
}

// 0 selects the primary point and any other value the secondary; null means the head has no
// drilling settings.
const IoTriple* DrillCoolant(const ChannelHeadRecord& node, int which) {
  const DrillHeadSettings* head = FindDrillHead(node.headNumber);
  if (head == nullptr) return nullptr;
  return which == 0 ? &head->primaryCoolant : &head->secondaryCoolant;
}

const AxisDefinition* DrillSpindleAxis(const ChannelHeadRecord& node) {
  if (node.spindleAxisBound == 0) return nullptr;
  // The index is checked even for a bound axis, because it subscripts AxisTable directly.
  const int16_t index = node.spindleAxisIndex;
  return index >= 0 && index < kAxisTableSlots ? AxisTable[index] : nullptr;
}

bool DrillDriveWord(const ChannelHeadRecord& node) { return node.spindleDriveWord != 0; }

void RefuseDrill(CommandRecord* channel, int16_t status) {
  ReportHeadErrorForatrice(channel, MessageId::MotionRequestError, status);
}

void HoldDrill(CommandRecord* channel) { HoldDrillChannel(channel); }

// True means the code belongs to drilling, even if its macro did not start: the macro's result is
// dropped.
bool DrillOwnCode(CommandRecord* channel, int32_t code) {
  if (code == -1000 || code == -2000 || code == -3000) {
    (void)RunGmMacroForatrice(channel, kMacroInternal, code);
    return true;
  }
  if (code == kAbortCode) {
    (void)RunAbortProgramForatrice(channel, kAbortKind, code);
    return true;
  }
  return false;
}

// The initialisers are positional, so their order must follow the members of MCodeKind.
const MCodeKind kDrillMCodes{&CommandRecord::drillChannel,
                             &DrillChildWaitList,
                             DrillBlockWords,
                             RunGmMacroForatrice,
                             SendDrillBlockMotion,
                             ResetDrillCycleBuffers,
                             RefuseDrill,
                             DrillCoolant,
                             DrillSpindleAxis,
                             DrillDriveWord,
                             DrillChannelSettings,
                             HoldDrill,
                             ExecuteToolChangeForatrice,
                             ResetModalStateForatrice,
                             DrillOwnCode,
                             true,
                             true,
                             false};

}  // namespace

// M30: the CNC modal state, the drilling arrays, and the main program again.
void ResetModalStateForatrice(CommandRecord* channel, HeadArea& area, int16_t head) {
  ResetModalStateCnc(area, head);
  for (auto& set : area.drillDefaultsSets) {
    for (double& d : set) d = 0.0;
  }
  // The preparation's run state too (per-axis G90/G91, rotation, presets, scales); the tool
  // and the measured placement stay.
  ResetPreparationForatrice(head);
  // Level 0 is the main program, so M30 given inside a subprogram also leaves it.
  if (channel->programContext != nullptr) channel->programContext->nestingLevel = 0;
}

int16_t ExecuteMCodesAForatrice(CommandRecord* channel, int16_t slot) {
  return ExecuteMCodesA(kDrillMCodes, channel, slot);
}

void SwitchCoolantOffForatrice(CommandRecord* channel) { SwitchCoolantOff(kDrillMCodes, channel); }

int16_t ExecuteMCodesBForatrice(CommandRecord* channel, int16_t slot) {
  return ExecuteMCodesB(kDrillMCodes, channel, slot);
}

void ExecuteToolChangeForatrice(CommandRecord* channel) {
  if (channel == nullptr || channel->drillChannel == nullptr) return;
  const int16_t head = channel->drillChannel->headNumber;
  HeadArea* area = GetHeadArea(head);
  CncMotionWords* words = GetCncMotionWords(head);
  if (area == nullptr || words == nullptr) return;
  HeadArea& a = *area;
  // This has to come before the change below: toolInSpindle still names the outgoing tool, which
  // is the one to be charged for its time.
  if (a.toolChangePending != 0) {
    a.toolChangePending = 0;
    ReloadActiveOrigin(a, *words, head);
    (void)ChargeToolLife(a, win32::CurrentClock().TickCount(), ToolLifeKind::DrillingTime);
  }
  // A non-negative answer means the macro takes care of the change. A negative one leads to the
  // built-in change below.
  if (RunGmMacroForatrice(channel, kMacroToolChange, 0) >= 0) {
    a.lastMCode = kToolChangeCode;
    return;
  }
  const int16_t tool = a.programmedTool;
  // Compensation, length and radius are zeroed before the row lookup, so a tool without an offset
  // row, or tool 0, does not inherit the previous tool's values.
  a.toolInSpindle = tool;
  a.programmedTool = 0;
  words->lengthCompensation = 0;
  words->toolLength = 0.0;
  a.preparation.toolRadius = 0.0;
  a.toolInSpindleRow = -1;
  const int row = tool >= 1 && tool <= kLastToolNumber ? ToolRowOf(a, tool) : -1;
  if (row >= 0) {
    words->lengthCompensation = 1;
    // In an offset row, value[1] is the length and value[0] the radius.
    words->toolLength = a.toolOffsets[row].value[1];
    a.preparation.toolRadius = a.toolOffsets[row].value[0];
    a.toolInSpindleRow = static_cast<int16_t>(row);
    // The new tool's time in the spindle counts from its change.
    if (ToolWithLife(a, ToolLifeKind::DrillingTime) != nullptr) {
      StampToolLife(a, win32::CurrentClock().TickCount());
    }
  }
  // The axes get their offsets again once the new length is in place and before the M6 macro is
  // started.
  ResendHeadAxisOffsets(DrillMotionKind(), channel, false);
  if (RunGmMacroForatrice(channel, kMacroM, kToolChangeCode) >= 0) a.lastMCode = kToolChangeCode;
}
