// Dialog units, controls by id, the drawing surface and the system colours.
#include <gtest/gtest.h>

#include <QWidget>
#include <climits>

#include "platform/mfc/controls.h"
#include "platform/mfc/mem_dc.h"
#include "platform/mfc/sys_colors.h"

namespace {

using mfc::CRect;
using mfc::RGB;

// Both helpers mask off the alpha byte, so a pixel read from the image and an expected colour
// compare as plain 0xRRGGBB values.
QRgb Pixel(const mfc::MemDC& dc, int x, int y) { return dc.Image().pixel(x, y) & 0xFFFFFF; }
// A COLORREF keeps red in its low byte and a QRgb in its third, so the value has to pass through
// ToQColor before the two can be compared.
QRgb Q(mfc::COLORREF c) { return mfc::ToQColor(c).rgb() & 0xFFFFFF; }

TEST(MulDivTest, RoundsHalvesAwayFromZeroAsWindowsDoes) {
  struct Case {
    int a, b, c, expected;
  };
  // Exact halves move away from zero on either sign: 7*6/4 = 10.5 gives 11 and -5*6/4 = -7.5 gives
  // -8. Other fractions go to the nearest value, 3*13/8 = 4.875 giving 5. A zero divisor answers
  // -1 instead of dividing.
  for (const Case& t :
       {Case{7, 6, 4, 11}, Case{5, 6, 4, 8}, Case{3, 13, 8, 5}, Case{-5, 6, 4, -8},
        Case{5, -6, 4, -8}, Case{1, 1, 0, -1}, Case{459, 6, 4, 689}, Case{260, 13, 8, 423}}) {
    EXPECT_EQ(mfc::MulDiv(t.a, t.b, t.c), t.expected) << t.a << "*" << t.b << "/" << t.c;
  }
}

TEST(DialogUnitsTest, FixedBaseUnitsWhateverTheFont) {
  QWidget form;
  form.setFont(QFont("Courier", 30));
  // Horizontal units scale by 6/4 and vertical ones by 13/8, each rounded as MulDiv does: 7 gives
  // 10.5 and so 11, 144 gives 234, 251 gives 376.5 and so 377, 85 gives 138.125 and so 138. The
  // 30-point font set above has no part in it.
  EXPECT_EQ(mfc::DluRect(7, 144, 251, 85), QRect(11, 234, 377, 138));
}

TEST(ControlIdTest, FindsDirectChildrenByIdOnly) {
  QWidget form;
  auto* pane = new QWidget(&form);
  auto* inner = new QWidget(pane);
  mfc::SetDlgCtrlID(pane, mfc::AFX_IDW_PANE_FIRST);
  mfc::SetDlgCtrlID(inner, 1000);
  // The literal pins the numeric value of AFX_IDW_PANE_FIRST, not just the round trip through the
  // constant.
  EXPECT_EQ(mfc::GetDlgItem(&form, 0xE900), pane);
  EXPECT_EQ(mfc::GetDlgItem(&form, 1000), nullptr);  // a grandchild is another form's
  EXPECT_EQ(mfc::GetDlgItem(pane, 1000), inner);
  // A widget that was never given an id answers 0, and a null parent below finds nothing.
  EXPECT_EQ(mfc::GetDlgCtrlID(&form), 0);
  EXPECT_EQ(mfc::GetDlgItem(nullptr, 1), nullptr);
}

TEST(MemDCTest, RefusesAnEmptySize) {
  mfc::MemDC dc;
  // One zero side is enough to refuse the surface, and the object can still be created with a
  // valid size afterwards.
  EXPECT_FALSE(dc.Create(0, 10));
  EXPECT_FALSE(dc.IsCreate());
  EXPECT_TRUE(dc.Create(4, 3));
  EXPECT_TRUE(dc.IsCreate());
  EXPECT_EQ(dc.Image().format(), QImage::Format_RGB32);
  dc.Destroy();
  EXPECT_FALSE(dc.IsCreate());
}

// Edges anywhere in the int range: a rect wider than INT_MAX stays non-empty (INT_MAX), a
// reversed one negative, and its QRect keeps its corners.
TEST(CRectTest, WidthAndHeightAcrossTheIntRange) {
  // Differences that do not fit an int are held at its ends. 2000000000 - -2000000000 = 4000000000
  // becomes INT_MAX, and -2 - INT_MAX lies one below INT_MIN and becomes INT_MIN. Sides that do
  // fit stay exact even next to the limits, as the last case shows with 5 and 7.
  struct Case {
    CRect rect;
    int width, height;
  } cases[] = {
      {{0, 0, 10, 5}, 10, 5},
      {{10, 5, 0, 0}, -10, -5},
      {{-2000000000, -1, 2000000000, INT_MAX}, INT_MAX, INT_MAX},
      {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, INT_MAX, INT_MAX},
      {{INT_MAX, INT_MAX, INT_MIN, -2}, INT_MIN, INT_MIN},
      {{0, 1, INT_MIN, INT_MIN}, INT_MIN, INT_MIN},
      {{INT_MAX - 5, INT_MIN, INT_MAX, INT_MIN + 7}, 5, 7},
  };
  for (const Case& c : cases) {
    const CRect& r = c.rect;
    SCOPED_TRACE(testing::Message() << r.left << "," << r.top << "," << r.right << "," << r.bottom);
    EXPECT_EQ(r.Width(), c.width);
    EXPECT_EQ(r.Height(), c.height);
    const QRect q = r.ToQRect();
    // An edge at INT_MIN has no right - 1 or bottom - 1 within int, so the corners cannot be
    // compared and only emptiness is required.
    if (r.right == INT_MIN || r.bottom == INT_MIN) {
      EXPECT_TRUE(q.isEmpty());
    } else {
      EXPECT_EQ(q.topLeft(), QPoint(r.left, r.top));
      // QRect's bottomRight is the last pixel inside, while CRect's right and bottom lie one past
      // it.
      EXPECT_EQ(q.bottomRight(), QPoint(r.right - 1, r.bottom - 1));
    }
  }
}

// A rect reaching past the int range on both sides fills and inverts the whole surface.
TEST(MemDCTest, FillOfARectPastTheIntRangeCoversTheSurface) {
  mfc::MemDC dc;
  ASSERT_TRUE(dc.Create(8, 4));
  // A known black ground first, so that the colour read back can only come from the oversized
  // fill.
  dc.FillSolidRect(CRect{0, 0, 8, 4}, RGB(0, 0, 0));
  dc.FillSolidRect(CRect{-2000000000, -2000000000, 2000000000, 2000000000}, RGB(1, 2, 3));
  EXPECT_EQ(Pixel(dc, 0, 0), Q(RGB(1, 2, 3)));
  EXPECT_EQ(Pixel(dc, 7, 3), Q(RGB(1, 2, 3)));
  dc.InvertRect(CRect{INT_MIN, INT_MIN, INT_MAX, INT_MAX});
  // Each channel becomes 255 minus itself: (1, 2, 3) turns into (254, 253, 252). Checking two
  // opposite corners shows that the inversion reached both ends of the surface.
  EXPECT_EQ(Pixel(dc, 0, 0), Q(RGB(254, 253, 252)));
  EXPECT_EQ(Pixel(dc, 7, 3), Q(RGB(254, 253, 252)));
}

TEST(MemDCTest, EdgesTakeTheSystemColours) {
  mfc::MemDC dc;
  ASSERT_TRUE(dc.Create(10, 10));
  dc.FillSolidRect(CRect{0, 0, 10, 10}, RGB(1, 2, 3));
  // The edge is two pixels thick. Its outer ring runs through 0 and 9 and its inner one through 1
  // and 8, with light colours at the top left and dark ones at the bottom right. The middle keeps
  // the fill.
  dc.DrawEdge(CRect{0, 0, 10, 10}, mfc::Edge::Raised);
  EXPECT_EQ(Pixel(dc, 0, 0), Q(mfc::GetSysColor(mfc::COLOR_3DLIGHT)));
  EXPECT_EQ(Pixel(dc, 9, 9), Q(mfc::GetSysColor(mfc::COLOR_3DDKSHADOW)));
  EXPECT_EQ(Pixel(dc, 1, 1), Q(mfc::GetSysColor(mfc::COLOR_BTNHIGHLIGHT)));
  EXPECT_EQ(Pixel(dc, 8, 8), Q(mfc::GetSysColor(mfc::COLOR_BTNSHADOW)));
  EXPECT_EQ(Pixel(dc, 5, 5), Q(RGB(1, 2, 3)));
  // Drawn over the raised edge without a new fill, so these pixels must be overwritten: both
  // top-left rings now take the dark colours.
  dc.DrawEdge(CRect{0, 0, 10, 10}, mfc::Edge::Sunken);
  EXPECT_EQ(Pixel(dc, 0, 0), Q(mfc::GetSysColor(mfc::COLOR_BTNSHADOW)));
  EXPECT_EQ(Pixel(dc, 1, 1), Q(mfc::GetSysColor(mfc::COLOR_3DDKSHADOW)));
}

TEST(MemDCTest, InvertsAndDrawsMaskedAndStretchedImages) {
  mfc::MemDC dc;
  ASSERT_TRUE(dc.Create(8, 4));
  dc.FillSolidRect(CRect{0, 0, 8, 4}, RGB(10, 20, 30));
  // Only columns 0 to 3 are inverted, since the right edge is excluded: 10 becomes 245 at x = 0,
  // while x = 5 keeps the fill.
  dc.InvertRect(CRect{0, 0, 4, 4});
  EXPECT_EQ(Pixel(dc, 0, 0), Q(RGB(245, 235, 225)));
  EXPECT_EQ(Pixel(dc, 5, 0), Q(RGB(10, 20, 30)));

  QImage image(2, 1, QImage::Format_RGB32);
  image.setPixel(0, 0, qRgb(255, 0, 255));
  image.setPixel(1, 0, qRgb(0, 255, 0));
  dc.DrawMasked(image, 6, 0);
  EXPECT_EQ(Pixel(dc, 6, 0), Q(RGB(10, 20, 30)));  // magenta left out
  EXPECT_EQ(Pixel(dc, 7, 0), Q(RGB(0, 255, 0)));

  // Unlike DrawMasked, stretching copies magenta as an ordinary colour. Two source pixels spread
  // over eight columns, so the far left shows the first and the far right the second, down to the
  // last row.
  dc.StretchImage(image, CRect{0, 0, 8, 4});
  EXPECT_EQ(Pixel(dc, 0, 3), Q(RGB(255, 0, 255)));
  EXPECT_EQ(Pixel(dc, 7, 3), Q(RGB(0, 255, 0)));
}

TEST(ImageListTest, CutsAStripAndDropsAPartialImage) {
  // The strip is 199 pixels wide: three whole images of 63 and a rest of 10, too narrow for a
  // fourth.
  QImage strip(63 * 3 + 10, 5, QImage::Format_RGB32);
  strip.fill(qRgb(255, 0, 255));
  mfc::ImageList list;
  ASSERT_TRUE(list.Create(strip, 63, mfc::kMaskMagenta));
  EXPECT_EQ(list.GetImageCount(), 3);
  EXPECT_EQ(list.ImageSize(), QSize(63, 5));
  // The mask colour turns into zero alpha in the cut image, although the strip itself has no alpha
  // channel.
  EXPECT_EQ(qAlpha(list.Image(0).pixel(0, 0)), 0);
  EXPECT_FALSE(list.Create(QImage(), 63, mfc::kMaskMagenta));
  EXPECT_FALSE(list.Create(strip, 0, mfc::kMaskMagenta));
}

TEST(SysColorTest, EveryLiveSubscriberIsToldAfterTheTableChanged) {
  int told = 0;
  mfc::COLORREF seen = 0;
  {
    // Reading the colour inside the callback proves the order: the table already holds the new
    // value when subscribers are told.
    mfc::SysColorSubscription first([&] {
      ++told;
      seen = mfc::GetSysColor(mfc::COLOR_BTNFACE);
    });
    auto second = std::make_unique<mfc::SysColorSubscription>([&] { ++told; });
    mfc::SetSysColors({{mfc::COLOR_BTNFACE, RGB(1, 2, 3)}});
    EXPECT_EQ(told, 2);
    EXPECT_EQ(seen, RGB(1, 2, 3));
    // Destroying a subscription ends it, so the reset reaches only the first subscriber and the
    // count goes from 2 to 3.
    second.reset();
    mfc::ResetSysColors();
    EXPECT_EQ(told, 3);
  }
  // Both subscriptions are gone by now, so the count stays at 3. The button face is back at its
  // default because of the reset above, as an empty list changes no colour.
  mfc::SetSysColors({});
  EXPECT_EQ(told, 3);
  EXPECT_EQ(mfc::GetSysColor(mfc::COLOR_BTNFACE), RGB(212, 208, 200));
}

}  // namespace
