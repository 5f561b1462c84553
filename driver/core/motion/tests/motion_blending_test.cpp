// Two blended lines sent as the server sends them, behind a handle with options: X 0 -> 500
// then Y 0 -> 500 counts at an axis acceleration of 20 counts per cycle squared. The corner is
// taken at the junction speed within one cycle; an error stop brings both blocks to rest at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/motion/rt_motion_dispatch.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/path_recorder.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;

constexpr int16_t kId = 7;
constexpr double kCount = 1e-6;  // one count in units (R = 10^6)

// The target is absolute and in units, so callers scale counts by kCount. At R = 10^6 a feed of
// 6000 units/min is 100000 counts per 1 ms cycle, far more than a 500-count line can reach, so the
// acceleration limits and the junction shape the speed, not the feed.
CommandRecord Line(const char* axis, double to) {
  return core_testing::MotionRecord(5, kId, 6000, {{axis, to}});
}

class MotionBlending : public core_testing::SystemCoreTest {
 protected:
  // Both lines are sent with no tick between them, so each test starts with the two blocks queued
  // and X and Y still at x0_ and y0_.
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
    BringUp();
    if (HasFatalFailure()) return;
    for (RtAxis* a : {&X(), &Y()}) a->limits[1] = a->limits[2] = 20;
    x0_ = X().commandedPosition;
    y0_ = Y().commandedPosition;
    CommandRecord define(1, kId, 94);
    define.Set<int16_t>(60, 0);  // options given, blending on
    define.Set<double>(62, 100);
    define.Send();
    ASSERT_EQ(define.Status(), 0);
    CommandRecord first = Line("X", (x0_ + 500) * kCount);
    first.Send();
    CommandRecord second = Line("Y", (y0_ + 500) * kCount);
    second.Send();
    EXPECT_EQ(first.Status(), 0);
    EXPECT_EQ(first.Pending(), 0) << "queued behind the handle";
    EXPECT_EQ(second.Status(), 0);
    EXPECT_EQ(second.Pending(), 0);
    ASSERT_NE(Handle(), nullptr);
    ASSERT_EQ(Handle()->queuedBlocks, 2);
    first_ = Handle()->firstBlock;
    second_ = first_->next;
    ASSERT_NE(second_, nullptr);
  }
  // Looked up afresh on each call, because the handle goes away once it is closed; null when the
  // slot is missing or holds no core handle.
  RtMotionHandle* Handle() {
    const RtAxisHandleSlot* slot = Slot(kId);
    if (slot == nullptr || slot->coreHandle == 0) return nullptr;
    return RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  }

  core_testing::PathRecorder path_{ticks_};
  int64_t x0_ = 0, y0_ = 0;
  RtMotionBlock* first_ = nullptr;
  RtMotionBlock* second_ = nullptr;
};

