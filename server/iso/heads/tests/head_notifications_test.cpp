// The block, path and marker notifications of a head: what they carry, when they are left
// out, and their direct delivery after the worker's hold of ExecutiveLock, down to the
// server's real sink table.
#include "server/iso/heads/head_notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/tests/fakes/recording_sink.h"
#include "server/com/cvelomarch.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/direct_event_delivery.h"
#include "server/iso/testing/motion_ring_fixture.h"
#include "server/testing/eventually.h"

namespace server_testing {
namespace {

class HeadNotificationsTest : public MotionRingFixture {
 protected:
  // A prepared G-code block from (1, 2) to (11, 12), centre (6, 7) for arcs.
  template <class Record = IsoBlock>
  static Record Prepared(int16_t motionCode) {
    Record b = Block<Record>(4);
    b.words.motionFlag = 1;
    b.words.motionCode = motionCode;
    b.prepared.target[0] = 11.0;
    b.prepared.target[1] = 12.0;
    b.prepared.target[2] = 13.0;
    b.prepared.compensatedStart[0] = 1.0;
    b.prepared.compensatedStart[1] = 2.0;
    b.prepared.centre[0] = 6.0;
    b.prepared.centre[1] = 7.0;
    return b;
  }
  void Path(IsoBlock& block) {
    Locked([&] { PostPathEventCnc(&cnc_.channel, &block); });
  }
  void Marker(IsoBlock& block) {
    Locked([&] { PostMarkerEventCnc(&cnc_.channel, &block); });
  }
  void BlockEvent() {
    Locked([&] { PostBlockEventCnc(&cnc_.channel); });
  }

