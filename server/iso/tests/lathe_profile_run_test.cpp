// Running and skipping a lathe profile cycle's generated elements on the recording driver: one
// element per visit, the path end before the first rapid, the restart return, the end of the
// cycle, an axis fault and the path length.
#include "server/iso/lathe_profile_run.h"

#include <gtest/gtest.h>

#include "server/iso/lathe_profile_cycle.h"
#include "server/iso/tests/lathe_executor_fixture.h"

namespace server_testing {
namespace {

// Feeds three hand-made elements to the run and skip functions, one per call, and follows the
// moves sent, the buffer's index and the area's state. A visit handles the element at
// generatedIndex; when none is left, the next visit frees the buffer and clears the cycle's state.
// An axis fault does the same at once. After either end buf_ is stale, so the tests look the
// buffer up by head.
constexpr int kZ = 2;
constexpr int kX = 0;

class LatheProfileRunTest : public LatheExecutorTest {
 protected:
  LatheProfileRunTest() {
    SkipSetUp();
    Words().pathModeInhibit = 0;
    // The buffer has to exist before the plane axes are set and Add fills it.
    env_.Locked([&] { buf_ = NewProfileCycleBuffer(kHead); });
    Area().profileCycleState = 3;
    buf_->snapshot.planeAxis[0] = kZ;
    buf_->snapshot.planeAxis[1] = kX;
    // A rapid to Z-2 X25, a feed down to X23, then a feed along Z to -50. Each starts where the
    // one before ended, and the last end is the position the tests expect.
    Add(0, 0, 0, -2, 25);
    Add(1, -2, 25, -2, 23);  // (Z, X)
    Add(1, -2, 23, -50, 23);
    // Set to nonzero values so that ExpectCycleGone can see them cleared.
    Block().g80 = 80;
    Block().words.motionFlag = 1;
    Block().words.motionCode = 1;
  }
  ~LatheProfileRunTest() override {
    env_.Locked([&] { FreeProfileCycleTornio(kHead); });
  }

  // Appends at generatedCount, with coordinates in the order Z, X. Both axes are marked as
  // programmed even if one stands still; axis 1 is left unmarked, which the skipping test relies
  // on.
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
  // Counts messages, not elements, so the tests compare the count before and after a visit.
  size_t Moves() const { return Sent(kRapidMoveCode).size() + Sent(kFeedMoveCode).size(); }
  void ExpectCycleGone() {
    EXPECT_EQ(ProfileBufferOf(kHead), nullptr);
    EXPECT_EQ(Area().profileCycleState, 0);
    EXPECT_EQ(Block().g80, 0);
    EXPECT_EQ(Block().words.motionFlag, 0);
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
    // The index runs 1, 2, 3. After the third visit it equals the element count but the buffer is
    // still there; freeing it is left to the fourth.
    EXPECT_EQ(ProfileBufferOf(kHead)->generatedIndex, i + 1 < 3 ? i + 1 : 3);
  }
  EXPECT_EQ(Sent(kPathModeEndCode).size(), 2u) << "the first rapid ended the path, once per group";
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_EQ(Moves(), moves) << "the fourth visit sends nothing";
  ExpectCycleGone();
  EXPECT_EQ(Area().interpolatedMotion, 0);
  EXPECT_EQ(Words().pathModeActive, 1);
  EXPECT_EQ(Words().pathModeInhibit, 1);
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
  // Still 2 although the index never moved, so the request already made is remembered apart from
  // the index.
  EXPECT_EQ(Sent(kPathModeEndCode).size(), 2u) << "the path end is not asked for again";
  EXPECT_GE(Sent(kRapidMoveCode).size(), 1u);
  EXPECT_EQ(buf_->generatedIndex, 1);
}

TEST_F(LatheProfileRunTest, ARestartSendsTheReturnMoveFirst) {
  Area().restartState = 1;
  link_.answers[kRapidMoveCode] = {0, 1};
  EXPECT_EQ(Run(), kStepWait);
  ASSERT_GE(Sent(kRapidMoveCode).size(), 1u);
  // The return move goes out under the same rapid code as the first element, so the unchanged
  // index is what tells them apart.
  EXPECT_EQ(buf_->generatedIndex, 0) << "the element itself follows";
  EXPECT_EQ(Area().restartState, 2);
}

TEST_F(LatheProfileRunTest, AnAxisFaultEndsTheCycleAtOnce) {
  link_.answers[kFeedMoveCode] = {7, 0};
  // The first element is a rapid and passes; the second is the first feed and meets status 7.
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_EQ(Run(), kStepError);
  // Taken after the fault, so the refused feed is already counted and any later move would show.
  const size_t moves = Moves();
  EXPECT_NE(env_.Log().find("Anomalia movimentazione assi:7"), std::string::npos) << env_.Log();
  ExpectCycleGone();
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_EQ(Moves(), moves) << "the third element is never sent";
}

TEST_F(LatheProfileRunTest, SkippingAppliesEveryElementAndEndsTheCycle) {
  // Three visits for the elements and a fourth to end the cycle, as when running.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Skip(), kStepWait);
  EXPECT_EQ(Moves(), 0u);
  EXPECT_DOUBLE_EQ(Area().programmedPosition[kZ], -50.0);
  EXPECT_DOUBLE_EQ(Area().programmedPosition[kX], 23.0);
  // The previous position is the start of the last element, Z-2 X23, not its end.
  EXPECT_DOUBLE_EQ(Area().previousPosition[kZ], -2.0);
  EXPECT_DOUBLE_EQ(Area().previousPosition[kX], 23.0);
  EXPECT_DOUBLE_EQ(Area().programmedPosition[1], 0.0) << "an axis the elements leave alone";
  ExpectCycleGone();
}

TEST_F(LatheProfileRunTest, APathLengthIsTakenOnTheLathePlane) {
  // Resetting the count makes Add overwrite the fixture's elements from the first.
  buf_->generatedCount = 0;
  Add(0, 0, 0, 10, 10);
  Add(1, 0, 0, 3, 4);  // 3 on Z, 4 on X
  const double before = Words().accumulatedPathLength;
  EXPECT_EQ(Run(), kStepWait);
  EXPECT_DOUBLE_EQ(Words().accumulatedPathLength, before) << "a rapid adds nothing";
  EXPECT_EQ(Run(), kStepWait);
  // The length is the root of 3² + 4², taken from the element's own start at 0, 0. Measured from
  // the rapid's end at 10, 10 it would be about 9.2.
  EXPECT_DOUBLE_EQ(Words().accumulatedPathLength - before, 5.0);
  EXPECT_DOUBLE_EQ(record_->lastElementLength, 5.0);
}

}  // namespace
}  // namespace server_testing
