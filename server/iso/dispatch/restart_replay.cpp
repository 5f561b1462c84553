/*
 * Replays ISO blocks for a restart: the T, D, O, M, G, F and S words update the head's stored
 * state, and motion elements become notices for the graphics. Templates serve the CNC, drilling
 * and lathe block types alike; Open binds a channel's record, head area and offsets before
 * anything is read, and the exported functions pick the type. An element goes from ReplayGCode
 * through Element, ReplayElementOf and BuildRestartMoveOf to FillNotice. The notice copies the
 * last M and G codes and the offsets in effect, so the order in which a block's words are replayed
 * shows in it.
 */
#include "server/iso/heads/restart_replay.h"

#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/cnc/iso_stream_channel.h"
#include "server/iso/dispatch/header_directives.h"
#include "server/iso/drill/drill_m_executor.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/head_axis_offsets.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_notifications.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/heads/tool_life.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kWrittenFlag = 2;  // T=, D=: the word measures and writes its row
constexpr int16_t kLastToolNumber = 99;
constexpr int16_t kLastOriginNumber = 32;
constexpr int32_t kToolChangeCode = 6;
constexpr int16_t kSelectOrigin = 53;
constexpr int16_t kRestoreOrigin = 54;
// The M groups the M executors keep the first coolant and the clamp state in.
constexpr int kFirstCoolantGroup = kMGroupExecutor;  // 7 or 0
constexpr int kClampGroup = kMGroupSixth;            // 10 or 11
// PathModeWord stores these two in the head's motion-state G group.
constexpr int16_t kMotionWordRapid = 8;
constexpr int16_t kMotionWordPath = 9;

// One record per head, indexed by head number. Outside code reaches it through
// GetToolRequestRecord, which checks the range.
std::array<ToolRequestRecord, kHeadAreaCount> g_toolRequests{};

enum class Kind { Cnc, Drill, Lathe };

// What the replay reaches of one channel command: its record, head, block and the offsets the
// kind keeps its tool length and origin in.
template <class Block>
struct Replay {
  CommandRecord* channel = nullptr;
  IsoChannelRecord* record = nullptr;
  HeadArea* area = nullptr;
  CncMotionWords* words = nullptr;
  HeadOffsetWords* lathe = nullptr;  // lathe heads only
  // Null when the channel has no current block. Open succeeds even so, which is why the functions
  // that read the block test it themselves.
  Block* block = nullptr;
  int16_t head = 0;
  // This and the next two point into the head's live words, so a write through them takes effect
  // at once.
  int16_t* lengthCompensation = nullptr;
  double* toolLength = nullptr;
  double* originOffset = nullptr;
};

// Settles the kind at compile time, so a branch under if constexpr may use members that just one
// block type has. A type that is neither IsoBlock nor IsoBlockForatrice counts as Lathe.
template <class Block>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<Block, IsoBlock>) {
    return Kind::Cnc;
  } else if constexpr (std::is_same_v<Block, IsoBlockForatrice>) {
    return Kind::Drill;
  } else {
    return Kind::Lathe;
  }
}

// A valid channel still gives null here when it carries no record of the asked kind; Open turns
// that into a failure.
template <class Block>
IsoChannelRecord* RecordOf(const CommandRecord* channel) {
  if (channel == nullptr) return nullptr;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    return channel->cncChannel;
  } else if constexpr (KindOf<Block>() == Kind::Drill) {
    return channel->drillChannel;
  } else {
    return channel->latheChannel;
  }
}

// The type alone picks the buffer's member, so the caller must ask for the kind the buffer was
// filled with.
template <class Block>
Block& BlockOf(IsoBlockBuffer& buffer) {
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    return buffer.cnc;
  } else if constexpr (KindOf<Block>() == Kind::Drill) {
    return buffer.drill;
  } else {
    return buffer.lathe;
  }
}

// Fails when the record, the head area or the motion words are missing, and on a lathe also
// without its offset words. After a failure the Replay is half filled and must not be used.
template <class Block>
bool Open(CommandRecord* channel, Replay<Block>& r) {
  r.channel = channel;
  r.record = RecordOf<Block>(channel);
  if (r.record == nullptr) return false;
  r.head = r.record->headNumber;
  r.area = GetHeadArea(r.head);
  r.words = GetCncMotionWords(r.head);
  if (r.area == nullptr || r.words == nullptr) return false;
  r.block = r.record->currentBlock != nullptr ? &BlockOf<Block>(*r.record->currentBlock) : nullptr;
  if constexpr (KindOf<Block>() == Kind::Lathe) {
    // Lathe heads keep tool length and origin in their own words. Aiming the three pointers here
    // lets the shared tool and origin code work without asking for the kind.
    r.lathe = GetLatheOffsetWords(r.head);
    if (r.lathe == nullptr) return false;
    r.lengthCompensation = &r.lathe->lengthCompensation;
    r.toolLength = &r.lathe->toolLength;
    r.originOffset = r.lathe->originOffset;
  } else {
    r.lengthCompensation = &r.words->lengthCompensation;
    r.toolLength = &r.words->toolLength;
    r.originOffset = r.words->originOffset;
  }
  return true;
}

// ---- rows, read once: a loaded row is used as it stands ----

template <class Block>
void ReadTool(Replay<Block>& r, int row) {
  ReadToolRow(row, r.head, r.area->toolFile);
}
template <class Block>
void ReadCorrector(Replay<Block>& r, int row) {
  ReadCorrectorRow(row, r.head, r.area->correctorFile);
}

// The row holds its wear list as an untyped pointer. It can be null: ToolDataUpdate allocates the
// list when it first needs one.
ToolCorrectorTable* WearListOf(const ToolRow& row) {
  return static_cast<ToolCorrectorTable*>(row.correctorTable);
}

// Selector 0 stands for no wear entry, so entry 0 is never selected. Numbers out of range become 0
// instead of indexing past the list: -1 and kToolCorrectorEntries both give 0.
int16_t WearSelector(int32_t number) {
  return number >= 1 && number < kToolCorrectorEntries ? static_cast<int16_t>(number) : int16_t{0};
}

// Either of the two group B slots may hold the M6, and a value counts only while its flag is set.
bool BlockHasM6(const IsoAddressWords& w) {
  return (w.mB1Flag != 0 && w.mB1 == kToolChangeCode) ||
         (w.mB2Flag != 0 && w.mB2 == kToolChangeCode);
}

template <class Block>
void NoTool(Replay<Block>& r) {
  *r.lengthCompensation = 0;
  *r.toolLength = 0.0;
  // The tool's number in toolInSpindle is left alone; callers that empty the spindle set it
  // themselves.
  r.area->preparation.toolRadius = 0.0;
  r.area->toolInSpindleRow = -1;
}

// Tool row `row`'s offsets in effect: length and radius, and on a CNC head its wear entry.
template <class Block>
void UseOffsets(Replay<Block>& r, int row) {
  HeadArea& a = *r.area;
  // The cached offsets can come from the tool row or from a D corrector; ToolRowOffsets and
  // CorrectorWord decide which before this runs.
  const ToolOffsets& o = a.toolOffsets[row];
  *r.lengthCompensation = 1;
  // Radius and length are assigned here and the wear is added afterwards, so repeated calls don't
  // pile the wear up.
  a.preparation.toolRadius = o.value[0];
  *r.toolLength = o.value[1];
  a.toolInSpindleRow = static_cast<int16_t>(row);
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    const ToolCorrectorTable* wear = WearListOf(a.tools[row]);
    if (wear == nullptr || wear->selector == 0) return;
    const ToolCorrectorTable::Entry& e = wear->entries[wear->selector];
    // Wear is signed: a radius of 5.0 with a wear entry of -0.02 gives 4.98.
    a.preparation.toolRadius += e.radius;
    *r.toolLength += e.length;
  }
}

