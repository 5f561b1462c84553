// Queueing, progress and flush of the motion blocks on the FakeDriver's scripted -21
// answers and on a recording device link with the Caldor module.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_notifications.h"
#include "server/iso/testing/motion_ring_fixture.h"
#include "server/records/pool_memory.h"
#include "server/testing/fake_device_services.h"

namespace server_testing {
namespace {

using MotionProgressTest = MotionRingFixture;

TEST_F(MotionProgressTest, ImmediateBlocksPostAtOnceAndElementsOffThePlaneAreLeftOut) {
  // Z alone on G17: not queued, nothing posted, no ring made.
  IsoBlock z = Block(5);
  MotionElement down{};
  down.kind = 1;
  down.axisProgrammed[2] = 1;
  Locked([&] { (void)QueueMotionBlockCnc(&cnc_.channel, &cnc_.process, &z, &down, 0); });
  EXPECT_EQ(cnc_.record->motionRing, nullptr);
  EXPECT_EQ(cnc_.record->queueCallCount, 0);
  EXPECT_TRUE(Posted().empty());
  EXPECT_TRUE(Queries().empty());

  IsoBlock b = Block(7);
  const MotionElement line = Move(1, 1, 2, 3, 4);
  int16_t code = -1;
  Locked([&] { code = QueueMotionBlockCnc(&cnc_.channel, nullptr, &b, &line, 1); });
  EXPECT_EQ(code, 1) << "the feed-command flag";
  EXPECT_EQ(cnc_.record->motionRing, nullptr) << "tag 1 without a ring queues nothing";
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  const FiredEvent& e = posted[0];
  EXPECT_EQ(e.messageText, "C:\\PROGRAMMI\\PEZZO.ISO");
  EXPECT_EQ(e.firstParameter, 2);
  EXPECT_EQ(e.secondParameter, 195122);
  EXPECT_EQ(e.count, 2);
  EXPECT_EQ(e.target, -1);
  const double expected[][2] = {{0, 7},     {1, 1},  {2, 2.0}, {3, 1.0}, {4, 7},  {5, 2.5}, {9, 1},
                                {10, 1000}, {11, 3}, {12, 4},  {23, 1},  {24, 2}, {30, 6}};
  for (const auto& x : expected) {
    EXPECT_EQ(e.elements.value[static_cast<int>(x[0])], x[1]) << "element " << x[0];
  }
  EXPECT_EQ(cnc_.record->currentMotionBlock.sequence, 0);
  EXPECT_EQ(Area().activeMotionCode, 1);
  EXPECT_EQ(cnc_.record->postedBlockCount, 1);

  // A block is queued once: its ring mark is now set.
  Locked([&] { (void)QueueMotionBlockCnc(&cnc_.channel, nullptr, &b, &line, 1); });
  EXPECT_TRUE(Posted().size() == 1);

  // With a ring, tag 1 queues.
  IsoBlock first = Block(8), second = Block(9);
  Locked([&] {
    (void)QueueMotionBlockCnc(&cnc_.channel, nullptr, &first, &line, 0);
    (void)QueueMotionBlockCnc(&cnc_.channel, nullptr, &second, &line, 1);
  });
  ASSERT_NE(cnc_.record->motionRing, nullptr);
  EXPECT_EQ(cnc_.record->motionRing->count, 2);
  EXPECT_EQ(cnc_.record->queueCallCount, 3);
  EXPECT_EQ(Posted().size(), 1u);
}

TEST_F(MotionProgressTest, MarkersAndArcsTakeTheirMotionFields) {
  IsoBlock marker = Block(1), arc = Block(2);
  const MotionElement line = Move(1, 1, 2, 3, 4);
  MotionElement g2 = Move(2, 0, 0, 10, 0);
  g2.centre[0] = 5.0;
  g2.centre[1] = -1.5;
  Locked([&] {
    (void)QueueMotionBlockCnc(&cnc_.channel, nullptr, &arc, &g2, 0);
    (void)QueueMotionBlockCnc(&cnc_.channel, nullptr, &marker, &line, 179);
  });
  ASSERT_NE(cnc_.record->motionRing, nullptr);
  EXPECT_TRUE(Posted().empty()) << "179 on a channel with a ring: queued";
  MotionBlock m{}, a{};
  ASSERT_EQ(GetMotionBlockCnc(0, &a, cnc_.record->motionRing), 1);
  ASSERT_EQ(GetMotionBlockCnc(1, &m, cnc_.record->motionRing), 1);
  EXPECT_EQ(m.motionCode, 0);
  EXPECT_EQ(m.elements[11], 1.0) << "a marker reports its start";
  EXPECT_EQ(m.elements[23], 1.0);
  EXPECT_EQ(a.motionCode, 2);
  EXPECT_EQ(a.elementType, 3);
  EXPECT_EQ(a.elementCount, 4);
  EXPECT_EQ(a.elements[2], 3.0);
  EXPECT_EQ(a.elements[20], 5.0);
  EXPECT_EQ(a.elements[21], -1.5);
  EXPECT_EQ(a.sequence, 1);
  EXPECT_EQ(m.sequence, 2);

  Answer(2, 0);
  SendCnc();  // a file program: both taken, only the arc announced
  EXPECT_EQ(PostedBlocks(), std::vector<int>{2});
  EXPECT_EQ(Area().activeMotionCode, 2);
  EXPECT_EQ(cnc_.record->motionRing->count, 0);
}

TEST_F(MotionProgressTest, TheStreamFormFollowsTheReadCountAndTheFileFormTakesAll) {
  Answer(0, 0);
  for (int n = 1; n <= 3; ++n) QueueCnc(StreamBlock(n));
  EXPECT_EQ(cnc_.process.queuedMotion, 1);
  for (int i = 0; i < 3; ++i) SendCnc();
  EXPECT_TRUE(PostedBlocks().empty()) << "read count 0";
  EXPECT_EQ(ElementDones(), 0);
  EXPECT_EQ(cnc_.record->currentMotionBlock.sequence, 1) << "the first block is current";

  Answer(3, 1);
  SendCnc();
  EXPECT_EQ(PostedBlocks(), (std::vector<int>{1, 2})) << "block 1 passed, 2 in execution";
  EXPECT_EQ(ElementDones(), 1);
  SendCnc();
  EXPECT_EQ(PostedBlocks().size(), 2u) << "the same read count again";
  Answer(3, 3);
  SendCnc();
  EXPECT_EQ(PostedBlocks(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ElementDones(), 3);
  EXPECT_EQ(cnc_.record->reportedSequence, 3);
  for (const auto& q : Queries()) {
    EXPECT_EQ(q.input.size(), 30u);
    EXPECT_EQ(q.input[0] | q.input[1] << 8, 0xFFEB);
    EXPECT_EQ(q.input[2] | q.input[3] << 8, kProcessHandle);
  }

  // A file program on another ring: every block at once, whatever the read count.
  Locked([&] { FlushMotionRingCnc(&cnc_.process); });
  Answer(0, 0);
  for (int n = 11; n <= 13; ++n) QueueCnc(Block(n));
  EXPECT_EQ(PostedBlocks(), (std::vector<int>{1, 2, 3, 11, 12, 13}));
  EXPECT_EQ(ElementDones(), 3) << "no element-done for file blocks";
  EXPECT_EQ(cnc_.record->motionRing->count, 0);
}

// A queued element's completion fields, and the notification number: the key of the block
// in execution, so that a completion asks for more once the machine has moved on.
TEST_F(MotionProgressTest, AnElementsMotionSetsItsCompletionAndTheNumberInExecution) {
  const auto element = [](int n) {
    IsoBlock b = StreamBlock(n);
    b.execution.completionRequested = 1;
    b.execution.elementNumber = n;
    b.execution.completionParameter2 = 1;
    b.execution.completionCount = 9;
    return b;
  };
  Answer(0, 0);
  QueueCnc(element(1));
  IsoChannelRecord& r = *cnc_.record;
  EXPECT_EQ(r.elementCompletionPending, 1);
  EXPECT_EQ(r.currentElementNumber, 1);
  EXPECT_EQ(r.completionCount, 9);
  EXPECT_EQ(r.notificationNumber, 101.0) << "the first block is the one in execution";
  QueueCnc(element(2));
  EXPECT_EQ(r.currentElementNumber, 2);
  EXPECT_EQ(r.notificationNumber, 101.0) << "block 1 still runs";
  Answer(2, 1);
  QueueCnc(element(3));
  EXPECT_EQ(r.notificationNumber, 102.0) << "block 1 passed, 2 in execution";
  r.elementCompletionPending = 0;
  QueueCnc(Block(4));  // a file block asks for nothing
  EXPECT_EQ(r.elementCompletionPending, 0);
}

TEST_F(MotionProgressTest, ARefusedQueryFlushesUnannounced) {
  const int64_t before = LiveBlockCount();
  Answer(0, 0);
  for (int n = 1; n <= 3; ++n) QueueCnc(StreamBlock(n));
  EXPECT_GT(LiveBlockCount(), before);
  Answer(3, 2, 7);
  SendCnc();
  EXPECT_TRUE(PostedBlocks().empty());
  EXPECT_EQ(ElementDones(), 0);
  EXPECT_EQ(cnc_.record->motionRing, nullptr);
  EXPECT_EQ(LiveBlockCount(), before) << "the ring is freed";
  EXPECT_EQ(cnc_.process.queuedMotion, 0);
  EXPECT_EQ(cnc_.record->queuedElementCount, 0);

  // Missing links: nothing happens.
  CommandRecord loose{};
  Locked([&] {
    SendMotionBlocksCnc(nullptr);
    FlushMotionRingCnc(nullptr);
    SendMotionBlocksCnc(&loose);
    IsoBlock b = Block(1);
    const MotionElement e = Move(1, 0, 0, 1, 1);
    EXPECT_EQ(QueueMotionBlockCnc(nullptr, nullptr, &b, &e, 1), 0);
    EXPECT_EQ(QueueMotionBlockCnc(&loose, nullptr, nullptr, &e, 1), 0);
  });
  EXPECT_TRUE(PostedBlocks().empty());
}

// A node waiting on its path-mode end whose handle the core has let go (status 9): the path
// ran out, so a CNC stream's, a CNC file program's (queued while no node waited, so unheard)
// and a drilling channel's blocks still in the ring are announced in order, each once, before
// the ring goes. Another status, or a node that waits on no path
// end, drops them unheard.
TEST_F(MotionProgressTest, APathEndWhoseHandleTheCoreLetGoAnnouncesEveryBlockLeft) {
  struct Case {
    const char* name;
    Head* head;
    int16_t status;
    int32_t waitCode;
    std::vector<int> heard;
    bool stream = true;
  };
  const Case cases[] = {
      {"CNC stream, handle let go", &cnc_, 9, kMotionEndWaitCode, {1, 2, 3}},
      {"CNC file, handle let go", &cnc_, 9, kMotionEndWaitCode, {1, 2, 3}, false},
      {"drilling, handle let go", &drill_, 9, kMotionEndWaitCode, {1, 2, 3}},
      {"drilling, an axis fault", &drill_, 7, kMotionEndWaitCode, {}},
      {"drilling, no path end waited on", &drill_, 9, 0, {}},
  };
  const int16_t drillGraphics = DrillGraphicsSwitch;
  DrillGraphicsSwitch = 1;  // the drilling head announces its blocks
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Head& h = *c.head;
    const size_t heard = PostedBlocks().size();
    const auto heardNow = [&] {
      const std::vector<int> all = PostedBlocks();
      return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(heard), all.end());
    };
    Answer(0, 0);
    for (int n = 1; n <= 3; ++n) {
      const MotionElement e = Move(1, 0, 0, n, 1);
      Locked([&] {
        if (&h == &cnc_) {
          IsoBlock b = c.stream ? StreamBlock(n) : Block(n);
          (void)QueueMotionBlockCnc(&h.channel, c.stream ? &h.process : nullptr, &b, &e, kQueueTag);
        } else {
          IsoBlockForatrice b = Block<IsoBlockForatrice>(n);
          (void)QueueMotionBlockForatrice(&h.channel, &h.process, &b, &e, kQueueTag);
        }
      });
    }
    ASSERT_TRUE(heardNow().empty()) << "read count 0";
    const int dones = ElementDones();
    h.process.commandCode = c.waitCode;
    Answer(0, 0, c.status);
    Locked([&] {
      if (&h == &cnc_) {
        SendMotionBlocksCnc(&h.process);
      } else {
        SendMotionBlocksForatrice(&h.process);
      }
    });
    EXPECT_EQ(heardNow(), c.heard);
    if (&h == &cnc_) EXPECT_EQ(ElementDones() - dones, c.stream ? 3 : 0) << "stream elements done";
    EXPECT_EQ(h.record->motionRing, nullptr);
    h.process.commandCode = 0;
  }
  DrillGraphicsSwitch = drillGraphics;
}

TEST_F(MotionProgressTest, StepModeFlushesEveryNodeWhenNoCommandWaits) {
  cnc_.channel.stepMode = 1;
  cnc_.process.queuedMotion = 1;
  QueueCnc(Block(1), false);
  EXPECT_EQ(cnc_.record->motionRing, nullptr);
  EXPECT_EQ(cnc_.process.queuedMotion, 0);
}

// The ring full on a stream channel whose driver has run nothing: the oldest blocks are
// taken as passed, so that every block is announced once and in order.
TEST_F(MotionProgressTest, AFullRingRetiresItsOldestBlocksInsteadOfDroppingTheNew) {
  Answer(0, 0);
  for (int n = 1; n <= 130; ++n) QueueCnc(StreamBlock(n));
  EXPECT_EQ(PostedBlocks(), (std::vector<int>{1, 2}));
  EXPECT_EQ(ElementDones(), 2);
  EXPECT_EQ(cnc_.record->motionRing->count, 128);
  for (int read = 10; read <= 130; read += 10) {
    Answer(130, read);
    SendCnc();
  }
  std::vector<int> expected;
  for (int n = 1; n <= 130; ++n) expected.push_back(n);
  EXPECT_EQ(PostedBlocks(), expected);
  EXPECT_EQ(ElementDones(), 130);
  EXPECT_EQ(LogCount("Anello dei blocchi di moto pieno"), 1);
}

struct LatheCase {
  int16_t orientation;
  int16_t state;
  double da, dor;  // offsets in r
  bool end, start;
};

TEST_F(MotionProgressTest, LatheToolNoseOffsetsFollowTheOrientation) {
  const double r = 2.5;
  Area().preparation.toolRadius = -r;  // the radius without its sign
  const LatheCase cases[] = {
      {0, 2, 0, 0, true, true},    {1, 2, -1, -1, true, true},  {2, 2, 0, -1, true, true},
      {3, 2, 1, -1, true, true},   {4, 2, 1, 0, true, true},    {5, 2, 1, 1, true, true},
      {6, 2, 0, 1, true, true},    {7, 2, -1, 1, true, true},   {8, 2, -1, 0, true, true},
      {9, 2, 1, 1, true, true},    {3, 1, 1, -1, true, false},  {3, -1, 1, -1, false, true},
      {3, 0, 1, -1, false, false}, {3, 5, 1, -1, false, false},
  };
  Answer(1, 0);
  int n = 0;
  for (const LatheCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << " state " << c.state);
    Area().toolOrientation = c.orientation;
    Area().toolNoseState = c.state;
    IsoBlockTornio b = Block<IsoBlockTornio>(++n);
    const MotionElement e = Move(1, 10, 20, 30, 40);
    Locked([&] { (void)QueueMotionBlockTornio(&lathe_.channel, nullptr, &b, &e, 0); });
    MotionBlock q{};
    ASSERT_EQ(PeekMotionBlock(static_cast<int16_t>(lathe_.record->motionRing->count - 1), &q,
                              lathe_.record->motionRing),
              1);
    EXPECT_EQ(q.elements[11], 30 + (c.end ? c.da * r : 0));
    EXPECT_EQ(q.elements[12], 40 + (c.end ? c.dor * r : 0));
    EXPECT_EQ(q.elements[23], 10 + (c.start ? c.da * r : 0));
    EXPECT_EQ(q.elements[24], 20 + (c.start ? c.dor * r : 0));
    EXPECT_EQ(q.elements[6], c.orientation);
    EXPECT_EQ(q.eventCode, 195123);
    EXPECT_EQ(q.elements[10], 0.0);
  }
  // An arc takes the offsets on its end, start and centre under any state but 0.
  Area().toolOrientation = 3;
  Area().toolNoseState = 1;
  IsoBlockTornio b = Block<IsoBlockTornio>(++n);
  MotionElement g3 = Move(3, 0, 0, 10, 0);
  g3.centre[0] = 5.0;
  Locked([&] { (void)QueueMotionBlockTornio(&lathe_.channel, nullptr, &b, &g3, 0); });
  MotionBlock q{};
  ASSERT_EQ(PeekMotionBlock(static_cast<int16_t>(lathe_.record->motionRing->count - 1), &q,
                            lathe_.record->motionRing),
            1);
  EXPECT_EQ(q.elements[23], r);
  EXPECT_EQ(q.elements[20], 5.0 + r);
  EXPECT_EQ(q.elements[21], -r);

