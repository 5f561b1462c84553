#pragma once
// The chord step along a block's cubic curves.
//
// Each axis i of a block follows p_i(s) = a0 + a1 s + a2 s^2 + a3 s^3 of the path parameter
// s. One cycle moves the block's point from the reference positions c_i (where the cycle
// starts) to p_i(s) such that the chord |p(s) - c| has the length T, the step of the cycle:
//
//   r  = where this cycle starts on s (Lp - Lr - D, not below 0; 0 when continuing)
//   s0 = r + D f            first guess: the increment scaled by the block's factor f
//   s' = s - (l^2 - T^2)/g  Newton on l(s)^2 = T^2, g = d(l^2)/ds; never back behind r
//
// until |l - T| tol <= T or the handle's iteration limit. The factor f = (s - r) / l is
// kept for the next cycle's first guess, the residue of chord against increment for the
// path's bookkeeping. The caller resolves the reference block and matches its axes; this
// routine works on the values it hands in and gives them back updated.
#include <cstdint>
#include <span>

#include "driver/core/frame/rt_records.h"

struct RtCurveAxis {
  float a0, a1, a2, a3;  // cubic coefficients, counts over the path parameter
  int64_t reference;     // c_i: the reference block's current target of this axis, counts
  int64_t target;        // the axis entry's current target, counts (written)
};

struct RtCurveBlock {
  double pathLength;     // Lp, counts
  int64_t remaining;     // Lr, counts, already reduced by this cycle's increment
  double pathSpeed;      // counts per cycle
  double targetSpeed;    // counts per cycle
  float factor;          // f: path parameter per chord length
  int32_t chordResidue;  // counts
  int32_t step;          // the block's step of the cycle, counts (written)
  bool stopRequested;    // first flag bit 2
};

// Mode bits.
inline constexpr uint32_t kRtCurveContinue = 0x1;      // T and c_i from the block before
inline constexpr uint32_t kRtCurveEvaluateOnly = 0x2;  // neither targets nor Lr written

// Iteration limit and tolerance factor of a motion handle at its definition.
inline constexpr int kRtCurveIterationLimit = 10;
inline constexpr double kRtCurveTolerance = 20.0;

struct RtCurveStepResult {
  int iterations;  // n
  bool endPassed;  // the step reaches beyond the block's end
  double excess;   // e = Lp - s
};

RtCurveStepResult RtCurveStep(RtCurveBlock& block, std::span<RtCurveAxis> axes, int32_t chordLength,
                              float increment, uint32_t mode, int iterationLimit, double tolerance);

// The curve step of block b over its entries of physical axes (at most kRtMostCurveAxes):
// each curve starts where the reference block's entry of the same axis stands (an axis the
// reference does not move, or no reference, at the entry's own current target; with
// kRtCurveEvaluateOnly at the entry's start). The path's values come in and go out through
// path; the iteration limit and tolerance are the block's handle's. The entries' current
// targets are written unless the mode only evaluates.
inline constexpr int kRtMostCurveAxes = 64;
RtCurveStepResult RtBlockCurveStep(RtMotionBlock& b, const RtMotionBlock* reference,
                                   RtCurveBlock& path, int32_t chordLength, float increment,
                                   uint32_t mode);

// The path values of a running block, and their return into it.
RtCurveBlock RtCurvePathOf(const RtMotionBlock& b);
void RtTakeCurvePath(RtMotionBlock& b, const RtCurveBlock& path);
