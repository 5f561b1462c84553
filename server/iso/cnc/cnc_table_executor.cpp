/*
 * Applies the T, D and O words of a CNC block, and the tool change of M6, to the head's area and
 * to the channel's motion words. ExecuteTableBlockCnc first sends the block's motion, then handles
 * T or D, then O, then D as a plain value; ExecuteToolChangeCnc later completes a change that a T
 * word left in programmedTool. Each path refreshes table rows in the head area, copies the chosen
 * values into the motion words and the preparation state, and in most cases ends with
 * SendAxisOffsetsCnc. The data-tool values are kept apart, in a static array with one entry per
 * head.
 */
#include "server/iso/cnc/cnc_table_executor.h"

#include <array>
#include <cmath>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/heads/tool_life.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kWrittenFlag = 2;  // T=, D=, O=: the word measures and writes its row
// Independent of the table's size: a T from 1 to 99 becomes the tool in spindle even when it has
// no row, but then without length compensation.
constexpr int16_t kLastToolNumber = 99;
constexpr int16_t kLastOriginNumber = 32;
constexpr int kToolChangeCode = 6;

}  // namespace

// Turns a 1-based number into a 0-based row, or -1. Both limits are needed because the count
// belongs to the table and the capacity to the array in memory: with count 40 and capacity 32,
// number 32 gives row 31 and number 33 gives -1. Number 0 gives -1 too, so callers treat "no tool"
// and "no such row" alike.
int RowOf(int n, int count, int capacity) {
  return n >= 1 && n <= count && n <= capacity ? n - 1 : -1;
}
int ToolRowOf(const HeadArea& a, int n) { return RowOf(n, a.toolCount, kHeadToolRowCount); }
int CorrectorRowOf(const HeadArea& a, int n) {
  return RowOf(n, a.correctorCount, kHeadCorrectorRowCount);
}
int OriginRowOf(const HeadArea& a, int n) { return RowOf(n, a.originCount, kHeadOriginRowCount); }

// The order is relied on by UseOffsets: value[0] is the radius and value[1] the length.
ToolOffsets OffsetsOf(const ToolRow& r) {
  return {{r.RT, r.LC, r.Free1, r.Free2, r.Free3, r.Free4}};
}
ToolOffsets OffsetsOf(const CorrectorRow& r) {
  return {{r.RT, r.LC, r.Free1, r.Free2, r.Free3, r.Free4}};
}

