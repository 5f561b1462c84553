// The path check's sample count, and its deceleration limit on hand-made joints: only the
// last sample lowers the block's deceleration, to what lets each joint brake within its own
// limit at the ratio of path step to joint step there.
#include "driver/core/motion/rt_virtual_paths.h"

#include <gtest/gtest.h>

namespace {

constexpr double R = 1000;

struct Rig {
  RtAxis joints[3]{};
  RtMotionBlock block{};
  RtVirtualSampleJoints sample{};
  Rig(bool third) {
    for (int k = 0; k < 3; ++k) {
      joints[k].limits[2] = k < 2 ? 100 * (k + 1) : 30;  // 100, 200, 30
      sample.joints[k] = k < 2 || third ? &joints[k] : nullptr;
    }
    block.decelerationLimit = block.effectiveDeceleration = 1000;
  }
};

TEST(RtLimitVirtualDeceleration, TheLastSampleHoldsEachJointToItsOwnDeceleration) {
  struct Case {
    const char* what;
    bool third, oneLink, last;
    double values[3];  // from 0: the joints' changes over a step of 10 counts of path
    float deceleration;
  } cases[] = {
      {"not the last sample", false, false, false, {40, 5, 0}, 1000},
      // r1 = 10 / 40: 0.25 x 100; r2 = 10 / 5: 2 x 200.
      {"the first joint binds", false, false, true, {40, 5, 0}, 25},
      // A change not above max(1e-4 R, 2) gives the ratio that floor: r1 = 2 x 100.
      {"a joint that hardly moves", false, false, true, {1, 20, 0}, 100},
      // Third joint: (r1 + r2) x 30 = (1 + 0.5) x 30 with two links, r1 x 30 with one.
      {"a third joint turned by both links", true, false, true, {10, 20, 0}, 45},
      {"a third joint turned by j1 alone", true, true, true, {100, 10, 0}, 3},
  };
  for (const Case& c : cases) {
    Rig rig(c.third);
    rig.sample.oneLinkOrientation = c.oneLink;
    RtLimitVirtualDeceleration(rig.block, rig.sample, c.values, 10.0, c.last, R);
    EXPECT_FLOAT_EQ(rig.block.decelerationLimit, c.deceleration) << c.what;
    EXPECT_LE(rig.block.effectiveDeceleration, rig.block.decelerationLimit) << c.what;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(rig.sample.previous[k], c.values[k]) << c.what;
  }
}

TEST(RtVirtualSampleCount, OneSampleEveryTenUnitsAndTwoMoreUpToTheMost) {
  struct Case {
    double length;  // counts; R a unit
    int samples;
  } cases[] = {
      {0, 2},            // a path of length 0 is still sampled at its end
      {4 * R, 2},        // 0.4 of a spacing rounds away
      {6 * R, 3},        // 0.6 rounds to one
      {1000 * R, 102},   // 100 spacings
      {1e6 * R, 32767},  // 100000 spacings: the most
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtVirtualSampleCount(c.length, R), c.samples) << c.length;
  }
}

}  // namespace
