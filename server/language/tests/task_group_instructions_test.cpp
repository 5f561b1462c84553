// CSA, DSA and WSA: the slot, count and axis checks, the axis by name or number, and tasks that
// wait in their group and go on when it releases them.
#include "server/language/task_group_instructions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>

#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/executive/task_groups.h"
#include "server/language/tests/language_fixture.h"
#include "server/language/variable_instructions.h"
#include "server/records/command_lists.h"

namespace {

// The tests run CSA, WSA and DSA lines through ExecVariableInstruction and follow each task by its
// owner: EventWaitList while it waits for partners, ProcessStepList once it may go on. The fixture
// swaps its own axes into the global tables and restores the old ones afterwards. The group slots
// are global as well, so they are reset before and after each test, and tasks still waiting are
// moved back.
void NameInto(char* field, size_t size, const char* name) {
  std::memset(field, 0, size);
  std::memcpy(field, name, std::min(std::strlen(name), size - 1));
}

// Axes X (1), Y (2), Z (3) and the virtual pair A/B (5, 6).
class TaskGroupInstructionsTest : public language_testing::TaskTest {
 protected:
  TaskGroupInstructionsTest() {
    // The old tables must be saved before the entries below are overwritten.
    std::copy(std::begin(AxisTable), std::end(AxisTable), std::begin(savedAxes_));
    savedAxisCount_ = AxisCount;
    std::copy(std::begin(VirtualAxesTable), std::end(VirtualAxesTable), std::begin(savedPairs_));
    savedPairCount_ = VirtualAxesCount;
    const char* names[] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i) {
      axes_[i] = AxisDefinition{};
      NameInto(axes_[i].name, sizeof axes_[i].name, names[i]);
      axes_[i].number = static_cast<int16_t>(i + 1);
      // The global table now points into this fixture, so the destructor has to restore it before
      // these members are gone.
      AxisTable[i] = &axes_[i];
    }
    AxisCount = 3;
    NameInto(pair_.abscissaName, sizeof pair_.abscissaName, "A");
    NameInto(pair_.ordinateName, sizeof pair_.ordinateName, "B");
    // One number serves both names: the pair answers to 5 as A and to 6 as B.
    pair_.number = 5;
    VirtualAxesTable[0] = &pair_;
    VirtualAxesCount = 1;
    env.Locked([] { ResetTaskGroups(); });
  }
  ~TaskGroupInstructionsTest() override {
    env.Locked([] {
      ResetTaskGroups();
      // Position 1 is taken each time because the move removes that task from the list; the loop
      // ends when the list is empty. The return list and group bits are cleared first, so no task
      // goes back still marked as a group member.
      while (CommandRecord* task = CommandPool.ListGetAt(EventWaitList, 1)) {
        task->returnList = nullptr;
        task->groupBits = 0;
        CommandPool.MoveCommand(EventWaitList, ProcessStepList, task);
      }
    });
    std::copy(std::begin(savedAxes_), std::end(savedAxes_), std::begin(AxisTable));
    AxisCount = savedAxisCount_;
    std::copy(std::begin(savedPairs_), std::end(savedPairs_), std::begin(VirtualAxesTable));
    VirtualAxesCount = savedPairCount_;
  }
  int16_t Run(CommandRecord* task) { return Exec(task, ExecVariableInstruction); }
  // Makes a new task for the line; tests that look at the owner or groupBits afterwards use the
  // overload above.
  int16_t Run(const char* line) { return Run(NewTask(line)); }
  // Slots count from 1 in the instructions and from 0 in the table.
  static std::string SlotName(int n) { return TaskGroupTable()[static_cast<size_t>(n - 1)].name; }

  AxisDefinition axes_[3];
  VirtualAxisDefinition pair_{};
  decltype(AxisTable) savedAxes_{};
  int16_t savedAxisCount_ = 0;
  decltype(VirtualAxesTable) savedPairs_{};
  int16_t savedPairCount_ = 0;
};

