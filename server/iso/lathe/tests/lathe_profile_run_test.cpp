// Running and skipping a lathe profile cycle's generated elements on the recording driver: one
// element per visit, the path end before the first rapid, the restart return, the end of the
// cycle and the path flags it leaves, an axis fault, the path length and the element's block
// notifications.
#include "server/iso/lathe/lathe_profile_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/iso/channel/motion_progress.h"
#include "server/iso/lathe/lathe_profile_cycle.h"
#include "server/iso/testing/lathe_executor_fixture.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"

namespace server_testing {
namespace {

constexpr int kZ = 2;
constexpr int kX = 0;

class LatheProfileRunTest : public LatheExecutorTest {
 protected:
  LatheProfileRunTest() {
    SkipSetUp();
    Words().pathModeInhibit = 0;
    env_.Locked([&] { buf_ = NewProfileCycleBuffer(kHead); });
    Area().profileCycleState = 3;
    buf_->snapshot.planeAxis[0] = kZ;
    buf_->snapshot.planeAxis[1] = kX;
    Add(0, 0, 0, -2, 25);
    Add(1, -2, 25, -2, 23);  // (Z, X)
    Add(1, -2, 23, -50, 23);
    Block().g80 = 80;
    Block().words.motionFlag = 1;
    Block().words.motionCode = 1;
  }
  ~LatheProfileRunTest() override {
    env_.Locked([&] { FreeProfileCycleTornio(kHead); });
  }

  void Add(int16_t kind, double z0, double x0, double z1, double x1) {
    const PlanePoint from{z0, x0, 0.0}, to{z1, x1, 0.0};
    MotionElement& m = buf_->generated[buf_->generatedCount++];
    m = MotionElement{};
    m.kind = kind;
    m.axisProgrammed[kZ] = m.axisProgrammed[kX] = 1;
    m.start[kZ] = from.p;
    m.start[kX] = from.q;
    m.end[kZ] = to.p;
    m.end[kX] = to.q;
  }
  int16_t Run() {
    int16_t r = 0;
    env_.Locked([&] { r = RunProfileElementTornio(Block(), channel_); });
    return r;
  }
  int16_t Skip() {
    int16_t r = 0;
    env_.Locked([&] { r = SkipProfileElementTornio(Block(), channel_); });
    return r;
  }
  size_t Moves() const { return Sent(kRapidMoveCode).size() + Sent(kFeedMoveCode).size(); }
  void ExpectCycleGone() {
    EXPECT_EQ(ProfileBufferOf(kHead), nullptr);
    EXPECT_EQ(Area().profileCycleState, 0);
    EXPECT_EQ(Block().g80, 0);
    EXPECT_EQ(Block().words.motionFlag, 0);
  }

  // The block notifications the main loop fired so far.
  std::vector<FiredEvent> Notifications() {
    std::vector<FiredEvent> out;
    for (const FiredEvent& e : env_.Events()) {
      if (e.name == "OnCompleteElement") out.push_back(e);
    }
    return out;
  }

  ProfileCycleBuffer* buf_ = nullptr;
};

TEST_F(LatheProfileRunTest, ThreeElementsRunInThreeVisitsAndTheFourthEndsTheCycle) {
  size_t moves = Moves();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Run(), kStepWait);
    EXPECT_GT(Moves(), moves) << "each visit sends its element";
    moves = Moves();
    EXPECT_EQ(ProfileBufferOf(kHead)->generatedIndex, i + 1 < 3 ? i + 1 : 3);
  }
  EXPECT_EQ(Sent(kPathModeEndCode).size(), 2u) << "the first rapid ended the path, once per group";
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_EQ(Moves(), moves) << "the fourth visit sends nothing";
  ExpectCycleGone();
  EXPECT_EQ(Area().interpolatedMotion, 0);
  EXPECT_EQ(Words().pathModeActive, 0) << "the first rapid ended the path";
  EXPECT_EQ(Words().pathModeInhibit, 0) << "as the program had it";
  EXPECT_DOUBLE_EQ(Area().programmedPosition[kZ], -50.0);
  EXPECT_DOUBLE_EQ(Area().programmedPosition[kX], 23.0);
}

