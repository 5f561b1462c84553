/*
 * Puts a machine channel back to work when the automation task that worked for it ends.
 * ResumeServedHeadCommand takes the served command off the task, finds its channel and head area,
 * and gathers them in a Resumption. RunState then acts on the area's macroKind: it stores results,
 * activates a tool, starts the next cycle move or ends the channel. When it returns true, Resume
 * completes the command, holds it, leaves it in place, or moves it to its return list and wakes
 * the head thread. A served drilling head command takes its own short path through
 * ResumeDrillHead.
 */
#include "server/iso/dispatch/head_resumption.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/text.h"
#include "server/config/expression_evaluator.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/channel/iso_element_notifications.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/heads/head_axis_offsets.h"
#include "server/iso/heads/head_tables.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"

namespace {

// The stream's posts are the element notifications; the other neighbours keep their
// stand-ins.
HeadResumptionHooks DefaultHooks() {
  HeadResumptionHooks hooks;
  hooks.PostSequenceRequest = [](CommandRecord* task) { ::PostSequenceRequest(task); };
  hooks.PostChannelFailed = [](CommandRecord* channel) { ::PostChannelFailed(channel); };
  // A Measure program's point is the channel's next measured hole.
  hooks.AppendDrillPoint = [](CommandRecord* channel, double x, double y) {
    (void)StoreMeasuredHoleForatrice(channel, x, y);
  };
  return hooks;
}

// One set of hooks shared by all resumptions. Each use tests the entry first: an empty post or
// point hook drops that effect, while StepCannedCycle and ReadToolRowCopy fall back to another
// function.
HeadResumptionHooks g_hooks = DefaultHooks();

enum class Kind { Cnc, Lathe, Drill };

// Auxiliary states (HeadArea::macroKind).
enum class AuxiliaryState : int16_t {
  MMacro = 1,
  GMacro = 2,
  ToolChange = 3,  // M6
  ToolSelect = 4,  // T
  WornOutTool = 5,
  HMacro = 6,
  DrillMacro = 10,
  Sequence = 11,
  BlockMotion = 12,
  CycleMotion = 13,
  // 22 and 23 take the same branches here as 12 and 13.
  BlockMotion2 = 22,
  CycleMotion2 = 23,
};

constexpr int kLastToolNumber = 99;
// These are local numbers counted from 1: L21 and L22 hold the drilled point, L17 and L36 the
// values stored in the outgoing and the incoming tool's rows.
constexpr int kDrillPointX = 21;
constexpr int kDrillPointY = 22;
constexpr int kToolAValue = 17;
constexpr int kToolBValue = 36;

// ---- the task's locals ----

struct TaskLocals {
  const ExecutionContext* context = nullptr;
  const CommandRecord* task = nullptr;
  // Stays 0 without a context or a locals array, and a negative localCount also gives 0, so Has
  // refuses every number in these cases.
  int count = 0;
  bool logged = false;

