/*
 * Declares two rotary joints and a linear axis, defines the arm over them, switches the machine on
 * and moves the second joint to its starting angle. The joints are declared before the arm's
 * record is sent.
 */
#include "driver/core/testing/two_link_arm_test.h"

#include <gtest/gtest.h>

namespace core_testing {

namespace {
constexpr uint32_t kRotary = 1u << 3;  // KIND_AXIS_1: a rotary axis
}  // namespace

void TwoLinkArmTest::SetUp() {
  SystemCoreTest::SetUp();
  if (::testing::Test::HasFatalFailure()) return;
  uint16_t channel = 1;
  for (const char* name : {"XT", "ZT", "X"}) {
    AxisValues v;
    v.name = name;
    v.commandChannel = channel++;
    v.negativeTravel = -500;
    // Exactly "X" stays linear; "XT" shares the first letter but has a second one, so it becomes
    // rotary.
    if (name[0] != 'X' || name[1] != 0) v.kind1 = kRotary;
    DeclareAxis(v);
  }
  CommandRecord r = TwoLinkArmRecord();
  r.Send();
  ASSERT_EQ(r.Status(), 0) << "-13";
  BringUp();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(Move({{"ZT", 90}}), 0);
}

int16_t TwoLinkArmTest::Move(const std::vector<MotionEntry>& entries, double feed, int16_t code,
                             uint16_t options) {
  CommandRecord r = MotionRecord(code, kId, feed, entries);
  r.Set<uint16_t>(12, options);
  RunToEnd(r, 20000);
  EXPECT_EQ(r.Pending(), 0);
  return r.Status();
}

}  // namespace core_testing
