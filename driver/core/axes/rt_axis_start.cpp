// Axis start (-1), servo on (-2) and emergency (-3), and the resolution of the slave
// couplings and anticollision partners that the axis start performs.
//
// Each operation clears and remembers its done word, counts the axes it hands to a level
// (or to the request record it was given) and starts a timed wait on the failed word; the
// completion dispatcher counts the axes down. Before a remembered wait field is cleared,
// the wait it holds is cancelled, so that an old wait cannot fail a later operation.
#include "driver/core/axes/rt_axis_start.h"

#include <algorithm>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_enable.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_output.h"
#include "driver/core/axes/rt_gears.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/frame/rt_levels.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr uint32_t kAxesStartedEvent = 0x1;
constexpr uint16_t kStateKept = kRtStateReferenced | kRtStateExcluded | kRtStateBit4 |
                                kRtStateSubtractReversal | kRtStateGearMaster | kRtStateGearSlave |
                                kRtStateHoming;  // bits 1, 2, 4, 10..13
constexpr uint16_t kGroupKept = kRtGroupLead | kRtGroupRefreshHold | kRtGroupKeepEnable |
                                kRtGroupNoTravelLimits;  // bits 1, 2, 14, 15
constexpr uint32_t kModeAEnablePending = kRtModeADriveReadyConfirms | kRtModeAEnabledToState15;
constexpr uint16_t kHandshakeServoCleared =
    kRtHandshakeReported | kRtHandshakeEnableOn | kRtHandshakePhaseOn;
// Mode flags A of the slave coupling and the gear options they select.
constexpr uint32_t kModeASlaveOptions =
    kRtModeASlaveGradual | kRtModeASlaveSetPoint | kRtModeASlavePosition;
constexpr uint8_t kAnticollisionKindMask = 0x07;
constexpr uint8_t kAnticollisionLargestKind = 4;

bool Has(uint64_t mask, const RtAxis& axis) { return (mask & RtAxisBit(axis)) != 0; }

// Bits of the configuration's flag words, by their position in the word.
constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

bool InGroups(const RtAxis& axis, uint64_t groupMask) {
  if (groupMask == 0) return true;
  return axis.machineGroup >= 1 && axis.machineGroup <= 64 &&
         ((groupMask >> (axis.machineGroup - 1)) & 1u) != 0;
}

// Calls visit for every defined axis, in index order.
template <typename Visit>
void ForEachAxis(RtCoreDescriptor& core, Visit visit) {
  const uint32_t last = std::min<uint32_t>({core.config->axesHandedOut, core.counts.axes, 64});
  for (uint32_t index = 1; index <= last; ++index) {
    RtAxis& axis = *RtAxisByIndex(core, static_cast<uint16_t>(index));
    if (Has(core.config->allAxesMask, axis)) visit(axis);
  }
}

bool LiveOrQueued(const RtStateBlock& state, RtLevel level, const void* context) {
  const RtTaskRecord& task = *state.levels[LevelSlot(level)];
  const void* const* begin = task.contexts;
  if (std::find(begin, begin + task.count, context) != begin + task.count) return true;
  const uint16_t queued = std::min(state.insertionQueue.count, state.insertionQueue.capacity);
  for (uint16_t i = 0; i < queued; ++i) {
    const RtTaskQueueEntry& entry = state.insertionQueue.entries[i];
    if (entry.level == LevelNumber(level) && entry.context == context) return true;
  }
  return false;
}

// Clears and remembers the done word, answers 0.
void BeginOperation(RtSystemOperation& operation, int16_t*& rememberedDoneWord) {
  operation.status = static_cast<int16_t>(RtSystemOperationStatus::kOk);
  if (operation.doneWord != nullptr) *operation.doneWord = 0;
  rememberedDoneWord = operation.doneWord;
}

void StartWait(RtCoreDescriptor& core, RtSystemOperation& operation, double seconds, void*& wait) {
  if (operation.failedWord == nullptr) return;
  const int16_t status = RtStartTimedWait(core, seconds, operation.failedWord, &wait);
  if (status != 0) operation.status = status;
}

