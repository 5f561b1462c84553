// The roughing passes of the lathe profile cycle over a table of profiles, checked by their
// invariants rather than by dumps: the first rapid, the levels, every point between the stock
// outline and the profile, undercuts left alone; and the refusals (depth, overflow, a move
// through the profile).
#include "server/iso/lathe/lathe_profile_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/iso/lathe/lathe_profile_geometry.h"
#include "server/iso/testing/profile_pieces.h"

namespace {

constexpr int kZ = 2;  // G18: the first plane axis is Z, the second X
constexpr int kX = 0;
constexpr double kTolerance = 1e-9;

using profile_testing::Piece;
struct Case {
  std::string name;
  std::vector<Piece> profile;  // element 0 leads in, the profile proper from element 1
  std::vector<PlanePoint> stock;
  int16_t mode;     // 0 P, 1 R
  bool transposed;  // the P geometry turned into its R twin (Z and X swapped)
};

struct Buffer {
  Buffer() : b(std::make_unique<ProfileCycleBuffer>()) {
    *b = ProfileCycleBuffer{};
    b->snapshot.planeAxis[0] = kZ;
    b->snapshot.planeAxis[1] = kX;
    b->snapshot.planeAxis[2] = 1;
    b->firstDirection = 1;
    b->secondDirection = 1;
  }
  std::unique_ptr<ProfileCycleBuffer> b;
};

void Fill(ProfileCycleBuffer& b, const Case& c, double depth) {
  b.mode = c.mode;
  b.depthP = b.depthR = depth;
  for (Piece p : c.profile) {
    if (c.transposed) {
      std::swap(p.z0, p.x0);
      std::swap(p.z1, p.x1);
      std::swap(p.cz, p.cx);
      if (p.kind >= 2) p.kind = p.kind == 2 ? 3 : 2;
    }
    profile_testing::AppendPiece(b, p);
  }
  for (PlanePoint s : c.stock) {
    if (c.transposed) std::swap(s.p, s.q);
    b.stock[b.stockCount] = s;
    b.pointDepthP[b.stockCount] = depth;
    b.pointDepthR[b.stockCount] = depth;
    ++b.stockCount;
  }
}

PlanePoint Start(const MotionElement& m) { return {m.start[kZ], m.start[kX], 0.0}; }
PlanePoint End(const MotionElement& m) { return {m.end[kZ], m.end[kX], 0.0}; }

// The distance of x from a profile element (a line segment or an arc).
double DistanceTo(const PlanePoint& x, const PassElementView& e) {
  if (e.kind == 2 || e.kind == 3) {
    const double r = std::hypot(e.start.p - e.centre.p, e.start.q - e.centre.q);
    if (IsAngleWithinArc(x, e.start, e.end, e.centre, e.kind) == 1 ||
        std::hypot(x.p - e.start.p, x.q - e.start.q) < 1e-6) {
      return std::fabs(std::hypot(x.p - e.centre.p, x.q - e.centre.q) - r);
    }
    return std::min(std::hypot(x.p - e.start.p, x.q - e.start.q),
                    std::hypot(x.p - e.end.p, x.q - e.end.q));
  }
  const double dp = e.end.p - e.start.p, dq = e.end.q - e.start.q;
  const double len2 = dp * dp + dq * dq;
  double t = len2 > 0.0 ? ((x.p - e.start.p) * dp + (x.q - e.start.q) * dq) / len2 : 0.0;
  t = std::max(0.0, std::min(1.0, t));
  return std::hypot(x.p - (e.start.p + t * dp), x.q - (e.start.q + t * dq));
}

// The part: the region the profile (elements 1 on) bounds towards the axis, as a polygon
// (arcs in fine chords) closed far below the step axis.
std::vector<PlanePoint> PartOutline(const ProfileCycleBuffer& b, bool pMode) {
  std::vector<PlanePoint> poly;
  for (int k = 1; k < b.profileCount; ++k) {
    const PassElementView e = ViewOf(b.profile[k], kZ, kX);
    if (e.kind == 2 || e.kind == 3) {
      const double r = std::hypot(e.start.p - e.centre.p, e.start.q - e.centre.q);
      double a0 = std::atan2(e.start.q - e.centre.q, e.start.p - e.centre.p);
      double a1 = std::atan2(e.end.q - e.centre.q, e.end.p - e.centre.p);
      if (e.kind == 3 && a1 < a0) a1 += 2 * M_PI;
      if (e.kind == 2 && a1 > a0) a1 -= 2 * M_PI;
      for (int i = 0; i <= 512; ++i) {
        const double a = a0 + (a1 - a0) * i / 512.0;
        poly.push_back({e.centre.p + r * std::cos(a), e.centre.q + r * std::sin(a), 0.0});
      }
    } else {
      poly.push_back(e.start);
      poly.push_back(e.end);
    }
  }
  const PlanePoint first = poly.front(), last = poly.back();
  if (pMode) {
    poly.push_back({last.p, -1000.0, 0.0});
    poly.push_back({first.p, -1000.0, 0.0});
  } else {
    poly.push_back({-1000.0, last.q, 0.0});
    poly.push_back({-1000.0, first.q, 0.0});
  }
  return poly;
}

bool Inside(const std::vector<PlanePoint>& poly, const PlanePoint& x) {
  bool in = false;
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const PlanePoint& a = poly[i];
    const PlanePoint& c = poly[j];
    if ((a.q > x.q) != (c.q > x.q) && x.p < (c.p - a.p) * (x.q - a.q) / (c.q - a.q) + a.p) {
      in = !in;
    }
  }
  return in;
}

