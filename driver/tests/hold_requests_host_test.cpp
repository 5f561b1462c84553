// Codes 29 and 30 through the real driver on the driver host, and the records the core must
// refuse, the way the server sends them: the sample machine's X and Y (machine group 1) and
// Z (group 2) over their axis models on the manual clock. A hold from a second slot stops
// a two-axis line, detaches its axes with their set-points kept, and its resume brings a
// moved X back before the line goes on; a mask stop waits for the path speed and its release
// lets the line go on. Two tables follow, each row on a line under way and against a
// snapshot of the core taken just before its record: the refusals, which must leave the core
// as it was, and requests that run, which must give their record back at their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/motion_records.h"
#include "driver/driver_locks.h"
#include "driver/tests/fakes/motion_host.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::CommandRecord;
using driver_testing::CoreParts;
using driver_testing::MotionHost;

constexpr int16_t kMover = 7;     // moves X and Y
constexpr int16_t kHolder = 8;    // sends the requests
constexpr int16_t kOther = 9;     // moves X while it is held; sends the motion records refused
constexpr int16_t kSecond = 10;   // a request beside the holder's
constexpr int16_t kNoSlot = 55;   // no record was ever sent with it
constexpr int16_t kGlobal = -31;  // the server's servo on, emergency and stop
constexpr double kUnitsPerCount = 1e-3;  // 1000 counts a unit
constexpr double kLine = 60.0;           // units of X and of Y
constexpr int64_t kLineEnd = 60000;      // kLine in counts
constexpr int kMostTicks = 6000;

CommandRecord Limits(int16_t identifier) {
  CommandRecord r(3, identifier, 36);
  r.Set<double>(12, 6000.0).Set<double>(20, 10000.0).Set<double>(28, 10000.0);
  return r;
}

CommandRecord Attach(uint16_t option, int16_t target, int16_t from = kHolder) {
  CommandRecord r(29, from, 24);
  r.Set<uint16_t>(12, option).Set<int16_t>(14, target).Set<double>(16, 0.0);
  return r;
}

CommandRecord Groups(uint16_t mode, uint64_t groups, int16_t from = kHolder) {
  CommandRecord r(30, from, 30);
  r.Set<uint16_t>(12, mode).Set<double>(14, 0.0);
  r.Set<uint32_t>(22, static_cast<uint32_t>(groups));
  r.Set<uint32_t>(26, static_cast<uint32_t>(groups >> 32));
  return r;
}

// A probe move (codes 26, 27) of one axis with its three values P, W and the speed after
// the probe.
CommandRecord Probe(int16_t code, double p, double w, double speed, const char* axis = "X") {
  return core_testing::MotionRecord(code, kOther, 1200.0,
                                    {{axis, 10.0}, {"", p}, {"", w}, {"", speed}}, 1);
}

class HoldRequestsOnTheDriverHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string loaded = host_.Load();
    ASSERT_TRUE(loaded.empty()) << loaded;
    // The machine's 2000 units/s² would bind the handles' 10000; its positioning window is
    // below the unit windows are kept in, so the models settle onto their set-points.
    std::vector<driver_testing::SampleAxis> axes;
    for (const auto& [name, group] :
         {std::pair{"X", "1"}, std::pair{"Y", "1"}, std::pair{"Z", "2"}}) {
      axes.push_back({name,
                      {{"MACHINEGROUP", group},
                       {"ACC_MAX", "20000"},
                       {"DEC_MAX", "20000"},
                       {"CYCLES_WAIT", "0.005"}}});
    }
    const std::string up = host_.BringUp(axes);
    ASSERT_TRUE(up.empty()) << up;
    // Every slot the test sends from exists before anything is sent from it.
    for (const int16_t id : {kMover, kOther, kHolder, kSecond}) {
      CommandRecord limits = Limits(id);
      ASSERT_TRUE(host_.Send(limits));
      ASSERT_EQ(limits.Status(), 0) << "code 3 on " << id;
    }
    x_ = host_.Axis("X");
    y_ = host_.Axis("Y");
    z_ = host_.Axis("Z");
    ASSERT_TRUE(x_ != nullptr && y_ != nullptr && z_ != nullptr);
    ASSERT_TRUE(x_->position != nullptr && y_->position != nullptr);
  }

  // Ticks once, then sends again each record still pending.
  void Cycle(const std::vector<CommandRecord*>& records) {
    host_.Tick();
    for (CommandRecord* r : records) {
      if (r->Pending() != 0) {
        ASSERT_TRUE(host_.Send(*r));
      }
    }
  }
  // Cycles until done() or the limit; whether done() came.
  bool CycleUntil(const std::vector<CommandRecord*>& records, const std::function<bool()>& done,
                  int limit = kMostTicks) {
    for (int i = 0; i < limit && !done(); ++i) Cycle(records);
    return done();
  }

  // X to kLine and Y to kLine from kMover, sent and left pending.
  void StartLine() {
    line_ = core_testing::MotionRecord(5, kMover, 6000, {{"X", kLine}, {"Y", kLine}});
    ASSERT_TRUE(host_.Send(line_));
    ASSERT_EQ(line_.Status(), 0);
    ASSERT_EQ(line_.Pending(), 1);
  }

  RtAxisHandleSlot& SlotOf(int16_t id) {
    RtAxisHandleSlot* slot = host_.Slot(id);
    EXPECT_NE(slot, nullptr) << "no slot " << id;
    static RtAxisHandleSlot none{};
    return slot != nullptr ? *slot : none;
  }
  RtMotionHandle* HandleOf(int16_t id) {
    const RtAxisHandleSlot* slot = host_.Slot(id);
    if (slot == nullptr || slot->coreHandle <= 0) return nullptr;
    wdm::SpinLockGuard lock(CoreRequestLock);
    return RtFindMotionHandle(*host_.Core(), static_cast<uint16_t>(slot->coreHandle));
  }
  static int64_t SetPoint(const RtAxis* a) { return a->position->setPoint; }
  // The ticks of the record so far whose motion-event word has the bits.
  int TicksWith(uint32_t bits) const {
    int n = 0;
    for (const driver_testing::HostTick& t : host_.Ticks()) n += (t.events & bits) != 0 ? 1 : 0;
    return n;
  }

  MotionHost host_;
  RtAxis* x_ = nullptr;
  RtAxis* y_ = nullptr;
  RtAxis* z_ = nullptr;
  CommandRecord line_{5, kMover, 82};
};

