/*
 * Starts the automation programs attached to a head's M and G codes, tool changes, motions and
 * measurements, for drilling and lathe channels. The shared functions take a HeadMacroTwin, which
 * holds what differs between the two kinds. A start chooses a program name, opens it with enough
 * locals, writes them and queues a task linked to the command it serves; a waiting channel moves
 * to its macro-wait list. The HeadArea carries state between calls: the last slot used, the
 * outgoing and incoming tools, and the pending change that ExecuteToolChangeForatrice picks up.
 */
#include "server/iso/drill/drill_macros.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/expression_evaluator.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/devicelink/axis_value_read.h"
#include "server/executive/channel_records.h"
#include "server/executive/language_runtime.h"
#include "server/executive/process_step_thread.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/drill/drill_m_executor.h"
#include "server/iso/drill/drill_motion_executor.h"
#include "server/iso/heads/head_tables.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kHeadMacroLocalsDrill = 15;  // L1-L15
constexpr int16_t kHeadMacroLocalsLathe = 16;  // and the tool-nose flag
constexpr int16_t kMeasureLocals = 15;
// Goes into L7 for the unit events in place of their own negative code.
constexpr int16_t kUnitEventCode = 10000;
// The L7 value of the measuring program, where code macros have their code.
constexpr double kMeasureCodeLocal = 20000.0;
// Positions handed to WriteHeadToolLocals for the two tools; they lie 19 apart, which is the room
// the outgoing tool's values have.
constexpr int kOutgoingToolLocals = 7;
constexpr int kIncomingToolLocals = 26;

// ---- the twins ----

MacroBlockWords DrillWords(IsoBlockBuffer& buffer) {
  IsoBlockForatrice& b = buffer.drill;
  return {&b.words, b.axisFlag, b.axisValue, &b.freeValueFlag, &b.freeValue};
}
MacroBlockWords LatheWords(IsoBlockBuffer& buffer) {
  IsoBlockTornio& b = buffer.lathe;
  return {&b.words, b.axisFlag, b.axisValue, &b.freeValueFlag, &b.freeValue};
}
// An unknown head gives an empty string, not null, because the caller builds a std::string from
// the result.
const char* DrillToolProgram(const IsoChannelRecord& channel) {
  const DrillHeadSettings* row = FindDrillHead(channel.configuredHead);
  return row != nullptr ? row->toolProgram : "";
}
const char* LatheToolProgram(const IsoChannelRecord& channel) {
  const HeadSettings* row = FindLatheHead(channel.configuredHead);
  return row != nullptr ? row->toolProgram : "";
}
int32_t DrillLine(const IsoBlockBuffer& block) { return block.drill.lineNumber; }
int32_t LatheLine(const IsoBlockBuffer& block) { return block.lathe.lineNumber; }

// Positional initialisers. The wait list is given by the address of its pointer, so its value is
// read when a task is queued, not when this constant is built. Of the three flags, the tool-nose
// local is off, and unit events and the drilling way of restarting tool life are on; the lathe has
// them the other way round.
const HeadMacroTwin kDrillTwin{&CommandRecord::drillChannel,
                               &DrillMacroWaitList,
                               DrillWords,
                               false,
                               true,
                               true,
                               DrillToolProgram,
                               DrillLine,
                               DrillChannelSettings};
const HeadMacroTwin kLatheTwin{&CommandRecord::latheChannel,
                               &LatheMacroWaitList,
                               LatheWords,
                               true,
                               false,
                               false,
                               LatheToolProgram,
                               LatheLine,
                               LatheChannelSettings};

// ---- locals ----

bool GrowTo(ExecutionContext* context, int16_t count) {
  // The runtime is asked for more locals when the context has too few; a context that is already
  // larger is left as it is.
  return context->localCount >= count || Language().GrowLocals(context, count);
}

// Numbers count from 1, so L5 is locals[4]. A number beyond the context's size is dropped
// silently, so callers can write optional locals without checking, but the context must have been
// grown first.
void SetLocal(ExecutionContext* context, int number, double value) {
  if (number >= 1 && number <= context->localCount) context->locals[number - 1] = value;
}

// A program of the automation folder grown to locals; null (nothing left open) when it does
// not open or cannot grow.
ExecutionContext* OpenGrown(const std::string& folder, std::string_view name, int16_t locals) {
  ExecutionContext* context = OpenAutomationProgram(folder, name);
  if (context == nullptr) return nullptr;
  // A context that cannot grow is freed here, so callers have nothing to release when they get
  // null.
  if (!GrowTo(context, locals)) {
    Language().FreeExecutionContext(context);
    return nullptr;
  }
  return context;
}

// L1-L5: the node's numbers and the spindle speed.
void WriteCommonLocals(ExecutionContext* context, const IsoChannelRecord& channel,
                       const HeadArea& area) {
  WriteHeadNodeLocals(context, channel, area);
  SetLocal(context, 5, area.speed);
}

