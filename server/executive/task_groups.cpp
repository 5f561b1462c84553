/*
 * Lets tasks form numbered groups, wait for one another and share axis targets. A slot holds a
 * group's counts, meeting and shared values, while bit masks in the command record say which
 * groups a task belongs to and what it waits for; waiting tasks stand on the event-wait list.
 * Joining gathers the expected members, starting a move sends or defers it against the group's
 * first target, and a release or departure frees those waiting. The functions take no lock of
 * their own around this shared state, so callers must serialise them.
 */
#include "server/executive/task_groups.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/motion_signal_rows.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kMostEntries = 16;  // the request's entry table
constexpr int kLinOfferType = 30;
constexpr int16_t kReportSeverity = -2;

// Group n lives at index n - 1 and owns bit n - 1 of the masks in a command record: group 3 is
// index 2, mask 4. BitOf and SlotOf check nothing, so a number passed in goes through ValidSlot
// first.
std::array<TaskGroupSlot, kTaskGroupSlots> g_slots{};
// Counts joins, not members: leaving does not lower it, and it returns to 0 on a reset or once no
// slot is in use. While it is 0, moves skip the group lookup.
int16_t g_joinCount = 0;

bool ValidSlot(int n) { return n >= 1 && n <= kTaskGroupSlots; }
uint32_t BitOf(int n) { return 1u << (n - 1); }
TaskGroupSlot& SlotOf(int n) { return g_slots[static_cast<size_t>(n - 1)]; }
bool InUse(const TaskGroupSlot& slot, int n) {
  return slot.state != TaskGroupState::Free && slot.number == n;
}

std::string_view NameOf(const TaskGroupSlot& slot) {
  return std::string_view(slot.name, strnlen(slot.name, sizeof slot.name));
}

void ClearSlot(int n) { SlotOf(n) = TaskGroupSlot{}; }

void ZeroCountWhenNoneInUse() {
  for (const TaskGroupSlot& slot : g_slots) {
    if (slot.state != TaskGroupState::Free) return;
  }
  g_joinCount = 0;
}

// Ends the meeting only: name, number, members and shared values stay, so the next move can open a
// new meeting in the same group.
void ClearMeet(TaskGroupSlot& slot) {
  slot.meetCount = 0;
  slot.state = TaskGroupState::Open;
  slot.meetFlag = 0;
  slot.meetOwner = nullptr;
  slot.meetValue = 0.0;
  slot.secondOwner = nullptr;
}

bool Touchable(const CommandRecord& record) { return record.ownerKind != kOwnerCncHead; }

// The task waits on the event-wait list; its return list is where it stands now.
void Park(CommandRecord* task) {
  // A task already parked keeps its return list; storing the owner again would make the event-wait
  // list its own way back.
  if (task->owner == EventWaitList) return;
  task->returnList = task->owner;
  CommandPool.MoveCommand(task->owner, EventWaitList, task);
}

// Back to its return list, which is cleared; the process-step thread goes on with it.
void Unpark(CommandRecord* task) {
  CommandList* back = task->returnList;
  task->returnList = nullptr;
  if (back == nullptr || task->owner == back) return;
  CommandPool.MoveCommand(task->owner, back, task);
  WorkerThreadEvents().processStep.Set();
}

// Walks the event-wait list from position 1; visit answers true when the record left it.
template <class Visit>
void WalkEventWaiters(Visit visit) {
  int32_t position = 1;
  while (CommandRecord* record = CommandPool.ListGetAt(EventWaitList, position)) {
    // When a record leaves, the next slides into its position, so the position advances only if
    // the same record is still there. With A and B waiting and A completed, B is met at position
    // 1.
    if (!Touchable(*record) || !visit(*record) ||
        CommandPool.ListGetAt(EventWaitList, position) == record) {
      ++position;
    }
  }
}

// The deferred moves that release frees are collected first and sent after the walk: a move
// sent again may wait again at the end of the list, and must not be met twice in one pass.
template <class Release>
bool RestartDeferredMoves(Release release) {
  std::vector<CommandRecord*> freed;
  WalkEventWaiters([&](CommandRecord& r) {
    if (release(r)) freed.push_back(&r);
    return false;
  });
  for (CommandRecord* r : freed) {
    // Restarting an earlier move may have shifted this one or deferred it again, so both
    // conditions are tested afresh.
    if (r->owner == EventWaitList && r->groupMeetBits == 0) StartGroupedMove(r);
  }
  return !freed.empty();
}

