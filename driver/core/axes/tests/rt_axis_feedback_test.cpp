// Levels 3 and 5 of an axis on the tick harness: the count without an interface, the drive
// fault watch, the bus drives' start-up presets, the limited correction step, the offset
// phasing, the timing ratio, the speed over three cycles and the step limiter.
#include "driver/core/axes/rt_axis_feedback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/board_records.h"
#include "driver/core/axes/rt_axis_binding.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/testing/axis_core_test.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/level_probes.h"
#include "driver/core/testing/system_operations.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "platform/wdm/locks.h"

namespace {

using core_testing::AxisRecord;
using core_testing::AxisValues;
using core_testing::CommandRecord;

constexpr uint32_t kFeedbackChannel = 0x24, kStep = 0x96;
constexpr uint16_t kHandshakeDriveFault = 1u << 10;
constexpr uint16_t kStartPresetDone = 1u << 11;

class AxisFeedback : public core_testing::AxisCoreTest {
 protected:
  AxisFeedback() : AxisCoreTest(16) {}

  // STEP is user units per count: 1e-6 gives scale 1 at the resolution of 1e6.
  RtAxis& Declare(const std::string& name, uint16_t feedbackType, uint16_t channel = 1,
                  double step = 1e-6) {
    AxisValues v;
    v.name = name;
    v.feedbackType = feedbackType;
    v.commandType = 0;
    CommandRecord r = AxisRecord(v);
    r.Set<uint16_t>(kFeedbackChannel, channel).Set<double>(kStep, step);
    return DeclareAxis(r, name);
  }
  // -1 for every declared axis, run to its end: the axes bind in its first tick. What went
  // wrong, else empty.
  std::string Start(int ticks = 10) {
    return core_testing::RunSystemOperation(
        -1, core_testing::kStartIdentifier, [&] { ticks_.TickN(1); }, ticks);
  }
  // Bound outside the tick, for the level routines called directly.
  void Bind(RtAxis& axis) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    AttachAxisInterfaces(axis);
  }
  void RunPosition(RtAxis& axis) {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtAxisPositionTask(axis);
  }
};

// The images the bus drives bind on: the Cavrel unit images, one board each of SERCOS,
// MECHATROLINK-II and TEB, and the EtherCAT drive table; the driver's state while it lives.
struct BusDriveImages {
  BusDriveImages() {
    std::memset(status, 0, sizeof status);
    LastCavrelFeedbackImage = status;
    LastCavrelCommandImage = request;
    state->SercosBoards[0] = sercos.get();
    state->YaskawaBoards[0] = yaskawa.get();
    state->DXTebBoards[0] = teb.get();
    state->DXTebUnits = 1;
    state->DriveTable = drives.get();
    DriverStateCell = state.get();
  }
  alignas(8) static inline uint8_t status[1024], request[1024];
  std::unique_ptr<DriverState> state = std::make_unique<DriverState>();
  std::unique_ptr<SercosBoardCells> sercos = std::make_unique<SercosBoardCells>();
  std::unique_ptr<Mlink2BoardCells> yaskawa = std::make_unique<Mlink2BoardCells>();
  std::unique_ptr<TebBoardCells> teb = std::make_unique<TebBoardCells>();
  std::unique_ptr<BoardRecord> drives = std::make_unique<BoardRecord>();
};

TEST_F(AxisFeedback, WithoutAnInterfaceTheCountIsZeroOrFollowsTheSetPoint) {
  struct Case {
    const char* name;
    uint16_t type;
    bool follows;  // mode flags A bit 14
    double scale;
    int64_t count;
  };
  const Case cases[] = {
      {"N0", 202, false, 2.0, 0},   {"N1", 202, true, 2.0, 2500},
      {"N2", 202, true, 0.0, 0},   // a scale of 0 divides to 0
      {"E0", 300, false, 2.0, 0},  // a type 300 without its drive table
      {"E1", 300, true, 2.0, 2500},
  };
  std::vector<RtAxis*> axes;
  for (const Case& c : cases) {
    RtAxis& a = Declare(c.name, c.type);
    if (c.follows) a.modeA |= 1u << 14;
    axes.push_back(&a);
  }
  ASSERT_EQ(Start(), "");  // binds
  for (size_t i = 0; i < axes.size(); ++i) {
    ASSERT_NE(axes[i]->position, nullptr);
    axes[i]->scale = cases[i].scale;
    axes[i]->position->setPoint = 5000;
  }
  ticks_.TickN(2);
  for (size_t i = 0; i < axes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(axes[i]->feedback.block1, nullptr);
    EXPECT_EQ(axes[i]->position->count, cases[i].count);
  }
}

