/*
 * Replays one planned move on a group of simulated axes through the core's servo level and times
 * that level against a bare loop doing the same control arithmetic. SetUp records the steps with
 * the velocity planner, declares and starts the axes, ties them to channel images and drive
 * models, and puts a timing wrapper around the level 9 routine. For each cycle Replay puts a step
 * into the axes, ticks the core, runs the bare loop on the inputs the level saw, compares the
 * outputs and steps the models. SetUp has to succeed before Replay, and Check judges the state
 * afterwards. The core holds pointers into the rig until the destructor takes them out under
 * CoreRequestLock.
 */
#include "driver/core/testing/recorded_move.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/axes/rt_velocity_planner.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/points/rt_points.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/system_operations.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"
#include "sim/axis_images.h"
#include "sim/axis_model.h"

namespace core_testing {

namespace {

// The level routine is a static function that gets just a context and its task, so it finds the
// rig through this pointer. The rig constructed last holds it, which allows one working rig at a
// time.
ServoBenchRig* activeRig = nullptr;

constexpr uint16_t kHandshakeBound = 1u << 0;
constexpr uint16_t kHandshakeReported = 1u << 1;
constexpr uint16_t kStateMotion = 1u << 0;
constexpr uint16_t kStateServoOn = 1u << 3;
constexpr uint32_t kModeBSoftLimits = 1u << 18;
constexpr uint16_t kHandleFactorFresh = 1u << 7;
constexpr uint8_t kDriveReadyBit = 0x01, kPositiveLimitBit = 0x02, kNegativeLimitBit = 0x04;
constexpr int kEnableTicks = 100;  // bound on the enable sequences at start
constexpr size_t kPlanBound = 1'000'000;

// The loop of every axis, in the record's units: output units (DAC) per position unit, and
// gains per cycle. The model's drive moves 0.01 counts per cycle per DAC unit, 10 position
// units, so an output scale of 0.1 makes the velocity feed-forward exact at 1.
constexpr double kModelGain = 0.01;     // counts per cycle per DAC unit
constexpr double kModelTau = 0.002;     // s, the drive's velocity loop
constexpr double kModelCoulomb = 8000;  // torque units: 16 counts/s of drive demand
// Traced for a step of 1000 position units: 1000 * 1 * 0.1 = 100 DAC units, which move the drive
// 100 * 0.01 = 1 count, again 1000 position units. A change of the model's gain needs a matching
// change here.
constexpr float kOutputScale = 0.1f;
constexpr float kProportional = 0.08f;
constexpr float kDerivative = 0.2f, kSecondDerivative = 0.05f;
constexpr float kIntegral = 0.002f, kIntegralLimit = 3000.0f;
constexpr float kVelocityFf = 1.0f;
// Depends on kModelTau and the cycle period together: 2 ms of lag are 2 cycles when a cycle takes
// 1 ms.
constexpr float kAccelerationFf = 2.0f;  // the drive's lag in cycles
constexpr float kFriction = 2.0f;        // DAC units with the sign of the step
constexpr float kDelay = 0.25f;          // cycles of extrapolation
// At 1000 position units a count this is a fifth of a count; a smaller error counts as 0.
constexpr float kDeadBand = 200.0f;      // position units
constexpr int32_t kOutputLimit = 32767;
constexpr uint16_t kSaturationLevel = 32000, kSaturationCycles = 100;
// Windows in units of 1024 position units: standstill 0.5 mm, motion 1 mm, positioning
// 5 µm; the group slows down from 0.5 mm of error.
constexpr int32_t kWindows[3] = {488, 976, 5};
// In plain position units, unlike the windows above: 488 * 1024 = 499712 is about the same
// distance.
constexpr float kGroupWindow = 500'000.0f;

constexpr uint32_t kSupervision = kRtSuperviseDriveReady | kRtSuperviseSpeedWindow |
                                  kRtSuperviseFollowing | kRtSuperviseGroupWindow |
                                  kRtSuperviseSaturation;
constexpr uint16_t kLoop =
    kRtLoopDerivative | kRtLoopIntegral | kRtLoopIntegrateMoving | kRtLoopHistoryDerivative;
// These options are cleared because the bare loop has no counterpart for them; with one set, its
// output could not be expected to match level 9's.
constexpr uint16_t kLoopOff =
    kRtLoopOpenLimit | kRtLoopFixedOutput | kRtLoopShapeError | kRtLoopShapeIntegral;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string AxisName(int i) { return "S" + std::to_string(i + 1); }

// Rounds to the nearest integer, ties to even in the default rounding mode (2.5 gives 2), and
// saturates at the 32-bit ends. NaN gives 0. The tests come before the cast because casting a
// value out of range is undefined.
int32_t Round32(double x) {
  if (!(x == x)) return 0;
  x = std::nearbyint(x);
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

double Sign(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }

// The DAC value is the low half of the 32-bit word, read as signed: 0x0000FFFF gives -1. Level 9's
// channel cells and the bare loop's blocks are both read through here, so they share one output
// offset.
int32_t DacWord(const uint8_t* block) {
  uint32_t word;
  std::memcpy(&word, block + BareServoLoop::kOutputOffset, sizeof word);
  return static_cast<int16_t>(word & 0xFFFF);
}

// Stops at the first axis refused and returns the reason; axes declared before it stay declared.
std::string DeclareAxes() {
  for (int i = 0; i < kServoRigAxes; ++i) {
    AxisValues v;
    v.name = AxisName(i);
    // The same type number that SetUp gives the channel image.
    v.feedbackType = 20;
    v.commandType = 20;
    v.commandChannel = 1;
    CommandRecord r = AxisRecord(v);
    r.Set<double>(0x96, kServoRigStepMm);  // STEP
    if (r.Send() != CoreCommandAnswer::Answered || r.Status() != 0) {
      return "-12 of axis " + AxisName(i) + " answered status " + std::to_string(r.Status());
    }
  }
  return {};
}

// Replaces the whole mode word but touches just the loop bits of the option flags. CopyFrom reads
// the gains back from the record, so a change made here reaches the bare loop as well.
void SetLoop(RtAxisPosition& p) {
  p.modeWord = kSupervision;
  p.optionFlags = static_cast<uint16_t>((p.optionFlags & ~kLoopOff) | kLoop);
  p.proportionalGain = kProportional;
  p.kd = kDerivative;
  p.kd2 = kSecondDerivative;
  p.ki = kIntegral;
  p.integralLimit = kIntegralLimit;
  p.integralBias = 0;
  p.velocityFeedForward = kVelocityFf;
  p.accelerationFeedForward = kAccelerationFf;
  p.ks = kFriction;
  p.delayCompensation = kDelay;
  p.errorDeadBand = kDeadBand;
  p.outputScale = kOutputScale;
  p.maximumOutput = kOutputLimit;
  p.outputLimit = kSaturationLevel;
  p.saturationCycles = kSaturationCycles;
  for (int w = 0; w < 3; ++w) p.errorWindows[w] = kWindows[w];
  // The lag factor here and the residue scale below are not copied into the bare loop, so they
  // stay at 0.
  p.lagFactor = 0;
  p.groupErrorWindow = kGroupWindow;
  p.residueScale = 0;
}

// The switch refers to the byte itself, so the byte has to outlive it; the destructor resets the
// switches for this reason.
RtSwitch ByteSwitch(uint8_t* byte, uint8_t mask) {
  return RtSwitch{RtBitByteTarget(byte), mask, 1};
}

}  // namespace

// ---- the move --------------------------------------------------------------------------

RtCreateParams ServoRigCoreParams(double tscMhz) {
  RtCreateParams params;
  params.imageSize = 1;  // a creation, not a size query
  params.periodUs = kServoRigPeriodUs;
  params.subCycles = 1;
  params.axes = kServoRigAxes;
  params.resolutionRequest = kServoRigCountsPerUnit;
  params.tscMhz = tscMhz;
  return params;
}

int64_t RecordedMove::Distance() const {
  // Summed in 64 bits, since many 32-bit steps may add up to more than one of them can hold.
  int64_t sum = 0;
  for (int32_t s : steps) sum += s;
  return sum;
}

// Runs the planner on an axis and position record of its own, without a core. Each rounded step is
// taken off the remaining distance, so the steps add up to the distance exactly when the loop ends
// by itself. An empty result means a distance of 0 or a planner that did not arrive within
// kPlanBound steps.
RecordedMove RecordMove(int64_t distance, int32_t speed, int32_t acceleration,
                        int32_t deceleration) {
  RtAxis axis{};
  RtAxisPosition position{};
  axis.position = &position;
  position.axis = &axis;
  axis.stateFlags = 1u << 3;  // servo on
  axis.limits[0] = speed;
  axis.limits[1] = acceleration;
  axis.limits[2] = deceleration;
  RecordedMove move;
  int64_t remaining = distance;
  while (remaining != 0 && move.steps.size() < kPlanBound) {
    const int32_t step =
        Round32(static_cast<double>(RtNextStep(axis, static_cast<long double>(remaining), 0)));
    move.steps.push_back(step);
    // Apart from the remaining distance this is all that changes between calls, so it is how the
    // planner learns the speed reached so far.
    position.lastStep = step;
    remaining -= step;
  }
  if (remaining != 0) move.steps.clear();
  return move;
}

// ---- the bare loop -----------------------------------------------------------------------

void BareServoLoop::CopyFrom(const std::array<RtAxis*, kAxes>& axes) {
  // Takes over the running state as well as the gains: set-point, error history, integrator, last
  // derivative and last step. Without it the bare loop would start from another state than level 9
  // and its outputs would drift apart from the level's.
  for (int i = 0; i < kAxes; ++i) {
    const RtAxisPosition& p = *axes[i]->position;
    kp_[i] = p.proportionalGain;
    kd_[i] = p.kd;
    kd2_[i] = p.kd2;
    ki_[i] = p.ki;
    // Used as plus and minus bounds of std::clamp, which needs the lower one not above the upper;
    // the output limit below is made positive for the same reason.
    integralLimit_[i] = std::fabs(p.integralLimit);
    integralBias_[i] = p.integralBias;
    velocityFf_[i] = p.velocityFeedForward;
    accelerationFf_[i] = p.accelerationFeedForward;
    friction_[i] = p.ks;
    delay_[i] = p.delayCompensation;
    deadBand_[i] = p.errorDeadBand;
    outputScale_[i] = p.outputScale;
    outputLimit_[i] = std::abs(p.maximumOutput);
    setPoint_[i] = p.setPoint;
    for (int h = 0; h < 5; ++h) errors_[i][h] = p.followingErrors[h];
    integrator_[i] = p.integrator;
    previousDerivative_[i] = p.previousDerivative;
    lastStep_[i] = p.lastStep;
  }
}

// One control cycle for the whole group. The caller fills step, actual, history1 and history2
// beforehand; the rest of the state carries over from the cycle before.
void BareServoLoop::Run() {
  for (int i = 0; i < kAxes; ++i) {
    const int32_t s = step[i];
    // Delay-compensated error against the set-point before this step, dead band.
    const double d1 = static_cast<double>(actual[i] - history1[i]);
    // d1 is the travel of the last cycle and d2 its change, so the error is taken against the
    // position extrapolated by g cycles. With positions 1000, 900 and 820, newest first, d1 is 100
    // and d2 is 20; at g = 0.25 the extrapolation adds 0.25 * (100 + 2.5) = 25.625.
    const double d2 = d1 - static_cast<double>(history1[i] - history2[i]);
    const double g = delay_[i];
    double e = static_cast<double>(setPoint_[i] - actual[i]) - g * (d1 + 0.5 * g * d2);
    if (std::fabs(e) < deadBand_[i]) e = 0;
    std::array<int32_t, 5>& history = errors_[i];
    // Moved from the oldest end, so that no entry is overwritten before it has been copied.
    history[4] = history[3];
    history[3] = history[2];
    history[2] = history[1];
    history[1] = history[0];
    history[0] = Round32(e);
    // Comes after the error, which belongs to the set-point before this step.
    setPoint_[i] += s;
    const float error = static_cast<float>(history[0]);
    // Feed-forward, P, D from the history.
    const float accelerationTerm = static_cast<float>((s - lastStep_[i]) * accelerationFf_[i]);
    double u = s * velocityFf_[i] + accelerationTerm;
    // Kept apart before P and D are added; the integral correction at rest needs the feed-forward
    // alone.
    const double feedForward = u;
    u += error * kp_[i];
    // Mean slope over four cycles: an error of 400 now and 0 four cycles ago gives 100 per cycle.
    const double d = (static_cast<double>(history[0]) - history[4]) * 0.25;
    u += kd_[i] * d + (d - previousDerivative_[i]) * kd2_[i];
    previousDerivative_[i] = static_cast<float>(d);
    // Clamped I (integrating while moving); at rest without the drive's own motion.
    double integralError = error;
    // lastStep_ still holds the previous cycle's step here, so the first cycle of a move also
    // takes this branch. Motion beyond the feed-forward is turned into an error by dividing by kp:
    // a creep of 8 units at 0.08 takes 100 units off the integral's error. The test for 0 guards
    // that division.
    if (lastStep_[i] == 0 && kp_[i] != 0.0f) {
      integralError -= (static_cast<double>(actual[i] - history1[i]) - feedForward) / kp_[i];
    }
    // The integrator is kept in DAC units, with the output scale already applied, which is why it
    // is added to the scaled sum below. An error of 1000 adds 1000 * 0.002 * 0.1 = 0.2 per cycle.
    integrator_[i] =
        std::clamp(integralBias_[i] + integralError * ki_[i] * outputScale_[i] + integrator_[i],
                   -static_cast<double>(integralLimit_[i]), static_cast<double>(integralLimit_[i]));
    double out = u * outputScale_[i] + integrator_[i];
    if (s != 0) out += Sign(s) * friction_[i];
    // Clamp and the 32-bit write of the 16-bit DAC word.
    const int32_t output = std::clamp(Round32(out), -outputLimit_[i], outputLimit_[i]);
    // The second clamp keeps the value within 16 bits even if the axis's limit is wider. The mask
    // leaves the upper half 0, so -1 is written as 0x0000FFFF.
    const uint32_t word = static_cast<uint32_t>(std::clamp(output, -32768, 32767)) & 0xFFFFu;
    std::memcpy(blocks_[i].data() + kOutputOffset, &word, sizeof word);
    lastStep_[i] = s;
  }
}

int32_t BareServoLoop::Written(int i) const { return DacWord(blocks_[i].data()); }

// ---- the rig -------------------------------------------------------------------------------

struct ServoBenchRig::Blocks {
  // The axes hold plain pointers to these blocks, and the blocks to the handles, so neither may
  // move while the rig is attached.
  std::array<RtMotionBlock, kServoRigAxes> blocks{};
  std::array<RtMotionHandle, kServoRigAxes> handles{};
};

ServoBenchRig::ServoBenchRig(std::function<void()> tick)
    : tick_(std::move(tick)),
      blocks_(std::make_unique<Blocks>()),
      bare_(std::make_unique<BareServoLoop>()) {
  activeRig = this;
}

ServoBenchRig::~ServoBenchRig() {
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtCoreDescriptor* core = RtCoreRoot();
    // servoRoutine_ is still null when SetUp stopped before it wrapped the level; there is then no
    // routine to put back.
    if (core != nullptr && servoRoutine_ != nullptr) {
      core->state->levels[LevelSlot(RtLevel::kServo)]->routine = servoRoutine_;
    }
    // Nothing of the core may point into the rig once it is gone.
    for (RtAxis* axis : axes_) {
      // Without a core the stored axis pointers are not followed, and entries that SetUp did not
      // reach are null.
      if (core == nullptr || axis == nullptr) continue;
      axis->interpolationBlock = nullptr;
      axis->feedback.block1 = nullptr;
      axis->command.block1 = nullptr;
      for (RtSwitch* s : {&axis->servoSwitch, &axis->driveOkSwitch, &axis->positiveOvertravel,
                          &axis->negativeOvertravel}) {
        *s = RtSwitch{0, 0, kRtSwitchUnused};
      }
    }
  }
  // A rig constructed later may have taken the pointer over, and then keeps it.
  if (activeRig == this) activeRig = nullptr;
}

// Returns the reason for a refusal, or an empty string. A refusal partway leaves the finished
// steps in place, and the destructor undoes the pointers and the routine.
std::string ServoBenchRig::SetUp() {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return "no core";
  move_ = RecordMove(kServoRigMoveDistance, kServoRigMoveSpeed, kServoRigMoveAcceleration,
                     kServoRigMoveAcceleration);
  if (move_.steps.empty()) return "the planner did not arrive at the move's end";
  if (std::string refused = DeclareAxes(); !refused.empty()) return refused;
  // The binding tested below comes about in a tick, so the start has to run before the axes are
  // tied to their images.
  if (std::string refused = RunSystemOperation(-1, kStartIdentifier, tick_); !refused.empty()) {
    return refused;
  }

  sim::AxisModelParameters model;
  model.cyclePeriod = kServoRigPeriodUs * 1e-6;
  model.gain = kModelGain;
  model.velocityTimeConstant = kModelTau;
  model.coulombFriction = kModelCoulomb;
  model.counterBits = 16;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    // One input byte serves the whole group: drive ready is on and both limit bits are off.
    inputByte_ = kDriveReadyBit;
    for (int i = 0; i < kServoRigAxes; ++i) {
      RtAxis* axis = RtAxisByIndex(*core, static_cast<uint16_t>(i + 1));
      if (axis == nullptr || axis->position == nullptr ||
          (axis->handshakeFlags & kHandshakeBound) == 0) {
        return "axis " + AxisName(i) + " is not bound after its first tick";
      }
      axes_[i] = axis;
      // The channel image stands where the board lookup would have found the channel.
      images_.push_back(std::make_unique<sim::CounterChannel16Image>(20, cells_[i].data()));
      // Feedback and command share one cell block, so the DAC word the level writes and the
      // counter it reads lie in the same channel image.
      axis->feedback.block1 = cells_[i].data();
      axis->command.block1 = cells_[i].data();
      models_.push_back(std::make_unique<sim::AxisModel>(model));
      models_.back()->AttachChannel(images_.back().get());
      // One bit an axis, eight to a byte: i = 10 uses byte 1 with mask 4.
      axis->servoSwitch = ByteSwitch(&enableBytes_[i / 8], static_cast<uint8_t>(1u << (i % 8)));
      axis->driveOkSwitch = ByteSwitch(&inputByte_, kDriveReadyBit);
      axis->positiveOvertravel = ByteSwitch(&inputByte_, kPositiveLimitBit);
      axis->negativeOvertravel = ByteSwitch(&inputByte_, kNegativeLimitBit);
      if (axis->servoSwitch.point == 0 || axis->driveOkSwitch.point == 0) {
        return "no byte target left for the switches of " + AxisName(i);
      }
      axis->modeB |= kModeBSoftLimits;
      SetLoop(*axis->position);
      RtMotionBlock& block = blocks_->blocks[i];
      block.handle = &blocks_->handles[i];
      block.handle->cycleSpeedFactor = 1.0f;
      axis->interpolationBlock = &block;
    }
    RtInstallAxisServoLevel(*core->state);
    // Saved after the installation and before the replacement; saved later, it would be the timed
    // routine, which would then call itself.
    servoRoutine_ = core->state->levels[LevelSlot(RtLevel::kServo)]->routine;
    core->state->levels[LevelSlot(RtLevel::kServo)]->routine = &ServoBenchRig::TimedServoLevel;
  }
  // Servo on ends once every axis has completed its enable.
  std::string refused = RunSystemOperation(
      -2, kOperationIdentifier,
      [&] {
        tick_();
        // The models move during the enable sequence too, after the tick, so that the next tick
        // reads their answer to the output just written.
        for (auto& m : models_) m->Step();
      },
      kEnableTicks);
  switchedOn_ = refused.empty();
  return refused;
}

