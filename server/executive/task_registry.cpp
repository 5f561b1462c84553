// Searches walk a list with ListGetAt from position 1 and step past a record only while it
// is still on the list, so a kill that moves or recycles the record reads the same
// position again.
#include "server/executive/task_registry.h"

#include <cstring>
#include <span>
#include <string_view>

#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/comm_services.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/plc_command_destroy.h"
#include "server/executive/plc_thread_locks.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// A chain longer than this is a broken link, not a program: the walk stops there.
constexpr int kMaxChainContexts = 4096;
// A stored path holds at most this many characters.
constexpr size_t kStoredPathLimit = sizeof(ProgramRecord::name) - 1;

// Upper-cases the caller's text in place and answers the name to compare; empty when the
// name cannot match any stored path (empty, or longer than a path can be).
std::string_view PrepareName(char* name) {
  if (name == nullptr) return {};
  const size_t length = std::strlen(name);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') name[i] = static_cast<char>(c - 'a' + 'A');
  }
  if (length == 0 || length > kStoredPathLimit) return {};
  return std::string_view(name, length);
}

bool ContextHoldsProgram(const ExecutionContext& context, std::string_view name) {
  if (context.program == nullptr) return false;
  return win32::FieldText(context.program->name, sizeof context.program->name) == name;
}

bool ContextHasTaskName(const ExecutionContext& context, const char* taskName) {
  if (taskName == nullptr) return true;
  return win32::FieldText(context.taskName, sizeof context.taskName) == std::string_view(taskName);
}

// The chain of the command's task context runs the (prepared) name at taskName (null: any).
bool ChainRuns(const CommandRecord* command, std::string_view name, const char* taskName) {
  if (command == nullptr || name.empty()) return false;
  const ExecutionContext* context = command->programContext;
  for (int n = 0; context != nullptr && n < kMaxChainContexts; ++n, context = context->next) {
    if (ContextHoldsProgram(*context, name) && ContextHasTaskName(*context, taskName)) return true;
  }
  return false;
}

// The first record of list whose chain runs the name.
CommandRecord* FirstRunning(CommandList* list, std::string_view name, const char* taskName) {
  if (list == nullptr) return nullptr;
  for (int32_t p = 1;; ++p) {
    CommandRecord* c = CommandPool.ListGetAt(list, p);
    if (c == nullptr) return nullptr;
    if (ChainRuns(c, name, taskName)) return c;
  }
}

template <size_t N>
CommandRecord* FirstRunningIn(const TaskList (&order)[N], std::string_view name,
                              const char* taskName) {
  for (TaskList list : order) {
    if (CommandRecord* c = FirstRunning(CommandListOf(list), name, taskName)) return c;
  }
  return nullptr;
}

bool HasHeadLink(const CommandRecord& c) {
  return c.cncHeadLink != nullptr || c.latheHeadLink != nullptr || c.drillHeadLink != nullptr;
}

// ---- task kills ----

void KillTask(CommandRecord* c) {
  if (c->owner == TransmitList) Language().ReleaseTaskChannel(c);
  if (c->owner == HeldCommandList) c->resumeMode = kResumeNormal;
  c->returnList = nullptr;
  CancelCommandMotion(c);
  ReleaseTaskPrograms(c);
  CompleteCommand(c);
}

template <size_t N>
int16_t KillFirstTask(const TaskList (&order)[N], char* rawName, int16_t* resident) {
  win32::Guard executive(ExecutiveLock());
  if (resident != nullptr) *resident = 0;
  const std::string_view name = PrepareName(rawName);
  if (name.empty()) return 0;
  int16_t killed = 0;
  if (CommandRecord* c = FirstRunningIn(order, name, nullptr)) {
    if (resident != nullptr) *resident = c->resident;
    KillTask(c);
    killed = 1;
  }
  // Found or not: the path's programs go; one still held goes when its holder lets go.
  Language().UnloadGpProgramByName(rawName);
  return killed;
}

// ---- channel kills ----

enum class HeadKind { Cnc, Lathe, Drill };

ChannelHeadRecord* HeadLinkOf(const CommandRecord& c, HeadKind kind) {
  switch (kind) {
    case HeadKind::Lathe:
      return c.latheHeadLink;
    case HeadKind::Drill:
      return c.drillHeadLink;
    default:
      return c.cncHeadLink;
  }
}

IsoChannelRecord* ChannelRecordOf(const CommandRecord& c, HeadKind kind) {
  switch (kind) {
    case HeadKind::Lathe:
      return c.latheChannel;
    case HeadKind::Drill:
      return c.drillChannel;
    default:
      return c.cncChannel;
  }
}

// The child's parent is parked on its child-wait list until this child's done bit comes in.
bool ParentAwaits(const ChannelHeadRecord& link, HeadKind kind) {
  const CommandRecord* parent = link.channelCommand;
  if (parent == nullptr || parent->returnList == nullptr) return false;
  const IsoChannelRecord* record = ChannelRecordOf(*parent, kind);
  if (record == nullptr) return false;
  return (record->allChildrenBits & link.doneBit) != 0 &&
         (record->doneChildrenBits & link.doneBit) == 0;
}

