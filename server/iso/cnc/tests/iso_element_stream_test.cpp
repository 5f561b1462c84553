// The element stream of a channel fed by a client: taking elements off the ring with their
// "ElementISOGet" (settings answered 20 ms later on the clock), the end element, the
// element and stream completions, the failures and the head event program's "SequenceGet".
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32/lock.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_element_notifications.h"
#include "server/iso/channel/iso_element_ring.h"
#include "server/iso/cnc/cnc_element_stream.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"

namespace server_testing {
namespace {

// Covers the ring and the notifications without converting anything, so the constructor sets up
// only a record, its stream flag and a ring. Queue() plays the client, Take() the channel's
// reader, and Posted() shows what the client would be told.
class IsoElementStreamTest : public ::testing::Test {
 protected:
  IsoElementStreamTest() {
    env_.Locked([&] {
      command_ = CommandPool.NewCommand(CncChannelList);
      command_->cncChannel = AllocIsoChannelRecord();
      command_->cncChannel->streamFlag = 1;
      command_->cncChannel->elementRing = AllocIsoElementRing();
    });
  }
  // Releasing and clearing happen under one hold of the lock, so the command, which stays in its
  // list, never shows a released record to another holder of the lock.
  ~IsoElementStreamTest() override {
    env_.Locked([&] {
      ReleaseIsoChannelRecord(command_->cncChannel);
      command_->cncChannel = nullptr;
    });
  }
  IsoChannelRecord& Record() { return *command_->cncChannel; }
  // The count matters for the end element, which hands it on to its completion; other elements
  // here leave it 0.
  void Queue(double code, double number, double count = 0.0) {
    IsoElement element{};
    element[kIsoElementCode] = code;
    element[kIsoElementNumber] = number;
    element[kIsoElementCompletionCount] = count;
    env_.Locked([&] { ASSERT_EQ(QueueIsoElement(element, Record().elementRing), 1); });
  }
  // NextIsoElement on a thread of its own: a setting's request sleeps on the manual clock,
  // which this thread advances once the taker waits. Returns the result and the clock's
  // advance the take needed.
  std::pair<int16_t, uint64_t> Take(IsoElement& element) {
    std::atomic<int16_t> result{-1};
    // Read before the thread starts, so the difference at the end is just what this function
    // advanced: 0 for a take that never sleeps, 19 + 1 = 20 for a setting.
    const uint64_t before = env_.clock.MonotonicMs();
    std::thread taker([&] {
      win32::Guard guard(ExecutiveLock());
      result = ElementStreamCnc().NextIsoElement(command_, element);
    });
    while (result.load() == -1 && env_.clock.WaiterCount() == 0) std::this_thread::yield();
    if (result.load() == -1) {
      // 19 ms never end the pause; the 20th does.
      env_.clock.Advance(19);
      // Gives a taker that woke too early the chance to store its result. The last millisecond is
      // then not added, and the 19 that comes back fails the caller's check for 20.
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();
      if (result.load() == -1) env_.clock.Advance(1);
    }
    taker.join();
    return {result.load(), env_.clock.MonotonicMs() - before};
  }
  // Keeps only the client notifications, in the order they were fired, so tests can address them
  // by index.
  std::vector<FiredEvent> Posted() {
    std::vector<FiredEvent> posted;
    for (FiredEvent& e : env_.Events()) {
      if (e.name == "OnCompleteCommand") posted.push_back(e);
    }
    return posted;
  }

  AutomationTaskEnvironment env_;
  CommandRecord* command_ = nullptr;
};

// Four takes give three requests: the one on the empty ring posts nothing. Each request carries
// the number of the element taken, 11, 12 and 13, and a second parameter of 0. The unknown code
// 4711 waits 20 ms just like the feed rate.
TEST_F(IsoElementStreamTest, EachTakeIsRequestedAndSettingsAreAnswered20MsLater) {
  Queue(kElementArcG2, 11);
  Queue(kElementFeedRate, 12);
  Queue(4711, 13);  // outside the table: a setting
  IsoElement element{};
  EXPECT_EQ(Take(element), (std::pair<int16_t, uint64_t>{1, 0})) << "a motion: at once";
  EXPECT_EQ(element[kIsoElementNumber], 11.0);
  EXPECT_EQ(Take(element), (std::pair<int16_t, uint64_t>{1, 20}));
  EXPECT_EQ(Take(element), (std::pair<int16_t, uint64_t>{1, 20}));
  EXPECT_EQ(Take(element).first, kNoElementYet) << "an empty ring";
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 3u);
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i].messageText, "ElementISOGet");
    EXPECT_EQ(posted[i].firstParameter, static_cast<int32_t>(11 + i));
    EXPECT_EQ(posted[i].secondParameter, 0);
    EXPECT_EQ(posted[i].target, kAllSinks);
    ASSERT_TRUE(posted[i].variant.has_value());
    EXPECT_EQ(posted[i].variant->Type(), VariantType::Int16);
  }
  // The pointer is cleared right after the release, so neither the next Take() nor the destructor
  // meets the released ring.
  env_.Locked([&] { ReleaseBlock(Record().elementRing); });
  Record().elementRing = nullptr;
  EXPECT_EQ(Take(element).first, 0) << "a channel without a ring";
}

