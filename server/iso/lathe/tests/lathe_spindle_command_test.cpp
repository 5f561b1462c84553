// Constant surface speed on a lathe channel: the spindle command G96 creates and refreshes,
// the I/O-wait thread's rule on it (the pass it runs per command) against the recording
// driver, and its end by M5, by its own release and after its channel has gone.
#include "server/iso/lathe/lathe_spindle_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/spindle_following.h"
#include "server/executive/worker_threads.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/iso/testing/lathe_executor_fixture.h"
#include "server/testing/eventually.h"
#include "server/testing/worker_thread_run.h"

namespace server_testing {
namespace {

// X is index 0 in the head's position arrays, the diameter axis these tests move.
constexpr int kX = 0;

class LatheSpindleCommandTest : public LatheExecutorTest {
 protected:
  // Every test starts from surface speed 200 at reference diameter 30 with a limit of 4000, so the
  // speed expected at diameter x is 200 * 30 / x: 400 at 15, 600 at 10.
  LatheSpindleCommandTest() {
    spindle_ = SpindleDefinition{};
    std::strcpy(spindle_.name, "S2");
    spindle_.turnMax = 4000.0;
    SpindleTable[0] = &spindle_;
    groups_[0]->spindleBound = 1;
    groups_[0]->spindleIndex = 0;
    Area().speed = 200.0;
    Area().newestPreparedPosition[kX] = 30.0;
    Area().g96Word = 96;
    SkipSetUp();
    // The count before any spindle command exists; later checks compare with it, because the base
    // fixture may already hold arguments of its own.
    env_.Locked([&] { argumentsInUse_ = ArgumentList->list.count; });
  }
  ~LatheSpindleCommandTest() override {
    env_.Locked([&] {
      // This body runs before the base fixture's destructor, so channel_ is still there. The
      // record is taken first, since Spindle() finds it only through the link that is then cleared
      // on both sides.
      if (CommandRecord* s = Spindle()) {
        s->spindleFollowing = nullptr;
        channel_->spindleFollowing = nullptr;
        FinishCommand(s);
      }
    });
    // The global table holds the address of a member, so the entry must go before the fixture
    // does.
    SpindleTable[0] = nullptr;
    ClearCncSpindleWords(kHead);
  }
  CommandRecord* Spindle() const { return channel_->spindleFollowing; }
  // Serves for creation and refresh alike: the outcome depends on whether the channel already has
  // its command.
  void Start() {
    env_.Locked([&] { StartSpindleCommandTornio(channel_); });
  }
  // One I/O-wait pass over the spindle command with the diameter axis at x.
  void PassAt(double x) {
    // The pass reads the diameter from the driver, so register 2 must hold x before the pass runs.
    link_.registers[2] = x;
    env_.Locked([&] { RunIoWaitCommand(Spindle()); });
  }
  // The speeds sent so far, oldest first: each request with code 24 carries its speed as a double
  // at byte 20.
  std::vector<double> Speeds() const {
    std::vector<double> out;
    for (const auto& r : link_.WithCode(24)) out.push_back(FieldAt<double>(r, 20));
    return out;
  }
  int32_t ArgumentsInUse() {
    int32_t n = 0;
    env_.Locked([&] { n = ArgumentList->list.count; });
    return n;
  }

