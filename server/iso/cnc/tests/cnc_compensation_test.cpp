// The tool-radius compensation of CNC heads: the offset predicates and constructions as a
// table, and contours written as program text run through the real block reader and
// preparation, the delivered targets checked against an offsetter of the test's own.
#include "server/iso/cnc/cnc_compensation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/head_settings.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_block_modal.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_compensation_geometry.h"
#include "server/iso/cnc/cnc_element_stream.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/testing/cnc_executor_fixture.h"
#include "server/iso/testing/compensation_contours.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"

namespace server_testing {
namespace {

constexpr double kTol = 1e-9;

void Put(double (&v)[2], double p, double q) {
  v[0] = p;
  v[1] = q;
}

// A block S -> E already offset by r: a line, or an arc about centre m of kind 2 or 3.
IsoBlock Element(PlanePoint s, PlanePoint e, double r, int16_t kind = 1, PlanePoint m = {}) {
  IsoBlock b{};
  IsoPreparedFields& p = b.prepared;
  p.compensationSide = kind;
  Put(p.start, s.p, s.q);
  Put(p.end, e.p, e.q);
  Put(p.compensatedStart, s.p, s.q);
  Put(p.compensatedEnd, e.p, e.q);
  Put(p.centre, m.p, m.q);
  if (kind == 1) {
    PlaneLine l{};
    LineThrough2Points(s, e, l);
    p.programmedLine[0] = p.offsetLine[0] = l.s;
    p.programmedLine[1] = p.offsetLine[1] = l.c;
    p.programmedLine[2] = l.d;
    p.offsetLine[2] = l.d + r;
  } else {
    const double rr = std::hypot(s.p - m.p, s.q - m.q);
    p.programmedCircle[0] = p.offsetCircle[0] = m.p;
    p.programmedCircle[1] = p.offsetCircle[1] = m.q;
    p.programmedCircle[2] = rr;
    p.offsetCircle[2] = kind == 2 ? rr + r : rr - r;
  }
  ComputePlainOffsetsCnc(b, r, 0, 1);
  return b;
}

TEST(CncCompensationGeometryTest, PredicatesFollowTheirTolerances) {
  EXPECT_EQ(CornerArcDirectionCnc(2.0), 2);
  EXPECT_EQ(CornerArcDirectionCnc(-2.0), 3);
  EXPECT_EQ(CornerArcDirectionCnc(0.0), 3);
  // A quarter arc from (1,0) to (0,1) about the origin, counter-clockwise: the end points are
  // on the arc, a point beyond them is not.
  const PlanePoint o = Pt(0, 0);
  EXPECT_TRUE(IsPointOnArcCnc(Pt(1, 0), Pt(1, 0), Pt(0, 1), o, 3));
  EXPECT_TRUE(IsPointOnArcCnc(Pt(0, 1), Pt(1, 0), Pt(0, 1), o, 3));
  EXPECT_TRUE(IsPointOnArcCnc(Pt(0.7, 0.7), Pt(1, 0), Pt(0, 1), o, 3));
  EXPECT_FALSE(IsPointOnArcCnc(Pt(-1, 0), Pt(1, 0), Pt(0, 1), o, 3));
  EXPECT_FALSE(IsPointOnArcCnc(Pt(0.7, 0.7), Pt(1, 0), Pt(0, 1), o, 2)) << "the long way round";
  // The corner arc is strict: its end points are not on it.
  // The corner arc leaves out its start point only.
  EXPECT_FALSE(IsPointOnCornerArcCnc(Pt(0, 1), Pt(0, 1), Pt(1, 0), o, 2.0));
  EXPECT_TRUE(IsPointOnCornerArcCnc(Pt(1, 0), Pt(0, 1), Pt(1, 0), o, 2.0));
  EXPECT_TRUE(IsPointOnCornerArcCnc(Pt(0.7, 0.7), Pt(0, 1), Pt(1, 0), o, 2.0));
  EXPECT_FALSE(IsPointOnCornerArcCnc(Pt(0.7, 0.7), Pt(0, 1), Pt(1, 0), o, -2.0));
  EXPECT_TRUE(IsPointOnCornerArcCnc(Pt(0.7, 0.7), Pt(1, 0), Pt(0, 1), o, -2.0));

  // The box of (0,0)-(10,5) on its edges, with the tolerance of 0.00001 outside them; the
  // box of the reversed segment takes the tolerance only below its first corner.
  struct BoxCase {
    PlanePoint p;
    bool inside;
    bool insideReversed;
  };
  const BoxCase boxes[] = {
      {Pt(0, 0), true, true},         {Pt(10, 5), true, true},
      {Pt(5, 2.5), true, true},       {Pt(10.000009, 5), true, false},
      {Pt(10.0001, 5), false, false}, {Pt(-0.000009, 0), true, true},
      {Pt(-0.0001, 0), false, false}, {Pt(5, 5.0001), false, false},
      {Pt(5, -0.000009), true, true}, {Pt(10, 2.5), true, false},
  };
  for (const BoxCase& c : boxes) {
    EXPECT_EQ(IsPointInSegmentBox(c.p, Pt(0, 0), Pt(10, 5)), c.inside) << c.p.p << " " << c.p.q;
    EXPECT_EQ(IsPointInSegmentBox(c.p, Pt(10, 5), Pt(0, 0)), c.insideReversed)
        << c.p.p << " " << c.p.q << " reversed";
  }
}

// PiecesWithin answers as PieceDistance (x, y) < d to the bit: on the edges of d (a point on
// it, a hair inside and outside), crossing and touching lines, a line of no length, arcs, values
// that are no number or infinite, far coordinates, and seeded random short lines about a radius
// apart (the clearance check's pairs).
TEST(CncCompensationGeometryTest, PiecesWithinAnswersAsTheDistance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto piece = [](double ax, double ay, double bx, double by, int16_t kind = 1, double mx = 0,
                        double my = 0) {
    return PathPiece{Pt(ax, ay), Pt(bx, by), Pt(mx, my), kind};
  };
  const double d = 2.0 - 1e-6;
  struct Case {
    const char* name;
    PathPiece x;
    PathPiece y;
    double d;
  };
  const Case cases[] = {
      {"two apart", piece(0, 0, 10, 0), piece(0, 2, 10, 2), d},
      {"on d", piece(0, 0, 10, 0), piece(0, d, 10, d), d},
      {"a hair inside", piece(0, 0, 10, 0), piece(0, std::nextafter(d, 0.0), 10, 5), d},
      {"a hair outside", piece(0, 0, 10, 0), piece(5, std::nextafter(d, 9.0), 5, 9), d},
      {"crossing", piece(0, 0, 10, 10), piece(0, 10, 10, 0), d},
      {"touching ends", piece(0, 0, 5, 0), piece(5, 0, 9, 7), d},
      {"no length", piece(3, 1, 3, 1), piece(0, 0, 10, 0), d},
      // Inside d by its sum of squares, not by hypot.
      {"where squares and hypot differ",
       piece(-1.906723890206983, 0.60365553630771018, -1.906723890206983, 0.60365553630771018),
       piece(0, 0, 0, 0), d},
      {"both of no length", piece(3, 1, 3, 1), piece(3, 1, 3, 1), 0.0},
      {"d negative", piece(0, 0, 10, 0), piece(0, 0, 10, 0), -1.0},
      {"d not a number", piece(0, 0, 10, 0), piece(0, 1, 10, 1), nan},
      {"an end not a number", piece(0, nan, 10, 0), piece(0, 1, 10, 1), d},
      {"an end infinite", piece(0, 0, inf, 0), piece(0, 1, 10, 1), d},
      {"far coordinates", piece(1e300, 0, -1e300, 0), piece(0, 1e300, 0, 1.5e300), d},
      {"tiny d", piece(0, 0, 1e-160, 0), piece(0, 1e-161, 1e-160, 1e-161), 1e-160},
      {"a line and an arc", piece(0, 0, 10, 0), piece(2, 3, 8, 3, 2, 5, 7), d},
      {"two arcs", piece(0, 2, 4, 2, 3, 2, 2), piece(5, 2, 9, 2, 2, 7, 2), d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PiecesWithin(c.x, c.y, c.d), PieceDistance(c.x, c.y) < c.d);
    EXPECT_EQ(PiecesWithin(c.y, c.x, c.d), PieceDistance(c.y, c.x) < c.d);
  }
  std::mt19937 random(7);
  std::uniform_real_distribution<double> at(-3.0, 3.0);
  int near = 0;
  for (int i = 0; i < 20000; ++i) {
    const PathPiece x = piece(at(random), at(random), at(random), at(random));
    const PathPiece y = piece(at(random), at(random), at(random), at(random));
    const bool within = PieceDistance(x, y) < d;
    near += within ? 1 : 0;
    ASSERT_EQ(PiecesWithin(x, y, d), within) << i;
  }
  EXPECT_GT(near, 1000);
  EXPECT_LT(near, 19000);
}

TEST(CncCompensationGeometryTest, PlainOffsetsChoosersAndInversion) {
  // G41 (R 2) on +X: the offset is left, at y = 2; on a clockwise arc the radius grows.
  const IsoBlock line = Element(Pt(0, 0), Pt(10, 0), 2.0);
  EXPECT_NEAR(line.prepared.plainStart[1], 2.0, kTol);
  EXPECT_NEAR(line.prepared.plainEnd[0], 10.0, kTol);
  EXPECT_NEAR(line.prepared.target[1], 2.0, kTol) << "the plane targets become P2";
  const IsoBlock cw = Element(Pt(0, 5), Pt(5, 0), 2.0, 2, Pt(0, 0));
  EXPECT_NEAR(cw.prepared.plainStart[1], 7.0, kTol);
  EXPECT_NEAR(cw.prepared.plainEnd[0], 7.0, kTol);
  const IsoBlock ccw = Element(Pt(5, 0), Pt(0, 5), 2.0, 3, Pt(0, 0));
  EXPECT_NEAR(ccw.prepared.plainStart[0], 3.0, kTol);

  // Equal distances keep the first candidate.
  EXPECT_EQ(NearerToOffsetStartCnc(line, Pt(1, 2), Pt(-1, 2)), 1);
  EXPECT_EQ(NearerToOffsetStartCnc(line, Pt(3, 2), Pt(-1, 2)), 2);
  EXPECT_EQ(NearerToProgrammedStartCnc(line, Pt(0, 1), Pt(0, -1)), 1);
  EXPECT_EQ(NearerToProgrammedStartCnc(line, Pt(0, 2), Pt(0, -1)), 2);

  // A line whose offset runs backwards is inverted; one that shrank to under 0.00001 is not.
  IsoBlock turned = line;
  Put(turned.prepared.compensatedStart, 8, 2);
  Put(turned.prepared.compensatedEnd, 3, 2);
  EXPECT_TRUE(IsElementInvertedCnc(turned));
  Put(turned.prepared.compensatedEnd, 8.000005, 2);
  EXPECT_FALSE(IsElementInvertedCnc(turned));
  IsoBlock point = Element(Pt(1, 1), Pt(1, 1), 2.0);
  EXPECT_FALSE(IsElementInvertedCnc(point)) << "a zero-length line";
  EXPECT_FALSE(IsElementInvertedCnc(line));
}

// The radius and plane axes of a seeded plain-offsets round: now and then a radius of any scale
// and a plane axis that has no target.
struct PlainOffsetsCase {
  PlainOffsetsCase(int round, std::mt19937_64& rng)
      : abscissa(round % 11 == 0 ? -1 : 0), ordinate(round % 13 == 0 ? kIsoBlockAxes : 1) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-500, 500);
    radius = round % 7 == 0 ? std::ldexp(unit(rng), exponent(rng)) : 2.0 * unit(rng);
  }
  double radius = 0.0;
  int abscissa;
  int ordinate;
};

// The join's plain offsets of its previous element and its block, two lines' taken as one
// pair: every byte as ComputePlainOffsets leaves each, taken one by one, over seeded joined
// and separate elements of every scale, lines of no length, arcs and values that are not
// finite; the pair is taken on the contour's lines.
TEST(CncCompensationGeometryTest, JoinedPlainOffsetsAreThoseTakenOneByOne) {
  std::mt19937_64 rng(20261219u);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-500, 500);
  std::uniform_int_distribution<int> kind(0, 9);
  const double odd[] = {0.0,   -0.0,    std::nan(""), std::numeric_limits<double>::infinity(),
                        1e300, 0x1p-500};
  std::uniform_int_distribution<size_t> oddIndex(0, std::size(odd) - 1);
  const auto coordinate = [&](int e) {
    return kind(rng) == 0 ? odd[oddIndex(rng)] : std::ldexp(unit(rng), e);
  };
  int paired = 0;
  constexpr int kRounds = 500000;
  for (int round = 0; round < kRounds; ++round) {
    // Both filled byte for byte alike (their padding too), then taken each way.
    IsoPreparedFields start[2];
    std::memset(start, 0x5a, sizeof start);
    for (IsoPreparedFields& f : start) {
      f.compensationSide = kind(rng) == 0 ? int16_t(2 + round % 2) : int16_t{1};
      Put(f.centre, unit(rng), unit(rng));
    }
    const int e = round % 4 == 0 ? exponent(rng) : 3;
    const bool joined = round % 3 != 0;
    Put(start[0].start, coordinate(e), coordinate(e));
    Put(start[0].end, coordinate(e), coordinate(e));
    if (joined) {
      // A contour's steps: the previous element ends where the block starts.
      Put(start[1].start, start[0].end[0], start[0].end[1]);
    } else {
      Put(start[1].start, coordinate(e), coordinate(e));
    }
    Put(start[1].end, start[1].start[0] + coordinate(e - 3), start[1].start[1] + coordinate(e - 3));
    if (round % 50 == 0) Put(start[1].end, start[1].start[0], start[1].start[1]);
    const PlainOffsetsCase at(round, rng);
    const double radius = at.radius;
    const int abscissa = at.abscissa;
    const int ordinate = at.ordinate;
    IsoPreparedFields want[2];
    IsoPreparedFields got[2];
    std::memcpy(want, start, sizeof start);
    std::memcpy(got, start, sizeof start);
    ComputePlainOffsets(want[0], radius, -1, -1);
    ComputePlainOffsets(want[1], radius, abscissa, ordinate);
    ComputeJoinedPlainOffsets(got[0], got[1], radius, abscissa, ordinate);
    ASSERT_EQ(std::memcmp(got, want, sizeof got), 0)
        << std::hexfloat << "round " << round << " radius " << radius << " first "
        << start[0].start[0] << " " << start[0].start[1] << " -> " << start[0].end[0] << " "
        << start[0].end[1] << " second " << start[1].start[0] << " " << start[1].start[1] << " -> "
        << start[1].end[0] << " " << start[1].end[1];
#if defined(__SSE2__)
    IsoPreparedFields pair[2];
    std::memcpy(pair, start, sizeof start);
    if (!IsArcElement(pair[0]) && !IsArcElement(pair[1]) &&
        PlainOffsetsOfTwoLines(pair[0], pair[1], radius)) {
      ++paired;
    }
#endif
  }
  // The pair is the join's common path wherever the library's hypot is taken inline.
  if (kHypotFastPath) EXPECT_GT(paired, kRounds / 4);
}

