/*
 * Applies the table words of a lathe block, and the M6 tool change, to the head's tool, corrector,
 * origin and data tool tables. A block's pending motion goes out first; then T (or D when there is
 * no T), O and D as a value act in that order. The tool handlers fill the tool's offset record
 * before UseCurrentTool turns it into length, radius and row, and then resend the axis offsets.
 * With preselection or M6 the T word stops after the selection macro, and the change is finished
 * later from the programmed tool.
 */
#include "server/iso/lathe/lathe_table_executor.h"

#include <cmath>

#include "platform/win32/clock.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/heads/head_axis_offsets.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/heads/tool_life.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/iso/lathe/lathe_motion_executor.h"
#include "server/records/command_record.h"

namespace {

constexpr int16_t kLastToolNumber = 99;
constexpr int16_t kLastCorrectorNumber = 100;
constexpr int16_t kLastOriginNumber = 32;
constexpr int32_t kToolChangeCode = 6;

// The block is null in the pass built for M6, so a helper that reads t.block must not be called
// from there.
struct LathePass {
  CommandRecord* channel;
  IsoChannelRecord* record;
  HeadArea& area;
  HeadOffsetWords& offsets;
  IsoBlockTornio* block;
  int16_t head;
};

// Clearing the number marks the row as not loaded, so the read goes to the tool file again and
// values edited since the last T take effect.
void ReloadTool(LathePass& t, int row) {
  t.area.tools[row].number = 0;
  ReadToolRow(row, t.head, t.area.toolFile);
}
// A row already in memory is used as it is; one marked not loaded is read.
void ReadTool(LathePass& t, int row) { ReadToolRow(row, t.head, t.area.toolFile); }
void ReadCorrector(LathePass& t, int row) { ReadCorrectorRow(row, t.head, t.area.correctorFile); }

int CurrentToolRow(const LathePass& t) {
  return t.area.toolInSpindle != 0 ? ToolRowOf(t.area, t.area.toolInSpindle) : -1;
}

// The current tool from its offset record: length compensation on while it is 1-99 with a
// row, else off with no length and radius.
void UseCurrentTool(LathePass& t) {
  // The off state is written first, so the early return for a tool without a row leaves no length
  // or radius of the previous tool behind. Clearing programmedTool here means a caller that needs
  // it must copy it before the call.
  HeadArea& a = t.area;
  t.offsets.lengthCompensation = 0;
  a.toolInSpindleRow = -1;
  a.programmedTool = 0;
  t.offsets.toolLength = 0.0;
  a.preparation.toolRadius = 0.0;
  const int16_t tool = a.toolInSpindle;
  const int row = tool > 0 && tool <= kLastToolNumber ? ToolRowOf(a, tool) : -1;
  if (row < 0) return;
  t.offsets.lengthCompensation = 1;
  // In an offset record value[0] is the radius and value[1] the length.
  t.offsets.toolLength = a.toolOffsets[row].value[1];
  a.preparation.toolRadius = a.toolOffsets[row].value[0];
  a.toolInSpindleRow = static_cast<int16_t>(row);
}

// M6 may stand in either B word, and a 6 counts only with its flag set.
bool BlockHasM6(const IsoAddressWords& w) {
  return (w.mB1Flag != 0 && w.mB1 == kToolChangeCode) ||
         (w.mB2Flag != 0 && w.mB2 == kToolChangeCode);
}

void ToolWord(LathePass& t) {
  HeadArea& a = t.area;
  const IsoAddressWords& w = t.block->words;
  const int16_t tool = w.tNumber;
  a.programmedTool = tool;
  a.toolChangePending = 1;
  const int row = ToolRowOf(a, tool);
  if (row >= 0) {
    ReloadTool(t, row);
    // The record starts with the tool's own values and a corrector found in its table then
    // replaces them. A D out of range or without a row therefore leaves the tool's own length and
    // radius.
    a.toolOffsets[row] = OffsetsOf(a.tools[row]);
    if (w.dFlag == 0) {
      a.activeCorrector = 0;
    } else if (w.dNumber >= 1 && w.dNumber <= kLastCorrectorNumber) {
      const int c = CorrectorRowOf(a, w.dNumber);
      if (c >= 0) {
        ReadCorrector(t, c);
        a.activeCorrector = w.dNumber;
        a.toolOffsets[row] = OffsetsOf(a.correctors[c]);
      }
    }
  }
  // The settings are found by the configured head, while the tables are read with the head number.
  const HeadSettings* settings = FindLatheHead(t.record->configuredHead);
  const bool preselect = settings != nullptr && settings->preparatoryTool != 0;
  // On this path the tool in the spindle, its offsets and the change memory stay as they are;
  // programmedTool and the pending mark carry the request on to M6.
  if (preselect || BlockHasM6(w)) {
    (void)RunGmMacroTornio(t.channel, kMacroToolSelect, tool);
    return;
  }
  // One clock reading serves both the charge and the new stamp, so no time is lost between them.
  // Both run while toolInSpindle still names the outgoing tool.
  const uint32_t now = win32::CurrentClock().TickCount();
  (void)ChargeToolLife(a, now);
  const int current = CurrentToolRow(t);
  if (current >= 0) ReadTool(t, current);
  if (row >= 0) ReadTool(t, row);
  // The change memory: what was current and what comes.
  a.toolChangePending = 1;
  StampToolLife(a, now);
  // A tool without a row is recorded as row 0 with number 0. Row 0 can also be a real row, so the
  // number tells whether there was a tool.
  a.outgoingToolRow = static_cast<int16_t>(current >= 0 ? current : 0);
  a.outgoingTool = current >= 0 ? a.toolInSpindle : int16_t{0};
  a.incomingToolRow = static_cast<int16_t>(row >= 0 ? row : 0);
  a.incomingTool = row >= 0 ? tool : int16_t{0};
  a.toolInSpindle = tool;
  UseCurrentTool(t);
  ResendAxisOffsetsTornio(t.channel, false);
}

void CorrectorWord(LathePass& t) {
  HeadArea& a = t.area;
  const IsoAddressWords& w = t.block->words;
  const int row = CurrentToolRow(t);
  if (row >= 0) {
    ReadTool(t, row);
    if (w.dNumber == 0) {
      a.activeCorrector = 0;
      a.toolOffsets[row] = OffsetsOf(a.tools[row]);
    } else {
      // A corrector that is out of range or has no row gives -1, and both the active corrector and
      // the offset record stay as they were.
      const int c =
          w.dNumber >= 1 && w.dNumber <= kLastCorrectorNumber ? CorrectorRowOf(a, w.dNumber) : -1;
      if (c >= 0) {
        ReadCorrector(t, c);
        a.activeCorrector = w.dNumber;
        a.toolOffsets[row] = OffsetsOf(a.correctors[c]);
      }
    }
  }
  UseCurrentTool(t);
  ResendAxisOffsetsTornio(t.channel, false);
}

void OriginWord(LathePass& t) {
  HeadArea& a = t.area;
  const int16_t origin = t.block->words.oNumber;
  if (origin < 0 || origin > kLastOriginNumber) return;
  // Clearing first makes an origin number without a row act like O0. A number outside 0-32 has
  // already returned, with nothing changed and nothing sent.
  a.activeOrigin = 0;
  a.activeOriginRow = 0;
  for (double& offset : t.offsets.originOffset) offset = 0.0;
  const int row = origin > 0 ? OriginRowOf(a, origin) : -1;
  if (row >= 0) {
    ReadOriginRow(row, t.head, a.originFile);
    for (int i = 0; i < kHeadAreaAxes; ++i) t.offsets.originOffset[i] = a.origins[row].axis[i];
    a.activeOrigin = a.origins[row].number;
    a.activeOriginRow = static_cast<int16_t>(row);
  }
  ResendAxisOffsetsTornio(t.channel, false);
}

// The data tool's axis offsets become the lathe's corrections; its C the tool orientation.
void DataToolWord(LathePass& t) {
  CncMotionWords* words = GetCncMotionWords(t.head);
  if (words == nullptr) return;
  const double d = t.block->words.dValue;
  const VirtualAxisDefinition* pair = FirstVirtualPair(t.record->headList);
  if (!SelectDataTool(t.area, *words, t.head, pair, d)) return;
  for (int i = 0; i < kHeadAreaAxes; ++i) t.offsets.axisOffset[i] = words->axisOffset[i];
  // The orientation: the mode-2 word's (the D's tenths digit), else the row's C; D0 none.
  const CncDataToolWords* data = GetCncDataToolWords(t.head);
  // With C 7.9 in the row, D2 gives orientation 7 by truncation, and D2.3 gives 3 from the suffix.
  // A value that is not finite or does not fit 16 bits becomes 0, since casting it would be
  // undefined.
  const int row = data != nullptr && d > 0.0 ? data->row : -1;
  double c = row >= 0 && row < kHeadDataToolRowCount ? t.area.dataTools[row].C : 0.0;
  if (d > 0.0 && t.block->dSuffixFlag != 0) c = t.block->dSuffix;
  t.area.toolOrientation =
      std::isfinite(c) && std::fabs(c) < 32768.0 ? static_cast<int16_t>(std::trunc(c)) : int16_t{0};
  ResendAxisOffsetsTornio(t.channel, true);
}

}  // namespace

