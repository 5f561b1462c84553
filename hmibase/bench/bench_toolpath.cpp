// A frame of the milling toolpath view: 1 000 new line elements added (each drawn into the
// image as it comes) and the image shown, against a bare QPainter::drawPolyline of the same
// 1 001 points onto an image of the same size and the same copy to the screen surface.
// Median over 100 frames each, in the same run; allocations per element.
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cmath>
#include <cstdio>
#include <vector>

#include "hmibase/bench/bench_support.h"
#include "hmibase/grafica_2d_fresa.h"
#include "hmibase/pagina.h"
#include "platform/bench/allocation_counter.h"

namespace {

constexpr int kElements = 1000;
constexpr int kFrames = 100;
constexpr int kWidth = 800, kHeight = 600;

// The same points for both: a path that winds over the view.
std::vector<QPointF> Path() {
  std::vector<QPointF> points;
  for (int i = 0; i <= kElements; ++i)
    points.emplace_back(-300 + (i % 600), 150 * std::sin(i * 0.05) + (i / 600) * 20);
  return points;
}

// The reference: its own image, shown by one copy in its paint.
class Reference : public QWidget {
 public:
  Reference() : image_(kWidth, kHeight, QImage::Format_RGB32) {
    image_.fill(Qt::black);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  void Frame(const std::vector<QPointF>& points) {
    {
      QPainter p(&image_);
      p.setPen(QColor(255, 255, 0));
      p.translate(kWidth / 2.0, kHeight / 2.0);
      p.scale(1, -1);
      p.drawPolyline(points.data(), static_cast<int>(points.size()));
    }
    repaint();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(0, 0, image_);
  }

 private:
  QImage image_;
};

}  // namespace

int main(int argc, char** argv) {
  tavix_bench::Offscreen();
  QApplication app(argc, argv);
  const std::vector<QPointF> points = Path();

  QWidget host;
  host.resize(kWidth, kHeight);
  CGrafica2DFresa view;
  view.setParent(&host);
  view.setGeometry(0, 0, kWidth, kHeight);
  view.setAttribute(Qt::WA_OpaquePaintEvent);
  host.show();
  QApplication::processEvents();  // exposed: the first paint makes the image
  view.repaint();
  if (!view.Dipinta()) {
    std::printf("toolpath: the view was never painted\n");
    return 1;
  }
  auto frame = [&] {
    for (int i = 0; i < kElements; ++i) {
      view.AggiungiRetta(points[i + 1].x(), points[i + 1].y(), points[i].x(), points[i].y(), 0, 0);
    }
    view.repaint();
  };
  const uint64_t before = bench_support::AllocationCount();
  frame();
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - before) / kElements;
  const double ours = tavix_bench::MedianNs(kFrames, frame);

  Reference reference;
  reference.resize(kWidth, kHeight);
  reference.show();
  QApplication::processEvents();
  const double theirs = tavix_bench::MedianNs(kFrames, [&] { reference.Frame(points); });

  const double perSecond = ours > 0 ? kElements * 1e9 / ours : 0;
  std::printf("toolpath frame of %d elements: %.0f us (drawPolyline %.0f us)\n", kElements,
              ours / 1000, theirs / 1000);
  std::printf("elements per second: %.0f (target at least 10000)\n", perSecond);
  std::printf("allocations per element: %.2f\n", allocations);
  std::printf("toolpath: %.0f vs %.0f ns = ratio %.2f (target at most 3)\n", ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