// Pass 1: those gathering or leaving lose the bit and, waiting for nothing more, complete.
// Pass 2: the group's deferred moves lose it and are sent. True when a move was restarted.
bool ReleaseGroup(uint32_t bit) {
  // Wait bits 5 mean groups 1 and 3; releasing group 1 leaves 4, and the task keeps waiting.
  // Membership is not tested, since a leaving task has already lost that bit.
  WalkEventWaiters([bit](CommandRecord& r) {
    if ((r.groupWaitBits & bit) == 0) return false;
    r.groupWaitBits &= ~bit;
    if (r.groupWaitBits != 0) return false;
    CompleteCommand(&r);
    return true;
  });
  // MeetGroupValue marks a deferred move with all its task's groups, so a task in two groups
  // restarts here only after both are released.
  return RestartDeferredMoves([bit](CommandRecord& r) {
    if ((r.groupBits & bit) == 0 || (r.groupMeetBits & bit) == 0) return false;
    r.groupMeetBits &= ~bit;
    return r.groupMeetBits == 0;
  });
}

// Those waiting for the owner's move of any of bits stop waiting for it.
void ReleaseOwnerWaiters(const CommandRecord* owner, uint32_t bits) {
  WalkEventWaiters([owner, bits](CommandRecord& r) {
    if (&r == owner || (r.groupOwnerWaitBits & bits) == 0) return false;
    r.groupOwnerWaitBits &= ~bits;
    if (r.groupOwnerWaitBits != 0) return false;
    CompleteCommand(&r);
    return true;
  });
}

// The first slot the task belongs to, in use, named after the axis; 0 when none.
int SlotOfAxis(const CommandRecord& task, std::string_view axis) {
  for (int n = 1; n <= kTaskGroupSlots; ++n) {
    if ((task.groupBits & BitOf(n)) == 0) continue;
    const TaskGroupSlot& slot = SlotOf(n);
    if (InUse(slot, n) && NameOf(slot) == axis) return n;
  }
  return 0;
}

void Append(AxisMotionRequest& request, std::string_view axis, double target) {
  if (request.entryCount < 0) request.entryCount = 0;
  // An entry beyond the table is dropped; StartGroupedMove stays within it by clamping the old
  // count.
  if (request.entryCount >= kMostEntries) return;
  ManualAxisEntry& entry = request.entries[request.entryCount];
  std::memset(entry.name, 0, sizeof entry.name);
  std::memcpy(entry.name, axis.data(), std::min(axis.size(), sizeof entry.name - 1));
  entry.target = target;
  ++request.entryCount;
}

// ---- the deferred move ----

AxisMotionRequest& MoveOf(ArgumentRecord& record) {
  return *reinterpret_cast<AxisMotionRequest*>(record.data);
}

void ReportRefusal(CommandRecord* task, int16_t status) {
  if (AlarmLatched.load() != 0) return;
  std::string text = MessageText(MessageId::MotionRequestError) + std::to_string(status);
  (void)AppendCommandLocation(text, task);
  LogEvent(text, kReportSeverity);
}

bool IsLin(const CommandRecord& task) {
  return task.instruction != nullptr && std::strncmp(task.instruction->mnemonic, "LIN", 3) == 0;
}

// Waits on list with its code; back to where it stands at the completion.
void ParkForMotion(CommandRecord* task, CommandList* list) {
  task->returnList = task->owner;
  CommandPool.MoveCommand(task->owner, list, task);
}

// The instruction is over: the task goes on from where it stands (a completion without a
// return list would end the task itself).
void EndInstruction(CommandRecord* task) {
  if (task->returnList == nullptr) task->returnList = task->owner;
  CompleteCommand(task);
}

