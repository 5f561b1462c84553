// Axes on what the kernel master carries. A type-300 axis on the drive table: around each
// tick the table copies the drive's slot into the axis's record and the record's target and
// enable back into the slot; behind the slot a position-mode drive whose position follows its
// target while its controlword enables it. Axes on the raw-Ethernet axis modules: X a counting
// channel of family-A module 0 (type 50), Y a pulse channel of family-B module 0's second bank
// (type 61); around each tick the module tables take the answers into the channel records and
// the records' outputs into the next frames, which the simulated line answers; the answers
// come in after the next tick, as on the wire.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/board_records.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/planner_probe.h"
#include "driver/core/testing/system_operations.h"
#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/ethercat/ec_axis_modules.h"
#include "driver/ethercat/ec_module_tables.h"
#include "sim/ethercat/axis_module_sims.h"

namespace {

using core_testing::AxisValues;
using core_testing::CommandRecord;
using core_testing::CoreShape;
using core_testing::PlannerProbe;
using core_testing::ProbeMove;
using core_testing::ProbeState;

// Offsets of the -12 record.
constexpr uint32_t kFeedbackBoard = 0x22, kFeedbackChannel = 0x24, kFeedbackAddress = 0x26,
                   kCommandBoard = 0x2C, kCommandAddress = 0x30, kKp = 0x36, kVff = 0x5E,
                   kVoltMax = 0x76, kStep = 0x96, kStandby = 0xC6, kMotion = 0xCE,
                   kPositionError = 0xD6, kCyclesPositioning = 0xDE, kCyclesWait = 0xE6;
constexpr uint32_t kSuperviseFollowing = 1u << 17, kSuperviseGroupWindow = 1u << 18;
constexpr double kR = 1e6;        // position counts per mm
constexpr double kStepMm = 1e-3;  // 1 um a drive count or a module's pulse
constexpr uint32_t kSlot = kEcatSlotBase;
constexpr uint8_t kOutputEnable = 0x01;  // of a module channel record's output flags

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

// The core with the driver's state the master's tables hang on; Cycle is one master cycle.
class MasterAxes : public core_testing::AxisCoreTest {
 protected:
  MasterAxes() : AxisCoreTest(4, Shape()) {}

  void SetUp() override {
    AxisCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DriverStateCell = state_.get();
  }
  void TearDown() override {
    probe_.reset();
    AxisCoreTest::TearDown();
    DriverStateCell = nullptr;
  }
  virtual void Cycle() = 0;
  // A relative move of mm at feed (mm/min) started on a probe of its own.
  std::string StartMove(RtAxis& axis, double mm, double feed, uint16_t positioningCycles) {
    probe_.reset();  // one probe on the core at a time
    probe_ = std::make_unique<PlannerProbe>(Core());
    ProbeMove move;
    move.target = mm;
    move.relative = true;
    move.feed = feed;
    move.positioningCycles = positioningCycles;
    return probe_->Start(axis, move);
  }

  std::unique_ptr<DriverState> state_ = std::make_unique<DriverState>();
  std::unique_ptr<PlannerProbe> probe_;
};

class DriveTableAxis : public MasterAxes {
 protected:
  void SetUp() override {
    MasterAxes::SetUp();
    if (HasFatalFailure()) return;
    state_->DriveTable = drives_.get();
    table_ = std::make_unique<DriveTable>(*drives_, state_->DriveTableFlag);
  }

  // One cycle as the master's dispatch runs it, the drive answering the frame in between.
  void Cycle() override {
    if (valid_) table_->CopyStatus(in_.data());
    ticks_.TickN(1);
    if (valid_) table_->CopyCommands(out_.data());
    drive_.Cycle(out_.data(), in_.data());
  }
  bool valid_ = true;
  std::string Move(RtAxis& x, double mm) { return StartMove(x, mm, 6000.0, 500); }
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

  std::unique_ptr<BoardRecord> drives_ = std::make_unique<BoardRecord>();
  std::unique_ptr<DriveTable> table_;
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

class ModuleAxes : public MasterAxes {
 protected:
  void SetUp() override {
    MasterAxes::SetUp();
    if (HasFatalFailure()) return;
    state_->AxisModules = modules_.get();
  }

  // As the master's step on the wire runs it: the answers of the last frames are taken after
  // the tick, then the next frames go out (and are answered on the line meanwhile).
  void Cycle() override {
    modules_->BeforeTick();
    ticks_.TickN(1);
    modules_->AfterTick();
    if (!answerA_.empty()) {
      modules_->ReceiveFrameA(answerA_.data(), static_cast<uint32_t>(answerA_.size()));
    }
    if (!answerB_.empty()) {
      modules_->ReceiveFrameB(answerB_.data(), static_cast<uint32_t>(answerB_.size()));
    }
    answerA_ = Exchange(modules_->BuildFrameA(), modules_->FrameA());
    answerB_ = Exchange(modules_->BuildFrameB(), modules_->FrameB());
  }
  std::vector<uint8_t> Exchange(uint32_t length, const uint8_t* frame) {
    if (length == 0) return {};
    std::vector<uint8_t> answer(frame, frame + length);
    if (!line_.Answer(answer.data(), answer.size())) return {};
    return answer;
  }

