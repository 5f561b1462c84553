// Anticollision margins: the five routines on blocks laid out by hand (the margin each case
// gives, the held state and its event), then X and Y as partners moving through the motion
// command on the ticking core.
#include "driver/core/motion/rt_anticollision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/motion/rt_motion_dispatch.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/path_recorder.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

constexpr double kR = 1e6;  // counts per unit
constexpr uint32_t kHeldEvent = 0x10000;
constexpr uint16_t kExcluded = 1u << 2;
constexpr uint8_t kSlotMayLower = 0x2, kSlotCommanded = 0x4, kSlotReferencedEnough = 0x8;

int64_t Counts(double units) { return std::llround(units * kR); }

class K16Anticollision : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
    BringUp();
    if (HasFatalFailure()) return;
    handle_ = core_testing::DefineTestHandle(Core());
    ASSERT_NE(handle_, 0);
    for (RtAxis* a : {&X(), &Y(), &Z()}) a->startFlags |= kRtStartMarkFound;
  }

  // a's slot sa and p's slot sp name each other, distance in units.
  static void Pair(RtAxis& a, int sa, RtAxis& p, int sp, double distance, uint8_t kindA = 1,
                   uint8_t kindP = 1) {
    a.resolvedPartner[sa] = &p;
    a.resolvedDistance[sa] = static_cast<float>(distance * kR);
    a.resolvedKind[sa] = kindA;
    p.resolvedPartner[sp] = &a;
    p.resolvedDistance[sp] = static_cast<float>(distance * kR);
    p.resolvedKind[sp] = kindP;
  }

  struct Entry {
    RtAxis* axis;
    double target;  // units
    double cosine;
  };
  // An anticollision block of its own on the test's handle, L remaining (units); its axes are
  // linked to it as a claim would.
  RtMotionBlock& Block(std::initializer_list<Entry> entries, double L) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtMotionBlock& b = core_testing::TakeBareBlock(Core(), *RtFindMotionHandle(Core(), handle_));
    b.flags[1] = kRtBlock2Anticollision;
    b.remainingLength = Counts(L);
    b.pathSpeed = 100;
    b.pathDeceleration = 10;
    for (const Entry& e : entries) {
      RtBlockAxisEntry& x = core_testing::AddBareEntry(Core(), b);
      x.axis = e.axis;
      x.target = Counts(e.target);
      x.cosine = e.cosine;
      ++b.entryCount;
      e.axis->interpolationBlock = &b;
    }
    return b;
  }

  uint16_t handle_ = 0;
};

// The margin one block gets, case by case: Y moves to 0.5 while X, 1.0 apart with kind bit
// 0 on both sides (X + Y <= 1.0), has a block ending at 0.8, unless the case changes that.
// The two axes a case changes.
struct Axes {
  RtAxis* x;
  RtAxis* y;
  RtAxis& X() { return *x; }
  RtAxis& Y() { return *y; }
};