TEST_F(HoldRequestsOnTheDriverHost, AHoldDetachesTheLineAndItsResumeBringsMovedXBackFirst) {
  StartLine();
  ASSERT_TRUE(CycleUntil({&line_}, [&] { return x_->commandedPosition > 10000; }));
  const RtMotionBlock* block = x_->interpolationBlock;
  ASSERT_NE(block, nullptr);

  // Mode 2 with a hold memory, from another slot: the path step never grows, X never turns
  // back, and the request ends once the axes stand detached with their set-points kept.
  host_.ClearTicks();
  CommandRecord hold = Attach(0x1 | 0x80, kMover);
  ASSERT_TRUE(host_.Send(hold));
  ASSERT_EQ(hold.Status(), 0);
  ASSERT_EQ(hold.Pending(), 1);
  int64_t lastX = SetPoint(x_);
  int32_t lastStep = std::abs(block->cycleStep);
  for (int i = 0; i < 1000 && hold.Pending() != 0; ++i) {
    Cycle({&line_, &hold});
    ASSERT_FALSE(HasFatalFailure());
    const RtMotionBlock* now = x_->interpolationBlock;
    if (now == block) {
      EXPECT_LE(std::abs(block->cycleStep), lastStep) << "the path step grew after the request";
      lastStep = std::abs(block->cycleStep);
    }
    EXPECT_GE(SetPoint(x_), lastX) << "X turned back";
    lastX = SetPoint(x_);
  }
  ASSERT_EQ(hold.Pending(), 0);
  EXPECT_EQ(hold.Status(), 0);
  EXPECT_EQ(SlotOf(kHolder).secondStatus, -1) << "the request's word";
  EXPECT_EQ(TicksWith(kRtEventHoldRequestEnded), 1) << "its end, once";
  EXPECT_EQ(host_.Core()->holdRequests.freeCount, kRtHoldRequests)
      << "level 18 gave the request back";
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    const RtAxisHandleSlot& mover = SlotOf(kMover);
    constexpr uint16_t kHeld = kRtHoldWordSaved | kRtHoldWordDetached;
    EXPECT_EQ(mover.kindFlags & kHeld, kHeld) << "set-points kept, axes detached";
    EXPECT_NE(mover.kindFlags & kRtHoldWordActive, 0) << "the hold memory stays attached";
    EXPECT_NE(mover.holdMemory, nullptr);
    EXPECT_EQ(mover.handleFlags & kRtHandleAttached, 0) << "the attachment ended";
    EXPECT_EQ(x_->owningHandle, nullptr) << "X detached";
    EXPECT_EQ(y_->owningHandle, nullptr) << "Y detached";
  }
  const int64_t heldX = SetPoint(x_), heldY = SetPoint(y_);
  EXPECT_LT(heldX, kLineEnd) << "held short of the end";
  EXPECT_EQ(line_.Pending(), 1) << "the line is held, not ended";
  for (int i = 0; i < 20; ++i) Cycle({&line_});
  EXPECT_EQ(SetPoint(x_), heldX) << "nothing moves while held";
  EXPECT_EQ(SetPoint(y_), heldY);

  // Another slot takes X 5 units further and lets it go.
  CommandRecord away =
      core_testing::MotionRecord(5, kOther, 6000, {{"X", (heldX + 5000) * kUnitsPerCount}});
  host_.RunToEnd(away, kMostTicks);
  ASSERT_EQ(away.Pending(), 0);
  ASSERT_EQ(away.Status(), 0);
  ASSERT_EQ(SetPoint(x_), heldX + 5000);
  CommandRecord end(12, kOther, 20);
  host_.RunToEnd(end, kMostTicks);
  ASSERT_EQ(end.Pending(), 0);
  EXPECT_EQ(SetPoint(y_), heldY) << "Y stayed while X was away";

  // Mode 3: X comes back to its kept set-point, never past it, and only then does the line
  // go on and end exactly at its target.
  host_.ClearTicks();
  CommandRecord resume = Attach(0x2, kMover);
  ASSERT_TRUE(host_.Send(resume));
  ASSERT_EQ(resume.Status(), 0);
  bool xBack = false, yWaited = true;
  for (int i = 0; i < kMostTicks && resume.Pending() != 0; ++i) {
    Cycle({&line_, &resume});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GE(SetPoint(x_), heldX) << "X crossed its kept set-point";
    xBack = xBack || SetPoint(x_) == heldX;
    if (!xBack && SetPoint(y_) != heldY) yWaited = false;
  }
  EXPECT_TRUE(xBack) << "X never came back";
  ASSERT_EQ(resume.Pending(), 0);
  EXPECT_EQ(resume.Status(), 0);
  EXPECT_EQ(SlotOf(kHolder).secondStatus, -1);
  EXPECT_TRUE(yWaited) << "the line went on before X was back";
  EXPECT_EQ(TicksWith(kRtHoldResumedEvent), 1) << "its end, once";
  const RtMotionHandle* moverHandle = HandleOf(kMover);
  ASSERT_NE(moverHandle, nullptr);
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    const RtAxisHandleSlot& mover = SlotOf(kMover);
    EXPECT_EQ(mover.kindFlags, 0) << "hold word and kind cleared";
    EXPECT_EQ(mover.holdMemory, nullptr) << "the hold memory is given back";
    EXPECT_EQ(x_->owningHandle, moverHandle) << "X attached again";
    EXPECT_EQ(y_->owningHandle, moverHandle) << "Y attached again";
  }
  ASSERT_TRUE(CycleUntil({&line_}, [&] { return line_.Pending() == 0; }));
  EXPECT_EQ(line_.Status(), 0);
  EXPECT_EQ(SetPoint(x_), kLineEnd) << "the line ends exactly at its target";
  EXPECT_EQ(SetPoint(y_), kLineEnd);
  EXPECT_EQ(x_->commandedPosition, kLineEnd);
  EXPECT_EQ(y_->commandedPosition, kLineEnd);
  EXPECT_EQ(host_.Core()->holdRequests.freeCount, kRtHoldRequests) << "every request given back";
}

