// Code 12, the end of a slot's motion handle, sent through the interpreter on a core with
// type-0 X, Y and Z: done at once on an empty queue, a running move stopped and polled until
// the axis rests, the handle left behind in the slot, and the refusals.
#include "driver/core/levels/rt_handle_close.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;

constexpr int16_t kId = 11;

class EndOfHandle : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
  }
  static CommandRecord End(double waitSeconds = 0) {
    CommandRecord r(12, kId, 20);
    r.Set<double>(12, waitSeconds);
    return r;
  }
  RtMotionHandle* HandleOf(int16_t coreHandle) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtMotionHandle* h = RtFindMotionHandle(Core(), static_cast<uint16_t>(std::abs(coreHandle)));
    return h != nullptr && (h->flagsA & kRtHandleReleased) == 0 ? h : nullptr;
  }
};

TEST_F(EndOfHandle, AHandleWithNothingQueuedIsDoneAtTheFirstCallAndLeftBehind) {
  BringUp();
  if (HasFatalFailure()) return;
  CommandRecord define(1, kId, 94);
  define.Set<int16_t>(60, 0);  // a handle with options, kept after its blocks
  define.Send();
  ASSERT_EQ(define.Status(), 0);
  RtAxisHandleSlot& slot = *Slot(kId);
  const int16_t handle = slot.coreHandle;
  ASSERT_GT(handle, 0);
  ASSERT_NE(HandleOf(handle), nullptr);
  slot.handleFlags |= kRtHandleMotionStarted | kRtHandleStopWhileIdle;

  CommandRecord end = End();
  end.Send();
  EXPECT_EQ(end.Status(), 0);
  EXPECT_EQ(end.Pending(), 0) << "done at the first call";
  EXPECT_EQ(slot.coreHandle, -handle) << "left behind";
  EXPECT_EQ(slot.handleFlags & (kRtHandleMotionStarted | kRtHandleStopWhileIdle), 0);
  EXPECT_EQ(HandleOf(handle), nullptr) << "released";

  CommandRecord close(0, kId, 12);  // a handle left behind is not ended twice
  close.Send();
  EXPECT_EQ(close.Status(), 0);
  EXPECT_EQ(Slot(kId), nullptr);
}

TEST_F(EndOfHandle, ARunningMoveIsStoppedAndTheEndWaitsUntilTheAxisRests) {
  BringUp();
  if (HasFatalFailure()) return;
  CommandRecord jog = core_testing::MotionRecord(5, kId, 6000, {{"X", 1000.0}});
  jog.Send();
  ASSERT_EQ(jog.Status(), 0);
  ASSERT_EQ(jog.Pending(), 1);
  ticks_.TickN(300);
  const int64_t before = X().commandedPosition;
  ticks_.TickN(1);
  ASSERT_GT(X().commandedPosition, before) << "X moves";
  const int16_t handle = Slot(kId)->coreHandle;
  ASSERT_GT(handle, 0);

  CommandRecord end = End();
  end.Send();
  EXPECT_EQ(end.Status(), 0);
  EXPECT_EQ(end.Pending(), 1) << "the blocks brake first";
  int ticks = 0;
  for (; ticks < 5000 && end.Pending() != 0; ++ticks) {
    ticks_.TickN(1);
    end.Send();
  }
  EXPECT_EQ(end.Pending(), 0) << "after " << ticks << " ticks";
  EXPECT_EQ(end.Status(), 0);
  EXPECT_GT(ticks, 1);
  const int64_t stoppedAt = X().commandedPosition;
  EXPECT_LT(stoppedAt, int64_t{1000} * 1000000) << "stopped short of the target";
  ticks_.TickN(20);
  EXPECT_EQ(X().commandedPosition, stoppedAt) << "at rest";
  EXPECT_EQ(Slot(kId)->coreHandle, -handle);
  EXPECT_EQ(HandleOf(handle), nullptr) << "released when the queue drained";
}

TEST_F(EndOfHandle, AWaitEndsTheCommandWhileTheAxisStillBrakes) {
  BringUp();
  if (HasFatalFailure()) return;
  CommandRecord jog = core_testing::MotionRecord(5, kId, 6000, {{"X", 1000.0}});
  jog.Send();
  ASSERT_EQ(jog.Pending(), 1);
  ticks_.TickN(300);  // at 100 mm/s: braking at DEC_MAX 500 takes about 200 cycles
  const int16_t handle = Slot(kId)->coreHandle;

  CommandRecord end = End(0.05);
  end.Send();
  ASSERT_EQ(end.Pending(), 1);
  int ticks = 0;
  for (; ticks < 200 && end.Pending() != 0; ++ticks) {
    ticks_.TickN(1);
    end.Send();
  }
  EXPECT_EQ(end.Pending(), 0);
  EXPECT_EQ(end.Status(), 0);
  EXPECT_NEAR(ticks, 50, 2) << "the wait bounds the end";
  const int64_t at = X().commandedPosition;
  ticks_.TickN(1);
  EXPECT_NE(X().commandedPosition, at) << "X still brakes";
  ticks_.TickN(400);
  EXPECT_EQ(HandleOf(handle), nullptr) << "released when the queue drained";
}

