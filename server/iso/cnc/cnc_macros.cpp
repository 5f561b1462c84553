/*
 * Runs part programs on behalf of a CNC channel: macros for G, M and H codes, tool programs,
 * motion programs and programs called by name. A run function finds the head area, opens a program
 * context, fills its numbered locals with axis, spindle, tool and block data, and queues it as a
 * task. Depending on the call, the channel then waits on the child-wait list, moves to the
 * look-ahead list or stays where it is. State carried between calls lives in HeadArea: the tool
 * pair a tool select leaves for a later tool change, and the slot index from which
 * StoreMacroSlotOutputs copies results into the head's parameters.
 */
#include "server/iso/cnc/cnc_macros.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/executive/channel_records.h"
#include "server/executive/language_runtime.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/process_step_thread.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/cnc/cnc_motion_words.h"
#include "server/iso/heads/head_tables.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

ExecutionContext* OpenMacro(const std::string& folder, std::string_view name) {
  return OpenAutomationProgram(folder, name);
}

bool EnsureLocals(ExecutionContext* context, int16_t count);

}  // namespace

// Folder and name are joined without a separator, so the folder must end with one. The name is
// tried as given first and then with .PP added: "drill" is looked up as DRILL, then as DRILL.PP,
// while the second argument stays DRILL both times. The result is null when neither opens.
ExecutionContext* OpenAutomationProgram(const std::string& folder, std::string_view name) {
  const std::string file = win32::ToUpperAscii(name);
  std::string path = win32::ToUpperAscii(folder + file);
  if (ExecutionContext* context = Language().OpenGpProgram(path.c_str(), file.c_str())) {
    return context;
  }
  path += ".PP";
  return Language().OpenGpProgram(path.c_str(), file.c_str());
}