// The programmed join with the plain offsets of both elements taken on the corner found, not
// reloaded: every byte as the join and then the plain offsets one after the other leave them,
// over seeded contour steps of every scale, sharp and gentle turns, parallel and coincident
// lines, lines of no length, arcs and values that are not finite.
TEST(CncCompensationGeometryTest, TheJoinTakesThePlainOffsetsOnItsCornerAsAfterIt) {
  std::mt19937_64 rng(20261218u);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-300, 300);
  std::uniform_int_distribution<int> kind(0, 19);
  const double odd[] = {0.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300};
  std::uniform_int_distribution<size_t> oddIndex(0, std::size(odd) - 1);
  for (int round = 0; round < 300000; ++round) {
    const int e = round % 4 == 0 ? exponent(rng) : 2;
    const double step = std::ldexp(1.0, round % 5 == 0 ? exponent(rng) : e - 3);
    const auto near = [&](double x) { return x + step * unit(rng); };
    // A contour's three points, the last one sometimes on the first line (no turn) or back on
    // it (a turn of a half turn), or at the corner.
    const PlanePoint a{std::ldexp(unit(rng), e), std::ldexp(unit(rng), e), 0.0};
    const PlanePoint b{near(a.p), near(a.q), 0.0};
    PlanePoint c{near(b.p), near(b.q), 0.0};
    if (round % 17 == 0) c = {b.p + (b.p - a.p) * unit(rng), b.q + (b.q - a.q) * unit(rng), 0.0};
    if (round % 23 == 0) c = b;
    IsoPreparedFields start[2];
    std::memset(start, 0x5a, sizeof start);
    const PlanePoint ends[2][2] = {{a, b}, {b, c}};
    for (int i = 0; i < 2; ++i) {
      IsoPreparedFields& f = start[i];
      f.compensationSide = kind(rng) == 0 ? int16_t(2 + round % 2) : int16_t{1};
      Put(f.start, ends[i][0].p, ends[i][0].q);
      Put(f.end, ends[i][1].p, ends[i][1].q);
      PlaneLine l{unit(rng), unit(rng), unit(rng)};
      (void)LineThrough2Points(ends[i][0], ends[i][1], l);
      double* line[2] = {f.programmedLine, f.offsetLine};
      for (double* to : line) {
        to[0] = l.s;
        to[1] = l.c;
        to[2] = l.d;
      }
      const double r = std::hypot(unit(rng), unit(rng));
      double* circle[2] = {f.programmedCircle, f.offsetCircle};
      for (double* to : circle) {
        to[0] = ends[i][0].p + r;
        to[1] = ends[i][0].q;
        to[2] = r;
      }
      Put(f.centre, f.programmedCircle[0], f.programmedCircle[1]);
      if (kind(rng) == 0) f.programmedLine[kind(rng) % 3] = odd[oddIndex(rng)];
      if (kind(rng) == 0) f.end[kind(rng) % 2] = odd[oddIndex(rng)];
    }
    // The previous element's start sometimes off its line, as a join with an older entry
    // leaves it.
    if (round % 7 == 0) Put(start[0].start, near(a.p), near(a.q));
    const PlainOffsetsCase at(round, rng);
    IsoPreparedFields want[2];
    IsoPreparedFields got[2];
    std::memcpy(want, start, sizeof start);
    std::memcpy(got, start, sizeof start);
    (void)JoinProgrammedPath(want[1], want[0]);
    ComputeJoinedPlainOffsets(want[0], want[1], at.radius, at.abscissa, at.ordinate);
    if (IsArcElement(got[0]) || IsArcElement(got[1])) {
      JoinArcsWithPlainOffsets(got[1], got[0], at.radius, at.abscissa, at.ordinate);
    } else {
      PlainOffsetsOfJoinedLines(got[1], got[0], JoinProgrammedLines(got[1], got[0]), at.radius,
                                at.abscissa, at.ordinate);
    }
    ASSERT_EQ(std::memcmp(got, want, sizeof got), 0)
        << std::hexfloat << "round " << round << " radius " << at.radius << " points " << a.p << " "
        << a.q << ", " << b.p << " " << b.q << ", " << c.p << " " << c.q;
  }
}

TEST(CncCompensationGeometryTest, OffsetElementsCrossInsideBothSegments) {
  // The slot (0,0)-(20,0)-(20,-10)-(24,-10)-(24,0) under R 3, corners joined: the offset
  // of the way up, x = 21 from (21,-7) to (21,3), meets the first offset, y = 3 from (0,3)
  // to (23,3), at (21,3).
  IsoBlock first = Element(Pt(0, 0), Pt(20, 0), 3.0);
  IsoBlock up = Element(Pt(24, -10), Pt(24, 0), 3.0);
  Put(first.prepared.compensatedStart, 0, 3);
  Put(first.prepared.compensatedEnd, 23, 3);
  Put(up.prepared.compensatedStart, 21, -7);
  Put(up.prepared.compensatedEnd, 21, 3);
  PlanePoint x{};
  ASSERT_TRUE(IntersectOffsetElementsCnc(up, first, x, 1, 0, 3));
  EXPECT_NEAR(x.p, 21.0, kTol);
  EXPECT_NEAR(x.q, 3.0, kTol);
  // An approach element or a dropped one is never crossed.
  IsoBlock marked = first;
  marked.prepared.cutOutMark = 1;
  EXPECT_FALSE(IntersectOffsetElementsCnc(up, marked, x, 1, 0, 3));
  marked = first;
  marked.prepared.approachElement = 1;
  EXPECT_FALSE(IntersectOffsetElementsCnc(up, marked, x, 1, 0, 3));
  // Types 3 and 4 look at another line's plain offset only near the scan end.
  const IsoBlock longer = Element(Pt(0, 0), Pt(30, 0), 3.0);
  EXPECT_FALSE(IntersectOffsetElementsCnc(up, longer, x, 3, 0, 3));
  EXPECT_TRUE(IntersectOffsetElementsCnc(up, longer, x, 3, 0, 2));
  EXPECT_FALSE(IntersectOffsetElementsCnc(up, longer, x, 4, 0, 2)) << "(21, 3) is off P1-P2";
  // A line through a circle: the crossing on the arc segment.
  const IsoBlock arc = Element(Pt(-5, 10), Pt(5, 10), 0.0, 2, Pt(0, 10));
  const IsoBlock across = Element(Pt(0, 0), Pt(0, 20), 0.0);
  ASSERT_TRUE(IntersectOffsetElementsCnc(across, arc, x, 1, 0, 3));
  EXPECT_NEAR(x.p, 0.0, kTol);
  EXPECT_NEAR(x.q, 15.0, kTol);
}

TEST(CncCompensationGeometryTest, ProgrammedCornerMovesOntoTheCrossing) {
  IsoBlock previous = Element(Pt(0, 0), Pt(10, 0), 1.0);
  IsoBlock current = Element(Pt(10.0, 0.00002), Pt(10, -10), 1.0);
  current.prepared.programmedLine[2] = current.prepared.offsetLine[2] - 1.0;
  EXPECT_EQ(JoinProgrammedPathCnc(current, previous), 1);
  EXPECT_NEAR(previous.prepared.end[0], 10.0, 1e-6);
  EXPECT_NEAR(previous.prepared.end[1], 0.0, 1e-12);
  EXPECT_NEAR(current.prepared.start[1], 0.0, 1e-12);
  // Parallel lines keep the previous element's end.
  IsoBlock again = Element(Pt(10, 0), Pt(20, 0), 1.0);
  IsoBlock before = Element(Pt(0, 0), Pt(10, 0), 1.0);
  JoinProgrammedPathCnc(again, before);
  EXPECT_EQ(before.prepared.end[0], 10.0);
}

// Angles of the pre-tests' sides and the exact tests' tolerances, and a little either side.
double NearBoundary(std::mt19937_64& rng, const std::vector<double>& sides) {
  std::uniform_int_distribution<size_t> side(0, sides.size() - 1);
  std::uniform_real_distribution<double> exponent(-16.0, -1.0);
  std::bernoulli_distribution below(0.5);
  const double offset = std::pow(10.0, exponent(rng));
  return sides[side(rng)] + (below(rng) ? -offset : offset);
}

PlanePoint Turned(const PlanePoint& origin, double angle, double length) {
  return Pt(origin.p + length * std::cos(angle), origin.q + length * std::sin(angle));
}

// The corner and inversion tests decide on their vectors where these leave no doubt and on
// the angles and lengths elsewhere: the same answer either way, on corners and lines whose
// angles lie at the sides of both tests and at random, at every scale, degenerate or not.
TEST(CncCompensationGeometryTest, VectorPreTestsDecideAsAnglesAndLengthsDo) {
  constexpr double kPi = 3.141592653589793;
  const std::vector<double> cornerSides{0.0,
                                        1e-5,
                                        2e-5,
                                        1e-4,
                                        5e-4,
                                        1e-3,
                                        kPi / 2.0 - 0.02,
                                        kPi / 2.0,
                                        kPi / 2.0 + 1e-5,
                                        kPi,
                                        2.0 * kPi - 1e-3,
                                        2.0 * kPi - 2e-5,
                                        2.0 * kPi - 1e-5,
                                        2.0 * kPi};
  const std::vector<double> lineSides{0.0, 1e-8, 1e-5, kPi / 2.0, kPi, 3.0 * kPi / 2.0};
  std::mt19937_64 rng(20261217u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  std::uniform_real_distribution<double> scaleExponent(-8.0, 8.0);
  std::bernoulli_distribution coin(0.5);
  const auto any = [&](double scale) {
    return Pt(scale * (2 * unit(rng) - 1), scale * (2 * unit(rng) - 1));
  };
  const auto turn = [&](const std::vector<double>& sides) {
    return coin(rng) ? NearBoundary(rng, sides) : angle(rng);
  };
  int wide = 0;
  int inverted = 0;
  constexpr int kRounds = 1000000;
  for (int round = 0; round < kRounds; ++round) {
    const double scale = std::pow(10.0, scaleExponent(rng));
    // A corner about m: its arc from a (previous P2) to b (current P1), a crossing p at an
    // angle from a or b and a distance of its own.
    IsoPreparedFields previous{};
    IsoPreparedFields current{};
    const PlanePoint m = any(scale * 10.0);
    const double r = scale * (coin(rng) ? 1.0 : 0.5 + unit(rng));
    const double wa = angle(rng);
    const double wb = wa + turn(cornerSides) * (coin(rng) ? 1.0 : -1.0);
    const PlanePoint a = Turned(m, wa, r);
    const PlanePoint b = round % 97 == 0 ? m : Turned(m, wb, r * (coin(rng) ? 1.0 : unit(rng)));
    const double wp = (coin(rng) ? wa : wb) + turn(cornerSides) * (coin(rng) ? 1.0 : -1.0);
    const PlanePoint p = round % 89 == 0 ? m : Turned(m, wp, r * 2.0 * unit(rng));
    Put(previous.end, m.p, m.q);
    Put(previous.plainEnd, a.p, a.q);
    Put(current.plainStart, b.p, b.q);
    const double radius = coin(rng) ? r : -r;
    const bool expected = IsWideCornerByAngles(p, previous, current, radius);
    ASSERT_EQ(IsWideCorner(p, previous, current, radius), expected)
        << std::hexfloat << "round " << round << " p " << p.p << " " << p.q << " a " << a.p << " "
        << a.q << " b " << b.p << " " << b.q << " m " << m.p << " " << m.q << " r " << radius;
    wide += expected ? 1 : 0;

    // A line s -> e and an offset segment turned from it, both of lengths about the
    // tolerance or of the scale.
    const PlanePoint s = any(scale * 10.0);
    const double w = angle(rng);
    const auto length = [&] { return coin(rng) ? 1e-5 * (0.5 + unit(rng)) : scale * unit(rng); };
    const PlanePoint e = Turned(s, w, length());
    const PlanePoint os = any(scale * 10.0);
    const PlanePoint oe = round % 101 == 0 ? os : Turned(os, w + turn(lineSides), length());
    const bool turned = IsLineInvertedByLengths(s, e, os, oe);
    ASSERT_EQ(IsLineInverted(s, e, os, oe), turned)
        << std::hexfloat << "round " << round << " s " << s.p << " " << s.q << " e " << e.p << " "
        << e.q << " os " << os.p << " " << os.q << " oe " << oe.p << " " << oe.q;
    inverted += turned ? 1 : 0;

    // A distance against a limit of about its own size.
    const double limit =
        std::hypot(e.p - s.p, e.q - s.q) * (coin(rng) ? 1.0 : 1.0 + NearBoundary(rng, {0.0}));
    ASSERT_EQ(IsShorterThan(s, e, limit), std::hypot(e.p - s.p, e.q - s.q) < limit)
        << std::hexfloat << "round " << round << " s " << s.p << " " << s.q << " e " << e.p << " "
        << e.q << " limit " << limit;
  }
  // Both answers came up often enough for the comparison to mean something.
  EXPECT_GT(wide, kRounds / 20);
  EXPECT_LT(wide, kRounds - kRounds / 20);
  EXPECT_GT(inverted, kRounds / 20);
  EXPECT_LT(inverted, kRounds - kRounds / 20);
  // What cannot be told apart without the library is left to it.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  for (const PlanePoint& odd :
       {Pt(nan, 0), Pt(inf, 1), Pt(-inf, inf), Pt(1e300, 1e300), Pt(1e-300, 0)}) {
    IsoPreparedFields previous{};
    IsoPreparedFields current{};
    Put(previous.plainEnd, odd.p, odd.q);
    Put(current.plainStart, 1, 0);
    for (double radius : {1.0, -1.0}) {
      EXPECT_EQ(IsWideCorner(Pt(0, 1), previous, current, radius),
                IsWideCornerByAngles(Pt(0, 1), previous, current, radius));
      EXPECT_EQ(IsWideCorner(odd, current, previous, radius),
                IsWideCornerByAngles(odd, current, previous, radius));
    }
    EXPECT_EQ(IsLineInverted(Pt(0, 0), odd, Pt(0, 0), Pt(1, 0)),
              IsLineInvertedByLengths(Pt(0, 0), odd, Pt(0, 0), Pt(1, 0)));
    EXPECT_EQ(IsLineInverted(Pt(0, 0), Pt(1, 0), odd, Pt(1, 0)),
              IsLineInvertedByLengths(Pt(0, 0), Pt(1, 0), odd, Pt(1, 0)));
  }
}

