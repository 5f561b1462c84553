#include "driver/core/entry/rt_tick.h"

#include <bit>
#include <cstring>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_fpu.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_shared_bytes.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/points/rt_port_records.h"
#include "driver/core/points/rt_soft_timers.h"
#include "driver/core_services.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/timer.h"

namespace {

constexpr uint32_t LevelBit(RtLevel level) { return 1u << LevelSlot(level); }
constexpr uint32_t kMinorSubCycleLevels =
    LevelBit(RtLevel::kFeedback) | LevelBit(RtLevel::kCorrection) | LevelBit(RtLevel::kServo);
constexpr uint16_t kShutdownTicks = 3;  // the tick after the third sets the stop flag
constexpr uint8_t kAliveNotResolved = 0xFF;

// Interrupts off for the test of the root and the stop flag; the caller's state back for the
// rest of the tick and on every exit.
class CallerInterruptState {
 public:
  CallerInterruptState() : wasDisabled_(wdm::ProcessorInterruptsDisabled()) { DisableInterrupts(); }
  ~CallerInterruptState() { Restore(); }
  CallerInterruptState(const CallerInterruptState&) = delete;
  CallerInterruptState& operator=(const CallerInterruptState&) = delete;
  void Restore() const {
    if (!wasDisabled_) EnableInterrupts();
  }

