// Codes 29 and 30 at their entry: every refusal answers its status and gives its record
// back; modes 6 to 8 set the target slot and finish at once.
#include "driver/core/levels/rt_handle_attach.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/testing/hold_request_fixture.h"

namespace {

using core_testing::CommandRecord;
using core_testing::kHolder;
using core_testing::kMover;
using core_testing::kTravel;
using HandleAttach = core_testing::HoldRequestFixture;

// What a refusal must leave as it was: the target slot, the hold requests' free count and
// every hold memory's bytes.
struct Snapshot {
  std::vector<uint8_t> slot, memories;
  uint16_t freeRequests;
  bool operator==(const Snapshot&) const = default;
};

// Every refusal answers its status and gives its record back.
TEST_F(HandleAttach, RefusalsAnswerTheirStatusAndFreeTheRecord) {
  MoveXy(kTravel, 0);  // the mover's slot and handle exist
  auto snapshot = [&] {
    wdm::SpinLockGuard lock(CoreRequestLock);
    const auto* slot = reinterpret_cast<const uint8_t*>(Slot(kMover));
    const RtByteTable& m = Core().holdMemories;
    return Snapshot{{slot, slot + sizeof(RtAxisHandleSlot)},
                    {m.data, m.data + m.count * kRtHoldMemoryBytes},
                    Core().holdRequests.freeCount};
  };
  struct Case {
    const char* what;
    CommandRecord record;
    int16_t status;
  };
  CommandRecord both = Attach(0x1 | 0x30, kMover);
  CommandRecord endless = Attach(0x1, kMover);
  endless.Set<double>(16, std::numeric_limits<double>::infinity());
  std::vector<Case> cases = {
      {"mode 9", Attach(0x8, kMover), 43},
      {"mode 9 asking for a hold memory", Attach(0x8 | 0x80, kMover), 43},
      {"mode 0 (low nibble wraps)", Attach(0xF, kMover), 43},
      {"a target without a slot", Attach(0x1, 55), 1001},
      {"0x10 and 0x20 outside mode 3", both, 16},
      {"code 30 mode 5", Groups(5, 0), 43},
      {"code 30 release of nothing stopped", Groups(2, 0), 65},
  };
  for (Case& c : cases) {
    const Snapshot before = snapshot();
    c.record.Send();
    EXPECT_EQ(c.record.Status(), c.status) << c.what;
    EXPECT_EQ(c.record.Pending(), 0) << c.what;
    EXPECT_TRUE(snapshot() == before) << c.what;
  }
  const Snapshot before = snapshot();
  EXPECT_EQ(endless.Send(), CoreCommandAnswer::Malformed) << "an infinite wait";
  EXPECT_TRUE(snapshot() == before);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    Core().config->partialEmergencyMask = 0x1;
  }
  CommandRecord emergency = Groups(0, 0x1);
  emergency.Send();
  EXPECT_EQ(emergency.Status(), 65) << "groups already in partial emergency";
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    Core().config->partialEmergencyMask = 0;
    Slot(kMover)->handleFlags |= kRtHandleAttached;
  }
  CommandRecord attached = Attach(0x1, kMover);
  attached.Send();
  EXPECT_EQ(attached.Status(), 64);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    Slot(kMover)->handleFlags &= static_cast<uint16_t>(~kRtHandleAttached);
  }
  std::vector<RtHoldRequest*> taken;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    while (RtHoldRequest* r = RtTakeHoldRequest(Core())) taken.push_back(r);
  }
  EXPECT_EQ(taken.size(), kRtHoldRequests);
  CommandRecord none = Attach(0x1, kMover);
  none.Send();
  EXPECT_EQ(none.Status(), 60);
  CommandRecord noneGroups = Groups(1, 0);
  noneGroups.Send();
  EXPECT_EQ(noneGroups.Status(), 60);
  // An emergency of a group needs no hold request: it goes ahead with none free.
  CommandRecord emergencyWithNone = Groups(0, 0x2);
  emergencyWithNone.Send();
  EXPECT_EQ(emergencyWithNone.Status(), 0)
      << "an emergency is not refused for want of a hold request";
  EXPECT_NE(Core().config->partialEmergencyMask & 0x2, 0u);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    for (RtHoldRequest* r : taken) RtGiveBackHoldRequest(Core(), r);
  }
  EXPECT_EQ(Slot(kMover)->handleFlags & kRtHandleAttached, 0) << "no refusal leaves it attached";
}