#if defined(__SSE2__)
// The corner's pre-test on pairs answers as the one on six numbers: corner arcs of every span
// with crossings on and off them, at every scale, about the margins of its products (1e-280,
// 1e300) and with values that are not finite.
TEST(CncCompensationGeometryTest, TheCornerPreTestOnPairsAnswersAsOnSixNumbers) {
  constexpr double kPi = 3.141592653589793;
  std::mt19937_64 rng(20261220u);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-160, 160);
  std::uniform_int_distribution<int> oddOne(0, 40);
  const double odd[] = {0.0,    -0.0,   1e300,        -1e300,
                        1e-141, 1e-140, std::nan(""), std::numeric_limits<double>::infinity()};
  int narrow = 0;
  constexpr int kRounds = 1000000;
  for (int round = 0; round < kRounds; ++round) {
    const double scale = std::ldexp(1.0, exponent(rng));
    const double wu = angle(rng);
    const double ww = wu + (round % 3 == 0 ? kPi / 2.0 + 0.02 * (unit(rng) - 0.5) : angle(rng));
    const double wx = (round % 2 == 0 ? wu : ww) + 1e-4 * (unit(rng) - 0.5) * (round % 5);
    double v[6] = {scale * std::cos(wu),
                   scale * std::sin(wu),
                   scale * std::cos(ww),
                   scale * std::sin(ww),
                   2 * scale * unit(rng) * std::cos(wx),
                   2 * scale * unit(rng) * std::sin(wx)};
    if (oddOne(rng) < static_cast<int>(std::size(odd))) v[round % 6] = odd[oddOne(rng) % 8];
    const bool want = ClearlyNarrowCorner(v[0], v[1], v[2], v[3], v[4], v[5]);
    const bool got = ClearlyNarrowCornerOfPairs(_mm_set_pd(v[1], v[0]), _mm_set_pd(v[3], v[2]),
                                                _mm_set_pd(v[5], v[4]));
    ASSERT_EQ(got, want) << std::hexfloat << "round " << round << " u " << v[0] << " " << v[1]
                         << " w " << v[2] << " " << v[3] << " x " << v[4] << " " << v[5];
    narrow += want ? 1 : 0;
  }
  EXPECT_GT(narrow, kRounds / 10);
  EXPECT_LT(narrow, kRounds - kRounds / 10);
}
#endif

// The corner of two joined lines told from their ends: wherever it says clearly narrow, the
// corner's pre-test on the plain offsets the join takes says so too (so the corner is not
// wide); its guards and margins are met about their bounds: corners turning about 0, a right
// angle and a half turn, crossings about the wedge's sides and on the arc, the corner up to
// 1e8 radii from the origin, radii and steps of every scale, values that are not finite.
TEST(CncCompensationGeometryTest, AJoinedLinesCornerToldFromItsEndsIsNarrowOnItsPlainOffsets) {
  constexpr double kPi = 3.141592653589793;
  std::mt19937_64 rng(20261221u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 7);
  const double odd[] = {0.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 1e-300};
  // An angle within a seeded distance of 10^-13 to 10^-2 rad of a.
  const auto about = [&](double a) {
    return a + std::pow(10.0, -13.0 + 11.0 * unit(rng)) * (unit(rng) < 0.5 ? -1.0 : 1.0);
  };
  const double bounds[] = {0.0, -1e-4, kPi / 2.0 - 0.02, kPi / 2.0, kPi - 1e-3, kPi, -kPi / 2.0};
  int told = 0;
  int narrow = 0;
  constexpr int kRounds = 1000000;
  for (int round = 0; round < kRounds; ++round) {
    const double radius =
        (round % 2 == 0 ? 1.0 : -1.0) *
        std::pow(10.0, round % 11 == 0 ? -60.0 + 120.0 * unit(rng) : -3.0 + 5.0 * unit(rng));
    const double far = std::pow(10.0, round % 3 == 0 ? 8.5 * unit(rng) : 3.0 * unit(rng));
    const PlanePoint m{far * std::fabs(radius) * (2.0 * unit(rng) - 1.0),
                       far * std::fabs(radius) * (2.0 * unit(rng) - 1.0), 0.0};
    const double heading = 2.0 * kPi * unit(rng);
    const double turn = pick(rng) < 6 ? about(bounds[round % 7]) : 2.0 * kPi * unit(rng);
    const double step = std::fabs(radius) * std::pow(10.0, -4.0 + 8.0 * unit(rng));
    const PlanePoint s{m.p - step * std::cos(heading), m.q - step * std::sin(heading), 0.0};
    const double onward = step * std::pow(10.0, 2.0 * unit(rng) - 1.0);
    PlanePoint e{m.p + onward * std::cos(heading + turn), m.q + onward * std::sin(heading + turn),
                 0.0};
    IsoPreparedFields previous{};
    IsoPreparedFields current{};
    previous.compensationSide = 1;
    current.compensationSide = 1;
    Put(previous.start, s.p, s.q);
    Put(previous.end, m.p, m.q);
    Put(current.start, m.p, m.q);
    Put(current.end, e.p, e.q);
    if (pick(rng) == 0) current.end[round % 2] = odd[round % std::size(odd)];
    ComputeJoinedPlainOffsets(previous, current, radius, -1, -1);
    // The crossing: along either plain offset's direction, about a wedge side, or anywhere.
    const PlanePoint a = PlainEndOf(previous);
    const PlanePoint b = PlainStartOf(current);
    const PlanePoint& side = round % 2 == 0 ? a : b;
    const double direction =
        pick(rng) < 6 ? about(std::atan2(side.q - m.q, side.p - m.p)) : 2.0 * kPi * unit(rng);
    const double reach = std::fabs(radius) * std::pow(10.0, 4.0 * unit(rng) - 2.0);
    PlanePoint x{m.p + reach * std::cos(direction), m.q + reach * std::sin(direction), 0.0};
    if (round % 29 == 0) x = round % 58 == 0 ? a : m;
    const __m128d corner = _mm_loadu_pd(previous.end);
    const bool early =
        ClearlyNarrowCornerOfLines(_mm_sub_pd(corner, _mm_loadu_pd(previous.start)),
                                   _mm_sub_pd(_mm_loadu_pd(current.end), corner), corner,
                                   _mm_sub_pd(_mm_set_pd(x.q, x.p), corner), radius);
    const bool clockwise = radius > 0.0;
    const __m128d u = _mm_sub_pd(_mm_loadu_pd(previous.plainEnd), corner);
    const __m128d w = _mm_sub_pd(_mm_loadu_pd(current.plainStart), corner);
    const bool exact = ClearlyNarrowCornerOfPairs(clockwise ? u : w, clockwise ? w : u,
                                                  _mm_sub_pd(_mm_set_pd(x.q, x.p), corner));
    if (early) {
      ASSERT_TRUE(exact) << std::hexfloat << "round " << round << " radius " << radius << " points "
                         << s.p << " " << s.q << ", " << m.p << " " << m.q << ", " << e.p << " "
                         << e.q << " x " << x.p << " " << x.q;
      ASSERT_FALSE(IsWideCorner(x, previous, current, radius));
    }
    EXPECT_EQ(ClearlyNarrowCornerOfJoinedLines(x, m, previous, current, radius), early);
    told += early ? 1 : 0;
    narrow += exact ? 1 : 0;
  }
  // Most clearly narrow corners are told from the ends, and enough of both kinds come up.
  EXPECT_GT(told, narrow / 2);
  EXPECT_GT(narrow, kRounds / 10);
  EXPECT_LT(narrow, kRounds - kRounds / 10);
}

// A seeded pair of lines, their offset lines alone, through a point near the origin at a
// scale of 0.01 to 1000, as the line-pair tests draw them: false when they do not cross, else
// with their crossing.
struct LinePair {
  IsoPreparedFields pair[2]{};
  PlanePoint near;
  double scale;
  PlanePoint x;
};
bool DrawLinePair(std::mt19937& random, LinePair& drawn) {
  constexpr double kPi = 3.141592653589793;
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  drawn = LinePair{};
  drawn.scale = std::pow(10.0, std::uniform_int_distribution<int>(-2, 3)(random));
  drawn.near = {unit(random) * drawn.scale, unit(random) * drawn.scale, 0.0};
  for (IsoPreparedFields& e : drawn.pair) {
    const double t = kPi * unit(random);
    e.compensationSide = 1;
    e.offsetLine[0] = std::sin(t);
    e.offsetLine[1] = std::cos(t);
    e.offsetLine[2] = e.offsetLine[1] * drawn.near.q - e.offsetLine[0] * drawn.near.p;
  }
  return IntersectLines(OffsetLineOf(drawn.pair[0]), OffsetLineOf(drawn.pair[1]), drawn.x) ==
         GeometryResult::Done;
}

// The rules of each family, which the line-pair tests take in turn.
const CompensationRules& FamilyRules(int round) {
  const CompensationRules* families[] = {&CncCompensationRules(), &LatheCompensationRules(),
                                         &DrillCompensationRules()};
  return *families[round % 3];
}

// Two lines' offsets cross once, so the loop check asks whether any type keeps that point at
// once: over seeded pairs whose segment ends lie on, just inside or outside the segment
// tolerance of, along or off the crossing, the other turned or not, dropped or an approach,
// near the scan end or older, under each family's rules, it answers as the first type that
// IntersectOffsetElements keeps, at the same point to the bit.
TEST(CncCompensationGeometryTest, ALinePairKeepsItsCrossingForAnyTypeAsTypeByType) {
  std::mt19937 random(2718);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 5);
  int kept = 0;
  int byOlderTypes = 0;
  for (int round = 0; round < 300000; ++round) {
    LinePair drawn{};
    if (!DrawLinePair(random, drawn)) continue;
    const double scale = drawn.scale;
    const PlanePoint near = drawn.near;
    const PlanePoint x = drawn.x;
    IsoPreparedFields(&pair)[2] = drawn.pair;
    // A point of a segment's end: the crossing itself, a step of about the tolerance either
    // side of it, a point along the line or anywhere.
    const auto endPoint = [&](const IsoPreparedFields& e, double(&v)[2]) {
      const double dp = e.offsetLine[1];
      const double dq = e.offsetLine[0];
      double step = 0.0;
      switch (pick(random)) {
        case 0:
          break;
        case 1:
          step = 1e-5 * (1.0 + 1e-6 * unit(random));
          break;
        case 2:
          step = -1e-5 * (1.0 + 1e-6 * unit(random));
          break;
        case 3:
          step = 2e-5 * unit(random);
          break;
        case 4:
          step = scale * unit(random);
          break;
        default:
          Put(v, near.p + scale * unit(random), near.q + scale * unit(random));
          return;
      }
      Put(v, x.p + step * dp, x.q + step * dq);
    };
    for (IsoPreparedFields& e : pair) {
      endPoint(e, e.compensatedStart);
      endPoint(e, e.compensatedEnd);
      endPoint(e, e.plainStart);
      endPoint(e, e.plainEnd);
      // The programmed line along the offset or turned against it (the inversion).
      const double turn = pick(random) < 2 ? -1.0 : 1.0;
      Put(e.start, e.compensatedStart[0] + scale * unit(random) * 1e-3, e.compensatedStart[1]);
      Put(e.end, e.start[0] + turn * (e.compensatedEnd[0] - e.compensatedStart[0]),
          e.start[1] + turn * (e.compensatedEnd[1] - e.compensatedStart[1]));
    }
    IsoPreparedFields& other = pair[1];
    other.cutOutMark = pick(random) == 0 ? 1 : 0;
    other.approachElement = pick(random) == 0 ? 1 : 0;
    const int32_t index = 10;
    const int32_t end = index + 1 + round % 4;
    const CompensationRules& rules = FamilyRules(round);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    PlanePoint expected{};
    bool any = false;
    for (int16_t type = 1; type <= 4 && !any; ++type) {
      any = IntersectOffsetElements(pair[0], other, expected, type, index, end, rules);
      if (any && type > 2) ++byOlderTypes;
    }
    PlanePoint found{};
    OffsetCrossings crossings(pair[0], other, index, end, rules);
    ASSERT_EQ(crossings.OfAnyTypeOfLines(found), any);
    if (!any) continue;
    ++kept;
    ASSERT_EQ(std::bit_cast<uint64_t>(found.p), std::bit_cast<uint64_t>(expected.p));
    ASSERT_EQ(std::bit_cast<uint64_t>(found.q), std::bit_cast<uint64_t>(expected.q));
  }
  EXPECT_GT(kept, 20000);
  EXPECT_GT(byOlderTypes, 1000) << "the plain offsets of the other kept the crossing";
}