namespace {

using TablePass = IsoStepPass<IsoBlock>;

// The number is zeroed before the read, so a row that the read does not fill shows 0 and not the
// number of an earlier load.
void ReloadTool(TablePass& t, int row) {
  t.area->tools[row].number = 0;
  ReadToolRow(row, t.head, t.area->toolFile);
}
void ReloadCorrector(TablePass& t, int row) {
  t.area->correctors[row].number = 0;
  ReadCorrectorRow(row, t.head, t.area->correctorFile);
}

// A word written with '=' measures its row first; the flag then reads as a plain word.
void WriteToolRowIfAsked(TablePass& t, int row) {
  // Callers write before they reload, so that the reload sees the measured row. The flag drops to
  // 1 here, so any test for a '=' word, such as the one that writes the table's count, has to come
  // before this call.
  if (t.block->words.tFlag != kWrittenFlag) return;
  WriteToolRow(*t.block, row, t.head, t.area->toolFile, t.channel);
  t.block->words.tFlag = 1;
}
void WriteCorrectorRowIfAsked(TablePass& t, int row) {
  if (t.block->words.dFlag != kWrittenFlag) return;
  WriteCorrectorRow(*t.block, row, t.head, t.area->correctorFile, t.channel);
  t.block->words.dFlag = 1;
}

ToolCorrectorTable* CorrectorTableOf(const ToolRow& row) {
  return static_cast<ToolCorrectorTable*>(row.correctorTable);
}

// The row's table selector: a number 1-99, else 0.
int16_t Selector(int32_t number) {
  return number >= 1 && number < kToolCorrectorEntries ? static_cast<int16_t>(number) : int16_t{0};
}

// Clears what is in effect but leaves toolInSpindle and activeCorrector alone; callers set those
// themselves. It is called before new values are chosen, so a number without a row ends with
// compensation off.
void NoTool(TablePass& t) {
  t.words->lengthCompensation = 0;
  t.words->toolLength = 0.0;
  t.area->preparation.toolRadius = 0.0;
  t.area->toolInSpindleRow = -1;
}

// Tool row k's offsets in effect: length compensation on.
void UseOffsets(TablePass& t, int row) {
  // Reads toolOffsets and not the tool row, so the caller has to fill that entry first, from the
  // tool or from a corrector. The selected table entry is then added on top: radius 5 and length
  // 120 with an entry of 0.1 and -0.3 give 5.1 and 119.7. Selector 0 means no addition.
  const ToolOffsets& o = t.area->toolOffsets[row];
  t.words->lengthCompensation = 1;
  t.area->preparation.toolRadius = o.value[0];
  t.words->toolLength = o.value[1];
  t.area->toolInSpindleRow = static_cast<int16_t>(row);
  const ToolCorrectorTable* table = CorrectorTableOf(t.area->tools[row]);
  if (table == nullptr || table->selector == 0) return;
  const ToolCorrectorTable::Entry& e = table->entries[table->selector];
  t.area->preparation.toolRadius += e.radius;
  t.words->toolLength += e.length;
}

bool BlockHasM6(const IsoAddressWords& w) {
  return (w.mB1Flag != 0 && w.mB1 == kToolChangeCode) ||
         (w.mB2Flag != 0 && w.mB2 == kToolChangeCode);
}

// The D word beside T: the corrector's values replace the tool row's.
void CorrectorWithTool(TablePass& t, int toolRow) {
  // Only toolOffsets is overwritten, so the tool row itself keeps its own values and a later D0
  // can bring them back. T3 D5 puts the values of corrector row 4 in toolOffsets[2]. A D0 beside T
  // leaves the tool's values as the caller set them.
  IsoAddressWords& w = t.block->words;
  if (w.dFlag == 0) {
    t.area->activeCorrector = 0;
    return;
  }
  if (w.dNumber == 0) return;
  if (w.dNumber >= t.area->correctorCount && w.dFlag == kWrittenFlag) {
    WriteCorrectorCount(*t.block, t.head, t.area->correctorFile);
  }
  const int c = CorrectorRowOf(*t.area, w.dNumber);
  if (c < 0) return;
  WriteCorrectorRowIfAsked(t, c);
  ReloadCorrector(t, c);
  t.area->activeCorrector = w.dNumber;
  t.area->toolOffsets[toolRow] = OffsetsOf(t.area->correctors[c]);
}

// A T word has three outcomes: it only stores tool data, it only prepares the tool for a later M6,
// or it makes the tool current at once. The last applies when the block has no M6 and the head's
// settings ask for no preparatory tool.
void ToolWord(TablePass& t, const HeadSettings* settings) {
  IsoAddressWords& w = t.block->words;
  HeadArea& a = *t.area;
  const int16_t tool = w.tNumber;
  if (t.block->toolDataFlag != 0) {
    // Tool data fills the row's run-time corrector entry; the tool in use stays.
    const int row = ToolRowOf(a, tool);
    if (row < 0) return;
    WriteToolRowIfAsked(t, row);
    ReloadTool(t, row);
    ToolRow& r = a.tools[row];
    if (r.correctorTable == nullptr) {
      // The table is allocated on first use and stays attached to the row; the allocator needs its
      // lock, held just for this block.
      win32::Guard guard(AllocatorLock());
      r.correctorTable = AllocateBlock(sizeof(ToolCorrectorTable));
    }
    auto* table = CorrectorTableOf(r);
    table->selector = Selector(t.block->toolCorrNumber);
    if (table->selector != 0) {
      table->entries[table->selector] = {t.block->toolRadius, t.block->toolLength, t.block->toolI};
    }
    return;
  }
  // Kept until the change is carried out: ExecuteToolChangeCnc takes the tool number from here and
  // uses the pending flag to charge tool life once.
  a.programmedTool = tool;
  a.toolChangePending = 1;
  // Comes before the row lookup, which refuses numbers above the table's count, and before the row
  // write, which resets the flag tested here.
  if (tool >= a.toolCount && w.tFlag == kWrittenFlag) {
    WriteToolCount(*t.block, t.head, a.toolFile);
  }
  const int row = ToolRowOf(a, tool);
  if (w.dFlag == 0) a.activeCorrector = 0;
  if (row >= 0) {
    WriteToolRowIfAsked(t, row);
    ReloadTool(t, row);
    if (ToolCorrectorTable* table = CorrectorTableOf(a.tools[row])) {
      table->selector = t.block->toolCorrFlag != 0 ? Selector(t.block->toolCorrNumber) : 0;
    }
    a.toolOffsets[row] = OffsetsOf(a.tools[row]);
    CorrectorWithTool(t, row);
  }
  const bool m6 = BlockHasM6(w);
  const bool preselect = settings != nullptr && settings->preparatoryTool != 0;
  // Charged while toolInSpindle still names the outgoing tool. With M6 or a preparatory tool the
  // charge is left to ExecuteToolChangeCnc, so that it is not made twice.
  if (!preselect && !m6) (void)ChargeToolLife(a, win32::CurrentClock().TickCount());
  (void)RunBlockMacroCnc(t.channel, m6 ? kMacroToolSelectWithM6 : kMacroToolSelect, tool);
  // The offsets of the old tool stay in effect until M6; just the new tool's row and toolOffsets
  // entry are ready.
  if (preselect || m6) return;
  a.toolChangePending = 0;
  a.programmedTool = 0;
  a.toolInSpindle = 0;
  NoTool(t);
  if (tool > 0 && tool <= kLastToolNumber) {
    a.toolInSpindle = tool;
    if (row >= 0) UseOffsets(t, row);
  }
  SendAxisOffsetsCnc(t.head, t.channel);
}

void CorrectorWord(TablePass& t) {
  IsoAddressWords& w = t.block->words;
  HeadArea& a = *t.area;
  // Three cases follow: D0 restores the tool's own values, D without a tool applies the corrector
  // alone, and D with a tool puts the corrector's values in that tool's toolOffsets entry. In the
  // last case a number without a row reapplies the entry as it stands.
  const int toolRow = a.toolInSpindle != 0 ? ToolRowOf(a, a.toolInSpindle) : -1;
  NoTool(t);
  if (w.dNumber == 0) {
    a.activeCorrector = 0;
    if (toolRow >= 0) {
      ReloadTool(t, toolRow);
      a.toolOffsets[toolRow] = OffsetsOf(a.tools[toolRow]);
      UseOffsets(t, toolRow);
    }
  } else if (a.toolInSpindle == 0) {
    a.activeCorrector = 0;
    const int c = CorrectorRowOf(a, w.dNumber);
    if (c >= 0) {
      WriteCorrectorRowIfAsked(t, c);
      ReloadCorrector(t, c);
      a.activeCorrector = w.dNumber;
      t.words->lengthCompensation = 1;
      a.preparation.toolRadius = a.correctors[c].RT;
      t.words->toolLength = a.correctors[c].LC;
    }
  } else if (toolRow >= 0) {
    if (w.dNumber >= a.correctorCount && w.dFlag == kWrittenFlag) {
      WriteCorrectorCount(*t.block, t.head, a.correctorFile);
    }
    const int c = CorrectorRowOf(a, w.dNumber);
    if (c >= 0) {
      WriteCorrectorRowIfAsked(t, c);
      ReloadCorrector(t, c);
      a.activeCorrector = w.dNumber;
      a.toolOffsets[toolRow] = OffsetsOf(a.correctors[c]);
    }
    UseOffsets(t, toolRow);
  }
  SendAxisOffsetsCnc(t.head, t.channel);
}

void OriginWord(TablePass& t) {
  IsoAddressWords& w = t.block->words;
  HeadArea& a = *t.area;
  const int16_t flag = w.oFlag;
  const int16_t origin = w.oNumber;
  // The flag is cleared at once and its value kept in a local, because the row and count writes
  // below still depend on it.
  w.oFlag = 0;
  HeadPreparationState& memory = a.preparation;
  // The remembered axis values are dropped even when the origin number is then refused, for
  // example 33, which leaves the active origin and its offsets unchanged.
  for (int i = 0; i < kPreparationAxes; ++i) {
    memory.rememberedValue[i] = 0.0;
    memory.rememberedFlag[i] = 0;
    memory.rememberedMark[i] = 0;
  }
  if (origin < 0 || origin > kLastOriginNumber) return;
  a.activeOrigin = 0;
  a.activeOriginRow = 0;
  // Zeroed before the lookup, so origin 0 and an origin without a row both end with no offset, and
  // that is what is sent to the axes.
  for (double& offset : t.words->originOffset) offset = 0.0;
  if (origin > 0) {
    if (origin >= a.originCount && flag == kWrittenFlag) {
      WriteOriginCount(*t.block, t.head, a.originFile);
    }
    const int row = OriginRowOf(a, origin);
    if (row >= 0) {
      if (flag == kWrittenFlag) WriteOriginRow(*t.block, row, t.head, a.originFile, t.channel);
      a.origins[row].number = 0;
      ReadOriginRow(row, t.head, a.originFile);
      for (int i = 0; i < kHeadAreaAxes; ++i) t.words->originOffset[i] = a.origins[row].axis[i];
      a.activeOrigin = a.origins[row].number;
      a.activeOriginRow = static_cast<int16_t>(row);
    }
  }
  SendAxisOffsetsCnc(t.head, t.channel);
}

// Indexed by head and not by channel, so the values outlast the program that selected them until
// they are cleared or replaced.
std::array<CncDataToolWords, kHeadAreaCount> g_dataTools{};

// D as a plain value: the data tool d (1-99) gives the axis offsets, the radius and, with a
// virtual pair, the arm lengths; 0 clears them.
void DataToolWord(TablePass& t) {
  const VirtualAxisDefinition* pair = FirstVirtualPair(t.channel->cncChannel->headList);
  if (!SelectDataTool(*t.area, *t.words, t.head, pair, t.block->words.dValue)) return;
  SendAxisOffsetsCnc(t.head, t.channel, AxisOffsetRegisters::VirtualOnly);
}

// The programmed tool becomes current (M6): its corrector's values when one is current.
void ChangeTool(TablePass& t) {
  // After NoTool, a tool with a row gets its corrector's values or its own, and tool 0 with a
  // current corrector gets the corrector alone. A tool from 1 to 99 without a row gets neither and
  // runs uncompensated.
  HeadArea& a = *t.area;
  const int16_t tool = a.programmedTool;
  a.toolInSpindle = tool;
  a.programmedTool = 0;
  NoTool(t);
  const int c = a.activeCorrector != 0 ? CorrectorRowOf(a, a.activeCorrector) : -1;
  const int row = tool > 0 && tool <= kLastToolNumber ? ToolRowOf(a, tool) : -1;
  if (row >= 0) {
    if (c >= 0) {
      ReloadCorrector(t, c);
      a.toolOffsets[row] = OffsetsOf(a.correctors[c]);
    } else {
      a.toolOffsets[row] = OffsetsOf(a.tools[row]);
    }
    UseOffsets(t, row);
  } else if ((tool <= 0 || tool > kLastToolNumber) && c >= 0) {
    ReloadCorrector(t, c);
    t.words->lengthCompensation = 1;
    t.words->toolLength = a.correctors[c].LC;
    a.preparation.toolRadius = a.correctors[c].RT;
  }
  SendAxisOffsetsCnc(t.head, t.channel);
}

}  // namespace

