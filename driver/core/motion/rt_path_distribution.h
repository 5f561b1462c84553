#pragma once
// Distribution of a block's cycle to its axes: every axis entry gets its target of the
// cycle (line, circle or spiral, cubic curve), commits it to its axis, and once the block is
// at its end the entries are settled and released.
//
// Level 11 calls RtDistributeBlock once per block per pass, after the speed profile (and,
// across a hand-over, once more for the successor). It reads the block's remaining length L
// (remainingLength) and its step s of the cycle (cycleStep). Lengths are counts, speeds
// counts per cycle.
#include <cstdint>

struct RtCoreDescriptor;
struct RtMotionBlock;
struct RtBlockAxisEntry;

// What the pass tells the distribution and what it hands back.
struct RtDistributionPass {
  bool handedOver = false;         // in: a block handed over in this pass
  uint16_t entriesServed = 0;      // out: entries served in this call (passed-over ones not)
  uint16_t entriesPassedOver = 0;  // out: entries left for a later pass
  bool released = false;           // out: every entry has been released from the block
  bool restartPass = false;        // out: a last block released its axes; it completes now
};

// The arc point of a circular block at remaining length L (counts of path):
// angle = end angle - L x angle rate, radius = end radius - L x radius rate. Doubles: floats
// hold whole counts only to 2^24.
struct RtArcPoint {
  double first, second;  // absolute counts in the plane of the first two entries
  double angle;          // radians
  double radius;         // counts
};
RtArcPoint RtArcCoordinates(const RtMotionBlock& block, double remaining);

// The straight target of an entry at remaining length L: end - L x cosine.
int64_t RtStraightTarget(const RtBlockAxisEntry& entry, double remaining);

// Serves every axis entry of the block for this cycle (targets, commit, settling, release).
void RtDistributeBlock(RtCoreDescriptor& core, RtMotionBlock& block, RtDistributionPass& pass);

// The highest speed from which an axis with deceleration a still stops within |d| counts:
// (sqrt(a^2 - 4 a (v - 2|d|)) - a) / 2; 0 when the radicand or the result is negative.
double RtPulseStopSpeed(double deceleration, double currentSpeed, double distance);

// Inputs of one pulse axis's stepping toward its target.
struct RtPulseStepInput {
  double speedLimit;    // counts per cycle (0 while the block stops or the feed is held)
  double acceleration;  // counts per cycle squared
  double deceleration;  // counts per cycle squared
  double pulse;         // counts per pulse (the axis's scale)
  bool stopping;        // the block stops: decelerate toward 0
  bool fromRest;        // the axis stood in the last cycle and has not moved since the start
};
struct RtPulseStepResult {
  int32_t step;   // counts of this cycle
  double speed;   // the new current speed
  bool atTarget;  // the step reaches the target
};
RtPulseStepResult RtPulseAxisStep(const RtPulseStepInput& in, double currentSpeed, double distance);

// Bits of the block's settle word before the settling (during it the word counts cycles).
inline constexpr uint16_t kRtSettleBusy = 0x1;    // an axis still steps
inline constexpr uint16_t kRtSettleNeeded = 0x2;  // an axis is supervised in its window
