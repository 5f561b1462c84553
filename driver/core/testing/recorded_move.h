#pragma once
// The servo benchmark's set-up, which a CI test keeps honest: one recorded move replayed on
// 64 type-20 axes of a real core, closed through sim axis models, with level 9 timed where
// the tick runs it and a bare loop doing the same arithmetic on the same inputs.
//
//   - the move: the velocity planner's steps for 100 mm at 6000 mm/min, 1000 mm/s² both
//     ways, recorded once, from rest to rest (RecordMove);
//   - the axes "S1".."S64": declared with -12 (type-20 feedback and command), bound in the
//     first tick, then put on sim channel images (16-bit counter at 20, DAC word at 16),
//     each with an axis model behind it; every supervision on (drive-ready input, limit
//     switches, software limits, speed-dependent window, group window, saturation), the
//     loop with P, D from the error history, I while moving, both feed-forwards, friction
//     offset, delay compensation, dead band; each axis follows a block of its own with a
//     handle (so the group slow-down runs), which settles with first flag bit 11 and a
//     positioning countdown after the last step, as the interpolation will;
//   - switched on as servo-on -2 will (the stand-in), enabled with end code 2;
//   - each replayed cycle: the step of the move into every axis (as a motion level will),
//     a tick (levels 3, 5 and 9 live; level 9 timed from its first axis to its last), the
//     models, then the bare loop on the inputs level 9 saw (timed the same way).
// No test framework here, so the benchmark can use it. One rig at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/frame/rt_create_params.h"
#include "driver/core/frame/rt_records.h"

namespace sim {
class AxisModel;
class CounterChannel16Image;
}  // namespace sim

namespace core_testing {

inline constexpr int kServoRigAxes = 64;
inline constexpr int32_t kServoRigPeriodUs = 1000;
inline constexpr double kServoRigCountsPerUnit = 1e6;  // R: position units per mm
inline constexpr double kServoRigStepMm = 0.001;       // mm per encoder count (STEP)
inline constexpr double kServoRigScale = kServoRigCountsPerUnit * kServoRigStepMm;  // units/count
// The move, in position units and cycles: 100 mm, 6000 mm/min, 1000 mm/s².
inline constexpr int64_t kServoRigMoveDistance = 100'000'000;
inline constexpr int32_t kServoRigMoveSpeed = 100'000;
inline constexpr int32_t kServoRigMoveAcceleration = 1'000;
// Cycles a settling block may take to bring its axis into the positioning window.
inline constexpr uint16_t kServoRigCountdown = 200;

// The -11 parameters of the rig's core: 1 ms, N = 1, 64 axes, R = 10^6.
RtCreateParams ServoRigCoreParams(double tscMhz);

// The steps of one move as the velocity planner gives them, cycle by cycle, from rest to
// rest (the last step is the one that arrives).
struct RecordedMove {
  std::vector<int32_t> steps;  // position units per cycle
  int64_t Distance() const;
};
// Plans distance (position units) under the limits (units per cycle, per cycle squared)
// on an axis of its own. An empty move when the planner does not arrive within a bound.
RecordedMove RecordMove(int64_t distance, int32_t speed, int32_t acceleration,
                        int32_t deceleration);

// What a level-9 pass of one axis computes on an analog channel, written as a bare loop over
// arrays: delay-compensated error, dead band, P, D from the error history, clamped I,
// velocity and acceleration feed-forward, friction offset, clamp, a 32-bit write at 16 into
// a 40-byte block. Parameters are copied from the axes' position records.
class BareServoLoop {
 public:
  static constexpr int kAxes = kServoRigAxes;
  static constexpr int kBlockBytes = 40;
  static constexpr int kOutputOffset = 16;

  // Takes each axis's loop parameters and its state (set-point, error history, integrator,
  // last step, derivative) as the records hold them now.
  void CopyFrom(const std::array<RtAxis*, kAxes>& axes);
  // One cycle over every axis on the inputs in step, actual, history1, history2.
  void Run();
  // The signed output of axis i as written into its block.
  int32_t Written(int i) const;