namespace {

// Grows the context only when it has fewer locals than asked for, so calling it again with a
// smaller count costs nothing. On false the caller must either free the context or leave out the
// write that needed the space.
bool EnsureLocals(ExecutionContext* context, int16_t count) {
  return context->localCount >= count || Language().GrowLocals(context, count);
}

// Local numbers count from 1, so L1 is locals[0]. A number beyond the context's count is dropped
// silently, which lets the writers below fill fixed layouts without testing the size; a program
// that needs those locals must have been grown first.
void SetLocal(ExecutionContext* context, int number, double value) {
  if (number >= 1 && number <= context->localCount) context->locals[number - 1] = value;
}

// The element number of a node's slot: a physical axis's number, a virtual pair's number
// (+ 1 for its second axis); 0 for any other slot.
double ElementNumber(const HeadSlot& slot) {
  // An empty slot or a negative index stops here, before the index reaches either table.
  if (slot.present == 0 || slot.index < 0) return 0.0;
  if (slot.kind == 1 && slot.index < kAxisTableSlots && AxisTable[slot.index] != nullptr) {
    return AxisTable[slot.index]->number;
  }
  if ((slot.kind == 2 || slot.kind == 3) && slot.index < kVirtualAxesTableSlots &&
      VirtualAxesTable[slot.index] != nullptr) {
    // Both axes of a virtual pair share one table entry, and the slot kind tells them apart: an
    // entry numbered 20 gives 20 for kind 2 and 21 for kind 3.
    return VirtualAxesTable[slot.index]->number + (slot.kind == 3 ? 1 : 0);
  }
  return 0.0;
}

// Returns 0.0 for a null node, an unbound spindle, an index outside the table or an empty table
// entry. SpindleAxisNumber relies on that 0.0 as its test for "no spindle".
double SpindleNumber(const ChannelHeadRecord* node) {
  if (node == nullptr || node->spindleBound == 0 || node->spindleIndex < 0 ||
      node->spindleIndex >= kSpindleTableSlots || SpindleTable[node->spindleIndex] == nullptr) {
    return 0.0;
  }
  return SpindleTable[node->spindleIndex]->number;
}

// The spindle's servo axis, when the node has both a spindle and that axis.
double SpindleAxisNumber(const ChannelHeadRecord* node) {
  if (SpindleNumber(node) == 0.0 || node->spindleAxisBound == 0) return 0.0;
  // Builds a temporary slot, present and of kind 1, so that the spindle's axis index passes the
  // same range and null checks as an ordinary physical axis.
  return ElementNumber({1, 1, node->spindleAxisIndex});
}

// The slot of the area's logical axis n (1-9: plane abscissa, ordinate, tool axis, ...).
double PlaneAxisNumber(const ChannelHeadRecord* node, const HeadArea& area, int logical) {
  if (node == nullptr) return 0.0;
  // The map holds slot numbers counted from 1, so an unset entry of 0 becomes -1 and yields 0.0.
  // The index into the map counts from 0: the callers here pass 0 and 1 for the plane axes and 2
  // for the tool axis. It is not range-checked, so a caller must keep it inside the map.
  const int slot = area.axisIndexMap[logical] - 1;
  return slot >= 0 && slot < kHeadNodeSlots ? ElementNumber(node->slots[slot]) : 0.0;
}

// L1-L4 (the node's tool axis, spindle, axis-spindle, unit): 0 without a node; nothing sets
// a node's unit word, so L4 stays 0.
void WriteHeadLocals(ExecutionContext* context, const IsoChannelRecord& channel,
                     const HeadArea& area) {
  // Zeros go in before the node is tested, so a channel without nodes still hands the program
  // defined values. With several nodes, only the first of the list is described.
  for (int n = 1; n <= 4; ++n) SetLocal(context, n, 0.0);
  const ChannelHeadRecord* node = channel.headList;
  if (node == nullptr) return;
  SetLocal(context, 1, PlaneAxisNumber(node, area, 2));
  SetLocal(context, 2, SpindleNumber(node));
  SetLocal(context, 3, SpindleAxisNumber(node));
}

// A slot input's name read as a head value or a block word; false when it is an expression.
bool NamedInput(const char* name, const IsoChannelRecord& channel, const HeadArea& area,
                double& value) {
  // The name is reduced to upper-case letters, blanks dropped, so "axis x" and "AXISX" are the
  // same. The first digit, operator or bracket makes the function return false with the value
  // untouched, and ApplyInputs then evaluates the text as an expression: "P5+1" fails at the 5.
  std::string letters;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == ';' || *c == '/' || c[1] == '/') break;
    if (*c == ' ' || *c == '\t') continue;
    if (std::isalpha(static_cast<unsigned char>(*c)) == 0) return false;
    letters.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
  }
  const ChannelHeadRecord* node = channel.headList;
  if (node == nullptr || letters.empty()) return false;
  IsoBlock* block = channel.currentBlock != nullptr ? &channel.currentBlock->cnc : nullptr;
  static constexpr const char* kAxes = "XYZABCUVW";
  static constexpr const char* kPlane[] = {"WORKPLANEAXISX", "WORKPLANEAXISY", "WORKPLANEAXISZ"};
  // The position in kPlane doubles as the logical axis index, so WORKPLANEAXISZ asks for index 2,
  // the tool axis of the active plane, whichever physical slot that is.
  for (int i = 0; i < 3; ++i) {
    if (letters == kPlane[i]) {
      value = PlaneAxisNumber(node, area, i);
      return true;
    }
  }
  // These names go straight to the node's slots 0 to 5 without the plane map, so AXISX is slot 0
  // in whatever plane is active. AXISU, AXISV and AXISW are not matched and fall through to the
  // expression path.
  for (int i = 0; i < 6; ++i) {
    if (letters == std::string("AXIS") + kAxes[i]) {
      value = ElementNumber(node->slots[i]);
      return true;
    }
  }
  if (letters == "AXISSPINDLE") return value = SpindleAxisNumber(node), true;
  if (letters == "SPINDLE") return value = SpindleNumber(node), true;
  if (letters == "UNIT") return value = 0.0, true;  // nothing sets a node's unit word
  if (letters == "SPEED") return value = area.speed, true;
  if (letters == "FEED") return value = area.feed, true;
  // Two letters ending in T read the newest prepared position of that axis; the letter's place in
  // kAxes is the array index, so XT reads entry 0 and CT entry 5.
  if (letters.size() == 2 && letters[1] == 'T') {
    const char* at = std::strchr(kAxes, letters[0]);
    if (at != nullptr) return value = area.newestPreparedPosition[at - kAxes], true;
  }
  // Block words: consumed as they are read (F stays).
  const auto take = [&](int16_t& flag, double word) {
    value = flag != 0 ? word : 0.0;
    flag = 0;
    return true;
  };
  // From here the name can only be a block word. The zero is the answer when the channel has no
  // current block, in which case a single letter or VALUE is accepted as 0.0 and not passed on as
  // an expression.
  value = 0.0;
  if (letters.size() == 1) {
    if (block == nullptr) return true;
    IsoAddressWords& w = block->words;
    switch (letters[0]) {
      case 'J':
        return take(w.jFlag, w.jValue);
      case 'Q':
        return take(w.qFlag, w.qValue);
      case 'K':
        return take(w.kFlag, w.kValue);
      case 'I':
        return take(w.iFlag, w.iValue);
      case 'H':
        return take(w.hFlag, w.hValue);
      case 'F':
        value = w.fFlag != 0 ? w.fValue : 0.0;
        return true;
      default:
        break;
    }
    const char* at = std::strchr(kAxes, letters[0]);
    if (at != nullptr) {
      // The block's axis arrays follow the order of kAxes, so B is entry 4 and W entry 8. Changing
      // the string would change which word each letter consumes.
      const size_t axis = static_cast<size_t>(at - kAxes);
      return take(block->axisFlag[axis], block->axisValue[axis]);
    }
    return false;
  }
  if (letters == "VALUE") {
    if (block == nullptr) return true;
    return take(block->freeValueFlag, block->freeValue);
  }
  return false;
}

