// The machine's global commands through the real driver on the driver host, on the
// identifiers the server sends them on. A line of the sample machine's X and Y stopped short
// by the hold (-4), brought back to its return position (-5) and resumed (-6) goes on to its
// end and settles there as it would have without the hold, and a line queued behind it runs
// after it. A servo on (-2) refused because the servo is on already leaves the end of the
// one before it, on the same identifier, for its sender to read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/testing/motion_records.h"
#include "driver/tests/fakes/motion_host.h"

namespace {

using core_testing::CommandRecord;
using driver_testing::MotionHost;

constexpr int16_t kMover = 7;
constexpr int16_t kGlobal = -31;  // servo on, emergency and stop
constexpr int16_t kHold = -129;
constexpr int16_t kCycleStart = -131;
constexpr int16_t kResume = -130;
constexpr int64_t kXEnd = 60000;  // counts, 1000 a unit
constexpr int64_t kYEnd = 30000;
constexpr int kMostTicks = 20000;

CommandRecord Operation(int16_t code, int16_t identifier) {
  CommandRecord r(code, identifier, 20);
  r.Set<double>(12, 120.0);  // seconds
  return r;
}

class SystemHoldOnTheDriverHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    // A wait at the end, so that a line ends only once its axes stand on their targets.
    std::vector<driver_testing::SampleAxis> axes;
    for (const char* name : {"X", "Y"}) axes.push_back({name, {{"CYCLES_WAIT", "0.005"}}});
    const std::string up = host_.BringUp(axes);
    ASSERT_TRUE(up.empty()) << up;
    CommandRecord limits(3, kMover, 36);
    limits.Set<double>(12, 6000.0).Set<double>(20, 2000.0).Set<double>(28, 2000.0);
    ASSERT_TRUE(host_.Send(limits));
    ASSERT_EQ(limits.Status(), 0);
    x_ = host_.Axis("X");
    y_ = host_.Axis("Y");
    ASSERT_TRUE(x_ != nullptr && y_ != nullptr && x_->position != nullptr);
  }

  // Ticks, then sends again the line and the operation while they are pending, until the
  // operation has ended; false when it did not.
  bool RunWithTheLine(CommandRecord& operation) {
    if (!host_.Send(operation)) return false;
    for (int i = 0; i < kMostTicks && operation.Pending() != 0; ++i) {
      Tick();
      if (!host_.Send(operation)) return false;
    }
    return operation.Pending() == 0;
  }
  void Tick() {
    host_.Tick();
    if (line_.Pending() != 0) {
      ASSERT_TRUE(host_.Send(line_));
    }
  }

  MotionHost host_;
  RtAxis* x_ = nullptr;
  RtAxis* y_ = nullptr;
  CommandRecord line_{5, kMover, 82};
};

TEST_F(SystemHoldOnTheDriverHost, AHeldLineGoesOnAfterCycleStartAndSettlesAtItsEnd) {
  line_ = core_testing::MotionRecord(5, kMover, 6000, {{"X", 60.0}, {"Y", 30.0}});
  ASSERT_TRUE(host_.Send(line_));
  ASSERT_EQ(line_.Status(), 0);
  for (int i = 0; i < kMostTicks && x_->commandedPosition < 10000; ++i) Tick();

  CommandRecord hold = Operation(-4, kHold);
  ASSERT_TRUE(RunWithTheLine(hold)) << "the hold did not end";
  EXPECT_EQ(hold.Status(), 0);
  const int64_t held = x_->position->setPoint;
  for (int i = 0; i < 200; ++i) Tick();
  EXPECT_EQ(x_->position->setPoint, held) << "X moves while held";
  EXPECT_LT(held, kXEnd - 10000) << "the hold did not stop X short";
  EXPECT_EQ(line_.Pending(), 1) << "the held line ended";

  CommandRecord start = Operation(-5, kCycleStart);
  ASSERT_TRUE(RunWithTheLine(start)) << "the cycle start did not end";
  EXPECT_EQ(start.Status(), 0);
  CommandRecord resume = Operation(-6, kResume);
  ASSERT_TRUE(host_.Send(resume));
  EXPECT_EQ(resume.Status(), 0);
  EXPECT_EQ(resume.Pending(), 0);

  for (int i = 0; i < kMostTicks && line_.Pending() != 0; ++i) Tick();
  ASSERT_EQ(line_.Pending(), 0) << "the line did not go on, X at " << x_->position->setPoint;
  EXPECT_EQ(line_.Status(), 0);
  EXPECT_EQ(x_->position->setPoint, kXEnd);
  EXPECT_EQ(y_->position->setPoint, kYEnd);
  // Ended as a last block: only once X stands on its end.
  EXPECT_EQ(x_->position->actualCopy, kXEnd);
}

