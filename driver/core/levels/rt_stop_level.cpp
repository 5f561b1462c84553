/*
 * Carries out a machine stop as a task that is retried pass by pass until nothing stands in its
 * way. RtStopTask reads the group mask: 0 means a full stop, anything else a stop of just those
 * machine groups. The matching wait function decides whether this pass may go on; the full one
 * also pushes things along by releasing waiting blocks, asking tables to stop and returning their
 * buffers. After that a full stop empties the motion levels, both kinds drop the spindle holds and
 * reset axes to their configured values, and the context moves to the completion level with its
 * end code.
 */
#include "driver/core/levels/rt_stop_level.h"

#include <cstring>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/axes/rt_axis_binding.h"
#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_enable.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_start.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_image_size.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/levels/rt_point_tables.h"
#include "driver/core/levels/rt_trace.h"
#include "driver/core/motion/rt_group_motion.h"
#include "driver/core/points/rt_point_services.h"

namespace {

// The servo and spindle levels are left out, so a full stop does not take their contexts away. The
// timed waits are left out too, because they are cancelled one by one.
constexpr RtLevel kFullStopLevels[] = {
    RtLevel::kHoming,        RtLevel::kGear, RtLevel::kPointTable, RtLevel::kCondition,
    RtLevel::kInterpolation, RtLevel::kHold, RtLevel::kTrace,      RtLevel::kHoldRequest};

constexpr uint16_t kDriveTypeA = 100, kDriveTypeB = 102;
// The stop mark is part of its own clearing mask, so the reset that depends on it runs once per
// mark.
constexpr uint16_t kHandshakeClearedWithMark = kRtHandshakeReported | kRtHandshakeEnableOn |
                                               kRtHandshakeEndDisabled | kRtHandshakeEndKept |
                                               kRtHandshakeStopMark;
constexpr uint16_t kStateClearedWithMark = kRtStateBit6 | kRtStateSpecialPhases | kRtStatePhasing;
constexpr uint16_t kMarkerBits12And13 = kRtMarkerSpacingError | kRtMarkerCheckAlways;
constexpr uint16_t kGroupClearedAtStop =
    kRtGroupDriftAllowed | kRtGroupDriftForbidden | kRtGroupMaskStopped;
constexpr uint16_t kLatchClearedAtStop = kRtLatchBits0To5 | kRtLatchReenable | kRtLatchBit9;
constexpr uint16_t kStateClearedAtReset = kRtStateMotion | kRtStateExcluded | kRtStateHoming;

bool HasCommandOutput(const RtConfigRecord& config, const RtAxis& axis) {
  return (config.commandAxesMask & RtAxisBit(axis)) != 0;
}

// Groups count from 1: group 3 tests bit 2 (0x4). Group 0 and groups above 64 belong to no mask,
// and the range check also keeps the shift valid.
bool InGroups(uint64_t groups, uint16_t group) {
  return group >= 1 && group <= 64 && (groups & (uint64_t{1} << (group - 1))) != 0;
}

template <typename F>
void ForEachAxis(RtCoreDescriptor& core, F f) {
  // Bounded by the axes handed out and by the size of the axis array, whichever is smaller.
  for (uint32_t i = 0; i < core.config->axesHandedOut && i < core.counts.axes; ++i) f(core.axes[i]);
}

template <typename F>
void ForEachSpindle(RtCoreDescriptor& core, F f) {
  const RtSpindleTableHeader& table = RtSpindleTable(core);
  for (uint32_t i = 1; i <= 64; ++i) {
    // Spindle indices run from 1 to 64 with index i at bit i - 1, and a defined index that yields
    // no record is skipped.
    if ((table.definedMask & (uint64_t{1} << (i - 1))) == 0) continue;
    if (RtSpindle* spindle = RtSpindleByIndex(core, i)) f(*spindle);
  }
}

bool LevelBusy(const RtCoreDescriptor& core, RtLevel level) {
  return core.state->levels[LevelSlot(level)]->count > 0;
}

bool Moving(const RtAxis& axis) {
  // A brake that is engaging or releasing counts as motion even at step 0, so the stop does not
  // reset an axis in the middle of its brake sequence.
  if ((axis.startFlags & (kRtStartBrakeEngaging | kRtStartBrakeReleasing)) != 0) return true;
  // Only the servo level moves an axis; an axis off it keeps its last step as it was.
  if ((axis.stateFlags & kRtStateServoOn) == 0 || axis.position == nullptr) return false;
  // lastStep is tested as well, so an axis whose step has just become 0 still counts as moving
  // until its last step is 0 too.
  return axis.position->step != 0 || axis.position->lastStep != 0;
}

bool SpindleRunning(const RtSpindle& spindle) {
  return (spindle.stateFlags & (kRtSpindleRamping | kRtSpindleStarted)) != 0;
}

// A partial stop waits for the axes of its groups to leave their handles and for the
// running spindles of other groups (which it must not stop) to be out of its way.
bool PartialStopWaits(RtCoreDescriptor& core, uint64_t groups) {
  // This only looks and asks nothing to end: the handles have to be left and the other groups'
  // spindles have to finish by themselves. Unlike the full stop, it does not test whether axes
  // move.
  bool waits = false;
  ForEachAxis(core, [&](RtAxis& axis) {
    if (HasCommandOutput(*core.config, axis) && InGroups(groups, axis.machineGroup) &&
        axis.owningHandle != nullptr) {
      waits = true;
    }
  });
  ForEachSpindle(core, [&](RtSpindle& spindle) {
    if (SpindleRunning(spindle) && !InGroups(groups, spindle.machineGroup)) waits = true;
  });
  return waits;
}

// Each hold memory starts with its 16-bit in-use word; the rest is the next user's.
void FreeHoldMemories(RtCoreDescriptor& core) {
  uint8_t* data = core.holdMemories.data;
  if (data == nullptr) return;
  for (uint32_t i = 0; i < core.holdMemories.count; ++i) {
    std::memset(data + kRtHoldMemoryBytes * i, 0, sizeof(uint16_t));
  }
}

constexpr uint8_t kBlockKind = 3;  // a motion block among level 11's contexts

// A block of level 11 that waits for its start partners would wait through the stop: it
// may start now, so that it can brake and leave the level.
void ReleaseStartSync(RtCoreDescriptor& core) {
  const RtTaskRecord& motion = *core.state->levels[LevelSlot(RtLevel::kInterpolation)];
  for (uint8_t i = 0; i < motion.count && i < motion.capacity; ++i) {
    auto* block = static_cast<RtMotionBlock*>(motion.contexts[i]);
    // Level 11 holds contexts of other kinds as well; the kind in the header must match before the
    // flags are touched.
    if (block == nullptr || block->header.kind != kBlockKind) continue;
    block->flags[0] &= static_cast<uint16_t>(~kRtBlock1StartSync);
  }
}

// A block a hold memory keeps (its axes detached, at rest) skips every pass of level 11 until
// its hold is returned: the stop empties the level of it instead of waiting for it.
bool MotionLevelBusy(const RtCoreDescriptor& core) {
  const RtTaskRecord& motion = *core.state->levels[LevelSlot(RtLevel::kInterpolation)];
  for (uint8_t i = 0; i < motion.count && i < motion.capacity; ++i) {
    const auto* block = static_cast<const RtMotionBlock*>(motion.contexts[i]);
    // Just a block that is held lets the stop pass. An empty slot below the count or a context of
    // another kind counts as busy, so the level is not emptied under something that is still at
    // work.
    if (block == nullptr || block->header.kind != kBlockKind ||
        (block->flags[5] & kRtBlock6Held) == 0) {
      return true;
    }
  }
  return false;
}

bool FullStopWaits(RtCoreDescriptor& core) {
  const RtConfigRecord& config = *core.config;
  // The order of the checks matters, as several of them act. While hold requests are being served
  // nothing else is touched; tables are asked to stop only once the axes rest and the motion and
  // hold levels are free; buffers go back only after the table level has emptied, since its
  // contexts lie inside those buffers.
  if (LevelBusy(core, RtLevel::kHoldRequest)) return true;
  ReleaseStartSync(core);
  bool moving = false;
  ForEachAxis(core, [&](RtAxis& axis) {
    if (HasCommandOutput(config, axis) && Moving(axis)) moving = true;
  });
  if (moving || MotionLevelBusy(core) || LevelBusy(core, RtLevel::kHold)) return true;
  if (LevelBusy(core, RtLevel::kPointTable)) {
    RtRequestTableStops(core);
    return true;
  }
  if (const CoreMemoryRequestCells* request = config.coreMemoryRequest) {
    // A memory request in state 1, for allocation or release, holds the stop here, so the table
    // buffers are not released while one is open.
    if (request->allocationState.load() == 1 || request->releaseState.load() == 1) return true;
  }
  // Every table's buffer goes back; the stop waits while a release is with the driver.
  if (!RtReleasePointTables(core)) return true;
  // While an entry is in use the stop retries, and the steps above run again on each pass; they
  // must therefore bear being repeated.
  for (uint8_t use : config.spindleUse) {
    if (use != 0) return true;
  }
  return false;
}

// The handle requests (code 29) the stop ends: their handle's option bit 9 and their
// spindle's flag bits 1 and 10-12 go, and the record is given back.
void EndHandleRequests(RtCoreDescriptor& core) {
  constexpr uint16_t kHandleOption9 = 1u << 9;
  constexpr uint16_t kSpindleBits = (1u << 1) | (1u << 10) | (1u << 11) | (1u << 12);
  for (uint32_t i = 0; i < core.holdRequests.total; ++i) {
    RtHoldRequest& r = core.holdRequests.records[i];
    if ((r.workFlags & kRtHoldWorkHandle) == 0) continue;
    if (r.handle != nullptr) r.handle->optionFlags &= static_cast<uint16_t>(~kHandleOption9);
    if (r.spindle != nullptr) r.spindle->stateFlags &= static_cast<uint16_t>(~kSpindleBits);
    // The record is emptied before it goes back, so its next user finds no old handle or spindle
    // in it.
    r.workFlags = 0;
    r.handle = nullptr;
    r.spindle = nullptr;
    RtReleaseHoldRequest(core, r);
  }
}

void GiveBackGears(RtCoreDescriptor& core) {
  // Taking the head each time keeps the loop valid although giving a gear back changes the list;
  // an unchanged head means no progress.
  while (RtGearRecord* gear = core.gears.firstActive) {
    gear->requestFlags = 0;
    RtGiveBackGear(core, gear);
    if (core.gears.firstActive == gear) break;  // the pool refused it; do not spin
  }
}

// Runs only after FullStopWaits has let the stop through, so what is dropped from the levels here
// is at rest or held.
void EmptyMotionLevels(RtCoreDescriptor& core) {
  RtConfigRecord& config = *core.config;
  std::memset(config.machineStateBytes, 0, sizeof config.machineStateBytes);
  config.flags1 &= static_cast<uint16_t>(~(kRtSpindlesStopping | kRtFlag1Bit9));
  // Set first and then taken back if the servo level is empty: overrun counting ends up on exactly
  // when that level has a context.
  config.flags1 |= kRtOverrunCounting;
  if (!LevelBusy(core, RtLevel::kServo))
    config.flags1 &= static_cast<uint16_t>(~kRtOverrunCounting);
  std::memset(config.pendingCounters, 0, sizeof config.pendingCounters);
  FreeHoldMemories(core);
  RtClearTraceFlags(core);
  for (RtLevel level : kFullStopLevels) {
    // The gear records return to their pool before the level's slots are emptied, because clearing
    // a level only drops pointers and gives nothing back.
    if (level == RtLevel::kGear) GiveBackGears(core);
    RtClearTaskLevel(*core.state, level);
  }
  EndHandleRequests(core);
  // The waits of level 14 end quietly there; the dwells of slots are their commands'.
  const RtTaskRecord& dwell = *core.state->levels[LevelSlot(RtLevel::kTimedWait)];
  for (uint8_t i = 0; i < dwell.count; ++i) RtCancelTimedWait(core, dwell.contexts[i]);
}

void ClearSwitch(const RtSwitch& s) {
  // A switch without a point or marked unused has no output to clear and is left alone.
  if (s.point != 0 && s.logic != kRtSwitchUnused) RtClearBit(s.logic, s.bit, s.point);
}

// Done for each axis with a command output, even one outside the groups of a partial stop.
void ResetOutputAxis(RtAxis& axis) {
  axis.startFlags &= static_cast<uint16_t>(~kRtStartFeedHold);
  axis.markerFlags &= static_cast<uint16_t>(~kMarkerBits12And13);
  axis.groupFlags &= static_cast<uint16_t>(~kGroupClearedAtStop);
  if ((axis.groupFlags & kRtGroupPowerDownMode) != 0 && (axis.stateFlags & kRtStateBit7) != 0) {
    axis.groupFlags &= static_cast<uint16_t>(~kRtGroupBrakeAfterDisable);
    RtAxisDriveReset(axis);
  }
  // Leaving the master also drops the ratio and gear offset, so a later coupling does not start
  // with old values; the drive reset follows once the coupling is gone.
  if (axis.masterAxis != 0) {
    axis.masterAxis = 0;
    axis.slaveRatio = 0;
    axis.gearOffset = 0;
    RtAxisDriveReset(axis);
  }
}

// Brings one axis back to its configured state. The order counts: flags first, then limits, ramps
// and offset, then the positions, and the slave only after those are settled.
void ResetToConfiguration(RtCoreDescriptor& core, RtAxis& axis) {
  const bool keepOffset = (core.config->flags1 & kRtKeepOffset) != 0;
  // Drive faults of bus drives are reset by level 3 on a power request.
  if ((axis.command.type == kDriveTypeA || axis.command.type == kDriveTypeB) &&
      (axis.handshakeFlags & kRtHandshakeDriveFault) != 0) {
    axis.handshakeFlags |= kRtHandshakePowerRequest;
  }
  axis.handleSpeedFactor = 1.0f;
  axis.interpolationBlock = nullptr;
  axis.stateFlags &= static_cast<uint16_t>(~kStateClearedAtReset);
  // This only adds the referenced bit when the mark was found; a missing mark does not clear it
  // here.
  if ((axis.startFlags & kRtStartMarkFound) != 0) axis.stateFlags |= kRtStateReferenced;
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeProbeActivity);
  axis.startFlags &= static_cast<uint16_t>(~kRtStartProbeFirstInput);
  // An axis that takes its position from the mark has it once the mark is found.
  constexpr uint16_t kValidFromMark = kRtStartWantMarkAfterZero | kRtStartMarkFound;
  if ((axis.startFlags & kRtStartMarkAfterZero) == 0 &&
      (axis.startFlags & kValidFromMark) == kValidFromMark) {
    // Setting this bit together with the reset request keeps a later stop from requesting the same
    // reset again while the bit stands.
    axis.startFlags |= kRtStartMarkAfterZero;
    axis.groupFlags |= kRtGroupResetRequested;
  }
  // Anticollision as configured: kind in bits 0-2, flags from bits 3-6.
  for (int i = 0; i < 2; ++i) {
    // A configured value of 0x2B (binary 101011) gives kind 3 from the low three bits and flags 5
    // from the four bits above them.
    axis.resolvedKind[i] = axis.anticollisionKind[i] & 0x7;
    axis.resolvedFlags[i] = (axis.anticollisionKind[i] >> 3) & 0xF;
  }
  axis.limitingPartner = nullptr;
  // Limits and ramp shape are restored before the ramp and profile calls below, so those calls
  // work on an axis with configured values. The shift by 6 moves the mode bit onto the start flag,
  // which ties the positions of the two constants together.
  for (int i = 0; i < 3; ++i) axis.limits[i] = axis.configuredLimits[i];
  axis.startFlags = static_cast<uint16_t>((axis.startFlags & ~kRtStartLinearRamps) |
                                          ((axis.modeB & kRtModeBLinearRamps) >> 6));
  RtConfigureAccelerationRamp(axis, axis.rampTimes[0]);
  RtConfigureDecelerationRamp(axis, axis.rampTimes[1]);
  RtSetPulseProfile(axis);
  axis.offsetStep = 0;
  // With the keep-offset flag the current offset survives the stop. The travel flag is updated
  // afterwards so that it belongs to the offset now in force.
  if (!keepOffset) axis.offset = axis.offsets[0];
  RtUpdateTravelFlag(core, axis);
  axis.inWindow = 0;
  axis.virtualState = 0;
  axis.returnValid = 0;
  if (RtAxisPosition* position = axis.position) {
    // The stored set point must be back in place first, since the commanded positions below are
    // copied from it; clearing the flag makes this a single restore.
    if ((axis.markerFlags & kRtMarkerStoredSetPoint) != 0) {
      position->setPoint = position->storedSetPoint;
      axis.markerFlags &= static_cast<uint16_t>(~kRtMarkerStoredSetPoint);
    }
    // An axis waiting for its resync keeps its commanded positions as they are.
    if ((axis.startFlags & kRtStartResync) == 0) {
      axis.commandedPosition = position->setPoint;
      // An axis of a group holds its tool-tip coordinate: the next block starts from there.
      double tip = 0;
      // Where no group tip is available, the held position is the plain set point.
      axis.heldCommandPosition =
          RtGroupCommandedTip(axis, tip) ? RtRoundToInteger<int64_t>(tip) : position->setPoint;
    }
    position->stopCounter = 0;
    RtCopyServoParameters(axis, *position);
    position->optionFlags = RtServoOptionBits(axis);
  }
  RtLagFactor(axis);
  axis.driveState = 0;
  axis.stateFlags &= static_cast<uint16_t>(~kRtStateBit4);
  axis.latchFlags &= static_cast<uint16_t>(~kLatchClearedAtStop);
  if (axis.slaveAxis != nullptr) RtReengageSlave(core, axis);
  // The marker follows the mode bit both ways, so a change made while running does not outlive the
  // stop.
  axis.markerFlags = static_cast<uint16_t>(
      (axis.markerFlags & ~kRtMarkerPowerDownAtRest) |
      ((axis.modeA & kRtModeAPowerDownAtRest) != 0 ? kRtMarkerPowerDownAtRest : 0));
  if ((axis.modeA & kRtModeABit22) == 0) {
    axis.markerFlags &= static_cast<uint16_t>(~kRtMarkerPartnerDecoupled);
  }
  axis.markerFlags &= static_cast<uint16_t>(~kRtMarkerBit6);
  if ((axis.handshakeFlags & kRtHandshakeStopMark) != 0) {
    axis.stateFlags &= static_cast<uint16_t>(~kStateClearedWithMark);
    axis.handshakeFlags &= static_cast<uint16_t>(~kHandshakeClearedWithMark);
  }
  if ((axis.modeA & kRtModeADriveReadyConfirms) != 0) {
    ClearSwitch(axis.phaseSwitch);
    axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakePhaseOn);
  }
  ClearSwitch(axis.readySwitch);
}

