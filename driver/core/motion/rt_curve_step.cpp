/*
 * Finds, for one cycle, the path parameter at which the straight distance from the reference
 * positions equals the wanted step, and moves the axis targets there. RtBlockCurveStep gathers a
 * block's entries into plain values, lets RtCurveStep iterate on them and adds the entry starts
 * back to the resulting targets. Path values travel separately: RtCurvePathOf copies them out of
 * the block and RtTakeCurvePath returns the updated ones. The remaining length must already be
 * lowered by the cycle's increment before the step runs.
 */
#include "driver/core/motion/rt_curve_step.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_block_walks.h"
#include "driver/core/frame/rt_numeric.h"

namespace {

// Set on entry when the block must slow down: the first evaluation is final.
constexpr int kFinalIteration = 150;

double Position(const RtCurveAxis& axis, double s) {
  return ((static_cast<double>(axis.a3) * s + axis.a2) * s + axis.a1) * s + axis.a0;
}

double Slope(const RtCurveAxis& axis, double s) {
  return (3.0 * axis.a3 * s + 2.0 * axis.a2) * s + axis.a1;
}

struct Chord {
  double length;    // l
  double gradient;  // g = d(l^2)/ds
};

// Each pass overwrites the targets, so those of the last evaluation stand.
Chord EvaluateChord(std::span<RtCurveAxis> axes, double s, bool writeTargets) {
  double squares = 0.0;
  double gradient = 0.0;
  for (RtCurveAxis& axis : axes) {
    const double p = Position(axis, s);
    const double d = p - static_cast<double>(axis.reference);
    squares += d * d;
    gradient += 2.0 * d * Slope(axis, s);
    if (writeTargets) axis.target = RtRoundToInteger<int64_t>(p);
  }
  return {std::sqrt(squares), gradient};
}

}  // namespace

RtCurveStepResult RtCurveStep(RtCurveBlock& block, std::span<RtCurveAxis> axes, int32_t chordLength,
                              float increment, uint32_t mode, int iterationLimit,
                              double tolerance) {
  const bool continuing = (mode & kRtCurveContinue) != 0;
  const bool evaluateOnly = (mode & kRtCurveEvaluateOnly) != 0;
  const double t = chordLength;
  const double d = increment;

  int n = 0;
  // With the default limit of 10 the counter reaches 151 on the first pass, so the loop ends at s
  // = r + d without a Newton step.
  if (!evaluateOnly && !block.stopRequested && block.pathSpeed > block.targetSpeed &&
      block.factor > 1.0f) {
    block.factor = 1.0f;
    n = kFinalIteration;
  }

  // The increment is added back because remaining is already reduced: length 1000, remaining 690
  // and d 10 give r = 300.
  double r = std::max(block.pathLength - static_cast<double>(block.remaining) - d, 0.0);
  if (continuing || evaluateOnly) r = 0.0;
  double s = r + d * block.factor;

  Chord chord{};
  for (;;) {
    ++n;
    chord = EvaluateChord(axes, s, !evaluateOnly);
    // Tolerance 20 accepts a 5 % error: for t = 100, chords from 95 to 105. Testing before s
    // changes keeps s, chord and targets from the same evaluation.
    if (n >= iterationLimit || std::fabs(chord.length - t) * tolerance <= t) break;
    if (chord.gradient == 0.0) {
      s = r + d;
      continue;
    }
    // Example: r = 0, s = 110, chord 110, t = 100 and gradient 220 give 110 - 2100 / 220, about
    // 100.45. NaN needs its own test because it compares false with r.
    const double next = s - (chord.length * chord.length - t * t) / chord.gradient;
    s = next < r || std::isnan(next) ? r + d : next;
  }

  block.step = RtRoundToInteger<int32_t>(chord.length);
  const double excess = block.pathLength - s;
  const bool endPassed = excess < 0.0;
  // A zero chord gives no factor; the previous one stands.
  const bool factorKnown = chord.length != 0.0;
  const float factor = factorKnown ? static_cast<float>((s - r) / chord.length) : block.factor;

  if (evaluateOnly) {
    block.factor = factor;
  } else {
    // Replaces the planned remainder by the one actually reached; it is negative once the end is
    // passed.
    block.remaining = RtRoundToInteger<int64_t>(excess);
    if (!continuing) {
      // A chord of 100 that used 98 of the parameter adds 2 to the residue.
      block.chordResidue = RtRoundToInteger<int32_t>(block.chordResidue + t - (s - r));
      block.factor = factor;
    }
  }

  // The remainder stays negative and block.step keeps the chord, although the axes are put back to
  // their references.
  if (!continuing && !evaluateOnly && endPassed) {
    for (RtCurveAxis& axis : axes) axis.target = axis.reference;  // the successor steps on
  }
  return {n, endPassed, excess};
}

