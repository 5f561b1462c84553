/*
 * Checks how an axis picks up a correction that depends on where other axes stand: a table
 * interpolates over one input, a grid over two or three. The tests share one path. A builder lays
 * a context out in a correction area, the test sets the input counts and clears the old
 * correction, the level's task runs on that context, and the correction is read from the corrected
 * axis's position record. Clearing matters because the task adds to that field. The builder tests
 * look at what is stored and at refusals, and the last test sends a table through the core's own
 * queue and tick.
 */
#include "driver/core/axes/rt_axis_corrections.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "driver/core/frame/rt_image_size.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/testing/correction_contexts.h"
#include "driver/core/testing/tick_harness.h"

namespace {

using core_testing::BuildCorrectionGrid;
using core_testing::BuildCorrectionTable;
using core_testing::CorrectionAreaBuffer;
using core_testing::CorrectionNode;
using core_testing::CorrectionRow;

constexpr double kFloatTolerance = 1e-4;

// An axis with its own position record, position valid, at rest.
struct TestAxis {
  // The axis reaches its position through a pointer to the member beside it, so both must live and
  // die together.
  RtAxis axis{};
  RtAxisPosition position{};
  TestAxis() {
    axis.position = &position;
    // Without this flag the level leaves the axis uncorrected, so a fresh TestAxis is ready to be
    // corrected without further setup.
    axis.startFlags = kRtStartPositionValid;
  }
  // A copied axis would keep pointing at the original's position record, and corrections meant for
  // the copy would land there.
  TestAxis(const TestAxis&) = delete;
  void At(int64_t count) { position.count = count; }
  // Replaces the whole state word, so a state flag set earlier on the same axis is lost.
  void SetMoving(bool moving) { axis.stateFlags = moving ? kRtStateMoving : 0; }
  double Correction() const { return position.correction; }
  // The level adds to the correction already present, so a test that runs it repeatedly must zero
  // the field first or the results pile up.
  void ClearCorrection() { position.correction = 0.0; }
};

// Calls the level's task directly with a null second argument, so these tests need neither a core
// nor a tick.
void RunLevel(RtCorrectionContext* context) { RtAxisCorrectionTask(context, nullptr); }

// Listed out of order on purpose, since the builder has to sort. Ascending they are (0, 4), (1000,
// 10) and (2000, 30), which gives slopes of 0.006 and 0.02.
const std::vector<CorrectionNode> kThreeNodes = {{2000, 30}, {0, 4}, {1000, 10}};

TEST(AxisCorrectionTable, InterpolatesBetweenNodesAndHoldsTheEndValuesOutside) {
  CorrectionAreaBuffer buffer(4096);
  TestAxis corrected, input;
  RtCorrectionBuild built =
      BuildCorrectionTable(buffer.Area(), &corrected.axis, &input.axis, nullptr, kThreeNodes);
  ASSERT_EQ(built.status, RtCorrectionStatus::kOk);

  // In this order, so the search walks down and up from where it last ended.
  struct Case {
    int64_t input;
    double correction;
  };
  // Worked values: 500 gives 4 + 500 x 0.006 = 7, 1500 gives 10 + 500 x 0.02 = 20, and 1999 gives
  // 10 + 999 x 0.02 = 29.98. Inputs -100 and 2500 lie outside the nodes and get the end values 4
  // and 30.
  const Case cases[] = {{500, 7.0},   {1500, 20.0}, {-100, 4.0}, {2500, 30.0}, {500, 7.0},
                        {2000, 30.0}, {1000, 10.0}, {0, 4.0},    {1999, 29.98}};
  for (const Case& c : cases) {
    corrected.ClearCorrection();
    input.At(c.input);
    RunLevel(built.context);
    EXPECT_NEAR(corrected.Correction(), c.correction, kFloatTolerance) << "input " << c.input;
  }
}

TEST(AxisCorrectionTable, AddsToTheCycleCorrectionAndRemovesTheInputsEffectiveOffset) {
  CorrectionAreaBuffer buffer(4096);
  TestAxis corrected, input;
  RtCorrectionBuild built =
      BuildCorrectionTable(buffer.Area(), &corrected.axis, &input.axis, nullptr, kThreeNodes);
  ASSERT_EQ(built.status, RtCorrectionStatus::kOk);
  // Stands for a correction already collected in this cycle. The table contributes 20 at input
  // position 1500, so the sum must be 21.5 and not 20.
  corrected.position.correction = 1.5;
  input.At(1600);
  input.axis.effectiveOffset = 100.0;  // input position 1500
  RunLevel(built.context);
  EXPECT_NEAR(corrected.Correction(), 21.5, kFloatTolerance);
}

TEST(AxisCorrectionTable, ShareFactorFollowsWhichInputMoves) {
  CorrectionAreaBuffer buffer(4096);
  TestAxis corrected, input, second;
  RtCorrectionBuild built =
      BuildCorrectionTable(buffer.Area(), &corrected.axis, &input.axis, &second.axis, kThreeNodes);
  ASSERT_EQ(built.status, RtCorrectionStatus::kOk);
  input.At(500);  // full correction 7.0

  struct Case {
    bool firstMoves, secondMoves;
    double share;  // of 7.0
  };
  // A table shared by two inputs starts with no share; neither moving keeps the last share.
  const Case cases[] = {{false, false, 0.0}, {true, true, 0.5},   {false, false, 0.5},
                        {true, false, 1.0},  {false, false, 1.0}, {false, true, 0.0},
                        {false, false, 0.0}};
  // The order of the rows is part of the test. The share lives in the context between runs, so a
  // row with neither input moving expects whatever the row before it left: 0.5 after both moved, 1
  // after the first alone, 0 after the second alone.
  for (const Case& c : cases) {
    input.SetMoving(c.firstMoves);
    second.SetMoving(c.secondMoves);
    corrected.ClearCorrection();
    RunLevel(built.context);
    EXPECT_NEAR(corrected.Correction(), 7.0 * c.share, kFloatTolerance)
        << "first " << c.firstMoves << " second " << c.secondMoves;
  }
}

TEST(AxisCorrectionTable, AnAxisWhosePositionIsNotValidGetsNothing) {
  CorrectionAreaBuffer buffer(4096);
  TestAxis corrected, input;
  RtCorrectionBuild built =
      BuildCorrectionTable(buffer.Area(), &corrected.axis, &input.axis, nullptr, kThreeNodes);
  ASSERT_EQ(built.status, RtCorrectionStatus::kOk);
  // A plain assignment, so the valid flag set by TestAxis goes away while the mark for a corrected
  // axis stays.
  corrected.axis.startFlags = kRtStartCorrected;  // marked, not yet valid
  input.At(500);
  RunLevel(built.context);
  EXPECT_EQ(corrected.Correction(), 0.0);
  // The same context works as soon as the flag returns, with no rebuild. The correction is still 0
  // from the run before, so it needs no clearing.
  corrected.axis.startFlags |= kRtStartPositionValid;
  RunLevel(built.context);
  EXPECT_NEAR(corrected.Correction(), 7.0, kFloatTolerance);
}

// f = x1 / 10 + x2 / 100 on nodes x1 {0, 100}, x2 {0, 100, 200}; the second corrected axis
// gets -2 f.
struct PlaneGrid {
  // The builder is handed the addresses of these axes and of the buffer's area, so they are
  // members and last as long as the context does.
  TestAxis corrected1, corrected2, input1, input2;
  CorrectionAreaBuffer buffer{4096};
  RtCorrectionBuild built;
  PlaneGrid() {
    std::vector<CorrectionRow> rows;
    // The rows come in mixed order, x2 as 200, 0, 100 and x1 as 100, 0, so the builder has to
    // place each by its input values and not by its position in the list.
    for (double x2 : {200.0, 0.0, 100.0}) {
      for (double x1 : {100.0, 0.0}) {
        // A function linear in both inputs is reproduced by linear interpolation anywhere in a
        // cell, so the expected values can be computed from f directly.
        const double f = x1 / 10 + x2 / 100;
        rows.push_back(CorrectionRow{{x1, x2, 0}, {f, -2 * f, 0}});
      }
    }
    built = BuildCorrectionGrid(buffer.Area(), {&corrected1.axis, &corrected2.axis, nullptr},
                                {&input1.axis, &input2.axis, nullptr}, rows);
  }
  // Both corrected axes are cleared because one run of the context adds to both.
  void Run(int64_t x1, int64_t x2) {
    input1.At(x1);
    input2.At(x2);
    corrected1.ClearCorrection();
    corrected2.ClearCorrection();
    RunLevel(built.context);
  }
};

TEST(AxisCorrectionGrid, InterpolatesInsideAndClampsAtBothEndsOfEachInput) {
  PlaneGrid grid;
  ASSERT_EQ(grid.built.status, RtCorrectionStatus::kOk);
  struct Case {
    int64_t x1, x2;
    double f;
  };
  // Each input is clamped on its own. (-20, 250) is taken as (0, 200) and gives 0 + 2 = 2, (150,
  // 50) as (100, 50) and gives 10 + 0.5 = 10.5, (25, -40) as (25, 0) and gives 2.5. (50, 150)
  // returns after a clamped case to show that the search finds its way back inside.
  const Case cases[] = {{50, 150, 6.5},  {-20, 250, 2.0},  {50, 150, 6.5},
                        {150, 50, 10.5}, {99, 199, 11.89}, {0, 0, 0.0},
                        {-5, -5, 0.0},   {100, 200, 12.0}, {25, -40, 2.5}};
  for (const Case& c : cases) {
    grid.Run(c.x1, c.x2);
    EXPECT_NEAR(grid.corrected1.Correction(), c.f, kFloatTolerance)
        << "at " << c.x1 << ", " << c.x2;
    // The second axis carries twice the value, so it is allowed twice the error.
    EXPECT_NEAR(grid.corrected2.Correction(), -2 * c.f, 2 * kFloatTolerance)
        << "at " << c.x1 << ", " << c.x2;
  }
}

TEST(AxisCorrectionGrid, AnInvalidCorrectedAxisStopsTheWholeContext) {
  for (int invalid : {0, 1}) {
    PlaneGrid grid;
    ASSERT_EQ(grid.built.status, RtCorrectionStatus::kOk);
    TestAxis& off = invalid == 0 ? grid.corrected1 : grid.corrected2;
    // Takes away the valid flag of one corrected axis. At (50, 150) the axes would otherwise get
    // 6.5 and -13, so a zero on the one still valid shows that the context stopped as a whole.
    off.axis.startFlags = 0;
    grid.Run(50, 150);
    EXPECT_EQ(grid.corrected1.Correction(), 0.0) << "axis " << invalid + 1 << " invalid";
    EXPECT_EQ(grid.corrected2.Correction(), 0.0) << "axis " << invalid + 1 << " invalid";
  }
}

// f = x1 + 10 x2 + 100 x3 on nodes {0, 1} for each input.
TEST(AxisCorrectionGrid, AThirdInputMovingOrBelowLeavesTheOtherInputsClamped) {
  TestAxis corrected, in1, in2, in3;
  std::vector<CorrectionRow> rows;
  for (double x3 : {0.0, 1.0}) {
    // Descending here and ascending for the other two inputs, so the order of the rows differs
    // from one input to the next.
    for (double x2 : {1.0, 0.0}) {
      for (double x1 : {0.0, 1.0}) rows.push_back({{x1, x2, x3}, {x1 + 10 * x2 + 100 * x3, 0, 0}});
    }
  }
  CorrectionAreaBuffer buffer(4096);
  RtCorrectionBuild built = BuildCorrectionGrid(buffer.Area(), {&corrected.axis, nullptr, nullptr},
                                                {&in1.axis, &in2.axis, &in3.axis}, rows);
  ASSERT_EQ(built.status, RtCorrectionStatus::kOk);
  // Input 1 stays above its last node and input 2 below its first while input 3 travels.
  in1.At(5);
  in2.At(-3);
  struct Case {
    int64_t x3;
    double f;
  };
  // Input 1 is held at 1 and input 2 at 0, so f is 1 + 100 x3 with x3 clamped to 0..1. That leaves
  // two possible results, 1 and 101, whatever jump input 3 makes from the row before.
  const Case cases[] = {{2, 101.0}, {0, 1.0}, {-1, 1.0}, {1, 101.0}, {-7, 1.0}};
  for (const Case& c : cases) {
    in3.At(c.x3);
    corrected.ClearCorrection();
    RunLevel(built.context);
    EXPECT_NEAR(corrected.Correction(), c.f, kFloatTolerance) << "x3 " << c.x3;
  }
  // Back inside its nodes, each input leaves its end.
  in1.At(0);
  in2.At(1);
  in3.At(1);
  corrected.ClearCorrection();
  RunLevel(built.context);
  // 0 + 10 x 1 + 100 x 1 = 110. A clamp left over on input 1 or input 2 would change the sum.
  EXPECT_NEAR(corrected.Correction(), 110.0, kFloatTolerance);
}

// Three corrected axes over three inputs: f, -f and x1 - x3 with f = x1 + 10 x2 + 100 x3.
TEST(AxisCorrectionGrid, ThreeInputsCorrectThreeAxesFromOneCell) {
  TestAxis corrected1, corrected2, corrected3, in1, in2, in3;
  std::vector<CorrectionRow> rows;
  // Two nodes per input give eight rows, the corners of a single cell, and one run interpolates
  // all three corrected axes from them.
  for (double x3 : {0.0, 100.0}) {
    for (double x2 : {0.0, 100.0}) {
      for (double x1 : {0.0, 100.0}) {
        const double f = x1 + 10 * x2 + 100 * x3;
        rows.push_back({{x1, x2, x3}, {f, -f, x1 - x3}});
      }
    }
  }
  CorrectionAreaBuffer buffer(4096);
  RtCorrectionBuild built =
      BuildCorrectionGrid(buffer.Area(), {&corrected1.axis, &corrected2.axis, &corrected3.axis},
                          {&in1.axis, &in2.axis, &in3.axis}, rows);
  ASSERT_EQ(built.status, RtCorrectionStatus::kOk);
  in1.At(25);
  in2.At(50);
  in3.At(75);
  RunLevel(built.context);
  // The sum is 8025, far larger than in the other tests, hence the wider tolerance of 1e-3.
  EXPECT_NEAR(corrected1.Correction(), 25 + 500 + 7500, 1e-3);
  EXPECT_NEAR(corrected2.Correction(), -(25 + 500 + 7500), 1e-3);
  EXPECT_NEAR(corrected3.Correction(), 25 - 75, 1e-4);
}

// ---- the builder's answers ----------------------------------------------------------------

TEST(CorrectionBuilder, StoresNodesAscendingAndAppendsTablesUntilTheAreaIsFull) {
  TestAxis corrected, input;
  const std::vector<CorrectionNode> nodes = {{0, 1}, {10, 3}, {5, 2}};
  // A table takes its header plus one entry per node. The buffer below holds two of them and 8
  // bytes more, too little for a third.
  const size_t tableBytes = sizeof(RtCorrectionTable) + 3 * sizeof(RtCorrectionEntry);
  CorrectionAreaBuffer buffer(2 * tableBytes + 8);
  RtCorrectionBuild first =
      BuildCorrectionTable(buffer.Area(), &corrected.axis, &input.axis, nullptr, nodes);
  ASSERT_EQ(first.status, RtCorrectionStatus::kOk);
  // The context handed back is the address of the table itself, so the stored layout can be read
  // through it.
  const auto* table = reinterpret_cast<const RtCorrectionTable*>(first.context);
  const RtCorrectionEntry* entries = RtCorrectionTableEntries(table);
  EXPECT_EQ(entries[0].node, 0.0);
  EXPECT_EQ(entries[1].node, 5.0);
  EXPECT_EQ(entries[2].node, 10.0);
  // A slope belongs to the stretch that starts at its node: (2 - 1) / (5 - 0) = 0.2. The last node
  // has no stretch after it and stores 0.
  EXPECT_FLOAT_EQ(entries[0].slope, 0.2f);
  EXPECT_FLOAT_EQ(entries[2].slope, 0.0f);
  // Counted in bytes from the first entry, not as an index: with three nodes the last entry lies
  // two entries in.
  EXPECT_EQ(table->lastEntryOffset, 2 * sizeof(RtCorrectionEntry));
  // A table with one input applies in full from the start, unlike one shared by two inputs, which
  // begins at 0.
  EXPECT_EQ(table->shareFactor, 1.0f);
  EXPECT_NE(corrected.axis.startFlags & kRtStartCorrected, 0);

  RtCorrectionBuild second =
      BuildCorrectionTable(buffer.Area(), &corrected.axis, &input.axis, nullptr, nodes);
  ASSERT_EQ(second.status, RtCorrectionStatus::kOk);
  EXPECT_GE(reinterpret_cast<uint8_t*>(second.context),
            reinterpret_cast<uint8_t*>(first.context) + tableBytes);

  // Read before the refused build, so the comparison at the end shows that a refusal takes no
  // space.
  const size_t used = buffer.Used();
  RtCorrectionBuild third =
      BuildCorrectionTable(buffer.Area(), &corrected.axis, &input.axis, nullptr, nodes);
  EXPECT_EQ(third.status, RtCorrectionStatus::kAreaFull);
  EXPECT_EQ(third.context, nullptr);
  EXPECT_EQ(buffer.Used(), used);
}

TEST(CorrectionBuilder, RefusesBadAxesAndNodesWithTheCommandsAnswers) {
  TestAxis corrected, input, virtualAxis, unbound;
  // This bit makes the axis count as virtual, and a virtual axis cannot be corrected.
  virtualAxis.axis.compositeFlags = 0x1;
  unbound.axis.position = nullptr;
  const std::vector<CorrectionNode> good = {{0, 1}, {10, 3}};
  struct Case {
    const char* what;
    RtAxis* corrected;
    RtAxis* input;
    // Null is allowed here and means a table with a single input. A null first input is refused.
    RtAxis* second;
    std::vector<CorrectionNode> nodes;
    RtCorrectionStatus status;
  };
  const Case cases[] = {
      {"one node", &corrected.axis, &input.axis, nullptr, {{0, 1}}, RtCorrectionStatus::kBadNodes},
      {"repeated node",
       &corrected.axis,
       &input.axis,
       nullptr,
       {{0, 1}, {5, 2}, {5, 3}},
       RtCorrectionStatus::kBadNodes},
      {"virtual corrected", &virtualAxis.axis, &input.axis, nullptr, good,
       RtCorrectionStatus::kBadAxis},
      {"unbound input", &corrected.axis, &unbound.axis, nullptr, good,
       RtCorrectionStatus::kBadAxis},
      {"unbound second", &corrected.axis, &input.axis, &unbound.axis, good,
       RtCorrectionStatus::kBadAxis},
      {"no input", &corrected.axis, nullptr, nullptr, good, RtCorrectionStatus::kBadAxis},
  };
  for (const Case& c : cases) {
    // A new buffer for each case, so that a used size of 0 afterwards means the refused build
    // reserved nothing.
    CorrectionAreaBuffer buffer(4096);
    RtCorrectionBuild built =
        BuildCorrectionTable(buffer.Area(), c.corrected, c.input, c.second, c.nodes);
    EXPECT_EQ(built.status, c.status) << c.what;
    EXPECT_EQ(buffer.Used(), 0u) << c.what;
  }
}

TEST(CorrectionBuilder, AGridNeedsExactlyOneRowPerCell) {
  TestAxis corrected, in1, in2;
  std::vector<CorrectionRow> rows;
  for (double x2 : {0.0, 100.0, 200.0}) {
    for (double x1 : {0.0, 100.0}) rows.push_back({{x1, x2, 0}, {1, 0, 0}});
  }
  // Answers with the status alone, because the context would point into a buffer that is gone on
  // return. A buffer per call also keeps one build from using up another's space.
  auto build = [&](const std::vector<CorrectionRow>& r) {
    CorrectionAreaBuffer buffer(4096);
    return BuildCorrectionGrid(buffer.Area(), {&corrected.axis, nullptr, nullptr},
                               {&in1.axis, &in2.axis, nullptr}, r)
        .status;
  };
  EXPECT_EQ(build(rows), RtCorrectionStatus::kOk);
  // Drops the row for (100, 200). Both values still occur in other rows, so the nodes stay 2 x 3
  // and one of the six cells has no row.
  std::vector<CorrectionRow> five(rows.begin(), rows.end() - 1);
  EXPECT_EQ(build(five), RtCorrectionStatus::kBadNodes);
  // Six rows, but one cell twice and another never.
  std::vector<CorrectionRow> repeated = rows;
  // Row 4 is (0, 200) and row 5 was (100, 200), so the number of rows still fits while that last
  // cell is lost.
  repeated[5] = repeated[4];
  repeated[5].inputs[0] = 0.00005;  // the same node as rows[4]'s 0
  EXPECT_EQ(build(repeated), RtCorrectionStatus::kBadNodes);
}

// ---- on the running core ------------------------------------------------------------------

TEST(AxisCorrectionLevel, ATableBuiltInTheCoresAreaCorrectsInTheNextTick) {
  core_testing::TickHarness harness;
  RtCoreDescriptor& core = harness.Core();
  // Both axes and both position records are addressed directly below, so the core must have at
  // least two of each.
  ASSERT_GE(core.counts.axes, 2u);
  ASSERT_GE(core.positions.count, 2u);
  RtAxis& corrected = core.axes[0];
  RtAxis& input = core.axes[1];
  corrected.position = reinterpret_cast<RtAxisPosition*>(core.positions.data);
  // Position records lie at a fixed distance in raw memory. The second starts one record length
  // after the first.
  input.position = reinterpret_cast<RtAxisPosition*>(core.positions.data + kRtPositionRecordBytes);
  corrected.startFlags |= kRtStartPositionValid;
  input.position->count = 1500;

  RtCorrectionBuild built =
      BuildCorrectionTable(core.correction, &corrected, &input, nullptr, kThreeNodes);
  ASSERT_EQ(built.status, RtCorrectionStatus::kOk);
  core_testing::UseCorrectionLevel(harness.State());
  // Only queues the table for the level. The tick that follows takes it in and runs it at once,
  // which gives a count of 1 and the correction for 1500, 20, after a single tick.
  RtPostTaskInsert(harness.State(), RtLevel::kCorrection, built.context);
  harness.TickN(1);
  EXPECT_EQ(harness.State().levels[LevelSlot(RtLevel::kCorrection)]->count, 1);
  EXPECT_NEAR(corrected.position->correction, 20.0, kFloatTolerance);
}

}  // namespace
