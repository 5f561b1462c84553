// The overlays through the shared library as the vision page draws them: coins.png in a slot
// shown through a DeviceCanvas on a 640 x 480 MemDC, then a blob, a shape, template matches,
// a line element and a text drawn over it, checked at their pixels; the image is saved for a
// person to look at.
#include <dlfcn.h>
#include <unistd.h>

#include <QString>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"
#include "vision/canvas/device_canvas.h"
#include "vision/library/pixora.h"
#include "vision/library/tests/pictures.h"
#include "vision/library/tests/shared_library.h"

namespace pixora {
namespace {

uint32_t Opaque(ColourRef colour) {
  return 0xFF000000u | (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF);
}

TEST(OverlaysEndToEnd, CoinsWithEveryOverlay) {
  PIXORA_NEED_PICTURE(path, "coins.png");
  const cv::Mat coins = cv::imread(path, cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(coins.empty());
  const testing::TemporaryBitmap bitmap(coins, "overlays");
  ASSERT_TRUE(bitmap.Written());

  testing::SharedLibrary library;
  ASSERT_TRUE(library.Loaded()) << dlerror();
  PIXORA_BIND(library, OpenCPixora);
  PIXORA_BIND(library, CloseCPixora);
  PIXORA_BIND(library, LoadBmpImage);
  PIXORA_BIND(library, SetWindowParameters);
  PIXORA_BIND(library, PutImageOnWindow);
  PIXORA_BIND(library, GetAllBlobs);
  PIXORA_BIND(library, GetValueBlob);
  PIXORA_BIND(library, DrawBlob);
  PIXORA_BIND(library, GetAllIntersectedShapes);
  PIXORA_BIND(library, GetEdgeIntersectedShape);
  PIXORA_BIND(library, DrawIntersectedShape);
  PIXORA_BIND(library, PMCreateTemplate);
  PIXORA_BIND(library, PMFind);
  PIXORA_BIND(library, PMGetMatchingData);
  PIXORA_BIND(library, PMDraw);
  PIXORA_BIND(library, GetBestEdgeLineOnRegion);
  PIXORA_BIND(library, DrawElementLine);
  PIXORA_BIND(library, Points2FromLineAcrossRegion);
  PIXORA_BIND(library, DrawTextOnVideo);

  const int width = coins.cols, height = coins.rows;
  uint8_t* buffer = nullptr;
  ASSERT_EQ(OpenCPixora_(width, height, &buffer, 0, nullptr), 1);
  ASSERT_EQ(LoadBmpImage_(bitmap.Path(), 0), 1);
  mfc::MemDC surface;
  ASSERT_TRUE(surface.Create(640, 480));
  mfc::DeviceContext dc(surface);
  DeviceCanvas canvas(dc);
  const ColourRef pens[5] = {Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(0, 0, 255), Rgb(255, 0, 255),
                             Rgb(255, 255, 255)};
  const WindowRef window{640, 480};
  ASSERT_EQ(SetWindowParameters_(&window, 0, 0, pens[0], pens[1], pens[2], 0, pens[3], pens[4]), 1);
  // The picture is smaller than the window: it is shown from (128, 88).
  const int left = (640 - width) / 2, top = (480 - height) / 2;
  ASSERT_EQ(PutImageOnWindow_(&canvas, 0, 0, 0), 1);
  const auto at = [&](int column, int row) {
    return surface.Image().pixel(column + left, row + top);
  };
  ASSERT_EQ(at(10, 10), 0xFF000000u | coins.at<uint8_t>(10, 10) * 0x010101u);
  const auto centredX = [&](int column) { return column - width / 2; };
  const auto centredY = [&](int row) { return height / 2 - row; };

  // The largest coin's centroid marker: a yellow ring, green arms, the centre left.
  ASSERT_GT(GetAllBlobs_(centredX(0), centredY(0), width, height, 77, 1, 3, 0, 30, 0, 0, 0, 0, 0),
            10);
  double cx = 0, cy = 0, area = 0, contour = 0, gx = 0, gy = 0, sum = 0;
  ASSERT_EQ(GetValueBlob_(2, &cx, &cy, &area, &contour, &gx, &gy, &sum, nullptr, nullptr), 1);
  const int u = int(std::lround(cx)) + width / 2, v = height / 2 - int(std::lround(cy));
  const uint32_t centre = at(u, v);
  ASSERT_EQ(DrawBlob_(2, 0, 0, 0, 0, 1, 0, 0, 0, 0, &canvas, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(at(u + 1, v), Opaque(Rgb(255, 255, 0)));
  EXPECT_EQ(at(u - 1, v - 1), Opaque(Rgb(255, 255, 0)));
  EXPECT_EQ(at(u + 3, v), Opaque(Rgb(0, 255, 0)));
  EXPECT_EQ(at(u, v - 2), Opaque(Rgb(0, 255, 0)));
  EXPECT_EQ(at(u, v), centre);

  // A shape's contour in its colour.
  ASSERT_GT(GetAllIntersectedShapes_(centredX(30), centredY(40), 300, 120, 77, 1, 3, 0, 0, 0, 0),
            0);
  int sx[4096], sy[4096], points = 0;
  ASSERT_EQ(GetEdgeIntersectedShape_(1, 4096, &points, sx, sy), 1);
  ASSERT_GT(points, 0);
  ASSERT_EQ(DrawIntersectedShape_(1, 1, Rgb(0, 128, 255), 0, &canvas, 0, 0, 0, 0), 1);
  EXPECT_EQ(at(sx[0] + width / 2, height / 2 - sy[0]), Opaque(Rgb(0, 128, 255)));
  EXPECT_EQ(at(sx[points / 2] + width / 2, height / 2 - sy[points / 2]), Opaque(Rgb(0, 128, 255)));

  // A coin as the template, found where it was learnt; the level-1 box in "Color Rect 1"
  // (red) starts at its first corner, PMDraw's in the colour asked.
  ASSERT_EQ(PMCreateTemplate_(centredX(320), centredY(20), 56, 56, 0), 1);
  ASSERT_GE(PMFind_(centredX(0), centredY(0), width, height, 0, 0, 0.9, &canvas, 0), 1);
  int m[14];
  double angle = 0, score = 0;
  ASSERT_EQ(PMGetMatchingData_(1, m, m + 1, &angle, &score, m + 2, m + 3, m + 4, m + 5, m + 6,
                               m + 7, m + 8, m + 9, m + 10, m + 11, m + 12, m + 13),
            1);
  EXPECT_GE(score, 0.999);
  EXPECT_EQ(m[2], centredX(320));
  EXPECT_EQ(m[3], centredY(20));
  EXPECT_EQ(at(320, 20), Opaque(Rgb(255, 0, 0)));
  ASSERT_EQ(PMDraw_(1, Rgb(0, 255, 255), &canvas, 0), 1);
  EXPECT_EQ(at(320, 20), Opaque(Rgb(0, 255, 255)));
  EXPECT_EQ(at(348, 48), Opaque(Rgb(0, 255, 255)));  // the centre's cross

  // A line fitted to the outline of a coin's top, drawn across the picture in pen 1.
  double k = 0, a = 0, b = 0, deviation = 0, smallest = 0, largest = 0;
  ASSERT_EQ(GetBestEdgeLineOnRegion_(1, 2, int(cx) - 6, int(cy) + 40, 12, 30, 0.0, &k, &a, &b,
                                     &deviation, &smallest, &largest),
            1);
  ASSERT_GT(std::fabs(b), 0.1);
  ASSERT_EQ(DrawElementLine_(k, a, b, &canvas, 0, 0), 1);
  // Its middle across the picture is drawn, within a pixel of the exact place.
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  ASSERT_EQ(Points2FromLineAcrossRegion_(k, a, b, centredX(0), centredY(0), 2 * (width / 2),
                                         2 * (height / 2), &x1, &y1, &x2, &y2),
            1);
  const int mc = int(std::lround(0.5 * (x1 + x2))) + width / 2;
  const int mr = height / 2 - int(std::lround(0.5 * (y1 + y2)));
  int onLine = 0;
  for (int dr = -1; dr <= 1; ++dr)
    for (int dc = -1; dc <= 1; ++dc) onLine += at(mc + dc, mr + dr) == Opaque(pens[0]);
  EXPECT_GE(onLine, 1);

  // Two lines and the arc of their angle (mode 2, pen 3) round their crossing at the
  // picture's centre: every arc pixel within a pixel of the radius.
  PIXORA_BIND(library, Draw2ElementsLine);
  ASSERT_EQ(PutImageOnWindow_(&canvas, 0, 0, 0), 1);
  ASSERT_EQ(Draw2ElementsLine_(0, 0, 1, 0, 1, 0, 2, 40, &canvas, 0, 0), 1);
  int arc = 0, off = 0;
  for (int r = -50; r <= 50; ++r)
    for (int c = -50; c <= 50; ++c) {
      if (at(width / 2 + c, height / 2 + r) != Opaque(pens[2])) continue;
      ++arc;
      off += std::fabs(std::hypot(c, r) - 40) > 1.0;
    }
  EXPECT_GT(arc, 40);  // a quarter turn at least
  EXPECT_EQ(off, 0);

  // A text in its colour somewhere in its box.
  ASSERT_EQ(DrawTextOnVideo_(centredX(10), centredY(280), 1, "coins", 1, 0, 3.14159, 0, 0, 0, 0, 2,
                             Rgb(255, 255, 0), &canvas, 0, -1, 0, 0),
            1);
  int texted = 0;
  for (int r = 280; r < 300; ++r)
    for (int c = 10; c < 120; ++c) texted += at(c, r) == Opaque(Rgb(255, 255, 0));
  EXPECT_GT(texted, 20);

  // Everything else over it, for a person to look at.
  ASSERT_EQ(DrawBlob_(1, 1, Rgb(0, 64, 128), 1, Rgb(255, 128, 0), 3, 1, 0x1f, 1, 1, &canvas, 0, 1,
                      1, 1, 0x6f),
            1);
  const std::filesystem::path screens(VISION_SCREENS_DIR);
  std::filesystem::create_directories(screens);
  EXPECT_TRUE(surface.Image().save(QString::fromStdString((screens / "overlays.png").string())));
  EXPECT_EQ(CloseCPixora_(0), 1);
}

}  // namespace
}  // namespace pixora
