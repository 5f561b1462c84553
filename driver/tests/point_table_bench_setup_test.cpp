// The pointtable benchmark's set-up on its own, without timing: level 8's pass over the rig's
// cyclic table of 8 axes and the bare loop over arrays command the same steps in every
// cycle, over three wraps of the table.
#include <gtest/gtest.h>

#include "driver/core/testing/point_table_rig.h"

namespace {

TEST(PointTableBenchSetUp, TheLevelAndTheBareLoopCommandTheSameSteps) {
  core_testing::PointTableRig rig;
  core_testing::BareTableLoop bare;
  int wraps = 0;
  for (int n = 0; n < 5000; ++n) {
    const double origin = bare.origins[0];
    rig.Cycle();
    bare.Cycle();
    if (bare.origins[0] != origin) ++wraps;
    for (int k = 0; k < core_testing::kRigAxes; ++k) {
      ASSERT_EQ(rig.SetPoint(k), bare.setPoints[k]) << "cycle " << n << " axis " << k;
      ASSERT_EQ(rig.table->residuals[k], bare.residuals[k]) << "cycle " << n << " axis " << k;
    }
    ASSERT_EQ(rig.table->pathLimit, static_cast<float>(bare.pathLimit)) << "cycle " << n;
  }
  EXPECT_EQ(wraps, 3);
  EXPECT_NE(rig.SetPoint(3), 0) << "the followers move";
}

}  // namespace
