// Block planning on a handle with options: junction speeds, the backward pass (and the
// re-plan of a running block it speeds up), the blend and last-block marks, the target
// counter, the merge of blocks too short to move, overlap and the start of the blocks, corner
// curves that stay straight, and a refused plan that leaves the earlier block and the handle
// as they were. Blocks are built by hand with the fields the motion command and the geometry
// leave.
#include "driver/core/motion/rt_block_planner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/completion_steps.h"
#include "driver/core/testing/system_core_test.h"

namespace {

using core_testing::AxisValues;

// Counts per unit. With a cycle of 1 ms a distance of 100 * kR is 10^8 counts, so a block that
// long takes at least 100 cycles even at kFast.
constexpr double kR = 1e6;
// Speeds are in counts per cycle: 60000 units/min is 1 unit per ms, hence 10^6 counts.
constexpr float kFast = 1e6f;      // VEL_MAX 60000 units/min at R = 10^6, P = 1 ms
constexpr float kSlow = 10000.0f;  // 600 units/min

// One axis's share of a straight block. The sign gives the direction, so a negative distance
// yields a negative cosine and tangent.
struct Move {
  RtAxis* axis;
  double distance;  // counts
};

// Fixture with three equal axes, whose acceleration limit 10 and deceleration limit 2 (counts per
// cycle squared) supply the numbers expected below. Handle() makes the queue, Line() appends a
// block to it by hand and Plan() runs the planner on that block. Blocks have to be planned in the
// order they are built, because each start position comes from the targets recorded before it.
class BlockPlanner : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    const char* names[] = {"X", "Y", "Z"};
    for (uint16_t i = 0; i < 3; ++i) {
      AxisValues v;
      v.name = names[i];
      v.commandChannel = static_cast<uint16_t>(i + 1);
      v.velMax = 60000;
      v.accMax = 10;
      v.decMax = 2;
      DeclareAxis(v);
    }
  }

  // A handle with options: blend kind, its four parameters (J first).
  RtMotionHandle& Handle(int16_t kind, double j, double p1 = 1e30, double p2 = 1e30,
                         double p3 = 1e30) {
    RtHandleDefinition d;
    d.limits[0] = d.limits[1] = d.limits[2] = -1;
    d.overrides[0] = d.overrides[1] = d.overrides[2] = -1;
    d.optionCode = kind;
    // The sign of this first value matters to the curve tests: 1e9 plans without look-ahead, -1e9
    // makes a block wait for its successor. The 1e30 defaults of the others mean "not given", as
    // the RtPickParameter checks show.
    d.optionValues[0] = j;
    d.optionValues[1] = p1;
    d.optionValues[2] = p2;
    d.optionValues[3] = p3;
    RtDefineMotionHandle(Core(), d);
    EXPECT_EQ(d.status, RtHandleStatus::kOk);
    // The definition only yields a number, so the record is looked up again. The tests need the
    // record itself to read counters and to set option flags.
    RtMotionHandle* h = RtFindMotionHandle(Core(), d.handle);
    EXPECT_NE(h, nullptr);
    return *h;
  }

  // A straight block queued with options, as the geometry leaves it: path length, cosines
  // (start and end), tangents, speed and the tightest axis limits over the cosines.
  RtMotionBlock& Line(RtMotionHandle& h, std::initializer_list<Move> moves, float speed) {
    RtMotionBlock* b = &core_testing::TakeBareBlock(Core(), h);
    // Counted by hand because the block bypasses the motion command. The merge test relies on it:
    // two blocks queued, one freed by the plan, one left.
    ++h.queuedBlocks;
    b->flags[0] = kRtBlock1QueuedWithOptions;
    b->pathKind = 11;
    double sum = 0;
    for (const Move& m : moves) sum += m.distance * m.distance;
    // At least one distance must be non-zero, otherwise the cosines below become 0 / 0.
    const double length = std::sqrt(sum);
    b->plannedLength = length;
    float v = speed, a = 1e30f, dec = 1e30f;
    for (const Move& m : moves) {
      RtBlockAxisEntry& e = core_testing::AddBareEntry(Core(), *b);
      e.axis = m.axis;
      const int64_t start = Position(*m.axis);
      e.start = start;
      // The target is rounded to whole counts while the cosine keeps the exact ratio, so tiny
      // cosines such as 0.0011 reach the planner unrounded.
      e.target = start + static_cast<int64_t>(std::llround(m.distance));
      e.floatTarget = static_cast<float>(e.target);
      // Start and end share one cosine and one tangent because the path is straight. A corner
      // therefore exists only between two blocks, never inside one.
      e.cosine = e.secondCosine = m.distance / length;
      e.tangents[0] = e.tangents[1] = static_cast<float>(e.cosine);
      // Recorded at once, so the next block on this axis continues from here although nothing has
      // moved yet.
      positions_.push_back({m.axis, e.target});
      ++b->entryCount;
      b->axisMask |= RtAxisBit(*m.axis);
      // An axis moves at |cosine| times the path speed, so its limit divided by |cosine| is the
      // path limit, and the tightest axis wins. For equal X and Y moves the cosine is 0.7071,
      // which gives an acceleration of 10 / 0.7071 = 14.14. An axis with cosine 0 sets no limit
      // and would divide by zero.
      const double c = std::fabs(e.cosine);
      if (c > 0) {
        v = std::min(v, static_cast<float>(m.axis->limits[0] / c));
        a = std::min(a, static_cast<float>(m.axis->limits[1] / c));
        dec = std::min(dec, static_cast<float>(m.axis->limits[2] / c));
      }
    }
    b->speed = v;
    // Limits and effective values start out equal, as if no override were applied.
    b->accelerationLimit = b->effectiveAcceleration = a;
    b->decelerationLimit = b->effectiveDeceleration = dec;
    return *b;
  }

  // Where the next block of the axis starts: the last target queued for it.
  int64_t Position(const RtAxis& axis) const {
    // Searched from the back because an axis can appear many times and only its newest target
    // counts. An axis without an entry starts at its commanded position.
    for (auto it = positions_.rbegin(); it != positions_.rend(); ++it) {
      if (it->first == &axis) return it->second;
    }
    return axis.commandedPosition;
  }

  int16_t Plan(RtMotionBlock& b) {
    // Cleared first, so that the value returned belongs to this plan and not to an earlier refused
    // one.
    Config().errorWord = 0;
    RtPlanMotionBlock(Core(), b);
    return Config().errorWord;
  }

  // Append-only list of axis and target, in queue order. Cases that loop within one test share it,
  // so a later case starts where the previous one ended, even on a new handle.
  std::vector<std::pair<const RtAxis*, int64_t>> positions_;
};

