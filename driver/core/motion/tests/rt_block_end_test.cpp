// The end of a motion block: output-only blocks, the completion at the block's end with its
// end code for level 18, and the start of the blocks that follow.
#include "driver/core/motion/rt_block_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_interpolation.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/path_recorder.h"
#include "driver/core/testing/recording_point_services.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {
namespace {

// The shift is done in unsigned int and cast back to 16 bits, so n must be 0 to 15. Bit(14) is
// 0x4000, while Bit(16) would become 0 and turn a check for a cleared flag into one that cannot
// fail.
constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

// Flag bits as the levels use them (first to sixth word: index 0 to 5).
constexpr uint16_t kStopping = Bit(2), kHoming = Bit(4), kByHandle = Bit(5), kFired = Bit(6);
// The same bit means different things in different words: Bit(14) is kPlanned in flags[0], kPosted
// in flags[1], kPersistent in flags[3] and kProbeSecond in flags[4]. A mask tested against the
// wrong index still compiles, so keep each group with its word.
constexpr uint16_t kAtEnd = Bit(8), kLast = Bit(10), kBlends = Bit(13);
constexpr uint16_t kPlanned = Bit(14), kStarted = Bit(15);
constexpr uint16_t kSettlingBegun = Bit(4), kEndedBeforeLevel = Bit(9), kLevelDone = Bit(10);
constexpr uint16_t kPosted = Bit(14);
constexpr uint16_t kByParameter = Bit(10), kCorner = Bit(11), kAwaitsTrigger = Bit(13);
constexpr uint16_t kFinishesHandle = Bit(5), kOutputOnly = Bit(6), kOutputStops = Bit(7);
constexpr uint16_t kOnTrigger = Bit(9), kStopWaited = Bit(11);
constexpr uint16_t kPersistent = Bit(14);
constexpr uint16_t kProbeFirst = Bit(12), kProbeSecond = Bit(14);
constexpr uint16_t kMovementReady = Bit(11);

// One queue entry reduced to what the tests compare. The defaulted comparison lets whole vectors
// be checked with EXPECT_EQ, and the context compares by address, so an entry matches only for the
// very same block.
struct Post {
  RtLevel level;
  const void* context;
  bool operator==(const Post&) const = default;
};

// A block's start trigger: one input bit, active high.
uint8_t gTriggerInput = 0;
// The block argument is ignored, so all blocks wait on the same bit while this source is
// installed. The trigger holds the address of gTriggerInput, so a test meets it by writing the
// byte, without installing anything again.
RtBlockTrigger InputTrigger(const RtMotionBlock&) {
  RtBlockTrigger t;
  t.inputByte = &gTriggerInput;
  t.mask = 0x1;
  t.level = 1;
  return t;
}

// Installs the input trigger for one test and puts the replaced source back on scope exit, also
// when an ASSERT returns early. Construction clears the input byte, so a test starts with its
// trigger unmet. Copying is deleted because a second destructor would restore the source twice.
class TriggerScope {
 public:
  TriggerScope() : replaced_(RtInstallBlockTriggerSource(&InputTrigger)) { gTriggerInput = 0; }
  ~TriggerScope() { RtInstallBlockTriggerSource(replaced_); }
  TriggerScope(const TriggerScope&) = delete;
  TriggerScope& operator=(const TriggerScope&) = delete;

 private:
  RtBlockTriggerSource replaced_;
};

class BlockEndTest : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    DeclareXyz();
    handle_ = DefineTestHandle(Core());
    ASSERT_NE(handle_, 0);
    // Both queues are emptied last, after the axes and the handle are declared, because the tests
    // compare the complete contents of the queues and not just the entries for their block.
    Core().state->insertionQueue.count = 0;
    Core().state->removalQueue.count = 0;
  }

  RtMotionHandle& H() { return *RtFindMotionHandle(Core(), handle_); }

  // A started, planned block at the end of the handle's queue, as level 11 runs it.
  RtMotionBlock& Block(uint16_t first = kPlanned | kStarted) {
    // Taking the block also links it into the handle's queue, so calls to this helper build the
    // queue in call order. The back pointer and the queued count are filled in by hand below.
    // startedBlocks is not touched even when kStarted is passed: a test that depends on that count
    // sets it itself.
    RtMotionBlock* b = RtTakeMotionBlock(Core(), H());
    EXPECT_NE(b, nullptr);
    b->handle = &H();
    ++H().queuedBlocks;
    // All flag words are cleared before the first is set, so a block carries exactly the flags a
    // test names. The zero pathSpeed and endOutputPoint below make it a standing block with no
    // output to write.
    for (uint16_t& w : b->flags) w = 0;
    b->flags[0] = first;
    b->endCode = 0;
    b->taskLevel = 0;
    b->pathSpeed = 0;
    b->endOutputPoint = 0;
    return *b;
  }

  // Copies the entries in queue order. Without a tick nothing drains the queues, so a test sees
  // the posts in the order in which the call under test made them.
  std::vector<Post> Posts(const RtTaskQueue& q) const {
    std::vector<Post> out;
    for (uint16_t i = 0; i < q.count; ++i)
      out.push_back({static_cast<RtLevel>(q.entries[i].level), q.entries[i].context});
    return out;
  }
  std::vector<Post> Inserts() const { return Posts(Core().state->insertionQueue); }
  std::vector<Post> Removals() const { return Posts(Core().state->removalQueue); }
  RtCoreDescriptor& Core() const { return *RtCoreRoot(); }

  uint16_t handle_ = 0;
};

