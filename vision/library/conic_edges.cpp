// Circles measured from edges on rays across an annulus around an expected centre.
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "vision/library/conic.h"
#include "vision/library/fits.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
// trunc(|to − from|) rays from a part program could be billions: a range wider than ten
// turns is refused.
constexpr double kWidestRange = 3600.0;

int Truncated(double v, int fallback) {
  return std::isfinite(v) && std::fabs(v) < 1e9 ? static_cast<int>(v) : fallback;
}

struct RayRange {
  double from, to;
};

// The first edge on each ray of the range (one ray per degree from `from`) appended to
// FitPoints() up to `limit` points; false for a range too wide to cast.
bool CollectOnRays(double cx, double cy, double r1, double r2, RayRange range, int threshold,
                   int limit, int slot, int* n) {
  const double span = std::fabs(range.to - range.from);
  if (!(span <= kWidestRange)) return false;
  const int rays = static_cast<int>(span);
  for (int i = 0; i < rays && *n < limit; ++i) {
    const double theta = (range.from + i) * kRadiansPerDegree;
    const double c = std::cos(theta), s = std::sin(theta);
    const double x1 = cx + r1 * c, y1 = cy + r1 * s, x2 = cx + r2 * c, y2 = cy + r2 * s;
    int count = 0, level = 0;
    if (LineEdgeLocator(RoundHalfAway(x1), RoundHalfAway(y1), RoundHalfAway(x2 - x1),
                        RoundHalfAway(y2 - y1), -1, 0, 2, &count, &level, slot) <= 1 ||
        count < 1)
      continue;  // a ray crossing one clean edge has count 1: it counts
    int grey = 0, x = 0, y = 0, strength = 0;
    double position = 0.0;
    if (GetEdgeByPosition(1, threshold, &grey, &x, &y, &strength, &position, slot) == 0) continue;
    FitPoints()[static_cast<size_t>((*n)++)] = {double(x), double(y), 0.0};
  }
  return true;
}

// Collects on both ranges: the first stops one short of the array, the second fills it.
bool CollectOnBothRanges(double cx, double cy, double r1, double r2, RayRange first,
                         RayRange second, double edgeThreshold, int slot, int* n) {
  // A threshold that is not a number, or beyond any strength, finds no edge.
  const int threshold = Truncated(edgeThreshold, 1000000000);
  *n = 0;
  return CollectOnRays(cx, cy, r1, r2, first, threshold, kFitPointCapacity - 1, slot, n) &&
         CollectOnRays(cx, cy, r1, r2, second, threshold, kFitPointCapacity, slot, n);
}

// An ellipse's outline (its conic sampled as many times as it had points, joined back to
// the first sample) and minor axis with pen 2, its major axis and crosses of ±7 at both
// ends 1 with pen 1, in the current window; the slot's offsets are not applied.
void DrawEllipse(Canvas& canvas, const Conic& conic, const EllipseGeometry& g, int points) {
  const VisionState& state = State();
  const DisplayWindow& window = state.windows[static_cast<size_t>(state.currentWindow)];
  const auto column = [&](double x) {
    return RoundHalfAway(x) + state.halfWidth - window.sourceLeft;
  };
  const auto row = [&](double y) { return state.halfHeight - window.sourceTop - RoundHalfAway(y); };
  const auto segment = [&](Point2 from, Point2 to) {
    canvas.MoveTo(column(from.x), row(from.y));
    canvas.LineTo(column(to.x), row(to.y));
  };
  static std::array<double, kFitPointCapacity> xs, ys;
  SampleConicOutline(conic, points, xs.data(), ys.data());
  const auto exists = [&](int i) {
    return !(xs[static_cast<size_t>(i)] == -1.0 && ys[static_cast<size_t>(i)] == -1.0);
  };
  const auto sample = [&](int i) {
    return Point2{xs[static_cast<size_t>(i)], ys[static_cast<size_t>(i)]};
  };
  const ColourRef previous = canvas.SelectPen(window.pens[1]);
  for (int i = 0; i + 1 < points; ++i) {
    const int next = i == points - 2 ? 0 : i + 1;
    if (exists(i) && exists(next)) segment(sample(i), sample(next));
  }
  segment(g.minor1, g.minor2);
  canvas.SelectPen(window.pens[0]);
  segment(g.major1, g.major2);
  for (Point2 end : {g.major1, g.minor1}) {
    segment({end.x, end.y - 7}, {end.x, end.y + 7});
    segment({end.x - 7, end.y}, {end.x + 7, end.y});
  }
  canvas.SelectPen(previous);
}

