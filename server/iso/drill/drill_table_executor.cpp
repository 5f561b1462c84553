/*
 * Carries out the tool, corrector, origin and data-tool words of a drilling block, and its G53 or
 * G54. Each entry point opens a pass that bundles the head's area, words and block for the
 * helpers. Table rows are read again from their files when a word uses them, copied into the tool
 * or origin offsets, and mostly followed by a resend of the axis offsets. Table words wait until
 * the block's pending motion has been sent.
 */
#include "server/iso/drill/drill_table_executor.h"

#include <cmath>

#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/drill/drill_g_executor.h"
#include "server/iso/drill/drill_motion_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/heads/restart_replay.h"
#include "server/records/command_record.h"

namespace {

constexpr int16_t kLastToolNumber = 99;
constexpr int16_t kLastChangeTool = 100;
constexpr int16_t kLastOriginNumber = 32;
constexpr int kToolChangeCode = 6;
constexpr int16_t kSelectOrigin = 53;
constexpr int16_t kRestoreOrigin = 54;

using TablePass = IsoStepPass<IsoBlockForatrice>;

// When this fails the pass must not be used. The table entry reports that as an error, the origin
// entry as done.
bool OpenPass(CommandRecord* channel, TablePass& t) {
  if (channel == nullptr || channel->drillChannel == nullptr) return false;
  IsoChannelRecord* record = channel->drillChannel;
  t = DrillStepPass(channel, record);
  return t.area != nullptr && t.words != nullptr && t.block != nullptr;
}

void ReloadTool(TablePass& t, int row) {
  // The number is zeroed first, so a row that the read does not fill again cannot pass for the old
  // tool.
  t.area->tools[row].number = 0;
  ReadToolRow(row, t.head, t.area->toolFile);
}
// The corrector row of number n read again; -1 when it has none.
int ReloadCorrector(TablePass& t, int n) {
  const int row = CorrectorRowOf(*t.area, n);
  if (row < 0) return -1;
  t.area->correctors[row].number = 0;
  ReadCorrectorRow(row, t.head, t.area->correctorFile);
  return row;
}

void Resend(TablePass& t, bool armLengths) {
  ResendHeadAxisOffsets(DrillMotionKind(), t.channel, armLengths);
}

bool BlockHasM6(const IsoAddressWords& w) {
  return (w.mB1Flag != 0 && w.mB1 == kToolChangeCode) ||
         (w.mB2Flag != 0 && w.mB2 == kToolChangeCode);
}

// T5 D12 selects tool 5 but puts corrector 12's values into its offset record; T5 alone uses the
// tool's own values and drops the active corrector. A tool without a row is still noted as
// programmed and pending.
void ToolWord(TablePass& t) {
  HeadArea& a = *t.area;
  IsoAddressWords& w = t.block->words;
  const int16_t tool = w.tNumber;
  a.programmedTool = tool;
  a.toolChangePending = 1;
  const int row = ToolRowOf(a, tool);
  if (row >= 0) {
    ReloadTool(t, row);
    a.toolOffsets[row] = OffsetsOf(a.tools[row]);
    if (w.dFlag == 0) {
      a.activeCorrector = 0;
    } else if (w.dNumber != 0) {
      const int c = ReloadCorrector(t, w.dNumber);
      // A corrector without a row changes nothing, so the tool's own offsets copied above stay in
      // force.
      if (c >= 0) {
        a.activeCorrector = w.dNumber;
        a.toolOffsets[row] = OffsetsOf(a.correctors[c]);
      }
    }
  }
  // Without M6 the outgoing and incoming fields are left alone, and only the selection macro runs.
  if (!BlockHasM6(w)) {
    (void)RunGmMacroForatrice(t.channel, kMacroToolSelect, tool);
    return;
  }
  const int current = a.toolInSpindleRow;
  const bool hasCurrent = a.toolInSpindle != 0 && current >= 0;
  a.outgoingToolRow = hasCurrent ? current : int16_t{0};
  a.outgoingTool = hasCurrent ? a.toolInSpindle : int16_t{0};
  // Tool n sits in row n - 1 here: tool 7 gives row 6 and tool 100 row 99, while tool 101 leaves
  // both incoming fields 0.
  const bool known = tool >= 1 && tool <= kLastChangeTool;
  a.incomingToolRow = known ? static_cast<int16_t>(tool - 1) : int16_t{0};
  a.incomingTool = known ? tool : int16_t{0};
  // A side without a tool has row 0 too, so the row check is then made for tool 1.
  for (int changed : {static_cast<int>(a.outgoingToolRow), static_cast<int>(a.incomingToolRow)}) {
    if (ToolRowOf(a, changed + 1) >= 0) ReloadTool(t, changed);
  }
}

void CorrectorWord(TablePass& t) {
  HeadArea& a = *t.area;
  const int16_t d = t.block->words.dNumber;
  // A D on its own acts on the tool in the spindle, not on the one last programmed.
  const int row = a.toolInSpindle != 0 ? ToolRowOf(a, a.toolInSpindle) : -1;
  if (row >= 0) {
    ReloadTool(t, row);
    if (d != 0) {
      const int c = ReloadCorrector(t, d);
      // If corrector d has no row, the offsets already in toolOffsets stay as they were.
      if (c >= 0) {
        a.activeCorrector = d;
        a.toolOffsets[row] = OffsetsOf(a.correctors[c]);
      }
    } else {
      a.activeCorrector = 0;
      a.toolOffsets[row] = OffsetsOf(a.tools[row]);
    }
  }
  // Length, radius and spindle row are cleared first and set again only for a spindle tool from 1
  // to 99 that has a row. With an empty spindle, or with tool 100, the resend below therefore goes
  // out without tool length.
  t.words->lengthCompensation = 0;
  t.words->toolLength = 0.0;
  a.preparation.toolRadius = 0.0;
  a.toolInSpindleRow = -1;
  a.programmedTool = 0;
  if (a.toolInSpindle >= 1 && a.toolInSpindle <= kLastToolNumber && row >= 0) {
    const ToolOffsets& o = a.toolOffsets[row];
    t.words->lengthCompensation = 1;
    t.words->toolLength = o.value[1];
    a.preparation.toolRadius = o.value[0];
    a.toolInSpindleRow = static_cast<int16_t>(row);
  }
  Resend(t, false);
}

void ClearOrigin(TablePass& t) {
  t.area->activeOrigin = 0;
  t.area->activeOriginRow = 0;
  for (double& offset : t.words->originOffset) offset = 0.0;
}

void LoadOrigin(TablePass& t, int row) {
  HeadArea& a = *t.area;
  a.origins[row].number = 0;
  ReadOriginRow(row, t.head, a.originFile);
  for (int i = 0; i < kHeadAreaAxes; ++i) t.words->originOffset[i] = a.origins[row].axis[i];
  // The active number comes from the row as read, not from the block, so it is 0 if the read
  // leaves the row's number 0.
  a.activeOrigin = a.origins[row].number;
  a.activeOriginRow = static_cast<int16_t>(row);
}

void OriginWord(TablePass& t) {
  HeadArea& a = *t.area;
  const int16_t origin = t.block->words.oNumber;
  if (origin == 0) {
    ClearOrigin(t);
    Resend(t, false);
    return;
  }
  // O33 or a negative number returns before anything is changed, so the present origin stays
  // active.
  if (origin < 1 || origin > kLastOriginNumber) return;
  a.activeOrigin = 0;
  a.activeOriginRow = 0;
  const int row = OriginRowOf(a, origin);
  if (row < 0) return;
  LoadOrigin(t, row);
  Resend(t, false);
}

const VirtualAxisDefinition* Pair(const TablePass& t) {
  return FirstVirtualPair(t.record->headList);
}

void DataToolValue(TablePass& t) {
  // A refused selection sends nothing; an accepted one also changes arm lengths, hence the true in
  // the resend.
  if (!SelectDataTool(*t.area, *t.words, t.head, Pair(t), t.block->words.dValue)) return;
  Resend(t, true);
}

}  // namespace