  // The lathe announces as its reads pass, the drilling head never (its switch is off).
  Answer(2, 1);
  Locked([&] { SendMotionBlocksTornio(&lathe_.process); });
  EXPECT_EQ(PostedBlocks(), (std::vector<int>{1, 2}));
  IsoBlockForatrice d;
  ClearIsoBlock(d);
  d.nFlag = 1;
  d.nValue = 50;
  MotionElement z{};
  z.kind = 1;
  z.axisProgrammed[2] = 1;  // every drilling element is queued, Z alone too
  Locked([&] {
    (void)QueueMotionBlockForatrice(&drill_.channel, nullptr, &d, &z, 1);
    IsoBlockForatrice d2 = d;
    d2.motionRingMark = 0;
    (void)QueueMotionBlockForatrice(&drill_.channel, &drill_.process, &d2, &z, 0);
    SendMotionBlocksForatrice(&drill_.process);
  });
  EXPECT_EQ(PostedBlocks().size(), 2u) << "no drilling notification";
  EXPECT_EQ(drill_.record->currentMotionBlock.eventCode, 195123);
}

// The Caldor module takes the query when it is loaded: it gets the waiting command and the
// 30-byte record with type -21, and the driver gets nothing.
TEST_F(MotionProgressTest, TheCaldorModuleTakesTheQueryWhenLoaded) {
  FakeDeviceServices services;
  services.LoadModule(DriveModule::Etel);
  QueueCnc(Block(1));
  const auto calls = services.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "ETEL");
  EXPECT_EQ(calls[0].type, -21);
  EXPECT_EQ(calls[0].command, &cnc_.process);
  ASSERT_EQ(calls[0].bytes.size(), 30u);
  EXPECT_EQ(calls[0].bytes[2], kProcessHandle);
  EXPECT_TRUE(Queries().empty());
  EXPECT_EQ(PostedBlocks(), std::vector<int>{1}) << "a file program";
}

// Once the ring exists, queueing and progress take no block: 1000 rounds on one ring.
TEST_F(MotionProgressTest, QueueingAndProgressAllocateNothingOnceTheRingExists) {
  Settings().GraficaCNC = 0;
  QueueCnc(Block(1));
  const int64_t blocks = LiveBlockCount();
  for (int n = 2; n <= 1000; ++n) QueueCnc(Block(n));
  EXPECT_EQ(LiveBlockCount(), blocks);
  EXPECT_EQ(cnc_.record->currentMotionBlock.sequence, 1000);
}

}  // namespace
}  // namespace server_testing