// The tool becomes the one in the spindle at once.
template <class Block>
void ChangeToolNow(Replay<Block>& r, int16_t tool) {
  HeadArea& a = *r.area;
  // Everything is cleared first, so each early return below leaves a consistent state without
  // offsets.
  a.toolChangePending = 0;
  a.programmedTool = 0;
  a.toolInSpindle = 0;
  NoTool(r);
  // T0 and numbers above 99 end here with an empty spindle.
  if (tool < 1 || tool > kLastToolNumber) return;
  a.toolInSpindle = tool;
  const int row = ToolRowOf(a, tool);
  // A tool without a row still counts as the one in the spindle, but with zero length and radius.
  if (row < 0) return;
  ReadTool(r, row);
  UseOffsets(r, row);
}

// ---- T, D, O, tool data ----

// RQP: the row's wear list takes the block's values under the block's index (CNC).
void ToolDataUpdate(Replay<IsoBlock>& r) {
  HeadArea& a = *r.area;
  IsoBlock& b = *r.block;
  const int row = ToolRowOf(a, b.words.tNumber);
  if (row < 0) return;
  if (b.words.tFlag == kWrittenFlag) {
    WriteToolRow(b, row, r.head, a.toolFile, r.channel);
    b.words.tFlag = 1;
    // A number of 0 makes the row count as not loaded, so the read below fetches what was just
    // written.
    a.tools[row].number = 0;
  }
  ReadTool(r, row);
  ToolRow& tool = a.tools[row];
  if (tool.correctorTable == nullptr) {
    // The pool is shared, so the allocation is made under the allocator lock; the guard frees it
    // at the end of this scope.
    win32::Guard guard(AllocatorLock());
    tool.correctorTable = AllocateBlock(sizeof(ToolCorrectorTable));
  }
  ToolCorrectorTable* wear = WearListOf(tool);
  // When the allocation fails, the block's tool data is dropped.
  if (wear == nullptr) return;
  // The selector also makes this entry the one UseOffsets adds. The offsets already in effect
  // don't change until that function runs on this row again.
  wear->selector = WearSelector(b.toolCorrNumber);
  if (wear->selector != 0) wear->entries[wear->selector] = {b.toolRadius, b.toolLength, b.toolI};
}

// The T row's offsets, replaced by the D corrector's when the block names one.
template <class Block>
void ToolRowOffsets(Replay<Block>& r, int row) {
  HeadArea& a = *r.area;
  IsoAddressWords& w = r.block->words;
  ReadTool(r, row);
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    if (ToolCorrectorTable* wear = WearListOf(a.tools[row])) {
      // Set anew by each T word: a T without a corrector number switches the wear off instead of
      // keeping an earlier block's entry.
      wear->selector = r.block->toolCorrFlag != 0 ? WearSelector(r.block->toolCorrNumber) : 0;
    }
  }
  // The tool's own values go in first, so they stay in force on each early return below.
  a.toolOffsets[row] = OffsetsOf(a.tools[row]);
  if (w.dFlag == 0) {
    a.activeCorrector = 0;
    return;
  }
  if (w.dNumber == 0) return;
  const int c = CorrectorRowOf(a, w.dNumber);
  if (c < 0) return;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    if (w.dFlag == kWrittenFlag) {
      WriteCorrectorRow(*r.block, c, r.head, a.correctorFile, r.channel);
      w.dFlag = 1;
      // As with the tool row, 0 forces the read below to take the values just written.
      a.correctors[c].number = 0;
    }
  }
  ReadCorrector(r, c);
  a.activeCorrector = w.dNumber;
  a.toolOffsets[row] = OffsetsOf(a.correctors[c]);
}

int16_t RecordToolRequest(CommandRecord* channel, IsoChannelRecord* record, int16_t kind,
                          int16_t toolNumber, bool changeOnM6);

// True for a CNC head whose settings have a preparatory tool: T then only preselects and M6 makes
// the change. A head without settings counts as changing at the T word.
template <class Block>
bool ChangesOnM6(const Replay<Block>& r) {
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    // The settings are looked up by the configured head, while the areas and tables go by
    // headNumber.
    const HeadSettings* s = FindCncHead(r.record->configuredHead);
    return s != nullptr && s->preparatoryTool != 0;
  } else {
    return false;
  }
}

template <class Block>
void ToolWord(Replay<Block>& r) {
  HeadArea& a = *r.area;
  IsoAddressWords& w = r.block->words;
  const int16_t tool = w.tNumber;
  // Noted even when the change follows at once: ChangeToolNow clears both fields, and if it isn't
  // called, a later M6 finds the tool here.
  a.programmedTool = tool;
  a.toolChangePending = 1;
  const int row = ToolRowOf(a, tool);
  if (row >= 0) {
    if constexpr (KindOf<Block>() == Kind::Cnc) {
      if (w.tFlag == kWrittenFlag) {
        WriteToolRow(*r.block, row, r.head, a.toolFile, r.channel);
        w.tFlag = 1;
        a.tools[row].number = 0;
      }
    }
    // The row's offsets are prepared now, even if the change waits for M6, because the M6 block no
    // longer has this block's D word.
    ToolRowOffsets(r, row);
  }
  bool change = true;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    // On a head that changes on M6, T5 alone leaves toolChangePending at 1 and programmedTool at
    // 5. T5 with M6 in the same block changes here, and ChangePendingToolCnc then finds nothing
    // pending. A channel without a program changes at once.
    change = !ChangesOnM6(r) || BlockHasM6(w) || r.channel->programContext == nullptr;
  } else {
    // The leaving tool's time in the spindle; the request then stamps the clock anew.
    const ToolLifeKind life =
        KindOf<Block>() == Kind::Drill ? ToolLifeKind::DrillingTime : ToolLifeKind::Time;
    (void)ChargeToolLife(a, win32::CurrentClock().TickCount(), life);
  }
  (void)RecordToolRequest(r.channel, r.record, kToolRequestSelect, tool, ChangesOnM6(r));
  // Must follow the request, which takes the previous tool from toolInSpindle; this call
  // overwrites it.
  if (change) ChangeToolNow(r, tool);
}

// D without T: the tool in the spindle on the corrector's values (D0: its own).
template <class Block>
void CorrectorWord(Replay<Block>& r) {
  HeadArea& a = *r.area;
  const int16_t d = r.block->words.dNumber;
  const int16_t tool = a.toolInSpindle;
  // The row is looked up from the tool number and not from toolInSpindleRow, which NoTool is about
  // to set to -1.
  const int row = tool >= 1 && tool <= kLastToolNumber ? ToolRowOf(a, tool) : -1;
  // Clears first, so a CNC head without a known tool ends with no offsets in effect.
  if constexpr (KindOf<Block>() == Kind::Cnc) NoTool(r);
  if (d == 0) a.activeCorrector = 0;
  if (row < 0) return;
  ReadTool(r, row);
  if (d == 0) {
    // D0 goes back to the values of the tool's own row.
    a.toolOffsets[row] = OffsetsOf(a.tools[row]);
  } else if (const int c = CorrectorRowOf(a, d); c >= 0) {
    if constexpr (KindOf<Block>() == Kind::Cnc) {
      if (r.block->words.dFlag == kWrittenFlag) {
        WriteCorrectorRow(*r.block, c, r.head, a.correctorFile, r.channel);
        r.block->words.dFlag = 1;
        a.correctors[c].number = 0;
      }
    }
    // A D number without a row skips this branch; the offsets cached for the tool stay and are
    // applied below.
    ReadCorrector(r, c);
    a.activeCorrector = d;
    a.toolOffsets[row] = OffsetsOf(a.correctors[c]);
  }
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    // Goes through UseOffsets so that the wear entry selected for the tool is added to the
    // corrector's values as well.
    UseOffsets(r, row);
  } else {
    // The offset flag stays as the tool's change left it.
    a.preparation.toolRadius = a.toolOffsets[row].value[0];
    *r.toolLength = a.toolOffsets[row].value[1];
  }
}

