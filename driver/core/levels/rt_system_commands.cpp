// Hold, cycle start, resume and stop, and the status word. The limits (-20) are in
// rt_system_limits.cpp.
#include "driver/core/levels/rt_system_commands.h"

#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/motion/rt_block_planner.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/motion/rt_motion_intake.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr uint16_t kBlockAtEndHeld = kRtBlockAtEnd | kRtBlockSettling;
constexpr uint16_t kDriveCommandType = 100;

void SetStatus(RtSystemOperation& operation, RtSystemCommandStatus status) {
  operation.status = static_cast<int16_t>(status);
}

bool HasCommandOutput(const RtCoreDescriptor& core, const RtAxis& axis) {
  return (core.config->commandAxesMask & RtAxisBit(axis)) != 0;
}

// Calls f for every defined axis with a command output.
template <typename F>
void ForEachCommandAxis(RtCoreDescriptor& core, F f) {
  for (uint32_t i = 0; i < core.config->axesHandedOut && i < core.counts.axes; ++i) {
    RtAxis& axis = core.axes[i];
    if (HasCommandOutput(core, axis)) f(axis);
  }
}

template <typename F>
void ForEachActiveGear(RtCoreDescriptor& core, F f) {
  for (RtGearRecord* gear = core.gears.firstActive; gear != nullptr; gear = gear->next) f(*gear);
}

template <typename F>
void ForEachHandleInUse(RtCoreDescriptor& core, F f) {
  const uint32_t capacity = core.counts.motionHandles < 64 ? core.counts.motionHandles : 64;
  for (uint32_t i = 0; i < capacity; ++i) {
    if ((core.motionHandleUseMask & (uint64_t{1} << i)) != 0) f(core.motionHandles[i]);
  }
}

bool HeldCoupling(const RtGearRecord* gear) {
  return gear != nullptr && (gear->flagWord & kRtGearFlagHeldCoupling) == kRtGearFlagHeldCoupling;
}

bool InSpecialPhase(const RtAxis& axis) { return (axis.stateFlags & kRtStateSpecialPhases) != 0; }

// A wait field is cancelled before it is cleared, so that a wait still running can never
// fail whatever the slot is used for next.
void StartWait(RtCoreDescriptor& core, RtSystemOperation& operation, void*& field) {
  if (operation.failedWord == nullptr) return;
  operation.status = RtStartTimedWait(core, operation.timeoutSeconds, operation.failedWord, &field);
}

void AxisName(const RtCoreDescriptor& core, const RtAxis& axis, char (&name)[8]) {
  RtAxisNameOf(core, axis, name);
}

// Cycle start returns an axis that is not in a special phase and is not driven by a
// coupled gantry partner.
bool Returns(const RtCoreDescriptor& core, const RtAxis& axis) {
  if (!HasCommandOutput(core, axis) || InSpecialPhase(axis)) return false;
  return axis.gantryPartner == nullptr || axis.gantryGear != nullptr ||
         (axis.markerFlags & kRtMarkerPartnerDecoupled) != 0;
}

void BuildReturnMove(RtCoreDescriptor& core, RtMotionFrame& frame) {
  frame.kind = kRtMotionInterpolated;
  const double r = core.config->resolution.countsPerUnit;
  for (uint32_t i = 0; i < core.config->axesHandedOut && i < core.counts.axes; ++i) {
    RtAxis& axis = core.axes[i];
    if (!Returns(core, axis) || frame.count >= kRtMotionFrameEntries) continue;
    RtMotionFrameEntry& entry = frame.entries[frame.count++];
    AxisName(core, axis, entry.name);
    entry.value = (static_cast<double>(axis.returnPosition) - axis.offset) / r;
  }
}

// The drive-ready input is tested only where the position record supervises it.
bool DriveNotReady(const RtAxis& axis) {
  if (axis.command.type == kDriveCommandType || axis.position == nullptr) return false;
  if ((axis.position->modeWord & kRtSuperviseDriveReady) == 0) return false;
  const RtSwitch& s = axis.driveOkSwitch;
  return RtTestBit(s.logic, s.bit, s.point) == 0;
}

// A block the hold stopped left its level but stays queued, still marked started: it must
// be planned and started again, or the line never goes on.
bool LeftByTheHold(const RtMotionBlock& block) {
  return (block.flags[0] & (kRtBlockStarted | kRtBlockPlanned)) == kRtBlockStarted &&
         (block.flags[1] & kRtBlock2CompletionPosted) == 0;
}