  // Seeded heads and blocks, the axis map with unmapped, out-of-range and repeated slots: every
  // element of a path notice is the one the built path element gives, bit for bit, even in a
  // record whose last poster (another path notice, or another poster) left other values in all
  // of them. usualHead keeps most rounds on axes 1-3 at slots 0-2 unmirrored, with now and then
  // one axis moved or mirrored.
  void ExpectPathsAreTheBuiltPathElements(uint32_t seed, bool usualHead) {
    std::mt19937 random(seed);
    const auto pick = [&random](int from, int to) {
      return std::uniform_int_distribution<int>(from, to)(random);
    };
    // Zeros among them, so that a mirrored one shows as -0.0.
    const auto value = [&] { return pick(0, 3) == 0 ? 0.0 : pick(-4000, 4000) / 8.0; };
    const auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
    const int16_t jumps[] = {
        static_cast<int16_t>(IsoJumpKind::None), static_cast<int16_t>(IsoJumpKind::Call),
        static_cast<int16_t>(IsoJumpKind::BodyEnd), static_cast<int16_t>(IsoJumpKind::Jump)};
    for (int round = 0; round < 2000; ++round) {
      HeadArea& a = Area();
      for (int m = 0; m < 3; ++m) {
        a.axisIndexMap[m] =
            static_cast<int16_t>(usualHead && pick(0, 7) != 0 ? m + 1 : pick(-1, 10));
        a.mirror[m] = static_cast<int16_t>(usualHead ? pick(0, 7) == 0 : pick(0, 1));
      }
      for (double& p : a.preparedPosition) p = value();
      a.preparedFeed = static_cast<int16_t>(pick(0, 1));
      a.preparation.compensationRadius = value();
      cnc_.record->currentMotionBlock.lineIndex = pick(0, 100000);
      IsoBlock b = Prepared(static_cast<int16_t>(pick(0, 4)));
      b.words.motionFlag = static_cast<int16_t>(pick(0, 3) != 0);
      b.nFlag = static_cast<int16_t>(pick(0, 1));
      b.nValue = pick(0, 9999);
      for (double& t : b.prepared.target) t = value();
      for (double& c : b.prepared.centre) c = value();
      for (double& c : b.prepared.compensatedStart) c = value();
      b.jumpKind = pick(0, 5) == 0 ? jumps[pick(0, 3)] : int16_t{0};
      b.words.oFlag = static_cast<int16_t>(pick(0, 9) == 0);

      // The next record this thread takes: last posted by another path notice (an arc's with
      // its N), by another poster, or by another poster after a path notice.
      const int before = pick(0, 2);
      if (before != 0) {
        IsoBlock other = Prepared(3);
        other.nFlag = 1;
        other.nValue = 77;
        Path(other);
        ASSERT_EQ(Posted().size(), 1u);
        firing_.Clear();
      }
      if (before != 1) {
        EventMessage* stale = before == 0 ? AllocEventMessage() : AllocEventMessageWithEmptyTexts();
        for (int i = 0; i < kMotionBlockElements; ++i) stale->elements.value[i] = 1000.5 + i;
        SetEventMessageText(*stale, "stale");
        stale->firstParameter = 99;
        stale->count = 5;
        stale->targetSlot = 3;
        FreeEventMessage(stale);
      }
      Path(b);
      const auto posted = Posted();
      ASSERT_EQ(posted.size(), 1u);
      firing_.Clear();

      // The points the built path element gives, in the elements they go to; the first int.
      const auto points = [&a](const MotionElement& e, double* v) {
        v[kElementType] = e.kind == 2 ? 3.0 : e.kind == 3 ? 4.0 : 2.0;
        v[kElementOne] = 2.0;
        for (int m = 0; m < 3; ++m) {
          v[kElementEnd1 + m] = MappedSlotValue(a, e.end, m);
          v[kElementStart1 + m] = MappedSlotValue(a, e.start, m);
        }
        v[kElementCentre1] = e.centre[0];
        v[kElementCentre2] = e.centre[1];
        return static_cast<int32_t>(v[kElementType]);
      };
      const int16_t code = b.words.motionCode;
      const int16_t kind = b.words.motionFlag == 0 || code == 0 || code == 1 ? 1
                           : code <= 3                                       ? code
                                                                             : 0;
      double expected[kMotionBlockElements] = {};
      expected[kElementHead] = kConfiguredHead;
      expected[kElementSource] = 1.0;
      expected[kElementBlockNumber] = b.nFlag != 0 ? b.nValue : 0.0;
      expected[kElementToolRadius] = GetToolRadiusCnc(kHead);
      expected[kElementFeedCommand] = a.preparedFeed;
      expected[kElementLineIndex] = cnc_.record->currentMotionBlock.lineIndex;
      int32_t first = 0;
      const bool call = b.jumpKind == static_cast<int16_t>(IsoJumpKind::Call) ||
                        b.jumpKind == static_cast<int16_t>(IsoJumpKind::Jump);
      if (call || b.words.oFlag != 0) {
        expected[kElementOne] = -1.0;
      } else {
        MotionElement e{};
        e.kind = kind;
        BuildPathElementCnc(&b, &e, kHead);
        first = points(e, expected);
      }
      const FiredEvent& path = posted[0];
      EXPECT_EQ(path.firstParameter, first) << "round " << round;
      EXPECT_EQ(path.secondParameter, kEventCodeCnc);
      EXPECT_EQ(path.count, 0);
      EXPECT_EQ(path.messageText, "");
      EXPECT_EQ(path.target, kAllSinks);
      for (int i = 0; i < kMotionBlockElements; ++i) {
        ASSERT_EQ(bits(path.elements.value[i]), bits(expected[i]))
            << "round " << round << ", element " << i << ": " << path.elements.value[i] << " for "
            << expected[i];
      }

      // The lathe's path takes the same points, calls and O words included.
      IsoBlockTornio lathe = Prepared<IsoBlockTornio>(code);
      lathe.words.motionFlag = b.words.motionFlag;
      std::copy(std::begin(b.prepared.target), std::end(b.prepared.target), lathe.prepared.target);
      std::copy(std::begin(b.prepared.centre), std::end(b.prepared.centre), lathe.prepared.centre);
      std::copy(std::begin(b.prepared.compensatedStart), std::end(b.prepared.compensatedStart),
                lathe.prepared.compensatedStart);
      Locked([&] { PostPathEventTornio(&lathe_.channel, &lathe); });
      const auto lathePosted = Posted();
      ASSERT_EQ(lathePosted.size(), 1u);
      firing_.Clear();
      MotionElement e{};
      e.kind = kind;
      BuildPathElementTornio(&lathe, &e, kHead);
      double latheExpected[kMotionBlockElements] = {};
      EXPECT_EQ(lathePosted[0].firstParameter, points(e, latheExpected)) << "round " << round;
      for (int i :
           {kElementType, kElementOne, kElementEnd1, kElementEnd2, kElementEnd3, kElementCentre1,
            kElementCentre2, kElementStart1, kElementStart2, kElementStart3}) {
        ASSERT_EQ(bits(lathePosted[0].elements.value[i]), bits(latheExpected[i]))
            << "round " << round << ", lathe element " << i;
      }
    }
  }
};

TEST_F(HeadNotificationsTest, ABlockIsAnnouncedOnceUnlessItsSequenceIsZero) {
  MotionBlock& current = cnc_.record->currentMotionBlock;
  current.sequence = 3;
  current.elementType = 2;
  current.eventCode = 195122;
  current.elementCount = 2;
  current.elements[4] = 30.0;
  BlockEvent();
  cnc_.record->reportedSequence = 3;  // as progress leaves it
  BlockEvent();
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_EQ(Posted()[0].elements.value[4], 30.0);
  current.sequence = 0;
  cnc_.record->reportedSequence = 0;
  BlockEvent();
  BlockEvent();
  EXPECT_EQ(Posted().size(), 3u);
  EXPECT_EQ(cnc_.record->postedBlockCount, 3);
  Locked([&] { PostBlockEventNowForatrice(&drill_.channel); });
  EXPECT_EQ(Posted().size(), 4u) << "the unconditional drilling form";
  EXPECT_EQ(drill_.record->postedBlockCount, 0);

  cnc_.channel.programContext = nullptr;  // no program file entry: nothing
  BlockEvent();
  lathe_.record->blockEventsOff = 1;  // start bit 18
  Locked([&] {
    PostBlockEventTornio(&lathe_.channel);
    PostBlockEventNowTornio(&lathe_.channel);
    PostBlockEventCnc(nullptr);
  });
  EXPECT_EQ(Posted().size(), 4u);
}

TEST_F(HeadNotificationsTest, PathsCarryTheMirroredElementAndOtherBlocksTheirMarks) {
  Area().mirror[0] = 1;  // the abscissa only
  Area().preparedFeed = 1;
  cnc_.record->currentMotionBlock.lineIndex = 9;
  IsoBlock g3 = Prepared(3);
  Path(g3);
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  const FiredEvent& path = posted[0];
  EXPECT_EQ(path.firstParameter, 3) << "counter-clockwise mirrored once: clockwise";
  EXPECT_EQ(path.secondParameter, 195122);
  EXPECT_EQ(path.count, 0);
  EXPECT_EQ(path.messageText, "");
  const double expected[][2] = {{0, 7},   {1, 1},  {2, 3.0},  {3, 2.0}, {4, 4},
                                {5, 2.5}, {9, 1},  {11, -11}, {12, 12}, {13, 13},
                                {20, -6}, {21, 7}, {23, -1},  {24, 2},  {30, 9}};
  for (const auto& x : expected) {
    EXPECT_EQ(path.elements.value[static_cast<int>(x[0])], x[1]) << "element " << x[0];
  }

  IsoBlock origin = Prepared(1);
  origin.words.oFlag = 1;
  Path(origin);
  IsoBlock call = Prepared(1);
  call.jumpKind = static_cast<int16_t>(IsoJumpKind::Call);
  Path(call);
  IsoBlock dollar = Prepared(1);
  dollar.dollarFlag = 1;
  dollar.dollarValue = 5;
  dollar.freeValue = 8.5;
  Marker(dollar);
  IsoBlock q = Prepared(1);
  q.words.qFlag = 1;
  q.words.qValue = 42.0;
  Marker(q);
  posted = Posted();
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[1].elements.value[3], -1.0) << "an O word";
  EXPECT_EQ(posted[1].firstParameter, 0);
  EXPECT_EQ(posted[1].elements.value[11], 0.0) << "no points";
  EXPECT_EQ(posted[2].elements.value[3], -1.0) << "a call";
  EXPECT_EQ(posted[3].elements.value[3], 15.0);
  EXPECT_EQ(posted[3].elements.value[11], 8.5) << "the free value";
  EXPECT_EQ(posted[4].elements.value[3], 11.0) << "no $ value";
  EXPECT_EQ(posted[4].elements.value[11], 42.0);
  EXPECT_EQ(q.words.qFlag, 0) << "the Q word is taken";
  for (const FiredEvent& e : posted) EXPECT_EQ(e.secondParameter, 195122);

