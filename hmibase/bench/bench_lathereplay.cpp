// The lathe plotter's replay: Rileggi of 100 000 trace records (the families A, T and Sv, lines
// and arcs, feed and rapid, fixed seed) into its image, against a bare loop that computes the
// same points (logical units, the 2-degree rotation of the arcs, the mirrors) and draws them
// with one QPainter onto a QImage of the same size. Records per second, median of five runs each.
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "hmibase/bench/bench_support.h"
#include "hmibase/plotter_tornio.h"
#include "platform/bench/allocation_counter.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kRuns = 5;
constexpr int kWidth = 891, kHeight = 336;
constexpr double kScala = 1.0;
constexpr double kPasso = 2.0 * M_PI / 180.0;
constexpr int kPassiMassimi = 360;

using Record = std::array<double, 32>;

// Lines and arcs of the three families from their own current points, inside the view.
std::vector<Record> Records() {
  std::mt19937 rng(20261216);
  std::uniform_real_distribution<double> z(-100, 100), x(-40, 40), r(3, 15), a(0, 2 * M_PI),
      span(0.2, 2.5);
  // Each family keeps its own last end point, starting at the origin, so its path stays joined
  // although the three families take turns record by record.
  std::array<QPointF, 3> last{};  // A, T, Sv
  std::vector<Record> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    Record e{};
    const int family = i % 3;
    e[3] = family == 0 ? 1 : family == 1 ? 2 : 22;
    // i / 3 numbers the rounds of three records, one per family. Rounds 0, 4, 8 are rapid, and as
    // even rounds are lines, an arc is always at feed.
    e[9] = (i / 3) % 4 == 0 ? 0.0 : 100.0;  // every fourth a rapid
    const QPointF start = last[static_cast<size_t>(family)];
    QPointF end;
    if ((i / 3) % 2 == 0) {
      e[2] = 2;
      end = QPointF(z(rng), x(rng));
      e[23] = start.x(), e[24] = start.y();
    } else {
      const double radius = r(rng), a0 = a(rng), da = span(rng);
      // Arcs fall on odd rounds, so i / 6 alternates their sense: i = 3 gives 0
      // (counter-clockwise), i = 9 gives 1 (clockwise).
      const bool ccw = (i / 6) % 2 == 0;
      e[2] = ccw ? 4 : 3;
      // The centre is set back from start along a0, so start lies on the circle at angle a0 and
      // the end at a1 has the same radius.
      const QPointF centre = start - radius * QPointF(std::cos(a0), std::sin(a0));
      const double a1 = ccw ? a0 + da : a0 - da;
      end = centre + radius * QPointF(std::cos(a1), std::sin(a1));
      e[20] = centre.x(), e[21] = centre.y();
    }
    e[11] = end.x(), e[12] = end.y();
    last[static_cast<size_t>(family)] = end;
    out.push_back(e);
  }
  return out;
}

// Hundredths, rounded half away from zero: 1.5 gives 150 and -0.126 gives -13.
int Logico(double v) { return static_cast<int>(std::lround(v * 100 / kScala)); }

// The reference: the same points, one painter, the plotter's map.
class Reference {
 public:
  Reference() : image_(kWidth, kHeight, QImage::Format_RGB32) {
    // ex keeps the proportions of the image: 336 * 26207 / 891 truncates to 9882. The smaller of
    // the two scales, here about 0.034 pixels per unit, fits both axes.
    const double ez = 26207.0, ex = std::trunc(kHeight * 26207.0 / kWidth);
    s_ = std::min(kWidth / ez, kHeight / ex);
  }
  void Replay(const std::vector<Record>& records) {
    QPainter p(&image_);
    // Starts at the origin as in Records, and afresh on each replay, so every timed run draws the
    // same points.
    std::array<QPoint, 3> current{};
    for (const Record& e : records) {
      const int family = e[3] == 1 ? 0 : e[3] == 2 ? 1 : 2;
      const bool rapid = e[9] == 0.0 && family != 2;
      static const QColor kColours[3][2] = {{QColor(255, 255, 255), QColor(0, 255, 255)},
                                            {QColor(255, 255, 0), QColor(0, 0, 255)},
                                            {QColor(255, 0, 255), QColor(255, 0, 255)}};
      p.setPen(kColours[family][rapid ? 1 : 0]);
      const QPoint end(Logico(e[11]), Logico(e[12]));
      QPoint& from = current[static_cast<size_t>(family)];
      const bool mirror = !rapid;  // rapid lines alone; arcs always have their mirror
      if (e[2] == 2) {
        // The third family starts from the remembered end point, the others from the start in the
        // record.
        const QPoint start = family == 2 ? from : QPoint(Logico(e[23]), Logico(e[24]));
        Segment(p, start, end, mirror);
      } else {
        const double r = std::hypot(e[11] - e[20], e[12] - e[21]);
        // The centre is the middle of the rounded bounding box, so it can fall on a half unit:
        // centre 10.004 with radius 5.003 gives (500 + 1501) / 2 = 1000.5.
        const double cz = (Logico(e[20] - r) + Logico(e[20] + r)) * 0.5,
                     cx = (Logico(e[21] - r) + Logico(e[21] + r)) * 0.5;
        // Arc turns only counter-clockwise, so a clockwise arc (code 3) is swept from its end back
        // to its start.
        const QPoint da = e[2] == 3 ? end : from, a = e[2] == 3 ? from : end;
        Arc(p, cz, cx, da, a);
        // Negating x reverses the sense of rotation, so the two ends are swapped as well.
        Arc(p, cz, -cx, QPoint(a.x(), -a.y()), QPoint(da.x(), -da.y()));
      }
      from = end;
    }
  }

