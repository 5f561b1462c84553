// The look-ahead of a CNC head on the recording driver: what it takes, merging on the chord,
// sending the oldest move, arcs and flushes, the refused move that ends the run, the move
// requests byte by byte, the restart moves, the thread's pass over two channels and the
// nodes at shutdown.
#include "server/iso/cnc/cnc_look_ahead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/head_settings.h"
#include "server/devicelink/device_services.h"
#include "server/executive/executive_services.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/dispatch/head_block_threads.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/testing/cnc_executor_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/number_format.h"
#include "server/records/pool_memory.h"

namespace server_testing {
namespace {

// An allocator that has no node to give. Installed through SetLookAheadNodeAllocator, it makes the
// queue behave as if memory had run out.
void* RefuseNode(size_t) { return nullptr; }
// The ETEL module as bound: it takes every request and answers it at once.
class EtelBound final : public DriveModules {
 public:
  bool HasHandlerDrive(DriveModule module) const override { return module == DriveModule::Etel; }
  int HandlerDrive(DriveModule, CommandRecord*, VosDrvCommandRecord*, int) override { return 1; }
};
// Kept at file scope because SetCurrentDriveModules takes its address and the case table's
// captureless lambdas have to reach it. It holds no state, so sharing it between cases is
// harmless.
EtelBound g_etel;

class CncLookAheadTest : public CncExecutorTest {
 protected:
  // Sets up the state in which a feed line is accepted. With lookAheadEnable or motionQueued at 0
  // QueueLookAheadBlock returns 0, so a test that wants that answer clears one of them itself. The
  // tolerance of 0.01 lets collinear lines merge and keeps the right-angle corners of these tests
  // apart.
  CncLookAheadTest() {
    SkipSetUp();
    Words().pathModeInhibit = 1;
    Area().feedCommand = 1;
    Area().lookAheadEnable = 1;
    Words_().wantedChordError = 0.01;
    GetHeadCycleWords(kHead)->motionQueued = 1;
  }
  // The order matters: the discard puts the queue's nodes back into the pool, so the pool is freed
  // after it. The head words are overwritten last, since they hold the pointer to the queue. An
  // empty pool also lets the next test count nodes from zero.
  ~CncLookAheadTest() override {
    SetLookAheadNodeAllocator(nullptr);
    SetCurrentDriveModules(nullptr);
    env_.Locked([&] {
      (void)DiscardCncLookAhead(channel_);
      FreeLookAheadNodePool();
    });
    Words_() = LookAheadHeadWords{};
  }

  static LookAheadHeadWords& Words_() { return *GetLookAheadHeadWords(kHead); }
  // Gives -1 when the head has no queue record at all, which keeps that case apart from an
  // existing but empty queue, which gives 0.
  static int16_t Count() { return Words_().queue != nullptr ? Words_().queue->count : -1; }

  // A line of the XY plane from the last point to (x, y), A set when given.
  MotionElement Line(double x, double y, double a = NAN) {
    // Each call moves last_ to the new end, even when the element is then refused or is not
    // queued, so the next line starts there. A test that begins a new path has to reset last_
    // first.
    MotionElement e{};
    e.kind = static_cast<int16_t>(MotionKind::Line);
    e.axisProgrammed[0] = e.axisProgrammed[1] = 1;
    e.start[0] = last_[0];
    e.start[1] = last_[1];
    e.end[0] = x;
    e.end[1] = y;
    // NaN marks A as not programmed. Zero could not do that, because A held at 0 is a real
    // programmed value in the rotary chord cases.
    if (!std::isnan(a)) {
      e.axisProgrammed[3] = 1;
      e.end[3] = a;
    }
    last_[0] = x;
    last_[1] = y;
    return e;
  }
  // The centre is given in absolute coordinates, not as an offset from the start. From (1, 1) to
  // (0, 2) about (1, 2), for example, both ends lie at radius 1.
  MotionElement Arc(MotionKind kind, double x, double y, double cx, double cy) {
    MotionElement e = Line(x, y);
    e.kind = static_cast<int16_t>(kind);
    e.centre[0] = cx;
    e.centre[1] = cy;
    return e;
  }
  // Queues under the environment's lock and hands back the answer: 1 when the queue took the move,
  // 0 when it is left to the caller, kLookAheadRefused when a move that had to go out was refused.
  int16_t Queue(const MotionElement& e) {
    int16_t r = 0;
    env_.Locked([&] { r = QueueLookAheadBlock(channel_, e); });
    return r;
  }
  // Returns a copy of the queued move, with index 0 as the oldest. On a missing node the test is
  // marked failed and an empty payload comes back, so the caller's own checks still run.
  LookAheadPayload Node(int i) {
    LookAheadPayload p{};
    EXPECT_NE(GetLookAheadNode(i, Words_().queue, &p), 0) << "node " << i;
    return p;
  }
  // Picks the motion requests out of everything the driver link recorded. One move normally gives
  // two of them, one per head, with the first head's request in front.
  std::vector<std::vector<uint8_t>> Moves() const {
    return MotionRequestHelpers::MovesIn(link_.sent);
  }

