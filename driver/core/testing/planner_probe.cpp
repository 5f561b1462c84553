#include "driver/core/testing/planner_probe.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_velocity_planner.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

namespace {

constexpr uint8_t kBlockKind = 3;
constexpr uint16_t kMovingFlags =
    kRtBlockStarted | kRtBlockPlanned | kRtBlockProfileValid | kRtBlockLast;

bool Active(ProbeState state) {
  return state == ProbeState::kMoving || state == ProbeState::kSettling;
}

void Clear(uint16_t& word, uint16_t bits) { word = static_cast<uint16_t>(word & ~bits); }

}  // namespace

PlannerProbe::PlannerProbe(RtCoreDescriptor& core) : core_(core) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtTaskRecord& level = *core_.state->levels[LevelSlot(RtLevel::kInterpolation)];
  replaced_ = level.routine;
  level.routine = Routine;
}

PlannerProbe::~PlannerProbe() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  if (RtCoreRoot() != &core_ || core_.state == nullptr) return;  // the core has ended
  RtStateBlock& state = *core_.state;
  const auto ours = [this](const void* context) {
    return context >= static_cast<const void*>(moves_.data()) &&
           context < static_cast<const void*>(moves_.data() + moves_.size());
  };
  for (Move& move : moves_) {
    if (move.axis == nullptr || !Active(move.status.state)) continue;
    if (move.axis->interpolationBlock == &move.block) move.axis->interpolationBlock = nullptr;
    Clear(move.axis->stateFlags, kRtStateMotion);
    if (move.axis->position != nullptr) move.axis->position->step = 0;
  }
  // Nothing of ours may stay behind in the level or in a queue once the moves are gone.
  RtTaskRecord& level = *state.levels[LevelSlot(RtLevel::kInterpolation)];
  void** end = std::remove_if(level.contexts, level.contexts + level.count, ours);
  level.count = static_cast<uint8_t>(end - level.contexts);
  for (RtTaskQueue* queue : {&state.insertionQueue, &state.removalQueue}) {
    for (uint16_t i = 0; i < std::min(queue->count, queue->capacity); ++i) {
      if (ours(queue->entries[i].context)) queue->entries[i].level = 0;  // skipped when applied
    }
  }
  level.routine = replaced_;
}

std::string PlannerProbe::Start(RtAxis& axis, const ProbeMove& request) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  if (RtCoreRoot() != &core_) return "the probe's core is not the running core";
  const ptrdiff_t slot = &axis - core_.axes;
  if (core_.axes == nullptr || slot < 0 || slot >= core_.counts.axes ||
      slot >= static_cast<ptrdiff_t>(moves_.size())) {
    return "not an axis of the core";
  }
  if (axis.position == nullptr) return "the axis has no position record";
  if ((axis.stateFlags & kRtStateServoOn) == 0) return "the axis is not servoing";
  Move& move = moves_[static_cast<size_t>(slot)];
  if (move.axis != nullptr && Active(move.status.state)) return "a move of the axis is running";
  if (axis.interpolationBlock != nullptr) return "the axis follows another block";
  const double r = core_.config->resolution.countsPerUnit;
  const double period = core_.timing->periodMs;
  if (!std::isfinite(request.target) || !std::isfinite(request.feed) || !(r > 0)) {
    return "target, feed or resolution not finite";
  }
  RtAxisPosition& p = *axis.position;
  const double target =
      request.target * r + (request.relative ? static_cast<double>(p.setPoint) : 0);
  if (std::fabs(target) > 9.0e18) return "target out of range";

  move = Move{};
  move.axis = &axis;
  move.status.state = ProbeState::kMoving;
  move.status.targetCounts = RtRoundToInteger<int64_t>(target);
  if (request.feed > 0) {
    const double step = request.feed * r * period / 60000.0;
    move.status.feedStep = std::max(RtRoundToInteger<int32_t>(step), 1);
  }
  move.status.countdownLeft =
      request.positioningCycles != 0 ? request.positioningCycles : axis.positioningCycles;
  move.waitCycles =
      std::max<uint16_t>(request.waitCycles != 0 ? request.waitCycles : axis.waitCycles, 1);
  move.errorAtStart = axis.errorCode;

  RtMotionBlock& block = move.block;
  block.header.kind = kBlockKind;
  block.header.index = static_cast<uint16_t>(slot + 1);
  block.flags[0] = kMovingFlags;
  block.decelerationLimit = static_cast<float>(axis.limits[2]);
  move.status.firstFlags = block.flags[0];

  axis.interpolationBlock = &block;
  axis.stateFlags |= kRtStateMotion;
  RtPostTaskInsert(*core_.state, RtLevel::kInterpolation, &move);
  return {};
}

std::string PlannerProbe::Start(const std::string& axisName, const ProbeMove& move) {
  RtAxis* axis = AxisByName(axisName);
  if (axis == nullptr) return "no axis " + axisName;
  return Start(*axis, move);
}