TEST_F(LatheProfileRunTest, APendingPathEndKeepsTheRapidForTheNextVisitOnly) {
  link_.answers[kPathModeEndCode] = {0, 1};
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_EQ(Sent(kPathModeEndCode).size(), 2u);
  EXPECT_EQ(Sent(kRapidMoveCode).size(), 0u) << "the rapid waits for the path end";
  EXPECT_EQ(buf_->generatedIndex, 0);
  link_.answers.erase(kPathModeEndCode);
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_EQ(Sent(kPathModeEndCode).size(), 2u) << "the path end is not asked for again";
  EXPECT_GE(Sent(kRapidMoveCode).size(), 1u);
  EXPECT_EQ(buf_->generatedIndex, 1);
}

TEST_F(LatheProfileRunTest, ARestartSendsTheReturnMoveFirst) {
  Area().restartState = 1;
  link_.answers[kRapidMoveCode] = {0, 1};
  EXPECT_EQ(Run(), kStepWait);
  ASSERT_GE(Sent(kRapidMoveCode).size(), 1u);
  EXPECT_EQ(buf_->generatedIndex, 0) << "the element itself follows";
  EXPECT_EQ(Area().restartState, kRestartToolAxisNext) << "the plane's return waits first";
}

TEST_F(LatheProfileRunTest, AnAxisFaultEndsTheCycleAtOnce) {
  link_.answers[kFeedMoveCode] = {7, 0};
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_EQ(Run(), kStepError);
  const size_t moves = Moves();
  EXPECT_NE(env_.Log().find("Anomalia movimentazione assi:7"), std::string::npos) << env_.Log();
  ExpectCycleGone();
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_EQ(Moves(), moves) << "the third element is never sent";
}

TEST_F(LatheProfileRunTest, SkippingAppliesEveryElementAndEndsTheCycle) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Skip(), kStepWait);
  EXPECT_EQ(Moves(), 0u);
  EXPECT_DOUBLE_EQ(Area().programmedPosition[kZ], -50.0);
  EXPECT_DOUBLE_EQ(Area().programmedPosition[kX], 23.0);
  EXPECT_DOUBLE_EQ(Area().previousPosition[kZ], -2.0);
  EXPECT_DOUBLE_EQ(Area().previousPosition[kX], 23.0);
  EXPECT_DOUBLE_EQ(Area().programmedPosition[1], 0.0) << "an axis the elements leave alone";
  ExpectCycleGone();
}

TEST_F(LatheProfileRunTest, APathLengthIsTakenOnTheLathePlane) {
  buf_->generatedCount = 0;
  Add(0, 0, 0, 10, 10);
  Add(1, 0, 0, 3, 4);  // 3 on Z, 4 on X
  const double before = Words().accumulatedPathLength;
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_DOUBLE_EQ(Words().accumulatedPathLength, before) << "a rapid adds nothing";
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_DOUBLE_EQ(Words().accumulatedPathLength - before, 5.0);
  EXPECT_DOUBLE_EQ(record_->lastElementLength, 5.0);
}