// ---- output-only blocks -----------------------------------------------------------------------

TEST_F(BlockEndTest, AnOutputBlockWritesAndCompletesInOnePass) {
  RecordingPointServices points;
  RtMotionBlock& b = Block();
  b.flags[3] = kOutputOnly;
  // A nonzero point number marks an output still to be written. The pass sets it back to 0, which
  // keeps a later pass from writing the output again.
  b.endOutputPoint = 17;
  b.endOutputBit = 0;
  b.endOutputPolarity = 1;

  EXPECT_EQ(RtRunOutputBlock(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_EQ(points.BitCalls(), (std::vector<PointCall>{{PointCall::kSet, 1, 0, 17}}));
  EXPECT_EQ(b.endOutputPoint, 0u) << "written once";
  EXPECT_EQ(b.endCode, static_cast<uint16_t>(RtEndCode::kBlockDone));
  EXPECT_TRUE(b.flags[1] & kPosted);
  EXPECT_FALSE(b.flags[0] & kPlanned);
  // Finishing takes two posts: the block is removed from level 11 and inserted on level 18, which
  // frees it later. The posted flag records the second one, and the planned flag is dropped.
  EXPECT_EQ(Removals(), (std::vector<Post>{{RtLevel::kInterpolation, &b}}));
  EXPECT_EQ(Inserts(), (std::vector<Post>{{RtLevel::kCompletion, &b}}));
}

TEST_F(BlockEndTest, AnOutputBlockLeavesWithoutCompletionUnderConfigurationFlag2Bit1) {
  RecordingPointServices points;
  // The bit is added to the existing configuration flags and not assigned, so the rest of the
  // set-up stays in force. The output is still written, here as a clear because the polarity is 0;
  // what is left out is the completion.
  Config().flags2 = static_cast<uint16_t>(Config().flags2 | Bit(1));
  RtMotionBlock& b = Block();
  b.flags[3] = kOutputOnly;
  b.endOutputPoint = 17;
  b.endOutputPolarity = 0;

  EXPECT_EQ(RtRunOutputBlock(Core(), b), RtBlockEndResult::kLeft);
  EXPECT_EQ(points.BitCalls(), (std::vector<PointCall>{{PointCall::kClear, 1, 0, 17}}));
  EXPECT_EQ(Removals(), (std::vector<Post>{{RtLevel::kInterpolation, &b}}));
  EXPECT_TRUE(Inserts().empty()) << "nothing goes to level 18";
  EXPECT_FALSE(b.flags[1] & kPosted);
}

TEST_F(BlockEndTest, AnOutputBlockOnATriggerWritesAndCompletesInTheTriggersPass) {
  RecordingPointServices points;
  TriggerScope trigger;
  RtMotionBlock& b = Block();
  b.flags[3] = kOutputOnly | kOnTrigger | kOutputStops;
  b.flags[2] = kAwaitsTrigger;
  b.endOutputPoint = 5;
  b.endOutputBit = 0x4;
  b.endOutputPolarity = 1;

  // Several passes show that waiting has no side effect: no output is written and nothing is
  // posted, however often the block is run before its trigger.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_EQ(RtRunOutputBlock(Core(), b), RtBlockEndResult::kWaiting);
  }
  EXPECT_TRUE(points.BitCalls().empty());
  EXPECT_TRUE(Removals().empty());
  EXPECT_TRUE(Inserts().empty());

  gTriggerInput = 1;  // the trigger is met
  EXPECT_EQ(RtRunOutputBlock(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_EQ(points.BitCalls(), (std::vector<PointCall>{{PointCall::kSet, 1, 0x4, 5}}));
  // The end code differs from that of the plain output block because kOutputStops is set: code
  // kBlockStopped instead of kBlockDone, with the same posts.
  EXPECT_EQ(b.endCode, static_cast<uint16_t>(RtEndCode::kBlockStopped))
      << "bit 7 with the output written completes as stopped";
  EXPECT_EQ(Inserts(), (std::vector<Post>{{RtLevel::kCompletion, &b}}));
}

TEST_F(BlockEndTest, AnOutputBlockWithATaskLevelWaitsForThatLevel) {
  RtMotionBlock& b = Block();
  b.flags[3] = kOutputOnly;
  b.taskLevel = LevelNumber(RtLevel::kCondition);
  EXPECT_EQ(RtRunOutputBlock(Core(), b), RtBlockEndResult::kWaiting);
  // The first pass finds the block finished but its task level not, so it records that in the
  // second flag word and posts nothing.
  EXPECT_TRUE(b.flags[1] & kEndedBeforeLevel);
  EXPECT_TRUE(Removals().empty());
  // The test plays the part of the task level here. The bit is added with an or, so the mark left
  // by the first pass stays in the word as it would in a real run.
  b.flags[1] |= kLevelDone;
  EXPECT_EQ(RtRunOutputBlock(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_EQ(Inserts(), (std::vector<Post>{{RtLevel::kCompletion, &b}}));
}

TEST_F(BlockEndTest, AnOutputBlockStoppedThroughItsHandleEndsWithoutItsTrigger) {
  RecordingPointServices points;
  TriggerScope trigger;
  // With no started block left on the handle, the stopped block is the one that must finish it,
  // which is what the kFinishesHandle check below relies on.
  H().startedBlocks = 0;
  RtMotionBlock& b = Block(kPlanned | kStarted | kByHandle);
  b.flags[3] = kOutputOnly | kOnTrigger;
  b.flags[2] = kAwaitsTrigger;
  b.endOutputPoint = 5;
  // The input byte is still 0, and without kByHandle these trigger flags would keep the block
  // waiting. The stop overrides the wait, so the block completes in one pass and its output stays
  // unwritten.
  EXPECT_EQ(RtRunOutputBlock(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_TRUE(points.BitCalls().empty()) << "the trigger never came";
  EXPECT_TRUE(b.flags[3] & kFinishesHandle) << "no started block left: the handle finishes";
  EXPECT_EQ(b.endCode, static_cast<uint16_t>(RtEndCode::kBlockDone));
}

// ---- completion -------------------------------------------------------------------------------

TEST_F(BlockEndTest, ABlockAtItsEndIsPostedToLevel18WithEndCode3) {
  H().startedBlocks = 1;
  RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd);
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_EQ(b.endCode, static_cast<uint16_t>(RtEndCode::kBlockDone));
  // The completion takes the block out of the handle's started count, here from 1 to 0. That count
  // decides later how many followers may start and which stopped block finishes the handle.
  EXPECT_EQ(H().startedBlocks, 0);
  EXPECT_TRUE(b.flags[1] & kPosted);
  EXPECT_FALSE(b.flags[0] & kPlanned);
  EXPECT_EQ(Removals(), (std::vector<Post>{{RtLevel::kInterpolation, &b}}));
  EXPECT_EQ(Inserts(), (std::vector<Post>{{RtLevel::kCompletion, &b}}));
}

TEST_F(BlockEndTest, ABlockWaitsWhileItIsLastSettlingOrItsLevelRuns) {
  struct Case {
    const char* name;
    uint16_t first, second;
    uint8_t level;
    uint16_t secondAfter;
  };
  // Each row adds one reason to wait to a block that would otherwise complete. Only the task level
  // row changes the second flag word, by gaining kEndedBeforeLevel.
  const Case cases[] = {
      {"last block", kLast, 0, 0, 0},
      {"settling begun", 0, kSettlingBegun, 0, kSettlingBegun},
      {"task level running", 0, 0, LevelNumber(RtLevel::kCondition), kEndedBeforeLevel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H().startedBlocks = 1;
    RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd | c.first);
    b.flags[1] = c.second;
    b.taskLevel = c.level;
    EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kWaiting);
    EXPECT_EQ(b.flags[1], c.secondAfter);
    // A waiting pass must leave the started count alone. The block is run again on later passes,
    // and a count lowered on each of them would fall below the number of blocks really started.
    EXPECT_EQ(H().startedBlocks, 1);
    EXPECT_TRUE(Removals().empty());
    EXPECT_TRUE(Inserts().empty());
  }
}

TEST_F(BlockEndTest, EndCodesOfStoppedAndProbedBlocks) {
  struct Case {
    const char* name;
    uint16_t first, fourth, fifth, options;
    uint8_t started;
    int32_t v;
    uint16_t code;
    uint16_t flagsA;  // handle flags A bits 5/6 after
    bool finishes;    // fourth flag bit 5 after
  };
  const uint16_t k3 = 3, k7 = 7;
  const uint16_t optNoRun = Bit(4);
  // The first row has all that finishing the handle takes: stopped through the handle, alone,
  // standing and not persistent. The second, fifth and sixth rows each break one of these and
  // expect no finish. Code 7 for a stop needs the no-run option and a single started block; with
  // two started the same stop gives 3.
  const Case cases[] = {
      {"stopped through its handle, alone", kStopping | kByHandle, 0, 0, 0, 1, 0, k3, 0, true},
      {"stopped through its handle, two started", kStopping | kByHandle, kStopWaited, 0, 0, 2, 0,
       k3, 0, false},
      {"stopped, handle runs nothing more, alone", kStopping, 0, 0, optNoRun, 1, 0, k7, 0, false},
      {"stopped, handle runs nothing more, two", kStopping, kStopWaited, 0, optNoRun, 2, 0, k3, 0,
       false},
      {"stopped but still moving", kStopping | kByHandle, 0, 0, 0, 1, 4, k3, 0, false},
      {"stopped persistent block", kStopping | kByHandle, kPersistent, 0, 0, 1, 0, k3, 0, false},
      {"first probe result", 0, 0, kProbeFirst, 0, 1, 0, k7, Bit(5), false},
      {"second probe result", 0, 0, kProbeSecond, 0, 2, 0, k3, Bit(6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H().startedBlocks = c.started;
    H().optionFlags = c.options;
    // Bit 5 is preset so that the second probe row can show it being replaced: the completion must
    // leave bit 6 set and bit 5 cleared.
    H().flagsA = Bit(5);
    RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd | c.first);
    // kStopWaited is added in every row, so the extra pass that two stopped blocks need is already
    // behind them and one call must complete the block.
    b.flags[3] = static_cast<uint16_t>(c.fourth | kStopWaited);
    b.flags[4] = c.fifth;
    b.pathSpeed = c.v;
    // Rows without a probe flag start from cleared handle flags, since the check below compares
    // both bits exactly and would otherwise find the preset bit 5.
    if (c.fifth == 0) H().flagsA = 0;
    ASSERT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kCompleted);
    EXPECT_EQ(b.endCode, c.code);
    EXPECT_EQ(H().flagsA & (Bit(5) | Bit(6)), c.flagsA);
    EXPECT_EQ((b.flags[3] & kFinishesHandle) != 0, c.finishes);
    EXPECT_EQ(H().startedBlocks, c.started - 1);
  }
}

TEST_F(BlockEndTest, AStoppedBlockNotStoppedThroughItsHandleStaysQueued) {
  H().startedBlocks = 1;
  // The block is stopping but lacks kByHandle, and the handle's no-run option is off. With that
  // option on, the end-code table completes the same kind of block; here it leaves level 11
  // without an end code and remains in the handle's queue.
  RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd | kStopping | kBlends);
  b.flags[3] = kStopWaited;
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kLeft);
  // The started count falls although the block does not complete, because it no longer runs on
  // level 11.
  EXPECT_EQ(H().startedBlocks, 0);
  EXPECT_FALSE(b.flags[0] & kPlanned);
  EXPECT_FALSE(b.flags[0] & kBlends);
  EXPECT_FALSE(b.flags[1] & kPosted);
  EXPECT_EQ(b.endCode, 0);
  EXPECT_EQ(Removals(), (std::vector<Post>{{RtLevel::kInterpolation, &b}}));
  EXPECT_TRUE(Inserts().empty()) << "no completion";
  EXPECT_EQ(H().firstBlock, &b) << "still queued";
}

TEST_F(BlockEndTest, AStoppedHomingSearchEndsAsUnrunAfterAnErrorStop) {
  H().startedBlocks = 1;
  // Bit 4 is the option that gives a lone stopped block code 7 in the end-code table. Here the
  // completion clears it, and the block ends with code 3 and finishes its handle.
  H().optionFlags = Bit(4);
  RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd | kStopping | kHoming | kByHandle);
  b.flags[3] = kStopWaited;
  b.flags[5] = Bit(12);
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_FALSE(H().optionFlags & Bit(4)) << "the handle runs blocks again";
  EXPECT_EQ(b.endCode, 3);
  EXPECT_TRUE(b.flags[3] & kFinishesHandle);
}

TEST_F(BlockEndTest, OfTwoStartedBlocksAStoppedOneWaitsUntilBothStand) {
  H().startedBlocks = 2;
  // This block is stopping but not yet at its end, and it still moves at 6. It is never run itself
  // during the wait; the passes of the second block look at its speed and later write its flags.
  RtMotionBlock& first = Block(kPlanned | kStarted | kStopping | kByHandle);
  RtMotionBlock& second = Block(kPlanned | kStarted | kAtEnd | kStopping | kByHandle);
  first.pathSpeed = 6;
  second.pathSpeed = 0;

  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_EQ(RtCompleteBlockAtEnd(Core(), second), RtBlockEndResult::kWaiting);
  }
  EXPECT_FALSE(first.flags[0] & kAtEnd) << "the neighbour still moves";
  EXPECT_FALSE(second.flags[3] & kStopWaited);

  // Once both speeds are 0, the pass marks both blocks as having waited and sets the neighbour at
  // its end, yet completes neither. The next call completes the second block, taking the count
  // from 2 to 1, and the one after completes the first, taking it to 0.
  first.pathSpeed = 0;
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), second), RtBlockEndResult::kWaiting)
      << "both stand: one more pass";
  EXPECT_TRUE(first.flags[0] & kAtEnd);
  EXPECT_TRUE(first.flags[3] & kStopWaited);
  EXPECT_TRUE(second.flags[3] & kStopWaited);
  EXPECT_TRUE(Removals().empty());

  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), second), RtBlockEndResult::kCompleted);
  EXPECT_EQ(H().startedBlocks, 1);
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), first), RtBlockEndResult::kCompleted)
      << "the neighbour needs no extra pass";
  EXPECT_EQ(H().startedBlocks, 0);
  EXPECT_TRUE(first.flags[3] & kFinishesHandle) << "stopped through the handle, the last one";
}

