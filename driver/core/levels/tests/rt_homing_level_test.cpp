// Level 6 on the running core: a homing search of X built by the motion command stops on its
// switch in level 10, turns into the release move and finishes in level 6 with the marker of
// the type-0 interface; the phases that need a preset, a counter board or a probe are run
// pass by pass on a block set up the way the release move leaves it.
#include "driver/core/levels/rt_homing_level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/axes/rt_axis_feedback.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_gears.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/levels/rt_condition_level.h"
#include "driver/core/motion/rt_motion_dispatch.h"
#include "driver/core/motion/rt_motion_frame.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/testing/block_builder.h"
#include "driver/core/testing/motion_records.h"
#include "driver/core/testing/system_core_test.h"
#include "driver/core/testing/test_inputs.h"

namespace {

using core_testing::BlockBuilder;

constexpr double kR = 1e6;         // counts per mm
constexpr uint16_t kSwitch = 901;  // the test's home switch

using core_testing::TestInputs;

bool Has(uint32_t word, uint32_t bits) { return (word & bits) != 0; }

class HomingLevel : public core_testing::SystemCoreTest {
 protected:
  void SetUp() override {
    SystemCoreTest::SetUp();
    if (HasFatalFailure()) return;
    DeclareXyz();
    ticks_.TickN(1);
    BringUp();
    if (HasFatalFailure()) return;
    RtInstallConditionLevel(*Core().state);
    RtInstallHomingLevel(*Core().state);
    RtAxis& x = X();
    x.scale = 1.0;
    x.homingSpace = static_cast<float>(50.0 * kR);
    x.homingSpeed = 20000.0f;  // counts per cycle: 1200 mm/min
    x.homingSwitch = RtSwitch{kSwitch, 0, 1};
    x.homingRelease[0] = static_cast<float>(2.0 * kR);  // off the switch
    x.homingRelease[1] = static_cast<float>(3.0 * kR);  // on to the marker
    x.markerSpeed = 10000.0f;
    for (int i = 0; i < 3; ++i) drive_[i] = Axis(i).position->setPoint;
  }

  RtAxis& Axis(int i) { return i == 0 ? X() : i == 1 ? Y() : Z(); }

  // The type-0 axes read no encoder: each one's encoder follows its drive, which follows the
  // set-point one tick behind (16 bits: below 32768 counts per cycle). A set-point that moves
  // by more than a drive can step in a cycle has changed its frame: the drive goes on at the
  // step it had.
  void Tick() {
    ticks_.TickN(1);
    for (int i = 0; i < 3; ++i) {
      RtAxisPosition& p = *Axis(i).position;
      const int64_t change = p.setPoint - lastSetPoint_[i];
      if (std::llabs(change) < 32768) lastChange_[i] = change;
      drive_[i] += lastChange_[i];
      lastSetPoint_[i] = p.setPoint;
      p.simulatedCount = static_cast<int32_t>(static_cast<uint16_t>(drive_[i] & 0xFFFF));
    }
  }
  void StartTicking() {
    for (int i = 0; i < 3; ++i) {
      lastSetPoint_[i] = Axis(i).position->setPoint;
      lastChange_[i] = 0;
    }
  }

  RtMotionBlock* Search(int16_t* word) {
    BlockBuilder b(Core());
    RtMotionBlock* block = b.Axis("X", 0.0).Kind(kRtMotionHoming).Word(word).Build();
    EXPECT_EQ(b.Status(), 0);
    StartTicking();
    return block;
  }

  uint32_t StatusA() {
    RtAxisStatusFrame s;
    s.name[0] = 'X';
    RtAxisStatus(Core(), s);
    return s.wordA;
  }
  double Xmm() { return static_cast<double>(X().actualPosition) / kR; }

