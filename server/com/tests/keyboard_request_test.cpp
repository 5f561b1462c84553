// KYB end to end inside the server: two tasks ask, the client answers the shown prompt with
// WriteServiceParameterAndContinue, the value lands in the task's variable and the next
// prompt is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/com/event_signal_methods.h"
#include "server/config/global_variables.h"
#include "server/language/display_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"
#include "server/testing/event_test_support.h"

namespace {

// Drives the queue of keyboard prompts from both ends: tasks enter it by executing a display
// instruction, and the client's answer takes them out of it. Only one prompt is shown at a time,
// so the second request has to wait for the first answer. The checks follow the fired events, the
// task's list and the variable that receives the value.
class KeyboardRequestTest : public language_testing::TaskTest {
 protected:
  server_testing::ScopedSettings settings;
};

TEST_F(KeyboardRequestTest, TheAnswerStoresTheValueAndShowsTheNextPrompt) {
  Settings().NumeroLocali = 4;
  GlobalVariables[5] = 0.0;
  CommandRecord* first = NewTask("-KYB/Value?,G5");
  CommandRecord* second = NewTask("-KYB/Next,L2");
  ASSERT_EQ(Exec(first, ExecDisplayInstruction), 0);
  ASSERT_EQ(Exec(second, ExecDisplayInstruction), 0);
  // Collects the prompt texts in firing order, so comparing the whole list also catches a prompt
  // shown too early or twice.
  const auto kind6 = [this] {
    std::vector<std::string> texts;
    for (const server_testing::FiredEvent& e : env.Events()) {
      if (e.name == "Evento" && e.kind == 6) texts.push_back(e.text);
    }
    return texts;
  };
  // Both tasks have executed their instruction by now, yet only the first prompt is out.
  EXPECT_EQ(kind6(), std::vector<std::string>{"Value?"});
  const double answer[] = {42.0};
  int error = -1;
  ASSERT_EQ(WriteServiceParameterAndContinueMethod(1, -9696, answer, &error), 0);
  EXPECT_EQ(GlobalVariables[5], 42.0);
  EXPECT_EQ(first->owner, ProcessStepList) << "the first task goes on";
  // The first answer must not release the second task, which still holds its request code.
  EXPECT_EQ(second->commandCode, -9696);
  EXPECT_EQ(kind6(), (std::vector<std::string>{"Value?", "Next"}));
  const double other[] = {7.0};
  ASSERT_EQ(WriteServiceParameterAndContinueMethod(1, -9696, other, &error), 0);
  EXPECT_EQ(Local(second, 2), 7.0);
  EXPECT_EQ(second->owner, ProcessStepList);
  // The globals outlive the fixture, so the value is put back to 0.
  GlobalVariables[5] = 0.0;
}

}  // namespace