// Everything a plan may write on a block: the record and its entries' tangents and curves.
std::vector<uint8_t> PlannedFields(RtMotionBlock& b) {
  // A raw byte copy, so a change to any field of the record shows up, links and flags included.
  // The entries live in chunks outside the record and have to be appended separately.
  std::vector<uint8_t> bytes(sizeof b);
  std::memcpy(bytes.data(), &b, sizeof b);
  for (RtBlockAxisChunk* c = b.firstChunk; c != nullptr; c = c->next) {
    for (uint8_t i = 0; i < c->used; ++i) {
      const RtBlockAxisEntry& e = c->entries[i];
      const auto* t = reinterpret_cast<const uint8_t*>(e.tangents);
      const auto* k = reinterpret_cast<const uint8_t*>(e.curve);
      bytes.insert(bytes.end(), t, t + sizeof e.tangents);
      bytes.insert(bytes.end(), k, k + sizeof e.curve);
    }
  }
  return bytes;
}

// Covers the queue links and counters as well. Take the snapshot after Line(), which itself raises
// queuedBlocks, and before Plan().
std::vector<uint8_t> HandleBytes(const RtMotionHandle& h) {
  std::vector<uint8_t> bytes(sizeof h);
  std::memcpy(bytes.data(), &h, sizeof h);
  return bytes;
}