// The flag belongs to the caller, so separate conditions are logged once each for the life of the
// process and do not flood the log on every motion.
void LogOnce(bool& logged, const std::string& text) {
  if (logged) return;
  logged = true;
  LogEvent(text, -5);
}

// ---- queueing ----

// The task serves the channel, which records it and waits on the kind's macro-wait list
// until the head resumption moves it back. A channel that records its task lets a kill
// detach the task, so that its late end finds nothing of the channel.
bool QueueWaited(const HeadMacroTwin& twin, CommandRecord* channel, ExecutionContext* context,
                 int16_t handle = 0) {
  // Nothing of the channel has changed yet if no task can be had, so the caller can simply report
  // the failure.
  CommandRecord* task = QueueGpTask(context, handle);
  if (task == nullptr) return false;
  task->servedCommand = channel;
  channel->linkedSubCommand = task;
  // The present list has to be noted before the move below, as it is the place the channel returns
  // to.
  channel->returnList = channel->owner;
  // A channel without an owner list, or a kind without a wait list, is linked to its task but
  // stays where it is.
  if (channel->owner != nullptr && *twin.macroWaitList != nullptr) {
    CommandPool.MoveCommand(channel->owner, *twin.macroWaitList, channel);
  }
  return true;
}

// ---- slot inputs ----

struct InputText {
  // The identifier is in upper case and without blanks. It counts only while expression is false;
  // a scan that breaks off may leave a partial name in it.
  std::string identifier;
  bool expression = false;
};

// Letters collected, blanks and tabs skipped, up to the end, ';', '/', or a character that
// '/' follows; any other character makes the text an expression (an empty one too).
InputText ScanInput(const char* text) {
  // "work plane axis x ; note" gives WORKPLANEAXISX. "F+10" is an expression, because '+' is
  // neither a letter nor followed by '/'.
  InputText scan;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == ';' || *c == '/') break;
    if (*c == ' ' || *c == '\t') continue;
    if (std::isalpha(static_cast<unsigned char>(*c)) != 0) {
      scan.identifier.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
      continue;
    }
    // Looking one character ahead stays inside the text: the current character is not the
    // terminator, so at worst this reads the terminator.
    if (c[1] == '/') break;
    scan.expression = true;
    return scan;
  }
  // A text of blanks or a bare comment has no name to look up, so it is left to the evaluator.
  if (scan.identifier.empty()) scan.expression = true;
  return scan;
}

// The value of a named parameter; false when the name is none of the table's. Words the
// table consumes have their flag cleared.
bool NamedValue(const std::string& name, const ChannelHeadRecord& node, const HeadArea& area,
                MacroBlockWords* block, double& value) {
  // A letter's place in this string is also its index in the axis arrays: X is 0, Z is 2 and W is
  // 8.
  static constexpr const char* kAxes = "XYZABCUVW";
  value = 0.0;
  // The comma operator stores the value and then returns true; the other one-line returns here
  // work the same way.
  if (name == "WORKPLANEAXISX") return value = HeadPlaneAxisNumber(&node, area, 0), true;
  if (name == "WORKPLANEAXISY") return value = HeadPlaneAxisNumber(&node, area, 1), true;
  if (name == "WORKPLANEAXISZ") return value = HeadPlaneAxisNumber(&node, area, 2), true;
  // The node slots cover the first six letters, so AXISX to AXISC are names, while AXISU is not
  // and goes to the evaluator.
  for (int i = 0; i < 6; ++i) {
    if (name == std::string("AXIS") + kAxes[i]) {
      return value = HeadSlotAxisNumber(node.slots[i]), true;
    }
  }
  if (name == "AXISSPINDLE") return value = HeadSpindleAxisNumber(&node), true;
  if (name == "SPINDLE") return value = HeadSpindleNumber(&node), true;
  if (name == "UNIT") return true;  // nothing sets a node's unit word
  if (name == "SPEED") return value = area.speed, true;
  if (name == "FEED") return value = area.feed, true;
  // Two letters ending in T give the newest prepared position: ZT reads entry 2.
  if (name.size() == 2 && name[1] == 'T') {
    if (const char* at = std::strchr(kAxes, name[0])) {
      return value = area.newestPreparedPosition[at - kAxes], true;
    }
  }
  // A word that is absent from the block still counts as a known name and yields 0. Consuming a
  // word means that a second input with the same name finds its flag cleared: with K25 in the
  // block, two inputs K receive 25 and then 0.
  const auto read = [&](int16_t& flag, double word, bool consume) {
    if (flag != 0) value = word;
    if (consume) flag = 0;
    return true;
  };
  if (name == "VALUE") {
    // Without a block the name is still recognised, with value 0, so it does not fall through to
    // the evaluator.
    return block == nullptr || read(*block->freeValueFlag, *block->freeValue, true);
  }
  if (name.size() != 1) return false;
  IsoAddressWords* w = block != nullptr ? block->words : nullptr;
  const char letter = name[0];
  switch (letter) {
    case 'J':
      return w == nullptr || read(w->jFlag, w->jValue, true);
    case 'Q':
      return w == nullptr || read(w->qFlag, w->qValue, true);
    case 'F':
      // F is read but left in the block, unlike the other address words here.
      return w == nullptr || read(w->fFlag, w->fValue, false);
    case 'K':
      return w == nullptr || read(w->kFlag, w->kValue, true);
    case 'I':
      return w == nullptr || read(w->iFlag, w->iValue, true);
    case 'H':
      return w == nullptr || read(w->hFlag, w->hValue, true);
    default:
      break;
  }
  const char* at = std::strchr(kAxes, letter);
  // A single letter outside both groups, such as M, is no name and is tried as an expression.
  if (at == nullptr) return false;
  if (block == nullptr) return true;
  const auto axis = static_cast<size_t>(at - kAxes);
  int16_t& flag = block->axisFlag[axis];
  double& word = block->axisValue[axis];
  switch (letter) {
    case 'X':
      return read(flag, word, false);
    case 'Y':
      // As the head has always done: Y takes the X word out of the block, not its own.
      read(flag, word, false);
      block->axisFlag[0] = 0;
      return true;
    case 'C':
      // The value has to be taken before the word is zeroed. The flag stays set, so the block
      // keeps a C word of 0.
      read(flag, word, false);
      word = 0.0;
      return true;
    default:
      return read(flag, word, true);
  }
}

