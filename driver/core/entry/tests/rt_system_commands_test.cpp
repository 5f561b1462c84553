// Hold, cycle start, resume, stop, the status word and the system limits, through the
// interpreter on a real core with three type-0 axes X, Y, Z (R = 10^6, P = 1 ms).
#include "driver/core/levels/rt_system_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/entry/rt_command_codes.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/motion/rt_motion_intake.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/core_inspector.h"

namespace core_testing {
namespace {

// Stands for "leave this field alone": the limits command ignores values that are not finite, so a
// case can exercise one field and fill the rest with NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Positive on purpose: 0 marks a free slot and a negative identifier opens no handle.
constexpr int16_t kId = 5;

CoreShape Shape() {
  CoreShape shape;
  shape.motionHandles = 4;
  shape.motionBlocks = 8;
  shape.gears = 2;
  return shape;
}

// The frames the intake was handed, and the status it answers.
struct IntakeLog {
  std::vector<RtMotionFrame> frames;
  int16_t answer = 0;
};
// The intake hook is a plain function without a context argument, so it reaches the running test's
// log through this pointer. It must be set for as long as RecordFrame is installed.
IntakeLog* gIntakeLog = nullptr;

// Stores a copy of the frame, so the tests can read it after Send has returned. The answer becomes
// the status of the command that handed the frame over.
int16_t RecordFrame(RtCoreDescriptor& /*core*/, RtMotionFrame& frame) {
  gIntakeLog->frames.push_back(frame);
  return gIntakeLog->answer;
}

// Tests send records through the interpreter and then read the core's configuration, queues and
// handle slots directly. The core's own tasks are not run here, so a test writes the status words
// itself when an operation has to end.
class SystemCommandsTest : public AxisCoreTest {
 protected:
  SystemCommandsTest() : AxisCoreTest(8, Shape()) {}

  void SetUp() override {
    // The base comes first, because the axes are declared on the core it sets up. Channels count
    // from 1, while the axis array and the mask bits count from 0.
    AxisCoreTest::SetUp();
    const char* names[] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i) {
      AxisValues v;
      v.name = names[i];
      v.commandChannel = static_cast<uint16_t>(i + 1);
      axes_[i] = &DeclareAxis(v);
    }
    gIntakeLog = &intake_;
    RtInstallMotionIntake(RecordFrame);
  }
  void TearDown() override {
    // The hook is removed before the log pointer is cleared, so RecordFrame can't be called with a
    // null log. Passing null brings back the default intake.
    RtInstallMotionIntake(nullptr);
    gIntakeLog = nullptr;
    AxisCoreTest::TearDown();
  }

  // Builds the 20-byte form shared by the multi-call codes: a 12-byte header and the seconds as a
  // double at offset 12. With 0 seconds a hold or stop starts without a wait object.
  static CommandRecord Op(int16_t code, int16_t id = kId, double seconds = 0) {
    CommandRecord r(code, id, 20);
    r.Set<double>(12, seconds);
    return r;
  }
  static RtAxisHandleSlot& Slot(int16_t id) {
    for (RtAxisHandleSlot& slot : RtAxisHandles().slots) {
      if (slot.identifier == id) return slot;
    }
    // A reference has to be returned even when the search fails, so the test is marked as failed
    // and slot 0 stands in.
    ADD_FAILURE() << "no slot " << id;
    return RtAxisHandles().slots[0];
  }
  uint16_t StatusWord() {
    CommandRecord r(-9, 0, 14);
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Answered);
    EXPECT_EQ(r.Status(), 0);
    return r.Get<uint16_t>(12);
  }
  RtConfigRecord& Config() { return *Core().config; }
  // Counts entries still in the insertion queue, that is, tasks posted to a level but not yet
  // moved there. Nothing drains the queue between a command and the check, so the count shows what
  // was posted.
  uint16_t PostedTo(RtLevel level) const {
    const RtTaskQueue& q = RtCoreRoot()->state->insertionQueue;
    uint16_t n = 0;
    for (uint16_t i = 0; i < q.count; ++i) n += q.entries[i].level == LevelNumber(level) ? 1 : 0;
    return n;
  }
  // The servo is on, the axes started: what hold and cycle start require.
  void Running() {
    Config().flags1 |= kRtAxesStarted | kRtOverrunCounting;
    Config().systemState = kRtSystemStateRunning;
  }

  RtAxis* axes_[3] = {};
  IntakeLog intake_;
};