  explicit TaskLocals(const CommandRecord* t) : context(t->programContext), task(t) {
    if (context != nullptr && context->locals != nullptr)
      count = std::max<int>(context->localCount, 0);
  }
  bool Has(int n) const { return n >= 1 && n <= count; }
  // L1 is element 0: with a count of 5, L5 reads locals[4] and L6 reads 0.0. Callers that must
  // tell a missing local from a zero ask Need or test count first.
  double operator()(int n) const { return Has(n) ? context->locals[n - 1] : 0.0; }
  // A local the task does not have: logged once per resumption, with the task's location.
  bool Need(int n) {
    if (Has(n)) return true;
    if (!logged) {
      logged = true;
      std::string text = "Variabile locale fuori campo: L" + std::to_string(n);
      (void)AppendTaskLocation(text, context);
      LogEvent(text, 0);
    }
    return false;
  }
};

// ---- one resumption ----

struct Resumption {
  CommandRecord* task;
  CommandRecord* served;
  // Copied from the served command before its returnList is cleared.
  CommandList* returnTo;
  IsoChannelRecord* channel;
  HeadArea* area;
  Kind kind;
  TaskLocals locals;
  // L1 below zero counts as a failed end only while the kind's FlagErrorMGT_Axes setting is on.
  // The Sequence state tests L1 itself and does not depend on this.
  bool negativeEnd = false;
  bool staying = false;                   // states 13, 23: the channel stays where it is
  CommandList* rememberedList = nullptr;  // where it resumes from instead of returnTo
};

bool FlagErrorAxes(Kind kind) {
  switch (kind) {
    case Kind::Cnc:
      return CncChannelSettings().FlagErrorMGT_Axes != 0;
    case Kind::Lathe:
      return LatheChannelSettings().FlagErrorMGT_Axes != 0;
    case Kind::Drill:
      return DrillChannelSettings().FlagErrorMGT_Axes != 0;
  }
  return false;
}

CommandList* ChildWaitListOf(Kind kind) {
  switch (kind) {
    case Kind::Cnc:
      return CncChildWaitList;
    case Kind::Lathe:
      return LatheChildWaitList;
    case Kind::Drill:
      return DrillChildWaitList;
  }
  return nullptr;
}

win32::Event& HeadEventOf(Kind kind) {
  switch (kind) {
    case Kind::Cnc:
      return WorkerThreadEvents().cncHead;
    case Kind::Lathe:
      return WorkerThreadEvents().latheHead;
    // Drilling leaves the switch for the final return, so the function yields a valid reference
    // whatever the value of kind.
    case Kind::Drill:
      break;
  }
  return WorkerThreadEvents().drillHead;
}

// The ISO process of the channel ends and its command is recycled.
void EndChannel(CommandRecord* command, Kind kind) {
  // With no return list, a task that ends later for this command finds nobody waiting. After this
  // function the command may already be recycled, so callers return at once and do not touch it
  // again.
  command->returnList = nullptr;
  bool recycle = true;
  switch (kind) {
    case Kind::Cnc:
      Executive().EndIsoProcessCnc(command, 0);
      break;
    case Kind::Lathe:
      Executive().EndIsoProcessTornio(command, 0);
      break;
    case Kind::Drill:
      // The drilling end decides for itself: a zero result means the command must not be recycled
      // here.
      recycle = Executive().EndIsoProcessForatrice(command, 0, 0) != 0;
      break;
  }
  if (recycle) (void)RecycleCommand(CommandPool, command->owner, command);
}

void StepCycle(CommandRecord* command) {
  if (g_hooks.StepCannedCycle) {
    g_hooks.StepCannedCycle(command);
  } else {
    ModuleCallbackNeighbours().StepCannedCycle(command);
  }
}

// ---- results ----

void StoreResults(Resumption& r) { StoreMacroSlotOutputs(*r.area, r.locals.context); }

// ---- tool change ----

// Tool numbers above the last tool name no row here.
int ResumedToolRowOf(const HeadArea& a, int n) {
  return n <= kLastToolNumber ? ToolRowOf(a, n) : -1;
}

void RereadTool(Resumption& r, int row) {
  HeadArea& a = *r.area;
  a.tools[row].number = 0;
  const std::string_view path = win32::FieldText(a.toolFile, sizeof a.toolFile);
  // CNC reads the row directly even when the copy hook is set; only the lathe and drilling go
  // through the hook.
  if (r.kind == Kind::Cnc || !g_hooks.ReadToolRowCopy) {
    ReadToolRow(row, a.headNumber, path);
  } else {
    g_hooks.ReadToolRowCopy(row, a.headNumber, path);
  }
}

void RereadCorrector(HeadArea& a, int row) {
  a.correctors[row].number = 0;
  ReadCorrectorRow(row, a.headNumber, win32::FieldText(a.correctorFile, sizeof a.correctorFile));
}

// The compensation in effect: switch, length and radius.
struct Compensation {
  int16_t* active;
  double* length;
  double* radius;
};

// Returns pointers into the head's live words, so a write through them takes effect directly.
// Drilling shares the CNC motion words, the lathe has its own, and the radius is in the area's
// preparation for all three.
Compensation CompensationOf(Resumption& r) {
  const int16_t head = r.area->headNumber;
  if (r.kind != Kind::Lathe) {
    CncMotionWords* words = GetCncMotionWords(head);
    return {&words->lengthCompensation, &words->toolLength, &r.area->preparation.toolRadius};
  }
  HeadOffsetWords* words = GetLatheOffsetWords(head);
  return {&words->lengthCompensation, &words->toolLength, &r.area->preparation.toolRadius};
}

// Runs before ActivateTool, which can leave without writing anything; the compensation then stays
// off instead of keeping the previous tool's. It zeroes programmedTool, so a caller that needs
// that number copies it first. Without lengthToo the old length and radius values stay in place.
void ClearCompensation(Resumption& r, bool lengthToo) {
  Compensation c = CompensationOf(r);
  *c.active = 0;
  r.area->toolInSpindleRow = -1;
  r.area->programmedTool = 0;
  if (lengthToo) {
    *c.length = 0.0;
    *c.radius = 0.0;
  }
}

// The tool's compensation: the corrector D's values when D names a row, else the tool row's;
// the wear entry the row selects adds to length and radius.
void ActivateTool(Resumption& r, int tool) {
  HeadArea& a = *r.area;
  Compensation c = CompensationOf(r);
  const int corrector = CorrectorRowOf(a, a.activeCorrector);
  const int row = ResumedToolRowOf(a, tool);
  // A number outside 1 to 99, such as 0 for an empty spindle, has no tool row. The corrector alone
  // then applies, without wear and without a spindle row; if D names no row either, nothing
  // changes.
  if (tool < 1 || tool > kLastToolNumber) {
    if (corrector < 0) return;
    RereadCorrector(a, corrector);
    *c.active = 1;
    *c.length = a.correctors[corrector].LC;
    *c.radius = a.correctors[corrector].RT;
    return;
  }
  if (row < 0) return;
  if (corrector >= 0) {
    RereadCorrector(a, corrector);
    a.toolOffsets[row] = OffsetsOf(a.correctors[corrector]);
  } else {
    a.toolOffsets[row] = OffsetsOf(a.tools[row]);
  }
  // The offsets hold the radius at index 0 and the length at index 1.
  const ToolOffsets& offsets = a.toolOffsets[row];
  *c.active = 1;
  *c.radius = offsets.value[0];
  *c.length = offsets.value[1];
  a.toolInSpindleRow = static_cast<int16_t>(row);
  const auto* wear = static_cast<const ToolCorrectorTable*>(a.tools[row].correctorTable);
  // Entry 0 is not used as wear: a selector of 0 means none, and one past the table is ignored.
  // With a length of 120.0 and a wear length of -0.2 the result is 119.8.
  if (wear == nullptr || wear->selector <= 0 || wear->selector >= kToolCorrectorEntries) return;
  *c.radius += wear->entries[wear->selector].radius;
  *c.length += wear->entries[wear->selector].length;
}

void SendOffsets(Resumption& r) {
  // Set before the send, so the flag is already 1 while the offsets go out.
  r.area->toolChangePending = 1;
  switch (r.kind) {
    case Kind::Cnc:
      SendAxisOffsetsCnc(r.area->headNumber, r.served);
      return;
    case Kind::Lathe:
      SendAxisOffsetsTornio(r.area->headNumber, r.served);
      return;
    case Kind::Drill:
      SendAxisOffsetsForatrice(r.area->headNumber, r.served);
      return;
  }
}

// The origin row the head names, read again, becomes the active origin.
void RereadOrigin(Resumption& r) {
  HeadArea& a = *r.area;
  const int row = OriginRowOf(a, a.activeOrigin);
  // Without a matching row the offsets in effect stay as they are.
  if (row < 0) return;
  a.origins[row].number = 0;
  ReadOriginRow(row, a.headNumber, win32::FieldText(a.originFile, sizeof a.originFile));
  double* origin = r.kind == Kind::Lathe ? GetLatheOffsetWords(a.headNumber)->originOffset
                                         : GetCncMotionWords(a.headNumber)->originOffset;
  for (int i = 0; i < kHeadAreaAxes; ++i) origin[i] = a.origins[row].axis[i];
}

// The drilling tool rows take the values the tool-change task measured.
void StoreDrillToolValues(Resumption& r) {
  HeadArea& a = *r.area;
  // Tool 0 means no tool on that side. If both sides name the same tool, the incoming value from
  // L36 is written last and remains.
  const struct {
    int16_t tool;
    int local;
  } stores[] = {{a.outgoingTool, kToolAValue}, {a.incomingTool, kToolBValue}};
  for (const auto& store : stores) {
    if (store.tool == 0) continue;
    const int row = ResumedToolRowOf(a, store.tool);
    if (row < 0 || !r.locals.Need(store.local)) continue;
    a.tools[row].taskSetValue = r.locals(store.local);
  }
}

// States 3, 4, 5; false when the channel was ended.
bool ChangeTool(Resumption& r, AuxiliaryState state) {
  HeadArea& a = *r.area;
  a.toolLifeStamp = win32::CurrentClock().TickCount();
  // Both rows are read again before any activation, because ActivateTool copies its offsets from
  // the row in memory.
  for (int tool : {int{a.outgoingTool}, int{a.incomingTool}}) {
    const int row = ResumedToolRowOf(a, tool);
    if (row >= 0) RereadTool(r, row);
  }
  RereadOrigin(r);
  if (state == AuxiliaryState::WornOutTool) {
    // CNC skips the clearing, so its compensation in effect survives when ActivateTool finds
    // neither a tool row nor a corrector.
    if (r.kind != Kind::Cnc) ClearCompensation(r, true);
    ActivateTool(r, a.toolInSpindle);
    if (r.negativeEnd) return false;
    if (r.kind == Kind::Drill) StoreDrillToolValues(r);
    SendOffsets(r);
    return true;
  }
  if (state == AuxiliaryState::ToolChange) {
    if (!r.negativeEnd) {
      // Must come before ClearCompensation, which sets programmedTool to 0.
      a.toolInSpindle = a.programmedTool;
      ClearCompensation(r, true);
      ActivateTool(r, a.toolInSpindle);
      SendOffsets(r);
      return true;
    }
    // A CNC tool change that ends with L1 = -1 still activates the tool it changed to.
    if (r.kind == Kind::Cnc && r.locals(1) == -1.0) {
      a.toolInSpindle = a.programmedTool;
      ClearCompensation(r, false);
      ActivateTool(r, a.toolInSpindle);
      SendOffsets(r);
    }
    if (r.kind != Kind::Drill && g_hooks.PostChannelFailed) g_hooks.PostChannelFailed(r.served);
    return false;
  }
  // Tool select.
  if (r.negativeEnd) return false;
  const HeadSettings* settings =
      r.kind == Kind::Cnc
          ? FindCncHead(r.channel->configuredHead)
          : (r.kind == Kind::Lathe ? FindLatheHead(r.channel->configuredHead) : nullptr);
  // Drilling has no settings here, so it takes the plain activation below.
  const bool toolBOnly = settings != nullptr && settings->preparatoryTool != 0;
  if (toolBOnly) {
    if (r.kind != Kind::Cnc) return true;
    // With a preparatory tool, a CNC select normally leaves the spindle alone and the channel
    // simply resumes. Only an empty spindle, no program context and a named incoming tool make
    // that tool the one in the spindle: spindle 0 and incoming 7 give 7.
    if (a.toolInSpindle != 0 || r.served->programContext != nullptr || a.incomingTool == 0) {
      return true;
    }
    a.toolInSpindle = a.incomingTool;
    ClearCompensation(r, true);
    ActivateTool(r, a.toolInSpindle);
  } else {
    ActivateTool(r, a.toolInSpindle);
  }
  SendOffsets(r);
  return true;
}

// ---- motion programs ----

CommandRecord* FirstHeadCommand(const IsoChannelRecord& channel) {
  return channel.headList != nullptr ? channel.headList->headCommand : nullptr;
}

void ClearTaskMotion(CommandRecord* task) {
  task->handle = 0;
  task->motionOpen = 0;
}

// States 12, 22; true when the cycle took over the channel.
bool ContinueBlockCycle(Resumption& r) {
  ChannelHeadRecord* node = r.channel->headList;
  CommandRecord* k = node != nullptr ? node->headCommand : nullptr;
  // Tested before anything is changed, so a false result lets the channel resume normally.
  if (k == nullptr || k->cannedCycle == nullptr || k->owner == HeldCommandList) return false;
  // The head counts as an outstanding child again: for a doneBit of 2, bit 2 is set in
  // allChildrenBits and removed from doneChildrenBits.
  r.channel->allChildrenBits |= node->doneBit;
  r.channel->doneChildrenBits &= ~node->doneBit;
  // ResumeServedHeadCommand may have cleared this; it is put back so that a later resumption still
  // knows where the channel goes.
  r.served->returnList = r.returnTo;
  if (k->requestArgument != nullptr) {
    ArgumentPool.RecycleArgument(ArgumentList, k->requestArgument);
    k->requestArgument = nullptr;
  }
  k->commandCode = static_cast<int32_t>(MotionCode::Mov);
  // Taken while owner still names the list the head command is leaving.
  k->returnList = k->owner;
  CommandPool.MoveCommand(k->owner, MotionWaitList, k);
  CommandPool.MoveCommand(r.served->owner, ChildWaitListOf(r.kind), r.served);
  // Stepped last, when the head command and the channel are both on their wait lists.
  StepCycle(k);
  return true;
}

// States 13, 23; true when the cycle took over.
bool ContinueCycleMove(Resumption& r) {
  r.served->returnList = r.returnTo;
  r.rememberedList = ChildWaitListOf(r.kind);
  r.staying = true;
  CommandRecord* k = FirstHeadCommand(*r.channel);
  // A false result still leaves staying set. Resume then completes or holds the channel if its
  // mode asks for that, and otherwise leaves it where it is.
  if (k == nullptr || k->cannedCycle == nullptr || k->resumeMode != kResumeNormal) return false;
  StepCycle(k);
  return true;
}

// ---- resumption ----

void Resume(Resumption& r) {
  CommandRecord* s = r.served;
  if (s->resumeMode == kResumeEndsChannel) {
    CompleteCommand(s);
    return;
  }
  if (s->resumeMode != kResumeNormal) {
    // A held command remembers the list it goes back to; for a cycle move that is the child wait
    // list, not returnTo.
    s->savedList = r.rememberedList != nullptr ? r.rememberedList : r.returnTo;
    CommandPool.MoveCommand(s->owner, HeldCommandList, s);
    return;
  }
  if (r.staying) return;
  if (r.kind == Kind::Cnc && s->owner == LookAheadList) {
    // The command stays on the look-ahead list; the flag is set before the event, so the woken
    // thread finds it.
    r.area->lookAheadWait = 1;
    WorkerThreadEvents().lookAhead.Set();
    return;
  }
  // Moved before the event is set, so the head thread finds the channel on its list when it wakes.
  CommandPool.MoveCommand(s->owner, r.returnTo, s);
  HeadEventOf(r.kind).Set();
}

// false when the branch ended (channel ended, or the work went elsewhere).
bool RunState(Resumption& r) {
  const auto state = static_cast<AuxiliaryState>(r.area->macroKind);
  switch (state) {
    case AuxiliaryState::MMacro:
    case AuxiliaryState::GMacro:
    case AuxiliaryState::HMacro:
      StoreResults(r);
      return true;
    case AuxiliaryState::ToolChange:
    case AuxiliaryState::ToolSelect:
    case AuxiliaryState::WornOutTool:
      if (ChangeTool(r, state)) return true;
      EndChannel(r.served, r.kind);
      return false;
    case AuxiliaryState::DrillMacro:
      if (r.kind != Kind::Drill) return true;
      if (r.negativeEnd) {
        EndChannel(r.served, r.kind);
        return false;
      }
      StoreResults(r);
      if (r.locals.Need(kDrillPointX) && r.locals.Need(kDrillPointY) && g_hooks.AppendDrillPoint) {
        g_hooks.AppendDrillPoint(r.served, r.locals(kDrillPointX), r.locals(kDrillPointY));
      }
      return true;
    case AuxiliaryState::Sequence:
      if (r.kind == Kind::Cnc) {
        if (r.locals.count < 1) return true;
        // CNC ends the channel on any non-zero L1, positive ones included; the other kinds end
        // only on a negative one. A task without locals lets the channel resume.
        if (r.locals(1) != 0.0) {
          if (g_hooks.PostChannelFailed) g_hooks.PostChannelFailed(r.served);
          EndChannel(r.served, r.kind);
          return false;
        }
        if (g_hooks.PostSequenceRequest) g_hooks.PostSequenceRequest(r.task);
        return true;
      }
      if (r.locals.count >= 1 && r.locals(1) < 0.0) {
        EndChannel(r.served, r.kind);
        return false;
      }
      return true;
    case AuxiliaryState::BlockMotion:
    case AuxiliaryState::BlockMotion2:
      ClearTaskMotion(r.task);
      if (r.negativeEnd) {
        EndChannel(r.served, r.kind);
        return false;
      }
      // Inverted on purpose of the contract: when the cycle takes the channel over, Resume must
      // not move it.
      return !ContinueBlockCycle(r);
    case AuxiliaryState::CycleMotion:
    case AuxiliaryState::CycleMotion2: {
      ClearTaskMotion(r.task);
      const ChannelHeadRecord* link =
          r.kind == Kind::Cnc ? r.served->cncHeadLink
                              : (r.kind == Kind::Lathe ? r.served->latheHeadLink : nullptr);
      // A CNC or lathe channel without a head link goes on to the cycle move even after a negative
      // end.
      if (r.negativeEnd && (r.kind == Kind::Drill || link != nullptr)) {
        EndChannel(r.served, r.kind);
        return false;
      }
      return !ContinueCycleMove(r);
    }
  }
  // States not listed above need no work of their own, and the channel just resumes.
  return true;
}

// S is a drilling head command: only the motion programs of cycle moves act on it.
void ResumeDrillHead(CommandRecord* task, CommandRecord* head) {
  CommandRecord* channel = head->drillHeadLink->channelCommand;
  if (channel == nullptr || channel->drillChannel == nullptr) return;
  HeadArea* area = GetHeadArea(channel->drillChannel->headNumber);
  if (area == nullptr) return;
  const auto aux = static_cast<AuxiliaryState>(area->macroKind);
  if (aux != AuxiliaryState::CycleMotion && aux != AuxiliaryState::CycleMotion2) return;
  TaskLocals locals(task);
  if (FlagErrorAxes(Kind::Drill) && task->programContext != nullptr && locals.count >= 1 &&
      locals(1) < 0.0) {
    ClearTaskMotion(task);
    EndChannel(channel, Kind::Drill);
    return;
  }
  for (ChannelHeadRecord* node = channel->drillChannel->headList; node != nullptr;
       node = node->next) {
    CommandRecord* k = node->headCommand;
    // The head is matched by the task's motionOpen, so ClearTaskMotion may run only after this
    // search. The first match ends the loop, even if it has no cycle to step or is not in normal
    // mode.
    if (k == nullptr || k->motionOpen != task->motionOpen) continue;
    if (k->cannedCycle != nullptr && k->resumeMode == kResumeNormal) StepCycle(k);
    break;
  }
  ClearTaskMotion(task);
}

}  // namespace

