// Axis start (-1), servo on (-2) and emergency (-3) called as the interpreter calls them, on
// a core of the tick harness at 1 ms with type-0 axes X, Y, Z on channels 1-3.
#include "driver/core/axes/rt_axis_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "driver/core/axes/rt_axis_feedback.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/points/rt_points.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::AxisValues;

// Supplies three bound-ready axes and runs the operations on them. An operation only posts axes to
// a level's queue; the next tick moves them onto the level, so tests check QueuedFor before a tick
// and OnLevel after it.
class AxisStart : public core_testing::AxisCoreTest {
 protected:
  void SetUp() override {
    AxisCoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // here before axes are declared on a core that may not exist.
    if (HasFatalFailure()) return;
    for (int i = 0; i < 3; ++i) {
      AxisValues v;
      v.name = std::string(1, static_cast<char>('X' + i));
      v.commandChannel = static_cast<uint16_t>(i + 1);
      v.machineGroup = static_cast<uint16_t>(i);  // X none, Y 1, Z 2
      axes_[i] = &DeclareAxis(v);
    }
  }

  // One operation, with its words as the interpreter hands them over.
  struct Call {
    // Both words start at 1, a value the operations do not write in these tests: 0 means running
    // and -1 means reached. A word still at 1 was therefore never touched.
    int16_t done = 1, failed = 1;
    RtSystemOperation op;
  };
  Call Operation(double timeout, uint64_t groupMask = 0, RtRequestRecord* request = nullptr) {
    Call c;
    c.op.timeoutSeconds = timeout;
    c.op.groupMask = groupMask;
    c.op.request = request;
    return c;
  }
  template <typename Operate>
  int16_t Run(Operate operate, Call& c) {
    // The words are bound here and not in Operation, which returns its Call by value and could
    // leave pointers to a local. Later ticks write through them, so the Call must stay alive while
    // its operation runs.
    c.op.doneWord = &c.done;
    c.op.failedWord = &c.failed;
    // The operation runs under the request lock, which is released again before the test ticks the
    // core.
    wdm::SpinLockGuard lock(CoreRequestLock);
    operate(Core(), c.op);
    return c.op.status;
  }
  // Counts the posts that no tick has taken over yet.
  int QueuedFor(RtLevel level) {
    const RtTaskQueue& q = Core().state->insertionQueue;
    return static_cast<int>(
        std::count_if(q.entries, q.entries + q.count,
                      [&](const RtTaskQueueEntry& e) { return e.level == LevelNumber(level); }));
  }
  bool OnLevel(RtLevel level, const void* context) {
    const RtTaskRecord& task = *Core().state->levels[LevelSlot(level)];
    return std::find(task.contexts, task.contexts + task.count, context) !=
           task.contexts + task.count;
  }
  // A missing wait becomes -1, so the case tables can expect it like a cycle count.
  static int32_t WaitCycles(void* wait) {
    return wait == nullptr ? -1 : static_cast<RtTimedWait*>(wait)->cycles;
  }
  // Brings the axes up (bound, started) and on the servo level.
  void StartAndServoOn() {
    Call start = Operation(0);
    ASSERT_EQ(Run(RtStartAxes, start), 0);
    // The start needs its ticks to finish before servo on is asked for; the single tick after
    // servo on then moves the posts onto the level.
    ticks_.TickN(2);
    Call on = Operation(0);
    ASSERT_EQ(Run(RtServoOn, on), 0);
    ticks_.TickN(1);
    for (RtAxis* axis : axes_) ASSERT_TRUE(OnLevel(RtLevel::kServo, axis)) << axis->header.index;
  }
  RtConfigRecord& Config() { return *Core().config; }
  RtAxis* axes_[3] = {};
};

