// Elements into blocks: the hole and card steps with their completions, the routing moves
// held until the compensation or the next element lets them out, the end of a profile and
// of the stream, and the elements refused.
#include "server/iso/cnc/iso_element_conversion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>
#include <vector>

#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_parse_error.h"
#include "server/iso/cnc/cnc_element_stream.h"
#include "server/iso/cnc/iso_stream_channel.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"

namespace server_testing {
namespace {

// What a block made from an element says, in short.
struct Made {
  int16_t kind;    // hasGeometry
  int16_t motion;  // -1 none
  double x, y, i, j;
  // Blocks() puts 0 here when the block carries no A1 word, so a 0 in an expected row means no
  // such word as well as a zero value.
  int32_t mA1;
  int16_t completion;
  double step;
  bool operator==(const Made&) const = default;
};
// Needed because motion code 0 is a real move, the G0 that opens a hole. A block without a motion
// word must not compare equal to it.
constexpr int16_t kNone = -1;

// Drives ConvertIsoElement directly on a channel record built by hand. Convert() plays the reader
// for one block and Blocks() repeats it until nothing is pending or queued. Stream state outlives
// a call to Blocks(), so a move held by one call can come out in the next.
class IsoElementConversionTest : public ::testing::Test {
 protected:
  IsoElementConversionTest() {
    PrepareHeadAreas();
    env_.Locked([&] {
      command_ = CommandPool.NewCommand(CncChannelList);
      command_->cncChannel = AllocIsoChannelRecord();
      command_->cncChannel->streamFlag = 1;
      command_->cncChannel->elementRing = AllocIsoElementRing();
      command_->cncChannel->streamChannel =
          static_cast<IsoStreamChannel*>(AllocateBlock(sizeof(IsoStreamChannel)));
    });
    // With this flag set, the first end of profile makes no end block; the test for that case
    // relies on it and doesn't set it again.
    Stream().firstProfile = 1;
    Stream().secondList[kEngageValueE] = 4.0;
    Stream().secondList[kEngageValueDollar] = 23.0;
  }
  // The record is released and its pointer cleared in one hold of the lock, so nothing that takes
  // the lock finds a command pointing at released memory. Head areas and the parse error word are
  // global, and tests write both, so they are reset for the next test.
  ~IsoElementConversionTest() override {
    env_.Locked([&] {
      ReleaseIsoChannelRecord(command_->cncChannel);
      command_->cncChannel = nullptr;
    });
    PrepareHeadAreas();
    IsoParseErrorWord = 0;
  }
  IsoStreamChannel& Stream() { return *command_->cncChannel->streamChannel; }
  // Builds a sparse element: slot 0 is the code, slot 1 the number, and slots not listed stay 0.
  // For a straight move, slots 2 and 4 say that X and Y are given and slots 3 and 5 hold them, so
  // {2,1},{3,10} moves X to 10 and gives no Y.
  static IsoElement Element(int32_t code, double number,
                            std::initializer_list<std::pair<int, double>> v = {}) {
    IsoElement e{};
    e[0] = code;
    e[1] = number;
    for (const auto& [at, value] : v) e[static_cast<size_t>(at)] = value;
    return e;
  }
  // The block reader's turn: the pending element first, else the next of the queue.
  bool Convert(std::deque<IsoElement>& queue, IsoBlock& block) {
    // A pending phase means the last element still has blocks to give, so the same element is
    // converted again and the queue stays untouched. Only with phase 0 is a new one taken. False
    // means that both sources are dry, or that the conversion failed, which also fails the test.
    IsoElement e{};
    if (Stream().pendingPhase != 0) {
      e = Stream().pendingElement;
    } else {
      if (queue.empty()) return false;
      e = queue.front();
      queue.pop_front();
    }
    // Each call needs an empty block: a compensation word left from the block before would make a
    // G41 element fail as doubled.
    block = IsoBlock{};
    int16_t result = 0;
    env_.Locked([&] { result = ConvertIsoElement(e, block, 0, command_); });
    EXPECT_EQ(result, 1);
    return result == 1;
  }
  std::vector<Made> Blocks(std::vector<IsoElement> elements) {
    std::deque<IsoElement> queue(elements.begin(), elements.end());
    std::vector<Made> made;
    IsoBlock b{};
    // Each round is one block, not one element: a single round hole takes six rounds. The limit of
    // 40 turns an element whose phase never returns to 0 into a failed comparison instead of an
    // endless loop.
    for (int guard = 0; guard < 40 && Convert(queue, b); ++guard) {
      made.push_back({b.hasGeometry, b.words.motionFlag != 0 ? b.words.motionCode : kNone,
                      b.axisValue[0], b.axisValue[1], b.words.iValue, b.words.jValue,
                      b.words.mA1Flag != 0 ? b.words.mA1 : 0, b.execution.completionRequested,
                      b.execution.completionParameter2});
    }
    return made;
  }

