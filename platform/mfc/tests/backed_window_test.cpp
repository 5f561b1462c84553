// A window whose client DC draws into its backing image, its pending paint, and the
// clipboard's text.
#include "platform/mfc/backed_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/mfc/clipboard.h"
#include "platform/mfc/control_classes.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"

namespace mfc {
namespace {

// Takes one window from its first full paint to a partial one. The steps build on each other: each
// expects the pending area as the step before left it, and the red pixel set midway is checked at
// the end.
TEST(BackedWindow, TheClientDCDrawsIntoTheBackingImageAndThePaintDrawsWhatIsPending) {
  BackedWindow window;
  window.resize(60, 40);
  int paints = 0;
  CRect painted;
  window.SetPaintHandler([&](DeviceContext& dc, const CRect& r) {
    ++paints;
    painted = r;
    dc.FillRect({0, 0, 60, 40}, RGB(0, 0, 255));  // clipped to what was pending
  });
  // A new window has its whole client area to paint.
  CRect pending;
  ASSERT_TRUE(window.GetUpdateRect(&pending));
  EXPECT_EQ(pending, (CRect{0, 0, 60, 40}));
  window.UpdateWindow();
  EXPECT_EQ(paints, 1);
  EXPECT_FALSE(window.GetUpdateRect(nullptr));
  // The last pixel of the 60 x 40 area, so the fill reached the far corner.
  EXPECT_EQ(window.BackingImage().pixel(59, 39), QColor(0, 0, 255).rgb());

  // Drawing through the client DC is no pending paint.
  std::unique_ptr<DeviceContext> dc = window.GetDC();
  ASSERT_NE(dc, nullptr);
  dc->SetPixel(3, 4, RGB(255, 0, 0));
  // Right and bottom are exclusive, so this rectangle is just the pixel (3, 4).
  window.ReleaseDC({3, 4, 4, 5});
  EXPECT_FALSE(window.GetUpdateRect(nullptr));
  EXPECT_EQ(window.BackingImage().pixel(3, 4), QColor(255, 0, 0).rgb());

  // A part invalidated with erase: filled with the background, then painted alone.
  window.SetBackground(RGB(0, 255, 0));
  const CRect part{10, 10, 20, 15};
  window.InvalidateRect(&part, true);
  // The erase shows in the image at once, before any handler has run.
  EXPECT_EQ(window.BackingImage().pixel(12, 12), QColor(0, 255, 0).rgb());
  ASSERT_TRUE(window.GetUpdateRect(&pending));
  EXPECT_EQ(pending, part);
  window.SetPaintHandler([&](DeviceContext& d, const CRect& r) {
    painted = r;
    // Asks for the whole area again on purpose: the red pixel at (3, 4) survives only if the
    // drawing is clipped to the invalidated part.
    d.FillRect({0, 0, 60, 40}, RGB(255, 255, 255));
  });
  window.UpdateWindow();
  EXPECT_EQ(painted, part);
  EXPECT_EQ(window.BackingImage().pixel(12, 12), QColor(255, 255, 255).rgb());
  EXPECT_EQ(window.BackingImage().pixel(3, 4), QColor(255, 0, 0).rgb());  // outside the part
}

TEST(BackedWindow, AShownWindowPaintsThroughItsPaintEvent) {
  BackedWindow window;
  window.resize(30, 20);
  int paints = 0;
  window.SetPaintHandler([&](DeviceContext&, const CRect&) { ++paints; });
  window.show();
  window.UpdateWindow();
  // However show() and UpdateWindow share the work, the handler has to run exactly once.
  EXPECT_EQ(paints, 1);
  EXPECT_FALSE(window.GetUpdateRect(nullptr));
  // The screen shows the backing image.
  window.BackingImage().fill(QColor(1, 2, 3));
  // The image was filled directly and not through a DC, so the release names the whole client area
  // as changed.
  window.ReleaseDC(window.GetClientRect());
  // grab() renders the widget through its paint event, and the handler draws nothing, so this
  // colour can only come from the backing image.
  EXPECT_EQ(window.grab().toImage().pixel(5, 5), QColor(1, 2, 3).rgb());
}

TEST(SendMessage, DeliveredAtOnceAndAnsweredByTheTarget) {
  std::vector<uint32_t> got;
  MessageWindow target([&](uint32_t m, uintptr_t w, intptr_t) {
    got.push_back(m);
    // The handler answers nothing itself; the true result below says only that the target took the
    // message.
    EXPECT_EQ(w, MAKEWPARAM(1000, 7));
  });
  EXPECT_TRUE(SendMessage(&target, WM_COMMAND, MAKEWPARAM(1000, 7), 0));
  EXPECT_EQ(got, (std::vector<uint32_t>{WM_COMMAND}));  // no event loop ran
  // A null target, like a plain QObject further down, takes no messages and yields false.
  EXPECT_FALSE(SendMessage(nullptr, WM_COMMAND, 0, 0));
  QObject plain;
  EXPECT_FALSE(SendMessage(&plain, WM_COMMAND, 0, 0));
  // Each half keeps its low 16 bits: 0x12345 gives 0x2345 in the low word and 0x6789A gives 0x789A
  // in the high word.
  EXPECT_EQ(MAKEWPARAM(0x12345, 0x6789A), 0x789A2345u);
}

TEST(ControlClasses, AFormMakesAControlOfARegisteredClass) {
  QWidget form;
  EXPECT_EQ(CreateControl("MfcTestNoSuchClass", &form, 5, {0, 0, 10, 10}), nullptr);
  int made = 0;
  ASSERT_TRUE(RegisterControlClass("MfcTestPanel", [&](QWidget* parent, int) {
    ++made;
    return new QWidget(parent);
  }));
  // A taken name is refused and the first factory stays in force; had this one replaced it, the
  // creation below would give null.
  EXPECT_FALSE(RegisterControlClass("MfcTestPanel", [](QWidget*, int) { return nullptr; }));
  EXPECT_FALSE(RegisterControlClass("MfcTestEmpty", nullptr));
  EXPECT_TRUE(IsControlClassRegistered("MfcTestPanel"));
  QWidget* panel = CreateControl("MfcTestPanel", &form, 42, {3, 4, 50, 20});
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(made, 1);
  // The four numbers are position and size, not the two corners that CRect holds.
  EXPECT_EQ(panel->geometry(), QRect(3, 4, 50, 20));
  EXPECT_EQ(GetDlgItem(&form, 42), panel);
}

TEST(Clipboard, TextRoundTrips) {
  // Tabs and "\r\n" have to come back byte for byte, with no conversion of line ends.
  ASSERT_TRUE(SetClipboardText("P\tX\tY\r\n1\t2\t3\r\n"));
  EXPECT_EQ(GetClipboardText(), "P\tX\tY\r\n1\t2\t3\r\n");
}

}  // namespace
}  // namespace mfc