  // Mirrored on both plane axes an arc keeps its sense; a line is left alone but mirrored.
  Area().mirror[1] = 1;
  MotionElement twice{};
  twice.kind = 3;
  BuildPathElementCnc(&g3, &twice, kHead);
  EXPECT_EQ(twice.kind, 3);
  EXPECT_EQ(twice.centre[1], -7.0);
}

TEST_F(HeadNotificationsTest, EveryElementOfAPathIsTheBuiltPathElements) {
  ExpectPathsAreTheBuiltPathElements(20261217, false);
}

// The usual head's shortcut against the built path element, and every head next to it (one axis
// moved or mirrored) that must not take it.
TEST_F(HeadNotificationsTest, TheUsualHeadsPathIsTheBuiltPathElements) {
  ExpectPathsAreTheBuiltPathElements(20261218, true);
}

TEST_F(HeadNotificationsTest, TheLathePathFollowsItsSwitches) {
  Area().toolOrientation = 6;
  IsoBlockTornio g2 = Prepared<IsoBlockTornio>(2);
  Locked([&] { PostPathEventTornio(&lathe_.channel, &g2); });
  lathe_.record->pathSwitch = 1;  // start bit 19: only while a block turns it on
  Locked([&] { PostPathEventTornio(&lathe_.channel, &g2); });
  lathe_.record->blockControlledPath = 1;
  lathe_.record->directEvent9 = 1;
  Locked([&] { PostPathEventTornio(&lathe_.channel, &g2); });
  EXPECT_EQ(DirectEventsWaiting(), 0) << "the lathe always posts";
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].secondParameter, 195123);
  EXPECT_EQ(posted[0].firstParameter, 3);
  EXPECT_EQ(posted[0].elements.value[6], 6.0);
  EXPECT_EQ(posted[0].elements.value[30], 3.0) << "the block's own line";
  EXPECT_EQ(posted[1].secondParameter, 195124);
}

