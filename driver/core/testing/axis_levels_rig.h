#pragma once
// A core of 64 plain type-0 axes with its axis levels all live, as the rt benchmark runs it
// and a test keeps it honest:
//   - 64 axes "A1".."A64" declared with -12 (the sample machine's plain axis, with a
//     command output and its loop gains);
//   - started by -1 as the server sends it (first send, then polls after each tick), bound
//     in the first level-3 pass;
//   - 64 correction tables of 100 nodes on level 4, axis i corrected over axis i + 1 (the
//     last over the first), so every table interpolates while its input moves;
//   - each axis homed on its marker step (as the homing will), which makes its position
//     valid, so level 4 corrects it;
//   - an axis model (sim/) behind each axis, closing the loop: the output writer's command
//     in, the simulated count out, stepped after each tick (StepModels);
//   - every axis switched on by -2, polled until every enable has completed, so level 9
//     runs the core's servo cycle on all 64. The axes then stand.
// StartMotion then moves them all through the interpreter, as the server would: 32 handles
// (identifiers 1..32, axes A(2k+1) and A(2k+2) on handle k+1), each defined with blending
// (code 1) and its limits (code 3), each going round a polygon of short lines; TopUpQueues
// keeps every queue at its look-ahead depth, so the motion never ends. The even handles send
// plain lines (code 5) whose corners level 11 blends; the odd ones send condition moves that
// wait in level 10 while they move: code 21 on a digital input and code 22 on an analog
// input, none of which ever fires, queued like the lines (option 0x8000) with no stop
// distance; they join their blocks without the corner overlap, at rest. Besides, three
// analog spindles ramp for ever: code 24 with speeds alternating between +S and -S, each
// sent again once the last is answered. The inputs and the spindles' outputs are points of
// the core's own tables (software inputs and the field-bus images), declared through the PLC
// entry. No test framework here, so the benchmark can use it. One rig at a time.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/core/frame/rt_create_params.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/testing/correction_contexts.h"
#include "sim/axis_model_host.h"

namespace core_testing {

inline constexpr int kRigAxes = 64;
inline constexpr int kRigHandles = kRigAxes / 2;
inline constexpr int kRigTableNodes = 100;
inline constexpr int32_t kRigPeriodUs = 1000;
inline constexpr double kRigCountsPerUnit = 1e6;  // R, the sample machine's resolution
inline constexpr double kRigStep = 0.001;         // units per device count (STEP)
// Entries per axis the correction area is sized for. A table of n nodes takes its context
// record (64 bytes) and n entries of 16; the area gives each axis 26 bytes beside its
// entries, so one table of 100 nodes per axis fits from 103 entries on.
inline constexpr int32_t kRigCorrectionEntries = 103;
// Blocks and axis chunks: every handle's full look-ahead (16) and a spare block each.
inline constexpr int32_t kRigMotionBlocks = kRigHandles * 17;
inline constexpr int kRigPathSides = 16;                      // the polygon each handle goes round
inline constexpr int kRigConditionHandles = kRigHandles / 2;  // the odd ones
inline constexpr int kRigSpindles = 3;
inline constexpr int16_t kRigSpindleIdentifier = 41;     // of S1; S2 and S3 follow
inline constexpr uint32_t kRigSpindleCommandBytes = 44;  // code 24's record

// The -11 parameters of the rig's core: 1 ms, N = 1, 64 axes, R = 10^6, in pool memory with
// room for the tables and the queues.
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
  // once (the binding), builds and posts the tables, homes the axes, attaches the models,
  // switches the servos on and ticks until every enable has completed. tick ticks the core
  // as a cycle source does (it takes the core mutex itself); the rig steps its models after
  // each of its own ticks. Why not, or empty.
  std::string SetUp(const std::function<void()>& tick);

  // One tick of every axis model; call after each tick (takes the core mutex itself).
  void StepModels();

  // Defines the 32 handles and fills their queues; the next tick starts every first block.
  // Why not, or empty.
  std::string StartMotion();
  // After a tick (and StepModels): sends each handle the next corners of its polygon until
  // its queue holds its look-ahead depth again, polls each spindle's code 24 and sends the
  // next speed once it is answered. Why a send was refused, or empty.
  std::string TopUpQueues();
  bool Moving() const { return moving_; }

