// The default hook's dialogs, answered through the dialogs' modal hook as a user would type.
#include "chart/graph_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <functional>
#include <string>
#include <vector>

#include "chart/graph_wnd.h"
#include "chart/points_line.h"
#include "chart/tests/recorded_boxes.h"
#include "platform/mfc/resources.h"

namespace diagrex {
namespace {

// Dialogs run without a user: the modal hook gets the open dialog, fills it in and presses its
// buttons, and the message boxes raised meanwhile are gathered in shown.
class Dialogs : public RecordedBoxes {
 protected:
  // The hook is static and holds references to the fixture or to a test's locals, so it must not
  // stay set for the next test.
  void TearDown() override {
    mfc::Dialog::SetModalHook(nullptr);
    RecordedBoxes::TearDown();
  }
  // Each OK press types its texts into the edits by id, then presses OK; the run ends when
  // the dialog closes or the presses are used up (Cancel).
  void Answer(std::vector<std::vector<std::pair<int, const char*>>> presses) {
    // The presses are captured by value because the hook runs after Answer has returned; this is
    // captured for the count of presses.
    mfc::Dialog::SetModalHook([presses, this](mfc::Dialog& d) {
      for (const auto& press : presses) {
        for (const auto& [id, text] : press)
          if (auto* edit = d.Item<QLineEdit>(id)) edit->setText(text);
        d.OnOK();
        ++okPresses;
        // An accepted OK ends the dialog and leaves later presses unused; a refused one keeps it
        // running for the next.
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

// The edits 28015 and 28011 hold the first and last X, 28016 the first Y. Texts stay from one
// press to the next, and an edit that is not typed into keeps the value handed in, as the last Y
// keeps 10.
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
  // The first press brings the only warning. The second, with text that is no number, neither
  // closes the dialog nor adds a box, so the presses run out and the answer is 0.
  Answer({{{28015, "-0.5"}}, {{28015, "abc"}}});
  EXPECT_EQ(CGraph::GetDefaultHook()->AskScale(&graph, nullptr, x0, x1, y0, y1), 0);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"X values must be positive in this graph!"}));
  EXPECT_EQ(x0, 1);
  // Only X is restricted by this style: the first Y is still -2 and passes.
  Answer({{{28015, "0"}}});
  EXPECT_EQ(CGraph::GetDefaultHook()->AskScale(&graph, nullptr, x0, x1, y0, y1), 1);
  EXPECT_EQ(x0, 0);
}

// 28024 holds the minimum radius, 28022 the maximum. The third press types only the minimum, so
// the 10 typed before is still there and 0 … 10 is accepted.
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
  // The heading passed in is replaced: the dialog opens with the graph's name, and that is what
  // comes back instead of "x".
  mfc::CString heading("x"), notes;
  int date = 1;
  ASSERT_EQ(CGraph::GetDefaultHook()->AskPrintNotes(&graph, nullptr, heading, notes, date), 1);
  EXPECT_EQ(heading.Str(), "Axis X");
  EXPECT_EQ(notes.Str(), "two\nlines");
  EXPECT_EQ(date, 0);
  // A hook that presses nothing counts as Cancel, so the notes must come back untouched.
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
  // The dialog opens and is answered inside sendEvent, so the new scale is in force when it
  // returns; the repaint is only requested by then, as the update rectangle shows.
  QApplication::sendEvent(&window, &s);
  EXPECT_EQ(graph.IsZoomed(), 1);
  EXPECT_EQ(graph.GetInitialX(), 2);
  EXPECT_EQ(graph.GetFinalY(), 1);
  EXPECT_TRUE(window.GetUpdateRect(nullptr));
}

// The lines are chosen so that only two may be listed: the others are unnamed, hidden, vertical or
// rectangular. Speed holds 0, 2 … 10 over X = 0 … 5.
TEST_F(Dialogs, StatisticsOnALinesInterval) {
  CCartesianGraph g(0, 6);
  auto* speed = static_cast<CPointsLine*>(g.CreateLine(0, LinePoints, 5, 0, 5, 0xFF, 0));
  speed->SetName("Speed");
  for (int i = 0; i <= 5; ++i) speed->SetValue(i, i * 2);
  g.CreateLine(1, LinePoints, 5, 0, 5, 0xFF, 0)->SetValue(0, 1);  // unnamed
  CLine* hidden = g.CreateLine(2, LinePoints, 5, 0, 5, 0xFF, LS_HIDDEN);
  hidden->SetName("Hidden");
  CLine* vertical = g.CreateLine(3, LineVertical, 1, 3, 3, 0xFF, 0);
  vertical->SetName("Mark");
  CLine* box = g.CreateLine(4, LineRectangular, 1, 1, 2, 0xFF, 0);
  box->SetName("Box");
  auto* position = static_cast<CPointsLine*>(g.CreateLine(5, LinePoints, 5, 0, 5, 0xFF00, 0));
  position->SetName("Position");
  for (int i = 0; i <= 5; ++i) position->SetValue(i, 1);
  g.ShowCursor(2, 0);
  // Function is static and carries the choice from one dialog to the next, so it is set to a known
  // value here and put back at the end.
  CLineStatsDialog::Function = 0;

  std::vector<std::string> listed;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    auto& stats = static_cast<CLineStatsDialog&>(d);
    auto* list = d.Item<QListWidget>(28020);
    for (int k = 0; k < list->count(); ++k) listed.push_back(list->item(k)->text().toStdString());
    EXPECT_EQ(stats.SelectedSlot(), 0);  // the cursor's line
    EXPECT_EQ(stats.Result(), "10");     // the maximum over 0 … 5
    stats.OnWholeLine();
    EXPECT_EQ(d.Item<QLineEdit>(28013)->text(), "0");
    EXPECT_EQ(d.Item<QLineEdit>(28027)->text(), "5");
    EXPECT_FALSE(d.Item<QLineEdit>(28013)->isEnabled());
    stats.OnFunction(2);
    EXPECT_EQ(stats.Result(), "5");
    // A second call undoes the first. The edits must be enabled again before other limits are
    // typed below.
    stats.OnWholeLine();  // off again: the edits back
    // From above To: the warning, the area as it was.
    d.Item<QLineEdit>(28013)->setText("4");
    d.Item<QLineEdit>(28027)->setText("1");
    stats.OnCalculate();
    // The deviation over one point cannot be made.
    d.Item<QLineEdit>(28013)->setText("2");
    d.Item<QLineEdit>(28027)->setText("2");
    // Equal limits are not refused, as only From above To warns, so the calculation runs on a
    // single point and fills the result with asterisks.
    stats.OnFunction(3);
    stats.OnCalculate();
    EXPECT_EQ(stats.Result(), QString(40, '*'));
    // Repeating: Calculate and the edits off, the result follows the values at each tick.
    stats.OnFunction(0);
    d.Item<QLineEdit>(28013)->setText("0");
    d.Item<QLineEdit>(28027)->setText("5");
    // Sets the area back to 0 … 5 before repeating starts; the ticks and the selected area checked
    // after the dialog rest on it.
    stats.OnCalculate();
    stats.OnRepeat();
    EXPECT_FALSE(d.GetDlgItem(28001)->isEnabled());
    EXPECT_FALSE(d.Item<QLineEdit>(28013)->isEnabled());
    // Changing a value does not touch the result by itself: it stays 10 until the tick reads the
    // line again and finds 40.
    speed->SetValue(3, 40);
    EXPECT_EQ(stats.Result(), "10");
    // A failed ASSERT leaves only the hook, not the test. OK is then never pressed, and the check
    // of the dialog's answer below fails too.
    ASSERT_TRUE(stats.Tick());
    EXPECT_EQ(stats.Result(), "40");
    stats.OnFunction(6);  // the number of points, chosen last
    EXPECT_EQ(stats.Result(), "6");
    d.OnOK();
  });
  ASSERT_EQ(CGraph::GetDefaultHook()->ShowLineStatistics(&g, nullptr, 0, 5), 1);
  EXPECT_EQ(listed, (std::vector<std::string>{"Speed", "Position"}));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Initial value must be lower than final value!"}));
  double from = 0, to = 0;
  // The interval calculated last stays on the graph as its selected area after the dialog has
  // closed.
  ASSERT_TRUE(g.GetSelectedArea(&from, &to));
  EXPECT_EQ(from, 0);
  EXPECT_EQ(to, 5);
  // The next dialog opens on the function chosen last.
  bool checked = false;
  // The radio buttons have consecutive ids from 28065, so function 6 is 28071.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    checked = d.Item<QRadioButton>(28065 + 6)->isChecked();
    d.OnOK();
  });
  EXPECT_EQ(CGraph::GetDefaultHook()->ShowLineStatistics(&g, nullptr, 0, 5), 1);
  EXPECT_TRUE(checked);
  CLineStatsDialog::Function = 0;
}

