/*
 * Wraps and compares rotary angles held as 64-bit counts, and builds the table of sines and
 * cosines that the header's inline functions read. The angle functions first work out the length
 * of a turn; a length of 0 means there is no usable turn, and they then return their input or a
 * neutral 0. RtModuloPosition takes its turn from the axis's own revolution instead. The table is
 * computed at compile time from one quarter of sine values. RtSinCosOfCounts turns on from its
 * steps and falls back on RtLibrarySinCos for angles it cannot reduce.
 */
#include "driver/core/frame/rt_angles.h"

#include <cmath>
#include <numbers>

namespace {

// One turn in counts, or 0 when the resolution gives none (or would overflow).
int64_t TurnOf(int64_t resolution) {
  if (resolution <= 0 || resolution > INT64_MAX / 360) return 0;
  return 360 * resolution;
}

// Into 0..turn-1.
int64_t FloorModulo(int64_t value, int64_t turn) {
  // The remainder takes the sign of the value, so with a turn of 360, -90 gives -90 and becomes
  // 270. The turn must be positive.
  const int64_t remainder = value % turn;
  return remainder < 0 ? remainder + turn : remainder;
}

}  // namespace

int64_t RtWrapAngle(int64_t angle, int64_t resolution) {
  const int64_t turn = TurnOf(resolution);
  if (turn == 0) return angle;
  // Both comparisons are strict, so exactly one turn stays as it is. With a resolution of 1, 725
  // gives 5, -725 gives -5 and 360 stays 360.
  if (angle > turn || angle < -turn) return angle % turn;
  return angle;
}

int64_t RtNearestEquivalent(int64_t current, int64_t target, int64_t resolution) {
  const int64_t turn = TurnOf(resolution);
  if (turn == 0) return target;
  const int64_t half = turn / 2;
  // Both wrapped lie within one turn, so their difference lies within two.
  int64_t difference = RtWrapAngle(target, resolution) - RtWrapAngle(current, resolution);
  while (difference > half) difference -= turn;
  while (difference < -half) difference += turn;
  // Added to the unwrapped position, so the turns already made are kept. With a resolution of 1,
  // from 3950 to 10 the difference is 10 - 350 = -340, then +20, and the result is 3970.
  return current + difference;
}

int RtAngleDirection(int64_t angle, int64_t resolution) {
  const int64_t turn = TurnOf(resolution);
  if (turn == 0) return 0;
  // With a resolution of 1, 180 still gives 0, while -90 becomes 270 and gives -1.
  return FloorModulo(RtWrapAngle(angle, resolution), turn) <= turn / 2 ? 0 : -1;
}

int64_t RtModuloPosition(const RtModuloAxis& axis, int64_t value, bool negativeDirection) {
  if ((axis.modeFlagsA & kRtRotaryModulo) != kRtRotaryModulo) return value;
  if (axis.revolution <= 0) return value;
  // Offsets are positions: their difference stays well inside 64 bits; wrap on overflow
  // rather than trap.
  const int64_t relative = static_cast<int64_t>(static_cast<uint64_t>(value) -
                                                static_cast<uint64_t>(axis.positionOffset) -
                                                static_cast<uint64_t>(axis.revolutionOffset));
  int64_t position = FloorModulo(relative, axis.revolution);
  // The result then lies one revolution higher: with 360 counts to the turn, 270 becomes 630.
  if (negativeDirection && axis.forwardOnly) position += axis.revolution;
  return position;
}

RtSineCosine RtSinCos(double radians) { return {std::sin(radians), std::cos(radians)}; }

RtSineCosinePair RtLibrarySinCos(double a, double b) {
  return {{std::sin(a), std::cos(a)}, {std::sin(b), std::cos(b)}};
}

double RtFullCircleAngle(double y, double x) {
  const double angle = std::atan2(y, x);
  // The arctangent lies in -pi..pi, so the lower half plane is moved up by a turn: y = -1, x = 0
  // gives 3 pi / 2. A tiny negative angle can round to 2 pi itself.
  return angle < 0.0 ? angle + 2.0 * std::numbers::pi : angle;
}

