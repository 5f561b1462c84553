// The drilling-list text: what a list reads into, and the lines that refuse it with their
// reason.
#include "modules/gorvel/drill_list_text.h"

#include <gtest/gtest.h>

#include <string>

namespace gorvel {
namespace {

TEST(DrillListText, InstructionsKeepTheirLinesWordsAndOrder) {
  std::string why;
  const std::optional<ListText> list = ReadListText(
      "; a plate\r\n"
      "measure x0 Y0 K2 D6.5\n"
      "\n"
      "TOOL 3 V12.5 A1000   ; the drill\n"
      "  HOLE Y20 X50\n"
      "PRESELECT 4\n"
      "HOLE X-80.25 Y+20 D8",
      &why);
  ASSERT_TRUE(list.has_value()) << why;
  ASSERT_EQ(list->measurement.size(), 1u);
  const Instruction& m = list->measurement[0];
  EXPECT_EQ(m.line, 2);
  EXPECT_EQ(m.holeType, 2);
  EXPECT_DOUBLE_EQ(m.value, 6.5);
  // Has to be an ASSERT, because the indexing below would run past a shorter list.
  ASSERT_EQ(list->drilling.size(), 4u);
  const Instruction& tool = list->drilling[0];
  EXPECT_EQ(tool.kind, Kind::Tool);
  EXPECT_EQ(tool.line, 4);
  EXPECT_EQ(tool.tool, 3);
  // V of TOOL and D of HOLE both arrive in value.
  EXPECT_DOUBLE_EQ(tool.value, 12.5);
  EXPECT_EQ(tool.allowance, 1000);
  EXPECT_EQ(list->drilling[1].kind, Kind::Hole);
  EXPECT_EQ(list->drilling[1].line, 5);
  EXPECT_DOUBLE_EQ(list->drilling[1].x, 50.0);
  EXPECT_DOUBLE_EQ(list->drilling[1].y, 20.0);
  EXPECT_EQ(list->drilling[2].kind, Kind::Preselect);
  EXPECT_EQ(list->drilling[2].tool, 4);
  EXPECT_DOUBLE_EQ(list->drilling[3].x, -80.25);
  EXPECT_DOUBLE_EQ(list->drilling[3].value, 8.0);
}

// A list without instructions is still a list, not a refusal, and a null reason pointer is
// accepted.
TEST(DrillListText, AnEmptyTextIsAnEmptyList) {
  const std::optional<ListText> list = ReadListText("; nothing\n\n", nullptr);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->drilling.empty());
  EXPECT_TRUE(list->measurement.empty());
}

TEST(DrillListText, ALineThatDoesNotReadRefusesTheListNamingIt) {
  // One bad line refuses the whole list, even after a good one as in the first row. X5O ends in
  // the letter O, 1e999 is too large for a double, and 2.5 and 40000 miss the whole range 1 to
  // 32767.
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"HOLE X1 Y2\nDRILL X1 Y2", "line 2: unknown instruction 'DRILL'"},
      {"HOLE X50", "line 1: HOLE lacks its Y"},
      {"HOLE X50 Y20 X60", "line 1: X given twice"},
      {"HOLE X50 Y20 Z-5", "line 1: 'Z-5' is not a word of HOLE"},
      {"HOLE X Y20", "line 1: 'X' is not a word of HOLE"},
      {"HOLE X5O Y20", "line 1: 'X5O' does not hold a finite number"},
      {"HOLE Xnan Y20", "line 1: 'Xnan' does not hold a finite number"},
      {"HOLE X1e999 Y20", "line 1: 'X1e999' does not hold a finite number"},
      {"HOLE X1,5 Y20", "line 1: 'X1,5' does not hold a finite number"},
      {"TOOL", "line 1: TOOL needs a tool number from 1 to 32767"},
      {"TOOL 0", "line 1: TOOL needs a tool number from 1 to 32767"},
      {"TOOL 2.5", "line 1: TOOL needs a tool number from 1 to 32767"},
      {"PRESELECT 40000", "line 1: PRESELECT needs a tool number from 1 to 32767"},
      {"TOOL 3 A1.5", "line 1: 'A1.5' does not hold a finite whole number"},
      {"MEASURE X0 Y0 K99999999999", "line 1: 'K99999999999' does not hold a finite whole number"},
  };
  // The reason string is new for each row, so a message left from the row before cannot satisfy
  // the comparison.
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(ReadListText(c.text, &why).has_value()) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

}  // namespace
}  // namespace gorvel