// The cycle arms the path end and inhibits path mode for its own elements only: afterwards the
// program's G8 / G9 choice holds again, and a feed block opens the path mode unless G8 was in
// force. The continuous-path flag tells whether the driver's path is still open.
TEST_F(LatheProfileRunTest, TheCycleLeavesThePathModeAsTheProgramHadIt) {
  struct Case {
    const char* what;
    int16_t active, inhibit;  // before the cycle
    bool rapid;               // the list starts with a rapid
    int16_t activeAfter;
    size_t pathRecordsAfter;  // of the feed block after the cycle, two per group
  };
  const Case cases[] = {
      {"G9: a rapid ended the path, the next feed opens it", 0, 0, true, 0, 4},
      {"G8 stays in force", 0, 1, true, 0, 0},
      {"a path still open: no rapid in the list ended it", 1, 0, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link_.sent.clear();
    buf_->generatedCount = 0;
    buf_->generatedIndex = 0;
    buf_->runStarted = 0;
    if (c.rapid) Add(0, 0, 0, -2, 25);
    Add(1, -2, 25, -2, 23);
    Add(1, -2, 23, -50, 23);
    Area().profileCycleState = 3;
    Block().g80 = 80;
    Words().pathModeActive = c.active;
    Words().pathModeInhibit = c.inhibit;
    Words().rapidPending = 0;
    Area().interpolatedMotion = Area().modalFeedMotion = Area().feedCommand = 1;
    for (int i = 0; i < 4 && ProfileBufferOf(kHead) != nullptr; ++i) EXPECT_EQ(Run(), kStepWait);
    ASSERT_EQ(ProfileBufferOf(kHead), nullptr);
    EXPECT_EQ(Sent(kPathModeCode).size(), 0u) << "no path mode during the cycle";
    EXPECT_EQ(Words().pathModeActive, c.activeAfter);
    EXPECT_EQ(Words().pathModeInhibit, c.inhibit);
    // The next block, a feed move, as the element builder hands it on.
    Area().interpolatedMotion = Area().modalFeedMotion = Area().feedCommand = 1;
    MotionElement feed{};
    feed.kind = 1;
    feed.axisProgrammed[kZ] = 1;
    feed.start[kZ] = -50.0;
    feed.end[kZ] = -60.0;
    EXPECT_EQ(Execute(feed), kStepDone);
    EXPECT_EQ(Sent(kPathModeCode).size(), c.pathRecordsAfter);
    env_.Locked([&] { buf_ = NewProfileCycleBuffer(kHead); });
    buf_->snapshot.planeAxis[0] = kZ;
    buf_->snapshot.planeAxis[1] = kX;
  }
}

// Each element sent has a motion record of its own, posted at once: one per element whatever
// the number of axis groups, with the G80 block's line, the element's points and the
// channel's count; the ring of earlier blocks gives way to it.
TEST_F(LatheProfileRunTest, EachElementPostsItsOwnBlockNotificationOnce) {
  ProgramRecord program{};
  std::strcpy(program.name, "C:\\TORNIO\\ROUGH.PRG");
  context_.program = &program;
  Settings().GraficaCNC = 1;
  record_->configuredHead = 3;
  IsoBlockTornio earlier{};
  earlier.lineNumber = 4;
  MotionElement move = buf_->generated[0];
  env_.Locked([&] { (void)QueueMotionBlockTornio(channel_, nullptr, &earlier, &move, kQueueTag); });
  ASSERT_NE(record_->motionRing, nullptr);
  (void)Notifications();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Run(), kStepWait);
  ExpectCycleGone();
  EXPECT_EQ(record_->motionRing, nullptr) << "the earlier blocks' ring is dropped";
  const std::vector<FiredEvent> posted = Notifications();
  ASSERT_EQ(posted.size(), 3u) << "one notification per element, not one per group";
  const double ends[3][2] = {{-2, 25}, {-2, 23}, {-50, 23}};  // Z, X
  const double starts[3][2] = {{0, 0}, {-2, 25}, {-2, 23}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const double* v = posted[i].elements.value;
    EXPECT_EQ(posted[i].messageText, "C:\\TORNIO\\ROUGH.PRG");
    EXPECT_EQ(posted[i].firstParameter, 2);
    EXPECT_EQ(posted[i].secondParameter, 195123);
    EXPECT_EQ(posted[i].count, 2);
    EXPECT_EQ(v[0], 3.0);
    EXPECT_EQ(v[2], 2.0);
    EXPECT_EQ(v[3], 1.0);
    EXPECT_EQ(v[8], i + 1.0) << "the channel's count";
    EXPECT_EQ(v[9], i == 0 ? 0.0 : 1.0) << "rapid, then feeds";
    EXPECT_EQ(v[11], ends[i][0]);
    EXPECT_EQ(v[12], ends[i][1]);
    EXPECT_EQ(v[23], starts[i][0]);
    EXPECT_EQ(v[24], starts[i][1]);
    EXPECT_EQ(v[30], 9.0) << "the G80 block's line";
  }
  EXPECT_EQ(record_->currentMotionBlock.lineIndex, 9);
  EXPECT_EQ(Area().activeMotionCode, 1);
  context_.program = nullptr;
}

}  // namespace
}  // namespace server_testing