 private:
  QPoint Pixel(int z, int x) const {
    // x is subtracted because pixel rows grow downwards. A z of 10000 lands at 445 + 340 = 785.
    return QPoint(kWidth / 2 + static_cast<int>(std::lround(z * s_)),
                  kHeight / 2 - static_cast<int>(std::lround(x * s_)));
  }
  void Segment(QPainter& p, QPoint a, QPoint b, bool mirror) {
    if (a != b) p.drawLine(Pixel(a.x(), a.y()), Pixel(b.x(), b.y()));
    if (mirror && a != b) p.drawLine(Pixel(a.x(), -a.y()), Pixel(b.x(), -b.y()));
  }
  void Arc(QPainter& p, double cz, double cx, QPoint from, QPoint to) {
    const double c = std::cos(kPasso), s = std::sin(kPasso);
    // The unrounded position is carried from step to step; only the drawn points are truncated, so
    // that error does not build up.
    double pz = from.x(), px = from.y();
    QPoint last = from;
    for (int k = 1; k < kPassiMassimi; ++k) {
      const double dz = pz - cz, dx = px - cx;
      const double nz = cz + dz * c - dx * s, nx = cx + dz * s + dx * c;
      // Stops once the end is no farther away than the last step was long. For a span of 11.5
      // degrees this happens at 10, and the closing segment runs from 8 degrees to the exact end.
      if (std::hypot(nz - to.x(), nx - to.y()) <= std::hypot(nz - pz, nx - px)) break;
      const QPoint t(static_cast<int>(nz), static_cast<int>(nx));
      Segment(p, last, t, false);
      last = t, pz = nz, px = nx;
    }
    Segment(p, last, to, false);
  }

  QImage image_;
  double s_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  tavix_bench::Offscreen();
  QApplication app(argc, argv);
  QTemporaryDir folder;
  const std::string path = QDir(folder.path()).filePath("TORNIO.BIN").toStdString();
  const std::vector<Record> records = Records();
  {
    // The block closes the stream, so all records are on disk before Rileggi reads them.
    std::ofstream out(path, std::ios::binary);
    for (const Record& r : records) out.write(reinterpret_cast<const char*>(r.data()), 256);
  }

  CPlotter2DTornio plotter;
  plotter.resize(kWidth, kHeight);
  plotter.Inizializza(nullptr);
  plotter.Scala = kScala;
  plotter.FileTraccia = path;
  // Counted over the first replay, outside the timing, so one-time allocations made in it are
  // included.
  const uint64_t before = bench_support::AllocationCount();
  plotter.Rileggi();
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - before) / kRecords;
  const double ours = tavix_bench::MedianNs(kRuns, [&] { plotter.Rileggi(); });

  Reference reference;
  const double theirs = tavix_bench::MedianNs(kRuns, [&] { reference.Replay(records); });

  const double oursRate = ours > 0 ? kRecords * 1e9 / ours : 0;
  const double theirsRate = theirs > 0 ? kRecords * 1e9 / theirs : 0;
  std::printf("replay of %d records: %.1f ms (bare QPainter loop %.1f ms)\n", kRecords, ours / 1e6,
              theirs / 1e6);
  std::printf("allocations per record: %.2f\n", allocations);
  // The ratio of the rates equals our time over the reference time, so above 1 the plotter is
  // slower. The target is only printed; the exit code does not depend on it.
  std::printf("lathereplay: %.0f vs %.0f = ratio %.2f (target at most 1.5)\n", oursRate, theirsRate,
              oursRate > 0 ? theirsRate / oursRate : 0.0);
  return 0;
}
