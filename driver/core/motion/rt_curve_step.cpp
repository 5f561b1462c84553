#include "driver/core/motion/rt_curve_step.h"

#include <algorithm>
#include <cmath>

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
  if (!evaluateOnly && !block.stopRequested && block.pathSpeed > block.targetSpeed &&
      block.factor > 1.0f) {
    block.factor = 1.0f;
    n = kFinalIteration;
  }

  double r = std::max(block.pathLength - static_cast<double>(block.remaining) - d, 0.0);
  if (continuing || evaluateOnly) r = 0.0;
  double s = r + d * block.factor;

  Chord chord{};
  for (;;) {
    ++n;
    chord = EvaluateChord(axes, s, !evaluateOnly);
    if (n >= iterationLimit || std::fabs(chord.length - t) * tolerance <= t) break;
    if (chord.gradient == 0.0) {
      s = r + d;
      continue;
    }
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
    block.remaining = RtRoundToInteger<int64_t>(excess);
    if (!continuing) {
      block.chordResidue = RtRoundToInteger<int32_t>(block.chordResidue + t - (s - r));
      block.factor = factor;
    }
  }

  if (!continuing && !evaluateOnly && endPassed) {
    for (RtCurveAxis& axis : axes) axis.target = axis.reference;  // the successor steps on
  }
  return {n, endPassed, excess};
}
