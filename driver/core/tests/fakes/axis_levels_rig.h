#pragma once
// A core of 64 plain type-0 axes with its axis levels all live, as the rt benchmark runs it
// and a test keeps it honest:
//   - 64 axes "A1".."A64" declared with -12 (the sample machine's plain axis);
//   - started as the axis-start command will (StartAxesAsAxisStartWill), bound in the first
//     level-3 pass of the first tick;
//   - 64 correction tables of 100 nodes on level 4, axis i corrected over axis i + 1 (the
//     last over the first), so every table interpolates while its input moves;
//   - each axis homed on its marker step (as the homing will), which makes its position
//     valid, so level 4 corrects it;
//   - level 9 holds a stand-in servo until the servo routine exists: a sine set-point, a
//     position loop and a simulated drive whose position becomes the next cycle's count.
// No test framework here, so the benchmark can use it. One rig at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "driver/core/rt_create_params.h"
#include "driver/core/rt_records.h"
#include "driver/core/tests/fakes/correction_contexts.h"

namespace core_testing {

inline constexpr int kRigAxes = 64;
inline constexpr int kRigTableNodes = 100;
inline constexpr int32_t kRigPeriodUs = 1000;
inline constexpr double kRigCountsPerUnit = 1e6;  // R, the sample machine's resolution
inline constexpr double kRigStep = 0.001;          // units per device count (STEP)
// Entries per axis the correction area is sized for. A table of n nodes takes its context
// record (64 bytes) and n entries of 16; the area gives each axis 26 bytes beside its
// entries, so one table of 100 nodes per axis fits from 103 entries on.
inline constexpr int32_t kRigCorrectionEntries = 103;

// The -11 parameters of the rig's core: 1 ms, N = 1, 64 axes, R = 10^6, in pool memory with
// room for the tables.
RtCreateParams AxisLevelsCoreParams(double tscMhz);

// Node k of every table: input counts and the correction there (corrected-axis counts).
CorrectionNode AxisLevelsTableNode(int k);
// The 0-based index of the axis whose position corrects axis i (0-based).
int AxisLevelsInputOf(int i);

class AxisLevelsRig {
 public:
  AxisLevelsRig();
  ~AxisLevelsRig();
  AxisLevelsRig(const AxisLevelsRig&) = delete;
  AxisLevelsRig& operator=(const AxisLevelsRig&) = delete;

  // On a core created from AxisLevelsCoreParams: declares and starts the axes, runs tick
  // once (the binding), builds and posts the tables, homes the axes and posts the stand-in
  // servo; the next tick runs all levels. tick ticks the core as a cycle source does (it
  // takes the core mutex itself). Why not, or empty.
  std::string SetUp(const std::function<void()>& tick);

  // Why the core, after ticks ticks since SetUp, does not show what it should, or empty:
  // axes declared and bound, levels 3, 4, 5 and 9 full, the stand-in called once per tick
  // and its loop bounded, every axis corrected, DummyCell untouched.
  std::string Check(int ticks) const;

  // The stand-in servo of one axis (0-based), per cycle.
  struct Servo {
    double phaseCos = 1, phaseSin = 0;  // the set-point's phasor
    double stepCos = 1, stepSin = 0;    // its turn per cycle
    double amplitude = 0;     // units
    double omega = 0;         // rad/s
    double setPoint = 0;      // units
    double integral = 0;      // units/s
    double speedCommand = 0;  // units/s, limited
    double driveSpeed = 0;    // units/s, the simulated drive's
    double drivePosition = 0; // units
    double largestError = 0;  // units, |set-point - actual| at its largest
    uint64_t calls = 0;
  };
  const Servo& ServoOf(int i) const { return servos_[i]; }

 private:
  static void ServoRoutine(void* context, RtTaskRecord* task);
  std::array<Servo, kRigAxes> servos_{};
};

}  // namespace core_testing