void ReplanQueue(RtMotionHandle& handle) {
  for (RtMotionBlock* block = handle.firstBlock; block != nullptr; block = block->next) {
    block->flags[2] |= kRtBlock3ConditionPlan;
    block->flags[1] &= static_cast<uint16_t>(~(kRtBlock2LevelWaiting | kRtBlock2LevelFinished));
    if (LeftByTheHold(*block)) {
      block->flags[0] &= static_cast<uint16_t>(~kRtBlockStarted);
      // Its stop took the last-block bit; a block queued without options ends at rest, as
      // its first plan made it, unless it is persistent.
      if ((block->flags[0] & kRtBlock1QueuedWithOptions) == 0 &&
          (block->flags[3] & kRtBlock4Persistent) == 0) {
        block->flags[0] |= kRtBlockLast;
      }
      block->exitSpeed = 0.0f;
      block->pathSpeed = 0;
    }
    // Planned again from rest; the last-block bit stays.
    RtReplanBlock(block);
  }
}

void ResumeHandle(RtCoreDescriptor& core, RtMotionHandle& handle) {
  if (handle.firstBlock == nullptr) return;
  bool moves = false;
  for (RtMotionBlock* block = handle.firstBlock; block != nullptr; block = block->next) {
    if ((block->flags[3] & (kRtBlock4Transparent | kRtBlock4NoOutput)) == 0) moves = true;
  }
  if (moves) {
    for (uint32_t i = 0; i < core.config->axesHandedOut && i < core.counts.axes; ++i) {
      RtAxis& axis = core.axes[i];
      if ((handle.axisMask & RtAxisBit(axis)) != 0) axis.owningHandle = &handle;
    }
  }
  handle.startedBlocks = 0;
  if ((handle.optionFlags & kRtZeroOverrideHold) != 0) {
    handle.speedOverride = 1.0f;
    handle.decelerationOverride = 1.0f;
    handle.optionFlags &= static_cast<uint16_t>(~(kRtBlendingOff4 | kRtZeroOverrideHold));
  }
  ReplanQueue(handle);
  // A re-plan starts nothing: with the started count at 0 the walk of the queue does.
  RtStartQueuedBlocks(handle);
}

// A partial stop brings the blocks of the selected groups' axes down at their limit.
void StopGroupBlocks(RtCoreDescriptor& core, uint64_t groups) {
  ForEachCommandAxis(core, [&](RtAxis& axis) {
    const uint16_t g = axis.machineGroup;
    if (g < 1 || g > 64 || (groups & (uint64_t{1} << (g - 1))) == 0) return;
    RtMotionBlock* block = axis.interpolationBlock;
    if (block == nullptr || (block->flags[0] & kRtBlockStoppedByHandle) != 0) return;
    block->effectiveDeceleration = block->decelerationLimit;
    if (RtMotionHandle* handle = block->handle; handle != nullptr) {
      handle->optionFlags &= static_cast<uint16_t>(~kRtHandleSpeedHeld);
      // The stop takes over the handle's end: a pending end of handle is answered now and
      // its wait cancelled, since nothing would signal the word once it is cleared.
      RtAnswerEndOfHandle(core, *handle);
      RtStopHandleBlocks(core, handle);
    }
  });
}

void StopSpindlesOfStop(RtCoreDescriptor& core) {
  const RtSpindleTableHeader& table = RtSpindleTable(core);
  if ((table.stopMask & table.definedMask) == 0) return;
  RtSpindleStop request;
  RtStopSpindles(core, request);
}

bool LevelHasContexts(const RtCoreDescriptor& core, RtLevel level) {
  return core.state->levels[LevelSlot(level)]->count > 0;
}

}  // namespace

// -4. Every defined axis with a command output joins level 13, which stops its blocks and
// ends it (end code 5) once every held axis is at rest. The blocks are stopped here already:
// level 13 first runs in the next tick, after that tick's interpolation pass, so left to it
// the axes would run on at speed for two more cycles.
void RtHold(RtCoreDescriptor& core, RtSystemOperation& operation) {
  RtConfigRecord& config = *core.config;
  const bool handleOpen = (config.flags1 & kRtAxisHandleOpen) != 0;
  const bool holding = config.systemState == kRtSystemStateHolding;
  const bool allowed =
      config.systemState == kRtSystemStateReturning || (config.flags1 & kRtHoldComplete) == 0;
  const bool servoOn = (config.flags1 & kRtOverrunCounting) != 0;
  if (!handleOpen || holding || !allowed || !servoOn) {
    SetStatus(operation, RtSystemCommandStatus::kRefused);
    return;
  }
  SetStatus(operation, RtSystemCommandStatus::kOk);
  config.transitionWord = 0;
  config.holdStatusWord = operation.doneWord;
  config.heldAxesMask = 0;
  config.systemState = kRtSystemStateHolding;
  config.flags2 |= kRtHoldAxisMoving;
  // A lead axis left "alone" by an earlier hold would acknowledge one pass early.
  config.flags2 &= static_cast<uint16_t>(~(kRtHoldAllAtRest | kRtHoldLeadAlone));
  RtCancelAndClearTimedWait(core, config.holdWait);
  ForEachCommandAxis(core, [&](RtAxis& axis) {
    config.heldAxesMask |= RtAxisBit(axis);
    RtStopHeldAxisQueue(axis);
    RtPostTaskInsert(*core.state, RtLevel::kHold, &axis);
  });
  StartWait(core, operation, config.holdWait);
}