// The scan leaves a pair of lines out before the crossings' set-up when their offset lines
// cross beyond either one's box: over seeded pairs whose ends lie on one side of the crossing,
// past it by about the cross margin or the segment tolerance (in the coordinate the line runs
// most along), farther, or on either side or anywhere, the other turned or not, near the scan
// end or older, under each family's rules, no pair left out has a crossing OfAnyTypeOfLines
// keeps, and pairs just past the margin are left out.
TEST(CncCompensationGeometryTest, ALinePairLeftOutByItsBoxesKeepsNoCrossing) {
  std::mt19937 random(1357);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 5);
  int leftOut = 0;
  int leftOutNearTheMargin = 0;
  int keptNearTheTolerance = 0;
  for (int round = 0; round < 300000; ++round) {
    LinePair drawn{};
    if (!DrawLinePair(random, drawn)) continue;
    const double scale = drawn.scale;
    const PlanePoint near = drawn.near;
    const PlanePoint x = drawn.x;
    IsoPreparedFields(&pair)[2] = drawn.pair;
    bool nearTheMargin = false;
    bool nearTheTolerance = false;
    for (IsoPreparedFields& e : pair) {
      const double dp = e.offsetLine[1];
      const double dq = e.offsetLine[0];
      const double lead = std::max(std::fabs(dp), std::fabs(dq));
      const double side = pick(random) < 3 ? 1.0 : -1.0;
      for (double(*v)[2] : {&e.compensatedStart, &e.compensatedEnd, &e.plainStart, &e.plainEnd}) {
        double step = 0.0;
        switch (pick(random)) {
          case 0:
            step = side * kCrossMargin * (1.0 + 1e-9 * unit(random)) / lead;
            nearTheMargin = true;
            break;
          case 1:
            step = side * (kCrossMargin + 2e-5 * unit(random)) / lead;
            nearTheMargin = true;
            break;
          case 2:
            step = side * 1e-5 * (1.0 + 1e-6 * unit(random)) / lead;
            nearTheTolerance = true;
            break;
          case 3:
            step = side * scale * std::fabs(unit(random));
            break;
          case 4:
            step = scale * unit(random);
            break;
          default:
            Put(*v, near.p + scale * unit(random), near.q + scale * unit(random));
            continue;
        }
        Put(*v, x.p + step * dp, x.q + step * dq);
      }
      // The programmed line along the offset or turned against it (the inversion).
      const double turn = pick(random) < 2 ? -1.0 : 1.0;
      Put(e.start, e.compensatedStart[0] + scale * unit(random) * 1e-3, e.compensatedStart[1]);
      Put(e.end, e.start[0] + turn * (e.compensatedEnd[0] - e.compensatedStart[0]),
          e.start[1] + turn * (e.compensatedEnd[1] - e.compensatedStart[1]));
    }
    const int32_t index = 10;
    const int32_t end = index + 1 + round % 4;
    const CompensationRules& rules = FamilyRules(round);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    PlanePoint found{};
    OffsetCrossings crossings(pair[0], pair[1], index, end, rules);
    const bool kept = crossings.OfAnyTypeOfLines(found);
    if (!OffsetLinesCrossBeyondBoxes(pair[0], pair[1], OffsetBoxOf(pair[0]),
                                     OffsetBoxOf(pair[1]))) {
      if (kept && nearTheTolerance) ++keptNearTheTolerance;
      continue;
    }
    ASSERT_FALSE(kept) << "left out, but kept at " << found.p << ", " << found.q;
    ++leftOut;
    if (nearTheMargin) ++leftOutNearTheMargin;
  }
  EXPECT_GT(leftOut, 20000);
  EXPECT_GT(leftOutNearTheMargin, 2000);
  EXPECT_GT(keptNearTheTolerance, 1000) << "ends about the tolerance past the crossing";
}

// The crossing of a line pair is tested against the box both boxes share, at once: over seeded
// pairs and boxes whose bounds lie a few units in the last place either side of the crossing
// less or plus the cross margin, anywhere about it, or infinite, it answers as each box's
// bounds compared one by one, on both sides of the edge.
TEST(CncCompensationGeometryTest, ALinePairBeyondTheSharedBoxIsBeyondEitherBox) {
  std::mt19937 random(8642);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> ulps(-3, 3);
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const auto beyondOneByOne = [](const IsoPreparedFields& a, const IsoPreparedFields& b,
                                 const OffsetBox& boxA, const OffsetBox& boxB) {
    PlanePoint x{};
    if (IntersectLines(OffsetLineOf(a), OffsetLineOf(b), x) != GeometryResult::Done) return true;
    const auto beyond = [&x](const OffsetBox& box) {
      return x.p < box.lo[0] - kCrossMargin || x.p > box.hi[0] + kCrossMargin ||
             x.q < box.lo[1] - kCrossMargin || x.q > box.hi[1] + kCrossMargin;
    };
    return beyond(boxA) || beyond(boxB);
  };
  int beyondAtTheEdge = 0;
  int withinAtTheEdge = 0;
  for (int round = 0; round < 200000; ++round) {
    LinePair drawn{};
    if (!DrawLinePair(random, drawn)) continue;
    const double x[2] = {drawn.x.p, drawn.x.q};
    // A bound whose widened value lies a few steps from the crossing (the edge), anywhere
    // about it, or infinite; lower bounds are widened down, upper ones up.
    bool atTheEdge = false;
    const auto bound = [&](int k, double widen) {
      const int choice = pick(random);
      if (choice < 5) {
        atTheEdge = true;
        double v = x[k] - widen;
        for (int n = ulps(random); n != 0; n += n < 0 ? 1 : -1) {
          v = std::nextafter(v, n < 0 ? -kInfinity : kInfinity);
        }
        return v;
      }
      if (choice < 9) return x[k] + drawn.scale * unit(random);
      return widen < 0.0 ? -kInfinity : kInfinity;
    };
    OffsetBox boxes[2]{};
    for (OffsetBox& b : boxes) {
      for (int k = 0; k < 2; ++k) {
        b.lo[k] = bound(k, -kCrossMargin);
        b.hi[k] = bound(k, kCrossMargin);
      }
    }
    const bool expected = beyondOneByOne(drawn.pair[0], drawn.pair[1], boxes[0], boxes[1]);
    ASSERT_EQ(OffsetLinesCrossBeyondBoxes(drawn.pair[0], drawn.pair[1], boxes[0], boxes[1]),
              expected)
        << "round " << round;
    if (atTheEdge) ++(expected ? beyondAtTheEdge : withinAtTheEdge);
  }
  EXPECT_GT(beyondAtTheEdge, 10000);
  EXPECT_GT(withinAtTheEdge, 1000);
}

// The real reader and preparation on a program of head 3 (plane X Y).
class CncCompensationPathTest : public IsoParserFixture {
 protected:
  CncCompensationPathTest() {
    Area().InterpreterMode = 1;
    Area().axisIndexMap[0] = 1;
    Area().axisIndexMap[1] = 2;
    SetModalDefaultsCnc(kHead);
    SetBlockPreparationCnc(nullptr);
    SetExecutiveServices(&services_);
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    command_ = CommandPool.NewCommand(CncChannelList);
    command_->ownerKind = kOwnerCncHead;
    command_->cncChannel = channel_;
    ring_ = NewPreparedBlockRing();
    channel_->preparedRing = ring_;
    *CncLookAhead(kHead) = {};
  }
  ~CncCompensationPathTest() override {
    env_.Locked([&] {
      FreeIsoContextCnc(command_->lookAheadContext);
      command_->lookAheadContext = nullptr;
      FreeIsoContextCnc(command_->programContext);
      command_->programContext = nullptr;
      command_->cncChannel = nullptr;
      RecycleCommand(CommandPool, command_->owner, command_);
    });
    channel_->preparedRing = nullptr;
    ReleaseIsoChannelRecord(channel_);
    FreePreparedBlockRing(ring_);
    SetExecutiveServices(nullptr);
    *CncLookAhead(kHead) = {};
    CncChannelSettings() = ChannelSettings{};
  }

  // The moves of every block delivered with plane words, up to M30.
  std::vector<Move> Run(const std::string& program, double toolRadius) {
    env_.Locked([&] {
      FreeIsoContextCnc(command_->lookAheadContext);
      command_->lookAheadContext = nullptr;
      FreeIsoContextCnc(command_->programContext);
      command_->programContext = nullptr;
    });
    SetModalDefaultsCnc(kHead);
    *CncLookAhead(kHead) = {};
    Area().preparation.toolRadius = toolRadius;
    Area().preparation.stampInsertedElement = stamp_;  // as a stream channel's start sets it
    static int serial = 0;
    const std::string name = "C" + std::to_string(++serial) + ".PRG";
    folder_.Write("c/PROGS/" + name, program);
    env_.Locked([&] {
      command_->programContext =
          OpenIsoProgramContext(-1, ("C:\\PROGS\\" + name).c_str(), name.c_str());
    });
    std::vector<Move> moves;
    mB1Codes_.clear();
    if (command_->programContext == nullptr) return moves;
    for (int i = 0; i < 500; ++i) {
      int16_t result = 0;
      env_.Locked([&] { result = ReadNextBlockCnc(command_, block_, ring_); });
      if (result != 1 || (block_.words.mB1Flag != 0 && block_.words.mB1 == 30)) break;
      CheckFiniteAndRing();
      if (afterBlock_) afterBlock_();
      if (block_.words.mB1Flag != 0) mB1Codes_.push_back(block_.words.mB1);
      if (block_.axisFlag[0] == 0 && block_.axisFlag[1] == 0) continue;
      moves.push_back(DeliveredMove(block_));
    }
    return moves;
  }

  // Twelve looping walks (kLoopingWalk) under R 2 and R -2, the ring's depth from the
  // channel's setting at several depths, with loopCheckOff as the setting's flag; up to the
  // first walk with a failure.
  void RunLoopingWalks(std::mt19937& random, int16_t loopCheckOff);

  // What the random closed contours of a seed (RandomClosedContour, each round's side, radius
  // and ring depth its own) came to: cut on their offset, refused (at an arc smaller than the
  // tool, or at a move that would cut in), or cut into (a sample of the path nearer a
  // programmed element than the radius less 1e-6: gouged, its depth the deepest).
  struct ContourTally {
    int cut = 0;
    int refusedArc = 0;
    int refusedPath = 0;
    int gouged = 0;
    double depth = 0.0;
  };
  // The rounds of a seed (only: the one round run, or -1 every round), tallied.
  void RunClosedContours(unsigned seed, int only, ContourTally& tally);

  void CheckFiniteAndRing() {
    finite_ = finite_ && FiniteBlock(block_);
    ringConsistent_ = ringConsistent_ && RingConsistent(*ring_);
  }

  bool finite_ = true;
  bool ringConsistent_ = true;
  std::function<void()> afterBlock_;  // run after every delivered block
  std::vector<int32_t> mB1Codes_;     // the M group B slot 1 code of each delivered block
  int16_t stamp_ = 0;
  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_{folder_};
  IsoExecutiveServices services_;
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord* command_ = nullptr;
  PreparedBlockRing* ring_ = nullptr;
};

TEST_F(CncCompensationPathTest, OutsideCornersMeetAtTheCrossingUpToARightAngle) {
  // (0,0)-(10,0)-(10,-10) under G41 R 2: the corner (12, 2); the exit G40 X Y ends on the
  // programmed end.
  const std::vector<std::pair<double, double>> square = {{0, 0}, {10, 0}, {10, -10}};
  for (double mirror : {1.0, -1.0}) {
    SCOPED_TRACE(mirror);
    const auto moves = Run(LineProgram(square, mirror > 0 ? 41 : 42,
                                       mirror > 0 ? "G40 X10 Y-20" : "G40 X-10 Y-20", mirror),
                           2.0);
    ExpectPath(moves, {{0, 0, 0, 0, 0}, {12, 2, 1, 0, 0}, {12, -10, 1, 0, 0}, {10, -20, 1, 0, 0}},
               mirror);
  }
}

TEST_F(CncCompensationPathTest, SharpOutsideTurnsGetAnArcAboutTheCorner) {
  // A turn of 150 degrees at (10,0): the arc of radius 2 about the corner from (10,2) to the
  // next offset start; G40 alone leaves the last element at its plain offset end. (The
  // first corner after G41 is joined without an arc, so the turn comes second.)
  const double a = 150.0 * 3.141592653589793 / 180.0;
  // The end as the program text writes it (six decimals).
  const double ex = std::round((10 + 10 * std::cos(-a)) * 1e6) / 1e6;
  const double ey = std::round(10 * std::sin(-a) * 1e6) / 1e6;
  const double len = std::hypot(ex - 10, ey);
  const std::vector<std::pair<double, double>> contour = {{-10, 0}, {0, 0}, {10, 0}, {ex, ey}};
  const double nx = -ey / len * 2.0;  // left normal of the second line times R
  const double ny = (ex - 10) / len * 2.0;
  for (double mirror : {1.0, -1.0}) {
    SCOPED_TRACE(mirror);
    const auto moves = Run(LineProgram(contour, mirror > 0 ? 41 : 42, "G40", mirror), 2.0);
    ExpectPath(moves,
               {{-10, 0, 0, 0, 0},
                {0, 2, 1, 0, 0},
                {10, 2, 1, 0, 0},
                {10 + nx, ny, 2, 10, 0},
                {ex + nx, ey + ny, 1, 0, 0}},
               mirror);
    if (moves.size() == 5) {
      ExpectClearOfContour(moves, 2, moves.size(), Polyline(contour, mirror), 2.0);
    }
  }
}

TEST_F(CncCompensationPathTest, InsideCornersAreTrimmedAndCollinearLinesJoin) {
  // Left turns under G41: inside corners, no arcs; a collinear pair meets at the plain end.
  const std::vector<std::pair<double, double>> contour = {
      {0, 0}, {10, 0}, {20, 0}, {20, 10}, {0, 10}};
  for (double mirror : {1.0, -1.0}) {
    SCOPED_TRACE(mirror);
    const auto moves = Run(LineProgram(contour, mirror > 0 ? 41 : 42, "G40", mirror), 2.0);
    ExpectPath(
        moves,
        {{0, 0, 0, 0, 0}, {10, 2, 1, 0, 0}, {18, 2, 1, 0, 0}, {18, 8, 1, 0, 0}, {0, 8, 1, 0, 0}},
        mirror);
  }
}

TEST_F(CncCompensationPathTest, ASlotNarrowerThanTheToolIsCutOut) {
  ExpectSlotCutOut([this](const std::string& text, double r) { return Run(text, r); }, 41);
}

TEST_F(CncCompensationPathTest, ALineShorterThanATenThousandthIsDropped) {
  const std::vector<std::pair<double, double>> contour = {
      {0, 0}, {10, 0}, {20, 0}, {20.00005, 0}, {20, -10}};
  const auto moves = Run(LineProgram(contour, 41, "G40"), 2.0);
  // The next line starts where the dropped one ended: its offset by the left normal n.
  const double len = std::hypot(0.00005, 10.0);
  const double nx = 2.0 * 10.0 / len;
  const double ny = 2.0 * -0.00005 / len;
  // Where that offset, from (20.00005 + nx, ny) along (-0.00005, -10), meets y = 2.
  const double t = (2.0 - ny) / -10.0;
  const double cornerX = 20.00005 + nx - 0.00005 * t;
  ExpectPath(
      moves,
      {{0, 0, 0, 0, 0}, {10, 2, 1, 0, 0}, {cornerX, 2, 1, 0, 0}, {20 + nx, -10 + ny, 1, 0, 0}});
}

// Radius 0 would run the tool's centre on the contour: the G41 line is refused and nothing
// after the first rapid moves.
TEST_F(CncCompensationPathTest, RadiusZeroIsRefusedAndMovesNothing) {
  const std::vector<std::pair<double, double>> square = {{0, 0}, {10, 0}, {10, -10}, {0, -10}};
  const auto moves = Run(LineProgram(square, 41, "G40"), 0.0);
  ExpectPath(moves, {{0, 0, 0, 0, 0}});
}

