// The end of a command's life.
//
// CompleteCommand (c) runs three passes:
//   1. clear the work: step counter (kept on the service-request wait list), command code,
//      request and result arguments;
//   2. done bits: c's bits join PendingDoneBits; the event-wait list is scanned for the head
//      commands of kind 4, then 7, then 8; each waiter takes the pending bits it awaits, so
//      every bit releases the first waiter that awaits it, in list order, and a bit nobody
//      awaits stays pending. A waiter left awaiting nothing is completed at once;
//   3. delivery, by the return list r and the resume mode m:
//        r null          -> a child marks its bit in its parent channel; otherwise the
//                           command is cancelled and finished;
//        r set, m 0      -> c moves to r; a child marks its bit and the last child wakes
//                           its parent; a plain command wakes its head thread and the
//                           process-step thread;
//        r set, m > 0    -> c is held on the held-command list with the list to return to;
//        r set, m -99    -> c ends its channel: a child marks its bit and the last child
//                           ends the parent's ISO process; a plain command is finished.
// A child is a head command whose head link points at its entry in the parent channel's
// head list (bit and parent). The last child (every bit of the channel's all-children mask
// done) either ends or wakes the parent; when the parent is recycled its head list goes with
// it, so the links of its children are cleared first.
#include "server/executive/command_lifecycle.h"

#include <unistd.h>

#include <algorithm>
#include <span>

#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/executive/executive_services.h"
#include "server/records/command_lists.h"
#include "server/records/event_message.h"
#include "server/records/execution_context.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/variant.h"