// ---- record lengths -------------------------------------------------------------------------

TEST_F(SystemCommandsTest, RecordsShorterThanTheirCodeAreMalformedAndLeftAsSent) {
  // The size is the shortest record each code accepts, and each is sent one byte short. 20 is the
  // header plus a double, 14 the header plus the status word, and 60 the header plus six doubles.
  const struct {
    int16_t code;
    uint32_t bytes;
  } cases[] = {{-1, 20}, {-2, 20}, {-3, 20}, {-4, 20}, {-5, 20}, {-7, 20}, {-9, 14}, {-20, 60}};
  for (const auto& c : cases) {
    CommandRecord r(c.code, kId, c.bytes - 1);
    // Offset 8 is where an answer writes its status. A nonzero mark there, compared with the rest
    // of the bytes, shows that a malformed record is not even given a status.
    r.Set<int16_t>(8, 77);
    const std::vector<uint8_t> sent = r.Bytes();
    EXPECT_EQ(r.Send(), CoreCommandAnswer::Malformed) << c.code;
    EXPECT_EQ(r.Bytes(), sent) << c.code;
  }
  EXPECT_EQ(Config().systemState, 0);
}

// ---- -9 -------------------------------------------------------------------------------------

TEST_F(SystemCommandsTest, StatusWordFollowsTheFlagWords) {
  // Started axes give bit 0x1 and an open handle 0x4. The hold bits come on top: 0x8 when not
  // held, 0x10 when complete, both while holding. So the holding row is 0x1 + 0x4 + 0x8 + 0x10 =
  // 0x1D, and with flag 0x40 the pair gives way to 0x20.
  const struct {
    uint16_t flags1, flags2, state;
    uint16_t word;
  } cases[] = {
      {0x0002, 0x0020, 7, 0x0000},  // axes not started: nothing else counts
      {0x0003, 0, 3, 0x0003},       // started, servo on
      {0x0021, 0, 3, 0x000D},       // a handle open, not held
      {0x0025, 0, 3, 0x0015},       // hold complete
      {0x0021, 0, 7, 0x001D},       // holding
      {0x0061, 0, 3, 0x0025},       // flag 0x40 replaces the hold bits
      {0x0011, 0, 10, 0x00C1},      // returning, stop running
      {0x0001, 0x0020, 3, 0x0401},  // partial emergency
  };
  for (const auto& c : cases) {
    Config().flags1 = c.flags1;
    Config().flags2 = c.flags2;
    Config().systemState = c.state;
    EXPECT_EQ(StatusWord(), c.word) << std::hex << c.flags1 << " " << c.flags2 << " " << c.state;
  }
}

TEST_F(SystemCommandsTest, StatusWordShowsABlockHeldAtItsEnd) {
  Config().flags1 = kRtAxesStarted;
  RtMotionBlock block{};
  // Both bits are needed: 0x0900 is 0x0800 with 0x0100, and the word gains 0x0200. With 0x0100
  // alone, checked next, that bit goes away again.
  block.flags[0] = 0x0900;
  // One axis is enough to raise the bit, and it is not the first one, so the scan has to go beyond
  // axis 0.
  axes_[1]->interpolationBlock = &block;
  EXPECT_EQ(StatusWord(), 0x0201);
  block.flags[0] = 0x0100;
  EXPECT_EQ(StatusWord(), 0x0001);
  // The block is a local of this test. The axis must not keep its address once the body has ended.
  axes_[1]->interpolationBlock = nullptr;
}

// ---- -20 ------------------------------------------------------------------------------------