// A motion-wait sub-command whose parent runs the program: its request is dropped and it
// goes back to where its parent waits for it. One its parked parent awaits keeps its request:
// dropped, nothing would ever complete it and the parent would wait for ever. The channel's
// stop ends its motion on the core, which then finishes the request, and its row brings the
// parent back to end.
void ReleaseSubCommands(HeadKind kind, std::string_view name) {
  CommandList* list = MotionWaitList;
  if (list == nullptr) return;
  for (int32_t p = 1;;) {
    CommandRecord* c = CommandPool.ListGetAt(list, p);
    if (c == nullptr) return;
    ChannelHeadRecord* link = HeadLinkOf(*c, kind);
    if (link == nullptr || !ChainRuns(link->channelCommand, name, nullptr) ||
        ParentAwaits(*link, kind)) {
      ++p;
      continue;
    }
    c->commandCode = 0;
    ArgumentPool.RecycleArgument(ArgumentList, c->requestArgument);
    ArgumentPool.RecycleArgument(ArgumentList, c->resultArgument);
    c->requestArgument = nullptr;
    c->resultArgument = nullptr;
    if (c->subRecordList != nullptr) SubRecordPool.EmptyAndReturnList(c->subRecordList);
    c->subRecordList = nullptr;
    c->subRecordFlag = 0;
    CommandList* back = c->returnList;
    if (back != nullptr) {
      c->returnList = nullptr;
      CommandPool.MoveCommand(list, back, c);
    }
    if (CommandPool.ListGetAt(list, p) == c) ++p;  // it stays: go on past it
  }
}

CommandRecord* FindChannel(std::span<const TaskList> headLists, std::string_view name) {
  for (TaskList which : kChannelSharedOrder) {
    CommandList* list = CommandListOf(which);
    if (list == nullptr) continue;
    const bool onlyUnlinked = which == TaskList::ServiceWait || which == TaskList::HeldCommand;
    for (int32_t p = 1;; ++p) {
      CommandRecord* c = CommandPool.ListGetAt(list, p);
      if (c == nullptr) break;
      if (onlyUnlinked && HasHeadLink(*c)) continue;
      if (ChainRuns(c, name, nullptr)) return c;
    }
  }
  for (TaskList which : headLists) {
    if (CommandRecord* c = FirstRunning(CommandListOf(which), name, nullptr)) return c;
  }
  return nullptr;
}

int16_t KillChannel(HeadKind kind, char* rawName) {
  win32::Guard executive(ExecutiveLock());
  const std::string_view name = PrepareName(rawName);
  if (name.empty()) return 0;
  ReleaseSubCommands(kind, name);
  std::span<const TaskList> headLists;
  void (*stop)(CommandRecord*) = nullptr;
  switch (kind) {
    case HeadKind::Cnc:
      headLists = kCncChannelOrder;
      stop = KillIsoCncProgram;
      break;
    case HeadKind::Lathe:
      headLists = kLatheChannelOrder;
      stop = KillIsoLatheProgram;
      break;
    case HeadKind::Drill:
      headLists = kDrillChannelOrder;
      stop = KillIsoDrillProgram;
      break;
  }
  CommandRecord* channel = FindChannel(headLists, name);
  if (channel == nullptr) return 0;
  stop(channel);
  return 1;
}

}  // namespace

CommandList* CommandListOf(TaskList list) {
  switch (list) {
    case TaskList::MotionWait:
      return MotionWaitList;
    case TaskList::ServiceWait:
      return ServiceWaitList;
    case TaskList::EventWait:
      return EventWaitList;
    case TaskList::ProgramControlA:
      return ProgramControlListA;
    case TaskList::ProgramControlB:
      return ProgramControlListB;
    case TaskList::TimedWait:
      return TimedWaitList;
    case TaskList::ServiceRequestWait:
      return ServiceRequestWaitList;
    case TaskList::EtelWait:
      return EtelWaitList;
    case TaskList::TwinCatWait:
      return TwinCatWaitList;
    case TaskList::CanOpenWait:
      return CanOpenWaitList;
    case TaskList::PellorWait:
      return PellorWaitList;
    case TaskList::ControllerWait:
      return ControllerWaitList;
    case TaskList::IoWait:
      return IoWaitList;
    case TaskList::IoWait2:
      return IoWaitList2;
    case TaskList::WinWait:
      return WinWaitList;
    case TaskList::ProcessStep:
      return ProcessStepList;
    case TaskList::Transmit:
      return TransmitList;
    case TaskList::Sound:
      return SoundList;
    // The communication services' lists exist only while their switch is on.
    case TaskList::Gsm:
      return CommServiceList(CommService::Gsm);
    case TaskList::Telephony:
      return CommServiceList(CommService::Telephony);
    case TaskList::X10:
      return CommServiceList(CommService::X10);
    case TaskList::HeldCommand:
      return HeldCommandList;
    case TaskList::PlcInterrupt:
      return PlcInterruptTaskList;
    case TaskList::PlcCycle:
      return PlcCycleList;
    case TaskList::PlcSignal:
      return PlcSignalList;
    case TaskList::CncChannel:
      return CncChannelList;
    case TaskList::CncChildWait:
      return CncChildWaitList;
    case TaskList::LookAhead:
      return LookAheadList;
    case TaskList::ElementWait:
      return ElementWaitList;
    case TaskList::LatheChannel:
      return LatheChannelList;
    case TaskList::LatheChildWait:
      return LatheChildWaitList;
    case TaskList::DrillChannel:
      return DrillChannelList;
    case TaskList::DrillChildWait:
      return DrillChildWaitList;
    case TaskList::DrillMacroWait:
      return DrillMacroWaitList;
    case TaskList::LatheMacroWait:
      return LatheMacroWaitList;
  }
  return nullptr;
}