// Level 9 as installed, timed from the call of its first context to the end of its last.
void ServoBenchRig::TimedServoLevel(void* context, RtTaskRecord* task) {
  ServoBenchRig* rig = activeRig;
  if (rig == nullptr || task == nullptr || task->count == 0) return;
  // The routine is called once for each context, so a cycle's time spans several calls: the first
  // stores the start and the last adds the difference. With a single context one call does both.
  const bool first = context == task->contexts[0];
  const bool last = context == task->contexts[task->count - 1];
  if (first && rig->timingOn_) rig->servoStartNs_ = NowNs();
  // Called whether timing is on or not, since the axes need their servo level in the enable
  // sequence as well.
  rig->servoRoutine_(context, task);
  if (last && rig->timingOn_) {
    rig->timing_.servoNs += static_cast<double>(NowNs() - rig->servoStartNs_);
  }
}

// The step of this cycle into every axis, as a motion level puts it; its block asks for the
// group factor afresh and is in position until level 9 finds otherwise.
void ServoBenchRig::PutSteps(int direction, size_t cycle) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  // Past the last recorded step the axes get 0 and stand. A direction of -1 mirrors the move.
  const int32_t step = cycle < move_.steps.size() ? direction * move_.steps[cycle] : 0;
  for (int i = 0; i < kServoRigAxes; ++i) {
    RtAxis& axis = *axes_[i];
    axis.position->step = step;
    axis.commandedPosition += step;
    axis.stateFlags |= kStateMotion;
    RtMotionBlock& block = blocks_->blocks[i];
    // Cleared before the tick, so that what AllInPosition reads afterwards is level 9's finding of
    // this cycle and not one left from the motion.
    block.flags[0] = static_cast<uint16_t>(block.flags[0] & ~kRtBlockNotInPosition);
    block.handle->flagsA |= kHandleFactorFresh;
  }
  // Added once, because the axes share the same step; Check compares each set-point with this sum.
  travelled_ += step;
}