  SpindleDefinition spindle_{};
  int32_t argumentsInUse_ = 0;
};

TEST_F(LatheSpindleCommandTest, G96CreatesTheCommandOnceAndAFurtherBlockRefreshesIt) {
  // Cleared first, so that finding the event set afterwards proves Start did it.
  WorkerEvent(WorkerId::IoWait).Reset();
  Start();
  EXPECT_TRUE(WorkerEvent(WorkerId::IoWait).IsSet()) << "the I/O-wait thread is woken";
  WorkerEvent(WorkerId::IoWait).Reset();
  CommandRecord* s = Spindle();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->owner, IoWaitList);
  EXPECT_EQ(s->ownerKind, kOwnerGpTask);
  EXPECT_EQ(s->spindleFollowing, channel_);
  ASSERT_NE(s->surfaceSpeed, nullptr);
  EXPECT_EQ(s->surfaceSpeed->code, kSurfaceSpeedCode);
  // The reference is kept across the second Start, so the later checks read the very argument the
  // first one created.
  const SurfaceSpeedArgument& a = *SurfaceSpeedOf(s);
  EXPECT_EQ(a.code, 123);
  EXPECT_EQ(a.speed, 200.0);
  EXPECT_EQ(a.referencePosition, 30.0) << "the prepared X";
  EXPECT_EQ(a.axisIndex, 0);
  EXPECT_EQ(a.axisKind, 1);
  EXPECT_EQ(a.spindleIndex, 0);
  EXPECT_EQ(a.direction, 1.0);
  // This pass leaves phase and position behind: the refresh below must reset the first and keep
  // the second, 25.
  PassAt(25.0);
  EXPECT_EQ(a.phase, kSurfaceSpeedFollowing);
  // A further G96 block: the same command, a new reference and speed, phase 0 again.
  Area().speed = 300.0;
  Area().newestPreparedPosition[kX] = 20.0;
  // A direction word of 1 becomes the factor -1.0; the 0 of the first block gave 1.0.
  Area().spindleDirection = 1;
  Start();
  EXPECT_FALSE(WorkerEvent(WorkerId::IoWait).IsSet()) << "a refresh does not wake it";
  EXPECT_EQ(Spindle(), s);
  EXPECT_EQ(a.speed, 300.0);
  EXPECT_EQ(a.referencePosition, 20.0);
  EXPECT_EQ(a.phase, 0);
  EXPECT_EQ(a.direction, -1.0);
  EXPECT_EQ(a.position, 25.0) << "the serving thread's values stay";
}

TEST_F(LatheSpindleCommandTest, WithoutASpindleNothingIsCreated) {
  groups_[0]->spindleBound = 0;
  Start();
  EXPECT_EQ(Spindle(), nullptr);
}

TEST_F(LatheSpindleCommandTest, TheSpeedFollowsTheDiameterWithinTurnMax) {
  Start();
  PassAt(30.0);
  EXPECT_TRUE(Speeds().empty()) << "at the reference nothing is sent";
  // Half the reference diameter doubles the speed: 200 * 30 / 15 = 400, well under the limit of
  // 4000.
  PassAt(15.0);
  ASSERT_EQ(Speeds().size(), 1u);
  EXPECT_NEAR(Speeds()[0], 400.0, 1e-9);
  EXPECT_EQ(NameAt(link_.WithCode(24)[0], 12), "S2");
  EXPECT_EQ(spindle_.turning, 0) << "finished at once: inactive";
  EXPECT_EQ(Spindle()->owner, IoWaitList);
  EXPECT_EQ(ArgumentsInUse(), argumentsInUse_ + 1) << "only the argument is held";
}

TEST_F(LatheSpindleCommandTest, NearZeroTheSpindleGetsTurnMaxSignedByTheDirection) {
  // The first case would give 200 * 2 / 0.02 = 20000 and is cut to 4000. Within 0.01 of zero, or
  // on the other side of it from the reference, the limit applies without a division. With both
  // signs negative the ratio is positive, so the last case gives +400.
  const struct {
    const char* name;
    double reference, x;
    int16_t direction;
    double speed;
  } cases[] = {
      {"X 0.02, reference 2", 2.0, 0.02, 0, 4000.0},
      {"within 0.01 of zero", 2.0, 0.005, 0, 4000.0},
      {"past zero", 2.0, -1.0, 0, 4000.0},
      {"direction -1", 30.0, 15.0, 1, -400.0},
      {"a negative reference", -30.0, -15.0, 0, 400.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, as the one command lives through the loop and is refreshed by Start.
    // The second and third cases expect 4000 again, so after a refresh a speed equal to the last
    // one is still sent.
    link_.sent.clear();
    Area().newestPreparedPosition[kX] = c.reference;
    Area().spindleDirection = c.direction;
    Start();
    PassAt(c.x);
    ASSERT_EQ(Speeds().size(), 1u);
    EXPECT_NEAR(Speeds()[0], c.speed, 1e-9);
  }
}

TEST_F(LatheSpindleCommandTest, TheIoWaitThreadCommandsTheSpeedAtTheDiameter) {
  // Set before the thread runs, so its first read already finds diameter 15.
  link_.registers[2] = 15.0;
  Start();
  {
    WorkerThreadRun run(IoWaitThread, env_.clock);
    run.Event().Set();
    ASSERT_TRUE(Eventually([&] {
      // Counted under the lock, because the worker thread's passes append to the same vector.
      size_t sent = 0;
      env_.Locked([&] { sent = link_.WithCode(24).size(); });
      return sent != 0;
    }));
  }
  env_.Locked([&] {
    const auto speeds = Speeds();
    ASSERT_FALSE(speeds.empty());
    // The thread may make more than one pass, so the number of requests is open but each one must
    // carry 400.
    for (double speed : speeds) EXPECT_NEAR(speed, 400.0, 1e-9);
  });
}

TEST(SurfaceSpeedRule, ASpeedThatIsNotFiniteIsTheMaximum) {
  SurfaceSpeedArgument a{};
  a.referencePosition = 30.0;
  // The product is speed * reference * pi, and the rule divides it by pi * x. An infinite or NaN
  // product must end at the limit instead of reaching the drive.
  a.product = std::numeric_limits<double>::infinity();
  EXPECT_EQ(FollowingSpeed(a, 15.0, 4000.0), 4000.0);
  a.product = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(FollowingSpeed(a, 15.0, 4000.0), 4000.0);
  a.product = 200.0 * 30.0 * 3.141592653589793;
  EXPECT_NEAR(FollowingSpeed(a, 15.0, 4000.0), 400.0, 1e-9);
}

TEST_F(LatheSpindleCommandTest, ASpindleWithoutTurnMaxKeepsItsSpeed) {
  // The table points at this member, so the change takes effect at once. A limit of 0 must not be
  // applied as a ceiling, which would turn 400 into a commanded 0.
  spindle_.turnMax = 0.0;
  Start();
  PassAt(15.0);
  EXPECT_TRUE(Speeds().empty()) << "no stop in the middle of a cut";
}

TEST_F(LatheSpindleCommandTest, APendingSpeedWaitsOnTheMotionWaitListAndComesBack) {
  Start();
  // Status 0 with pending 1: the driver accepts the speed but has not finished it, so the command
  // has to wait.
  link_.answers[24] = {0, 1};
  PassAt(15.0);
  CommandRecord* s = Spindle();
  EXPECT_EQ(s->owner, MotionWaitList);
  EXPECT_EQ(s->commandCode, 14);
  ASSERT_NE(s->requestArgument, nullptr);
  // The first two bytes of a request are its code, here the speed request's 24.
  EXPECT_EQ(FieldAt<int16_t>(
                std::vector<uint8_t>(s->requestArgument->data, s->requestArgument->data + 2), 0),
            24);
  EXPECT_EQ(spindle_.turning, 1);
  EXPECT_NEAR(spindle_.commandedSpeed, 400.0, 1e-9);
  env_.Locked([&] { CompleteCommand(s); });  // the motion event of the speed change
  EXPECT_EQ(s->owner, IoWaitList);
  EXPECT_EQ(s->requestArgument, nullptr);
  ASSERT_NE(s->surfaceSpeed, nullptr) << "the argument outlives the wait";
  // Pending is cleared so that the next speed, 200 * 30 / 10 = 600, finishes within its pass.
  link_.answers[24] = {0, 0};
  PassAt(10.0);
  ASSERT_EQ(Speeds().size(), 2u);
  EXPECT_NEAR(Speeds()[1], 600.0, 1e-9);
}

TEST_F(LatheSpindleCommandTest, ARefusedReadSendsNothingAndIsLoggedOnce) {
  Start();
  // Code 13 is the register read, and status 7 is the number that appears in the log line.
  link_.answers[13] = {7, 0};
  PassAt(15.0);
  // A new diameter would call for a new speed, yet the read fails again: still no request and no
  // second log line.
  PassAt(14.0);
  EXPECT_TRUE(Speeds().empty());
  const std::string log = env_.Log();
  const size_t first = log.find("Anomalia movimentazione assi:7");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Anomalia movimentazione assi:7", first + 1), std::string::npos);
}

TEST_F(LatheSpindleCommandTest, M5EndsItsArgumentBackOnceAndStopsTheSpindle) {
  Start();
  Block().words.mB1Flag = 1;
  Block().words.mB1 = 5;
  int16_t result = 0;
  env_.Locked([&] { result = ExecuteMCodesBTornio(channel_, 1); });
  EXPECT_EQ(result, kStepDone);
  EXPECT_EQ(Spindle(), nullptr);
  EXPECT_EQ(Area().g96Word, 0);
  EXPECT_EQ(ArgumentsInUse(), argumentsInUse_);
  bool onList = false;
  env_.Locked([&] { onList = IoWaitList->list.count != 0; });
  EXPECT_FALSE(onList);
  ASSERT_FALSE(Speeds().empty());
  // The stop goes out as an ordinary speed request of 0 and must be the last one sent.
  EXPECT_EQ(Speeds().back(), 0.0);
  // A second M5 finds no command and frees nothing.
  env_.Locked([&] { ExecuteMCodesBTornio(channel_, 1); });
  EXPECT_EQ(ArgumentsInUse(), argumentsInUse_);
}

TEST_F(LatheSpindleCommandTest, WithoutG96M5LeavesTheCommandAlone) {
  Start();
  // The command still exists here, which shows that M5 decides by the G96 word and not by the
  // link.
  Area().g96Word = 0;
  Block().words.mB1Flag = 1;
  Block().words.mB1 = 5;
  env_.Locked([&] { ExecuteMCodesBTornio(channel_, 1); });
  EXPECT_NE(Spindle(), nullptr);
}

TEST_F(LatheSpindleCommandTest, ItsReleaseAndItsChannelsEndFreeTheArgumentOnce) {
  // Released with the tasks (a kill, StopAllTasks): the channel forgets it.
  Start();
  // Both links are still in place, so the release itself has to clear the channel's side.
  env_.Locked([&] { FinishCommand(Spindle()); });
  EXPECT_EQ(channel_->spindleFollowing, nullptr);
  EXPECT_EQ(ArgumentsInUse(), argumentsInUse_);
  // Its channel gone (the channel's release drops the link): the next pass ends it.
  Start();
  // Kept before the links are cut, because Spindle() answers null afterwards and the pass needs
  // the record.
  CommandRecord* s = Spindle();
  env_.Locked([&] {
    s->spindleFollowing = nullptr;
    channel_->spindleFollowing = nullptr;
    RunIoWaitCommand(s);
  });
  EXPECT_EQ(ArgumentsInUse(), argumentsInUse_);
  bool onList = true;
  env_.Locked([&] { onList = IoWaitList->list.count != 0; });
  EXPECT_FALSE(onList);
}

}  // namespace
}  // namespace server_testing
