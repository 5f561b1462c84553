#pragma once
// Task groups: automation tasks that share an axis coordinate their moves. A group is one of
// 32 slots named after the shared axis; slot n (1-32) is bit n-1 of the task's bit words.
//
//   join ─► gathering (4) until the expected members joined ─► open (1)
//   open ─► meeting (2)  a member waits at a meet point (its move has another target than
//                        the meet owner's) or a member releases its partners
//        ─► leaving (3)  a member left while others remain; it waits for them
//   the last member leaves ─► free (0), the slot cleared
//
// A task waits on the event-wait list with its return list set, for one of four reasons:
//   groupWaitBits       gathering or leaving: released by the group's release (completed)
//   groupMeetBits       its move is deferred: rebuilt and sent at the release
//   groupOwnerWaitBits  its move is done, the meet owner's is not: completed at the owner's end
// Head commands on the event-wait list (owner kind 4) are never touched here.
//
// The join counter counts joins while any slot is in use (0 once none is, capped at 32767);
// while it is non-zero MOV and MOR completions go through ReleaseCommandGroups.
//
// Refused: a slot outside 1-32, a name over 31 characters or empty, a join expecting no
// member. Everything runs under ExecutiveLock.
#include <array>
#include <cstdint>
#include <string_view>

struct AxisMotionRequest;
struct CommandRecord;

inline constexpr int kTaskGroupSlots = 32;
inline constexpr size_t kTaskGroupNameChars = 31;
inline constexpr int16_t kTaskGroupJoinCountMax = 32767;

enum class TaskGroupState : int16_t {
  Free = 0,
  Open = 1,
  Meeting = 2,
  Leaving = 3,
  Gathering = 4,
};

struct TaskGroupSlot {
  int16_t number;  // n while in use, 0 when free
  TaskGroupState state;
  char name[kTaskGroupNameChars + 1];  // the shared axis
  int16_t memberCount;
  int16_t meetFlag;   // 1 once a meet owner is registered
  int16_t meetCount;  // members counted at the meet point or released
  double sharedCommandValue;
  int16_t sharedCommandFlag;
  double sharedValue;
  int16_t sharedFlag;
  CommandRecord* meetOwner;
  double meetValue;            // the meet owner's target
  CommandRecord* secondOwner;  // cleared when the owner's move completes
};

std::array<TaskGroupSlot, kTaskGroupSlots>& TaskGroupTable();
int16_t TaskGroupJoinCount();
// The join counter is non-zero.
bool TaskGroupsInUse();
// Every slot free and the join counter 0 (the stop of every task).
void ResetTaskGroups();

// 1 joined (the task may now wait for the others), 0 refused.
int JoinTaskGroup(CommandRecord* task, int slot, std::string_view name, int expected);
void LeaveTaskGroup(CommandRecord* task, int slot);
void ReleaseTaskGroupMember(CommandRecord* task, int slot);
// A task with group bits ends.
void LeaveAllTaskGroups(CommandRecord* task);

// Appends (axis, target) to the request unless the meet owner already moves the axis to the
// same target; 1 when the task must wait at the meet point.
int MeetGroupValue(CommandRecord* task, AxisMotionRequest& request, std::string_view axis,
                   double target);
// The value the group's first member stored for the axis (argument kind 9 only), else value.
inline constexpr int16_t kSharedArgumentKind = 9;
double ShareGroupValue(CommandRecord* task, int16_t argumentKind, std::string_view axis,
                       double value);
double ShareCommandGroupValue(CommandRecord* task, int16_t argumentKind, std::string_view axis,
                              double value);

// A MOV or MOR of the task finished while groups are in use.
void ReleaseCommandGroups(CommandRecord* task);
// Sends a deferred MOV or MOR once its group released it.
void StartGroupedMove(CommandRecord* task);
