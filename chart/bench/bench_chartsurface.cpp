// DrawLineQuickly of 10^6 random-walk points in batches of 1000 onto a 1920 × 1080 image,
// against QPainter's drawPolyline (cosmetic 1-pixel pen, antialiasing off) of the same
// batches mapped to device points beforehand, on an image of the same size.
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <random>
#include <vector>

#include "chart/bench/bench_common.h"
#include "chart/cartesian_draw.h"

int main(int argc, char** argv) {
  chartbench::App app(argc, argv);
  constexpr int kPoints = 1000000, kBatch = 1000, kRounds = 21;
  std::vector<diagrex::CCoord> values(kPoints);
  std::mt19937 random(7);
  std::normal_distribution<double> step(0.0, 1.0);
  double y = 0;
  for (int i = 0; i < kPoints; ++i) {
    y += step(random);
    values[i] = {static_cast<double>(i), y};
  }
  double low = values[0].y, high = values[0].y;
  for (const auto& v : values) low = std::min(low, v.y), high = std::max(high, v.y);

  QImage ourImage(1920, 1080, QImage::Format_RGB32), theirImage(1920, 1080, QImage::Format_RGB32);
  ourImage.fill(Qt::white);
  theirImage.fill(Qt::white);
  mfc::DeviceContext dc(ourImage);
  chartbench::Surface s;
  s.SetScale(0, kPoints, low, high, 0);
  const mfc::CRect rect{0, 0, 1920, 1080};
  if (!s.StartDrawing(&dc, &rect)) return 1;
  s.SelPen(0xFF0000, mfc::PS_SOLID, 0);

  // The reference's device points, mapped before the timing.
  std::vector<QPoint> mapped(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    diagrex::CPoint p;
    s.FtoP(values[i], p);
    mapped[i] = {p.x, p.y};
  }
  // Ours maps and clamps each value as a line prepares its points, into one reused array.
  std::vector<diagrex::CPoint> batch(kBatch);
  auto ours = [&] {
    for (int from = 0; from < kPoints; from += kBatch) {
      for (int i = 0; i < kBatch; ++i) s.FtoP(values[from + i], batch[i]);
      s.DrawLineQuickly(batch.data(), kBatch);
    }
  };
  QPainter painter(&theirImage);
  QPen pen(QColor(0, 0, 255), 0);
  painter.setPen(pen);
  painter.setRenderHint(QPainter::Antialiasing, false);
  auto reference = [&] {
    for (int from = 0; from < kPoints; from += kBatch) painter.drawPolyline(&mapped[from], kBatch);
  };
  std::vector<double> oursNs, referenceNs;
  chartbench::Rounds(kRounds, ours, reference, oursNs, referenceNs);
  s.StopDrawing();
  const double a = chartbench::Median(oursNs), b = chartbench::Median(referenceNs);
  std::printf(
      "chartsurface: DrawLineQuickly of 10^6 points in batches of 1000 on 1920 x 1080 "
      "against QPainter::drawPolyline (target ratio at most 1.5)\n");
  std::printf("chartsurface: %.2f ms vs %.2f ms = ratio %.3f\n", a / 1e6, b / 1e6, a / b);
  return 0;
}