  // End of the last line built, which is the start of the next one.
  double last_[2] = {0.0, 0.0};
};

// Every case switches off one condition and leaves the others fulfilled, so a refusal can be
// traced to that condition alone.
TEST_F(CncLookAheadTest, TakesOnlyFeedMovesOfAnEnabledHeadWithMotionQueued) {
  struct Case {
    const char* what;
    void (*set)(CncLookAheadTest&);
    MotionKind kind;
  };
  const Case cases[] = {
      {"FlagFreccia 0", [](CncLookAheadTest&) { Area().lookAheadEnable = 0; }, MotionKind::Line},
      {"ETEL bound", [](CncLookAheadTest&) { SetCurrentDriveModules(&g_etel); }, MotionKind::Line},
      {"motion-queued 0", [](CncLookAheadTest&) { GetHeadCycleWords(kHead)->motionQueued = 0; },
       MotionKind::Line},
      {"rapid", [](CncLookAheadTest&) {}, MotionKind::Rapid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous case changed; without this the later cases would be refused for an
    // earlier case's reason.
    Area().lookAheadEnable = 1;
    SetCurrentDriveModules(nullptr);
    GetHeadCycleWords(kHead)->motionQueued = 1;
    c.set(*this);
    MotionElement e = Line(1, 0);
    // Line() builds a feed line, so the kind under test is written over it afterwards.
    e.kind = static_cast<int16_t>(c.kind);
    EXPECT_EQ(Queue(e), 0);
    // The move is turned away before a queue record is created. A failed node allocation differs
    // in this: it leaves an empty queue behind.
    EXPECT_EQ(Words_().queue, nullptr);
  }
  EXPECT_TRUE(link_.sent.empty());
}

// The first queued line's end is the anchor. A later line that fits the chord from there replaces
// the end of the second node, so the node runs from (1, 1) to (3, 3) and carries line number 13.
TEST_F(CncLookAheadTest, ThreeCollinearLinesLeaveTwoNodesTheSecondFromTheFirstsEnd) {
  // Set to 1 beforehand so that the 0 read after the first move must come from the creation of the
  // queue.
  Area().lookAheadWait = 1;
  Block().lineNumber = 11;
  EXPECT_EQ(Queue(Line(1, 1)), 1);
  EXPECT_EQ(Area().lookAheadWait, 0) << "a new queue";
  Block().lineNumber = 12;
  EXPECT_EQ(Queue(Line(2, 2)), 1);
  EXPECT_EQ(Count(), 2) << "the first two are only held";
  Block().lineNumber = 13;
  EXPECT_EQ(Queue(Line(3, 3)), 1);
  ASSERT_EQ(Count(), 2);
  EXPECT_EQ(Node(0).block.cnc.lineNumber, 11);
  EXPECT_EQ(Node(1).block.cnc.lineNumber, 13) << "the corner at (2, 2) is dropped";
  EXPECT_EQ(Node(1).element.start[0], 1.0);
  EXPECT_EQ(Node(1).element.start[1], 1.0);
  EXPECT_EQ(Node(1).channel, channel_);
  EXPECT_TRUE(Moves().empty());
  // Merging alone does not move the state on; it becomes accumulating with the first move that is
  // sent.
  EXPECT_EQ(Words_().state, kLookAheadNew);

  // A corner beyond the tolerance sends the oldest move, one request per head.
  EXPECT_EQ(Queue(Line(3, 10)), 1);
  // The chord now runs from (1, 1) to (3, 10) and the corner (3, 3) lies 14 / sqrt(85), about
  // 1.52, away from it. That is far over 0.01, so the new line gets its own node and the oldest
  // goes out to both heads.
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  // Entry i of a motion request has its name at 82 + 16 * i and its value at 90 + 16 * i, so 90 is
  // the X end and 106 the Y end.
  EXPECT_EQ(FieldAt<double>(moves[0], 90), 1.0);
  EXPECT_EQ(FieldAt<double>(moves[0], 106), 1.0);
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Node(0).block.cnc.lineNumber, 13);
  EXPECT_EQ(Words_().state, kLookAheadAccumulating);
  EXPECT_EQ(channel_->owner, CncChannelList) << "answered at once: the channel stays";
}

TEST_F(CncLookAheadTest, ChordCases) {
  struct Case {
    const char* what;
    double tolerance;
    bool rotary;     // the first two lines hold A at 0
    double x, y, a;  // the third line's end
    bool merged;
  };
  const Case cases[] = {
      {"tolerance 0 never merges", 0.0, false, 3, 0, NAN, false},
      {"a corner within the tolerance", 0.01, false, 3, 0.009, NAN, true},
      {"a corner beyond it", 0.01, false, 3, 0.03, NAN, false},
      {"back to the anchor: chord error 0", 0.01, false, 1.000001, 0, NAN, true},
      {"A off the chord by more than 100 w", 0.01, true, 3, 0, 2.1, false},
      {"A within 100 w", 0.01, true, 3, 0, 1.9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the queue of the previous case, whose two nodes would otherwise take part in this
    // one's merging and sending.
    env_.Locked([&] { (void)DiscardCncLookAhead(channel_); });
    link_.sent.clear();
    last_[0] = last_[1] = 0.0;
    Words_().wantedChordError = c.tolerance;
    const double a = c.rotary ? 0.0 : NAN;
    ASSERT_EQ(Queue(Line(1, 0, a)), 1);
    ASSERT_EQ(Queue(Line(2, 0, a)), 1);
    ASSERT_EQ(Queue(Line(c.x, c.y, c.a)), 1);
    EXPECT_EQ(Count(), 2);
    // Both outcomes leave two nodes, so the count cannot tell them apart. The requests can: a
    // merge sends nothing, a kept corner sends the oldest line to two heads.
    EXPECT_EQ(Moves().size(), c.merged ? 0u : 2u);
  }
}

TEST_F(CncLookAheadTest, RotationTurnsAboutTheFirstAxisThenTheThird) {
  // The six values are x, y, z, a, b, c, followed by their presence flags. The order of the turns
  // shows in the result: turning about z first would lay (0, 1, 0) on the x axis, where the turn
  // about x could no longer lift it to z.
  LookAheadPoint p{{0, 1, 0, 90, 0, 90}, {true, true, true, true, false, true}};
  RotateLookAheadPoint(p);
  // (0, 1, 0) turned by 90 about x is (0, 0, 1); that turned by 90 about z stays.
  EXPECT_NEAR(p.value[0], 0.0, 1e-12);
  EXPECT_NEAR(p.value[1], 0.0, 1e-12);
  EXPECT_NEAR(p.value[2], 1.0, 1e-12);
  LookAheadPoint q{{1, 0, 0, 0, 90, 0}, {true, false, false, false, true, false}};
  RotateLookAheadPoint(q);
  EXPECT_NEAR(q.value[0], 0.0, 1e-12) << "b turns about the third axis without c";
  EXPECT_FALSE(q.present[1]) << "an absent axis stays absent";
  // With no rotary axis present the point has to come back unchanged.
  LookAheadPoint plain{{1, 2, 3, 0, 0, 0}, {true, true, true, false, false, false}};
  RotateLookAheadPoint(plain);
  EXPECT_EQ(plain.value[1], 2.0);
}

// An arc is not held back for merging: it joins the end of the queue and the queue is then sent
// from the front. How far that gets depends on whether the driver finishes a move at once or lets
// it run.
TEST_F(CncLookAheadTest, AnArcSendsEveryQueuedMoveAndStopsAtTheFirstThatWaits) {
  ASSERT_EQ(Queue(Line(1, 0)), 1);
  ASSERT_EQ(Queue(Line(1, 1)), 1);
  EXPECT_EQ(Queue(Arc(MotionKind::CounterClockwise, 0, 2, 1, 2)), 1);
  EXPECT_EQ(Moves().size(), 6u) << "two lines and the arc, each on both heads";
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Words_().state, kLookAheadDraining);

  link_.sent.clear();
  // The path goes on from the arc's end at (0, 2). The queue record is still there, empty, and is
  // filled again.
  ASSERT_EQ(Queue(Line(1, 0)), 1);
  ASSERT_EQ(Queue(Line(1, 1)), 1);
  link_.answers[kFeedMoveCode] = {0, 1};  // the lines run on
  EXPECT_EQ(Queue(Arc(MotionKind::Clockwise, 0, 2, 1, 2)), 1);
  EXPECT_EQ(Moves().size(), 2u) << "the first line on both heads, then it waits";
  EXPECT_EQ(Count(), 3) << "the waiting move stays first";
  // The channel is handed to the look-ahead thread's list, and returnList records where it goes
  // once the queue has been sent.
  EXPECT_EQ(channel_->owner, LookAheadList);
  EXPECT_EQ(channel_->returnList, CncChannelList);
  // At 0 the thread leaves the channel alone, because the head commands of the first line are
  // still running. It has to become 1 before the next move may go.
  EXPECT_EQ(Area().lookAheadWait, 0);
  // 3 is binary 11, which matches the two nodes the channel waits for.
  EXPECT_EQ(record_->allChildrenBits, 3u);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
}

// The line to (5, 7) puts the corner (1, 1) about 0.5 off its chord, which forces the oldest line
// out and so brings the refusal. The error therefore shows up on a later block than the one whose
// move was refused.
TEST_F(CncLookAheadTest, ARefusalOnTheFirstHeadEndsTheRun) {
  ASSERT_EQ(Queue(Line(1, 0)), 1);
  ASSERT_EQ(Queue(Line(1, 1)), 1);
  link_.answers[kFeedMoveCode] = {1001, 0};
  EXPECT_EQ(Queue(Line(5, 7)), kLookAheadRefused);
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 1u) << "no request for the second head";
  EXPECT_EQ(FieldAt<int16_t>(moves[0], 2), 40);
  // The refusal is stored in the channel as well as returned, so the end request survives the
  // call.
  EXPECT_EQ(channel_->endRequest, kLookAheadRefused);
  EXPECT_EQ(channel_->errorWord, kHeadErrorReported);
  EXPECT_EQ(Count(), 0) << "the rest of the queue is dropped";
  EXPECT_EQ(channel_->owner, CncChannelList);

