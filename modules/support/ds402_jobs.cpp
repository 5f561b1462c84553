/*
 * Advances the job of one axis by at most a few sub-steps per call and leaves the result in the
 * axis's bus fields, from which the bus sends. Step takes the inputs first, then hands a Cycle to
 * the handler of the current job. A start job runs for one cycle: it chooses the mode, the
 * set-point and the first sub-step, then passes to a running job. Running jobs go through 0, 22,
 * 1, 3 and 44 or part of these to 5, which ends the job; a quick stop detours through 66, 67, 68,
 * 4 and 222.
 */
#include "modules/support/ds402_jobs.h"

#include <cmath>

#include "platform/win32/clock.h"

namespace modules {
namespace {

using namespace ds402;

constexpr double kPositionStill = 0.005;  // counts
constexpr double kTorqueSteady = 2.5;
constexpr int32_t kStillCycles = 49;  // more than this many cycles: at standstill
constexpr int32_t kFaultResetCycles = 15;
constexpr int32_t kHomingAcceleration = 1000000;

// The timed window [start, end) in 32-bit ticks, modulo 2^32.
bool InsideWindow(uint32_t now, uint32_t start, uint32_t end) { return now - start < end - start; }

// The recovery sub-steps a torque move shares with the other jobs. Sub-step 70 is left out because
// a torque move waits out a fault in its own sub-step 0.
bool RecoveryStep(int32_t s) { return s == 66 || s == 67 || s == 68 || s == 4 || s == 222; }

// Sub-steps of a running homing or positioning that the fault and window checks watch.
bool Watched(int32_t s) { return s != 0 && s != 66 && s != 67 && s != 68 && s != 70; }

// The standstill and torque tests start again (a job's start, a set-point taken).
void RestartStillTests(Ds402Axis& d) {
  // The far-off last values make the next Inputs call take the current reading as its new
  // reference with a count of 0. A further 50 still cycles are then needed, so standstill shows 51
  // cycles after a restart at the earliest.
  d.standstill = d.torqueSteady = false;
  d.standstillCount = d.torqueCount = 0;
  d.lastPosition = -1111111111.0;
  d.lastTorque = -9999999999.0;
}

}  // namespace

// One axis's state for a single Step call. sub is a copy of the axis's subStep that Next keeps
// equal to it, so a check that moves the job to another sub-step takes effect in the switch
// further down in the same cycle.
struct Ds402Jobs::Cycle {
  ModuleAxisRecord& axis;
  Ds402Axis& d;
  uint16_t s;  // statusword
  bool driverAxis;
  int32_t sub;