// What level 9 saw this cycle, for the bare loop: the step it retired and the positions
// levels 3 and 5 published (level 9 leaves them).
void ServoBenchRig::CaptureInputs() {
  for (int i = 0; i < kServoRigAxes; ++i) {
    const RtAxisPosition& p = *axes_[i]->position;
    bare_->step[i] = p.lastStep;
    bare_->actual[i] = p.actualCopy;
    bare_->history1[i] = p.history1;
    bare_->history2[i] = p.history2;
  }
}

void ServoBenchRig::CompareOutputs() {
  for (int i = 0; i < kServoRigAxes; ++i) {
    // One DAC unit of difference is allowed for rounding. The return after the first axis that
    // differs makes mismatches_ a count of cycles, not of axes.
    if (std::abs(DacWord(cells_[i].data()) - bare_->Written(i)) > 1) {
      ++mismatches_;
      return;
    }
  }
}

// After the last step every block settles at its end, its countdown running down.
void ServoBenchRig::Settle(uint16_t countdown) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  for (RtMotionBlock& block : blocks_->blocks) {
    block.flags[0] |= kRtBlockSettling;
    block.positioningCountdown = countdown;
  }
}

// The blocks are done: the axes stand.
void ServoBenchRig::EndMove() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  for (RtMotionBlock& block : blocks_->blocks) {
    block.flags[0] = static_cast<uint16_t>(block.flags[0] & ~kRtBlockSettling);
  }
  for (RtAxis* axis : axes_) axis->stateFlags &= static_cast<uint16_t>(~kStateMotion);
}