// Two limits compete at the corner. The junction allows 10 / 1 = 10, but the last block must stop
// within 10 counts at deceleration 2, so it may be entered at no more than sqrt(2 x 2 x 10) =
// 6.32. The exit speed takes the smaller value while junctionLimit keeps the 10. Ten counts is
// exactly the minimum step, so the block is not merged away.
TEST_F(BlockPlanner, ACornerIntoAShortLastBlockLimitsTheJunctionAndTheExit) {
  RtMotionHandle& h = Handle(0, 1e9);
  RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  EXPECT_EQ(p.exitSpeed, 0.0f) << "alone in the queue it ends at rest";
  RtMotionBlock& b = Line(h, {{&Y(), 10}}, kFast);
  ASSERT_EQ(Plan(b), 0);
  // |delta| = 1 on X and on Y: acceleration 10 / 1; the 10-count block brakes at 2.
  EXPECT_FLOAT_EQ(p.junctionLimit, 10.0f);
  EXPECT_FLOAT_EQ(p.exitSpeed, static_cast<float>(std::sqrt(40.0)));
  EXPECT_EQ(b.exitSpeed, 0.0f);
  EXPECT_EQ(b.speed, 10.0f) << "capped at its length";
  EXPECT_NE(p.flags[0] & kRtBlock1JunctionComputed, 0);
  EXPECT_NE(b.flags[0] & kRtBlockPlanned, 0);
  EXPECT_NE(p.flags[0] & kRtBlockStarted, 0);
  EXPECT_EQ(b.flags[0] & kRtBlockStarted, 0) << "one block runs at a time";
  EXPECT_EQ(h.startedBlocks, 1);
  // A started block may still be waiting in the insertion queue instead of being linked into its
  // level, so either place counts.
  EXPECT_TRUE(OnLevel(RtLevel::kInterpolation, &p) || Core().state->insertionQueue.count > 0);
}

// Without a change of direction no axis limits the corner, which leaves the slower block's own
// speed as the junction limit.
TEST_F(BlockPlanner, ASlowBlockAfterAFastCollinearOneIsEnteredAtItsOwnSpeed) {
  RtMotionHandle& h = Handle(0, 1e9);
  RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  RtMotionBlock& b = Line(h, {{&X(), 100 * kR}}, kSlow);
  ASSERT_EQ(Plan(b), 0);
  EXPECT_FLOAT_EQ(p.junctionLimit, kSlow);
  EXPECT_FLOAT_EQ(p.exitSpeed, kSlow) << "not sqrt(2 x 2 x 10^8) = 20000";
}

// X changes by less than 10^-6 in both cases, so Y alone decides. At 0.0009 the change is ignored
// and the slow block's 10000 stands; at 0.0011 the limit is 10 / 0.0011 = 9091, just below it.
TEST_F(BlockPlanner, ACosineChangeOfAtMostOneThousandthLeavesTheJunctionSpeed) {
  struct Case {
    double yCosine;
    float junction;
  };
  const Case cases[] = {
      {0.0009, kSlow},                            // every |delta| <= 0.001
      {0.0011, static_cast<float>(10 / 0.0011)},  // Y's delta limits
  };
  for (const Case& c : cases) {
    RtMotionHandle& h = Handle(0, 1e9);
    RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
    ASSERT_EQ(Plan(p), 0);
    const double l = 100 * kR;
    RtMotionBlock& b =
        Line(h, {{&X(), l * std::sqrt(1 - c.yCosine * c.yCosine)}, {&Y(), l * c.yCosine}}, kSlow);
    ASSERT_EQ(Plan(b), 0);
    EXPECT_NEAR(p.junctionLimit, c.junction, 0.5) << c.yCosine;
  }
}

// The rule is acceleration over cosine change, capped at the speed passed in: 10 / 0.002 = 5000
// cuts 8000 but leaves 100 alone. A result below 2 counts per cycle becomes a full stop, as with
// 10 / 6 = 1.67.
TEST_F(BlockPlanner, TheAxisCornerRule) {
  RtAxis& x = X();
  EXPECT_EQ(RtAxisCornerSpeed(x, nullptr, 0.001, 500.0f), 500.0f);
  EXPECT_EQ(RtAxisCornerSpeed(x, nullptr, 0.002, 8000.0f), 5000.0f);
  EXPECT_EQ(RtAxisCornerSpeed(x, nullptr, 0.002, 100.0f), 100.0f);
  EXPECT_EQ(RtAxisCornerSpeed(x, nullptr, 6.0, 100.0f), 0.0f) << "10 / 6 is below 2";
  // The jerk term gives 4 / 0.5 = 8, below the 10 / 0.5 = 20 that acceleration would allow.
  x.rampJerk[0] = 4.0f;
  EXPECT_EQ(RtAxisCornerSpeed(x, nullptr, 0.5, 100.0f), 8.0f) << "the jerk term limits";
  x.rampJerk[0] = 0.0f;
  // By acceleration alone the result would be 10 / 1 = 10; with this mode bit the speed passed in
  // comes back unchanged.
  x.modeB |= kRtModeBDriveLoop;
  EXPECT_EQ(RtAxisCornerSpeed(x, nullptr, 1.0, 100.0f), 100.0f) << "a pulse axis";
  x.modeB &= ~kRtModeBDriveLoop;
}