template <class Block>
void OriginWord(Replay<Block>& r) {
  HeadArea& a = *r.area;
  const int16_t origin = r.block->words.oNumber;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    HeadPreparationState& memory = a.preparation;
    // The remembered axis values are dropped on each O word, also when the number is refused
    // further down.
    for (int i = 0; i < kPreparationAxes; ++i) {
      memory.rememberedValue[i] = 0.0;
      memory.rememberedFlag[i] = 0;
      memory.rememberedMark[i] = 0;
    }
  }
  a.activeOrigin = 0;
  a.activeOriginRow = 0;
  // Out of range, as for a number without a row, no origin is active and originOffset keeps its
  // values; O0 is the word that zeroes them.
  if (origin < 0 || origin > kLastOriginNumber) return;
  if (origin == 0) {
    for (int i = 0; i < kHeadAreaAxes; ++i) r.originOffset[i] = 0.0;
    return;
  }
  const int row = OriginRowOf(a, origin);
  if (row < 0) return;
  ReadOriginRow(row, r.head, a.originFile);
  for (int i = 0; i < kHeadAreaAxes; ++i) r.originOffset[i] = a.origins[row].axis[i];
  // Taken from the row as read, not from the programmed word, so that number and offsets come from
  // the same source.
  a.activeOrigin = a.origins[row].number;
  a.activeOriginRow = static_cast<int16_t>(row);
}

template <class Block>
void DataToolValue(Replay<Block>& r) {
  const double d = r.block->words.dValue;
  HeadArea& a = *r.area;
  // Data tools also involve the head's virtual axis pair, so the channel's head list is searched
  // for the first one.
  const VirtualAxisDefinition* pair = FirstVirtualPair(r.record->headList);
  (void)SelectDataTool(a, *r.words, r.head, pair, d, false);
  if constexpr (KindOf<Block>() == Kind::Lathe) {
    // As the lathe's own executor: the corrections and the tool orientation of the row (or of
    // the D's tenths digit).
    if (!(d >= 0.0 && d < 100.0)) return;
    // Reached for D values from 0 to below 100; the negated test above turns NaN away too. The
    // copy must follow SelectDataTool, which works on the shared motion words, because the lathe
    // reads its own set.
    for (int i = 0; i < kHeadAreaAxes; ++i) r.lathe->axisOffset[i] = r.words->axisOffset[i];
    const CncDataToolWords* data = GetCncDataToolWords(r.head);
    const int row = data != nullptr && d > 0.0 ? data->row : -1;
    // The row's C is the default orientation; a suffix written with the D replaces it below.
    double c = row >= 0 && row < kHeadDataToolRowCount ? a.dataTools[row].C : 0.0;
    if (d > 0.0 && r.block->dSuffixFlag != 0) c = r.block->dSuffix;
    // The bound keeps the cast to int16_t defined. 3.7 becomes 3, while NaN or 40000 gives 0.
    a.toolOrientation = std::isfinite(c) && std::fabs(c) < 32768.0
                            ? static_cast<int16_t>(std::trunc(c))
                            : int16_t{0};
  }
}

// Applies a block's table words in a fixed order: T (or D alone), then O, then the data tool.
// Nothing but the wait of a CNC channel gives a result other than 0.
template <class Block>
int16_t ReplayTableWords(CommandRecord* channel) {
  Replay<Block> r;
  if (!Open(channel, r) || r.block == nullptr) return 0;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    const int16_t sent = SendCncBlockMotion(channel);
    // Returned before a word is applied, so the caller can repeat the call without changing the
    // tool twice.
    if (sent == kStepWait) return kStepWait;
  }
  IsoAddressWords& w = r.block->words;
  bool toolData = false;
  if constexpr (KindOf<Block>() == Kind::Cnc) toolData = r.block->toolDataFlag != 0;
  if (w.tFlag != 0) {
    if constexpr (KindOf<Block>() == Kind::Cnc) {
      // With tool data in the block, T names the row to update and no tool change takes place.
      if (toolData) {
        ToolDataUpdate(r);
      } else {
        ToolWord(r);
      }
    } else {
      ToolWord(r);
    }
  } else if (w.dFlag != 0) {
    // D is handled here only without a T, since ToolWord already takes the corrector into the
    // tool's offsets.
    CorrectorWord(r);
  }
  if (w.oFlag != 0) OriginWord(r);
  if (w.dValueFlag != 0) DataToolValue(r);
  return 0;
}

// Notes which tool leaves and which one comes. It must run while toolInSpindle still names the old
// tool. The result is 0 on each path, so a missing head or record goes unreported.
int16_t RecordToolRequest(CommandRecord* channel, IsoChannelRecord* record, int16_t kind,
                          int16_t toolNumber, bool changeOnM6) {
  if (channel == nullptr || record == nullptr) return 0;
  ToolRequestRecord* request = GetToolRequestRecord(record->headNumber);
  HeadArea* area = GetHeadArea(record->headNumber);
  if (request == nullptr || area == nullptr) return 0;
  HeadArea& a = *area;
  request->kind = kind;
  // A change request stores just its kind; the rows and tools of the last selection stay, so M6
  // doesn't lose them.
  if (kind != kToolRequestSelect) return 0;
  const int current = a.toolInSpindle != 0 ? ToolRowOf(a, a.toolInSpindle) : -1;
  // None is stored as row 0 with tool 0. Row 0 is also a real row, so test the tool number and not
  // the row.
  request->previousRow = current >= 0 ? static_cast<int16_t>(current) : int16_t{0};
  request->previousTool = current >= 0 ? a.toolInSpindle : int16_t{0};
  if (current >= 0) ReadToolRow(current, record->headNumber, a.toolFile);
  const int next = toolNumber != 0 ? ToolRowOf(a, toolNumber) : -1;
  request->newRow = next >= 0 ? static_cast<int16_t>(next) : int16_t{0};
  request->newTool = next >= 0 ? toolNumber : int16_t{0};
  if (next >= 0) ReadToolRow(next, record->headNumber, a.toolFile);
  // Set when the change happens at the T word. On a head that changes on M6 the field is left as
  // it was.
  if (!changeOnM6) request->pending = 1;
  // Starts a new count of the time in the spindle, so the old tool's time must have been charged
  // before this call.
  StampToolLife(a, win32::CurrentClock().TickCount());
  return 0;
}

// ---- feed and speed ----

template <class Block>
void SpeedFromBlock(Replay<Block>& r) {
  const IsoAddressWords& w = r.block->words;
  // An S word sets both speeds; without one both stay.
  if (w.sFlag != 0) r.area->speed = r.area->speed2 = static_cast<double>(w.sValue);
}

// ---- M codes ----