  TestInputs inputs_;
  int64_t drive_[3] = {};
  int64_t lastSetPoint_[3] = {};
  int64_t lastChange_[3] = {};
};

// The whole search: level 10 stops it on the switch, level 6 runs the release move back off
// it, the marker follows at once (type 0) and the frame moves under the motion: set-point,
// commanded position and both histories by the same amount, so no speed or error jumps.
TEST_F(HomingLevel, SearchReleaseMarkerAndReference) {
  ASSERT_EQ(X().offset, 0.0);
  int16_t word = 0;
  RtMotionBlock* block = Search(&word);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->taskLevel, LevelNumber(RtLevel::kCondition));
  EXPECT_TRUE(Has(X().stateFlags, kRtStateHoming));
  double switchOn = -1, releaseFrom = -1, switchOff = -1;
  bool onLevel10 = false, releaseOnLevel6 = false, movedBack = false;
  int shifts = 0, speedJumps = 0, errorJumps = 0, frameJumps = 0;
  int64_t lastSpeed = 0, lastError = 0, lastToCommand = 0, lastToHistory = 0, lastHistories = 0;
  int64_t lastSetPoint = X().position->setPoint;
  for (int i = 0; i < 6000 && word == 0; ++i) {
    const double before = Xmm();
    Tick();
    if (word != 0) break;  // freed: no more looking at the block
    const RtAxisPosition& p = *X().position;
    onLevel10 = onLevel10 || OnLevel(RtLevel::kCondition, block);
    if (switchOn < 0 && Xmm() >= 5.0) {
      inputs_.inputs[kSwitch] = true;
      switchOn = Xmm();
    }
    if (block->taskLevel == LevelNumber(RtLevel::kHoming) && releaseFrom < 0) releaseFrom = Xmm();
    if (releaseFrom > 0 && switchOff < 0) {
      releaseOnLevel6 = releaseOnLevel6 || OnLevel(RtLevel::kHoming, block);
      movedBack = movedBack || Xmm() < before;
      if (Xmm() <= releaseFrom - 1.0) {
        inputs_.inputs[kSwitch] = false;
        switchOff = Xmm();
      }
    }
    // Compare cycle with cycle: a frame shift moves everything at once.
    const int64_t error = p.setPoint - X().actualPosition;
    const int64_t toCommand = p.setPoint - X().commandedPosition;
    const int64_t toHistory = p.setPoint - p.history1;
    const int64_t histories = p.history1 - p.history2;
    if (i > 0) {
      if (std::llabs(p.setPoint - lastSetPoint) > 100000) ++shifts;
      if (std::abs(X().speed - lastSpeed) > 5000) ++speedJumps;
      if (std::llabs(error - lastError) > 5000) ++errorJumps;
      if (std::llabs(toCommand - lastToCommand) > 5000 ||
          std::llabs(toHistory - lastToHistory) > 5000 ||
          std::llabs(histories - lastHistories) > 5000) {
        ++frameJumps;
      }
    }
    lastSpeed = X().speed;
    lastError = error;
    lastToCommand = toCommand;
    lastToHistory = toHistory;
    lastHistories = histories;
    lastSetPoint = p.setPoint;
  }
  ASSERT_GT(switchOn, 0);
  EXPECT_TRUE(onLevel10);
  ASSERT_GT(releaseFrom, 0) << "no release move";
  EXPECT_TRUE(releaseOnLevel6);
  EXPECT_TRUE(movedBack);
  ASSERT_GT(switchOff, 2.0);
  ASSERT_EQ(word, -1);
  // One shift, and nothing measured across it jumped.
  EXPECT_EQ(shifts, 1);
  EXPECT_EQ(speedJumps, 0);
  EXPECT_EQ(errorJumps, 0);
  EXPECT_EQ(frameJumps, 0);
  // The marker came where the switch released: X now stands within its stop of it.
  EXPECT_LT(std::fabs(Xmm()), 0.5);
  EXPECT_TRUE(Has(X().stateFlags, kRtStateReferenced));
  EXPECT_FALSE(Has(X().stateFlags, kRtStateHoming));
  EXPECT_TRUE(Has(StatusA(), 0x4));
  EXPECT_EQ(X().commandedPosition, X().actualPosition);
  EXPECT_EQ(X().position->setPoint, X().actualPosition);
  EXPECT_EQ(X().handshakeFlags & 0x3C, 0);
}