TEST_F(HeadNotificationsTest, RestartModeSilencesTheHeadAndOtherRestartsDeliverPathsDirectly) {
  cnc_.record->restartSwitch = 1;
  IsoBlock line = Prepared(1), marker = Prepared(1);
  marker.dollarFlag = 1;
  Path(line);
  Marker(marker);
  IsoBlock b = Block(3);
  const MotionElement e = Move(1, 0, 0, 1, 1);
  Locked([&] { (void)QueueMotionBlockCnc(&cnc_.channel, nullptr, &b, &e, 1); });
  EXPECT_TRUE(firing_.Events().empty());
  EXPECT_TRUE(Posted().empty());

  cnc_.record->restartSwitch = 2;
  IsoBlock again = Prepared(1), marker2 = marker;
  size_t waiting = 0, firedUnderLock = 0;
  Locked([&] {
    PostPathEventCnc(&cnc_.channel, &again);
    PostMarkerEventCnc(&cnc_.channel, &marker2);  // any restart switch: no marker
    waiting = DirectEventsWaiting();
    firedUnderLock = firing_.Events().size();
  });
  EXPECT_EQ(waiting, 1u);
  EXPECT_EQ(firedUnderLock, 0u) << "never fired under ExecutiveLock";
  ASSERT_EQ(firing_.Events().size(), 1u) << "fired at the release, not posted";
  EXPECT_EQ(firing_.Events()[0].elements.value[3], 2.0);
  EXPECT_EQ(DirectEventsWaiting(), 0);
  EXPECT_EQ(Posted().size(), 1u) << "nothing waited on the main loop";
}