// The next element starts the stream's block tracking.
void RequestBlockTracking(int16_t head) {
  // A head without a tracking record ignores the request.
  if (CncStreamTracking* tracking = GetCncStreamTracking(head)) tracking->requested = 1;
}

// A head event code (negative M): its program never runs in a replay. What the executor
// stores before starting it is stored, and the code is kept in the head's event codes.
template <class Block>
void HeadEvent(Replay<Block>& r, int32_t code) {
  int32_t* events = r.area->eventCode;
  if constexpr (KindOf<Block>() != Kind::Cnc) {
    // Drilling and lathe heads keep -1 and -2; other negative codes leave no trace here.
    if (code == -1 || code == -2) events[0] = code;
  } else {
    switch (code) {
      case -1:
      case -2:
      case -7:
        StoreStreamMCodeValues(r.channel, *r.block, code);
        // Code -7 is -2 and -6 in one: its values are stored under -7, the event is kept as -2 and
        // block tracking is requested.
        events[0] = code == -7 ? -2 : code;
        if (code == -7) RequestBlockTracking(r.head);
        break;
      case -3:
      case -4:
      case -5:
        StoreStreamMCodeValues(r.channel, *r.block, code);
        // Codes -3 to -5 have a slot of their own, so they don't displace the -1 or -2 in slot 0.
        events[1] = code;
        break;
      case -6:
        RequestBlockTracking(r.head);
        break;
      default:
        break;
    }
  }
}

// Each group has two slots. A slot other than 2 reads the first one.
template <class Block>
int32_t SlotCode(const IsoAddressWords& w, bool groupA, int16_t slot) {
  if (groupA) return slot == 2 ? w.mA2 : w.mA1;
  return slot == 2 ? w.mB2 : w.mB1;
}

// Stores the state a group A code leaves and switches nothing. On a CNC head the block's motion
// goes first, and a wait returns before anything is stored.
template <class Block>
int16_t ReplayMCodesA(CommandRecord* channel, int16_t slot) {
  Replay<Block> r;
  if (!Open(channel, r) || r.block == nullptr) return 0;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    if (SendCncBlockMotion(channel) == kStepWait) return kStepWait;
  }
  HeadArea& a = *r.area;
  const int32_t code = SlotCode<Block>(r.block->words, true, slot);
  switch (code) {
    case 3:
    case 4:
    case 13:
    case 14:
      SetSpindleStartState(a, code);
      // An S in the same block as the spindle start takes effect with it. The other codes of this
      // switch leave the speed alone.
      SpeedFromBlock(r);
      break;
    case 7:
      a.lastMCode = 7;
      // M7 and M8 live in separate groups, so both can be on together; M9 clears both.
      a.mGroups[kFirstCoolantGroup] = 7;
      break;
    case 8:
      a.lastMCode = 8;
      a.mGroups[kMGroupCoolant] = 8;
      break;
    case 10:
    case 11:
      a.lastMCode = static_cast<int16_t>(code);
      // The last of M10 and M11 stays in the group, so the clamp state can be read back later.
      a.mGroups[kClampGroup] = static_cast<int16_t>(code);
      break;
    case 19:
      a.lastMCode = 19;
      break;
    default:
      // Positive codes without a case of their own change nothing, not even lastMCode.
      if (code < 0) HeadEvent(r, code);
      break;
  }
  return 0;
}

// M6 on a CNC head: the tool T preselected becomes the one in the spindle.
void ChangePendingToolCnc(Replay<IsoBlock>& r) {
  HeadArea& a = *r.area;
  // A second M6 without a new T does nothing, as does one whose T already changed the tool.
  if (a.toolChangePending == 0) return;
  a.toolChangePending = 0;
  const int16_t tool = a.programmedTool;
  a.toolInSpindle = tool;
  a.programmedTool = 0;
  NoTool(r);
  if (tool >= 1 && tool <= kLastToolNumber) {
    const int row = ToolRowOf(a, tool);
    // The tool is in the spindle by number but has no row, so the zero offsets from NoTool stay.
    if (row < 0) return;
    ReadTool(r, row);
    UseOffsets(r, row);
    return;
  }
  // Reached when T0, or a number above 99, was preselected. With D4 still active, length and
  // radius come from corrector 4's LC and RT, and toolInSpindleRow stays -1.
  const int c = a.activeCorrector != 0 ? CorrectorRowOf(a, a.activeCorrector) : -1;
  if (c < 0) return;
  ReadCorrector(r, c);
  *r.lengthCompensation = 1;
  *r.toolLength = a.correctors[c].LC;
  a.preparation.toolRadius = a.correctors[c].RT;
}

// M30: the modal defaults the kind's program end leaves, nothing switched.
template <class Block>
void ResetAtProgramEnd(Replay<Block>& r) {
  HeadArea& a = *r.area;
  a.lastMCode = 30;
  // 5 and 9 are the codes of M5 and M9, so the stored state reads as spindle and coolant off.
  a.mGroups[kMGroupSpindle] = 5;
  a.mGroups[kMGroupCoolant] = 9;
  if (r.channel->programContext != nullptr) r.channel->programContext->nestingLevel = 0;
  a.inchMode = a.configuredUnit;
  a.unitWordCopy = a.unitWord;
  SetHeadStateEnded(r.head);
  // Each kind resets a different set of modal words; what follows is common to the three.
  if constexpr (KindOf<Block>() == Kind::Cnc) ResetModalStateCnc(a, r.head);
  if constexpr (KindOf<Block>() == Kind::Drill) ResetModalStateForatrice(r.channel, a, r.head);
  if constexpr (KindOf<Block>() == Kind::Lathe) ResetModalStateTornio(a, r.head);
  a.compensationState = 0;
  HeadPreparationState& p = a.preparation;
  p.compensationStartPending = 0;
  p.pendingRadiusFlag = 0;
  p.presetFlag = 0;
  p.transformFlag = 0;
  // Cosine 1 and sine 0 are a rotation by 0 degrees, so later coordinates pass unchanged. Zeroing
  // both would collapse them to the origin.
  p.rotationCos = 1.0;
  p.rotationSin = 0.0;
  for (double& t : p.translation) t = 0.0;
  for (double& s : p.preShift) s = 0.0;
  p.polar = 0;
  p.incremental = 0;
  for (int i = 0; i < kPreparationAxes; ++i) {
    p.scaleEnable[i] = 0;
    p.scaleFactor[i] = 0.0;
  }
}

// Needs no current block, unlike the replay steps, so a request can be recorded between blocks.
template <class Block>
int16_t RecordToolRequestOf(CommandRecord* channel, int16_t kind, int16_t toolNumber) {
  Replay<Block> r;
  if (!Open(channel, r)) return 0;
  return RecordToolRequest(channel, r.record, kind, toolNumber, ChangesOnM6(r));
}