TEST_F(TaskGroupInstructionsTest, CsaJoinsTheGroupOfTheAxisItNamesOrNumbers) {
  // The 2 is the number of tasks that must join before the group lets them go.
  CommandRecord* first = NewTask("-CSA/1,X,2");
  EXPECT_EQ(Run(first), 0);
  EXPECT_EQ(first->owner, EventWaitList) << "it waits for its partner";
  EXPECT_EQ(SlotName(1), "X");
  CommandRecord* second = NewTask("-CSA/1,1,2");  // axis 1 is X
  EXPECT_EQ(Run(second), 0);
  EXPECT_EQ(first->owner, ProcessStepList);
  EXPECT_EQ(second->owner, ProcessStepList);
  EXPECT_EQ(TaskGroupTable()[0].memberCount, 2);

  const struct {
    const char* line;
    const char* name;  // the slot's name afterwards
    int slot;
  } joined[] = {
      {"-CSA/2,3,1", "Z", 2},  // by number
      {"-CSA/3,B,0", "B", 3},  // a pair's second name; count 0 counts as 1
      {"-CSA/4,6,1", "B", 4},  // the pair's number plus 1
      {"-CSA/5,5,64", "A", 5},
  };
  // Apart from the last line, these groups need one member, so the task completes its group alone.
  // A count of 64 is accepted, while 65 is refused below.
  for (const auto& j : joined) {
    SCOPED_TRACE(j.line);
    EXPECT_EQ(Run(j.line), 0);
    EXPECT_EQ(SlotName(j.slot), j.name);
  }

  const struct {
    const char* line;
    int16_t result;
  } refused[] = {
      {"-CSA/33,X,1", -105}, {"-CSA/0,X,1", -105},  {"-CSA/6,X,65", -105},
      {"-CSA/6,W,1", -105},  {"-CSA/6,9,1", -105},  {"-CSA/1,Y,2", -105},
      {"-CSA/6,X", -105},    {"-CSA/2*,X,1", -103}, {"-CSA/6,X,-1", -105},
  };
  // Slot 1 already belongs to X, so joining it with Y gives -105. The unfinished expression 2*
  // gives -103, the code for an argument that cannot be evaluated.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(Run(r.line), r.result);
  }
  // Most of the refused lines name slot 6, and none of them may leave it half claimed.
  EXPECT_EQ(TaskGroupTable()[5].state, TaskGroupState::Free);
}

TEST_F(TaskGroupInstructionsTest, WsaWaitsForThePartnerAndDsaLeavesTheGroup) {
  CommandRecord* a = NewTask("-CSA/7,Y,2");
  CommandRecord* b = NewTask("-CSA/7,Y,2");
  ASSERT_EQ(Run(a), 0);
  ASSERT_EQ(Run(b), 0);

  CommandRecord* releaseA = NewTask("-WSA/7,99");  // only the first argument counts
  // Membership is carried by the bits in the record. Without the copy this task would count as an
  // outsider, like the one at the end of this test.
  releaseA->groupBits = a->groupBits;              // the same task's next instruction
  EXPECT_EQ(Run(releaseA), 0);
  EXPECT_EQ(releaseA->owner, EventWaitList);
  // The first WSA only starts the meeting; the slot becomes Open, and the first task is released,
  // when the second member arrives.
  EXPECT_EQ(TaskGroupTable()[6].state, TaskGroupState::Meeting);
  CommandRecord* releaseB = NewTask("-WSA/7");
  releaseB->groupBits = b->groupBits;
  EXPECT_EQ(Run(releaseB), 0);
  EXPECT_EQ(releaseA->owner, ProcessStepList);
  EXPECT_EQ(TaskGroupTable()[6].state, TaskGroupState::Open);

  EXPECT_EQ(Run("-WSA/33"), -105);
  EXPECT_EQ(Run("-DSA/"), -105);
  // An empty slot argument gives -105, but a malformed expression gives -103.
  EXPECT_EQ(Run("-DSA/(1/"), -103);
  CommandRecord* outsider = NewTask("-DSA/7");
  EXPECT_EQ(Run(outsider), 0);  // not a member: the slot is freed for everyone
  EXPECT_EQ(TaskGroupTable()[6].state, TaskGroupState::Free);
  EXPECT_EQ(outsider->owner, ProcessStepList);
}

}  // namespace
