// The graph's settings from the host's profile and its text stream.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <sstream>
#include <string>

#include "chart/geometric_line.h"
#include "chart/graph.h"
#include "chart/module.h"
#include "chart/points_line.h"

namespace diagrex {
namespace {

// The graph is filled through its setters, saved, loaded into a default graph and compared getter
// by getter. The loaded graph is then saved again and the two texts compared, which also covers
// settings that are written but that no getter here checks.
TEST(GraphStream, ARoundTripKeepsTheGraph) {
  CCartesianGraph g(GS_SUNKEN_FRAME | GS_AUTOSCALE_Y, 3);
  g.SetName("Axis X");
  g.SetUnits("s", "mm");
  g.SetDecimals(1, 3);
  g.SetColors(0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F);
  g.SetLabelFont(9, "Courier New", 1);
  g.SetCursorFont(7, "Arial", 0);
  g.SetLineStyles(3, 0);
  g.SetBackgroundText("DEMO", 40, 0x102030, "Arial");
  g.SetCursorStep(0.25);
  g.SetCursorSnapOrigin(0.125);
  ASSERT_EQ(g.SetScale(-1.23456789, 98.7654321, 0, 5, 0), 1);
  // The zoom makes the current scale differ from the original one, so the checks after loading can
  // tell which of the two the stream restores.
  g.ZoomScale(1, 2, 1, 2, 0);
  auto* points = static_cast<CPointsLine*>(g.CreateLine(0, LinePoints, 10, 0, 10, 0xFF, 0));
  for (int i = 0; i <= 10; ++i) points->SetValue(i, i * 1.5);
  auto* straight = static_cast<CStraightLine*>(g.CreateLine(2, LineStraight, 4, 0, 10, 0xFF00, 0));
  straight->SetValue(0, 1);
  straight->SetValue(1, 3);
  g.CreateLine(1, LinePoints, 10, 0, 10, 0, 0);  // no values: written as empty
  std::stringstream stream;
  ASSERT_EQ(g.SaveOntoStream(stream), 1);

  CCartesianGraph back;
  ASSERT_EQ(back.LoadFromStream(stream), 1) << stream.str();
  EXPECT_EQ(back.GetName(), "Axis X");
  EXPECT_EQ(back.GetUnitX(), "s");
  EXPECT_EQ(back.GetUnitY(), "mm");
  EXPECT_EQ(back.GetLabelDecimalsY(), 3);
  EXPECT_EQ(back.GetCursorDecimalsX(), 1);
  EXPECT_EQ(back.GetGridColor(), 0x040506u);
  EXPECT_EQ(back.GetSelectionColor(), 0x0D0E0Fu);
  EXPECT_EQ(back.GetStyle(), GS_SUNKEN_FRAME | GS_AUTOSCALE_Y);
  EXPECT_EQ(back.GetBackgroundText(), "DEMO");
  EXPECT_EQ(back.GetBackgroundTextColor(), 0x102030u);
  EXPECT_EQ(back.GetCursorStep(), 0.25);
  EXPECT_EQ(back.GetCursorSnapOrigin(), 0.125);
  // The original scale to 6 digits, shown as the current one.
  EXPECT_DOUBLE_EQ(back.GetOriginalInitialX(), -1.23457);
  EXPECT_DOUBLE_EQ(back.GetOriginalFinalX(), 98.7654);
  EXPECT_DOUBLE_EQ(back.GetInitialX(), -1.23457);
  EXPECT_EQ(back.IsZoomed(), 0);
  ASSERT_EQ(back.GetNumOfLines(), 3);
  EXPECT_TRUE(back.IsLineType(0, LinePoints));
  // The slot of the line without values is still counted, so the line after it keeps its index 2.
  EXPECT_FALSE(back.HasLine(1));
  EXPECT_TRUE(back.IsLineType(2, LineStraight));
  EXPECT_DOUBLE_EQ(back.GetLine(0).GetValue(10), 15);

  // Saved again, the same text.
  std::stringstream again;
  ASSERT_EQ(back.SaveOntoStream(again), 1);
  std::stringstream first;
  // The loaded graph is not zoomed and has nothing in slot 1, so this graph is brought to the same
  // state before the texts are compared.
  g.RestoreOriginalScale();
  g.DeleteLine(1);
  ASSERT_EQ(g.SaveOntoStream(first), 1);
  EXPECT_EQ(again.str(), first.str());
  // An empty name is an empty line, read back empty.
  EXPECT_NE(first.str().find("GraphStart\r\nAxis X\r\n"), std::string::npos);
  back.SetName("");
  std::stringstream unnamed;
  ASSERT_EQ(back.SaveOntoStream(unnamed), 1);
  EXPECT_NE(unnamed.str().find("GraphStart\r\n\r\ns\r\n"), std::string::npos);
  CCartesianGraph nameless;
  // A name is set first, so that the empty name read below must come from the stream and not from
  // a default left alone.
  nameless.SetName("x");
  ASSERT_EQ(nameless.LoadFromStream(unnamed), 1);
  EXPECT_EQ(nameless.GetName(), "");

  std::stringstream creator;
  ASSERT_EQ(g.CreatorSaveOntoStream(creator), 1);
  // A search backwards from position 0 can match only at the very start, so this checks a prefix:
  // the creator's own header comes first and the graph's text follows it.
  EXPECT_EQ(creator.str().rfind("GraphDataStart\r\n1\r\n0\r\nGraphStart\r\n", 0), 0u);
}

// The text of a small graph with lines, to corrupt.
std::string Saved(int slotCount = 2) {
  CCartesianGraph g(0, slotCount);
  // With no slots there is no place for the line; the null check skips the values and the text of
  // an empty graph is still saved.
  if (auto* line = static_cast<CPointsLine*>(g.CreateLine(0, LinePoints, 10, 0, 10, 0xFF, 0)))
    for (int i = 0; i <= 10; ++i) line->SetValue(i, i);
  std::ostringstream out;
  g.SaveOntoStream(out);
  return out.str();
}

// Swaps the first occurrence only. If the pattern is not there, the test fails here and the text
// comes back unchanged, so a change of the stream's format is reported as such and not as a
// corrupt text that loaded.
std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// Each case is a loadable text damaged in one place. The undamaged text is loaded after the loop,
// which shows that the refusals come from the damage.
TEST(GraphStream, CorruptStreamsLoadNothing) {
  const std::string good = Saved();
  const std::string cases[] = {
      Replaced(good, "GraphStart", "GraphStarts"),
      Replaced(good, "GraphEnd", "GraphEnds"),
      // 10^9 slots declared: refused before the list is sized.
      Replaced(good, "\r\n2\r\n\r\n64\r\n", "\r\n1000000000\r\n\r\n64\r\n"),
      Replaced(good, "\r\n2\r\nLineStart", "\r\n7\r\nLineStart"),
      // A points block beyond its line.
      Replaced(good, "PointsStart\r\n1\r\n0\r\n10\r\n", "PointsStart\r\n1\r\n0\r\n20\r\n"),
      Replaced(good, "End.", "Fin."),
      good.substr(0, good.size() / 2),
  };
  for (const std::string& text : cases) {
    // The graph starts with four lines, so the zero counts below show that a refused load also
    // drops what the graph held before; it keeps neither the old lines nor a part of the new ones.
    CCartesianGraph g(0, 4, LinePoints);
    std::istringstream in(text);
    EXPECT_EQ(g.LoadFromStream(in), 0) << text;
    EXPECT_EQ(g.GetBusyLines(), 0);
    EXPECT_EQ(g.GetNumOfLines(), 0);
  }
  CCartesianGraph g;
  std::istringstream in(good);
  EXPECT_EQ(g.LoadFromStream(in), 1);
  EXPECT_EQ(g.GetNumOfLines(), 2);

  // 1024 empty slots load; one more is refused, however well formed.
  for (const int count : {1024, 1025}) {
    // Starting from a text with no slots, the declared count is raised and as many entries are put
    // in before the end mark. Count and entries agree, so only the limit can refuse the text.
    std::string many = Saved(0);
    many = Replaced(many, "\r\n0\r\n\r\n64\r\n", "\r\n" + std::to_string(count) + "\r\n\r\n64\r\n");
    std::string entries;
    // An empty slot is its index and then 0, each on its own line: two slots would read 0, 0, 1,
    // 0.
    for (int i = 0; i < count; ++i) entries += std::to_string(i) + "\r\n0\r\n";
    many = Replaced(many, "End.", entries + "End.");
    std::istringstream text(many);
    EXPECT_EQ(g.LoadFromStream(text), count == 1024 ? 1 : 0) << count;
    // Both rounds load into the same graph, so the 0 after 1025 shows that the 1024 slots of the
    // round before are gone.
    EXPECT_EQ(g.GetNumOfLines(), count == 1024 ? 1024 : 0);
  }
}

// A graph takes its settings from the section when it is constructed, so the profile must be set
// before that. The first graph is built without one and keeps its defaults even after the path is
// set.
TEST(GraphProfile, ColoursIntervalsAndNameFromTheSection) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("calvorin.ini").toStdString();
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before a graph reads it.
  std::ofstream(path) << "[Trace1]\r\nColorGrid=red\r\nColorInside=White\r\nColorAxes=Black\r\n"
                         "MaxIntervalsY=4\r\nGraphName=Axis X\r\n[Trace2]\r\nColorGrid=12345\r\n"
                         "MaxIntervalsX=zero\r\n";
  // Without an application profile nothing is read, not even the section.
  SetApplicationProfile("");
  CCartesianGraph none(0, 0, LineNone, "Trace1");
  EXPECT_EQ(none.GetNameINI(), "");
  EXPECT_EQ(none.GetGridColor(), 0xFF0000u);