// The group B counterpart of ReplayMCodesA. It alone can also return kReplayEnd, when the code is
// M30.
template <class Block>
int16_t ReplayMCodesB(CommandRecord* channel, int16_t slot) {
  Replay<Block> r;
  if (!Open(channel, r) || r.block == nullptr) return 0;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    if (SendCncBlockMotion(channel) == kStepWait) return kStepWait;
  }
  HeadArea& a = *r.area;
  const int32_t code = SlotCode<Block>(r.block->words, false, slot);
  switch (code) {
    case 0:
      a.lastMCode = 0;
      // M0 leaves the spindle and coolant groups in their off state, the same codes M30 stores.
      a.mGroups[kMGroupSpindle] = 5;
      a.mGroups[kMGroupCoolant] = 9;
      break;
    case 5:
      a.lastMCode = 5;
      a.mGroups[kMGroupSpindle] = 5;
      break;
    case kToolChangeCode:
      // Drilling and lathe heads have already changed the tool at the T word, so for them M6 just
      // records the request.
      if constexpr (KindOf<Block>() == Kind::Cnc) ChangePendingToolCnc(r);
      (void)RecordToolRequestOf<Block>(channel, kToolRequestChange, 0);
      a.lastMCode = kToolChangeCode;
      break;
    case 9:
      a.lastMCode = 9;
      a.mGroups[kMGroupCoolant] = 9;
      a.mGroups[kFirstCoolantGroup] = 0;
      break;
    case 30:
      ResetAtProgramEnd(r);
      // Tells the caller that the program's end was replayed, while an ordinary code gives 0.
      return kReplayEnd;
    case -1:
    case -2:
      // The codes the CNC executor runs as head events in this group; on the drilling and
      // lathe heads they are M macros, which a replay never runs.
      if constexpr (KindOf<Block>() == Kind::Cnc) HeadEvent(r, code);
      break;
    default:
      break;
  }
  return 0;
}

// ---- G codes and elements ----

template <class Block>
int16_t BuildElement(const Block* block, MotionElement* element, const IsoChannelRecord* record) {
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    return BuildMotionElementCnc(block, element, record);
  } else if constexpr (KindOf<Block>() == Kind::Drill) {
    return BuildMotionElementForatrice(block, element, record);
  } else {
    return BuildMotionElementTornio(block, element, record);
  }
}

template <class Block>
int16_t ReplayElementOf(const MotionElement* element, CommandRecord* channel);

template <class Block>
int16_t Element(Replay<Block>& r) {
  MotionElement element{};
  // On a failure the tracking request below isn't cleared, so it stays open for the next element.
  if (BuildElement(r.block, &element, r.record) == 0) return kReplayElementFailed;
  (void)ReplayElementOf<Block>(&element, r.channel);
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    // The element just replayed has used up the request; left at 1, later elements would start
    // tracking again.
    if (CncStreamTracking* tracking = GetCncStreamTracking(r.head)) tracking->requested = 0;
  }
  return 0;
}

// The look-ahead's queued moves are reported before a rapid, a dwell or a cycle (CNC).
template <class Block>
void FlushLookAhead(Replay<Block>& r) {
  if constexpr (KindOf<Block>() == Kind::Cnc) (void)FlushLookAheadActions(r.channel);
}

// The codes for which a replay just notes the number as the last G code. Codes 54 to 62 are
// covered by the default branch.
bool StoredOnly(int16_t code) {
  switch (code) {
    case 17:
    case 18:
    case 19:
    case 33:
    case 34:
    case 40:
    case 41:
    case 42:
    case 49:
    case 50:
    case 51:
    case 52:
    case 53:
    case 70:
    case 71:
    case 75:
    case 76:
    case 90:
    case 91:
    case 92:
      return true;
    default:
      return code >= 54 && code <= 62;
  }
}

// G1 on a direct-join channel: its Z value is the depth the stream's engage event takes
// (second-list values 4 and 23), not a move of its own.
void DirectJoinDepth(Replay<IsoBlock>& r) {
  // Both list entries get the same value: Z-3 stores -3 in each.
  IsoStreamChannel* s = r.record->streamChannel;
  constexpr int kZ = 2;
  int16_t& z = r.block->axisFlag[kZ];
  if (r.record->directJoin == 0 || s == nullptr || z != 1) return;
  // With the flag off, code that reads this block later no longer sees a Z move. This also makes a
  // second call do nothing.
  z = 0;
  s->secondList[kEngageValueE] = r.block->axisValue[kZ];
  s->secondList[kEngageValueDollar] = r.block->axisValue[kZ];
}

// Tells whether an axis word is still flagged in the block once the tangential switch has seen the
// flags.
bool AxisWordLeft(const int16_t* axisFlag) {
  for (int i = 0; i < kIsoBlockAxes; ++i) {
    if (axisFlag[i] != 0) return true;
  }
  return false;
}

template <class Block>
int16_t ReplayGCode(CommandRecord* channel) {
  Replay<Block> r;
  if (!Open(channel, r) || r.block == nullptr) return 0;
  HeadArea& a = *r.area;
  IsoAddressWords& w = r.block->words;
  // A block without a motion code still goes through as an element, and the last G code stays.
  if (w.motionFlag == 0) return Element(r);
  const int16_t code = w.motionCode;
  constexpr bool cnc = KindOf<Block>() == Kind::Cnc;
  switch (code) {
    case 0:
      // A rapid leaves the last G code as it was: the notices keep the cut's code.
      FlushLookAhead(r);
      return Element(r);
    case 1:
    case 2:
    case 3: {
      // Set before Element runs, because FillNotice copies it into the notice.
      a.lastGCode = code;
      const int16_t result = Element(r);
      if constexpr (cnc) {
        // Comes after Element, which builds from the block while its Z word is still flagged.
        if (code == 1) DirectJoinDepth(r);
      }
      return result;
    }
    case 4:
      // The dwell itself isn't waited for; the queue is emptied so that the moves before it are
      // reported under their own G code.
      FlushLookAhead(r);
      a.lastGCode = 4;
      return 0;
    case 8:
    case 30:
      a.lastGCode = code;
      r.words->pathModeActive = 0;
      // Both codes end the path mode, but G8 also inhibits it: G8 leaves active 0 and inhibit 1,
      // G30 leaves both 0.
      r.words->pathModeInhibit = code == 8 ? int16_t{1} : int16_t{0};
      return 0;
    case 9:
      a.lastGCode = 9;
      SetPathModeParameters(*r.words, w);
      return 0;
    case 80: {
      a.lastGCode = 80;
      const HeadCycleWords* cycle = GetHeadCycleWords(r.head);
      // With a cycle active the last G code becomes 0 instead of 80. The cycle's words are read
      // here, not reset.
      if (cycle != nullptr && cycle->cycleActive != 0) a.lastGCode = 0;
      return 0;
    }
    default:
      break;
  }
  if constexpr (KindOf<Block>() == Kind::Lathe) {
    // G32 is replayed as an element without being noted as the last G code.
    if (code == 32) return Element(r);
    if (code == 6) {
      a.lastGCode = 6;
      a.afterG6Word = 1;
      return 0;
    }
  }
  if constexpr (cnc) {
    if (code == 78) {
      a.lastGCode = 78;
      SwitchTangentialAxisOn(a, *r.words, w, r.block->axisFlag, r.block->axisValue);
      // 1 tells the caller that the block still has axis words after the switch, 0 that it is
      // done.
      return AxisWordLeft(r.block->axisFlag) ? int16_t{1} : int16_t{0};
    }
    if (code == 79) {
      a.lastGCode = 79;
      SwitchTangentialAxisOff(a, *r.words, w);
      return 0;
    }
  }
  // A drilling cycle is noted but none of its moves are replayed.
  if (code >= 81 && code <= 89) {
    FlushLookAhead(r);
    a.lastGCode = code;
    a.interpolatedMotion = 0;
    return 0;
  }
  if (StoredOnly(code)) a.lastGCode = code;
  // A code in none of the lists gives 0 too and leaves lastGCode alone.
  return 0;
}

// ---- the notices ----