// A switch that stays active: the release move runs its whole release space backwards on
// level 6 and ends there; X is not referenced (code 19 then answers 1004) and no longer
// homing. A switch that never comes: the search runs to its end and no release move follows.
TEST_F(HomingLevel, SwitchThatNeverReleasesOrNeverComesLeavesTheAxisUnreferenced) {
  X().homingSpace = static_cast<float>(8.0 * kR);
  for (const bool comes : {true, false}) {
    SCOPED_TRACE(comes);
    inputs_.inputs[kSwitch] = false;
    int16_t word = 0;
    const double start = Xmm();
    RtMotionBlock* block = Search(&word);
    ASSERT_NE(block, nullptr);
    double releaseFrom = -1;
    for (int i = 0; i < 6000 && word == 0; ++i) {
      Tick();
      if (word != 0) break;
      if (comes && Xmm() >= start + 5.0) inputs_.inputs[kSwitch] = true;
      if (block->taskLevel == LevelNumber(RtLevel::kHoming) && releaseFrom < 0) releaseFrom = Xmm();
    }
    ASSERT_EQ(word, -1);
    EXPECT_FALSE(Has(X().stateFlags, kRtStateReferenced));
    EXPECT_FALSE(Has(X().stateFlags, kRtStateHoming)) << "the search is over";
    EXPECT_FALSE(Has(StatusA(), 0x4));
    if (comes) {
      ASSERT_GT(releaseFrom, 0);
      EXPECT_NEAR(Xmm(), releaseFrom - 2.0, 0.05);
    } else {
      EXPECT_LT(releaseFrom, 0);
      EXPECT_NEAR(Xmm(), start + 8.0, 0.01);  // the homing space is a distance
    }
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_FALSE(OnLevel(RtLevel::kHoming, block));
  }
}

// X coupled to Y by a radius (code 14/0x62): the search runs with X uncoupled, since level 9
// would put Y's step in place of the search's, and ends with X referenced and coupled to Y
// again, its base taken where it then stands, so it does not jump.
TEST_F(HomingLevel, ACoupledSlaveHomesUncoupledAndIsCoupledAgainWithoutAJump) {
  ASSERT_EQ(RtRadiusCoupling(Core(), &Y(), 10, X()), 0);
  const float ratio = X().slaveRatio;
  int16_t word = 0;
  RtMotionBlock* block = Search(&word);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(X().masterAxis, 0) << "uncoupled while it searches";
  double releaseFrom = -1;
  bool switched = false;
  for (int i = 0; i < 6000 && word == 0; ++i) {
    Tick();
    if (word != 0) break;
    if (!switched && Xmm() >= 5.0) inputs_.inputs[kSwitch] = switched = true;
    if (block->taskLevel == LevelNumber(RtLevel::kHoming) && releaseFrom < 0) releaseFrom = Xmm();
    if (releaseFrom > 0 && Xmm() <= releaseFrom - 1.0) inputs_.inputs[kSwitch] = false;
  }
  ASSERT_EQ(word, -1);
  EXPECT_TRUE(Has(X().stateFlags, kRtStateReferenced));
  EXPECT_EQ(X().masterAxis, 2) << "coupled to Y again";
  EXPECT_EQ(X().slaveRatio, ratio);
  const int64_t x0 = X().position->setPoint;
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(X().position->setPoint, x0) << "no jump";
  const int64_t y0 = Y().position->setPoint;
  for (int i = 0; i < 10; ++i) {
    Y().position->step = 100;
    Tick();
  }
  Tick();  // X takes Y's set-point as the tick before left it
  const double followed = static_cast<double>(Y().position->setPoint - y0) * ratio;
  EXPECT_NEAR(static_cast<double>(X().position->setPoint - x0), followed, 1.0) << "follows Y";
}

// A search that starts on its switch (a cam that reaches 4 mm back from X, twice the release
// space): level 10 stops it before it moves, the release move backs off the cam until the
// switch opens and X takes the marker there, with no jump of its following error. A cam that
// never opens ends the release move after the homing space, X unreferenced.
TEST_F(HomingLevel, SearchThatStartsOnItsSwitchLeavesItThenTakesTheMarker) {
  X().homingSpace = static_cast<float>(8.0 * kR);
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens);
    X().stateFlags = static_cast<uint16_t>(X().stateFlags & ~kRtStateReferenced);
    inputs_.inputs[kSwitch] = true;
    int16_t word = 0;
    const double start = Xmm();
    RtMotionBlock* block = Search(&word);
    ASSERT_NE(block, nullptr);
    double switchOff = 1e9;
    int errorJumps = 0;
    int64_t lastError = 0;
    for (int i = 0; i < 6000 && word == 0; ++i) {
      Tick();
      if (word != 0) break;
      if (opens && switchOff > 1e8 && Xmm() <= start - 4.0) {
        inputs_.inputs[kSwitch] = false;
        switchOff = Xmm();
      }
      const int64_t error = X().position->setPoint - X().actualPosition;
      if (i > 0 && std::llabs(error - lastError) > 5000) ++errorJumps;
      lastError = error;
    }
    ASSERT_EQ(word, -1);
    EXPECT_EQ(errorJumps, 0);
    EXPECT_FALSE(Has(X().stateFlags, kRtStateHoming));
    if (opens) {
      ASSERT_LT(switchOff, start) << "X never left the switch: it stands at " << Xmm();
      EXPECT_TRUE(Has(X().stateFlags, kRtStateReferenced));
      EXPECT_TRUE(Has(StatusA(), 0x4));
      EXPECT_LT(std::fabs(Xmm()), 0.5);  // the marker where the switch opened
      EXPECT_EQ(X().position->setPoint, X().actualPosition);
    } else {
      EXPECT_FALSE(Has(X().stateFlags, kRtStateReferenced));
      EXPECT_NEAR(Xmm(), start - 8.0, 0.05);
    }
  }
}

