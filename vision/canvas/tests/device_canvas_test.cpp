/*
 * Checks DeviceCanvas by drawing into a 640 x 480 memory image and reading pixels back. Each
 * fixture test starts from a magenta image, so a pixel that is still magenta was not drawn on. The
 * cases cover picture blits and stretches, selections, lines, ellipses and arcs, and text, with
 * attention to the edge pixels that are left out.
 */
#include "vision/canvas/device_canvas.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <cstdlib>
#include <vector>

#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"
#include "vision/library/palettes.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

constexpr uint32_t kMagenta = 0xFFFF00FFu;

class DeviceCanvasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(surface_.Create(640, 480));
    surface_.Image().fill(kMagenta);
  }
  uint32_t At(int x, int y) const { return surface_.Image().pixel(x, y); }
  // Swaps the red and blue bytes, as ColourRef keeps red lowest and the image keeps it in bits 16
  // to 23: Rgb(255, 0, 0) is 0x0000FF and becomes 0xFFFF0000.
  static uint32_t Opaque(ColourRef colour) {
    return 0xFF000000u | (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF);
  }

  mfc::MemDC surface_;
  mfc::DeviceContext dc_{surface_};
  DeviceCanvas canvas_{dc_};
};

TEST_F(DeviceCanvasTest, PutImageOnWindowShowsTheCentreThroughThePalette) {
  uint8_t* buffer = nullptr;
  ASSERT_EQ(OpenCPixora(768, 575, &buffer, 0, nullptr), 1);
  const VisionState& state = State();
  for (int r = 0; r < 575; ++r) {
    // The value depends on both column and row, so a shifted or flipped picture shows up as wrong
    // pixels.
    for (int c = 0; c < 768; ++c) buffer[state.IndexOf(c, r)] = static_cast<uint8_t>(c ^ r);
  }
  const WindowRef window{640, 480};
  ASSERT_EQ(SetWindowParameters(&window, 0, 0, 0, 0, 0, 0, 0, 0), 1);
  ASSERT_EQ(PutImageOnWindow(&canvas_, 1, 0, 0), 1);
  const ColourTable colours = ColoursOf(state.headers[PaletteIndex(1)]);
  int wrong = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      // The centred window starts at (768 - 640) / 2 = 64 and (575 - 480) / 2 = 47, the latter
      // rounded down.
      const uint8_t value = buffer[state.IndexOf(x + 64, y + 47)];
      wrong += At(x, y) != (0xFF000000u | colours[value]);
    }
  }
  EXPECT_EQ(wrong, 0);
  // Moved past the picture's bottom-right: the rest of the window is left alone.
  surface_.Image().fill(kMagenta);
  // The shift moves the origin to 64 + 600 = 664 and 47 + 500 = 547, leaving 768 - 664 = 104
  // columns and 575 - 547 = 28 rows. Hence (103, 27) is the last pixel painted, and 104 and 28 are
  // the first left alone.
  ASSERT_EQ(ChangeWindowParameters(600, 500, 0), 1);
  ASSERT_EQ(PutImageOnWindow(&canvas_, 0, 0, 0), 1);
  EXPECT_EQ(At(0, 0), 0xFF000000u | buffer[state.IndexOf(664, 547)] * 0x010101u);
  EXPECT_EQ(At(103, 27), 0xFF000000u | buffer[state.IndexOf(767, 574)] * 0x010101u);
  EXPECT_EQ(At(104, 0), kMagenta);
  EXPECT_EQ(At(0, 28), kMagenta);
  // Closes until the library reports nothing more to close, so no buffer stays open for a later
  // test.
  while (CloseCPixora(-1) == 1) {
  }
}