template <class Block>
void PathModeWord(Replay<Block>& r, const MotionElement& e) {
  HeadArea& a = *r.area;
  CncMotionWords& w = *r.words;
  if (e.kind == static_cast<int16_t>(MotionKind::Rapid)) {
    w.rapidPending = 1;
    // The rapid word is stored only while path mode is active; otherwise the group keeps its
    // value.
    if (w.pathModeActive != 0) a.gGroups[kGGroupMotionState] = kMotionWordRapid;
  } else {
    w.rapidPending = 0;
  }
  // The path word needs all five conditions. After G8 the inhibit flag is 1, so a cut leaves the
  // group as it was; after G30 the same cut can store 9.
  if (a.modalFeedMotion != 0 && w.pathModeActive == 0 && w.rapidPending == 0 &&
      w.pathModeInhibit == 0 && a.interpolatedMotion != 0) {
    a.gGroups[kGGroupMotionState] = kMotionWordPath;
  }
}

// The lathe's tool-nose display phase follows the compensation request element by element.
void NosePhase(HeadArea& a) {
  // Requests 0, 1, 1, 0, 0 over five elements give the phases 0, 1, 2, -1, 0. A request that
  // returns during phase -1 goes straight to 2.
  if (a.toolNoseRequest > 0) {
    a.toolNoseState = a.toolNoseState != 0 ? int16_t{2} : int16_t{1};
  } else {
    a.toolNoseState = a.toolNoseState > 0 ? int16_t{-1} : int16_t{0};
  }
}

// Tells whether the element programs an axis that this head node has. Being in the element isn't
// enough: the node's slot must be present as well.
bool MovesAnyAxisOf(const MotionElement& e, const ChannelHeadRecord& node, const HeadArea& a) {
  for (int m = 0; m < 3; ++m) {
    // The first three axes go through the head's axis mapping, where a negative slot means
    // unmapped; from slot 3 on, the index is used directly.
    const int slot = MappedSlot(a, m);
    if (slot >= 0 && e.axisProgrammed[slot] != 0 && node.slots[slot].present != 0) return true;
  }
  for (int slot = 3; slot < kHeadNodeSlots; ++slot) {
    if (e.axisProgrammed[slot] != 0 && node.slots[slot].present != 0) return true;
  }
  return false;
}

// An arc needs both plane axes on the same node, so a node that has just one of them gets no
// notice.
bool UsesPlaneAxes(const ChannelHeadRecord& node, const HeadArea& a) {
  const int p = MappedSlot(a, 0);
  const int q = MappedSlot(a, 1);
  return p >= 0 && q >= 0 && node.slots[p].present != 0 && node.slots[q].present != 0;
}

template <class Block>
int16_t BuildRestartMoveOf(CommandRecord* channel, Block* block, const MotionElement* element);

template <class Block>
int16_t ReplayElementOf(const MotionElement* element, CommandRecord* channel) {
  Replay<Block> r;
  if (element == nullptr || !Open(channel, r)) return 0;
  HeadArea& a = *r.area;
  // Advanced once per element, before the loop over the nodes; inside the loop a second node would
  // push the phase on too early.
  if constexpr (KindOf<Block>() == Kind::Lathe) NosePhase(a);
  PathModeWord(r, *element);
  r.record->allChildrenBits = 0;
  r.record->doneChildrenBits = 0;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    // A result of 1 means the look-ahead has taken the element into its queue, so no notice is
    // built now.
    if (QueueLookAheadActions(channel, *element) == 1) return 0;
  }
  // The caller's element is const, and the thread line below needs its kind changed.
  MotionElement e = *element;
  if constexpr (KindOf<Block>() == Kind::Lathe) {
    if (e.kind == static_cast<int16_t>(MotionKind::ThreadLine)) {
      // Threads are shown as plain lines; with its own kind the element would match neither test
      // below and give no notice.
      e.kind = static_cast<int16_t>(MotionKind::Line);
    }
  }
  // Kinds 0 and 1 are lines, 2 and 3 arcs. An element of another kind concerns no node and leaves
  // no notice.
  const bool line = e.kind == 0 || e.kind == 1;
  const bool arc = e.kind == 2 || e.kind == 3;
  for (ChannelHeadRecord* node = r.record->headList; node != nullptr; node = node->next) {
    const bool concerned =
        (line && MovesAnyAxisOf(e, *node, a)) || (arc && UsesPlaneAxes(*node, a));
    // Several nodes can be concerned by one element. On a CNC head restartNotified limits the
    // block to one notice; drilling and lathe heads build one per node.
    if (concerned) (void)BuildRestartMoveOf<Block>(channel, r.block, &e);
  }
  return 0;
}

// Null when the channel has no program; the notice's name then stays empty.
const char* ProgramName(const CommandRecord* channel) {
  const ExecutionContext* context = channel->programContext;
  if (context == nullptr || context->program == nullptr) return nullptr;
  return context->program->name;
}

// Limits the value before the cast, which would be undefined outside the int32_t range. 12.9 gives
// 12, -12.9 gives -12, 3e9 gives 2000000000, and NaN or infinity gives 0.
int32_t Truncated(double value) {
  if (!std::isfinite(value)) return 0;
  if (value > 2e9) return 2000000000;
  if (value < -2e9) return -2000000000;
  return static_cast<int32_t>(std::trunc(value));
}

// The lathe tool-nose offset (a, b) of a tip code on the plane's two coordinates.
struct NoseOffset {
  double a, b;
};
// Tips 0, 2 and 6 differ between line and arc: with r = 0.4, tip 2 gives (0, -0.4) on a line and
// (0.4, 0.4) on an arc. Codes without a case take (r, r).
NoseOffset NoseOffsetOf(int16_t tip, double r, bool arc) {
  switch (tip) {
    case 0:
      return arc ? NoseOffset{r, r} : NoseOffset{0.0, 0.0};
    case 1:
      return {-r, -r};
    case 2:
      return arc ? NoseOffset{r, r} : NoseOffset{0.0, -r};
    case 3:
      return {r, -r};
    case 4:
      return {r, 0.0};
    case 6:
      return arc ? NoseOffset{r, r} : NoseOffset{0.0, r};
    case 7:
      return {-r, r};
    case 8:
      return {-r, 0.0};
    default:
      return {r, r};
  }
}

void ShiftNose(MotionBlock& m, const HeadArea& a, int16_t head) {
  const int16_t phase = a.toolNoseState;
  if (phase == 0) return;
  const bool arc = m.elementType == 3 || m.elementType == 4;
  // Element type 2 is a line, 3 and 4 are arcs, as FillNotice sets them; others have no points to
  // shift.
  if (!arc && m.elementType != 2) return;
  // The sign of the radius is dropped, since the tip code alone gives the direction.
  const NoseOffset o = NoseOffsetOf(a.toolOrientation, std::fabs(GetToolRadius(head)), arc);
  // On a line, phase 1 shifts the start, -1 the end and 2 both. An arc is shifted as a whole in
  // each nonzero phase, centre included, so its radius stays the same.
  const bool start = arc || phase == 2 || phase == 1;
  const bool end = arc || phase == 2 || phase == -1;
  if (start) {
    m.elements[kElementStart1] += o.a;
    m.elements[kElementStart2] += o.b;
  }
  if (end) {
    m.elements[kElementEnd1] += o.a;
    m.elements[kElementEnd2] += o.b;
  }
  if (arc) {
    m.elements[kElementCentre1] += o.a;
    m.elements[kElementCentre2] += o.b;
  }
}