  // A velocity-commanded axis whose output is in pulses per second: 20 mm/s (1200 mm/min)
  // at 10 V of 2000 units a volt is 20000 pulses/s.
  RtAxis& Declare(const std::string& name, uint16_t type, uint16_t module, uint16_t channel,
                  uint16_t address) {
    AxisValues v;
    v.name = name;
    v.feedbackType = v.commandType = type;
    v.commandChannel = channel;
    v.velMax = 1200;
    v.accMax = v.decMax = 200;
    v.voltVel = 10;
    v.kdac = 2000;
    CommandRecord r = core_testing::AxisRecord(v);
    r.Set<uint16_t>(kFeedbackBoard, module).Set<uint16_t>(kFeedbackChannel, channel);
    r.Set<uint32_t>(kFeedbackAddress, address).Set<uint16_t>(kCommandBoard, module);
    r.Set<uint32_t>(kCommandAddress, address).Set<double>(kStep, kStepMm);
    r.Set<double>(kKp, 20.0).Set<double>(kVff, 100.0).Set<double>(kVoltMax, 10.0);
    r.Set<double>(kStandby, 1.0).Set<double>(kMotion, 5.0).Set<double>(kPositionError, 0.05);
    r.Set<double>(kCyclesPositioning, 0.5).Set<double>(kCyclesWait, 0.005);
    return DeclareAxis(r, name);
  }

  ProbeState Move(RtAxis& axis, double mm) {
    if (StartMove(axis, mm, 600.0, 1000) != "") return ProbeState::kNone;
    for (int c = 0; c < 6000 && !probe_->Done(axis); ++c) Cycle();
    return probe_->Status(axis).state;
  }

  std::unique_ptr<AxisModuleFamilies> modules_ = std::make_unique<AxisModuleFamilies>();
  sim::ethercat::AxisModuleLine line_;
  std::vector<uint8_t> answerA_, answerB_;
};

// Servo on sets each channel's output enable, so the modules run their outputs and both axes
// reach 20 mm on the pulses they emit.
TEST_F(ModuleAxes, ServoOnEnablesTheModuleOutputsAndBothAxesMove) {
  RtAxis& x = Declare("X", 50, 0, 1, 1);  // address 1: a counting channel
  RtAxis& y = Declare("Y", 61, 0, 1, 0);
  ASSERT_EQ(core_testing::StartAndSwitchOn([&] { Cycle(); }, 200), "");
  for (int i = 0; i < 1100; ++i) Cycle();  // past the feedback's start-up wait
  ASSERT_NE(x.stateFlags & kRtStateServoOn, 0) << "error " << int{x.errorCode};
  ASSERT_NE(y.stateFlags & kRtStateServoOn, 0) << "error " << int{y.errorCode};
  AxisChannelRecord& xr = modules_->a[0].records[0];
  AxisChannelRecord& yr = modules_->b[0].banks[1].records[0];
  EXPECT_EQ(xr.outputFlags & kOutputEnable, kOutputEnable);
  EXPECT_EQ(yr.outputFlags & kOutputEnable, kOutputEnable);
  EXPECT_EQ(line_.a[0].outputFlags & 0x01, 0x01) << "frame A carries channel 1's enable";
  EXPECT_EQ(line_.b[0].enable2 & 0x01, 0x01) << "frame B carries bank 2 channel 1's enable";

  struct {
    const char* name;
    RtAxis& axis;
    const double& pulses;
  } axes[] = {{"X", x, line_.a[0].channels[0].count}, {"Y", y, line_.b[0].bank2[0].count}};
  for (const auto& a : axes) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(Move(a.axis, 20.0), ProbeState::kInPosition) << "error " << int{a.axis.errorCode};
    EXPECT_EQ(a.axis.errorCode, 0);
    EXPECT_NEAR(a.pulses, 20000.0, 20.0) << "the module's own count at 20 mm";
    EXPECT_LE(std::llabs(a.axis.actualPosition - static_cast<int64_t>(20.0 * kR)), 0.05 * kR);
  }
}

// X's pulses are signed as the frames that made them: after moves out and back (each
// reversal at the end of a move's settling), X's counted position is where the axis its
// pulses drive stands.
TEST_F(ModuleAxes, XsCountedPositionStaysWhereItsAxisStandsAcrossReversals) {
  RtAxis& x = Declare("X", 50, 0, 1, 1);
  ASSERT_EQ(core_testing::StartAndSwitchOn([&] { Cycle(); }, 200), "");
  for (int i = 0; i < 1100; ++i) Cycle();
  ASSERT_NE(x.stateFlags & kRtStateServoOn, 0) << "error " << int{x.errorCode};
  const sim::ethercat::ModuleAChannel& axis = line_.a[0].channels[0];
  for (double mm : {20.0, -15.0, 5.0, -10.0}) {
    SCOPED_TRACE(mm);
    EXPECT_EQ(Move(x, mm), ProbeState::kInPosition) << "error " << int{x.errorCode};
    for (int i = 0; i < 50; ++i) Cycle();  // the last answers in
    EXPECT_NEAR(static_cast<double>(x.actualPosition) / (kR * kStepMm), axis.position, 1.0);
  }
}

}  // namespace