  // Outside a job an axis that is not driver-interpolated requests no mode (-1), so the next
  // StartJob finds a different previous mode and begins with the switch-on steps.
  int8_t EnableMode() const { return driverAxis ? kInterpolatedMode : kNoMode; }
  // "send M": the mode request goes out with the controlword.
  void Send(uint16_t controlword) {
    // The mode is copied at the moment of sending, so modeRequest has to be set before Send or the
    // old mode goes out with the new controlword.
    d.modeToSend = d.modeRequest;
    d.controlword = controlword;
  }
  void Next(int32_t step) {
    sub = step;
    axis.subStep = step;
  }
  // Changes the job alone: the group is not completed and the sub-step stays as it was. A job that
  // works for a server command ends through Complete instead.
  void Job(int32_t job) { axis.job = job; }
  uint16_t FaultResetOr(uint16_t otherwise) const { return Fault(s) ? kFaultReset : otherwise; }
};

Ds402Jobs::Ds402Jobs(ModuleFrame& frame, AxisRequests& requests, Ds402Policy policy)
    : frame_(frame), requests_(requests), policy_(policy) {}

bool Ds402Jobs::HasDrive(const ModuleAxisRecord& axis) const {
  return policy_.hasDrive == nullptr || policy_.hasDrive(policy_.context, axis);
}

// Sets the job idle with its completion, in one step for the requests (EndAxisJob).
void Ds402Jobs::Complete(ModuleAxisRecord& axis) { requests_.EndAxisJob(axis); }

// Sub-step 5 of the running jobs: the job's end, with its completion.
void Ds402Jobs::EndStep(Cycle& c) {
  // The drive stays enabled after the job. Complete comes last because a command thread may give
  // the axis a new job as soon as it is idle.
  c.Send(kEnable);
  c.axis.motion = 0;
  Complete(c.axis);
}

void Ds402Jobs::Inputs(ModuleAxisRecord& axis, Ds402Axis& d, const Ds402Inputs& in,
                       bool driverAxis) {
  d.statusword = in.statusword;
  d.secondStatus = in.secondStatus;
  axis.actualPosition = in.position;
  d.secondActual = in.secondActual;
  if (!driverAxis && policy_.standstillTests) {
    // The reference moves only when the threshold is passed, so slow drift adds up: at 0.002
    // counts per cycle the third cycle is 0.006 away and the count starts again.
    if (std::fabs(in.position - d.lastPosition) > kPositionStill) {
      d.standstillCount = 0;
      d.standstill = false;
      d.lastPosition = in.position;
    } else if (++d.standstillCount > kStillCycles) {
      d.standstill = true;
    }
    if (std::fabs(in.secondActual - d.lastTorque) > kTorqueSteady) {
      d.torqueCount = 0;
      d.torqueSteady = false;
      d.lastTorque = in.secondActual;
    } else if (++d.torqueCount > kStillCycles) {
      d.torqueSteady = true;
    }
  }
  if (Fault(in.statusword)) {
    // faultNew marks the rising edge. A handler clears it when it has acted, while faultEdge stays
    // set until the fault bit drops, so a lasting fault is reported as new once.
    if (!d.faultEdge) d.faultNew = d.faultEdge = true;
  } else {
    d.faultNew = d.faultEdge = false;
  }
  // While the warning bit is up this is repeated each cycle, so the bus keeps sending the
  // controlword even if it has not changed.
  if (Warning(in.statusword)) d.lastControlwordSent = 0;
}

void Ds402Jobs::Step(ModuleAxisRecord& axis, const Ds402Inputs& inputs) {
  if (axis.slot < 0 || axis.slot >= kModuleAxisSlots) return;
  Ds402Axis& d = bus_[axis.slot];
  const bool driverAxis =
      policy_.driverInterpolated != nullptr && policy_.driverInterpolated(policy_.context, axis);
  Inputs(axis, d, inputs, driverAxis);
  Cycle c{axis, d, inputs.statusword, driverAxis, axis.subStep.load()};
  // Only the power-off job counts the fault reset down across cycles.
  const int32_t resetCounter = d.faultResetCounter;
  d.faultResetCounter = 0;
  switch (axis.job.load()) {
    case kJobPowerOn:
      PowerOn(c);
      break;
    case kJobPowerOff:
      PowerOff(c, resetCounter);
      break;
    case kJobStartHoming:
    case kJobStartPositioning:
    case kJobStartPositioningAtSpeed:
    case kJobStartTorqueMove:
      StartJob(c);
      break;
    case kJobHomingRunning:
      Homing(c);
      break;
    case kJobPositioningRunning:
      Positioning(c);
      break;
    case kJobTorqueMoveRunning:
      TorqueMove(c);
      break;
    case kJobReset:
      Reset(c);
      break;
    case kJobStartUp:
      StartUp(c);
      break;
    // In any other job, such as idle, just the inputs are taken; the last controlword and mode
    // stay as they are.
    default:
      break;
  }
}

void Ds402Jobs::PowerOn(Cycle& c) {
  ModuleAxisRecord& axis = c.axis;
  axis.windowEnd = 0;
  axis.windowStart = 0;
  c.d.modeRequest = c.EnableMode();
  SyncTargetToActual(axis);
  // With a fault present the job ends and poweredOff stays set, so the axis still reads as powered
  // off.
  if (!axis.poweredOff || Fault(c.s)) return c.Job(kJobIdle);
  // The job ends before the flag says powered: a command the server sends once it reads the
  // flag finds the axis idle.
  if (!HasDrive(axis)) {
    c.Job(kJobIdle);
    axis.poweredOff = 0;
    return;
  }
  const uint16_t switchOn = c.driverAxis ? kSwitchOn | kInterpolationBit : kSwitchOn;
  const uint16_t enable = c.driverAxis ? kEnableNewSetPoint : kEnable;
  switch (c.sub) {
    case 0:
      c.Send(switchOn);
      c.Next(1);
      break;
    case 1:
      if (!SwitchedOn(c.s)) {
        c.Send(switchOn);
      } else {
        c.Send(enable);
        c.Next(2);
      }
      break;
    case 2:
      c.Send(enable);
      if (Enabled(c.s)) {
        c.Job(kJobIdle);
        axis.poweredOff = 0;
      }
      break;
    default:
      break;
  }
}

void Ds402Jobs::PowerOff(Cycle& c, int32_t resetCounter) {
  ModuleAxisRecord& axis = c.axis;
  Ds402Axis& d = c.d;
  axis.windowEnd = 0;
  axis.windowStart = 0;
  d.modeRequest = c.EnableMode();
  // Set from the first cycle on, before the drive confirms anything, so the axis counts as off
  // while the shutdown is still running.
  axis.poweredOff = 1;
  d.faultLatch = false;
  axis.motion = 0;
  axis.homingInProgress = 0;
  axis.groupIndex = -1;
  const uint16_t shutdown = c.driverAxis ? kShutdown | kInterpolationBit : kShutdown;
  if (!Fault(c.s) && !Warning(c.s)) {
    axis.stopRequest = 0;
    d.faultNew = false;
    if (!HasDrive(axis)) return c.Job(kJobIdle);
    if (c.sub == 0) {
      c.Send(c.driverAxis ? kSwitchOn | kInterpolationBit : kSwitchOn);
      c.Next(2);
    } else if (c.sub == 2) {
      const bool off =
          c.driverAxis ? SwitchedOn(c.s) || DisabledRemote(c.s) : Ready(c.s) || DisabledRemote(c.s);
      if (off) {
        if (DisabledRemote(c.s)) d.lastControlwordSent = 0;
        c.Send(shutdown);
        c.Job(kJobIdle);
      }
    }
    return;
  }
  // A fault or warning keeps the job alive: it goes idle only through the branch above, once both
  // bits are clear.
  d.lastControlwordSent = 0;
  const uint16_t reset = c.driverAxis ? kFaultReset | kInterpolationBit : kFaultReset;
  d.modeToSend = c.EnableMode();
  if (d.faultNew) {
    d.faultNew = false;
    d.controlword = reset;
    // Step zeroed the counter before the call, so the rest is written back each cycle. A new fault
    // sends the reset and stores 15; the next 14 cycles count from 15 down to 1 and send it too.
    // After these 15 cycles the shutdown goes out until the fault clears.
    d.faultResetCounter = kFaultResetCycles;
  } else if (resetCounter > 1) {
    d.faultResetCounter = resetCounter - 1;
    d.controlword = reset;
  } else {
    d.controlword = shutdown;
  }
}

void Ds402Jobs::StartJob(Cycle& c) {
  ModuleAxisRecord& axis = c.axis;
  Ds402Axis& d = c.d;
  const int32_t job = axis.job.load();
  d.stopMark = false;
  RestartStillTests(d);
  // The latch is set here but never cleared, and it can be left over from a job that a fault
  // ended. Such an axis goes through the fault reset first even if its bits are clear by now.
  if (Fault(c.s) || Warning(c.s)) d.faultLatch = true;
  if (!HasDrive(axis)) {
    return Complete(axis);
  }
  // The comparison uses the last mode requested, not one read back from the drive. In the same
  // mode the set-point can go out at once; otherwise the job starts at the switch-on steps, which
  // set the trigger later.
  d.previousMode = d.modeRequest;
  if (job == kJobStartHoming) {
    d.modeRequest = policy_.homingMode;
    if (d.faultLatch) {
      c.Next(70);
      d.lastControlwordSent = 0;
      c.Send(kFaultReset);
    } else if (d.previousMode == policy_.homingMode) {
      c.Next(1);
      d.homingParametersTrigger = true;
      c.Send(kEnable);
    } else {
      c.Next(0);
      c.Send(kSwitchOn);
    }
    d.homingSpeedSwitch = TruncatedInt32(axis.homingSpeed);
    d.homingSpeedZero = TruncatedInt32(axis.markerSpeed);
    d.homingAcceleration = kHomingAcceleration;
    d.homeOffset = 0;
    // Homed is taken away at the start and given back in sub-step 5, so a homing that ends in a
    // fault or a stop leaves the axis unhomed.
    axis.homed = 0;
    axis.homingInProgress = 1;
    if (policy_.homingStarted != nullptr) policy_.homingStarted(policy_.context, axis);
    c.Job(kJobHomingRunning);
  } else if (job == kJobStartTorqueMove) {
    d.modeRequest = kProfileTorqueMode;
    if (d.faultLatch) {
      c.Next(0);
      d.torqueMoveCounter = 1;
      d.lastControlwordSent = 0;
      c.Send(kFaultReset);
    } else if (d.previousMode == kProfileTorqueMode) {
      c.Next(3);
      d.targetTorque = TruncatedInt32(axis.torqueValue);
      d.targetTorqueTrigger = true;
      c.Send(kEnable);
      d.torqueMoveCounter = 2;
    } else {
      c.Next(2);
      c.Send(kSwitchOn);
      d.torqueMoveCounter = 1;
    }
    c.Job(kJobTorqueMoveRunning);
  } else {
    const int8_t mode = c.driverAxis ? kInterpolatedMode : policy_.positioningMode;
    d.modeRequest = mode;
    d.targetPosition = TruncatedInt32(axis.jobTarget);
    d.profileVelocity = TruncatedInt32(axis.speed);
    if (d.faultLatch) {
      c.Next(70);
      d.lastControlwordSent = 0;
      c.Send(kFaultReset);
    } else if (d.previousMode == mode) {
      c.Next(1);
      d.targetPositionTrigger = true;
      c.Send(kEnable);
    } else {
      c.Next(0);
      c.Send(kSwitchOn);
    }
    c.Job(kJobPositioningRunning);
  }
  // A stop request left from before the start would otherwise quick-stop the new move as soon as
  // it reaches sub-step 3.
  axis.stopRequest = 0;
}

// The common path after a quick stop, and the wait for ready after a fault: true when the
// sub-step was one of them.
bool Ds402Jobs::Recovery(Cycle& c) {
  switch (c.sub) {
    // The quick stop path leads through disabled, ready, switched on and enabled to sub-step 5, so
    // a stopped job ends with its drive enabled again. The stop request is cleared on the way, in
    // 67, once the drive shows bit 6.
    case 66:
      c.Send(kQuickStop);
      c.Next(67);
      return true;
    case 67:
      if (DisabledBit(c.s)) {
        c.Send(kShutdown);
        c.Next(68);
        c.axis.stopRequest = 0;
      }
      return true;
    case 68:
      if (Ready(c.s)) {
        c.Send(kSwitchOn);
        c.Next(4);
      }
      return true;
    case 4:
      if (SwitchedOn(c.s)) {
        c.Send(kEnable);
        c.Next(222);
      }
      return true;
    case 222:
      if (Enabled(c.s)) {
        c.Send(kEnable);
        c.Next(5);
      }
      return true;
    case 70:
      // While the fault bit is up 0x86 goes out, afterwards 0x06 until the drive is ready. This
      // path returns to sub-step 0, so the move is carried out after the recovery, whereas the
      // quick stop path ends it.
      if (!Ready(c.s)) {
        c.Send(c.FaultResetOr(kShutdown));
      } else {
        c.d.faultLatch = false;
        c.Send(kSwitchOn);
        c.Next(0);
      }
      return true;
    default:
      return false;
  }
}

// The checks of a running homing or positioning outside its switch-on and recovery steps:
// true when a fault ended the job.
bool Ds402Jobs::RunningFault(Cycle& c, bool report, int code) {
  ModuleAxisRecord& axis = c.axis;
  Ds402Axis& d = c.d;
  if (Warning(c.s)) d.lastControlwordSent = 0;
  if (d.faultLatch || !Watched(c.sub)) return false;
  // Tested before the fault bit: a drive that has dropped to disabled is brought back and the job
  // goes on. False is returned on purpose, so the caller's switch already handles sub-step 70 in
  // this cycle.
  if (DisabledBit(c.s)) {
    d.lastControlwordSent = 0;
    d.faultLatch = true;
    c.Send(c.FaultResetOr(kShutdown));
    c.Next(70);
    return false;
  }
  if (!Fault(c.s)) return false;
  if (report) frame_.ReportDriveError(&axis, code);
  axis.motion = 0;
  axis.homingInProgress = 0;
  Complete(axis);
  d.faultLatch = true;
  return true;
}

// Sub-steps 0 and 22: switched on, the mode requested and enabled, then the trigger.
void Ds402Jobs::EnableSteps(Cycle& c, int8_t mode, bool& trigger) {
  Ds402Axis& d = c.d;
  // RunningFault does not watch sub-step 0, so a fault there is reset here without ending the job.
  // In 22 this function just waits for enabled, since faults are then caught by RunningFault.
  if (c.sub == 0 && Fault(c.s)) {
    c.Send(kFaultReset);
  } else if (c.sub == 0 && DisabledOnly(c.s)) {
    d.faultLatch = false;
    c.Send(kShutdown);
    c.Next(70);
  } else if (Enabled(c.s)) {
    d.faultLatch = false;
    c.Send(kEnable);
    // The trigger goes with the plain enable word, 0x0F. Sub-step 1 sends 0x1F a cycle later, so
    // bit 4 rises after the values were handed to the bus; the drive starts on that rising edge.
    trigger = true;
    c.Next(1);
  } else if (c.sub == 0 && SwitchedOn(c.s)) {
    d.modeRequest = mode;
    c.Send(kEnable);
    c.Next(22);
  }
}

void Ds402Jobs::Homing(Cycle& c) {
  ModuleAxisRecord& axis = c.axis;
  Ds402Axis& d = c.d;
  if (RunningFault(c, policy_.reportHomingFaults, kHomingFaultCode)) return;
  const bool stop = axis.stopRequest.load() != 0;
  switch (c.sub) {
    case 0:
    case 22:
      EnableSteps(c, policy_.homingMode, d.homingParametersTrigger);
      break;
    case 1:
      c.Send(kEnableNewSetPoint);
      c.Next(3);
      break;
    case 3:
    case 44:
      // A stop during the search leaves the axis unhomed, wherever the search is.
      if (stop) {
        // Remembered separately because Recovery clears stopRequest in sub-step 67, long before
        // sub-step 5 has to decide whether the axis is homed.
        d.stopMark = true;
        c.Send(kQuickStop);
        c.Next(66);
      } else if (c.sub == 3 ? Acknowledge(c.s) : TargetReached(c.s)) {
        c.Send(kEnable);
        c.Next(c.sub == 3 ? 44 : 5);
      }
      break;
    case 5:
      if (d.stopMark) {
        // Reported whatever reportHomingFaults says; that policy covers faults of the drive, not a
        // stop.
        frame_.ReportDriveError(&axis, kHomingFaultCode);
        axis.homingInProgress = 0;
      } else if (axis.homingInProgress) {
        axis.homingInProgress = 0;
        axis.homed = 1;
      }
      EndStep(c);
      break;
    default:
      Recovery(c);
      break;
  }
}

void Ds402Jobs::Positioning(Cycle& c) {
  ModuleAxisRecord& axis = c.axis;
  Ds402Axis& d = c.d;
  if (RunningFault(c, policy_.reportFaults, kPositioningFaultCode)) return;
  // A start of 0 means no window. The difference is unsigned, so a window across the tick wrap
  // works: from 0xFFFFFFF0 to 0x10 it is 0x20 long, and at tick 5 the distance 0x15 is inside.
  // Both ends are cleared so that the quick stop is triggered once, and sub-step 66 runs in this
  // same cycle.
  if (!d.faultLatch && Watched(c.sub) && axis.windowStart.load() != 0 &&
      !InsideWindow(win32::CurrentTickCount(), axis.windowStart, axis.windowEnd)) {
    axis.windowStart = 0;
    axis.windowEnd = 0;
    c.Send(kQuickStop);
    c.Next(66);
  }
  const bool stop = axis.stopRequest.load() != 0;
  const int8_t mode = c.driverAxis ? kInterpolatedMode : policy_.positioningMode;
  switch (c.sub) {
    case 0:
    case 22:
      EnableSteps(c, mode, d.targetPositionTrigger);
      break;
    case 1:
      axis.motion = 1;
      c.Send(kEnableNewSetPoint);
      c.Next(3);
      break;
    case 3:
      // The steps before this one do not look at the stop request; it stays pending and is acted
      // on here, even if the set-point was just acknowledged.
      if (stop) {
        c.Send(kQuickStop);
        c.Next(66);
      } else if (Acknowledge(c.s)) {
        // Cycles spent at rest before the drive took the set-point must not count, or
        // checkStopPosition could stop the move before it has begun.
        RestartStillTests(d);
        c.Send(kEnable);
        c.Next(44);
      }
      break;
    case 44:
      // A stop or a watched following error wins over target reached, while target reached wins
      // over standstill.
      if (stop || (policy_.followingErrorStop && FollowingError(c.s)) ||
          (!TargetReached(c.s) && policy_.checkStopPosition && d.standstill)) {
        c.Send(kQuickStop);
        c.Next(66);
      } else if (TargetReached(c.s)) {
        d.standstill = false;
        c.Send(kEnable);
        c.Next(5);
      }
      break;
    case 5:
      EndStep(c);
      break;
    case 4:
      // Unlike the other jobs, a positioning repeats the switch-on word while it waits; once
      // switched on it falls through to Recovery, which enables the drive.
      if (!SwitchedOn(c.s)) {
        c.Send(kSwitchOn);
        break;
      }
      [[fallthrough]];
    default:
      Recovery(c);
      break;
  }
}

void Ds402Jobs::TorqueMove(Cycle& c) {
  ModuleAxisRecord& axis = c.axis;
  Ds402Axis& d = c.d;
  if (Warning(c.s)) d.lastControlwordSent = 0;
  // Checked in every sub-step, also during recovery. A torque move has no quick stop here: the
  // drive is shut down and the job ends in the same cycle. Dropping the torque mode first makes
  // the next torque move start from sub-step 2.
  if (axis.windowStart.load() != 0 &&
      !InsideWindow(win32::CurrentTickCount(), axis.windowStart, axis.windowEnd)) {
    axis.windowStart = 0;
    axis.windowEnd = 0;
    d.modeRequest = c.EnableMode();
    c.Send(kShutdown);
    axis.motion = 0;
    return Complete(axis);
  }
  // Sub-step 2 is left out because it resets a fault itself without ending the job.
  if (!d.faultLatch && c.sub != 2 && c.sub != 66 && c.sub != 67 && c.sub != 68) {
    if (DisabledRemote(c.s)) {
      d.lastControlwordSent = 0;
      d.faultLatch = true;
      c.Send(c.FaultResetOr(kShutdown));
      c.Next(0);
    } else if (Fault(c.s)) {
      if (policy_.reportFaults) frame_.ReportDriveError(&axis, kTorqueFaultCode);
      Complete(axis);
      d.faultLatch = true;
      return;
    }
  }
  const auto torqueOn = [&] {
    // Clearing the latch turns the fault checks above on again, now that the drive is enabled.
    d.faultLatch = false;
    d.modeRequest = kProfileTorqueMode;
    c.Send(kEnable);
    d.targetTorque = TruncatedInt32(axis.torqueValue);
    d.targetTorqueTrigger = true;
    c.Next(3);
  };
  switch (c.sub) {
    case 0:
      if (Ready(c.s)) {
        d.faultLatch = false;
        c.Send(kSwitchOn);
        c.Next(2);
      } else {
        c.Send(c.FaultResetOr(kShutdown));
      }
      break;
    case 2:
      if (Fault(c.s)) {
        c.Send(kFaultReset);
      } else if ((c.s & 0x26F) == 0x240) {
        d.faultLatch = false;
        c.Send(kShutdown);
        c.Next(0);
      } else if (Enabled(c.s)) {
        torqueOn();
      } else if (SwitchedOn(c.s)) {
        // The mode goes out with the switch-on word, and sub-step 21 sends enable a cycle later,
        // so the mode request precedes the enabling.
        d.modeRequest = kProfileTorqueMode;
        c.Send(kSwitchOn);
        c.Next(21);
      }
      break;
    case 21:
      c.Send(kEnable);
      c.Next(22);
      break;
    case 22:
      if (Enabled(c.s)) torqueOn();
      break;
    case 3:
      if (axis.stopRequest.load() != 0) {
        c.Send(kQuickStop);
        c.Next(66);
        break;
      }
      // A start in the same mode sets 2: the first cycle here counts to 1 and restarts the tests,
      // the second counts to 0 and looks at the target. A start through the switch-on steps sets 1
      // and looks at once.
      if (d.torqueMoveCounter > 0 && --d.torqueMoveCounter > 0) {
        RestartStillTests(d);
        break;
      }
      if (TargetReached(c.s) || (policy_.checkStopTorque && d.torqueSteady)) {
        c.Send(kEnable);
        c.Next(5);
      }
      break;
    case 5:
      EndStep(c);
      break;
    default:
      if (RecoveryStep(c.sub)) Recovery(c);
      break;
  }
}

void Ds402Jobs::Reset(Cycle& c) {
  ModuleAxisRecord& axis = c.axis;
  Ds402Axis& d = c.d;
  axis.windowEnd = 0;
  axis.windowStart = 0;
  d.faultLatch = false;
  const auto clear = [&] {
    d.modeRequest = c.EnableMode();
    axis.motion = 0;
    axis.homingInProgress = 0;
    axis.subStep = 0;
    d.faultResetCounter = 0;
    axis.stopRequest = 0;
    d.faultNew = false;
    axis.groupIndex = -1;
    // Idle is stored last, so a request that finds the axis idle also finds the flags and the
    // group index already cleared. The group itself is not completed here.
    axis.job = kJobIdle;
  };
  if (c.driverAxis) return clear();
  if (Fault(c.s)) {
    d.modeToSend = c.EnableMode();
    // The reset word goes out for one cycle per new fault, then shutdown; the job repeats this
    // branch until the fault bit drops.
    d.controlword = d.faultNew ? kFaultReset : kShutdown;
    d.faultNew = false;
    return;
  }
  clear();
  if (!HasDrive(axis)) return;
  if (axis.poweredOff) {
    c.Send(kShutdown);
  } else {
    // Only the mode to send is set. modeRequest stays at no mode, so the next positioning still
    // goes through the switch-on steps.
    d.modeToSend = policy_.positioningMode;
    d.controlword = kEnable;
  }
}

void Ds402Jobs::StartUp(Cycle& c) {
  ModuleAxisRecord& axis = c.axis;
  Ds402Axis& d = c.d;
  axis.windowEnd = 0;
  axis.windowStart = 0;
  d.faultLatch = false;
  axis.motion = 0;
  axis.stopRequest = 0;
  d.faultNew = false;
  axis.poweredOff = 1;
  d.modeRequest = c.EnableMode();
  axis.groupIndex = -1;
  if (!HasDrive(axis)) return c.Job(kJobIdle);
  c.Send(c.driverAxis ? kShutdown | kInterpolationBit : kShutdown);
  // The first cycle does not test the statusword, which was read before the shutdown went out.
  // From the second on the job waits for ready, without resetting a fault itself.
  if (c.sub == 0) {
    c.Next(1);
  } else if (Ready(c.s)) {
    c.Job(kJobIdle);
  }
}

}  // namespace modules