// An emergency during the release move: the block leaves levels 6 and 11 and X stays
// unreferenced with its output at 0; nothing waits on for it.
TEST_F(HomingLevel, EmergencyDuringTheReleaseMoveEndsIt) {
  int16_t word = 0;
  RtMotionBlock* block = Search(&word);
  ASSERT_NE(block, nullptr);
  bool release = false;
  for (int i = 0; i < 6000 && word == 0 && !release; ++i) {
    Tick();
    if (Xmm() >= 5.0) inputs_.inputs[kSwitch] = true;
    release = block->taskLevel == LevelNumber(RtLevel::kHoming) &&
              OnLevel(RtLevel::kHoming, block) && Xmm() < 5.2;
  }
  ASSERT_TRUE(release);
  core_testing::CommandRecord stop = Operation(-3, 5.0);
  RunToEnd(stop, 200);
  EXPECT_EQ(stop.Pending(), 0);
  for (int i = 0; i < 50 && word == 0; ++i) Tick();
  EXPECT_EQ(word, -1);
  EXPECT_FALSE(OnLevel(RtLevel::kHoming, block));
  EXPECT_FALSE(OnLevel(RtLevel::kInterpolation, block));
  EXPECT_EQ(X().integerOutput, 0);
  EXPECT_FALSE(Has(X().stateFlags, kRtStateReferenced));
  EXPECT_FALSE(Has(X().stateFlags, kRtStateHoming));
}

// A search stopped while the hold has every axis at rest ends there: no release move.
TEST_F(HomingLevel, SearchStoppedUnderAHoldAtRestEndsWithoutRelease) {
  X().homingSpace = static_cast<float>(8.0 * kR);
  Config().flags2 |= kRtHoldAllAtRest;
  int16_t word = 0;
  RtMotionBlock* block = Search(&word);
  ASSERT_NE(block, nullptr);
  bool release = false;
  for (int i = 0; i < 6000 && word == 0; ++i) {
    Tick();
    if (word != 0) break;
    if (Xmm() >= 5.0) inputs_.inputs[kSwitch] = true;
    release = release || block->taskLevel == LevelNumber(RtLevel::kHoming);
  }
  Config().flags2 &= static_cast<uint16_t>(~kRtHoldAllAtRest);
  EXPECT_EQ(word, -1);
  EXPECT_FALSE(release);
  EXPECT_LT(Xmm(), 6.0);
  EXPECT_FALSE(Has(X().stateFlags, kRtStateReferenced));
}

// Code 19 as the server sends it: polled until it ends, it answers 0 once X is referenced
// and 1004 when the switch never came; options outside 0x3F or a second entry are 16 before
// anything starts.
TEST_F(HomingLevel, Code19AnswersByTheReferenceOfItsAxis) {
  struct Case {
    bool switchComes;
    uint16_t options;
    std::vector<core_testing::MotionEntry> entries;
    int16_t status;
  };
  const std::vector<Case> cases = {
      {true, 0, {{"X", 0.0}}, 0},      {false, 0, {{"X", 0.0}}, 1004},
      {false, 0x8, {{"X", 0.0}}, 0},  // no check asked for
      {false, 0x40, {{"X", 0.0}}, 16}, {false, 0, {{"X", 0.0}, {"Y", 0.0}}, 16},
  };
  X().homingSpace = static_cast<float>(8.0 * kR);
  int16_t id = 7;
  for (const Case& c : cases) {
    const int16_t kId = id++;  // a slot each
    SCOPED_TRACE(c.options * 10 + c.status);
    X().stateFlags = static_cast<uint16_t>(X().stateFlags & ~kRtStateReferenced);
    inputs_.inputs[kSwitch] = false;
    const double start = Xmm();
    core_testing::CommandRecord r = core_testing::MotionRecord(19, kId, 6000.0, c.entries);
    r.Set<uint16_t>(12, c.options);
    StartTicking();
    r.Send();
    for (int i = 0; i < 6000 && r.Pending() != 0; ++i) {
      Tick();
      // A cam from 5 mm on: the search runs onto it, the release move back off it.
      if (c.switchComes) inputs_.inputs[kSwitch] = Xmm() >= start + 5.0;
      r.Send();
    }
    EXPECT_EQ(r.Pending(), 0);
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(Has(X().stateFlags, kRtStateReferenced), c.status == 0 && c.switchComes);
    if (c.status == 16) {
      EXPECT_EQ(Xmm(), start);
    }
  }
}