TEST_F(CncCompensationPathTest, AnArcStartsWithARapidLineToItsOffsetStart) {
  // Mode 4 on a clockwise half circle about (5,0) under R 1: a rapid line to (-1,0), the arc
  // of radius 6 to its tangent point with the next offset, x = 11.
  const auto moves =
      Run("G90 G0 X0 Y0\r\nG41 G2 X10 Y0 I5 J0\r\nG1 X10 Y-10\r\nG40\r\nM30\r\n", 1.0);
  std::string seen;
  for (const Move& m : moves) seen += std::to_string(m.x) + "," + std::to_string(m.y) + " ";
  ASSERT_EQ(moves.size(), 4u) << seen;
  EXPECT_NEAR(moves[1].x, -1.0, kTol);
  EXPECT_NEAR(moves[1].y, 0.0, kTol);
  EXPECT_EQ(moves[1].kind, 0) << "a rapid";
  EXPECT_NEAR(moves[2].x, 11.0, 1e-6);
  EXPECT_NEAR(moves[2].y, 0.0, 1e-6);
  EXPECT_EQ(moves[2].kind, 2);
  EXPECT_NEAR(moves[2].cp, 5.0, kTol);
  EXPECT_NEAR(moves[3].x, 11.0, kTol);
  EXPECT_NEAR(moves[3].y, -10.0, kTol) << "G40 alone: the plain offset end";
}

TEST_F(CncCompensationPathTest, ModeThreeEntersOnAnApproachLine) {
  // G41 Q3 on (0,0)-(10,0) under R 2: the approach line to the offset start (0,2), then the
  // offset element to the corner (12,2).
  const std::vector<std::pair<double, double>> square = {{0, 0}, {10, 0}, {10, -10}};
  const auto moves = Run(LineProgram(square, 41, "G40", 1.0, 3), 2.0);
  ExpectPath(moves, {{0, 0, 0, 0, 0}, {0, 2, 1, 0, 0}, {12, 2, 1, 0, 0}, {12, -10, 1, 0, 0}});
}

TEST_F(CncCompensationPathTest, ModeThreeKeepsTheOutputWordOfItsFirstLineOnOneElement) {
  // The approach line and the element after it both come from the G41 line: its output word
  // goes with one of them, or the point would be written twice.
  const std::string program =
      "G90 G0 X0 Y0\r\nG41 Q3 G1 X10 Y0 OUTPUT(OUT1)=1\r\nG1 X10 Y-10\r\nG40\r\nM30\r\n";
  int withOutputs = 0;
  afterBlock_ = [&] { withOutputs += block_.words.outputs.count; };
  const auto moves = Run(program, 2.0);
  ExpectPath(moves, {{0, 0, 0, 0, 0}, {0, 2, 1, 0, 0}, {12, 2, 1, 0, 0}, {12, -10, 1, 0, 0}});
  EXPECT_EQ(withOutputs, 1);
}

// A stream that records the blocks the compensation stamps.
class StampRecorder final : public CncElementStream {
 public:
  void InitBlockPrepRecord(IsoBlock& block, CommandRecord* channel) override {
    lines.push_back(block.lineNumber);
    CncElementStream::InitBlockPrepRecord(block, channel);
  }
  std::vector<int32_t> lines;
};

TEST_F(CncCompensationPathTest, ModeThreeStampsTheElementAfterItsApproachOnlyWhenAsked) {
  // The element that follows the approach line is the copy the compensation puts into the
  // ring: with the head's stamp flag it carries M-2 (the engage event), without it nothing.
  const std::vector<std::pair<double, double>> square = {{0, 0}, {10, 0}, {10, -10}};
  StampRecorder stream;
  SetElementStreamCnc(&stream);
  for (int16_t stamp : {int16_t{1}, int16_t{0}}) {
    SCOPED_TRACE(stamp);
    stream.lines.clear();
    stamp_ = stamp;
    const auto moves = Run(LineProgram(square, 41, "G40", 1.0, 3), 2.0);
    ExpectPath(moves, {{0, 0, 0, 0, 0}, {0, 2, 1, 0, 0}, {12, 2, 1, 0, 0}, {12, -10, 1, 0, 0}});
    if (stamp != 0) {
      EXPECT_EQ(stream.lines, (std::vector<int32_t>{2})) << "the G41 line's element";
      EXPECT_EQ(mB1Codes_, (std::vector<int32_t>{-2}));
    } else {
      EXPECT_TRUE(stream.lines.empty());
      EXPECT_TRUE(mB1Codes_.empty());
    }
  }
  SetElementStreamCnc(nullptr);
}

// Random contours of lines and R arcs with random radii: every target finite and the ring
// header consistent after every block.
TEST_F(CncCompensationPathTest, RandomContoursStayFinite) {
  std::mt19937 random(42);
  std::uniform_real_distribution<double> radius(0.0, 4.0);
  for (int round = 0; round < 2000; ++round) {
    // The depth word sets the ring's depth (3 to 40) at the start.
    const std::string start =
        std::string(round % 2 == 0 ? "G41" : "G42") + " K" + std::to_string(3 + round % 38) + " ";
    const std::string text = RandomContourProgram(random, round, start);
    Run(text, radius(random));
    ASSERT_TRUE(finite_) << text;
    ASSERT_TRUE(ringConsistent_) << text;
  }
}

// The contour as chords of each element (an arc in 32), in order.
std::vector<std::vector<PlanePoint>> ContourChords(const std::vector<ContourElement>& contour) {
  constexpr double kPi = 3.141592653589793;
  std::vector<std::vector<PlanePoint>> chords;
  for (const ContourElement& e : contour) {
    std::vector<PlanePoint> points{e.a};
    if (e.kind != 1) {
      const double r = std::hypot(e.a.p - e.m.p, e.a.q - e.m.q);
      const double a0 = std::atan2(e.a.q - e.m.q, e.a.p - e.m.p);
      double sweep = std::atan2(e.b.q - e.m.q, e.b.p - e.m.p) - a0;
      if (e.kind == 2 && sweep > 0) sweep -= 2 * kPi;
      if (e.kind == 3 && sweep < 0) sweep += 2 * kPi;
      for (int k = 1; k < 32; ++k) {
        const double t = a0 + sweep * k / 32.0;
        points.push_back(Pt(e.m.p + r * std::cos(t), e.m.q + r * std::sin(t)));
      }
    }
    points.push_back(e.b);
    chords.push_back(points);
  }
  return chords;
}

// Whether segments ab and cd cross (touching ends aside).
bool SegmentsCross(const PlanePoint& a, const PlanePoint& b, const PlanePoint& c,
                   const PlanePoint& d) {
  const auto side = [](const PlanePoint& o, const PlanePoint& p, const PlanePoint& q) {
    return (p.p - o.p) * (q.q - o.q) - (p.q - o.q) * (q.p - o.p);
  };
  return side(a, b, c) * side(a, b, d) < 0 && side(c, d, a) * side(c, d, b) < 0;
}

// Whether a closed contour crosses itself or turns back on itself at a corner (a cusp): no part
// to cut then.
bool CrossesItself(const std::vector<ContourElement>& contour) {
  const auto chords = ContourChords(contour);
  const size_t n = chords.size();
  for (size_t i = 0; i < n; ++i) {
    // The turn into the next element, from the chords next to their shared corner.
    const auto& in = chords[i];
    const auto& out = chords[(i + 1) % n];
    const double ux = in[in.size() - 1].p - in[in.size() - 2].p;
    const double uy = in[in.size() - 1].q - in[in.size() - 2].q;
    const double vx = out[1].p - out[0].p;
    const double vy = out[1].q - out[0].q;
    if ((ux * vx + uy * vy) / (std::hypot(ux, uy) * std::hypot(vx, vy)) < -0.97) return true;
    for (size_t j = i; j < n; ++j) {
      for (size_t a = 0; a + 1 < chords[i].size(); ++a) {
        for (size_t b = 0; b + 1 < chords[j].size(); ++b) {
          if (i == j && b <= a + 1) continue;
          if (SegmentsCross(chords[i][a], chords[i][a + 1], chords[j][b], chords[j][b + 1])) {
            return true;
          }
        }
      }
    }
  }
  return false;
}

// A seeded closed contour round the origin: corners at increasing angles and random distances,
// the first and last sides lines, each other a line, a line with a half-round notch, or an arc by
// its centre bulging out or in. It is
// entered under side at the middle of its first side and left there by G40 to the origin (so
// that neither the entry's ramp nor the last element's plain offset end lies at a corner). The
// contour's elements in order into contour.
std::string RandomClosedContour(std::mt19937& random, int side,
                                std::vector<ContourElement>& contour) {
  constexpr double kPi = 3.141592653589793;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int corners = 3 + static_cast<int>(random() % 6);
  std::vector<PlanePoint> at;
  for (int k = 0; k < corners; ++k) {
    const double angle = 2.0 * kPi * (k + 0.15 + 0.7 * unit(random)) / corners;
    const double distance = 20.0 + 30.0 * unit(random);
    // Four decimals, as the program text has them.
    at.push_back(Pt(std::round(1e4 * distance * std::cos(angle)) / 1e4,
                    std::round(1e4 * distance * std::sin(angle)) / 1e4));
  }
  const PlanePoint middle = Pt((at[0].p + at[1].p) / 2, (at[0].q + at[1].q) / 2);
  char line[320];
  std::snprintf(line, sizeof line, "G90 G0 X%.5f Y%.5f\r\n", middle.p, middle.q);
  std::string text = line;
  contour.clear();
  for (int k = 0; k < corners; ++k) {
    const PlanePoint a = at[k];
    const PlanePoint b = at[(k + 1) % corners];
    const char* start = k == 0 ? (side == 41 ? "G41 " : "G42 ") : "";
    // The last side a line too, back onto the first corner as written.
    const double pick = unit(random);
    if (k == 0 || k + 1 == corners || pick < 0.35) {
      std::snprintf(line, sizeof line, "%sG1 X%.4f Y%.4f F1000\r\n", start, b.p, b.q);
      contour.push_back({a, b, 1, {}});
    } else if (pick < 0.5) {
      // A half-round notch of radius 1.5 to 6 (within the side) at its middle, to either side:
      // under a tool larger than it, on the tool's side of the side, the tool cannot follow it.
      const double chord = std::hypot(b.p - a.p, b.q - a.q);
      const double g = std::min(1.5 + 4.5 * unit(random), 0.4 * chord);
      const double ux = (b.p - a.p) / chord;
      const double uy = (b.q - a.q) / chord;
      const PlanePoint m = Pt((a.p + b.p) / 2, (a.q + b.q) / 2);
      const PlanePoint p = Pt(m.p - g * ux, m.q - g * uy);
      const PlanePoint q = Pt(m.p + g * ux, m.q + g * uy);
      const int16_t kind = unit(random) < 0.5 ? 2 : 3;  // bulging left, or right
      std::snprintf(line, sizeof line,
                    "G1 X%.10f Y%.10f\r\nG%d X%.10f Y%.10f I%.10f J%.10f\r\nG1 X%.4f Y%.4f\r\n",
                    p.p, p.q, kind, q.p, q.q, m.p, m.q, b.p, b.q);
      contour.push_back({a, p, 1, {}});
      contour.push_back({p, q, kind, m});
      contour.push_back({q, b, 1, {}});
    } else {
      // The centre on the chord's bisector, left of the chord (the arc bulges out of the
      // contour, counter-clockwise) or right of it (in, clockwise): the shorter arc.
      const double dx = b.p - a.p;
      const double dy = b.q - a.q;
      const double chord = std::hypot(dx, dy);
      const bool out = unit(random) < 0.6;
      const double h = (out ? 1.0 : -1.0) * chord * (0.1 + 1.2 * unit(random));
      const PlanePoint m = Pt(std::round(1e4 * ((a.p + b.p) / 2 - h * dy / chord)) / 1e4,
                              std::round(1e4 * ((a.q + b.q) / 2 + h * dx / chord)) / 1e4);
      // Its end on the circle through its start about the rounded centre.
      const double r = std::hypot(a.p - m.p, a.q - m.q);
      const double angle = std::atan2(b.q - m.q, b.p - m.p);
      const PlanePoint e = Pt(m.p + r * std::cos(angle), m.q + r * std::sin(angle));
      const int16_t kind = out ? 3 : 2;
      std::snprintf(line, sizeof line, "G%d X%.10f Y%.10f I%.4f J%.4f\r\n", kind, e.p, e.q, m.p,
                    m.q);
      contour.push_back({a, e, kind, m});
      if (k + 1 < corners) at[k + 1] = e;
    }
    text += line;
  }
  std::snprintf(line, sizeof line, "G1 X%.5f Y%.5f\r\n", middle.p, middle.q);
  return text + line + "G40 G1 X0 Y0\r\nM30\r\n";
}

// Random closed contours of lines and arcs, compensated on either side under R 3 or R 5 with
// the ring at several depths: every point of the tool-centre path, from the end of the entry
// to the start of the G40 exit, at least the radius from every programmed element, or the
// run refused with 180 before any move that cuts in. Beside the first seed, the seeds that
// showed a fault: 16 (round 158, 0.12 mm) and 25 (round 122, 0.07 mm), an arc's offset that
// crossed a later arc's twice, the loop cut at the second crossing; of the seeds after them
// only the round that showed the fault runs: 39 (round 75, 4.98 mm), the last line's offset
// crossing an arc's before it, taken from its end as read; 47 (198, 4.98 mm), 56 (282,
// 0.57 mm) and 59 (146, 0.35 mm), a half-round notch trimmed by the loop check taken as turned;
// 3 (276), 8 (256), 18 (138), 28 (246), 34 (246), 43 (30, 3.83 mm), 46 (42), 49 (156), 50 (252)
// and 54 (150), the last line run on past where the path began into the corner at the start;
// 3 (42, 2.80 mm) and 20 (144, 1.19 mm), refused at an arc smaller than the tool only after the
// moves its corners had spoilt had run; 3 (108, 3.65 mm), a start whose line the tool cannot
// pass between it and an arc, its ramp run on into the corner beyond; 57 (48, 3.00 mm) and 32
// (288, 0.29 mm), the last line run on past where the path began, the element the start led
// into having run before G40 (a ring 8 deep); 29 (26, 0.67 mm), a half-round notch coming closer
// to the far side than the tool's diameter, the part beyond the neck reached through it; 75 (30,
// 1.33 mm) and 123 (162, 1.20 mm), the last line on the first one's, which it met a hair off
// the start's corner, run on past where the path began; 10 (11, 0.28 mm), the line before the
// last meeting the arc the start led into, the outside corner after it beyond where the path
// began.
void CncCompensationPathTest::RunClosedContours(unsigned seed, int only, ContourTally& tally) {
  // The failures recorded before: the seed ends at its first one.
  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  const int before = failures();
  std::mt19937 random(seed);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const int side = round % 2 == 0 ? 41 : 42;
    const double r = round % 3 == 0 ? 5.0 : 3.0;
    CncChannelSettings().NumMaxBlocchiG42G41 = static_cast<int16_t>(round % 4 == 0 ? 8 : 128);
    std::vector<ContourElement> contour;
    std::string text;
    do {
      text = RandomClosedContour(random, side, contour);
    } while (CrossesItself(contour));
    if (only >= 0 && round != only) continue;
    const size_t logged = env_.Log().size();
    const std::vector<Move> moves = Run(text, r);
    ASSERT_TRUE(finite_) << text;
    const bool refused = Area().preparation.compensationFailed != 0;
    // The log file starts anew past its size: then all of it is the run's.
    const std::string log = env_.Log();
    const std::string run = log.size() >= logged ? log.substr(logged) : log;
    const bool arc = run.find(kToolLargerThanArc) != std::string::npos;
    const bool path = run.find(kCutsIntoContour) != std::string::npos;
    if (refused) {
      EXPECT_TRUE(arc || path) << run << text;
      ++(arc ? tally.refusedArc : tally.refusedPath);
    } else {
      ++tally.cut;
      ASSERT_GE(moves.size(), 3u) << text;
    }
    // Refused: every move that ran, the last one too; cut: up to the exit.
    const size_t last = refused ? moves.size() : moves.size() - 1;
    ExpectArcsOnTheirCircles(moves, 2, last);
    const double clearance = Clearance(moves, 2, last, contour);
    if (clearance < r - 1e-6) {
      ++tally.gouged;
      tally.depth = std::max(tally.depth, r - clearance);
      ADD_FAILURE() << "cut " << r - clearance << " mm into the contour\n" << text;
    }
    if (failures() > before) return;
  }
}

