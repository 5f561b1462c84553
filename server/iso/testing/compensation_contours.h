#pragma once
// The tool-centre paths of the compensation tests: contours as program text, the moves a
// reader delivered, and the test's own offsetter (lines moved along their left normal, their
// crossings) and clearance check (no sampled point nearer the contour than the radius, every
// arc starting and ending on its circle).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"
#include "server/config/head_areas.h"
#include "server/devicelink/driver_protocol.h"
#include "server/iso/block/plane_geometry.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_compensation_geometry.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/testing/recording_driver_link.h"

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

// The move of a block a reader delivered with plane words (X the abscissa, Y the ordinate):
// its targets, its kind (0 for a rapid word) and its centre.
template <class Block>
Move DeliveredMove(const Block& b) {
  const bool rapid = b.words.motionFlag != 0 && b.words.motionCode == 0;
  return {b.prepared.target[0], b.prepared.target[1],
          rapid ? int16_t{0} : b.prepared.compensationSide, b.prepared.centre[0],
          b.prepared.centre[1]};
}

// Every target and centre of a delivered block finite.
template <class Block>
bool FiniteBlock(const Block& b) {
  bool finite = true;
  for (double v : b.prepared.target) finite = finite && std::isfinite(v);
  for (double v : b.prepared.centre) finite = finite && std::isfinite(v);
  return finite;
}

// Whether outer holds inner.
inline bool HoldsBox(const OffsetBox& outer, const OffsetBox& inner) {
  for (int k = 0; k < 2; ++k) {
    if (!(outer.lo[k] <= inner.lo[k] && outer.hi[k] >= inner.hi[k])) return false;
  }
  return true;
}

// Whether a held slot is an older one: back from the newest slot past the first slot of the
// run before the newest slot's run (in a ring of one run, its first slot).
template <class Ring>
bool OlderSlot(const Ring& r, int32_t slot) {
  const int32_t runs = (r.capacity + kOffsetBoxRun - 1) / kOffsetBoxRun;
  const int32_t newest = (r.writeIndex - 1) % r.capacity;
  const int32_t runBefore = (newest / kOffsetBoxRun + runs - 1) % runs;
  for (int32_t at = newest;; at = at == 0 ? r.capacity - 1 : at - 1) {
    if (at == slot) return false;
    if (at == runBefore * kOffsetBoxRun) return true;
  }
}

// The boxes a ring keeps: each held entry's the box of its offset geometry as it stands, each
// run's holding the boxes of all its slots, each held entry's earlier box holding those of
// the held entries before it in its run and lap (back to the run's first slot or the oldest
// entry, whichever comes later), and the older box holding those of the older held entries.
template <class Ring>
bool BoxesKept(const Ring& r) {
  for (int32_t i = 0; i < r.count; ++i) {
    int32_t slot = r.readIndex + i;
    if (slot >= r.capacity) slot -= r.capacity;
    const OffsetBox box = OffsetBoxOf(r.slots[slot]->prepared);
    const OffsetBox& kept = r.entryBoxes[slot];
    for (int k = 0; k < 2; ++k) {
      if (kept.lo[k] != box.lo[k] || kept.hi[k] != box.hi[k]) return false;
    }
    const int32_t first = std::max(slot - slot % kOffsetBoxRun, slot - i);
    for (int32_t before = first; before < slot; ++before) {
      if (!HoldsBox(r.earlierBoxes[slot], r.entryBoxes[before])) return false;
    }
    if (OlderSlot(r, slot) && !HoldsBox(r.olderBox, kept)) return false;
  }
  for (int32_t slot = 0; slot < r.capacity; ++slot) {
    if (!HoldsBox(r.runBoxes[slot / kOffsetBoxRun], r.entryBoxes[slot])) return false;
  }
  return true;
}

