// SPD, TMM and SBO on the recording driver: the requests, the supervision entries and the
// waits they park on.
#include <gtest/gtest.h>

#include <cstring>

#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/service_signal_thread.h"
#include "server/language/tests/motion_fixture.h"
#include "server/records/general_parameters.h"

namespace {

using namespace motion_testing;
using server_testing::FieldAt;
using server_testing::NameAt;

// Keeps copies of the server settings and the TMM threshold, because both are globals that the
// tests overwrite. The overrides, the last speed and the service wait list are shared too, so the
// destructor resets them for the next test.
class MotionSpindlesTest : public MotionTest {
 protected:
  // The copies are taken before a test body can change anything. A turning of 0 means no request
  // is running on the spindle; a value of 1 left behind would make the first SPD wait as a change
  // instead of going straight to the driver.
  MotionSpindlesTest() {
    saved_ = Settings();
    savedTmm_ = FieldbusLoaderSettings().TempoPrecisoTMM;
    spindle_.turning = 0;
  }
  ~MotionSpindlesTest() override {
    Settings() = saved_;
    FieldbusLoaderSettings().TempoPrecisoTMM = savedTmm_;
    SpindleSpeedOverride = 0.0;
    LastSpindleSpeed = 0.0;
    env.Locked([] {
      for (CommandList* list : {ServiceWaitList}) {
        // Position 1 is asked for each round, since moving the record takes it off this list and
        // the next one becomes first. The loop ends when the list answers null.
        while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) {
          CommandPool.MoveCommand(list, ProcessStepList, c);
        }
      }
    });
  }
  // The spindle state word the driver answers to code 25.
  void SpindleState(double bits) {
    // The state is a double at offset 23, the place of the first entry's value in a value list.
    // The lambda copies the bits because it runs later, when the driver is asked.
    driver.AnswerBytes(25, [bits](VosDrvCommandRecord* record) {
      std::memcpy(reinterpret_cast<uint8_t*>(record) + 23, &bits, sizeof bits);
    });
  }
  // Reads the request argument's data as a supervision entry. It holds good just for a task that
  // SPD has parked on IoWaitList; on another task the bytes would mean something else.
  static const IoWaitRecord& WaitOf(const CommandRecord* task) {
    return *reinterpret_cast<const IoWaitRecord*>(task->requestArgument->data);
  }

  GeneralParameters saved_;
  int32_t savedTmm_ = 0;
};

TEST_F(MotionSpindlesTest, ASpeedGoesWithTheOverrideAndTheRequestedSpeedIsKept) {
  SpindleSpeedOverride = 10.0;
  // The first answer leaves the request pending, so the task parks on MotionWaitList; the second
  // is the one HandleMotionEvent meets, and it ends the request.
  driver.Answer(24, {{0, 1}, {0, 0}});
  CommandRecord* task = Task("-SPD/S,1000,50,60");
  ASSERT_EQ(Run(task), 0);
  const auto sent = driver.WithCode(24);
  ASSERT_EQ(sent.size(), 1u);
  // The record ends with the third value: the name at 12, then doubles at 20, 28 and 36, and 36 +
  // 8 = 44 bytes.
  EXPECT_EQ(sent[0].bytes.size(), 44u);
  EXPECT_EQ(NameAt(sent[0].bytes, 12), "S");
  // The override is a percentage added to the speed: 1000 + 10 % = 1100. LastSpindleSpeed keeps
  // the 1000 that was asked for, which RSV later shows in place of the raised value.
  EXPECT_DOUBLE_EQ(FieldAt<double>(sent[0].bytes, 20), 1100.0);
  EXPECT_EQ(FieldAt<double>(sent[0].bytes, 28), 50.0);
  EXPECT_EQ(FieldAt<double>(sent[0].bytes, 36), 60.0);
  EXPECT_EQ(LastSpindleSpeed.load(), 1000.0);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(MotionCode::Spd));
  EXPECT_EQ(spindle_.turning, 1);
  EXPECT_DOUBLE_EQ(spindle_.commandedSpeed, 1100.0);
  EXPECT_TRUE(driver.WithCode(25).empty()) << "a speed is no stop: no state read";

  // The request's end leaves no request running: a later change goes straight again.
  env.Locked([] { HandleMotionEvent(); });
  // Completion must also put turning back to 0. If it stayed at 1, the -SPD/S,500 below would be
  // parked on IoWaitList and not sent.
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_EQ(spindle_.turning, 0);
  const size_t sentBefore = driver.WithCode(24).size();
  CommandRecord* next = Task("-SPD/S,500");
  ASSERT_EQ(Run(next), 0);
  EXPECT_NE(next->owner, IoWaitList) << "a change after the end is no supervised one";
  EXPECT_EQ(driver.WithCode(24).size(), sentBefore + 1);
}