  AutomationTaskEnvironment env_;
  CommandRecord* command_ = nullptr;
};

// The size is asserted first because the loop indexes both lists. Coordinates allow 1e-9, since
// the expected ones come from a cosine; codes, completions and step numbers must match exactly.
void ExpectNear(const std::vector<Made>& got, const std::vector<Made>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].kind, want[k].kind) << k;
    EXPECT_EQ(got[k].motion, want[k].motion) << k;
    EXPECT_NEAR(got[k].x, want[k].x, 1e-9) << k;
    EXPECT_NEAR(got[k].y, want[k].y, 1e-9) << k;
    EXPECT_NEAR(got[k].i, want[k].i, 1e-9) << k;
    EXPECT_NEAR(got[k].j, want[k].j, 1e-9) << k;
    EXPECT_EQ(got[k].mA1, want[k].mA1) << k;
    EXPECT_EQ(got[k].completion, want[k].completion) << k;
    EXPECT_EQ(got[k].step, want[k].step) << k;
  }
}

TEST_F(IsoElementConversionTest, ARoundHoleRunsItsStepsAndTheSecondPassAddsFour) {
  const double r = 4.5;
  const double c = std::cos(M_PI / 4);
  const IsoElement hole = Element(kElementHoleG45, 8, {{2, 1}, {3, 0}, {4, 1}, {5, 0}, {15, 10}});
  const std::vector<Made> first = {
      {1, 0, r * c, r + r * c, 0, 0, 0, 0, 1},
      {2, kNone, 0, 0, 0, 0, -2, 0, 1},
      {1, 3, 0, 9, 0, r, 0, 0, 2},
      {1, 3, 0, 9, 0, 0, 0, 0, 3},
      {1, 3, -r * c, r + r * c, 0, r, 0, 1, 4},
      {2, kNone, 0, 0, 0, 0, -1, 0, 1},
  };
  ExpectNear(Blocks({hole}), first);
  EXPECT_EQ(Stream().pendingPhase, 0);
  EXPECT_EQ(Stream().engaged, 0);

  // The second pass goes back in a straight line to the start point as step 5 and repeats the
  // three arcs as steps 6 to 8. The completion therefore moves from step 4 to step 8, and only the
  // last block, the -1, stays as it was.
  Stream().values[7] = 1;
  const std::vector<Made> twice = {
      first[0],
      first[1],
      first[2],
      first[3],
      {1, 3, -r * c, r + r * c, 0, r, 0, 0, 4},
      {1, 1, r * c, r + r * c, 0, 0, 0, 0, 5},
      {1, 3, 0, 9, 0, r, 0, 0, 6},
      {1, 3, 0, 9, 0, 0, 0, 0, 7},
      {1, 3, -r * c, r + r * c, 0, r, 0, 1, 8},
      first[5],
  };
  ExpectNear(Blocks({hole}), twice);
}