// The slot's inputs into their locals, in order; one that does not evaluate, or whose local
// lies outside 1..64, is skipped.
void ApplyInputs(ExecutionContext* context, const MacroSlot& slot, const IsoChannelRecord& channel,
                 HeadArea& area) {
  const int count = std::clamp<int>(slot.inputCount, 0, kMacroSlotEntries);
  for (int k = 0; k < count; ++k) {
    const int local = slot.inputLocal[k];
    double value = 0.0;
    char name[sizeof slot.inputName[k] + 1] = {};
    win32::CopyText(name, sizeof name,
                    win32::FieldText(slot.inputName[k], sizeof slot.inputName[k]));
    if (!NamedInput(name, channel, area, value)) {
      // The count is held within 0 to 8000 before the cast, so it cannot wrap in 16 bits.
      const int16_t parameters = static_cast<int16_t>(std::clamp(area.ParameterCount, 0, 8000));
      if (EvaluateChannelExpression(parameters, area.Parameters, name, value) !=
          ExpressionResult::Ok) {
        continue;
      }
    }
    // The local is checked only after the value has been read, so a block word named by a skipped
    // input is still consumed. A local above the present count makes the context grow, up to
    // kMacroLocals.
    if (local < 1 || local > kMacroLocals || !EnsureLocals(context, static_cast<int16_t>(local))) {
      continue;
    }
    context->locals[local - 1] = value;
  }
}

// The slot serving the code: its own slot with a program, else a catch-all whose threshold
// is not above the code (an empty program counts as none); -1 when none.
int FindSlot(const HeadArea& area, int16_t kind, int32_t code) {
  // The count is held two below the table size because the two catch-all entries sit directly
  // after the last exact slot. With a count of 3, slots 0 to 2 are exact and slots 3 and 4 are the
  // catch-alls.
  const int count = std::clamp<int>(area.macroSlotCount, 0, kHeadMacroSlotCount - 2);
  const auto serves = [&](int at, bool exact) {
    const MacroSlot& slot = area.macroSlots[at];
    if (slot.kind != kind || slot.PartProgramGAL[0] == '\0') return false;
    return exact ? slot.code == code : slot.code <= code;
  };
  for (int at = 0; at < count; ++at) {
    if (serves(at, true)) return at;
  }
  // Exact slots have been tried by now, so a catch-all cannot hide one. A catch-all with code 100
  // serves 150 but not 99. When both would serve, the first wins, even if the second has the
  // closer threshold.
  if (serves(count, false)) return count;
  if (serves(count + 1, false)) return count + 1;
  return -1;
}

// The task of the context, with the channel as its parent: the channel waits on the
// child-wait list until it completes.
void QueueMacro(CommandRecord* channel, ExecutionContext* context) {
  // When no task is made, the channel is neither linked nor moved and stays on its present list.
  CommandRecord* task = QueueGpTask(context);
  if (task == nullptr) return;
  task->servedCommand = channel;
  channel->linkedSubCommand = task;  // a kill of the waiting channel ends its task too
  // The present list is recorded before the move, while owner still names it; recorded afterwards,
  // the channel's way back would be lost.
  channel->returnList = channel->owner;
  if (channel->owner != nullptr && CncChildWaitList != nullptr) {
    CommandPool.MoveCommand(channel->owner, CncChildWaitList, channel);
  }
}

// ---- tool macros ----

// The row of a tool number among the first `rows` rows; -1 none (also for tool 0).
int ToolRowOf(int tool, int rows) { return tool >= 1 && tool <= rows ? tool - 1 : -1; }

// Reads the row again from the head's tool file.
void RereadToolRow(HeadArea& area, int row) {
  // The number is zeroed first, so if the read does not fill the row in, the old tool number does
  // not survive in it.
  area.tools[row].number = 0;
  ReadToolRow(row, area.headNumber, win32::FieldText(area.toolFile, sizeof area.toolFile));
}

const HeadSettings* ChannelSettingsRow(const IsoChannelRecord& channel) {
  return FindCncHead(channel.configuredHead);
}

// The tool program of a tool change: the outgoing tool's, then the incoming tool's (each the
// row's PartProgramGAL, replaced by the channel's tool program when that is set), else the
// first row's.
std::string ToolChangeProgram(const HeadArea& area, const IsoChannelRecord& channel) {
  const HeadSettings* row = ChannelSettingsRow(channel);
  const std::string channelProgram =
      row != nullptr ? std::string(win32::FieldText(row->toolProgram, sizeof row->toolProgram))
                     : std::string();
  const auto of = [&](int toolRow) {
    if (!channelProgram.empty()) return channelProgram;
    const ToolRow& tool = area.tools[toolRow];
    return std::string(win32::FieldText(tool.PartProgramGAL, sizeof tool.PartProgramGAL));
  };
  // The incoming tool is looked at last and replaces the outgoing tool's program, even with an
  // empty name: outgoing "OUT" and incoming "IN" give "IN". Row 0 is used only when neither tool
  // is valid. An empty result means no tool program to the caller.
  std::string program;
  if (area.outgoingTool != 0 && area.outgoingToolRow >= 0) program = of(area.outgoingToolRow);
  if (area.incomingTool != 0 && area.incomingToolRow >= 0) program = of(area.incomingToolRow);
  if ((area.outgoingTool == 0 || area.outgoingToolRow < 0) &&
      (area.incomingTool == 0 || area.incomingToolRow < 0)) {
    program = of(0);
  }
  return program;
}

