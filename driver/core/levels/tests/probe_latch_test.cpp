// Probe moves through the interpreter on an axis whose encoder is a type-20 counter channel
// (a sim image that latches its counter when a probe input fires) and on type-0 axes, which
// have no probe. The image follows the axis's set-point after every tick, as an ideal drive
// would, so the latched count is the set-point of the cycle the probe fired in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/board_records.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/levels/rt_condition_level.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "platform/wdm/locks.h"
#include "sim/axis_images.h"

namespace {

using core_testing::CommandRecord;

constexpr double kR = 1e6;  // counts per mm
constexpr int16_t kSlot = 7;
constexpr uint32_t kFeedbackChannel = 0x24;  // of the -12 record
constexpr int kProbeInput = 2;               // no start flag 6: the latch of the second input

bool Has(uint32_t word, uint32_t bits) { return (word & bits) != 0; }

class ProbeLatch : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    state_->EcatProcessImage = ecat_.get();
    DriverStateCell = state_.get();
    core_testing::AxisValues x;
    x.name = "X";
    x.feedbackType = 20;
    CommandRecord r = core_testing::AxisRecord(x);
    r.Set<uint16_t>(kFeedbackChannel, 1);
    DeclareAxis(r, "X");
    core_testing::AxisValues y;
    y.name = "Y";
    y.commandChannel = 2;
    DeclareAxis(y);
    ticks_.TickN(1);
    BringUp();  // binds and switches on
    if (HasFatalFailure()) return;
    ASSERT_NE(X().feedback.block1, nullptr) << "the channel is bound";
    image_ = sim::MakeAxisImage(20, X().feedback.block1);
    ASSERT_NE(image_, nullptr);
    image_->SetPosition(X().position->setPoint);
    image_->Exchange();
    // One count a position unit: the image's counter is the set-point.
    X().scale = Y().scale = 1.0;
  }

  // With fire, the probe fires on the way from the last cycle's set-point to this one's: the
  // channel latches the first, the counter the axis reads next shows the second.
  void Tick(bool fire = false) {
    ticks_.TickN(1);
    if (fire && image_->FireProbe(kProbeInput)) {
      fired_ = true;
      firedAt_ = image_->Position();
    }
    image_->SetPosition(X().position->setPoint);
    image_->Exchange();
    Y().position->simulatedCount =
        static_cast<int32_t>(static_cast<uint16_t>(Y().position->setPoint & 0xFFFF));
  }
  double Mm(const RtAxis& a) const { return static_cast<double>(a.commandedPosition) / kR; }
  RtMotionHandle* Handle() {
    const RtAxisHandleSlot* slot = Slot(kSlot);
    if (slot == nullptr || slot->coreHandle <= 0) return nullptr;
    return RtFindMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  }
  // The slot's handle is released between cases.
  void Release() {
    for (int i = 0; i < 5; ++i) Tick();
    const RtAxisHandleSlot* slot = Slot(kSlot);
    if (slot == nullptr || slot->coreHandle <= 0) return;
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtReleaseMotionHandle(Core(), static_cast<uint16_t>(slot->coreHandle));
  }

  std::unique_ptr<DriverState> state_ = std::make_unique<DriverState>();
  std::unique_ptr<BoardRecord> ecat_ = std::make_unique<BoardRecord>();
  std::unique_ptr<sim::AxisImage> image_;
  bool fired_ = false;
  int64_t firedAt_ = 0;  // the latched count
};

// The binding gives an axis a probe exactly when its feedback type serves probe latches: the
// counter channel does, the type-0 record does not.
TEST_F(ProbeLatch, OnlyAnAxisWhoseFeedbackServesLatchesHasAProbe) {
  EXPECT_NE(X().probeInput, 0);
  EXPECT_EQ(Y().probeInput, 0);
}

