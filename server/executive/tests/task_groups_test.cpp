// Task groups: joins, the meet of members moving the shared axis, releases and leaves, on the
// recording driver and module fakes of the manual axis rig.
#include "server/executive/task_groups.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/lock.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/event_signals.h"
#include "server/executive/global_operations.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/motion_signal_rows.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/manual_axis_rig.h"

namespace {

using server_testing::ManualAnswer;
using server_testing::TextAt;
using server_testing::ValueAt;

constexpr int16_t kMoveCode = 5;
// Slots count from 1 while bits and table entries count from 0: slot 1 is bit 0 and
// TaskGroupTable()[0], slot 2 is bit 1 and entry 1.
constexpr uint32_t kSlot1 = 1u << 0;

class TaskGroupsTest : public server_testing::ManualAxisRig {
 protected:
  // The group table and the wait words outlive a fixture, so each test starts by emptying them.
  TaskGroupsTest() {
    ResetTaskGroups();
    IsoWaitWords().fill(0);
  }
  // This body runs before the rig's own destructor, so the slots drop their pointers to member
  // tasks while the rig is still there.
  ~TaskGroupsTest() override {
    win32::Guard guard(ExecutiveLock());
    ResetTaskGroups();
  }

  // A task ready to run on the process-step list. All tasks get handle 7, so a test tells them
  // apart by record and not by handle.
  static CommandRecord* Task() {
    CommandRecord* task = CommandPool.NewCommand(ProcessStepList);
    task->ownerKind = kOwnerGpTask;
    task->handle = 7;
    return task;
  }

  // The task's MOV with its axis list, as the motion instruction leaves it with the command.
  static void GiveMove(CommandRecord* task,
                       std::initializer_list<std::pair<const char*, double>> axes) {
    // The request is laid directly over the argument's data. entryCount is just incremented and
    // the names are copied without a terminator, so a new argument has to start with zeroed data.
    ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
    auto& request = *reinterpret_cast<AxisMotionRequest*>(record->data);
    request.header.code = kMoveCode;
    request.header.id = task->handle;
    request.velocity = 12.5;
    for (const auto& [name, target] : axes) {
      ManualAxisEntry& entry = request.entries[request.entryCount++];
      std::memcpy(entry.name, name, strnlen(name, sizeof entry.name - 1));
      entry.target = target;
    }
    // The length grows by 16 bytes for each entry: one axis gives 130, two give 146. The same
    // value goes into the argument record, so both must change together.
    request.header.length = static_cast<uint16_t>(114 + 16 * request.entryCount);
    record->length = request.header.length;
    task->requestArgument = record;
    task->commandCode = static_cast<int32_t>(MotionCode::Mov);
  }

  // The axes and targets of a sent move request.
  static std::vector<std::pair<std::string, double>> Axes(const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<std::string, double>> out;
    // Reads the sent bytes by offset instead of through the struct, so a changed layout shows up
    // as a failure. Entry 0 has its name at 82 and its target at 90, entry 1 at 98 and 106.
    const int16_t count = ValueAt<int16_t>(bytes, 14);
    for (int i = 0; i < count; ++i) {
      out.emplace_back(TextAt(bytes, 82 + 16 * i), ValueAt<double>(bytes, 90 + 16 * i));
    }
    return out;
  }

