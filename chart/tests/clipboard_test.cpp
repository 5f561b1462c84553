// A line's points read back from the clipboard (in-process under the offscreen platform).
#include "platform/mfc/clipboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chart/graph.h"
#include "chart/points_line.h"

namespace diagrex {
namespace {

std::string Clipboard() { return mfc::GetClipboardText(); }

void LongLabel(char* out, int size, double value, int, unsigned long) {
  std::string text(120, 'x');
  text += "|" + std::to_string(static_cast<int>(value));
  std::strncpy(out, text.c_str(), static_cast<size_t>(size) - 1);
}

TEST(LineClipboard, RowsOfThePointsInTheInterval) {
  CPointsLine line;
  line.SetLine(10, 0, 5, 0, LS_GAPS);
  line.SetName("Speed");
  line.SetDecimals(1);
  line.StartSettingValues(2);
  line.SetNextValue(1.5);
  line.GapNextValue();
  line.SetNextValue(-2);
  ASSERT_EQ(line.CopyToClipboard(1, 2), 1);
  EXPECT_EQ(Clipboard(), "P\tX\tSpeed\r\n2\t1\t1.5\r\n3\t1.5\t\r\n4\t2\t-2\r\n");

  // A long X label stays whole in its row.
  CCartesianGraph graph;
  graph.SetLabelFunctionX(LongLabel, 0);
  line.SetName("");
  ASSERT_EQ(line.CopyToClipboard(2, 2, &graph), 1);
  EXPECT_EQ(Clipboard(), "P\tX\tY\r\n4\t" + std::string(120, 'x') + "|2\t-2\r\n");

  // Nothing in the interval: refused, the clipboard as it was.
  EXPECT_EQ(line.CopyToClipboard(2.1, 2.2), 0);
  EXPECT_EQ(line.CopyToClipboard(7, 9), 0);
  EXPECT_EQ(Clipboard(), "P\tX\tY\r\n4\t" + std::string(120, 'x') + "|2\t-2\r\n");
}

// A host's hook writes the rows it wants; the others stay the library's.
struct OddRows : CGraphHookDef {
  int FormatPointText(CGraph*, CLine*, int point, std::string& text) override {
    if (point % 2 == 0) return 0;
    text = "row " + std::to_string(point) + "\r\n";
    return 1;
  }
};

TEST(LineClipboard, RowsThroughTheGraphsHook) {
  CCartesianGraph graph(0, 1);
  auto* line = static_cast<CPointsLine*>(graph.CreateLine(0, LinePoints, 4, 0, 4, 0, 0));
  for (int i = 0; i <= 4; ++i) line->SetValue(i, i * 0.5);
  OddRows hook;
  graph.SetHook(&hook);
  ASSERT_EQ(line->CopyToClipboard(1, 3, &graph), 1);
  EXPECT_EQ(Clipboard(), "P\tX\tY\r\nrow 1\r\n2\t2\t1\r\nrow 3\r\n");
  // The library-wide default hook, set and restored.
  CGraph::SetDefaultHook(&hook);
  graph.SetHook(nullptr);
  EXPECT_EQ(graph.GetHook(), &hook);
  CGraph::SetDefaultHook(nullptr);
  EXPECT_EQ(graph.GetHook(), &CGraph::m_PrivateHook);
}

}  // namespace
}  // namespace diagrex