TEST_F(HoldRequestsOnTheDriverHost, AMaskStopWaitsForThePathSpeedAndItsReleaseLetsTheLineEnd) {
  StartLine();
  ASSERT_TRUE(CycleUntil({&line_}, [&] { return x_->commandedPosition > 10000; }));
  const RtMotionBlock* block = x_->interpolationBlock;
  ASSERT_NE(block, nullptr);
  ASSERT_GT(block->pathSpeed, 1);

  host_.ClearTicks();
  CommandRecord stop = Groups(1, 0x1);  // X and Y
  ASSERT_TRUE(host_.Send(stop));
  ASSERT_EQ(stop.Status(), 0);
  ASSERT_EQ(stop.Pending(), 1);
  int pendingWhileMoving = 0;
  for (int i = 0; i < 2000 && stop.Pending() != 0; ++i) {
    const bool moving = block->pathSpeed > 1;
    Cycle({&line_, &stop});
    ASSERT_FALSE(HasFatalFailure());
    if (stop.Pending() != 0 && moving) ++pendingWhileMoving;
    if (stop.Pending() == 0) {
      EXPECT_LE(std::abs(block->pathSpeed), 1) << "ended above path speed 1";
    }
  }
  ASSERT_EQ(stop.Pending(), 0);
  EXPECT_EQ(stop.Status(), 0);
  EXPECT_GT(pendingWhileMoving, 0) << "the stop did not wait for the line";
  EXPECT_EQ(SlotOf(kHolder).secondStatus, -1) << "the request's word";
  EXPECT_EQ(TicksWith(kRtEventHoldRequestEnded), 1) << "its end, once";
  EXPECT_NE(x_->groupFlags & kRtGroupMaskStopped, 0);
  EXPECT_NE(y_->groupFlags & kRtGroupMaskStopped, 0);
  EXPECT_EQ(z_->groupFlags & kRtGroupMaskStopped, 0) << "Z is in group 2";
  EXPECT_EQ(host_.Core()->config->guardedStops, 0) << "counted down at its end";
  const int64_t stoppedAt = SetPoint(x_);
  for (int i = 0; i < 20; ++i) Cycle({&line_});
  EXPECT_LE(SetPoint(x_) - stoppedAt, 20) << "at most the path speed of 1 it ended at";
  EXPECT_EQ(line_.Pending(), 1);

  CommandRecord release = Groups(2, 0x1);
  ASSERT_TRUE(host_.Send(release));
  ASSERT_TRUE(CycleUntil({&line_, &release}, [&] { return release.Pending() == 0; }));
  EXPECT_EQ(release.Status(), 0);
  EXPECT_EQ(x_->groupFlags & kRtGroupMaskStopped, 0);
  EXPECT_EQ(y_->groupFlags & kRtGroupMaskStopped, 0);
  ASSERT_TRUE(CycleUntil({&line_}, [&] { return line_.Pending() == 0; }));
  EXPECT_EQ(line_.Status(), 0);
  EXPECT_EQ(SetPoint(x_), kLineEnd) << "the line went on to its end";
  EXPECT_EQ(SetPoint(y_), kLineEnd);
  EXPECT_EQ(host_.Core()->holdRequests.freeCount, kRtHoldRequests);
}

// ---- refusals ------------------------------------------------------------------------------

// What stands on the core when the refused record is sent.
enum class Before {
  kLine,              // kMover's line is on its way
  kAttached,          // and a hold from kHolder is attached to kMover, still pending
  kNoFreeRequest,     // and every hold request is taken
  kGroup2Emergency,   // group 2 (Z) is in partial emergency (code 30 mode 0)
  kGroup1Stopping,    // a stop of group 1 (code 30 mode 4) is running under the line
  kGroup1MaskStopped  // group 1 was mask-stopped (code 30 mode 1) and stands
};

struct Refusal {
  const char* what;
  Before before;
  CommandRecord record;
  int16_t status;  // -1: the device call fails with an invalid parameter
};