TEST_F(MotionBlending, TheCornerIsTakenAtTheJunctionSpeedInsideOneCycle) {
  // At the corner X drops from the junction speed to 0 while Y rises from 0 to it. Done in one
  // cycle at 20 counts per cycle squared, that allows 20 counts per cycle.
  EXPECT_FLOAT_EQ(first_->exitSpeed, 20.0f) << "junction speed";
  // The queue closes with the second block as its last. Code 4 would also release the
  // handle at the end, and -21 could not be asked about it then.
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    second_->flags[0] |= kRtBlockLast;
  }
  struct Cycle {
    int64_t dx, dy;
    int32_t firstStep;
    bool firstQueued;
  };
  std::vector<Cycle> cycles;
  int64_t x = x0_, y = y0_;
  // Stops in the cycle Y arrives, so the standstill after it is not recorded; the bound of 200
  // turns a stuck move into a failed assertion below.
  for (int i = 0; i < 200 && Y().commandedPosition - y0_ < 500; ++i) {
    path_.TickN(1);
    const RtMotionHandle* h = Handle();
    const bool queued = h != nullptr && h->firstBlock == first_;
    cycles.push_back(
        {X().commandedPosition - x, Y().commandedPosition - y, first_->cycleStep, queued});
    x = X().commandedPosition;
    y = Y().commandedPosition;
  }
  ASSERT_EQ(y - y0_, 500) << "Y ends on its target";
  EXPECT_EQ(x - x0_, 500);
  // Finds the cycle in which X completes its 500 counts: the sum includes that cycle's own dx, so
  // the index stays on it instead of passing it.
  size_t handOver = 0;
  int64_t covered = 0;
  while (handOver < cycles.size() && (covered += cycles[handOver].dx) < 500) ++handOver;
  ASSERT_LT(handOver, cycles.size());
  const Cycle& c = cycles[handOver];
  EXPECT_GT(c.dx, 0);
  EXPECT_GT(c.dy, 0) << "Y moves in the cycle X arrives";
  // With a step of 20 and 10 counts left on X, Y must take the other 10 in the same cycle; 1 count
  // is allowed for rounding.
  EXPECT_NEAR(static_cast<double>(c.dx + c.dy), c.firstStep, 1.0) << "the shares add up";
  EXPECT_FALSE(c.firstQueued) << "the first block completes in the hand-over cycle";
  if (handOver > 0) {
    EXPECT_TRUE(cycles[handOver - 1].firstQueued);
  }
  // Cycles before X first moves are skipped; from there on a cycle without motion on either axis
  // would mean a stop at the corner.
  size_t start = 0;
  while (start < cycles.size() && cycles[start].dx == 0) ++start;
  for (size_t i = start; i < cycles.size(); ++i) {
    EXPECT_TRUE(cycles[i].dx != 0 || cycles[i].dy != 0) << "no motion in cycle " << i;
  }
  // Once the second block has settled and completed, -21 reports the target reached.
  for (int i = 0; i < 500 && Handle() != nullptr && Handle()->doneCounter < 2; ++i) {
    ticks_.TickN(1);
  }
  CommandRecord state(-21, kId, 30);
  state.Send();
  EXPECT_EQ(state.Status(), 0);
  EXPECT_NE(state.Get<uint32_t>(22) & kRtStateTargetReached, 0u)
      << std::hex << state.Get<uint32_t>(22);
  EXPECT_EQ(Y().commandedPosition - y0_, 500);
  CommandRecord close(4, kId, 12);
  const int n = RunToEnd(close, 500);
  EXPECT_EQ(close.Pending(), 0) << "after " << n << " ticks";
  EXPECT_EQ(Handle(), nullptr);
}

TEST_F(MotionBlending, AnErrorStopBringsEveryBlockToRestInTheNextTick) {
  path_.TickUntil([&] { return X().commandedPosition - x0_ > 100; }, 100);
  ASSERT_GT(X().commandedPosition - x0_, 100);
  ASSERT_LT(X().commandedPosition - x0_, 500) << "still in the first block";
  CommandRecord stop = Operation(-3, 5.0);
  stop.Send();
  path_.TickN(1);
  const uint64_t stopTick = path_.Ticks();
  // Counts the samples of the stop tick, so the speed check cannot pass merely because no block
  // was recorded.
  int seen = 0;
  for (const core_testing::BlockSample& b : path_.Blocks()) {
    if (b.tick != stopTick) continue;
    ++seen;
    EXPECT_EQ(b.v, 0) << "block " << b.block;
  }
  EXPECT_GE(seen, 1);
  // Taken after the stop tick: neither the commanded positions nor the set points may creep on
  // during the next 100 ticks.
  const int64_t x = X().commandedPosition, y = Y().commandedPosition;
  const int64_t xs = X().position->setPoint, ys = Y().position->setPoint;
  path_.TickN(100);
  EXPECT_EQ(X().commandedPosition, x);
  EXPECT_EQ(Y().commandedPosition, y);
  EXPECT_EQ(X().position->setPoint, xs);
  EXPECT_EQ(Y().position->setPoint, ys);
}

}  // namespace