// Axis modules are offered the request first, and the driver gets it only if none takes it. A
// running motion parks the task; otherwise the instruction ends at once, and a refusal is logged
// but still lets the task go on.
void Send(CommandRecord* task) {
  AxisMotionRequest& request = MoveOf(*task->requestArgument);
  VosDrvCommandRecord& header = request.header;
  const bool mov = task->commandCode == static_cast<int32_t>(MotionCode::Mov);
  const int type = mov && IsLin(*task) ? kLinOfferType : header.code;
  const ModuleTake take = OfferToAxisModules(kEveryModule, &header, type, 0, task);
  if (take.taken) {
    if (take.result == 1) {
      ParkForMotion(task, ModuleWaitListOf(take.module));
      return;
    }
    const int16_t status = take.answer != 0 ? take.answer : header.status;
    if (status != 0) ReportRefusal(task, status);
    EndInstruction(task);
    return;
  }
  SendDriverCommand(&header);
  if (header.pending != 0) {
    ParkForMotion(task, MotionWaitList);
    return;
  }
  if (header.status != 0) ReportRefusal(task, header.status);
  EndInstruction(task);
}

}  // namespace

std::array<TaskGroupSlot, kTaskGroupSlots>& TaskGroupTable() { return g_slots; }
int16_t TaskGroupJoinCount() { return g_joinCount; }
bool TaskGroupsInUse() { return g_joinCount != 0; }

// Touches the table and the count only; group bits and waits held in command records stay as they
// are.
void ResetTaskGroups() {
  g_slots.fill(TaskGroupSlot{});
  g_joinCount = 0;
}

// Answers 1 both when the task goes on and when it is parked. With three expected, the first two
// joins bring the count to 1 and 2 and park their tasks; the third reaches 3, is not parked and
// frees the others. A bad argument or a name differing from the slot's answers 0 before anything
// changes.
int JoinTaskGroup(CommandRecord* task, int n, std::string_view name, int expected) {
  if (task == nullptr || !ValidSlot(n) || name.empty() || name.size() > kTaskGroupNameChars ||
      expected <= 0) {
    return 0;
  }
  const uint32_t bit = BitOf(n);
  TaskGroupSlot& slot = SlotOf(n);
  if (InUse(slot, n) && (task->groupBits & bit) == 0) {
    if (NameOf(slot) != name) return 0;
    ++slot.memberCount;
  } else {
    // Reached for a free slot and for a member joining its group again: the slot starts over with
    // one member, but the two shared values carry over.
    const double sharedCommandValue = slot.sharedCommandValue;
    const double sharedValue = slot.sharedValue;
    slot = TaskGroupSlot{};
    std::memcpy(slot.name, name.data(), name.size());
    slot.number = static_cast<int16_t>(n);
    slot.state = TaskGroupState::Open;
    slot.memberCount = 1;
    slot.sharedCommandValue = sharedCommandValue;
    slot.sharedValue = sharedValue;
  }
  task->groupWaitBits = 0;
  task->groupBits |= bit;
  if (g_joinCount < kTaskGroupJoinCountMax) ++g_joinCount;
  if (slot.memberCount < expected) {
    slot.state = TaskGroupState::Gathering;
    task->groupWaitBits |= bit;
    Park(task);
    return 1;
  }
  if (slot.memberCount > expected) return 0;
  slot.state = TaskGroupState::Open;
  WalkEventWaiters([bit](CommandRecord& r) {
    if ((r.groupBits & bit) == 0 || (r.groupWaitBits & bit) == 0) return false;
    r.groupWaitBits &= ~bit;
    if (r.groupWaitBits != 0) return false;
    Unpark(&r);
    return true;
  });
  return 1;
}

// When three members leave in turn with no meeting open, the first two park; the third brings the
// count to 0, which releases both and frees the slot. With two of three at a meeting, the
// departure of the third releases those two.
void LeaveTaskGroup(CommandRecord* task, int n) {
  if (task == nullptr || !ValidSlot(n)) return;
  const uint32_t bit = BitOf(n);
  TaskGroupSlot& slot = SlotOf(n);
  if ((task->groupBits & bit) == 0) {
    // Not a member: the slot is freed for everyone; its waiting members go on.
    const bool wasInUse = slot.state != TaskGroupState::Free;
    ClearSlot(n);
    if (wasInUse) (void)ReleaseGroup(bit);
    ZeroCountWhenNoneInUse();
    return;
  }
  if (InUse(slot, n)) {
    --slot.memberCount;
    if (slot.memberCount <= slot.meetCount) {
      // Done before the task parks below, so that a leaver is not freed by its own departure.
      ClearMeet(slot);
      (void)ReleaseGroup(bit);
    }
    if (slot.memberCount <= 0) {
      ClearSlot(n);
      ZeroCountWhenNoneInUse();
    } else {
      slot.state = TaskGroupState::Leaving;
      task->groupWaitBits |= bit;
      Park(task);
    }
  }
  task->groupBits &= ~bit;
}

