// The motion dispatch on the running core: every record goes through the interpreter as the
// server sends it (a start, then the same record again while it is pending), and the levels
// run the blocks it queues. One test per behaviour of the dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_command_table.h"
#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/motion/rt_motion_dispatch.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/path_recorder.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;
using Entry = core_testing::MotionEntry;

constexpr int16_t kId = 7;
constexpr double kCount = 1e-6;  // one count in units (R = 10^6)
constexpr int kMostTicks = 5000;

CommandRecord Motion(int16_t code, double feed, const std::vector<Entry>& entries,
                     uint16_t count = 0xFFFF) {
  return core_testing::MotionRecord(code, kId, feed, entries, count);
}

class MotionDispatchTable : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
    BringUp();
  }
  // Code 1 with options given and blending on: lines queue behind the handle.
  void DefineBlendingHandle() {
    CommandRecord define(1, kId, 94);
    define.Set<int16_t>(60, 0);
    define.Set<double>(62, 100);
    define.Send();
    ASSERT_EQ(define.Status(), 0);
  }
  RtMotionHandle* Handle() {
    const RtAxisHandleSlot* slot = Slot(kId);
    if (slot == nullptr || slot->coreHandle <= 0) return nullptr;
    return RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  }
  RtMotionBlock* FirstBlock() {
    RtMotionHandle* h = Handle();
    return h != nullptr ? h->firstBlock : nullptr;
  }
  // Sends r, then ticks and sends again while it stays pending; the ticks it took.
  int RunRecord(CommandRecord& r) {
    r.Send();
    int ticks = 0;
    for (; ticks < kMostTicks && r.Pending() != 0; ++ticks) {
      path_.TickN(1);
      r.Send();
    }
    return ticks;
  }
  RtAxisStatusFrame Status(const char* name) {
    RtAxisStatusFrame f;
    std::memcpy(f.name, name, std::strlen(name) + 1);
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtAxisStatus(Core(), f);
    return f;
  }

  // The fixture's type-0 axes read no encoder. For the test that watches the actual
  // position, X's encoder reads its set-point exactly (one count per position unit), as an
  // ideal drive would, one tick behind.
  void TickFollowing() {
    ticks_.TickN(1);
    X().position->simulatedCount =
        static_cast<int32_t>(static_cast<uint16_t>(X().position->setPoint & 0xFFFF));
  }

  core_testing::PathRecorder path_{ticks_};
};

// A feed of -2 selects the special feed: the record becomes code 5, and its motion carries
// option 0x80 (the first joint's turning direction) with feed 0. Without a virtual pair the
// motion command refuses that option, so nothing starts.
TEST_F(MotionDispatchTable, FeedMinus2RunsAsCode5WithOption0x80AndFeed0) {
  CommandRecord r = Motion(6, -2, {{"X", 0.6}});
  r.Send();
  EXPECT_EQ(r.Get<int16_t>(0), 5) << "rewritten to code 5";
  EXPECT_EQ(r.Status(), 16) << "option 0x80 reached the motion command";
  EXPECT_EQ(r.Pending(), 0);
  EXPECT_EQ(Slot(kId)->coreHandle, 0) << "the handle made for the refused start is gone";
  // Sent again as it was answered (the server re-sends its records at the next motion
  // event): a new start, refused again, not a poll that would stay pending.
  r.Send();
  EXPECT_EQ(r.Status(), 16);
  EXPECT_EQ(r.Pending(), 0);
  EXPECT_EQ(Slot(kId)->coreHandle, 0);

  // What the dispatch hands on for such a record.
  CommandRecord again = Motion(6, -2, {{"X", 0.6}});
  RtCommand command{again.Bytes().data(),
                    static_cast<uint32_t>(again.Bytes().size()),
                    {},
                    &Core(),
                    Slot(kId),
                    false};
  std::memcpy(&command.header, again.Bytes().data(), sizeof command.header);
  RtMotionFrame frame;
  ASSERT_EQ(RtTranslateMotionRecord(command, *command.slot, 0, frame), RtMotionVet::kOk);
  EXPECT_EQ(frame.options & 0xC0u, 0x80u);
  EXPECT_EQ(frame.speed, 0.0);
  EXPECT_EQ(frame.kind & kRtMotionInterpolated, 0u) << "a negative feed is no code-6 move";
  // A feed of 6000 with the same axis runs.
  CommandRecord line = Motion(5, 6000, {{"X", 0.6}});
  RunRecord(line);
  EXPECT_EQ(line.Status(), 0);
  EXPECT_EQ(X().commandedPosition, 600000);
}