// The end element is requested and delayed like a setting, yet the take returns 0 instead of 1. It
// raises the end flag and stores its count, 3.9 cut to 3. The first PostElementCompleted answers
// number 57 and lowers the flag, so the second finds nothing to answer.
TEST_F(IsoElementStreamTest, TheEndElementEndsTheStreamAndItsCompletionPostsOnce) {
  Queue(kElementStreamEnd, 57, 3.9);
  Queue(kElementRoutStraight, 58);  // after the end: never taken
  IsoElement element{};
  EXPECT_EQ(Take(element), (std::pair<int16_t, uint64_t>{0, 20}));
  EXPECT_EQ(Record().streamEndFlag, 1);
  EXPECT_EQ(Record().endCompletionCount, 3);
  env_.Locked([&] {
    ElementStreamCnc().PostElementCompleted(command_);
    ElementStreamCnc().PostElementCompleted(command_);
  });
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].messageText, "ElementISOGet");
  EXPECT_EQ(posted[0].firstParameter, 57);
  EXPECT_EQ(posted[1].messageText, "ElementISOCompleted");
  EXPECT_EQ(posted[1].firstParameter, 57);
  EXPECT_EQ(posted[1].secondParameter, 1);
  EXPECT_EQ(posted[1].count, 3);
  ASSERT_TRUE(posted[1].variant.has_value());
  // The completion of the end carries a single length of 0.0, unlike that of a moved element,
  // which carries the path travelled.
  EXPECT_EQ(posted[1].variant->AsDoubles(), std::vector<double>{0.0});
  EXPECT_EQ(Record().streamEndFlag, 0);
}

// A kill or an error ends the channel before its reader took the end element: the end the
// client queued is answered once; a stream the client never closed posts no end.
TEST_F(IsoElementStreamTest, AStreamEndedBeforeItsEndWasTakenAnswersTheQueuedEndOnce) {
  // With only a move in the ring there is no end to answer, so the first call is silent. With 56,
  // 57 and 58 queued, the next call answers 57 itself, and the one after finds just the move 58.
  // No "ElementISOGet" appears, because nothing was taken by a reader.
  Queue(kElementRoutStraight, 56);
  env_.Locked([&] { ElementStreamCnc().PostElementCompleted(command_); });
  EXPECT_TRUE(Posted().empty()) << "no end element queued";
  Queue(kElementStreamEnd, 57, 3.9);
  Queue(kElementRoutStraight, 58);  // after the end
  env_.Locked([&] {
    ElementStreamCnc().PostElementCompleted(command_);
    ElementStreamCnc().PostElementCompleted(command_);
  });
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].messageText, "ElementISOCompleted");
  EXPECT_EQ(posted[0].firstParameter, 57);
  EXPECT_EQ(posted[0].secondParameter, 1);
  EXPECT_EQ(posted[0].count, 3);
  EXPECT_EQ(posted[0].variant->AsDoubles(), std::vector<double>{0.0});
  // Elements up to and including the end 57 are gone, and move 58 behind it stays: count 1.
  EXPECT_EQ(Record().elementRing->count, 1) << "the ring emptied up to the end";
  EXPECT_EQ(Record().streamEndFlag, 0);
}

