// DIS: display lines written whole or from a column, operator messages with their repeat and
// alarm rules, and the pause after a message.
#include "server/language/display_instructions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/config/global_variables.h"
#include "server/language/display_lines.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/testing/event_test_support.h"

namespace {

// Checks the display family by its three outputs: the shared display lines, the events posted to
// the operator and the wait list a task ends up in. The lines and the last message are global, so
// they are cleared before and after each test; otherwise the repeat rule would carry over from one
// test to the next. Pauses and alarm suppression are off by default, and a test that needs them
// sets WaitSEC or the alarm variable itself.
class DisplayInstructionsTest : public language_testing::TaskTest {
 protected:
  DisplayInstructionsTest() {
    ClearDisplayLines();
    ClearLastDisplayMessage();
    Settings().WaitSEC = 0.0;
    Settings().GlobaleNumeroAllarmi = 0;
  }
  ~DisplayInstructionsTest() override {
    ClearDisplayLines();
    ClearLastDisplayMessage();
  }
  int16_t Run(const char* line) { return Exec(NewTask(line), ExecDisplayInstruction); }
  static std::string Line(int n) { return DisplayLines().lines[n]; }
  // Picks out the Evento events of one kind, so that other events do not disturb the counts.
  std::vector<server_testing::FiredEvent> Eventos(int16_t kind) {
    std::vector<server_testing::FiredEvent> out;
    for (const server_testing::FiredEvent& e : env.Events()) {
      if (e.name == "Evento" && e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // As a member it is built before the constructor body changes any setting.
  server_testing::ScopedSettings settings;
};

TEST_F(DisplayInstructionsTest, DisWritesLinesWholeOrFromAColumn) {
  ASSERT_EQ(Run("-DIS/3:10:Hello"), 0);
  EXPECT_EQ(Line(3), std::string(10, ' ') + "Hello");
  // One bit per line: writing row 3 sets bit 3 and no other.
  EXPECT_EQ(DisplayLines().changedMask, 1u << 3);
  ASSERT_EQ(Run("-DIS/3:0:X"), 0);
  EXPECT_EQ(Line(3), "X" + std::string(9, ' ') + "Hello") << "only the first character";
  // From column 120 there is room for 7 characters before the limit of 127, so A to G remain.
  ASSERT_EQ(Run("-DIS/4:120:ABCDEFGHIJKLMNOPQRST"), 0);
  EXPECT_EQ(Line(4), std::string(120, ' ') + "ABCDEFG") << "clipped at 127";
  ASSERT_EQ(Run("-DIS/5,Value,2.5,6,2"), 0);
  EXPECT_EQ(Line(5), "Value    2.50");
  ASSERT_EQ(Run("-DIS/6,V,255,4,-1"), 0);
  EXPECT_EQ(Line(6), "V00ff");
  ASSERT_EQ(Run("-DIS/Alone"), 0);
  EXPECT_EQ(Line(0), "Alone") << "no row: row 0";
  ASSERT_EQ(Run(("-DIS/7," + std::string(130, 'x')).c_str()), 0);
  EXPECT_EQ(Line(7), std::string(127, 'x'));
  std::strcpy(DisplayLines().lines[8], "keep");
  // Rows outside the display are ignored with result 0, unlike the malformed lines below, which
  // give -105.
  for (const char* line : {"-DIS/17,Nothing", "-DIS/-4,Nothing", "-DIS/17:0:Nothing"}) {
    EXPECT_EQ(Run(line), 0) << line;
  }
  EXPECT_EQ(env.Events().size(), 0u);
  for (const char* line : {"-DIS/3:1:2:X", "-DIS/3:A:X", "-DIS/3,X,(1/"}) {
    EXPECT_EQ(Run(line), -105) << line;
  }
}

TEST_F(DisplayInstructionsTest, MessagesPostOnceAndPause) {
  Settings().WaitSEC = 0.5;
  CommandRecord* task = NewTask("-DIS/-1,Same");
  ASSERT_EQ(Exec(task, ExecDisplayInstruction), 0);
  EXPECT_EQ(task->owner, TimedWaitList) << "paused WaitSEC";
  // WaitSEC 0.5 is 500 ms: after 499 the task still waits, and one more tick releases it.
  env.Tick(499);
  EXPECT_EQ(task->owner, TimedWaitList);
  env.Tick(1);
  EXPECT_EQ(task->owner, ProcessStepList);
  // A different task sends the same text, so the last message is remembered for all tasks and not
  // for each one.
  CommandRecord* again = NewTask("-DIS/-1,Same");
  ASSERT_EQ(Exec(again, ExecDisplayInstruction), 0);
  EXPECT_EQ(again->owner, ProcessStepList) << "a repeat neither posts nor pauses";
  ASSERT_EQ(Eventos(7).size(), 1u);
  EXPECT_EQ(Eventos(7)[0].text, "Same");

  Settings().WaitSEC = 0.0;
  // The setting holds the number of a variable, so G50 is the alarm count. Above zero it holds
  // back kind -1 but not -2.
  Settings().GlobaleNumeroAllarmi = 50;
  GlobalVariables[50] = 1.0;
  ASSERT_EQ(Run("-DIS/-1,Alarmed"), 0);
  EXPECT_EQ(Eventos(7).size(), 1u) << "suppressed while alarms count";
  ASSERT_EQ(Run("-DIS/-2,Notice"), 0);
  ASSERT_EQ(Eventos(8).size(), 1u);
  EXPECT_EQ(Eventos(8)[0].text, "Notice");
  GlobalVariables[50] = 0.0;
  ASSERT_EQ(Run("-DIS/-1,Alarmed"), 0);
  EXPECT_EQ(Eventos(7).size(), 2u);

  ASSERT_EQ(Run("-DIS/-3,5,4,3,2,1,0,Coded"), 0);
  ASSERT_EQ(Eventos(15).size(), 1u);
  EXPECT_EQ(Eventos(15)[0].text, "Coded");
  // The codes are packed two decimal digits apiece, the first lowest: 5, 4, 3, 2, 1 give
  // 102030405.
  EXPECT_EQ(Eventos(15)[0].value, 5 + 4 * 1e2 + 3 * 1e4 + 2 * 1e6 + 1 * 1e8);
}

}  // namespace

namespace {

TEST_F(DisplayInstructionsTest, KybShowsOnePromptAtATime) {
  // The current value of G5 travels with the prompt in the event.
  GlobalVariables[5] = 3.0;
  CommandRecord* first = NewTask("-KYB/Value?,G5");
  CommandRecord* second = NewTask("-KYB/Other,L2,1.5,5,1");
  ASSERT_EQ(Exec(first, ExecDisplayInstruction), 0);
  ASSERT_EQ(Exec(second, ExecDisplayInstruction), 0);
  EXPECT_EQ(first->owner, ServiceRequestWaitList);
  EXPECT_EQ(second->owner, ServiceRequestWaitList);
  // Both tasks wait in the same list; the command code tells the prompt being shown (-9696) from
  // the one in line (-9697), and only the first has posted an event.
  EXPECT_EQ(first->commandCode, -9696);
  EXPECT_EQ(second->commandCode, -9697) << "waits its turn";
  ASSERT_EQ(Eventos(6).size(), 1u);
  EXPECT_EQ(Eventos(6)[0].text, "Value?");
  EXPECT_EQ(Eventos(6)[0].value, 3.0);
  for (const char* line : {"-KYB/", "-KYB/P,5", "-KYB/P,G1,1+*", "-KYB/P,G1,1,X"}) {
    CommandRecord* task = NewTask(line);
    EXPECT_EQ(Exec(task, ExecDisplayInstruction), -105) << line;
    EXPECT_EQ(task->owner, ProcessStepList) << line;
  }
  // Nobody answers the prompts, so the test moves both tasks back itself, under the lock, and
  // leaves none in the wait list.
  env.Locked([&] {
    for (CommandRecord* task : {first, second}) {
      CommandPool.MoveCommand(ServiceRequestWaitList, ProcessStepList, task);
    }
  });
}

}  // namespace