// Code 9 (an arc in radius form) with n = 2 hands the axis, the radius, the axis and the
// mark: the second entry is read as "RADIUS" whatever the server named it.
TEST_F(MotionDispatchTable, Code9WithTwoAxesHandsFourEntriesTheSecondTheRadius) {
  CommandRecord line = Motion(5, 1.2, {{"X", 1000 * kCount}});
  RunRecord(line);
  ASSERT_EQ(line.Status(), 0);
  ASSERT_EQ(X().commandedPosition, 1000);
  CommandRecord arc =
      Motion(9, 1.2, {{"X", 0}, {"X", 1000 * kCount}, {"Y", 1000 * kCount}, {"Y", 0}}, 2);
  arc.Send();
  ASSERT_EQ(arc.Status(), 0);
  const RtMotionBlock* b = FirstBlock();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->pathKind, 0) << "circular";
  EXPECT_EQ(b->entryCount, 2) << "two axes; the radius and the mark are no entries";
  EXPECT_NEAR(b->plannedLength, 1000 * 3.14159265358979 / 2, 1.0) << "a quarter of r 1000";
  // The shorter clockwise arc of radius 1000 from (1000, 0) to (0, 1000) turns about
  // (1000, 1000).
  const int64_t cx = 1000, cy = 1000;
  double worst = 0;
  for (int i = 0; i < kMostTicks && arc.Pending() != 0; ++i) {
    path_.TickN(1);
    arc.Send();
    const double r0 = std::hypot(static_cast<double>(X().commandedPosition - cx),
                                 static_cast<double>(Y().commandedPosition - cy));
    worst = std::max(worst, std::fabs(r0 - 1000.0));
  }
  EXPECT_LE(worst, 1.0) << "every point on the radius";
  EXPECT_EQ(arc.Pending(), 0);
  EXPECT_EQ(arc.Status(), 0);
  EXPECT_EQ(X().commandedPosition, 0);
  EXPECT_EQ(Y().commandedPosition, 1000);
}

// A block with the stop-distance watch on reports once its distance to the end is at most
// the watch's: end code 13 through level 18 (event bit 18), the block still running. The poll
// answers pending 2 once, then 1 again until the block ends.
TEST_F(MotionDispatchTable, TheStopDistanceStateAnswersPending2OnceThen1) {
  CommandRecord r = Motion(5, 600, {{"X", 0.2}});  // cruise at 10000 counts per cycle
  r.Send();
  ASSERT_EQ(r.Pending(), 1);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtMotionBlock* b = FirstBlock();
    ASSERT_NE(b, nullptr);
    b->flags[5] |= kRtBlock6StopDistanceWatch;
    b->conditionDistance = 50000.0f;  // 0.05 units before the end
  }
  X().scale = 1.0;
  TakeEvents();
  std::vector<uint16_t> pendings;
  bool markedWhileRunning = false;
  for (int i = 0; i < kMostTicks && r.Pending() != 0; ++i) {
    TickFollowing();
    const uint32_t events = TakeEvents();
    if ((events & kRtEventBlockMarked) != 0) {
      const RtMotionBlock* b = FirstBlock();
      markedWhileRunning = b != nullptr && b->pathSpeed > 0 && (b->flags[0] & kRtBlockAtEnd) == 0;
      EXPECT_LE(200000 - X().actualPosition, 50000) << "within the watch distance";
      EXPECT_GT(200000 - X().actualPosition, 50000 - 20000) << "reported within a cycle or two";
    }
    r.Send();
    if (pendings.empty() || pendings.back() != r.Pending()) pendings.push_back(r.Pending());
  }
  EXPECT_TRUE(markedWhileRunning) << "event bit 18 while the block still runs";
  EXPECT_EQ(pendings, (std::vector<uint16_t>{1, 2, 1, 0}));
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(X().commandedPosition, 200000) << "the report did not stop the block";
}