// The inputs of the slot into their locals, in order; one that does not evaluate, or whose
// local lies outside 1..64, sets nothing.
void ApplyInputs(ExecutionContext* context, const MacroSlot& slot, IsoChannelRecord& channel,
                 HeadArea& area, const HeadMacroTwin& twin) {
  // The count is clamped to the size of the slot's arrays, so a wrong number in the slot cannot
  // lead past them.
  const int count = std::clamp<int>(slot.inputCount, 0, kMacroSlotEntries);
  MacroBlockWords words{};
  MacroBlockWords* block = nullptr;
  // Without a current block the pointer stays null, and NamedValue then answers block words with
  // 0.
  if (channel.currentBlock != nullptr) {
    words = twin.blockWords(*channel.currentBlock);
    block = &words;
  }
  for (int k = 0; k < count; ++k) {
    // One character more than the field, since a field filled to its end has no terminator of its
    // own.
    char text[sizeof slot.inputName[k] + 1] = {};
    win32::CopyText(text, sizeof text,
                    win32::FieldText(slot.inputName[k], sizeof slot.inputName[k]));
    const InputText scan = ScanInput(text);
    double value = 0.0;
    // Names need a head node. Without one, each input goes to the evaluator, even if its text is a
    // known name.
    const bool named = !scan.expression && channel.headList != nullptr &&
                       NamedValue(scan.identifier, *channel.headList, area, block, value);
    if (!named) {
      // The evaluator lowers its text in place: it gets a copy.
      char copy[sizeof text];
      std::memcpy(copy, text, sizeof copy);
      // The upper limit keeps the cast to 16 bits from overflowing.
      const auto parameters = static_cast<int16_t>(std::clamp(area.ParameterCount, 0, 8000));
      if (EvaluateChannelExpression(parameters, area.Parameters, copy, value) !=
          ExpressionResult::Ok) {
        continue;
      }
    }
    // The range is checked before growing, so a bad number does not enlarge the context. A valid
    // one grows it on demand: input local 40 takes a context of 15 locals to 40.
    const int local = slot.inputLocal[k];
    if (local < 1 || local > kMacroLocals || !GrowTo(context, static_cast<int16_t>(local))) {
      continue;
    }
    context->locals[local - 1] = value;
  }
}

// ---- choosing the program ----

std::string FieldOf(const char* field, size_t size) {
  return std::string(win32::FieldText(field, size));
}

// The entry serving the code: its own entry, then the M catch-all (same kind, threshold not
// above the code), then the G catch-all (kind not above the call's); an entry without a
// program is no hit. -1 none.
int FindSlot(const HeadArea& area, int16_t kind, int32_t code) {
  // Two places are kept back because the catch-all entries follow the head's own: with a count of
  // 10, entries 0-9 are the codes, 10 is the M catch-all and 11 the G one.
  const int count = std::clamp<int>(area.macroSlotCount, 0, kHeadMacroSlotCount - 2);
  const auto named = [&](int at) { return area.macroSlots[at].PartProgramGAL[0] != '\0'; };
  for (int at = 0; at < count; ++at) {
    const MacroSlot& slot = area.macroSlots[at];
    if (slot.kind != kind || slot.code != code) continue;
    if (named(at)) return at;
    // The first entry that matches decides. If it has no program, the search goes on with the
    // catch-alls, not with a later duplicate.
    break;
  }
  const MacroSlot& m = area.macroSlots[count];
  if (m.kind == kind && m.code <= code && named(count)) return count;
  const MacroSlot& g = area.macroSlots[count + 1];
  if (g.kind <= kind && g.code <= code && named(count + 1)) return count + 1;
  return -1;
}