// The 15 blocks are 13 numbered steps plus two M blocks without a step of their own. Summing the
// completion flags proves that one block alone reports the element, whichever it is; the next
// checks pin it to step 13, just before the closing -1 block.
TEST_F(IsoElementConversionTest, ASquareHoleOfTwoPassesCompletesOnStepThirteen) {
  Stream().values[7] = 1;
  const auto made = Blocks({Element(kElementHoleG50, 3, {{2, 1}, {4, 1}, {14, 1}, {15, 10}})});
  ASSERT_EQ(made.size(), 15u);
  int completions = 0;
  for (const Made& m : made) completions += m.completion;
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(made[13].completion, 1);
  EXPECT_EQ(made[13].step, 13.0);
  // a = b = 10/2 - 2/2: the clockwise corners start at (4, 4), then (4, -4).
  EXPECT_EQ(made[3].x, 4.0);
  EXPECT_EQ(made[3].y, 4.0);
  EXPECT_EQ(made[4].y, -4.0);
  EXPECT_EQ(made[14].mA1, -1);
}

// The element's number goes with its block's motion as the notification key.
TEST_F(IsoElementConversionTest, ABlockCarriesItsElementsCodeNameAndNumberAsItsKey) {
  // The fractional number shows how the key is made: 12.7 is cut to 12, not rounded to 13.
  std::deque<IsoElement> queue{Element(kElementFeedRate, 12.7, {{2, 900}})};
  IsoBlock b{};
  ASSERT_TRUE(Convert(queue, b));
  EXPECT_EQ(b.stream.code, kElementFeedRate);
  EXPECT_EQ(b.stream.key, 12);
  EXPECT_STREQ(b.stream.name, "FEED_RATE");
  EXPECT_EQ(b.streamFlag, 1);
}

// A move that comes while compensation is off can't be sent out at once, because a G41 may follow
// and has to precede it. Element 1 gives the engage block and a block without motion, element 2
// gives the G41 block, and element 3 lets the move to (10, 20) out with its completion still
// attached.
TEST_F(IsoElementConversionTest, TheFirstMoveIsHeldUntilAnotherKindOfElementArrives) {
  const IsoElement move = Element(kElementRoutStraight, 1, {{2, 1}, {3, 10}, {4, 1}, {5, 20}});
  const IsoElement left = Element(kElementCompLeft, 2, {{2, 3}});
  const IsoElement next = Element(kElementRoutStraight, 3, {{2, 1}, {3, 30}});
  const auto made = Blocks({move, left, next});
  ASSERT_GE(made.size(), 4u);
  EXPECT_EQ(made[0].mA1, -2) << "the engage block first";
  EXPECT_EQ(made[1].motion, kNone) << "the move is held";
  EXPECT_EQ(made[2].kind, 1) << "the G41 block comes out before it";
  EXPECT_EQ(made[3].motion, 1) << "released by the next move";
  EXPECT_EQ(made[3].x, 10.0);
  EXPECT_EQ(made[3].y, 20.0);
  EXPECT_EQ(made[3].completion, 1);
  // The 3 is slot 2 of the compensation element, which reaches the head as a pending radius.
  EXPECT_EQ(GetHeadArea(0)->preparation.pendingRadius, 3.0);
  EXPECT_EQ(CncChannelSettings().FlagNumMaxBlocchiG42G41, 0)
      << "program channels keep their loop check";
}

TEST_F(IsoElementConversionTest, InG83EventModeEachLaterMoveFollowsAnEventBlock) {
  GetHeadArea(0)->preparation.compensationRadius = 1.0;  // compensation on: nothing held
  Stream().values[14] = 2;
  const IsoElement g83 = Element(kElementG83, 1, {{2, 6}});
  const IsoElement move = Element(kElementRoutStraight, 2, {{2, 1}, {3, 1}});
  const auto made = Blocks({g83, move, move, move});
  std::vector<int32_t> codes;
  // Reduces a block to one number: 1 for a G1, else its A1 word, or 0 if it has none. The G83
  // element thus shows as 0, the first move as -2, 1, and each of the two later moves as -5, 1.
  for (const Made& m : made) codes.push_back(m.motion == 1 ? 1 : m.mA1);
  EXPECT_EQ(codes, (std::vector<int32_t>{0, -2, 1, -5, 1, -5, 1}));
  EXPECT_EQ(Stream().secondList[kG83ValueA], 6.0);
}