TEST_F(AxisFeedback, ADriveWarningBecomesAFaultOnlyInItsEleventhCycle) {
  alignas(8) static uint8_t status[1024], request[1024];
  std::memset(status, 0, sizeof status);
  LastCavrelFeedbackImage = status;
  LastCavrelCommandImage = request;
  RtAxis& axis = Declare("W", 102, 1);
  ASSERT_EQ(Start(), "");
  ASSERT_EQ(axis.feedback.block1, status);
  status[44] = 0x2;  // warning bit of the second status word
  ticks_.TickN(10);
  EXPECT_EQ(axis.handshakeFlags & kHandshakeDriveFault, 0) << "ten cycles raise nothing";
  ticks_.TickN(1);
  EXPECT_EQ(axis.handshakeFlags & kHandshakeDriveFault, kHandshakeDriveFault);
  ticks_.TickN(5);
  status[44] = 0;
  ticks_.TickN(1);
  EXPECT_EQ(axis.handshakeFlags & kHandshakeDriveFault, 0);
  EXPECT_EQ(axis.position->faultCounter, 0) << "a clean cycle starts the count again";
  status[44] = 0x2;
  ticks_.TickN(10);
  EXPECT_EQ(axis.handshakeFlags & kHandshakeDriveFault, 0);

  status[20] = 0x4;  // a fault bit of the status word: at once
  ticks_.TickN(1);
  EXPECT_EQ(axis.handshakeFlags & kHandshakeDriveFault, kHandshakeDriveFault);
}

TEST_F(AxisFeedback, AUnitImageDriveWaitsWhileItsBusIsNotRunning) {
  alignas(8) static uint8_t status[1024], request[1024];
  LastCavrelFeedbackImage = status;
  LastCavrelCommandImage = request;
  TickSourceFlags[0] = 0;
  RtAxis& axis = Declare("I", 100, 1);
  core_testing::CompletionLog completions(Core());
  EXPECT_NE(Start(3), "") << "-1 waits";
  EXPECT_EQ(axis.position, nullptr);
  EXPECT_TRUE(completions.Completions().empty());
  TickSourceFlags[0] = 1;
  ticks_.TickN(1);
  ASSERT_EQ(completions.Completions().size(), 1u);
  EXPECT_EQ(completions.Completions()[0].axis, &axis);
  EXPECT_EQ(completions.Completions()[0].endCode, 1);
}

// Each bus drive bound on its image: the preset runs once, in the read cycle that ends the
// type's wait (at once for type 210 with mode flags B bit 20).
TEST_F(AxisFeedback, BusDrivesPresetAfterTheirStartUpWait) {
  const BusDriveImages images;
  struct Case {
    const char* name;
    uint16_t type;
    uint16_t channel;
    bool noWait;  // mode flags B bit 20
    int cycles;   // read cycles until the preset
  };
  const Case cases[] = {
      {"U100", 100, 1, false, 100},  {"U101", 101, 2, false, 100}, {"U102", 102, 3, false, 100},
      {"S200", 200, 1, false, 100},  {"S201", 201, 2, false, 100}, {"T220", 220, 1, false, 100},
      {"M210", 210, 1, false, 1000}, {"M21B", 210, 2, true, 1},    {"E300", 300, 1, false, 1000},
  };
  std::vector<RtAxis*> axes;
  for (const Case& c : cases) {
    RtAxis& a = Declare(c.name, c.type, c.channel);
    if (c.noWait) a.modeB |= 1u << 20;
    axes.push_back(&a);
  }
  ASSERT_EQ(Start(), "");  // binds
  for (size_t i = 0; i < axes.size(); ++i) {
    ASSERT_NE(axes[i]->feedback.block1, nullptr) << cases[i].name;
    EXPECT_EQ(axes[i]->startFlags & kStartPresetDone, 0) << cases[i].name;
  }
  int ran = 0;
  for (int target : {1, 99, 100, 999, 1000}) {
    ticks_.TickN(target - ran);
    ran = target;
    for (size_t i = 0; i < axes.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].name) + " after " + std::to_string(ran));
      const bool preset = ran >= cases[i].cycles;
      EXPECT_EQ((axes[i]->startFlags & kStartPresetDone) != 0, preset);
    }
  }
  for (size_t i = 0; i < axes.size(); ++i)
    EXPECT_EQ(axes[i]->position->startUpCounter, 0) << cases[i].name;
}