// The speed of -21 is the first block's step of the cycle in units per minute.
TEST_F(MotionDispatchTable, TheMinus21SpeedIsTheStepInUnitsPerMinute) {
  CommandRecord r = Motion(5, 600, {{"X", 0.2}});  // cruise at 10000 counts per cycle
  r.Send();
  ASSERT_EQ(r.Pending(), 1);
  int seen = 0;
  for (int i = 0; i < kMostTicks && r.Pending() != 0; ++i) {
    ticks_.TickN(1);
    const RtMotionBlock* b = FirstBlock();
    const int32_t step = b != nullptr ? b->cycleStep : 0;
    CommandRecord state(-21, kId, 30);
    state.Send();
    if (b != nullptr) {
      ASSERT_EQ(state.Status(), 0);
      // step / R / Tms x 60000 with R = 10^6 and Tms = 1.
      EXPECT_FLOAT_EQ(state.Get<float>(26), static_cast<float>(step * 0.06)) << "tick " << i;
      if (step == 10000) ++seen;
    }
    r.Send();
  }
  EXPECT_GT(seen, 0) << "the cruise at 10000 counts per cycle answers 600";
  EXPECT_EQ(r.Pending(), 0);
}

// RtAxisStatus of servo-on X along a line: 0x400 throughout, 0x80000 while it belongs to the
// block; in word B 0x2000 while the block accelerates and 0x4000 while it decelerates.
TEST_F(MotionDispatchTable, AxisStatusFollowsTheBlockThroughItsPhases) {
  RtAxisStatusFrame idle = Status("X");
  ASSERT_EQ(idle.status, 0);
  EXPECT_NE(idle.wordA & 0x400u, 0u) << "servo on";
  EXPECT_EQ(idle.wordA & 0x80000u, 0u);
  EXPECT_EQ(idle.wordB & 0xE000u, 0u);
  EXPECT_EQ(Status("W").status, 2) << "no such axis";
  EXPECT_EQ(Status("XX").status, 2) << "no prefix match";

  CommandRecord r = Motion(5, 600, {{"X", 0.2}});
  r.Send();
  ASSERT_EQ(r.Pending(), 1);
  std::vector<uint32_t> phases;  // word B's phase bits as they change while in the block
  for (int i = 0; i < kMostTicks && r.Pending() != 0; ++i) {
    ticks_.TickN(1);
    const RtAxisStatusFrame f = Status("X");
    EXPECT_NE(f.wordA & 0x400u, 0u);
    const RtMotionBlock* b = FirstBlock();
    const bool inBlock = X().interpolationBlock != nullptr;
    EXPECT_EQ((f.wordA & 0x80000u) != 0, inBlock) << "tick " << i;
    if (inBlock && b != nullptr) {
      const uint32_t phase = f.wordB & 0xE000u;
      if ((b->flags[4] & kRtBlock5Accelerating) != 0) {
        EXPECT_EQ(phase, 0x2000u) << "tick " << i;
      } else if ((b->flags[4] & kRtBlock5Decelerating) != 0) {
        EXPECT_EQ(phase, 0x4000u) << "tick " << i;
      }
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    r.Send();
  }
  ASSERT_EQ(r.Pending(), 0);
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases[0], 0x2000u) << "accelerating first";
  EXPECT_NE(std::find(phases.begin(), phases.end(), 0x4000u), phases.end()) << "then braking";
  const RtAxisStatusFrame done = Status("X");
  EXPECT_EQ(done.wordA & 0x80000u, 0u) << "released at the end";
}