// -5. A new handle at 25 % brings every eligible axis back to its return position; the
// move's block signals the slot's second status word with -2, which ends the command.
void RtCycleStart(RtCoreDescriptor& core, RtSystemOperation& operation) {
  RtConfigRecord& config = *core.config;
  const uint16_t needed = kRtOverrunCounting | kRtHoldComplete;
  if ((config.flags1 & needed) != needed) {
    SetStatus(operation, RtSystemCommandStatus::kNotReady);
    return;
  }
  SetStatus(operation, RtSystemCommandStatus::kOk);
  config.transitionWord = 0;
  ForEachActiveGear(core, [](RtGearRecord& gear) {
    if (HeldCoupling(&gear) && gear.slaveAxis != nullptr) {
      gear.slaveAxis->setPointCopy = gear.slaveAxis->commandedPosition;
    }
    gear.flagWord |= kRtGearFlagHoldMark;
  });
  RtHandleDefinition definition;
  for (double& o : definition.overrides) o = kRtReturnOverridePercent;
  RtDefineMotionHandle(core, definition);
  if (definition.status != RtHandleStatus::kOk) {
    operation.status = static_cast<int16_t>(definition.status);
    return;
  }
  RtMotionFrame frame;
  frame.handle = definition.handle;
  frame.statusWord = operation.doneWord;
  BuildReturnMove(core, frame);
  const uint16_t previousState = config.systemState;
  config.systemState = kRtSystemStateReturning;
  if (RtMotionCommand(core, frame) != 0) {
    // Refused: nothing moves, so the machine stays held and the handle goes back.
    operation.status = frame.status;
    config.systemState =
        previousState == kRtSystemStateReturning ? kRtSystemStateHolding : previousState;
    RtReleaseMotionHandle(core, definition.handle);
    return;
  }
  RtCancelAndClearTimedWait(core, config.cycleStartWait);
  StartWait(core, operation, config.cycleStartWait);
}

// -6, after the return move has ended: the held blocks are planned again from rest.
void RtResume(RtCoreDescriptor& core, RtSystemOperation& operation) {
  RtConfigRecord& config = *core.config;
  config.transitionWord = 0;
  if ((config.flags1 & kRtReturnDone) == 0) {
    SetStatus(operation, RtSystemCommandStatus::kNotReady);
    return;
  }
  SetStatus(operation, RtSystemCommandStatus::kOk);
  config.systemState = kRtSystemStateRunning;
  config.flags1 &= static_cast<uint16_t>(~kRtReturnDone);
  ForEachActiveGear(core, [](RtGearRecord& gear) {
    if (HeldCoupling(&gear) && gear.slaveAxis != nullptr) {
      gear.slaveCommandCopy = gear.slaveAxis->commandedPosition;
    }
    gear.flagWord &= static_cast<uint16_t>(~kRtGearFlagHoldMark);
  });
  ForEachCommandAxis(core, [](RtAxis& axis) {
    if (InSpecialPhase(axis)) return;
    axis.returnValid = 0;
    // The coupled offset kept over the hold becomes the one in use again.
    if (HeldCoupling(axis.gear)) {
      axis.coupledOffset = axis.coupledOffsetCopy;
      axis.coupledOffsetCopy = 0;
    }
  });
  ForEachHandleInUse(core, [&](RtMotionHandle& handle) { ResumeHandle(core, handle); });
}