TEST_F(BlockEndTest, TheStopNeighbourIsALaterBlockWhenNoEarlierOneIsPlanned) {
  H().startedBlocks = 2;
  RtMotionBlock& stopped = Block(kPlanned | kStarted | kAtEnd | kStopping | kByHandle);
  // The output block is planned, started and standing. If it were taken as the neighbour, it would
  // receive kAtEnd and the moving block behind it would be overlooked.
  RtMotionBlock& output = Block(kPlanned | kStarted);
  output.flags[3] = kOutputOnly;
  RtMotionBlock& later = Block(kPlanned | kStarted);
  later.pathSpeed = 3;
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), stopped), RtBlockEndResult::kWaiting);
  later.pathSpeed = 0;
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), stopped), RtBlockEndResult::kWaiting);
  // The later block gets kAtEnd although it carries no stopping flag itself, so being the chosen
  // neighbour is enough.
  EXPECT_TRUE(later.flags[0] & kAtEnd);
  EXPECT_FALSE(output.flags[0] & kAtEnd) << "output-only blocks are no neighbours";
}

TEST_F(BlockEndTest, APostedCompletionIsNotPostedAgain) {
  H().startedBlocks = 1;
  RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd);
  // With kPosted already set, the completion must neither overwrite the end code nor insert the
  // block on level 18 a second time. It still removes the block from level 11 and reports it
  // completed.
  b.flags[1] = kPosted;
  b.endCode = 7;  // written by its task level
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_EQ(b.endCode, 7);
  EXPECT_TRUE(Inserts().empty());
  EXPECT_EQ(Removals(), (std::vector<Post>{{RtLevel::kInterpolation, &b}}));
}