// Pass by pass on a block standing as the release move leaves it (not on level 11), with X
// moved to 7 mm first so that a new reference shows.
class HomingPasses : public HomingLevel {
 protected:
  void SetUp() override {
    HomingLevel::SetUp();
    if (HasFatalFailure()) return;
    int16_t word = 0;
    BlockBuilder move(Core());
    ASSERT_NE(move.Axis("X", 7.0).Speed(1000).Word(&word).Build(), nullptr);
    StartTicking();
    for (int i = 0; i < 3000 && word == 0; ++i) Tick();
    ASSERT_EQ(word, -1);
    for (int i = 0; i < 20; ++i) Tick();
    ASSERT_NEAR(Xmm(), 7.0, 1e-3);
  }

  RtMotionBlock& Release(uint16_t fifth = 0, uint16_t fourth = 0) {
    handle_ = core_testing::DefineTestHandle(Core());
    EXPECT_NE(handle_, 0);
    RtMotionHandle* h = RtFindMotionHandle(Core(), handle_);
    RtMotionBlock& b = core_testing::TakeBareBlock(Core(), *h);
    ++h->queuedBlocks;
    b.flags[0] = kRtBlock1Homing;
    b.flags[3] = fourth;
    b.flags[4] = fifth;
    b.taskLevel = LevelNumber(RtLevel::kHoming);
    b.conditionPoint = kSwitch;
    b.conditionValue = 0;
    b.conditionFlags = kRtHomingActiveHigh;
    RtBlockAxisEntry& e = core_testing::AddBareEntry(Core(), b);
    e.axis = &X();
    e.start = X().commandedPosition;
    e.target = e.start - static_cast<int64_t>(2.0 * kR);
    e.cosine = e.secondCosine = -1.0;
    b.entryCount = 1;
    return b;
  }
  void Pass(RtMotionBlock& b) { RtHomingTask(&b, nullptr); }
  static bool Finished(const RtMotionBlock& b) { return Has(b.conditionFlags, kRtHomingFinished); }
  static bool Left(const RtMotionBlock& b) { return Has(b.flags[1], kRtBlock2LevelFinished); }

  uint16_t handle_ = 0;
};

// A preset (mode bit 2) waits for no switch and no marker: the count restarts at 0 and the
// frame moves at once. A counter board (types 1, 2, 10, 11) takes the preset through the
// board, so the search finishes one pass later. The pass after, the block ends (code 3)
// with X referenced where it stands.
TEST_F(HomingPasses, PresetFinishesInItsPassOrTheNextOnACounterBoard) {
  struct Case {
    uint16_t type;
    int finishedAtPass;
  };
  inputs_.inputs[kSwitch] = true;  // read by nobody
  for (const Case c : {Case{0, 2}, Case{1, 3}, Case{2, 3}, Case{10, 3}, Case{11, 3}}) {
    SCOPED_TRACE(c.type);
    const uint16_t type = X().feedback.type;
    X().feedback.type = c.type;
    X().stateFlags = static_cast<uint16_t>(X().stateFlags & ~kRtStateReferenced);
    RtMotionBlock& b = Release(kRtBlock5HomingPreset);
    const int64_t commandToSetPoint = X().commandedPosition - X().position->setPoint;
    int pass = 0;
    while (!Finished(b) && pass < 5) {
      Pass(b);
      ++pass;
    }
    X().feedback.type = type;
    EXPECT_EQ(pass, c.finishedAtPass);
    EXPECT_TRUE(Has(b.conditionFlags, kRtHomingPresetDone));
    EXPECT_TRUE(Has(b.flags[0], kRtBlockStopRequested));
    EXPECT_FALSE(Has(X().handshakeFlags, kRtHandshakeMarkerArmed));
    if (c.type == 0) {
      EXPECT_EQ(X().actualPosition, 0);  // the count restarted here
      EXPECT_EQ(X().commandedPosition - X().position->setPoint, commandToSetPoint);
    }
    EXPECT_FALSE(Left(b));
    Pass(b);
    EXPECT_TRUE(Left(b));
    EXPECT_EQ(b.endCode, static_cast<uint16_t>(RtEndCode::kBlockDone));
    EXPECT_TRUE(Has(X().stateFlags, kRtStateReferenced));
    EXPECT_EQ(X().commandedPosition, X().actualPosition);
    EXPECT_EQ(X().position->setPoint, X().actualPosition);
    b.endCode = 0;
  }
}

