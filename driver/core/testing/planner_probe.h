#pragma once
// A level-11 stand-in that moves single axes with the velocity planner until the path
// interpolation exists. Each move owns one motion block, flagged the way the interpolation
// flags a last block of one axis:
//
//   moving:   block first flags started | planned | profile valid | last block; the axis has
//             the block as its interpolation block and state flag 0 (moving). Each pass plans
//             the step toward the target (RtNextStep, capped at the move's feed), hands it to
//             the servo level in the position record's step, and advances the command
//             position by it.
//   at end:   the set-point stands on the target and the last step was 0: first flag bit 8.
//   settling: first flag bit 11 with the positioning countdown loaded; each pass the
//             countdown falls and the in-window count grows, restarting at 0 whenever the
//             servo level set first flag bit 9 (an axis out of its positioning window), which
//             the pass then clears. Once in the window for the wait cycles the axis is
//             released (interpolation block null, state flag 0 clear): in position.
//   stopped:  the axis left the servo level (an error stop, a servo off) or its block was
//             stopped: released at once.
//
// The servo level runs before level 11 in a cycle, so a step planned in cycle k is taken by
// the servo level in cycle k + 1; a pass whose last step has not been taken yet waits.
//
// Starts, queries and the destructor take the core mutex (CoreRequestLock) themselves: call
// them from outside a tick. One probe per core at a time.
#include <array>
#include <cstdint>
#include <string>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"

namespace core_testing {

struct ProbeMove {
  double target = 0;               // user units of the set-point (counts / R, offsets included)
  bool relative = false;           // target is a distance from the set-point at the start
  double feed = 0;                 // user units per minute; 0 or less: the axis's speed limit only
  uint16_t positioningCycles = 0;  // countdown of the settling; 0: the axis's CYCLES_POSITIONING
  uint16_t waitCycles = 0;         // cycles in the window before release; 0: the axis's CYCLES_WAIT
                                   // (at least 1)
};

enum class ProbeState : uint8_t {
  kNone,        // no move of this axis
  kMoving,      // stepping toward the target
  kSettling,    // on the target, waiting for the positioning window
  kInPosition,  // released within the window
  kStopped,     // ended without reaching the window (error stop, servo off, block stopped)
};

struct ProbeStatus {
  ProbeState state = ProbeState::kNone;
  int64_t targetCounts = 0;     // the move's target, set-point counts
  int32_t feedStep = 0;         // counts per cycle the feed allows (0: no cap)
  uint32_t passes = 0;          // level-11 passes of the move so far
  uint32_t movingPasses = 0;    // passes until the block was at its end
  uint32_t settlingPasses = 0;  // passes of the settling
  uint16_t countdownLeft = 0;   // the positioning countdown when the move ended or now
  uint16_t firstFlags = 0;      // the block's first flag word now
  uint8_t errorCode = 0;        // the axis's error code when the move stopped
  bool Done() const { return state == ProbeState::kInPosition || state == ProbeState::kStopped; }
  bool InPosition() const { return state == ProbeState::kInPosition; }
};

class PlannerProbe {
 public:
  // Installs the probe's routine on level 11 of core (the routine it had comes back later).
  explicit PlannerProbe(RtCoreDescriptor& core);
  // Releases the axes still moving, takes the probe's contexts out of level 11 and its
  // queues, and gives level 11 its routine back (when the core still runs).
  ~PlannerProbe();
  PlannerProbe(const PlannerProbe&) = delete;
  PlannerProbe& operator=(const PlannerProbe&) = delete;

  // Starts a move of a servoing axis (state flag 3) that has a position record and no other
  // interpolation block; it runs from the next tick. Why not, or empty.
  std::string Start(RtAxis& axis, const ProbeMove& move);
  std::string Start(const std::string& axisName, const ProbeMove& move);

  // The move of the axis (the latest one started).
  ProbeStatus Status(const RtAxis& axis) const;
  ProbeStatus Status(const std::string& axisName) const;
  bool Done(const RtAxis& axis) const { return Status(axis).Done(); }
  bool InPosition(const RtAxis& axis) const { return Status(axis).InPosition(); }

  // The level-11 routine (context: one move). Public for a test that calls a pass directly
  // inside the core mutex.
  static void Routine(void* context, RtTaskRecord* task);

 private:
  struct Move {
    RtAxis* axis = nullptr;
    RtMotionBlock block{};
    ProbeStatus status;
    uint16_t waitCycles = 1;
    uint16_t inWindow = 0;     // consecutive settling passes without first flag bit 9
    uint8_t errorAtStart = 0;  // an error code the axis already had (not this move's)
  };
  static void Pass(Move& move);
  const Move* MoveOf(const RtAxis& axis) const;
  RtAxis* AxisByName(const std::string& name) const;

  RtCoreDescriptor& core_;
  RtTaskRoutine replaced_ = nullptr;
  std::array<Move, 64> moves_{};  // by axis index - 1
};

}  // namespace core_testing