TEST_F(K16Anticollision, TheMarginFollowsThePartnersStopPointAndItsRules) {
  struct Case {
    std::string name;
    std::function<void(Axes&, RtMotionBlock& xBlock)> setUp;
    double margin;  // units, Y's block
    bool limitedByX;
  };
  const std::vector<Case> cases = {
      {"stop point excess", [](auto&, auto&) {}, 0.3, true},
      {"partner's own margin moves its stop point back",
       [](auto&, RtMotionBlock& xb) { xb.endMargin = static_cast<float>(0.1 * kR); }, 0.2, true},
      {"partner with no block counts with its actual position",
       [](Axes& t, auto&) {
         t.X().interpolationBlock = nullptr;
         t.X().actualPosition = Counts(0.7);
       },
       0.2, true},
      {"commanded position when the slot says so",
       [](Axes& t, auto&) {
         t.X().interpolationBlock = nullptr;
         t.X().actualPosition = Counts(0.6);
         t.X().commandedPosition = Counts(0.75);
         t.Y().resolvedFlags[0] = kSlotCommanded;
       },
       0.25, true},
      {"offsets move the limit",
       [](Axes& t, auto&) {
         t.X().offsets[0] = static_cast<float>(0.05 * kR);
         t.Y().offsets[0] = static_cast<float>(0.05 * kR);
       },
       0.2, true},
      // X's sign turns: 0.5 - 0.8 - 1.0, no excess.
      {"kind bit 0 clear turns a sign", [](Axes& t, auto&) { t.X().resolvedKind[0] = 2; }, 0.0,
       false},
      {"a partner excluded", [](Axes& t, auto&) { t.X().stateFlags |= kExcluded; }, 0.0, false},
      {"the axis itself excluded", [](Axes& t, auto&) { t.Y().stateFlags |= kExcluded; }, 0.0,
       false},
      {"a partner not marked",
       [](Axes& t, auto&) {
         t.X().startFlags &= static_cast<uint16_t>(~kRtStartMarkFound);
         t.X().stateFlags |= kRtStateReferenced;
       },
       0.0, false},
      {"referenced is enough when the slot says so",
       [](Axes& t, auto&) {
         t.X().startFlags &= static_cast<uint16_t>(~kRtStartMarkFound);
         t.X().stateFlags |= kRtStateReferenced;
         t.Y().resolvedFlags[0] = kSlotReferencedEnough;
       },
       0.3, true},
      {"partners one way only", [](Axes& t, auto&) { t.X().resolvedPartner[0] = nullptr; }, 0.0,
       false},
      {"a persistent block demands nothing",
       [](Axes& t, auto&) { t.Y().interpolationBlock->flags[3] |= kRtBlock4Persistent; }, 0.0,
       false},
      {"a homing search demands nothing",
       [](Axes& t, auto&) { t.Y().interpolationBlock->flags[0] |= kRtBlock1Homing; }, 0.0, false},
      {"below 0.01 units the demand is 0",
       [](auto&, RtMotionBlock& xb) { xb.firstChunk->entries[0].target = Counts(0.509); }, 0.0,
       false},
      {"capped by the remaining length",
       [](Axes& t, auto&) { t.Y().interpolationBlock->remainingLength = Counts(0.25); }, 0.25,
       true},
      {"the rate divides by the cosine",
       [](Axes& t, auto&) {
         t.Y().interpolationBlock->firstChunk->entries[0].cosine = 0.5;
         t.Y().interpolationBlock->remainingLength = Counts(1.0);
       },
       0.6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (RtAxis* a : {&X(), &Y(), &Z()}) {
      a->resolvedPartner[0] = a->resolvedPartner[1] = nullptr;
      a->resolvedFlags[0] = a->resolvedFlags[1] = 0;
      a->offsets[0] = 0.0f;
      a->limitingPartner = nullptr;
      a->actualPosition = a->commandedPosition = 0;
      a->stateFlags &= static_cast<uint16_t>(~(kExcluded | kRtStateReferenced));
      a->startFlags |= kRtStartMarkFound;
    }
    Pair(X(), 0, Y(), 0, 1.0);
    RtMotionBlock& xb = Block({{&X(), 0.8, 1.0}}, 0.8);
    RtMotionBlock& yb = Block({{&Y(), 0.5, 1.0}}, 0.5);
    yb.flags[0] = kRtBlockProfileValid;
    Axes axes{&X(), &Y()};
    c.setUp(axes, xb);
    RtAnticollisionUpdate(Core(), yb);
    EXPECT_NEAR(yb.endMargin, c.margin * kR, 2.0);
    EXPECT_EQ(Y().limitingPartner, c.limitedByX ? &X() : nullptr);
    EXPECT_EQ(yb.flags[1] & kRtBlock2MarginInForce, c.margin > 0 ? kRtBlock2MarginInForce : 0);
    EXPECT_EQ(yb.flags[0] & kRtBlockProfileValid, 0) << "re-planned";
  }
}

TEST_F(K16Anticollision, ABlockWithoutTheAnticollisionFlagIsNotTouched) {
  Pair(X(), 0, Y(), 0, 1.0);
  RtMotionBlock& xb = Block({{&X(), 0.8, 1.0}}, 0.8);
  RtMotionBlock& yb = Block({{&Y(), 0.5, 1.0}}, 0.5);
  yb.flags[1] = 0;
  yb.flags[0] = kRtBlockProfileValid;
  Y().interpolationBlock = nullptr;
  RtAnticollisionUpdate(Core(), yb);
  EXPECT_EQ(yb.endMargin, 0.0f);
  EXPECT_EQ(yb.flags[0], kRtBlockProfileValid);
  EXPECT_EQ(Y().interpolationBlock, nullptr) << "its links are not written";
  // Nor does its end update its partners.
  Y().interpolationBlock = &yb;
  X().interpolationBlock = &xb;
  xb.flags[0] = kRtBlockProfileValid;
  RtAnticollisionUpdatePartners(Core(), yb);
  EXPECT_EQ(xb.flags[0], kRtBlockProfileValid);
}

// Once in force the margin only falls: a larger one is refused, a smaller non-zero one needs
// the slot's "may be lowered" bit, and 0 is always taken.
TEST_F(K16Anticollision, AMarginInForceFallsOnlyAsTheFlagsAllow) {
  Pair(X(), 0, Y(), 0, 1.0);
  RtMotionBlock& xb = Block({{&X(), 0.8, 1.0}}, 0.8);
  RtMotionBlock& yb = Block({{&Y(), 0.5, 1.0}}, 0.5);
  RtAnticollisionUpdate(Core(), yb);
  ASSERT_NEAR(yb.endMargin, 0.3 * kR, 2.0);

  xb.firstChunk->entries[0].target = Counts(0.9);  // would ask for 0.4
  RtAnticollisionUpdate(Core(), yb);
  EXPECT_NEAR(yb.endMargin, 0.3 * kR, 2.0) << "does not rise";

  xb.firstChunk->entries[0].target = Counts(0.7);  // asks for 0.2
  RtAnticollisionUpdate(Core(), yb);
  EXPECT_NEAR(yb.endMargin, 0.3 * kR, 2.0) << "not lowered without the slot's bit";
  Y().resolvedFlags[0] = kSlotMayLower;
  RtAnticollisionUpdate(Core(), yb);
  EXPECT_NEAR(yb.endMargin, 0.2 * kR, 2.0);

  yb.flags[1] |= kRtBlock2PastBrakingPoint;
  xb.firstChunk->entries[0].target = Counts(0.3);
  Y().resolvedFlags[0] = 0;
  RtAnticollisionUpdate(Core(), yb);
  EXPECT_EQ(yb.endMargin, 0.0f);
  EXPECT_EQ(yb.flags[1] & (kRtBlock2MarginInForce | kRtBlock2PastBrakingPoint), 0);
  EXPECT_EQ(Y().limitingPartner, nullptr);
}

// Two partners in one block move together: with equal cosines their sum changes at rate 0
// (kept at 1e-8), so an excess of one count at the end asks for the whole remaining length;
// each becomes the other's limiting partner.
TEST_F(K16Anticollision, PartnersInOneBlockWithEqualCosinesAskForTheWholeLength) {
  Pair(X(), 0, Y(), 0, 1.0);
  const double c = std::sqrt(0.5);
  RtMotionBlock& b = Block({{&X(), 0.6, c}, {&Y(), 0.4 + 1 / kR, c}}, 0.85);
  RtAnticollisionUpdate(Core(), b);
  EXPECT_EQ(b.endMargin, static_cast<float>(Counts(0.85)));
  EXPECT_EQ(X().limitingPartner, &Y());
  EXPECT_EQ(Y().limitingPartner, &X());
  // Opposite cosines: the sum changes at |c - (-c)| = 2c per count of path, so an excess of
  // 0.1 at the ends asks for 0.1 / 2c of path.
  RtMotionBlock& b2 = Block({{&X(), 0.6, c}, {&Y(), 0.5, -c}}, 0.85);
  RtAnticollisionUpdate(Core(), b2);
  EXPECT_NEAR(b2.endMargin, 0.1 * kR / (2 * c), 2.0);
}

// Z between X and Y: slot 1 (X) and slot 2 (Y) of Z. The larger demand limits; equal ones
// leave slot 1's partner limiting.
TEST_F(K16Anticollision, TheLargerOfTwoSlotsLimitsAndSlotOneWinsATie) {
  Pair(Z(), 0, X(), 0, 1.0);
  Pair(Z(), 1, Y(), 0, 1.0);
  Block({{&X(), 0.8, 1.0}}, 0.8);
  RtMotionBlock& yb = Block({{&Y(), 0.7, 1.0}}, 0.7);
  RtMotionBlock& zb = Block({{&Z(), 0.5, 1.0}}, 0.5);
  RtAnticollisionUpdate(Core(), zb);
  EXPECT_NEAR(zb.endMargin, 0.3 * kR, 2.0);
  EXPECT_EQ(Z().limitingPartner, &X());

  zb.endMargin = 0.0f;
  zb.flags[1] = kRtBlock2Anticollision;
  yb.firstChunk->entries[0].target = Counts(0.9);  // Y now asks for 0.4
  RtAnticollisionUpdate(Core(), zb);
  EXPECT_NEAR(zb.endMargin, 0.4 * kR, 2.0);
  EXPECT_EQ(Z().limitingPartner, &Y());

  zb.endMargin = 0.0f;
  zb.flags[1] = kRtBlock2Anticollision;
  yb.firstChunk->entries[0].target = Counts(0.8);  // the same as X
  RtAnticollisionUpdate(Core(), zb);
  EXPECT_NEAR(zb.endMargin, 0.3 * kR, 2.0);
  EXPECT_EQ(Z().limitingPartner, &X());
}

// Held: creeping (v = 1) within one deceleration step of its margin. Entering and leaving
// the held state raise motion-event bit 16 once each; the states are 1, or 2 when the
// limiting partner's block is held too.
TEST_F(K16Anticollision, HeldStateEventsAndTheTwoQueries) {
  Pair(X(), 0, Y(), 0, 1.0);
  RtMotionBlock& xb = Block({{&X(), 0.8, 1.0}}, 0.8);
  RtMotionBlock& yb = Block({{&Y(), 0.5, 1.0}}, 0.5);
  TakeEvents();
  RtAnticollisionUpdate(Core(), yb);
  EXPECT_EQ(TakeEvents() & kHeldEvent, 0u) << "moving: not held yet";
  EXPECT_EQ(RtAnticollisionBlockState(yb), 0);

  yb.pathSpeed = 1;
  yb.remainingLength = Counts(0.3) + 5;  // within d = 10 of the margin
  RtAnticollisionUpdate(Core(), yb);
  EXPECT_NE(yb.flags[1] & kRtBlock2HeldAtMargin, 0);
  EXPECT_EQ(TakeEvents() & kHeldEvent, kHeldEvent);
  RtAnticollisionUpdate(Core(), yb);
  EXPECT_EQ(TakeEvents() & kHeldEvent, 0u) << "once";
  EXPECT_EQ(RtAnticollisionBlockState(yb), 1);
  EXPECT_EQ(RtAnticollisionAxisState(Y()), 1);
  EXPECT_EQ(RtAnticollisionAxisState(X()), 0) << "X has no limiting partner";

  // Not held while further away than d, or moving.
  yb.remainingLength = Counts(0.3) + 10;
  EXPECT_EQ(RtAnticollisionBlockState(yb), 0);
  yb.remainingLength = Counts(0.3) - 9;
  EXPECT_EQ(RtAnticollisionBlockState(yb), 1);

  // Both held, each limited by the other: 2.
  xb.flags[1] |= kRtBlock2MarginInForce;
  xb.endMargin = static_cast<float>(0.1 * kR);
  xb.remainingLength = Counts(0.1);
  xb.pathSpeed = 1;
  X().limitingPartner = &Y();
  EXPECT_EQ(RtAnticollisionBlockState(yb), 2);
  EXPECT_EQ(RtAnticollisionAxisState(X()), 2);

  // The partner's block ends: the margin goes and so does the held state, with bit 16 again.
  X().interpolationBlock = nullptr;
  X().actualPosition = Counts(0.3);
  RtAnticollisionUpdatePartners(Core(), xb);
  EXPECT_EQ(yb.endMargin, 0.0f);
  EXPECT_EQ(yb.flags[1] & (kRtBlock2HeldAtMargin | kRtBlock2MarginInForce), 0);
  EXPECT_EQ(TakeEvents() & kHeldEvent, kHeldEvent);
  EXPECT_EQ(RtAnticollisionBlockState(yb), 0);
  EXPECT_EQ(RtAnticollisionAxisState(Y()), 0);
}

// ---- X and Y as partners on the running core ----------------------------------------------

class K16AnticollisionMotion : public K16Anticollision {
 protected:
  void SetUp() override {
    K16Anticollision::SetUp();
    if (HasFatalFailure()) return;
    Pair(X(), 0, Y(), 0, 1.0);
    // Each encoder reads its set-point (one count per count), one tick behind, so the actual
    // positions the margins take follow the motion. Steps stay below the 16-bit count.
    for (RtAxis* a : {&X(), &Y()}) a->scale = 1.0;
    hx_ = core_testing::DefineTestHandle(Core());
    hy_ = core_testing::DefineTestHandle(Core());
    ASSERT_NE(hx_, 0);
    ASSERT_NE(hy_, 0);
  }
  RtMotionBlock* Line(uint16_t handle, const char* axis, double to) {
    core_testing::BlockBuilder b(Core());
    RtMotionBlock* block = b.Handle(handle).Axis(axis, to).Speed(600).Build();
    EXPECT_EQ(b.Status(), 0) << axis << " to " << to;
    return block;
  }
  // One tick; the sum of the partners' commanded positions and set-points must stay within
  // the distance, and bit 16 counts the ticks that raised it.
  void Tick() {
    path_.TickN(1);
    for (RtAxis* a : {&X(), &Y()}) {
      a->position->simulatedCount =
          static_cast<int32_t>(static_cast<uint16_t>(a->position->setPoint & 0xFFFF));
    }
    const int64_t limit = Counts(1.0);
    if (X().commandedPosition + Y().commandedPosition > limit ||
        X().position->setPoint + Y().position->setPoint > limit) {
      ++crossings_;
    }
    if ((TakeEvents() & kHeldEvent) != 0) ++heldEvents_;
  }
  template <typename Done>
  bool TickUntil(Done done, int limit) {
    for (int i = 0; i < limit; ++i) {
      Tick();
      if (done()) return true;
    }
    return false;
  }
  RtHandleState HandleState(uint16_t handle) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    return RtQueryHandleState(Core(), handle);
  }
  uint32_t AxisWord(const char* name) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtAxisStatusFrame f;
    std::snprintf(f.name, sizeof f.name, "%s", name);
    RtAxisStatus(Core(), f);
    EXPECT_EQ(f.status, 0);
    return f.wordA;
  }

  core_testing::PathRecorder path_{ticks_};
  uint16_t hx_ = 0, hy_ = 0;
  int crossings_ = 0;
  int heldEvents_ = 0;
};

