// The group commit's limits: a block that moves one axis of an active group completes the
// group at that axis's set-point report, and the group's limits are the axis's scaled by the
// block's step over the axis's, floored.
#include "driver/core/motion/rt_group_motion.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <numbers>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_kinematic_groups.h"

namespace {

// One active group of five axes, unturned (angles 0, no parameters), and a block of its
// first axis alone, step 1000 and path acceleration and deceleration 1000.
struct OneAxisGroupBlock {
  RtConfigRecord config{};
  RtCoreDescriptor core{};
  RtKinematicGroup groups[kRtGroupCount]{};
  RtAxis axes[kRtGroupAxes]{};
  RtAxisPosition position{};
  RtMotionBlock block{};
  RtBlockAxisChunk chunk{};

  OneAxisGroupBlock() {
    config.resolution.countsPerUnit = 1000;
    config.resolution.radiansPerCount = std::numbers::pi / (180.0 * 1000);
    core.config = &config;
    core.kinematicGroups = groups;
    RtKinematicGroup& g = groups[0];
    g.flags = kRtGroupDefined | kRtGroupActive;
    RtUpdateGroupFrame(g, config.resolution);
    for (int k = 0; k < kRtGroupAxes; ++k) {
      axes[k].kinematicGroup = &g;
      axes[k].kinematicIndex = static_cast<uint8_t>(k);
      g.axes[k] = &axes[k];
    }
    axes[0].position = &position;
    chunk.used = 1;
    chunk.entries[0].axis = &axes[0];
    block.firstChunk = block.lastChunk = &chunk;
    block.chunkCount = 1;
    block.entryCount = 1;
    block.cycleStep = 1000;
    block.pathAcceleration = 1000;
    block.pathDeceleration = 1000;
  }
};

struct LimitCase {
  const char* what;
  int32_t axisLimits[3];  // speed, acceleration, deceleration
  int64_t step;           // the axis's step of the cycle (its set-point stays at 0)
  int32_t expected[3];
};

TEST(GroupCommit, LimitsAreTheAxisLimitsScaledByTheBlockStepOverTheAxisStepFloored) {
  const LimitCase cases[] = {
      {"halves, a fraction floored", {7, 250, 30}, 2000, {3, 125, 15}},
      {"a negative limit floors below, not toward 0", {100, -5, 40}, -2000, {50, -3, 20}},
      {"far below the 32 bits", {-2000000000, 10, 10}, 1, {INT32_MIN, 1000, 1000}},
      {"an axis at rest leaves the block's own", {7, 1, 1}, 0, {INT32_MAX, 1000, 1000}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    OneAxisGroupBlock rig;
    RtAxis& x = rig.axes[0];
    for (int i = 0; i < 3; ++i) x.limits[i] = c.axisLimits[i];
    ASSERT_TRUE(RtGroupSetPointReport(rig.core, rig.block, rig.chunk.entries[0], c.step));
    EXPECT_EQ(x.commandedPosition, c.step);
    EXPECT_EQ(rig.position.step, c.step);
    const RtKinematicGroup& g = rig.groups[0];
    EXPECT_EQ(g.limits[kRtGroupBlockStep], 1000);
    EXPECT_EQ(g.limits[kRtGroupSpeed], c.expected[0]);
    EXPECT_EQ(g.limits[kRtGroupAcceleration], c.expected[1]);
    EXPECT_EQ(g.limits[kRtGroupDeceleration], c.expected[2]);
  }
}

}  // namespace
