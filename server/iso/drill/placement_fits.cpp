/*
 * Finds the rotation and shift that carry nominal hole positions onto measured ones, exactly or
 * averaged from two holes and by least squares from three or more. FitPlacementRefined then
 * applies such a placement to the nominal holes and derives the scale left over on each axis from
 * the spacings of hole pairs. Nothing is kept between calls, and results go out through pointers,
 * which the least-squares fit leaves untouched when it fails.
 */
#include "server/iso/drill/placement_fits.h"

#include <cmath>
#include <vector>

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRadiansPerDegree = 3.141592653589793 * 0.005555555555555556;
// A pair counts on an axis only if its nominal spacing there reaches this share of the largest
// spacing. With a largest spacing of 200, pairs closer than 60 are dropped, because a measuring
// error weighs more on a short spacing.
constexpr double kSpacingShare = 0.3;
constexpr double kFar = 10000.0;

// Into (-180, 180].
double NormalisedDegrees(double degrees) {
  // For example 270 becomes -90, 540 becomes 180, and -180 becomes 180.
  double d = std::fmod(degrees, 360.0);
  if (d > 180.0) d -= 360.0;
  if (d <= -180.0) d += 360.0;
  return d;
}

// The measured hole nearest to (x, y); the first of equal ones.
int Nearest(int n, const double* mx, const double* my, double x, double y) {
  int best = 0;
  // Also an upper limit: if no hole is closer than this, index 0 is returned.
  double distance = 1000000.0;
  for (int i = 0; i < n; ++i) {
    const double d = PointDistance(mx[i], my[i], x, y);
    if (d < distance) {
      distance = d;
      best = i;
    }
  }
  return best;
}

// The centre c is the point that x' = f (x - K) leaves in place, with f = s / 100. For s = 101 and
// K = 1 it is 101, since 1.01 * (101 - 1) = 101. At s = 100 the map is a pure shift without such a
// point.
double ScaleCentre(bool fitted, double s, double k) {
  return fitted && s != 100.0 ? -(s * k / (100.0 - s)) : kNoScaleCentre;
}

}  // namespace

double PointDistance(double x1, double y1, double x2, double y2) {
  return std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
}

// The coordinates come in by value, so the outputs may be the very variables they were read from,
// as FitPlacementRefined does.
void RotateTranslatePoint(double angleDeg, double tx, double ty, double x, double y, double* outX,
                          double* outY) {
  const double a = angleDeg * kRadiansPerDegree;
  const double c = std::cos(a);
  const double s = std::sin(a);
  *outX = x * c - y * s + tx;
  *outY = x * s + y * c + ty;
}

void TrackMaxDifference(double a, double b, double& max) {
  if (std::fabs(a - b) > max) max = std::fabs(a - b);
}

// Here a and b are measured, c and d nominal. The pair 1, 101 measured as 0, 102 gives f = 102 /
// 100 = 1.02 and x0 = (0 - 1.02) / -1.02 = 1, so that f (x - x0) returns 0 and 102.
bool PairScale(double a, double b, double c, double d, double maxd, PairScaleRecord* out) {
  if (std::fabs(d - c) < kSpacingShare * maxd) return false;
  const double f = (b - a) / (d - c);
  // Equal measured coordinates give f = 0, by which x0 could not be divided. If maxd is 0, equal
  // nominal ones pass the spacing test, and the finite check stops them here.
  if (f == 0.0 || !std::isfinite(f)) return false;
  *out = {f, (a - c * f) / -f, a, b, c, d};
  return true;
}

// The count grows only for an accepted pair, and once the list is full further pairs are dropped.
bool AddPairScale(PairScaleList& list, double a, double b, double c, double d, double maxd) {
  if (list.count < 0 || list.count >= kScalePairsPerAxis) return false;
  PairScaleRecord record{};
  if (!PairScale(a, b, c, d, maxd, &record)) return false;
  list.records[list.count++] = record;
  return true;
}