TEST_F(SystemCommandsTest, SystemLimitsTakeValidValuesInCountsAndIgnoreTheRest) {
  // The core keeps the squares of its bounds, so the roots are taken here, and narrowed to float
  // because the limits are stored as floats.
  const float upper[3] = {static_cast<float>(std::sqrt(Config().axisLimitSquares[0])),
                          static_cast<float>(std::sqrt(Config().axisLimitSquares[1])),
                          static_cast<float>(std::sqrt(Config().axisLimitSquares[2]))};
  // The acceleration of 50 used below has to lie under its bound, or the case would test the
  // refusal instead. With R = 10^6 and P = 1 ms, 1000 units/s² is 1000 counts per cycle squared.
  ASSERT_GT(upper[1], 100.0f);  // three axes of 1000 units/s² each
  constexpr float kBefore = 123.0f;
  // A marker that can't clash with a real expectation, since no expected limit or override in the
  // table is negative.
  constexpr float kKept = -1.0f;  // "expect the value as before"
  // Speeds come in units per minute: 1200 / 60 = 20 units/s, times 10^6 counts and 0.001 s, is
  // 20000 counts per cycle. An acceleration of 50 units/s² stays 50, as 10^6 and 0.001² cancel
  // out, and both 1.0 and 1.5 are stored as 2. Overrides are percentages, so 25 becomes 0.25. A 0
  // is accepted but 0.5 is not, and only the speed override keeps 0 as 0.
  const struct {
    const char* what;
    double values[6];
    float limits[3];
    float scales[3];
  } cases[] = {
      {"speed 0 gives the upper bound",
       {0, kNaN, kNaN, kNaN, kNaN, kNaN},
       {upper[0], kKept, kKept},
       {kKept, kKept, kKept}},
      {"below 1 is ignored",
       {0.5, 0.99, -3, kNaN, kNaN, kNaN},
       {kKept, kKept, kKept},
       {kKept, kKept, kKept}},
      {"a valid speed in counts per cycle",
       {1200, kNaN, kNaN, kNaN, kNaN, kNaN},
       {20000.0f, kKept, kKept},
       {kKept, kKept, kKept}},
      {"1 count per cycle squared stores 2",
       {kNaN, 1.0, 1.5, kNaN, kNaN, kNaN},
       {kKept, 2.0f, 2.0f},
       {kKept, kKept, kKept}},
      {"a valid acceleration",
       {kNaN, 50, kNaN, kNaN, kNaN, kNaN},
       {kKept, 50.0f, kKept},
       {kKept, kKept, kKept}},
      {"above the bound or not finite is ignored",
       {INFINITY, 1e9, -INFINITY, kNaN, kNaN, kNaN},
       {kKept, kKept, kKept},
       {kKept, kKept, kKept}},
      {"overrides 0 store 0 and 1",
       {kNaN, kNaN, kNaN, 0, 0, 0},
       {kKept, kKept, kKept},
       {0.0f, 1.0f, 1.0f}},
      {"overrides as fractions",
       {kNaN, kNaN, kNaN, 50, 25, 100},
       {kKept, kKept, kKept},
       {0.5f, 0.25f, 1.0f}},
      {"overrides out of range are ignored",
       {kNaN, kNaN, kNaN, 100.5, 0.5, -1},
       {kKept, kKept, kKept},
       {kKept, kKept, kKept}},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      // Set again for each case, so that an ignored field is told from one that an earlier case
      // wrote. 123 is also no result that the table expects.
      Config().limits[i] = kBefore;
      Config().scales[i] = kBefore;
    }
    CommandRecord r(-20, 0, 60);
    // Three limits at offsets 12, 20 and 28, then three overrides at 36, 44 and 52, which ends the
    // record at 60.
    for (int i = 0; i < 6; ++i) r.Set<double>(12 + 8 * i, c.values[i]);
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered) << c.what;
    // Ignored values are not reported: the status is 0 even when all six fields were refused.
    EXPECT_EQ(r.Status(), 0) << c.what;
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(Config().limits[i], c.limits[i] == kKept ? kBefore : c.limits[i])
          << c.what << " limit " << i;
      EXPECT_FLOAT_EQ(Config().scales[i], c.scales[i] == kKept ? kBefore : c.scales[i])
          << c.what << " override " << i;
    }
  }
}

