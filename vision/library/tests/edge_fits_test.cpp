// Lines and circles fitted to blob outlines in a region: a rendered disc's contour, one side
// of a bar, slot offsets, refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "vision/library/fits.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/recording_canvas.h"

namespace pixora {
namespace {

class EdgeFitTest : public testing::PictureTest {
 protected:
  // A disc drawn with 16 x 16 samples per pixel, grey by coverage from outside to inside;
  // (column, row) is in pixel terms, pixel centres at whole numbers.
  void Disc(double column, double row, double radius, int inside = 255, int outside = 0) {
    column += 0.5;
    row += 0.5;
    const VisionState& state = State();
    for (int r = 0; r < state.height; ++r)
      for (int c = 0; c < state.width; ++c) {
        if (std::fabs(c + 0.5 - column) > radius + 1 || std::fabs(r + 0.5 - row) > radius + 1) {
          At(c, r) = static_cast<uint8_t>(outside);
          continue;
        }
        int inside_ = 0;
        for (int i = 0; i < 16; ++i)
          for (int j = 0; j < 16; ++j)
            inside_ += std::hypot(c + (i + 0.5) / 16 - column, r + (j + 0.5) / 16 - row) <= radius;
        At(c, r) = static_cast<uint8_t>(outside + (inside - outside) * inside_ / 256);
      }
  }
  int Blobs() {
    const VisionState& state = State();
    return GetAllBlobs(X(0), Y(0), state.width, state.height, 1, 128, 0, 0, 10, 0, 0, 0, 0, 0);
  }
};

TEST_F(EdgeFitTest, CircleOnARenderedDiscsContour) {
  Open(200, 160);
  Disc(90.4, 70.6, 30.3);
  State().images[0].xOffset = 3.4;
  State().images[0].yOffset = -2.2;
  ASSERT_EQ(Blobs(), 1);
  double radius = 0, cx = 0, cy = 0, deviation = 9, smallest = 0, largest = 0;
  ASSERT_EQ(GetBestEdgeCircleOnRegion(1, 1, -200, 200, 400, 400, 0.0, &radius, &cx, &cy, &deviation,
                                      &smallest, &largest),
            1);
  // Centred with the unrounded offsets: X = column − 100 − 3.4, Y = −(row − 80 − 2.2).
  EXPECT_NEAR(cx, 90.4 - 100 - 3.4, 0.2);
  EXPECT_NEAR(cy, -(70.6 - 80 - 2.2), 0.2);
  EXPECT_NEAR(radius, 30.3, 1.0);
  EXPECT_EQ(deviation, 0.0);
  EXPECT_LT(smallest, 0.0);
  EXPECT_GT(largest, 0.0);
  // With a tolerance the outliers go and the deviation is the last range, within it.
  ASSERT_EQ(GetBestEdgeCircleOnRegion(1, 1, -200, 200, 400, 400, 0.8, &radius, &cx, &cy, &deviation,
                                      &smallest, &largest),
            1);
  EXPECT_LE(deviation, 0.8);
  EXPECT_NEAR(deviation, largest - smallest, 1e-9);
  EXPECT_NEAR(cx, 90.4 - 100 - 3.4, 0.3);
}

TEST_F(EdgeFitTest, LineOnOneSideOfABarAndRefusals) {
  Open(200, 160);
  for (int r = 40; r < 100; ++r)
    for (int c = 50; c < 150; ++c) At(c, r) = 220;
  ASSERT_EQ(Blobs(), 1);
  double k = 9, a = 9, b = 9, deviation = 9, smallest = 9, largest = 9;
  // The top row of the contour only, the sides left out.
  ASSERT_EQ(GetBestEdgeLineOnRegion(1, 1, X(55), Y(38), 89, 4, 0.5, &k, &a, &b, &deviation,
                                    &smallest, &largest),
            1);
  EXPECT_NEAR(a, 0.0, 1e-12);
  EXPECT_NEAR(b, 1.0, 1e-12);
  EXPECT_NEAR(k, Y(40), 1e-9);
  EXPECT_NEAR(deviation, 0.0, 1e-12);

  struct Case {
    const char* name;
    int kind, index, x, y, width, height;
  };
  const Case refusals[] = {{"index 0", 1, 0, X(0), Y(0), 200, 160},
                           {"index past the count", 1, 2, X(0), Y(0), 200, 160},
                           {"kind 3", 3, 1, X(0), Y(0), 200, 160},
                           {"no shape list", 2, 1, X(0), Y(0), 200, 160},
                           {"no outline point in the region", 1, 1, X(0), Y(0), 20, 20},
                           {"one outline point", 1, 1, X(50), Y(40), 0, 0}};
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    k = a = b = deviation = smallest = largest = 7;
    EXPECT_EQ(GetBestEdgeLineOnRegion(c.kind, c.index, c.x, c.y, c.width, c.height, 0.0, &k, &a, &b,
                                      &deviation, &smallest, &largest),
              0);
    EXPECT_EQ(GetBestEdgeCircleOnRegion(c.kind, c.index, c.x, c.y, c.width, c.height, 0.0, &k, &a,
                                        &b, &deviation, &smallest, &largest),
              0);
    EXPECT_EQ(k, 7);
    EXPECT_EQ(largest, 7);
  }
  // The straight side alone fixes no circle.
  EXPECT_EQ(GetBestEdgeCircleOnRegion(1, 1, X(55), Y(38), 89, 4, 0.0, &k, &a, &b, &deviation,
                                      &smallest, &largest),
            0);
  CloseCPixora(0);
  EXPECT_EQ(GetBestEdgeLineOnRegion(1, 1, X(0), Y(0), 200, 160, 0.0, &k, &a, &b, &deviation,
                                    &smallest, &largest),
            0);
}

TEST_F(EdgeFitTest, CircleByEdgeOnARenderedDarkDisc) {
  Open(400, 300);
  // Centred (12.4, −7.9): column 212.4, row 157.9.
  Disc(212.4, 157.9, 100.3, 30, 230);
  double radius = 9, cx = 9, cy = 9, deviation = 9, smallest = 9, largest = 9;
  ASSERT_EQ(CircleByEdge(12.4, -7.9, 80, 120, 0, 180, 180, 360, 10, 0.0, &radius, &cx, &cy,
                         &deviation, &smallest, &largest, 0),
            1);
  EXPECT_NEAR(cx, 12.4, 0.1);
  EXPECT_NEAR(cy, -7.9, 0.1);
  EXPECT_NEAR(radius, 100.3, 1.0);
  EXPECT_EQ(deviation, 0.0);
  EXPECT_LT(smallest, 0.0);
  EXPECT_GT(largest, 0.0);
  // Refined: the deviation is the last range, below the tolerance.
  ASSERT_EQ(CircleByEdge(12.4, -7.9, 80, 120, 0, 360, 0, 0, 10, 1.2, &radius, &cx, &cy, &deviation,
                         &smallest, &largest, 0),
            1);
  EXPECT_LT(deviation, 1.2);
  EXPECT_NEAR(deviation, largest - smallest, 1e-9);

  // Rays per range: trunc(|to − from|), from = to none.
  struct Case {
    const char* name;
    double from1, to1, from2, to2;
    int result;
  };
  const Case cases[] = {{"from = to", 30, 30, 200, 200, 0},
                        {"10 to 12.7: two rays", 10, 12.7, 0, 0, 0},
                        {"10 to 13: three rays", 10, 13, 0, 0, 1},
                        {"a range past 3600 degrees", 0, 3601, 0, 0, 0},
                        {"not a number", std::nan(""), 20, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    radius = 9;
    EXPECT_EQ(CircleByEdge(12.4, -7.9, 80, 120, c.from1, c.to1, c.from2, c.to2, 10, 0.0, &radius,
                           &cx, &cy, &deviation, &smallest, &largest, 0),
              c.result);
    if (c.result == 0) EXPECT_EQ(radius, 0.0);
  }
  // Huge radii and a bad slot end in bounded time with 0.
  EXPECT_EQ(CircleByEdge(0, 0, 1e12, -1e12, 0, 360, 0, 0, 10, 0.0, &radius, &cx, &cy, &deviation,
                         &smallest, &largest, 0),
            0);
  EXPECT_EQ(CircleByEdge(12.4, -7.9, 80, 120, 0, 360, 0, 0, 10, 0.0, &radius, &cx, &cy, &deviation,
                         &smallest, &largest, 7),
            0);
}

TEST_F(EdgeFitTest, EllipseByEdgeOnARenderedEllipseAndItsDrawing) {
  Open(400, 300, 230);
  // A dark ellipse round centred (−20.6, 15.3): column 179.4, row 134.7; semi-axes 90 and 50,
  // the major axis at 30° (y up), 16 x 16 samples per pixel.
  const double c0 = 179.4 + 0.5, r0 = 134.7 + 0.5, t = 30 * M_PI / 180;
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 400; ++c) {
      int inside = 0;
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
          const double dx = c + (i + 0.5) / 16 - c0, dy = -(r + (j + 0.5) / 16 - r0);
          const double u = dx * std::cos(t) + dy * std::sin(t),
                       v = -dx * std::sin(t) + dy * std::cos(t);
          inside += u * u / 8100 + v * v / 2500 <= 1.0;
        }
      At(c, r) = static_cast<uint8_t>(230 - 200 * inside / 256);
    }
  State().windows[0].pens = {11, 22, 33, 44, 55};
  testing::RecordingCanvas canvas;
  double out[14];
  ASSERT_EQ(EllipseByEdge(-20.6, 15.3, 20, 130, 0, 360, 0, 0, 10, 0, out, 1, &canvas, 0), 1);
  EXPECT_NEAR(out[0], -20.6, 0.2);
  EXPECT_NEAR(out[1], 15.3, 0.2);
  EXPECT_NEAR(out[3], 90, 1.0);
  EXPECT_NEAR(out[5], 50, 1.0);
  EXPECT_NEAR(std::fmod(360 - out[2], 180.0), 30, 0.5);  // read from end 1, negated
  // Pen 2 for the outline and the minor axis, pen 1 for the major axis and the crosses, then
  // the previous pen; 359 outline segments (360 points) and 6 more lines.
  ASSERT_GE(canvas.calls.size(), 3u);
  EXPECT_EQ(canvas.calls.front(), "pen 22");
  EXPECT_EQ(canvas.calls.back(), "pen 0");
  int lines = 0, pens = 0;
  for (const std::string& call : canvas.calls) {
    lines += call.rfind("line", 0) == 0;
    pens += call.rfind("pen", 0) == 0;
  }
  EXPECT_EQ(pens, 3);
  EXPECT_EQ(lines, 359 + 6);