bool AveragePairScales(const PairScaleList& list, double* k, double* s) {
  // No usable pair means no scaling: factor 100 percent, K of 0, and false so that no centre is
  // computed.
  if (list.count <= 0) {
    *k = 0.0;
    *s = 100.0;
    return false;
  }
  // K is the fixed coordinate of x' = f (x - K), each pair's weighted by its spread ratio: the
  // weights are summed, so that an exact pair gives its own x0 rather than f x0.
  double kSum = 0.0;
  double wSum = 0.0;
  double fSum = 0.0;
  for (int i = 0; i < list.count; ++i) {
    const PairScaleRecord& r = list.records[i];
    // This ratio is the size of the pair's f. PairScale refuses f = 0, so the sum of the weights
    // is above zero.
    const double w = std::fabs(r.a - r.b) / std::fabs(r.c - r.d);
    kSum += w * r.x0;
    wSum += w;
    fSum += r.f;
  }
  *k = kSum / wSum;
  *s = 100.0 * fSum / list.count;
  return true;
}

int FitPlacementTwoPoints(int16_t mode, double nx0, double ny0, double nx1, double ny1, double mx0,
                          double my0, double mx1, double my1, double* phiDeg, double* tx,
                          double* ty, double* refX, double* refY) {
  // The rotation is the difference between the directions of the measured and the nominal line
  // through the two holes.
  const double phi = std::atan2(my1 - my0, mx1 - mx0) - std::atan2(ny1 - ny0, nx1 - nx0);
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  // The measured hole is turned back by phi, so the shift can be taken in the nominal frame; it is
  // turned forward again for tx and ty.
  const double u0 = c * mx0 + s * my0;
  const double v0 = c * my0 - s * mx0;
  double bx = u0 - nx0;
  double by = v0 - ny0;
  if (mode == 1) {
    *refX = mx0;
    *refY = my0;
  } else {
    // Nominal (0,0), (100,0) measured at (10,20), (10,121) gives 90 degrees. Mode 1 fits the first
    // hole exactly with the shift (10, 20); any other mode averages to (10, 20.5), which splits
    // the spacing error of 1 between both holes.
    const double u1 = c * mx1 + s * my1;
    const double v1 = c * my1 - s * mx1;
    bx = (bx + u1 - nx1) * 0.5;
    by = (by + v1 - ny1) * 0.5;
    *refX = (mx0 + mx1) * 0.5;
    *refY = (my0 + my1) * 0.5;
  }
  *tx = c * bx - s * by;
  *ty = s * bx + c * by;
  *phiDeg = NormalisedDegrees(phi * kDegreesPerRadian);
  return 1;
}

// Works in a frame with its origin at measured hole iA, turned by a. The outputs are written only
// after every check has passed.
bool FitPlacementCore(int n, int iA, int iB, const double* nx, const double* ny, const double* mx,
                      const double* my, double* phiRad, double* tx, double* ty) {
  if (n <= 0 || iA < 0 || iA >= n || iB < 0 || iB >= n) return false;
  const double ax = mx[iA];
  const double ay = my[iA];
  // The pre-rotation turns the reference holes onto the ordinate; atan2 keeps the half turn
  // and gives 0 for coincident holes.
  const double a = std::atan2(-(mx[iB] - ax), my[iB] - ay);
  const double C = std::cos(a);
  const double S = std::sin(a);
  std::vector<double> p(static_cast<size_t>(n));
  std::vector<double> q(static_cast<size_t>(n));
  double sp = 0.0;
  double sq = 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = mx[i] - ax;
    const double y = my[i] - ay;
    p[static_cast<size_t>(i)] = C * x + S * y;
    q[static_cast<size_t>(i)] = C * y - S * x;
    sp += p[static_cast<size_t>(i)];
    sq += q[static_cast<size_t>(i)];
  }
  double t0 = 0.0;
  double t1 = 0.0;
  double t2 = 0.0;
  double t3 = 0.0;
  for (int i = 0; i < n; ++i) {
    // g and h are n times the distance of a hole from the mean, with the sign reversed. Centring
    // the measured side alone is enough, so the nominal holes are used as they are.
    const double g = sq - n * q[static_cast<size_t>(i)];
    const double h = sp - n * p[static_cast<size_t>(i)];
    t0 += g * ny[i];
    t1 += h * nx[i];
    t2 += h * ny[i];
    t3 += g * nx[i];
  }
  // Both sums vanish when no direction is defined, for instance when all measured holes coincide;
  // atan2 would then return an angle without meaning.
  if (t0 + t1 == 0.0 && t3 - t2 == 0.0) return false;
  // The least-squares rotation of the nominal holes onto (p, q).
  const double b = std::atan2(t2 - t3, -(t0 + t1));
  const double c2 = std::cos(b);
  const double s2 = std::sin(b);
  double meanX = 0.0;
  double meanY = 0.0;
  for (int i = 0; i < n; ++i) {
    // With the rotation known, the best shift is the mean of what remains between measured and
    // turned nominal holes.
    meanX += p[static_cast<size_t>(i)] - (c2 * nx[i] - s2 * ny[i]);
    meanY += q[static_cast<size_t>(i)] - (s2 * nx[i] + c2 * ny[i]);
  }
  meanX /= n;
  meanY /= n;
  // Back to the original frame: the two rotations add up, and the shift is turned by a and moved
  // to hole iA.
  const double angle = a + b;
  const double x = meanX * C - meanY * S + ax;
  const double y = meanY * C + meanX * S + ay;
  if (!std::isfinite(angle) || !std::isfinite(x) || !std::isfinite(y)) return false;
  *phiRad = angle;
  *tx = x;
  *ty = y;
  return true;
}

