// Corner curves: the tangents of a curve group (kinds 1, 2, 3), the cubic of one block,
// its speed and travel limits, and the refusals. Blocks are built by hand as the motion
// command and the planner leave them.
#include "driver/core/motion/rt_block_curves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/system_core_test.h"

namespace {

constexpr double kR = 1e6;
constexpr uint16_t kLookAheadActive = 0x1;
constexpr uint16_t kCurveGroupStarted = 0x2;
constexpr float kFast = 1e6f;

class BlockCurves : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    for (RtAxis* a : {&X(), &Y(), &Z()}) {
      a->limits[0] = 1000000;
      a->limits[1] = 10;
      a->limits[2] = 10;
      a->stateFlags |= 0x2;  // referenced
      a->upperLimit = static_cast<float>(1000 * kR);
      a->lowerLimit = static_cast<float>(-1000 * kR);
      a->offsets[0] = 0;
    }
    NewHandle();
  }

  // A fresh handle whose blocks start at the origin.
  void NewHandle() {
    RtHandleDefinition d;
    d.limits[0] = d.limits[1] = d.limits[2] = -1;
    d.overrides[0] = d.overrides[1] = d.overrides[2] = -1;
    RtDefineMotionHandle(Core(), d);
    ASSERT_EQ(d.status, RtHandleStatus::kOk);
    handle_ = RtFindMotionHandle(Core(), d.handle);
    ASSERT_NE(handle_, nullptr);
    for (int64_t& p : position_) p = 0;
  }

  RtMotionHandle& H() { return *handle_; }

  // A linear curve block of the kind over X, Y, Z (distances in units; every block names
  // all three axes, as a group needs), waiting for look-ahead when wait is set.
  RtMotionBlock& Line(uint8_t kind, double dx, double dy, double dz = 0, bool wait = false) {
    RtMotionBlock* b = RtTakeMotionBlock(Core(), H());
    EXPECT_NE(b, nullptr);
    b->handle = &H();
    ++H().queuedBlocks;
    b->flags[0] = 0x2;
    b->flags[2] = static_cast<uint16_t>(kRtBlock3CurveWanted | (wait ? kRtBlock3WaitLookAhead : 0));
    b->pathKind = 11;
    b->blendKind = kind;
    b->blendParameters[0] = 0.4f;
    b->blendParameters[1] = 1.0f;
    b->blendParameters[2] = 1.0f;
    const double d[3] = {dx * kR, dy * kR, dz * kR};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    b->plannedLength = length;
    RtAxis* axes[3] = {&X(), &Y(), &Z()};
    RtBlockAxisChunk* chunk = RtTakeAxisChunk(Core(), *b);
    chunk->used = 3;
    ++b->chunkCount;
    for (int i = 0; i < 3; ++i) {
      RtBlockAxisEntry& e = chunk->entries[i];
      e = RtBlockAxisEntry{};
      e.axis = axes[i];
      e.start = position_[i];
      e.target = position_[i] + static_cast<int64_t>(std::llround(d[i]));
      position_[i] = e.target;
      e.floatTarget = static_cast<float>(e.target);
      e.cosine = e.secondCosine = length > 0 ? d[i] / length : 0;
      e.tangents[0] = e.tangents[1] = static_cast<float>(e.cosine);
      ++b->entryCount;
      b->axisMask |= RtAxisBit(*axes[i]);
    }
    b->speed = b->exitSpeed = b->junctionLimit = kFast;
    return *b;
  }

  int16_t Smooth(RtMotionBlock& b) {
    Config().errorWord = 0;
    RtSmoothCorners(Core(), b);
    return Config().errorWord;
  }

  static RtBlockAxisEntry& Entry(RtMotionBlock& b, int i) { return b.firstChunk->entries[i]; }
  static double Tangent(RtMotionBlock& b, int i, int which) { return Entry(b, i).tangents[which]; }
  static double At(const RtBlockAxisEntry& e, double s) {
    return static_cast<double>(e.start) +
           ((static_cast<double>(e.curve[2]) * s + e.curve[1]) * s + e.curve[0]) * s;
  }
  static double Slope(const RtBlockAxisEntry& e, double s) {
    return (3.0 * e.curve[2] * s + 2.0 * e.curve[1]) * s + e.curve[0];
  }

  RtMotionHandle* handle_ = nullptr;
  int64_t position_[3] = {0, 0, 0};
};