// The marker (type 0: at once) or a preset taken in the pass before the move ended: level 6
// meets the ended move and a count that already runs from the reference. The frame moves
// with it and X is referenced, its set-point where it stands; only a probe latch that never
// came leaves it unreferenced.
TEST_F(HomingPasses, ReferenceTakenAsTheMoveEndsCompletesTheSearch) {
  struct Case {
    uint16_t fifth;
    uint16_t type;
    bool referenced;
  };
  for (const Case c : {Case{0, 0, true}, Case{kRtBlock5HomingPreset, 1, true},
                       Case{kRtBlock5NoReversal, 0, false}}) {
    SCOPED_TRACE(c.fifth);
    const uint16_t type = X().feedback.type;
    X().feedback.type = c.type;
    X().stateFlags = static_cast<uint16_t>(X().stateFlags & ~kRtStateReferenced);
    inputs_.inputs[kSwitch] = false;
    RtMotionBlock& b = Release(c.fifth);
    Pass(b);  // started
    Pass(b);  // off the switch: marker or preset taken, the count restarted
    ASSERT_TRUE(Has(b.conditionFlags, kRtHomingSwitchDone));
    ASSERT_FALSE(Finished(b));
    RtAxisFeedbackTask(X());  // the new count published, against the old set-point
    RtAxisPositionTask(X());
    b.flags[1] |= kRtBlock2LevelWaiting;  // level 11: the move has ended
    Pass(b);
    X().feedback.type = type;
    EXPECT_TRUE(Left(b));
    EXPECT_EQ(Has(X().stateFlags, kRtStateReferenced), c.referenced);
    if (c.referenced) {
      EXPECT_EQ(b.endCode, static_cast<uint16_t>(RtEndCode::kBlockDone));
      EXPECT_LE(std::llabs(X().position->setPoint - X().actualPosition), 1);
      EXPECT_EQ(X().commandedPosition, X().actualPosition);
    }
    b.endCode = 0;
  }
}

// Option bit 8 (a block that does not command) has no switch phase: with the switch still
// active it arms the marker in its first pass. A commanding block waits while it is active.
TEST_F(HomingPasses, BlockThatDoesNotCommandSkipsTheSwitch) {
  inputs_.inputs[kSwitch] = true;
  RtMotionBlock& waits = Release();
  for (int i = 0; i < 4; ++i) Pass(waits);
  EXPECT_TRUE(Has(waits.conditionFlags, kRtHomingStarted));
  EXPECT_FALSE(Has(waits.conditionFlags, kRtHomingSwitchDone));
  EXPECT_FALSE(Has(X().handshakeFlags, kRtHandshakeMarkerArmed));

  RtMotionBlock& skips = Release(0, kRtBlock4NoOutput);
  Pass(skips);
  EXPECT_TRUE(Has(skips.conditionFlags, kRtHomingSwitchDone));
  EXPECT_TRUE(Has(X().handshakeFlags, kRtHandshakeMarkerDone));  // type 0: seen at once
  Pass(skips);
  EXPECT_TRUE(Finished(skips));
  Pass(skips);
  EXPECT_TRUE(Left(skips));
  EXPECT_EQ(skips.endCode, static_cast<uint16_t>(RtEndCode::kBlockDone));
}

