/*
 * Exercises the point services through their free functions, first with nothing installed and then
 * with a recorder that serves for as long as it is in scope.
 */
#include "driver/core/points/rt_point_services.h"

#include <gtest/gtest.h>

#include "driver/core/testing/recording_point_services.h"

namespace {

TEST(RtPointServices, TheDefaultKnowsNoPointButZero) {
  EXPECT_EQ(RtCheckDigitalPoint(kRtPointOutput, 0).status, RtPointStatus::kOk);
  EXPECT_EQ(RtCheckDigitalPoint(kRtPointOutput, 1).status, RtPointStatus::kPointOutOfRange);
  EXPECT_EQ(RtCheckDigitalPoint(kRtPointInput, 0x8001).status, RtPointStatus::kPointOutOfRange);
  RtSetBit(1, 0, 1);  // nothing to drive: no effect, no fault
  RtClearBit(1, 0, 1);
  RtResetOutputs();
}

TEST(RtPointServices, InstalledServicesServeUntilTheyGoAndTheDefaultReturns) {
  {
    core_testing::RecordingPointServices points;
    points.DeclareOutput(3);
    const RtPointCheck check = RtCheckDigitalPoint(kRtPointOutput, 3);
    EXPECT_EQ(check.status, RtPointStatus::kOk);
    EXPECT_EQ(check.point, 3 | kRtPointOutputMarker);
    RtSetBit(1, 0, check.point);
    RtResetOutputs();
    // The check, the set and the reset each leave one entry, which makes three.
    EXPECT_EQ(points.Calls().size(), 3u);
  }
  // The recorder is out of scope here, so output 3 is unknown again.
  EXPECT_EQ(RtCheckDigitalPoint(kRtPointOutput, 3).status, RtPointStatus::kPointOutOfRange);
}

}  // namespace
