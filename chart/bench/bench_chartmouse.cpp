// 10 000 tracking mouse moves through a graph window (the event, CursorToNearestX, the
// inverted cursor in the backing image and the window's update of it), against a bare widget
// inverting the same two cursor lines (the old one off, the new one on) in its backing image
// through one painter kept open for the round, with one update per move, rounds in turn; and how
// many full chart drawings the moves caused.
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QThreadPool>
#include <QWidget>
#include <cstdio>
#include <vector>

#include "chart/bench/bench_common.h"
#include "chart/graph_wnd.h"
#include "chart/points_line.h"
#include "platform/mfc/messages.h"

namespace {

constexpr int kMoves = 10000, kRounds = 7, kWidth = 800, kHeight = 600;

// The reference: a widget with a backing image, inverting lines into it.
struct Bare : QWidget {
  Bare() : image(kWidth, kHeight, QImage::Format_RGB32) {
    resize(kWidth, kHeight);
    image.fill(Qt::white);
  }
  void Invert(int x) { painter->drawLine(x, 20, x, kHeight - 40); }
  void MoveTo(int x) {
    Invert(last);
    Invert(x);
    update(QRect(std::min(last, x), 0, std::abs(x - last) + 1, kHeight));
    last = x;
  }
  QImage image;
  QPainter* painter = nullptr;  // one for the whole round, the cheapest the widget can do
  int last = 100;
};

}  // namespace

int main(int argc, char** argv) {
  chartbench::Offscreen offscreen;
  QApplication app(argc, argv);
  QThreadPool::globalInstance()->setMaxThreadCount(1);
  int paints = 0;
  mfc::MessageWindow parent([&](uint32_t message, uintptr_t code, intptr_t) {
    if (message == diagrex::kGraphNotifyMessage && code == diagrex::NotifyPainted) ++paints;
  });
  diagrex::CCartesianGraph graph(0, 1);
  auto* line = static_cast<diagrex::CPointsLine*>(
      graph.CreateLine(0, diagrex::LinePoints, 1000, 0, 1000, 0xFF, 0));
  for (int i = 0; i <= 1000; ++i) line->SetValue(i, (i % 100) * 0.1);
  graph.SetScale(0, 1000, 0, 10, 0);
  graph.SetCursorStep(0);
  diagrex::CGraphWnd window(nullptr, &parent, 1);
  window.resize(kWidth, kHeight);
  window.InsertGraph(&graph);
  window.UpdateWindow();
  graph.ShowCursor(500);
  const int paintsBefore = paints;

  // The cursor dragged left and right across the chart, one move per event.
  const diagrex::CPoint home = graph.FtoP({500, 5});
  auto send = [&](QEvent::Type type, int x, Qt::MouseButtons buttons) {
    const QPointF p(x, home.y);
    QMouseEvent event(type, p, window.mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(&window, &event);
  };
  send(QEvent::MouseButtonPress, home.x, Qt::LeftButton);
  const int left = graph.FtoP({100, 5}).x, right = graph.FtoP({900, 5}).x;
  auto xAt = [&](int move) { return left + (move * 7) % (right - left); };
  auto ours = [&] {
    for (int move = 0; move < kMoves; ++move) send(QEvent::MouseMove, xAt(move), Qt::LeftButton);
  };
  Bare bare;
  auto reference = [&] {
    QPainter painter(&bare.image);
    painter.setCompositionMode(QPainter::RasterOp_NotDestination);
    bare.painter = &painter;
    for (int move = 0; move < kMoves; ++move) bare.MoveTo(xAt(move));
    bare.painter = nullptr;
  };
  std::vector<double> oursNs, referenceNs;
  chartbench::Rounds(kRounds, ours, reference, oursNs, referenceNs);
  send(QEvent::MouseButtonRelease, xAt(kMoves - 1), Qt::NoButton);
  app.processEvents();
  const double a = chartbench::Median(oursNs) / kMoves,
               b = chartbench::Median(referenceNs) / kMoves;
  std::printf(
      "chartmouse: 10000 tracking mouse moves through a graph window (CursorToNearestX, the "
      "inverted cursor, update) against a bare widget inverting two lines per move (target ratio "
      "at most 3)\n");
  std::printf("chartmouse: %.2f us vs %.2f us per move = ratio %.3f\n", a / 1e3, b / 1e3, a / b);
  std::printf("chartmouse: %d full chart drawings caused by the moves (0 expected)\n",
              paints - paintsBefore);
  return 0;
}