TEST_F(BlockEndTest, APersistentBlockWaitsForASpindleStop) {
  // The spindle table is reached through a cast of this pointer, so without a table the write to
  // stopMask below would go through null.
  if (Core().spindles.data == nullptr) GTEST_SKIP() << "the core has no spindle table";
  H().startedBlocks = 1;
  RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd);
  b.flags[3] = kPersistent;
  auto* table = reinterpret_cast<RtSpindleTableHeader*>(Core().spindles.data);
  table->stopMask = 1;
  Config().flags1 = static_cast<uint16_t>(Config().flags1 | kRtSpindlesStopping);
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kWaiting);
  // The test clears only the mask and leaves the configuration flag as it is: an empty mask alone
  // is enough to end the wait.
  table->stopMask = 0;
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kCompleted);
}

TEST_F(BlockEndTest, MovementReadyIsGivenBackBeforeTheCompletion) {
  H().startedBlocks = 1;
  H().flagsA = Bit(8);
  RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd);
  // The state is held in two places, bit 8 of the handle's flags A and this bit in the block. Both
  // must be cleared together, or one record would still claim what the other has given back.
  b.flags[5] = kMovementReady;
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_FALSE(H().flagsA & Bit(8));
  EXPECT_FALSE(b.flags[5] & kMovementReady);
}

