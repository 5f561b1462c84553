// The tool-radius compensation of a lathe head: the lathe's rules where they differ from the
// CNC's as a table, and Z-X contours (G18: Z the abscissa, X the ordinate, X written as a
// diameter) run through the real lathe reader and preparation, the delivered targets checked
// against offsets the test works out itself, and random contours that stay finite.
#include "server/iso/lathe/lathe_compensation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "server/config/head_settings.h"
#include "server/iso/cnc/cnc_compensation.h"
#include "server/iso/cnc/cnc_compensation_geometry.h"
#include "server/iso/testing/lathe_preparation_fixture.h"

namespace server_testing {
namespace {

constexpr double kTol = 1e-9;
constexpr double kPi = 3.141592653589793;

PlanePoint Pt(double p, double q) { return {p, q, 0.0}; }

// An arc S -> E about m of kind 2 or 3, prepared as the compensation leaves it.
IsoPreparedFields Arc(PlanePoint s, PlanePoint e, PlanePoint m, int16_t kind, double r) {
  IsoPreparedFields p{};
  p.compensationSide = kind;
  p.start[0] = s.p;
  p.start[1] = s.q;
  p.end[0] = e.p;
  p.end[1] = e.q;
  p.centre[0] = m.p;
  p.centre[1] = m.q;
  const double rr = std::hypot(s.p - m.p, s.q - m.q);
  p.offsetCircle[0] = m.p;
  p.offsetCircle[1] = m.q;
  p.offsetCircle[2] = kind == 2 ? rr + r : rr - r;
  ComputePlainOffsets(p, r, 0, 1);
  p.compensatedStart[0] = p.plainStart[0];
  p.compensatedStart[1] = p.plainStart[1];
  p.compensatedEnd[0] = p.plainEnd[0];
  p.compensatedEnd[1] = p.plainEnd[1];
  return p;
}

TEST(LatheCompensationRules, WhereTheLatheMembersDifferFromTheCnc) {
  const CompensationRules& lathe = LatheCompensationRules();
  const CompensationRules& cnc = CncCompensationRules();
  const PlanePoint m = Pt(0, 0);
  const PlanePoint a = Pt(10, 0);
  const PlanePoint b = Pt(0, 10);
  // The end an arc's sweep is measured to (b counter-clockwise from a, a clockwise from b):
  // on the arc for the CNC and for a lathe clockwise arc, off it for a lathe
  // counter-clockwise arc; the other end and inner points on it for every one.
  EXPECT_TRUE(IsPointOnArc(b, a, b, m, 3, cnc));
  EXPECT_FALSE(IsPointOnArc(b, a, b, m, 3, lathe));
  EXPECT_TRUE(IsPointOnArc(a, a, b, m, 3, lathe));
  EXPECT_TRUE(IsPointOnArc(a, a, b, m, 2, cnc));
  EXPECT_TRUE(IsPointOnArc(a, a, b, m, 2, lathe));
  EXPECT_TRUE(IsPointOnArc(b, a, b, m, 2, lathe));
  EXPECT_TRUE(IsPointOnArc(Pt(7.0710678, 7.0710678), a, b, m, 3, lathe));
  EXPECT_FALSE(IsPointOnArc(Pt(7.0710678, -7.0710678), a, b, m, 3, lathe));
  // A sweep of 0: no circle fits through one point, so the CNC calls it inverted; the lathe
  // never does.
  const IsoPreparedFields still = Arc(a, a, m, 3, 1.0);
  EXPECT_TRUE(IsElementInverted(still, cnc));
  EXPECT_FALSE(IsElementInverted(still, lathe));
  // An offset radius below zero (a tool wider than the arc) is inverted on the lathe.
  const IsoPreparedFields small = Arc(a, Pt(0, -10), m, 3, 12.0);
  EXPECT_TRUE(IsElementInverted(small, lathe));
  // Two crossings equally near the reference: the lathe keeps the first, and by distance
  // alone.
  IsoPreparedFields line{};
  line.compensationSide = 1;
  line.plainEnd[0] = 5.0;
  EXPECT_EQ(ChooseIntersection(line, line, Pt(5, 1), Pt(5, -1), lathe), 1);
  EXPECT_EQ(ChooseIntersection(line, line, Pt(5, 2), Pt(5, -1), lathe), 2);
  // The corner chooser of the lathe: the programmed start, a tie the first.
  IsoPreparedFields current{};
  current.start[0] = 1.0;
  current.plainStart[0] = -5.0;
  EXPECT_EQ(NearerToProgrammedStart(current, Pt(2, 0), Pt(0, 0)), 1);
  EXPECT_EQ(NearerToProgrammedStart(current, Pt(3, 0), Pt(0, 0)), 2);
  // A fitted centre: of the two circles through both points the one nearer the given centre.
  PlanePoint centre{};
  bool tie = true;
  ASSERT_TRUE(FittedCentre(a, b, 10.0, Pt(1, 1), centre, &tie));
  EXPECT_NEAR(centre.p, 0.0, kTol);
  EXPECT_NEAR(centre.q, 0.0, kTol);
  EXPECT_FALSE(tie);
  ASSERT_TRUE(FittedCentre(Pt(-10, 0), a, 10.0, Pt(0, 3), centre, &tie));
  EXPECT_TRUE(tie) << "a half circle: both centres at the middle";
}

struct Move {
  double z;
  double x;      // a radius (the block's X target)
  int16_t kind;  // 0 rapid, 1 line, 2 or 3 arc
};

class LatheCompensationTest : public LathePreparationFixture {
 protected:
  LatheCompensationTest() {
    for (int i = 0; i < kHeadAreaAxes; ++i) Area().axisIndexMap[i] = static_cast<int16_t>(i + 1);
    const int16_t map[3] = {3, 1, 2};  // G18: Z, X, Y
    for (int i = 0; i < 3; ++i) Area().axisIndexMap[i] = map[i];
    Area().gGroups[kGGroupPlane] = 18;
    saved_ = LatheChannelSettings();
  }
  ~LatheCompensationTest() override { LatheChannelSettings() = saved_; }