int16_t ExecuteTableBlockCnc(CommandRecord* channel) {
  if (channel == nullptr || channel->cncChannel == nullptr) return kStepError;
  IsoChannelRecord* record = channel->cncChannel;
  TablePass t = CncStepPass(channel, record);
  if (t.area == nullptr || t.words == nullptr || t.block == nullptr) return kStepError;
  // Motion goes first, and a wait or an error returns before any word is applied, so a repeated
  // call finds the T, D and O words still to be done.
  const int16_t sent = SendCncBlockMotion(channel);
  if (sent == kStepWait || sent == kStepError) return sent;
  // D is handled separately only when there is no T; beside a T, ToolWord takes it in through
  // CorrectorWithTool.
  if (t.block->words.tFlag != 0) {
    ToolWord(t, FindCncHead(record->configuredHead));
  } else if (t.block->words.dFlag != 0) {
    CorrectorWord(t);
  }
  if (t.block->words.oFlag != 0) OriginWord(t);
  if (t.block->words.dValueFlag != 0) DataToolWord(t);
  return kStepDone;
}

// The first present slot of kind 2 or 3 decides: if its index is outside the table the result is
// null, even if a later slot would fit.
const VirtualAxisDefinition* FirstVirtualPair(const ChannelHeadRecord* node) {
  if (node == nullptr) return nullptr;
  for (const HeadSlot& slot : node->slots) {
    if (slot.present == 0 || (slot.kind != 2 && slot.kind != 3)) continue;
    if (slot.index < 0 || slot.index >= kVirtualAxesTableSlots) return nullptr;
    return VirtualAxesTable[slot.index];
  }
  return nullptr;
}

