#pragma once
// The least-squares fits and element geometry the measuring exports share: lines, circles and
// their crossings, on the library's one point array.
#include <array>
#include <cmath>
#include <cstdint>

namespace pixora {

// The codes the fits hand back; every caller reads a code other than kOk as "no result".
enum class FitCode : int {
  kOk = 0,
  kParallel = 103,          // two lines without a crossing
  kLineMissesCircle = 104,  // a line that does not cross a circle (a tangent included)
  kCirclesApart = 105,      // two circles that do not cross (concentric included)
  kNoCircle = 107,          // points that determine no circle (or no line)
  kNoConic = 109,           // points that determine no ellipse
};

struct FitPoint {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

constexpr int kFitPointCapacity = 2560;
using FitPointArray = std::array<FitPoint, kFitPointCapacity>;
// The one array the collecting exports fill and the fits read.
FitPointArray& FitPoints();

// a·x − b·y + k = 0 with (a, b) of unit length; (b, a) is its direction.
struct Line {
  double a = 0.0;
  double b = 0.0;
  double k = 0.0;
};

struct Circle {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;  // the mean of the points' third values
  double radius = 0.0;
};

struct Point2 {
  double x = 0.0;
  double y = 0.0;
};

// The smallest and largest residual of a fit, where they occur (the first wins ties) and
// the range between them.
struct FitExtremes {
  double smallest = 0.0;
  double largest = 0.0;
  double range = 0.0;
  int smallestIndex = 0;
  int largestIndex = 0;
};

// Extremes of residuals as the callers read them: each replaced only by a strictly larger
// or smaller value, so the first of equal residuals wins.
template <typename Residual>
FitExtremes ResidualExtremes(int n, Residual residual) {
  FitExtremes out;
  out.smallest = 1e30;
  out.largest = -1e30;
  for (int i = 0; i < n; ++i) {
    const double r = residual(i);
    if (r > out.largest) {
      out.largest = r;
      out.largestIndex = i;
    }
    if (r < out.smallest) {
      out.smallest = r;
      out.smallestIndex = i;
    }
  }
  out.range = std::fabs(out.largest - out.smallest);
  return out;
}

// The signed residual of a point: b·y − a·x − k.
double LineResidual(const Line& line, double x, double y);

// Fewer than 2 points, coincident points or values that are not finite give kNoCircle
// with nothing written.
FitCode FitLineToPoints(Line* line, const FitPoint* points, int n, FitExtremes* extremes);
// The algebraic fit in centred form; fewer than 3 points, collinear points or values that
// are not finite give kNoCircle with nothing written.
FitCode FitCircleToPoints(Circle* circle, const FitPoint* points, int n, FitExtremes* extremes);
// A circle of the given radius through consecutive pairs; fewer than 4 points, or no pair
// close enough for that radius, give kNoCircle with the circle and extremes zeroed.
FitCode FitCircleOfRadius(Circle* circle, const FitPoint* points, int n, FitExtremes* extremes,
                          double radius);
// The two circles of radius r through p and q; false when none exists.
bool CirclesThroughTwoPoints(Circle* first, Circle* second, Point2 p, Point2 q, double radius);

// The refinement of a first fit with a tolerance T: while T does not exceed the range, the
// points whose |residual| is below (range − 0.001)·0.5 + 0.001 are kept, compacted in order
// in the array (n follows), and refitted, 64 times at most. It gives the deviation: 0 for
// T = 0, the last range when it ends by the tolerance, by keeping every point or after the
// 64th refit, and T itself when too few points would remain (a line 1, a circle 2) or a
// refit fails, the previous fit then kept. A negative T never ends it by itself.
double RefineLineFit(Line* line, FitExtremes* extremes, FitPoint* points, int* n, double tolerance);
double RefineCircleFit(Circle* circle, FitExtremes* extremes, FitPoint* points, int* n,
                       double tolerance);

FitCode IntersectElementLines(Point2* point, const Line& first, const Line& second);
FitCode IntersectElementLineCircle(Point2* first, Point2* second, const Line& line,
                                   const Circle& circle);
FitCode IntersectElementCircles(Point2* first, Point2* second, const Circle& one,
                                const Circle& other);

}  // namespace pixora