// The start binds the axes, posts them to the feedback level and counts them. As they end there
// the count runs down, and the last one writes the done word and cancels the wait.
TEST_F(AxisStart, StartHandsEveryPhysicalAxisToTheFeedbackLevelOnce) {
  // The bit is set beforehand so that its clearing shows that the start bound the axis.
  for (RtAxis* axis : axes_) axis->handshakeFlags = 0x1;
  Call first = Operation(5.0);
  EXPECT_EQ(Run(RtStartAxes, first), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateStarting);
  EXPECT_EQ(Config().startCount, 3);
  EXPECT_EQ(Config().startDoneWord, &first.done);
  EXPECT_EQ(first.done, 0);
  EXPECT_EQ(first.failed, 0) << "the timed wait clears the failed word";
  // At 1 ms per cycle, 5.0 s is 5000 cycles.
  EXPECT_EQ(WaitCycles(Config().startWait), 5000);
  EXPECT_NE(Config().flags2 & kRtCouplingsResolved, 0);
  EXPECT_EQ(QueuedFor(RtLevel::kFeedback), 3);
  for (RtAxis* axis : axes_) EXPECT_EQ(axis->handshakeFlags & 0x1, 0) << "bound first";

  // A repeat during a running start returns 1 and changes nothing, so the done word of the first
  // caller stays registered.
  Call second = Operation(5.0);
  EXPECT_EQ(Run(RtStartAxes, second), 1);
  EXPECT_EQ(Config().startCount, 3) << "the running start is not restarted";
  EXPECT_EQ(Config().startDoneWord, &first.done);
  EXPECT_EQ(QueuedFor(RtLevel::kFeedback), 3);

  // The config forgets the wait when the start completes, so the pointer is kept here to inspect
  // the record afterwards.
  void* const wait = Config().startWait;
  int ticks = 0;
  while (first.done != -1 && ticks < 20) {
    ticks_.TickN(1);
    ++ticks;
  }
  EXPECT_EQ(first.done, -1) << "every axis ended with end code 1";
  EXPECT_EQ(Config().flags1 & kRtAxesStarted, kRtAxesStarted);
  EXPECT_EQ(Config().startWait, nullptr);
  EXPECT_EQ(first.failed, 0);
  // These ticks run past the original time-out; a wait still armed would set the failed word now.
  ticks_.TickN(5000);
  EXPECT_EQ(first.failed, 0) << "the start's wait was cancelled";
  // Cancelling clears the wait's target word, so there is nothing left for it to write to.
  EXPECT_EQ(static_cast<RtTimedWait*>(wait)->word, nullptr);
  for (RtAxis* axis : axes_) EXPECT_NE(axis->position, nullptr) << "bound";
}

// The wait is the longer of the time-out and the slowest brake enable time plus 1 s. With 3000
// cycles a time-out of 2 s grows to 4000 cycles, while 9 s stays at 9000. Zero, negative and NaN
// time-outs create no wait, whatever the brake needs.
TEST_F(AxisStart, ServoOnCountsSelectedAxesOnceAndBoundsTheWaitByTheBrake) {
  Call start = Operation(0);
  ASSERT_EQ(Run(RtStartAxes, start), 0);
  ticks_.TickN(2);
  struct Case {
    double timeout;
    uint16_t brakeEnable;  // cycles
    int32_t cycles;        // -1: no wait
  } cases[] = {
      {2.0, 0, 2000},    {2.0, 3000, 4000},  // Ts x 3000 + 1 s
      {9.0, 3000, 9000}, {0.0, 3000, -1},   {-1.0, 0, -1}, {std::nan(""), 0, -1},
  };
  for (const Case& c : cases) {
    Core().state->insertionQueue.count = 0;  // drop the posts: the axes count again
    axes_[1]->brakeTimes[2] = c.brakeEnable;
    Call on = Operation(c.timeout);
    EXPECT_EQ(Run(RtServoOn, on), 0) << c.timeout;
    EXPECT_EQ(Config().servoOnCount, 3) << c.timeout;
    EXPECT_EQ(WaitCycles(Config().servoOnWait), c.cycles) << c.timeout << " " << c.brakeEnable;
    EXPECT_EQ(QueuedFor(RtLevel::kServo), 3);
  }
  // The last case had a NaN time-out, so no wait is expected to be left over from the loop.
  void* const running = Config().servoOnWait;
  Core().state->insertionQueue.count = 0;
  Call timed = Operation(2.0);
  ASSERT_EQ(Run(RtServoOn, timed), 0);
  void* const old = Config().servoOnWait;
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(running, nullptr);
  Call again = Operation(2.0);
  EXPECT_EQ(Run(RtServoOn, again), 1) << "every axis already posted to level 9";
  EXPECT_EQ(QueuedFor(RtLevel::kServo), 3);
  // The refused repeat leaves the running servo on, its count and its wait alone.
  EXPECT_EQ(Config().servoOnWait, old);
  EXPECT_EQ(static_cast<RtTimedWait*>(old)->word, &timed.failed);
  EXPECT_EQ(Config().servoOnCount, 3);
  EXPECT_EQ(Config().servoOnDoneWord, &timed.done);
  // The tick moves the axes from the queue onto the level, and the repeat is refused there as
  // well.
  ticks_.TickN(1);
  Call later = Operation(2.0);
  EXPECT_EQ(Run(RtServoOn, later), 1) << "every axis already on level 9";
}