  // Inputs of a cycle (as level 9 saw them): step, actual position and the two before.
  std::array<int32_t, kAxes> step{};
  std::array<int64_t, kAxes> actual{}, history1{}, history2{};

 private:
  // Parameters.
  std::array<float, kAxes> kp_{}, kd_{}, kd2_{}, ki_{}, integralLimit_{}, integralBias_{};
  std::array<float, kAxes> velocityFf_{}, accelerationFf_{}, friction_{}, delay_{}, deadBand_{};
  std::array<float, kAxes> outputScale_{};
  std::array<int32_t, kAxes> outputLimit_{};
  // State.
  std::array<int64_t, kAxes> setPoint_{};
  std::array<std::array<int32_t, 5>, kAxes> errors_{};  // [0] newest
  std::array<double, kAxes> integrator_{};
  std::array<float, kAxes> previousDerivative_{};
  std::array<int32_t, kAxes> lastStep_{};
  alignas(8) std::array<std::array<uint8_t, kBlockBytes>, kAxes> blocks_{};
};

class ServoBenchRig {
 public:
  // tick ticks the core once as a cycle source does (it takes the core mutex itself).
  explicit ServoBenchRig(std::function<void()> tick);
  ~ServoBenchRig();
  ServoBenchRig(const ServoBenchRig&) = delete;
  ServoBenchRig& operator=(const ServoBenchRig&) = delete;

  // On a core created from ServoRigCoreParams: records the move, declares and binds the axes,
  // puts them on their images and models, switches them on and ticks until every one is
  // enabled. Why not, or empty.
  std::string SetUp();

  // Replays the move once, forward (+1) or back (-1), until every axis is in position.
  // Why not, or empty.
  std::string Replay(int direction);

  // Why the core does not show what it should after the replays, or empty: every axis in
  // level 9 with end code 2 reported once and no other, no error code, no emergency, every
  // axis at the sum of the replayed steps within its positioning window, and the bare loop's
  // outputs within 1 of level 9's.
  std::string Check() const;

  struct Timing {
    uint64_t cycles = 0;  // replayed cycles timed
    double servoNs = 0;   // level 9, summed over the cycles (all axes)
    double bareNs = 0;    // the bare loop, the same
  };
  const Timing& Timings() const { return timing_; }
  const RecordedMove& Move() const { return move_; }
  int64_t Travelled() const { return travelled_; }  // position units, the replays' sum
  // Cycles where some axis's bare output differed from level 9's by more than 1.
  uint64_t OutputMismatches() const { return mismatches_; }
  RtAxis& Axis(int i) const { return *axes_[i]; }
  sim::AxisModel& Model(int i) const { return *models_[i]; }

 private:
  struct Blocks;
  static void TimedServoLevel(void* context, RtTaskRecord* task);
  void PutSteps(int direction, size_t cycle);
  void CaptureInputs();
  void CompareOutputs();
  void Settle(uint16_t countdown);
  void EndMove();
  bool AllInPosition() const;

  std::function<void()> tick_;
  RecordedMove move_;
  std::array<RtAxis*, kServoRigAxes> axes_{};
  std::vector<std::unique_ptr<sim::CounterChannel16Image>> images_;
  std::vector<std::unique_ptr<sim::AxisModel>> models_;
  std::unique_ptr<Blocks> blocks_;
  std::unique_ptr<BareServoLoop> bare_;
  bool switchedOn_ = false;  // servo on (-2) ended with 0
  alignas(8) std::array<std::array<uint8_t, 40>, kServoRigAxes> cells_{};
  std::array<uint8_t, kServoRigAxes / 8> enableBytes_{};  // the enable outputs, a bit each
  uint8_t inputByte_ = 0;  // bit 0 drive ready (active), bits 1, 2 the limit switches (not)
  RtTaskRoutine servoRoutine_ = nullptr;  // level 9's own, restored at the end
  Timing timing_;
  bool timingOn_ = false;  // level 9's timer runs while true
  int64_t travelled_ = 0;
  uint64_t mismatches_ = 0;
  int64_t servoStartNs_ = 0;  // steady clock at level 9's first axis this cycle
};

}  // namespace core_testing