namespace {

enum class HeadKind { None, Cnc, Lathe, Drill };

HeadKind LinkKindOf(const CommandRecord& c) {
  if (c.cncHeadLink != nullptr) return HeadKind::Cnc;
  if (c.latheHeadLink != nullptr) return HeadKind::Lathe;
  if (c.drillHeadLink != nullptr) return HeadKind::Drill;
  return HeadKind::None;
}

ChannelHeadRecord*& HeadLinkOf(CommandRecord& c, HeadKind kind) {
  switch (kind) {
    case HeadKind::Lathe:
      return c.latheHeadLink;
    case HeadKind::Drill:
      return c.drillHeadLink;
    default:
      return c.cncHeadLink;
  }
}

IsoChannelRecord* ChannelOf(CommandRecord& parent, HeadKind kind) {
  switch (kind) {
    case HeadKind::Cnc:
      return parent.cncChannel;
    case HeadKind::Lathe:
      return parent.latheChannel;
    case HeadKind::Drill:
      return parent.drillChannel;
    default:
      return nullptr;
  }
}

win32::Event& HeadThreadEvent(HeadKind kind) {
  WorkerEvents& events = WorkerThreadEvents();
  switch (kind) {
    case HeadKind::Lathe:
      return events.latheHead;
    case HeadKind::Drill:
      return events.drillHead;
    default:
      return events.cncHead;
  }
}

// The parent side of a child's head link: both null when the link leads nowhere.
struct ParentChannel {
  CommandRecord* parent = nullptr;
  IsoChannelRecord* channel = nullptr;
  uint32_t bit = 0;
  bool Found() const { return parent != nullptr && channel != nullptr; }
};

ParentChannel ParentOf(CommandRecord& child, HeadKind kind) {
  ParentChannel found;
  ChannelHeadRecord* link = HeadLinkOf(child, kind);
  if (link == nullptr) return found;
  found.parent = link->channelCommand;
  found.bit = link->doneBit;
  if (found.parent != nullptr) found.channel = ChannelOf(*found.parent, kind);
  return found;
}

void CancelAndFinish(CommandRecord* c) {
  Executive().CancelCommandMotion(c);
  FinishCommand(c);
}

// The head list of a channel record is released with its command: no child may keep a
// link into it.
void DetachChildren(CommandRecord& parent, HeadKind kind) {
  IsoChannelRecord* channel = ChannelOf(parent, kind);
  if (channel == nullptr) return;
  for (ChannelHeadRecord* head = channel->headList; head != nullptr; head = head->next) {
    if (head->headCommand == nullptr) continue;
    ChannelHeadRecord*& link = HeadLinkOf(*head->headCommand, kind);
    if (link == head) link = nullptr;
  }
}

// Ends the parent's ISO process and recycles it (the drilling end says whether to).
void EndParentProcess(CommandRecord& child, CommandRecord& parent, HeadKind kind) {
  bool recycle = true;
  switch (kind) {
    case HeadKind::Cnc:
      Executive().EndIsoProcessCnc(&parent, 0);
      break;
    case HeadKind::Lathe:
      Executive().EndIsoProcessTornio(&parent, 0);
      break;
    case HeadKind::Drill:
      recycle = Executive().EndIsoProcessForatrice(&parent, 0, 0) != 0;
      break;
    case HeadKind::None:
      return;
  }
  if (!recycle) return;
  if (kind != HeadKind::Drill) {  // the drilling channel record is not released with its command
    DetachChildren(parent, kind);
    HeadLinkOf(child, kind) = nullptr;
  }
  RecycleCommand(CommandPool, parent.owner, &parent);
}

// The last child of a waiting parent is in: the parent goes on where it waits to.
void WakeParent(CommandRecord& parent, IsoChannelRecord& channel, HeadKind kind) {
  if (kind == HeadKind::Cnc && parent.owner == LookAheadList) {
    Executive().SetCncLookAheadFlag(channel.headNumber);
    WorkerThreadEvents().lookAhead.Set();
    return;
  }
  CommandList* target = parent.returnList;
  parent.returnList = nullptr;
  CommandPool.MoveCommand(parent.owner, target, &parent);
  HeadThreadEvent(kind).Set();
}

void ReportStreamElement(CommandRecord& parent, IsoChannelRecord& channel) {
  if (channel.streamFlag == 0) return;
  Executive().ResetStreamForcedInput(&parent);
  if (Executive().CncHeadRunState(channel.headNumber) != 2 && channel.suppressionFlag == 0) {
    Executive().PostElementDone(&parent);
  }
}

// ---- pass 1 and 2 ----

void ClearWork(CommandRecord& c) {
  if (c.owner != ServiceRequestWaitList) c.stepCounter = 0;
  c.commandCode = 0;
  GiveBackSharedArea(c.requestArgument);
  ArgumentPool.RecycleArgument(ArgumentList, c.requestArgument);
  ArgumentPool.RecycleArgument(ArgumentList, c.resultArgument);
  c.requestArgument = nullptr;
  c.resultArgument = nullptr;
}

void ReleaseDoneBitWaiters(int16_t ownerKind) {
  int32_t position = 1;
  while (CommandRecord* w = CommandPool.ListGetAt(EventWaitList, position)) {
    if (w->ownerKind != ownerKind || w->awaitedDoneBits == 0) {
      ++position;
      continue;
    }
    const uint32_t awaited = w->awaitedDoneBits;
    w->awaitedDoneBits &= ~PendingDoneBits;
    PendingDoneBits &= ~awaited;
    if (w->awaitedDoneBits == 0 && w->secondWaitWord == 0) {
      CompleteCommand(w);
      if (w->owner == EventWaitList) ++position;  // still here: it waits on for nothing
    } else {
      ++position;
    }
  }
}

// ---- pass 3: delivery ----

void DeliverWithoutReturnList(CommandRecord& c) {
  c.resumeMode = kResumeNormal;
  const HeadKind kind = LinkKindOf(c);
  if (kind == HeadKind::None) {
    CancelAndFinish(&c);
    return;
  }
  ParentChannel link = ParentOf(c, kind);
  if (kind == HeadKind::Drill) {
    if (!link.Found() || !MarkChildDone(*link.channel, link.bit)) {
      CancelAndFinish(&c);
      return;
    }
    if (link.parent->returnList == nullptr) {
      FinishCommand(&c);
      return;
    }
    EndParentProcess(c, *link.parent, kind);
    CancelAndFinish(&c);
    return;
  }
  if (!link.Found() || !MarkChildDone(*link.channel, link.bit)) return;
  if (link.parent->returnList != nullptr) {
    EndParentProcess(c, *link.parent, kind);
  } else {
    FinishCommand(&c);
  }
}

void DeliverToReturnList(CommandRecord& c, CommandList* r) {
  c.returnList = nullptr;
  CommandPool.MoveCommand(c.owner, r, &c);
  const HeadKind kind = LinkKindOf(c);
  if (kind == HeadKind::None) {
    if (win32::Event* own = WorkerThreadEvents().HeadEvent(c.ownerKind)) own->Set();
    WorkerThreadEvents().processStep.Set();
    return;
  }
  ParentChannel link = ParentOf(c, kind);
  if (!link.Found() || !MarkChildDone(*link.channel, link.bit)) return;
  if (kind == HeadKind::Cnc) ReportStreamElement(*link.parent, *link.channel);
  if (link.parent->returnList != nullptr) {
    WakeParent(*link.parent, *link.channel, kind);
  } else {
    FinishCommand(&c);
  }
}

void HoldCommand(CommandRecord& c, CommandList* r) {
  CommandList* current = c.owner;
  if (current == MotionWaitList || IsModuleWaitList(current)) {
    c.savedList = r;
    c.returnList = nullptr;
    if (c.resumeMode == kResumeHeld && current != MotionWaitList) {
      c.resumeMode = ModuleResumeCode(current);
    }
  } else {
    c.savedList = current;
  }
  CommandPool.MoveCommand(current, HeldCommandList, &c);
}

void EndChannelByCommand(CommandRecord& c, CommandList* r) {
  c.resumeMode = kResumeNormal;
  c.returnList = nullptr;
  const HeadKind kind = LinkKindOf(c);
  if (kind == HeadKind::None) {
    CancelAndFinish(&c);
    return;
  }
  CommandPool.MoveCommand(c.owner, r, &c);
  ParentChannel link = ParentOf(c, kind);
  if (!link.Found() || !MarkChildDone(*link.channel, link.bit)) return;
  if (link.parent->returnList != nullptr) {
    EndParentProcess(c, *link.parent, kind);
  } else {
    FinishCommand(&c);
  }
}

void Deliver(CommandRecord& c) {
  CommandList* r = c.returnList;
  const int16_t m = c.resumeMode;
  if (r == nullptr) {
    DeliverWithoutReturnList(c);
  } else if (m == kResumeNormal) {
    DeliverToReturnList(c, r);
  } else if (m > 0) {
    HoldCommand(c, r);
  } else if (m == kResumeEndsChannel) {
    EndChannelByCommand(c, r);
  }
  // any other resume mode: the command stays as it is
}

// ---- completion report ----

Variant* ProgramLocalsVariant(const CommandRecord& c, int32_t& count) {
  const ExecutionContext* context = c.programContext;
  count = 0;
  // An ISO channel's context is gone by now: the integer says whether its program ended on an
  // error (the channel's error word) or not (0).
  if (context == nullptr) return AllocVariantInt16(c.errorWord);
  if (context->locals != nullptr && context->localCount > 0) {
    count = std::min<int32_t>(context->localCount, kMaxReportedLocals);
  }
  return AllocVariantDoubles(std::span<const double>(context->locals, static_cast<size_t>(count)));
}

bool PostCompletionMessage(const CommandRecord& c) {
  switch (c.completionKind) {
    case kCompletionAxisMotion:
      return PostOnCompleteCommand("CommandMotionAxes", c.handle, c.completionValue, 1,
                                   AllocVariantInt16(0), c.caller);
    case kCompletionProgramRun: {
      int32_t count = 0;
      Variant* locals = ProgramLocalsVariant(c, count);
      return PostOnCompleteCommand("ExecSubSystemProcess", c.handle, c.completionValue, count,
                                   locals, c.caller);
    }
    case kCompletionInstruction:
      return PostOnCompleteCommand("ExecSubSystemInstruction", c.completionParameter,
                                   c.completionValue, 1, AllocVariantInt16(0), c.caller);
    default:
      return PostOnCompleteCommand("", 0, 0, 0, AllocVariantInt16(0), c.caller);
  }
}

void ReleaseOwnedBlock(void*& block) {
  ReleaseBlock(block);
  block = nullptr;
}

}  // namespace