TEST_F(IsoElementConversionTest, TheFirstEndOfProfileMakesNoEndBlock) {
  const IsoElement end = Element(kElementEndProfile, 9, {{2, 1}, {3, 5}, {4, 1}, {5, 6}});
  auto made = Blocks({end});
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].mA1, 0) << "no end block on the first profile";
  EXPECT_EQ(made[1].motion, kNone) << "the final G0 is held";
  EXPECT_EQ(Stream().continuation, 1);
  // The held G0 sits in the stream channel, not in the earlier queue, so a new call to Blocks()
  // can release it. The feed element doesn't let it out; the element after it does, with X 5 from
  // slot 3 of the end element.
  made = Blocks(
      {Element(kElementFeedRate, 10, {{2, 800}}), Element(kElementZUp, 11, {{3, 1}, {5, 2}})});
  ASSERT_GE(made.size(), 2u);
  EXPECT_EQ(made[0].kind, 2) << "the feed comes out first";
  EXPECT_EQ(made[1].motion, 0) << "then the final G0";
  EXPECT_EQ(made[1].x, 5.0);
}

// Calls the conversion directly because Convert() expects success. The result starts at 1, so the
// first 0 must come from the call, and the block is emptied before the second case so that the
// leftover G41 word can't be the reason for refusal.
TEST_F(IsoElementConversionTest, DoubledCompensationWordsAndValuesThatAreNotFiniteFail) {
  IsoBlock block{};
  block.gCompSide = 41;
  int16_t result = 1;
  env_.Locked(
      [&] { result = ConvertIsoElement(Element(kElementCompLeft, 1), block, 0, command_); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(IsoParseErrorWord, -4);
  block = IsoBlock{};
  env_.Locked([&] {
    result = ConvertIsoElement(
        Element(kElementFeedRate, 1, {{2, std::numeric_limits<double>::quiet_NaN()}}), block, 0,
        command_);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(IsoParseErrorWord, -4);
  EXPECT_EQ(block.words.fFlag, 0) << "nothing made";
}

// Runs the real take and conversion in turn. Unlike Convert(), the loop never looks at the pending
// phase: NextIsoElement alone decides what comes next, so it must not report the end while the
// move is still held.
TEST_F(IsoElementConversionTest, AMoveFollowedByTheEndElementRuns) {
  const IsoElement move = Element(kElementRoutStraight, 1, {{2, 1}, {3, 10}});
  IsoElement end{};
  end[0] = kElementStreamEnd;
  end[1] = 2;
  env_.Locked([&] {
    ASSERT_EQ(QueueIsoElement(move, command_->cncChannel->elementRing), 1);
    ASSERT_EQ(QueueIsoElement(end, command_->cncChannel->elementRing), 1);
  });
  std::vector<int16_t> motions;
  int16_t last = -1;
  for (int guard = 0; guard < 10; ++guard) {
    std::atomic<int16_t> taken{-1};
    IsoElement e{};
    // The take can sleep on the manual clock, so it needs its own thread while this one moves the
    // time. This thread must not hold the executive lock meanwhile, since the reader takes it.
    std::thread reader([&] {
      win32::Guard lock(ExecutiveLock());
      taken = ElementStreamCnc().NextIsoElement(command_, e);
    });
    while (taken.load() == -1) {
      // Time moves only once a sleeper is registered; an advance made earlier would be lost to a
      // pause that starts later. The value -1 means that the reader hasn't returned yet.
      if (env_.clock.WaiterCount() > 0) env_.clock.Advance(20);
      std::this_thread::yield();
    }
    reader.join();
    last = taken.load();
    if (last != 1) break;
    IsoBlock block{};
    env_.Locked([&] { ASSERT_EQ(ConvertIsoElement(e, block, 0, command_), 1); });
    if (block.words.motionFlag != 0) motions.push_back(block.words.motionCode);
  }
  EXPECT_EQ(last, 0) << "the end is taken after the held move";
  // Exactly one motion in the list shows that the move came out, and came out once; blocks without
  // a motion word add nothing.
  EXPECT_EQ(motions, std::vector<int16_t>{1});
  EXPECT_EQ(command_->cncChannel->streamEndFlag, 1);
}

}  // namespace
}  // namespace server_testing
