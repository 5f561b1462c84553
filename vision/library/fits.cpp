/*
 * Fits lines and circles to points by least squares, refines such fits by dropping outlying
 * points, and computes where lines and circles cross. The fits work on coordinates centred on the
 * mean, build their result in a local and copy it out only once it is finite. The refinement
 * starts from an earlier fit and its extremes, shrinks the point array in place and calls the same
 * fit again. Lines carry a unit normal, which lets residuals and chord lengths be read as true
 * distances.
 */
#include "vision/library/fits.h"

#include <cmath>

namespace pixora {
namespace {

bool Finite(double v) { return std::isfinite(v); }

struct Means {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// Divides by n without a check, so callers must rule out an empty set first.
Means MeansOf(const FitPoint* points, int n) {
  Means m;
  for (int i = 0; i < n; ++i) {
    m.x += points[i].x;
    m.y += points[i].y;
    m.z += points[i].z;
  }
  m.x /= n;
  m.y /= n;
  m.z /= n;
  return m;
}

double Distance(double x, double y) { return std::sqrt(x * x + y * y); }

}  // namespace

// Created zeroed on the first call and shared by every caller afterwards; access to it is not
// synchronised.
FitPointArray& FitPoints() {
  static FitPointArray points;
  return points;
}

// As (a, b) has unit length this is a distance: for y = 2, stored as a = 0, b = 1, k = 2, a point
// with y = 5 gives 3.
double LineResidual(const Line& line, double x, double y) {
  return line.b * y - line.a * x - line.k;
}

FitCode FitLineToPoints(Line* line, const FitPoint* points, int n, FitExtremes* extremes) {
  if (!line || !points || n < 2) return FitCode::kNoCircle;
  const Means m = MeansOf(points, n);
  double sxx = 0.0, sxy = 0.0, syy = 0.0;
  for (int i = 0; i < n; ++i) {
    const double u = points[i].x - m.x, v = points[i].y - m.y;
    sxx += u * u;
    sxy += u * v;
    syy += v * v;
  }
  // A row of S − λ2·I: the major eigenvector of the scatter matrix, so the line is the
  // orthogonal least-squares line; the larger row keeps it exact for axis-parallel points.
  const double half = 0.5 * (sxx - syy);
  // The smaller eigenvalue λ2. For (0, 0) and (2, 2) all three sums are 2, so λ2 = 2 − 2 = 0, the
  // direction is (2, 2), and the result a = b = 0.707, k = 0 is the line y = x.
  const double minor = 0.5 * (sxx + syy) - std::sqrt(half * half + sxy * sxy);
  double dirX = 0.0, dirY = 0.0;
  if (std::fabs(sxx) > std::fabs(syy)) {
    dirX = sxx - minor;
    dirY = sxy;
  } else {
    dirX = sxy;
    dirY = syy - minor;
  }
  double length = Distance(dirX, dirY);
  if (length == 0.0) {
    // An isotropic set (a square's corners, a full circle) has no one best line: the row of
    // the scatter matrix itself, as every direction fits equally.
    dirX = std::fabs(sxx) > std::fabs(syy) ? sxx : sxy;
    dirY = std::fabs(sxx) > std::fabs(syy) ? sxy : syy;
    length = Distance(dirX, dirY);
  }
  // Coincident points make every sum 0 and end here; the negated comparison also catches NaN.
  if (!(length > 0.0) || !Finite(length)) return FitCode::kNoCircle;
  Line fit;
  fit.b = dirX / length;
  fit.a = dirY / length;
  // This k makes the line pass through the mean of the points, as a least-squares line must.
  fit.k = fit.b * m.y - fit.a * m.x;
  if (!Finite(fit.a) || !Finite(fit.b) || !Finite(fit.k)) return FitCode::kNoCircle;
  *line = fit;
  if (extremes)
    *extremes =
        ResidualExtremes(n, [&](int i) { return LineResidual(fit, points[i].x, points[i].y); });
  return FitCode::kOk;
}

FitCode FitCircleToPoints(Circle* circle, const FitPoint* points, int n, FitExtremes* extremes) {
  if (!circle || !points || n < 3) return FitCode::kNoCircle;
  const Means m = MeansOf(points, n);
  // The mean squared distance from the centroid. Taking it off each squared distance removes the
  // constant term, which leaves two equations for the centre offset (uc, vc).
  double meanQ = 0.0;
  for (int i = 0; i < n; ++i) {
    const double u = points[i].x - m.x, v = points[i].y - m.y;
    meanQ += u * u + v * v;
  }
  meanQ /= n;
  double suu = 0.0, suv = 0.0, suw = 0.0, svv = 0.0, svw = 0.0;
  for (int i = 0; i < n; ++i) {
    const double u = points[i].x - m.x, v = points[i].y - m.y;
    const double w = u * u + v * v - meanQ;
    suu += u * u;
    suv += u * v;
    suw += u * w;
    svv += v * v;
    svw += v * w;
  }
  const double det = suu * svv - suv * suv;
  // Collinear points in doubles leave rounding in the determinant, not an exact 0: a
  // relative bound refuses them instead of a circle of radius 1e15.
  if (!(det > 1e-12 * suu * svv) || !Finite(det)) return FitCode::kNoCircle;
  // Cramer's rule on the 2 x 2 system; the centre is still relative to the mean here.
  const double uc = (svv * suw - suv * svw) / (2.0 * det);
  const double vc = (suu * svw - suv * suw) / (2.0 * det);
  Circle fit;
  fit.x = m.x + uc;
  fit.y = m.y + vc;
  fit.z = m.z;
  // For the corners of a 4 x 2 rectangle the offset is 0 and meanQ is 4 + 1 = 5, so the radius is
  // √5.
  fit.radius = std::sqrt(uc * uc + vc * vc + meanQ);
  if (!Finite(fit.x) || !Finite(fit.y) || !Finite(fit.radius)) return FitCode::kNoCircle;
  *circle = fit;
  if (extremes)
    *extremes = ResidualExtremes(
        n, [&](int i) { return Distance(points[i].x - fit.x, points[i].y - fit.y) - fit.radius; });
  return FitCode::kOk;
}

bool CirclesThroughTwoPoints(Circle* first, Circle* second, Point2 p, Point2 q, double radius) {
  const double dx = q.x - p.x, dy = q.y - p.y;
  const double d = Distance(dx, dy);
  // The squared distance from the midpoint to either centre. For (0, 0), (6, 0) and radius 5 it is
  // 25 − 9 = 16, so the centres are (3, 4) and (3, −4).
  const double h2 = radius * radius - 0.25 * d * d;
  if (!(d > 0.0) || !(h2 >= 0.0) || !Finite(h2)) return false;
  const double h = std::sqrt(h2);
  // The normal is p→q turned by a quarter, so swapping p and q swaps the two circles.
  // FitCircleOfRadius relies on this to keep the two sides apart.
  const double nx = -dy / d, ny = dx / d;
  const double mx = 0.5 * (p.x + q.x), my = 0.5 * (p.y + q.y);
  *first = Circle{mx + h * nx, my + h * ny, 0.0, radius};
  *second = Circle{mx - h * nx, my - h * ny, 0.0, radius};
  return true;
}

FitCode FitCircleOfRadius(Circle* circle, const FitPoint* points, int n, FitExtremes* extremes,
                          double radius) {
  if (!circle) return FitCode::kNoCircle;
  *circle = Circle{};
  if (extremes) *extremes = FitExtremes{};
  if (!points || n < 4 || !(radius > 0.0) || !Finite(radius)) return FitCode::kNoCircle;
  // Each sum gathers the centres of one side of the path, so the points must be in order along the
  // arc. With y upwards, a counterclockwise run puts the true centre in sum1, a clockwise run in
  // sum2.
  Point2 sum1, sum2;
  int pairs = 0;
  for (int i = 0; i + 1 < n; ++i) {
    Circle c1, c2;
    // A pair farther apart than 2R (or coincident) has no circle: it is skipped.
    if (!CirclesThroughTwoPoints(&c1, &c2, {points[i].x, points[i].y},
                                 {points[i + 1].x, points[i + 1].y}, radius))
      continue;
    sum1 = {sum1.x + c1.x, sum1.y + c1.y};
    sum2 = {sum2.x + c2.x, sum2.y + c2.y};
    ++pairs;
  }
  if (pairs == 0) return FitCode::kNoCircle;
  const Point2 m1{sum1.x / pairs, sum1.y / pairs}, m2{sum2.x / pairs, sum2.y / pairs};
  auto residuals = [&](Point2 centre) {
    return ResidualExtremes(n, [&](int i) {
      return Distance(points[i].x - centre.x, points[i].y - centre.y) - radius;
    });
  };
  const FitExtremes e1 = residuals(m1), e2 = residuals(m2);
  // The true side has the narrower spread of residuals; a tie goes to the second.
  const bool second = std::fabs(e2.range) <= std::fabs(e1.range);
  const Point2 centre = second ? m2 : m1;
  *circle = Circle{centre.x, centre.y, 0.0, radius};
  if (extremes) *extremes = second ? e2 : e1;
  return FitCode::kOk;
}

namespace {

// On entry extremes must belong to fit over these same n points, as the first round tests and
// filters with them before anything is refitted.
template <typename Fit, typename Residual, typename Refit>
double Refine(Fit* fit, FitExtremes* extremes, FitPoint* points, int* n, double tolerance,
              int fewest, Residual residual, Refit refit) {
  if (tolerance == 0.0) return 0.0;
  for (int round = 1;; ++round) {
    if (tolerance > std::fabs(extremes->range)) return extremes->range;
    // Half the range, plus a little. Residuals from −2 to 2 give 2.0005 and all stay; from −1 to 3
    // the limit is the same and the point at 3 goes. So points are lost when the residuals lie
    // unevenly about the fit.
    const double keep = (extremes->range - 0.001) * 0.5 + 0.001;
    int kept = 0;
    // Compacting in place works because kept never passes i, so no unread point is overwritten.
    for (int i = 0; i < *n; ++i)
      if (std::fabs(residual(*fit, points[i])) < keep) points[kept++] = points[i];
    // The same points would give the same fit again, so another round could change nothing.
    if (kept == *n) return extremes->range;
    *n = kept;
    Fit next;
    FitExtremes nextExtremes;
    // At this point the array and n are already reduced, while fit and extremes still describe the
    // previous round.
    if (kept <= fewest || refit(&next, points, kept, &nextExtremes) != FitCode::kOk)
      return tolerance;
    *fit = next;
    *extremes = nextExtremes;
    if (round == 64) return extremes->range;
  }
}

}  // namespace

double RefineLineFit(Line* line, FitExtremes* extremes, FitPoint* points, int* n,
                     double tolerance) {
  return Refine(
      line, extremes, points, n, tolerance, 1,
      [](const Line& l, const FitPoint& p) { return LineResidual(l, p.x, p.y); }, FitLineToPoints);
}

double RefineCircleFit(Circle* circle, FitExtremes* extremes, FitPoint* points, int* n,
                       double tolerance) {
  return Refine(
      circle, extremes, points, n, tolerance, 2,
      [](const Circle& c, const FitPoint& p) { return Distance(p.x - c.x, p.y - c.y) - c.radius; },
      FitCircleToPoints);
}

FitCode IntersectElementLines(Point2* point, const Line& first, const Line& second) {
  // For unit normals this is the sine of the angle between the lines. Only an exact 0 counts as
  // parallel, so nearly parallel lines give a very distant crossing. Example: y = 3 and x = 2 give
  // det = 1 and the point (2, 3).
  const double det = second.a * first.b - first.a * second.b;
  if (det == 0.0 || !Finite(det)) return FitCode::kParallel;
  const Point2 p{(first.k * second.b - second.k * first.b) / det,
                 (first.k * second.a - second.k * first.a) / det};
  if (!Finite(p.x) || !Finite(p.y)) return FitCode::kParallel;
  *point = p;
  return FitCode::kOk;
}

FitCode IntersectElementLineCircle(Point2* first, Point2* second, const Line& line,
                                   const Circle& circle) {
  // The signed distance of the centre from the line, valid only for a unit (a, b). For y = 3 and a
  // circle of radius 5 at the origin, f = 3, g = 16 and s = 4, giving (−4, 3) and (4, 3).
  const double f = line.a * circle.x - line.b * circle.y + line.k;
  const double g = circle.radius * circle.radius - f * f;
  if (!(g > 0.0) || !Finite(g)) return FitCode::kLineMissesCircle;
  const double s = std::sqrt(g);
  const double bx = circle.x - line.a * f, by = circle.y + line.b * f;
  *first = {bx - line.b * s, by - line.a * s};
  *second = {bx + line.b * s, by + line.a * s};
  return FitCode::kOk;
}

FitCode IntersectElementCircles(Point2* first, Point2* second, const Circle& one,
                                const Circle& other) {
  const double dx = other.x - one.x, dy = other.y - one.y;
  const double h = Distance(dx, dy);
  if (!(h > 0.0) || !Finite(h)) return FitCode::kCirclesApart;
  const double ux = dx / h, uy = dy / h;
  // The distance from the first centre to the common chord, along the line of centres. Two circles
  // of radius 5 at (0, 0) and (6, 0) give l = 3 and s = 4, so the crossings are (3, 4) and (3,
  // −4).
  const double l = (one.radius * one.radius + h * h - other.radius * other.radius) / (2.0 * h);
  const double s2 = one.radius * one.radius - l * l;
  // Touching circles pass with s2 = 0 and yield the same point twice, unlike a tangent line, which
  // is refused.
  if (!(s2 >= 0.0) || !Finite(s2)) return FitCode::kCirclesApart;
  const double s = std::sqrt(s2);
  const double mx = one.x + l * ux, my = one.y + l * uy;
  *first = {mx - uy * s, my + ux * s};
  *second = {mx + uy * s, my - ux * s};
  return FitCode::kOk;
}

}  // namespace pixora