TEST_F(MotionSpindlesTest, AStopWithoutTheLockGoesStraightAndARefusalIsNotReported) {
  // With this setting at 0 a speed of zero is sent at once, without a supervision entry.
  Settings().SPDLockCommandRunning = 0;
  driver.Answer(24, {{-30, 0}});
  // The driver refuses with -30, yet the stop returns 0 and logs nothing. The same answer to a
  // speed of 500 below gives -113 and puts the -30 in the log, so the tolerance belongs to stops
  // alone. The spindle is named by its number here.
  EXPECT_EQ(Run(Task("-SPD/1,0")), 0);
  const auto sent = driver.WithCode(24);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FieldAt<double>(sent[0].bytes, 20), 0.0);
  EXPECT_EQ(env.Log(), "");
  EXPECT_EQ(Run(Task("-SPD/S,500")), -113) << "a refused speed is reported";
  EXPECT_NE(env.Log().find("-30"), std::string::npos);
}

TEST_F(MotionSpindlesTest, AStopOnATurningSpindleIsSupervisedAndAChangeWaitsForTheRunningOne) {
  // A nonzero state word makes the spindle count as turning, so the stop parks on IoWaitList
  // before any request with code 24 goes out.
  SpindleState(1.0);
  CommandRecord* stop = Task("-SPD/S,0");
  ASSERT_EQ(Run(stop), 0);
  EXPECT_EQ(stop->owner, IoWaitList);
  EXPECT_EQ(stop->commandCode, 5);
  EXPECT_EQ(WaitOf(stop).code, WaitCode("SPD "));
  EXPECT_EQ(WaitOf(stop).points[0], 0);
  EXPECT_EQ(std::string(WaitOf(stop).label), "S");
  // The supervision lasts 10000 ticks from its start; the entry carries both ends, so the limit
  // can be checked as a difference.
  EXPECT_EQ(WaitOf(stop).endTick - WaitOf(stop).startTick, 10000u);
  EXPECT_TRUE(driver.WithCode(24).empty());

  // A zero state word means there is nothing to stop: the instruction finishes at once, clears
  // turning and the commanded speed, and sends nothing. Both fields are set beforehand to make
  // that clearing visible.
  SpindleState(0.0);
  spindle_.turning = 1;
  spindle_.commandedSpeed = 700.0;
  EXPECT_EQ(Run(Task("-SPD/S,0")), 0) << "a still spindle: nothing to stop";
  EXPECT_EQ(spindle_.turning, 0);
  EXPECT_EQ(spindle_.commandedSpeed, 0.0);

  // A turning of 1 stands for a request still running. The change raises it to 2, stores its
  // values in commandValues and parks with the restart wait code, so two requests never overlap on
  // the spindle.
  spindle_.turning = 1;
  CommandRecord* change = Task("-SPD/S,800,5,6");
  ASSERT_EQ(Run(change), 0);
  EXPECT_EQ(spindle_.turning, 2);
  EXPECT_EQ(spindle_.commandValues[0], 800.0);
  EXPECT_EQ(spindle_.commandValues[2], 6.0);
  EXPECT_EQ(change->owner, IoWaitList);
  EXPECT_EQ(WaitOf(change).code, kSpindleRestartWaitCode);
  // With turning already at 2 a task is waiting to send the stored values. This one just replaces
  // 800 by 900 and goes on; parking it as well would leave two tasks waiting to restart one
  // spindle.
  CommandRecord* again = Task("-SPD/S,900");
  EXPECT_EQ(Run(again), 0);
  EXPECT_EQ(again->owner, ProcessStepList) << "the pending change takes the new values";
  EXPECT_EQ(spindle_.commandValues[0], 900.0);
  EXPECT_TRUE(driver.WithCode(24).empty());

  // An unknown spindle, a broken expression, a fourth value and a speed that is not a number. L1
  // is locals[0], so the NaN matters to the last line alone.
  for (const char* line : {"-SPD/Q,100", "-SPD/S,(1/)", "-SPD/S,1,2,3,4", "-SPD/S,L1"}) {
    SCOPED_TRACE(line);
    CommandRecord* task = Task(line);
    task->programContext->locals[0] = std::nan("");
    EXPECT_NE(Run(task), 0);
  }
  // A spindle without any value is no error and sends nothing.
  EXPECT_EQ(Run(Task("-SPD/S")), 0);
  EXPECT_TRUE(driver.WithCode(24).empty());
}