  // Six edges are too few; the outputs are then 0.
  std::fill_n(out, 14, 9.0);
  EXPECT_EQ(EllipseByEdge(-20.6, 15.3, 20, 130, 0, 6, 0, 0, 10, 0, out, 1, nullptr, 0), 0);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[13], 0.0);
  EXPECT_EQ(EllipseByEdge(-20.6, 15.3, 20, 130, 0, 7, 0, 0, 10, 0, out, 0, nullptr, 0), 1);
}

TEST_F(EdgeFitTest, ConcentricRingsGiveOneConicPerEdgeOrder) {
  Open(300, 300, 230);
  // Dark rings 20-30, 50-60 and 80-90 round the centre: six edges on every ray.
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 300; ++c) {
      const double d = std::hypot(c - 150.0, r - 150.0);
      if ((d >= 20 && d < 30) || (d >= 50 && d < 60) || (d >= 80 && d < 90)) At(c, r) = 30;
    }
  ASSERT_EQ(FindAllConicsByEdge(0, 0, 10, 110, 10, 10, 0, 0), 6);
  // Rays run inward from the outer radius: the outermost edge is met first.
  const double radii[6] = {90, 80, 60, 50, 30, 20};
  double out[14];
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(GetValueEllipseConicByEdge(i + 1, out, 0, 0, nullptr, 0), 1);
    EXPECT_NEAR(out[0], 0.0, 0.6);
    EXPECT_NEAR(out[1], 0.0, 0.6);
    EXPECT_NEAR(out[3], radii[i], 1.5);
    EXPECT_NEAR(out[5], radii[i], 1.5);
  }
  std::fill_n(out, 14, 9.0);
  EXPECT_EQ(GetValueEllipseConicByEdge(7, out, 0, 0, nullptr, 0), 0);
  for (int number : {0, 65}) {
    std::fill_n(out, 14, 9.0);
    EXPECT_EQ(GetValueEllipseConicByEdge(number, out, 0, 0, nullptr, 0), 0);
    for (double v : out) EXPECT_EQ(v, 0.0);
  }
  // Drawn like EllipseByEdge: pen 2 first, the previous pen last.
  State().windows[0].pens = {11, 22, 33, 44, 55};
  testing::RecordingCanvas canvas;
  ASSERT_EQ(GetValueEllipseConicByEdge(1, out, 1, 0, &canvas, 0), 1);
  EXPECT_EQ(canvas.calls.front(), "pen 22");
  EXPECT_EQ(canvas.calls.back(), "pen 0");

  // Half spans outside 1 ... 45 give 0 and clear the table; so does every open.
  EXPECT_EQ(FindAllConicsByEdge(0, 0, 10, 110, 46, 10, 0, 0), 0);
  EXPECT_EQ(GetValueEllipseConicByEdge(1, out, 0, 0, nullptr, 0), 0);
  ASSERT_EQ(FindAllConicsByEdge(0, 0, 10, 110, 10, 10, 0, 0), 6);
  uint8_t* second = nullptr;
  ASSERT_EQ(OpenCPixora(300, 300, &second, -1, nullptr), 1);
  EXPECT_EQ(GetValueEllipseConicByEdge(1, out, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(FindAllConicsByEdge(0, 0, 10, 110, 0, 10, 0, 0), 0);
  EXPECT_EQ(FindAllConicsByEdge(0, 0, 10, 110, std::nan(""), 10, 0, 0), 0);
}

TEST_F(EdgeFitTest, BlobValuesAndRemoval) {
  Open(200, 160, 10);
  for (int r = 40; r < 60; ++r)
    for (int c = 50; c < 80; ++c) At(c, r) = 200;
  State().images[0].xOffset = 1.6;
  State().images[0].yOffset = -0.4;
  ASSERT_EQ(GetAllBlobs(X(0), Y(0), 200, 160, 1, 128, 0, 0, 10, 0, 0, 0, 0, 0), 1);
  double x = 0, y = 0, area = 0, contour = 0, gx = 0, gy = 0, sum = 0, mean = 0, background = 0;
  ASSERT_EQ(GetValueBlob(1, &x, &y, &area, &contour, &gx, &gy, &sum, &mean, &background), 1);
  EXPECT_DOUBLE_EQ(x, 64.5 - 100 - 1.6);
  EXPECT_DOUBLE_EQ(y, -(49.5 - 80 - 0.4));
  EXPECT_EQ(area, 600);
  EXPECT_EQ(mean, 200);
  EXPECT_EQ(sum, 600 * 200);
  EXPECT_NEAR(background, 10, 1e-9);
  EXPECT_EQ(GetValueBlob(1, &x, &y, &area, &contour, &gx, &gy, &sum, nullptr, nullptr), 1);
  // A blob covering the whole scanned rectangle: no pixel outside it, background 0.
  for (int r = 0; r < 160; ++r)
    for (int c = 0; c < 200; ++c) At(c, r) = 200;
  ASSERT_EQ(GetAllBlobs(X(0), Y(0), 200, 160, 1, 128, 0, 0, 10, 0, 0, 0, 0, 0), 1);
  background = 9;
  ASSERT_EQ(GetValueBlob(1, &x, &y, &area, &contour, &gx, &gy, &sum, &mean, &background), 1);
  EXPECT_EQ(background, 0.0);
  EXPECT_EQ(GetValueBlob(2, &x, &y, &area, &contour, &gx, &gy, &sum, &mean, &background), 0);
  EXPECT_EQ(GetValueBlob(0, &x, &y, &area, &contour, &gx, &gy, &sum, &mean, &background), 0);
  EXPECT_EQ(RemoveAllBlobs(), 1);
  EXPECT_EQ(GetValueBlob(1, &x, &y, &area, &contour, &gx, &gy, &sum, &mean, &background), 0);
  double k = 0;
  EXPECT_EQ(GetBestEdgeLineOnRegion(1, 1, X(0), Y(0), 200, 160, 0, &k, &k, &k, &k, &k, &k), 0);
  testing::CloseAll();
  EXPECT_EQ(RemoveAllBlobs(), 0);
}

}  // namespace
}  // namespace pixora
