// The histogram drawn on a device context: the grey ramp, the level lines and the markers.
#include <gtest/gtest.h>

#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"
#include "vision/canvas/device_canvas.h"
#include "vision/library/pixora.h"

namespace pixora {
namespace {

constexpr uint32_t kUnpainted = 0xFFFF00FFu;
constexpr uint32_t kLineGreen = 0xFF007F00u;
constexpr uint32_t kMarkRed = 0xFFFF0000u;
constexpr uint32_t kMarkBlue = 0xFF0000FFu;

TEST(DrawIstogram, RampLevelLinesAndMarkers) {
  mfc::MemDC surface;
  ASSERT_TRUE(surface.Create(100, 300));
  surface.Image().fill(kUnpainted);
  mfc::DeviceContext dc{surface};
  DeviceCanvas canvas{dc};
  int histogram[256];
  std::fill_n(histogram, 256, 10);
  histogram[100] = 0;  // the line of an empty level runs from x = 0
  histogram[30] = 5;   // half the largest: from x = 25
  // mean 128, upper mode 220, upper mean 200, maximum 250, lower mode 40, lower mean 70,
  // minimum 5
  ASSERT_NE(DrawIstogram(&canvas, 128, 220, 200, 250, 40, 70, 5, histogram), 0);
  auto at = [&](int x, int y) { return surface.Image().pixel(x, y); };
  for (int v : {0, 1, 90, 150, 255}) {
    for (int x = 0; x < 50; ++x) ASSERT_EQ(at(x, v), 0xFF000000u | v * 0x010101u) << x << "," << v;
  }
  for (int v : {1, 90, 150, 255}) {
    EXPECT_EQ(at(55, v), kLineGreen) << v;
    EXPECT_EQ(at(59, v), kLineGreen) << v;
    EXPECT_EQ(at(60, v), kUnpainted) << v;  // the line's end pixel is not drawn
  }
  EXPECT_EQ(at(0, 100), kLineGreen);
  EXPECT_EQ(at(24, 30), 0xFF000000u | 30 * 0x010101u);
  EXPECT_EQ(at(25, 30), kLineGreen);
  // The mean's red cross; the means' blue ones; the modes' red ticks and the extremes' blue.
  EXPECT_EQ(at(50, 120), kMarkRed);
  EXPECT_EQ(at(42, 128), kMarkRed);
  EXPECT_EQ(at(50, 195), kMarkBlue);
  EXPECT_EQ(at(45, 70), kMarkBlue);
  EXPECT_EQ(at(57, 220), kMarkRed);
  EXPECT_EQ(at(57, 40), kMarkRed);
  EXPECT_EQ(at(57, 250), kMarkBlue);
  EXPECT_EQ(at(57, 5), kMarkBlue);
  EXPECT_EQ(at(54, 220), kLineGreen);
  EXPECT_EQ(DrawIstogram(nullptr, 0, 0, 0, 0, 0, 0, 0, histogram), 0);
}

}  // namespace
}  // namespace pixora