// Code 4 in the middle of a queue: the queue runs out, its last block ends at rest on its
// target, and only then the stop answers pending 0 with the handle released.
TEST_F(MotionDispatchTable, Code4MidStreamLetsTheQueueRunOut) {
  ASSERT_NO_FATAL_FAILURE(DefineBlendingHandle());
  const double targets[] = {0.01, 0.02, 0.03};
  for (double t : targets) {
    CommandRecord line = Motion(5, 600, {{"X", t}});
    line.Send();
    ASSERT_EQ(line.Status(), 0);
    ASSERT_EQ(line.Pending(), 0) << "queued behind the handle";
  }
  ASSERT_NE(Handle(), nullptr);
  ASSERT_EQ(Handle()->queuedBlocks, 3);
  path_.TickUntil([&] { return X().commandedPosition > 5000; }, 100);
  ASSERT_GT(X().commandedPosition, 5000);
  ASSERT_LT(X().commandedPosition, 10000) << "still in the first block";
  const RtMotionBlock* last = Handle()->lastBlock;
  CommandRecord stop(4, kId, 12);
  stop.Send();
  EXPECT_EQ(stop.Pending(), 1);
  int ticks = 0;
  for (; ticks < kMostTicks && stop.Pending() != 0; ++ticks) {
    path_.TickN(1);
    if (X().commandedPosition < 30000) {
      EXPECT_NE(Handle(), nullptr) << "the handle stays while blocks are left";
    }
    stop.Send();
  }
  EXPECT_EQ(stop.Pending(), 0) << "after " << ticks << " ticks";
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_EQ(X().commandedPosition, 30000) << "every block ran";
  EXPECT_EQ(X().position->setPoint, 30000);
  const std::vector<core_testing::BlockSample> lastSamples = path_.Of(last);
  ASSERT_FALSE(lastSamples.empty());
  EXPECT_EQ(lastSamples.back().v, 0) << "the last block at rest";
  EXPECT_EQ(Slot(kId)->coreHandle, 0);
  EXPECT_EQ(Handle(), nullptr);
}

// A handle whose first line has ended (its counters met) takes more lines: code 4 waits for
// them, as for any queue still running, and releases the handle only after the last.
TEST_F(MotionDispatchTable, Code4AfterAnEndedLineWaitsForTheLinesQueuedSince) {
  ASSERT_NO_FATAL_FAILURE(DefineBlendingHandle());
  CommandRecord first = Motion(5, 600, {{"X", 0.01}});
  first.Send();
  ASSERT_EQ(first.Status(), 0);
  path_.TickUntil([&] { return Handle() != nullptr && Handle()->queuedBlocks == 0; }, kMostTicks);
  ASSERT_NE(Handle(), nullptr) << "a handle with options stays when its queue runs out";
  ASSERT_EQ(X().commandedPosition, 10000) << "the first line has ended";
  for (double t : {0.02, 0.03}) {
    CommandRecord line = Motion(5, 600, {{"X", t}});
    line.Send();
    ASSERT_EQ(line.Status(), 0);
  }
  CommandRecord stop(4, kId, 12);
  stop.Send();
  EXPECT_EQ(stop.Pending(), 1) << "answered done with two lines still queued";
  EXPECT_EQ(RunRecord(stop) > 0, true);
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(X().commandedPosition, 30000) << "every line ran";
  EXPECT_EQ(Slot(kId)->coreHandle, 0);
}