std::vector<Refusal> Refusals() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  CommandRecord probeShort26 = core_testing::MotionRecord(26, kOther, 1200.0, {{"X", 10.0}}, 1);
  CommandRecord probeShort27 =
      core_testing::MotionRecord(27, kOther, 1200.0, {{"X", 10.0}, {"", 5.0}}, 1);
  CommandRecord threshold22 = core_testing::MotionRecord(22, kOther, 1200.0, {{"X", 10.0}});
  threshold22.Set<double>(40, nan).Set<uint16_t>(56, 1);
  CommandRecord second22 = core_testing::MotionRecord(22, kOther, 1200.0, {{"X", 10.0}});
  second22.Set<double>(40, 500.0).Set<double>(48, inf).Set<uint16_t>(56, 1);
  CommandRecord value26 = Probe(26, 5.0, 25.0, 1200.0);
  value26.Set<double>(40, -inf);
  CommandRecord undeclared21 = core_testing::MotionRecord(21, kOther, 1200.0, {{"Z", 10.0}});
  undeclared21.Set<uint16_t>(56, 850).Set<uint8_t>(58, 1);
  CommandRecord firstPoint21 = core_testing::MotionRecord(21, kOther, 1200.0, {{"Z", 10.0}});
  firstPoint21.Set<uint16_t>(56, 1).Set<uint8_t>(58, 1);
  CommandRecord twoAxes19 =
      core_testing::MotionRecord(19, kOther, 6000.0, {{"X", 0.0}, {"Y", 0.0}});
  CommandRecord options19 = core_testing::MotionRecord(19, kOther, 6000.0, {{"X", 0.0}});
  options19.Set<uint16_t>(12, 0x40);
  CommandRecord highOptions19 = core_testing::MotionRecord(19, kOther, 6000.0, {{"X", 0.0}});
  highOptions19.Set<uint16_t>(12, 0x8001);
  return {
      // Code 29: refused at its entry, the hold request it took given back.
      {"29 mode 9", Before::kLine, Attach(0x8, kMover), 43},
      {"29 mode 9 asking for a hold memory", Before::kLine, Attach(0x8 | 0x80, kMover), 43},
      {"29 mode 9 with bit 0x40", Before::kLine, Attach(0x48, kMover), 43},
      {"29 mode 0 (the low nibble wraps)", Before::kLine, Attach(0xF, kMover), 43},
      {"29 on a target already attached", Before::kAttached, Attach(0x1, kMover, kSecond), 64},
      {"29 with no free hold request", Before::kNoFreeRequest, Attach(0x1 | 0x80, kMover), 60},
      {"29 to an identifier without a slot", Before::kLine, Attach(0x1, kNoSlot), 1001},
      {"29 0x10 and 0x20 in mode 1", Before::kLine, Attach(0x0 | 0x30, kMover), 16},
      {"29 0x10 and 0x20 in mode 2", Before::kLine, Attach(0x1 | 0x30 | 0x80, kMover), 16},
      {"29 0x10 and 0x20 in mode 4", Before::kLine, Attach(0x3 | 0x30, kMover), 16},
      {"29 0x10 and 0x20 in mode 5", Before::kLine, Attach(0x4 | 0x30, kMover), 16},
      // Code 30.
      {"30 mode 5", Before::kLine, Groups(5, 0x1), 43},
      {"30 mode 0xFFFF", Before::kLine, Groups(0xFFFF, 0), 43},
      {"30 mode 0 on a group in partial emergency", Before::kGroup2Emergency, Groups(0, 0x3), 65},
      {"30 mode 3 on a group in partial emergency", Before::kGroup2Emergency, Groups(3, 0x2), 65},
      {"30 mode 4 on a group being stopped", Before::kGroup1Stopping, Groups(4, 0x1, kSecond), 65},
      {"30 mode 1 of groups already stopped", Before::kGroup1MaskStopped, Groups(1, 0x1), 65},
      {"30 mode 1 of a group with nothing in it", Before::kLine, Groups(1, 0x4), 65},
      {"30 mode 2 with nothing stopped", Before::kLine, Groups(2, 0x1), 65},
      {"30 mode 1 with no free hold request", Before::kNoFreeRequest, Groups(1, 0x1), 60},
      {"30 mode 2 with no free hold request", Before::kNoFreeRequest, Groups(2, 0x1), 60},
      // Code 19.
      {"19 with option 0x40", Before::kLine, options19, 16},
      {"19 with option 0x8001", Before::kLine, highOptions19, 16},
      {"19 with two entries", Before::kLine, twoAxes19, 16},
      // The point check of a condition move (the host declares no point).
      {"21 on an input past the point tables", Before::kLine, undeclared21, 36},
      {"21 on an input not declared", Before::kLine, firstPoint21, 37},
      // Codes 22, 26 and 27: malformed, the call fails.
      {"26 with its three values past the record", Before::kLine, probeShort26, -1},
      {"27 with two of its values past the record", Before::kLine, probeShort27, -1},
      {"26 with a NaN P", Before::kLine, Probe(26, nan, 25.0, 1200.0), -1},
      {"27 with an infinite P", Before::kLine, Probe(27, inf, 25.0, 1200.0), -1},
      {"26 with an infinite W", Before::kLine, Probe(26, 5.0, -inf, 1200.0), -1},
      {"27 with a NaN W", Before::kLine, Probe(27, 5.0, nan, 1200.0), -1},
      {"26 with a NaN speed after the probe", Before::kLine, Probe(26, 5.0, 25.0, nan), -1},
      {"27 with an infinite speed after the probe", Before::kLine, Probe(27, 5.0, 25.0, inf), -1},
      {"26 with an infinite value", Before::kLine, value26, -1},
      {"22 with a NaN threshold", Before::kLine, threshold22, -1},
      {"22 with an infinite second threshold", Before::kLine, second22, -1},
  };
}