TEST_F(BlockEndTest, HoldAfterTheBlockHoldsTheHandlesSpeed) {
  H().startedBlocks = 1;
  H().optionFlags = Bit(10);
  RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd);
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_TRUE(H().optionFlags & Bit(5));
}

TEST_F(BlockEndTest, AnOverlapBlockThatDoesNotBlendStopsItsPredecessorBlending) {
  H().startedBlocks = 2;
  // The queue order matters: the output block stands between the two path blocks. The search
  // backwards must pass over it and clear kBlends on the block before, leaving the output block's
  // own flag set.
  RtMotionBlock& earlier = Block(kPlanned | kStarted | kBlends);
  RtMotionBlock& output = Block(kPlanned | kBlends);
  output.flags[3] = kOutputOnly;
  RtMotionBlock& b = Block(kPlanned | kStarted | kAtEnd);
  b.flags[2] = kCorner;
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), b), RtBlockEndResult::kCompleted);
  EXPECT_FALSE(earlier.flags[0] & kBlends);
  EXPECT_TRUE(output.flags[0] & kBlends) << "output-only blocks are skipped";
}

// ---- followers --------------------------------------------------------------------------------

TEST_F(BlockEndTest, AnOverlapChainStartsUpToTheAllowedCountInQueueOrder) {
  // The completed block first leaves the count, 1 to 0, and then followers start until it reaches
  // the allowed 3. The fourth is planned and blends like the others but stays unstarted.
  H().allowedOverlap = 3;
  H().startedBlocks = 1;
  RtMotionBlock& done = Block(kPlanned | kStarted | kAtEnd | kBlends | kFired);
  done.flags[2] = kByParameter;
  std::vector<RtMotionBlock*> chain;
  for (int i = 0; i < 4; ++i) {
    RtMotionBlock& f = Block(kPlanned | kBlends);
    f.flags[2] = kByParameter;
    chain.push_back(&f);
  }
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), done), RtBlockEndResult::kCompleted);
  EXPECT_EQ(H().startedBlocks, 3);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((chain[i]->flags[0] & kStarted) != 0, i < 3);
    EXPECT_EQ((chain[i]->flags[0] & kFired) != 0, i < 3) << "the stop state is handed on";
  }
  // The followers are posted ahead of the completed block's own completion. The removal is not
  // listed because it goes to the other queue.
  const std::vector<Post> expected = {{RtLevel::kInterpolation, chain[0]},
                                      {RtLevel::kInterpolation, chain[1]},
                                      {RtLevel::kInterpolation, chain[2]},
                                      {RtLevel::kCompletion, &done}};
  EXPECT_EQ(Inserts(), expected);
}