TEST_F(BlockCurves, WithoutCurveBlocksOnlyTheLookAheadWaitIsCleared) {
  RtMotionBlock& a = Line(2, 1, 0);
  RtMotionBlock& b = Line(2, 1, 0);
  a.flags[2] = b.flags[2] = kRtBlock3WaitLookAhead;
  H().optionFlags |= kLookAheadActive;
  EXPECT_EQ(Smooth(b), 0);
  EXPECT_EQ(a.flags[2], kRtBlock3WaitLookAhead);  // look-ahead on: the wait stays
  H().optionFlags &= static_cast<uint16_t>(~kLookAheadActive);
  EXPECT_EQ(Smooth(b), 0);
  EXPECT_EQ(a.flags[2], 0);
  EXPECT_EQ(b.flags[2], 0);
  EXPECT_EQ(a.blendKind, 2);
  EXPECT_EQ(H().optionFlags & kCurveGroupStarted, 0);
}

TEST_F(BlockCurves, CollinearKindTwoBlocksStayStraight) {
  RtMotionBlock& a = Line(2, 3, 4);
  RtMotionBlock& b = Line(2, 6, 8);
  EXPECT_EQ(Smooth(b), 0);
  for (RtMotionBlock* m : {&a, &b}) {
    EXPECT_EQ(m->blendKind, 0);
    EXPECT_NEAR(m->curveLengthFactor, 1.0, 1e-6);
    EXPECT_EQ(m->speed, kFast);
    EXPECT_EQ(m->flags[2] & kRtBlock3CurveBits, 0);
    EXPECT_NEAR(Tangent(*m, 0, 1), 0.6, 1e-6);
    EXPECT_NEAR(Tangent(*m, 1, 1), 0.8, 1e-6);
  }
  EXPECT_NE(a.flags[2] & kRtBlock3FirstOfGroup, 0);
  EXPECT_EQ(H().blendGroupSize, 3);
  EXPECT_EQ(H().blendGroupMask, RtAxisBit(X()) | RtAxisBit(Y()) | RtAxisBit(Z()));
  EXPECT_EQ(H().optionFlags & kCurveGroupStarted, 0);  // the group ended

  // On the diagonal the float tangents round: the factor is 1 within rounding, still straight.
  NewHandle();
  RtMotionBlock& c = Line(2, 50, 50);
  RtMotionBlock& d = Line(2, 30, 30);
  EXPECT_EQ(Smooth(d), 0);
  EXPECT_EQ(c.blendKind, 0);
  EXPECT_EQ(d.blendKind, 0);
}

