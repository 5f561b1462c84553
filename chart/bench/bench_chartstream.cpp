// 8 points lines of 10 000 points streamed into a graph on a window, 100 points per trace a
// frame, each frame SetNextValue and Update(0), against QPainter's drawPolyline of the same
// 8 × 101 new device points per frame onto an image of the window's size, rounds in turn; the
// allocations per frame, and the full redraw of the 8 × 10 000 points.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QThreadPool>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "chart/bench/bench_common.h"
#include "chart/graph.h"
#include "chart/points_line.h"
#include "platform/bench/allocation_counter.h"
#include "platform/mfc/backed_window.h"

namespace {

constexpr int kTraces = 8, kPoints = 10000, kFrame = 100, kFrames = kPoints / kFrame;
constexpr int kWidth = 1280, kHeight = 720, kRounds = 11;

double Value(int trace, int i) { return std::sin(i * 0.003 * (trace + 1)) * 0.9 + trace * 0.01; }

}  // namespace

int main(int argc, char** argv) {
  chartbench::Offscreen offscreen;
  QApplication app(argc, argv);
  QThreadPool::globalInstance()->setMaxThreadCount(1);
  mfc::BackedWindow window;
  window.resize(kWidth, kHeight);
  diagrex::CCartesianGraph graph(0, kTraces);
  std::vector<diagrex::CPointsLine*> lines;
  for (int t = 0; t < kTraces; ++t)
    lines.push_back(static_cast<diagrex::CPointsLine*>(
        graph.CreateLine(t, diagrex::LinePoints, kPoints - 1, 0, kPoints - 1, 0, 0)));
  graph.SetAutomaticLineColors();
  graph.SetScale(0, kPoints - 1, -1, 1, 0);
  graph.SetWindow(&window, 1, nullptr);

  // The reference's device points, mapped through the graph before the timing.
  window.UpdateWindow();
  std::vector<std::vector<QPoint>> mapped(kTraces, std::vector<QPoint>(kPoints));
  for (int t = 0; t < kTraces; ++t)
    for (int i = 0; i < kPoints; ++i) {
      const diagrex::CPoint p = graph.FtoP({static_cast<double>(i), Value(t, i)});
      mapped[t][i] = {p.x, p.y};
    }

  uint64_t allocations = 0;
  auto ours = [&] {
    const uint64_t before = bench_support::AllocationCount();
    for (int frame = 0; frame < kFrames; ++frame) {
      for (int t = 0; t < kTraces; ++t)
        for (int i = frame * kFrame; i < (frame + 1) * kFrame; ++i)
          lines[t]->SetNextValue(Value(t, i));
      graph.Update(0);
    }
    allocations = bench_support::AllocationCount() - before;
  };
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  auto reference = [&] {
    for (int frame = 0; frame < kFrames; ++frame)
      for (int t = 0; t < kTraces; ++t) {
        painter.setPen(QPen(QColor(255, 0, t * 30), 0));
        // The frame's points joined to the last one drawn.
        const int first = std::max(0, frame * kFrame - 1);
        painter.drawPolyline(&mapped[t][first], (frame + 1) * kFrame - first);
      }
  };
  // Each round starts from empty lines on a drawn chart.
  auto emptied = [&] {
    for (auto* line : lines) line->Reset();
    graph.ReDraw(0);
  };
  std::vector<double> oursNs, referenceNs;
  chartbench::Rounds(kRounds, ours, reference, oursNs, referenceNs, emptied);
  // What an update costs without new points: the window's client device context alone.
  const uint64_t idleBefore = bench_support::AllocationCount();
  for (int frame = 0; frame < kFrames; ++frame) graph.Update(0);
  const double idle = static_cast<double>(bench_support::AllocationCount() - idleBefore) / kFrames;
  // The full drawing of the filled chart.
  std::vector<double> fullNs;
  for (int round = 0; round < kRounds; ++round)
    fullNs.push_back(chartbench::Ns([&] { graph.ReDraw(0); }));

  const double a = chartbench::Median(oursNs) / kFrames,
               b = chartbench::Median(referenceNs) / kFrames;
  std::printf(
      "chartstream: 8 traces of 10000 points streamed 100 per frame (SetNextValue, Update) on "
      "%d x %d against QPainter::drawPolyline of the 8 x 101 new points (target ratio at most 2)\n",
      kWidth, kHeight);
  std::printf("chartstream: %.1f us vs %.1f us per frame = ratio %.3f\n", a / 1e3, b / 1e3, a / b);
  std::printf(
      "chartstream: %.2f allocations per frame, %.2f of them also in an update without new "
      "points (the window's client device context)\n",
      static_cast<double>(allocations) / kFrames, idle);
  std::printf("chartstream: full redraw of 8 x 10000 points %.2f ms (beside 20 ms)\n",
              chartbench::Median(fullNs) / 1e6);
  return 0;
}