  static bool On(CommandList* list, const CommandRecord* task) { return task->owner == list; }
};

TEST_F(TaskGroupsTest, JoinsGatherTheExpectedMembersAndRefuseWhatDoesNotFit) {
  win32::Guard guard(ExecutiveLock());
  CommandRecord* a = Task();
  CommandRecord* b = Task();
  CommandRecord* c = Task();
  // A join returns 1 even when the task is parked to wait for the others, so the result tells
  // acceptance and the owner list tells whether the task may run.
  EXPECT_EQ(JoinTaskGroup(a, 1, "X", 3), 1);
  EXPECT_EQ(JoinTaskGroup(b, 1, "X", 3), 1);
  EXPECT_TRUE(On(EventWaitList, a));
  EXPECT_TRUE(On(EventWaitList, b));
  EXPECT_EQ(TaskGroupTable()[0].state, TaskGroupState::Gathering);
  // The third join reaches the expected count. It moves the two parked members back to the
  // process-step list, clears their wait bits and return list, and the joining task itself is not
  // parked.
  EXPECT_EQ(JoinTaskGroup(c, 1, "X", 3), 1);
  for (CommandRecord* t : {a, b, c}) {
    EXPECT_TRUE(On(ProcessStepList, t));
    EXPECT_EQ(t->returnList, nullptr);
    EXPECT_EQ(t->groupBits, kSlot1);
    EXPECT_EQ(t->groupWaitBits, 0u);
  }
  EXPECT_EQ(TaskGroupTable()[0].state, TaskGroupState::Open);
  EXPECT_EQ(TaskGroupJoinCount(), 3);

  struct Refused {
    int slot;
    std::string name;
    int expected;
  };
  const Refused refused[] = {
      {1, "X", 3},                   // a fourth member: counted, refused
      {1, "Y", 3},                   // another axis under the slot
      {33, "X", 1},                  // no such slot
      {0, "X", 1},                   //
      {2, std::string(32, 'A'), 1},  // a name over 31 characters
      {2, "Z", 0},                   // expecting nobody
  };
  for (const Refused& r : refused) {
    CommandRecord* t = Task();
    EXPECT_EQ(JoinTaskGroup(t, r.slot, r.name, r.expected), 0) << r.slot << " " << r.name;
    EXPECT_TRUE(On(ProcessStepList, t));
  }
  // Of the six refusals just the fourth member of slot 1 is counted, in the slot and in the join
  // counter alike: 3 accepted plus 1 gives 4. Slot 2 stays free after its two refused joins.
  EXPECT_EQ(TaskGroupTable()[0].memberCount, 4);
  EXPECT_EQ(TaskGroupJoinCount(), 4);
  EXPECT_EQ(TaskGroupTable()[1].state, TaskGroupState::Free);
}

TEST_F(TaskGroupsTest, MembersMovingTheSharedAxisToOneTargetSendItOnce) {
  // The first value is the error the driver answers, so 0 accepts the move; the refused move test
  // below gives 1003 there.
  driver_.Answer(kMoveCode, ManualAnswer{0, 1});
  win32::Guard guard(ExecutiveLock());
  CommandRecord* a = Task();
  CommandRecord* b = Task();
  CommandRecord* c = Task();
  ASSERT_EQ(JoinTaskGroup(a, 1, "X", 3), 1);
  ASSERT_EQ(JoinTaskGroup(b, 1, "X", 3), 1);
  ASSERT_EQ(JoinTaskGroup(c, 1, "X", 3), 1);

  GiveMove(a, {{"X", 100.0}, {"Y", 5.0}});
  StartGroupedMove(a);  // the meet owner
  GiveMove(b, {{"X", 100.0}});
  StartGroupedMove(b);  // the owner's move covers it: no request at all
  GiveMove(c, {{"X", 100.0}, {"Y", 7.0}});
  StartGroupedMove(c);  // only its Y goes

  const auto moves = driver_.WithCode(kMoveCode);
  // Three tasks start a move but two requests go out: A's with X and Y, and C's, from which the
  // shared X was taken out. B had nothing but X, so it sends nothing, its command code is cleared
  // and it stays runnable.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(Axes(moves[0]),
            (std::vector<std::pair<std::string, double>>{{"X", 100.0}, {"Y", 5.0}}));
  // The length is built again for the entries that are sent: 114 plus two entries of 16 is 146.
  EXPECT_EQ(ValueAt<uint16_t>(moves[0], 10), 114 + 32);
  EXPECT_EQ(ValueAt<double>(moves[0], 16), 12.5);
  EXPECT_EQ(Axes(moves[1]), (std::vector<std::pair<std::string, double>>{{"Y", 7.0}}));
  EXPECT_TRUE(On(MotionWaitList, a));
  EXPECT_TRUE(On(ProcessStepList, b));
  EXPECT_EQ(b->commandCode, 0);
  EXPECT_TRUE(On(MotionWaitList, c));

  // C's Y is done before A's X: C waits for the owner, and goes on with it.
  ReleaseCommandGroups(c);
  EXPECT_TRUE(On(EventWaitList, c));
  EXPECT_EQ(c->groupOwnerWaitBits, kSlot1);
  ReleaseCommandGroups(a);
  EXPECT_TRUE(On(ProcessStepList, a));
  EXPECT_TRUE(On(ProcessStepList, c));
  EXPECT_EQ(c->groupOwnerWaitBits, 0u);
  EXPECT_EQ(TaskGroupTable()[0].secondOwner, nullptr);
  EXPECT_EQ(TaskGroupTable()[0].meetValue, 100.0);  // the meet stays until a release
}