// -7. Level 12 waits for the machine to come to rest and resets it (end code 6).
void RtStop(RtCoreDescriptor& core, RtSystemOperation& operation) {
  RtConfigRecord& config = *core.config;
  SetStatus(operation, RtSystemCommandStatus::kOk);
  config.stopGroupMask = operation.groupMask;
  config.flags1 |= kRtStopRunning;
  if (operation.groupMask == 0) {
    if (LevelHasContexts(core, RtLevel::kInterpolation) &&
        config.systemState != kRtSystemStateHolding) {
      config.flags1 |= kRtQuietHold | kRtAxisHandleOpen;
      RtSystemOperation quiet;
      RtHold(core, quiet);
    }
  } else {
    StopGroupBlocks(core, operation.groupMask);
  }
  StopSpindlesOfStop(core);
  config.transitionWord = 0;
  config.stopStatusWord = operation.doneWord;
  if (config.systemState != kRtSystemStateEmergency) config.systemState = kRtSystemStateStopping;
  RtCancelAndClearTimedWait(core, config.stopWait);
  RtPostTaskInsert(*core.state, RtLevel::kStop, core.timing);
  StartWait(core, operation, config.stopWait);
}

// -9.
uint16_t RtSystemStatusWord(RtCoreDescriptor& core) {
  const RtConfigRecord& config = *core.config;
  if ((config.flags1 & kRtAxesStarted) == 0) return 0;
  uint16_t word = kRtStatusAxesStarted;
  if ((config.flags1 & kRtOverrunCounting) != 0) word |= kRtStatusServoOn;
  if ((config.flags2 & kRtPartialEmergency) != 0) word |= kRtStatusPartialEmergency;
  if ((config.flags1 & kRtAxisHandleOpen) != 0) {
    word |= kRtStatusHandleOpen;
    if ((config.flags1 & kRtFlag1Bit6) != 0) {
      word |= kRtStatusFlag1Bit6;
    } else {
      if ((config.flags1 & kRtHoldComplete) == 0) word |= kRtStatusNotHeld;
      if (config.systemState == kRtSystemStateHolding || (config.flags1 & kRtHoldComplete) != 0) {
        word |= kRtStatusHeld;
      }
    }
  }
  if (config.systemState == kRtSystemStateReturning) word |= kRtStatusReturning;
  if ((config.flags1 & kRtStopRunning) != 0) word |= kRtStatusStopping;
  ForEachCommandAxis(core, [&](RtAxis& axis) {
    if (DriveNotReady(axis)) word |= kRtStatusDriveNotReady;
    const RtMotionBlock* block = axis.interpolationBlock;
    if (block != nullptr && (block->flags[0] & kBlockAtEndHeld) == kBlockAtEndHeld) {
      word |= kRtStatusBlockHeldAtEnd;
    }
  });
  return word;
}

// ---- the interpreter's side ----------------------------------------------------------------

namespace {

constexpr uint32_t kTimeoutOffset = 12;

RtSystemOperation OperationOf(RtCommand& command, RtMultiCallWords words) {
  RtSystemOperation operation;
  operation.doneWord = words.second;
  operation.failedWord = words.first;
  const double seconds = command.Read<double>(kTimeoutOffset);
  operation.timeoutSeconds = std::isfinite(seconds) ? seconds : 0.0;
  return operation;
}

RtMultiCallStart Started(RtCommand& command, const RtSystemOperation& operation,
                         RtMultiCallWords words) {
  command.SetStatus(operation.status);
  if (operation.status != 0) return RtMultiCallStart::kFinished;
  // An operation with nothing to wait for has signalled its done word already.
  return *words.second == -1 ? RtMultiCallStart::kFinished : RtMultiCallStart::kRunning;
}

template <void (*Operation)(RtCoreDescriptor&, RtSystemOperation&)>
RtMultiCallStart Run(RtCommand& command, RtMultiCallWords words) {
  RtSystemOperation operation = OperationOf(command, words);
  Operation(*command.core, operation);
  return Started(command, operation, words);
}

}  // namespace

RtMultiCallStart RtCommandHold(RtCommand& c, RtMultiCallWords w) { return Run<RtHold>(c, w); }
RtMultiCallStart RtCommandCycleStart(RtCommand& c, RtMultiCallWords w) {
  return Run<RtCycleStart>(c, w);
}
RtMultiCallStart RtCommandStop(RtCommand& c, RtMultiCallWords w) { return Run<RtStop>(c, w); }
RtMultiCallStart RtCommandStartAxes(RtCommand& c, RtMultiCallWords w) {
  return Run<RtStartAxes>(c, w);
}
RtMultiCallStart RtCommandServoOn(RtCommand& c, RtMultiCallWords w) { return Run<RtServoOn>(c, w); }
RtMultiCallStart RtCommandEmergency(RtCommand& c, RtMultiCallWords w) {
  return Run<RtEmergencyStop>(c, w);
}

void RtCommandResume(RtCommand& command) {
  RtSystemOperation operation;
  RtResume(*command.core, operation);
  command.SetStatus(operation.status);
}

void RtCommandSystemStatus(RtCommand& command) {
  command.Write<uint16_t>(12, RtSystemStatusWord(*command.core));
}
