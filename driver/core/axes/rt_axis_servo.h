#pragma once
// Level 9: the servo cycle of every axis whose servo is on. Once per cycle and again in each
// minor sub-cycle, one pass per axis does, in order:
//
//   gearing to a master -> enable / brake sequences -> servo-off and power-down-at-rest
//   handling -> special phases -> normal servo (re-enable, brake release) -> position loop
//   with supervision (rt_position_loop.h) -> error stop when supervision or another axis's
//   error asks for it.
//
// The error stop sets the axis's error code, marks its machine group (or the general error
// word), writes output 0, waits the error-stop delay when a brake is engaging, stops the
// axis's blocks, and finally removes the axis from level 9 with end code 4 (posted to level
// 18). Runs inside the tick; takes no lock.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"

inline constexpr uint16_t kRtEndErrorStop = 4;

// Error codes of an axis (RtAxis::errorCode).
enum class RtAxisError : uint8_t {
  kNone = 0,
  kFollowing = 1,
  kFollowingSpeedWindow = 2,
  kPositioning = 3,
  kSaturation = 4,
  kDriveNotReady = 5,
  kDriveFault = 6,
  kPositiveLimit = 7,
  kNegativeLimit = 8,
  kMarkerSpacing = 9,
  kPhasingFailed = 34,
};

// Error bits of a pass (supervision result): bit n of the order below.
enum RtServoErrorBit : uint16_t {
  kRtErrFollowing = 1u << 0,      // code 1
  kRtErrSpeedWindow = 1u << 1,    // code 2
  kRtErrPositioning = 1u << 2,    // code 3
  kRtErrSaturation = 1u << 3,     // code 4
  kRtErrDriveNotReady = 1u << 4,  // code 5
  kRtErrDriveFault = 1u << 5,     // code 6
  kRtErrPositiveLimit = 1u << 6,  // code 7
  kRtErrNegativeLimit = 1u << 7,  // code 8
  kRtErrMarkerSpacing = 1u << 8,  // code 9
};

// Limit switches debounce this many cycles of motion toward them.
inline constexpr int32_t kRtLimitDebounceCycles = 50;

// 1: general emergency (flag word 2 bit 0); 2: the axis's machine group is in partial
// emergency; 0 otherwise.
int RtAxisErrorStatus(const RtCoreDescriptor& core, const RtAxis& axis);

// Moves the following-error history one place (newest to second ... fourth to fifth).
// Inline: the loop shifts it on every axis each cycle. The four newest are read before any is
// written, so that the move is one load and one store of four words, typed as what they are.
inline void RtShiftErrorHistory(RtAxisPosition& position) {
  const int32_t e0 = position.followingErrors[0], e1 = position.followingErrors[1];
  const int32_t e2 = position.followingErrors[2], e3 = position.followingErrors[3];
  position.followingErrors[1] = e0;
  position.followingErrors[2] = e1;
  position.followingErrors[3] = e2;
  position.followingErrors[4] = e3;
}

// The error code of a set of error bits: the first of bits 8, 0, 1, ..., 7; 0 for none.
RtAxisError RtErrorCodeOfBits(uint16_t errorBits);

// The axis's block stops: at its deceleration limit, its handle's speed hold dropped and the
// handle's planned blocks stopped (error stop, and a limit that stops the block).
void RtStopAxisBlock(RtCoreDescriptor& core, RtMotionBlock& block);

// Supervision of one pass (inside the position loop), with the following error e (counts,
// set-point minus actual, already compensated) of this cycle. Returns the error bits; may
// hold the axis's block instead of raising a limit error.
uint16_t RtSuperviseAxis(RtCoreDescriptor& core, RtAxis& axis, double error);

// One pass of level 9 for one axis.
void RtAxisServoTask(RtCoreDescriptor& core, RtAxis& axis);

// The level routine (context: the axis) and its installation in the task table. The routine
// is defined beside the position loop (rt_position_loop.cpp), so that the pass of an axis in
// plain servo with a plain loop compiles into it whole.
void RtAxisServoLevel(void* context, RtTaskRecord* task);
void RtInstallAxisServoLevel(RtStateBlock& state);