// kMacroQueued is also the answer when there is simply nothing to run, such as an event without a
// program. kMacroNoSlot tells the caller that no entry serves the code, and kMacroNotOpened that a
// chosen program could not be started.
int16_t RunCodeMacro(const HeadMacroTwin& twin, CommandRecord* channel, IsoChannelRecord& record,
                     HeadArea& area, int16_t kind, int32_t code) {
  std::string program;
  int slotIndex = 0;
  if (kind == kMacroUnitEvent) {
    // The three event codes select program 0, 1 or 2 of the channel part: -2000 gives program 1.
    // Another code gives -1 and runs nothing.
    const int event = code == -1000 ? 0 : code == -2000 ? 1 : code == -3000 ? 2 : -1;
    if (!twin.unitEvents || event < 0) return kMacroQueued;
    const DrillChannelPart* part = record.drillPart;
    if (part == nullptr) return kMacroQueued;
    program = FieldOf(part->eventProgram[event], sizeof part->eventProgram[event]);
    if (program.empty()) return kMacroQueued;
    // From here on an event looks like an M macro: the program sees the M kind in L6 and 10000 in
    // L7.
    kind = kMacroM;
    area.macroKind = kMacroM;
    code = kUnitEventCode;
    // The events take the inputs of the slot the last M or G macro used.
    slotIndex = area.macroSlot >= 0 && area.macroSlot < kHeadMacroSlotCount ? area.macroSlot : 0;
  } else {
    const int at = FindSlot(area, kind, code);
    if (at < 0) return kMacroNoSlot;
    // Remembered because a later unit event, which has no slot of its own, takes its inputs from
    // this one.
    area.macroSlot = static_cast<int16_t>(at);
    slotIndex = at;
    program =
        FieldOf(area.macroSlots[at].PartProgramGAL, sizeof area.macroSlots[at].PartProgramGAL);
  }
  const int16_t locals = twin.toolNoseLocal ? kHeadMacroLocalsLathe : kHeadMacroLocalsDrill;
  ExecutionContext* context = OpenGrown(Paths().PathPartProgramGP, program, locals);
  if (context == nullptr) return kMacroNotOpened;
  WriteCommonLocals(context, record, area);
  SetLocal(context, 6, kind);
  SetLocal(context, 7, code);
  if (record.currentBlock != nullptr) {
    const IsoAddressWords& w = *twin.blockWords(*record.currentBlock).words;
    if (w.kFlag != 0) SetLocal(context, 11, w.kValue);
    if (w.qFlag != 0) SetLocal(context, 12, w.qValue);
    if (w.jFlag != 0) SetLocal(context, 13, w.jValue);
    if (w.iFlag != 0) SetLocal(context, 14, w.iValue);
    if (w.hFlag != 0) SetLocal(context, 15, w.hValue);
  }
  if (twin.toolNoseLocal) SetLocal(context, 16, area.toolNoseState);
  // Comes after the fixed locals, so an input directed at one of them, say L11, replaces the value
  // written above.
  ApplyInputs(context, area.macroSlots[slotIndex], record, area, twin);
  if (!QueueWaited(twin, channel, context)) return kMacroNotOpened;
  return kMacroQueued;
}

// ---- tool changes ----

int RowOfTool(int tool, int rows) {
  // Tool 1 is row 0. The number of rows given by the caller is capped at the table's size, and a
  // tool outside the range gives -1.
  return tool >= 1 && tool <= std::min(rows, kHeadToolRowCount) ? tool - 1 : -1;
}

// A tool change without a program starts the tool's life again: MaxLife for a tool whose
// life is set up (Spec), else 0 with the holes since the change.
void RestartLife(HeadArea& area, int row) {
  ToolRow& tool = area.tools[std::clamp(row, 0, kHeadToolRowCount - 1)];
  // A tool with Spec set starts again from MaxLife. With Spec 0 the life starts from 0, in step
  // with the hole count that is zeroed below.
  if (tool.Spec != 0.0) {
    tool.RealLife = tool.MaxLife;
    return;
  }
  tool.RealLife = 0.0;
  area.drillHolesSinceChange = 0;
}

std::string ToolProgramOf(const HeadMacroTwin& twin, const HeadArea& area,
                          const IsoChannelRecord& record, int row) {
  // A program set for the head replaces the programs of the individual tools.
  const std::string channelProgram = twin.toolChangeProgram(record);
  if (!channelProgram.empty()) return channelProgram;
  const ToolRow& tool = area.tools[row];
  return FieldOf(tool.PartProgramGAL, sizeof tool.PartProgramGAL);
}

// The outgoing tool's program, then the incoming tool's (which wins).
std::string ChangeProgram(const HeadMacroTwin& twin, const HeadArea& area,
                          const IsoChannelRecord& record) {
  std::string program;
  if (area.outgoingTool != 0 && area.outgoingToolRow >= 0) {
    program = ToolProgramOf(twin, area, record, area.outgoingToolRow);
  }
  // The incoming tool overrides even with an empty name: if the outgoing tool has a program and
  // the incoming one has none, the result is empty.
  if (area.incomingTool != 0 && area.incomingToolRow >= 0) {
    program = ToolProgramOf(twin, area, record, area.incomingToolRow);
  }
  return program;
}