  // Through the executor the block step gets the error: the run ends.
  channel_->endRequest = 0;
  last_[0] = last_[1] = 0;
  link_.answers.clear();
  MotionElement a = Line(1, 0);
  MotionElement b = Line(1, 1);
  MotionElement c = Line(5, 7);
  env_.Locked([&] {
    // Both blocks report success although nothing has been sent yet: their lines are held in the
    // queue.
    EXPECT_EQ(ExecuteMotionBlockCnc(&a, channel_), kStepDone);
    EXPECT_EQ(ExecuteMotionBlockCnc(&b, channel_), kStepDone);
  });
  link_.answers[kFeedMoveCode] = {1001, 0};
  env_.Locked([&] { EXPECT_EQ(ExecuteMotionBlockCnc(&c, channel_), kStepError); });
}

// This goes through the executor rather than Queue(), since it is the executor's check that is
// tested. Comparisons with NaN are false, so a chord test could not be relied on to keep such a
// point out.
TEST_F(CncLookAheadTest, ANonFiniteMoveIsRefusedByTheExecutorAndNeverQueued) {
  ASSERT_EQ(Queue(Line(1, 0)), 1);
  ASSERT_EQ(Queue(Line(2, 0)), 1);
  MotionElement bad = Line(NAN, 0);
  env_.Locked([&] { EXPECT_EQ(ExecuteMotionBlockCnc(&bad, channel_), kStepError); });
  EXPECT_EQ(Count(), 2);
  // The count would stay at 2 after a merge too, so the end of the last node is what shows that
  // the bad point did not replace it.
  EXPECT_EQ(Node(1).element.end[0], 2.0) << "nothing merged into the queue";
  EXPECT_TRUE(Moves().empty());
}

// This depends on an empty node pool: a node left there could serve the move without the allocator
// being asked. The fixture's destructor empties it after every test.
TEST_F(CncLookAheadTest, ANodeThatCannotBeHadLeavesTheMoveToTheExecutor) {
  SetLookAheadNodeAllocator(RefuseNode);
  EXPECT_EQ(Queue(Line(1, 0)), 0);
  // Zero and not -1: the queue record was created before its first node was refused.
  EXPECT_EQ(Count(), 0);
  MotionElement e = Line(2, 0);
  env_.Locked([&] { EXPECT_EQ(ExecuteMotionBlockCnc(&e, channel_), kStepDone); });
  EXPECT_EQ(Moves().size(), 2u) << "sent by the executor itself";
}

// A rapid may not overtake the feed lines programmed before it, so the executor sends the queue
// first. The end of a block's motion empties the queue in the same way.
TEST_F(CncLookAheadTest, RapidsAndBlockEndsFlushTheQueue) {
  ASSERT_EQ(Queue(Line(1, 0)), 1);
  ASSERT_EQ(Queue(Line(1, 1)), 1);
  MotionElement rapid = Line(0, 0);
  rapid.kind = static_cast<int16_t>(MotionKind::Rapid);
  Area().feedCommand = 0;
  env_.Locked([&] { EXPECT_EQ(ExecuteMotionBlockCnc(&rapid, channel_), kStepDone); });
  Area().feedCommand = 1;
  // Two queued lines, then the rapid, each on both heads.
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 6u);
  // The four line requests take places 0 to 3, so the rapid has to be at 4, with its code at
  // offset 0.
  EXPECT_EQ(FieldAt<int16_t>(moves[4], 0), kRapidMoveCode);
  EXPECT_EQ(Count(), 0);