TEST_F(SystemCommandsTest, ANewSpeedOverrideReplansStartedBlocksOrTellsTheHandle) {
  RtHandleDefinition d;
  RtDefineMotionHandle(Core(), d);
  ASSERT_EQ(d.status, RtHandleStatus::kOk);
  RtMotionHandle& handle = *RtFindMotionHandle(Core(), d.handle);
  RtMotionBlock* started = RtTakeMotionBlock(Core(), handle);
  RtMotionBlock* waiting = RtTakeMotionBlock(Core(), handle);
  ASSERT_NE(started, nullptr);
  ASSERT_NE(waiting, nullptr);
  // The two blocks differ only in the started bit, so whatever happens to one and not the other
  // depends on that bit.
  started->flags[0] = kRtBlockStarted | kRtBlockProfileValid;
  waiting->flags[0] = kRtBlockProfileValid;
  // Field 3, at offset 36, is the speed override; the NaNs leave the other five as they are. The
  // lambda has to return void because ASSERT_EQ returns from it on failure.
  auto send = [](double speedOverride) {
    CommandRecord r(-20, 0, 60);
    for (int i = 0; i < 6; ++i) r.Set<double>(12 + 8 * i, i == 3 ? speedOverride : kNaN);
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
  };
  Config().flags3 &= static_cast<uint16_t>(~0x1);  // blocks are re-planned one by one
  send(40);
  // Losing the profile-valid bit is what asks for a new plan. The waiting block keeps its bit.
  EXPECT_EQ(started->flags[0], kRtBlockStarted);
  EXPECT_EQ(waiting->flags[0], kRtBlockProfileValid);
  // The bit is put back so that the next send, with the same 40 percent, would show if it were
  // cleared again.
  started->flags[0] |= kRtBlockProfileValid;
  send(40);  // unchanged: nothing is planned again
  EXPECT_EQ(started->flags[0], kRtBlockStarted | kRtBlockProfileValid);
  Config().flags3 |= 0x1;  // the handle re-plans its blocks
  // The value has to differ from 40, or nothing would happen at all. In this mode the blocks stay
  // untouched and the request appears as bit 0x4 in the handle's flags.
  send(60);
  EXPECT_EQ(started->flags[0], kRtBlockStarted | kRtBlockProfileValid);
  EXPECT_NE(handle.flagsA & 0x4, 0);
}

// ---- -4 -------------------------------------------------------------------------------------

TEST_F(SystemCommandsTest, HoldIsRefusedWithOneAndChangesNothing) {
  // Each row breaks a single condition for a hold, so the status of 1 can be put down to that one.
  // The servo-off row, for instance, lacks only kRtOverrunCounting.
  const struct {
    const char* what;
    int16_t id;  // a negative identifier opens no handle
    uint16_t flags1, state;
  } cases[] = {
      {"no handle open", kRtPersistentIdentifier, kRtAxesStarted | kRtOverrunCounting, 3},
      {"already holding", kId, kRtAxesStarted | kRtOverrunCounting, 7},
      {"hold complete outside a return", kId, kRtAxesStarted | kRtOverrunCounting | kRtHoldComplete,
       3},
      {"servo off", kId, kRtAxesStarted, 3},
  };
  for (const auto& c : cases) {
    Config().flags1 = c.flags1;
    Config().systemState = c.state;
    Config().heldAxesMask = 0;
    // Compared with its length before the call rather than with 0, because nothing empties the
    // queue between rows.
    const uint16_t queued = Core().state->insertionQueue.count;
    // A nonzero time is given so that a hold accepted by mistake would leave a wait object behind,
    // which the check on holdWait would catch.
    CommandRecord r = Op(-4, c.id, 1.0);
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered) << c.what;
    EXPECT_EQ(r.Status(), 1) << c.what;
    EXPECT_EQ(r.Pending(), 0) << c.what;
    EXPECT_EQ(Config().systemState, c.state) << c.what;
    EXPECT_EQ(Config().heldAxesMask, 0u) << c.what;
    EXPECT_EQ(Config().holdWait, nullptr) << c.what;
    EXPECT_EQ(Core().state->insertionQueue.count, queued) << c.what;
  }
}

TEST_F(SystemCommandsTest, HoldPutsEveryCommandAxisOnTheHoldLevel) {
  Running();
  // Set beforehand to show that starting a hold clears the old "all at rest" result as well as
  // setting "axis moving". Otherwise the new hold could pass for finished.
  Config().flags2 |= kRtHoldAllAtRest;
  CommandRecord r = Op(-4, kId, 2.0);
  ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 1);
  EXPECT_EQ(Config().systemState, kRtSystemStateHolding);
  EXPECT_EQ(Config().heldAxesMask, 0b111u);
  EXPECT_EQ(PostedTo(RtLevel::kHold), 3);
  EXPECT_EQ(Config().flags2 & (kRtHoldAxisMoving | kRtHoldAllAtRest), kRtHoldAxisMoving);
  // The configuration points into the slot itself. The end of the hold is written there, and the
  // command finds it when its record is sent again.
  EXPECT_EQ(Config().holdStatusWord, &Slot(kId).secondStatus);
  EXPECT_NE(Config().holdWait, nullptr);
  // A hold of a returning machine is allowed once more.
  CommandRecord again = Op(-4, 6);
  Config().systemState = kRtSystemStateReturning;
  // Hold complete refuses a hold in the running state, as the refusal test shows, but not in the
  // returning state.
  Config().flags1 |= kRtHoldComplete;
  ASSERT_EQ(again.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(again.Status(), 0);
  // There is one hold status pointer for the machine, so the newer command takes it over from
  // identifier 5.
  EXPECT_EQ(Config().holdStatusWord, &Slot(6).secondStatus);
  EXPECT_EQ(Config().holdWait, nullptr);  // the first hold's wait went with it
}