// True when the head's settings leave the change to M6, so that a tool selection must not mark it
// as pending. A head without settings gives false.
bool ChangeOnM6(const HeadMacroTwin& twin, const IsoChannelRecord& record) {
  if (twin.unitEvents) {
    const DrillHeadSettings* row = FindDrillHead(record.configuredHead);
    return row != nullptr && row->preparatoryTool != 0;
  }
  const HeadSettings* row = FindLatheHead(record.configuredHead);
  return row != nullptr && row->preparatoryTool != 0;
}

int16_t RunToolMacro(const HeadMacroTwin& twin, CommandRecord* channel, IsoChannelRecord& record,
                     HeadArea& area, int16_t kind, int32_t code) {
  // Read once, so that the stamps set below belong to the moment of the call.
  const uint32_t now = win32::CurrentClock().TickCount();
  std::string program;
  // A worn tool is exchanged for another of the same number, so the incoming tool is the one in
  // the spindle, and its own program is used.
  if (kind == kMacroWornOutTool) {
    const int row = RowOfTool(area.toolInSpindle, area.toolCount);
    if (row < 0) return kMacroQueued;
    area.toolLifeStamp = now;
    area.incomingTool = area.toolInSpindle;
    area.incomingToolRow = static_cast<int16_t>(row);
    program = ToolProgramOf(twin, area, record, row);
    if (program.empty()) {
      ToolRow& tool = area.tools[row];
      if (twin.drillToolLife) {
        RestartLife(area, row);
      } else {
        tool.RealLife = tool.MaxLife;
      }
      // With no program to wait for, the change is left as pending; on a drilling head the next
      // ExecuteToolChangeForatrice clears the flag.
      area.toolChangePending = 1;
      return kMacroQueued;
    }
  } else {
    if (kind == kMacroToolSelect) {
      // The outgoing tool is checked against the head's tool count, the incoming one against the
      // size of the table.
      const int out = RowOfTool(area.toolInSpindle, area.toolCount);
      const int in = RowOfTool(code, kHeadToolRowCount);
      // Both rows are read again from the tool file before use, since the program names and life
      // values below come from them.
      const std::string_view path = win32::FieldText(area.toolFile, sizeof area.toolFile);
      if (out >= 0) ReadToolRow(out, area.headNumber, path);
      if (in >= 0) ReadToolRow(in, area.headNumber, path);
      if (!ChangeOnM6(twin, record)) {
        area.toolChangePending = 1;
        area.toolLifeStamp = now;
      }
      // A tool without a row is noted as 0, which the later tests take as no tool on that side.
      area.outgoingTool = out >= 0 ? area.toolInSpindle : int16_t{0};
      area.outgoingToolRow = static_cast<int16_t>(out);
      area.incomingTool = in >= 0 ? static_cast<int16_t>(code) : int16_t{0};
      area.incomingToolRow = static_cast<int16_t>(in);
    }
    // For M6 no tools are set here: the outgoing and incoming ones noted by the last tool
    // selection or worn-tool change are used.
    program = ChangeProgram(twin, area, record);
    if (program.empty()) {
      // On a lathe a selection without a program ends here and leaves tool life alone.
      if (kind == kMacroToolSelect && !twin.drillToolLife) return kMacroQueued;
      area.toolChangePending = 1;
      if (twin.drillToolLife) RestartLife(area, std::max<int>(area.incomingToolRow, 0));
      // M6 with no program to run: the executor makes the change itself.
      return kind == kMacroToolChange ? kMacroNoSlot : kMacroQueued;
    }
  }
  ExecutionContext* context = OpenGrown(Paths().PathPartProgramGP, program, kMacroLocals);
  if (context == nullptr) return kMacroNotOpened;
  WriteCommonLocals(context, record, area);
  SetLocal(context, 6, kind);
  // The same test as in ChangeProgram, so the locals describe just the tools that had a say in
  // choosing the program.
  if (area.outgoingTool != 0 && area.outgoingToolRow >= 0) {
    WriteHeadToolLocals(context, area, kOutgoingToolLocals, area.outgoingTool,
                        area.outgoingToolRow);
  }
  if (area.incomingTool != 0 && area.incomingToolRow >= 0) {
    WriteHeadToolLocals(context, area, kIncomingToolLocals, area.incomingTool,
                        area.incomingToolRow);
  }
  return QueueWaited(twin, channel, context) ? kMacroQueued : kMacroNotOpened;
}

// ---- motion programs ----

double MotionFeed(const HeadArea& area, int16_t head) {
  // The programmed feed counts while a feed command is active, otherwise the rapid feed; the
  // result is in millimetres whichever unit the head uses.
  return InchToMm(area.feedCommand != 0 ? area.feed : area.rapidFeed, head, 0);
}

std::string MotionProgramOf(const IsoChannelRecord& record) {
  return FieldOf(record.motionProgramName, sizeof record.motionProgramName);
}