ProbeStatus PlannerProbe::Status(const RtAxis& axis) const {
  wdm::SpinLockGuard lock(CoreRequestLock);
  const Move* move = MoveOf(axis);
  if (move == nullptr) return {};
  ProbeStatus status = move->status;
  if (Active(status.state)) {
    status.firstFlags = move->block.flags[0];
    status.countdownLeft = move->block.positioningCountdown;
  }
  return status;
}

ProbeStatus PlannerProbe::Status(const std::string& axisName) const {
  const RtAxis* axis = AxisByName(axisName);
  return axis != nullptr ? Status(*axis) : ProbeStatus{};
}

void PlannerProbe::Routine(void* context, RtTaskRecord* /*task*/) {
  if (context != nullptr) Pass(*static_cast<Move*>(context));
}

// ---- the pass ------------------------------------------------------------------------------

namespace {

void Release(RtAxis& axis, RtMotionBlock& block) {
  if (axis.interpolationBlock == &block) axis.interpolationBlock = nullptr;
  Clear(axis.stateFlags, kRtStateMotion);
  axis.groupFlags |= kRtGroupRefreshHold;
}

// The step of this cycle toward the target: the planner's, no faster than the feed.
int32_t PlannedStep(RtAxis& axis, int64_t remaining, int32_t feedStep) {
  const long double planned = RtNextStep(axis, static_cast<long double>(remaining), 0);
  int32_t step = RtRoundToInteger<int32_t>(static_cast<double>(planned));
  if (feedStep > 0) step = std::clamp(step, -feedStep, feedStep);
  return step;
}

}  // namespace

void PlannerProbe::Pass(Move& move) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (move.axis == nullptr || core == nullptr) return;
  RtAxis& axis = *move.axis;
  RtMotionBlock& block = move.block;
  ProbeStatus& status = move.status;
  const auto end = [&](ProbeState state) {
    Release(axis, block);
    Clear(block.flags[0], kRtBlockLast | kRtBlockSettling);
    status.state = state;
    status.firstFlags = block.flags[0];
    status.countdownLeft = block.positioningCountdown;
    status.errorCode = axis.errorCode;
    RtPostTaskRemove(*core->state, RtLevel::kInterpolation, &move);
  };
  if (!Active(status.state)) {
    RtPostTaskRemove(*core->state, RtLevel::kInterpolation, &move);
    return;
  }
  ++status.passes;
  const bool errorRaised = axis.errorCode != 0 && axis.errorCode != move.errorAtStart;
  const bool blockStopped =
      block.effectiveDeceleration != 0.0f || (block.flags[0] & kRtBlockStopRequested) != 0;
  if (axis.position == nullptr || (axis.stateFlags & kRtStateServoOn) == 0 || errorRaised ||
      blockStopped || axis.interpolationBlock != &block) {
    if (axis.position != nullptr) axis.position->step = 0;
    end(ProbeState::kStopped);
    return;
  }
  RtAxisPosition& p = *axis.position;

  if (status.state == ProbeState::kMoving) {
    if (p.step != 0) return;  // the servo level has not taken the last step yet
    ++status.movingPasses;
    const int64_t remaining = status.targetCounts - p.setPoint;
    const int32_t step = PlannedStep(axis, remaining, status.feedStep);
    if (step != 0 || remaining != 0 || p.lastStep != 0) {
      p.step = step;
      axis.commandedPosition = p.setPoint + step;
      return;
    }
    block.flags[0] |= kRtBlockAtEnd;
    axis.commandedPosition = status.targetCounts;
    axis.groupFlags |= kRtGroupRefreshHold;
    // Only an axis whose window is supervised settles; any other ends at once.
    if ((p.modeWord & (kRtSuperviseFollowing | kRtSuperviseGroupWindow)) == 0) {
      end(ProbeState::kInPosition);
      return;
    }
    block.positioningCountdown = status.countdownLeft;
    block.flags[0] |= kRtBlockSettling;
    status.state = ProbeState::kSettling;
    status.firstFlags = block.flags[0];
    move.inWindow = 0;
    return;
  }

  ++status.settlingPasses;
  if (block.positioningCountdown > 0) --block.positioningCountdown;
  if ((block.flags[0] & kRtBlockNotInPosition) != 0) {
    move.inWindow = 0;
    Clear(block.flags[0], kRtBlockNotInPosition);
  } else if (move.inWindow < UINT16_MAX) {
    ++move.inWindow;
  }
  status.firstFlags = block.flags[0];
  if (move.inWindow >= move.waitCycles) end(ProbeState::kInPosition);
}

// ---- lookups -------------------------------------------------------------------------------

const PlannerProbe::Move* PlannerProbe::MoveOf(const RtAxis& axis) const {
  for (const Move& move : moves_) {
    if (move.axis == &axis) return &move;
  }
  return nullptr;
}

RtAxis* PlannerProbe::AxisByName(const std::string& name) const {
  wdm::SpinLockGuard lock(CoreRequestLock);
  if (RtCoreRoot() != &core_) return nullptr;
  char name8[8] = {};
  std::memcpy(name8, name.data(), std::min<size_t>(name.size(), 7));
  return RtFindAxisByName(core_, name8);
}

}  // namespace core_testing
