/*
 * Checks how BufferedEvent selects a PLC variable by kind name and index: letter case does not
 * matter, and the index must lie in the kind's own range.
 */
#include "server/buffered_event.h"

#include <gtest/gtest.h>

namespace {

TEST(BufferedEventTest, SelectionChecksTheKindAndItsIndexRange) {
  struct Case {
    const char* name;
    int32_t index;
    int result;
  };
  const Case cases[] = {
      {"digital_input", 1024, 1}, {"DIGITAL_INPUT", 0, 0},  {"Digital_Input", 1025, 0},
      {"MERKER", 0, 1},           {"GLOBAL", 0, 0},         {"GLOBAL", 32767, 1},
      {"global", 32768, 0},       {"ANALOG_OUTPUT", 64, 1}, {"ACCUMULATOR", 16, 0},
      {"SMERKER", 1023, 1},       {"TIMER", -1, 0},         {"NESSUNO", 1, 0},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so that a kind left by an earlier success cannot mask a
    // refusal.
    BufferedEvent recorder;
    EXPECT_EQ(recorder.Select(c.name, c.index), c.result) << c.name << " " << c.index;
    EXPECT_EQ(recorder.Kind() != PlcVariableKind::None, c.result == 1) << c.name;
  }
}

TEST(BufferedEventTest, AFailedSelectionKeepsThePreviousOne) {
  BufferedEvent recorder;
  ASSERT_EQ(SelectBufferedEvent(recorder, "analog_input", 7), 1);
  // One refusal for the kind name and one for the index, since GLOBAL starts at 1.
  EXPECT_EQ(recorder.Select("NESSUNO", 1), 0);
  EXPECT_EQ(recorder.Select("GLOBAL", 0), 0);
  EXPECT_EQ(recorder.Kind(), PlcVariableKind::AnalogInput);
  EXPECT_EQ(recorder.Index(), 7);
  EXPECT_EQ(recorder.Name(), "analog_input");  // as written
  EXPECT_EQ(recorder.UnreadCount(), 0);
}

}  // namespace