TEST_F(BlockEndTest, TheFollowerWalk) {
  struct Case {
    const char* name;
    uint16_t doneThird;
    std::vector<uint16_t> first;  // followers' first flag words
    std::vector<uint16_t> third;  // followers' third flag words
    uint8_t startedBefore;        // the handle's count before the completion
    std::vector<bool> started;    // followers started by the completion
  };
  // The limit depends on the overlap kind: a plain block allows one started block, and a corner
  // overlap allows two. In the third row one follower already runs, so the count goes from 1 to 2
  // with the next. In the last row the kinds differ, the limit is one, and a count of 1 leaves no
  // room.
  const Case cases[] = {
      {"a plain follower starts alone",
       0,
       {kPlanned | kBlends, kPlanned},
       {0, 0},
       0,
       {true, false}},
      {"an unplanned follower ends the walk", 0, {kBlends, kPlanned}, {0, 0}, 0, {false, false}},
      {"a started follower passes the walk on",
       kCorner,
       {kPlanned | kStarted | kBlends, kPlanned},
       {kCorner, kCorner},
       1,
       {true, true}},
      {"corner overlap allows two",
       kCorner,
       {kPlanned | kBlends, kPlanned | kBlends, kPlanned},
       {kCorner, kCorner, kCorner},
       0,
       {true, true, false}},
      {"another kind allows one",
       kCorner,
       {kPlanned | kBlends, kPlanned},
       {kByParameter, kByParameter},
       1,
       {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle allows four in each case, more than any row starts, so it is the kind of overlap
    // that sets the limits seen here.
    H().allowedOverlap = 4;
    H().startedBlocks = c.startedBefore;
    RtMotionBlock& done = Block(kPlanned | kStarted | kAtEnd | kBlends);
    done.flags[2] = c.doneThird;
    std::vector<RtMotionBlock*> followers;
    for (size_t i = 0; i < c.first.size(); ++i) {
      RtMotionBlock& f = Block(c.first[i]);
      f.flags[2] = c.third[i];
      followers.push_back(&f);
    }
    // The walk is called directly, so no completion lowers startedBlocks beforehand: startedBefore
    // is the count the walk itself begins with.
    RtStartFollowingBlocks(Core(), done);
    for (size_t i = 0; i < followers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((followers[i]->flags[0] & kStarted) != 0, c.started[i]);
    }
    // The next case queues behind these: clear them out of its way.
    for (RtMotionBlock* f : followers) f->flags[0] = 0;
    Core().state->insertionQueue.count = 0;
  }
}

TEST_F(BlockEndTest, ABlockThatDoesNotBlendStartsNoFollower) {
  H().startedBlocks = 1;
  // kBlends is missing from the completed block. The follower is planned and there would be room
  // for it, so the missing flag is what keeps it from starting.
  RtMotionBlock& done = Block(kPlanned | kStarted | kAtEnd);
  RtMotionBlock& next = Block(kPlanned);
  EXPECT_EQ(RtCompleteBlockAtEnd(Core(), done), RtBlockEndResult::kCompleted);
  EXPECT_FALSE(next.flags[0] & kStarted);
  EXPECT_EQ(Inserts(), (std::vector<Post>{{RtLevel::kCompletion, &done}}));
}

// ---- through the real command and level 18 ----------------------------------------------------

TEST_F(BlockEndTest, ACommandedBlockCompletedAtItsEndIsFreedByLevel18WithItsWordSignalled) {
  BringUp();
  // BringUp runs after SetUp emptied the queues, so they are emptied once more before the command
  // posts its block.
  Core().state->insertionQueue.count = 0;
  Core().state->removalQueue.count = 0;
  int16_t word = 0;
  BlockBuilder builder(Core());
  RtMotionBlock* b = builder.Axis("X", 0.6).Axis("Y", 0.8).Speed(6000).Word(&word).Build();
  ASSERT_EQ(builder.Status(), 0);
  ASSERT_NE(b, nullptr);
  RtMotionHandle* h = builder.HandleRecord();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(b->handle, h);
  EXPECT_TRUE(b->flags[0] & kStarted) << "the first block of its handle starts";
  EXPECT_GT(b->plannedLength, 999.0);

  ticks_.TickN(1);  // the block joins level 11
  EXPECT_TRUE(OnLevel(RtLevel::kInterpolation, b));
  PathRecorder path(ticks_);
  // Events collected so far are taken and dropped, so the check after the ticks concerns this
  // completion.
  TakeEvents();
  {
    // The block is changed from outside a tick, so the request lock is held for the change and the
    // completion together. The inner scope releases it before the ticks run, and a failing ASSERT
    // releases it through the guard's destructor.
    wdm::SpinLockGuard lock(CoreRequestLock);
    // The end is forced by hand. kLast has to go as well, because a block marked as last waits at
    // its end instead of completing.
    b->flags[0] = static_cast<uint16_t>((b->flags[0] | kAtEnd) & ~kLast);
    b->pathSpeed = 0;
    ASSERT_EQ(RtCompleteBlockAtEnd(Core(), *b), RtBlockEndResult::kCompleted);
  }
  path.TickN(3);
  EXPECT_EQ(word, -1);
  EXPECT_TRUE(TakeEvents() & kRtEventBlockDone);
  EXPECT_EQ(h->firstBlock, nullptr) << "freed by the dispatcher";
  EXPECT_FALSE(OnLevel(RtLevel::kInterpolation, b));
  EXPECT_EQ(path.Ticks(), 3u);
  // The tick that brought the block to level 11 ran before the recorder existed, so three samples
  // are expected and not four.
  EXPECT_EQ(path.OfAxis(1).size(), 3u) << "X sampled each tick";
}

// The recorder reads what the records hold after each tick.
TEST_F(BlockEndTest, ThePathRecorderSamplesQueuedBlocksAndAxesEachTick) {
  BringUp();
  BlockBuilder builder(Core());
  RtMotionBlock* b = builder.Axis("X", 0.5).Speed(600).Build();
  ASSERT_NE(b, nullptr);
  PathRecorder path(ticks_);
  path.TickN(2);
  const std::vector<BlockSample> samples = path.Of(b);
  ASSERT_FALSE(samples.empty());
  const BlockSample& last = samples.back();
  // The block's fields are compared only while it is still at the head of its handle's queue; once
  // freed, the record no longer has to match the last sample.
  if (builder.HandleRecord()->firstBlock == b) {
    EXPECT_EQ(last.tick, 2u);
    EXPECT_EQ(last.v, b->pathSpeed);
    EXPECT_EQ(last.s, b->cycleStep);
    for (int w = 0; w < 6; ++w) EXPECT_EQ(last.flags[w], b->flags[w]);
  }
  const std::vector<AxisSample> x = path.OfAxis(1);
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[1].setPoint, int64_t{X().position->setPoint});
  EXPECT_EQ(x[1].commanded, X().commandedPosition);
  EXPECT_EQ(x[1].output, X().integerOutput);
  EXPECT_EQ(path.Steps(1).size(), 2u);
}

}  // namespace
}  // namespace core_testing

