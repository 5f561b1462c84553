// A graph in a graph window, driven by mouse, keys and focus as the operator would, with the
// notifications its parent hears.
#include "chart/graph_wnd.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "chart/points_line.h"
#include "platform/mfc/clipboard.h"
#include "platform/mfc/control_classes.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/popup_menu.h"
#include "platform/mfc/resources.h"

namespace diagrex {
namespace {

// One message as the parent received it, unpacked no further. Pointers arrive in lParam as
// integers, so a test compares them through reinterpret_cast.
struct Heard {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

// Fixture with one graph in a 400 by 300 window whose parent records what it hears. Member order
// matters: heard is built before the parent whose callback writes to it and is destroyed after it,
// and the window goes before the graph and the parent it points to.
struct Window : ::testing::Test {
  explicit Window(unsigned long style = 0)
      : parent([this](uint32_t m, uintptr_t w, intptr_t l) {
          heard.push_back({m, w, l});
        }),
        graph(style, 2),
        window(nullptr, &parent, 1000) {
    window.resize(400, 300);
    auto* line = static_cast<CPointsLine*>(graph.CreateLine(0, LinePoints, 10, 0, 10, 0xFF, 0));
    auto* other = static_cast<CPointsLine*>(graph.CreateLine(1, LinePoints, 10, 0, 10, 0xFF00, 0));
    for (int i = 0; i <= 10; ++i) line->SetValue(i, 3), other->SetValue(i, 7);
    window.InsertGraph(&graph);
    window.UpdateWindow();
    // DragMode is static, so a mode left by one test would reach the next. It is set here and
    // again in the destructor, which also runs after a failed ASSERT.
    CGraphWnd::DragMode = CGraphWnd::DragZoom;
    // Drops whatever inserting and painting the graph sent, so that a test counts its own
    // notifications from zero.
    heard.clear();
  }
  ~Window() override { CGraphWnd::DragMode = CGraphWnd::DragZoom; }
  // Turns chart values into window pixels by the graph's present scale. A point taken before a
  // zoom no longer stands for the same values after it.
  QPoint At(double x, double y) {
    const CPoint p = graph.FtoP({x, y});
    return {p.x, p.y};
  }
  void Mouse(QEvent::Type type, QPoint p, Qt::MouseButton button,
             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Qt lists in buttons() what is down after the event, so a release reports none held while a
    // press or move reports the button itself.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    QMouseEvent event(type, QPointF(p), window.mapToGlobal(QPointF(p)), button, held, modifiers);
    QApplication::sendEvent(&window, &event);
  }
  // The modifiers go to the move and the release but not to the press, so a drag with Shift begins
  // as a plain one.
  void Drag(QPoint from, QPoint to, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    Mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
    Mouse(QEvent::MouseMove, to, Qt::LeftButton, modifiers);
    Mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, modifiers);
  }
  void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, int repeat = 1,
           QEvent::Type type = QEvent::KeyPress) {
    // The repeat count travels inside a single event: Left with repeat 3 is one delivery worth
    // three steps, not three deliveries.
    QKeyEvent event(type, key, modifiers, QString(), false, static_cast<quint16>(repeat));
    QApplication::sendEvent(&window, &event);
  }
  // The notification codes heard, from the 1457 messages.
  std::vector<int> Codes() const {
    // The parent hears a notification twice, as WM_COMMAND and as kGraphNotifyMessage. Taking the
    // codes from the second kind alone counts each event once.
    std::vector<int> codes;
    for (const Heard& h : heard)
      if (h.message == kGraphNotifyMessage) codes.push_back(static_cast<int>(h.wParam));
    return codes;
  }
  std::vector<Heard> heard;
  mfc::MessageWindow parent;
  CCartesianGraph graph;
  CGraphWnd window;
  mfc::ResourceScope strings{mfc::ResourceModule::Own("ChartTest")};
};

TEST_F(Window, ADragOfFivePixelsZoomsAndTheParentHearsIt) {
  // Showing the cursor at the first press tells the parent (1); the scale stays.
  const QPoint start = At(2, 2);
  // Four pixels on both axes stay under the threshold, so press and release act as a click: the
  // cursor appears and the scale is untouched.
  Drag(start, start + QPoint(4, 4));
  EXPECT_EQ(graph.IsZoomed(), 0);
  EXPECT_EQ(Codes(), (std::vector<int>{NotifyCursor}));
  heard.clear();

  Drag(start, start + QPoint(5, -2));  // five pixels in x is a gesture
  EXPECT_EQ(graph.IsZoomed(), 1);
  // A null rectangle just asks whether an area waits for painting. This must come before any
  // UpdateWindow, which would paint it.
  EXPECT_TRUE(window.GetUpdateRect(nullptr));  // invalidated for the new scale
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].message, mfc::WM_COMMAND);
  // The WM_COMMAND form packs the control id 1000 with the notification code and carries the
  // window in lParam, while the second message carries the bare code and the graph.
  EXPECT_EQ(heard[0].wParam, mfc::MAKEWPARAM(1000, NotifyScale));
  EXPECT_EQ(heard[0].lParam, reinterpret_cast<intptr_t>(&window));
  EXPECT_EQ(heard[1].message, kGraphNotifyMessage);
  EXPECT_EQ(heard[1].wParam, static_cast<uintptr_t>(NotifyScale));
  EXPECT_EQ(heard[1].lParam, reinterpret_cast<intptr_t>(&graph));
  // The zone drawn, rounded: from 2 on, X narrower than before.
  EXPECT_LE(graph.GetInitialX(), 2.0);
  // The span is compared with the original 10 and not with an exact figure, because the zoom
  // rounds the zone that was drawn.
  EXPECT_LT(graph.GetFinalX() - graph.GetInitialX(), 10.0);
}