void ReleaseCommandOwned(CommandRecord& c) {
  // A spindle command's argument goes back once; its partner forgets the link.
  ArgumentPool.RecycleArgument(ArgumentList, c.surfaceSpeed);
  c.surfaceSpeed = nullptr;
  if (CommandRecord* partner = c.spindleFollowing) {
    if (partner->spindleFollowing == &c) partner->spindleFollowing = nullptr;
    c.spindleFollowing = nullptr;
  }
  ExecutionContext* context = c.programContext;
  c.programContext = nullptr;
  ExecutionContext* ahead = c.lookAheadContext;
  c.lookAheadContext = nullptr;
  // A companion program's pair: contexts, so that their file is closed (the look-ahead first,
  // it shares the companion's handle).
  auto* companion = static_cast<ExecutionContext*>(c.companionContexts[0]);
  auto* companionAhead = static_cast<ExecutionContext*>(c.companionContexts[1]);
  c.companionContexts[0] = c.companionContexts[1] = nullptr;
  for (void** block : {&c.ownedBlock1, &c.ownedBlock2, &c.ownedBlock3, &c.ownedBlock4,
                       &c.ownedBlock5, &c.ownedBlock6, &c.ownedBlock7, &c.cannedCycle}) {
    ReleaseOwnedBlock(*block);
  }
  ReleaseBlock(c.plTaskState);
  c.plTaskState = nullptr;
  ReleaseIsoChannelRecord(c.cncChannel);
  c.cncChannel = nullptr;
  ReleaseIsoChannelRecord(c.latheChannel);
  c.latheChannel = nullptr;
  c.instruction = nullptr;  // belongs to its program

  GiveBackSharedArea(c.requestArgument);
  ArgumentPool.RecycleArgument(ArgumentList, c.requestArgument);
  ArgumentPool.RecycleArgument(ArgumentList, c.resultArgument);
  c.requestArgument = nullptr;
  c.resultArgument = nullptr;

  if (c.subRecordList != nullptr) SubRecordPool.EmptyAndReturnList(c.subRecordList);
  c.subRecordList = nullptr;
  c.subRecordFlag = 0;

  for (ExecutionContext* owned : {companionAhead, companion, ahead, context}) {
    if (owned != nullptr) Executive().FreeExecutionContext(owned);
  }
}