// A share of 2 means the axis moves twice as far as the path, so each limit is halved: 10^6 to 5 x
// 10^5, 10 to 5, 2 to 1. Exit speed and junction limit have to come down too, or the block would
// be asked to leave faster than it may run.
TEST_F(BlockPlanner, AServiceLowersTheBlockToAnAxisOverItsShare) {
  RtMotionHandle& h = Handle(0, 1e9);
  RtMotionBlock& b = Line(h, {{&X(), 100 * kR}}, kFast);
  b.exitSpeed = b.junctionLimit = kFast;
  RtApplyAxisLimits(b, X(), 2.0);
  EXPECT_EQ(b.speed, 5e5f);
  EXPECT_EQ(b.exitSpeed, 5e5f);
  EXPECT_EQ(b.junctionLimit, 5e5f);
  EXPECT_EQ(b.accelerationLimit, 5.0f);
  EXPECT_EQ(b.effectiveDeceleration, 1.0f);
  // Zero and NaN are no usable divisors; both must leave the block as the previous call set it.
  RtApplyAxisLimits(b, X(), 0.0);
  RtApplyAxisLimits(b, X(), std::nan(""));
  EXPECT_EQ(b.speed, 5e5f) << "no share, no limit";
  EXPECT_EQ(RtPickParameter(1e30f, 7.0f), 7.0f);
  EXPECT_EQ(RtPickParameter(3.0f, 7.0f), 3.0f);
}

TEST_F(BlockPlanner, ABlockShorterThanTheMinimumStepEndsWithThePreviousOne) {
  RtMotionHandle& h = Handle(0, 1e9);
  RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  // Both counters are read after p was planned, so the target is already one ahead of done.
  const uint32_t target = h.targetCounter;
  const uint32_t done = h.doneCounter;
  RtMotionBlock& b = Line(h, {{&X(), 5}}, kFast);  // the minimum step is 10 counts
  int16_t word = 0;
  b.statusWord = &word;
  // Read after Line() took its block from the pool, so freeing that block shows as exactly one
  // more.
  const uint16_t freeBlocks = Core().motionBlocks.freeCount;
  ASSERT_EQ(Plan(b), 0);
  EXPECT_EQ(word, -1);
  EXPECT_EQ(b.handle, nullptr) << "freed";
  EXPECT_EQ(Core().motionBlocks.freeCount, freeBlocks + 1);
  EXPECT_EQ(h.lastBlock, &p);
  EXPECT_EQ(h.queuedBlocks, 1);
  // The freed block can no longer report its own completion, so p carries it. When p completes,
  // done rises by 1 + repeatCount = 2 and meets the target. Without the count a waiter on the
  // target would never be released.
  EXPECT_EQ(p.repeatCount, 1);
  EXPECT_EQ(h.targetCounter, target + 1);
  EXPECT_EQ(h.doneCounter, done);
  EXPECT_EQ(p.exitSpeed, 0.0f) << "still the last block";

  core_testing::CompleteBlockDone(Core(), p);
  EXPECT_EQ(h.doneCounter, done + 2);
  EXPECT_EQ(h.doneCounter, h.targetCounter) << "the run block counted when it was planned";
  EXPECT_NE(h.noticeBits & 0x2, 0);
}

