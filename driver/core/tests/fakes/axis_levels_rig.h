#pragma once
// A core of 64 plain type-0 axes with its axis levels all live, as the rt benchmark runs it
// and a test keeps it honest:
//   - 64 axes "A1".."A64" declared with -12 (the sample machine's plain axis, with a
//     command output and its loop gains);
//   - started by -1 as the server sends it (first send, then polls after each tick), bound
//     in the first level-3 pass;
//   - 64 correction tables of 100 nodes on level 4, axis i corrected over axis i + 1 (the
//     last over the first), so every table of a standing axis interpolates while its
//     moving input passes its nodes;
//   - each axis homed on its marker step (as the homing will), which makes its position
//     valid, so level 4 corrects it;
//   - an axis model (sim/) behind each axis, closing the loop: the output writer's command
//     in, the simulated count out, stepped after each tick (StepModels);
//   - every axis switched on by -2, polled until every enable has completed, so level 9
//     runs the core's servo cycle on all 64;
//   - half of the axes (A1, A3, ..., A63) moving: a level-11 stand-in of the motion levels
//     puts a sine's step into each one's position record every cycle; the other half stand.
// No test framework here, so the benchmark can use it. One rig at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/core/rt_create_params.h"
#include "driver/core/rt_records.h"
#include "driver/core/tests/fakes/correction_contexts.h"
#include "sim/axis_model_host.h"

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

// A1, A3, ...: the axes that move (0-based even indices).
inline bool AxisLevelsMoves(int i) { return i % 2 == 0; }

class AxisLevelsRig {
 public:
  AxisLevelsRig();
  ~AxisLevelsRig();
  AxisLevelsRig(const AxisLevelsRig&) = delete;
  AxisLevelsRig& operator=(const AxisLevelsRig&) = delete;

  // On a core created from AxisLevelsCoreParams: declares and starts the axes, runs tick
  // once (the binding), builds and posts the tables, homes the axes, attaches the models,
  // switches the servos on and ticks until every enable has completed, then posts the
  // moving axes to level 11; the next tick runs all levels. tick ticks the core as a cycle
  // source does (it takes the core mutex itself); the rig steps its models after each of
  // its own ticks. Why not, or empty.
  std::string SetUp(const std::function<void()>& tick);

  // One tick of every axis model; call after each tick (takes the core mutex itself).
  void StepModels();

  // Why the core, after ticks ticks since SetUp, does not show what it should, or empty:
  // axes declared and bound, levels 3, 4, 5 and 9 full and level 11 holding the moving
  // half, every axis servoing without an error and its enable completed once, the movers
  // called once per tick, the moving axes following within the motion bound and the
  // standing ones within the standstill bound, every axis corrected, DummyCell untouched.
  std::string Check(int ticks) const;

  // The level-11 stand-in of one moving axis (0-based), per cycle.
  struct Mover {
    double phaseCos = 1, phaseSin = 0;  // the set-point's phasor
    double stepCos = 1, stepSin = 0;    // its turn per cycle
    double amplitude = 0;     // units
    double omega = 0;         // rad/s
    int64_t origin = 0;       // counts: the set-point when the motion began
    int64_t lastTarget = 0;   // counts: the set-point the steps so far lead to
    uint64_t calls = 0;
  };
  const Mover& MoverOf(int i) const { return movers_[i]; }
  // |set-point - actual| at its largest over the ticks since SetUp, in units.
  double LargestError(int i) const { return largestError_[i]; }
  // The lowest and highest actual position since SetUp, in units.
  double LowestActual(int i) const { return lowest_[i]; }
  double HighestActual(int i) const { return highest_[i]; }

 private:
  static void MoverRoutine(void* context, RtTaskRecord* task);
  std::array<Mover, kRigAxes> movers_{};
  std::array<double, kRigAxes> largestError_{};
  std::array<double, kRigAxes> lowest_{}, highest_{};
  std::unique_ptr<sim::AxisModelBoard> models_;
  bool tracking_ = false;  // SetUp has finished: StepModels notes errors and travel
};

}  // namespace core_testing
