// The machine stop level on a ticking core: what it waits for, what a full stop empties and
// what a partial stop leaves alone. Level 18 is replaced by a recorder, so that the stop's
// end is seen as the stop level hands it over.
#include "driver/core/levels/rt_stop_level.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_binding.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_image_size.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_point_tables.h"
#include "driver/core/levels/rt_system_commands.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/core_inspector.h"
#include "driver/core/testing/level_probes.h"

namespace core_testing {
namespace {

struct Finished {
  const void* context;
  uint16_t endCode;
};
std::vector<Finished>* gFinished = nullptr;

// Level 18 as a recorder: the end code the context arrived with, then out of the level.
void RecordCompletion(void* context, RtTaskRecord* /*task*/) {
  const RtCoreDescriptor& core = *RtCoreRoot();
  const uint16_t code = context == core.timing ? core.timing->endCode : 0;
  gFinished->push_back({context, code});
  RtPostTaskRemove(*core.state, RtLevel::kCompletion, context);
}

class StopLevelTest : public AxisCoreTest {
 protected:
  void SetUp() override {
    AxisCoreTest::SetUp();
    const struct {
      const char* name;
      uint16_t group;
    } axes[] = {{"X", 2}, {"Y", 0}, {"Z", 3}};
    for (int i = 0; i < 3; ++i) {
      AxisValues v;
      v.name = axes[i].name;
      v.commandChannel = static_cast<uint16_t>(i + 1);
      v.machineGroup = axes[i].group;
      v.timeAcc = 2.0;  // a ramp this long lowers the acceleration in use
      axes_[i] = &DeclareAxis(v);
      rampedAcceleration_[i] = axes_[i]->limits[1];
      ASSERT_LT(rampedAcceleration_[i], axes_[i]->configuredLimits[1]);
    }
    StartAxes();
    gFinished = &finished_;
    recordedRoutine_ = Level(RtLevel::kCompletion).routine;
    Level(RtLevel::kCompletion).routine = RecordCompletion;
  }
  void TearDown() override {
    gFinished = nullptr;
    AxisCoreTest::TearDown();
  }

  // -1 binds and starts the axes (level 3); its poll ends once they all are.
  void StartAxes() {
    CommandRecord start(-1, 1, 20);
    start.Set<double>(12, 5.0);
    ASSERT_EQ(start.Send(), CoreCommandAnswer::Answered);
    for (int i = 0; i < 50 && start.Pending() != 0; ++i) {
      ticks_.TickN(1);
      ASSERT_EQ(start.Send(), CoreCommandAnswer::Answered);
    }
    ASSERT_EQ(start.Pending(), 0);
    ASSERT_EQ(start.Status(), 0);
    for (RtAxis* axis : axes_) ASSERT_NE(axis->position, nullptr);
  }
  RtTaskRecord& Level(RtLevel level) { return *Core().state->levels[LevelSlot(level)]; }
  void Stop(uint64_t groups) {
    RtSystemOperation operation;
    operation.groupMask = groups;
    RtStop(Core(), operation);
    ASSERT_EQ(operation.status, 0);
  }
  int StopEnds() const {
    int n = 0;
    for (const Finished& f : finished_) {
      if (f.context == RtCoreRoot()->timing) {
        EXPECT_EQ(f.endCode, kRtMachineStopEndCode);
        ++n;
      }
    }
    return n;
  }
  // A context the stop must see. The marker is no record of the level, so the level runs
  // nothing in this test's core (the core is the test's own).
  void Occupy(RtLevel level) {
    Level(level).routine = nullptr;
    RtPostTaskInsert(*Core().state, level, &marker_);
  }
  // Moves the axis away from its configuration the way a run leaves it.
  static void Disturb(RtAxis& axis) {
    axis.limits[0] = 7;
    axis.limits[1] = 7;
    axis.position->proportionalGain = 0;
    axis.position->optionFlags = 0xFFFF;
    axis.handleSpeedFactor = 0.5f;
    axis.returnValid = 1;
    axis.resolvedKind[0] = 6;
    axis.commandedPosition = 123;
  }
  bool Reset(const RtAxis& axis) const {
    return axis.limits[0] == axis.configuredLimits[0] &&
           axis.limits[1] == rampedAcceleration_[axis.header.index - 1] &&
           axis.position->proportionalGain == axis.kp &&
           axis.position->optionFlags == RtServoOptionBits(axis) &&
           axis.handleSpeedFactor == 1.0f && axis.returnValid == 0 &&
           axis.resolvedKind[0] == (axis.anticollisionKind[0] & 7) &&
           axis.commandedPosition == axis.position->setPoint;
  }