bool ServoBenchRig::AllInPosition() const {
  return std::all_of(blocks_->blocks.begin(), blocks_->blocks.end(), [](const RtMotionBlock& b) {
    return (b.flags[0] & kRtBlockNotInPosition) == 0;
  });
}

// Plays the recorded move once, then gives the axes up to the countdown to come into position. It
// returns an empty string on arrival and a reason otherwise; both ways end the move in the blocks
// and axes.
std::string ServoBenchRig::Replay(int direction) {
  if (axes_[0] == nullptr) return "not set up";
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    bare_->CopyFrom(axes_);
  }
  const size_t moving = move_.steps.size();
  for (size_t cycle = 0; cycle <= moving + kServoRigCountdown; ++cycle) {
    // With N steps and a countdown of C, cycle N loads C and cycle N + C loads 0, the last chance
    // to be in position.
    if (cycle >= moving) Settle(static_cast<uint16_t>(moving + kServoRigCountdown - cycle));
    // The step has to be in the position records before the tick whose servo level takes it.
    PutSteps(direction, cycle);
    timingOn_ = true;
    tick_();
    timingOn_ = false;
    {
      wdm::SpinLockGuard lock(CoreRequestLock);
      CaptureInputs();
      // The time covers Run alone; copying the inputs and comparing the outputs stay outside it.
      const int64_t start = NowNs();
      bare_->Run();
      timing_.bareNs += static_cast<double>(NowNs() - start);
      ++timing_.cycles;
      CompareOutputs();
      // Stepped last, so that the next tick sees the motion caused by this cycle's output.
      for (auto& m : models_) m->Step();
    }
    if (cycle >= moving && AllInPosition()) {
      EndMove();
      return {};
    }
  }
  EndMove();
  return "the axes were not in position when the countdown ran out";
}