// Counts an axis for servo on or emergency: in the request record when one is given.
void CountAxis(RtAxis& axis, RtRequestRecord* request, uint8_t& count) {
  axis.requestLink = request;
  if (request != nullptr) {
    ++request->openCount;
  } else {
    ++count;
  }
}

void DropSlave(RtAxis& axis) {
  axis.slaveAxis = nullptr;
  axis.slaveRatio = 0;
  std::memset(axis.slaveName, 0, sizeof axis.slaveName);
  axis.modeA &= ~kModeASlaveOptions;
}

uint32_t SlaveGearOptions(RtAxis& axis) {
  uint32_t options = 0;
  if ((axis.modeA & kRtModeASlaveGantry) != 0) {
    options |= kRtGearGantry;
    axis.modeA &= ~kRtModeASlavePosition;
  }
  if ((axis.modeA & kRtModeASlaveGradual) != 0) options |= kRtGearGradual;
  if ((axis.modeA & kRtModeASlaveSetPoint) != 0) options |= kRtGearSetPoint;
  if ((axis.modeA & kRtModeASlavePosition) != 0) options |= kRtGearPositionCoupled;
  return options;
}

bool StartSlaveGear(RtCoreDescriptor& core, RtAxis& axis, RtAxis& slave) {
  RtGearRequest request;
  request.options = SlaveGearOptions(axis);
  request.master = &axis;
  request.slave = &slave;
  request.ratio = static_cast<double>(axis.slaveRatio);
  RtGearCommand(core, request);
  return request.status == RtGearStatus::kOk;
}

// The axis a configured 8-byte name names, when it has a command output; null otherwise.
RtAxis* CommandAxisNamed(RtCoreDescriptor& core, const char (&name)[8]) {
  char bounded[9] = {};
  std::memcpy(bounded, name, sizeof name);
  if (RtEmptyName(bounded)) return nullptr;
  RtAxis* axis = RtFindAxisByName(core, bounded);
  return axis != nullptr && Has(core.config->commandAxesMask, *axis) ? axis : nullptr;
}

void PutOnServoLevel(RtAxis& axis, const RtSystemOperation& operation, uint8_t& count) {
  axis.endCode = 0;
  axis.stateFlags &= kStateKept;
  axis.groupFlags &= kGroupKept;
  if ((axis.modeA & kModeAEnablePending) != 0) axis.stateFlags |= kRtStateEnablePending;
  CountAxis(axis, operation.request, count);
  axis.handshakeFlags &= static_cast<uint16_t>(~kHandshakeServoCleared);
  axis.latchFlags &= static_cast<uint16_t>(~kRtLatchReenable);
  // An axis its own error stopped stands away from its set-point, by more than a window: it
  // starts from where it stands, or its first pass would stop it again.
  if (axis.errorCode != 0) RtAxisDriveReset(axis);
  if (axis.position != nullptr) axis.position->startUpCounter = axis.phaseDelay;
  axis.errorCode = 0;
  axis.issuingSlot = operation.issuingSlot;
  // An axis powered down at rest that keeps its enable takes its offset output at once.
  if ((axis.markerFlags & kRtMarkerPowerDownAtRest) != 0 &&
      (axis.groupFlags & kRtGroupKeepEnable) != 0) {
    RtWriteAxisOutput(axis, axis.outputOffset);
    RtSetBit(axis.servoSwitch.logic, axis.servoSwitch.bit, axis.servoSwitch.point);
  }
  RtPostTaskInsert(RtLevel::kServo, &axis);
}

}  // namespace

