#pragma once
// Bringing the axes up and down: axis start (-1), servo on (-2) and emergency (-3). Each
// operation hands its axes to task levels (3 for the start, 9 for servo on and emergency)
// and returns at once; the completion dispatcher counts the axes down as they end (end
// codes 1, 2 and 4) and writes -1 to the done word when the count steps from 1 to 0. A
// timed wait on the failed word bounds the operation.
//
// The axis start also resolves the two cross-axis settings of every axis: its slave
// coupling (a gear on level 7) and its anticollision partners.
#include <cstdint>

#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/frame/rt_core_image.h"

// The parameters the command interpreter hands over for -1, -2 and -3 (and that handle
// operations pass to servo on and emergency with a group mask and a request record).
struct RtSystemOperation {
  int16_t* doneWord = nullptr;         // the slot's second status word; written -1 at the end
  double timeoutSeconds = 0;           // record offset 12; <= 0 or NaN: no timed wait
  int16_t* failedWord = nullptr;       // the slot's first status word; -1 when the wait expires;
                                       // null: no timed wait
  int16_t status = 0;                  // out: RtSystemOperationStatus
  uint64_t groupMask = 0;              // bit g-1: MACHINEGROUP g; 0 every axis
  RtRequestRecord* request = nullptr;  // counts the axes instead of the core's count; null none
  uint16_t issuingSlot = 0;            // servo on: 1-based axis-handle slot asking; 0 internal
};

enum class RtSystemOperationStatus : int16_t {
  kOk = 0,
  kRefused = 1,   // -1 already starting or started; -2 nothing counted; -3 no axis
  kNoTimer = 23,  // no free timer context; the operation still runs
};

inline constexpr uint16_t kRtSystemStateRunning = 3;    // servo on
inline constexpr uint16_t kRtSystemStateEmergency = 8;  // general emergency
inline constexpr uint16_t kRtSystemStateStarting = 17;  // axes starting (-1)

// -1: engages slaves, resolves anticollision partners and posts every physical axis to
// level 3. Without a physical axis it finishes at once (axes started, event bit 0, done
// word -1).
void RtStartAxes(RtCoreDescriptor& core, RtSystemOperation& operation);
// -2: posts every selected axis with a command output that is not already on level 9.
void RtServoOn(RtCoreDescriptor& core, RtSystemOperation& operation);
// -3: counts the selected axes with a command output; without a group mask the system
// enters general emergency (state 8), with one the mask's groups enter partial emergency.
void RtEmergencyStop(RtCoreDescriptor& core, RtSystemOperation& operation);
// The end of an emergency: with level 9 empty the machine is in general emergency with its
// servo off; event bit 3, the emergency's wait cancelled and its done word signalled.
void RtFinishEmergency(RtCoreDescriptor& core);

// The slave coupling: RtEngageSlave acts only until couplings are resolved (axis start),
// RtReengageSlave only after (the reset level re-engages a resolved coupling).
void RtEngageSlave(RtCoreDescriptor& core, RtAxis& axis);
void RtReengageSlave(RtCoreDescriptor& core, RtAxis& axis);

// Resolves the two anticollision partners of a physical axis.
void RtResolveAnticollision(RtCoreDescriptor& core, RtAxis& axis);