TEST_F(BlockCurves, RightAngleCornerBecomesACubicThroughBothEnds) {
  RtMotionBlock& a = Line(2, 10, 0);
  RtMotionBlock& b = Line(2, 0, 10);
  a.blendExitSpeed = kFast;
  EXPECT_EQ(Smooth(b), 0);
  // The blend exit follows the lowered exit and junction speeds; none stays none.
  EXPECT_LT(a.blendExitSpeed, kFast);
  EXPECT_GE(a.blendExitSpeed, std::min(a.junctionLimit, a.exitSpeed));
  EXPECT_LE(a.blendExitSpeed, std::max(a.junctionLimit, a.exitSpeed));
  EXPECT_EQ(b.blendExitSpeed, 0.0f);
  const double r = 1.0 / std::sqrt(2.0);
  // The junction tangent is shared: the bisector of the corner.
  EXPECT_NEAR(Tangent(a, 0, 1), r, 1e-6);
  EXPECT_NEAR(Tangent(a, 1, 1), r, 1e-6);
  EXPECT_EQ(Tangent(b, 0, 0), Tangent(a, 0, 1));
  EXPECT_EQ(Tangent(b, 1, 0), Tangent(a, 1, 1));
  // The group's outer ends are natural: 3c - T, normalised.
  const double n = std::hypot(3.0 - r, r);
  EXPECT_NEAR(Tangent(a, 0, 0), (3.0 - r) / n, 1e-6);
  EXPECT_NEAR(Tangent(a, 1, 0), -r / n, 1e-6);

  for (RtMotionBlock* m : {&a, &b}) {
    SCOPED_TRACE(m == &a ? "first" : "second");
    EXPECT_EQ(m->blendKind, 2);
    EXPECT_GT(m->curveLengthFactor, 1.0f);
    const double length = m->plannedLength;
    double start[2], end[2];
    for (int i = 0; i < 3; ++i) {
      const RtBlockAxisEntry& e = Entry(*m, i);
      EXPECT_NEAR(At(e, 0), static_cast<double>(e.start), 1e-9);
      EXPECT_NEAR(At(e, length), static_cast<double>(e.target), 5.0);  // float terms
      if (i < 2) {
        start[i] = Slope(e, 0);
        end[i] = Slope(e, length);
      }
    }
    // The cubic leaves along Ts and arrives along Te.
    const double ns = std::hypot(start[0], start[1]), ne = std::hypot(end[0], end[1]);
    EXPECT_NEAR(start[0] / ns, Tangent(*m, 0, 0), 1e-5);
    EXPECT_NEAR(start[1] / ns, Tangent(*m, 1, 0), 1e-5);
    EXPECT_NEAR(end[0] / ne, Tangent(*m, 0, 1), 1e-5);
    EXPECT_NEAR(end[1] / ne, Tangent(*m, 1, 1), 1e-5);
    // Slowed so that no axis bends faster than its acceleration at either end.
    EXPECT_LT(m->speed, kFast);
    EXPECT_LE(m->junctionLimit, m->speed);
    for (int i = 0; i < 2; ++i) {
      const RtBlockAxisEntry& e = Entry(*m, i);
      const double v2 = static_cast<double>(m->speed) * m->speed;
      EXPECT_LE(v2 * std::fabs(2.0 * e.curve[1]), 10.0 * 1.0001);
    }
    // The chord factor of the first cycle: about one parameter count per chord count.
    EXPECT_GT(m->parameterFactor, 0.9f);
    EXPECT_LT(m->parameterFactor, 1.1f);
    EXPECT_EQ(m->flags[2] & kRtBlock3CurveBits, 0);
  }
}

TEST_F(BlockCurves, ALookAheadGroupBuildsEachBlockOnceItsEndIsKnown) {
  H().optionFlags |= kLookAheadActive;
  RtMotionBlock& a = Line(2, 10, 0, 0, true);
  ASSERT_EQ(Smooth(a), 0);
  EXPECT_EQ(a.flags[2] & kRtBlock3CurveBits, kRtBlock3CurveBits);
  EXPECT_NE(H().optionFlags & kCurveGroupStarted, 0);

  RtMotionBlock& b = Line(2, 0, 10, 0, true);
  ASSERT_EQ(Smooth(b), 0);
  EXPECT_EQ(a.flags[2] & kRtBlock3CurveBits, 0);
  EXPECT_GT(a.curveLengthFactor, 1.0f);
  EXPECT_EQ(b.flags[2] & kRtBlock3CurveWanted, kRtBlock3CurveWanted);  // its end is still open
  EXPECT_EQ(b.flags[2] & kRtBlock3FirstOfGroup, 0);
  const float carried[2] = {static_cast<float>(Tangent(b, 0, 0)),
                            static_cast<float>(Tangent(b, 1, 0))};
  const float firstTe = static_cast<float>(Tangent(a, 0, 1));

  RtMotionBlock& c = Line(2, -10, 0, 0, true);
  ASSERT_EQ(Smooth(c), 0);
  // The middle block keeps the start tangent of its junction with the first.
  EXPECT_EQ(Tangent(b, 0, 0), carried[0]);
  EXPECT_EQ(Tangent(b, 1, 0), carried[1]);
  EXPECT_EQ(Tangent(a, 0, 1), firstTe);
  // And ends along the bisector of its turn into the third.
  const double r = 1.0 / std::sqrt(2.0);
  EXPECT_NEAR(Tangent(b, 0, 1), -r, 1e-6);
  EXPECT_NEAR(Tangent(b, 1, 1), r, 1e-6);
  EXPECT_EQ(b.flags[2] & kRtBlock3CurveWanted, 0);
  EXPECT_EQ(c.flags[2] & kRtBlock3CurveWanted, kRtBlock3CurveWanted);

  // Look-ahead ends: the last block settles and the group closes.
  H().optionFlags &= static_cast<uint16_t>(~kLookAheadActive);
  ASSERT_EQ(Smooth(c), 0);
  EXPECT_EQ(c.flags[2] & kRtBlock3CurveBits, 0);
  EXPECT_GT(c.curveLengthFactor, 1.0f);
  EXPECT_EQ(H().optionFlags & kCurveGroupStarted, 0);
}