void RtStartAxes(RtCoreDescriptor& core, RtSystemOperation& operation) {
  RtConfigRecord& config = *core.config;
  operation.status = static_cast<int16_t>(RtSystemOperationStatus::kOk);
  if (operation.doneWord != nullptr) *operation.doneWord = 0;
  if (config.systemState == kRtSystemStateStarting || (config.flags1 & kRtAxesStarted) != 0) {
    operation.status = static_cast<int16_t>(RtSystemOperationStatus::kRefused);
    return;
  }
  config.systemState = kRtSystemStateStarting;
  BeginOperation(operation, config.startDoneWord);
  config.startCount = 0;
  RtCancelAndClearTimedWait(core, config.startWait);
  ForEachAxis(core, [&](RtAxis& axis) {
    RtEngageSlave(core, axis);
    RtResolveAnticollision(core, axis);
    if (!Has(config.physicalAxesMask, axis)) return;
    axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeBound);
    ++config.startCount;
    RtPostTaskInsert(RtLevel::kFeedback, &axis);
  });
  config.flags2 |= kRtCouplingsResolved;
  if (config.startCount == 0) {
    // Nothing to wait for: no completion would ever come.
    config.flags1 |= kRtAxesStarted;
    RtRaiseMotionEvent(config, kAxesStartedEvent);
    if (config.startDoneWord != nullptr) *config.startDoneWord = -1;
    config.startDoneWord = nullptr;
    return;
  }
  StartWait(core, operation, operation.timeoutSeconds, config.startWait);
}

namespace {

// An axis servo on switches on: selected, with a command output, not in the servo level yet.
bool ToSwitchOn(const RtCoreDescriptor& core, const RtAxis& axis, uint64_t groupMask) {
  return Has(core.config->commandAxesMask, axis) && InGroups(axis, groupMask) &&
         !LiveOrQueued(*core.state, RtLevel::kServo, &axis);
}

bool AnyAxisToSwitchOn(RtCoreDescriptor& core, uint64_t groupMask) {
  bool any = false;
  ForEachAxis(core, [&](RtAxis& axis) { any = any || ToSwitchOn(core, axis, groupMask); });
  return any;
}

}  // namespace

void RtServoOn(RtCoreDescriptor& core, RtSystemOperation& operation) {
  RtConfigRecord& config = *core.config;
  // Refused before anything changes: a servo on that finds nothing to switch on (the axes of
  // an emergency still leaving the servo level) must not end that emergency.
  if (!AnyAxisToSwitchOn(core, operation.groupMask)) {
    operation.status = static_cast<int16_t>(RtSystemOperationStatus::kRefused);
    return;
  }
  BeginOperation(operation, config.servoOnDoneWord);
  config.errorWord = 0;
  config.servoOnCount = 0;
  RtCancelAndClearTimedWait(core, config.servoOnWait);
  config.flags2 &= static_cast<uint16_t>(~(kRtGeneralEmergency | kRtPartialEmergency));
  if (operation.groupMask == 0) {
    config.partialEmergencyMask = 0;
  } else {
    config.partialEmergencyMask &= ~operation.groupMask;
    if (config.partialEmergencyMask != 0) config.flags2 |= kRtPartialEmergency;
  }
  uint16_t largestEnableTime = 0;
  ForEachAxis(core, [&](RtAxis& axis) {
    if (!ToSwitchOn(core, axis, operation.groupMask)) return;
    PutOnServoLevel(axis, operation, config.servoOnCount);
    largestEnableTime = std::max(largestEnableTime, axis.brakeTimes[2]);
  });
  if (config.servoOnCount == 0) {
    operation.status = static_cast<int16_t>(RtSystemOperationStatus::kRefused);
    return;
  }
  // A brake that takes longer to enable than the timeout allows still gets its time.
  if (!(operation.timeoutSeconds > 0)) return;
  const double brakeSeconds = core.timing->periodMs / 1000.0 * largestEnableTime + 1.0;
  StartWait(core, operation, std::max(operation.timeoutSeconds, brakeSeconds), config.servoOnWait);
}