// L7-L23 (outgoing) or L26-L42 (incoming): number, effective RT and LC, NM .. SC, effective
// Free1-Free4.
void WriteToolLocals(ExecutionContext* context, const HeadArea& area, int first, int tool,
                     int row) {
  // The row is used as an index unchecked, so callers must pass one inside the table. With first =
  // 7 the number goes to L7, RT and LC to L8 and L9, the ten row values to L10-L19 and the four
  // free values to L20-L23; first = 26 gives the same layout up to L42.
  const ToolRow& t = area.tools[row];
  const ToolOffsets& offsets = area.toolOffsets[row];
  SetLocal(context, first, tool);
  SetLocal(context, first + 1, offsets.value[0]);
  SetLocal(context, first + 2, offsets.value[1]);
  const double rowValues[] = {t.NM,      t.PM,      t.PD,       t.Spec, t.Size,
                              t.MaxLife, t.MinLife, t.RealLife, t.CP,   t.SC};
  for (int i = 0; i < 10; ++i) SetLocal(context, first + 3 + i, rowValues[i]);
  for (int i = 0; i < 4; ++i) SetLocal(context, first + 13 + i, offsets.value[2 + i]);
}

// A tool or motion program from the automation folder with 64 locals, L1-L6 written; null
// when it does not open.
ExecutionContext* OpenWithHeadLocals(const std::string& program, const IsoChannelRecord& record,
                                     const HeadArea& area, int16_t kind) {
  // On success the caller owns the opened context and must queue or free it. If the locals cannot
  // be grown it is freed here, so null leaves the caller nothing to clean up.
  ExecutionContext* context = OpenMacro(Paths().PathPartProgramGP, program);
  if (context == nullptr) return nullptr;
  if (!EnsureLocals(context, kMacroLocals)) {
    Language().FreeExecutionContext(context);
    return nullptr;
  }
  WriteHeadLocals(context, record, area);
  SetLocal(context, 5, area.speed);
  SetLocal(context, 6, kind);
  return context;
}

// A tool select records the outgoing and incoming tool in the head area, and a later tool change
// works from that record, so the select has to come first. The worn-out kind makes the tool in the
// spindle the incoming one. kMacroQueued is also returned where there was nothing to run.
int16_t RunToolMacro(CommandRecord* channel, IsoChannelRecord& record, HeadArea& area, int16_t kind,
                     int32_t code, bool withM6) {
  const uint32_t now = win32::CurrentClock().TickCount();
  std::string program;
  if (kind == kMacroWornOutTool) {
    const int row = ToolRowOf(area.toolInSpindle, area.toolCount);
    if (row < 0) return kMacroQueued;
    area.toolLifeStamp = now;
    area.incomingTool = area.toolInSpindle;
    area.incomingToolRow = static_cast<int16_t>(row);
    ToolRow& tool = area.tools[row];
    program = std::string(win32::FieldText(tool.PartProgramGAL, sizeof tool.PartProgramGAL));
    // Without a program for the worn tool no task is queued: its remaining life is set back to the
    // maximum and the change is marked pending.
    if (program.empty()) {
      tool.RealLife = tool.MaxLife;
      area.toolChangePending = 1;
      return kMacroQueued;
    }
  } else {
    if (kind == kMacroToolSelect) {
      // The outgoing tool is looked for among the toolCount rows in use, the incoming one in the
      // whole table, so a tool beyond toolCount can still be selected. Tool 0, or a code past the
      // table, gives row -1 and is stored below as tool 0.
      const int out = ToolRowOf(area.toolInSpindle, area.toolCount);
      const int in = ToolRowOf(code, kHeadToolRowCount);
      // Both rows are read again from the tool file before the program name is taken from them
      // further down, so the choice of program rests on the reread rows.
      if (out >= 0) RereadToolRow(area, out);
      if (in >= 0) RereadToolRow(area, in);
      const HeadSettings* row = ChannelSettingsRow(record);
      // A head with preparatoryTool set does not mark the change pending at this point. A channel
      // without a settings row is treated as if the setting were 0.
      if (row == nullptr || row->preparatoryTool == 0) {
        area.toolChangePending = 1;
        area.toolLifeStamp = now;
      }
      area.outgoingTool = out >= 0 ? area.toolInSpindle : int16_t{0};
      area.outgoingToolRow = static_cast<int16_t>(out);
      area.incomingTool = in >= 0 ? static_cast<int16_t>(code) : int16_t{0};
      area.incomingToolRow = static_cast<int16_t>(in);
    }
    program = ToolChangeProgram(area, record);
    if (program.empty()) {
      // Without a program the change is still marked pending, and only the tool-change kind tells
      // its caller so, through kMacroNoToolProgram; the other kinds report kMacroQueued.
      area.toolChangePending = 1;
      return kind == kMacroToolChange ? kMacroNoToolProgram : kMacroQueued;
    }
  }
  ExecutionContext* context = OpenWithHeadLocals(program, record, area, kind);
  if (context == nullptr) return kMacroNotOpened;
  // The outgoing block is filled in every case: with no outgoing tool, L7 is 0 and the following
  // locals carry the values of row 0. A program must therefore test L7 before trusting them. The
  // incoming block is left unwritten when there is no incoming tool.
  const bool outgoing = area.outgoingTool != 0 && area.outgoingToolRow >= 0;
  WriteToolLocals(context, area, 7, outgoing ? area.outgoingTool : 0,
                  outgoing ? area.outgoingToolRow : 0);
  if (area.incomingTool != 0 && area.incomingToolRow >= 0) {
    WriteToolLocals(context, area, 26, area.incomingTool, area.incomingToolRow);
  }
  // L51 is 1.0 when the channel has no program context of its own, and L52 is 1.0 when the select
  // came together with an M6.
  SetLocal(context, 51, channel->programContext == nullptr ? 1.0 : 0.0);
  SetLocal(context, 52, withM6 ? 1.0 : 0.0);
  QueueMacro(channel, context);
  return kMacroQueued;
}

