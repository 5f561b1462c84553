// The motion services of the task levels: travel tests, block stop, lag factor, pulse
// divider and frequency, gear and entry lookups.
#include "driver/core/axes/rt_axis_services.h"

#include <gtest/gtest.h>

#include <cmath>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/tick_harness.h"

namespace {

using core_testing::CommandRecord;

// Each test starts from a freshly created core that holds the single axis X. The minimum step of
// 100 is asserted because the travel tests build on it: 100 past a limit still passes, 101 does
// not.
class RtAxisServices : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandRecord create = core_testing::CreationRecord(core_testing::CoreShape{});
    ASSERT_EQ(create.Send(), CoreCommandAnswer::Answered);
    ASSERT_EQ(Core().config->resolution.minimumStep, 100.0f);
    core_testing::AxisValues v;
    CommandRecord axis = core_testing::AxisRecord(v);
    axis.Send();
    ASSERT_EQ(axis.Status(), 0);
  }
  // The handle table and the switch test outlive a single test, so both are put back here.
  // Otherwise AllActive would go on answering for the tests that follow.
  void TearDown() override {
    RtResetAxisHandleTable(nullptr);
    RtInstallSwitchTest(nullptr);
  }
  RtCoreDescriptor& Core() { return *RtCoreRoot(); }
  RtAxis& X() { return core_testing::AxisNamed(Core(), "X"); }

  core_testing::TickHarness ticks_;
};

bool AllActive(const RtSwitch&) { return true; }

// Software limits count only once state bit 0x2 is set, so the same target of upper + 101 first
// passes and then fails. The refused check also hands back the limit itself as the position to
// use.
TEST_F(RtAxisServices, TravelLimitsOfAReferencedAxis) {
  RtAxis& x = X();
  const double upper = x.upperLimit;  // 5e8, offset 0
  EXPECT_EQ(RtCheckTravel(Core(), x, upper + 101).result, 0) << "not referenced";
  x.stateFlags |= 0x2;
  EXPECT_EQ(RtCheckTravel(Core(), x, upper + 100).result, 0);
  const RtTravelCheck beyond = RtCheckTravel(Core(), x, upper + 101);
  // The low byte 19 names the limit error and 0x100 adds that it was the upper side; the lower
  // side returns the bare 19.
  EXPECT_EQ(beyond.result, 19 | 0x100);
  EXPECT_EQ(beyond.position, upper);
  const RtTravelCheck below = RtCheckTravel(Core(), x, x.lowerLimit - 101);
  EXPECT_EQ(below.result, 19);
  EXPECT_EQ(below.position, x.lowerLimit);
  // The target lies 5 inside the limit, but the margin of 10 is not kept, so it is refused. Here
  // the margin narrows the range, while the 100 in RtCheckTravel widens it.
  EXPECT_EQ(RtClampTravel(Core(), x, upper - 5, 10).result, 19 | 0x100) << "the caller's margin";
}

// The direction comes from comparing the target with the commanded position of 1000: 2000 asks the
// positive switch, 500 the negative one, and 1000 neither. A blocked move returns the commanded
// position, so the axis stays put.
TEST_F(RtAxisServices, AnActiveOvertravelSwitchStopsTheMoveTowardIt) {
  RtAxis& x = X();
  x.positiveOvertravel = RtSwitch{12, 0, 1};
  x.commandedPosition = 1000;
  RtInstallSwitchTest(AllActive);
  const RtTravelCheck up = RtCheckTravel(Core(), x, 2000);
  EXPECT_EQ(up.result, 61);
  EXPECT_EQ(up.position, 1000) << "no motion";
  EXPECT_EQ(RtCheckTravel(Core(), x, 500).result, 0) << "no negative switch bound";
  EXPECT_EQ(RtCheckTravel(Core(), x, 1000).result, 0) << "standing still";
}

// The frequency is 1e6 / (2 * (n + 1)). With a last argument of 0, n is the command word read high
// byte first: 4 gives 1e6 / 10. A nonzero argument takes its place: 9 gives 1e6 / 20. The word
// 0xFFFF means no pulses and yields 0.
TEST_F(RtAxisServices, PulseFrequencyAndDivider) {
  core_testing::FakeUnitImage image(64);
  RtAxis axis{};
  axis.command.type = 1100;
  axis.commandCell = image.Bytes() + 8;
  image.Bytes()[8] = 0xFF;
  image.Bytes()[9] = 0xFF;
  EXPECT_EQ(RtPulseFrequency(Core(), axis, 0).frequency, 0.0);
  image.Bytes()[8] = 0x00;
  image.Bytes()[9] = 0x04;  // byte-swapped 4
  EXPECT_DOUBLE_EQ(RtPulseFrequency(Core(), axis, 0).frequency, 1e6 / 10);
  EXPECT_DOUBLE_EQ(RtPulseFrequency(Core(), axis, 9).frequency, 1e6 / 20);
  EXPECT_EQ(RtPulseDivider(Core(), axis, 1e6), 1u) << "a computed 0 is 1";
  // This is the inverse of the frequency formula: 1e6 / (2 * 50000) - 1 = 9.
  EXPECT_EQ(RtPulseDivider(Core(), axis, 50000), 9u);
  // Zero, negative, NaN and infinite frequencies give no usable quotient, so they all end at the
  // largest divider.
  for (double f : {0.0, -5.0, std::nan(""), HUGE_VAL}) {
    EXPECT_EQ(RtPulseDivider(Core(), axis, f), kRtLargestDivider) << f;
  }
  axis.commandCell = image.Bytes() + 63;  // the word would end outside the image
  EXPECT_EQ(RtPulseFrequency(Core(), axis, 0).frequency, 0.0);
  // A command type other than pulse is told apart by result 1 from the frequency and by divider 0,
  // a value the pulse path above raises to 1.
  axis.command.type = 0;
  EXPECT_EQ(RtPulseFrequency(Core(), axis, 0).result, 1);
  EXPECT_EQ(RtPulseDivider(Core(), axis, 100), 0u);
}