// Level 4 stand-in: the correction of each cycle.
double gCorrection = 0;
void AddCorrection(void* context, RtTaskRecord*) {
  static_cast<RtAxis*>(context)->position->correction += gCorrection;
}

// A servo on that comes before a bus drive's start-up wait has ended (a slow start) reloads
// the wait's counter with the phase delay: the wait then ends with the axis in servo, and must
// leave its count. A zero there would move its actual position by the whole travel under the
// loop: a following error that drops the servo, or the drive driven that far to make it up.
TEST_F(AxisFeedback, AStartUpWaitEndingInServoKeepsTheDrivesCount) {
  const BusDriveImages images;
  constexpr int32_t kStandsAt = 20000;  // where each drive reports itself
  const struct {
    const char* name;
    uint16_t type;
    uint32_t counter;  // the drive's position in its image
  } cases[] = {{"S200", 200, 20}, {"E300", 300, 0}};
  std::vector<RtAxis*> axes;
  for (const auto& c : cases) axes.push_back(&Declare(c.name, c.type));
  ASSERT_EQ(Start(), "");  // binds
  ticks_.TickN(10);
  for (size_t i = 0; i < axes.size(); ++i) {
    ASSERT_NE(axes[i]->feedback.block1, nullptr) << cases[i].name;
    std::memcpy(axes[i]->feedback.block1 + cases[i].counter, &kStandsAt, sizeof kStandsAt);
  }
  ticks_.TickN(1);
  for (size_t i = 0; i < axes.size(); ++i) {
    ASSERT_EQ(axes[i]->position->count, kStandsAt) << cases[i].name;
    axes[i]->stateFlags |= kRtStateServoOn;  // as the servo on leaves it
    axes[i]->position->startUpCounter = axes[i]->phaseDelay;
  }
  ticks_.TickN(1100);  // past every type's wait, counted again from the servo on
  for (size_t i = 0; i < axes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(axes[i]->startFlags & kStartPresetDone, 0) << "the wait has ended";
    EXPECT_EQ(axes[i]->position->count, kStandsAt);
  }
}

TEST_F(AxisFeedback, ACorrectionChangeOfAUnitOrMoreMovesByTheLimitedStep) {
  struct Case {
    const char* name;
    double correction;
    std::vector<int64_t> actuals;
  };
  // Acceleration 1000 counts per cycle squared, raised to 0.06 x R = 60000.
  const Case cases[] = {
      {"A", 0.9, {1, 1}},
      {"B", 100000.0, {60000, 100000, 100000}},
  };
  std::vector<RtAxis*> axes;
  for (const Case& c : cases) {
    axes.push_back(&Declare(c.name, 0));
    axes.back()->limits[1] = 1000;
  }
  ASSERT_EQ(Start(), "");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RtAxis& axis = *axes[i];
    ASSERT_NE(axis.position, nullptr);
    {
      wdm::SpinLockGuard lock(CoreRequestLock);
      Core().state->levels[LevelSlot(RtLevel::kCorrection)]->routine = AddCorrection;
      RtPostTaskInsert(RtLevel::kCorrection, &axis);
    }
    gCorrection = c.correction;
    for (int64_t expected : c.actuals) {
      ticks_.TickN(1);
      EXPECT_EQ(axis.actualPosition, expected);
    }
    if (c.correction < 1.0) {
      EXPECT_DOUBLE_EQ(axis.appliedCorrection, 0.9) << "at once";
    }
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtPostTaskRemove(RtLevel::kCorrection, &axis);
    RtPostTaskRemove(RtLevel::kActualPosition, &axis);
    RtPostTaskRemove(RtLevel::kFeedback, &axis);
  }
}

