// The page's paint of 100 000 LINEs of 20-200 pixels on 8 layers (fixed seed) fitted into a
// 1000 x 600 image, against QPainter::drawLines of the same mapped segments into an image of
// that size (antialiasing off), in rounds taken in turn.
#include <QImage>
#include <QLine>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "drawing_object.h"
#include "drawing_view.h"
#include "pages/Durvane/dc_render_device.h"

namespace {

// An odd number of rounds makes the median one of the measured times.
constexpr int kRounds = 7;
constexpr int kLines = 100000;
constexpr int kLayers = 8;
constexpr int kWidth = 1000, kHeight = 600;

// The vector is taken by value because nth_element reorders it, and the caller's rounds stay in
// order.
double MedianOf(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  durvane::DxfDrawing drawing;
  if (!drawing.Create()) return 1;
  for (int i = 0; i < kLayers; ++i) {
    durvane::LayerRecord layer{};
    std::snprintf(layer.name, sizeof layer.name, "L%d", i);
    layer.colour = static_cast<int16_t>(1 + i);
    drawing.AddLayer(layer);
  }
  std::mt19937 random(20261219);
  std::uniform_real_distribution<double> x(0, kWidth), y(0, kHeight), length(20, 200),
      angle(0, 2 * M_PI);
  // The coordinates are kept apart from the drawing so that both contenders can draw the same
  // segments.
  std::vector<std::array<double, 4>> lines;
  for (int i = 0; i < kLines; ++i) {
    const double ax = x(random), ay = y(random), l = length(random), a = angle(random);
    lines.push_back({ax, ay, ax + l * std::cos(a), ay + l * std::sin(a)});
  }
  // The corners fix the extents at the image's size, so a unit is about a pixel.
  lines.push_back({0, 0, 0, 0});
  lines.push_back({kWidth, kHeight, kWidth, kHeight});
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string layer = "L" + std::to_string(i % kLayers);
    drawing.SetLayer(layer.c_str());
    drawing.AddLine(lines[i][0], lines[i][1], lines[i][2], lines[i][3]);
  }
  drawing.InitView(0, 0, kWidth, kHeight);
  drawing.ZoomExtents();
  durvane::ViewState view{};
  // The view is read after the zoom, so the segments mapped below use the very scale that the
  // paint will use.
  drawing.GetView(&view);
  std::vector<QLine> mapped;
  for (const auto& l : lines)
    mapped.emplace_back(durvane::PixelX(view, l[0]), durvane::PixelY(view, l[1]),
                        durvane::PixelX(view, l[2]), durvane::PixelY(view, l[3]));

  QImage ours(kWidth, kHeight, QImage::Format_RGB32), theirs(kWidth, kHeight, QImage::Format_RGB32);
  std::vector<double> oursMs, theirsMs;
  for (int round = 0; round < kRounds; ++round) {
    // The inner block ends the device context before the clock is read, so whatever its
    // destruction still has to do is part of the time.
    auto start = std::chrono::steady_clock::now();
    {
      mfc::DeviceContext dc(ours);
      PaintDrawing(drawing.Store(), dc);
    }
    oursMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    start = std::chrono::steady_clock::now();
    {
      // The fill is inside the timing because PaintDrawing also blackens its window first.
      theirs.fill(Qt::black);
      QPainter painter(&theirs);
      painter.setRenderHint(QPainter::Antialiasing, false);
      painter.setPen(QPen(Qt::red, 0));
      painter.drawLines(mapped.data(), static_cast<int>(mapped.size()));
    }
    theirsMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    std::printf("round %d: paint %.2f ms, drawLines %.2f ms\n", round + 1, oursMs.back(),
                theirsMs.back());
  }
  const double a = MedianOf(oursMs), b = MedianOf(theirsMs);
  // A ratio above 1 means that the page's paint takes longer than the plain drawLines.
  std::printf("dxfpaint: %.2f ms vs %.2f ms = ratio %.2f\n", a, b, a / b);
  return 0;
}