// Sorts the axes by how much they are reset. A virtual axis without a command output gets just its
// offset and travel flag back, whatever its group; an output axis gets the short reset, and the
// full one if the stop covers its group or all groups.
void ResetAxes(RtCoreDescriptor& core, uint64_t groups) {
  const RtConfigRecord& config = *core.config;
  const bool keepOffset = (config.flags1 & kRtKeepOffset) != 0;
  ForEachAxis(core, [&](RtAxis& axis) {
    const bool output = HasCommandOutput(config, axis);
    const bool isVirtual = (config.virtualAxesMask & RtAxisBit(axis)) != 0;
    if (isVirtual && !output) {
      if (!keepOffset) axis.offset = axis.offsets[0];
      RtUpdateTravelFlag(core, axis);
    }
    if (!output) return;
    ResetOutputAxis(axis);
    if (groups == 0 || InGroups(groups, axis.machineGroup)) ResetToConfiguration(core, axis);
  });
}

}  // namespace

// Empties a level directly, for callers that have already dealt with what the contexts own. All
// slots up to the capacity become null, not just those below the count, so no old pointer stays
// behind; a level number out of range is ignored.
void RtClearTaskLevel(RtStateBlock& state, RtLevel level) {
  if (LevelNumber(level) < 1 || LevelNumber(level) > kRtLevelCount) return;
  RtTaskRecord& task = *state.levels[LevelSlot(level)];
  for (uint8_t i = 0; i < task.capacity; ++i) task.contexts[i] = nullptr;
  task.count = 0;
}

void RtStopTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || context == nullptr) return;
  // The mask is read anew on each pass, and a return here leaves the context on the level, so the
  // next pass tries again.
  const uint64_t groups = core->config->stopGroupMask;
  if (groups != 0 ? PartialStopWaits(*core, groups) : FullStopWaits(*core)) return;
  if (groups == 0) EmptyMotionLevels(*core);
  ForEachSpindle(*core, [](RtSpindle& spindle) {
    // Clears the hold on the defined spindles of all groups, after a partial stop too. A spindle
    // pass forces the commanded speed to 0 while this bit is set, so leaving it would keep the
    // spindle from turning.
    spindle.stateFlags = static_cast<uint16_t>(spindle.stateFlags & ~kRtSpindleHeldByRequest);
  });
  ResetAxes(*core, groups);
  RtTimingRecord& timing = *static_cast<RtTimingRecord*>(context);
  // The end code is written before the context is handed to the completion level, which takes over
  // the same record.
  timing.endCode = kRtMachineStopEndCode;
  RtPostTaskRemove(*core->state, RtLevel::kStop, context);
  RtPostTaskInsert(*core->state, RtLevel::kCompletion, context);
}

void RtInstallStopLevel(RtStateBlock& state) {
  state.taskRecords[LevelSlot(RtLevel::kStop)].routine = RtStopTask;
}