// The head must be a valid index, as it is not checked here. Arm lengths return to the pair's own
// values, without tool corrections, only if a data tool had set virtualPair; the flag itself stays
// set.
void ClearDataTool(CncMotionWords& w, int16_t head, const VirtualAxisDefinition* pair) {
  CncDataToolWords& data = g_dataTools[static_cast<size_t>(head)];
  data = CncDataToolWords{};
  for (double& offset : w.axisOffset) offset = 0.0;
  if (w.virtualPair == 0) return;
  w.armLength[0] = pair != nullptr ? pair->lengthArm1 : 0.0;
  w.armLength[1] = pair != nullptr ? pair->lengthArm2 : 0.0;
  w.armLength[2] = pair != nullptr ? pair->lengthArm3 : 0.0;
}

void LoadDataTool(HeadArea& a, CncMotionWords& w, int16_t head, const VirtualAxisDefinition* pair,
                  int row, bool reread) {
  if (reread) a.dataTools[row].number = 0;
  ReadDataToolRow(row, head, a.dataToolFile);
  const DataToolRow& r = a.dataTools[row];
  CncDataToolWords& data = g_dataTools[static_cast<size_t>(head)];
  data.number = r.number;
  data.row = static_cast<int16_t>(row);
  // The three parts add up per axis: V 10, V_O 0.5 and D 0.2 give an offset of 10.7.
  for (int i = 0; i < kHeadAreaAxes; ++i) w.axisOffset[i] = r.V[i] + r.V_O[i] + r.D[i];
  data.radius = r.R;
  // Converting an out-of-range or non-finite double to an integer is undefined in C++, so such
  // values become 0; others lose their fraction, 3.9 becoming 3.
  data.corner =
      std::isfinite(r.C) && std::fabs(r.C) < 32768.0 ? static_cast<int16_t>(r.C) : int16_t{0};
  data.height = r.H;
  if (pair == nullptr) return;
  const double arms[3] = {pair->lengthArm1, pair->lengthArm2, pair->lengthArm3};
  for (int n = 0; n < 3; ++n) w.armLength[n] = arms[n] + r.V_L[n] + r.V_O_L[n];
  w.virtualPair = 1;
}