  // A block's motion end whose queued move has to wait hands the channel to the thread.
  GetHeadCycleWords(kHead)->motionQueued = 1;
  ASSERT_EQ(Queue(Line(2, 0)), 1);
  link_.answers[kFeedMoveCode] = {0, 1};
  // Cleared first, so that finding it set below can only be due to the hand-over made by
  // SendCncBlockMotion.
  WorkerThreadEvents().lookAhead.Reset();
  env_.Locked([&] { EXPECT_EQ(SendCncBlockMotion(channel_), kStepWait); });
  EXPECT_EQ(channel_->owner, LookAheadList);
  EXPECT_EQ(Area().lookAheadWait, 0) << "the head commands wait first";
  EXPECT_TRUE(WorkerThreadEvents().lookAhead.IsSet());
}

// The recorder sits before the queue: it sees every programmed line; the driver sees the
// merged ones.
TEST_F(CncLookAheadTest, TheToolpathRecorderSeesEveryLineTheDriverTheMergedOnes) {
  OffsetRecorder recorder;
  SetToolpathRecorder(&recorder);
  for (int i = 1; i <= 200; ++i) {
    // All points lie on one straight line and are multiples of 0.25, which a double holds exactly,
    // so the ends can be compared for equality. The first line stays as it is and the other 199
    // merge into one from (0.5, 0.25) to (100, 50).
    MotionElement e = Line(i * 0.5, i * 0.25);
    env_.Locked([&] { ASSERT_EQ(ExecuteMotionBlockCnc(&e, channel_), kStepDone); });
  }
  // Without this flush both lines would still be in the queue, since no corner ever forced one
  // out.
  env_.Locked([&] { EXPECT_EQ(SendCncBlockMotion(channel_), kStepDone); });
  EXPECT_EQ(recorder.elements, 200);
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 4u) << "two line requests per head";
  EXPECT_EQ(FieldAt<double>(moves[0], 90), 0.5) << "the first line's end";
  EXPECT_EQ(FieldAt<double>(moves[2], 90), 100.0) << "the run's last point";
  EXPECT_EQ(FieldAt<double>(moves[2], 106), 50.0);
  EXPECT_EQ(Count(), 0);
}

// Discarding is allowed at any point, even before a queue exists or with a null channel. It
// returns 0 and must not create a queue on the way.
TEST_F(CncLookAheadTest, DiscardOnAHeadWithoutQueueChangesNothing) {
  const int64_t live = LiveBlockCount();
  env_.Locked([&] { EXPECT_EQ(DiscardCncLookAhead(channel_), 0); });
  EXPECT_EQ(LiveBlockCount(), live);
  env_.Locked([&] { EXPECT_EQ(DiscardCncLookAhead(nullptr), 0); });
}