// Random closed contours of lines and arcs, compensated on either side under R 3 or R 5 with
// the ring at several depths: every point of the tool-centre path, from the end of the entry
// to the start of the G40 exit, at least the radius from every programmed element, or the
// run refused (an arc smaller than the tool, or a move that would cut into the contour)
// before any move that cuts in. Beside the first seed, the seeds that showed a fault: 16
// (round 158, 0.12 mm) and 25 (round 122, 0.07 mm), an arc's offset that crossed a later
// arc's twice, the loop cut at the second crossing; of the seeds after them only the round
// that showed the fault runs: 39 (round 75, 4.98 mm), the last line's offset crossing an
// arc's before it, taken from its end as read; 47 (198, 4.98 mm), 56 (282, 0.57 mm) and 59
// (146, 0.35 mm), a half-round notch trimmed by the loop check taken as turned; 3 (276), 8
// (256), 18 (138), 28 (246), 34 (246), 43 (30, 3.83 mm), 46 (42), 49 (156), 50 (252) and 54
// (150), the last line run on past where the path began into the corner at the start; 3 (42,
// 2.80 mm) and 20 (144, 1.19 mm), refused at an arc smaller than the tool only after the moves
// its corners had spoilt had run; 3 (108, 3.65 mm), a start whose line the tool cannot pass
// between it and an arc, its ramp run on into the corner beyond; 57 (48, 3.00 mm) and 32 (288,
// 0.29 mm), the last line run on past where the path began, the element the start led into
// having run before G40 (a ring 8 deep); 29 (26, 0.67 mm), a half-round notch coming closer to
// the far side than the tool's diameter, the part beyond the neck reached through it; 75 (30,
// 1.33 mm) and 123 (162, 1.20 mm), the last line on the first one's, which it met a hair off
// the start's corner, run on past where the path began; 10 (11, 0.28 mm), the line before the
// last meeting the arc the start led into, the outside corner after it beyond where the path
// began.
TEST_F(CncCompensationPathTest, ARandomClosedContourIsCutOnItsOffsetOrRefused) {
  struct SeedRounds {
    unsigned seed;
    int only;  // the one round run, or -1: every round
  };
  constexpr SeedRounds kRuns[] = {
      {2024u, -1}, {16u, -1},  {25u, -1},  {39u, 75},   {47u, 198}, {56u, 282}, {59u, 146},
      {3u, 276},   {8u, 256},  {18u, 138}, {28u, 246},  {34u, 246}, {43u, 30},  {46u, 42},
      {49u, 156},  {50u, 252}, {54u, 150}, {3u, 42},    {20u, 144}, {3u, 108},  {57u, 48},
      {32u, 288},  {29u, 26},  {75u, 30},  {123u, 162}, {10u, 11}};
  ContourTally tally;
  for (const SeedRounds run : kRuns) {
    RunClosedContours(run.seed, run.only, tally);
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_GT(tally.cut, 300) << "most contours are cut";
  EXPECT_GT(tally.refusedArc, 0) << "some inside arcs are smaller than the tool";
}

// The same over seeds 1 to 200, every round of each, for a look at the rates: opt-in, some ten
// minutes in the debug build (server_iso_tests --gtest_also_run_disabled_tests
// --gtest_filter='*ASweepOfRandomClosedContours'). Each seed's first failure is reported and
// the sweep goes on; the tally closes the output.
TEST_F(CncCompensationPathTest, DISABLED_ASweepOfRandomClosedContours) {
  ContourTally tally;
  int failedSeeds = 0;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    const int before = tally.gouged;
    RunClosedContours(seed, -1, tally);
    failedSeeds += tally.gouged > before ? 1 : 0;
  }
  std::printf(
      "contours: %d cut, %d refused at an arc, %d refused at a move, %d cut into "
      "(deepest %.3f mm, in %d seeds)\n",
      tally.cut, tally.refusedArc, tally.refusedPath, tally.gouged, tally.depth, failedSeeds);
  EXPECT_EQ(tally.gouged, 0);
}

// The reader, the compensation and the loop check read a ring's slot only once it has been
// written in the run (the ring's storage is not cleared when it is made): random contours, the
// ring a few entries deep so that they wrap it, deliver the same bytes whether the slots not
// yet written hold what the last run of the program left there, zeros or every bit set.
TEST_F(CncCompensationPathTest, ARingsSlotsAreReadOnlyOnceWritten) {
  std::mt19937 random(2024);
  std::uniform_real_distribution<double> radius(0.5, 4.0);
  std::vector<unsigned char> delivered[4];
  int run = 0;
  afterBlock_ = [&] {
    IsoBlock block = block_;
    // Each run reads a file of its own.
    std::memset(block.programName, 0, sizeof block.programName);
    block.sourceFile = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&block);
    delivered[run].insert(delivered[run].end(), bytes, bytes + sizeof block);
  };
  for (int round = 0; round < 300; ++round) {
    const std::string start =
        std::string(round % 2 == 0 ? "G41" : "G42") + " K" + std::to_string(3 + round % 6) + " ";
    const std::string text = RandomContourProgram(random, round, start);
    const double r = radius(random);
    // Run 0 leaves the head and the ring as the program leaves them; run 1 reads on them.
    for (run = 0; run < 4; ++run) {
      delivered[run].clear();
      if (run >= 2) {
        std::memset(static_cast<void*>(ring_->storage), run == 2 ? 0x00 : 0xff,
                    sizeof ring_->storage);
      }
      Run(text, r);
    }
    ASSERT_FALSE(delivered[1].empty()) << text;
    ASSERT_TRUE(delivered[1] == delivered[2]) << "stale and zero slots\n" << text;
    ASSERT_TRUE(delivered[1] == delivered[3]) << "stale slots and every bit set\n" << text;
  }
}

// A seeded program of compensated sections for the look-ahead: each starts G41 or G42 with a
// ring depth of 3 to 20 and runs lines (some very short, some turning sharply, so that corner
// arcs go in), arcs by R and by their centre, moves off the plane, lines without a move, label
// definitions, forward jumps over lines never run and calls of subprograms (some repeated),
// and ends with G40, alone or with a move.
// Arcs no smaller than the largest tool the runs take: an inside arc smaller than the tool that
// no loop cut removes ends the run.
constexpr double kLargestArcTool = 4.0;

std::string LookAheadProgram(std::mt19937& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> depth(3, 20);
  constexpr double kPi = 3.141592653589793;
  char line[160];
  std::string text = "G90 G0 X0 Y0\r\n";
  std::string subprograms;
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
  // Three bodies of absolute lines after M30: a call ends at its body's last point.
  std::vector<std::pair<double, double>> bodyEnds;
  for (int s = 0; s < 3; ++s) {
    subprograms += "\"SUB" + std::string(1, static_cast<char>('A' + s)) + "\r\n";
    for (int k = 0; k < 2 + s; ++k) {
      const double bx = 40.0 * unit(random) - 20.0;
      const double by = 40.0 * unit(random) - 20.0;
      std::snprintf(line, sizeof line, "G1 X%.4f Y%.4f\r\n", bx, by);
      subprograms += line;
      if (k == 1 + s) bodyEnds.emplace_back(bx, by);
    }
    subprograms += "G32\r\n";
  }
  int marks = 0;
  const int sections = 2 + static_cast<int>(random() % 3);
  for (int section = 0; section < sections; ++section) {
    heading += 2.0 * kPi * unit(random);
    x += 5.0 * std::cos(heading);
    y += 5.0 * std::sin(heading);
    std::snprintf(line, sizeof line, "G%d K%d G1 X%.4f Y%.4f\r\n", random() % 2 == 0 ? 41 : 42,
                  depth(random), x, y);
    text += line;
    const int elements = 15 + static_cast<int>(random() % 30);
    for (int e = 0; e < elements; ++e) {
      const double pick = unit(random);
      if (pick < 0.42) {
        heading += unit(random) < 0.3
                       ? (unit(random) < 0.5 ? -1.0 : 1.0) * (1.5 + 1.6 * unit(random))
                       : 1.2 * unit(random) - 0.6;
        const double length =
            unit(random) < 0.1 ? 0.01 + 0.2 * unit(random) : 0.5 + 7.5 * unit(random);
        x += length * std::cos(heading);
        y += length * std::sin(heading);
        std::snprintf(line, sizeof line, "G1 X%.4f Y%.4f\r\n", x, y);
      } else if (pick < 0.56) {
        heading += 1.2 * unit(random) - 0.6;
        const double length = 0.5 + 5.0 * unit(random);
        x += length * std::cos(heading);
        y += length * std::sin(heading);
        std::snprintf(line, sizeof line, "G%d X%.4f Y%.4f R%.4f\r\n", random() % 2 == 0 ? 2 : 3, x,
                      y, std::max(kLargestArcTool, length * (1.0 + 2.0 * unit(random))));
      } else if (pick < 0.68) {
        // About a centre at a random distance and side, through up to 2.5 radians.
        const double radius = kLargestArcTool + 2.5 * unit(random);
        const double from = 2.0 * kPi * unit(random);
        const double sweep = (unit(random) < 0.5 ? -1.0 : 1.0) * (0.3 + 2.2 * unit(random));
        const double cx = x - radius * std::cos(from);
        const double cy = y - radius * std::sin(from);
        x = cx + radius * std::cos(from + sweep);
        y = cy + radius * std::sin(from + sweep);
        heading = from + sweep + (sweep < 0 ? -kPi / 2 : kPi / 2);
        std::snprintf(line, sizeof line, "G%d X%.4f Y%.4f I%.4f J%.4f\r\n", sweep < 0 ? 2 : 3, x, y,
                      cx, cy);
      } else if (pick < 0.74) {
        std::snprintf(line, sizeof line, "\"MARK%d\r\n", marks++);
      } else if (pick < 0.82) {
        std::snprintf(line, sizeof line,
                      "(GTO,OVER%d)\r\nG1 X999 Y999\r\nG2 X-999 Y5 R9999\r\n\"OVER%d\r\n", marks,
                      marks);
        ++marks;
      } else if (pick < 0.86) {
        std::snprintf(line, sizeof line, "G1 Z%.1f\r\n", -unit(random));
      } else if (pick < 0.9) {
        std::snprintf(line, sizeof line, "%s\r\n", random() % 2 == 0 ? "M8" : "F900");
      } else {
        const int body = static_cast<int>(random() % 3);
        if (random() % 2 == 0) {
          std::snprintf(line, sizeof line, "(CLS,SUB%c)\r\n", 'A' + body);
        } else {
          std::snprintf(line, sizeof line, "(CLS,SUB%c) K%d\r\n", 'A' + body,
                        2 + static_cast<int>(random() % 2));
        }
        x = bodyEnds[body].first;
        y = bodyEnds[body].second;
      }
      text += line;
    }
    if (random() % 2 == 0) {
      text += "G40\r\n";
    } else {
      x += 3.0;
      std::snprintf(line, sizeof line, "G40 G1 X%.4f Y%.4f\r\n", x, y);
      text += line;
    }
  }
  return text + "M30\r\n" + subprograms;
}

// The look-ahead reads each line in place into the ring's spare, which the put takes in
// without a copy: seeded programs of compensated sections, each run on a new ring as it is and
// on one whose puts copy every block, deliver the same bytes block by block, and after every
// block the two rings hold the same entries in the same order with the same boxes. A line read
// into a spare left stale, or a put of the spare that lost a block or took the wrong one,
// delivers other blocks or leaves other entries.
TEST_F(CncCompensationPathTest, TheLookAheadReadInPlaceDeliversWhatACopyingPutDelivers) {
  std::mt19937 random(2027);
  std::uniform_real_distribution<double> radius(0.5, 3.0);
  // The ring after a block, its entries with their source fields cleared (each run reads a
  // file of its own).
  const auto normalised = [](IsoBlock block) {
    std::memset(block.programName, 0, sizeof block.programName);
    block.sourceFile = 0;
    return block;
  };
  const auto snapshot = [&](const PreparedBlockRing& ring, std::vector<unsigned char>& out) {
    const auto add = [&](const void* from, size_t size) {
      const auto* bytes = static_cast<const unsigned char*>(from);
      out.insert(out.end(), bytes, bytes + size);
    };
    add(&ring, offsetof(PreparedBlockRing, copyPuts));
    for (int32_t i = 0; i < ring.count; ++i) {
      const int32_t slot = (ring.readIndex + i) % ring.capacity;
      const IsoBlock entry = normalised(*ring.slots[slot]);
      add(&entry, sizeof entry);
      add(&ring.entryBoxes[slot], sizeof(OffsetBox));
      add(&ring.earlierBoxes[slot], sizeof(OffsetBox));
    }
    add(ring.runBoxes, sizeof(OffsetBox) * ((ring.capacity + kOffsetBoxRun - 1) / kOffsetBoxRun));
    add(&ring.olderBox, sizeof ring.olderBox);
    add(&ring.recentFirst, sizeof ring.recentFirst);
  };
  std::vector<unsigned char> runs[2];
  int16_t copyPuts = 0;
  bool recording = false;
  bool swapped = false;
  int corners = 0;
  afterBlock_ = [&] {
    swapped = swapped || ring_->spare != &ring_->storage[kPreparedRingStorage];
    if (!recording) return;
    const IsoBlock block = normalised(block_);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&block);
    runs[copyPuts].insert(runs[copyPuts].end(), bytes, bytes + sizeof block);
    snapshot(*ring_, runs[copyPuts]);
    if (copyPuts == 0 && block_.prepared.compensationCorner != 0) ++corners;
  };
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    const std::string text = LookAheadProgram(random);
    const double r = radius(random);
    CncChannelSettings().NumMaxBlocchiG42G41 = static_cast<int16_t>(3 + round % 18);
    // A first run leaves the head as the program leaves it, for both runs compared.
    for (int pass = 0; pass < 3; ++pass) {
      copyPuts = pass == 2 ? 1 : 0;
      recording = pass > 0;
      runs[copyPuts].clear();
      FreePreparedBlockRing(ring_);
      ring_ = NewPreparedBlockRing();
      channel_->preparedRing = ring_;
      ring_->copyPuts = copyPuts;
      swapped = false;
      Run(text, round % 4 == 3 ? -r : r);
      EXPECT_EQ(swapped, copyPuts == 0) << "the spare taken in, or never";
      EXPECT_TRUE(SlotsNameEachBlockOnce(*ring_));
    }
    ASSERT_TRUE(ringConsistent_) << text;
    ASSERT_FALSE(runs[0].empty()) << text;
    ASSERT_TRUE(runs[0] == runs[1]) << text;
  }
  afterBlock_ = nullptr;
  EXPECT_GT(corners, 0) << "corner arcs went into the rings";
}

