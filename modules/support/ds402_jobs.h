#pragma once
// The cyclic axis handling of the drive modules whose drives speak the DS402 device state
// machine (or are made to look as if they did): once per bus cycle each axis's job advances
// by one step, from the statusword read to the controlword and mode request the bus then
// sends. A job that ends hands its axis's part of the server command back through the
// command group. What differs between the buses is the policy.
#include <array>
#include <cstdint>

#include "modules/support/axis_requests.h"
#include "modules/support/module_frame.h"

namespace modules {

// Statusword tests; the masks include bit 9, remote.
namespace ds402 {
constexpr bool Ready(uint16_t s) { return (s & 0x26F) == 0x221; }
constexpr bool SwitchedOn(uint16_t s) { return (s & 0x26F) == 0x223; }
constexpr bool Enabled(uint16_t s) { return (s & 0x27F) == 0x237; }
constexpr bool DisabledBit(uint16_t s) { return (s & 0x40) != 0; }
constexpr bool DisabledRemote(uint16_t s) { return (s & 0x240) == 0x240; }
constexpr bool DisabledOnly(uint16_t s) { return (s & 0x27F) == 0x240; }
constexpr bool Fault(uint16_t s) { return (s & 0x08) != 0; }
constexpr bool Warning(uint16_t s) { return (s & 0x80) != 0; }
constexpr bool TargetReached(uint16_t s) { return (s & 0x400) != 0; }
constexpr bool Acknowledge(uint16_t s) { return (s & 0x1000) != 0; }
constexpr bool FollowingError(uint16_t s) { return (s & 0x2000) != 0; }

constexpr uint16_t kShutdown = 0x06;
constexpr uint16_t kSwitchOn = 0x07;  // also disable operation
constexpr uint16_t kEnable = 0x0F;
constexpr uint16_t kEnableNewSetPoint = 0x1F;  // bit 4: new set-point, homing start
constexpr uint16_t kQuickStop = 0x0B;
constexpr uint16_t kFaultReset = 0x86;
constexpr uint16_t kInterpolationBit = 0x10;  // driver-interpolated axes send it always

constexpr int8_t kProfileTorqueMode = 4;
constexpr int8_t kInterpolatedMode = 7;
constexpr int8_t kNoMode = -1;
}  // namespace ds402

// The bus fields of an axis the jobs read and write.
struct Ds402Axis {
  uint16_t statusword = 0;
  uint32_t secondStatus = 0;
  double secondActual = 0;           // torque actual value, where the bus reads it
  uint16_t controlword = 0;          // to send
  uint16_t lastControlwordSent = 0;  // the bus's; 0 makes it send again
  int8_t modeToSend = 0;
  int8_t modeRequest = 0;
  int8_t previousMode = 0;
  bool faultLatch = false, faultEdge = false, faultNew = false;
  int32_t faultResetCounter = 0;
  bool standstill = false;
  int32_t standstillCount = 0;
  double lastPosition = 0;
  bool torqueSteady = false;
  int32_t torqueCount = 0;
  double lastTorque = 0;
  int32_t torqueMoveCounter = 0;
  bool stopMark = false;  // the homing was stopped: it ends unhomed
  // What the bus sends besides the controlword, and the triggers it clears when it has.
  bool homingParametersTrigger = false, targetPositionTrigger = false, targetTorqueTrigger = false;
  int32_t homingSpeedSwitch = 0, homingSpeedZero = 0, homingAcceleration = 0, homeOffset = 0;
  int32_t targetPosition = 0, profileVelocity = 0, targetTorque = 0;
};

struct Ds402Policy {
  void* context = nullptr;
  // Null: no axis is driver-interpolated; every axis has a drive.
  bool (*driverInterpolated)(void* context, const ModuleAxisRecord& axis) = nullptr;
  bool (*hasDrive)(void* context, const ModuleAxisRecord& axis) = nullptr;
  // The homing job of the axis starts (the controller remembers which axis homes).
  void (*homingStarted)(void* context, const ModuleAxisRecord& axis) = nullptr;
  bool standstillTests = true;
  bool followingErrorStop = false;  // a following error stops a positioning
  bool checkStopPosition = false;   // a positioning at standstill short of its target stops
  bool checkStopTorque = false;     // a torque move ends when the torque holds steady
  bool reportFaults = false;        // 25 (positioning) and 19 (torque move)
  bool reportHomingFaults = false;  // 1004
  int8_t positioningMode = 1;       // of axes that are not driver-interpolated
  int8_t homingMode = 6;
};

struct Ds402Inputs {
  uint16_t statusword = 0;
  uint32_t secondStatus = 0;
  double position = 0;  // counts
  double secondActual = 0;
};

// Codes the jobs report.
constexpr int kHomingFaultCode = 1004;
constexpr int kPositioningFaultCode = 25;
constexpr int kTorqueFaultCode = 19;

class Ds402Jobs {
 public:
  Ds402Jobs(ModuleFrame& frame, AxisRequests& requests, Ds402Policy policy = {});

  // One cycle of one axis: the inputs taken, one step of its job.
  void Step(ModuleAxisRecord& axis, const Ds402Inputs& inputs);
  Ds402Axis& Bus(int slot) { return bus_[slot]; }
  const Ds402Axis& Bus(int slot) const { return bus_[slot]; }
  void Clear() { bus_ = {}; }
  void SetPolicy(const Ds402Policy& policy) { policy_ = policy; }

 private:
  struct Cycle;
  void Inputs(ModuleAxisRecord& axis, Ds402Axis& d, const Ds402Inputs& in, bool driverAxis);
  void PowerOn(Cycle& c);
  void PowerOff(Cycle& c, int32_t resetCounter);
  void StartJob(Cycle& c);
  void Homing(Cycle& c);
  void Positioning(Cycle& c);
  void TorqueMove(Cycle& c);
  bool Recovery(Cycle& c);
  bool RunningFault(Cycle& c, bool report, int code);
  void EnableSteps(Cycle& c, int8_t mode,
                   bool& trigger);  // sub-steps 66, 67, 68, 4, 222, 70 of the running jobs
  void Reset(Cycle& c);
  void StartUp(Cycle& c);
  void Complete(ModuleAxisRecord& axis);
  void EndStep(Cycle& c);
  bool HasDrive(const ModuleAxisRecord& axis) const;

  ModuleFrame& frame_;
  AxisRequests& requests_;
  Ds402Policy policy_;
  std::array<Ds402Axis, kModuleAxisSlots> bus_{};
};

}  // namespace modules