TEST_F(BlockCurves, KindOneEndsAlongTheNextChord) {
  RtMotionBlock& a = Line(1, 10, 0);
  RtMotionBlock& b = Line(1, 0, 10);
  ASSERT_EQ(Smooth(b), 0);
  EXPECT_NEAR(Tangent(a, 0, 0), 1.0, 1e-9);
  EXPECT_NEAR(Tangent(a, 0, 1), 0.0, 1e-9);
  EXPECT_NEAR(Tangent(a, 1, 1), 1.0, 1e-9);
  EXPECT_GT(a.curveLengthFactor, 1.0f);
  // The last block ends along its own chord: it stays straight.
  EXPECT_NEAR(Tangent(b, 1, 1), 1.0, 1e-9);
  EXPECT_EQ(b.blendKind, 0);
  // Behind a straight block, the curve ends along that block's chord.
  RtMotionBlock& c = Line(1, 10, 0);
  RtMotionBlock& straight = Line(0, 0, -10);
  straight.flags[2] = 0;
  ASSERT_EQ(Smooth(straight), 0);
  EXPECT_NEAR(Tangent(c, 1, 1), -1.0, 1e-9);
  EXPECT_GT(c.curveLengthFactor, 1.0f);
}

TEST_F(BlockCurves, KindThreeSettlesOnASmoothSplineThroughTheJunctions) {
  std::vector<RtMotionBlock*> blocks;
  const double moves[5][2] = {{10, 0}, {5, 5}, {0, 10}, {-8, 3}, {-4, -6}};
  for (const auto& m : moves) blocks.push_back(&Line(3, m[0], m[1]));
  ASSERT_EQ(Smooth(*blocks.back()), 0);
  for (int j = 0; j + 1 < 5; ++j) {
    SCOPED_TRACE(j);
    RtMotionBlock& p = *blocks[j];
    RtMotionBlock& q = *blocks[j + 1];
    EXPECT_EQ(Tangent(p, 0, 1), Tangent(q, 0, 0));
    EXPECT_EQ(Tangent(p, 1, 1), Tangent(q, 1, 0));
    EXPECT_NEAR(std::hypot(Tangent(p, 0, 1), Tangent(p, 1, 1)), 1.0, 1e-6);
    // The tangent balances its neighbours: h1 m0 + 2 (h0 + h1) m + h0 m2 = 3 (h1 c0 + h0 c1),
    // up to the length of m.
    const double h0 = p.plannedLength / kR, h1 = q.plannedLength / kR;
    double rhs[2];
    for (int i = 0; i < 2; ++i) {
      rhs[i] = 3.0 * (h1 * Entry(p, i).cosine + h0 * Entry(q, i).cosine) - h1 * Tangent(p, i, 0) -
               h0 * Tangent(q, i, 1);
    }
    const double nr = std::hypot(rhs[0], rhs[1]);
    EXPECT_NEAR(rhs[0] / nr, Tangent(p, 0, 1), 1e-3);
    EXPECT_NEAR(rhs[1] / nr, Tangent(p, 1, 1), 1e-3);
  }
  // Not the kind-2 junction: the spline moved the tangent between the unequal blocks 1 and 2.
  {
    RtMotionBlock& p = *blocks[1];
    RtMotionBlock& q = *blocks[2];
    double k2[2];
    for (int i = 0; i < 2; ++i) {
      k2[i] = Entry(p, i).cosine * q.plannedLength + Entry(q, i).cosine * p.plannedLength;
    }
    const double nk = std::hypot(k2[0], k2[1]);
    EXPECT_GT(std::fabs(Tangent(p, 0, 1) - k2[0] / nk) + std::fabs(Tangent(p, 1, 1) - k2[1] / nk),
              1e-3);
  }
  for (RtMotionBlock* b : blocks) EXPECT_EQ(b->flags[2] & kRtBlock3CurveWanted, 0);
}