// The server's own firing and sink table: a bit-8 channel's notifications reach the sink
// from the worker, in order, once it has left ExecutiveLock, so that a sink may wait for a
// thread that takes the lock, and a slow sink keeps no other thread from it.
TEST_F(HeadNotificationsTest, DirectEventsReachTheRealSinksAfterTheWorkerLeftTheLock) {
  SetCurrentEventFiring(&CVelomarch::Firing());
  ServerSinkTable().Clear();
  auto sink = std::make_shared<com::testing::RecordingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(ServerSinkTable().Advise(sink, &cookie), com::S_OK);
  cnc_.record->directEvent8 = 1;

  std::thread::id sinkThread;
  std::atomic<int> heldInSink{0};
  std::atomic<bool> othersTookTheLock{false};
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::atomic<bool> slowSinkStarted{false};
  sink->onEvent = [&](const std::string&) {
    sinkThread = std::this_thread::get_id();
    if (ExecutiveLock().HeldByCurrentThread()) ++heldInSink;
    if (sink->Events().size() == 1) {
      // Waits for another thread that takes ExecutiveLock.
      std::thread([&] {
        othersTookTheLock = Eventually([] {
          if (!ExecutiveLock().TryEnter()) return false;
          ExecutiveLock().Leave();
          return true;
        });
      }).join();
    }
    if (sink->Events().size() == 3) {
      slowSinkStarted = true;
      std::unique_lock lock(gate);
      opened.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }
  };
  std::thread worker([&] {
    win32::Guard guard(ExecutiveLock());
    for (int count = 1; count <= 3; ++count) {
      MotionBlock& current = cnc_.record->currentMotionBlock;
      current.eventCode = 195122;
      current.elementCount = count;
      Locked([&] { PostBlockEventCnc(&cnc_.channel); });  // inner holds deliver nothing
    }
    EXPECT_TRUE(sink->Events().empty()) << "nothing fired while the worker holds the lock";
  });
  const std::thread::id workerId = worker.get_id();
  // A regression fires under the lock: the wait fails, and the gate still opens below.
  EXPECT_TRUE(Eventually([&] { return slowSinkStarted.load(); }));
  // The third sink call blocks; the lock is free meanwhile.
  const bool lockFree = ExecutiveLock().TryEnter();
  if (lockFree) ExecutiveLock().Leave();
  {
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  worker.join();
  EXPECT_TRUE(lockFree) << "a blocked sink keeps no other thread from ExecutiveLock";
  EXPECT_TRUE(othersTookTheLock.load());
  EXPECT_EQ(heldInSink.load(), 0);
  EXPECT_EQ(sinkThread, workerId);
  const auto events = sink->Events();
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].rfind("OnCompleteElement(C:\\PROGRAMMI\\PEZZO.ISO,0,195122," +
                                  std::to_string(i + 1) + ",",
                              0),
              0u)
        << events[i];
  }
  EXPECT_TRUE(Posted().empty());
  ServerSinkTable().Clear();
  SetCurrentEventFiring(&firing_);
}

}  // namespace
}  // namespace server_testing