// Code 26 moves its end relative to the position the probe latched, not to where the axis
// was when level 10 saw the latch: P = 5 mm ends 5 mm past it along the path, P = -5 mm
// stops and comes back to 5 mm before it. Without a trigger the move runs to its end and
// answers -1005.
TEST_F(ProbeLatch, Code26EndsRelativeToTheLatchedPosition) {
  struct Case {
    double P;
    bool fires;
    int16_t status;
  };
  for (const Case c : {Case{5, true, 0}, Case{-5, true, 0}, Case{5, false, -1005}}) {
    SCOPED_TRACE(c.P * 10 + (c.fires ? 1 : 0));
    const double from = Mm(X());
    CommandRecord r = core_testing::MotionRecord(
        26, kSlot, 1200.0, {{"X", from + 30.0}, {"", c.P}, {"", 25.0}, {"", 1200.0}}, 1);
    r.Set<double>(40, 2.0);
    r.Send();
    ASSERT_EQ(r.Status(), 0);
    fired_ = false;
    int64_t seenAt = 0;
    bool seen = false;
    for (int i = 0; i < 8000 && r.Pending() != 0; ++i) {
      Tick(c.fires && !fired_ && Mm(X()) >= from + 10.0);
      if (!seen && Handle() != nullptr && Has(Handle()->optionMark, 0x1)) {
        seen = true;
        seenAt = X().actualPosition;
      }
      r.Send();
    }
    ASSERT_EQ(r.Pending(), 0);
    EXPECT_EQ(r.Status(), c.status);
    if (c.fires) {
      ASSERT_TRUE(fired_) << "the channel was armed";
      ASSERT_TRUE(seen);
      EXPECT_EQ(X().latchedPosition, firedAt_);
      EXPECT_GT(seenAt - firedAt_, 1000) << "the axis moved on before level 10 saw the latch";
      EXPECT_NEAR(Mm(X()), (static_cast<double>(firedAt_) + c.P * kR) / kR, 1e-6);
    } else {
      EXPECT_FALSE(seen);
      EXPECT_NEAR(Mm(X()), from + 30.0, 1e-6);
    }
    Release();
  }
}

// Code 20 names no input: its condition is the probe. With options 0x1 and 0x2 its start
// input is unbound and passes at once, so on an axis with a probe it is met in the first
// level-10 pass; on an axis without one that pass only finds no probe to arm. With 0x1 alone
// the latch ends it: the block stops within its stop distance and answers 0; no latch: -1005.
TEST_F(ProbeLatch, Code20IsMetByItsProbe) {
  struct Case {
    const char* axis;
    uint16_t options;
    bool fires;
    bool firstPass;
    int16_t status;
  };
  for (const Case c : {Case{"X", 0x3, false, true, 0}, Case{"Y", 0x3, false, false, 0},
                       Case{"X", 0x1, true, false, 0}, Case{"X", 0x1, false, false, -1005}}) {
    SCOPED_TRACE(std::string(c.axis) + std::to_string(c.options) + (c.fires ? "f" : ""));
    RtAxis& a = c.axis[0] == 'X' ? X() : Y();
    const double from = Mm(a);
    CommandRecord r = core_testing::MotionRecord(20, kSlot, 1200.0, {{c.axis, from + 30.0}}, 1);
    r.Set<uint16_t>(12, c.options);
    r.Set<double>(40, 2.0);
    r.Send();
    ASSERT_EQ(r.Status(), 0);
    RtMotionHandle* h = Handle();
    ASSERT_NE(h, nullptr);
    RtMotionBlock* block = h->firstBlock;
    ASSERT_NE(block, nullptr);
    bool waited = false, stopAsked = false;
    fired_ = false;
    for (int i = 0; i < 8000 && r.Pending() != 0; ++i) {
      Tick(c.fires && !fired_ && Mm(a) >= from + 10.0);
      if (!Has(h->optionMark, 0x1)) {
        waited = waited || Has(block->conditionFlags, kRtConditionWaiting);
      } else if (block == h->firstBlock) {
        stopAsked = stopAsked || Has(block->flags[0], kRtBlockStopRequested);
      }
      r.Send();
    }
    ASSERT_EQ(r.Pending(), 0);
    EXPECT_EQ(r.Status(), c.status);
    if (c.options == 0x3) {
      EXPECT_EQ(waited, !c.firstPass);
      EXPECT_TRUE(stopAsked);
      EXPECT_LT(Mm(a) - from, 0.1);
    } else if (c.fires) {
      ASSERT_TRUE(fired_);
      const double firedMm = static_cast<double>(firedAt_) / kR;
      EXPECT_GT(Mm(a), firedMm);
      EXPECT_LE(Mm(a), firedMm + 2.0 + 0.1);
    } else {
      EXPECT_NEAR(Mm(a), from + 30.0, 1e-6);
    }
    Release();
  }
}

}  // namespace