void RtEmergencyStop(RtCoreDescriptor& core, RtSystemOperation& operation) {
  RtConfigRecord& config = *core.config;
  BeginOperation(operation, config.emergencyDoneWord);
  config.errorWord = 0;
  config.emergencyCount = 0;
  RtCancelAndClearTimedWait(core, config.emergencyWait);
  // A general emergency ends a servo-on still running: its finish would put the machine
  // back to running and keep the axes in the servo level.
  if (operation.groupMask == 0) {
    config.servoOnCount = 0;
    RtCancelAndClearTimedWait(core, config.servoOnWait);
    config.servoOnDoneWord = nullptr;
  }
  bool any = false;
  ForEachAxis(core, [&](RtAxis& axis) {
    if (!Has(config.commandAxesMask, axis) || !InGroups(axis, operation.groupMask)) return;
    any = true;
    // An axis outside the servo level is stopped already and would never end: counting it
    // would fail the emergency at its time-out.
    if (LiveOrQueued(*core.state, RtLevel::kServo, &axis)) {
      CountAxis(axis, operation.request, config.emergencyCount);
    }
  });
  if (!any) {
    operation.status = static_cast<int16_t>(RtSystemOperationStatus::kRefused);
    return;
  }
  if (operation.groupMask != 0) {
    config.partialEmergencyMask |= operation.groupMask;
    config.flags2 |= kRtPartialEmergency;
  } else {
    config.systemState = kRtSystemStateEmergency;
    config.flags2 |= kRtGeneralEmergency;
    config.flags2 &= static_cast<uint16_t>(~kRtPartialEmergency);
  }
  if (config.emergencyCount == 0 && operation.request == nullptr) {
    RtFinishEmergency(core);
    return;
  }
  StartWait(core, operation, operation.timeoutSeconds, config.emergencyWait);
}

void RtFinishEmergency(RtCoreDescriptor& core) {
  RtConfigRecord& config = *core.config;
  if (core.state->levels[LevelSlot(RtLevel::kServo)]->count == 0) {
    config.partialEmergencyMask = 0;
    Clear(config.flags2, kRtPartialEmergency);
    Set(config.flags2, kRtGeneralEmergency);
    Clear(config.flags1, Bit(1));
    if (Has(config.flags1, Bit(5))) Set(config.flags1, Bit(6));
  }
  RtRaiseMotionEvent(config, kRtEventEmergencyDone);
  RtCancelAndClearTimedWait(core, config.emergencyWait);
  RtSignalWord(config.emergencyDoneWord);
  config.emergencyDoneWord = nullptr;
}

void RtEngageSlave(RtCoreDescriptor& core, RtAxis& axis) {
  if ((core.config->flags2 & kRtCouplingsResolved) != 0) return;
  if (!Has(core.config->physicalAxesMask, axis)) return;
  char bounded[9] = {};
  std::memcpy(bounded, axis.slaveName, sizeof axis.slaveName);
  if (RtEmptyName(bounded)) return;
  RtAxis* slave = CommandAxisNamed(core, axis.slaveName);
  if (slave == nullptr) {
    DropSlave(axis);
    return;
  }
  axis.slaveAxis = slave;
  if (!StartSlaveGear(core, axis, *slave)) DropSlave(axis);
}

void RtReengageSlave(RtCoreDescriptor& core, RtAxis& axis) {
  if ((core.config->flags2 & kRtCouplingsResolved) == 0) return;
  if (axis.slaveAxis == nullptr || !Has(core.config->physicalAxesMask, axis)) return;
  StartSlaveGear(core, axis, *axis.slaveAxis);
}

void RtResolveAnticollision(RtCoreDescriptor& core, RtAxis& axis) {
  if (!Has(core.config->physicalAxesMask, axis)) return;
  for (int i = 0; i < 2; ++i) {
    RtAxis* partner = CommandAxisNamed(core, axis.anticollisionName[i]);
    const uint8_t configured = axis.anticollisionKind[i];
    const uint8_t kind = configured & kAnticollisionKindMask;
    if (partner == nullptr || kind > kAnticollisionLargestKind) {
      partner = nullptr;
    }
    axis.resolvedPartner[i] = partner;
    axis.resolvedDistance[i] = partner != nullptr ? axis.anticollisionDistance[i] : 0.0f;
    axis.resolvedKind[i] = partner != nullptr ? kind : 0;
    axis.resolvedFlags[i] = partner != nullptr ? static_cast<uint8_t>((configured >> 3) & 0x0F) : 0;
    if (axis.resolvedKind[i] == 0) axis.anticollisionKind[i] = 0;
  }
}