// ---- motion programs ----

std::string MotionProgramOf(const IsoChannelRecord& record) {
  const HeadSettings* row = ChannelSettingsRow(record);
  return row != nullptr
             ? std::string(win32::FieldText(row->motionProgram, sizeof row->motionProgram))
             : std::string();
}

// The task of a motion program: under the borrowed handle, with the channel as the command it
// serves and the channel's current motion task.
CommandRecord* QueueMotionTask(CommandRecord* channel, ExecutionContext* context, int16_t handle) {
  // Unlike QueueMacro, this does not move the channel; the caller decides where it waits. Null
  // means no task was queued and the channel's link is unchanged.
  CommandRecord* task = QueueGpTask(context, handle);
  if (task == nullptr) return nullptr;
  task->servedCommand = channel;
  channel->linkedSubCommand = task;
  return task;
}

// The speed a motion program receives, mm/min: the rapid speed for a block at rapid, else
// the feed, in a streamed channel with the client's percentage and cap.
double MotionSpeed(const IsoChannelRecord& record, const HeadArea& area, int16_t head) {
  // A feedCommand of 0 marks a rapid block, which skips the client's percentage and cap
  // altogether.
  if (area.feedCommand == 0) return InchToMm(area.rapidFeed, head, 0);
  double feed = InchToMm(area.feed, head, 0);
  const CncMotionWords* words = GetCncMotionWords(head);
  if (record.streamFlag != 0 && words != nullptr) {
    // Zero in either word means it is not set. The percentage comes first so that the cap bounds
    // the final speed: a feed of 1000 at 50 percent is 500, which a cap of 400 lowers to 400 and a
    // cap of 600 leaves alone.
    if (words->speedPercentage != 0.0) feed *= words->speedPercentage * 0.01;
    if (words->speedCap != 0.0 && words->speedCap <= feed && words->capInhibit == 0) {
      feed = words->speedCap;
    }
  }
  return feed;
}

int16_t RunBlockMotionProgram(CommandRecord* channel, const MotionElement& e, int16_t handle,
                              int16_t lookAhead, int mode) {
  if (channel == nullptr || channel->cncChannel == nullptr) return kMacroNoSlot;
  // Taken before the channel record is read and held until return, so the head area, the pools and
  // the lists stay consistent from the first check to the move of the channel.
  win32::Guard executive(ExecutiveLock());
  IsoChannelRecord& record = *channel->cncChannel;
  const int16_t head = record.headNumber;
  HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return kMacroNoSlot;
  const int16_t kind = mode == 1 ? kMacroMotionBlock1 : kMacroMotionBlock2;
  area->macroKind = kind;
  const std::string program = MotionProgramOf(record);
  // With no motion program configured nothing is opened or queued, and the channel keeps its place
  // although the result is kMacroQueued.
  if (program.empty()) return kMacroQueued;
  // Only mode 2 treats a circular element as an arc; in mode 1 its axes are passed like those of a
  // straight move, without a centre.
  const bool arc = mode == 2 && (e.kind == static_cast<int16_t>(MotionKind::Clockwise) ||
                                 e.kind == static_cast<int16_t>(MotionKind::CounterClockwise));
  const ChannelHeadRecord* node = record.headList;
  if (node == nullptr) return kMacroNoSlot;
  const CncMotionWords* words = GetCncMotionWords(head);
  const bool coupled = words != nullptr && words->planeCoupling != 0;
  // Tested before the program opens, so that nothing is left open for an element without axes.
  const std::vector<HeadMotionAxis> axes = HeadMotionAxes(e, *node, *area, coupled, arc);
  if (axes.empty()) return kMacroNoSlot;
  ExecutionContext* context = OpenWithHeadLocals(program, record, *area, kind);
  if (context == nullptr) return kMacroNotOpened;

  SetLocal(context, 7, static_cast<double>(axes.size()));
  SetLocal(context, 8, MotionSpeed(record, *area, head));
  WriteHeadMotionAxisLocals(context, e, *node, head, axes, mode);
  if (mode == 2) {
    // L9 carries the STC setting while path mode is active and -1.0 otherwise. L10 carries the
    // element's kind for an arc and 1.0 for anything else.
    SetLocal(context, 9,
             words != nullptr && words->pathModeActive != 0 ? CncChannelSettings().STC : -1.0);
    SetLocal(context, 10, arc ? e.kind : 1.0);
    SetLocal(context, 11, record.currentBlock != nullptr ? record.currentBlock->cnc.lineNumber : 0);
    SetLocal(context, 14, area->activeOrigin);
  }

  if (QueueMotionTask(channel, context, handle) == nullptr) return kMacroNotOpened;
  // Without look-ahead the channel waits for this task and remembers the list to go back to. With
  // look-ahead it goes to the look-ahead list, unless it is already there, and returnList is left
  // as it was.
  if (lookAhead == 0) {
    channel->returnList = channel->owner;
    if (channel->owner != nullptr && CncChildWaitList != nullptr) {
      CommandPool.MoveCommand(channel->owner, CncChildWaitList, channel);
    }
  } else {
    area->lookAheadWait = 0;
    if (channel->owner != nullptr && LookAheadList != nullptr && channel->owner != LookAheadList) {
      CommandPool.MoveCommand(channel->owner, LookAheadList, channel);
    }
  }
  return kMacroQueued;
}