void CompleteCommand(CommandRecord* command) {
  if (command == nullptr) return;
  ClearWork(*command);
  SignalDoneBits(*command);
  Deliver(*command);
}

void SignalDoneBits(CommandRecord& c) {
  if (c.doneBits == 0) return;
  PendingDoneBits |= static_cast<uint32_t>(c.doneBits);
  c.doneBits = 0;
  for (int16_t kind : {kOwnerCncHead, kOwnerLatheHead, kOwnerDrillHead}) {
    ReleaseDoneBitWaiters(kind);
  }
}

void ResumeServedCommand(CommandRecord& task) {
  CommandRecord* served = task.servedCommand;
  if (served == nullptr) return;
  Executive().ResumeServedHeadCommand(&task);
  if (served->linkedSubCommand == &task) served->linkedSubCommand = nullptr;
}

int32_t FinishCommand(CommandRecord* c) {
  if (c == nullptr) return 0;
  ResumeServedCommand(*c);
  if (c->completionValue != 0) PostCommandCompletion(c);
  if (c->handleBorrowed == 0) FreeHandle(c->handle);
  if (c->fileOpen != 0) {
    if (c->fileHandle >= 0) ::close(c->fileHandle);
    c->fileHandle = 0;
    c->fileOpen = 0;
  }
  if (c->groupBits != 0) Executive().LeaveAllTaskGroups(c);
  // The channel records go with the command: its children's head links into them go first.
  DetachChildren(*c, HeadKind::Cnc);
  DetachChildren(*c, HeadKind::Lathe);
  ReleaseCommandOwned(*c);
  c->handle = 0;
  return RecycleCommand(CommandPool, c->owner, c);
}

int32_t RecycleCommand(CommandPoolType& pool, CommandList* list, CommandRecord* command) {
  ExecutionContext* contexts[4] = {};
  const int32_t count = pool.RecycleRecordWith(list, command, [&](CommandRecord& c) {
    if (c.handle != 0 && c.handleBorrowed == 0) FreeHandle(c.handle);
    c.handle = 0;
    c.stepCounter = 0;
    // Released once the pool's lock is left (the companion's look-ahead before it).
    contexts[0] = static_cast<ExecutionContext*>(c.companionContexts[1]);
    contexts[1] = static_cast<ExecutionContext*>(c.companionContexts[0]);
    contexts[2] = c.lookAheadContext;
    contexts[3] = c.programContext;
    c.companionContexts[0] = c.companionContexts[1] = nullptr;
    c.programContext = nullptr;
    c.lookAheadContext = nullptr;
    ReleaseCommandOwned(c);
  });
  for (ExecutionContext* context : contexts) {
    if (context != nullptr) Executive().FreeExecutionContext(context);
  }
  return count;
}

bool PostCommandCompletion(CommandRecord* c) {
  if (c == nullptr) return false;
  bool result = false;
  if (c->caller == kCallerSynchronous) {
    if (c->callerEvent != nullptr) {
      c->callerEvent->Set();
      result = true;
    }
    c->caller = kCallerAllClients;
    c->callerEvent = nullptr;
  } else {
    result = PostCompletionMessage(*c);
  }
  c->completionKind = kCompletionNone;
  c->completionValue = 0;
  c->completionParameter = 0;
  return result;
}