TEST_F(IsoElementStreamTest, ACompletedElementCarriesItsPathSinceTheLastAndAsksForMore) {
  IsoChannelRecord& r = Record();
  command_->stepMode = 1;
  // Sets up what the executor would leave after an element and then posts it. The length is added,
  // not assigned, because a suppressed completion must leave its share for the next one. The
  // pending flag is raised each time, since a post uses it up.
  const auto complete = [&](int32_t number, double length, int16_t suppressed) {
    r.elementCompletionPending = 1;
    r.currentElementNumber = number;
    r.completionSecondParameter = 1;
    r.completionCount = 4;
    r.completionSuppressed = suppressed;
    r.travelledLength += length;
    r.notificationNumber = number;
    env_.Locked([&] { PostElementDone(command_); });
  };
  complete(5, 12.5, 0);
  // In step mode a completed element arms the step, which the notification alone would not show.
  EXPECT_EQ(command_->stepArmed, 1);
  env_.Locked([&] { PostElementDone(command_); });  // nothing pending: nothing posted
  complete(6, 2.0, 1);                              // suppressed
  complete(7, 3.0, 0);
  // Elements 5 and 7 give two notifications each and the suppressed 6 none, hence four. The
  // lengths run 12.5, posted and back to 0, then 2.0 kept, then 2.0 + 3.0 = 5.0 posted with
  // element 7.
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].messageText, "ElementISOCompleted");
  EXPECT_EQ(posted[0].firstParameter, 5);
  EXPECT_EQ(posted[0].secondParameter, 1);
  EXPECT_EQ(posted[0].count, 4);
  EXPECT_EQ(posted[0].variant->AsDoubles(), std::vector<double>{12.5});
  EXPECT_EQ(posted[1].messageText, "ElementISOGet");
  EXPECT_EQ(posted[1].firstParameter, 5);
  // The second parameter tells the two uses of "ElementISOGet" apart: 2 here, when a completion
  // asks for more, against 0 when an element is taken from the ring.
  EXPECT_EQ(posted[1].secondParameter, 2);
  EXPECT_EQ(posted[2].firstParameter, 7);
  EXPECT_EQ(posted[2].variant->AsDoubles(), std::vector<double>{5.0})
      << "a suppressed completion keeps its length for the next";
  EXPECT_EQ(posted[3].secondParameter, 2);
  EXPECT_EQ(r.travelledLength, 0.0);
}

// An element failure names the current block by its N word, 42.7 cut to 42, with second parameter
// 1. A channel failure uses the stream block number 40 instead, with -1. The two sources differ on
// purpose, so a mix-up would show.
TEST_F(IsoElementStreamTest, FailuresAndTheSequenceOfAHeadEventProgram) {
  env_.Locked([&] {
    Record().currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    Record().currentBlock->cnc.nFlag = 1;
    Record().currentBlock->cnc.nValue = 42.7;
    Record().streamBlockNumber = 40;
    PostElementFailed(command_);
    PostChannelFailed(command_);
  });
  CommandRecord* task = nullptr;
  // Forty distinct values, 1.5 to 40.5, against the 16 expected in the request: the check covers
  // both the cut and the order.
  std::vector<double> locals(40);
  for (int i = 0; i < 40; ++i) locals[i] = i + 1.5;
  ExecutionContext context{};
  context.localCount = 40;
  context.locals = locals.data();
  env_.Locked([&] {
    task = CommandPool.NewCommand(ProcessStepList);
    PostSequenceRequest(task);  // no context: nothing
    task->programContext = &context;
    PostSequenceRequest(task);
    // The context and its locals belong to this test's stack, while the task stays in its list
    // after the test. The pointer must go before they do.
    task->programContext = nullptr;
  });
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].messageText, "ElementISOFail");
  EXPECT_EQ(posted[0].firstParameter, 42);
  EXPECT_EQ(posted[0].secondParameter, 1);
  EXPECT_EQ(posted[1].firstParameter, 40);
  EXPECT_EQ(posted[1].secondParameter, -1);
  EXPECT_EQ(posted[2].messageText, "SequenceGet");
  EXPECT_EQ(posted[2].firstParameter, 1);
  EXPECT_EQ(posted[2].count, 16);
  ASSERT_TRUE(posted[2].variant.has_value());
  EXPECT_EQ(posted[2].variant->AsDoubles(),
            std::vector<double>(locals.begin(), locals.begin() + 16));
}

TEST(IsoElementNames, MotionCodesAndTheBlockNames) {
  struct Case {
    int32_t code;
    const char* name;
    int16_t result;
    const char* blockName;
  };
  const Case cases[] = {
      {6217, "COMP_OFF", 1, "COMP_OFF"},
      {6401, "CW_MOVE", 0, "CW_MOVE"},
      {6406, "ROUT_STRAIGHT", 0, "ROUT_STRAIGHT"},
      {6405, "FEED_RATE", 1, "FEED_RATE"},
      {6415, "HOLE_G50", 0, "HOLE_G50"},
      {6417, "G11", 1, "??????"},
      {6418, "G83", 1, "??????"},
      {6450, "END_PROFILE", 1, "END_PROFILE"},
      {999999, "Finito CNC", 1, "??????"},
      {9999, "??????", 1, "??????"},
  };
  for (const Case& c : cases) {
    char text[kIsoElementNameChars] = {};
    EXPECT_EQ(GetIsoElementName(c.code, text, sizeof text), c.result) << c.code;
    EXPECT_STREQ(text, c.name);
    IsoBlock block{};
    SetBlockElementName(c.code, block);
    EXPECT_STREQ(block.stream.name, c.blockName);
  }
}

}  // namespace
}  // namespace server_testing