// Moves one axis, the first entry of the request, by the motion program. The channel is linked to
// the task but not moved to another list, which is left to the caller. An empty program name gives
// kMacroQueued with no task.
int16_t RunAxisMotionProgram(CommandRecord* channel, const AxisMotionRequest& motion, double target,
                             double speed, int16_t handle, int mode) {
  // A lathe channel's canned cycle moves its axis by the lathe's motion program the same way.
  const bool lathe = channel != nullptr && channel->cncChannel == nullptr;
  IsoChannelRecord* channelRecord = channel == nullptr ? nullptr
                                    : lathe            ? channel->latheChannel
                                                       : channel->cncChannel;
  if (channelRecord == nullptr) return kMacroQueued;
  win32::Guard executive(ExecutiveLock());
  IsoChannelRecord& record = *channelRecord;
  HeadArea* area = GetHeadArea(record.headNumber);
  if (area == nullptr) return kMacroQueued;
  const int16_t kind = mode == 1 ? kMacroMotionAxis1 : kMacroMotionAxis2;
  area->macroKind = kind;
  const std::string program =
      lathe
          ? std::string(win32::FieldText(record.motionProgramName, sizeof record.motionProgramName))
          : MotionProgramOf(record);
  if (program.empty()) return kMacroQueued;
  ExecutionContext* context = OpenWithHeadLocals(program, record, *area, kind);
  if (context == nullptr) return kMacroNotOpened;

  // One byte longer than the field, so a name that fills the field completely still ends with a
  // zero.
  char name[sizeof motion.entries[0].name + 1] = {};
  win32::CopyText(name, sizeof name,
                  win32::FieldText(motion.entries[0].name, sizeof motion.entries[0].name));
  const AxisNameMatch match = FindAxisName(name);
  const double number =
      match.kind == AxisNameKind::None
          ? 0.0
          : ElementNumber({1, static_cast<int16_t>(match.kind), static_cast<int16_t>(match.index)});
  // The position is read only for an axis that resolved to a number; otherwise the program
  // receives 0.0 for both.
  const double position = number != 0.0 ? ReadAxisParameter(name, AxisParameter::Position) : 0.0;
  SetLocal(context, 7, 1.0);
  SetLocal(context, 8, speed);
  if (mode == 1) {
    SetLocal(context, 9, number);
    SetLocal(context, 10, target);
    SetLocal(context, 11, position);
  } else {
    int32_t fields[2] = {};
    // The first eight bytes of the request are taken as two 32-bit integers and handed on in L12
    // and L13, so fields inserted at the front of AxisMotionRequest would change what programs
    // receive.
    std::memcpy(fields, &motion, sizeof fields);
    SetLocal(context, 9, -1.0);
    SetLocal(context, 10, 1.0);
    const IsoBlockBuffer* block = record.currentBlock;
    SetLocal(context, 11,
             block == nullptr ? 0
             : lathe          ? block->lathe.lineNumber
                              : block->cnc.lineNumber);
    SetLocal(context, 12, fields[0]);
    SetLocal(context, 13, fields[1]);
    // L16 to L18 match the first axis of a mode 2 block (number, end, start), as L9 to L11 do in
    // mode 1, so one program can serve block and single-axis moves.
    SetLocal(context, 16, number);
    SetLocal(context, 17, target);
    SetLocal(context, 18, position);
  }
  return QueueMotionTask(channel, context, handle) != nullptr ? kMacroQueued : kMacroNotOpened;
}

}  // namespace

ExecutionContext* OpenHeadProgram(const std::string& folder, std::string_view name) {
  return OpenMacro(folder, name);
}

void QueueHeadTask(CommandRecord* channel, ExecutionContext* context) {
  QueueMacro(channel, context);
}

double HeadSlotAxisNumber(const HeadSlot& slot) { return ElementNumber(slot); }

// Lists the axes a program has to move: tool axis first, then the two plane axes, then the others
// in ascending order. Numbers count from 1, and an axis must be present on the node to be listed.
// An empty list means there is nothing to move, and the block motion call then refuses the
// element.
std::vector<HeadMotionAxis> HeadMotionAxes(const MotionElement& e, const ChannelHeadRecord& node,
                                           const HeadArea& area, bool coupled, bool arc) {
  std::vector<HeadMotionAxis> axes;
  const auto has = [&](int n) { return n >= 1 && n <= 9 && node.slots[n - 1].present != 0; };
  const auto moves = [&](int n) { return has(n) && e.axisProgrammed[n - 1] != 0; };
  const int first = area.axisIndexMap[0];
  const int second = area.axisIndexMap[1];
  const int tool = area.axisIndexMap[2];
  // An arc needs both plane axes on the node. They need not be programmed, since both are listed
  // for an arc in any case.
  if (arc && (!has(first) || !has(second))) return axes;
  if (moves(tool)) axes.push_back({tool, -1});
  // With coupling on, moving one plane axis brings in the other as well. With the map 1, 2, 3 and
  // only X and Z programmed, the list is 3, 1, 2 when coupled and 3, 1 when not.
  const bool both = coupled && (moves(first) || moves(second));
  const int plane[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    if (arc) {
      // The second member picks the axis's centre coordinate, 0 for the abscissa and 1 for the
      // ordinate; the other entries carry -1 for no centre.
      axes.push_back({plane[i], i});
    } else if (moves(plane[i]) || (both && has(plane[i]))) {
      axes.push_back({plane[i], -1});
    }
  }
  for (int n = 4; n <= 9; ++n) {
    // A plane such as one using axis 4 has that axis listed already, so the three mapped axes are
    // left out here to avoid a duplicate.
    if (n != first && n != second && n != tool && moves(n)) axes.push_back({n, -1});
  }
  return axes;
}