// The rows of a table, each on a host of its own.
class RowOnTheDriverHost : public HoldRequestsOnTheDriverHost,
                           public ::testing::WithParamInterface<size_t> {
 protected:
  // Brings the core to the row's state; the records started stay pending.
  void Prepare(Before before) {
    StartLine();
    ASSERT_TRUE(CycleUntil({&line_}, [&] { return x_->commandedPosition > 5000; }));
    switch (before) {
      case Before::kLine:
        return;
      case Before::kAttached:
        started_ = Attach(0x1, kMover);
        ASSERT_TRUE(host_.Send(started_));
        ASSERT_EQ(started_.Status(), 0);
        ASSERT_EQ(started_.Pending(), 1) << "the hold must still run";
        return;
      case Before::kNoFreeRequest: {
        wdm::SpinLockGuard lock(CoreRequestLock);
        while (RtHoldRequest* r = RtTakeHoldRequest(*host_.Core())) taken_.push_back(r);
        ASSERT_EQ(taken_.size(), kRtHoldRequests);
        return;
      }
      case Before::kGroup2Emergency:
        started_ = Groups(0, 0x2);
        host_.RunToEnd(started_, kMostTicks);
        ASSERT_EQ(started_.Pending(), 0);
        ASSERT_EQ(started_.Status(), 0);
        ASSERT_EQ(host_.Core()->config->partialEmergencyMask, 0x2u);
        return;
      case Before::kGroup1Stopping:
        started_ = Groups(4, 0x1);
        ASSERT_TRUE(host_.Send(started_));
        ASSERT_EQ(started_.Status(), 0);
        ASSERT_EQ(started_.Pending(), 1) << "the stop must still run";
        ASSERT_EQ(host_.Core()->config->stopGroupMask, 0x1u);
        return;
      case Before::kGroup1MaskStopped:
        started_ = Groups(1, 0x1);
        ASSERT_TRUE(host_.Send(started_));
        ASSERT_TRUE(CycleUntil({&line_, &started_}, [&] { return started_.Pending() == 0; }));
        ASSERT_EQ(started_.Status(), 0);
        return;
    }
  }
  void TearDown() override {
    if (!taken_.empty()) {
      wdm::SpinLockGuard lock(CoreRequestLock);
      for (RtHoldRequest* r : taken_) RtGiveBackHoldRequest(*host_.Core(), r);
    }
  }

  CommandRecord started_{0, kHolder, 20};
  std::vector<RtHoldRequest*> taken_;
};

class RefusedOnTheDriverHost : public RowOnTheDriverHost {};

TEST_P(RefusedOnTheDriverHost, AnswersItsStatusAndLeavesTheCoreAsItWas) {
  const std::vector<Refusal> rows = Refusals();
  ASSERT_LT(GetParam(), rows.size());
  const Refusal& row = rows[GetParam()];
  SCOPED_TRACE(row.what);
  Prepare(row.before);
  ASSERT_FALSE(HasFatalFailure());

  CommandRecord sent = row.record;
  CommandRecord original = row.record;
  const CoreParts before = host_.Snapshot({kMover});
  const driver_testing::Answer answer = host_.Call(sent);
  const CoreParts after = host_.Snapshot({kMover});
  if (row.status < 0) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter);
    EXPECT_EQ(answer.returned, 0u);
    EXPECT_EQ(sent.Bytes(), original.Bytes()) << "the record comes back unchanged";
  } else {
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(sent.Status(), row.status);
    EXPECT_EQ(sent.Pending(), 0) << "refused at its entry";
  }
  EXPECT_TRUE(driver_testing::Changed(before, after).empty())
      << "changed: " << driver_testing::Joined(driver_testing::Changed(before, after));

  // Nothing of it runs later: the line ends where it was going, and the sender's next
  // record runs to its end (its slot was left nothing to finish).
  if (row.before == Before::kLine) {
    ASSERT_TRUE(CycleUntil({&line_}, [&] { return line_.Pending() == 0; }));
    EXPECT_EQ(line_.Status(), 0);
    EXPECT_EQ(SetPoint(x_), kLineEnd);
    EXPECT_EQ(SetPoint(y_), kLineEnd);
    const int16_t sender = original.Get<int16_t>(2);
    CommandRecord next = sender == kOther
                             ? core_testing::MotionRecord(5, kOther, 6000, {{"Z", 1.0}})
                             : Attach(0x1, 0, sender);  // a hold of its own slot, done at once
    host_.RunToEnd(next, kMostTicks);
    EXPECT_EQ(next.Pending(), 0) << "the sender's next record";
    EXPECT_EQ(next.Status(), 0) << "the sender's next record";
    if (sender == kOther) {
      ASSERT_NE(z_->position, nullptr);
      EXPECT_EQ(z_->position->setPoint, 1000) << "Z moved";
    }
    wdm::SpinLockGuard lock(CoreRequestLock);
    EXPECT_EQ(host_.Core()->holdRequests.freeCount, kRtHoldRequests);
    EXPECT_EQ(host_.Core()->config->guardedStops, 0);
  }
}