bool g_noNodeLogged = false;

}  // namespace

// Mode 1 and mode 2 run the same named program, which tells them apart by L6. Both use the
// channel's one motion program, and an empty name means that the motion goes on without a program.
int16_t RunBlockMotionProgram(const HeadMacroTwin& twin, CommandRecord* channel,
                              const MotionElement* element, int16_t handle, int mode) {
  IsoChannelRecord* channelRecord = channel != nullptr ? channel->*twin.channel : nullptr;
  if (channelRecord == nullptr || element == nullptr) return 0;
  // The drilling caller holds the lock already; the lathe takes it around opening and
  // queueing (re-entrant).
  win32::Guard executive(ExecutiveLock());
  IsoChannelRecord& record = *channelRecord;
  const int16_t head = record.headNumber;
  HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return kMacroQueued;
  const int16_t kind = mode == 1 ? kMacroMotionBlock1 : kMacroMotionBlock2;
  // Set before the program name is looked at, so the head shows the kind even if nothing is
  // started.
  area->macroKind = kind;
  const std::string program = MotionProgramOf(record);
  if (program.empty()) return kMacroQueued;
  if (record.headList == nullptr) {
    LogOnce(g_noNodeLogged, "Programma di movimento senza testa: " + program);
    return kMacroQueued;
  }
  const MotionElement& e = *element;
  const bool arc = e.kind == static_cast<int16_t>(MotionKind::Clockwise) ||
                   e.kind == static_cast<int16_t>(MotionKind::CounterClockwise);
  const bool line = e.kind == static_cast<int16_t>(MotionKind::Rapid) ||
                    e.kind == static_cast<int16_t>(MotionKind::Line);
  std::vector<HeadMotionAxis> axes;
  // Arcs have their axes collected in mode 2 alone. An arc in mode 1 reaches the program with no
  // axes, that is with L7 = 0 and L8 = 0.
  if (line || (arc && mode == 2)) {
    axes = HeadMotionAxes(e, *record.headList, *area, area->preparation.transformFlag != 0, arc);
  }
  ExecutionContext* context = OpenGrown(Paths().PathPartProgramGP, program, kMacroLocals);
  if (context == nullptr) return kMacroNotOpened;
  WriteCommonLocals(context, record, *area);
  SetLocal(context, 6, kind);
  SetLocal(context, 7, static_cast<double>(axes.size()));
  // The feed is forced to 0 just for mode 1 without axes; mode 2 passes the real feed even when
  // the axis list is empty.
  SetLocal(context, 8, axes.empty() && mode == 1 ? 0.0 : MotionFeed(*area, head));
  WriteHeadMotionAxisLocals(context, e, *record.headList, head, axes, mode);
  if (mode == 2) {
    // While path mode is active, L9 receives the STC setting of the channel kind; -1 tells the
    // program that it is not.
    const CncMotionWords* words = GetCncMotionWords(head);
    SetLocal(context, 9,
             words != nullptr && words->pathModeActive != 0 ? twin.settings().STC : -1.0);
    // L10 carries the arc's own motion kind, which gives its direction; every other element is
    // reported as 1.
    SetLocal(context, 10, arc ? e.kind : 1.0);
    SetLocal(context, 11,
             record.currentBlock != nullptr ? twin.blockLine(*record.currentBlock) : 0);
  }
  return QueueWaited(twin, channel, context, handle) ? kMacroQueued : kMacroNotOpened;
}