// A request with nothing to wait for is done in its first pass, at its entry: it goes to
// level 18 once and never stays on level 17.
TEST_F(HandleAttach, ARequestDoneAtItsEntryEndsOnceAndLeavesLevel17) {
  const uint32_t onLevelBefore = Core().state->levels[LevelSlot(RtLevel::kHoldRequest)]->count;
  CommandRecord hold = Attach(0x1, 0);  // mode 2 on the sender's own slot, which has no handle
  RunToEnd(hold, 20);
  ASSERT_EQ(hold.Pending(), 0);
  EXPECT_EQ(hold.Status(), 0);
  TakeEvents();
  ticks_.TickN(5);
  EXPECT_EQ(Core().state->levels[LevelSlot(RtLevel::kHoldRequest)]->count, onLevelBefore);
  EXPECT_EQ(TakeEvents() & kRtEventHoldRequestEnded, 0u) << "ended once";
  EXPECT_EQ(Slot(kHolder)->handleFlags & kRtHandleAttached, 0);
}

// Level 18 gives every ended request back: far more requests than the pool holds (16) all
// run, and the free count is whole again after each.
TEST_F(HandleAttach, EndedRequestsGoBackToThePool) {
  const uint16_t freeBefore = Core().holdRequests.freeCount;
  ASSERT_GT(freeBefore, 0);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    CommandRecord hold = Attach(0x1, 0);
    RunToEnd(hold, 20);
    ASSERT_EQ(hold.Pending(), 0);
    ASSERT_EQ(hold.Status(), 0) << "a request refused for want of a free one answers 60";
    ticks_.TickN(1);
    EXPECT_EQ(Core().holdRequests.freeCount, freeBefore);
  }
}

// Mode 0 runs the emergency stop for the mask's groups; those groups are then held and a
// second mode 0 for them is refused.
TEST_F(HandleAttach, ModeZeroStopsItsGroupsInEmergencyOnce) {
  const uint16_t freeBefore = Core().holdRequests.freeCount;
  CommandRecord emergency = Groups(0, 0x2);  // group 2: Z
  RunToEnd(emergency, 1000);
  ASSERT_EQ(emergency.Pending(), 0);
  EXPECT_EQ(emergency.Status(), 0);
  EXPECT_EQ(Core().config->partialEmergencyMask, 0x2u);
  EXPECT_EQ(Core().holdRequests.freeCount, freeBefore) << "the operation keeps no hold request";
  EXPECT_EQ(Z().stateFlags & kRtStateServoOn, 0) << "Z is off";
  EXPECT_NE(X().stateFlags & kRtStateServoOn, 0) << "X (group 1) stays on";
  CommandRecord again = Groups(0, 0x2);
  again.Send();
  EXPECT_EQ(again.Status(), 65);
}

// Modes 6 to 8 finish at once.
TEST_F(HandleAttach, ModesSixToEightSetTheTargetAndFinishAtOnce) {
  MoveXy(100, 0);
  CommandRecord limits(29, kHolder, 48);
  limits.Set<uint16_t>(12, 5)
      .Set<int16_t>(14, kMover)
      .Set<double>(24, 1200)
      .Set<double>(32, 3)
      .Set<double>(40, 4);
  limits.Send();
  EXPECT_EQ(limits.Status(), 0);
  EXPECT_EQ(limits.Pending(), 0);
  EXPECT_DOUBLE_EQ(Slot(kMover)->limits[0], 1200);
  EXPECT_DOUBLE_EQ(Slot(kMover)->limits[2], 4);
  CommandRecord overrides(29, kHolder, 48);
  overrides.Set<uint16_t>(12, 6)
      .Set<int16_t>(14, kMover)
      .Set<double>(24, 50)
      .Set<double>(32, 60)
      .Set<double>(40, 70);
  overrides.Send();
  EXPECT_EQ(overrides.Status(), 0);
  EXPECT_DOUBLE_EQ(Slot(kMover)->overrides[1], 60);
  CommandRecord percentage(29, kHolder, 32);
  percentage.Set<uint16_t>(12, 7).Set<int16_t>(14, kMover).Set<double>(24, 250);
  percentage.Send();
  EXPECT_EQ(percentage.Status(), 0);
  EXPECT_EQ(percentage.Pending(), 0);
  EXPECT_DOUBLE_EQ(Slot(kMover)->percentage, 100) << "clamped to 0..100";
}

}  // namespace
