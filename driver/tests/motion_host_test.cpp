// A line of the sample machine end to end on the driver host: the test plays the server
// (core creation, X and Y declared from sistema.txt over their axis models, kernel wait,
// servo on, the handle's limits, the MOV polled to its end) on the manual clock, and checks
// the path's profile, the exact ends, the settling, the motion event and the handle's release.
#include "driver/tests/fakes/motion_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/motion_records.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;
using driver_testing::HostAxis;
using driver_testing::HostBlock;
using driver_testing::HostTick;
using driver_testing::MotionHost;

constexpr int16_t kStartIdentifier = -33;  // the kernel wait
constexpr int16_t kOperationIdentifier = -31;
constexpr int16_t kMoveIdentifier = 7;
constexpr uint16_t kX = 1, kY = 2;  // core axes, in declaration order
constexpr int kMostTicks = 3000;

CommandRecord Operation(int16_t code, int16_t identifier) {
  CommandRecord r(code, identifier, 20);
  r.Set<double>(12, 5.0);  // seconds
  return r;
}

class MotionOnTheDriverHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    ASSERT_GE(host_.AxisModelCount(), 2u);

    core_testing::CoreShape shape;
    shape.periodUs = 1000;
    shape.resolution = 1000;
    CommandRecord create = core_testing::CreationRecord(shape);
    ASSERT_TRUE(host_.Send(create));
    ASSERT_EQ(create.Status(), 0) << "-11";
    ASSERT_NE(host_.Core(), nullptr);

    for (const char* name : {"X", "Y"}) {
      auto values =
          driver_testing::ElementValues(driver_testing::SampleMachinePath("sistema.txt"), name);
      ASSERT_FALSE(values.empty()) << name << " is not an element of the sample machine";
      // The machine's 2000 mm/s² would bind the block's 10000 on both axes. Its 0.01 mm
      // positioning window is below the 1024-count unit windows are kept in, so the models
      // must come exactly onto their set-points; they then stay there 5 cycles.
      values["ACC_MAX"] = values["DEC_MAX"] = "20000";
      values["CYCLES_WAIT"] = "0.005";
      CommandRecord axis = driver_testing::PhysicalAxisRecord(name, values);
      ASSERT_TRUE(host_.Send(axis));
      ASSERT_EQ(axis.Status(), 0) << "-12 " << name;
    }
    host_.Tick();

    CommandRecord start = Operation(-1, kStartIdentifier);
    int n = host_.RunToEnd(start, 500);
    ASSERT_EQ(start.Pending(), 0) << "-1 after " << n << " ticks";
    ASSERT_EQ(start.Status(), 0) << "-1";
    CommandRecord servo = Operation(-2, kOperationIdentifier);
    n = host_.RunToEnd(servo, 500);
    ASSERT_EQ(servo.Pending(), 0) << "-2 after " << n << " ticks";
    ASSERT_EQ(servo.Status(), 0) << "-2";
    host_.TickN(5);  // the servo-on's own event passes
    host_.ClearTicks();
  }

  MotionHost host_;
};

const HostTick& At(const std::vector<HostTick>& record, uint64_t tick) {
  for (const HostTick& t : record) {
    if (t.tick == tick) return t;
  }
  ADD_FAILURE() << "no tick " << tick;
  return record.front();
}

// The sum and the shape of a block's path steps: 5, 15, ..., 95, 95, ..., 5.
std::vector<int32_t> ExpectedSteps() {
  std::vector<int32_t> steps;
  for (int32_t v = 5; v <= 95; v += 10) steps.push_back(v);
  for (int32_t v = 95; v >= 5; v -= 10) steps.push_back(v);
  return steps;
}