TEST_F(SystemHoldOnTheDriverHost, ALineQueuedBehindTheHeldOneRunsAfterIt) {
  line_ = core_testing::MotionRecord(5, kMover, 6000, {{"X", 60.0}, {"Y", 30.0}});
  ASSERT_TRUE(host_.Send(line_));
  CommandRecord back = core_testing::MotionRecord(5, kMover, 6000, {{"X", 20.0}, {"Y", 10.0}});
  ASSERT_TRUE(host_.Send(back));
  ASSERT_EQ(back.Status(), 0);
  ASSERT_EQ(back.Pending(), 1);
  for (int i = 0; i < kMostTicks && x_->commandedPosition < 10000; ++i) Tick();
  CommandRecord hold = Operation(-4, kHold);
  ASSERT_TRUE(RunWithTheLine(hold));
  CommandRecord start = Operation(-5, kCycleStart);
  ASSERT_TRUE(RunWithTheLine(start));
  CommandRecord resume = Operation(-6, kResume);
  ASSERT_TRUE(host_.Send(resume));
  EXPECT_EQ(resume.Status(), 0);
  int64_t farthest = 0;
  for (int i = 0; i < kMostTicks && (line_.Pending() != 0 || back.Pending() != 0); ++i) {
    Tick();
    if (back.Pending() != 0) {
      ASSERT_TRUE(host_.Send(back));
    }
    farthest = std::max(farthest, x_->position->setPoint);
  }
  EXPECT_EQ(line_.Pending(), 0);
  EXPECT_EQ(back.Pending(), 0) << "the queued line did not run";
  EXPECT_EQ(line_.Status(), 0);
  EXPECT_EQ(back.Status(), 0);
  EXPECT_EQ(farthest, kXEnd) << "the held line reached its end first";
  EXPECT_EQ(x_->position->setPoint, 20000);
  EXPECT_EQ(y_->position->setPoint, 10000);
}

TEST_F(SystemHoldOnTheDriverHost, ARefusedServoOnLeavesTheEndOfTheOneBeforeItToBeRead) {
  CommandRecord emergency = Operation(-3, kGlobal);
  host_.RunToEnd(emergency, kMostTicks);
  ASSERT_EQ(emergency.Pending(), 0);
  ASSERT_EQ(emergency.Status(), 0);

  // The first servo on runs to its end in the core; its sender has not polled it yet.
  CommandRecord first = Operation(-2, kGlobal);
  ASSERT_TRUE(host_.Send(first));
  ASSERT_EQ(first.Status(), 0);
  ASSERT_EQ(first.Pending(), 1);
  const RtAxisHandleSlot* slot = host_.Slot(kGlobal);
  ASSERT_NE(slot, nullptr);
  for (int i = 0; i < kMostTicks && slot->secondStatus != -1; ++i) host_.Tick();
  ASSERT_EQ(slot->secondStatus, -1) << "the servo on did not end";

  // A second one finds every axis on already.
  CommandRecord second = Operation(-2, kGlobal);
  ASSERT_TRUE(host_.Send(second));
  EXPECT_EQ(second.Status(), 1);
  EXPECT_EQ(second.Pending(), 0);

  ASSERT_TRUE(host_.Send(first));
  EXPECT_EQ(first.Pending(), 0) << "the first servo on never ends for its sender";
  EXPECT_EQ(first.Status(), 0);
}

}  // namespace