// The loop check as a plain scan of every entry before the element, its boxes unused: the
// entry it joins the element to (-1 none) and the crossing, without editing anything.
struct LoopFound {
  bool ran = false;  // past the switch and the radius: the last index is written
  int32_t last = 0;
  int32_t index = -1;
  PlanePoint x{};
};

// The signed area (counter-clockwise positive) of the loop from x along the entry's offset to
// its end, through the entries from first to last (exclusive) that take part, and along the
// element's offset from its start back to x; each arc piece as its chord and its segment.
// Whether it turns against the tool's side (clockwise with the tool left of travel, r > 0).
bool LoopAgainstTool(const IsoBlock& element, const IsoBlock& entry, const PlanePoint& x,
                     PreparedBlockRing& ring, int32_t first, int32_t last, double r) {
  constexpr double kPi = 3.141592653589793;
  std::vector<std::pair<const IsoBlock*, std::pair<PlanePoint, PlanePoint>>> pieces;
  const auto os = [](const IsoBlock& b) {
    return Pt(b.prepared.compensatedStart[0], b.prepared.compensatedStart[1]);
  };
  const auto oe = [](const IsoBlock& b) {
    return Pt(b.prepared.compensatedEnd[0], b.prepared.compensatedEnd[1]);
  };
  pieces.push_back({&entry, {x, oe(entry)}});
  for (int32_t i = first; i < last; ++i) {
    IsoBlock* e = nullptr;
    if (GetPreparedBlockCnc(i, &e, &ring) != 1 || e == &element || e->prepared.cutOutMark != 0) {
      continue;
    }
    pieces.push_back({e, {os(*e), oe(*e)}});
  }
  pieces.push_back({&element, {os(element), x}});
  double area = 0.0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const auto& [block, ends] = pieces[k];
    const PlanePoint& a = ends.first;
    const PlanePoint& b = ends.second;
    const PlanePoint& next = pieces[(k + 1) % pieces.size()].second.first;
    area += 0.5 * (a.p * b.q - a.q * b.p) + 0.5 * (b.p * next.q - b.q * next.p);
    const int16_t kind = block->prepared.compensationSide;
    if (kind != 2 && kind != 3) continue;
    const PlanePoint m = Pt(block->prepared.offsetCircle[0], block->prepared.offsetCircle[1]);
    double sweep = std::atan2(b.q - m.q, b.p - m.p) - std::atan2(a.q - m.q, a.p - m.p);
    if (kind == 2) sweep = -sweep;
    while (sweep < 0) sweep += 2 * kPi;
    const double rr = std::pow(std::hypot(a.p - m.p, a.q - m.q), 2);
    area += (kind == 2 ? -0.5 : 0.5) * rr * (sweep - std::sin(sweep));
  }
  return r > 0 ? area < 0 : area > 0;
}

LoopFound FullLoopScan(int32_t end, const IsoBlock& element, int16_t excludeSelf, int16_t head,
                       PreparedBlockRing& ring) {
  LoopFound found;
  if (ring.loopCheckOff != 0 || GetToolRadiusCnc(head) == 0.0) return found;
  found.ran = true;
  found.last = std::min<int32_t>(end - excludeSelf, ring.count);
  if (element.prepared.cutOutMark != 0) return found;
  if (ring.count < 3 && IsElementInvertedCnc(element)) return found;
  for (int32_t i = 0; i < found.last; ++i) {
    IsoBlock* entry = nullptr;
    if (GetPreparedBlockCnc(i, &entry, &ring) != 1) break;
    if (entry == &element || entry->prepared.approachElement != 0 ||
        entry->prepared.cutOutMark != 0) {
      continue;
    }
    for (int16_t type = 1; type <= 4; ++type) {
      PlanePoint x{};
      if (!IntersectOffsetElementsCnc(element, *entry, x, type, i, end)) continue;
      IsoBlock trialElement = element;
      IsoBlock trialEntry = *entry;
      TrimCornerCnc(trialElement, trialEntry, head, &x);
      if (IsElementInvertedCnc(trialElement) || IsElementInvertedCnc(trialEntry)) continue;
      // A loop turning with the tool is the path itself (a contour come round): not cut.
      if (!LoopAgainstTool(element, *entry, x, ring, i + 1, found.last, GetToolRadiusCnc(head))) {
        break;
      }
      if (entry->prepared.compensationCorner == 0 || i + 1 != found.last) {
        found.index = i;
        found.x = x;
      }
      return found;
    }
    // A neck narrower than the tool is cut however the loop turns.
    PlanePoint x{};
    if (NeckCrossingCnc(element, *entry, head, x)) {
      if (entry->prepared.compensationCorner == 0 || i + 1 != found.last) {
        found.index = i;
        found.x = x;
      }
      return found;
    }
  }
  return found;
}

bool SameGeometry(const IsoPreparedFields& a, const IsoPreparedFields& b) {
  const auto same = [](const double* x, const double* y, int n) { return std::equal(x, x + n, y); };
  return same(a.target, b.target, kIsoBlockAxes) &&
         same(a.compensatedStart, b.compensatedStart, 2) &&
         same(a.compensatedEnd, b.compensatedEnd, 2) && same(a.start, b.start, 2) &&
         same(a.end, b.end, 2) && same(a.plainStart, b.plainStart, 2) &&
         same(a.plainEnd, b.plainEnd, 2) && a.cutOutMark == b.cutOutMark &&
         a.compensationSide == b.compensationSide;
}

// A random walk's steps: their length, the turn at each corner, and whether every fifth
// block is an arc by R.
struct WalkShape {
  double shortestStep;
  double longestStep;
  double sharpestTurn;  // radians either way
  bool arcs;
};
// Short lines and arcs that turn sharply, so that the offset under a radius of 2 crosses
// itself over and over.
constexpr WalkShape kLoopingWalk{0.3, 4.0, 2.9, true};
// Short lines turning by up to 30 degrees, so that the offset under a radius of 2 crosses
// itself a few blocks back where the walk curls, with no corner arcs (whose boxes are the
// whole plane): a long ring's older entries lie apart from its newest.
constexpr WalkShape kCurlingWalk{0.3, 0.7, 0.52, false};

// In the plane G18 (Z X) the words are Z and X.
std::string WalkProgram(std::mt19937& random, int blocks, const WalkShape& shape, bool zx = false) {
  std::uniform_real_distribution<double> step(shape.shortestStep, shape.longestStep);
  std::uniform_real_distribution<double> turn(-shape.sharpestTurn, shape.sharpestTurn);
  std::uniform_real_distribution<double> bend(1.0, 3.0);
  const char a = zx ? 'Z' : 'X';
  const char b = zx ? 'X' : 'Y';
  std::string text = zx ? "G18 G90 G0 Z0 X0\r\n" : "G90 G0 X0 Y0\r\n";
  char line[160];
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
  for (int i = 0; i < blocks; ++i) {
    heading += turn(random);
    const double length = step(random);
    x += length * std::cos(heading);
    y += length * std::sin(heading);
    const char* start = i == 0 ? "G41 " : "";
    if (shape.arcs && i % 5 == 3) {
      std::snprintf(line, sizeof line, "%sG%d %c%.4f %c%.4f R%.4f\r\n", start, 2 + i % 2, a, x, b,
                    y, std::max(kLargestArcTool, length * bend(random)));
    } else {
      std::snprintf(line, sizeof line, "%sG1 %c%.4f %c%.4f\r\n", start, a, x, b, y);
    }
    text += line;
  }
  return text + "G40\r\nM30\r\n";
}

void CncCompensationPathTest::RunLoopingWalks(std::mt19937& random, int16_t loopCheckOff) {
  // The last rounds in the plane Z X, where a trim written in another plane shows.
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    CncChannelSettings().NumMaxBlocchiG42G41 = 5 + (round * 13) % 60;
    CncChannelSettings().FlagNumMaxBlocchiG42G41 = loopCheckOff;
    const std::string text = WalkProgram(random, 70, kLoopingWalk, round >= 12);
    Run(text, round % 4 == 3 ? -2.0 : 2.0);
    ASSERT_FALSE(HasFailure()) << text;
  }
}

// Rings filled with uncut loops (the check off while they fill, the ring wrapping round runs
// of slots at several depths, the older entries' box missed by the newest and met): at every
// block, the loop check of each entry in place and of a copy of its successor against the
// entries before it joins what the plain scan of every entry joins, at the same crossing,
// with the same indices, and edits nothing else.
TEST_F(CncCompensationPathTest, TheLoopCheckFindsWhatAScanOfEveryEntryFinds) {
  std::mt19937 random(4321);
  int joined = 0;
  int probes = 0;
  int delivered = 0;
  afterBlock_ = [&] {
    if (++delivered % 3 != 0) return;
    PreparedBlockRing& ring = *ring_;
    const int16_t off = ring.loopCheckOff;
    ring.loopCheckOff = 0;
    // The ring's entries alone: the block just delivered, which the checks also try, aside.
    IsoBlock* const waiting = CncLookAhead(kHead)->deliveredBlock;
    CncLookAhead(kHead)->deliveredBlock = nullptr;
    std::vector<IsoPreparedFields> before(ring.count);
    for (int32_t i = 0; i < ring.count; ++i)
      before[i] = ring.slots[(ring.readIndex + i) % ring.capacity]->prepared;
    const auto at = [&](int32_t i) -> IsoBlock& {
      return *ring.slots[(ring.readIndex + i) % ring.capacity];
    };
    for (int32_t j = 0; j < ring.count; ++j) {
      for (int16_t excludeSelf : {int16_t{1}, int16_t{0}}) {
        SCOPED_TRACE(::testing::Message() << "entry " << j << " excludeSelf " << excludeSelf);
        IsoBlock successor = at(j + 1 < ring.count ? j + 1 : j);
        IsoBlock& element = excludeSelf == 1 ? at(j) : successor;
        const IsoBlock elementBefore = element;
        const LoopFound expected = FullLoopScan(j + 1, element, excludeSelf, kHead, ring);
        const IsoBlock entryBefore = expected.index >= 0 ? at(expected.index) : IsoBlock{};
        int32_t last = -7;
        int32_t next = -7;
        IsoBlock* found =
            CheckCompensationLoopCnc(j + 1, element, &last, &next, excludeSelf, kHead, &ring);
        ++probes;
        ASSERT_TRUE(expected.ran);
        EXPECT_EQ(last, expected.last);
        if (expected.index < 0) {
          EXPECT_EQ(found, nullptr);
          EXPECT_EQ(next, -7);
        } else {
          ++joined;
          ASSERT_EQ(found, &at(expected.index));
          EXPECT_EQ(next, expected.index + 1);
          IsoBlock trimmedElement = elementBefore;
          IsoBlock trimmedEntry = entryBefore;
          TrimCornerCnc(trimmedElement, trimmedEntry, kHead, &expected.x);
          EXPECT_TRUE(SameGeometry(element.prepared, trimmedElement.prepared));
          EXPECT_TRUE(SameGeometry(found->prepared, trimmedEntry.prepared));
        }
        EXPECT_TRUE(BoxesKept(ring));
        for (int32_t i = 0; i < ring.count; ++i) {
          const bool edited = i == expected.index || (excludeSelf == 1 && i == j);
          if (!edited) EXPECT_TRUE(SameGeometry(at(i).prepared, before[i])) << "entry " << i;
          // Back as it was, through the ring's own keeping of an entry edited in place.
          at(i).prepared = before[i];
          KeepOffsetBox(&ring, &at(i));
        }
        if (HasFailure()) return;
      }
    }
    ring.loopCheckOff = off;
    CncLookAhead(kHead)->deliveredBlock = waiting;
  };
  // The loop check off while the rings fill.
  RunLoopingWalks(random, 1);
  // Gently turning walks in rings of several runs: an element among the newest entries often
  // misses the box of the older ones, and its loops close a few entries back.
  for (int round = 0; round < 4 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    CncChannelSettings().NumMaxBlocchiG42G41 = 36 + 7 * round;
    CncChannelSettings().FlagNumMaxBlocchiG42G41 = 1;
    const std::string text = WalkProgram(random, 240, kCurlingWalk);
    Run(text, round % 2 == 1 ? -2.0 : 2.0);
    if (HasFailure()) ADD_FAILURE() << text;
  }
  afterBlock_ = nullptr;
  EXPECT_GT(joined, probes / 20) << "the walks loop";
}