// Checks the invariants of a generated list; the levels of its cuts come back.
std::vector<double> CheckPasses(const ProfileCycleBuffer& b, const PlanePoint& start) {
  const bool pMode = b.mode == 0;
  auto stepOf = [&](const PlanePoint& x) { return pMode ? x.q : x.p; };
  std::vector<double> levels;
  EXPECT_GT(b.generatedCount, 0);
  if (b.generatedCount == 0) return levels;
  const MotionElement& first = b.generated[0];
  EXPECT_EQ(first.kind, 0) << "the first element is a rapid";
  EXPECT_NEAR(Start(first).p, start.p, kTolerance);
  EXPECT_NEAR(Start(first).q, start.q, kTolerance);
  EXPECT_NEAR(End(first).p, b.stock[1].p, kTolerance) << "to stock point 1";
  EXPECT_NEAR(End(first).q, b.stock[1].q, kTolerance);

  double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
  for (int i = 0; i < b.stockCount; ++i) {
    lo[0] = std::min(lo[0], b.stock[i].p);
    hi[0] = std::max(hi[0], b.stock[i].p);
    lo[1] = std::min(lo[1], b.stock[i].q);
    hi[1] = std::max(hi[1], b.stock[i].q);
  }
  const std::vector<PlanePoint> part = PartOutline(b, pMode);
  auto onProfile = [&](const PlanePoint& x) {
    for (int k = 1; k < b.profileCount; ++k) {
      if (DistanceTo(x, ViewOf(b.profile[k], kZ, kX)) < kTolerance) return true;
    }
    return false;
  };
  for (int i = 1; i < b.generatedCount; ++i) {
    const MotionElement& m = b.generated[i];
    const PlanePoint s = Start(m), e = End(m);
    const PlanePoint mid{(s.p + e.p) / 2, (s.q + e.q) / 2, 0.0};
    for (const PlanePoint& x : {s, e}) {
      EXPECT_TRUE(x.p >= lo[0] - kTolerance && x.p <= hi[0] + kTolerance &&
                  x.q >= lo[1] - kTolerance && x.q <= hi[1] + kTolerance)
          << "element " << i << " leaves the stock at (" << x.p << ", " << x.q << ")";
    }
    const bool straight = m.kind == 0 || m.kind == 1;
    for (const PlanePoint& x :
         straight ? std::vector<PlanePoint>{s, e, mid} : std::vector<PlanePoint>{s, e}) {
      EXPECT_TRUE(onProfile(x) || !Inside(part, x))
          << "element " << i << " enters the part at (" << x.p << ", " << x.q << ")";
    }
    // A cut: rapid, rapid, then the feed along the pass axis.
    if (m.kind == 1 && i >= 2 && b.generated[i - 1].kind == 0 && b.generated[i - 2].kind == 0 &&
        std::fabs(stepOf(s) - stepOf(e)) < kTolerance) {
      levels.push_back(stepOf(s));
    }
  }
  return levels;
}

const std::vector<Piece> kShoulder = {{0, 5, 0, 0, 0},
                                      {1, 0, 0, 0, 10},
                                      {1, 0, 10, -30, 10},
                                      {1, -30, 10, -30, 20},
                                      {1, -30, 20, -50, 20}};