std::string ServoBenchRig::Check() const {
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return "the core ended during the run";
  const RtConfigRecord& config = *core->config;
  if (config.partialEmergencyMask != 0 || (config.flags2 & 0x21) != 0 ||
      config.generalErrorCode != 0) {
    return "an axis error was raised (emergency mask, flag word 2 or the general error word)";
  }
  // The level's context count shows whether an axis has dropped out of it.
  const int live = core->state->levels[LevelSlot(RtLevel::kServo)]->count;
  if (live != kServoRigAxes) return "level 9 holds " + std::to_string(live) + " axes";
  if (!switchedOn_) return "not set up";
  for (int i = 0; i < kServoRigAxes; ++i) {
    const RtAxis& axis = *axes_[i];
    if (axis.errorCode != 0) {
      return AxisName(i) + " has error code " + std::to_string(axis.errorCode);
    }
    if ((axis.stateFlags & kStateServoOn) == 0 || (axis.handshakeFlags & kHandshakeReported) == 0) {
      return AxisName(i) + " is no longer switched on";
    }
    const int64_t lag = axis.position->setPoint - axis.position->actualCopy;
    // Has to match exactly, so a single lost or doubled step shows up; a forward and a backward
    // replay together add up to 0.
    if (axis.position->setPoint != travelled_) {
      return AxisName(i) + " stands at set-point " + std::to_string(axis.position->setPoint) +
             ", not at the replayed " + std::to_string(travelled_);
    }
    // The window of 5 allows 5 * 1024 = 5120 position units: a lag of 5120 passes and 5121 does
    // not, since the division keeps the fraction.
    if (std::fabs(static_cast<double>(lag)) / 1024.0 > kWindows[2]) {
      return AxisName(i) + " is " + std::to_string(lag) + " units off its set-point";
    }
  }
  if (mismatches_ != 0) {
    return "the bare loop's output differed from level 9's in " + std::to_string(mismatches_) +
           " cycles";
  }
  return {};
}

}  // namespace core_testing