bool SelectDataTool(HeadArea& a, CncMotionWords& w, int16_t head, const VirtualAxisDefinition* pair,
                    double d, bool reread) {
  // Written as a negation so that NaN is refused too. Values refused here change nothing, whereas
  // a fraction such as 2.5, or a number without a row, returns false after the old data tool has
  // been cleared.
  if (!(d >= 0.0 && d < 100.0)) return false;
  ClearDataTool(w, head, pair);
  a.activeCorrector = 0;
  a.preparation.toolRadius = 0.0;
  if (d > 0.0) {
    const int row = d == std::trunc(d)
                        ? RowOf(static_cast<int>(d), a.dataToolCount, kHeadDataToolRowCount)
                        : -1;
    if (row < 0) return false;
    LoadDataTool(a, w, head, pair, row, reread);
    a.activeCorrector = a.dataTools[row].number;
    a.preparation.toolRadius = a.dataTools[row].R;
  }
  return true;
}

void ReloadActiveOrigin(HeadArea& a, CncMotionWords& w, int16_t head) {
  ReloadActiveOrigin(a, w.originOffset, head);
}

// Rereads the origin from its file so that changes made there take effect. With no active origin,
// or one without a row, the offsets are left as they are; otherwise originOffset must have room
// for kHeadAreaAxes values. Nothing is sent to the axes here.
void ReloadActiveOrigin(HeadArea& a, double* originOffset, int16_t head) {
  const int origin = a.activeOrigin != 0 ? OriginRowOf(a, a.activeOrigin) : -1;
  if (origin < 0) return;
  a.origins[origin].number = 0;
  ReadOriginRow(origin, head, a.originFile);
  for (int i = 0; i < kHeadAreaAxes; ++i) originOffset[i] = a.origins[origin].axis[i];
}

