#pragma once
// The tool-centre paths of the compensation tests: contours as program text, the moves a
// reader delivered, and the test's own offsetter (lines moved along their left normal, their
// crossings) and clearance check (no sampled point nearer the contour than the radius, every
// arc starting and ending on its circle).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "server/iso/cnc_compensation_geometry.h"
#include "server/iso/cnc_motion_executor.h"
#include "server/iso/plane_geometry.h"

namespace server_testing {

inline constexpr double kPathTol = 1e-9;

inline PlanePoint Pt(double p, double q) { return {p, q, 0.0}; }

// One move of the tool-centre path: to (x, y), a line or an arc about (cp, cq).
struct Move {
  double x;
  double y;
  int16_t kind;  // 1 line (0 rapid), 2 or 3 arc
  double cp;
  double cq;
  int16_t code = 0;  // the block's motion code
};

// The contour (x, y) pairs as program text: a rapid to the first, G41/G42 (with Q when
// mode is given) on the second, lines to the rest and the exit.
inline std::string LineProgram(const std::vector<std::pair<double, double>>& points, int side,
                               const std::string& exit, double mirror = 1.0, int mode = 0) {
  char line[128];
  std::string text;
  std::snprintf(line, sizeof line, "G90 G0 X%.6f Y%.6f\r\n", mirror * points[0].first,
                points[0].second);
  text += line;
  for (size_t i = 1; i < points.size(); ++i) {
    std::string start;
    if (i == 1) start = side == 41 ? "G41 " : "G42 ";
    if (i == 1 && mode != 0) start += "Q" + std::to_string(mode) + " ";
    std::snprintf(line, sizeof line, "%sG1 X%.6f Y%.6f\r\n", start.c_str(),
                  mirror * points[i].first, points[i].second);
    text += line;
  }
  return text + exit + "\r\nM30\r\n";
}

// A contour element for the distance check: a line a -> b, or an arc about m.
struct ContourElement {
  PlanePoint a;
  PlanePoint b;
  int16_t kind;
  PlanePoint m;
};

inline double DistanceToElement(const PlanePoint& x, const ContourElement& e) {
  if (e.kind == 1) {
    const double dx = e.b.p - e.a.p;
    const double dy = e.b.q - e.a.q;
    const double t =
        std::clamp(((x.p - e.a.p) * dx + (x.q - e.a.q) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x.p - e.a.p - t * dx, x.q - e.a.q - t * dy);
  }
  const double r = std::hypot(e.a.p - e.m.p, e.a.q - e.m.q);
  if (IsPointOnArcCnc(x, e.a, e.b, e.m, e.kind)) {
    return std::fabs(std::hypot(x.p - e.m.p, x.q - e.m.q) - r);
  }
  return std::min(std::hypot(x.p - e.a.p, x.q - e.a.q), std::hypot(x.p - e.b.p, x.q - e.b.q));
}

// Samples of the moves from first to last (exclusive), each from the previous target: none
// nearer to the contour than r, and every arc starting and ending on its circle.
inline void ExpectClearOfContour(const std::vector<Move>& moves, size_t first, size_t last,
                                 const std::vector<ContourElement>& contour, double r) {
  for (size_t i = first; i < last; ++i) {
    const PlanePoint from = Pt(moves[i - 1].x, moves[i - 1].y);
    const PlanePoint to = Pt(moves[i].x, moves[i].y);
    const PlanePoint m = Pt(moves[i].cp, moves[i].cq);
    const bool arc = moves[i].kind == 2 || moves[i].kind == 3;
    if (arc) {
      EXPECT_NEAR(std::hypot(from.p - m.p, from.q - m.q), std::hypot(to.p - m.p, to.q - m.q), 1e-6)
          << "move " << i << " starts and ends on its circle";
    }
    const double a0 = std::atan2(from.q - m.q, from.p - m.p);
    double sweep = std::atan2(to.q - m.q, to.p - m.p) - a0;
    if (moves[i].kind == 2 && sweep > 0) sweep -= 2 * 3.141592653589793;
    if (moves[i].kind == 3 && sweep < 0) sweep += 2 * 3.141592653589793;
    const double rad = std::hypot(from.p - m.p, from.q - m.q);
    for (int k = 0; k <= 100; ++k) {
      const double t = k / 100.0;
      const PlanePoint x =
          arc ? Pt(m.p + rad * std::cos(a0 + t * sweep), m.q + rad * std::sin(a0 + t * sweep))
              : Pt(from.p + t * (to.p - from.p), from.q + t * (to.q - from.q));
      double nearest = 1e300;
      for (const ContourElement& e : contour) nearest = std::min(nearest, DistanceToElement(x, e));
      EXPECT_GE(nearest, r - 1e-9) << "move " << i << " at " << x.p << " " << x.q;
    }
  }
}

inline std::vector<ContourElement> Polyline(const std::vector<std::pair<double, double>>& points,
                                            double mirror) {
  std::vector<ContourElement> contour;
  for (size_t i = 1; i < points.size(); ++i) {
    contour.push_back({Pt(mirror * points[i - 1].first, points[i - 1].second),
                       Pt(mirror * points[i].first, points[i].second),
                       1,
                       {}});
  }
  return contour;
}

inline void ExpectPath(const std::vector<Move>& moves, const std::vector<Move>& expected,
                       double mirror = 1.0) {
  ASSERT_EQ(moves.size(), expected.size());
  for (size_t i = 0; i < moves.size(); ++i) {
    SCOPED_TRACE("move " + std::to_string(i));
    EXPECT_NEAR(moves[i].x, mirror * expected[i].x, kPathTol);
    EXPECT_NEAR(moves[i].y, expected[i].y, kPathTol);
    int16_t kind = expected[i].kind;
    if (mirror < 0 && kind >= 2) kind = kind == 2 ? 3 : 2;
    EXPECT_EQ(moves[i].kind, kind);
    if (kind >= 2) {
      EXPECT_NEAR(moves[i].cp, mirror * expected[i].cp, kPathTol);
      EXPECT_NEAR(moves[i].cq, expected[i].cq, kPathTol);
    }
  }
}

// Records every element the motion executor sends.
class PathRecorder final : public ToolpathRecorder {
 public:
  void OnElement(const ToolpathElement& element) override { elements.push_back(element); }
  void OnOffsets(const ToolpathOffsets&) override {}
  std::vector<ToolpathElement> elements;
};

inline PlanePoint LeftNormal(const PlanePoint& a, const PlanePoint& b, double r) {
  const double l = std::hypot(b.p - a.p, b.q - a.q);
  return Pt(-(b.q - a.q) / l * r, (b.p - a.p) / l * r);
}

// Where the lines a1-a2 and b1-b2, each moved by r to its left, cross.
inline PlanePoint OffsetCrossing(PlanePoint a1, PlanePoint a2, PlanePoint b1, PlanePoint b2,
                                 double r) {
  const PlanePoint na = LeftNormal(a1, a2, r);
  const PlanePoint nb = LeftNormal(b1, b2, r);
  const PlanePoint p = Pt(a1.p + na.p, a1.q + na.q);
  const PlanePoint q = Pt(b1.p + nb.p, b1.q + nb.q);
  const double ux = a2.p - a1.p;
  const double uy = a2.q - a1.q;
  const double vx = b2.p - b1.p;
  const double vy = b2.q - b1.q;
  const double t = ((q.p - p.p) * vy - (q.q - p.q) * vx) / (ux * vy - uy * vx);
  return Pt(p.p + t * ux, p.q + t * uy);
}

}  // namespace server_testing