namespace core_testing {
namespace {

// Runs with level 11 and the distribution of their owners: a line runs on level 11 and
// completes through this end and level 18, once, with its word signalled and its handle's
// queue empty.
TEST_F(BlockEndTest, ALineOnLevel11CompletesAndSignalsItsWord) {
  BringUp();
  RtInstallInterpolationLevel(*Core().state);
  int16_t word = 0;
  BlockBuilder builder(Core());
  RtMotionBlock* b = builder.Axis("X", 0.6).Axis("Y", 0.8).Speed(6000).Word(&word).Build();
  ASSERT_NE(b, nullptr) << builder.Status();
  RtMotionHandle* h = builder.HandleRecord();
  ASSERT_NE(h, nullptr);
  TakeEvents();
  PathRecorder path(ticks_);
  uint32_t events = 0;
  const bool done = path.TickUntil(
      [&] {
        // Taking the events empties them, so they are gathered over all ticks. Keeping just the
        // latest result could lose a block-done event that came before the word was seen.
        events |= TakeEvents();
        return word == -1;
      },
      2000);
  // The steps are joined before the first assertion so that a failure, including a run that hits
  // the tick limit, shows how far the path got.
  std::string steps;
  for (int32_t v : path.PathSteps(b)) steps += std::to_string(v) + " ";
  ASSERT_TRUE(done) << "path steps: " << steps;
  EXPECT_TRUE(events & kRtEventBlockDone);
  EXPECT_EQ(X().commandedPosition, 600000) << steps;
  EXPECT_EQ(Y().commandedPosition, 800000) << steps;
  EXPECT_EQ(h->firstBlock, nullptr) << "freed by level 18";
  EXPECT_EQ(h->startedBlocks, 0);
  EXPECT_FALSE(OnLevel(RtLevel::kInterpolation, b));
  // The sum of the path steps is the path's length.
  int64_t covered = 0;
  // A unit is 1,000,000 counts here, as 0.6 ends at 600000. The path length is the root of 0.36 +
  // 0.64, which is 1 unit, and the steps must add up to it exactly, so no rounding remainder may
  // be dropped along the way.
  for (int32_t v : path.PathSteps(b)) covered += v;
  EXPECT_EQ(covered, 1000000) << steps;
}

// Runs with level 11 and the distribution of their owners: of two blended blocks the first
// starts the second when it completes, and the path does not stand between them.
TEST_F(BlockEndTest, ABlendedPairStartsItsSecondBlockAtTheFirstsCompletion) {
  BringUp();
  RtInstallInterpolationLevel(*Core().state);
  const uint16_t h = DefineTestHandle(Core(), 0, {100});
  ASSERT_NE(h, 0);
  int16_t words[2] = {0, 0};
  BlockBuilder first(Core());
  RtMotionBlock* a =
      first.Handle(h).Kind(kRtMotionQueued).Axis("X", 0.05).Speed(6000).Word(&words[0]).Build();
  ASSERT_NE(a, nullptr) << first.Status();
  BlockBuilder second(Core());
  RtMotionBlock* b =
      second.Handle(h).Kind(kRtMotionQueued).Axis("Y", 0.05).Speed(6000).Word(&words[1]).Build();
  ASSERT_NE(b, nullptr) << second.Status();
  EXPECT_TRUE(a->flags[0] & kBlends) << "queued behind a blending handle";
  EXPECT_FALSE(b->flags[0] & kStarted) << "one block at a time";
  {
    // The queue is closed after both blocks are in it, and the lock is released again before the
    // recorder starts to tick.
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtCloseHandleQueue(*RtFindMotionHandle(Core(), h));
  }
  PathRecorder path(ticks_);
  // The run ends on the second word alone; the first is checked afterwards, since its block must
  // have completed by then.
  const bool done = path.TickUntil([&] { return words[1] == -1; }, 3000);
  const std::vector<int32_t> x = path.Steps(1), y = path.Steps(2);
  std::string steps;
  for (size_t i = 0; i < x.size(); ++i)
    steps += std::to_string(x[i]) + "/" + std::to_string(y[i]) + " ";
  ASSERT_TRUE(done) << steps;
  EXPECT_EQ(words[0], -1);
  // The first block started the second when it completed: the second is started in the
  // first sample after which the first is gone.
  const std::vector<BlockSample> as = path.Of(a), bs = path.Of(b);
  ASSERT_FALSE(as.empty());
  ASSERT_FALSE(bs.empty());
  EXPECT_LT(as.back().tick, bs.back().tick);
  // Samples up to the first block's last tick must show the second unstarted, and the next one
  // must show it started. If the first is last seen at tick 40, the second may not be started at
  // 40 but must be at its next sample, which leaves no idle tick between them.
  for (const BlockSample& sample : bs) {
    if (sample.tick <= as.back().tick) {
      EXPECT_FALSE(sample.flags[0] & kStarted) << "tick " << sample.tick << ": started early";
    } else {
      EXPECT_TRUE(sample.flags[0] & kStarted) << "tick " << sample.tick;
      break;
    }
  }
  EXPECT_EQ(X().commandedPosition, 50000);
  EXPECT_EQ(Y().commandedPosition, 50000);
  // From the first step to the last, some axis moves in every cycle.
  size_t firstMove = 0, lastMove = 0;
  // Positions are counted from 1 so that 0 can mean that no move was found yet. With steps 0, 5, 5
  // on X followed by 5 on Y and then 0, firstMove is 2 and lastMove is 4.
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] != 0 || y[i] != 0) {
      if (firstMove == 0) firstMove = i + 1;
      lastMove = i + 1;
    }
  }
  ASSERT_GT(firstMove, 0u);
  // The loop reads index i - 1 because of that counting. Standing cycles before the first move and
  // after the last are allowed; one where both axes stand in between means the path stopped at the
  // junction.
  for (size_t i = firstMove; i < lastMove; ++i) {
    EXPECT_TRUE(x[i - 1] != 0 || y[i - 1] != 0) << "cycle " << i << ": " << steps;
  }
}

}  // namespace
}  // namespace core_testing