TEST_F(TaskGroupsTest, AnotherTargetWaitsAtTheMeetAndIsSentAtTheRelease) {
  driver_.Answer(kMoveCode, ManualAnswer{0, 1});
  win32::Guard guard(ExecutiveLock());
  CommandRecord* a = Task();
  CommandRecord* b = Task();
  ASSERT_EQ(JoinTaskGroup(a, 1, "X", 2), 1);
  ASSERT_EQ(JoinTaskGroup(b, 1, "X", 2), 1);
  GiveMove(a, {{"X", 100.0}});
  StartGroupedMove(a);
  // The target 200 differs from the 100 already under way, so nothing is sent for B now. It is
  // parked with the slot's meet bit, and its move stays with it until the owner's release.
  GiveMove(b, {{"X", 200.0}});
  StartGroupedMove(b);
  EXPECT_TRUE(On(EventWaitList, b));
  EXPECT_EQ(b->groupMeetBits, kSlot1);
  EXPECT_EQ(TaskGroupTable()[0].state, TaskGroupState::Meeting);
  EXPECT_EQ(driver_.WithCode(kMoveCode).size(), 1u);

  ReleaseCommandGroups(a);  // A's move is done; it releases its partner
  ReleaseTaskGroupMember(a, 1);
  // After A's two calls the second request is out and the roles have changed: B owns the meet with
  // its move to 200, and A is the one that waits.
  const auto moves = driver_.WithCode(kMoveCode);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(Axes(moves[1]), (std::vector<std::pair<std::string, double>>{{"X", 200.0}}));
  EXPECT_TRUE(On(MotionWaitList, b));
  EXPECT_EQ(TaskGroupTable()[0].meetOwner, b);
  // The release restarted a move: A waits for B's release.
  EXPECT_TRUE(On(EventWaitList, a));
  ReleaseCommandGroups(b);
  ReleaseTaskGroupMember(b, 1);
  EXPECT_TRUE(On(ProcessStepList, a));
  EXPECT_TRUE(On(ProcessStepList, b));
  EXPECT_EQ(TaskGroupTable()[0].state, TaskGroupState::Open);
}

TEST_F(TaskGroupsTest, ARefusedDeferredMoveIsReportedAndTheTaskGoesOn) {
  driver_.Answer(kMoveCode, ManualAnswer{1003, 0});
  win32::Guard guard(ExecutiveLock());
  CommandRecord* a = Task();
  // Expecting one member, the group opens at once, so the task can start its move without a
  // partner.
  ASSERT_EQ(JoinTaskGroup(a, 1, "X", 1), 1);
  GiveMove(a, {{"X", 10.0}});
  StartGroupedMove(a);
  EXPECT_TRUE(On(ProcessStepList, a));
  // The refusal gives up the request and leaves the task runnable, with one log line that carries
  // the driver's error.
  EXPECT_EQ(a->requestArgument, nullptr);
  EXPECT_EQ(LogCount("Anomalia movimentazione assi:1003"), 1);
}

TEST_F(TaskGroupsTest, LeavesFreeTheSlotAndTheLastOneStopsTheCounter) {
  win32::Guard guard(ExecutiveLock());
  CommandRecord* a = Task();
  CommandRecord* b = Task();
  ASSERT_EQ(JoinTaskGroup(a, 1, "X", 2), 1);
  ASSERT_EQ(JoinTaskGroup(b, 1, "X", 2), 1);
  // Leaving clears the member's group bit straight away, but the task itself is held until the
  // last member has left too.
  LeaveTaskGroup(a, 1);  // A waits for B to leave too
  EXPECT_TRUE(On(EventWaitList, a));
  EXPECT_EQ(TaskGroupTable()[0].state, TaskGroupState::Leaving);
  EXPECT_EQ(a->groupBits, 0u);
  LeaveTaskGroup(b, 1);
  EXPECT_TRUE(On(ProcessStepList, a));
  EXPECT_TRUE(On(ProcessStepList, b));
  EXPECT_EQ(TaskGroupTable()[0].state, TaskGroupState::Free);
  // The counter goes back to 0 when no slot is in use any more, not by one for each leave.
  EXPECT_EQ(TaskGroupJoinCount(), 0);
  EXPECT_FALSE(TaskGroupsInUse());
  EXPECT_FALSE(ModuleCallbackNeighbours().TaskGroupsInUse());

  // A non-member's leave frees a gathering slot, and its members go on.
  CommandRecord* c = Task();
  CommandRecord* outsider = Task();
  // Three members are expected and one has come, so C is parked when the outsider's leave arrives.
  ASSERT_EQ(JoinTaskGroup(c, 2, "Y", 3), 1);
  EXPECT_TRUE(On(EventWaitList, c));
  EXPECT_TRUE(ModuleCallbackNeighbours().TaskGroupsInUse());
  LeaveTaskGroup(outsider, 2);
  EXPECT_TRUE(On(ProcessStepList, c));
  EXPECT_EQ(TaskGroupTable()[1].state, TaskGroupState::Free);
  EXPECT_EQ(TaskGroupJoinCount(), 0);
}