// Counts one arrival at the meeting; the last frees the others. Say A moves to 10 and B, wanting
// 20, is deferred: the count is 1. A's release makes it 2, B's move restarts, and A waits with the
// count at 1 until B's own release.
void ReleaseTaskGroupMember(CommandRecord* task, int n) {
  if (task == nullptr || !ValidSlot(n)) return;
  const uint32_t bit = BitOf(n);
  TaskGroupSlot& slot = SlotOf(n);
  if ((task->groupBits & bit) == 0 || !InUse(slot, n) || slot.memberCount == 0) return;
  const auto waitAtMeet = [&] {
    slot.state = TaskGroupState::Meeting;
    task->groupWaitBits |= bit;
    Park(task);
  };
  ++slot.meetCount;
  if (slot.meetCount < slot.memberCount) {
    waitAtMeet();
    return;
  }
  // Must come before ReleaseGroup: the moves restarted there pass through MeetGroupValue, where
  // the first needs meetFlag at 0 to become the new owner.
  ClearMeet(slot);
  if (!ReleaseGroup(bit)) return;
  // Restarted moves open a new meeting, so this task counts as an arrival there instead of going
  // on.
  ++slot.meetCount;
  if (slot.meetCount < slot.memberCount) waitAtMeet();
}

void LeaveAllTaskGroups(CommandRecord* task) {
  if (task == nullptr) return;
  uint32_t left = 0;
  for (int n = 1; n <= kTaskGroupSlots; ++n) {
    const uint32_t bit = BitOf(n);
    TaskGroupSlot& slot = SlotOf(n);
    if ((task->groupBits & bit) == 0 || !InUse(slot, n)) continue;
    left |= bit;
    // A pointer to an ended task must not outlive it: whoever waits for its move goes on.
    if (slot.secondOwner == task) {
      ReleaseOwnerWaiters(task, bit);
      slot.secondOwner = nullptr;
    }
    if (slot.meetOwner == task) slot.meetOwner = nullptr;
    if (--slot.memberCount <= 0) {
      ClearSlot(n);
      ZeroCountWhenNoneInUse();
    }
  }
  task->groupBits = 0;
  if (left == 0) return;
  // Only the partners of the groups it left: another group's gathering goes on waiting.
  WalkEventWaiters([task, left](CommandRecord& r) {
    if (&r == task || (r.groupWaitBits & left) == 0) return false;
    r.groupWaitBits = 0;
    CompleteCommand(&r);
    return true;
  });
  (void)RestartDeferredMoves([task, left](CommandRecord& r) {
    if (&r == task || r.groupMeetBits == 0 || (r.groupBits & left) == 0) return false;
    r.groupMeetBits &= ~r.groupBits;
    return r.groupMeetBits == 0;
  });
}

// Answers 1 only when the move must wait. If the first member sends the axis to 100, a second
// asking for 100 gets no entry, while one asking for 120 has its entry stored and is deferred. The
// match is exact, with no tolerance.
int MeetGroupValue(CommandRecord* task, AxisMotionRequest& request, std::string_view axis,
                   double target) {
  const int n = task != nullptr ? SlotOfAxis(*task, axis) : 0;
  if (n == 0) {
    Append(request, axis, target);
    return 0;
  }
  TaskGroupSlot& slot = SlotOf(n);
  if (slot.meetFlag == 0) {
    slot.meetFlag = 1;
    slot.meetOwner = task;
    slot.secondOwner = task;
    slot.meetValue = target;
    Append(request, axis, target);
    return 0;
  }
  if (slot.meetValue == target) return 0;  // the owner's move covers it
  task->groupMeetBits = task->groupBits;
  slot.state = TaskGroupState::Meeting;
  ++slot.meetCount;
  Append(request, axis, target);
  return 1;
}