TEST_F(DeviceCanvasTest, BlitsStayInsideBothPictureAndImage) {
  const std::vector<uint8_t> bits(8 * 4, 7);
  ColourTable colours{};
  // Table colours are already in the image's byte order, so 0x123456 appears as 0xFF123456 without
  // the swap that Opaque makes.
  colours[7] = 0x123456;
  const PictureView picture{bits.data(), 8, 4};
  canvas_.DrawPicture(-3, 638, 1 << 30, 1 << 30, picture, -1 << 30, -2, colours);
  // The picture would cover columns 636 to 643 and rows 478 to 481; only 4 columns and 2 rows of
  // it lie in the image.
  canvas_.DrawPicture(636, 478, 100, 100, picture, 0, 0, colours);
  EXPECT_EQ(At(639, 479), 0xFF123456u);
  EXPECT_EQ(At(635, 479), kMagenta);
  // The target is 2^31 wide, one more than a 32-bit int can hold, so its size must be computed in
  // a wider type.
  canvas_.StretchPicture({-(1 << 30), 0, 1 << 30, 1 << 30}, picture, {0, 0, 8, 4}, colours);
  EXPECT_EQ(At(0, 0), 0xFF123456u);
}

TEST_F(DeviceCanvasTest, StretchTakesTheNearestSourcePixel) {
  const uint8_t bits[] = {3, 4, 1, 2};  // bottom-up: the top row is 1, 2
  ColourTable colours{};
  for (int v = 0; v < 5; ++v) colours[v] = static_cast<uint32_t>(v) * 0x10;
  // Each source pixel covers a 2 x 2 block of the 4 x 4 target, and 14 is already outside because
  // right and bottom edges are exclusive.
  canvas_.StretchPicture({10, 10, 14, 14}, {bits, 2, 2}, {0, 0, 2, 2}, colours);
  EXPECT_EQ(At(10, 10), 0xFF000010u);
  EXPECT_EQ(At(11, 11), 0xFF000010u);
  EXPECT_EQ(At(12, 10), 0xFF000020u);
  EXPECT_EQ(At(10, 12), 0xFF000030u);
  EXPECT_EQ(At(13, 13), 0xFF000040u);
  EXPECT_EQ(At(14, 14), kMagenta);
}

TEST_F(DeviceCanvasTest, SelectionsReturnWhatWasSelected) {
  EXPECT_EQ(canvas_.SelectPen(Rgb(1, 2, 3)), Rgb(0, 0, 0));
  EXPECT_EQ(canvas_.SelectPen(Rgb(4, 5, 6)), Rgb(1, 2, 3));
  EXPECT_FALSE(canvas_.SelectHollowBrush(true));
  EXPECT_TRUE(canvas_.SelectHollowBrush(true));
  const int first = canvas_.SelectFont(20);
  EXPECT_EQ(canvas_.SelectFont(32), 20);
  EXPECT_NE(first, 32);
  EXPECT_EQ(canvas_.SetTextColour(Rgb(9, 9, 9)), Rgb(0, 0, 0));
  EXPECT_FALSE(canvas_.SetTransparent(true));
  const Palette palette;
  EXPECT_EQ(canvas_.SelectPalette(&palette), nullptr);
  // Compares addresses: the canvas must return the very object selected before, not a copy.
  EXPECT_EQ(canvas_.SelectPalette(nullptr), &palette);
}

TEST_F(DeviceCanvasTest, LinesLeaveTheirEndPixel) {
  canvas_.SelectPen(Rgb(255, 0, 0));
  canvas_.MoveTo(10, 10);
  canvas_.LineTo(20, 10);
  EXPECT_EQ(At(10, 10), Opaque(Rgb(255, 0, 0)));
  EXPECT_EQ(At(19, 10), Opaque(Rgb(255, 0, 0)));
  EXPECT_EQ(At(20, 10), kMagenta);
  // The first line stopped at x = 19 but left the position at (20, 10), so this one paints the
  // corner the first omitted.
  canvas_.LineTo(20, 30);  // from the end of the last line
  EXPECT_EQ(At(20, 10), Opaque(Rgb(255, 0, 0)));
  EXPECT_EQ(At(20, 29), Opaque(Rgb(255, 0, 0)));
  EXPECT_EQ(At(20, 30), kMagenta);
  const CanvasPoint corners[] = {{100, 100}, {110, 100}, {110, 90}};
  canvas_.Polyline(corners);
  EXPECT_EQ(At(105, 100), Opaque(Rgb(255, 0, 0)));
  EXPECT_EQ(At(110, 95), Opaque(Rgb(255, 0, 0)));
  EXPECT_EQ(At(110, 90), kMagenta);
  canvas_.SetPixel(5, 6, Rgb(0, 0, 255));
  EXPECT_EQ(At(5, 6), 0xFF0000FFu);
  canvas_.SetPixel(-1, 1000, Rgb(0, 0, 255));  // outside: nothing
  // A line from far outside draws only its part in the image, without walking the rest.
  canvas_.MoveTo(-2000000000, 200);
  // The ends are 4000000000 apart, more than a 32-bit int holds, so the clipping arithmetic has to
  // be wider.
  canvas_.LineTo(2000000000, 200);
  EXPECT_EQ(At(0, 200), Opaque(Rgb(255, 0, 0)));
  EXPECT_EQ(At(639, 200), Opaque(Rgb(255, 0, 0)));
  EXPECT_EQ(At(0, 201), kMagenta);
}