// Option 5 with first value 0 turns blending off: the lines queued behind the handle run one
// after the other, each to rest on its target, and none is answered done before it ran.
TEST_F(MotionDispatchTable, LinesBehindAHandleWithBlendingOffRunEachToRest) {
  CommandRecord define(1, kId, 94);
  define.Set<int16_t>(60, 5);
  define.Set<double>(62, 0).Set<double>(70, -1).Set<double>(78, -1).Set<double>(86, -1);
  define.Send();
  ASSERT_EQ(define.Status(), 0);
  ASSERT_NE(Handle(), nullptr);
  ASSERT_EQ(Handle()->optionFlags & (kRtBlendingOff4 | kRtBlendingOff5),
            kRtBlendingOff4 | kRtBlendingOff5);
  for (double t : {0.01, 0.02}) {
    CommandRecord line = Motion(5, 600, {{"X", t}});
    line.Send();
    ASSERT_EQ(line.Status(), 0);
    EXPECT_EQ(line.Pending(), 0) << "queued behind the handle";
  }
  ASSERT_EQ(Handle()->queuedBlocks, 2) << "both kept to run";
  const RtMotionBlock* first = Handle()->firstBlock;
  int64_t atFirstEnd = -1;
  for (int i = 0; i < kMostTicks && Handle() != nullptr && Handle()->queuedBlocks > 0; ++i) {
    const bool firstQueued = Handle()->firstBlock == first;
    path_.TickN(1);
    if (firstQueued && (Handle() == nullptr || Handle()->firstBlock != first)) {
      atFirstEnd = X().commandedPosition;
    }
  }
  EXPECT_EQ(atFirstEnd, 10000) << "the first ends on its target";
  const std::vector<core_testing::BlockSample> s = path_.Of(first);
  ASSERT_FALSE(s.empty());
  EXPECT_LE(s.back().s, 500) << "at rest at its end, not at speed";
  EXPECT_EQ(X().commandedPosition, 20000);
  path_.TickN(1);  // the servo level takes the last step in the cycle after the block's end
  EXPECT_EQ(X().position->setPoint, 20000);
}

// A path ends (code 4), a positioning move on a handle without options takes X and Y
// elsewhere, and a new path starts (code 1) with a line of X alone, then a line of X that names
// Y where it stands. Each axis starts where the positioning move left it: X's first block from
// there, its second behind the first; Y, which no block ahead moves, from there too. Started
// from the second commanded positions the first path left, X jumped back and Y was driven from
// 30000 towards 10000 on its way.
TEST_F(MotionDispatchTable, APathAfterAPositioningMoveStartsWhereThatMoveEnded) {
  ASSERT_NO_FATAL_FAILURE(DefineBlendingHandle());
  CommandRecord first = Motion(6, 600, {{"X", 0.01}, {"Y", 0.01}});
  first.Send();
  ASSERT_EQ(first.Status(), 0);
  CommandRecord stop(4, kId, 12);
  RunRecord(stop);
  ASSERT_EQ(stop.Pending(), 0);
  ASSERT_EQ(X().commandedPosition, 10000);
  CommandRecord rapid = Motion(5, 600, {{"X", 0.02}, {"Y", 0.03}});
  RunRecord(rapid);
  ASSERT_EQ(rapid.Status(), 0);
  ASSERT_EQ(rapid.Pending(), 0);
  ASSERT_EQ(X().commandedPosition, 20000);
  ASSERT_EQ(Y().commandedPosition, 30000);
  ASSERT_NO_FATAL_FAILURE(DefineBlendingHandle());
  CommandRecord line = Motion(6, 600, {{"X", 0.03}});
  line.Send();
  ASSERT_EQ(line.Status(), 0);
  CommandRecord next = Motion(6, 600, {{"X", 0.04}, {"Y", 0.03}});
  next.Send();
  ASSERT_EQ(next.Status(), 0);
  ASSERT_NE(FirstBlock(), nullptr);
  ASSERT_NE(FirstBlock()->next, nullptr);
  const RtBlockAxisChunk* a = FirstBlock()->firstChunk;
  const RtBlockAxisChunk* b = FirstBlock()->next->firstChunk;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->used, 2);
  EXPECT_EQ(a->entries[0].start, 20000) << "X's start in the first block";
  EXPECT_EQ(b->entries[0].start, 30000) << "X's start behind the first block";
  EXPECT_EQ(b->entries[1].start, 30000) << "Y's start";
  int64_t yOff = 0;
  int64_t xBack = 0;
  int64_t x = X().commandedPosition;
  for (int i = 0; i < kMostTicks && X().commandedPosition != 40000; ++i) {
    path_.TickN(1);
    yOff = std::max<int64_t>(yOff, std::llabs(Y().commandedPosition - 30000));
    xBack = std::max<int64_t>(xBack, x - X().commandedPosition);
    x = X().commandedPosition;
  }
  EXPECT_EQ(X().commandedPosition, 40000);
  EXPECT_EQ(yOff, 0) << "Y left its place";
  EXPECT_EQ(xBack, 0) << "X ran backwards";
}

}  // namespace
