// G80-G89 of an automation task: the cycle record built from the arguments, the counts each
// cycle takes, and what a refusal leaves on the command.
#include "server/language/canned_cycle_instructions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/iso/heads/head_block_motion.h"
#include "server/language/machine_instructions.h"
#include "server/language/tests/motion_fixture.h"

namespace {

// Adds one digital input to the motion fixture and gives the first axis the name X and the spindle
// the axis Z, so one G8x line can reach an axis, a spindle and a point.
class CannedCycleTest : public motion_testing::MotionTest {
 protected:
  CannedCycleTest() {
    motion_testing::Name(axes_[0].name, "X");
    // The input is named 5 but numbered 8, so a lookup of 5 by name and one by number end at
    // different points. Number 8 sits at index 7, and the top of 8 covers it.
    std::memcpy(input_.name, "5", 1);
    input_.number = 8;
    input_.pointKind = 1;
    DigitalInputTable[7] = &input_;
    DigitalInputTop = 8;
    std::memcpy(spindle_.axisServoWithMove, "Z", 1);
  }
  ~CannedCycleTest() override {
    // The table and the variable are global and outlive the fixture; a pointer to input_ left here
    // would dangle in the next test.
    DigitalInputTable[7] = nullptr;
    DigitalInputTop = 0;
    GlobalVariables[1] = 0.0;
  }
  // Returns the task after a refusal too, so the caller can check what the refused line left on
  // it.
  CommandRecord* Define(const char* line, int16_t expected = 0) {
    CommandRecord* task = NewTask(line);
    EXPECT_EQ(Exec(task, ExecMachineInstruction), expected) << line;
    return task;
  }
  static const CannedCycleRecord* CycleOn(const CommandRecord* task) {
    return static_cast<const CannedCycleRecord*>(task->cannedCycle);
  }
  // The same command runs line next (its own instruction is the fixture's to free).
  int16_t Again(CommandRecord* task, const char* line) {
    // The second command only supplies a compiled line. Running that line on the first task shows
    // what a later instruction does to a cycle already defined there.
    CommandRecord* other = NewTask(line);
    GpInstruction* mine = task->instruction;
    task->instruction = other->instruction;
    const int16_t result = Exec(task, ExecMachineInstruction);
    task->instruction = mine;
    return result;
  }

  IoPointDefinition input_{};
};

// The constants 1, 2, 3 become rows of kind 0; L1 becomes a row that keeps the letter L and the
// number 1.
TEST_F(CannedCycleTest, AnAxisWithItsParametersDefinesACycleWithoutSpindleOrPoint) {
  const CommandRecord* task = Define("-G81/X:1,2,3,L1");
  const CannedCycleRecord* cycle = CycleOn(task);
  ASSERT_NE(cycle, nullptr);
  EXPECT_EQ(std::string(cycle->cycleWord, 4), "G81 ");
  EXPECT_EQ(cycle->phase, 1);
  EXPECT_EQ(cycle->cycleAxis.kind, 1);
  EXPECT_EQ(cycle->cycleAxis.axis, &axes_[0]);
  EXPECT_EQ(cycle->spindleKind, 0);
  EXPECT_EQ(cycle->ioKind, 0);
  ASSERT_EQ(cycle->rowCount, 4);
  EXPECT_DOUBLE_EQ(cycle->rows[2], 3.0);
  EXPECT_EQ(cycle->rowKind[0], 0);
  EXPECT_EQ(cycle->rowKind[3], 'L');
  EXPECT_EQ(cycle->rowVariable[3], 1);
}

TEST_F(CannedCycleTest, TheSpindleAndThePointAreFoundByNameOrNumber) {
  GlobalVariables[1] = 5.0;
  // A variable looks the point up by its number (output 5); the text 5 by the name "5".
  const CannedCycleRecord* byNumber = CycleOn(Define("-G82/X,S,G1:1,2,3,4,5"));
  ASSERT_NE(byNumber, nullptr);
  EXPECT_EQ(byNumber->spindleKind, 4);
  EXPECT_EQ(byNumber->spindle, &spindle_);
  EXPECT_EQ(byNumber->spindleHasAxis, 1);
  EXPECT_EQ(byNumber->spindleAxis, &axes_[2]);
  EXPECT_EQ(byNumber->ioKind, 2);
  EXPECT_EQ(byNumber->ioPoint, &lamp_);
  const CannedCycleRecord* byName = CycleOn(Define("-G82/X,1,5:1,2,3,4,5"));  // spindle number 1
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byName->spindle, &spindle_);
  EXPECT_EQ(byName->ioKind, 1);
  EXPECT_EQ(byName->ioPoint, &input_);
}

// The line has no colon, so the cycle is defined with no rows.
TEST_F(CannedCycleTest, APairsSecondAxisByNumberGivesKindThree) {
  const CannedCycleRecord* cycle = CycleOn(Define("-G89/7"));
  ASSERT_NE(cycle, nullptr);
  EXPECT_EQ(cycle->cycleAxis.kind, 3);
  EXPECT_EQ(cycle->cycleAxis.pair, &pair_);
  EXPECT_EQ(cycle->rowCount, 0);
  EXPECT_EQ(CycleOn(Define("-G89/A:1"))->cycleAxis.kind, 2);
}

// A wrong count drops the cycle already on the command, while an axis or spindle text that fails
// returns with that cycle still in place.
TEST_F(CannedCycleTest, AWrongCountLeavesNoCycleAndABadAxisKeepsTheOldOne) {
  CommandRecord* task = Define("-G83/X:1,2,3,4,5,6,7,8");
  ASSERT_NE(CycleOn(task), nullptr);
  EXPECT_EQ(Again(task, "-G83/X:1,2,3,4,5,6,7"), -105);
  EXPECT_EQ(task->cannedCycle, nullptr);

  ASSERT_EQ(Again(task, "-G84/X:1,2,3,4,5,6"), 0);
  // Only the address is kept: an equal pointer after both refusals shows the record was not
  // replaced.
  const void* before = task->cannedCycle;
  EXPECT_EQ(Again(task, "-G84/Q:1,2,3,4,5,6"), -105);      // no such axis
  EXPECT_EQ(Again(task, "-G84/X,(1+:1,2,3,4,5,6"), -105);  // a spindle text that fails
  EXPECT_EQ(task->cannedCycle, before);
  EXPECT_EQ(Again(task, "-G80"), 0);
  EXPECT_EQ(task->cannedCycle, nullptr);

  Define("-G89/X:1,2,3,4,5,6,7,8,9", -105);
  Define("-G81/X:1,2,3,(1+", -105);  // an unevaluable parameter empties the count
  // The failing second parameter discards the valid first one as well, so the count is 0 and not
  // 1.
  const CannedCycleRecord* bare = CycleOn(Define("-G89/X:1,(1+"));
  ASSERT_NE(bare, nullptr) << "G89 defines it without parameters";
  EXPECT_EQ(bare->rowCount, 0);
}

TEST_F(CannedCycleTest, AtMostSixteenParametersAreRead) {
  std::string line = "-G89/X:";
  // Builds 1,2,...,17 with a comma after each number but the last, one parameter beyond the limit.
  for (int p = 1; p <= 17; ++p) line += std::to_string(p) + (p < 17 ? "," : "");
  CommandRecord* task = Define(line.c_str(), -105);
  EXPECT_EQ(task->cannedCycle, nullptr);
}

}  // namespace
