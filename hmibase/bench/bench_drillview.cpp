// The drilling preview: Visualizza of a view holding one hundredth of the area of a
// 100 000-hole program of four tools, and of the full view, against drawing every hole with
// QPainter onto an image of the same size (clipping does the rest), in the same run.
// Median over 30 redraws each.
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hmibase/bench/bench_support.h"
#include "hmibase/grafica.h"
#include "hmibase/pagina.h"

namespace {

constexpr int kHoles = 100000;
constexpr int kTools = 4;
constexpr int kFrames = 30;
constexpr int kSide = 800;
constexpr double kProgram = 1000;  // the program's box is 0..1000 in X and Y

struct Hole {
  double x, y, d;
};

std::vector<Hole> Holes() {
  std::mt19937 random(53);
  std::uniform_real_distribution<double> at(0, kProgram);
  std::vector<Hole> holes;
  for (int i = 0; i < kHoles; ++i) holes.push_back({at(random), at(random), 2.0 + i % kTools});
  return holes;
}

std::string Program(const std::vector<Hole>& holes) {
  std::string text = ">TotalHoles = 100000\n>Xmin = 0\n>Xmax = 1000\n>Ymin = 0\n>Ymax = 1000\n";
  char line[96];
  for (int i = 0; i < kHoles; ++i) {
    const int tool = 1 + i * kTools / kHoles;
    std::snprintf(line, sizeof line, "X%.3fY%.3fT%dD%.1f\n", holes[i].x, holes[i].y, tool,
                  holes[i].d);
    text += line;
  }
  return text;
}

// Every hole drawn with QPainter in the view's mapping onto an image of the same size.
double Bare(const std::vector<Hole>& holes, const VistaMFR& v) {
  QImage image(kSide, kSide, QImage::Format_RGB32);
  return tavix_bench::MedianNs(kFrames, [&] {
    image.fill(Qt::black);
    QPainter p(&image);
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < kHoles; ++i) {
      const Hole& h = holes[i];
      p.setPen(QColor::fromRgb(ColoreUtensile(1 + i * kTools / kHoles)));
      const int r = static_cast<int>(kSide * h.d / (v.dXmax - v.dXmin) * 0.5);
      p.drawEllipse(QPoint(static_cast<int>(kSide * (h.x - v.dXmin) / (v.dXmax - v.dXmin)),
                           static_cast<int>(kSide * (v.dYmax - h.y) / (v.dYmax - v.dYmin))),
                    r, r);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  tavix_bench::Offscreen();
  QApplication app(argc, argv);
  const std::vector<Hole> holes = Holes();
  const std::string path = "/tmp/bench_drillview.mfr";
  std::ofstream(path) << Program(holes);

  CPagina page(nullptr, "Bench.dll");
  page.resize(kSide, kSide);
  CGrafica view;
  view.Crea({0, 0, kSide, kSide}, &page);
  if (!view.CaricaFile(path.c_str())) {
    std::printf("drillview: the program does not load\n");
    return 1;
  }
  const VistaMFR full = view.Vista();
  view.Visualizza();
  const double fullView = tavix_bench::MedianNs(kFrames, [&] { view.Visualizza(); });
  const double bareFull = Bare(holes, full);

  const double side = (full.dXmax - full.dXmin) / 10;
  view.Zoom(450, 450, 450 + side, 450 + side);
  const VistaMFR part = view.Vista();
  view.Visualizza();
  const double partView = tavix_bench::MedianNs(kFrames, [&] { view.Visualizza(); });
  const double barePart = Bare(holes, part);
  std::remove(path.c_str());

  std::printf(
      "drillview: a hundredth of the area %.0f us, every hole by QPainter %.0f us"
      " = ratio %.3f (target at most 0.2)\n",
      partView / 1000, barePart / 1000, partView / barePart);
  std::printf(
      "drillview: the full view %.0f us, every hole by QPainter %.0f us"
      " = ratio %.3f (target at most 1.5)\n",
      fullView / 1000, bareFull / 1000, fullView / bareFull);
  return 0;
}
