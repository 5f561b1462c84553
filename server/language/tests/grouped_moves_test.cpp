// MOV of tasks that share an axis in a task group: the meet owner moves it, a member with the
// same target sends nothing, one with another target waits until the group releases it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "server/config/global_variables.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/task_groups.h"
#include "server/language/motion_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/language/tests/motion_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"

namespace motion_testing {
namespace {

class GroupedMovesTest : public MotionTest {
 protected:
  GroupedMovesTest() {
    env.Locked([] { ResetTaskGroups(); });
  }
  ~GroupedMovesTest() override {
    env.Locked([] {
      ResetTaskGroups();
      while (CommandRecord* c = CommandPool.ListGetAt(EventWaitList, 1)) {
        c->returnList = nullptr;
        c->groupBits = 0;
        CommandPool.MoveCommand(EventWaitList, ProcessStepList, c);
      }
      while (CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, 1)) {
        CommandPool.MoveCommand(MotionWaitList, ProcessStepList, c);
      }
    });
  }
  // The axes and targets of each move request sent, in order.
  std::vector<std::vector<std::pair<std::string, double>>> Moves() const {
    std::vector<std::vector<std::pair<std::string, double>>> moves;
    for (const auto& command : driver.WithCode(5)) {
      std::vector<std::pair<std::string, double>> axes;
      const int16_t count = FieldAt<int16_t>(command.bytes, 14);
      for (int i = 0; i < count; ++i) {
        axes.emplace_back(NameAt(command.bytes, 82 + 16 * i),
                          FieldAt<double>(command.bytes, 90 + 16 * i));
      }
      moves.push_back(axes);
    }
    return moves;
  }
};

TEST_F(GroupedMovesTest, TheOwnerMovesTheSharedAxisAndAnotherTargetWaitsForTheRelease) {
  driver.Answer(5, {{0, 1}});
  CommandRecord* owner = Task("-MOV/X,100,Y,5");
  CommandRecord* same = Task("-MOV/X,100");
  CommandRecord* other = Task("-MOV/X,200");
  env.Locked([&] {
    for (CommandRecord* t : {owner, same, other}) JoinTaskGroup(t, 1, "X", 3);
  });
  ASSERT_EQ(owner->owner, ProcessStepList);

  EXPECT_EQ(Run(owner), 0);
  EXPECT_EQ(Run(same), 0);
  EXPECT_EQ(Run(other), 0);
  using Axes = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(Moves(), (std::vector<Axes>{{{"X", 100.0}, {"Y", 5.0}}}));
  EXPECT_EQ(owner->owner, MotionWaitList);
  EXPECT_EQ(same->owner, ProcessStepList) << "its instruction ends without a request";
  EXPECT_EQ(same->motionOpen, 0);
  EXPECT_EQ(other->owner, EventWaitList);
  EXPECT_EQ(other->commandCode, static_cast<int32_t>(MotionCode::Mov));

  // The owner's move ends through the motion completion (which polls it once more), then
  // every member releases.
  driver.Answer(5, {{0, 0}, {0, 1}});
  env.Locked([] { HandleMotionEvent(); });
  EXPECT_EQ(owner->owner, ProcessStepList);
  env.Locked([&] {
    ReleaseTaskGroupMember(owner, 1);
    ReleaseTaskGroupMember(same, 1);
  });
  EXPECT_EQ(Moves().back(), (Axes{{"X", 200.0}})) << "rebuilt and sent at the release";
  EXPECT_EQ(other->owner, MotionWaitList);
  EXPECT_EQ(TaskGroupTable()[0].meetOwner, other);
}

TEST_F(GroupedMovesTest, ProbesFinishedByAModuleKeepTheirResultsWhileGroupsAreInUse) {
  Write("PROBE.PP", "-NEX\r\nHERE -NEX\r\n");
  CommandRecord* member = Task("-NEX");
  env.Locked([&] { JoinTaskGroup(member, 1, "X", 1); });
  ASSERT_TRUE(TaskGroupsInUse());

  // The controller reads its own touch back.
  modules.Load(DriveModule::Controller);
  modules.Take(DriveModule::Controller, 20, 0);
  modules.Take(DriveModule::Controller, kAxisParameterType, 0, 6.5);
  CommandRecord* touch = NewTask("-TCH/X,10 : 1, G42,X : HERE", "PROBE.PP");
  touch->handle = 200;
  ASSERT_EQ(Run(touch), 0);
  ASSERT_EQ(touch->owner, ControllerWaitList);
  DriveDoneCallbackController(touch->moduleToken);
  EXPECT_EQ(GlobalVariables[42], 6.5);
  EXPECT_EQ(touch->programContext->programCounter, 2) << "at HERE";
  EXPECT_EQ(touch->owner, ProcessStepList);

  // A search a module finished keeps its outcome and its jump.
  IoPointDefinition probe{};
  probe.number = 3;
  std::memcpy(probe.name, "PROBE", 5);
  probe.pointKind = 1;
  DigitalInputTable[2] = &probe;
  DigitalInputTop = 3;
  modules.Take(DriveModule::Controller, 27, 0);
  CommandRecord* search = NewTask("-DCS/X,10 : 1,2,3, PROBE,1, G41, HERE", "PROBE.PP");
  search->handle = 200;
  ASSERT_EQ(Run(search), 0);
  ASSERT_EQ(search->owner, ControllerWaitList);
  reinterpret_cast<VosDrvCommandRecord*>(search->requestArgument->data)->status = -1007;
  DriveDoneCallbackController(search->moduleToken);
  EXPECT_EQ(GlobalVariables[41], -1.0);
  EXPECT_EQ(search->programContext->programCounter, 2);
  DigitalInputTable[2] = nullptr;
  DigitalInputTop = 0;
}

TEST_F(GroupedMovesTest, WithoutGroupsInUseEveryMoveGoesAsProgrammed) {
  driver.Answer(5, {{0, 0}});
  EXPECT_FALSE(TaskGroupsInUse());
  EXPECT_EQ(Run(Task("-MOV/X,100")), 0);
  EXPECT_EQ(Run(Task("-MOV/X,100")), 0);
  EXPECT_EQ(Moves().size(), 2u);
}

// Values of kind 9 are shared within a group: a member's CAP writes and RAV reads give the
// value the group's first writer or reader had; another kind, or a task outside the group,
// keeps its own.
TEST_F(GroupedMovesTest, MembersWriteAndReadTheFirstValueOfKindNineTheirGroupSaw) {
  CommandRecord* first = Task("-CAP/9: X,1.5");
  CommandRecord* second = Task("-CAP/9: X,2.5");
  CommandRecord* otherKind = Task("-CAP/3: X,4");
  modules.Load(DriveModule::TwinCat);
  CommandRecord* reader = Task("-RAV/9: G5,X");
  CommandRecord* member = Task("-RAV/9: G6,X");
  CommandRecord* outsider = Task("-RAV/9: G7,X");
  env.Locked([&] {
    for (CommandRecord* t : {first, second, otherKind}) JoinTaskGroup(t, 1, "X", 3);
    for (CommandRecord* t : {reader, member}) JoinTaskGroup(t, 2, "X", 2);
  });
  for (CommandRecord* t : {first, second, otherKind}) EXPECT_EQ(Run(t), 0);
  std::vector<double> written;
  for (const auto& command : driver.WithCode(14)) {
    written.push_back(FieldAt<double>(command.bytes, 23));
  }
  EXPECT_EQ(written, (std::vector<double>{1.5, 1.5, 4.0}));

  modules.Take(DriveModule::TwinCat, 13, 0, 42.0);
  EXPECT_EQ(Run(reader), 0);
  modules.Take(DriveModule::TwinCat, 13, 0, 43.0);
  EXPECT_EQ(Run(member), 0);
  EXPECT_EQ(Run(outsider), 0);
  EXPECT_EQ(GlobalVariables[5], 42.0);
  EXPECT_EQ(GlobalVariables[6], 42.0) << "the group's first reading";
  EXPECT_EQ(GlobalVariables[7], 43.0);
}

}  // namespace
}  // namespace motion_testing