void WriteHeadMotionAxisLocals(ExecutionContext* context, const MotionElement& e,
                               const ChannelHeadRecord& node, int16_t head,
                               const std::vector<HeadMotionAxis>& axes, int mode) {
  // Mode 1 uses three locals per axis from L9, so the second axis starts at L12. Mode 2 uses five
  // from L16, so the second starts at L21 and a ninth would end at L60, within the 64 locals. In
  // mode 2 the fourth is written only for an arc's plane axes, and the fifth is not written here.
  int local = mode == 1 ? 9 : 16;
  for (const HeadMotionAxis& axis : axes) {
    const auto n = static_cast<int16_t>(axis.number);
    SetLocal(context, local, ElementNumber(node.slots[n - 1]));
    SetLocal(context, local + 1, InchToMm(e.end[n - 1], head, n));
    SetLocal(context, local + 2, InchToMm(e.start[n - 1], head, n));
    if (mode == 2 && axis.centre >= 0) {
      SetLocal(context, local + 3, InchToMm(e.centre[axis.centre], head, n));
    }
    local += mode == 1 ? 3 : 5;
  }
}

double HeadPlaneAxisNumber(const ChannelHeadRecord* node, const HeadArea& area, int logical) {
  return PlaneAxisNumber(node, area, logical);
}
double HeadSpindleNumber(const ChannelHeadRecord* node) { return SpindleNumber(node); }
double HeadSpindleAxisNumber(const ChannelHeadRecord* node) { return SpindleAxisNumber(node); }

void WriteHeadNodeLocals(ExecutionContext* context, const IsoChannelRecord& channel,
                         const HeadArea& area) {
  WriteHeadLocals(context, channel, area);
}

void WriteHeadToolLocals(ExecutionContext* context, const HeadArea& area, int first, int tool,
                         int row) {
  // The range test stands in front of unchecked indexing in WriteToolLocals; a row outside the
  // table leaves the locals as they were.
  if (row >= 0 && row < kHeadToolRowCount) WriteToolLocals(context, area, first, tool, row);
}

int16_t RunMotionProgramMode1Cnc(CommandRecord* channel, const MotionElement& element,
                                 int16_t handle, int16_t lookAhead) {
  return RunBlockMotionProgram(channel, element, handle, lookAhead, 1);
}

int16_t RunMotionProgramMode2Cnc(CommandRecord* channel, const MotionElement& element,
                                 int16_t handle, int16_t lookAhead) {
  return RunBlockMotionProgram(channel, element, handle, lookAhead, 2);
}

int16_t RunMotionProgramCmdMode1Cnc(CommandRecord* channel, const AxisMotionRequest& motion,
                                    double target, double speed, int16_t handle) {
  return RunAxisMotionProgram(channel, motion, target, speed, handle, 1);
}

int16_t RunMotionProgramCmdMode2Cnc(CommandRecord* channel, const AxisMotionRequest& motion,
                                    double target, double speed, int16_t handle) {
  return RunAxisMotionProgram(channel, motion, target, speed, handle, 2);
}

