#pragma once
// Comparing an ellipse fit with OpenCV's fitEllipseDirect: its result as semi-axes and the
// major axis's angle, the conic of such an ellipse, and what the direct fit minimises.
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "vision/library/conic.h"

namespace pixora::testing {

// The angle between two axis directions in degrees, modulo 180.
inline double AxisAngleDifference(double first, double second) {
  double d = std::fmod(first - second, 180.0);
  if (d < 0) d += 180.0;
  return std::fmin(d, 180.0 - d);
}

struct OracleEllipse {
  double cx, cy, major, minor, degrees;  // semi-axes; the major axis's angle
};

inline OracleEllipse FromRotatedRect(const cv::RotatedRect& r) {
  const bool wide = r.size.width >= r.size.height;
  return {r.center.x, r.center.y, 0.5 * std::fmax(r.size.width, r.size.height),
          0.5 * std::fmin(r.size.width, r.size.height), wide ? r.angle : r.angle + 90.0};
}

// The conic of an ellipse given by centre, semi-axes and the major axis's angle (degrees).
inline Conic ConicOf(double cx, double cy, double major, double minor, double degrees) {
  const double t = degrees * M_PI / 180.0, ct = std::cos(t), st = std::sin(t);
  const double ia = 1.0 / (major * major), ib = 1.0 / (minor * minor);
  const double a = ct * ct * ia + st * st * ib, c = st * st * ia + ct * ct * ib;
  const double b = 2.0 * ct * st * (ia - ib);
  return {a,
          b,
          c,
          -2 * a * cx - b * cy,
          -2 * c * cy - b * cx,
          a * cx * cx + b * cx * cy + c * cy * cy - 1.0};
}

// What the direct fit minimises: the algebraic residuals' squares over b² − 4ac's magnitude.
inline long double DirectObjective(const Conic& c, const std::vector<FitPoint>& points) {
  long double sum = 0.0L;
  for (const FitPoint& p : points) {
    const long double r = ConicValue(c, p.x, p.y);
    sum += r * r;
  }
  return sum / (4.0L * c[0] * c[2] - static_cast<long double>(c[1]) * c[1]);
}

}  // namespace pixora::testing