// A group servo on lifts the emergency of just the groups it names. Mask 0b11 loses bit 0 for Y,
// and the partial flag stays while group 2 is still stopped; the general flag goes.
TEST_F(AxisStart, ServoOnByGroupLeavesTheOtherGroupsInPartialEmergency) {
  Config().partialEmergencyMask = 0b11;
  Config().flags2 |= kRtGeneralEmergency | kRtPartialEmergency;
  Call y = Operation(0, 0b1);  // group 1: Y
  EXPECT_EQ(Run(RtServoOn, y), 0);
  EXPECT_EQ(Config().servoOnCount, 1);
  EXPECT_EQ(QueuedFor(RtLevel::kServo), 1);
  EXPECT_EQ(Config().partialEmergencyMask, 0b10u);
  EXPECT_EQ(Config().flags2 & (kRtGeneralEmergency | kRtPartialEmergency), kRtPartialEmergency);

  Call none = Operation(0, 0b100);  // group 3: nobody; group 0 never matches
  EXPECT_EQ(Run(RtServoOn, none), 1);
  EXPECT_EQ(Config().partialEmergencyMask, 0b10u);

  // A mask of 0 selects all axes, including X, which has no group and cannot be reached by a mask.
  Call all = Operation(0);
  EXPECT_EQ(Run(RtServoOn, all), 0);
  EXPECT_EQ(Config().servoOnCount, 2) << "X and Z; Y is already posted";
  EXPECT_EQ(Config().partialEmergencyMask, 0u);
  EXPECT_EQ(Config().flags2 & kRtPartialEmergency, 0);
}

// With a request record, the count goes there and each axis is linked to it. The core's own count
// stays 0, so the operation returns 1 and sets no wait despite the 2 s, although the axes are
// posted.
TEST_F(AxisStart, ARequestRecordCountsTheAxesInsteadOfTheCore) {
  RtRequestRecord request{1, 0};
  Call on = Operation(2.0, 0, &request);
  EXPECT_EQ(Run(RtServoOn, on), 1) << "the core's own count stayed 0";
  EXPECT_EQ(request.openCount, 3);
  EXPECT_EQ(Config().servoOnCount, 0);
  EXPECT_EQ(Config().servoOnWait, nullptr);
  EXPECT_EQ(QueuedFor(RtLevel::kServo), 3) << "the axes still go on";
  for (RtAxis* axis : axes_) EXPECT_EQ(axis->requestLink, &request);

  // The emergency relinks only the axis it selects: Z moves to the new record and X keeps the
  // first.
  RtRequestRecord stop{1, 0};
  Call emergency = Operation(0, 0b10, &stop);  // group 2: Z
  EXPECT_EQ(Run(RtEmergencyStop, emergency), 0);
  EXPECT_EQ(stop.openCount, 1);
  EXPECT_EQ(Config().emergencyCount, 0);
  EXPECT_EQ(axes_[2]->requestLink, &stop);
  EXPECT_EQ(axes_[0]->requestLink, &request);
}

TEST_F(AxisStart, AxesWithoutCommandOutputAreLeftOutOfServoOnAndEmergency) {
  AxisValues w;
  w.name = "W";
  // Channel 0 means no command output. Such an axis could never report an end, so counting it
  // would leave the operation waiting.
  w.commandChannel = 0;
  RtAxis& free = DeclareAxis(w);
  Call on = Operation(0);
  EXPECT_EQ(Run(RtServoOn, on), 0);
  EXPECT_EQ(Config().servoOnCount, 3);
  Call emergency = Operation(0);
  EXPECT_EQ(Run(RtEmergencyStop, emergency), 0);
  EXPECT_EQ(Config().emergencyCount, 3);
  ticks_.TickN(1);
  EXPECT_FALSE(OnLevel(RtLevel::kServo, &free));
}

