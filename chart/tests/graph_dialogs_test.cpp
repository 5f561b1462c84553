// The default hook's dialogs, answered through the dialogs' modal hook as a user would type.
#include "chart/graph_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <functional>
#include <string>
#include <vector>

#include "chart/graph_wnd.h"
#include "chart/tests/recorded_boxes.h"
#include "platform/mfc/resources.h"

namespace diagrex {
namespace {

class Dialogs : public RecordedBoxes {
 protected:
  void TearDown() override {
    mfc::Dialog::SetModalHook(nullptr);
    RecordedBoxes::TearDown();
  }
  // Each OK press types its texts into the edits by id, then presses OK; the run ends when
  // the dialog closes or the presses are used up (Cancel).
  void Answer(std::vector<std::vector<std::pair<int, const char*>>> presses) {
    mfc::Dialog::SetModalHook([presses, this](mfc::Dialog& d) {
      for (const auto& press : presses) {
        for (const auto& [id, text] : press)
          if (auto* edit = d.Item<QLineEdit>(id)) edit->setText(text);
        d.OnOK();
        ++okPresses;
        if (!d.Running()) return;
      }
    });
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Shown& s : shown) texts.push_back(s.text);
    return texts;
  }
  int okPresses = 0;
  mfc::ResourceScope strings{mfc::ResourceModule::Own("ChartTest")};
  CCartesianGraph graph;
};

TEST_F(Dialogs, SetScaleChecksItsValuesAndStaysOpen) {
  double x0 = 0, x1 = 10, y0 = 0, y1 = 10;
  // Equal X, then a good scale.
  Answer({{{28015, "5"}, {28011, "5"}}, {{28015, "1"}, {28011, "4"}, {28016, "-2"}}});
  ASSERT_EQ(CGraph::GetDefaultHook()->AskScale(&graph, nullptr, x0, x1, y0, y1), 1);
  EXPECT_EQ(okPresses, 2);
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"Initial values must be smaller than final values!"}));
  EXPECT_EQ(shown[0].caption, "Set Scale");
  EXPECT_EQ(shown[0].type, mfc::MB_ICONWARNING);
  EXPECT_EQ(x0, 1);
  EXPECT_EQ(x1, 4);
  EXPECT_EQ(y0, -2);
  EXPECT_EQ(y1, 10);

  // Positive X: 0 passes, -0.5 is refused; cancelled, the values stay.
  shown.clear();
  graph.AddStyle(GS_POSITIVE_X);
  okPresses = 0;
  Answer({{{28015, "-0.5"}}, {{28015, "abc"}}});
  EXPECT_EQ(CGraph::GetDefaultHook()->AskScale(&graph, nullptr, x0, x1, y0, y1), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"X values must be positive in this graph!"}));
  EXPECT_EQ(x0, 1);
  Answer({{{28015, "0"}}});
  EXPECT_EQ(CGraph::GetDefaultHook()->AskScale(&graph, nullptr, x0, x1, y0, y1), 1);
  EXPECT_EQ(x0, 0);
}

TEST_F(Dialogs, PolarScaleAndPrintNotes) {
  double lo = 0, hi = 10;
  graph.AddStyle(GS_POSITIVE_Y);
  Answer({{{28024, "10"}, {28022, "10"}}, {{28024, "-1"}, {28022, "10"}}, {{28024, "0"}}});
  ASSERT_EQ(CGraph::GetDefaultHook()->AskPolarScale(&graph, nullptr, lo, hi), 1);
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"Minimum Radius must be smaller than Maximum Radius!",
                                      "Radius must be positive in this graph"}));
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 10);

  graph.SetName("Axis X");
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    EXPECT_EQ(d.Item<QLineEdit>(28073)->text(), "Axis X");  // the graph's name as heading
    d.Item<QPlainTextEdit>(28072)->setPlainText("two\nlines");
    d.Item<QCheckBox>(28074)->setChecked(false);
    d.OnOK();
  });
  mfc::CString heading("x"), notes;
  int date = 1;
  ASSERT_EQ(CGraph::GetDefaultHook()->AskPrintNotes(&graph, nullptr, heading, notes, date), 1);
  EXPECT_EQ(heading.Str(), "Axis X");
  EXPECT_EQ(notes.Str(), "two\nlines");
  EXPECT_EQ(date, 0);
  mfc::Dialog::SetModalHook([](mfc::Dialog&) {});  // closed without a button
  notes = mfc::CString("kept");
  EXPECT_EQ(CGraph::GetDefaultHook()->AskPrintNotes(&graph, nullptr, heading, notes, date), 0);
  EXPECT_EQ(notes.Str(), "kept");
}

TEST_F(Dialogs, TheWindowsChangeScaleCommandZoomsToTheAnswer) {
  CGraphWnd window(nullptr, nullptr, 1);
  window.resize(300, 200);
  window.InsertGraph(&graph);
  Answer({{{28015, "2"}, {28011, "4"}, {28016, "-1"}, {28012, "1"}}});
  QKeyEvent s(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier);
  QApplication::sendEvent(&window, &s);
  EXPECT_EQ(graph.IsZoomed(), 1);
  EXPECT_EQ(graph.GetInitialX(), 2);
  EXPECT_EQ(graph.GetFinalY(), 1);
  EXPECT_TRUE(window.GetUpdateRect(nullptr));
}

}  // namespace
}  // namespace diagrex