// ---- -5 -------------------------------------------------------------------------------------

TEST_F(SystemCommandsTest, CycleStartIsRefusedUntilTheHoldIsComplete) {
  Running();
  // The state alone is not enough: kRtHoldComplete is still missing, so the command gets status
  // 25, starts nothing and leaves no motion handle taken.
  Config().systemState = kRtSystemStateHolding;
  CommandRecord r = Op(-5);
  ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(r.Status(), 25);
  EXPECT_EQ(r.Pending(), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateHolding);
  EXPECT_TRUE(intake_.frames.empty());
  EXPECT_EQ(Core().motionHandleUseMask, 0u);
}

TEST_F(SystemCommandsTest, CycleStartReturnsTheEligibleAxesAtAQuarterOverride) {
  Running();
  Config().flags1 |= kRtHoldComplete;
  Config().systemState = kRtSystemStateHolding;
  // X is beyond the 32-bit range and must come through as 50,000,000,000 / 10^6 = 50000 units. Y
  // has an offset of 1000 counts, so its entry has to be (1,000,000 - 1000) / 10^6 = 0.999.
  const int64_t returns[3] = {50'000'000'000, 1'000'000, -2'000'000};
  for (int i = 0; i < 3; ++i) axes_[i]->returnPosition = returns[i];
  axes_[1]->offset = 1000.0;
  axes_[2]->stateFlags |= 0x0100;  // in a special phase: stays where it is

  CommandRecord r = Op(-5);
  ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 1);
  EXPECT_EQ(Config().systemState, kRtSystemStateReturning);
  ASSERT_EQ(intake_.frames.size(), 1u);
  const RtMotionFrame& frame = intake_.frames[0];
  EXPECT_EQ(frame.kind, kRtMotionInterpolated);
  EXPECT_EQ(frame.statusWord, &Slot(kId).secondStatus);
  const RtMotionHandle* handle = RtFindMotionHandle(Core(), frame.handle);
  ASSERT_NE(handle, nullptr);
  EXPECT_FLOAT_EQ(handle->speedOverride, 0.25f);
  EXPECT_FLOAT_EQ(handle->accelerationOverride, 0.25f);
  EXPECT_FLOAT_EQ(handle->decelerationOverride, 0.25f);
  ASSERT_EQ(frame.count, 2);
  const char* names[] = {"X", "Y"};
  for (int i = 0; i < 2; ++i) {
    // The length is capped at 8 because a name that fills its field may have no terminator.
    EXPECT_EQ(std::string(frame.entries[i].name, strnlen(frame.entries[i].name, 8)), names[i]);
    // Turns the programmed value back into counts and adds the offset. Rounding to the nearest
    // count absorbs the floating-point error of the division by R.
    const double counts = frame.entries[i].value * 1e6 + axes_[i]->offset;
    EXPECT_EQ(std::llround(counts), returns[i]) << names[i];
  }
  EXPECT_DOUBLE_EQ(frame.entries[0].value, 50000.0);

  // The return block signals -2: the command ends.
  Slot(kId).secondStatus = -2;
  ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(r.Pending(), 0);
}

TEST_F(SystemCommandsTest, ARefusedReturnMoveLeavesTheMachineHeldAndNoHandle) {
  // 13 from the intake; 32 from the real motion command, whose axes have no servo here.
  const int16_t refusals[] = {13, 32};
  for (int16_t refusal : refusals) {
    Running();
    Config().flags1 |= kRtHoldComplete;
    Config().systemState = kRtSystemStateHolding;
    // The order of the refusals matters: the second pass removes the recording intake for good, so
    // the logged answer counts only in the first.
    intake_.answer = refusal;
    if (refusal == 32) RtInstallMotionIntake(nullptr);  // the default intake
    CommandRecord r = Op(-5, kId, 5.0);
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
    EXPECT_EQ(r.Status(), refusal);
    EXPECT_EQ(r.Pending(), 0);
    EXPECT_EQ(Config().systemState, kRtSystemStateHolding);
    // A handle is taken for the return move before the intake can refuse it, so the refusal has to
    // give it back. Left in use, such handles would fill the pool of four.
    EXPECT_EQ(Core().motionHandleUseMask, 0u) << refusal;
    EXPECT_EQ(Config().cycleStartWait, nullptr);
  }
}

