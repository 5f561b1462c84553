// Circles measured from edges on rays across an annulus around an expected centre.
#include <cmath>
#include <initializer_list>

#include "vision/library/fits.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
// trunc(|to − from|) rays from a part program could be billions: a range wider than ten
// turns is refused.
constexpr double kWidestRange = 3600.0;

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

}  // namespace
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
  // A threshold that is not a number, or beyond any strength, finds no edge.
  const int threshold = std::isfinite(edgeThreshold) && std::fabs(edgeThreshold) < 1e9
                            ? static_cast<int>(edgeThreshold)
                            : 1000000000;
  int n = 0;
  if (!CollectOnRays(cx, cy, r1, r2, {from1, to1}, threshold, kFitPointCapacity - 1, slot, &n) ||
      !CollectOnRays(cx, cy, r1, r2, {from2, to2}, threshold, kFitPointCapacity, slot, &n) ||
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

}  // extern "C"