template <class Block>
void FillNotice(Replay<Block>& r, const Block& b, const MotionElement* e, MotionBlock& m) {
  constexpr bool cnc = KindOf<Block>() == Kind::Cnc;
  HeadArea& a = *r.area;
  // On drilling and lathe heads a profile buffer changes three things: the notice isn't counted,
  // its feed flag follows the element, and BuildRestartMoveOf posts it through the "Now"
  // functions.
  const bool cycleBuffer = !cnc && a.profileBuffer != nullptr;
  // Fields not set below must read as 0, and the copied strings rely on it for their terminating
  // zero.
  std::memset(&m, 0, sizeof m);
  if (cnc || !cycleBuffer) ++r.record->replayNoticeCount;
  const bool arc = e != nullptr && (e->kind == 2 || e->kind == 3);
  const bool line = e != nullptr && (e->kind == 0 || e->kind == 1);
  const bool other = e != nullptr && !arc && !line;
  if (line || arc) {
    m.elementCount = arc ? 4 : 2;
    // Arc kinds 2 and 3 become types 3 and 4; both line kinds become type 2, so rapid and feed are
    // told apart by the feed flag.
    m.elementType = arc ? e->kind + 1 : 2;
  }
  m.eventCode = cnc ? kReplayEventCodeCnc : kReplayEventCodeDrillLathe;
  int32_t elementKind = 0;
  if (arc) elementKind = e->kind;
  // A line reports the head's feed command as its motion code and not its own kind.
  if (line) elementKind = a.feedCommand;
  if (other) elementKind = e->kind;
  double feedFlag = a.feedCommand;
  if (cycleBuffer && e != nullptr) feedFlag = e->kind != 0 ? 1.0 : 0.0;
  double* v = m.elements;
  v[kElementFeedCommand] = feedFlag;
  // Elements that are neither line nor arc leave these values at 0, but still get the line, code
  // and name fields further down.
  if (!other) {
    v[kElementHead] = r.record->configuredHead;
    v[kElementSource] = r.record->sourceFlag;
    v[kElementType] = m.elementType;
    // A block without element is no reached path: the pages read kind 1 with motion 0 as the
    // end of the motion and would wipe their view at the next element.
    if (e != nullptr) v[kElementOne] = 1.0;
    v[kElementBlockNumber] = b.nFlag != 0 ? b.nValue : 0.0;
    v[kElementToolRadius] = cnc ? GetToolRadiusCnc(r.head) : GetToolRadius(r.head);
    if constexpr (KindOf<Block>() == Kind::Lathe) v[kElementToolOrientation] = a.toolOrientation;
    v[8] = r.record->replayNoticeCount;
    if (e != nullptr) {
      for (int k = 0; k < 3; ++k) {
        // Read through the head's axis mapping, so the first two coordinates are those of the
        // working plane. The centre below is copied as it is.
        v[kElementStart1 + k] = MappedSlotValue(a, e->start, k);
        v[kElementEnd1 + k] = MappedSlotValue(a, e->end, k);
      }
      if (arc) {
        v[kElementCentre1] = e->centre[0];
        v[kElementCentre2] = e->centre[1];
      }
    }
    if constexpr (!cnc) v[kElementLineIndex] = b.lineNumber - 1;
  }
  m.lineOffset = b.lineOffset;
  m.lineIndex = cnc ? b.lineNumber : b.lineNumber - 1;
  m.blockNumber = b.nFlag != 0 ? Truncated(b.nValue) : 0;
  m.lastMCode = a.lastMCode;
  m.lastGCode = a.lastGCode;
  m.motionCode = elementKind;
  if (const char* name = ProgramName(r.channel)) {
    // The limit of size minus one keeps the last byte at 0, so a long name is cut but still
    // terminated.
    const size_t n = strnlen(name, sizeof m.programName - 1);
    std::memcpy(m.programName, name, n);
  }
  if constexpr (cnc) {
    if (b.labelDefined != 0) {
      m.labelFlag = 1;
      // Uses the block number set above, so this must stay below that assignment.
      m.labelNumber = m.blockNumber;
      const size_t n = strnlen(b.text2, sizeof m.labelText - 1);
      std::memcpy(m.labelText, b.text2, n);
    }
  }
  // Comes last because it shifts the start, end and centre filled in above.
  if constexpr (KindOf<Block>() == Kind::Lathe) ShiftNose(m, a, r.head);
}

template <class Block>
int16_t BuildRestartMoveOf(CommandRecord* channel, Block* block, const MotionElement* element) {
  Replay<Block> r;
  if (block == nullptr || !Open(channel, r)) return 0;
  HeadArea& a = *r.area;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    // One notice per CNC block: further elements or nodes of the same block stop here.
    if (block->restartNotified != 0) return 0;
    block->restartNotified = 1;
    if (element != nullptr) {
      const int p = MappedSlot(a, 0);
      const int q = MappedSlot(a, 1);
      const bool plane = (p >= 0 && element->axisProgrammed[p] != 0) ||
                         (q >= 0 && element->axisProgrammed[q] != 0);
      // An element that moves no plane axis gives no CNC notice, and the block already counts as
      // notified. A null element skips this test and gives a notice for the block alone.
      if (!plane) return 0;
    }
  }
  // Built in place in the channel's record, so the next notice of the channel overwrites this one.
  MotionBlock& m = r.record->currentMotionBlock;
  FillNotice(r, *block, element, m);
  const bool graphics = Settings().GraficaCNC != 0;
  if constexpr (KindOf<Block>() == Kind::Cnc) {
    // A nonzero restartSwitch holds back the posting; the notice is still built and counted.
    if (graphics && r.record->restartSwitch == 0) PostBlockEventCnc(channel);
  } else {
    const bool now = a.profileBuffer != nullptr;
    if constexpr (KindOf<Block>() == Kind::Drill) {
      if (DrillGraphicsSwitch != 0) {
        now ? PostBlockEventNowForatrice(channel) : PostBlockEventForatrice(channel);
      }
    } else if (graphics) {
      now ? PostBlockEventNowTornio(channel) : PostBlockEventTornio(channel);
    }
  }
  // Follows the notice even when nothing was posted, so the head's state doesn't depend on the
  // graphics settings.
  a.activeMotionCode = static_cast<int16_t>(m.motionCode);
  return 0;
}

}  // namespace

ToolRequestRecord* GetToolRequestRecord(int16_t head) {
  // Gives null for a head out of range, which callers must test.
  return head >= 0 && head < kHeadAreaCount ? &g_toolRequests[static_cast<size_t>(head)] : nullptr;
}
void ClearToolRequestRecord(int16_t head) {
  if (ToolRequestRecord* r = GetToolRequestRecord(head)) *r = ToolRequestRecord{};
}

int16_t RecordToolRequestCnc(CommandRecord* channel, int16_t kind, int16_t toolNumber) {
  return RecordToolRequestOf<IsoBlock>(channel, kind, toolNumber);
}
int16_t RecordToolRequestForatrice(CommandRecord* channel, int16_t kind, int16_t toolNumber) {
  return RecordToolRequestOf<IsoBlockForatrice>(channel, kind, toolNumber);
}
int16_t RecordToolRequestTornio(CommandRecord* channel, int16_t kind, int16_t toolNumber) {
  return RecordToolRequestOf<IsoBlockTornio>(channel, kind, toolNumber);
}

int16_t ReplayTableWordsCnc(CommandRecord* channel) { return ReplayTableWords<IsoBlock>(channel); }
int16_t ReplayTableWordsForatrice(CommandRecord* channel) {
  return ReplayTableWords<IsoBlockForatrice>(channel);
}
int16_t ReplayTableWordsTornio(CommandRecord* channel) {
  return ReplayTableWords<IsoBlockTornio>(channel);
}