TEST_F(CncLookAheadTest, NothingIsAllocatedPerMoveOnceThePoolIsWarm) {
  auto zigzag = [&](int n) {
    // The points alternate between y 0 and y 5, so every corner is far beyond the tolerance and no
    // line merges. That gives the highest turnover of nodes.
    for (int i = 0; i < n; ++i) ASSERT_EQ(Queue(Line(i + 1.0, (i % 2) * 5.0)), 1);
  };
  // The first ten lines allocate the queue and its nodes. The counts taken afterwards are the
  // baseline for the long run.
  zigzag(10);
  const int64_t live = LiveBlockCount();
  const size_t sent = Moves().size();
  zigzag(200);
  EXPECT_EQ(LiveBlockCount(), live);
  EXPECT_EQ(Moves().size(), sent + 400u) << "each new line sends the oldest";
  // Three nodes are enough: two held, and one for the incoming line before the oldest is sent and
  // its node returns to the pool.
  EXPECT_LE(LookAheadNodePool.count + Count(), 3);
}

TEST_F(CncLookAheadTest, TheChannelLoadTakesTheSettingsAndDropsAnOldQueue) {
  ASSERT_EQ(Queue(Line(1, 0)), 1);
  // The channel settings are shared with other tests, so both values are saved here and put back
  // at the end.
  const int16_t flag = CncChannelSettings().FlagFreccia;
  const double value = CncChannelSettings().ValoreFreccia;
  CncChannelSettings().FlagFreccia = 1;
  CncChannelSettings().ValoreFreccia = 0.25;
  // Set against the new setting, so that the 1 read later has to come from the load.
  Area().lookAheadEnable = 0;
  const int64_t live = LiveBlockCount();
  env_.Locked([&] { LoadLookAheadSettingsCnc(kHead); });
  EXPECT_EQ(Area().lookAheadEnable, 1);
  EXPECT_EQ(Words_().wantedChordError, 0.25);
  EXPECT_EQ(Words_().queue, nullptr);
  // One block less, not two: the queue record is freed, while its node stays allocated in the
  // pool.
  EXPECT_EQ(LiveBlockCount(), live - 1) << "the queue freed, its node back in the pool";
  EXPECT_EQ(LookAheadNodePool.count, 1);
  CncChannelSettings().FlagFreccia = flag;
  CncChannelSettings().ValoreFreccia = value;
}

// The trace file: only appended to when it existed as the channel was loaded.
TEST_F(CncLookAheadTest, TheChordTraceGoesOnlyIntoAnExistingFile) {
  win32::testing::TempFolder files;
  win32::testing::ScopedRegistry registry{files};
  const int16_t flag = CncChannelSettings().FlagFreccia;
  const double value = CncChannelSettings().ValoreFreccia;
  CncChannelSettings().FlagFreccia = 1;
  CncChannelSettings().ValoreFreccia = 0.01;
  const std::string trace = files.File("c/VelomarchStation/Freccia.TXT");
  auto run = [&] {
    // The load comes first in each run because it is what notices whether the trace file exists;
    // it also drops the queue left by the run before.
    env_.Locked([&] { LoadLookAheadSettingsCnc(kHead); });
    last_[0] = last_[1] = 0;
    // The text is set ahead of each move because the queued node keeps its own block. The trace
    // line can therefore name N10 while N30 is the current block.
    std::strcpy(Block().text, "N10 G1 X1");
    ASSERT_EQ(Queue(Line(1, 0)), 1);
    std::strcpy(Block().text, "N20 G1 Y1");
    ASSERT_EQ(Queue(Line(1, 1)), 1);
    std::strcpy(Block().text, "N30 G1 X2");
    ASSERT_EQ(Queue(Line(2, 1)), 1);
  };
  run();
  EXPECT_FALSE(std::filesystem::exists(trace)) << "never created";
  EXPECT_EQ(Moves().size(), 2u);

  // Created between the runs, so the second load finds the file. The old line in it shows that the
  // trace is appended and does not overwrite.
  std::filesystem::create_directories(files.File("c/VelomarchStation"));
  files.Write("c/VelomarchStation/Freccia.TXT", "old\r\n");
  run();
  // The corner at (1, 1) is 0.707 off the chord from (1, 0) to (2, 1).
  EXPECT_EQ(win32::testing::TempFolder::Read(trace),
            "old\r\nN10 G1 X1   Freccia =" + FormatNumberField(7, 3, std::sqrt(0.5)) + "\r\n");
  CncChannelSettings().FlagFreccia = flag;
  CncChannelSettings().ValoreFreccia = value;
}

// Answers the motion-queue query with queued blocks in the core.
class QueueLink final : public DriverLink {
 public:
  // Takes the place of the fixture's link as long as it lives, so link_ records none of the moves
  // sent then. The test has to judge by the lists and counts instead.
  QueueLink() { SetCurrentDriverLink(this); }
  ~QueueLink() override { SetCurrentDriverLink(nullptr); }
  void SendDriverCommand(VosDrvCommandRecord* record) override {
    record->status = 0;
    record->pending = 0;
    if (record->code == kQueueStatusCode) {
      auto* query = reinterpret_cast<QueueStatusRecord*>(record);
      // What counts is the difference between the two counters, which is the number of blocks
      // still queued; the base of 100 has no meaning of its own.
      query->writeCount = 100 + queued;
      query->readCount = 100;
    }
  }
  void SendServiceCommand(VosDrvServiceRecord*) override {}
  int32_t queued = 0;
};