TEST_F(BlockCurves, AKindThreeBlockSettlesWhenFourCurveBlocksFollowIt) {
  H().optionFlags |= kLookAheadActive;
  std::vector<RtMotionBlock*> blocks;
  for (int j = 0; j < 6; ++j) {
    blocks.push_back(&Line(3, j % 2 == 0 ? 10 : 0, j % 2 == 0 ? 0 : 10, 0, true));
    ASSERT_EQ(Smooth(*blocks.back()), 0) << j;
  }
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(blocks[j]->flags[2] & kRtBlock3CurveWanted, j < 2 ? 0 : kRtBlock3CurveWanted) << j;
  }
  EXPECT_GT(blocks[1]->curveLengthFactor, 1.0f);
  // A straight block behind the group closes it: every curve block settles.
  RtMotionBlock& straight = Line(0, 10, 0);
  straight.flags[2] = 0;
  ASSERT_EQ(Smooth(straight), 0);
  for (RtMotionBlock* b : blocks) EXPECT_EQ(b->flags[2] & kRtBlock3CurveWanted, 0);
  EXPECT_EQ(H().optionFlags & kCurveGroupStarted, 0);
  EXPECT_EQ(straight.blendKind, 0);
}

TEST_F(BlockCurves, ATurningPointBeyondTheTravelAnswersItsStatus) {
  // The first block's curve dips below its start on Y before it turns into the corner.
  Y().lowerLimit = 0;
  Line(2, 10, 0);
  RtMotionBlock& b = Line(2, 0, 10);
  EXPECT_EQ(Smooth(b), 19);
  Y().lowerLimit = static_cast<float>(-5 * kR);
  EXPECT_EQ(Smooth(b), 0);
}

enum class Fault { kZeroNorm, kKind7, kCircular, kPulseAxis, kEntryCount, kOutsideGroup, kNaN };

struct Refusal {
  const char* name;
  Fault fault;
  int16_t error;
};

TEST_F(BlockCurves, BlocksThatCannotFormACurveAreRefused) {
  const Refusal cases[] = {
      {"zero tangent norm (X+ then X-)", Fault::kZeroNorm, 5},
      {"blend kind 7", Fault::kKind7, 45},
      {"circular block (path kind 0)", Fault::kCircular, 5},
      {"pulse axis", Fault::kPulseAxis, 5},
      {"entry count other than the group's", Fault::kEntryCount, 5},
      {"axis outside the group", Fault::kOutsideGroup, 5},
      {"NaN cosine on kind 3", Fault::kNaN, 5},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    NewHandle();
    const uint8_t kind = c.fault == Fault::kNaN ? 3 : 2;
    Line(kind, 10, 0);
    RtMotionBlock& b = c.fault == Fault::kZeroNorm ? Line(kind, -10, 0) : Line(kind, 0, 10);
    switch (c.fault) {
      case Fault::kKind7:
        b.blendKind = 7;
        break;
      case Fault::kCircular:
        b.pathKind = 0;
        break;
      case Fault::kPulseAxis:
        Y().modeB |= 0x2000;
        break;
      case Fault::kEntryCount:
        b.entryCount = 2;
        break;
      case Fault::kOutsideGroup:
        H().optionFlags |= kCurveGroupStarted;
        H().blendGroupSize = 3;
        H().blendGroupMask = RtAxisBit(X()) | RtAxisBit(Y());
        break;
      case Fault::kNaN:
        Entry(b, 1).cosine = std::numeric_limits<double>::quiet_NaN();
        break;
      default:
        break;
    }
    EXPECT_EQ(Smooth(b), c.error);
    Y().modeB &= ~uint32_t{0x2000};
  }
}

TEST_F(BlockCurves, BuildingACurveNeedsItsGroup) {
  RtMotionBlock& a = Line(2, 10, 0);
  Config().errorWord = 0;
  RtBuildCurve(Core(), a);  // no group started: the axes belong to none
  EXPECT_EQ(Config().errorWord, 5);
}

}  // namespace