// The offset never enters the position (the set-point holds positions with the offset in):
// a position offset leaves it alone, and a phased change moves only the effective offset, by
// the limited step (1000 raised to 60000) or, in a general emergency, at once.
TEST_F(AxisFeedback, AnOffsetChangeLeavesThePositionAndPhasesOnlyTheEffectiveOffset) {
  struct Case {
    const char* name;
    double from, to;  // effective offset before, offset written
    uint16_t flags;
    bool emergency;
    std::vector<double> effective;  // after each cycle
  };
  constexpr uint16_t kPhasing = kRtOffsetPhasing, kGrows = kRtOffsetGrows;
  const Case cases[] = {
      {"position offset", 0, 100000, 0, false, {0, 0}},
      {"phased up", 0, 100000, kPhasing | kGrows, false, {60000, 100000, 100000}},
      {"phased down", 100000, -30000, kPhasing, false, {40000, -20000, -30000}},
      {"phased in an emergency", 0, 100000, kPhasing | kGrows, true, {100000}},
  };
  RtAxis& axis = Declare("V", 0);
  Bind(axis);
  axis.limits[1] = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    axis.position->count = 5000;
    RunPosition(axis);
    RunPosition(axis);  // at rest
    axis.effectiveOffset = c.from;
    axis.offset = c.to;
    axis.offsetFlags = c.flags;
    if (c.emergency) Core().config->flags2 |= kRtConfig2GeneralEmergency;
    for (double expected : c.effective) {
      RunPosition(axis);
      EXPECT_EQ(axis.actualPosition, 5000);
      EXPECT_DOUBLE_EQ(axis.effectiveOffset, expected);
    }
    EXPECT_EQ(axis.offsetFlags & kPhasing, 0) << "finished";
    Core().config->flags2 &= static_cast<uint16_t>(~kRtConfig2GeneralEmergency);
  }
}

TEST_F(AxisFeedback, TheTimingRatioScalesTheCountStepOnlyFromHalfToOneAndAHalf) {
  struct Case {
    uint64_t expected;
    int64_t lateness;
    bool scaling;  // option bit 7
    int64_t filtered;
  };
  const Case cases[] = {
      {49, 100, true, 1100},  {50, 100, true, 1050}, {150, 100, true, 1150},
      {151, 100, true, 1100}, {50, 0, true, 1100},   {50, 100, false, 1100},
  };
  RtAxis& axis = Declare("R", 0);
  Bind(axis);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expected) + " / " + std::to_string(c.lateness));
    Core().state->expectedInterval = c.expected;
    Core().state->lateness = c.lateness;
    RtAxisPosition& p = *axis.position;
    p.optionFlags = c.scaling ? 0x80 : 0;
    p.previousCount = 1000;
    p.filteredCount = 1000;
    p.count = 1100;
    RunPosition(axis);
    EXPECT_EQ(p.filteredCount, c.filtered);
  }
}

TEST_F(AxisFeedback, SpeedIsTheMeanStepOfThreeCyclesFromHistoriesStartingAtZero) {
  RtAxis& axis = Declare("V", 0);
  Bind(axis);
  const int64_t speeds[] = {100, 200, 300, 300};
  for (int i = 0; i < 4; ++i) {
    axis.position->count = 300 * (i + 1);
    RunPosition(axis);
    EXPECT_EQ(axis.actualPosition, 300 * (i + 1));
    EXPECT_EQ(axis.speed, speeds[i]) << "cycle " << i + 1;
    EXPECT_EQ(axis.lastStep, 300);
    EXPECT_EQ(axis.position->positionFlags & 0x4, 0) << "above the stop-counter speed 0";
  }
  EXPECT_EQ(axis.previousActual, 900);
  RunPosition(axis);  // no move: the last step stays
  EXPECT_EQ(axis.lastStep, 300);
  EXPECT_EQ(axis.position->positionFlags & 0x4, 0x4) << "at rest";
}

TEST_F(AxisFeedback, TheStepLimiterChoosesItsLimitByTheLastStep) {
  RtAxis& axis = Declare("L", 0);
  Bind(axis);
  axis.limits[1] = 70000;
  axis.limits[2] = 90000;
  axis.alternativeLimits[1] = 1000;  // raised to 60000
  axis.alternativeLimits[2] = 80000;
  struct Case {
    int64_t lastStep;  // actual copy - history 2
    double step;
    uint32_t mode;
    double result;
  };
  const Case cases[] = {
      {0, 1e6, 0, 70000},  {5, 1e6, 0, 70000},   {5, -1e6, 0, -90000},
      {-5, 1e6, 0, 90000}, {-5, 0, 0, 0},        {0, 500, 0, 500},
      {0, 1e6, 2, 60000},  {5, -1e6, 2, -80000}, {5, -1e6, 1, -1e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lastStep) + " " + std::to_string(c.step) + " mode " +
                 std::to_string(c.mode));
    axis.position->history2 = 1000;
    axis.position->actualCopy = 1000 + c.lastStep;
    EXPECT_DOUBLE_EQ(RtLimitStep(c.step, c.mode, axis), c.result);
  }
}

}  // namespace
