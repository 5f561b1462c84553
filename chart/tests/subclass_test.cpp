/*
 * Checks subclassing on Qt widgets, where a widget carries one filter object at a time: a second
 * one is refused, and removal hands back the filter or null when there is none. The numeric edit
 * and the fitted child build on this, and child styles are saved and restored through a widget
 * property. Events are sent directly, so their effect can be checked in the next statement without
 * an event loop.
 */
#include "chart/subclass.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWheelEvent>
#include <QWidget>
#include <vector>

#include "chart/module.h"
#include "platform/mfc/controls.h"

namespace diagrex {
namespace {

// Types one key into the edit as the user would.
void Type(QLineEdit& edit, int key, const QString& text) {
  // The line edit inserts the event's text and not its key code, so the character has to come
  // along with the key.
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(&edit, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(&edit, &release);
}

TEST(NumericEdit, TakesOneSignAndOnePointAndBeepsAtTheRest) {
  std::vector<unsigned> beeps;
  // Records the beeps in a local vector by reference, so the saved seam must be back in place
  // before the test returns.
  const MessageBeepSeam saved =
      SetMessageBeepSeam([&beeps](unsigned type) { beeps.push_back(type); });
  QLineEdit edit;
  ASSERT_TRUE(SubclassNumericEdit(&edit));
  EXPECT_FALSE(SubclassNumericEdit(&edit));  // never twice
  const struct {
    int key;
    const char* text;
  } keys[] = {{Qt::Key_Minus, "-"}, {Qt::Key_1, "1"},      {Qt::Key_Period, "."}, {Qt::Key_5, "5"},
              {Qt::Key_Minus, "-"}, {Qt::Key_Period, "."}, {Qt::Key_A, "a"},      {Qt::Key_2, "2"}};
  for (const auto& k : keys) Type(edit, k.key, k.text);
  EXPECT_EQ(edit.text(), "-1.52");
  EXPECT_EQ(beeps, (std::vector<unsigned>{0, 0, 0}));  // the second '-', the second '.', 'a'

  // Backspace carries the text "\b", which is no digit, sign or point; it must still pass as an
  // editing key, and without a beep.
  Type(edit, Qt::Key_Backspace, "\b");
  Type(edit, Qt::Key_Left, "");
  EXPECT_EQ(edit.text(), "-1.5");
  EXPECT_EQ(beeps.size(), 3u);

  ASSERT_NE(UnsubclassWindowProc(&edit), nullptr);
  Type(edit, Qt::Key_A, "a");
  EXPECT_EQ(edit.text(), "-1.a5");  // the arrow passed: the cursor stands before the 5
  EXPECT_EQ(UnsubclassWindowProc(&edit), nullptr);
  SetMessageBeepSeam(saved);
}

TEST(Subclass, RefusesNullAndTwice) {
  QWidget window;
  QObject filter;
  EXPECT_FALSE(SubclassWindowProc(nullptr, &filter));
  EXPECT_FALSE(SubclassWindowProc(&window, nullptr));
  EXPECT_TRUE(SubclassWindowProc(&window, &filter));
  EXPECT_TRUE(IsWindowSubclassed(&window));
  QObject other;
  EXPECT_FALSE(SubclassWindowProc(&window, &other));
  EXPECT_EQ(UnsubclassWindowProc(&window), &filter);
  EXPECT_FALSE(IsWindowSubclassed(&window));

  // The property keeps the address itself: the same pointer comes back from reading and from
  // removing, and null after that.
  int value = 7;
  EXPECT_TRUE(SetAtomProp(&window, "PrevStyle", &value));
  EXPECT_EQ(GetAtomProp(&window, "PrevStyle"), &value);
  EXPECT_EQ(RemoveAtomProp(&window, "PrevStyle"), &value);
  EXPECT_EQ(GetAtomProp(&window, "PrevStyle"), nullptr);
}

TEST(Subclass, FitChildFillsTheParentOnResize) {
  QWidget parent;
  QWidget child(&parent);
  mfc::SetDlgCtrlID(&child, 42);
  ASSERT_TRUE(SubclassFitChild(&parent, 42));
  parent.resize(320, 200);
  // A widget that is not shown gets no resize event from resize(), so the test sends one itself.
  QResizeEvent resize(QSize(320, 200), QSize(100, 100));
  QApplication::sendEvent(&parent, &resize);
  EXPECT_EQ(child.geometry(), QRect(0, 0, 320, 200));
  UnsubclassFitChild(&parent);
  EXPECT_FALSE(IsWindowSubclassed(&parent));
  QResizeEvent again(QSize(50, 60), QSize(320, 200));
  QApplication::sendEvent(&parent, &again);
  EXPECT_EQ(child.geometry(), QRect(0, 0, 320, 200));
}

TEST(Subclass, ChildStylesAddedAndPutBack) {
  QWidget parent;
  QWidget a(&parent), b(&parent);
  QWidget grandchild(&a);
  mfc::SetWindowStyle(&a, 0x10000000);
  // The walk reaches grandchildren as well. Each widget's former style is kept before the flag is
  // added, which lets a return to 0x10000000 and b to 0.
  ASSERT_TRUE(mfc::EnumChildWindows(&parent, AddChildStyleProc, mfc::WS_CLIPSIBLINGS));
  EXPECT_EQ(mfc::GetWindowStyle(&a), 0x10000000u | mfc::WS_CLIPSIBLINGS);
  EXPECT_EQ(mfc::GetWindowStyle(&b), mfc::WS_CLIPSIBLINGS);
  EXPECT_EQ(mfc::GetWindowStyle(&grandchild), mfc::WS_CLIPSIBLINGS);
  // Added after the styles were kept, so it has no PrevStyle and the restore must pass it over.
  QWidget late(&parent);
  mfc::SetWindowStyle(&late, 0x20);
  ASSERT_TRUE(mfc::EnumChildWindows(&parent, RestoreChildStyleProc, 0));
  EXPECT_EQ(mfc::GetWindowStyle(&a), 0x10000000u);
  EXPECT_EQ(mfc::GetWindowStyle(&b), 0u);
  EXPECT_EQ(mfc::GetWindowStyle(&late), 0x20u);  // nothing kept, nothing changed
  EXPECT_FALSE(a.property("PrevStyle").isValid());
}

TEST(Subclass, AFittedParentDoesNotScroll) {
  // Counts the wheel events that reach the widget's own handler, past whatever filter sits on it.
  struct Scrolling : QWidget {
    void wheelEvent(QWheelEvent* event) override {
      ++wheels;
      event->accept();
    }
    int wheels = 0;
  } parent;
  QWidget child(&parent);
  mfc::SetDlgCtrlID(&child, 7);
  auto wheel = [&] {
    QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&parent, &e);
  };
  ASSERT_TRUE(SubclassFitChild(&parent, 7));
  wheel();
  EXPECT_EQ(parent.wheels, 0);
  UnsubclassFitChild(&parent);
  // The same event arrives once the filter is gone, which shows that the earlier zero was the
  // filter's doing.
  wheel();
  EXPECT_EQ(parent.wheels, 1);
}

}  // namespace
}  // namespace diagrex