// Points into the static array, so writes through it change the head's values directly; a head out
// of range gives null.
CncDataToolWords* GetCncDataToolWords(int16_t head) {
  return head >= 0 && head < kHeadAreaCount ? &g_dataTools[static_cast<size_t>(head)] : nullptr;
}

void ClearCncDataToolWords(int16_t head) {
  if (CncDataToolWords* d = GetCncDataToolWords(head)) *d = CncDataToolWords{};
}

void ExecuteToolChangeCnc(CommandRecord* channel) {
  if (channel == nullptr || channel->cncChannel == nullptr) return;
  IsoChannelRecord* record = channel->cncChannel;
  TablePass t = CncStepPass(channel, record);
  if (t.area == nullptr || t.words == nullptr) return;
  HeadArea& a = *t.area;
  // Done once for each T word: the flag is cleared first, so a second call does not charge tool
  // life again. It comes before the macro and ChangeTool, while toolInSpindle is still the old
  // tool.
  if (a.toolChangePending != 0) {
    a.toolChangePending = 0;
    ReloadActiveOrigin(a, *t.words, t.head);
    (void)ChargeToolLife(a, win32::CurrentClock().TickCount());
  }
  const int16_t macro = RunBlockMacroCnc(channel, kMacroToolChange, 0);
  // A tool-change program was started, so ChangeTool is not run in this call; programmedTool keeps
  // its number.
  if (macro >= 0 && macro != kMacroNoToolProgram) {
    a.lastMCode = kToolChangeCode;
    return;
  }
  // Without a tool-change program the change completes here: the tool's length and radius
  // apply from the next block on.
  if (macro == kMacroNoToolProgram) a.toolChangePending = 0;
  ChangeTool(t);
  if (RunBlockMacroCnc(channel, kMacroM, kToolChangeCode) >= 0) a.lastMCode = kToolChangeCode;
}