TEST_F(DeviceCanvasTest, EllipsesFillTheirBoxButItsRightAndBottomEdges) {
  canvas_.SelectPen(Rgb(0, 255, 0));
  canvas_.SelectHollowBrush(true);
  // With exclusive edges the outline spans columns 100 to 120 and rows 100 to 110, which puts the
  // centre at (110, 105).
  canvas_.Ellipse({100, 100, 121, 111});
  EXPECT_EQ(At(100, 105), Opaque(Rgb(0, 255, 0)));
  EXPECT_EQ(At(120, 105), Opaque(Rgb(0, 255, 0)));
  EXPECT_EQ(At(121, 105), kMagenta);
  EXPECT_EQ(At(110, 105), kMagenta);  // hollow
  canvas_.SelectHollowBrush(false);
  canvas_.Ellipse({200, 200, 221, 211});
  // White is the fill of the default brush once the hollow one is deselected.
  EXPECT_EQ(At(210, 205), 0xFFFFFFFFu);
  // An arc from the right of the box to its top runs counter-clockwise: the top-right.
  canvas_.Arc({300, 300, 341, 341}, {400, 320}, {320, 200});
  int quadrants[2][2] = {};
  for (int y = 300; y < 341; ++y) {
    for (int x = 300; x < 341; ++x) {
      // The arc's ends lie on the axes: a band of 2 pixels around them is left out.
      if (std::abs(x - 320) <= 2 || std::abs(y - 320) <= 2) continue;
      // The first index is 1 for the upper half and the second is 1 for the right half, so [1][1]
      // is the top-right quadrant.
      if (At(x, y) == Opaque(Rgb(0, 255, 0))) ++quadrants[y < 320][x > 320];
    }
  }
  EXPECT_GT(quadrants[1][1], 10);
  EXPECT_EQ(quadrants[0][0] + quadrants[0][1] + quadrants[1][0], 0);
}

TEST_F(DeviceCanvasTest, TextIsWindows1252) {
  canvas_.SelectFont(20);
  canvas_.SetTextColour(Rgb(0, 0, 0));
  canvas_.SetTransparent(true);
  canvas_.TextOut(10, 10, "caf\xE9");
  QImage expected(640, 480, QImage::Format_RGB32);
  expected.fill(kMagenta);
  {
    // The inner block ends the painter before the image is compared.
    QPainter p(&expected);
    const QFont font = mfc::MakeFont("Arial", 20);
    p.setFont(font);
    p.setPen(Qt::black);
    // QPainter places text by its baseline while TextOut takes the top of the text, so the ascent
    // is added to y.
    p.drawText(10, 10 + QFontMetrics(font).ascent(), QString::fromUtf8("caf\u00e9"));
  }
  EXPECT_EQ(surface_.Image(), expected);
  EXPECT_NE(surface_.Image().pixel(0, 0), 0u);
  // Opaque text fills its background.
  canvas_.SetTransparent(false);
  canvas_.TextOut(300, 300, "x");
  EXPECT_EQ(At(300, 300), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace pixora