// The keeper holds slot 1, so the leaves on slot 2 do not free the last slot and the counter is
// not reset. With 40001 joins accepted it must stop at its maximum instead of counting on.
TEST_F(TaskGroupsTest, TheJoinCounterStopsAtItsLimitWhileASlotStaysInUse) {
  win32::Guard guard(ExecutiveLock());
  CommandRecord* keeper = Task();
  CommandRecord* t = Task();
  ASSERT_EQ(JoinTaskGroup(keeper, 1, "X", 1), 1);
  for (int i = 0; i < 40000; ++i) {
    ASSERT_EQ(JoinTaskGroup(t, 2, "Y", 1), 1);
    LeaveTaskGroup(t, 2);
  }
  EXPECT_EQ(TaskGroupJoinCount(), kTaskGroupJoinCountMax);
  EXPECT_TRUE(TaskGroupsInUse());
}

TEST_F(TaskGroupsTest, AnEndingTaskReleasesOnlyThePartnersOfItsOwnGroups) {
  driver_.Answer(kMoveCode, ManualAnswer{0, 1});
  win32::Guard guard(ExecutiveLock());
  CommandRecord* owner = Task();
  CommandRecord* partner = Task();
  CommandRecord* other = Task();
  ASSERT_EQ(JoinTaskGroup(owner, 1, "X", 2), 1);
  ASSERT_EQ(JoinTaskGroup(partner, 1, "X", 2), 1);
  ASSERT_EQ(JoinTaskGroup(other, 2, "Y", 2), 1);  // gathers for a second member
  GiveMove(owner, {{"X", 1.0}});
  StartGroupedMove(owner);
  // The partner sends just its Y, since the owner's X covers its own; that is why its release
  // below parks it until the owner is done.
  GiveMove(partner, {{"X", 1.0}, {"Y", 2.0}});
  StartGroupedMove(partner);
  ReleaseCommandGroups(partner);  // waits for the owner's X
  ASSERT_TRUE(On(EventWaitList, partner));

  // With a return list the completion would send the task back to it; without one the task ends,
  // which is the case under test.
  owner->returnList = nullptr;
  CompleteCommand(owner);  // ends for good: its groups are left

  EXPECT_TRUE(On(ProcessStepList, partner));
  EXPECT_EQ(TaskGroupTable()[0].secondOwner, nullptr);
  EXPECT_EQ(TaskGroupTable()[0].meetOwner, nullptr);
  EXPECT_EQ(TaskGroupTable()[0].memberCount, 1);
  EXPECT_TRUE(On(EventWaitList, other));
  // The task in slot 2 is no partner of the ended one: it is still parked with bit 1, waiting for
  // its second member.
  EXPECT_EQ(other->groupWaitBits, 1u << 1);
}

TEST_F(TaskGroupsTest, AMemberSharesOnlyTheValuesOfItsOwnGroupsAxis) {
  win32::Guard guard(ExecutiveLock());
  CommandRecord* a = Task();
  CommandRecord* b = Task();
  ASSERT_EQ(JoinTaskGroup(a, 2, "Y", 1), 1);
  // The join is refused as the second of one expected, yet the task counts as a member, so it can
  // share values below.
  ASSERT_EQ(JoinTaskGroup(b, 2, "Y", 1), 0);  // counted beyond the expected one, still a member
  EXPECT_EQ(ShareGroupValue(a, kSharedArgumentKind, "Y", 5.0), 5.0);
  // The value given first wins: A gave 5.0, so B gets 5.0 for its 7.0. With another axis or
  // another argument kind B gets its own 7.0 back.
  EXPECT_EQ(ShareGroupValue(b, kSharedArgumentKind, "Y", 7.0), 5.0);
  EXPECT_EQ(ShareGroupValue(b, kSharedArgumentKind, "X", 7.0), 7.0);
  EXPECT_EQ(ShareGroupValue(b, 3, "Y", 7.0), 7.0);
  // The 5.0 shared above does not come back here: B gets its own 8.0, and A then gets 8.0 for its
  // 9.0.
  EXPECT_EQ(ShareCommandGroupValue(b, kSharedArgumentKind, "Y", 8.0), 8.0);
  EXPECT_EQ(ShareCommandGroupValue(a, kSharedArgumentKind, "Y", 9.0), 8.0);
}

TEST_F(TaskGroupsTest, StopAllTasksEmptiesTheSlotsAndTheIsoWaitWords) {
  {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* a = Task();
    ASSERT_EQ(JoinTaskGroup(a, 5, "X", 2), 1);
    // Nonzero words, so that the zeros checked after the stop can come from the stop alone. The
    // block also gives the lock back before StopAllTasks is called.
    IsoWaitWords() = {0x11u, 0x22u};
  }
  StopAllTasks();
  win32::Guard guard(ExecutiveLock());
  // Slot 5 is table entry 4.
  EXPECT_EQ(TaskGroupTable()[4].state, TaskGroupState::Free);
  EXPECT_EQ(TaskGroupJoinCount(), 0);
  EXPECT_EQ(IsoWaitWords()[0], 0u);
  EXPECT_EQ(IsoWaitWords()[1], 0u);
}

}  // namespace