// Whether the ring's slots each name a block of its storage and no two the same, each named
// block knows its slot, and the spare is the one block left, in no slot.
template <class Ring>
bool SlotsNameEachBlockOnce(const Ring& r) {
  using Block = typename Ring::BlockType;
  const std::less<const Block*> before;
  std::vector<bool> named(kPreparedRingStorage + 1, false);
  const auto index = [&](const Block* block) -> int32_t {
    if (before(block, r.storage) || !before(block, r.storage + kPreparedRingStorage + 1)) return -1;
    return static_cast<int32_t>(block - r.storage);
  };
  for (int32_t slot = 0; slot < kPreparedRingStorage; ++slot) {
    const int32_t at = index(r.slots[slot]);
    if (at < 0 || named[at] || r.slotOf[at] != slot) return false;
    named[at] = true;
  }
  const int32_t spare = index(r.spare);
  return spare >= 0 && !named[spare] && r.slotOf[spare] == kNoSlot;
}

// A ring's header within its storage, its count the distance of its indices, its boxes kept.
template <class Ring>
bool RingConsistent(const Ring& r) {
  return r.capacity >= 1 && r.capacity <= kPreparedRingStorage && r.count >= 0 &&
         r.count <= r.capacity && r.count == r.writeIndex - r.readIndex && r.readIndex >= 0 &&
         r.readIndex < r.capacity && BoxesKept(r);
}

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

// Visits 101 samples (i, x) of each move i from first to last (exclusive), each from the
// previous target.
template <class Visit>
void SampleMoves(const std::vector<Move>& moves, size_t first, size_t last, Visit visit) {
  for (size_t i = first; i < last; ++i) {
    const PlanePoint from = Pt(moves[i - 1].x, moves[i - 1].y);
    const PlanePoint to = Pt(moves[i].x, moves[i].y);
    const PlanePoint m = Pt(moves[i].cp, moves[i].cq);
    const bool arc = moves[i].kind == 2 || moves[i].kind == 3;
    const double a0 = std::atan2(from.q - m.q, from.p - m.p);
    double sweep = std::atan2(to.q - m.q, to.p - m.p) - a0;
    if (moves[i].kind == 2 && sweep > 0) sweep -= 2 * 3.141592653589793;
    if (moves[i].kind == 3 && sweep < 0) sweep += 2 * 3.141592653589793;
    const double rad = std::hypot(from.p - m.p, from.q - m.q);
    for (int k = 0; k <= 100; ++k) {
      const double t = k / 100.0;
      visit(i, arc ? Pt(m.p + rad * std::cos(a0 + t * sweep), m.q + rad * std::sin(a0 + t * sweep))
                   : Pt(from.p + t * (to.p - from.p), from.q + t * (to.q - from.q)));
    }
  }
}

inline double DistanceToContour(const PlanePoint& x, const std::vector<ContourElement>& contour) {
  double nearest = 1e300;
  for (const ContourElement& e : contour) nearest = std::min(nearest, DistanceToElement(x, e));
  return nearest;
}

// Every arc of the moves from first to last (exclusive) starting and ending on its circle.
inline void ExpectArcsOnTheirCircles(const std::vector<Move>& moves, size_t first, size_t last) {
  for (size_t i = first; i < last; ++i) {
    const Move& from = moves[i - 1];
    const Move& to = moves[i];
    if (to.kind == 2 || to.kind == 3) {
      EXPECT_NEAR(std::hypot(from.x - to.cp, from.y - to.cq),
                  std::hypot(to.x - to.cp, to.y - to.cq), 1e-6)
          << "move " << i << " starts and ends on its circle";
    }
  }
}

// Samples of the moves from first to last (exclusive), each from the previous target: none
// nearer to the contour than r less slack, and every arc starting and ending on its circle.
inline void ExpectClearOfContour(const std::vector<Move>& moves, size_t first, size_t last,
                                 const std::vector<ContourElement>& contour, double r,
                                 double slack = 1e-9) {
  ExpectArcsOnTheirCircles(moves, first, last);
  SampleMoves(moves, first, last, [&](size_t i, const PlanePoint& x) {
    EXPECT_GE(DistanceToContour(x, contour), r - slack)
        << "move " << i << " at " << x.p << " " << x.q;
  });
}