// The window can go before or after OK, and in both cases the caller gets 0 and its values stay as
// they were. The windows are made with new because the hook itself deletes them.
TEST_F(Dialogs, AWindowDestroyedDuringTheDialogCancelsIt) {
  auto* window = new CGraphWnd(nullptr, nullptr, 1);
  window->InsertGraph(&graph);
  double x0 = 0, x1 = 10, y0 = 0, y1 = 10;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    d.Item<QLineEdit>(28015)->setText("3");
    delete window;  // ends the open dialog
    EXPECT_FALSE(d.Running());
  });
  EXPECT_EQ(CGraph::GetDefaultHook()->AskScale(&graph, window, x0, x1, y0, y1), 0);
  EXPECT_EQ(x0, 0);
  // Confirmed, but the window gone: nothing handed back either.
  auto* second = new CGraphWnd(nullptr, nullptr, 2);
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    d.Item<QLineEdit>(28015)->setText("3");
    // OK comes first here, so the dialog has already ended as confirmed when the window goes.
    // AskScale has to find the window missing after the dialog returns, before it writes the 3 to
    // x0.
    d.OnOK();
    delete second;
  });
  EXPECT_EQ(CGraph::GetDefaultHook()->AskScale(&graph, second, x0, x1, y0, y1), 0);
  EXPECT_EQ(x0, 0);
}

TEST_F(Dialogs, TheAboutBoxFromTheWindowsKey) {
  CGraphWnd window(nullptr, nullptr, 1);
  window.InsertGraph(&graph);
  // The checks inside the hook run only if the dialog opens; without this flag a key that did
  // nothing would pass.
  bool opened = false;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    opened = true;
    EXPECT_EQ(d.TemplateId(), 28032);
    EXPECT_EQ(d.Item<QLabel>(28029)->text(), "5.1");
    EXPECT_EQ(d.Item<QLabel>(28028)->text(), "09/09/97");
    auto& about = static_cast<CGraphAboutDialog&>(d);
    // Ticks are made by hand, so the count is exactly 2 and does not depend on time passing.
    EXPECT_TRUE(about.Tick());
    EXPECT_TRUE(about.Tick());
    EXPECT_EQ(about.Ticks(), 2);
    d.OnOK();
  });
  QKeyEvent b(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier);
  QApplication::sendEvent(&window, &b);
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace diagrex
