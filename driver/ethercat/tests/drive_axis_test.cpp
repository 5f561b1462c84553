// A type-300 axis on the drive table, as the kernel master carries it: around each tick the
// table copies the drive's slot into the axis's record and the record's target and enable
// back into the slot; behind the slot a position-mode drive whose position follows its target
// while its controlword enables it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/board_records.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/planner_probe.h"
#include "driver/core/testing/system_operations.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/ethercat/ec_module_tables.h"

namespace {

using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::CoreShape;
using core_testing::PlannerProbe;
using core_testing::ProbeMove;
using core_testing::ProbeState;

// Offsets of the -12 record.
constexpr uint32_t kFeedbackChannel = 0x24, kKp = 0x36, kVff = 0x5E, kStep = 0x96, kStandby = 0xC6,
                   kMotion = 0xCE, kPositionError = 0xD6, kCyclesPositioning = 0xDE,
                   kCyclesWait = 0xE6;
constexpr uint32_t kSuperviseFollowing = 1u << 17, kSuperviseGroupWindow = 1u << 18;
constexpr double kR = 1e6;        // position counts per mm
constexpr double kStepMm = 1e-3;  // 1 um a drive count
constexpr uint32_t kSlot = kEcatSlotBase;

CoreShape Shape() {
  CoreShape shape;
  shape.resolution = kR;
  return shape;
}

// The drive behind the first slot: its position follows the target by at most maxStep counts
// a cycle while the controlword enables it (0x1F); its status word's ready bit is the enable.
struct PositionDrive {
  int32_t position = 0;
  int32_t maxStep = 100;
  void Cycle(const uint8_t* outputs, uint8_t* inputs) {
    int32_t target;
    uint16_t control;
    std::memcpy(&target, outputs + kSlot, 4);
    std::memcpy(&control, outputs + kSlot + 4, 2);
    const bool enabled = control == kDriveEnabledControlWord;
    if (enabled) {
      const int32_t step = target - position;
      position += step > maxStep ? maxStep : step < -maxStep ? -maxStep : step;
    }
    const uint16_t status = enabled ? 1 : 0;
    // The answer is taken at the next tick: the slot shows the frame before this one.
    std::memcpy(inputs + kSlot, answer, 6);
    std::memcpy(answer, &position, 4);
    std::memcpy(answer + 4, &status, 2);
  }
  uint8_t answer[6] = {};
};

class DriveTableAxis : public core_testing::AxisCoreTest {
 protected:
  DriveTableAxis() : AxisCoreTest(4, Shape()) {}

  void SetUp() override {
    AxisCoreTest::SetUp();
    if (HasFatalFailure()) return;
    state_->DriveTable = drives_.get();
    DriverStateCell = state_.get();
    table_ = std::make_unique<DriveTable>(*drives_, state_->DriveTableFlag);
  }
  void TearDown() override {
    probe_.reset();
    AxisCoreTest::TearDown();
  }

  // One cycle as the master's dispatch runs it, the drive answering the frame in between.
  void Cycle() {
    if (valid_) table_->CopyStatus(in_.data());
    ticks_.TickN(1);
    if (valid_) table_->CopyCommands(out_.data());
    drive_.Cycle(out_.data(), in_.data());
  }
  bool valid_ = true;
  std::string Move(RtAxis& x, double mm) {
    probe_ = std::make_unique<PlannerProbe>(Core());
    ProbeMove move;
    move.target = mm;
    move.relative = true;
    move.feed = 6000.0;
    move.positioningCycles = 500;
    return probe_->Start(x, move);
  }
  uint16_t ControlWord() const {
    uint16_t control;
    std::memcpy(&control, out_.data() + kSlot + 4, 2);
    return control;
  }