// The last mark can't be set while a queue is open, because another block may still follow.
// Closing the queue settles it, and then only on the newest block.
TEST_F(BlockPlanner, QueuedBlocksBlendAndOnlyTheClosedQueueHasALastBlock) {
  struct Case {
    const char* what;
    uint16_t handleOptions;  // added to the handle's option flags
    bool queued;             // queued with options
    bool blends, lastAtOnce;
  };
  const Case cases[] = {
      {"blending on", 0, true, true, false},
      {"option 5: blending off, still run", kRtBlendingOff5, true, false, false},
      {"not queued: nothing follows", 0, false, false, true},
  };
  for (const Case& c : cases) {
    RtMotionHandle& h = Handle(0, 1e9);
    h.optionFlags |= c.handleOptions;
    RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
    // Cleared after Line(), which marks each block as queued with options.
    if (!c.queued) p.flags[0] = 0;
    ASSERT_EQ(Plan(p), 0) << c.what;
    EXPECT_EQ((p.flags[0] & kRtBlock1BlendsIntoNext) != 0, c.blends) << c.what;
    EXPECT_EQ((p.flags[0] & kRtBlockLast) != 0, c.lastAtOnce) << c.what;
    if (!c.queued) continue;
    RtMotionBlock& b = Line(h, {{&Y(), 100 * kR}}, kFast);
    ASSERT_EQ(Plan(b), 0) << c.what;
    EXPECT_EQ(b.flags[0] & kRtBlockLast, 0) << c.what;
    RtCloseHandleQueue(h);
    EXPECT_EQ(p.flags[0] & kRtBlockLast, 0) << c.what;
    EXPECT_EQ((b.flags[0] & kRtBlockLast) != 0, c.handleOptions == 0) << c.what;
  }
}

// Such a block is held back even when it is alone in the queue. Calling the start routine again
// changes nothing until closing the queue has marked the block as last, and closing alone is
// followed by an explicit start here.
TEST_F(BlockPlanner, AQueuedConditionBlockStartsOnceTheClosedQueueMakesItLast) {
  RtMotionHandle& h = Handle(0, 1e9);
  RtMotionBlock& c = Line(h, {{&X(), 100 * kR}}, kFast);
  c.flags[2] |= kRtBlock3ConditionMove;
  ASSERT_EQ(Plan(c), 0);
  EXPECT_EQ(c.flags[0] & kRtBlockStarted, 0) << "not yet the last block";
  RtStartQueuedBlocks(h);
  EXPECT_EQ(c.flags[0] & kRtBlockStarted, 0);
  RtCloseHandleQueue(h);
  RtStartQueuedBlocks(h);
  EXPECT_NE(c.flags[0] & kRtBlockStarted, 0);
  EXPECT_EQ(h.startedBlocks, 1);
}

// The second collinear block lifts p's exit speed from 0 to sqrt(2 x 2 x 10^8) = 20000. Clearing
// the profile-valid bit is how the planner asks level 11 for a new profile. Past the braking point
// the bit stays set, so the profile is kept although the exit speed field has risen.
TEST_F(BlockPlanner, ARaisedExitSpeedMakesLevel11PlanAStartedBlockAgain) {
  struct Case {
    const char* what;
    uint16_t second;  // p's second flag word
    bool replans;
  };
  const Case cases[] = {
      {"cruising", 0, true},
      {"past its braking point", kRtBlock2PastBrakingPoint, false},
  };
  for (const Case& c : cases) {
    RtMotionHandle& h = Handle(0, 1e9);
    RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
    ASSERT_EQ(Plan(p), 0);
    ASSERT_NE(p.flags[0] & kRtBlockStarted, 0);
    p.flags[0] |= kRtBlockProfileValid;  // level 11 planned it to rest
    p.flags[1] |= c.second;
    RtMotionBlock& b = Line(h, {{&X(), 100 * kR}}, kFast);
    ASSERT_EQ(Plan(b), 0);
    ASSERT_GT(p.exitSpeed, 0.0f);
    EXPECT_EQ((p.flags[0] & kRtBlockProfileValid) == 0, c.replans) << c.what;
    // A lower exit speed keeps the plan: level 11 brakes to it anyway.
    p.flags[0] |= kRtBlockProfileValid;
    b.speed = 500.0f;
    // Re-planning b works backward into p: p's exit speed drops from 20000 to 500.
    RtReplanBlock(&b);
    EXPECT_FLOAT_EQ(p.exitSpeed, 500.0f) << c.what;
    EXPECT_NE(p.flags[0] & kRtBlockProfileValid, 0) << c.what;
  }
}