// ---- -6 -------------------------------------------------------------------------------------

TEST_F(SystemCommandsTest, ResumeNeedsTheReturnToHaveEnded) {
  Config().systemState = kRtSystemStateHolding;
  // An arbitrary nonzero value: even a refused resume resets this word, though it leaves the state
  // alone.
  Config().transitionWord = 9;
  CommandRecord r(-6, kId, 12);
  ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(r.Status(), 25);
  EXPECT_EQ(Config().systemState, kRtSystemStateHolding);
  EXPECT_EQ(Config().transitionWord, 0);
}

TEST_F(SystemCommandsTest, ResumeRunsAgainAndReplansTheHeldQueues) {
  Running();
  Config().systemState = kRtSystemStateReturning;
  Config().flags1 |= kRtReturnDone;
  for (RtAxis* axis : axes_) axis->returnValid = 1;
  RtHandleDefinition d;
  RtDefineMotionHandle(Core(), d);
  RtMotionHandle& handle = *RtFindMotionHandle(Core(), d.handle);
  // Bits 0 and 1 stand for X and Y. Resume gives the handle back to just these axes, so Z must
  // still have no owner at the end.
  handle.axisMask = 0b011;
  handle.startedBlocks = 2;
  handle.optionFlags |= kRtZeroOverrideHold | kRtBlendingOff4;
  handle.speedOverride = 0;
  handle.decelerationOverride = 0;
  RtMotionBlock& block = *RtTakeMotionBlock(Core(), handle);
  // A block as the hold left it. Resume has to drop the started and profile-valid bits but keep
  // the last-block mark, which belongs to the programmed path and not to its execution.
  block.flags[0] = kRtBlockStarted | kRtBlockLast | kRtBlockProfileValid;
  // Resume clears 0x0600 and keeps 0x0001, and in the next word it sets 0x0040.
  block.flags[1] = 0x0601;
  block.flags[2] = 0;
  // Cleared so that ownership seen after the resume can only have been set by the resume.
  for (RtAxis* axis : axes_) axis->owningHandle = nullptr;

  CommandRecord r(-6, kId, 12);
  ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(Config().systemState, kRtSystemStateRunning);
  EXPECT_EQ(Config().flags1 & kRtReturnDone, 0);
  for (RtAxis* axis : axes_) EXPECT_EQ(axis->returnValid, 0);
  // Left its level by the hold: queued again, to be planned and started anew.
  EXPECT_EQ(block.flags[0], kRtBlockLast);
  EXPECT_EQ(block.flags[1], 0x0001);
  EXPECT_EQ(block.flags[2], 0x0040);
  EXPECT_EQ(handle.startedBlocks, 0);
  EXPECT_EQ(handle.optionFlags & (kRtZeroOverrideHold | kRtBlendingOff4), 0);
  EXPECT_FLOAT_EQ(handle.speedOverride, 1.0f);
  EXPECT_FLOAT_EQ(handle.decelerationOverride, 1.0f);
  EXPECT_EQ(axes_[0]->owningHandle, &handle);
  EXPECT_EQ(axes_[1]->owningHandle, &handle);
  EXPECT_EQ(axes_[2]->owningHandle, nullptr);
}

// ---- -7 -------------------------------------------------------------------------------------

