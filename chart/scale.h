#pragma once
// Scale rounding: limits on multiples of 1, 2 or 5 times a power of ten, a number of
// intervals that divides the range, zero on an interval boundary, the decimals of a step.
// No state, no allocation.

namespace diagrex {

// Rounds lo..hi in place for at most maxIntervals intervals. 0 (range unchanged) for limits
// beyond ±1e30, a width under 1e-30 or a limit that is not a finite number; 1 otherwise.
int RoundInterval(double* lo, double* hi, int maxIntervals);
// Rounds the limits outwards to the rounding unit of their span.
void RoundLimits(double* lo, double* hi);
int FindNumIntervals(double lo, double hi, int maxIntervals);
// mantissa: the first two significant digits of a span (10 to 100).
int ChooseIntervals(int mantissa, int maxIntervals);
int RoundingUnit(int mantissa);
// Decimals for writing step with digits significant digits.
int FindStepDecimals(double step, int digits);

}  // namespace diagrex
