// SZP, LZP and GMI: the set-point table and the query of another task's state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/config/global_variables.h"
#include "server/language/tests/motion_fixture.h"
#include "server/records/setpoint_array.h"

namespace {

using namespace motion_testing;
using server_testing::FieldAt;

// The set-point table is global, so it is zeroed both before and after each test; a slot filled by
// one test would otherwise alter the counts and values of the next.
class MotionTablesTest : public MotionTest {
 protected:
  MotionTablesTest() { std::memset(SetpointArray, 0, sizeof SetpointArray); }
  ~MotionTablesTest() override { std::memset(SetpointArray, 0, sizeof SetpointArray); }
};

TEST_F(MotionTablesTest, SetpointsFillTheirSlotAndBadSlotsOrAxesLeaveItAlone) {
  // A marker in the third pair. The line below stores two pairs, so the 99 shows whether SZP
  // touches more of the slot than it was given.
  SetpointArray[3].pairs[2].value = 99.0;
  EXPECT_EQ(Run(Task("-SZP/3: X,10,ABCDEFGH,20")), 0);
  EXPECT_EQ(SetpointArray[3].count, 2);
  EXPECT_EQ(std::string(SetpointArray[3].pairs[0].axisName), "X");
  EXPECT_EQ(SetpointArray[3].pairs[0].value, 10.0);
  EXPECT_EQ(std::string(SetpointArray[3].pairs[1].axisName), "ABCDEFGH") << "31 characters fit";
  EXPECT_EQ(SetpointArray[3].pairs[2].value, 99.0) << "beyond the count: kept";
  // Without a number before the colon the pair goes to slot 0.
  EXPECT_EQ(Run(Task("-SZP/Y,5")), 0);
  EXPECT_EQ(SetpointArray[0].count, 1);
  // Slots 40 and -1 lie outside the table, Q is no known axis, and the rest have a broken, missing
  // or NaN value. Slot 3 must keep its count of 2, so a line is checked before the slot is
  // changed.
  for (const char* line : {"-SZP/40: X,1", "-SZP/-1: X,1", "-SZP/3: Q,1", "-SZP/3: X,(1/)",
                           "-SZP/3: X", "-SZP/3: X,L1"}) {
    SCOPED_TRACE(line);
    CommandRecord* task = Task(line);
    task->programContext->locals[0] = std::nan("");
    EXPECT_EQ(Run(task), -105);
  }
  EXPECT_EQ(SetpointArray[3].count, 2);
  EXPECT_EQ(Run(Task("-SZP/")), 0);
  // LZP is refused in each of these forms, with and without arguments.
  for (const char* line : {"-LZP/", "-LZP/3: X,1", "-LZP/G1"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Run(Task(line)), -105);
  }
  EXPECT_EQ(Run(Task("-GPT/G1,5")), 0);
  EXPECT_TRUE(driver.Commands().empty());
}

TEST_F(MotionTablesTest, TheQueryFindsARunningTaskAndAsksTheDriverForItsState) {
  // The worker first: the passes step every task of the process-step list.
  Write("WORKER.PP", "-NEX\r\nPartProgram[RUN]\r\n-TIM/10000\r\n-END\r\n");
  ASSERT_EQ(Start("WORKER.PP", "RUN"), 0);
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));
  // G5 receives the found flag. The 7 makes the written 0 distinguishable from a variable nobody
  // touched.
  GlobalVariables[5] = 7.0;
  EXPECT_EQ(Run(Task("-GMI/NOSUCH, OTHER.PP, G1,G2,G3,G4,G5")), 0);
  EXPECT_EQ(GlobalVariables[5], 0.0);
  EXPECT_TRUE(driver.Commands().empty());

  CommandRecord* worker = FirstOf(TimedWaitList);
  ASSERT_NE(worker, nullptr);
  ASSERT_NE(worker->handle, 0);
  // Three 32-bit integers at 14, 18 and 22 and a float at 26 fill the answer up to its 30 bytes.
  // They land in G1 to G4 in that order.
  driver.AnswerBytes(-21, [](VosDrvCommandRecord* record) {
    auto* bytes = reinterpret_cast<uint8_t*>(record);
    const int32_t words[3] = {11, -12, 13};
    const float last = 2.5f;
    std::memcpy(bytes + 14, words, sizeof words);
    std::memcpy(bytes + 26, &last, sizeof last);
  });
  // The task is named by its section and its program, here without the .PP extension. Once found,
  // its handle goes to the driver at offset 2, which is why the handle is checked to be nonzero
  // first.
  EXPECT_EQ(Run(Task("-GMI/RUN, WORKER, G1,G2,G3,G4,G5")), 0);
  EXPECT_EQ(GlobalVariables[5], 1.0);
  ASSERT_EQ(driver.WithCode(-21).size(), 1u);
  const auto sent = driver.WithCode(-21)[0].bytes;
  EXPECT_EQ(sent.size(), 30u);
  EXPECT_EQ(FieldAt<int16_t>(sent, 2), worker->handle);
  EXPECT_EQ(GlobalVariables[1], 11.0);
  EXPECT_EQ(GlobalVariables[2], -12.0);
  EXPECT_EQ(GlobalVariables[4], 2.5);

  // The query needs five variables, neither fewer nor more, and a constant cannot take a result.
  for (const char* line : {"-GMI/RUN, WORKER, G1,G2,G3,G4", "-GMI/RUN, WORKER, G1,G2,G3,G4,5",
                           "-GMI/RUN, WORKER, G1,G2,G3,G4,G5,G6"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Run(Task(line)), -105);
  }
  // Asked by head number, a query that finds nothing still succeeds; G5 falls from 1 back to 0.
  EXPECT_EQ(Run(Task("-GMI/3: G1,G2,G3,G4,G5")), 0) << "no channel drives head 3";
  EXPECT_EQ(GlobalVariables[5], 0.0);
}

}  // namespace