namespace {

// The first member to ask sets the value and later ones receive it: 50, then 70, gives 50 to both.
// ClearMeet leaves the flag set, so the value stays in force beyond a meeting.
double Share(CommandRecord* task, int16_t kind, std::string_view axis, double value,
             double TaskGroupSlot::*stored, int16_t TaskGroupSlot::*flag) {
  if (task == nullptr || kind != kSharedArgumentKind) return value;
  const int n = SlotOfAxis(*task, axis);
  if (n == 0) return value;
  TaskGroupSlot& slot = SlotOf(n);
  if (slot.*flag != 0) return slot.*stored;
  slot.*flag = 1;
  slot.*stored = value;
  return value;
}

}  // namespace

double ShareGroupValue(CommandRecord* task, int16_t argumentKind, std::string_view axis,
                       double value) {
  return Share(task, argumentKind, axis, value, &TaskGroupSlot::sharedValue,
               &TaskGroupSlot::sharedFlag);
}

double ShareCommandGroupValue(CommandRecord* task, int16_t argumentKind, std::string_view axis,
                              double value) {
  return Share(task, argumentKind, axis, value, &TaskGroupSlot::sharedCommandValue,
               &TaskGroupSlot::sharedCommandFlag);
}

// An owner's completion frees whoever waits for its move. A task in exactly one group waits while
// another task is recorded as owner there; with no group or several, it completes at once.
void ReleaseCommandGroups(CommandRecord* task) {
  if (task == nullptr) return;
  for (TaskGroupSlot& slot : g_slots) {
    if (slot.secondOwner != task) continue;
    ReleaseOwnerWaiters(task, task->groupBits);
    slot.secondOwner = nullptr;
    CompleteCommand(task);
    return;
  }
  if (std::popcount(task->groupBits) == 1) {
    const int n = std::countr_zero(task->groupBits) + 1;
    const TaskGroupSlot& slot = SlotOf(n);
    if (slot.secondOwner != nullptr) {
      task->groupOwnerWaitBits = task->groupBits;
      // Moved directly because Park would overwrite the return list the task already holds with
      // the list it stands on now.
      CommandPool.MoveCommand(task->owner, EventWaitList, task);
      return;
    }
  }
  CompleteCommand(task);
}

// Serves a first start and the restart of a deferred move alike; each time the targets are matched
// against the groups afresh.
void StartGroupedMove(CommandRecord* task) {
  if (task == nullptr) return;
  // Puts a deferred task back on its own list first, so that a later park records that list as the
  // way back.
  Unpark(task);
  const bool move = task->commandCode == static_cast<int32_t>(MotionCode::Mov) ||
                    task->commandCode == static_cast<int32_t>(MotionCode::Mor);
  if (!move || task->requestArgument == nullptr) return;
  ArgumentRecord* rebuilt = ArgumentPool.NewArgument(ArgumentList);
  if (rebuilt == nullptr) {  // no record to rebuild into: the old request goes as it is
    Send(task);
    return;
  }
  const AxisMotionRequest& old = MoveOf(*task->requestArgument);
  AxisMotionRequest& request = MoveOf(*rebuilt);
  request.header.code = old.header.code;
  request.header.id = old.header.id;
  request.velocity = old.velocity;
  request.extraValue = old.extraValue;
  request.outputNumber = old.outputNumber;
  request.outputLevel = old.outputLevel;
  request.entryCount = 0;
  const int count = std::clamp<int>(old.entryCount, 0, kMostEntries);
  bool waits = false;
  for (int i = 0; i < count; ++i) {
    const ManualAxisEntry& entry = old.entries[i];
    const std::string_view name(entry.name, strnlen(entry.name, sizeof entry.name));
    if (!TaskGroupsInUse()) {
      Append(request, name, entry.target);
    } else if (MeetGroupValue(task, request, name, entry.target) == 1) {
      waits = true;
    }
  }
  // Three entries give 114 + 48 = 162.
  const uint16_t length = static_cast<uint16_t>(114 + 16 * request.entryCount);
  request.header.length = length;
  rebuilt->length = length;
  // The reference old points into this record, so it is recycled only after the last read.
  ArgumentPool.RecycleArgument(ArgumentList, task->requestArgument);
  task->requestArgument = rebuilt;
  // Nothing is left to send: the group's moves cover the axes, or the old request held none.
  if (request.entryCount == 0) {
    EndInstruction(task);
    return;
  }
  if (waits) {
    Park(task);
    return;
  }
  Send(task);
}
