// The correction commands -18 and -22 sent as records on the ticking core (type-0 X, Y and
// Z at R = 1000 and P = 1 ms): the contexts they build in the correction area, their
// refusals, and a table that level 4 then applies.
#include "driver/core/levels/rt_correction_commands.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::CommandRecord;
using Nodes = std::vector<std::pair<double, double>>;

constexpr double R = 1000.0;

core_testing::CoreShape Shape() {
  core_testing::CoreShape s;
  s.resolution = R;
  s.periodUs = 1000;
  return s;
}

struct Row {
  double inputs[3];
  double corrections[3];
};

class CorrectionCommands : public core_testing::SystemCoreTest {
 protected:
  CorrectionCommands() : SystemCoreTest(3, Shape()) {}
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    BringUp();
  }
  static CommandRecord Table(const std::string& corrected, const std::string& input,
                             const Nodes& nodes, bool absolute = true) {
    CommandRecord r(-18, 0, 32 + 16 * static_cast<uint32_t>(nodes.size()));
    r.Set<uint16_t>(12, absolute ? 1 : 0).Name(14, corrected).Name(22, input);
    r.Set<uint16_t>(30, static_cast<uint16_t>(nodes.size()));
    for (size_t i = 0; i < nodes.size(); ++i) {
      r.Set<double>(32 + 16 * static_cast<uint32_t>(i), nodes[i].first);
      r.Set<double>(40 + 16 * static_cast<uint32_t>(i), nodes[i].second);
    }
    return r;
  }
  static CommandRecord Grid(const std::vector<std::string>& corrected,
                            const std::vector<std::string>& inputs, const std::vector<Row>& rows) {
    CommandRecord r(-22, 0, 64 + 48 * static_cast<uint32_t>(rows.size()));
    r.Set<uint16_t>(12, 1);
    for (size_t i = 0; i < corrected.size(); ++i) r.Name(14 + 8 * uint32_t(i), corrected[i]);
    for (size_t i = 0; i < inputs.size(); ++i) r.Name(38 + 8 * uint32_t(i), inputs[i]);
    r.Set<uint16_t>(62, static_cast<uint16_t>(rows.size()));
    for (size_t k = 0; k < rows.size(); ++k) {
      for (int i = 0; i < 3; ++i) {
        r.Set<double>(64 + 48 * uint32_t(k) + 8 * i, rows[k].inputs[i]);
        r.Set<double>(64 + 48 * uint32_t(k) + 24 + 8 * i, rows[k].corrections[i]);
      }
    }
    return r;
  }
  uint8_t* Write() { return Core().correction.write; }
  static int16_t WriteRegister(uint8_t code, const char* name, double value) {
    CommandRecord w(14, 9, 31);
    w.Set<uint16_t>(12, 1).Set<uint8_t>(14, code).Entry(0, name, value);
    w.Send();
    return w.Status();
  }
  // Y referenced with its position valid (the corrected mark and the mark found), X's
  // simulated count at x: Y's correction (register 37) a few cycles on.
  double YCorrectionWithXAt(double x) {
    EXPECT_EQ(WriteRegister(0 | 0x80, "Y", 4), 0);
    EXPECT_EQ(WriteRegister(0, "Y", 4096), 0);
    EXPECT_NE(Y().startFlags & kRtStartPositionValid, 0);
    EXPECT_EQ(WriteRegister(42, "X", x), 0);
    ticks_.TickN(3);
    CommandRecord read(13, 9, 31);
    read.Set<uint16_t>(12, 1).Set<uint8_t>(14, 37).Entry(0, "Y", 0);
    read.Send();
    EXPECT_EQ(read.Status(), 0);
    return read.EntryValue(0);
  }
  uint8_t CorrectionContexts() {
    return Core().state->levels[LevelSlot(RtLevel::kCorrection)]->count;
  }
};

TEST_F(CorrectionCommands, TableNodesAreStoredInAscendingOrderBehindEarlierTables) {
  CommandRecord first = Table("Y", "X", {{0, 0}, {10, 0.01}, {5, 0.02}});
  first.Send();
  ASSERT_EQ(first.Status(), 0);
  uint8_t* afterFirst = Write();
  ticks_.TickN(1);
  ASSERT_EQ(CorrectionContexts(), 1);
  auto* table = static_cast<RtCorrectionTable*>(
      Core().state->levels[LevelSlot(RtLevel::kCorrection)]->contexts[0]);
  const RtCorrectionEntry* e = RtCorrectionTableEntries(table);
  // Nodes in X's device counts (x R / scale), corrections in Y's.
  EXPECT_EQ(e[0].node, 0.0);
  EXPECT_DOUBLE_EQ(e[1].node, 5.0 * R / X().scale);
  EXPECT_DOUBLE_EQ(e[2].node, 10.0 * R / X().scale);
  EXPECT_FLOAT_EQ(e[1].correction, static_cast<float>(0.02 * R / Y().scale));
  EXPECT_FLOAT_EQ(e[2].slope, 0.0f) << "the last entry's slope";
  EXPECT_NE(Y().startFlags & kRtStartCorrected, 0);

  CommandRecord second = Table("Y", "Z", {{0, 0}, {1, 1}});
  second.Send();
  ASSERT_EQ(second.Status(), 0);
  EXPECT_GT(Write(), afterFirst) << "the second table lies behind the first";
  ticks_.TickN(1);
  EXPECT_EQ(CorrectionContexts(), 2);
}