// None of these axes has a brake, so a single tick takes them off the level with a zero command.
TEST_F(AxisStart, GeneralEmergencyTakesEveryAxisOffTheServoLevelInOneCycle) {
  StartAndServoOn();
  Call emergency = Operation(10.0);
  EXPECT_EQ(Run(RtEmergencyStop, emergency), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateEmergency);
  EXPECT_EQ(Config().flags2 & (kRtGeneralEmergency | kRtPartialEmergency), kRtGeneralEmergency);
  EXPECT_EQ(Config().emergencyCount, 3);
  EXPECT_EQ(Config().emergencyDoneWord, &emergency.done);
  EXPECT_EQ(WaitCycles(Config().emergencyWait), 10000);
  ticks_.TickN(1);
  for (RtAxis* axis : axes_) {
    EXPECT_FALSE(OnLevel(RtLevel::kServo, axis)) << axis->header.index;
    ASSERT_NE(axis->position, nullptr);
    EXPECT_EQ(axis->position->simulatedCommand, 0) << axis->header.index;
    EXPECT_EQ(axis->stateFlags & 0x8, 0) << "servo on cleared";
  }
}

// The enable has to stay on until the brake holds, so X remains on the servo level for its brake
// delay while Y and Z leave in the first tick. The emergency completes only when X has left too.
TEST_F(AxisStart, AnAxisWithABrakeLeavesTheServoLevelAfterItsBrakeDelay) {
  constexpr uint8_t kEnable = 0x01, kBrake = 0x02;
  constexpr uint16_t kBrakeDelay = 3;  // cycles
  uint8_t outputs = 0;
  RtAxis& x = *axes_[0];
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    const uint32_t byte = RtBitByteTarget(&outputs);
    // A result of 0 means that the byte could not be resolved, and a switch built on it would not
    // reach outputs.
    ASSERT_NE(byte, 0u);
    x.servoSwitch = RtSwitch{byte, kEnable, 1};
    x.brakeSwitch = RtSwitch{byte, kBrake, 1};
    x.brakeTimes[0] = kBrakeDelay;
  }
  Call start = Operation(0);
  ASSERT_EQ(Run(RtStartAxes, start), 0);
  ticks_.TickN(2);
  Call on = Operation(0);
  ASSERT_EQ(Run(RtServoOn, on), 0);
  // The emergency must meet a released brake, so the test first waits until servo on is complete.
  for (int t = 0; t < 20 && on.done != -1; ++t) ticks_.TickN(1);
  ASSERT_EQ(on.done, -1) << "the enable and the brake release are through";
  ASSERT_NE(outputs & kEnable, 0);
  Call emergency = Operation(10.0);
  ASSERT_EQ(Run(RtEmergencyStop, emergency), 0);
  ticks_.TickN(1);
  EXPECT_FALSE(OnLevel(RtLevel::kServo, axes_[1]));
  EXPECT_FALSE(OnLevel(RtLevel::kServo, axes_[2]));
  EXPECT_TRUE(OnLevel(RtLevel::kServo, &x)) << "the brake engages first";
  EXPECT_NE(outputs & kEnable, 0);
  EXPECT_EQ(emergency.done, 0);
  // The tick above already counts. With a delay of 3, X must leave at tick 4 or 5.
  int ticks = 1;
  while (OnLevel(RtLevel::kServo, &x) && ticks < 20) {
    ticks_.TickN(1);
    ++ticks;
  }
  EXPECT_FALSE(OnLevel(RtLevel::kServo, &x));
  EXPECT_GT(ticks, kBrakeDelay);
  EXPECT_LE(ticks, kBrakeDelay + 2);
  EXPECT_EQ(outputs & kEnable, 0);
  EXPECT_EQ(x.position->simulatedCommand, 0);
  ticks_.TickN(1);  // its end reaches the completion
  EXPECT_EQ(emergency.done, -1);
  EXPECT_NE(emergency.failed, -1) << "no time-out";
}

// With nothing to stop, the done word is written inside the call. No wait is created, so the
// failed word keeps its initial 1. The system state and the general flag still change, as they do
// not depend on the count.
TEST_F(AxisStart, EmergencyWithNoAxisInServoIsCompleteAtOnce) {
  Call emergency = Operation(10.0);
  EXPECT_EQ(Run(RtEmergencyStop, emergency), 0);
  EXPECT_EQ(emergency.done, -1);
  EXPECT_EQ(emergency.failed, 1);
  EXPECT_EQ(Config().emergencyCount, 0);
  EXPECT_EQ(Config().emergencyWait, nullptr);
  EXPECT_EQ(Config().systemState, kRtSystemStateEmergency);
  EXPECT_EQ(Config().flags2 & (kRtGeneralEmergency | kRtPartialEmergency), kRtGeneralEmergency);
}