namespace {

// sin(j pi / 128), j = 0..64: the first quarter's steps, rounded from a wider precision.
// clang-format off
constexpr double kQuarterSines[65] = {
    0x0p+0, 0x1.92155f7a3667ep-6, 0x1.91f65f10dd814p-5,
    0x1.2d52092ce19f6p-4, 0x1.917a6bc29b42cp-4, 0x1.f564e56a9730ep-4,
    0x1.2c8106e8e613ap-3, 0x1.5e214448b3fc6p-3, 0x1.8f8b83c69a60bp-3,
    0x1.c0b826a7e4f63p-3, 0x1.f19f97b215f1bp-3, 0x1.111d262b1f677p-2,
    0x1.294062ed59f06p-2, 0x1.4135c94176601p-2, 0x1.58f9a75ab1fddp-2,
    0x1.7088530fa459fp-2, 0x1.87de2a6aea963p-2, 0x1.9ef7943a8ed8ap-2,
    0x1.b5d1009e15ccp-2, 0x1.cc66e9931c45ep-2, 0x1.e2b5d3806f63bp-2,
    0x1.f8ba4dbf89abap-2, 0x1.073879922ffeep-1, 0x1.11eb3541b4b23p-1,
    0x1.1c73b39ae68c8p-1, 0x1.26d054cdd12dfp-1, 0x1.30ff7fce17035p-1,
    0x1.3affa292050b9p-1, 0x1.44cf325091dd6p-1, 0x1.4e6cabbe3e5e9p-1,
    0x1.57d69348cecap-1, 0x1.610b7551d2cdfp-1, 0x1.6a09e667f3bcdp-1,
    0x1.72d0837efff96p-1, 0x1.7b5df226aafafp-1, 0x1.83b0e0bff976ep-1,
    0x1.8bc806b151741p-1, 0x1.93a22499263fbp-1, 0x1.9b3e047f38741p-1,
    0x1.a29a7a0462782p-1, 0x1.a9b66290ea1a3p-1, 0x1.b090a581502p-1,
    0x1.b728345196e3ep-1, 0x1.bd7c0ac6f952ap-1, 0x1.c38b2f180bdb1p-1,
    0x1.c954b213411f5p-1, 0x1.ced7af43cc773p-1, 0x1.d4134d14dc93ap-1,
    0x1.d906bcf328d46p-1, 0x1.ddb13b6ccc23cp-1, 0x1.e212104f686e5p-1,
    0x1.e6288ec48e112p-1, 0x1.e9f4156c62ddap-1, 0x1.ed740e7684963p-1,
    0x1.f0a7efb9230d7p-1, 0x1.f38f3ac64e589p-1, 0x1.f6297cff75cbp-1,
    0x1.f8764fa714ba9p-1, 0x1.fa7557f08a517p-1, 0x1.fc26470e19fd3p-1,
    0x1.fd88da3d12526p-1, 0x1.fe9cdad01883ap-1, 0x1.ff621e3796d7ep-1,
    0x1.ffd886084cd0dp-1, 0x1p+0
};
// clang-format on

// The turn's steps from the first quarter's by symmetry: right angles hold exact zeros and
// ones (+0), and every step's values are its mirrors'.
constexpr rt_angles_detail::TurnTable BuildTurnTable() {
  rt_angles_detail::TurnTable t{};
  for (int j = 0; j < 256; ++j) {
    const double s = kQuarterSines[j % 64], c = kQuarterSines[64 - j % 64];
    // One row for each quarter. Step 200 is row 3, index 8: its sine is minus entry 56, its cosine
    // entry 8. Subtracting from 0.0 keeps a zero at +0, where a plain minus sign would give -0.
    const double values[4][2] = {{s, c}, {c, 0.0 - s}, {0.0 - s, 0.0 - c}, {0.0 - c, s}};
    t.steps[j] = {values[j / 64][0], values[j / 64][1]};
  }
  return t;
}
static_assert(BuildTurnTable().steps[64].sine == 1.0 && BuildTurnTable().steps[64].cosine == 0.0 &&
              BuildTurnTable().steps[128].cosine == -1.0);

}  // namespace

// Constant initialisation is enforced, so the table is filled before any initialiser that runs at
// start-up could read it.
constinit const rt_angles_detail::TurnTable rt_angles_detail::kTurnTable = BuildTurnTable();