  // X on drive 1 (feedback and command), position form, following error supervised.
  RtAxis& DeclareX() {
    AxisValues v;
    v.feedbackType = v.commandType = 300;
    v.kind1 = kSuperviseFollowing | kSuperviseGroupWindow;
    v.velMax = 20000;
    v.accMax = v.decMax = 2000;
    CommandRecord r = core_testing::AxisRecord(v);
    r.Set<uint16_t>(kFeedbackChannel, 1).Set<double>(kStep, kStepMm);
    r.Set<double>(kKp, 30.0).Set<double>(kVff, 100.0);
    r.Set<double>(kStandby, 1.0).Set<double>(kMotion, 5.0).Set<double>(kPositionError, 0.01);
    r.Set<double>(kCyclesPositioning, 0.2).Set<double>(kCyclesWait, 0.005);
    return DeclareAxis(r, "X");
  }

  std::unique_ptr<DriverState> state_ = std::make_unique<DriverState>();
  std::unique_ptr<BoardRecord> drives_ = std::make_unique<BoardRecord>();
  std::unique_ptr<DriveTable> table_;
  std::unique_ptr<PlannerProbe> probe_;
  std::array<uint8_t, kEcatSlotImageBytes> in_{}, out_{};
  PositionDrive drive_;
};

// Switched on once the line's data are valid, the axis enables its drive through the record
// (controlword 31); a move of 2 mm reaches the drive and the axis reads it back.
TEST_F(DriveTableAxis, ServoOnEnablesTheDriveAndAMoveReachesItsPosition) {
  RtAxis& x = DeclareX();
  ASSERT_EQ(core_testing::RunSystemOperation(-1, core_testing::kStartIdentifier, [&] { Cycle(); }),
            "");
  ASSERT_NE(x.position, nullptr);
  EXPECT_EQ(ControlWord(), kDriveDisabledControlWord);
  EXPECT_EQ(core_testing::RunSystemOperation(
                -2, core_testing::kOperationIdentifier, [&] { Cycle(); }, 200),
            "");
  for (int i = 0; i < 1100; ++i) Cycle();  // past the feedback's start-up wait
  EXPECT_NE(x.stateFlags & kRtStateServoOn, 0) << "error " << int{x.errorCode};
  EXPECT_EQ(x.errorCode, 0);
  EXPECT_EQ(ControlWord(), kDriveEnabledControlWord);

  ASSERT_EQ(Move(x, 20.0), "");
  for (int c = 0; c < 3000 && !probe_->Done(x); ++c) Cycle();
  EXPECT_EQ(probe_->Status(x).state, ProbeState::kInPosition) << "error " << int{x.errorCode};
  EXPECT_EQ(x.errorCode, 0);
  EXPECT_EQ(drive_.position, 20000) << "the drive's own axis at 20 mm";
  EXPECT_LE(std::llabs(x.actualPosition - static_cast<int64_t>(20.0 * kR)), 0.01 * kR);
}

// While the line's data are not valid the table copies nothing: an axis switched on and moved
// then sees a position that stands, stops with an error and never enables its drive.
// This is why a client switches a drive's axis on only once the line is up.
TEST_F(DriveTableAxis, AMoveBeforeTheLineIsValidStopsWithAnErrorAndTheDriveOff) {
  RtAxis& x = DeclareX();
  valid_ = false;
  ASSERT_EQ(core_testing::StartAndSwitchOn([&] { Cycle(); }, 200), "");
  for (int i = 0; i < 1100; ++i) Cycle();
  ASSERT_NE(x.stateFlags & kRtStateServoOn, 0);
  ASSERT_EQ(Move(x, 20.0), "");
  for (int c = 0; c < 3000 && !probe_->Done(x); ++c) Cycle();
  EXPECT_EQ(probe_->Status(x).state, ProbeState::kStopped);
  EXPECT_NE(x.errorCode, 0) << "a move whose position stands ends in an error";
  EXPECT_EQ(ControlWord(), 0) << "nothing reached the drive";
  EXPECT_EQ(drive_.position, 0);
}

}  // namespace