// A refused servo on must not clear the emergency flag, or the axes would stay on the level. Once
// the tick has taken them off, the same request is accepted.
TEST_F(AxisStart, AServoOnRefusedDuringAnEmergencyLeavesTheEmergencyRunning) {
  StartAndServoOn();
  Call emergency = Operation(10.0);
  ASSERT_EQ(Run(RtEmergencyStop, emergency), 0);
  Call on = Operation(5.0);  // the axes are still in the servo level
  EXPECT_EQ(Run(RtServoOn, on), 1);
  EXPECT_EQ(Config().flags2 & kRtGeneralEmergency, kRtGeneralEmergency);
  EXPECT_EQ(Config().servoOnWait, nullptr);
  ticks_.TickN(1);
  for (RtAxis* axis : axes_) EXPECT_FALSE(OnLevel(RtLevel::kServo, axis)) << axis->header.index;
  Call again = Operation(5.0);
  EXPECT_EQ(Run(RtServoOn, again), 0);
}

// The system state belongs to the general emergency; a group stop sets just its mask bit and the
// partial flag.
TEST_F(AxisStart, EmergencyByGroupLeavesTheSystemStateAlone) {
  StartAndServoOn();
  const uint16_t state = Config().systemState;
  // Bit 4 stands for group 5, which has no axis, so the request is refused before the mask or a
  // wait is touched.
  Call nobody = Operation(10.0, 0b10000);
  EXPECT_EQ(Run(RtEmergencyStop, nobody), 1);
  EXPECT_EQ(Config().emergencyWait, nullptr);
  EXPECT_EQ(Config().partialEmergencyMask, 0u);

  Call z = Operation(10.0, 0b10);
  EXPECT_EQ(Run(RtEmergencyStop, z), 0);
  EXPECT_EQ(Config().emergencyCount, 1);
  EXPECT_EQ(Config().systemState, state);
  EXPECT_EQ(Config().partialEmergencyMask, 0b10u);
  EXPECT_EQ(Config().flags2 & (kRtGeneralEmergency | kRtPartialEmergency), kRtPartialEmergency);
  ticks_.TickN(1);
  EXPECT_TRUE(OnLevel(RtLevel::kServo, axes_[0]));
  EXPECT_TRUE(OnLevel(RtLevel::kServo, axes_[1]));
  EXPECT_FALSE(OnLevel(RtLevel::kServo, axes_[2]));
}

// A configured slave name is resolved when the axes start. A slave that is missing or has no
// command output loses its name, ratio and mode bits, so it cannot come up again later.
TEST_F(AxisStart, SlaveCouplingBecomesAGearOrIsDropped) {
  struct Case {
    int master;
    const char* slave;
    int expected;  // index of the resolved slave; -1 dropped
  } cases[] = {
      {0, "Y", 1},
      {1, "W", -1},  // no command output
      {2, "Q", -1},  // no such axis
  };
  AxisValues w;
  w.name = "W";
  w.commandChannel = 0;
  DeclareAxis(w);
  for (const Case& c : cases) {
    RtAxis& a = *axes_[c.master];
    // The name field is cleared first because the copy brings no terminator and a longer earlier
    // name would leave its tail.
    std::memset(a.slaveName, 0, sizeof a.slaveName);
    std::memcpy(a.slaveName, c.slave, std::strlen(c.slave));
    a.slaveRatio = 0.5f;
    a.modeA |= 1u << 19;
  }
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    // Re-engaging needs resolved couplings; before the start it must leave the gear list empty.
    RtReengageSlave(Core(), *axes_[0]);  // nothing before the couplings are resolved
  }
  EXPECT_EQ(Core().gears.firstActive, nullptr);
  Call start = Operation(0);
  ASSERT_EQ(Run(RtStartAxes, start), 0);
  for (const Case& c : cases) {
    const RtAxis& a = *axes_[c.master];
    if (c.expected < 0) {
      EXPECT_EQ(a.slaveAxis, nullptr) << c.slave;
      EXPECT_EQ(a.slaveRatio, 0.0f) << c.slave;
      EXPECT_EQ(a.modeA & (7u << 19), 0u) << c.slave;
      EXPECT_EQ(a.slaveName[0], '\0') << c.slave;
    } else {
      EXPECT_EQ(a.slaveAxis, axes_[c.expected]) << c.slave;
    }
  }
  ticks_.TickN(1);
  // Levels are numbered from 1 and their slots from 0, so level 7 is slot 6.
  const RtTaskRecord& gears = *Core().state->levels[7 - 1];
  ASSERT_EQ(gears.count, 1);
  const auto& gear = *static_cast<const RtGearRecord*>(gears.contexts[0]);
  EXPECT_EQ(gear.masterAxis, axes_[0]);
  EXPECT_EQ(gear.slaveAxis, axes_[1]);
  EXPECT_FLOAT_EQ(gear.targetRatio, 0.5f);
  // Three axes were configured with a slave, but the two dropped couplings must not leave a gear
  // behind.
  EXPECT_EQ(Core().gears.firstActive->next, nullptr) << "one gear only";
}