 private:
  bool wasDisabled_;
};

void ClearFlag(RtStateBlock& state, uint16_t flag) {
  state.flags = static_cast<uint16_t>(state.flags & ~flag);
}

// Differences of TSC stamps in two's complement, so that no stamp order overflows.
int64_t SignedDifference(uint64_t later, uint64_t earlier) {
  return static_cast<int64_t>(later - earlier);
}

void StampTickStart(RtStateBlock& state) {
  const uint64_t now = wdm::ReadTimeStampCounter();
  state.tickStartStamp = now;
  state.previousTickStart = state.thisTickStart;
  state.schedulePoint = state.thisTickStart;
  state.thisTickStart = now;
  ++state.cycleCount;
}

void DriveAliveOutput(const RtStateBlock& state, const RtConfigRecord& config) {
  if ((state.cycleCount & config.cycle.aliveMask) != config.cycle.cyclesInHalfSecond) return;
  if (config.aliveBitMask == kAliveNotResolved) return;
  RtSetBit(config.alivePolarity, config.aliveBitMask, config.aliveTarget);
}

// TSC ticks per tick: the rate times the period, over the N sub-cycles of a period.
uint64_t ExpectedInterval(uint64_t ticksPerSecond, const RtTimingRecord& timing) {
  const double subCycles = timing.subCycles > 0 ? timing.subCycles : 1;
  return RtRoundToInteger<uint64_t>(static_cast<double>(ticksPerSecond) *
                                    static_cast<double>(timing.periodMs) / subCycles / 1000.0);
}

// More than one expected interval late, with overrun counting on: an overrun. With catch-up
// on, the schedule advances one interval and either a forgiven overrun is taken back or the
// full-cycle flag is cleared, which asks for an extra pass before the outputs.
void TestLateness(RtStateBlock& state, const RtConfigRecord& config) {
  const auto expected = static_cast<int64_t>(state.expectedInterval);
  if (state.lateness <= expected || !(config.flags1 & kRtOverrunCounting)) return;
  ++state.overrunCount;
  if (!(config.flags3 & kRtOverrunCatchUp)) return;
  state.schedulePoint += state.expectedInterval;
  if (SignedDifference(state.schedulePoint, state.thisTickStart) > 0) {
    state.thisTickStart = state.schedulePoint;
  }
  std::atomic<uint16_t>* tickSource = config.tickSourceFlags;
  if (tickSource != nullptr && tickSource[1].load() != 0) {
    tickSource[1].store(0);
    --state.overrunCount;
    state.lateness = expected;
  } else {
    ClearFlag(state, kRtFullCycle);
  }
}

void CheckSchedule(RtStateBlock& state, const RtConfigRecord& config,
                   const RtTimingRecord& timing) {
  if (state.expectedInterval == 0) {
    state.expectedInterval = ExpectedInterval(state.tscTicksPerSecond, timing);
    state.previousTickStart = state.thisTickStart;  // the first interval measures 0
  }
  if (state.expectedInterval == 0) return;  // no rate or no period: nothing to compare
  state.lateness = SignedDifference(state.thisTickStart, state.previousTickStart) -
                   static_cast<int64_t>(state.expectedInterval);
  TestLateness(state, config);
}

void CountDown(uint16_t& countdown, uint16_t reload) {
  countdown = countdown == 0 ? reload : static_cast<uint16_t>(countdown - 1);
}

uint8_t LiveContexts(const RtStateBlock& state, RtLevel level) {
  const RtTaskRecord* task = state.levels[LevelSlot(level)];
  return task != nullptr ? task->count : 0;
}

void RunLevel(RtTaskRecord* task) {
  if (task == nullptr || task->routine == nullptr) return;
  // A fresh unit for the level; each later context gets the default modes back if the one
  // before changed them (its sticky flags are never read).
  for (int slot = 0; slot < task->count && slot < task->capacity; ++slot) {
    if (slot == 0) {
      RtFpuResetForLevel();
    } else {
      RtFpuRestoreModesForLevel();
    }
    task->routine(task->contexts[slot], task);
  }
}

void RunReadyLevels(RtStateBlock& state) {
  state.readyMask &= kRtAllLevelsMask;
  while (state.readyMask != 0) {
    const int slot = std::countr_zero(state.readyMask);
    state.readyMask &= ~(1u << slot);
    RtTaskRecord* task = state.levels[slot];
    if (task == nullptr) continue;
    if (slot == LevelSlot(RtLevel::kCompletion)) {
      RunLevel(state.levels[LevelSlot(RtLevel::kRemoval)]);
      RunLevel(state.levels[LevelSlot(RtLevel::kInsertion)]);
    }
    RunLevel(task);
  }
}

// One pass of the task levels: inputs, then the levels of this sub-cycle.
void RunPass(RtCoreDescriptor& core) {
  RtStateBlock& state = *core.state;
  RtTimingRecord& timing = *core.timing;
  ClearFlag(state, kRtTickScratchFlag);
  std::memset(state.tickScratch, 0, sizeof state.tickScratch);
  RtReadPortInputs(RtBoardPorts(core.boardPorts));

  state.readyMask = state.enabledLevelMask;
  if (timing.subCycles <= 1 || timing.subCycleIndex > timing.subCycles ||
      timing.subCycleIndex == 0) {
    timing.subCycleIndex = 1;
  }
  if (timing.subCycleIndex == 1) {
    CountDown(timing.countdown1, timing.reload1);
    CountDown(timing.countdown2, timing.reload2);
    if (state.flags & kRtFullCycle) {
      state.busyTicksLastFull = state.busyTicksRunning;
      state.busyTicksRunning = 0;
    }
  } else if (LiveContexts(state, RtLevel::kServo) == 0) {
    state.readyMask = 0;
  } else {
    state.readyMask &= kMinorSubCycleLevels;
  }
  RunReadyLevels(state);
}

// After an extra pass: its time counts against the lateness and the busy time, and the
// lateness test decides whether yet another pass is due.
void ReckonExtraPass(RtStateBlock& state, const RtConfigRecord& config, bool mayCatchUp) {
  const uint64_t now = wdm::ReadTimeStampCounter();
  const uint64_t spent = now - state.tickStartStamp;
  state.lateness =
      static_cast<int64_t>(static_cast<uint64_t>(state.lateness) + spent - state.expectedInterval);
  state.busyTicksRunning += spent;
  state.tickStartStamp = now;
  state.flags |= kRtFullCycle;
  if (mayCatchUp) TestLateness(state, config);
}

void RunTaskLevels(RtCoreDescriptor& core) {
  RtStateBlock& state = *core.state;
  const RtConfigRecord& config = *core.config;
  DriveAliveOutput(state, config);
  CheckSchedule(state, config, *core.timing);
  for (int extraPasses = 0;; ++extraPasses) {
    RunPass(core);
    ++core.timing->subCycleIndex;
    if (state.flags & kRtFullCycle) return;
    ReckonExtraPass(state, config, extraPasses + 1 < kRtMaxCatchUpPasses);
  }
}

void CountDownShutdown(RtStateBlock& state, RtConfigRecord& config) {
  if (!(config.flags1 & kRtShutdownRunning)) return;
  if (config.shutdownCountdown <= kShutdownTicks) ++config.shutdownCountdown;
  if (config.shutdownCountdown > kShutdownTicks) state.flags |= kRtStop;
}

void RunCycle(RtCoreDescriptor& core) {
  RtStateBlock& state = *core.state;
  StampTickStart(state);
  RtFpuState callerFpu;
  RtFpuEnter(&callerFpu);
  state.flags |= kRtFullCycle;
  if (state.flags & kRtRun) {
    RunTaskLevels(core);
  } else {
    ++core.timing->subCycleIndex;
  }
  RtWritePortOutputs(RtBoardPorts(core.boardPorts), state.flags & kRtStarted);
  RtFpuLeave(&callerFpu);
  // Summed over the sub-cycles and passes of a cycle until its next major sub-cycle.
  state.busyTicksRunning += wdm::ReadTimeStampCounter() - state.tickStartStamp;
  ClearFlag(state, kRtInTick);
  CountDownShutdown(state, *core.config);
}

}  // namespace

void RtTick() {
  CallerInterruptState interrupts;
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return;
  RtStateBlock& state = *core->state;
  // A call nested inside a tick never ends the core under the tick's feet.
  if ((state.flags & kRtStop) && !(state.flags & kRtInTick)) {
    RtDestroyCore();
    return;
  }
  const uint16_t flagsAtEntry = state.flags;
  state.flags |= kRtInTick;
  interrupts.Restore();

  RtRunTimers(*core);
  RtAdvanceHeartbeat(*core->config);
  if (flagsAtEntry & kRtInTick) return;  // nested inside a running tick
  RunCycle(*core);
}