// The same kinds of record accepted change what the rows above must leave alone: the
// snapshot sees them.
TEST_F(RefusedOnTheDriverHost, AcceptedRecordsChangeTheParts) {
  Prepare(Before::kLine);
  ASSERT_FALSE(HasFatalFailure());
  struct Accepted {
    const char* what;
    CommandRecord record;
    const char* part;
  };
  std::vector<Accepted> accepted = {
      {"26 of Z with finite values", Probe(26, 5.0, 25.0, 1200.0, "Z"), "motion blocks"},
      {"29 mode 2 on the line", Attach(0x1 | 0x80, kMover), "hold requests"},
      {"30 mode 1 of group 2", Groups(1, 0x2, kSecond), "hold requests"},
  };
  for (Accepted& a : accepted) {
    SCOPED_TRACE(a.what);
    const CoreParts before = host_.Snapshot({kMover});
    ASSERT_TRUE(host_.Send(a.record));
    EXPECT_EQ(a.record.Status(), 0);
    const std::vector<std::string> changed =
        driver_testing::Changed(before, host_.Snapshot({kMover}));
    EXPECT_NE(std::find(changed.begin(), changed.end(), a.part), changed.end())
        << "changed: " << driver_testing::Joined(changed);
  }
}

// ---- requests that run -----------------------------------------------------------------------

// A request of codes 29 and 30 taken, run to its end on the line: the answer 0, its end
// signalled through level 18 once when it is a hold request, and afterwards level 17 empty,
// no mask stop counted, the target not attached and every hold request back in the pool as
// the snapshot before it had them; then what the request did.
class RunsOnTheDriverHost : public RowOnTheDriverHost {
 public:
  RtAxis& X() { return *x_; }
  RtAxis& Y() { return *y_; }
  RtAxis& Z() { return *z_; }
  CommandRecord& Line() { return line_; }
  void FinishLine() {
    ASSERT_TRUE(CycleUntil({&line_}, [&] { return line_.Pending() == 0; }));
  }
  void TickN(int n) { host_.TickN(n); }
  RtCoreDescriptor& Core() { return *host_.Core(); }
};

struct Running {
  const char* what;
  CommandRecord record;
  int holdEnds;  // the ticks with the hold-request end bit
  std::function<void(RunsOnTheDriverHost&)> then;
};

std::vector<Running> Runs() {
  return {
      {"29 mode 1 stops the line short", Attach(0x0, kMover), 1,
       [](RunsOnTheDriverHost& f) {
         f.FinishLine();
         EXPECT_EQ(f.Line().Status(), 0);
         EXPECT_LT(f.X().position->setPoint, kLineEnd) << "stopped short";
         EXPECT_EQ(f.X().position->setPoint, f.Y().position->setPoint) << "on its path";
       }},
      {"29 mode 2 on its own slot without a handle", Attach(0x1, 0, kSecond), 1,
       [](RunsOnTheDriverHost& f) {
         f.FinishLine();
         EXPECT_EQ(f.X().position->setPoint, kLineEnd) << "the line is not the target's";
       }},
      {"29 mode 4 holds the line at its end", Attach(0x3 | 0x80, kMover), 1,
       [](RunsOnTheDriverHost& f) {
         EXPECT_EQ(f.X().position->setPoint, kLineEnd) << "the block ran to its end";
         EXPECT_EQ(f.Line().Pending(), 1) << "held at its end, not ended";
         EXPECT_EQ(f.X().owningHandle, nullptr) << "detached";
       }},
      {"29 mode 3 with nothing held leaves the line going", Attach(0x2, kMover), 1,
       [](RunsOnTheDriverHost& f) {
         f.FinishLine();
         EXPECT_EQ(f.Line().Status(), 0);
         EXPECT_EQ(f.X().position->setPoint, kLineEnd);
         EXPECT_EQ(f.Y().position->setPoint, kLineEnd);
       }},
      {"29 mode 5 stops the moving line short", Attach(0x4, kMover), 1,
       [](RunsOnTheDriverHost& f) {
         f.FinishLine();
         EXPECT_LT(f.X().position->setPoint, kLineEnd) << "stopped short";
       }},
      {"30 mode 0 puts group 2 in partial emergency", Groups(0, 0x2), 0,
       [](RunsOnTheDriverHost& f) {
         EXPECT_EQ(f.Core().config->partialEmergencyMask, 0x2u);
         EXPECT_EQ(f.Z().stateFlags & kRtStateServoOn, 0) << "Z off";
         EXPECT_NE(f.X().stateFlags & kRtStateServoOn, 0) << "X (group 1) stays on";
         f.FinishLine();
         EXPECT_EQ(f.X().position->setPoint, kLineEnd) << "group 1 goes on";
       }},
      {"30 mode 4 stops group 1", Groups(4, 0x1), 0,
       [](RunsOnTheDriverHost& f) {
         EXPECT_EQ(f.Core().config->stopGroupMask, 0u) << "cleared at the stop's end";
         const int64_t x = f.X().position->setPoint;
         EXPECT_LT(x, kLineEnd) << "stopped short";
         f.TickN(20);
         EXPECT_EQ(f.X().position->setPoint, x) << "and stands";
       }},
  };
}

