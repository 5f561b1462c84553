// The graphics events of a lathe profile cycle, taken from the main loop: the profile's
// elements (21 first, 22 the others) as G64 reads them, then the stock points (31, 32).
#include <gtest/gtest.h>

#include <vector>

#include "server/iso/lathe/lathe_profile_collect.h"
#include "server/iso/testing/motion_ring_fixture.h"

namespace server_testing {
namespace {

// Checks the lathe profile cycle from its G64 start block to its release, on a head whose plane is
// Z then X. A start block yields the cycle's buffer, motion blocks add profile elements to it, and
// later blocks add stock points through the channel. One test follows the graphics events these
// steps post and their order; the other reads the buffer to see what a mirrored axis does to the
// stored geometry.
class LatheProfileEventsTest : public MotionRingFixture {};

TEST_F(LatheProfileEventsTest, TheProfileComesFirstThenTheStock) {
  // Map entries count from one while block targets count from zero, so 3 here selects target[2].
  Area().axisIndexMap[0] = 3;  // Z X: the lathe plane
  Area().axisIndexMap[1] = 1;
  Area().axisIndexMap[2] = 2;
  ProfileCycleBuffer* buf = nullptr;
  IsoBlockTornio g64{};
  g64.pFlag = 1;
  g64.pValue = 2.0;
  Locked([&] { buf = StartProfileCycleTornio(g64, kHead); });
  ASSERT_NE(buf, nullptr);
  for (double z : {0.0, -20.0}) {
    IsoBlockTornio b{};
    b.words.motionFlag = 1;
    b.words.motionCode = 1;
    b.axisFlag[2] = 1;
    b.prepared.target[2] = z;
    b.prepared.target[0] = 10.0;
    Locked([&] {
      // A failed assertion leaves only the lambda, so that element's event is not posted and the
      // count of four below fails too.
      ASSERT_TRUE(AddProfileElementTornio(b, *buf));
      PostProfileElementEventTornio(&lathe_.channel, b, *buf);
    });
  }
  for (double z : {-50.0, 2.0}) {
    IsoBlockTornio b{};
    b.prepared.target[2] = z;
    b.prepared.target[0] = 25.0;
    // Unlike a profile element, a stock point needs no separate posting call: these two calls
    // account for events 31 and 32.
    Locked([&] { EXPECT_EQ(AddProfilePointTornio(b, &lathe_.channel), 2); });
  }
  EXPECT_EQ(Area().profileCycleState, 2);
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 4u);
  const double subtypes[] = {21, 22, 31, 32};
  for (size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posted[i].secondParameter, 195123);
    EXPECT_EQ(posted[i].elements.value[3], subtypes[i]);
    EXPECT_EQ(posted[i].elements.value[0], kConfiguredHead);
  }
  EXPECT_EQ(posted[1].elements.value[11], -20.0) << "the end on the first plane axis, Z";
  EXPECT_EQ(posted[1].elements.value[12], 10.0);
  EXPECT_EQ(posted[3].elements.value[23], -50.0) << "a stock segment from the point before";
  EXPECT_EQ(posted[3].elements.value[11], 2.0);
  Locked([&] { FreeProfileCycleTornio(kHead); });
}

TEST_F(LatheProfileEventsTest, AMirroredPlaneAxisTurnsItsPointsItsDepthAndAnArcsSense) {
  Area().axisIndexMap[0] = 3;  // Z X
  Area().axisIndexMap[1] = 1;
  Area().axisIndexMap[2] = 2;
  Area().mirror[2] = 1;  // Z, the first plane axis
  IsoBlockTornio g64{};
  g64.rPlainFlag = 1;
  g64.rPlainValue = 2.0;
  ProfileCycleBuffer* buf = nullptr;
  Locked([&] { buf = StartProfileCycleTornio(g64, kHead); });
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->mode, 1);
  EXPECT_DOUBLE_EQ(buf->depthR, -2.0) << "the depth that steps along the mirrored axis";
  IsoBlockTornio point{};
  point.prepared.target[2] = 40.0;
  point.prepared.target[0] = 25.0;
  Locked([&] { (void)AddProfilePointTornio(point, &lathe_.channel); });
  EXPECT_DOUBLE_EQ(buf->stock[0].p, -40.0);
  EXPECT_DOUBLE_EQ(buf->stock[0].q, 25.0);
  IsoBlockTornio arc{};
  arc.words.motionFlag = 1;
  arc.words.motionCode = 2;
  arc.prepared.target[2] = -10.0;
  arc.prepared.target[0] = 20.0;
  arc.prepared.centre[0] = -10.0;
  arc.prepared.centre[1] = 10.0;
  Locked([&] { ASSERT_TRUE(AddProfileElementTornio(arc, *buf)); });
  // Clockwise 2 becomes counterclockwise 3, because negating one coordinate of a plane reverses
  // rotation in it.
  EXPECT_EQ(buf->profile[0].kind, 3) << "one mirrored plane axis swaps the sense";
  EXPECT_DOUBLE_EQ(buf->profile[0].end[2], 10.0);
  // The centre is held in plane order, not by axis slot: index 0 is Z, turned from -10 to 10, and
  // index 1 is X, left at 10.
  EXPECT_DOUBLE_EQ(buf->profile[0].centre[0], 10.0);
  EXPECT_DOUBLE_EQ(buf->profile[0].centre[1], 10.0);
  Locked([&] { FreeProfileCycleTornio(kHead); });
  Area().mirror[2] = 0;
}

}  // namespace
}  // namespace server_testing