const std::vector<Piece> kUndercut = {
    {0, 5, 0, 0, 0},       {1, 0, 0, 0, 10},      {1, 0, 10, -10, 10},
    {1, -10, 10, -10, 20}, {1, -10, 20, -20, 20}, {1, -20, 20, -20, 15},
    {1, -20, 15, -30, 15}, {1, -30, 15, -30, 22}, {1, -30, 22, -50, 22}};
// A convex quarter (counter-clockwise) and a fillet (clockwise) between face and diameter.
const std::vector<Piece> kConvexArc = {
    {0, 5, 0, 0, 0}, {1, 0, 0, 0, 10}, {3, 0, 10, -10, 20, -10, 10}, {1, -10, 20, -50, 20}};
const std::vector<Piece> kFilletArc = {
    {0, 5, 0, 0, 0}, {1, 0, 0, 0, 10}, {2, 0, 10, -10, 20, 0, 20}, {1, -10, 20, -50, 20}};
const std::vector<PlanePoint> kBar = {{-50, 25, 0}, {2, 25, 0}, {2, 0, 0}};

TEST(LatheProfilePasses, EveryListStaysBetweenTheStockAndTheProfileAndStepsByTheDepth) {
  const std::vector<Case> cases = {
      {"shoulder P", kShoulder, kBar, 0, false},   {"shoulder R", kShoulder, kBar, 1, true},
      {"undercut P", kUndercut, kBar, 0, false},   {"convex arc P", kConvexArc, kBar, 0, false},
      {"convex arc R", kConvexArc, kBar, 1, true}, {"fillet arc P", kFilletArc, kBar, 0, false},
      {"fillet arc R", kFilletArc, kBar, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf;
    Fill(*buf.b, c, 2.0);
    const PlanePoint start = c.transposed ? PlanePoint{30, 10, 0} : PlanePoint{10, 30, 0};
    ASSERT_EQ(ComputeRoughingPasses(*buf.b, start), PassResult::Done);
    EXPECT_EQ(buf.b->generatedIndex, 0);
    const std::vector<double> levels = CheckPasses(*buf.b, start);
    ASSERT_GE(levels.size(), 2u);
    const double top = c.transposed ? buf.b->stock[1].p : buf.b->stock[1].q;
    EXPECT_NEAR(levels[0], top - 2.0, kTolerance) << "the first pass one depth below the stock";
    for (size_t i = 1; i + 1 < levels.size(); ++i) {
      EXPECT_NEAR(levels[i - 1] - levels[i], 2.0, kTolerance) << "pass " << i;
    }
    EXPECT_LE(levels[levels.size() - 2] - levels.back(), 2.0 + kTolerance);
  }
}

// The profile written from its far end: the lead-in ends where the last piece ended, the
// pieces follow from the last, each from its end to its start, an arc turning the other way.
std::vector<Piece> WrittenBackwards(const std::vector<Piece>& profile) {
  const Piece& last = profile.back();
  std::vector<Piece> back = {{0, last.z1 + 5, last.x1, last.z1, last.x1}};
  for (size_t k = profile.size() - 1; k >= 1; --k) {
    Piece p = profile[k];
    std::swap(p.z0, p.z1);
    std::swap(p.x0, p.x1);
    if (p.kind >= 2) p.kind = p.kind == 2 ? 3 : 2;
    back.push_back(p);
  }
  return back;
}

// A profile written from its far end is roughed as written from its near end, in P mode and
// in R mode: the same list, element by element.
TEST(LatheProfilePasses, AProfileWrittenFromEitherEndGivesTheSameList) {
  const std::vector<Case> cases = {
      {"shoulder P", kShoulder, kBar, 0, false},    {"shoulder R", kShoulder, kBar, 1, true},
      {"convex arc P", kConvexArc, kBar, 0, false}, {"convex arc R", kConvexArc, kBar, 1, true},
      {"fillet arc R", kFilletArc, kBar, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanePoint start = c.transposed ? PlanePoint{30, 10, 0} : PlanePoint{10, 30, 0};
    Buffer near;
    Fill(*near.b, c, 2.0);
    ASSERT_EQ(ComputeRoughingPasses(*near.b, start), PassResult::Done);
    Case reversed = c;
    reversed.profile = WrittenBackwards(c.profile);
    Buffer far;
    Fill(*far.b, reversed, 2.0);
    ASSERT_EQ(ComputeRoughingPasses(*far.b, start), PassResult::Done);
    CheckPasses(*far.b, start);
    ASSERT_EQ(far.b->generatedCount, near.b->generatedCount);
    for (int i = 0; i < near.b->generatedCount; ++i) {
      SCOPED_TRACE(i);
      const MotionElement& n = near.b->generated[i];
      const MotionElement& f = far.b->generated[i];
      EXPECT_EQ(f.kind, n.kind);
      EXPECT_NEAR(End(f).p, End(n).p, kTolerance);
      EXPECT_NEAR(End(f).q, End(n).q, kTolerance);
      EXPECT_NEAR(Start(f).p, Start(n).p, kTolerance);
      EXPECT_NEAR(Start(f).q, Start(n).q, kTolerance);
    }
  }
}

TEST(LatheProfilePasses, AnArcIsFollowedBackReversedOnTheWayUp) {
  Buffer buf;
  Fill(*buf.b, {"convex", kConvexArc, kBar, 0, false}, 2.0);
  ASSERT_EQ(ComputeRoughingPasses(*buf.b, {10, 30, 0}), PassResult::Done);
  int arcs = 0;
  for (int i = 0; i < buf.b->generatedCount; ++i) {
    const MotionElement& m = buf.b->generated[i];
    if (m.kind != 2 && m.kind != 3) continue;
    ++arcs;
    EXPECT_EQ(m.kind, 3) << "this walk follows the arc in its own sense";
    EXPECT_DOUBLE_EQ(m.centre[0], -10.0);
    EXPECT_DOUBLE_EQ(m.centre[1], 10.0);
  }
  EXPECT_GT(arcs, 3);
}

TEST(LatheProfilePasses, AnUndercutBehindAShoulderIsNeverEntered) {
  Buffer buf;
  Fill(*buf.b, {"undercut", kUndercut, kBar, 0, false}, 2.0);
  ASSERT_EQ(ComputeRoughingPasses(*buf.b, {10, 30, 0}), PassResult::Done);
  bool bridged = false;
  for (int i = 0; i < buf.b->generatedCount; ++i) {
    const MotionElement& m = buf.b->generated[i];
    for (const PlanePoint& x : {Start(m), End(m)}) {
      EXPECT_FALSE(x.p < -20.0 + kTolerance && x.p > -30.0 - kTolerance && x.q < 20.0 - kTolerance)
          << "element " << i << " at (" << x.p << ", " << x.q << ") is in the groove";
    }
    // The climb crosses the groove straight along the shoulder's top.
    if (m.kind == 1 && Start(m).p == -20.0 && End(m).p == -30.0 && Start(m).q == 20.0 &&
        End(m).q == 20.0) {
      bridged = true;
    }
  }
  EXPECT_TRUE(bridged);
}

TEST(LatheProfilePasses, AListNeverRepeatsAPassAndEndsWithinItsBound) {
  // Depths too small for the list: the 2001st element stops it, refused whole.
  Buffer buf;
  Fill(*buf.b, {"shoulder", kShoulder, kBar, 0, false}, 0.01);
  EXPECT_EQ(ComputeRoughingPasses(*buf.b, {10, 30, 0}), PassResult::Overflow);
  EXPECT_EQ(buf.b->generatedCount, kProfileGeneratedElements) << "nothing written beyond";
}

TEST(LatheProfilePasses, ACycleThatCannotRunIsRefusedBeforeAnyElement) {
  struct Refusal {
    const char* name;
    void (*change)(ProfileCycleBuffer&);
    PassResult expected;
  };
  const Refusal refusals[] = {
      {"depth 0 at G64", [](ProfileCycleBuffer& b) { b.depthP = 0.0; }, PassResult::BadDepth},
      {"P0 on a stock point", [](ProfileCycleBuffer& b) { b.pointDepthP[2] = 0.0; },
       PassResult::BadDepth},
      {"a negative depth", [](ProfileCycleBuffer& b) { b.pointDepthP[1] = -1.0; },
       PassResult::BadDepth},
      {"a depth recorded as given 0", [](ProfileCycleBuffer& b) { b.badDepth = 1; },
       PassResult::BadDepth},
      {"two stock points", [](ProfileCycleBuffer& b) { b.stockCount = 2; }, PassResult::Nothing},
      {"a profile of one element", [](ProfileCycleBuffer& b) { b.profileCount = 1; },
       PassResult::Nothing},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Buffer buf;
    Fill(*buf.b, {"shoulder", kShoulder, kBar, 0, false}, 2.0);
    r.change(*buf.b);
    EXPECT_EQ(ComputeRoughingPasses(*buf.b, {10, 30, 0}), r.expected);
    EXPECT_EQ(buf.b->generatedCount, 0);
  }
}

TEST(LatheProfilePasses, PassesThatWouldCutThroughTheProfileAreRefused) {
  // The diameter falls back towards the chuck behind a collar: passes that end at the
  // chuck-side closing line would run through the collar. An undercut in R mode: the passes
  // along X would run through the groove's wall.
  const std::vector<Piece> collar = {
      {0, 5, 0, 0, 0},       {1, 0, 0, 0, 10},      {1, 0, 10, -10, 10},  {1, -10, 10, -10, 20},
      {1, -10, 20, -20, 20}, {1, -20, 20, -20, 12}, {1, -20, 12, -50, 12}};
  for (const Case& c :
       {Case{"collar P", collar, kBar, 0, false}, Case{"undercut R", kUndercut, kBar, 1, true}}) {
    SCOPED_TRACE(c.name);
    Buffer buf;
    Fill(*buf.b, c, 2.0);
    int posted = 0;
    EXPECT_EQ(ComputeRoughingPasses(
                  *buf.b, {10, 30, 0},
                  [](void* n, const MotionElement&, int16_t) { ++*static_cast<int*>(n); }, &posted),
              PassResult::CutsProfile);
    EXPECT_EQ(posted, 0) << "the graphics get no list that does not run";
  }
}

TEST(LatheProfilePasses, APassThatStartsBeyondItsEndFeedsToTheLastStockPoint) {
  // A spigot beyond the stock's front (Z 2): the pass at level 3 meets it ahead of its start.
  const std::vector<Piece> spigot = {
      {0, 10, 0, 5, 0},    {1, 5, 0, 5, 3},       {1, 5, 3, 2, 3},      {1, 2, 3, 0, 10},
      {1, 0, 10, -30, 10}, {1, -30, 10, -30, 20}, {1, -30, 20, -50, 20}};
  Buffer buf;
  Fill(*buf.b, {"spigot", spigot, kBar, 0, false}, 2.0);
  ASSERT_EQ(ComputeRoughingPasses(*buf.b, {10, 30, 0}), PassResult::Done);
  const MotionElement& last = buf.b->generated[buf.b->generatedCount - 1];
  EXPECT_EQ(last.kind, 1);
  EXPECT_DOUBLE_EQ(Start(last).p, 2.0);
  EXPECT_DOUBLE_EQ(Start(last).q, 3.0);
  EXPECT_DOUBLE_EQ(End(last).p, 2.0) << "to the last stock point";
  EXPECT_DOUBLE_EQ(End(last).q, 0.0);
  const MotionElement& before = buf.b->generated[buf.b->generatedCount - 2];
  EXPECT_EQ(before.kind, 0);
  EXPECT_DOUBLE_EQ(End(before).q, 3.0) << "a rapid to the pass start first";
}

TEST(LatheProfileGeometry, BoxesSweepsAndCrossings) {
  const PlanePoint a{0, 0, 0}, b{10, 5, 0};
  EXPECT_EQ(IsPointInBox({5, 2, 0}, a, b), 1);
  EXPECT_EQ(IsPointInBox({10.000001, 5, 0}, a, b), 1) << "within 0.00001";
  EXPECT_EQ(IsPointInBox({10.0001, 5, 0}, a, b), 0);
  EXPECT_EQ(IsPointInBox({5, 2, 0}, b, a), 1) << "either order";
  // A clockwise arc takes its end, not its start; a counter-clockwise one the reverse.
  const PlanePoint c{0, 0, 0}, s{1, 0, 0}, e{0, 1, 0};
  EXPECT_EQ(IsAngleWithinArc(e, s, e, c, 3), 0);
  EXPECT_EQ(IsAngleWithinArc(s, s, e, c, 3), 1);
  EXPECT_EQ(IsAngleWithinArc({0.7, 0.7, 0}, s, e, c, 3), 1);
  EXPECT_EQ(IsAngleWithinArc({0.7, -0.7, 0}, s, e, c, 3), 0);
  EXPECT_EQ(IsAngleWithinArc(e, e, s, c, 2), 0);
  EXPECT_EQ(IsAngleWithinArc(s, e, s, c, 2), 1);
  // A move through a line crosses it; one ending on it or running along it does not.
  const PassElementView wall{1, {0, 0, 0}, {0, 10, 0}, {}};
  EXPECT_EQ(MoveCrossesElement({5, 5, 0}, {-5, 5, 0}, wall), 1);
  EXPECT_EQ(MoveCrossesElement({5, 5, 0}, {0, 5, 0}, wall), 0);
  EXPECT_EQ(MoveCrossesElement({0, 2, 0}, {0, 8, 0}, wall), 0);
  EXPECT_EQ(MoveCrossesElement({5, 10, 0}, {-5, 10, 0}, wall), 0) << "through its end";
  const PassElementView quarter{3, {10, 0, 0}, {0, 10, 0}, {0, 0, 0}};
  EXPECT_EQ(MoveCrossesElement({12, 7, 0}, {0, 7, 0}, quarter), 1);
  EXPECT_EQ(MoveCrossesElement({12, -7, 0}, {0, -7, 0}, quarter), 0) << "outside the sweep";
  EXPECT_EQ(MoveCrossesElement({12, 10, 0}, {-12, 10, 0}, quarter), 0) << "a tangent";
}

// The prepared test refuses an element outside its band without the crossing: over passes
// at and around each element's box edges and circle tangents (the tolerances 0.00001 and
// 0.001 and beyond), along either axis and slanted, it answers as the crossing and the
// element test do, to the bit.
TEST(LatheProfileGeometry, APreparedPassMeetsAnElementExactlyAsTheCrossingAndTheElementTestSay) {
  const std::vector<PassElementView> elements = {
      {1, {0, 0, 0}, {-4, 3, 0}, {}},            // slanted
      {1, {0, 0, 0}, {0, 5, 0}, {}},             // along the step axis
      {1, {0, 2, 0}, {-6, 2, 0}, {}},            // along the pass
      {0, {1, 1, 0}, {1.00001, 1, 0}, {}},       // too short for a line
      {3, {0, 0, 0}, {-1, 1, 0}, {-1, 0, 0}},    // convex quarter
      {2, {0, 0, 0}, {-1, 1, 0}, {0, 1, 0}},     // concave quarter
      {2, {0, 0, 0}, {-2, 0, 0}, {-1, 0, 0}},    // half turn
      {3, {0, 0, 0}, {-1, 1, 0}, {-1.2, 0, 0}},  // a centre off the ends' bisector
      {7, {0, 0, 0}, {1, 1, 0}, {}},             // no element kind
  };
  const std::vector<PassCrossingRule> rules = {{0, 1, 1}, {0, -1, -1}, {1, 1, 1}, {1, -1, 1}};
  std::vector<double> offsets = {0.0,    1e-12, 1e-9,   1e-5 - 1e-12, 1e-5, 1e-5 + 1e-12,
                                 0.0009, 0.001, 0.0011, 0.0099,       0.01, 0.0101};
  for (int k = 1; k <= 30; ++k) offsets.push_back(k * 1e-4);
  int met = 0;
  for (const PassElementView& e : elements) {
    const PreparedPassElement prepared = PreparePassElement(e);
    for (int along = 0; along < 3; ++along) {
      // The edges of the axis the pass stands at: the box ends, the circle's extremes.
      const auto at = [&](const PlanePoint& x) { return along == 1 ? x.p : x.q; };
      std::vector<double> edges = {at(e.start), at(e.end)};
      if (e.kind == 2 || e.kind == 3) {
        const double c = along == 1 ? prepared.circle.p : prepared.circle.q;
        edges = {c - std::fabs(prepared.circle.radius), c + std::fabs(prepared.circle.radius)};
      }
      for (const double edge : edges) {
        for (const double offset : offsets) {
          for (const double level : {edge - offset, edge + offset}) {
            const PlanePoint a = along == 0   ? PlanePoint{10, level, 0}
                                 : along == 1 ? PlanePoint{level, -10, 0}
                                              : PlanePoint{10, level + 1, 0};
            const PlanePoint b = along == 0   ? PlanePoint{-90, level, 0}
                                 : along == 1 ? PlanePoint{level, 90, 0}
                                              : PlanePoint{-90, level - 3, 0};
            for (const PassCrossingRule& rule : rules) {
              PlanePoint x{}, y{};
              const bool expected =
                  IntersectPassWithElement(e, a, b, rule, x) == 1 && IsPointOnElement(x, e) == 1;
              const bool got = PassMeetsElement(prepared, PreparePass(a, b), rule, y) == 1;
              ASSERT_EQ(got, expected)
                  << "kind " << e.kind << " at " << level << " along " << along;
              if (!got) continue;
              ++met;
              ASSERT_EQ(std::memcmp(&x.p, &y.p, sizeof x.p), 0) << level;
              ASSERT_EQ(std::memcmp(&x.q, &y.q, sizeof x.q), 0) << level;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(met, 500) << "the passes meet the elements";
}

}  // namespace