int16_t ExecuteTableBlockForatrice(CommandRecord* channel) {
  TablePass t{};
  if (!OpenPass(channel, t)) return kStepError;
  const int16_t sent = SendDrillBlockMotion(channel);
  // Nothing has been changed yet at this point, so after a wait the same block can be executed
  // again from the start.
  if (sent == kStepWait || sent == kStepError) return sent;
  const IsoAddressWords& w = t.block->words;
  // A D beside a T is handled inside ToolWord, so CorrectorWord must not run for it as well.
  if (w.tFlag != 0) {
    ToolWord(t);
  } else if (w.dFlag != 0) {
    CorrectorWord(t);
  }
  if (w.oFlag != 0) OriginWord(t);
  if (w.dValueFlag != 0) DataToolValue(t);
  return kStepDone;
}

int16_t ExecuteOriginBlockForatrice(CommandRecord* channel) {
  TablePass t{};
  if (!OpenPass(channel, t)) return kStepDone;
  const int16_t code = t.block->g53;
  // Any other code, such as 0 for a block without an origin selection, leaves the offsets alone
  // and sends nothing.
  if (code != kSelectOrigin && code != kRestoreOrigin) return kStepDone;
  SelectOriginForatrice(*t.area, *t.words, t.words->originOffset, t.head, Pair(t), code, true);
  Resend(t, true);
  return kStepDone;
}