TEST_F(SystemCommandsTest, StopEntersTheStopLevelAndKeepsAFailedServoOn) {
  const struct {
    // Running and holding both go to state 5, but an emergency state has to survive the stop.
    uint16_t before, after;
  } cases[] = {{3, 5}, {7, 5}, {kRtSystemStateEmergency, kRtSystemStateEmergency}};
  for (const auto& c : cases) {
    // Only the axes are started. Unlike a hold, a stop is accepted without the overrun counting
    // flag.
    Config().flags1 = kRtAxesStarted;
    Config().systemState = c.before;
    Config().stopGroupMask = 0x4;
    // Emptied for each row, so that the count covers this stop alone and entry 0 is its task.
    Core().state->insertionQueue.count = 0;
    CommandRecord r = Op(-7, kId, 10.0);
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
    EXPECT_EQ(r.Status(), 0);
    EXPECT_EQ(r.Pending(), 1);
    EXPECT_EQ(Config().systemState, c.after);
    EXPECT_EQ(Config().stopGroupMask, 0u);
    EXPECT_EQ(Config().stopStatusWord, &Slot(kId).secondStatus);
    EXPECT_NE(Config().stopWait, nullptr);
    EXPECT_EQ(PostedTo(RtLevel::kStop), 1);
    EXPECT_EQ(Core().state->insertionQueue.entries[0].context, Core().timing);
    EXPECT_NE(StatusWord() & kRtStatusStopping, 0);
    EXPECT_EQ(Config().heldAxesMask, 0u);  // no motion level busy: no hold first
    Slot(kId).secondStatus = -1;           // as the stop's end signals it
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
    EXPECT_EQ(r.Pending(), 0);
  }
}

TEST_F(SystemCommandsTest, StopWhileTheMotionLevelRunsHoldsQuietlyFirst) {
  Running();
  RtTaskRecord& motion = *Core().state->levels[LevelSlot(RtLevel::kInterpolation)];
  uint8_t busy = 0;
  // One entry in the level's context list makes the level count as busy. Its content does not
  // matter here, so the address of a local byte serves.
  motion.contexts[motion.count++] = &busy;
  CommandRecord r = Op(-7, kId);
  ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
  // Taken out straight after the command, so the level does not keep a pointer to a local
  // variable. Clearing index 0 relies on the list having been empty before.
  motion.count = 0;
  motion.contexts[0] = nullptr;
  EXPECT_EQ(r.Status(), 0);
  EXPECT_EQ(Config().flags1 & (kRtQuietHold | kRtAxisHandleOpen), kRtQuietHold | kRtAxisHandleOpen);
  EXPECT_EQ(Config().heldAxesMask, 0b111u);
  // The quiet hold has neither a status word nor a wait of its own. Only the stop reports to the
  // slot, so the end of the hold can't be taken for the end of the command.
  EXPECT_EQ(Config().holdStatusWord, nullptr);
  EXPECT_EQ(Config().holdWait, nullptr);
  EXPECT_EQ(Config().stopStatusWord, &Slot(kId).secondStatus);
  EXPECT_EQ(Config().systemState, kRtSystemStateStopping);
  EXPECT_EQ(PostedTo(RtLevel::kHold), 3);
  EXPECT_EQ(PostedTo(RtLevel::kStop), 1);
}

// ---- the multi-call endings of the system codes -------------------------------------------

// A starter that leaves the operation to the status words, so that the endings are seen
// apart from the operations.
RtMultiCallStart KeepRunning(RtCommand& /*command*/, RtMultiCallWords /*words*/) {
  return RtMultiCallStart::kRunning;
}

// Swaps only the multi-call starter of one row and puts the saved row back on destruction. Without
// that, later tests would meet a command that never starts its operation. The code must have a
// row, as the lookup result is used unchecked.
class ReplacedRow {
 public:
  explicit ReplacedRow(int16_t code) {
    const RtCommandRow* row = RtFindCommandRow(code);
    RtCommandRow replacement = *row;
    replacement.multiCall = KeepRunning;
    EXPECT_TRUE(RtReplaceCommandRow(replacement, &original_));
  }
  ~ReplacedRow() { RtReplaceCommandRow(original_, nullptr); }

 private:
  RtCommandRow original_{};
};

