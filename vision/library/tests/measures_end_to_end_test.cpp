// The measures through the shared library as a caller binds them from the export table: a
// picture of a disc, an ellipse and a bar loaded from a bitmap into a slot with offsets,
// every value against the drawn truth.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "vision/library/export_table.h"
#include "vision/library/tests/picture_fixture.h"
#include "vision/library/tests/render_fixture.h"
#include "vision/library/tests/shared_library.h"

namespace pixora {
namespace {

bool InExportTable(const char* name) {
  return std::any_of(std::begin(kExportTable), std::end(kExportTable),
                     [&](const ExportRow& row) { return row.name == name; });
}

// An export of the table bound by name, as the vision page binds it.
#define PIXORA_BIND_EXPORT(library, name) \
  ASSERT_TRUE(InExportTable(#name));      \
  PIXORA_BIND(library, name);             \
  ASSERT_NE(name##_, nullptr) << #name

TEST(MeasuresEndToEnd, ShapesMeasuredThroughTheSharedLibrary) {
  // Truth in pixel terms (pixel centres at whole numbers, rows downward).
  const int width = 400, height = 300;
  const testing::DrawnEllipse disc = testing::DrawnDisc(80.4, 90.7, 30);
  const testing::DrawnEllipse ellipse{250.3, 100.6, 45, 25, 20};
  const testing::DrawnRectangle bar{60.3, 200.4, 340.3, 240.4};
  cv::Mat picture(height, width, CV_8U, cv::Scalar(30));
  testing::Render(picture, 220, disc);
  testing::Render(picture, 220, ellipse);
  testing::Render(picture, 220, bar);
  const testing::TemporaryBitmap bitmap(picture, "measures");
  ASSERT_TRUE(bitmap.Written());

  testing::SharedLibrary library;
  ASSERT_TRUE(library.Loaded()) << dlerror();
  PIXORA_BIND_EXPORT(library, OpenCPixora);
  PIXORA_BIND_EXPORT(library, CloseCPixora);
  PIXORA_BIND_EXPORT(library, LoadBmpImage);
  PIXORA_BIND_EXPORT(library, SetOffsetCenterImage);
  PIXORA_BIND_EXPORT(library, GetAllBlobs);
  PIXORA_BIND_EXPORT(library, GetValueBlob);
  PIXORA_BIND_EXPORT(library, GetCircleBlob);
  PIXORA_BIND_EXPORT(library, GetEllipseBlob);
  PIXORA_BIND_EXPORT(library, GetDimensionBlob);
  PIXORA_BIND_EXPORT(library, GetXAxesRectBlob);
  PIXORA_BIND_EXPORT(library, GetBestEdgeLineOnRegion);
  PIXORA_BIND_EXPORT(library, CircleByEdge);
  PIXORA_BIND_EXPORT(library, PointsAcross2Elements);

  uint8_t* buffer = nullptr;
  ASSERT_EQ(OpenCPixora_(width, height, &buffer, 0, nullptr), 1);
  ASSERT_EQ(LoadBmpImage_(bitmap.Path(), 0), 1);
  ASSERT_EQ(SetOffsetCenterImage_(3.0, -2.0, 0), 1);
  // Centred coordinates of a pixel-terms position with those offsets.
  auto X = [&](double column) { return column - width / 2 - 3.0; };
  auto Y = [&](double row) { return height / 2 - row + 2.0; };

  // Largest first: the bar, the ellipse, the disc.
  ASSERT_EQ(GetAllBlobs_(int(X(0)), int(Y(0)), width, height, 1, 128, 0, 0, 50, 0, 0, 0, 0, 0), 3);
  double v[16];
  ASSERT_EQ(GetValueBlob_(3, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, nullptr, nullptr), 1);
  EXPECT_NEAR(v[0], X(disc.column), 0.2);
  EXPECT_NEAR(v[1], Y(disc.row), 0.2);

  // The disc's contour circle, half a pixel inside the drawn one.
  double radius = 0, cx = 0, cy = 0, coverage = 0;
  ASSERT_EQ(GetCircleBlob_(3, 0.05, &radius, &cx, &cy, &coverage, 0, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            1);
  EXPECT_NEAR(cx, X(disc.column), 0.2);
  EXPECT_NEAR(cy, Y(disc.row), 0.2);
  EXPECT_NEAR(radius, disc.major - 0.5, 1.0);
  EXPECT_GT(coverage, 90);

  double e[14];
  ASSERT_EQ(GetEllipseBlob_(2, e, e + 1, e + 2, e + 3, e + 4, e + 5, e + 6, e + 7, e + 8, e + 9,
                            e + 10, e + 11, e + 12, e + 13, 1, 0.0),
            1);
  EXPECT_NEAR(e[0], X(ellipse.column), 0.2);
  EXPECT_NEAR(e[1], Y(ellipse.row), 0.2);
  EXPECT_NEAR(e[3], ellipse.major - 0.5, 1.0);
  EXPECT_NEAR(e[5], ellipse.minor - 0.5, 1.0);
  const double turned = std::fmod(e[2] + ellipse.degrees + 360.0, 180.0);  // modulo 180
  EXPECT_LT(std::fmin(turned, 180.0 - turned), 0.5);

  // The disc's extremes on its drawn edges, the sub-pixel search's up to a pixel inside.
  ASSERT_EQ(GetDimensionBlob_(3, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7, v + 8, v + 9,
                              v + 10, v + 11, v + 12, v + 13, v + 14, v + 15),
            1);
  EXPECT_NEAR(v[1], Y(disc.row - 30), 1.2);
  EXPECT_NEAR(v[3], Y(disc.row + 30), 1.2);
  EXPECT_NEAR(v[4], X(disc.column + 30), 1.2);
  EXPECT_NEAR(v[6], X(disc.column - 30), 1.2);

  // The bar's height at its centroid, from edges found in the grey picture.
  double r[13];
  ASSERT_EQ(GetXAxesRectBlob_(1, 0.05, r, r + 1, r + 2, r + 3, r + 4, r + 5, r + 6, r + 7, r + 8,
                              r + 9, r + 10, r + 11, r + 12),
            1);
  EXPECT_NEAR(r[12], bar.bottom - bar.top, 1.5);
  EXPECT_NEAR(r[1], Y(bar.bottom), 1.5);
  EXPECT_NEAR(r[5], Y(bar.top), 1.5);

  // The bar's left side as a line, fitted to its contour column half a pixel inside.
  double k = 0, a = 0, b = 0, deviation = 0, smallest = 0, largest = 0;
  ASSERT_EQ(GetBestEdgeLineOnRegion_(1, 1, int(X(55)), int(Y(205)), 10, 30, 0.5, &k, &a, &b,
                                     &deviation, &smallest, &largest),
            1);
  ASSERT_NEAR(std::fabs(a), 1.0, 1e-9);
  const double lineX = -k / a;
  EXPECT_NEAR(lineX, X(bar.left + 0.5), 0.5);

  // The disc by edges on rays, in the same coordinates.
  double deviations[3];
  ASSERT_EQ(CircleByEdge_(X(disc.column), Y(disc.row), 15, 45, 0, 360, 0, 0, 10, 0.0, &radius, &cx,
                          &cy, deviations, deviations + 1, deviations + 2, 0),
            1);
  EXPECT_NEAR(cx, X(disc.column), 0.2);
  EXPECT_NEAR(cy, Y(disc.row), 0.2);
  EXPECT_NEAR(radius, disc.major, 1.0);

  // Where that line crosses that circle.
  int count = 0;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, distance = 0;
  ASSERT_EQ(
      PointsAcross2Elements_(1, k, a, b, 2, radius, cx, cy, &count, &x1, &y1, &x2, &y2, &distance),
      1);
  ASSERT_EQ(count, 2);
  const double half = std::sqrt(30.0 * 30.0 - std::pow(disc.column - bar.left - 0.5, 2));
  EXPECT_NEAR(x1, lineX, 1e-9);
  EXPECT_NEAR(x2, lineX, 1e-9);
  EXPECT_NEAR(std::fmax(y1, y2), Y(disc.row) + half, 1.5);
  EXPECT_NEAR(std::fmin(y1, y2), Y(disc.row) - half, 1.5);
  EXPECT_NEAR(distance, 2 * half, 3.0);
  EXPECT_EQ(CloseCPixora_(0), 1);
}

}  // namespace
}  // namespace pixora