constexpr int kMaxEdgeOrders = 32;
constexpr int kMaxHalfSpan = 45;
constexpr int kMaxRays = 8 * kMaxHalfSpan;

// The first 32 edges of each of the search's rays, found once per ray.
struct RayEdges {
  std::array<std::array<Point2, kMaxEdgeOrders>, kMaxRays> at;
  std::array<std::array<bool, kMaxEdgeOrders>, kMaxRays> found;
  std::array<int, kMaxRays> counter;
};

// The 14 values the ellipse exports hand back.
void WriteGeometry(const EllipseGeometry& g, double* out) {
  const double values[14] = {g.centreX,   g.centreY,  g.majorAngle, g.majorHalf, g.minorAngle,
                             g.minorHalf, g.major1.x, g.major1.y,   g.major2.x,  g.major2.y,
                             g.minor1.x,  g.minor1.y, g.minor2.x,   g.minor2.y};
  std::copy_n(values, 14, out);
}

}  // namespace

std::array<ConicResult, kConicResults>& ConicResults() {
  static std::array<ConicResult, kConicResults> table;
  return table;
}

void ClearConicResults() {
  for (ConicResult& entry : ConicResults()) entry.valid = false;
}

}  // namespace pixora

extern "C" {

int CircleByEdge(double cx, double cy, double r1, double r2, double from1, double to1, double from2,
                 double to2, double edgeThreshold, double tolerance, double* radius,
                 double* centreX, double* centreY, double* deviation, double* smallest,
                 double* largest, int slot) {
  using namespace pixora;
  if (State().openCount < 1) return 0;
  for (double* out : {radius, centreX, centreY, deviation, smallest, largest})
    if (out) *out = 0.0;
  int n = 0;
  if (!CollectOnBothRanges(cx, cy, r1, r2, {from1, to1}, {from2, to2}, edgeThreshold, slot, &n) ||
      n <= 2)
    return 0;
  Circle circle;
  FitExtremes extremes;
  if (FitCircleToPoints(&circle, FitPoints().data(), n, &extremes) != FitCode::kOk) return 0;
  const double d = RefineCircleFit(&circle, &extremes, FitPoints().data(), &n, tolerance);
  auto put = [](double* out, double value) {
    if (out) *out = value;
  };
  put(radius, circle.radius);
  put(centreX, circle.x);
  put(centreY, circle.y);
  put(deviation, d);
  put(smallest, extremes.smallest);
  put(largest, extremes.largest);
  return 1;
}

int EllipseByEdge(double cx, double cy, double r1, double r2, double from1, double to1,
                  double from2, double to2, double edgeThreshold, double, double* out, int draw,
                  pixora::Canvas* canvas, int slot) {
  using namespace pixora;
  if (State().openCount < 1) return 0;
  if (out) std::fill_n(out, 14, 0.0);
  int n = 0;
  if (!CollectOnBothRanges(cx, cy, r1, r2, {from1, to1}, {from2, to2}, edgeThreshold, slot, &n) ||
      n <= 6)
    return 0;
  Conic conic;
  EllipseGeometry g;
  if (FitConicDirect(&conic, n, FitPoints().data()) != FitCode::kOk ||
      !ConicToEllipse(conic, nullptr, 0, 0.0, 0.0, &g))
    return 0;
  if (draw && canvas) DrawEllipse(*canvas, conic, g, n);
  if (out) {
    const double values[14] = {g.centreX,   g.centreY,  g.majorAngle, g.majorHalf, g.minorAngle,
                               g.minorHalf, g.major1.x, g.major1.y,   g.major2.x,  g.major2.y,
                               g.minor1.x,  g.minor1.y, g.minor2.x,   g.minor2.y};
    std::copy_n(values, 14, out);
  }
  return 1;
}

int FindAllConicsByEdge(double cx, double cy, double r1, double r2, double halfSpan,
                        double edgeThreshold, double centreAngle, int slot) {
  using namespace pixora;
  if (State().openCount < 1) return 0;
  ClearConicResults();
  // Beyond 45 the rays would outnumber their 360 counters.
  const int half = Truncated(halfSpan, 0);
  if (half < 1 || half > kMaxHalfSpan || !std::isfinite(centreAngle)) return 0;
  const int threshold = Truncated(edgeThreshold, 1000000000);
  static RayEdges edges;
  int ray = 0, most = 0;
  for (int family = 0; family < 4; ++family)
    for (int j = -half; j < half; ++j, ++ray) {
      const double phi = (centreAngle + j) * kRadiansPerDegree;
      const double c = std::cos(phi), s = std::sin(phi);
      const double dx[4] = {c, -c, s, -s}, dy[4] = {s, -s, c, -c};
      const double x2 = cx + r2 * dx[family], y2 = cy + r2 * dy[family];
      const double x1 = cx + r1 * dx[family], y1 = cy + r1 * dy[family];
      edges.found[size_t(ray)].fill(false);
      edges.counter[size_t(ray)] = 0;
      int count = 0, level = 0;
      if (LineEdgeLocator(RoundHalfAway(x2), RoundHalfAway(y2), RoundHalfAway(x1 - x2),
                          RoundHalfAway(y1 - y2), -1, 0, 2, &count, &level, slot) <= 1)
        continue;
      // Edge k + 1 of a ray with count edges exists for k + 1 ≤ count: the last one counts.
      for (int k = 0; k < kMaxEdgeOrders && k < count; ++k) {
        int grey = 0, x = 0, y = 0, strength = 0;
        double position = 0.0;
        if (GetEdgeByPosition(k + 1, threshold, &grey, &x, &y, &strength, &position, slot) == 0)
          continue;
        edges.at[size_t(ray)][size_t(k)] = {double(x), double(y)};
        edges.found[size_t(ray)][size_t(k)] = true;
        ++edges.counter[size_t(ray)];
      }
      most = std::max(most, edges.counter[size_t(ray)]);
    }
  most -= most % 2;
  int conics = 0;
  FitPointArray& points = FitPoints();
  for (int k = 0; k < kMaxEdgeOrders; ++k) {
    int n = 0;
    for (int r = 0; r < ray && n < kFitPointCapacity - 1; ++r)
      if (edges.counter[size_t(r)] >= most && edges.found[size_t(r)][size_t(k)])
        points[size_t(n++)] = {edges.at[size_t(r)][size_t(k)].x, edges.at[size_t(r)][size_t(k)].y,
                               0.0};
    if (n >= kFitPointCapacity - 1) break;
    if (n <= 6) continue;
    ConicResult entry;
    if (FitConicDirect(&entry.conic, n, points.data()) != FitCode::kOk ||
        !ConicToEllipse(entry.conic, nullptr, 0, 0.0, 0.0, &entry.geometry))
      continue;
    entry.valid = true;
    entry.points = n;
    ConicResults()[size_t(conics++)] = entry;
  }
  return conics;
}

int GetValueEllipseConicByEdge(int number, double* out, int draw, int, pixora::Canvas* canvas,
                               int) {
  using namespace pixora;
  if (out) std::fill_n(out, 14, 0.0);
  if (State().openCount < 1 || number < 1 || number > kConicResults) return 0;
  const ConicResult& entry = ConicResults()[size_t(number - 1)];
  if (!entry.valid) return 0;
  if (draw && canvas) DrawEllipse(*canvas, entry.conic, entry.geometry, entry.points);
  if (out) WriteGeometry(entry.geometry, out);
  return 1;
}

}  // extern "C"