TEST_F(SystemCommandsTest, EachSystemCodeEndsOnItsOwnWords) {
  // A -1 in the first word is a failure and gives 44, while a -1 in the second is a normal end.
  // Only a failed servo-on raises the emergency. A -2 in the second word ends a cycle start, but
  // leaves a hold pending.
  const struct {
    const char* what;
    int16_t code;
    bool firstWord;  // the word the task writes
    int16_t value;
    int16_t status;
    uint16_t pending;
    bool emergency;  // state 8 and second flag bit 0
  } cases[] = {
      {"servo on fails", -2, true, -1, 44, 0, true},
      {"servo on ends", -2, false, -1, 0, 0, false},
      {"axis start fails", -1, true, -1, 44, 0, false},
      {"emergency fails", -3, true, -1, 44, 0, false},
      {"cycle start ends with its return move", -5, false, -2, 0, 0, false},
      {"cycle start fails", -5, true, -1, 44, 0, false},
      {"a hold's -2 is no end", -4, false, -2, 0, 1, false},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each code gets its own starter back before the next row
    // is tried.
    ReplacedRow row(c.code);
    Config().systemState = kRtSystemStateRunning;
    Config().flags2 = 0;
    CommandRecord r = Op(c.code);
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered) << c.what;
    // The slot must be open and waiting before its word is written, or the second send would have
    // nothing to finish.
    ASSERT_EQ(r.Pending(), 1) << c.what;
    (c.firstWord ? Slot(kId).firstStatus : Slot(kId).secondStatus) = c.value;
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered) << c.what;
    EXPECT_EQ(r.Status(), c.status) << c.what;
    EXPECT_EQ(r.Pending(), c.pending) << c.what;
    EXPECT_EQ(Config().systemState, c.emergency ? kRtSystemStateEmergency : kRtSystemStateRunning)
        << c.what;
    EXPECT_EQ((Config().flags2 & kRtGeneralEmergency) != 0, c.emergency) << c.what;
  }
}

TEST_F(SystemCommandsTest, TheEndOfAStopFreesEverySlotButThePersistentOne) {
  ReplacedRow row(-7);
  // Slots taken by dwells of 0 s, which end at once.
  CommandRecord dwell(11, 6, 20);
  dwell.Set<double>(12, 0.0);
  ASSERT_EQ(dwell.Send(), CoreCommandAnswer::Answered);
  CommandRecord persistent(11, kRtPersistentIdentifier, 20);
  persistent.Set<double>(12, 0.0);
  ASSERT_EQ(persistent.Send(), CoreCommandAnswer::Answered);
  // Kept as a reference because the stop sets the identifier to 0, after which Slot(6) would no
  // longer find it.
  RtAxisHandleSlot& six = Slot(6);
  six.coreHandle = 0x0102;
  CommandRecord stop = Op(-7);
  ASSERT_EQ(stop.Send(), CoreCommandAnswer::Answered);
  // Three slots are taken, but the persistent one is not counted: only identifiers 5 and 6 are.
  EXPECT_EQ(RtAxisHandles().openCount, 2);
  EXPECT_NE(Config().flags1 & kRtAxisHandleOpen, 0);

  // A failed stop frees nothing.
  Slot(kId).firstStatus = -1;
  ASSERT_EQ(stop.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(stop.Status(), 44);
  EXPECT_EQ(RtAxisHandles().openCount, 2);

  // The failed command is over, so a new record with the same identifier starts the stop afresh.
  // This time the end arrives in the second word.
  CommandRecord again = Op(-7);
  ASSERT_EQ(again.Send(), CoreCommandAnswer::Answered);
  Slot(kId).secondStatus = -1;
  ASSERT_EQ(again.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(again.Status(), 0);
  EXPECT_EQ(again.Pending(), 0);
  int used = 0;
  // An identifier of 0 marks a free slot. The one still in use is the persistent slot.
  for (const RtAxisHandleSlot& slot : RtAxisHandles().slots) used += slot.identifier != 0 ? 1 : 0;
  EXPECT_EQ(used, 1);
  EXPECT_EQ(six.identifier, 0);
  EXPECT_EQ(six.coreHandle, -0x0102);  // its core handle is left behind
  EXPECT_EQ(Slot(kRtPersistentIdentifier).kind, kRtAxisHandleSlotKind);
  EXPECT_EQ(RtAxisHandles().openCount, 0);
  // The flag goes with the last counted handle, even though the persistent slot is still taken.
  EXPECT_EQ(Config().flags1 & kRtAxisHandleOpen, 0);
}

// An operation with nothing to wait for ends at its first call.
class NoAxesSystemTest : public AxisCoreTest {};

TEST_F(NoAxesSystemTest, AxisStartWithoutPhysicalAxesEndsAtTheFirstCall) {
  CommandRecord start(-1, kId, 20);
  // A wait of 5 s is allowed, yet the command must not stay pending: this fixture declares no
  // axes, so nothing has to report back.
  start.Set<double>(12, 5.0);
  ASSERT_EQ(start.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(start.Status(), 0);
  EXPECT_EQ(start.Pending(), 0);
  EXPECT_NE(Core().config->flags1 & kRtAxesStarted, 0);
}

}  // namespace
}  // namespace core_testing