// A block that does not command but is no homing search (a wait of an axis without servo)
// also runs on level 6: it ends as done at once, and the axis keeps its count and frame.
TEST_F(HomingPasses, OtherBlockThatDoesNotCommandEndsWithoutHoming) {
  RtMotionBlock& b = Release(0, kRtBlock4NoOutput);
  b.flags[0] = 0;
  const int64_t count = X().position->count;
  const int64_t commanded = X().commandedPosition;
  Pass(b);
  EXPECT_TRUE(Left(b));
  EXPECT_EQ(b.endCode, static_cast<uint16_t>(RtEndCode::kBlockDone));
  EXPECT_EQ(X().position->count, count);
  EXPECT_EQ(X().commandedPosition, commanded);
  EXPECT_EQ(X().handshakeFlags & 0x3C, 0);
  EXPECT_FALSE(Has(X().stateFlags, kRtStateReferenced));
}

// System state 7 or 8 aborts a block that does not command: it leaves the level without an
// end code and X is not referenced. A commanding block is not aborted by the state.
TEST_F(HomingPasses, StopOrEmergencyStateAbortsABlockThatDoesNotCommand) {
  const uint16_t state = Config().systemState;
  for (const uint16_t s : {uint16_t{7}, uint16_t{8}}) {
    SCOPED_TRACE(s);
    RtMotionBlock& b = Release(0, kRtBlock4NoOutput);
    RtMotionBlock& commanding = Release();
    Config().systemState = s;
    Pass(b);
    Pass(commanding);
    Config().systemState = state;
    EXPECT_TRUE(Left(b));
    EXPECT_EQ(b.endCode, 0);
    EXPECT_FALSE(Has(X().stateFlags, kRtStateReferenced));
    EXPECT_FALSE(Left(commanding));
    EXPECT_TRUE(Has(commanding.conditionFlags, kRtHomingStarted));
  }
}

// Probe mode (mode bit 5): the latch is asked for every pass until it is converted; the
// search then ends without a frame shift and without a reference, and mode A bit 27 marks
// the axis as homed by a probe.
TEST_F(HomingPasses, ProbeHomingWaitsForTheLatchAndTakesNoReference) {
  X().modeA |= 1u << 27;
  RtMotionBlock& b = Release(kRtBlock5NoReversal);
  Pass(b);  // started
  Pass(b);  // off the switch: the latch is asked for
  EXPECT_TRUE(Has(X().startFlags, kRtStartProbeFirstInput));
  const int64_t commanded = X().commandedPosition;
  for (int i = 0; i < 3; ++i) {
    X().handshakeFlags = static_cast<uint16_t>(X().handshakeFlags & ~kRtHandshakeProbeRequest);
    Pass(b);
    EXPECT_TRUE(Has(X().handshakeFlags, kRtHandshakeProbeRequest));
    EXPECT_FALSE(Finished(b));
  }
  X().latchFlags |= 0x8000;
  Pass(b);
  EXPECT_TRUE(Finished(b));
  EXPECT_EQ(X().commandedPosition, commanded);
  Pass(b);
  EXPECT_TRUE(Left(b));
  EXPECT_EQ(b.endCode, static_cast<uint16_t>(RtEndCode::kBlockDone));
  EXPECT_FALSE(Has(X().stateFlags, kRtStateReferenced));
  EXPECT_TRUE(Has(X().stateFlags, 0x8000));
}

// The reference takes the configured offset, unless both keep-offset switches are set.
TEST_F(HomingPasses, ReferenceTakesTheConfiguredOffsetUnlessBothKeepSwitches) {
  struct Case {
    bool keep1, keep3;
    bool kept;
  };
  for (const Case c : {Case{false, false, false}, Case{true, false, false},
                       Case{false, true, false}, Case{true, true, true}}) {
    SCOPED_TRACE(c.keep1 * 10 + c.keep3);
    const uint16_t f1 = Config().flags1, f3 = Config().flags3;
    if (c.keep1) Config().flags1 |= kRtKeepOffset;
    if (c.keep3) Config().flags3 |= kRtFlag3Create1000;
    X().offset = 1234.0;
    X().offsets[0] = 5678.0f;
    RtSetAxisReferenced(Core(), X());
    Config().flags1 = f1;
    Config().flags3 = f3;
    EXPECT_EQ(X().offset, c.kept ? 1234.0 : 5678.0);
    EXPECT_TRUE(Has(X().startFlags, kRtStartResync));
    EXPECT_EQ(X().position->resyncCounter, -1);
  }
  X().offset = 0;
  X().offsets[0] = 0;
}

}  // namespace