TEST_F(MotionSpindlesTest, TimedWaitsGoToTheDriverOrTheTimedWaitList) {
  // The threshold decides the route: 500 ms is below 1000 and goes to the driver as a service
  // request, while 5000 ms waits on TimedWaitList.
  FieldbusLoaderSettings().TempoPrecisoTMM = 1000;
  Settings().Campionatura = 1000;
  CommandRecord* shortWait = Task("-TMM/500");
  ASSERT_EQ(Run(shortWait), 0);
  const auto services = driver.ServiceRecords();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(services[0], 0), 3);
  EXPECT_EQ(FieldAt<int16_t>(services[0], 4), 200);
  EXPECT_EQ(FieldAt<int16_t>(services[0], 8), 1);
  // The driver counts sampling periods, not milliseconds: 500 ms at 1000 us per period gives 500.
  EXPECT_EQ(FieldAt<int32_t>(services[0], 10), 500);
  EXPECT_EQ(shortWait->owner, ServiceWaitList);
  EXPECT_EQ(shortWait->commandCode, kServiceWaitCode);

  CommandRecord* longWait = Task("-TMM/5000");
  ASSERT_EQ(Run(longWait), 0);
  EXPECT_EQ(longWait->owner, TimedWaitList);
  EXPECT_EQ(longWait->requestArgument->endTick - longWait->requestArgument->startTick, 5000u);

  CommandRecord* none = Task("-TMM/0");
  // Preset to a nonzero value so that the reset by a wait of zero can be seen; such a wait parks
  // nowhere and asks the driver nothing.
  none->stepCounter = 4;
  EXPECT_EQ(Run(none), 0);
  EXPECT_EQ(none->owner, ProcessStepList);
  EXPECT_EQ(none->stepCounter, 0);
  EXPECT_EQ(driver.ServiceRecords().size(), 1u);

  Settings().Campionatura = 0;  // counts as 10000 us
  EXPECT_EQ(Run(Task("-TMM/50")), 0);
  // 50 ms is 50000 us, and with the 10000 us period that makes 5.
  EXPECT_EQ(FieldAt<int32_t>(driver.ServiceRecords().back(), 10), 5);

  // A nonzero answer from the driver's service call fails the instruction with -113, and the code
  // is logged.
  driver.serviceAnswer = 7;
  EXPECT_EQ(Run(Task("-TMM/100")), -113);
  EXPECT_NE(env.Log().find("7"), std::string::npos);

  EXPECT_EQ(Run(Task("-TMM/(1/)")), -103);
  EXPECT_EQ(Run(Task("-TMM/10,20")), -105);
  // The product is 10^12 ms, far beyond 32 bits. It is cut to 2^31 - 1, which is over the
  // threshold and so still goes to the timed list.
  CommandRecord* bounded = Task("-TMM/(10000*10000*10000)");
  EXPECT_EQ(Run(bounded), 0);
  EXPECT_EQ(bounded->owner, TimedWaitList);
  EXPECT_EQ(bounded->requestArgument->endTick - bounded->requestArgument->startTick, 2147483647u)
      << "bounded to 2^31 - 1 ms";
  // The three are the waits of 500, 50 and 100 ms, the refused one included. The zero, long and
  // faulty lines add none.
  EXPECT_EQ(driver.ServiceRecords().size(), 3u);
}

TEST_F(MotionSpindlesTest, TheOutputRequestSendsTwoOfItsThreeValues) {
  // The second value goes out as 16 bits at 12 and the third as one byte at 14, which gives the 15
  // bytes. The first value has no place in the record.
  EXPECT_EQ(Run(Task("-SBO/0,12,1")), 0);
  const auto sent = driver.WithCode(18);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 15u);
  EXPECT_EQ(FieldAt<int16_t>(sent[0].bytes, 12), 12);
  EXPECT_EQ(FieldAt<uint8_t>(sent[0].bytes, 14), 1);
  driver.Answer(18, {{0, 1}});
  CommandRecord* task = Task("-SBO/0,3,0");
  EXPECT_EQ(Run(task), 0);
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(MotionCode::Sbo));
  // SBO wants exactly three values, and a broken expression gives the same -105 here, where TMM
  // answers -103.
  for (const char* line : {"-SBO/1,2", "-SBO/1,2,3,4", "-SBO/1,(1/),3"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Run(Task(line)), -105);
  }
  EXPECT_EQ(driver.WithCode(18).size(), 2u);
}

}  // namespace