// The third line puts the corner (1, 1) about 0.707 off the chord, so the oldest line is due. The
// core already reports kRunAheadBlocks waiting, so the head command waits on the queue query.
TEST_F(CncLookAheadTest, SentMovesKeepTheRunAheadBound) {
  QueueLink link;
  link.queued = kRunAheadBlocks;
  ASSERT_EQ(Queue(Line(1, 0)), 1);
  ASSERT_EQ(Queue(Line(1, 1)), 1);
  ASSERT_EQ(Queue(Line(2, 1)), 1);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList) << "the head command waits with the query";
  EXPECT_EQ(channel_->owner, LookAheadList);
  EXPECT_EQ(Area().lookAheadWait, 0);
  EXPECT_EQ(Count(), 3) << "the sent move stays until the thread pops it";
  // The pointer is asserted before it is followed; the waiting command's argument must hold the
  // query, not the move.
  ASSERT_NE(nodes_[0]->requestArgument, nullptr);
  EXPECT_EQ(reinterpret_cast<VosDrvCommandRecord*>(nodes_[0]->requestArgument->data)->code,
            kQueueStatusCode);
}

// ---- the requests ----

std::vector<uint8_t> Request(int16_t code, int16_t id, int16_t length, int16_t entries,
                             double feed) {
  // Starts from an all-zero record, so comparing whole records also checks that fields not set
  // here went out as zero. The memcpy calls place values at their byte offsets without relying on
  // alignment.
  std::vector<uint8_t> r(sizeof(AxisMotionRequest), 0);
  std::memcpy(&r[0], &code, 2);
  std::memcpy(&r[2], &id, 2);
  std::memcpy(&r[10], &length, 2);
  std::memcpy(&r[14], &entries, 2);
  std::memcpy(&r[16], &feed, 8);
  return r;
}
// Entries are 16 bytes: up to 8 for the name, zero-filled when shorter, then the value. Entry 1,
// for example, has its name at 98 and its value at 106. A longer name would run into the value.
void Entry(std::vector<uint8_t>& r, int i, const char* name, double value) {
  std::memcpy(&r[82 + 16 * i], name, std::strlen(name));
  std::memcpy(&r[90 + 16 * i], &value, 8);
}
// The request as the recording driver kept it, padded to the whole record.
std::vector<uint8_t> Whole(std::vector<uint8_t> r) {
  // The resize appends zeros, so a request recorded at its shorter sent length can be compared
  // with the full record.
  r.resize(sizeof(AxisMotionRequest), 0);
  return r;
}

TEST_F(CncLookAheadTest, LineRequestsByteForByteWithG51) {
  Words().planeCoupling = 1;
  LookAheadPayload node{};
  node.element = Line(7, 0);
  node.element.axisProgrammed[1] = 0;  // X only: G51 sends Y too
  node.element.end[1] = 3.5;
  int16_t r = 0;
  // Calls the sender directly, past the queue, so that the request depends on this one element
  // alone.
  env_.Locked([&] { r = SendLookAheadNode(&node.element, channel_, &node.block); });
  EXPECT_EQ(r, 1);
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  for (int n = 0; n < 2; ++n) {
    // The length 338 is 82 + 16 * 16, room for sixteen entries, although two are filled. The heads
    // differ in their id, 40 and 41, and in their axis names.
    std::vector<uint8_t> want = Request(kFeedMoveCode, static_cast<int16_t>(40 + n), 338, 2, 500);
    Entry(want, 0, n == 0 ? "X" : "X2", 7.0);
    Entry(want, 1, n == 0 ? "Y" : "Y2", 3.5);
    EXPECT_EQ(Whole(moves[static_cast<size_t>(n)]), want) << "head " << n;
  }
  EXPECT_EQ(channel_->owner, CncChannelList);
}

TEST_F(CncLookAheadTest, ArcRequestsByteForByteWithTheTangentialAxis) {
  struct Case {
    MotionKind kind;
    double x, y, cx, cy, offset;
    int16_t code;
    double angle;
  };
  // The tangent is at right angles to the radius. Ending at (5, 2) about (3, 2) the radius points
  // along +X, so counter-clockwise travel heads at 90 degrees, plus 10 gives 100. The expected
  // angle is written as a product to match the computed double exactly.
  const Case cases[] = {
      // Counter-clockwise, ending on the positive first axis of its centre: 90 plus the offset.
      {MotionKind::CounterClockwise, 5, 2, 3, 2, 10, kCounterClockwiseArcCode,
       1.5707963267948966 * 57.29577951308232 + 10},
      // Counter-clockwise, ending straight below the centre: 0 plus 5e-8 goes as 0.
      {MotionKind::CounterClockwise, 3, 0, 3, 2, 5e-8, kCounterClockwiseArcCode, 0.0},
  };
  Area().tangentialAxisEnabled = 1;
  Words().tangentialAxis = 3;  // Z
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    link_.sent.clear();
    Words().tangentialOffset = c.offset;
    LookAheadPayload node{};
    node.element = Arc(c.kind, c.x, c.y, c.cx, c.cy);
    int16_t r = 0;
    env_.Locked([&] { r = SendLookAheadNode(&node.element, channel_, &node.block); });
    EXPECT_EQ(r, 1);
    const auto moves = Moves();
    ASSERT_EQ(moves.size(), 2u);
    // An arc is sent at its real length, 82 + 16 * 5 = 162. The count field says 3, for the axes
    // X, Y and Z, while five entries are filled: X and Y carry an end and a centre each.
    std::vector<uint8_t> want = Request(c.code, 40, 82 + 16 * 5, 3, 500);
    Entry(want, 0, "X", c.x);
    Entry(want, 1, "X", c.cx);
    Entry(want, 2, "Y", c.y);
    Entry(want, 3, "Y", c.cy);
    Entry(want, 4, "Z", c.angle);
    EXPECT_EQ(Whole(moves[0]), want);
    // The angle is remembered as sent, so the tiny 5e-8 is stored as 0 too.
    EXPECT_EQ(Words().previousAngle, c.angle);
  }
}

