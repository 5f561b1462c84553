/*
 * Computes the position of a two-joint arm from its joints, and the joints from a position, for
 * four arm kinds. The inverse checks the resolution and hands over to one solver per kind, which
 * works with angles in radians and lengths in counts and answers through two small builders.
 * Nothing is kept between calls. Status and joints are separate answers: a target out of reach may
 * still come with joints, so hasJoints decides whether they can be used.
 */
#include "driver/core/frame/rt_kinematics.h"

#include <cmath>
#include <numbers>

namespace {

// Below this square of a miss (counts squared) a strict two-link inverse gives no joints.
constexpr double kStrictMissLimit = -1e11;

double CountsToRadians(const RtPairArms& arms) {
  return std::numbers::pi / (180.0 * arms.resolution);
}

// With 10000 counts per degree, pi / 2 becomes 900000 counts.
double RadiansToCounts(const RtPairArms& arms, double radians) {
  return radians * 180.0 * arms.resolution / std::numbers::pi;
}

// Into (-pi, pi]: a joint angle, not a turn count.
double NormaliseHalfTurn(double radians) {
  while (radians > std::numbers::pi) radians -= 2.0 * std::numbers::pi;
  while (radians <= -std::numbers::pi) radians += 2.0 * std::numbers::pi;
  return radians;
}

RtPairInverseResult NoJoints() { return {RtKinematicsStatus::kOutOfReach, false, 0.0, 0.0, 0.0}; }

// j1 in radians (turned into counts here), j2 already in counts.
RtPairInverseResult Joints(const RtPairArms& arms, bool reached, double j1, double j2,
                           double h = 0.0) {
  return {reached ? RtKinematicsStatus::kOk : RtKinematicsStatus::kOutOfReach, true,
          RadiansToCounts(arms, j1), j2, h};
}

// Finds the elbow from the triangle base, elbow, target. With links 3 and 4 and target (5, 0), c =
// 1.8 and h = 2.4, so the elbow is (1.8, 2.4), j1 about 53.13 degrees and j2 -90.
RtPairInverseResult InverseTwoRotary(const RtPairArms& arms, const RtPairInverseRequest& rq) {
  const double x = rq.target.x;
  const double y = rq.target.y;
  const double d = std::hypot(x, y);
  // The target at the base or a zero link leave the triangle undefined.
  if (!(d > 0.0) || arms.l1 == 0.0 || arms.l2 == 0.0) return NoJoints();
  const double c = (d * d + arms.l1 * arms.l1 - arms.l2 * arms.l2) / (2.0 * d);
  const double h2 = arms.l1 * arms.l1 - c * c;
  const bool reached = h2 >= 0.0;
  // A strict caller still gets joints for a miss down to the limit, though the status says out of
  // reach.
  if (!reached && rq.strict && h2 < kStrictMissLimit) return NoJoints();
  // With h = 0 the elbow falls on the line through base and target, so the arm comes out straight
  // or folded. The point may lie further out than l1, which does no harm as only directions are
  // taken from it.
  const double h = reached ? std::sqrt(h2) : 0.0;
  const bool other = (rq.options & kRtElbowOther) != 0;
  const double ex = other ? (c * x + h * y) / d : (c * x - h * y) / d;
  const double ey = other ? (c * y - h * x) / d : (c * y + h * x) / d;
  const double j1 = std::atan2(ey, ex);
  // The second link's direction is absolute, while j2 is measured from the first link, hence the
  // subtraction.
  const double j2 = NormaliseHalfTurn(std::atan2(y - ey, x - ex) - j1);
  return Joints(arms, reached, j1, RadiansToCounts(arms, j2), h);
}

// (L2', L1) turned by j1 reaches the target: |target|^2 = L2'^2 + L1^2.
RtPairInverseResult InverseRotaryLinear(const RtPairArms& arms, const RtPairInverseRequest& rq) {
  const double x = rq.target.x;
  const double y = rq.target.y;
  const double square = x * x + y * y - arms.l1 * arms.l1;
  const bool reached = square >= 0.0;
  if (!reached && rq.strict) return NoJoints();
  const double linkLength = reached ? std::sqrt(square) : 0.0;
  // With l1 = 3 and target (5, 0) the link is 4 long and j1 is -atan2(3, 4), about -36.87 degrees.
  // The elbow option is not read for this kind.
  const double j1 = std::atan2(y, x) - std::atan2(arms.l1, linkLength);
  return Joints(arms, reached, NormaliseHalfTurn(j1), linkLength - arms.l2);
}

// y = rho sin(j1 + phi) with rho = |(L2, L1)|, phi = atan2(L1, L2); the carriage takes x.
RtPairInverseResult InverseRotaryOnCarriage(const RtPairArms& arms,
                                            const RtPairInverseRequest& rq) {
  const double rho = std::hypot(arms.l1, arms.l2);
  if (!(rho > 0.0)) return NoJoints();
  double sine = rq.target.y / rho;
  const bool reached = 1.0 - sine * sine >= 0.0;
  if (!reached && rq.strict) return NoJoints();
  // Clamping to the nearest end makes the cosine 0, so both elbow solutions meet there.
  if (!reached) sine = sine > 0.0 ? 1.0 : -1.0;
  double cosine = std::sqrt(1.0 - sine * sine);
  if ((rq.options & kRtElbowOther) != 0) cosine = -cosine;
  const double j1 = NormaliseHalfTurn(std::atan2(sine, cosine) - std::atan2(arms.l1, arms.l2));
  // Solved after j1, so the carriage matches the elbow chosen and x is met even when y is out of
  // reach. With l1 = 0, l2 = 5, y = 3 it is x - 4, or x + 4 for the other elbow.
  const double carriage = rq.target.x - (arms.l2 * std::cos(j1) - arms.l1 * std::sin(j1));
  return Joints(arms, reached, j1, carriage);
}

// y' = (y - offset) / L2 = sin(j1); the linear joint keeps the given offset.
RtPairInverseResult InverseCrank(const RtPairArms& arms, const RtPairInverseRequest& rq) {
  if (arms.l2 == 0.0) return NoJoints();
  // Only y is solved; the target's x is not read. For l2 = 10, y = 7 and offset 2 the sine is 0.5
  // and j1 is 30 degrees.
  double sine = (rq.target.y - rq.crankOffset) / arms.l2;
  const bool reached = 1.0 - sine * sine >= 0.0;
  if (!reached && rq.strict) return NoJoints();
  if (!reached) sine = sine > 0.0 ? 1.0 : -1.0;
  double j1 = std::atan2(sine, std::sqrt(1.0 - sine * sine));
  if ((rq.options & kRtCrankReverse) != 0) j1 = -j1;
  return Joints(arms, reached, j1, rq.crankOffset);
}

}  // namespace