// The compensation's own loop checks, on at every block, leave no loop behind: after each
// block, the plain scan of every entry in place against the entries before it finds none, or
// one at the corner it already shares with its entry, whose trim changes nothing, and
// everything between them dropped. A loop check that passed over a loop it should cut (such
// as one the element closes with the entry it was just joined to) leaves it to be found.
TEST_F(CncCompensationPathTest, TheCompensationLeavesNoLoopAScanOfEveryEntryWouldCut) {
  std::mt19937 random(8642);
  int cut = 0;  // blocks after which the ring holds entries a loop check dropped
  afterBlock_ = [&] {
    PreparedBlockRing& ring = *ring_;
    const auto at = [&](int32_t i) -> IsoBlock& {
      return *ring.slots[(ring.readIndex + i) % ring.capacity];
    };
    for (int32_t i = 0; i < ring.count; ++i) {
      if (at(i).prepared.cutOutMark == 1) {
        ++cut;
        break;
      }
    }
    // The entry the newest was joined to: its loop check ran at that join.
    const int32_t j = ring.count - 2;
    if (j < 0 || at(j).prepared.cutOutMark != 0 || at(j + 1).prepared.cutOutMark != 0 ||
        at(j + 1).prepared.compensationCorner != 0) {
      return;
    }
    const LoopFound loop = FullLoopScan(j + 1, at(j), 1, kHead, ring);
    if (loop.index < 0) return;

    SCOPED_TRACE(::testing::Message() << "entry " << j << " joined to " << loop.index);
    IsoBlock element = at(j);
    IsoBlock entry = at(loop.index);
    TrimCornerCnc(element, entry, kHead, &loop.x);
    EXPECT_TRUE(SameGeometry(element.prepared, at(j).prepared));
    EXPECT_TRUE(SameGeometry(entry.prepared, at(loop.index).prepared));
    for (int32_t i = loop.index + 1; i < j; ++i) EXPECT_NE(at(i).prepared.cutOutMark, 0);
  };
  RunLoopingWalks(random, 0);
  afterBlock_ = nullptr;
  EXPECT_GT(cut, 0) << "the walks loop";
}

// Every compensated element leaves the reader with its plane targets on its offset end, to
// the bit, whichever corner set that end: a trim, a crossing, the plain end before a corner
// arc, the loop check's cut or the exit. Sharp walks under both sides, lines and arcs.
TEST_F(CncCompensationPathTest, TargetsHoldTheOffsetEndOfEveryDeliveredElement) {
  std::mt19937 random(5150);
  int checked = 0;
  int arcs = 0;
  afterBlock_ = [&] {
    const IsoPreparedFields& p = block_.prepared;
    if (p.compensationSide < 1 || p.compensationSide > 3 || p.cutOutMark != 0) return;
    ++checked;
    if (p.compensationCorner != 0) ++arcs;
    const auto same = [](double a, double b) {
      return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    };
    EXPECT_TRUE(same(p.target[0], p.compensatedEnd[0]) && same(p.target[1], p.compensatedEnd[1]))
        << std::hexfloat << p.target[0] << " " << p.target[1] << " against " << p.compensatedEnd[0]
        << " " << p.compensatedEnd[1];
  };
  for (int round = 0; round < 24 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    const std::string text = WalkProgram(random, 60, kLoopingWalk);
    Run(text, round % 2 == 0 ? 2.0 : -2.0);
    if (HasFailure()) ADD_FAILURE() << text;
  }
  afterBlock_ = nullptr;
  EXPECT_GT(checked, 0);
  EXPECT_GT(arcs, 0) << "the walks turn sharply enough for corner arcs";
}

TEST_F(CncCompensationPathTest, ArcsJoinInsideTangentAndOutsideClearOfTheContour) {
  // Up, right (outside 90), a clockwise half circle (inside line/arc), down (tangent
  // arc/line), left (outside 90), under R 2.
  for (double mirror : {1.0, -1.0}) {
    SCOPED_TRACE(mirror);
    char text[512];
    std::snprintf(text, sizeof text,
                  "G90 G0 X0 Y0\r\n%s G1 X0 Y10\r\nG1 X%g Y10\r\nG%d X%g Y10 I%g J10\r\n"
                  "G1 X%g Y0\r\nG1 X0 Y0\r\nG40\r\nM30\r\n",
                  mirror > 0 ? "G41" : "G42", mirror * 10, mirror > 0 ? 2 : 3, mirror * 20,
                  mirror * 15, mirror * 20);
    const auto moves = Run(text, 2.0);
    const double cross = 15 - std::sqrt(49.0 - 4.0);
    ExpectPath(moves,
               {{0, 0, 0, 0, 0},
                {-2, 12, 1, 0, 0},
                {cross, 12, 1, 0, 0},
                {22, 10, 2, 15, 10},
                {22, -2, 1, 0, 0},
                {0, -2, 1, 0, 0}},
               mirror);
    if (moves.size() != 6) continue;
    const int16_t arcKind = mirror > 0 ? 2 : 3;
    const std::vector<ContourElement> contour = {
        {Pt(0, 0), Pt(0, 10), 1, {}},
        {Pt(0, 10), Pt(mirror * 10, 10), 1, {}},
        {Pt(mirror * 10, 10), Pt(mirror * 20, 10), arcKind, Pt(mirror * 15, 10)},
        {Pt(mirror * 20, 10), Pt(mirror * 20, 0), 1, {}},
        {Pt(mirror * 20, 0), Pt(0, 0), 1, {}}};
    ExpectClearOfContour(moves, 2, moves.size(), contour, 2.0);
  }
}

TEST_F(CncCompensationPathTest, InsideCornerOfTwoArcsIsTrimmedAtTheirCrossing) {
  // Two counter-clockwise arcs under G41 R 2 (tool inside, radii shrunk by 2): about (5,5)
  // from (0,0) to (10,0), then about (5,0) from (10,0) to (5,5), a left turn of 45 degrees.
  const double r1 = std::sqrt(50.0) - 2.0;
  const double r2 = 3.0;
  // The circles' crossing nearer to the second arc's offset start (8, 0).
  const double a = (r1 * r1 + 25.0 - r2 * r2) / 10.0;
  const double h = std::sqrt(r1 * r1 - a * a);
  const PlanePoint corner = Pt(5.0 + h, 5.0 - a);
  // The entry line y = 2 meets the first offset circle at its crossing nearer (1.41, 1.41).
  const double entryX = 5.0 - std::sqrt(r1 * r1 - 9.0);
  for (double mirror : {1.0, -1.0}) {
    SCOPED_TRACE(mirror);
    char text[512];
    std::snprintf(text, sizeof text,
                  "G90 G0 X%g Y0\r\n%s G1 X0 Y0\r\nG%d X%g Y0 I%g J5\r\nG%d X%g Y5 I%g J0\r\n"
                  "G40\r\nM30\r\n",
                  mirror * -10, mirror > 0 ? "G41" : "G42", mirror > 0 ? 3 : 2, mirror * 10,
                  mirror * 5, mirror > 0 ? 3 : 2, mirror * 5, mirror * 5);
    const auto moves = Run(text, 2.0);
    ExpectPath(
        moves,
        {{-10, 0, 0, 0, 0}, {entryX, 2, 1, 0, 0}, {corner.p, corner.q, 3, 5, 5}, {5, 3, 3, 5, 0}},
        mirror);
    if (moves.size() != 4) continue;
    const int16_t kind = mirror > 0 ? 3 : 2;
    const std::vector<ContourElement> contour = {
        {Pt(mirror * -10, 0), Pt(0, 0), 1, {}},
        {Pt(0, 0), Pt(mirror * 10, 0), kind, Pt(mirror * 5, 5)},
        {Pt(mirror * 10, 0), Pt(mirror * 5, 5), kind, Pt(mirror * 5, 0)}};
    ExpectClearOfContour(moves, 2, moves.size(), contour, 2.0);
  }
}

// A compensated line block from (x0, y0) to (x1, y1) under G41 R 2 as the clearance check is
// handed it, its tool target 2 above its end.
IsoBlock CheckedLine(double x0, double y0, double x1, double y1) {
  IsoBlock b{};
  b.axisFlag[0] = 1;
  b.axisFlag[1] = 1;
  b.words.motionFlag = 1;
  b.words.motionCode = 1;
  IsoPreparedFields& p = b.prepared;
  p.compensationSide = 1;
  p.start[0] = x0;
  p.start[1] = y0;
  p.end[0] = x1;
  p.end[1] = y1;
  p.compensatedStart[0] = x0;
  p.compensatedStart[1] = y0 + 2.0;  // moved by a corner: no ramp
  p.target[0] = x1;
  p.target[1] = y1 + 2.0;
  return b;
}

// The clearance check keeps what it made of each ring entry: an entry edited in place since
// (its box kept anew, as the compensation does when it joins or trims an entry) is checked as
// it stands now, not as it was when the check first met it.
TEST_F(CncCompensationPathTest, TheClearanceCheckTakesARingEntryAsItWasLastEdited) {
  Area().preparation.compensationRadius = 2.0;
  const auto line = CheckedLine;
  IsoBlock first = line(0, 0, 10, 0);
  IsoBlock second = line(10, 0, 20, 0);
  IsoBlock third = line(20, 0, 30, 0);
  // Read ahead: an element far from the path.
  ASSERT_EQ(PutPreparedBlockCnc(line(100, 100, 110, 100), ring_), 0);
  IsoBlock* ahead = nullptr;
  ASSERT_EQ(GetPreparedBlockCnc(0, &ahead, ring_), 1);
  CncLookAhead(kHead)->deliveredBlock = &first;  // the run's first block
  EXPECT_FALSE(PathCutsIntoContourCnc(first, kHead, ring_));
  CncLookAhead(kHead)->deliveredBlock = nullptr;
  EXPECT_FALSE(PathCutsIntoContourCnc(second, kHead, ring_));
  // The element ahead edited in place to lie 1 from the third block's tool path.
  ahead->prepared.start[0] = 25.0;
  ahead->prepared.start[1] = 3.0;
  ahead->prepared.end[0] = 35.0;
  ahead->prepared.end[1] = 3.0;
  ASSERT_NE(KeepOffsetBox(ring_, ahead), nullptr);
  EXPECT_TRUE(PathCutsIntoContourCnc(third, kHead, ring_));
}

// The clearance check tests the run's elements a group of 16 at a time by the box of the
// group: a move that comes near an early element of a group is refused however far the group's
// later elements lie.
TEST_F(CncCompensationPathTest, TheClearanceCheckMeetsAnEarlyElementOfAGroupRunBefore) {
  Area().preparation.compensationRadius = 2.0;
  std::vector<IsoBlock> run;
  for (int i = 0; i < 16; ++i) run.push_back(CheckedLine(i, 0, i + 1, 0));  // y = 0, x 0 .. 16
  // Unchecked jumps (approach elements, no element of the contour) to a second row far off and
  // then to just above the fourth element of the first.
  const auto jump = [](double x, double y) {
    IsoBlock b = CheckedLine(500, 500, 501, 500);
    b.prepared.approachElement = 1;
    b.prepared.target[0] = x;
    b.prepared.target[1] = y;
    return b;
  };
  run.push_back(jump(16.0, 102.0));
  for (int i = 16; i < 32; ++i) run.push_back(CheckedLine(i, 100, i + 1, 100));
  run.push_back(jump(3.5, 4.0));
  // Down to 1 above the fourth element, its own element far away.
  IsoBlock last = CheckedLine(200, 200, 201, 200);
  last.prepared.target[0] = 3.5;
  last.prepared.target[1] = 1.0;
  CncLookAhead(kHead)->deliveredBlock = &run[0];
  for (size_t i = 0; i < run.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(PathCutsIntoContourCnc(run[i], kHead, ring_));
    CncLookAhead(kHead)->deliveredBlock = nullptr;
  }
  EXPECT_TRUE(PathCutsIntoContourCnc(last, kHead, ring_));
}

// The same reader and preparation, the test playing the head thread: each delivered block
// is the channel's current block and its motion goes through the G executor and the motion
// executor to the FakeDriver, for two process nodes (X Y Z, X2 Y2 Z2).
class CncCompensationRunTest : public CncCompensationPathTest {
 protected:
  CncCompensationRunTest() {
    DeclareSixAxes(axes_, Area());
    ClearCncMotionWords(kHead);
    env_.Locked([&] { AddTwoNodes(command_, channel_, nodes_); });
    SetToolpathRecorder(&recorder_);
  }
  ~CncCompensationRunTest() override {
    SetToolpathRecorder(nullptr);
    env_.Locked([&] { ReleaseTwoNodes(nodes_); });
    for (auto& slot : AxisTable) slot = nullptr;
    ClearCncMotionWords(kHead);
  }

  // Every block up to M30; false when a step did not end at once.
  bool Execute(const std::string& program, double toolRadius) {
    SetModalDefaultsCnc(kHead);
    *CncLookAhead(kHead) = {};
    Area().preparation.toolRadius = toolRadius;
    folder_.Write("c/PROGS/RUN.PRG", program);
    env_.Locked([&] {
      command_->programContext = OpenIsoProgramContext(-1, "C:\\PROGS\\RUN.PRG", "RUN.PRG");
    });
    if (command_->programContext == nullptr) return false;
    IsoBlock& block = channel_->currentBlock->cnc;
    for (int i = 0; i < 100; ++i) {
      int16_t read = 0;
      int16_t step = kStepDone;
      env_.Locked([&] {
        read = ReadNextBlockCnc(command_, block, ring_);
        if (read != 1 || (block.words.mB1Flag != 0 && block.words.mB1 == 30)) return;
        bool axes = false;
        for (int16_t flag : block.axisFlag) axes = axes || flag != 0;
        if (block.words.motionFlag != 0 || axes) step = ExecuteGCodesCnc(command_);
      });
      if (read != 1 || (block.words.mB1Flag != 0 && block.words.mB1 == 30)) return true;
      if (step != kStepDone) return false;
    }
    return false;
  }

  AxisDefinition axes_[6];
  CommandRecord* nodes_[2] = {};
  PathRecorder recorder_;
};

TEST_F(CncCompensationRunTest, AClosedContourRunsOnTheOffsetPathToTheFakeDriver) {
  // Clockwise round A B C D E under G41 R 2 (the tool outside): a right angle at B, an inside
  // corner at C, a turn of 150 degrees at D (an arc about it), 65 degrees at E, back to A;
  // then G40 to (0, 10).
  ASSERT_TRUE(Execute(ClosedContourProgram(41), 2.0));
  ExpectClosedContourRun(recorder_, *device_, Area());
}

// An inside fillet smaller than the tool between two lines under G41 R 3: the loop check joins
// the lines at the crossing of their offsets (9, 3) and drops the fillet, which moves nothing
// (it was a rapid to its plain offset end (9, 2), inside the tool's radius of the part).
TEST_F(CncCompensationRunTest, ADroppedElementMovesNothing) {
  ASSERT_TRUE(
      Execute("G90 G0 X-10 Y0\r\nG41 G1 X0 Y0 F1000\r\nG1 X10 Y0\r\nG3 X12 Y2 I10 J2\r\n"
              "G1 X12 Y10\r\nG1 X0 Y10\r\nG40\r\nM30\r\n",
              3.0));
  const std::vector<Move> expected = {
      {-10, 0, 0, 0, 0}, {0, 3, 1, 0, 0}, {9, 3, 1, 0, 0}, {9, 7, 1, 0, 0}, {0, 7, 1, 0, 0}};
  ExpectPath(recorder_.Moves(), expected);
  ExpectNodeRequests(*device_, expected);
}

}  // namespace
}  // namespace server_testing