// The factor is (1 - feed forward) / gain / 1024, here 0.8 / 0.5 / 1024. Bit 0 of the flag word
// leaves the feed forward out, and mode bit 0x200 forces the factor to 0.
TEST_F(RtAxisServices, LagFactor) {
  RtAxis& x = X();
  alignas(8) uint8_t bytes[sizeof(RtAxisPosition)] = {};
  auto* record = reinterpret_cast<RtAxisPosition*>(bytes);
  x.position = record;
  record->proportionalGain = 0.5f;
  record->velocityFeedForward = 0.2f;
  RtLagFactor(x);
  EXPECT_FLOAT_EQ(record->lagFactor, float(0.8 / 0.5 / 1024));
  record->flagWord = 1;
  RtLagFactor(x);
  EXPECT_FLOAT_EQ(record->lagFactor, float(1 / 0.5 / 1024));
  record->modeWord = 0x200;
  RtLagFactor(x);
  EXPECT_EQ(record->lagFactor, 0.0f);
  // The record lives in this function's stack frame, so the axis must let go of it before the test
  // returns.
  x.position = nullptr;
}

// Stopping a handle starts its first planned block without the old profile and blend, and posts it
// to the interpolation level. The block behind it is only marked as stopped.
TEST_F(RtAxisServices, BlockStopStartsTheFirstPlannedBlockThatHasNotStarted) {
  RtMotionHandle& h = *core_testing::DefineDefaultHandle(Core());
  RtMotionBlock* planned = RtTakeMotionBlock(Core(), h);
  RtMotionBlock* later = RtTakeMotionBlock(Core(), h);
  planned->handle = later->handle = &h;
  h.queuedBlocks = 2;
  planned->flags[0] = kRtBlockPlanned | kRtBlockProfileValid;
  planned->blendKind = 3;
  later->flags[0] = kRtBlockPlanned;
  // Setup may have left posts in the queue, so the new entry is looked for at the old count.
  const uint16_t queued = Core().state->insertionQueue.count;
  RtStopHandleBlocks(Core(), &h);
  EXPECT_EQ(h.startedBlocks, 1);
  EXPECT_NE(planned->flags[0] & kRtBlockStarted, 0);
  EXPECT_EQ(planned->flags[0] & kRtBlockProfileValid, 0);
  EXPECT_EQ(planned->blendKind, 0);
  EXPECT_EQ(later->flags[0] & kRtBlockStarted, 0);
  EXPECT_NE(later->flags[0] & kRtBlockStoppedByHandle, 0);
  ASSERT_EQ(Core().state->insertionQueue.count, queued + 1);
  const RtTaskQueueEntry& entry = Core().state->insertionQueue.entries[queued];
  EXPECT_EQ(entry.level, LevelNumber(RtLevel::kInterpolation));
  EXPECT_EQ(entry.context, planned);
}

TEST_F(RtAxisServices, GearAndEntryLookups) {
  RtMotionHandle& h = *core_testing::DefineDefaultHandle(Core());
  RtMotionBlock& block = *RtTakeMotionBlock(Core(), h);
  RtBlockAxisChunk& chunk = *RtTakeAxisChunk(Core(), block);
  chunk.used = 1;
  chunk.entries[0].axis = &X();
  chunk.entries[0].cosine = 0.5;
  EXPECT_EQ(RtFindBlockAxisEntry(block, &X()), &chunk.entries[0]);
  RtGearRecord gear{};
  gear.masterAxis = &X();
  gear.ratio = 2.0f;
  double value = 1.0;
  // The value is changed in place, from 1 to 3, using the cosine of the master's entry in the
  // block.
  RtGearedCosine(&value, block, gear);
  EXPECT_DOUBLE_EQ(value, 3.0);
  RtAxis other{};
  gear.masterAxis = &other;
  RtGearedCosine(&value, block, gear);
  EXPECT_DOUBLE_EQ(value, 3.0) << "a master without an entry leaves the value";
  EXPECT_NE(RtTakeCoordinationRecord(Core()), nullptr);
  // The gear above is a local record that was never linked into the core, so X is no master there.
  bool notMaster = true;
  RtIsGearMaster(Core(), &X(), &notMaster);
  EXPECT_TRUE(notMaster);
}

}  // namespace