TEST_F(Window, ShiftSwitchesTheBandToZoomingOut) {
  const QPoint start = At(3, 3), end = At(6, 6);
  Mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
  Mouse(QEvent::MouseMove, end, Qt::LeftButton);
  // A deep copy, since the window goes on drawing into its backing image and the comparison needs
  // the band as it looked before Shift.
  const QImage zoomIn = window.BackingImage().copy();
  Key(Qt::Key_Shift, Qt::ShiftModifier);
  EXPECT_NE(window.BackingImage(), zoomIn);  // the band changed without a move
  // The release must still carry Shift: the direction of the zoom is meant to be that of the band
  // last shown.
  Mouse(QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_EQ(graph.IsZoomed(), 1);
  EXPECT_GT(graph.GetFinalX() - graph.GetInitialX(), 10.0);  // zoomed out
}

TEST_F(Window, TheDragModeIsEveryWindowsAndARunningDragKeepsItsAction) {
  CCartesianGraph second;
  // Declared after its graph, so the window is destroyed while the graph it holds still exists.
  CGraphWnd other(nullptr, &parent, 1001);
  other.resize(200, 150);
  other.InsertGraph(&second);
  other.UpdateWindow();
  // The key goes to the first window alone, yet the mode read afterwards belongs to the class and
  // so holds for both.
  Key(Qt::Key_U);  // measuring, for both windows
  EXPECT_EQ(CGraphWnd::DragMode, CGraphWnd::DragMeasure);
  Mouse(QEvent::MouseButtonPress, At(2, 2), Qt::LeftButton);
  EXPECT_EQ(window.GetMouseAction(), CGraphWnd::ActionMeasure);
  Key(Qt::Key_Z);  // ignored while the drag runs: only Shift is looked at
  EXPECT_EQ(CGraphWnd::DragMode, CGraphWnd::DragMeasure);
  // Released where it was pressed, which ends the measuring action without touching the mode. Only
  // then does Z switch back to zooming.
  Mouse(QEvent::MouseButtonRelease, At(2, 2), Qt::LeftButton);
  Key(Qt::Key_Z);
  EXPECT_EQ(CGraphWnd::DragMode, CGraphWnd::DragZoom);
  EXPECT_EQ(window.GetMouseAction(), CGraphWnd::ActionNone);
  Key(Qt::Key_Q);  // not an accelerator: not the chart's key
  EXPECT_EQ(CGraphWnd::DragMode, CGraphWnd::DragZoom);
}

TEST_F(Window, FocusShowsAndHidesTheCursor) {
  QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
  QApplication::sendEvent(&window, &in);
  EXPECT_TRUE(graph.IsCursorOn());
  // The order is part of the check: the focus notification comes first, then the one for the
  // cursor that the focus brought up.
  EXPECT_EQ(Codes(), (std::vector<int>{NotifyFocusIn, NotifyCursor}));
  heard.clear();
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(&window, &out);
  EXPECT_FALSE(graph.IsCursorOn());
  // Hiding the cursor on losing the focus sends no NotifyCursor, unlike showing it.
  EXPECT_EQ(Codes(), (std::vector<int>{NotifyFocusOut}));

  heard.clear();
  // The first style stops focus from showing the cursor, the second stops loss of focus from
  // hiding it. Since focus no longer brings the cursor up, ShowCursor(4) does so before the second
  // half is tried.
  graph.AddStyle(GS_NO_FOCUS_CURSOR | GS_KEEP_CURSOR);
  QApplication::sendEvent(&window, &in);
  EXPECT_FALSE(graph.IsCursorOn());
  EXPECT_EQ(Codes(), (std::vector<int>{NotifyFocusIn}));
  graph.ShowCursor(4);
  QApplication::sendEvent(&window, &out);
  EXPECT_TRUE(graph.IsCursorOn());
}

TEST_F(Window, KeysMoveTheCursor) {
  graph.ShowCursor(5);
  heard.clear();
  // The rows form one sequence, each starting where the last one ended. End puts the cursor at 10,
  // Left with repeat 3 takes it to 10 - 3 = 7, and Page Down steps the line from -1 (on no line)
  // to 0 and then 1. Reordering the rows changes the wanted values.
  const struct {
    int key;
    int repeat;
    double x;
    int line;
  } keys[] = {
      {Qt::Key_Home, 1, 0, -1},    {Qt::Key_End, 1, 10, -1},    {Qt::Key_Left, 3, 7, -1},
      {Qt::Key_PageDown, 1, 7, 0}, {Qt::Key_PageDown, 1, 7, 1}, {Qt::Key_Delete, 1, 7, -1},
      {Qt::Key_Insert, 1, 7, 0},   {Qt::Key_Up, 1, 7, 1},       {Qt::Key_Down, 1, 7, 0},
  };
  int changes = 0;
  for (const auto& k : keys) {
    Key(k.key, Qt::NoModifier, k.repeat);
    ++changes;
    EXPECT_DOUBLE_EQ(graph.GetCursorPos(), k.x) << k.key;
    EXPECT_EQ(graph.GetCursorLine(), k.line) << k.key;
    // The codes pile up over the loop, so their number must equal the keys sent so far: one
    // notification a key, also for the Left that moves three points.
    EXPECT_EQ(static_cast<int>(Codes().size()), changes) << k.key;
  }
  // The whole cursor goes with a second Delete; Home again tells nothing while it is off.
  Key(Qt::Key_Delete);
  Key(Qt::Key_Delete);
  EXPECT_FALSE(graph.IsCursorOn());
  // Shift with an arrow shifts the scale.
  heard.clear();
  Key(Qt::Key_Right, Qt::ShiftModifier);
  // One step to the right moves the start of the scale from 0 to 2.
  EXPECT_DOUBLE_EQ(graph.GetInitialX(), 2);
  EXPECT_EQ(Codes(), (std::vector<int>{NotifyScale}));
  Key(Qt::Key_R);
  EXPECT_DOUBLE_EQ(graph.GetInitialX(), 0);
  // heard was not cleared in between, so the list holds the shift's code followed by the one for
  // going back to the original scale.
  EXPECT_EQ(Codes(), (std::vector<int>{NotifyScale, NotifyOriginalScale}));
}

// The same window and lines with GS_CURSOR_ONLY set from construction, so the graph has the style
// before it is inserted.
struct CursorOnly : Window {
  CursorOnly() : Window(GS_CURSOR_ONLY) {}
};

TEST_F(CursorOnly, ADragMovesOnlyTheCursor) {
  // Far more than five pixels each way, a drag that would zoom in the plain fixture. Here it
  // leaves the scale alone and the cursor on.
  Drag(At(2, 2), At(6, 6));
  EXPECT_EQ(graph.IsZoomed(), 0);
  EXPECT_TRUE(graph.IsCursorOn());
  Key(Qt::Key_S);  // no scale dialog
  EXPECT_EQ(graph.IsZoomed(), 0);
}

TEST_F(Window, TheHostsCommandTargetComesFirst) {
  std::vector<uintptr_t> taken;
  // Declared after the vector its callback fills, so the vector is still there as long as the
  // target can be called.
  mfc::MessageWindow target([&](uint32_t, uintptr_t w, intptr_t) { taken.push_back(w); });
  graph.SetCmdTarget(&target);
  graph.ShowCursor(5);
  Key(Qt::Key_Right, Qt::ShiftModifier);
  // The target receives the key as command 56024 and the scale does not move, whereas the same key
  // without a target shifts it in KeysMoveTheCursor.
  EXPECT_EQ(taken, (std::vector<uintptr_t>{56024}));
  EXPECT_EQ(graph.IsZoomed(), 0);
  // The target is local and dies before the fixture's graph, so the graph must drop its pointer to
  // it here.
  graph.SetCmdTarget(nullptr);
}

TEST_F(Window, AGraphDeletedFirstLeavesTheWindowEmpty) {
  // Held by a unique_ptr so that the graph can be destroyed while the window showing it lives on.
  auto doomed = std::make_unique<CCartesianGraph>();
  CGraphWnd holder(nullptr, &parent, 7);
  holder.resize(100, 80);
  holder.InsertGraph(doomed.get());
  doomed.reset();
  EXPECT_EQ(holder.GetGraph(), nullptr);
  // Painting with no graph has no result to compare; the test passes if the call returns.
  holder.UpdateWindow();
}

// A form that records the notification codes its chart controls send.
struct Form : QWidget {
  // Catches message events before QWidget sees them. Those that are not kGraphNotifyMessage, such
  // as the WM_COMMAND twin, are accepted too but leave no code behind. The cast relies on the type
  // check just above it.
  bool event(QEvent* e) override {
    if (e->type() == mfc::MessageEvent::Kind()) {
      auto* m = static_cast<mfc::MessageEvent*>(e);
      if (m->Message() == kGraphNotifyMessage) codes.push_back(static_cast<int>(m->WParam()));
      e->accept();
      return true;
    }
    return QWidget::event(e);
  }
  std::vector<int> codes;
};

TEST(ChildWindow, ExpandsOverItsParentAndComesBack) {
  Form form;
  std::vector<int>& codes = form.codes;
  form.resize(400, 300);
  // Qt stacks siblings in the order of the children list, so this widget lies under the chart and
  // the one made after the chart lies over it. Being declared after the form, the stack widgets
  // are destroyed first and leave its list before the form deletes its children.
  QWidget below(&form);
  below.setGeometry(0, 0, 50, 50);
  CGraphChildWnd child(&form, 1000);
  child.setGeometry(60, 60, 200, 150);
  QWidget above(&form);
  above.setGeometry(10, 10, 30, 30);
  CCartesianGraph graph;
  child.InsertGraph(&graph);
  // A copy by value, because expanding reorders the form's own list and the test later needs the
  // old order.
  const QObjectList order = form.children();
  mfc::ResourceScope strings(mfc::ResourceModule::Own("ChartTest"));

  // One event object serves for expanding, for shrinking and for the last attempt with
  // GS_NO_EXPAND.
  QKeyEvent e(QEvent::KeyPress, Qt::Key_E, Qt::NoModifier);
  QApplication::sendEvent(&child, &e);
  ASSERT_TRUE(child.IsExpanded());
  EXPECT_EQ(child.geometry(), form.rect());
  EXPECT_EQ(form.children().last(), &child);  // on top
  // Expanding sets clipping styles on the parent and on the siblings. Shrinking must take them off
  // again, hence the checks for 0 below.
  EXPECT_EQ(mfc::GetWindowStyle(&form), mfc::WS_CLIPCHILDREN);
  EXPECT_EQ(mfc::GetWindowStyle(&above), mfc::WS_CLIPSIBLINGS);
  // The parent's resize keeps it filled.
  form.resize(500, 320);
  // Qt holds back resize events for a widget that is not shown, so the event is sent by hand.
  QResizeEvent resize(QSize(500, 320), QSize(400, 300));
  QApplication::sendEvent(&form, &resize);
  EXPECT_EQ(child.geometry(), QRect(0, 0, 500, 320));

  QApplication::sendEvent(&child, &e);
  EXPECT_FALSE(child.IsExpanded());
  // The control returns to the rectangle it had before expanding, although the form has changed
  // size in the meantime.
  EXPECT_EQ(child.geometry(), QRect(60, 60, 200, 150));
  EXPECT_EQ(form.children(), order);  // between the two again
  EXPECT_EQ(mfc::GetWindowStyle(&form), 0u);
  EXPECT_EQ(mfc::GetWindowStyle(&above), 0u);
  EXPECT_EQ(codes, (std::vector<int>{NotifyExpand, NotifyShrink}));

  // Not with GS_NO_EXPAND.
  graph.AddStyle(GS_NO_EXPAND);
  QApplication::sendEvent(&child, &e);
  EXPECT_FALSE(child.IsExpanded());
}

// The menu's action of a command, searched through the submenus.
QAction* Entry(QMenu& menu, int command) {
  // Searches depth first and returns null if the command is nowhere. An action without data reads
  // as 0, so 0 cannot be searched for. The action belongs to the menu and is valid as long as the
  // menu lives.
  for (QAction* action : menu.actions()) {
    if (action->data().toInt() == command) return action;
    if (action->menu() != nullptr)
      if (QAction* inner = Entry(*action->menu(), command)) return inner;
  }
  return nullptr;
}

TEST_F(Window, TheMenusEntriesFollowTheGraph) {
  // The entries take their state when the menu is built. After the graph changes below, a new menu
  // is built instead of looking again at this one.
  auto menu = window.BuildPopupMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(Entry(*menu, 56023), nullptr);
  EXPECT_FALSE(Entry(*menu, 56023)->isEnabled());
  EXPECT_TRUE(Entry(*menu, 56031)->isChecked());
  // Qt shows what follows the tab as the shortcut, and the text names what the command would do
  // next: "Hide" while the grid is on, "Show" once GS_NO_GRID is set.
  EXPECT_EQ(Entry(*menu, 56026)->text(), "Hide &Grid\tG");
  EXPECT_FALSE(Entry(*menu, 56003)->isEnabled());
  // The entry is absent, not just disabled, until SetSpecialMenu gives it a text.
  EXPECT_EQ(Entry(*menu, 56028), nullptr);
  graph.ZoomScale(2, 4, 2, 4, 0);
  graph.AddStyle(GS_NO_GRID);
  graph.SetSpecialMenu("Export");
  graph.ShowCursor(3, 0);
  menu = window.BuildPopupMenu();
  EXPECT_TRUE(Entry(*menu, 56023)->isEnabled());
  EXPECT_EQ(Entry(*menu, 56026)->text(), "Show &Grid\tG");
  EXPECT_TRUE(Entry(*menu, 56003)->isEnabled());
  EXPECT_EQ(Entry(*menu, 56007)->text(), "&Fill Line\tF");
  ASSERT_NE(Entry(*menu, 56028), nullptr);
  EXPECT_EQ(Entry(*menu, 56028)->text(), "Export");
  EXPECT_TRUE(Entry(*menu, 56000)->isEnabled());
}

TEST(ChildWindowMenu, ExpandEntryByStyle) {
  QWidget form;
  form.resize(300, 200);
  CGraphChildWnd child(&form, 1000);
  CCartesianGraph graph;
  child.InsertGraph(&graph);
  auto menu = child.BuildPopupMenu();
  EXPECT_EQ(Entry(*menu, 56006)->text(), "&Expand Graph\tE");
  EXPECT_TRUE(Entry(*menu, 56006)->isEnabled());
  EXPECT_EQ(Entry(*menu, 56020)->text(), "&Pop it Up\tW");
  graph.AddStyle(GS_NO_EXPAND);
  // The temporary menu lives to the end of the full expression, long enough for the action pointer
  // found in it to be read.
  EXPECT_FALSE(Entry(*child.BuildPopupMenu(), 56006)->isEnabled());
}

TEST_F(Window, TheLegendHoldsAtMost64LinesAndPutsTheCursorOnOne) {
  CCartesianGraph many(0, 70);
  for (int i = 0; i < 70; ++i) {
    CLine* line = many.CreateLine(i, LinePoints, 10, 0, 10, 0xFF, 0);
    line->SetName("L" + std::to_string(i));
    for (int k = 0; k <= 10; ++k) line->SetValue(k, 5);
  }
  many.GetLine(3).AddStyle(LS_HIDDEN);
  window.InsertGraph(&many);
  window.UpdateWindow();
  auto menu = window.BuildPopupMenu();
  QAction* legend = Entry(*menu, 56009);
  ASSERT_NE(legend, nullptr);
  ASSERT_NE(legend->menu(), nullptr);
  // Seventy lines are offered and the submenu stops at 64, so the last six have no entry.
  EXPECT_EQ(legend->menu()->actions().size(), 64);
  // Chosen through the menu seam: the hidden line shows and takes the cursor.
  heard.clear();
  const mfc::PopupMenuSeam saved =
      mfc::SetPopupMenuSeam([](QMenu&, const QPoint&) { return 9000 + 3; });
  Key(Qt::Key_Space);
  mfc::SetPopupMenuSeam(saved);
  EXPECT_FALSE(many.GetLine(3).HasStyle(LS_HIDDEN));
  EXPECT_TRUE(many.IsCursorOnLine(3));
  EXPECT_EQ(Codes(), (std::vector<int>{NotifyCursor}));
  // The graph is local and ends before the fixture's window, so it is taken out first.
  window.RemoveGraph(&many);
}

TEST(ChildWindow, PopsUpIntoAWindowOfItsOwnAndBack) {
  Form form;
  form.resize(400, 300);
  // On the heap, because the test deletes the control itself while the form is still alive.
  auto* child = new CGraphChildWnd(&form, 1000);
  child->setGeometry(20, 20, 300, 200);
  CCartesianGraph graph;
  child->InsertGraph(&graph);
  child->UpdateWindow();
  form.codes.clear();
  mfc::ResourceScope strings(mfc::ResourceModule::Own("ChartTest"));

  // A double click outside the chart's values pops it up.
  QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(1, 1), child->mapToGlobal(QPointF(1, 1)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(child, &click);
  // A QPointer turns null when its widget is deleted, which lets the test see when the popup is
  // really gone.
  QPointer<CGraphPopupWnd> popup = child->GetPopup();
  ASSERT_NE(popup, nullptr);
  // The graph moves and is not shared: the control is left empty while the popup holds it, and
  // GetWindow follows.
  EXPECT_EQ(child->GetGraph(), nullptr);
  EXPECT_EQ(popup->GetGraph(), &graph);
  EXPECT_TRUE(popup->isWindow());
  EXPECT_GE(popup->width(), 300);
  EXPECT_EQ(graph.GetWindow(), popup.data());
  // W in the popup gives the chart back.
  QKeyEvent w(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier);
  QApplication::sendEvent(popup, &w);
  EXPECT_EQ(child->GetPopup(), nullptr);
  EXPECT_EQ(child->GetGraph(), &graph);
  // The control forgets the popup at once, but the popup is deleted later, since it is still
  // handling the key. No event loop runs here, so the pending deletion is carried out by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(popup, nullptr);
  // Up, then back (the popup's own resizes and paints between them).
  std::vector<int> popping;
  for (int code : form.codes)
    if (code != NotifyResized && code != NotifyPainted) popping.push_back(code);
  EXPECT_EQ(popping, (std::vector<int>{NotifyPoppedUp, NotifyPoppedBack}));

  // Closing the host while popped up: the popup goes first.
  child->PopUp();
  popup = child->GetPopup();
  ASSERT_NE(popup, nullptr);
  delete child;
  // No posted deletion is needed this time: the control's destructor takes the popup with it. The
  // graph survives, as the test owns it, and is left without a window.
  EXPECT_EQ(popup, nullptr);
  EXPECT_EQ(graph.GetWindow(), nullptr);

  // Not with GS_NO_POPUP.
  CGraphChildWnd other(&form, 1001);
  other.InsertGraph(&graph);
  graph.AddStyle(GS_NO_POPUP);
  QKeyEvent again(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier);
  QApplication::sendEvent(&other, &again);
  EXPECT_EQ(other.GetPopup(), nullptr);
}

TEST(ChildWindow, AFormsPlaceholderBecomesTheChartControl) {
  QWidget form;
  form.resize(400, 300);
  QWidget below(&form);
  QWidget placeholder(&form);
  // Made on the heap and owned by the form, so that replacing it may delete it; a stack widget
  // could not be deleted that way.
  auto* item = new QWidget(&form);
  item->setGeometry(30, 40, 200, 100);
  mfc::SetDlgCtrlID(item, 1000);
  QWidget above(&form);
  CCartesianGraph graph;
  graph.SetName("Axis X");
  // An id the form lacks: nothing changes.
  const QObjectList before = form.children();
  // An unknown id, an id of 0 and a null form each return 0 and leave both the form and the graph
  // as they were.
  EXPECT_EQ(graph.ReplaceControl(&form, 1001), 0);
  EXPECT_EQ(graph.ReplaceControl(&form, 0), 0);
  EXPECT_EQ(graph.ReplaceControl(nullptr, 1000), 0);
  EXPECT_EQ(form.children(), before);
  EXPECT_EQ(graph.GetWindow(), nullptr);

  ASSERT_EQ(graph.ReplaceControl(&form, 1000), 1);
  auto* control = dynamic_cast<CGraphChildWnd*>(mfc::GetDlgItem(&form, 1000));
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->geometry(), QRect(30, 40, 200, 100));
  EXPECT_EQ(control->windowTitle(), "Axis X");
  // A reference to the live list, unlike the copy taken before, so it shows the children after the
  // replacement.
  const QObjectList& now = form.children();
  EXPECT_EQ(now.indexOf(control) + 1, now.indexOf(&above));  // under the same sibling
  EXPECT_EQ(graph.GetWindow(), control);
  EXPECT_TRUE(graph.IsAttachedToControl(&form, 1000));
  EXPECT_TRUE(graph.IsGraphWndCtrl());

  // Data exchange joins a graph once.
  CCartesianGraph other;
  // Joining another graph to the same control pushes out the first, which loses both its window
  // and its control.
  DDX_Graph(&form, 1000, other);
  EXPECT_EQ(control->GetGraph(), &other);
  EXPECT_EQ(graph.GetWindow(), nullptr);
  EXPECT_EQ(graph.GetControl(), nullptr);
  CGraphChildWnd second(&form, 1002);
  // The graph already has a control, so this second exchange does nothing: it stays in 1000 and
  // the control 1002 remains empty.
  DDX_Graph(&form, 1002, other);
  EXPECT_EQ(control->GetGraph(), &other);
  EXPECT_EQ(second.GetGraph(), nullptr);
  // Destroys the control as well as the link, so the form no longer has an item 1000 and the
  // pointer kept above must not be used.
  other.DestroyControl();
  EXPECT_EQ(mfc::GetDlgItem(&form, 1000), nullptr);
  EXPECT_EQ(other.GetWindow(), nullptr);
}

TEST(ChildWindow, ScreenshotOfAFormWithAZoomedChart) {
  QWidget form;
  form.resize(480, 340);
  auto* item = new QWidget(&form);
  item->setGeometry(10, 10, 460, 320);
  mfc::SetDlgCtrlID(item, 1000);
  CCartesianGraph graph(GS_SUNKEN_FRAME, 3);
  // COLORREF keeps red in the low byte, so 0x0000FF is red and 0xFF0000 blue. ToQColor converts
  // before pixels are compared.
  const COLORREF colours[] = {0x0000FF, 0x008000, 0xFF0000};
  const char* names[] = {"Real", "Theoretical", "Command"};
  for (int t = 0; t < 3; ++t) {
    CLine* line = graph.CreateLine(t, LinePoints, 100, 0, 10, colours[t], 0);
    line->SetName(names[t]);
    // Each curve swings by 1 around 2, 5 or 8, giving the bands 1 to 3, 4 to 6 and 7 to 9. They
    // cannot cross, so a pixel on one trace has one expected colour.
    for (int i = 0; i <= 100; ++i) line->SetValue(i, 2 + t * 3 + std::sin(i * 0.1 + t));
  }
  graph.SetColors(0x008000, 0xC0C0C0, 0xFFFFFF, 0xE0E0E0, 0x800080);
  ASSERT_EQ(graph.ReplaceControl(&form, 1000), 1);
  auto* control = dynamic_cast<CGraphChildWnd*>(mfc::GetDlgItem(&form, 1000));
  ASSERT_NE(control, nullptr);
  form.show();
  control->UpdateWindow();
  // A mouse zoom from a quarter to three quarters of the width.
  const QPoint from = [&] {
    const CPoint p = graph.FtoP({2.5, 9});
    return QPoint(p.x, p.y);
  }();
  const QPoint to = [&] {
    const CPoint p = graph.FtoP({7.5, 1});
    return QPoint(p.x, p.y);
  }();
  auto mouse = [&](QEvent::Type type, QPoint p, Qt::MouseButtons held) {
    QMouseEvent e(type, QPointF(p), control->mapToGlobal(QPointF(p)), Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(control, &e);
  };
  mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
  mouse(QEvent::MouseMove, to, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
  ASSERT_EQ(graph.IsZoomed(), 1);
  // The drag covers 2.5 to 7.5, and the limits 2 and 8 leave half a unit each side for rounding
  // the scale outwards.
  EXPECT_GE(graph.GetInitialX(), 2.0);
  EXPECT_LE(graph.GetFinalX(), 8.0);
  control->UpdateWindow();
  const QImage shot = form.grab().toImage();
  // QImage::save does not create folders, so the path is made first.
  QDir().mkpath(CHART_SCREENS);
  shot.save(QString(CHART_SCREENS) + "/window.png");
  // The traces follow the zoomed mapping.
  const QImage& image = control->BackingImage();
  for (int t = 0; t < 3; ++t) {
    const double x = 5.0;
    // x = 5 is point 50, where 50 * 0.1 = 5. The values are about 1.04, 4.72 and 8.66 for the
    // three lines, mapped through the zoomed scale.
    const CPoint p = graph.FtoP({x, 2 + t * 3 + std::sin(50 * 0.1 + t)});
    // A value outside the zoomed Y range has no pixel in the plot to look at, so that line is
    // skipped.
    if (graph.GetInitialY() <= 2 + t * 3 + std::sin(5.0 + t) &&
        2 + t * 3 + std::sin(5.0 + t) <= graph.GetFinalY())
      EXPECT_EQ(image.pixel(p.x, p.y), mfc::ToQColor(colours[t]).rgb()) << t;
  }
  // The legend submenu holds the three names in their colours.
  auto menu = control->BuildPopupMenu();
  QAction* legend = Entry(*menu, 56009);
  ASSERT_NE(legend, nullptr);
  ASSERT_EQ(legend->menu()->actions().size(), 3);
  for (int t = 0; t < 3; ++t) {
    QAction* entry = legend->menu()->actions()[t];
    EXPECT_EQ(entry->text(), names[t]);
    // Looks at the middle of a 16 by 10 icon, away from any edge.
    EXPECT_EQ(entry->icon().pixmap(16, 10).toImage().pixel(8, 5), mfc::ToQColor(colours[t]).rgb());
  }
}

TEST(GraphLibrary, TheHostsModuleGivenAtInitialisationServesTheWindows) {
  mfc::ResourceModule* host = mfc::ResourceModule::Own("ChartTest");
  ASSERT_NE(host, nullptr);
  // Makes no module current, so whatever the windows load afterwards must come from the host
  // passed to InitializeGraphs.
  mfc::ResourceScope none(nullptr);
  EXPECT_EQ(CGraphWnd::GetResInstance(), nullptr);
  ASSERT_TRUE(CGraphWnd::InitializeGraphs(nullptr, host));
  EXPECT_EQ(CGraphWnd::GetResInstance(), host);
  // The accelerator letters come from it though no module is current.
  CCartesianGraph graph;
  CGraphWnd window(nullptr, nullptr, 1);
  window.InsertGraph(&graph);
  // Starts from zooming so that the T key's change to panning can be seen. The fixture is not used
  // here, so the test also puts the static mode back at its end.
  CGraphWnd::DragMode = CGraphWnd::DragZoom;
  QKeyEvent t(QEvent::KeyPress, Qt::Key_T, Qt::NoModifier);
  QApplication::sendEvent(&window, &t);
  EXPECT_EQ(CGraphWnd::DragMode, CGraphWnd::DragPan);
  // The window classes are registered: a form's "KadrelGraph" control is a chart control.
  QWidget form;
  QWidget* control = mfc::CreateControl("KadrelGraph", &form, 1000, {5, 5, 200, 120});
  ASSERT_NE(dynamic_cast<CGraphChildWnd*>(control), nullptr);
  EXPECT_TRUE(mfc::IsControlClassRegistered("KadrelPopup"));
  CCartesianGraph joined;
  DDX_Graph(&form, 1000, joined);
  EXPECT_EQ(joined.GetWindow(), control);
  CGraphWnd::UninitializeGraphs();
  EXPECT_EQ(CGraphWnd::GetResInstance(), nullptr);
  // The classes go with the host: their factories would outlive an unloaded library.
  EXPECT_FALSE(mfc::IsControlClassRegistered("KadrelGraph"));
  EXPECT_FALSE(mfc::IsControlClassRegistered("KadrelPopup"));
  EXPECT_EQ(mfc::CreateControl("KadrelGraph", &form, 1001, {5, 5, 20, 20}), nullptr);
  // Initialising works again after the clean-up, and a null host is accepted: the classes are
  // registered all the same.
  ASSERT_TRUE(CGraphWnd::InitializeGraphs(nullptr, nullptr));
  EXPECT_TRUE(mfc::IsControlClassRegistered("KadrelGraph"));
  CGraphWnd::UninitializeGraphs();
  CGraphWnd::DragMode = CGraphWnd::DragZoom;
}

TEST_F(Window, RightClicksAndCopying) {
  int menus = 0;
  const mfc::PopupMenuSeam saved = mfc::SetPopupMenuSeam([&](QMenu&, const QPoint&) {
    ++menus;
    // Zero stands for a menu closed without a choice, so counting has no side effect on the graph.
    return 0;
  });
  // The menu opens on the release of the right button, and only when the point lies inside the
  // chart's values.
  Mouse(QEvent::MouseButtonRelease, QPoint(1, 1), Qt::RightButton);  // outside the values
  EXPECT_EQ(menus, 0);
  Mouse(QEvent::MouseButtonRelease, At(5, 5), Qt::RightButton);
  EXPECT_EQ(menus, 1);
  mfc::SetPopupMenuSeam(saved);

  // C copies the cursor line's points; a copy of nothing shows the library's message.
  std::vector<std::string> boxes;
  // Answers each box at once and keeps its text; a real modal box would wait for a click.
  const mfc::MessageBoxSeam keptBoxes = mfc::SetMessageBoxSeam(
      [&](QWidget*, const mfc::CString& text, const mfc::CString&, unsigned) {
        boxes.push_back(text.Str());
        return mfc::IDOK;
      });
  graph.GetLine(0).SetName("Level");
  graph.ShowCursor(5, 0);
  Key(Qt::Key_C);
  // rfind with position 0 tests for a prefix. After the header comes point 0 with x = 0 and the
  // value 3 of the lower line.
  EXPECT_EQ(mfc::GetClipboardText().rfind("P\tX\tLevel\r\n0\t0\t3\r\n", 0), 0u);
  // Points lie at whole x, so nothing falls between 2.2 and 2.8 and the copy has no rows to offer.
  graph.SetSelectedArea(2.2, 2.8);  // no point inside
  Key(Qt::Key_C);
  mfc::SetMessageBoxSeam(keptBoxes);
  EXPECT_EQ(boxes, (std::vector<std::string>{"Cannot copy to Clipboard!"}));
}

}  // namespace
}  // namespace diagrex