int16_t ExecuteTableBlockTornio(CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->latheChannel : nullptr;
  if (record == nullptr || record->currentBlock == nullptr) return kStepError;
  HeadArea* area = GetHeadArea(record->headNumber);
  HeadOffsetWords* offsets = GetLatheOffsetWords(record->headNumber);
  if (area == nullptr || offsets == nullptr) return kStepError;
  // A wait or an error returns before any table word is applied, so running the block again does
  // not repeat a tool change.
  const int16_t sent = SendLatheBlockMotion(channel);
  if (sent == kStepWait || sent == kStepError) return sent;
  LathePass t{channel, record, *area, *offsets, &record->currentBlock->lathe, record->headNumber};
  const IsoAddressWords& w = t.block->words;
  if (w.tFlag != 0) {
    ToolWord(t);
  } else if (w.dFlag != 0) {
    CorrectorWord(t);
  }
  if (w.oFlag != 0) OriginWord(t);
  if (w.dValueFlag != 0) DataToolWord(t);
  return kStepDone;
}

void ExecuteToolChangeTornio(CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->latheChannel : nullptr;
  if (record == nullptr) return;
  HeadArea* area = GetHeadArea(record->headNumber);
  HeadOffsetWords* offsets = GetLatheOffsetWords(record->headNumber);
  if (area == nullptr || offsets == nullptr) return;
  HeadArea& a = *area;
  // Clearing the mark keeps a further M6 without a new T from reloading the origin and charging
  // the tool life again.
  if (a.toolChangePending != 0) {
    a.toolChangePending = 0;
    ReloadActiveOrigin(a, offsets->originOffset, record->headNumber);
    (void)ChargeToolLife(a, win32::CurrentClock().TickCount());
  }
  // An answer of 0 or more means the tool change macro has taken over; a negative one leaves the
  // change to the steps below.
  if (RunGmMacroTornio(channel, kMacroToolChange, 0) >= 0) {
    a.lastMCode = kToolChangeCode;
    return;
  }
  LathePass t{channel, record, a, *offsets, nullptr, record->headNumber};
  // This copy has to come before UseCurrentTool, which sets programmedTool to 0.
  a.toolInSpindle = a.programmedTool;
  UseCurrentTool(t);
  ResendAxisOffsetsTornio(channel, false);
  if (RunGmMacroTornio(channel, kMacroM, kToolChangeCode) >= 0) a.lastMCode = kToolChangeCode;
}