HeadResumptionHooks& HeadResumptionNeighbours() { return g_hooks; }
void RestoreDefaultHeadResumptionHooks() { g_hooks = DefaultHooks(); }

void ResumeServedHeadCommand(CommandRecord* task) {
  // Only an automation task works for a head; a channel's pseudo-command (a stop, hold or
  // resume on the motion-wait list) also names its channel, and ends without resuming it.
  if (task == nullptr || task->ownerKind != kOwnerGpTask) return;
  CommandRecord* s = task->servedCommand;
  // Detached at once, so the same task cannot resume the command a second time.
  task->servedCommand = nullptr;
  if (s == nullptr) return;
  CommandList* returnTo = s->returnList;
  if (returnTo == nullptr) return;  // nobody waits for it

  Kind kind = Kind::Cnc;
  IsoChannelRecord* channel = nullptr;
  // The first channel record that is set decides the kind; the head link is tried only when the
  // command has none.
  if (s->cncChannel != nullptr) {
    channel = s->cncChannel;
  } else if (s->latheChannel != nullptr) {
    kind = Kind::Lathe;
    channel = s->latheChannel;
  } else if (s->drillChannel != nullptr) {
    kind = Kind::Drill;
    channel = s->drillChannel;
  } else if (s->drillHeadLink != nullptr) {
    ResumeDrillHead(task, s);
    return;
  } else {
    return;
  }
  HeadArea* area = GetHeadArea(channel->headNumber);
  if (area == nullptr) return;
  // Cleared so that a second task end finds nobody waiting. A CNC command on the look-ahead list
  // keeps its return list, because Resume leaves it on that list.
  if (kind != Kind::Cnc || s->owner != LookAheadList) s->returnList = nullptr;
  if (kind != Kind::Cnc && task->programContext == nullptr) return;

  Resumption r{task, s, returnTo, channel, area, kind, TaskLocals(task)};
  // With the setting on, L1 = -1 gives true; with the setting off, or without an L1, the end
  // counts as normal.
  r.negativeEnd = FlagErrorAxes(kind) && r.locals.count >= 1 && r.locals(1) < 0.0;
  if (!RunState(r)) return;
  Resume(r);
}
