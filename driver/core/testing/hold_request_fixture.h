#pragma once
// Codes 29 and 30 on type-0 X, Y (machine group 1) and Z (group 2), brought up, with an
// axis acceleration of 20 counts per cycle squared: slot 7 moves, slot 8 sends the requests,
// slot 9 moves X while it is held.
#include <gtest/gtest.h>

#include <cstdint>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/levels/rt_handle_attach.h"
#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

constexpr int16_t kMover = 7;    // the slot whose handle moves
constexpr int16_t kHolder = 8;   // the slot that sends code 29
constexpr int16_t kOther = 9;    // moves X while it is held
constexpr double kCount = 1e-6;  // one count in units (R = 10^6)
constexpr int64_t kTravel = 3000;

class HoldRequestFixture : public SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz({1, 1, 2});
    ticks_.TickN(1);
    BringUp();
    if (HasFatalFailure()) return;
    for (RtAxis* a : {&X(), &Y(), &Z()}) a->limits[1] = a->limits[2] = 20;
    x0_ = X().commandedPosition;
    y0_ = Y().commandedPosition;
  }

  RtMotionHandle* HandleOf(int16_t id) {
    const RtAxisHandleSlot* slot = Slot(id);
    if (slot == nullptr || slot->coreHandle <= 0) return nullptr;
    return RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  }
  void MoveXy(int64_t dx, int64_t dy) {
    CommandRecord move =
        MotionRecord(5, kMover, 6000, {{"X", (x0_ + dx) * kCount}, {"Y", (y0_ + dy) * kCount}});
    move.Send();
    ASSERT_EQ(move.Status(), 0);
  }
  static CommandRecord Attach(uint16_t option, int16_t target, int16_t from = kHolder) {
    return AttachRecord(from, option, target);
  }
  static CommandRecord Groups(uint16_t mode, uint64_t groups) {
    return GroupsRecord(kHolder, mode, groups);
  }
  template <typename Done>
  void TickUntil(Done done, int limit) {
    for (int i = 0; i < limit && !done(); ++i) ticks_.TickN(1);
  }
  int64_t SetPoint(RtAxis& a) { return a.position->setPoint; }
  uint16_t FreeRequests() { return Core().holdRequests.freeCount; }

  int64_t x0_ = 0, y0_ = 0;
};

}  // namespace core_testing