  // The moves of the blocks delivered with a plane word, up to M30, under radius r (the
  // magnitude; G41/G42 give the sign).
  std::vector<Move> RunContour(const std::vector<std::string>& lines, double r) {
    State().toolRadius = r;
    env_.Locked([&] {
      if (command_->programContext != nullptr) FreeIsoContextTornio(command_->programContext);
      command_->programContext = nullptr;
      FreeIsoContextTornio(command_->lookAheadContext);
      command_->lookAheadContext = nullptr;
    });
    *LatheLookAhead(kHead) = {};
    if (ring_ != nullptr) {
      FreePreparedBlockRing(ring_);
      ring_ = nullptr;
    }
    Load(lines);
    std::vector<Move> moves;
    for (const IsoBlockTornio& b : Run(200)) {
      for (double v : b.prepared.target) finite_ = finite_ && std::isfinite(v);
      for (double v : b.prepared.centre) finite_ = finite_ && std::isfinite(v);
      if (b.axisFlag[kLatheX] == 0 && b.axisFlag[kLatheZ] == 0) continue;
      const bool rapid = b.words.motionFlag != 0 && b.words.motionCode == 0;
      moves.push_back({b.prepared.target[kLatheZ], b.prepared.target[kLatheX],
                       rapid ? int16_t{0} : b.prepared.compensationSide});
    }
    return moves;
  }