RtPairPosition RtPairForward(const RtPairArms& arms, double j1, double j2, double j4) {
  const double k = CountsToRadians(arms);
  const double a = k * j1;
  RtPairPosition p{};
  switch (arms.kind) {
    case RtArmKind::kTwoRotary:
      p = {arms.l1 * std::cos(a) + arms.l2 * std::cos(k * (j1 + j2)),
           arms.l1 * std::sin(a) + arms.l2 * std::sin(k * (j1 + j2))};
      break;
    case RtArmKind::kRotaryLinear: {
      const double link = arms.l2 + j2;
      p = {link * std::cos(a) - arms.l1 * std::sin(a), link * std::sin(a) + arms.l1 * std::cos(a)};
      break;
    }
    case RtArmKind::kRotaryOnCarriage:
      p = {arms.l2 * std::cos(a) - arms.l1 * std::sin(a) + j2,
           arms.l2 * std::sin(a) + arms.l1 * std::cos(a)};
      break;
    case RtArmKind::kCrank:
      p = {arms.l1 * std::cos(a), arms.l2 * std::sin(a) + j2};
      break;
  }
  // Applies to every kind. The inverse has no j4 input, so its target y must be given without it.
  p.y += j4;
  return p;
}

RtPairInverseResult RtPairInverse(const RtPairArms& arms, const RtPairInverseRequest& request) {
  // Written as a negation so that a NaN resolution is refused along with zero and negative ones.
  if (!(arms.resolution > 0.0)) return NoJoints();
  switch (arms.kind) {
    case RtArmKind::kTwoRotary:
      return InverseTwoRotary(arms, request);
    case RtArmKind::kRotaryLinear:
      return InverseRotaryLinear(arms, request);
    case RtArmKind::kRotaryOnCarriage:
      return InverseRotaryOnCarriage(arms, request);
    case RtArmKind::kCrank:
      return InverseCrank(arms, request);
  }
  return NoJoints();
}