// The least distance to the contour of the samples ExpectClearOfContour takes.
inline double Clearance(const std::vector<Move>& moves, size_t first, size_t last,
                        const std::vector<ContourElement>& contour) {
  double nearest = 1e300;
  SampleMoves(moves, first, last, [&](size_t, const PlanePoint& x) {
    nearest = std::min(nearest, DistanceToContour(x, contour));
  });
  return nearest;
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
  std::vector<Move> Moves() const {
    std::vector<Move> moves;
    for (const ToolpathElement& t : elements) {
      moves.push_back({t.end[0], t.end[1], t.kind, t.centre[0], t.centre[1]});
    }
    return moves;
  }
  std::vector<ToolpathElement> elements;
};

// The move requests (codes 5-8) the FakeDriver received for one node.
inline std::vector<std::vector<uint8_t>> NodeMoves(const win32::testing::FakeDriver& device,
                                                   int16_t handle) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : device.RequestsWithCode(IoControlCode(DriverIoControl::HandlingMov))) {
    const int16_t code = FieldAt<int16_t>(r.input, 0);
    if (code >= kRapidMoveCode && code <= kCounterClockwiseArcCode &&
        FieldAt<int16_t>(r.input, 2) == handle) {
      out.push_back(r.input);
    }
  }
  return out;
}

// What each of the two nodes (handles 40 X Y, 41 X2 Y2) was sent: the expected moves' codes,
// X Y, or for an arc X, its centre, Y, its centre.
inline void ExpectNodeRequests(const win32::testing::FakeDriver& device,
                               const std::vector<Move>& expected) {
  for (int16_t handle : {int16_t{40}, int16_t{41}}) {
    SCOPED_TRACE(handle);
    const auto moves = NodeMoves(device, handle);
    ASSERT_EQ(moves.size(), expected.size());
    for (size_t i = 0; i < moves.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& m = moves[i];
      const Move& x = expected[i];
      EXPECT_EQ(FieldAt<int16_t>(m, 0), x.kind == 0   ? kRapidMoveCode
                                        : x.kind == 1 ? kFeedMoveCode
                                        : x.kind == 2 ? kClockwiseArcCode
                                                      : kCounterClockwiseArcCode);
      EXPECT_EQ(NameAt(m, 82), handle == 40 ? "X" : "X2");
      const bool arc = x.kind >= 2;
      EXPECT_NEAR(FieldAt<double>(m, 90), x.x, kPathTol);
      EXPECT_NEAR(FieldAt<double>(m, arc ? 122 : 106), x.y, kPathTol);
      if (arc) {
        EXPECT_NEAR(FieldAt<double>(m, 106), x.cp, kPathTol);
        EXPECT_NEAR(FieldAt<double>(m, 138), x.cq, kPathTol);
      }
    }
  }
}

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

// The slot of the cross-check, narrower than the tool of radius 3, behind two elements (the
// loop check looks at the ring, which the first block does not enter, from its second entry
// on).
inline std::vector<std::pair<double, double>> SlotContour() {
  return {{-20, 0}, {-10, 0}, {0, 0}, {20, 0}, {20, -10}, {24, -10}, {24, 0}, {40, 0}};
}

// The slot run by run (program text, radius -> moves) with the tool left of travel under
// side, and mirrored in X under the other side: the path stays on y = 3 to x = 40, clear of
// the slot.
template <class Run>
void ExpectSlotCutOut(Run run, int side) {
  for (double mirror : {1.0, -1.0}) {
    SCOPED_TRACE(mirror);
    const int s = mirror > 0 ? side : (side == 41 ? 42 : 41);
    const std::vector<Move> moves = run(LineProgram(SlotContour(), s, "G40", mirror), 3.0);
    ASSERT_GE(moves.size(), 3u);
    for (size_t i = 1; i < moves.size(); ++i) {
      EXPECT_NEAR(moves[i].y, 3.0, kPathTol) << "move " << i << " x " << moves[i].x;
    }
    EXPECT_NEAR(moves.back().x, mirror * 40.0, kPathTol);
    ExpectClearOfContour(moves, 2, moves.size(), Polyline(SlotContour(), mirror), 3.0);
  }
}