RtCurveStepResult RtBlockCurveStep(RtMotionBlock& b, const RtMotionBlock* reference,
                                   RtCurveBlock& path, int32_t chordLength, float increment,
                                   uint32_t mode) {
  const bool evaluateOnly = Has(mode, kRtCurveEvaluateOnly);
  // Only the first count slots are filled and read: no zero-fill of 64 per cycle.
  std::array<RtCurveAxis, kRtMostCurveAxes> axes;
  std::array<RtBlockAxisEntry*, kRtMostCurveAxes> entries;
  int count = 0;
  // Skipped entries keep their current target. The same index in both arrays ties a computed
  // target to its entry.
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
    if (count >= kRtMostCurveAxes || e.axis == nullptr ||
        Has(e.axis->compositeFlags, kRtCompositeVirtual)) {
      return;
    }
    int64_t from = evaluateOnly ? e.start : e.current;
    if (reference != nullptr && reference != &b) {
      RtForEachBlockEntry(*reference, [&](RtBlockAxisEntry& r) {
        if (r.axis == e.axis) from = r.current;
      });
    }
    // Positions relative to the entry's start keep whole counts in the float coefficients.
    axes[static_cast<size_t>(count)] =
        RtCurveAxis{0.0f, e.curve[0], e.curve[1], e.curve[2], from - e.start, 0};
    entries[static_cast<size_t>(count)] = &e;
    ++count;
  });
  // Only the low byte counts; a zero there is raised to one evaluation below.
  const int iterations =
      b.handle != nullptr ? (b.handle->curveStepIterations & 0xFF) : kRtCurveIterationLimit;
  const double tolerance = b.handle != nullptr ? b.handle->curveStepTolerance : kRtCurveTolerance;
  const RtCurveStepResult r =
      RtCurveStep(path, std::span<RtCurveAxis>(axes.data(), static_cast<size_t>(count)),
                  chordLength, increment, mode, std::max(iterations, 1), tolerance);
  if (!evaluateOnly) {
    for (int i = 0; i < count; ++i) {
      const size_t k = static_cast<size_t>(i);
      entries[k]->current = axes[k].target + entries[k]->start;
    }
  }
  return r;
}

RtCurveBlock RtCurvePathOf(const RtMotionBlock& b) {
  RtCurveBlock path{};
  path.pathLength = b.plannedLength;
  path.remaining = b.remainingLength;
  path.pathSpeed = b.pathSpeed;
  path.targetSpeed = b.targetPathSpeed;
  path.factor = b.parameterFactor;
  path.chordResidue = b.chordResidue;
  path.stopRequested = Has(b.flags[0], kRtBlockStopRequested);
  return path;
}

// The step is not copied back, so a caller that needs it reads path.step.
void RtTakeCurvePath(RtMotionBlock& b, const RtCurveBlock& path) {
  b.parameterFactor = path.factor;
  b.chordResidue = path.chordResidue;
  b.remainingLength = path.remaining;
}