TEST_P(RunsOnTheDriverHost, EndsAndGivesItsRecordBack) {
  const std::vector<Running> rows = Runs();
  ASSERT_LT(GetParam(), rows.size());
  Running row = rows[GetParam()];
  SCOPED_TRACE(row.what);
  Prepare(Before::kLine);
  ASSERT_FALSE(HasFatalFailure());
  host_.ClearTicks();
  const CoreParts before = host_.Snapshot();
  ASSERT_TRUE(host_.Send(row.record));
  ASSERT_EQ(row.record.Status(), 0);
  ASSERT_TRUE(CycleUntil({&line_, &row.record}, [&] { return row.record.Pending() == 0; }));
  EXPECT_EQ(row.record.Status(), 0);
  EXPECT_EQ(TicksWith(kRtEventHoldRequestEnded), row.holdEnds);
  Cycle({&line_});
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    EXPECT_EQ(host_.Core()->state->levels[LevelSlot(RtLevel::kHoldRequest)]->count, 0)
        << "left on level 17";
    EXPECT_EQ(host_.Core()->config->guardedStops, 0);
    EXPECT_EQ(SlotOf(kMover).handleFlags & kRtHandleAttached, 0) << "still attached";
  }
  const CoreParts after = host_.Snapshot();
  EXPECT_EQ(after.parts.at("hold requests"), before.parts.at("hold requests")) << "a record kept";
  row.then(*this);
}

// A row's test name: the letters and digits of what it is.
std::string NameOf(const char* what) {
  std::string name;
  for (const char c : std::string(what)) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedOnTheDriverHost,
                         ::testing::Range(size_t{0}, Refusals().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return NameOf(Refusals()[info.param].what);
                         });
INSTANTIATE_TEST_SUITE_P(Rows, RunsOnTheDriverHost, ::testing::Range(size_t{0}, Runs().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return NameOf(Runs()[info.param].what);
                         });

// A head's hold (mode 2 with a hold memory on the handle, as the server sends it) keeps its
// block on level 11 with X and Y detached: a stop of the machine still ends, and the next line
// of the same identifier runs to its end.
TEST_F(HoldRequestsOnTheDriverHost, AStopAfterAHoldWithMemoryEndsAndTheNextLineRuns) {
  StartLine();
  ASSERT_TRUE(CycleUntil({&line_}, [&] { return x_->commandedPosition > 10000; }));
  CommandRecord hold = Attach(0x1 | 0x10 | 0x80, kMover);
  ASSERT_TRUE(host_.Send(hold));
  ASSERT_EQ(hold.Status(), 0);
  ASSERT_TRUE(CycleUntil({&line_, &hold}, [&] { return hold.Pending() == 0; }));
  ASSERT_EQ(hold.Status(), 0);
  ASSERT_NE(SlotOf(kMover).holdMemory, nullptr) << "held with a memory";
  for (int i = 0; i < 100; ++i) Cycle({&line_});
  const int64_t heldX = SetPoint(x_);
  ASSERT_LT(heldX, kLineEnd);

  CommandRecord stop(-7, kGlobal, 20);
  stop.Set<double>(12, 120.0);
  ASSERT_TRUE(host_.Send(stop));
  ASSERT_EQ(stop.Status(), 0);
  EXPECT_TRUE(CycleUntil({&line_, &stop}, [&] { return stop.Pending() == 0; }))
      << "the stop waits on the held block";
  EXPECT_EQ(stop.Status(), 0) << "44: its wait ran out";
  EXPECT_EQ(SetPoint(x_), heldX) << "X moved during the stop";

  CommandRecord limits = Limits(kMover);
  ASSERT_TRUE(host_.Send(limits));
  CommandRecord next = core_testing::MotionRecord(5, kMover, 6000, {{"X", 5.0}});
  ASSERT_TRUE(host_.Send(next));
  ASSERT_EQ(next.Status(), 0);
  EXPECT_TRUE(CycleUntil({&next}, [&] { return next.Pending() == 0; }))
      << "the next line does not end, X at " << SetPoint(x_);
  EXPECT_EQ(next.Status(), 0);
  EXPECT_EQ(SetPoint(x_), 5000);
}

}  // namespace