namespace {

bool g_noLinkLogged = false;

// Serves the motion of one drilling unit. The channel is reached through the motion's head link,
// and the task is tied to the motion command, so the channel itself is not moved to the macro-wait
// list.
int16_t RunUnitMotionProgram(CommandRecord* motion, const DrillUnitMotion& unit, double target,
                             double feed, int16_t handle, int mode) {
  if (motion == nullptr) return kMacroQueued;
  ChannelHeadRecord* link = motion->drillHeadLink;
  CommandRecord* channel = link != nullptr ? link->channelCommand : nullptr;
  if (channel == nullptr || channel->drillChannel == nullptr) {
    LogOnce(g_noLinkLogged, "Movimento di unita' di foratura senza canale");
    return kMacroQueued;
  }
  IsoChannelRecord& record = *channel->drillChannel;
  HeadArea* area = GetHeadArea(record.headNumber);
  if (area == nullptr) return kMacroQueued;
  // A unit without an axis is accepted: its number and its position are then reported as 0.
  const char* name = unit.axis != nullptr ? unit.axis->name : "";
  const auto position = [&] {
    return unit.axis != nullptr ? ReadAxisParameter(name, AxisParameter::Position) : 0.0;
  };
  // In mode 1 the position is taken before the program is opened; mode 2 reads it while filling
  // L18.
  const double before = mode == 1 ? position() : 0.0;
  const int16_t kind = mode == 1 ? kMacroMotionAxis1 : kMacroMotionAxis2;
  area->macroKind = kind;
  const std::string program = MotionProgramOf(record);
  if (program.empty()) return kMacroQueued;
  ExecutionContext* context = OpenGrown(Paths().PathPartProgramGP, program, kMacroLocals);
  if (context == nullptr) return kMacroNotOpened;
  const double number = unit.axis != nullptr ? unit.axis->number : 0.0;
  WriteCommonLocals(context, record, *area);
  SetLocal(context, 6, kind);
  SetLocal(context, 7, 1.0);
  SetLocal(context, 8, feed);
  if (mode == 1) {
    SetLocal(context, 9, number);
    SetLocal(context, 10, target);
    SetLocal(context, 11, before);
  } else {
    // L9 to L11 keep the layout of mode 2 for whole blocks: no path mode, a straight motion, the
    // block's line. L12 and L13 add the unit's cycle code and phase.
    SetLocal(context, 9, -1.0);
    SetLocal(context, 10, 1.0);
    SetLocal(context, 11,
             record.currentBlock != nullptr ? record.currentBlock->drill.lineNumber : 0);
    SetLocal(context, 12, unit.cycleCode);
    SetLocal(context, 13, unit.phase);
    // L14 and L15 are not written here; number, target and position follow from L16.
    SetLocal(context, 16, number);
    SetLocal(context, 17, target);
    SetLocal(context, 18, position());
  }
  CommandRecord* task = QueueGpTask(context, handle);
  if (task == nullptr) return kMacroNotOpened;
  task->servedCommand = motion;
  motion->linkedSubCommand = task;
  // Set after the task has been queued, so the early returns above leave the channel's bits
  // unchanged.
  record.allChildrenBits |= link->doneBit;
  return kMacroQueued;
}

}  // namespace

const HeadMacroTwin& DrillMacroTwin() { return kDrillTwin; }
const HeadMacroTwin& LatheMacroTwin() { return kLatheTwin; }

// Notes the kind on the head and sends tool kinds to RunToolMacro and code kinds to RunCodeMacro,
// under the executive lock. A missing channel record or head area counts as no slot, so the caller
// falls back to its own handling.
int16_t RunGmMacro(const HeadMacroTwin& twin, CommandRecord* channel, int16_t kind, int32_t code) {
  IsoChannelRecord* record = channel != nullptr ? channel->*twin.channel : nullptr;
  if (record == nullptr) return kMacroNoSlot;
  win32::Guard executive(ExecutiveLock());
  HeadArea* area = GetHeadArea(record->headNumber);
  if (area == nullptr) return kMacroNoSlot;
  area->macroKind = kind;
  // The range test depends on the tool kinds being numbered next to each other, from tool change
  // to worn-out tool.
  if (kind >= kMacroToolChange && kind <= kMacroWornOutTool) {
    return RunToolMacro(twin, channel, *record, *area, kind, code);
  }
  if (kind != kMacroM && kind != kMacroG && kind != kMacroUnitEvent) return kMacroNoSlot;
  return RunCodeMacro(twin, channel, *record, *area, kind, code);
}

// Goes past the installed runner. A runner that wants the standard behaviour has to call this one,
// since RunGmMacroForatrice would lead back to the runner.
int16_t RunGmMacroForatriceProgram(CommandRecord* channel, int16_t kind, int32_t code) {
  return RunGmMacro(kDrillTwin, channel, kind, code);
}

namespace {
// Null selects the standard path, so no runner has to be set for macros to work.
GmMacroRunner g_macroRunner = nullptr;
}  // namespace

void SetGmMacroRunnerForatrice(GmMacroRunner runner) { g_macroRunner = runner; }

int16_t RunGmMacroForatrice(CommandRecord* channel, int16_t kind, int32_t code) {
  return g_macroRunner != nullptr ? g_macroRunner(channel, kind, code)
                                  : RunGmMacroForatriceProgram(channel, kind, code);
}

int16_t RunMotionProgramMode1Foratrice(CommandRecord* channel, MotionElement* element,
                                       int16_t handle) {
  return RunBlockMotionProgram(kDrillTwin, channel, element, handle, 1);
}

int16_t RunMotionProgramMode2Foratrice(CommandRecord* channel, MotionElement* element,
                                       int16_t handle) {
  return RunBlockMotionProgram(kDrillTwin, channel, element, handle, 2);
}

int16_t RunMotionProgramCmdMode1Foratrice(CommandRecord* motion, const DrillUnitMotion& unit,
                                          double target, double feed, int16_t handle) {
  return RunUnitMotionProgram(motion, unit, target, feed, handle, 1);
}

int16_t RunMotionProgramCmdMode2Foratrice(CommandRecord* motion, const DrillUnitMotion& unit,
                                          double target, double feed, int16_t handle) {
  return RunUnitMotionProgram(motion, unit, target, feed, handle, 2);
}