// The target counter rises when a block is planned and the done counter when it completes, so both
// sides must skip the same blocks. Of the four blocks here the transparent one is skipped, and
// both counters end 3 higher.
TEST_F(BlockPlanner, EveryBlockRunCountsOnceAndTheCountersMeetAtTheEnd) {
  RtMotionHandle& h = Handle(0, 1e9);
  const uint32_t target = h.targetCounter;
  RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  EXPECT_EQ(h.targetCounter, target + 1);
  RtMotionBlock& t = Line(h, {{&X(), 100 * kR}}, kFast);
  t.flags[3] |= kRtBlock4Transparent;
  ASSERT_EQ(Plan(t), 0);
  EXPECT_EQ(h.targetCounter, target + 1) << "a transparent block counts in neither";
  RtMotionBlock& n = Line(h, {{&Y(), 100 * kR}}, kFast);
  n.flags[3] |= kRtBlock4NoOutput;  // runs on level 6
  ASSERT_EQ(Plan(n), 0);
  EXPECT_EQ(h.targetCounter, target + 2);
  RtMotionBlock& b = Line(h, {{&Y(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(b), 0);
  EXPECT_EQ(h.targetCounter, target + 3);
  RtReplanBlock(&b);
  EXPECT_EQ(h.targetCounter, target + 3) << "a re-plan does not count again";

  const uint32_t done = h.doneCounter;
  core_testing::CompleteBlockDone(Core(), p);
  core_testing::CompleteBlockDone(Core(), t);
  core_testing::CompleteBlockDone(Core(), n);
  EXPECT_EQ(h.noticeBits & 0x2, 0) << "one block still to come";
  core_testing::CompleteBlockDone(Core(), b);
  EXPECT_EQ(h.doneCounter, done + 3);
  EXPECT_EQ(h.doneCounter, h.targetCounter);
  EXPECT_NE(h.noticeBits & 0x2, 0);
}

// The definition accepts an overlap of 17 and the refusal comes only from the plan. By then the
// option is pending in the handle, so the refused plan has to leave blendKind at 10 and
// allowedOverlap at 1 rather than half applied.
TEST_F(BlockPlanner, OverlapSeventeenAnswers16AndLeavesEverythingAsItWas) {
  RtMotionHandle& h = Handle(0, 1e9);
  RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  RtHandleDefinition d;
  // Giving an existing number changes that handle's options instead of creating another handle.
  d.handle = RtHandleNumber(h);
  d.limits[0] = d.limits[1] = d.limits[2] = -1;
  d.overrides[0] = d.overrides[1] = d.overrides[2] = -1;
  d.optionCode = 10;
  d.optionValues[0] = 1e9;
  d.optionValues[1] = 17;
  RtDefineMotionHandle(Core(), d);
  ASSERT_EQ(d.status, RtHandleStatus::kOk);
  RtMotionBlock& b = Line(h, {{&Y(), 100 * kR}}, kFast);
  const std::vector<uint8_t> before = PlannedFields(p);
  const std::vector<uint8_t> handleBefore = HandleBytes(h);
  EXPECT_EQ(Plan(b), 16);
  EXPECT_EQ(PlannedFields(p), before);
  EXPECT_EQ(HandleBytes(h), handleBefore);
  EXPECT_EQ(h.blendKind, 10);
  EXPECT_EQ(h.allowedOverlap, 1);
  EXPECT_EQ(b.flags[0] & kRtBlockPlanned, 0);
}

// Kind 10 acts as a setting rather than a blend: a successful plan moves its parameter into
// allowedOverlap and puts blendKind back to 0. Starts then stop at four, and blocks five and six
// remain queued but planned.
TEST_F(BlockPlanner, OverlapFourStartsFourOfSixQueuedBlocks) {
  RtMotionHandle& h = Handle(10, 1e9, 4);
  std::vector<RtMotionBlock*> blocks;
  for (int i = 0; i < 6; ++i) {
    RtMotionBlock& b = Line(h, {{i % 2 == 0 ? &X() : &Y(), 10 * kR}}, kFast);
    ASSERT_EQ(Plan(b), 0) << i;
    blocks.push_back(&b);
  }
  EXPECT_EQ(h.allowedOverlap, 4);
  EXPECT_EQ(h.blendKind, 0);
  EXPECT_EQ(h.startedBlocks, 4);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ((blocks[i]->flags[0] & kRtBlockStarted) != 0, i < 4) << i;
    EXPECT_NE(blocks[i]->flags[2] & 0x400, 0) << "overlap by parameter " << i;
  }
}

// Both blocks have cosines of 0.7071 on X and Y, so the tangents already match and no curve is
// needed. The curve bits have to be cleared as well, since a block still waiting for its curve
// would not start.
TEST_F(BlockPlanner, CollinearCurveBlocksStayStraight) {
  RtMotionHandle& h = Handle(2, 1e9);
  RtMotionBlock& p = Line(h, {{&X(), 50 * kR}, {&Y(), 50 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  RtMotionBlock& b = Line(h, {{&X(), 30 * kR}, {&Y(), 30 * kR}}, kFast);
  ASSERT_EQ(Plan(b), 0);
  for (RtMotionBlock* q : {&p, &b}) {
    EXPECT_EQ(q->blendKind, 0) << q->curveLengthFactor - 1.0f;
    EXPECT_EQ(q->flags[2] & kRtBlock3CurveBits, 0);
  }
  EXPECT_NE(p.flags[0] & kRtBlockStarted, 0);
}

// With a positive first parameter there is no waiting for a successor, so the curve request is
// dropped in the same plan and the block can start.
TEST_F(BlockPlanner, ALoneCurveBlockIsSettledAndStarts) {
  RtMotionHandle& h = Handle(2, 1e9);
  RtMotionBlock& p = Line(h, {{&X(), 50 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  EXPECT_EQ(p.flags[2] & kRtBlock3CurveWanted, 0) << "nothing follows without look-ahead";
  EXPECT_NE(p.flags[0] & kRtBlockStarted, 0);
}

TEST_F(BlockPlanner, BlocksThatDoNotMoveStartAtOnceAndAfterAFiredConditionNoneRuns) {
  RtMotionHandle& h = Handle(0, 1e9);
  RtMotionBlock& n = Line(h, {{&X(), 100 * kR}}, kFast);
  // The block has a length on X but sends nothing to the axis, so it goes to the homing level and
  // leaves startedBlocks at 0. It therefore takes no slot from the blocks that do move.
  n.flags[3] |= 0x100;  // no command output
  n.flags[0] |= 0x400 | 0x10;
  n.conditionFlags = 0x82;
  ASSERT_EQ(Plan(n), 0);
  // An exact comparison: 0x10 must survive the plan, and no flag beyond those listed may be left
  // set.
  EXPECT_EQ(n.flags[0], kRtBlock1QueuedWithOptions | 0x10 | kRtBlockPlanned | kRtBlockStarted);
  EXPECT_EQ(n.taskLevel, LevelNumber(RtLevel::kHoming));
  EXPECT_EQ(n.conditionFlags, 0);
  EXPECT_EQ(n.limitSentinel, -2);
  EXPECT_EQ(h.startedBlocks, 0) << "it does not count as a running block";

  h.optionFlags |= 0x10;  // a condition fired: the blocks queued afterwards are not run
  RtMotionBlock& b = Line(h, {{&X(), 100 * kR}}, kFast);
  int16_t word = 0;
  b.statusWord = &word;
  const uint32_t target = h.targetCounter;
  ASSERT_EQ(Plan(b), 0);
  // The skipped block is reported as finished, freed and still counted in the target, so a caller
  // waiting on its status word or on the counters is not left hanging.
  EXPECT_EQ(word, -1);
  EXPECT_EQ(b.handle, nullptr);
  EXPECT_EQ(h.targetCounter, target + 1);
  EXPECT_EQ(h.lastBlock, &n);
}

// The reversal puts a start tangent of -1 against p's end tangent of 1. Their sum is zero and
// gives no direction for a curve. The error appears while p is being finished, so whatever the
// plan already wrote to p has to be taken back.
TEST_F(BlockPlanner, AZeroTangentNormAnswers5WithTheFirstBlockAsItWas) {
  RtMotionHandle& h = Handle(2, -1e9);  // with look-ahead: the first curve waits
  RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  ASSERT_NE(p.flags[2] & kRtBlock3CurveWanted, 0);
  ASSERT_NE(p.flags[2] & kRtBlock3WaitLookAhead, 0);
  RtMotionBlock& b = Line(h, {{&X(), -100 * kR}}, kFast);
  const std::vector<uint8_t> before = PlannedFields(p);
  const std::vector<uint8_t> handleBefore = HandleBytes(h);
  EXPECT_EQ(Plan(b), 5);
  EXPECT_EQ(PlannedFields(p), before) << "junction, exit, tangents, flags";
  EXPECT_EQ(HandleBytes(h), handleBefore);
}

// The refusal must reach back two blocks. The first block waits for look-ahead, p is a waiting
// curve, and b both ends the look-ahead and reverses direction. The marks are cleared before the
// zero tangent is found, so the first block is compared too.
TEST_F(BlockPlanner, ARefusedPlanGivesBackTheLookAheadMarksItsSmoothingCleared) {
  RtMotionHandle& h = Handle(0, -1e9);
  RtMotionBlock& first = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(first), 0);
  ASSERT_NE(first.flags[2] & kRtBlock3WaitLookAhead, 0) << "waits for look-ahead";
  // Set directly so that one queue holds a plain block followed by a curve block.
  h.blendKind = 2;
  RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  h.blendParameters[0] = 1e9f;  // look-ahead ends with the next block
  RtMotionBlock& b = Line(h, {{&X(), -100 * kR}}, kFast);
  const std::vector<uint8_t> firstBefore = PlannedFields(first);
  const std::vector<uint8_t> before = PlannedFields(p);
  const std::vector<uint8_t> handleBefore = HandleBytes(h);
  EXPECT_EQ(Plan(b), 5);
  EXPECT_EQ(PlannedFields(first), firstBefore);
  EXPECT_EQ(PlannedFields(p), before);
  EXPECT_EQ(HandleBytes(h), handleBefore);
}

// The curve waits for a successor to shape its end. Closing the queue means none will come, so the
// close itself has to plan the block again, settle the curve, mark the block as last and let it
// end at rest.
TEST_F(BlockPlanner, ClosingTheQueueReplansTheWaitingCurveAsTheLastBlock) {
  RtMotionHandle& h = Handle(2, -1e9);
  RtMotionBlock& p = Line(h, {{&X(), 50 * kR}, {&Y(), 20 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  ASSERT_EQ(p.flags[2] & kRtBlock3CurveBits, kRtBlock3CurveBits);
  ASSERT_NE(h.optionFlags & 0x1, 0) << "look-ahead active";
  RtCloseHandleQueue(h);
  EXPECT_EQ(p.flags[2] & kRtBlock3CurveBits, 0) << "its curve is settled";
  EXPECT_NE(p.flags[2] & 0x20, 0);
  EXPECT_NE(p.flags[0] & kRtBlockLast, 0);
  EXPECT_NE(p.flags[0] & kRtBlockPlanned, 0);
  EXPECT_EQ(h.optionFlags & (0x1 | 0x2 | 0x4), 0) << "look-ahead, group and options given end";
  EXPECT_EQ(p.exitSpeed, 0.0f);
}

// What a re-plan does depends on whether the block has started. Queued b is computed again, which
// lowers p's junction and exit speeds to 500. Started p only loses its profile-valid bit, and its
// junction limit stays at 500 even though its own speed is now 100.
TEST_F(BlockPlanner, AReplanRecomputesAQueuedBlockAndOnlyInvalidatesAStartedOne) {
  RtMotionHandle& h = Handle(0, 1e9);
  RtMotionBlock& p = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(p), 0);
  RtMotionBlock& b = Line(h, {{&X(), 100 * kR}}, kFast);
  ASSERT_EQ(Plan(b), 0);
  ASSERT_EQ(b.flags[0] & kRtBlockStarted, 0);
  EXPECT_FLOAT_EQ(p.exitSpeed, 20000.0f);
  b.speed = 500.0f;  // an override lowered it
  // Set by hand so the next checks can tell the two cases apart: lowering the exit speed keeps the
  // bit, re-planning p itself clears it.
  p.flags[0] |= kRtBlockProfileValid;
  RtReplanBlock(&b);
  EXPECT_FLOAT_EQ(p.junctionLimit, 500.0f);
  EXPECT_FLOAT_EQ(p.exitSpeed, 500.0f);
  EXPECT_NE(p.flags[0] & kRtBlockProfileValid, 0);
  const float junction = p.junctionLimit;
  p.speed = 100.0f;
  RtReplanBlock(&p);
  EXPECT_EQ(p.flags[0] & kRtBlockProfileValid, 0);
  EXPECT_EQ(p.junctionLimit, junction) << "a started block is not planned again";
}

}  // namespace