// Serves a code by its macro and tells the caller through the result whether one applied:
// kMacroNoSlot when none does, kMacroNotOpened when the program could not be opened or given its
// locals. Tool kinds branch off to RunToolMacro before any slot is searched.
int16_t RunGmMacroCnc(CommandRecord* channel, int16_t kind, int32_t code) {
  if (channel == nullptr || channel->cncChannel == nullptr) return kMacroNoSlot;
  // A negated tool-select kind means that the select comes with an M6. The sign is removed at
  // once, so the stored macroKind and L6 see the plain kind.
  const bool withM6 = kind == -kMacroToolSelect;
  if (withM6) kind = kMacroToolSelect;
  win32::Guard executive(ExecutiveLock());
  IsoChannelRecord& record = *channel->cncChannel;
  HeadArea* area = GetHeadArea(record.headNumber);
  if (area == nullptr) return kMacroNoSlot;
  if (kind >= kMacroToolChange && kind <= kMacroWornOutTool) {
    area->macroKind = kind;
    return RunToolMacro(channel, record, *area, kind, code, withM6);
  }
  if (kind != kMacroM && kind != kMacroG && kind != kMacroH) return kMacroNoSlot;
  area->macroKind = kind;
  // H codes share the slots of the M codes, while L6 still receives the H kind, so a program can
  // tell the two apart.
  const int at = FindSlot(*area, kind == kMacroG ? kMacroG : kMacroM, code);
  if (at < 0) return kMacroNoSlot;
  // Kept for StoreMacroSlotOutputs, which finds the outputs to copy through this index.
  area->macroSlot = static_cast<int16_t>(at);
  const MacroSlot& slot = area->macroSlots[at];
  ExecutionContext* context = OpenMacro(
      Paths().PathPartProgramGP, win32::FieldText(slot.PartProgramGAL, sizeof slot.PartProgramGAL));
  if (context == nullptr) return kMacroNotOpened;
  if (!EnsureLocals(context, kGmMacroLocals)) {
    Language().FreeExecutionContext(context);
    return kMacroNotOpened;
  }
  WriteHeadLocals(context, record, *area);
  SetLocal(context, 5, area->speed);
  SetLocal(context, 6, kind);
  SetLocal(context, 7, code);
  SetLocal(context, 8, channel->programContext == nullptr ? 1.0 : 0.0);
  if (record.currentBlock != nullptr) {
    // The words are copied here without clearing their flags, and one that was not programmed
    // leaves its local untouched. ApplyInputs must run afterwards: it clears the flags it reads,
    // and its inputs may deliberately overwrite these standard locals.
    const IsoAddressWords& w = record.currentBlock->cnc.words;
    if (w.kFlag != 0) SetLocal(context, 11, w.kValue);
    if (w.qFlag != 0) SetLocal(context, 12, w.qValue);
    if (w.jFlag != 0) SetLocal(context, 13, w.jValue);
    if (w.iFlag != 0) SetLocal(context, 14, w.iValue);
    if (w.hFlag != 0) SetLocal(context, 15, w.hValue);
  }
  SetLocal(context, 16, area->activeOrigin);
  SetLocal(context, 17, area->toolInSpindle);
  SetLocal(context, 18, area->activeCorrector);
  ApplyInputs(context, slot, record, *area);
  QueueMacro(channel, context);
  return kMacroQueued;
}

// Evaluates the slot's output expressions against the finished macro's context, which must
// therefore still exist, and stores them in the head's parameters. The slot is the one last
// recorded in macroSlot; an index outside the table stores nothing.
void StoreMacroSlotOutputs(HeadArea& area, const ExecutionContext* finished) {
  if (finished == nullptr) return;
  if (area.macroSlot < 0 || area.macroSlot >= kHeadMacroSlotCount) return;
  const MacroSlot& slot = area.macroSlots[area.macroSlot];
  const int count = std::clamp<int>(slot.outputCount, 0, kMacroSlotEntries);
  const int parameters = std::clamp(area.ParameterCount, 0, kHeadParameterMax);
  for (int k = 0; k < count; ++k) {
    const int parameter = slot.outputParameter[k];
    // Parameter numbers count from 1, and one outside the head's parameter count skips just that
    // output. An expression that does not evaluate leaves the old parameter value in place.
    if (parameter < 1 || parameter > parameters) continue;
    char text[sizeof slot.outputExpression[k] + 1] = {};
    win32::CopyText(text, sizeof text,
                    win32::FieldText(slot.outputExpression[k], sizeof slot.outputExpression[k]));
    double value = 0.0;
    if (EvaluateExpression(finished, text, value) == ExpressionResult::Ok) {
      area.Parameters[parameter - 1] = value;
    }
  }
}

// An empty name counts as done, even without a channel. Kind H makes the channel wait for the
// program; other kinds start it as an independent task and the channel carries on.
int16_t RunNamedProgramCnc(CommandRecord* channel, int16_t kind, std::string_view name) {
  if (name.empty()) return kMacroQueued;
  if (channel == nullptr || channel->cncChannel == nullptr) return kMacroNotOpened;
  win32::Guard executive(ExecutiveLock());
  IsoChannelRecord& record = *channel->cncChannel;
  HeadArea* area = GetHeadArea(record.headNumber);
  if (area == nullptr) return kMacroNotOpened;
  // A name with a folder opens from that folder.
  const size_t slash = name.rfind('\\');
  // The folder in a name replaces the standard one and is not joined to it: SUB\PROBE opens PROBE
  // from SUB\. The backslash stays with the folder because the opener adds none.
  const std::string folder = slash == std::string_view::npos
                                 ? Paths().PathPartProgramGP
                                 : std::string(name.substr(0, slash + 1));
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  ExecutionContext* context = OpenMacro(folder, file);
  if (context == nullptr) return kMacroNotOpened;
  if (!EnsureLocals(context, kMacroLocals)) {
    Language().FreeExecutionContext(context);
    return kMacroNotOpened;
  }
  WriteHeadLocals(context, record, *area);
  SetLocal(context, 6, kind);
  if (kind == kMacroH) {
    area->macroKind = kind;
    QueueMacro(channel, context);
    return kMacroQueued;
  }
  CommandRecord* task = QueueGpTask(context);
  // The task is not linked to the channel but carries the head's bit, so head 5 gives the value
  // 32. The mask keeps the shift within 32 bits.
  if (task != nullptr) task->doneBits = static_cast<int32_t>(1u << (record.headNumber & 31));
  return kMacroQueued;
}