TEST_F(CncLookAheadTest, AHeadWithoutBothPlaneAxesGetsNoArc) {
  // Takes Y from the second head. An arc needs both plane axes, so that head is passed over, yet
  // the send still counts as done because the first head got its request.
  record_->headList->next->slots[1].present = 0;
  LookAheadPayload node{};
  node.element = Arc(MotionKind::Clockwise, 2, 0, 1, 0);
  env_.Locked([&] { EXPECT_EQ(SendLookAheadNode(&node.element, channel_, &node.block), 1); });
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(moves[0], 2), 40);
  node.element.kind = 4;
  link_.sent.clear();
  env_.Locked([&] { EXPECT_EQ(SendLookAheadNode(&node.element, channel_, &node.block), 0); });
  EXPECT_TRUE(link_.sent.empty()) << "no kind above 3";
}

TEST_F(CncLookAheadTest, AThirdAxisLineGoesOnlyToTheHeadThatHasIt) {
  record_->headList->next->slots[2].present = 0;
  LookAheadPayload node{};
  // Built by hand because Line() always programs X and Y, and this move must name Z alone.
  node.element.kind = static_cast<int16_t>(MotionKind::Line);
  node.element.axisProgrammed[2] = 1;
  node.element.end[2] = -4.0;
  env_.Locked([&] { EXPECT_EQ(SendLookAheadNode(&node.element, channel_, &node.block), 1); });
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 1u) << "the second head has no Z: no request";
  std::vector<uint8_t> want = Request(kFeedMoveCode, 40, 338, 1, 500);
  Entry(want, 0, "Z", -4.0);
  EXPECT_EQ(Whole(moves[0]), want);
  EXPECT_EQ(ArgumentList->list.count, 0) << "no argument record kept by either head";
}

TEST_F(CncLookAheadTest, AStreamFeedTakesThePercentageAndTheCeiling) {
  struct Case {
    double percentage, ceiling;
    int16_t release;
    double sent;
  };
  // 1200 at 50 percent gives 600. A percentage of 0 means no scaling, not standstill, and a
  // ceiling of 0 means no limit. A ceiling of 1000 cuts 1200 to 1000 unless capInhibit is set, and
  // one of 1300 leaves 1200 as it is.
  const Case cases[] = {
      {50, 0, 0, 600}, {0, 1000, 0, 1000}, {0, 1000, 1, 1200}, {0, 1300, 0, 1200}};
  record_->streamFlag = 1;
  Area().feed = 1200;
  for (const Case& c : cases) {
    link_.sent.clear();
    Words().speedPercentage = c.percentage;
    Words().speedCap = c.ceiling;
    Words().capInhibit = c.release;
    LookAheadPayload node{};
    node.element = Line(1, 1);
    env_.Locked([&] { (void)SendLookAheadNode(&node.element, channel_, &node.block); });
    ASSERT_FALSE(Moves().empty());
    EXPECT_EQ(FieldAt<double>(Moves()[0], 16), c.sent) << c.percentage << " " << c.ceiling;
  }
}

// ---- restart moves ----

TEST_F(CncLookAheadTest, TheRestartScanTurnsQueuedMovesIntoRestartMoves) {
  GetHeadCycleWords(kHead)->motionQueued = 0;  // not asked by the restart scan
  int16_t r = 0;
  // The restart scan uses the same queue and the same merging, but a move that leaves the queue
  // becomes a restart move instead of a driver request.
  env_.Locked([&] { r = QueueLookAheadActions(channel_, Line(1, 0)); });
  EXPECT_EQ(r, 1);
  env_.Locked([&] { (void)QueueLookAheadActions(channel_, Line(2, 0)); });
  env_.Locked([&] { (void)QueueLookAheadActions(channel_, Line(2, 5)); });
  EXPECT_EQ(record_->replayNoticeCount, 1) << "the oldest move, reported once for its block";
  EXPECT_EQ(Count(), 2);
  env_.Locked([&] { EXPECT_EQ(FlushLookAheadActions(channel_), 0); });
  EXPECT_EQ(Count(), 0);
  // One notice came from the corner at (2, 0), which pushed out the oldest move; the flush adds
  // one for each of the two still held.
  EXPECT_EQ(record_->replayNoticeCount, 3) << "each move that left the queue, once";
  EXPECT_EQ(record_->currentMotionBlock.eventCode, 195122);
  EXPECT_TRUE(Moves().empty());
  EXPECT_EQ(Words_().state, kLookAheadDraining);
}