int16_t TaskRunsProgram(const CommandRecord* command, char* name) {
  return ChainRuns(command, PrepareName(name), nullptr) ? 1 : 0;
}

int16_t TaskRunsProgramInPath(const CommandRecord* command, char* name, const char* taskName) {
  if (taskName == nullptr) return 0;
  return ChainRuns(command, PrepareName(name), taskName) ? 1 : 0;
}

void ReleaseTaskPrograms(CommandRecord* command) {
  if (command == nullptr || command->ownerKind != kOwnerGpTask) return;
  ExecutionContext* context = command->programContext;
  for (int n = 0; context != nullptr && n < kMaxChainContexts; ++n, context = context->next) {
    if (context->program == nullptr) continue;
    Language().UnloadGpProgram(context->program);
    context->program = nullptr;
  }
}

CommandRecord* FindTaskByProgram(char* name, const char* taskName) {
  win32::Guard executive(ExecutiveLock());
  const std::string_view prepared = PrepareName(name);
  if (prepared.empty()) return nullptr;
  return FirstRunningIn(kFindTaskOrder, prepared, taskName);
}

int16_t IsProgramRunning(char* name) {
  win32::Guard executive(ExecutiveLock());
  return FindTaskByProgram(name, nullptr) != nullptr ? 1 : 0;
}

int16_t IsProgramRunningAllLocks(char* name) {
  const PlcThreadLocks plc;
  if (!plc.Held()) return kPlcLocksBusy;
  win32::Guard executive(ExecutiveLock());
  const std::string_view prepared = PrepareName(name);
  if (prepared.empty()) return 0;
  return FirstRunningIn(kRunningAllLocksOrder, prepared, nullptr) != nullptr ? 1 : 0;
}

int16_t KillTaskByProgram(char* name) { return KillFirstTask(kKillTaskOrder, name, nullptr); }

int16_t GetTaskStateByProgram(char* name, int16_t* resident) {
  return KillFirstTask(kTaskStateOrder, name, resident);
}

int16_t KillQueuedTaskByProgram(char* rawName) {
  const PlcThreadLocks plc;
  if (!plc.Held()) return kPlcLocksBusy;
  win32::Guard executive(ExecutiveLock());
  const std::string_view name = PrepareName(rawName);
  int16_t found = 0;
  if (!name.empty()) {
    // Interrupt tasks share the program with the scan's task. Their contexts keep the
    // program until they are freed, which drops only their own hold (a context cut loose
    // from it first would keep that hold for ever, and the unload below would never free
    // the program).
    for (CommandList* list : {PlcInterruptTaskList, PlcCycleList}) {
      if (list == nullptr) continue;
      for (int32_t p = 1;;) {
        CommandRecord* c = CommandPool.ListGetAt(list, p);
        if (c == nullptr) break;
        if (!ChainRuns(c, name, nullptr)) {
          ++p;
          continue;
        }
        found = 1;
        c->returnList = nullptr;
        CancelCommandMotion(c);
        DestroyPlcCommand(c);
        if (CommandPool.ListGetAt(list, p) == c) ++p;
      }
    }
    if (CommandRecord* c = FirstRunning(PlcSignalList, name, nullptr)) {
      found = 1;
      c->returnList = nullptr;
      CancelCommandMotion(c);
      CompleteCommand(c);
    }
    (void)Language().UnloadPlcProgram(rawName);
  }
  for (int slot = 0; slot < kPlcInterruptSlots; ++slot) (void)Language().DetachPlcInterrupt(slot);
  return found;
}

int16_t KillCncChannelByProgram(char* name) { return KillChannel(HeadKind::Cnc, name); }
int16_t KillLatheChannelByProgram(char* name) { return KillChannel(HeadKind::Lathe, name); }
int16_t KillDrillChannelByProgram(char* name) { return KillChannel(HeadKind::Drill, name); }