// Handles G53 and G54; other codes change nothing. The lathe's replay uses it too, passing its own
// origin offsets through originOffset.
void SelectOriginForatrice(HeadArea& a, CncMotionWords& words, double* originOffset, int16_t head,
                           const VirtualAxisDefinition* pair, int16_t code, bool reread) {
  CncDataToolWords* data = GetCncDataToolWords(head);
  if (data == nullptr) return;
  auto clearOrigin = [&] {
    a.activeOrigin = 0;
    a.activeOriginRow = 0;
    for (int i = 0; i < kHeadAreaAxes; ++i) originOffset[i] = 0.0;
  };
  if (code == kSelectOrigin) {
    // Only what is active is put aside: G54 then brings back exactly that.
    a.rememberedOrigin = a.activeOrigin != 0 ? static_cast<int16_t>(a.activeOriginRow + 1) : 0;
    // Rows are kept plus 1, because 0 means nothing was active: row 0 is remembered as 1 and found
    // again as 1 - 1 = 0.
    a.rememberedDataTool = data->number != 0 ? static_cast<int16_t>(data->row + 1) : 0;
    // The clearing must follow the two lines that remember. A second G53 in a row remembers origin
    // 0, so a G54 after it restores no origin.
    clearOrigin();
    ClearDataTool(words, head, pair);
    return;
  }
  if (code != kRestoreOrigin) return;
  a.activeOrigin = 0;
  const int origin = a.rememberedOrigin;
  // Checked against both the loaded count and the size of the array, so a remembered row can't
  // index past either.
  if (origin != 0 && origin <= a.originCount && origin <= kHeadOriginRowCount) {
    const int row = origin - 1;
    // A number of 0 forces the row to be read from the file again, so values edited in the
    // meantime are taken.
    if (reread) a.origins[row].number = 0;
    ReadOriginRow(row, head, a.originFile);
    for (int i = 0; i < kHeadAreaAxes; ++i) originOffset[i] = a.origins[row].axis[i];
    a.activeOrigin = a.origins[row].number;
    a.activeOriginRow = static_cast<int16_t>(row);
  }
  // Cleared even when nothing was remembered, so a data tool selected after the G53 doesn't
  // outlive the G54.
  ClearDataTool(words, head, pair);
  const int tool = a.rememberedDataTool;
  if (tool != 0 && tool <= a.dataToolCount && tool <= kHeadDataToolRowCount) {
    LoadDataTool(a, words, head, pair, tool - 1, reread);
  }
}

namespace {

int16_t SelectionCode(const IsoBlockForatrice& b) { return b.g53; }
int16_t SelectionCode(const IsoBlockTornio& b) {
  // The mode word wins over the flags, and G53 over G54. A result of 0 leaves the selection as it
  // is.
  if (b.g53Mode2 != 0) return b.g53Mode2;
  if (b.g53to59[0] != 0) return kSelectOrigin;
  if (b.g53to59[1] != 0) return kRestoreOrigin;
  return 0;
}

template <class Block>
int16_t ReplayOriginSelect(CommandRecord* channel) {
  Replay<Block> r;
  if (!Open(channel, r) || r.block == nullptr) return 0;
  // Passes false for reread: a replay uses rows already loaded as they stand.
  SelectOriginForatrice(*r.area, *r.words, r.originOffset, r.head,
                        FirstVirtualPair(r.record->headList), SelectionCode(*r.block), false);
  return 0;
}

}  // namespace

int16_t ReplayOriginSelectForatrice(CommandRecord* channel) {
  return ReplayOriginSelect<IsoBlockForatrice>(channel);
}
int16_t ReplayOriginSelectTornio(CommandRecord* channel) {
  return ReplayOriginSelect<IsoBlockTornio>(channel);
}

int16_t ReplayFeedSpeedForatrice(CommandRecord* channel) {
  Replay<IsoBlockForatrice> r;
  if (!Open(channel, r) || r.block == nullptr) return 0;
  const IsoAddressWords& w = r.block->words;
  // A feed that isn't finite is ignored and the last valid one stays.
  if (w.fFlag != 0 && std::isfinite(w.fValue)) r.area->feed = w.fValue;
  SpeedFromBlock(r);
  return 0;
}

int16_t ReplayMCodesACnc(CommandRecord* channel, int16_t slot) {
  return ReplayMCodesA<IsoBlock>(channel, slot);
}
int16_t ReplayMCodesAForatrice(CommandRecord* channel, int16_t slot) {
  return ReplayMCodesA<IsoBlockForatrice>(channel, slot);
}
int16_t ReplayMCodesATornio(CommandRecord* channel, int16_t slot) {
  return ReplayMCodesA<IsoBlockTornio>(channel, slot);
}
int16_t ReplayMCodesBCnc(CommandRecord* channel, int16_t slot) {
  return ReplayMCodesB<IsoBlock>(channel, slot);
}
int16_t ReplayMCodesBForatrice(CommandRecord* channel, int16_t slot) {
  return ReplayMCodesB<IsoBlockForatrice>(channel, slot);
}
int16_t ReplayMCodesBTornio(CommandRecord* channel, int16_t slot) {
  return ReplayMCodesB<IsoBlockTornio>(channel, slot);
}

int16_t ReplayGCodeCnc(CommandRecord* channel) { return ReplayGCode<IsoBlock>(channel); }
int16_t ReplayGCodeForatrice(CommandRecord* channel) {
  return ReplayGCode<IsoBlockForatrice>(channel);
}
int16_t ReplayGCodeTornio(CommandRecord* channel) { return ReplayGCode<IsoBlockTornio>(channel); }

int16_t ReplayElementCnc(const MotionElement* element, CommandRecord* channel) {
  return ReplayElementOf<IsoBlock>(element, channel);
}
int16_t ReplayElementForatrice(const MotionElement* element, CommandRecord* channel) {
  return ReplayElementOf<IsoBlockForatrice>(element, channel);
}
int16_t ReplayElementTornio(const MotionElement* element, CommandRecord* channel) {
  return ReplayElementOf<IsoBlockTornio>(element, channel);
}

// The second command argument is unused; the notice is built from the channel and the block passed
// in, not from the channel's current block.
int16_t BuildRestartMoveCnc(CommandRecord* channel, CommandRecord*, IsoBlock* block,
                            const MotionElement* element) {
  return BuildRestartMoveOf(channel, block, element);
}
int16_t BuildRestartMoveForatrice(CommandRecord* channel, CommandRecord*, IsoBlockForatrice* block,
                                  const MotionElement* element) {
  return BuildRestartMoveOf(channel, block, element);
}
int16_t BuildRestartMoveTornio(CommandRecord* channel, CommandRecord*, IsoBlockTornio* block,
                               const MotionElement* element) {
  return BuildRestartMoveOf(channel, block, element);
}

// Header directives have no replay form of their own: they are executed by the same function as
// outside a replay.
int16_t ReplayHeaderDirectiveCnc(CommandRecord* channel) {
  return ExecuteHeaderDirectiveCnc(channel);
}
int16_t ReplayHeaderDirectiveForatrice(CommandRecord* channel) {
  return ExecuteHeaderDirectiveForatrice(channel);
}
int16_t ReplayHeaderDirectiveTornio(CommandRecord* channel) {
  return ExecuteHeaderDirectiveTornio(channel);
}

// Returns the 0 that the replay steps give when there is nothing to wait for.
int16_t DoNothing() { return 0; }