// The jog's block ends and releases its handle, whether or not the server polled the jog
// to its end; the stop that follows finds X at rest and nothing to end.
TEST_F(EndOfHandle, AJogThatEndedWithXAtRestIsDoneAtTheFirstCall) {
  BringUp();
  if (HasFatalFailure()) return;
  for (bool polled : {false, true}) {
    SCOPED_TRACE(polled ? "polled" : "not polled");
    CommandRecord jog = core_testing::MotionRecord(-8, kId, 600, {{"X", polled ? 0.0 : 0.5}});
    jog.Set<double>(16, 100.0).Set<double>(24, 100.0).Set<double>(32, 100.0);
    jog.Send();
    ASSERT_EQ(jog.Status(), 0);
    ASSERT_EQ(jog.Pending(), 1);
    const int16_t handle = Slot(kId)->coreHandle;
    ASSERT_GT(handle, 0);
    for (int i = 0; i < 3000; ++i) {
      ticks_.TickN(1);
      if (polled && jog.Pending() != 0) jog.Send();
    }
    ASSERT_EQ(HandleOf(handle), nullptr) << "the ended jog released its handle";
    const int64_t at = X().commandedPosition;

    CommandRecord end = End();
    end.Send();
    EXPECT_EQ(end.Status(), 0);
    EXPECT_EQ(end.Pending(), 0);
    EXPECT_LE(Slot(kId)->coreHandle, 0) << "no live handle stays in the slot";
    ticks_.TickN(5);
    EXPECT_EQ(X().commandedPosition, at);
  }
}

// The server's order after a stop of a jog on the jog's own identifier: the jog's record is
// polled to its end at the block's end, its end closes the identifier, and only then is the
// stop polled again. The close freed the slot whose word told the end: the poll finds a new
// slot, is done with it and gives it back, with X at rest short of the jog's target.
TEST_F(EndOfHandle, AnEndWhoseSlotWasClosedUnderItIsDoneAtItsNextPoll) {
  BringUp();
  if (HasFatalFailure()) return;
  CommandRecord jog = core_testing::MotionRecord(-8, kId, 6000, {{"X", 1000.0}});
  jog.Set<double>(24, 100.0).Set<double>(32, 100.0);
  jog.Send();
  ASSERT_EQ(jog.Status(), 0);
  ASSERT_EQ(jog.Pending(), 1);
  ticks_.TickN(300);
  CommandRecord end = End(10.0);
  end.Send();
  ASSERT_EQ(end.Status(), 0);
  ASSERT_EQ(end.Pending(), 1);
  int ticks = 0;
  for (; ticks < 5000; ++ticks) {
    ticks_.TickN(1);
    jog.Send();
    if (jog.Pending() == 0) break;
    end.Send();
    ASSERT_EQ(end.Pending(), 1) << "the end came before the jog's";
  }
  ASSERT_EQ(jog.Pending(), 0) << "the jog never ended";
  EXPECT_EQ(jog.Status(), 0);
  CommandRecord close(0, kId, 12);
  close.Send();
  ASSERT_EQ(close.Status(), 0);
  ASSERT_EQ(Slot(kId), nullptr);

  end.Send();
  EXPECT_EQ(end.Pending(), 0) << "the end waits on a slot nothing answers";
  EXPECT_EQ(end.Status(), 0);
  EXPECT_EQ(Slot(kId), nullptr) << "the poll kept the slot it found new";
  EXPECT_EQ(Config().flags1 & kRtAxisHandleOpen, 0) << "the slot is still counted open";
  const int64_t at = X().commandedPosition;
  EXPECT_LT(at, int64_t{1000} * 1000000) << "stopped short of the target";
  ticks_.TickN(20);
  EXPECT_EQ(X().commandedPosition, at) << "at rest";
}

TEST_F(EndOfHandle, ASlotWithoutAHandleIsDoneAtOnceAndABadWaitIsMalformed) {
  CommandRecord none = End();
  none.Send();
  EXPECT_EQ(none.Status(), 0);
  EXPECT_EQ(none.Pending(), 0);
  EXPECT_EQ(Slot(kId)->coreHandle, 0);

  CommandRecord bad = End(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(bad.Send(), CoreCommandAnswer::Malformed);
}

}  // namespace