// ---- the thread ----

TEST_F(CncLookAheadTest, TheThreadSendsEachChannelsMovesInOrderAndWakesItsBlockThread) {
  constexpr int16_t kOther = 5;
  CommandRecord* other = nullptr;
  IsoChannelRecord* otherRecord = nullptr;
  CommandRecord* otherNodes[2] = {};
  ExecutionContext otherContext{};
  // A second channel with its own two nodes, so that one pass of the thread has more than one
  // channel to serve.
  env_.Locked([&] { BuildTwoNodeChannel(kOther, otherContext, other, otherRecord, otherNodes); });
  HeadArea& b = *GetHeadArea(kOther);
  b = Area();
  // The copied area still carries the first channel's number and has to get its own.
  b.headNumber = kOther;
  GetLookAheadHeadWords(kOther)->wantedChordError = 0.01;
  GetHeadCycleWords(kOther)->motionQueued = 1;
  *GetCncMotionWords(kOther) = Words();

  // Each channel: two lines queued, then an arc whose first line has to wait.
  link_.answers[kFeedMoveCode] = {0, 1};
  link_.answers[kClockwiseArcCode] = {0, 1};
  // On each channel the arc starts the sending, and the first line then waits. That leaves the
  // second line and the arc for the thread.
  for (CommandRecord* c : {channel_, other}) {
    last_[0] = last_[1] = 0;
    env_.Locked([&] {
      (void)QueueLookAheadBlock(c, Line(1, 0));
      (void)QueueLookAheadBlock(c, Line(1, 1));
      (void)QueueLookAheadBlock(c, Arc(MotionKind::Clockwise, 2, 2, 2, 1));
    });
    EXPECT_EQ(c->owner, LookAheadList);
  }
  ASSERT_EQ(Moves().size(), 4u);

  // Until the head commands are done the thread leaves the channels alone.
  link_.sent.clear();
  // The first pass runs with lookAheadWait still 0 on both channels and must therefore send
  // nothing.
  HeadBlockWorkerBodies bodies;  // as the server installs them
  bodies.RunPass(WorkerId::LookAhead);
  EXPECT_TRUE(Moves().empty());

  // The first line's motion completed on both channels: each sends its second line and
  // waits again; then the arc; then both go back to the CNC list and the thread is woken.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    link_.sent.clear();
    // Plays the part of the finished head commands. It is needed in every round, because sending a
    // move that has to wait clears the word again.
    Area().lookAheadWait = 1;
    b.lookAheadWait = 1;
    if (round == 2) link_.answers.clear();
    // Reset in every round, so that the set event in the last one belongs to the return of the
    // channels.
    WorkerThreadEvents().cncHead.Reset();
    bodies.RunPass(WorkerId::LookAhead);
    const auto moves = Moves();
    if (round == 2) {
      EXPECT_TRUE(moves.empty());
      EXPECT_EQ(channel_->owner, CncChannelList);
      EXPECT_EQ(other->owner, CncChannelList);
      EXPECT_TRUE(WorkerThreadEvents().cncHead.IsSet());
      break;
    }
    // Two channels times two heads, one move per channel and pass: a channel does not send its
    // next move while the last one still waits.
    ASSERT_EQ(moves.size(), 4u);
    const int16_t code = round == 0 ? kFeedMoveCode : kClockwiseArcCode;
    for (const auto& m : moves) EXPECT_EQ(FieldAt<int16_t>(m, 0), code);
    EXPECT_EQ(FieldAt<int16_t>(moves[0], 2), 40) << "channels in list order, heads in order";
    EXPECT_EQ(channel_->owner, LookAheadList);
  }
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(GetLookAheadHeadWords(kOther)->queue->count, 0);

  env_.Locked([&] {
    (void)DiscardCncLookAhead(other);
    // The second channel is not part of the fixture, so the test takes it down itself, discarding
    // its queue before the channel goes.
    ReleaseTwoNodeChannel(other, otherRecord, otherNodes);
  });
  *GetLookAheadHeadWords(kOther) = LookAheadHeadWords{};
  ClearCncMotionWords(kOther);
  ClearHeadCycleWords(kOther);
}

TEST_F(CncLookAheadTest, ShutdownWithAFullQueueFreesEveryNode) {
  // With this tolerance all lines after the first merge into the second node, so fifty lines still
  // leave two.
  Words_().wantedChordError = 1.0;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Queue(Line(i + 1.0, 0.0)), 1);
  ASSERT_EQ(Count(), 2);
  const int64_t live = LiveBlockCount();
  env_.Locked([&] {
    // Discarding moves the queued nodes into the pool, and freeing the pool then releases them. In
    // the opposite order they would stay behind in the pool.
    DiscardAllLookAheadQueues();
    FreeLookAheadNodePool();
  });
  EXPECT_EQ(Words_().queue, nullptr);
  EXPECT_EQ(LookAheadNodePool.count, 0);
  // Three nodes, though two are queued: the third was taken for an incoming line and went to the
  // pool when that line merged.
  EXPECT_EQ(LiveBlockCount(), live - 1 - 3) << "the queue and its three nodes";
}

}  // namespace
}  // namespace server_testing