  // Why the core, after ticks ticks since SetUp or StartMotion, does not show what it should,
  // or empty. Always: axes declared and bound, levels 3, 4, 5 and 9 full, every axis servoing
  // without an error, every axis corrected, DummyCell untouched. At rest: level 11 empty,
  // every axis within the standstill bound of its set-point and still. Moving: level 11
  // holding every handle's running block, every queue topped up after each tick and never
  // more than one block short of it before, no cycle in which a handle's axes both stood
  // once it had started (a condition handle, whose blocks join at rest, at most one per
  // block it completed), blocks completed, every axis going round its polygon and
  // following within the motion bound; every condition handle's running block in level 10
  // after each tick and no condition met; every spindle ramping in level 15, its commands
  // answered 0, never at one speed for more than two ticks, through zero both ways.
  std::string Check(int ticks) const;

  // A handle's motion (0-based k: identifier k + 1, axes 2k and 2k + 1).
  struct Path {
    int16_t code = 5;    // the motion code of its blocks
    uint16_t point = 0;  // the input a condition move watches (21: digital, 22: analog)
    double centre[2] = {};
    double radius = 0;                 // units: the polygon's corners lie on this circle
    double feed = 0;                   // units/min
    int corner = 0;                    // the corner the next block goes to
    int direction = 1;                 // +1 or -1 round the polygon
    uint64_t sent = 0;                 // blocks queued
    uint16_t depth = 0;                // the handle's look-ahead depth
    uint16_t fewestQueued = 0xFFFF;    // blocks left after a tick, before the top-up, at fewest
    uint16_t fewestToppedUp = 0xFFFF;  // blocks queued after a top-up, at fewest
    bool started = false;              // an axis has moved
    uint64_t stalls = 0;               // ticks after the start in which neither axis moved
    int64_t lastCommanded[2] = {};
    uint64_t offConditionLevel = 0;  // ticks after the start with no block of it in level 10
  };
  const Path& PathOf(int k) const { return paths_[k]; }
  // A spindle's ramps (0-based j: spindle "S<j+1>" on analog output j + 1, code 24 on
  // identifier kRigSpindleIdentifier + j).
  struct SpindleRun {
    double rpm = 0;         // |S|: the speed alternates between +S and -S
    int sign = 1;           // of the speed sent last
    bool pending = false;   // its code 24 has not been answered yet
    uint64_t answered = 0;  // code 24 records answered, all with status 0
    int16_t refusal = 0;    // the first status that was not 0
    float lastSpeed = 0;    // the ramp's speed after the last tick
    int still = 0;          // ticks in a row without a change of speed
    int longestStill = 0;
    uint64_t reversals = 0;  // times the running direction flipped
    bool reversed = false;
    uint64_t offLevel = 0;      // ticks after its start with the spindle not in level 15
    int32_t largestOutput = 0;  // |analog value| written, at its largest
  };
  const SpindleRun& SpindleOf(int j) const { return spindles_[j]; }
  // The core handle of path k, or null.
  const RtMotionHandle* HandleOfPath(int k) const;
  // The blocks the handle of path k holds now (0 when it has no handle).
  uint16_t QueuedBlocks(int k) const;
  // The blocks handed back by all handles since StartMotion: sent less still queued.
  uint64_t CompletedBlocks() const;
  // |set-point - actual| at its largest over the ticks since SetUp or StartMotion, in units.
  double LargestError(int i) const { return largestError_[i]; }
  // The lowest and highest actual position since SetUp or StartMotion, in units.
  double LowestActual(int i) const { return lowest_[i]; }
  double HighestActual(int i) const { return highest_[i]; }

 private:
  void ResetTracking();
  std::string SendCorner(int k);
  std::string SendSpindleSpeed(int j);
  std::string PollSpindle(int j);
  std::string PollSpindles();
  std::array<Path, kRigHandles> paths_{};
  std::array<SpindleRun, kRigSpindles> spindles_{};
  std::array<std::array<uint8_t, kRigSpindleCommandBytes>, kRigSpindles> spindleRecords_{};
  std::array<double, kRigAxes> largestError_{};
  std::array<double, kRigAxes> lowest_{}, highest_{};
  std::unique_ptr<sim::AxisModelBoard> models_;
  bool tracking_ = false;  // SetUp has finished: StepModels notes errors and travel
  bool moving_ = false;    // StartMotion has run
  uint64_t steps_ = 0;     // StepModels calls since the tracking was last reset
};

}  // namespace core_testing
