// The line list of a graph: slots, private and borrowed lines, histories.
#include "chart/line_list.h"

#include <gtest/gtest.h>

#include "chart/points_line.h"

namespace diagrex {
namespace {

TEST(LineList, SlotsHoldPrivateAndBorrowedLines) {
  const int alive = CLine::CountLines;
  CPointsLine borrowed;
  {
    CLinePointer list(nullptr);
    list.SetNumLines(3);
    for (ELineType kind : {LineNone, LineClosed, static_cast<ELineType>(42)})
      EXPECT_EQ(list.CreateLine(0, kind, 10, 0, 1, 0, 0), nullptr) << kind;
    EXPECT_EQ(list.GetBusyLines(), 0);
    CLine* made = list.CreateLine(1, LineTime, 10, 0, 1, 0xFF, LS_GAPS);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->IsA(), LineTime);
    EXPECT_EQ(made->GetNumIntervals(), 10);
    EXPECT_EQ(made->GetStyle(), LS_GAPS);
    EXPECT_EQ(list.CreateLine(1, LinePoints, 10, 0, 1, 0, 0), nullptr);  // busy slot
    EXPECT_EQ(list.CreateLine(3, LinePoints, 10, 0, 1, 0, 0), nullptr);  // no such slot
    EXPECT_EQ(list.InsertLine(&borrowed), 0);
    EXPECT_EQ(borrowed.GetGraphReferences(), 1);
    CPointsLine stranger;
    EXPECT_EQ(list.InsertLine(2, &stranger), 1);
    CPointsLine extra;
    EXPECT_EQ(list.InsertLine(&extra), -1);  // all busy
    EXPECT_EQ(list.InsertLine(5, &extra), 0);
    EXPECT_EQ(extra.GetGraphReferences(), 0);
    EXPECT_EQ(list.RemoveLine(&extra), 0);
    EXPECT_EQ(list.RemoveLine(&stranger), 1);
    EXPECT_EQ(list.GetFreeLines(), 1);
    int at = -1;
    EXPECT_TRUE(list.HasLine(made, &at));
    EXPECT_EQ(at, 1);
    EXPECT_EQ(list[-1], nullptr);
    EXPECT_EQ(list.DeleteLine(7), 0);
    EXPECT_EQ(list.GetLineHistory(3), nullptr);
    CLineHistory h{5, 6, 7, 0x00FF00};
    EXPECT_EQ(list.SetLineHistory(1, h), 1);
    EXPECT_EQ(list.GetLineHistory(1)->memoryPoint, 6);
    EXPECT_EQ(list.SetLineHistory(-1, h), 0);
    // Shrinking deletes the private line of slot 1 and keeps slot 0's borrowed one.
    list.SetNumLines(1);
    EXPECT_EQ(CLine::CountLines, alive + 3);  // borrowed, stranger and extra
    EXPECT_EQ(list.GetLine(0), &borrowed);
  }
  EXPECT_EQ(borrowed.GetGraphReferences(), 0);  // the list let it go, not deleted it
}

}  // namespace
}  // namespace diagrex