  RtAxis* axes_[3] = {};
  int32_t rampedAcceleration_[3] = {};  // the acceleration in use after the definition
  std::vector<Finished> finished_;
  uint8_t marker_ = 0;
  RtTaskRoutine recordedRoutine_ = nullptr;  // level 18's own
};

TEST_F(StopLevelTest, AFullStopWaitsUntilTheMachineIsAtRest) {
  RtAxis& x = *axes_[0];
  ASSERT_NE(x.position, nullptr);
  ASSERT_NE(Core().config->coreMemoryRequest, nullptr);
  const struct {
    const char* what;
    std::function<void(bool)> hold;  // true: the condition holds; false: it is gone
  } cases[] = {
      {"a context on level 17",
       [&](bool on) {
         if (on)
           Occupy(RtLevel::kHoldRequest);
         else
           RtPostTaskRemove(*Core().state, RtLevel::kHoldRequest, &marker_);
       }},
      {"an axis still moving",
       [&](bool on) {
         x.stateFlags = on ? (x.stateFlags | kRtStateServoOn)
                           : static_cast<uint16_t>(x.stateFlags & ~kRtStateServoOn);
         x.position->lastStep = on ? 4 : 0;
       }},
      {"a brake being released",
       [&](bool on) {
         x.startFlags = on ? (x.startFlags | kRtStartBrakeReleasing)
                           : static_cast<uint16_t>(x.startFlags & ~kRtStartBrakeReleasing);
       }},
      {"a spindle in use", [&](bool on) { Core().config->spindleUse[3] = on ? 1 : 0; }},
      {"a memory request pending",
       [&](bool on) {
         ticks_.ServeMemoryRequests(!on);  // the driver has not served it yet
         Core().config->coreMemoryRequest->releaseState = on ? 1 : 0;
       }},
  };
  for (const auto& c : cases) {
    finished_.clear();
    c.hold(true);
    ticks_.TickN(1);  // the condition is in place before the stop
    Disturb(x);
    Stop(0);
    ticks_.TickN(3);
    EXPECT_EQ(StopEnds(), 0) << c.what;
    EXPECT_EQ(Level(RtLevel::kStop).count, 1) << c.what;
    EXPECT_EQ(x.limits[0], 7) << c.what;
    c.hold(false);
    ticks_.TickN(1);
    EXPECT_EQ(StopEnds(), 1) << c.what;
    EXPECT_EQ(Level(RtLevel::kStop).count, 0) << c.what;
    EXPECT_TRUE(Reset(x)) << c.what;
  }
}

TEST_F(StopLevelTest, AFullStopEmptiesTheMotionLevelsAndResetsEveryAxis) {
  Occupy(RtLevel::kTrace);
  Occupy(RtLevel::kCondition);
  ticks_.TickN(1);
  ASSERT_EQ(Level(RtLevel::kTrace).count, 1);
  RtConfigRecord& config = *Core().config;
  config.flags1 |= kRtFlag1Bit9;
  config.pendingCounters[2] = 9;
  config.machineStateBytes[0] = 1;
  for (RtAxis* axis : axes_) Disturb(*axis);
  Stop(0);
  ticks_.TickN(1);
  EXPECT_EQ(StopEnds(), 1);
  EXPECT_EQ(Level(RtLevel::kTrace).count, 0);
  EXPECT_EQ(Level(RtLevel::kCondition).count, 0);
  EXPECT_EQ(Level(RtLevel::kTrace).contexts[0], nullptr);
  EXPECT_EQ(config.flags1 & kRtFlag1Bit9, 0);
  // Level 9 is empty: the overrun counting goes off with it.
  EXPECT_EQ(config.flags1 & kRtOverrunCounting, 0);
  EXPECT_EQ(config.pendingCounters[2], 0u);
  EXPECT_EQ(config.machineStateBytes[0], 0);
  for (RtAxis* axis : axes_) EXPECT_TRUE(Reset(*axis)) << axis->header.index;
}

TEST_F(StopLevelTest, APartialStopWaitsForAndResetsOnlyItsGroups) {
  RtAxis& x = *axes_[0];  // group 2
  RtAxis& y = *axes_[1];  // group 0
  RtAxis& z = *axes_[2];  // group 3
  Occupy(RtLevel::kTrace);
  ticks_.TickN(1);
  RtMotionHandle handle{};
  x.owningHandle = &handle;
  y.owningHandle = &handle;  // outside the groups: not waited for
  for (RtAxis* axis : axes_) Disturb(*axis);
  uint8_t* memory = Core().holdMemories.data;
  ASSERT_NE(memory, nullptr);
  memory[0] = 1;  // in use
  Stop(0x2);
  ticks_.TickN(2);
  EXPECT_EQ(StopEnds(), 0);
  x.owningHandle = nullptr;
  ticks_.TickN(1);
  EXPECT_EQ(StopEnds(), 1);
  EXPECT_TRUE(Reset(x));
  EXPECT_FALSE(Reset(y));
  EXPECT_FALSE(Reset(z));
  EXPECT_EQ(y.limits[0], 7);
  EXPECT_EQ(Level(RtLevel::kTrace).count, 1);  // a partial stop empties no level
  EXPECT_EQ(memory[0], 1);                     // nor frees a hold memory
  y.owningHandle = nullptr;
}

TEST_F(StopLevelTest, StopEndsThroughTheCompletionAndFreesTheSlots) {
  Level(RtLevel::kCompletion).routine = recordedRoutine_;  // the real completion
  CommandRecord other(-4, 6, 20);  // takes a second slot; refused (no servo), still open
  ASSERT_EQ(other.Send(), CoreCommandAnswer::Answered);
  Core().config->systemState = kRtSystemStateEmergency;
  CommandRecord stop(-7, 7, 20);
  stop.Set<double>(12, 10.0);
  ASSERT_EQ(stop.Send(), CoreCommandAnswer::Answered);
  ASSERT_EQ(stop.Pending(), 1);
  ticks_.TickN(1);
  ASSERT_EQ(stop.Send(), CoreCommandAnswer::Answered);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_EQ(stop.Pending(), 0);
  EXPECT_EQ(Core().config->systemState, kRtSystemStateRunning);
  EXPECT_EQ(Core().config->flags1 & (kRtStopRunning | kRtAxisHandleOpen), 0);
  EXPECT_EQ(Core().config->stopStatusWord, nullptr);
  for (const RtAxisHandleSlot& slot : RtAxisHandles().slots) EXPECT_EQ(slot.identifier, 0);
}

// With the real levels: -2, then a hold that ends once every held axis is at rest, and a
// stop that ends the held machine.
TEST_F(StopLevelTest, AHoldEndsAtRestAndAStopEndsTheHeldMachine) {
  Level(RtLevel::kCompletion).routine = recordedRoutine_;
  auto runToEnd = [&](CommandRecord& r) {
    ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
    for (int i = 0; i < 20 && r.Pending() != 0; ++i) {
      ticks_.TickN(1);
      ASSERT_EQ(r.Send(), CoreCommandAnswer::Answered);
    }
    EXPECT_EQ(r.Pending(), 0);
    EXPECT_EQ(r.Status(), 0);
  };
  CommandRecord servo(-2, 5, 20);
  runToEnd(servo);
  ASSERT_EQ(Core().config->systemState, kRtSystemStateRunning);
  CommandRecord hold(-4, 5, 20);
  runToEnd(hold);
  EXPECT_EQ(Core().config->systemState, kRtSystemStateHolding);
  EXPECT_NE(Core().config->flags1 & kRtHoldComplete, 0);
  EXPECT_EQ(Core().config->heldAxesMask, 0u);
  for (RtAxis* axis : axes_) EXPECT_NE(axis->returnValid, 0);
  CommandRecord stop(-7, 5, 20);
  runToEnd(stop);
  EXPECT_EQ(Core().config->systemState, kRtSystemStateRunning);
  EXPECT_EQ(Core().config->flags1 & kRtHoldComplete, 0);
  for (RtAxis* axis : axes_) EXPECT_EQ(axis->returnValid, 0);
}

// Level 8 holds the point tables. A full stop asks each to stop (run bit 27, the other bits
// kept) and ends only once the level is empty; a partial stop neither asks nor waits.
TEST_F(StopLevelTest, AFullStopAsksEveryTableToStopAndWaitsForThem) {
  constexpr uint32_t kRunning = 1u << 24, kCyclic = 1u << 4, kStopRequest = 1u << 27;
  RtPointTable table{};
  table.runFlags = kRunning | kCyclic;
  table.stateFlags = 0x5;
  {
    ContextKeeper keeper(Core(), RtLevel::kPointTable, 1000, &table);  // level 8 keeps it
    ticks_.TickN(1);
    ASSERT_EQ(Level(RtLevel::kPointTable).count, 1);

    Stop(0x2);  // X's group; X has no handle
    ticks_.TickN(1);
    EXPECT_EQ(StopEnds(), 1);
    EXPECT_EQ(table.runFlags, kRunning | kCyclic);

    finished_.clear();
    Stop(0);
    ticks_.TickN(2);
    EXPECT_EQ(StopEnds(), 0);
    EXPECT_EQ(table.runFlags, kRunning | kCyclic | kStopRequest);
    EXPECT_EQ(table.stateFlags, 0x5u);
  }  // the table leaves the level
  ticks_.TickN(1);
  EXPECT_EQ(StopEnds(), 1);
  EXPECT_EQ(Level(RtLevel::kPointTable).count, 0);
}

// A full stop frees every hold memory (its in-use word; the masks and positions stay for
// the next user) and drops registry entries that name no table, or no buffer the core holds.
TEST_F(StopLevelTest, AFullStopFreesTheHoldMemoriesAndDropsEmptyRegistryEntries) {
  RtByteTable& memories = Core().holdMemories;
  ASSERT_NE(memories.data, nullptr);
  ASSERT_GT(memories.count, 1u);
  const uint32_t firstAndLast[] = {0, memories.count - 1};
  for (uint32_t i : firstAndLast) {
    uint8_t* memory = memories.data + i * kRtHoldMemoryBytes;
    const uint16_t inUse = 0x8001;
    std::memcpy(memory, &inUse, sizeof inUse);
    memory[2] = 0x7;  // the mask of detached axes
  }
  RtByteTable& registry = Core().pointTables;
  ASSERT_NE(registry.data, nullptr);
  ASSERT_GT(registry.count, 2u);
  uint8_t* empty = registry.data;
  uint8_t* named = registry.data + 2 * kRtPointTableBytes;
  for (uint8_t i = 2; i < kRtPointTableBytes; ++i) empty[i] = i;  // pointer and size, no table
  for (uint8_t i = 0; i < kRtPointTableBytes; ++i) named[i] = static_cast<uint8_t>(0x10 + i);

  Stop(0);
  ticks_.TickN(1);
  ASSERT_EQ(StopEnds(), 1);
  for (uint32_t i : firstAndLast) {
    const uint8_t* memory = memories.data + i * kRtHoldMemoryBytes;
    EXPECT_EQ(memory[0], 0) << i;
    EXPECT_EQ(memory[1], 0) << i;
    EXPECT_EQ(memory[2], 0x7) << i;
  }
  for (uint8_t i = 0; i < kRtPointTableBytes; ++i) {
    EXPECT_EQ(empty[i], 0) << int{i};
    EXPECT_EQ(named[i], 0) << int{i} << " of an entry whose pool slot is not the core's";
  }
}

TEST_F(StopLevelTest, ClearingALevelDropsEveryContext) {
  RtTaskRecord& level = Level(RtLevel::kTrace);
  uint8_t a = 0, b = 0;
  level.contexts[0] = &a;
  level.contexts[1] = &b;
  level.count = 2;
  RtClearTaskLevel(*Core().state, RtLevel::kTrace);
  EXPECT_EQ(level.count, 0);
  for (uint8_t i = 0; i < level.capacity; ++i) EXPECT_EQ(level.contexts[i], nullptr);
  RtClearTaskLevel(*Core().state, static_cast<RtLevel>(0));  // no such level: nothing
  RtClearTaskLevel(*Core().state, static_cast<RtLevel>(19));
}

}  // namespace
}  // namespace core_testing