  SetApplicationProfile(path);
  CCartesianGraph one(0, 0, LineNone, "Trace1");
  EXPECT_EQ(one.GetNameINI(), "Trace1");
  // A COLORREF has red in its lowest byte, so the name red gives 0x0000FF, while the default
  // 0xFF0000 is blue.
  EXPECT_EQ(one.GetGridColor(), 0x0000FFu);
  EXPECT_EQ(one.GetInsideColor(), 0xFFFFFFu);
  EXPECT_EQ(one.GetAxesColor(), 0x000000u);
  EXPECT_EQ(one.GetName(), "Axis X");
  // At most four intervals on Y: 0 … 7 in four of 1.75, not seven of 1.
  ASSERT_EQ(one.ZoomScale(0, 10, 0, 7, 0), 1);
  EXPECT_DOUBLE_EQ(one.GetLabelStepY(), 1.75);
  ASSERT_EQ(none.ZoomScale(0, 10, 0, 7, 0), 1);
  EXPECT_DOUBLE_EQ(none.GetLabelStepY(), 1);
  CCartesianGraph two(0, 0, LineNone, "Trace2");
  EXPECT_EQ(two.GetGridColor(), 0xFF0000u);  // not a colour name: the default
  EXPECT_EQ(two.GetName(), "");
  // The profile path outlives the graphs built here, so it is cleared for the tests that run later
  // in the same process.
  SetApplicationProfile("");
}

}  // namespace
}  // namespace diagrex
