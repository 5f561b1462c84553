#pragma once
// Forward and inverse kinematics of a virtual-axis pair. Lengths, joints and positions are
// in counts; a rotary joint turns by 360 R counts per turn (R the position resolution), so
// k = pi / (180 R) turns counts into radians.
//
//   two rotary links      x = L1 cos(k j1) + L2 cos(k (j1 + j2))
//                         y = L1 sin(k j1) + L2 sin(k (j1 + j2))
//   rotary + linear link  the vector (L2 + j2, L1) turned by k j1
//   rotary on carriage    the vector (L2, L1) turned by k j1, plus j2 on x
//   crank                 x = L1 cos(k j1), y = L2 sin(k j1) + j2
//
// The inverse solves the same triangles; a target out of reach answers 19 and, unless the
// caller is strict, still gives the joints of the nearest (stretched) configuration.
#include <cstdint>

enum class RtArmKind : uint8_t {
  kTwoRotary = 0,
  kRotaryLinear = 1,      // the second link is linear: L2' = L2 + j2
  kRotaryOnCarriage = 2,  // the rotary link rides on a linear carriage (j2)
  kCrank = 3,
};

enum class RtKinematicsStatus : uint16_t {
  kOk = 0,
  kOutOfReach = 19,
};

struct RtPairArms {
  double l1;  // first arm length, counts
  double l2;  // second arm length, counts
  RtArmKind kind;
  double resolution;  // R: counts per degree of a rotary joint
};

struct RtPairPosition {
  double x;  // counts, relative to the pair's base
  double y;
};

// Inverse options.
inline constexpr uint32_t kRtElbowOther = 0x4;       // the other elbow solution
inline constexpr uint32_t kRtCrankReverse = 0x4000;  // crank kind: the mirrored joint

struct RtPairInverseRequest {
  RtPairPosition target;  // relative to the pair's base
  uint32_t options;       // kRtElbowOther, kRtCrankReverse
  bool strict;            // out of reach: no joints (two rotary links: only when far out)
  double crankOffset;     // crank kind: the linear joint's value, subtracted from y
};

struct RtPairInverseResult {
  RtKinematicsStatus status;
  bool hasJoints;  // false: j1 and j2 are not to be used
  double j1;       // counts
  double j2;       // counts
  double h;        // two rotary links: the elbow's distance from the line base-target
};

// j4 is a fourth joint added to y; pass 0 when there is none (or the composite keeps it).
RtPairPosition RtPairForward(const RtPairArms& arms, double j1, double j2, double j4 = 0.0);

RtPairInverseResult RtPairInverse(const RtPairArms& arms, const RtPairInverseRequest& request);