TEST_F(MotionOnTheDriverHost, ALineRunsItsProfileSettlesAndReleasesTheHandle) {
  CommandRecord limits(3, kMoveIdentifier, 36);
  limits.Set<double>(12, 6000.0).Set<double>(20, 10000.0).Set<double>(28, 10000.0);
  ASSERT_TRUE(host_.Send(limits));
  ASSERT_EQ(limits.Status(), 0) << "code 3";

  CommandRecord line =
      core_testing::MotionRecord(5, kMoveIdentifier, 6000, {{"X", 0.6}, {"Y", 0.8}});
  const int ticks = host_.RunToEnd(line, kMostTicks);
  ASSERT_EQ(line.Pending(), 0) << "after " << ticks << " ticks";
  EXPECT_EQ(line.Status(), 0);
  const uint64_t lastPolled = host_.Ticks().empty() ? 0 : host_.Ticks().back().tick;
  host_.TickN(20);  // no later event may follow

  // The block as level 11 planned and ran it.
  const std::vector<HostTick>& record = host_.Ticks();
  ASSERT_FALSE(record.empty());
  const RtMotionBlock* block = nullptr;
  for (const HostTick& t : record) {
    if (!t.blocks.empty()) {
      block = t.blocks.front().block;
      break;
    }
  }
  ASSERT_NE(block, nullptr) << "no block was ever queued";
  const auto samples = host_.OfBlock(block);
  std::vector<int32_t> steps;
  std::string shown;
  for (const auto& [tick, b] : samples) {
    if (b.s != 0) steps.push_back(b.s);
    shown += std::to_string(b.s) + " ";
  }
  const HostBlock& first = samples.front().second;
  EXPECT_EQ(first.L + first.s, 1000) << "L at the start";
  EXPECT_EQ(first.a, 10);
  EXPECT_EQ(first.d, 10);
  EXPECT_EQ(steps, ExpectedSteps()) << shown;

  // The ends, exact, and the models settled in their windows at the completion.
  const RtAxis* x = host_.Axis("X");
  const RtAxis* y = host_.Axis("Y");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  ASSERT_NE(x->position, nullptr);
  ASSERT_NE(y->position, nullptr);
  EXPECT_EQ(x->commandedPosition, 600);
  EXPECT_EQ(y->commandedPosition, 800);
  EXPECT_EQ(x->position->setPoint, 600);
  EXPECT_EQ(y->position->setPoint, 800);

  // The completion tick: the block leaves its queue, and the motion-event word has bit 2.
  uint64_t lastStep = 0, completed = 0;
  for (const auto& [tick, b] : samples) {
    if (b.s != 0) lastStep = tick;
  }
  for (const HostTick& t : record) {
    if (t.tick > samples.back().first && completed == 0) completed = t.tick;
  }
  ASSERT_NE(completed, 0u) << "the block never left its queue";
  const HostTick& done = At(record, completed);
  EXPECT_NE(done.events & kRtEventBlockDone, 0u) << std::hex << done.events;
  EXPECT_GT(completed, lastStep) << "completed before the last step";
  EXPECT_EQ(lastPolled, completed) << "the poll after the completion tick did not end the record";
  for (const HostAxis& a : done.axes) {
    if (a.axis != kX && a.axis != kY) continue;
    EXPECT_LE(std::llabs(a.actual - a.setPoint), a.positioningWindow)
        << "axis " << a.axis << " outside its window at the completion";
  }
  // Settling waited for the models: in the tick of the last step they still lagged.
  const HostTick& stepping = At(record, lastStep);
  bool lagged = false;
  for (const HostAxis& a : stepping.axes) lagged = lagged || a.actual != a.setPoint;
  EXPECT_TRUE(lagged) << "the models never lagged: the settling was not put to the test";

  // One kind-1 event, after the completion tick, and none before it or after it.
  int events = 0;
  for (const HostTick& t : record) {
    if (!t.motionEventSet) continue;
    ++events;
    EXPECT_EQ(t.tick, completed) << "a motion event outside the completion";
  }
  EXPECT_EQ(events, 1);
  for (const HostTick& t : record) {
    if (t.tick < completed) {
      EXPECT_EQ(t.events & kRtEventBlockDone, 0u) << "tick " << t.tick;
    }
  }

  // The poll that ended the record: the slot has no core handle and the handle is gone.
  wdm::SpinLockGuard lock(CoreRequestLock);
  const RtAxisHandleSlot* slot = host_.Slot(kMoveIdentifier);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->coreHandle, 0);
  EXPECT_EQ(host_.Core()->motionHandleUseMask, 0u) << "the handle was not released";
}

TEST_F(MotionOnTheDriverHost, TheDirectEntrySignalsTheBlocksWordAtItsEnd) {
  int16_t word = 0;
  core_testing::BlockBuilder builder(*host_.Core());
  const RtMotionBlock* block =
      builder.Axis("X", 0.6).Axis("Y", 0.8).Speed(6000).Word(&word).Build();
  ASSERT_NE(block, nullptr) << builder.Status();
  for (int i = 0; i < kMostTicks && word != -1; ++i) host_.Tick();
  EXPECT_EQ(word, -1);
  const RtAxis* x = host_.Axis("X");
  const RtAxis* y = host_.Axis("Y");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(x->commandedPosition, 600);
  EXPECT_EQ(y->commandedPosition, 800);
  bool done = false;
  for (const HostTick& t : host_.Ticks()) done = done || (t.events & kRtEventBlockDone) != 0;
  EXPECT_TRUE(done);
}

// What the driver makes of a motion record the interpreter refuses as malformed: the device
// call fails with an invalid parameter, and nothing starts on the machine.
struct Malformed {
  const char* what;
  CommandRecord record;
};

TEST_F(MotionOnTheDriverHost, AMalformedMotionRecordFailsTheCallAndStartsNothing) {
  CommandRecord countPastTheRecord =
      core_testing::MotionRecord(5, kMoveIdentifier, 6000, {{"X", 0.6}, {"Y", 0.8}}, 3);
  CommandRecord notANumber =
      core_testing::MotionRecord(5, kMoveIdentifier, std::nan(""), {{"X", 0.6}, {"Y", 0.8}});
  CommandRecord tooShort(5, kMoveIdentifier, 40);
  tooShort.Set<uint16_t>(14, 1).Set<double>(16, 6000.0);
  const Malformed cases[] = {{"n past the record", countPastTheRecord},
                             {"a NaN feed", notANumber},
                             {"shorter than its entries' offset", tooShort}};
  for (const Malformed& c : cases) {
    CommandRecord sent = c.record;
    const driver_testing::Answer answer = host_.Call(sent);
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter) << c.what;
    EXPECT_EQ(answer.returned, 0u) << c.what;
  }
  host_.TickN(30);
  const RtAxis* x = host_.Axis("X");
  const RtAxis* y = host_.Axis("Y");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  wdm::SpinLockGuard lock(CoreRequestLock);
  EXPECT_EQ(host_.Core()->motionHandleUseMask, 0u) << "a handle was taken";
  const RtAxisHandleSlot* slot = host_.Slot(kMoveIdentifier);
  EXPECT_TRUE(slot == nullptr || slot->coreHandle == 0);
  EXPECT_EQ(x->commandedPosition, 0);
  EXPECT_EQ(y->commandedPosition, 0);
}

}  // namespace