TEST_F(CorrectionCommands, RefusalsBuildAndInsertNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    CommandRecord record;
    int16_t status;  // 0: malformed
  } cases[] = {
      {"a repeated node", Table("Y", "X", {{0, 0}, {5, 1}, {5, 2}}), 52},
      {"one node", Table("Y", "X", {{0, 0}}), 52},
      {"an unknown corrected axis", Table("Q", "X", {{0, 0}, {1, 1}}), 6},
      {"an unknown second input", Table("Y", "X,Q", {{0, 0}, {1, 1}}), 6},
      {"a NaN node", Table("Y", "X", {{0, 0}, {nan, 1}}), 0},
      {"5 rows for a grid of 2 x 3",
       Grid({"Z"}, {"X", "Y"},
            {{{0, 0}, {}}, {{1, 0}, {}}, {{0, 1}, {}}, {{1, 1}, {}}, {{0, 2}, {}}}),
       52},
      {"a row given twice",
       Grid({"Z"}, {"X", "Y"},
            {{{0, 0}, {}}, {{1, 0}, {}}, {{0, 1}, {}}, {{0, 1}, {}}, {{0, 2}, {}}, {{1, 2}, {}}}),
       52},
      {"an infinite correction", Grid({"Z"}, {"X"}, {{{0}, {0}}, {{1}, {inf}}}), 0},
      {"a NaN input", Grid({"Z"}, {"X"}, {{{0}, {0}}, {{nan}, {1}}}), 0},
  };
  // A count past the record's end.
  CommandRecord past = Table("Y", "X", {{0, 0}, {1, 1}});
  past.Set<uint16_t>(30, 3);
  uint8_t* before = Write();
  for (Case& c : cases) {
    const CoreCommandAnswer answer = c.record.Send();
    if (c.status == 0) {
      EXPECT_EQ(answer, CoreCommandAnswer::Malformed) << c.what;
    } else {
      EXPECT_EQ(c.record.Status(), c.status) << c.what;
    }
    EXPECT_EQ(Write(), before) << c.what;
  }
  EXPECT_EQ(past.Send(), CoreCommandAnswer::Malformed);
  EXPECT_EQ(Y().startFlags & kRtStartCorrected, 0) << "no axis marked";
  ticks_.TickN(1);
  EXPECT_EQ(CorrectionContexts(), 0);

  // A full area: 53 and nothing inserted.
  RtCorrectionArea& area = Core().correction;
  uint8_t* end = area.end;
  area.end = area.write + 16;
  CommandRecord full = Table("Y", "X", {{0, 0}, {1, 1}});
  full.Send();
  EXPECT_EQ(full.Status(), 53);
  area.end = end;
  ticks_.TickN(1);
  EXPECT_EQ(CorrectionContexts(), 0);
}

TEST_F(CorrectionCommands, AGridOverTwoByThreeNodesNeedsSixRows) {
  CommandRecord r = Grid(
      {"Z"}, {"X", "Y"},
      {{{1, 2}, {6}}, {{0, 0}, {1}}, {{1, 0}, {2}}, {{0, 1}, {3}}, {{1, 1}, {4}}, {{0, 2}, {5}}});
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  ticks_.TickN(1);
  ASSERT_EQ(CorrectionContexts(), 1);
  auto* grid = static_cast<RtCorrectionGrid*>(
      Core().state->levels[LevelSlot(RtLevel::kCorrection)]->contexts[0]);
  EXPECT_EQ(grid->lastNode[0] - grid->firstNode[0], 1);
  EXPECT_EQ(grid->lastNode[1] - grid->firstNode[1], 2);
  const double k = R / Z().scale;  // a correction's device counts per unit
  for (int cell = 0; cell < 6; ++cell) {
    EXPECT_FLOAT_EQ(grid->cells[cell], static_cast<float>((cell + 1) * k))
        << "input 1 varies fastest: cell " << cell;
  }
}

TEST_F(CorrectionCommands, LevelFourAppliesATableToAReferencedAxis) {
  // Y over X: 0 at 0 and 0.1 at 100; nodes relative to X's offset.
  CommandRecord r = Table("Y", "X", {{0, 0}, {100, 0.1}}, false);
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  EXPECT_NEAR(YCorrectionWithXAt(50.0), 0.05, 1e-6);
}

// X's offset written through register 9 before a table relative to it: the table's nodes
// take the new offset and the correction follows the position the user sees (X at 50 on the
// machine is X 30 with the offset 20), as it does with the offset X was declared with.
TEST_F(CorrectionCommands, ATableRelativeToAnOffsetWrittenThroughRegisterNineFollowsIt) {
  ASSERT_EQ(WriteRegister(9, "X", 20.0), 0);
  CommandRecord r = Table("Y", "X", {{0, 0}, {100, 0.1}}, false);
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  EXPECT_NEAR(YCorrectionWithXAt(50.0), 0.03, 1e-6);
}

}  // namespace
