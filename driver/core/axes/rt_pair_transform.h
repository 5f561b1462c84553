#pragma once
// Virtual-axis pairs as the axis levels see them: the pair's coordinates from its joints (the
// forward transform, published into the virtual axes' positions), and the limited step, which
// turns the virtual axes' steps of a cycle into joint steps every joint can follow.
//
// A pair's coordinates are counts before the virtual axes' offsets, as their set-points are;
// each joint enters less its kinematic offset (the third offset float).
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_kinematics.h"

// Kind bits of a pair (the composite's kind word).
inline constexpr uint32_t kRtPairTwoRotary = 0x1;
inline constexpr uint32_t kRtPairCoupled = 0x2;  // the second joint carries ratio x j1
inline constexpr uint32_t kRtPairRotaryLinear = 0x4;
inline constexpr uint32_t kRtPairOnCarriage = 0x8;
inline constexpr uint32_t kRtPairCrank = 0x10;
// Composite flags of a virtual axis.
inline constexpr uint32_t kRtCompositeAbscissa = 0x2;
inline constexpr uint32_t kRtCompositeOrdinate = 0x4;
inline constexpr uint32_t kRtCompositeRotary = 0x8;
inline constexpr uint32_t kRtCompositeFourthOnX = 0x10;  // the fourth joint is not added to y

// A fourth joint that carries the pair along its ordinate (added to y).
inline bool RtPairFourthOnY(const RtAxis& v) {
  return v.physical[3] != nullptr && (v.compositeFlags & kRtCompositeFourthOnX) == 0;
}

// The arm kind and lengths of the pair of virtual axis v.
RtPairArms RtPairArmsOf(const RtCoreDescriptor& core, const RtAxis& v);

// The pair's position (abscissa, ordinate) from positions of its physical axes by slot (raw
// counts; slots without an axis are not read).
RtPairPosition RtVirtualAxisPosition(const RtCoreDescriptor& core, const RtAxis& v,
                                     const int64_t (&positions)[4]);

// The orientation of the pair's arm at joints j1 and j2 (counts, less their shifts).
double RtPairOrientation(const RtAxis& v, double j1, double j2);

// The virtual axis of the pair of v in a slot (0 abscissa, 1 ordinate, 2 rotary), or null.
RtAxis* RtPairAxisOfSlot(RtCoreDescriptor& core, const RtAxis& v, int slot);

// What the forward transform reads of the joints and where it writes the coordinates.
enum class RtPairTransformMode : int8_t {
  kSetPointsWithSteps = -1,  // set-point + step of the cycle; once per cycle (marker bit 9)
  kSetPoints = 0,            // set-points: command position, set-point copy and set-point
  kActual = 1,               // actual positions: the coordinates' actual positions
};

// The forward transform of v's pair: the abscissa takes x, the ordinate y. With
// kSetPointsWithSteps the coordinates also get the step the joints make this cycle.
void RtPairTransform(RtCoreDescriptor& core, RtAxis& v, RtPairTransformMode mode);

// The limited step of v's pair, after its coordinates' steps of the cycle are set: the steps
// are cut (both by one factor, so the path keeps its direction; at most three attempts) until
// every joint follows within its speed, acceleration and deceleration and does not run on into
// an active overtravel switch or past a travel limit it cannot stop before. The joints take
// their steps; the coordinates take theirs into their set-points, keep a step of 0 and have
// their change as their last step. A second limited step in the same cycle cuts the cycle's
// whole step, the first one's share with its own. A target the arm cannot reach after the
// attempts moves nothing this cycle.
void RtPairLimitedStep(RtCoreDescriptor& core, RtAxis& v);
