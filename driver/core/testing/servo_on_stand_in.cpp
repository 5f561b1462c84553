/*
 * Switches axes on by resetting their state and posting them to the servo level, either for a
 * selection of the core's axes or for a single one. Both entry points take the core lock and end
 * in the same helper, which leaves an axis already in that level untouched. The selection form
 * also reports how many axes were posted and their longest enable delay.
 */
#include "driver/core/testing/servo_on_stand_in.h"

#include <algorithm>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_output.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

namespace {

constexpr uint16_t kStateKept = 0x3C16;  // bits 1, 2, 4, 10..13
constexpr uint16_t kGroupKept = 0xC006;  // bits 1, 2, 14, 15
constexpr uint32_t kModeAEnablePending = (1u << 24) | (1u << 27);
constexpr uint16_t kHandshakeCleared = (1u << 1) | (1u << 8) | (1u << 9);

bool InServoLevel(const RtStateBlock& state, const RtAxis& axis) {
  const RtTaskRecord& level = *state.levels[LevelSlot(RtLevel::kServo)];
  const void* const* begin = level.contexts;
  return std::find(begin, begin + level.count, &axis) != begin + level.count;
}

bool Selected(const RtAxis& axis, const ServoOnSelection& selection) {
  if (!selection.byGroup) return true;
  // The range test comes first because it keeps the shift within 0 to 63; group 3 tests bit 2, and
  // group 0 is never selected.
  return axis.machineGroup >= 1 && axis.machineGroup <= 64 &&
         ((selection.groupMask >> (axis.machineGroup - 1)) & 1u) != 0;
}

// Called with the core mutex held.
bool ServoOn(RtStateBlock& state, RtAxis& axis, uint16_t issuingSlot) {
  if (InServoLevel(state, axis)) return false;
  axis.endCode = 0;
  axis.stateFlags &= kStateKept;
  axis.groupFlags &= kGroupKept;
  // Set after the masking above, which could otherwise wipe it; either of the two modeA bits is
  // enough.
  if ((axis.modeA & kModeAEnablePending) != 0) axis.stateFlags |= kRtStateEnablePending;
  axis.handshakeFlags &= static_cast<uint16_t>(~kHandshakeCleared);
  axis.latchFlags &= static_cast<uint16_t>(~kRtLatchReenable);
  if (axis.position != nullptr) axis.position->startUpCounter = axis.phaseDelay;
  axis.issuingSlot = issuingSlot;
  if ((axis.markerFlags & kRtMarkerPowerDownAtRest) != 0 &&
      (axis.groupFlags & kRtGroupKeepEnable) != 0) {
    // The output is written before the switch is set, so the enable does not precede the value.
    RtWriteAxisOutput(axis, axis.outputOffset);
    RtSetBit(axis.servoSwitch.logic, axis.servoSwitch.bit, axis.servoSwitch.point);
  }
  // Posted last, so the level receives an axis whose flags, end code and start-up counter are
  // already reset.
  RtPostTaskInsert(RtLevel::kServo, &axis);
  return true;
}

}  // namespace

ServoOnCount ServoOnAsServoOnWill(RtCoreDescriptor& core, const ServoOnSelection& selection) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  ServoOnCount count;
  // Indexes count from 1, so axis 1 is bit 0 of the mask and the limit of 64 keeps the shift at 63
  // or less.
  for (uint16_t index = 1; index <= core.config->axesHandedOut && index <= 64; ++index) {
    if (((core.config->commandAxesMask >> (index - 1)) & 1u) == 0) continue;
    RtAxis* axis = RtAxisByIndex(core, index);
    if (axis == nullptr || !Selected(*axis, selection)) continue;
    if (!ServoOn(*core.state, *axis, selection.issuingSlot)) continue;
    ++count.axes;
    // Only axes posted by this call count towards the maximum; those skipped above do not.
    count.largestEnableDelay = std::max(count.largestEnableDelay, axis->brakeTimes[2]);
  }
  return count;
}

bool ServoOnAxisAsServoOnWill(RtAxis& axis, uint16_t issuingSlot) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtCoreDescriptor* core = RtCoreRoot();
  // Without a core this returns false before the axis is touched; the command mask is not
  // consulted here.
  return core != nullptr && ServoOn(*core->state, axis, issuingSlot);
}

}  // namespace core_testing