int FitPlacementLeastSquares(int16_t n, const double* nx, const double* ny, const double* mx,
                             const double* my, double* phiDeg, double* tx, double* ty, double* refX,
                             double* refY) {
  // Three holes fix a rotation and a translation as well as more do.
  if (n < 3) return 0;
  double meanX = 0.0;
  double meanY = 0.0;
  for (int i = 0; i < n; ++i) {
    meanX += mx[i];
    meanY += my[i];
  }
  meanX /= n;
  meanY /= n;
  // The holes nearest to the far lower-left and upper-left points only set the working frame; the
  // fit itself uses all the holes.
  const int iA = Nearest(n, mx, my, -kFar, -kFar);
  const int iB = Nearest(n, mx, my, -kFar, kFar);
  double phi = 0.0;
  double x = 0.0;
  double y = 0.0;
  if (!FitPlacementCore(n, iA, iB, nx, ny, mx, my, &phi, &x, &y)) return 0;
  if (!std::isfinite(meanX) || !std::isfinite(meanY)) return 0;
  *phiDeg = NormalisedDegrees(phi * kDegreesPerRadian);
  *tx = x;
  *ty = y;
  *refX = meanX;
  *refY = meanY;
  return 1;
}

// Overwrites nx and ny with the placed positions, so a second call on the same arrays would apply
// the placement twice.
int FitPlacementRefined(double phiDeg, double tx, double ty, int16_t n, double* nx, double* ny,
                        const double* mx, const double* my, double* sx, double* sy, double* kx,
                        double* ky, double* cx, double* cy) {
  for (int i = 0; i < n; ++i) RotateTranslatePoint(phiDeg, tx, ty, nx[i], ny[i], &nx[i], &ny[i]);
  // Starts at the lowest double, so the first pair always replaces it. With fewer than two holes
  // there are no pairs, and both axes come out unscaled.
  double maxd = -1.7976931348623157e308;
  for (int i = 0; i < n; ++i) {
    // The largest spacing is shared by both axes. Holes spread 600 along X but only 50 along Y put
    // the limit at 180, so Y gets no pairs and stays at 100 percent.
    for (int j = i + 1; j < n; ++j) {
      TrackMaxDifference(nx[i], nx[j], maxd);
      TrackMaxDifference(ny[i], ny[j], maxd);
    }
  }
  PairScaleList x{};
  PairScaleList y{};
  for (int i = 0; i < n; ++i) {
    // Each pair is offered once per axis: four holes make six pairs, and each axis accepts or
    // refuses a pair independently.
    for (int j = i + 1; j < n; ++j) {
      (void)AddPairScale(x, mx[i], mx[j], nx[i], nx[j], maxd);
      (void)AddPairScale(y, my[i], my[j], ny[i], ny[j], maxd);
    }
  }
  const bool fittedX = AveragePairScales(x, kx, sx);
  const bool fittedY = AveragePairScales(y, ky, sy);
  *cx = ScaleCentre(fittedX, *sx, *kx);
  *cy = ScaleCentre(fittedY, *sy, *ky);
  return 1;
}