namespace rt_axis_servo_internal {

// Bits of an axis's flag words that must all be clear, word by word: the plain servo below
// and the plain loop (rt_position_loop.cpp) each name theirs, and the level routine tests
// both sets at once, each word once.
struct FlagWordMasks {
  uint16_t group = 0;
  uint16_t start = 0;
  uint16_t marker = 0;
  uint16_t state = 0;
  uint32_t modeB = 0;
};
constexpr FlagWordMasks operator|(FlagWordMasks a, const FlagWordMasks& b) {
  a.group = static_cast<uint16_t>(a.group | b.group);
  a.start = static_cast<uint16_t>(a.start | b.start);
  a.marker = static_cast<uint16_t>(a.marker | b.marker);
  a.state = static_cast<uint16_t>(a.state | b.state);
  a.modeB |= b.modeB;
  return a;
}
[[gnu::always_inline]] inline bool FlagWordsClear(const RtAxis& axis, const FlagWordMasks& m) {
  return (axis.groupFlags & m.group) == 0 && (axis.startFlags & m.start) == 0 &&
         (axis.markerFlags & m.marker) == 0 && (axis.modeB & m.modeB) == 0 &&
         (axis.stateFlags & m.state) == 0;
}

// The handshake, start, marker and group flags lie side by side in the axis record, so that
// the level's plain test reads them as one 64-bit word: the enable reported (handshake bit 1)
// and every bit of the masks clear. Before any of the four is written in the pass, so that the
// wide read never waits on a narrow store.
inline constexpr size_t kHandshakeToGroupFlags = offsetof(RtAxis, handshakeFlags);
static_assert(offsetof(RtAxis, startFlags) == kHandshakeToGroupFlags + 2 &&
              offsetof(RtAxis, markerFlags) == kHandshakeToGroupFlags + 4 &&
              offsetof(RtAxis, groupFlags) == kHandshakeToGroupFlags + 6);
static_assert(std::endian::native == std::endian::little);
[[gnu::always_inline]] inline bool ReportedAndFlagWordsClear(const RtAxis& axis,
                                                             const FlagWordMasks& m) {
  uint64_t words;
  std::memcpy(&words, reinterpret_cast<const unsigned char*>(&axis) + kHandshakeToGroupFlags,
              sizeof words);
  const uint64_t mask = uint64_t{kRtHandshakeReported} | uint64_t{m.start} << 16 |
                        uint64_t{m.marker} << 32 | uint64_t{m.group} << 48;
  return (words & mask) == kRtHandshakeReported && (axis.modeB & m.modeB) == 0 &&
         (axis.stateFlags & m.state) == 0;
}

// An axis in plain servo, as nearly every axis is nearly every cycle: enable reported, no
// master, no emergency or shutdown, no brake sequence or engaged brake, no hold refresh,
// servo-off, power-down, pending enable, unit-image drive or failed phasing. Steps 2 to 13
// take such an axis to the position loop, clearing only the re-enable latch and the
// brake-after-disable flag on the way (step 11, ClearPlainServoFlags).
inline constexpr FlagWordMasks kPlainServoFlags{
    kRtGroupRefreshHold | kRtGroupServoOffAck | kRtGroupPowerDownMode,
    kRtStartBrakeEngaging | kRtStartBrakeReleasing, kRtMarkerPowerDownAtRest, kRtStateEnablePending,
    kRtModeBServoOff};

// The tests of plain servo beyond the enable reported and its flag words.
[[gnu::always_inline]] inline bool PlainServoRest(const RtCoreDescriptor& core,
                                                  const RtAxis& axis) {
  const RtConfigRecord& config = *core.config;
  if (axis.masterAxis != 0) return false;
  // Flag words 1 and 2 side by side, read as one word: no shutdown, no general emergency.
  static_assert(offsetof(RtConfigRecord, flags2) ==
                offsetof(RtConfigRecord, flags1) + sizeof config.flags1);
  uint32_t flags12;
  std::memcpy(&flags12,
              reinterpret_cast<const unsigned char*>(&config) + offsetof(RtConfigRecord, flags1),
              sizeof flags12);
  constexpr uint32_t kStopped = kRtConfig1Shutdown | uint32_t{kRtConfig2GeneralEmergency} << 16;
  if ((flags12 & kStopped) != 0 || config.partialEmergencyMask != 0) return false;
  if ((axis.startFlags & kRtStartBrakeEngaged) != 0 && axis.brakeSwitch.logic <= 1 &&
      axis.brakeSwitch.point != 0) {
    return false;
  }
  // Only feedback types 100 to 102 work on the unit image (their idle test is step 9's).
  return !(axis.feedback.type >= 100 && axis.feedback.type <= 102) &&
         axis.errorCode != static_cast<uint8_t>(RtAxisError::kPhasingFailed);
}

[[gnu::always_inline]] inline bool PlainServoState(const RtCoreDescriptor& core,
                                                   const RtAxis& axis) {
  return (axis.handshakeFlags & kRtHandshakeReported) != 0 && PlainServoRest(core, axis) &&
         FlagWordsClear(axis, kPlainServoFlags);
}

[[gnu::always_inline]] inline void ClearPlainServoFlags(RtAxis& axis) {
  axis.latchFlags = static_cast<uint16_t>(axis.latchFlags & ~kRtLatchReenable);
  axis.groupFlags = static_cast<uint16_t>(axis.groupFlags & ~kRtGroupBrakeAfterDisable);
}

// The pass of an axis not in plain servo, or with a stored set-point: steps 2 to 15 the full
// way. Out of line: the level routine takes it rarely.
void FullServoTask(RtCoreDescriptor& core, RtAxis& axis, bool stored);

// The error stop of a plain pass whose loop raised errors (status 0).
void PlainErrorStop(RtCoreDescriptor& core, RtAxis& axis, uint16_t errors);

}  // namespace rt_axis_servo_internal