// A random contour of eight lines and R arcs from (0, 0), start (the compensation words)
// on the first, ending with G40 alone every third round, else with G40 X0 Y0.
inline std::string RandomContourProgram(std::mt19937& random, int round, const std::string& start) {
  std::uniform_real_distribution<double> coordinate(-50.0, 50.0);
  std::uniform_int_distribution<int> kind(0, 3);
  std::string text = "G90 G0 X0 Y0\r\n";
  char line[160];
  for (int i = 0; i < 8; ++i) {
    const int k = kind(random);
    const char* words = i == 0 ? start.c_str() : "";
    if (k <= 1) {
      std::snprintf(line, sizeof line, "%sG1 X%.4f Y%.4f\r\n", words, coordinate(random),
                    coordinate(random));
    } else {
      std::snprintf(line, sizeof line, "%sG%d X%.4f Y%.4f R%.4f\r\n", words, k, coordinate(random),
                    coordinate(random), 60.0 + coordinate(random));
    }
    text += line;
  }
  return text + (round % 3 == 0 ? "G40\r\nM30\r\n" : "G40 X0 Y0\r\nM30\r\n");
}

// The closed contour of the run tests: clockwise round A B C D E with a right angle at B, an
// inside corner at C, a turn of 150 degrees at D (an arc about it), 65 degrees at E, back to
// A, then G40 to (0, 10); the tool outside, left of travel under side (G41 on a CNC head,
// G42 on a drilling head), R 2.
inline std::string ClosedContourProgram(int side) {
  return "G90 G0 X0 Y0\r\nG" + std::to_string(side) +
         " G1 X20 Y0 F1000\r\nG1 X20 Y-10\r\nG1 X30 Y-10\r\n"
         "G1 X21.339746 Y-15\r\nG1 X0 Y0\r\nG40 X0 Y10\r\nM30\r\n";
}

// A run of it: the recorder's elements and both nodes' requests on the offset path, clear of
// the contour from the first corner to the closing line, the head at the programmed end.
inline void ExpectClosedContourRun(const PathRecorder& recorder,
                                   const win32::testing::FakeDriver& device, const HeadArea& area) {
  const PlanePoint a = Pt(0, 0);
  const PlanePoint d = Pt(30, -10);
  const PlanePoint e = Pt(21.339746, -15);
  const PlanePoint nd = LeftNormal(d, e, 2.0);
  const PlanePoint ke = OffsetCrossing(d, e, e, a, 2.0);
  const PlanePoint na = LeftNormal(e, a, 2.0);
  const std::vector<Move> expected = {
      {0, 0, 0, 0, 0},
      {22, 2, 1, 0, 0},
      {22, -8, 1, 0, 0},
      {30, -8, 1, 0, 0},
      {d.p + nd.p, d.q + nd.q, 2, d.p, d.q},
      {ke.p, ke.q, 1, 0, 0},
      {a.p + na.p, a.q + na.q, 1, 0, 0},
      {0, 10, 1, 0, 0},
  };
  const std::vector<Move> recorded = recorder.Moves();
  ExpectPath(recorded, expected);
  ExpectNodeRequests(device, expected);
  const std::vector<std::pair<double, double>> contour = {{0, 0},    {20, 0},          {20, -10},
                                                          {30, -10}, {21.339746, -15}, {0, 0}};
  if (recorded.size() == expected.size()) {
    ExpectClearOfContour(recorded, 2, recorded.size() - 1, Polyline(contour, 1.0), 2.0);
  }
  EXPECT_NEAR(area.programmedPosition[0], 0.0, kPathTol) << "the head at the programmed end";
  EXPECT_NEAR(area.programmedPosition[1], 10.0, kPathTol);
}

}  // namespace server_testing