// X to 0.8 and Y to 0.5 at once: Y's block, planned second, stops at 0.2 and reports held
// until X moves back to 0.3; then Y goes on to 0.5. X + Y stays within 1.0 in every cycle.
TEST_F(K16AnticollisionMotion, APartnersBlockStopsAtItsMarginAndGoesOnWhenThereIsRoom) {
  RtMotionBlock* xb = Line(hx_, "X", 0.8);
  RtMotionBlock* yb = Line(hy_, "Y", 0.5);
  ASSERT_NE(xb, nullptr);
  ASSERT_NE(yb, nullptr);
  ASSERT_NE(yb->flags[1] & kRtBlock2Anticollision, 0);

  ASSERT_TRUE(TickUntil([&] { return RtAnticollisionBlockState(*yb) != 0; }, 400))
      << "Y never held; Y at " << Y().commandedPosition;
  EXPECT_NEAR(static_cast<double>(Y().commandedPosition), 0.2 * kR, 2.0);
  EXPECT_NEAR(yb->endMargin, 0.3 * kR, 2.0);
  EXPECT_EQ(Y().limitingPartner, &X());
  ASSERT_TRUE(TickUntil(
      [&] { return X().commandedPosition == Counts(0.8) && X().interpolationBlock == nullptr; },
      400))
      << "X at " << X().commandedPosition << " state " << HandleState(hx_).state << " Y at "
      << Y().commandedPosition << " ticks " << path_.Ticks();
  for (int i = 0; i < 50; ++i) Tick();
  EXPECT_NEAR(static_cast<double>(Y().commandedPosition), 0.2 * kR, 2.0) << "stands";
  EXPECT_EQ(HandleState(hy_).state & (kRtStateMargin1 | kRtStateMargin2), kRtStateMargin1);
  EXPECT_EQ(AxisWord("Y") & 0xC00000u, 0x400000u);
  EXPECT_EQ(heldEvents_, 1);

  RtMotionBlock* back = Line(hx_, "X", 0.3);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(TickUntil(
      [&] { return Y().commandedPosition == Counts(0.5) && Y().interpolationBlock == nullptr; },
      1500))
      << "Y at " << Y().commandedPosition << ", X at " << X().commandedPosition;
  EXPECT_EQ(X().commandedPosition, Counts(0.3));
  EXPECT_EQ(heldEvents_, 2) << "bit 16 once more when the hold ends";
  EXPECT_EQ(HandleState(hy_).state & (kRtStateMargin1 | kRtStateMargin2), 0u);
  EXPECT_EQ(crossings_, 0);
}

// Through the interpreter: a line of an axis with a partner is served (code 5) and its poll
// ends with status 0 once the axis stands at its target.
TEST_F(K16AnticollisionMotion, TheInterpreterRunsALineOfAPartnerToItsEnd) {
  core_testing::CommandRecord r = core_testing::MotionRecord(5, 7, 600, {{"X", 0.3}});
  r.Send();
  ASSERT_EQ(r.Status(), 0);
  for (int i = 0; i < 1000 && r.Pending() != 0; ++i) {
    Tick();
    r.Send();
  }
  EXPECT_EQ(r.Pending(), 0);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(X().commandedPosition, Counts(0.3));
}

}  // namespace