// The low three bits of the kind byte are the kind and the upper five the flags: 0x5A is 01011
// 010, so flags 0xB and kind 2. Kind 4 is accepted, kind 5 is not. A partner that is unknown,
// unnamed or without command output clears the configured byte as well.
TEST_F(AxisStart, AnticollisionPartnersResolveFromTheKindByte) {
  AxisValues w;
  w.name = "W";
  w.commandChannel = 0;
  DeclareAxis(w);
  struct Case {
    const char* name;
    uint8_t kind;
    bool resolved;
    uint8_t resolvedKind, flags, configuredAfter;
  } cases[] = {
      {"Y", 0x5A, true, 2, 0xB, 0x5A}, {"Y", 0x05, false, 0, 0, 0}, {"Y", 0x7C, true, 4, 0xF, 0x7C},
      {"Y", 0x40, true, 0, 0x8, 0},  // kind 0 clears the configured byte
      {"W", 0x01, false, 0, 0, 0},     {"Q", 0x01, false, 0, 0, 0}, {"", 0x01, false, 0, 0, 0},
  };
  RtAxis& x = *axes_[0];
  for (const Case& c : cases) {
    // Both partner slots get the same setting, which shows that they are resolved alike.
    for (int i = 0; i < 2; ++i) {
      std::memset(x.anticollisionName[i], 0, 8);
      std::memcpy(x.anticollisionName[i], c.name, std::strlen(c.name));
      x.anticollisionKind[i] = c.kind;
      x.anticollisionDistance[i] = 1500.0f;
    }
    {
      wdm::SpinLockGuard lock(CoreRequestLock);
      RtResolveAnticollision(Core(), x);
    }
    for (int i = 0; i < 2; ++i) {
      // The cases share one axis, so an unresolved case also shows that the partner, kind, flags
      // and distance of the case before it are wiped.
      EXPECT_EQ(x.resolvedPartner[i], c.resolved ? axes_[1] : nullptr) << c.name << int(c.kind);
      EXPECT_EQ(x.resolvedKind[i], c.resolvedKind) << int(c.kind);
      EXPECT_EQ(x.resolvedFlags[i], c.flags) << int(c.kind);
      EXPECT_EQ(x.resolvedDistance[i], c.resolved ? 1500.0f : 0.0f) << int(c.kind);
      EXPECT_EQ(x.anticollisionKind[i], c.configuredAfter) << int(c.kind);
    }
  }
}

// Passes 0 to the base and declares no axis, which leaves the start with nothing to wait for.
class AxisStartWithoutAxes : public core_testing::AxisCoreTest {
 protected:
  AxisStartWithoutAxes() : AxisCoreTest(0) {}
};

TEST_F(AxisStartWithoutAxes, FinishesAtOnce) {
  RtConfigRecord& config = *Core().config;
  // The flag is cleared first, so bit 0 found set afterwards comes from the start.
  config.motionEventFlag->store(0);
  int16_t done = 1, failed = 1;
  RtSystemOperation op;
  op.doneWord = &done;
  op.failedWord = &failed;
  op.timeoutSeconds = 5.0;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtStartAxes(Core(), op);
  }
  EXPECT_EQ(op.status, 0);
  EXPECT_EQ(done, -1);
  EXPECT_EQ(config.flags1 & kRtAxesStarted, kRtAxesStarted);
  EXPECT_EQ(config.motionEventFlag->load() & 0x1u, 0x1u);
  EXPECT_EQ(config.startWait, nullptr) << "nothing to time";
  // The done word has already been written, so no pointer to the caller's local is kept.
  EXPECT_EQ(config.startDoneWord, nullptr);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    // The started flag alone refuses the repeat, as no start is running that could do so.
    RtStartAxes(Core(), op);
  }
  EXPECT_EQ(op.status, 1) << "already started";
}

}  // namespace