// Runs a program given by name or full path. In the waited mode the channel stops until the task
// ends; in another mode the task runs beside it.
int16_t RunNamedProgram(const HeadMacroTwin& twin, CommandRecord* channel, int16_t mode,
                        char* name) {
  if (name == nullptr || name[0] == '\0') return kMacroQueued;
  // The caller's own buffer is changed to upper case, so the name must be writable; this happens
  // even if the channel then turns out to be missing.
  for (char* c = name; *c != '\0'; ++c)
    *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  IsoChannelRecord* channelRecord = channel != nullptr ? channel->*twin.channel : nullptr;
  if (channelRecord == nullptr) return kMacroNotOpened;
  win32::Guard executive(ExecutiveLock());
  IsoChannelRecord& record = *channelRecord;
  HeadArea* area = GetHeadArea(record.headNumber);
  if (area == nullptr) return kMacroNotOpened;
  const std::string_view full(name);
  // "D:\JOBS\TEST" gives the folder "D:\JOBS\", with its backslash, and the file "TEST". A bare
  // "TEST" is looked for in the automation folder.
  const size_t slash = full.rfind('\\');
  const std::string folder = slash == std::string_view::npos
                                 ? Paths().PathPartProgramGP
                                 : std::string(full.substr(0, slash + 1));
  const std::string_view file = slash == std::string_view::npos ? full : full.substr(slash + 1);
  ExecutionContext* context = OpenGrown(folder, file, kMacroLocals);
  if (context == nullptr) return kMacroNotOpened;
  WriteCommonLocals(context, record, *area);
  SetLocal(context, 6, mode);
  if (mode == kMacroNamedWaited) {
    area->macroKind = kMacroNamedWaited;
    return QueueWaited(twin, channel, context) ? kMacroQueued : kMacroNotOpened;
  }
  CommandRecord* task = QueueGpTask(context);
  // The task is not linked to the channel and carries the head as one bit: head 3 gives 8. The
  // shift is unsigned so that head 31 is valid too, and the mask keeps the shift below 32.
  if (task != nullptr) task->doneBits = static_cast<int32_t>(1u << (record.headNumber & 31));
  return kMacroQueued;
}

int16_t RunNamedProgramForatrice(CommandRecord* channel, int16_t mode, char* name) {
  return RunNamedProgram(kDrillTwin, channel, mode, name);
}

int16_t RunNamedProgramTornio(CommandRecord* channel, int16_t mode, char* name) {
  return RunNamedProgram(kLatheTwin, channel, mode, name);
}

namespace {
bool g_measureNodeLogged = false;
}

// Starts the Measure program for the current block and hands it the hole's position and words. The
// block is changed after the program has been opened, so a program that does not open leaves its
// axes and words in place.
int16_t RunAbortProgramForatrice(CommandRecord* channel, int16_t kind, int32_t /*code*/) {
  if (channel == nullptr || channel->drillChannel == nullptr) return kMacroQueued;
  win32::Guard executive(ExecutiveLock());
  IsoChannelRecord& record = *channel->drillChannel;
  HeadArea* area = GetHeadArea(record.headNumber);
  if (area == nullptr) return kMacroQueued;
  area->macroKind = kind;
  if (kind != kMeasureCode) return kMacroQueued;
  // The head shows the measuring kind from here on, replacing the kind of the call set above, and
  // L6 gets the same value.
  area->macroKind = kMacroMeasure;
  const DrillChannelPart* part = record.drillPart;
  const auto measure = static_cast<int>(DrillProgram::Measure);
  const std::string program =
      part != nullptr ? FieldOf(part->eventProgram[measure], sizeof part->eventProgram[measure])
                      : std::string();
  if (program.empty()) return kMacroQueued;
  if (record.headList == nullptr) {
    LogOnce(g_measureNodeLogged, "Programma di misura senza testa: " + program);
    return kMacroQueued;
  }
  ExecutionContext* context = OpenGrown(Paths().PathPartProgramGP, program, kMeasureLocals);
  if (context == nullptr) return kMacroNotOpened;
  WriteCommonLocals(context, record, *area);
  SetLocal(context, 6, kMacroMeasure);
  SetLocal(context, 7, kMeasureCodeLocal);
  if (record.currentBlock != nullptr) {
    IsoBlockForatrice& b = record.currentBlock->drill;
    // L8 and L9 hold the compensated end point, that is the X and Y the block would have moved to.
    SetLocal(context, 8, b.prepared.compensatedEnd[0]);
    SetLocal(context, 9, b.prepared.compensatedEnd[1]);
    // The program measures the hole: the block itself does not move X and Y.
    b.axisFlag[0] = 0;
    b.axisFlag[1] = 0;
    IsoAddressWords& w = b.words;
    if (w.kFlag != 0) SetLocal(context, 11, w.kValue);
    if (w.qFlag != 0) SetLocal(context, 12, w.qValue);
    w.kFlag = 0;
    w.qFlag = 0;
    if (w.jFlag != 0) SetLocal(context, 13, w.jValue);
    if (w.iFlag != 0) SetLocal(context, 14, w.iValue);
    if (w.hFlag != 0) SetLocal(context, 15, w.hValue);
  }
  return QueueWaited(kDrillTwin, channel, context) ? kMacroQueued : kMacroNotOpened;
}