  bool finite_ = true;
  ChannelSettings saved_{};
};

std::string Line(const char* code, double z, double x) {
  char text[96];
  std::snprintf(text, sizeof text, "%s Z%.6f X%.6f", code, z, 2.0 * x);
  return text;
}

void ExpectMoves(const std::vector<Move>& moves, const std::vector<Move>& expected, double mirror) {
  ASSERT_EQ(moves.size(), expected.size());
  for (size_t i = 0; i < moves.size(); ++i) {
    SCOPED_TRACE("move " + std::to_string(i));
    EXPECT_NEAR(moves[i].z, mirror * expected[i].z, kTol);
    EXPECT_NEAR(moves[i].x, expected[i].x, kTol);
    int16_t kind = expected[i].kind;
    if (mirror < 0 && kind >= 2) kind = kind == 2 ? 3 : 2;
    EXPECT_EQ(moves[i].kind, kind);
  }
}

// The offsetter of the test: the crossing of two lines each moved by r to the left of its
// direction (Z the abscissa, X the ordinate).
PlanePoint OffsetCorner(PlanePoint a, PlanePoint b, PlanePoint c, double r) {
  const auto left = [r](PlanePoint from, PlanePoint to) {
    const double len = std::hypot(to.p - from.p, to.q - from.q);
    return Pt(-(to.q - from.q) / len * r, (to.p - from.p) / len * r);
  };
  const PlanePoint n1 = left(a, b);
  const PlanePoint n2 = left(b, c);
  const PlanePoint p1 = Pt(a.p + n1.p, a.q + n1.q);
  const PlanePoint d1 = Pt(b.p - a.p, b.q - a.q);
  const PlanePoint p2 = Pt(b.p + n2.p, b.q + n2.q);
  const PlanePoint d2 = Pt(c.p - b.p, c.q - b.q);
  const double t = ((p2.p - p1.p) * d2.q - (p2.q - p1.q) * d2.p) / (d1.p * d2.q - d1.q * d2.p);
  return Pt(p1.p + t * d1.p, p1.q + t * d1.q);
}

TEST_F(LatheCompensationTest, G42MovesTheZxContourLeftAndJoinsOutsideAndInsideCorners) {
  // A shoulder from the chuck out: up X, along +Z (an outside corner), up X again (inside),
  // along +Z (outside), then G40 with its end. G42 is the positive radius on a lathe: the
  // path lies left of the direction of travel in (Z, X); G41 on the contour mirrored in Z
  // gives the mirrored path.
  const double r = 0.8;
  const std::vector<PlanePoint> contour = {Pt(-30, 0),  Pt(-30, 10), Pt(-10, 10),
                                           Pt(-10, 20), Pt(0, 20),   Pt(5, 20)};
  for (const double mirror : {1.0, -1.0}) {
    SCOPED_TRACE(mirror);
    std::vector<std::string> lines = {Line("G0", mirror * contour[0].p, contour[0].q)};
    lines.push_back(Line(mirror > 0 ? "G42 G1" : "G41 G1", mirror * contour[1].p, contour[1].q));
    for (size_t i = 2; i + 1 < contour.size(); ++i) {
      lines.push_back(Line("G1", mirror * contour[i].p, contour[i].q));
    }
    lines.push_back(Line("G40 G1", mirror * contour.back().p, contour.back().q));
    lines.push_back("M30");
    const auto moves = RunContour(lines, r);
    std::vector<Move> expected = {{contour[0].p, contour[0].q, 0}};
    for (size_t i = 1; i + 2 < contour.size(); ++i) {
      const PlanePoint k = OffsetCorner(contour[i - 1], contour[i], contour[i + 1], r);
      expected.push_back({k.p, k.q, 1});
    }
    expected.push_back({contour[4].p, contour[4].q + r, 1});  // not joined to the G40 line
    expected.push_back({contour[5].p, contour[5].q, 1});      // G40 with its end
    ExpectMoves(moves, expected, mirror);
    EXPECT_NEAR(expected[2].z, -10.8, kTol) << "the test's offsetter: the inside corner";
  }
}

TEST_F(LatheCompensationTest, ASharpOutsideTurnGetsAnArcAboutTheCorner) {
  // Along -Z, then a right turn of 150 degrees up and back along +Z: the offsets cross on an
  // arc wider than a right angle, so an arc of radius r about the corner joins them
  // (clockwise: R > 0). The first corner, collinear, meets at the plain offset end.
  const double r = 0.8;
  const double a = 30.0 * kPi / 180.0;
  const double ez = std::round((-20 + 10 * std::cos(a)) * 1e6) / 1e6;
  const double ex = std::round((10 + 10 * std::sin(a)) * 1e6) / 1e6;
  const auto moves = RunContour({Line("G0", 10, 10), Line("G42 G1", 0, 10), Line("G1", -20, 10),
                                 Line("G1", ez, ex), "G40", "M30"},
                                r);
  const double len = std::hypot(ez + 20, ex - 10);
  const double nz = -(ex - 10) / len * r;
  const double nx = (ez + 20) / len * r;
  ExpectMoves(moves,
              {{10, 10, 0},
               {0, 10 - r, 1},
               {-20, 10 - r, 1},
               {-20 + nz, 10 + nx, 2},
               {ez + nz, ex + nx, 1}},
              1.0);
}

TEST_F(LatheCompensationTest, ACounterClockwiseArcIsOffsetAboutItsFittedCentre) {
  // A line along +Z into a counter-clockwise quarter arc of radius 10 about (Z 0, X 20),
  // from (Z 0, X 10) to (Z 10, X 20): under G42 (left of travel) the offset circle shrinks
  // by r and meets the line's offset where it touches it.
  const double r = 0.8;
  const auto moves = RunContour({Line("G0", -20, 5), Line("G42 G1", -20, 10), Line("G1", 0, 10),
                                 "G3 Z10 X40 I40 K0", Line("G40 G1", 20, 20), "M30"},
                                r);
  ASSERT_EQ(moves.size(), 5u);
  // The line's offset X = 10 + r meets the circle of radius 10 - r about (0, 20) at
  // (0, 10 + r): the tangent point.
  EXPECT_NEAR(moves[2].z, 0.0, 1e-6);
  EXPECT_NEAR(moves[2].x, 10 + r, 1e-6);
  EXPECT_EQ(moves[3].kind, 3);
  EXPECT_NEAR(std::hypot(moves[3].z - 0.0, moves[3].x - 20.0), 10 - r, 1e-6)
      << "the arc ends on its offset circle";
  EXPECT_TRUE(finite_);
}

TEST_F(LatheCompensationTest, RandomContoursStayFinite) {
  std::mt19937 random(78);
  std::uniform_real_distribution<double> coordinate(-50.0, 50.0);
  std::uniform_real_distribution<double> radius(0.0, 4.0);
  std::uniform_int_distribution<int> kind(0, 3);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> lines = {"G0 Z0 X0"};
    char line[160];
    for (int i = 0; i < 8; ++i) {
      const int k = kind(random);
      const char* start = i == 0 ? (round % 2 == 0 ? "G41 " : "G42 ") : "";
      if (k <= 1) {
        std::snprintf(line, sizeof line, "%sG1 Z%.4f X%.4f", start, coordinate(random),
                      coordinate(random));
      } else {
        std::snprintf(line, sizeof line, "%sG%d Z%.4f X%.4f R%.4f", start, k, coordinate(random),
                      coordinate(random), 60.0 + coordinate(random));
      }
      lines.push_back(line);
    }
    lines.push_back(round % 3 == 0 ? "G40" : "G40 Z0 X0");
    lines.push_back("M30");
    RunContour(lines, radius(random));
    ASSERT_TRUE(finite_) << lines[1];
    const LathePreparedBlockRing& ring = *ring_;
    ASSERT_TRUE(ring.count >= 0 && ring.count <= ring.capacity &&
                ring.count == ring.writeIndex - ring.readIndex);
  }
}

}  // namespace
}  // namespace server_testing
