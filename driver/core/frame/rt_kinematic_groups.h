#pragma once
// Kinematic groups: five axes (linear x, y, z, rotary a, b) whose motion is programmed at the
// tool tip. A group transform turns tool-tip coordinates into axis positions (mode 5) and
// back (mode 3), or turns programmed coordinates into and out of the group's frame (modes 1
// and 2). Values are counts; angles are counts of degrees (R per degree).
#include <cstdint>

#include "driver/core/frame/rt_records.h"

struct RtCoreDescriptor;

inline constexpr int kRtGroupCount = 4;
inline constexpr int kRtGroupAxes = 5;
inline constexpr int kRtGroupParameters = 50;

// Flags of a group.
enum RtGroupFlag : uint32_t {
  kRtGroupDefined = 0x1,
  kRtGroupActive = 0x2,
  kRtGroupActualComplete = 0x4,
  kRtGroupSetPointComplete = 0x8,
  kRtGroupCopyTip = 0x10,  // copy the commanded tool tip at the next complete report
  kRtGroupCommandedTaken = 0x20,
  kRtGroupTipComputed = 0x40,
  kRtGroupTransformProgram = 0x80,  // programmed coordinates pass through mode 1 / 2
  kRtGroupOtherActivation = 0x100,  // activated with a value other than 1 and 2
};

// The value blocks of a group, one value per axis.
enum RtGroupBlock : int {
  kRtGroupCommanded = 0,  // commanded positions (without the axes' offsets)
  kRtGroupCommandedTip = 1,
  kRtGroupActual = 2,
  kRtGroupActualTip = 3,
  kRtGroupProgrammed = 4,
  kRtGroupTransformed = 5,  // the programmed coordinates in the group's frame
  kRtGroupWork1 = 6,        // a motion request's programmed coordinates until it is queued
  kRtGroupWork2 = 7,        // and their transformed form
  kRtGroupBlocks = 8,
};

// Indexes of RtKinematicGroup::limits.
enum RtGroupLimit : int {
  kRtGroupBlockStep = 0,  // the block's step of the last complete cycle
  kRtGroupSpeed = 1,
  kRtGroupAcceleration = 2,
  kRtGroupDeceleration = 3,
};

// One group of root entry 24 (the server sizes 784 bytes a record; the native one is wider).
struct RtKinematicGroup {
  uint32_t flags;              // RtGroupFlag
  int32_t limits[4];           // RtGroupLimit, set-point side
  uint16_t reportedMasks[2];   // actual, set-point: one bit per axis, 0x1F all five
  RtAxis* axes[kRtGroupAxes];  // in definition order
  double values[kRtGroupBlocks][kRtGroupAxes];
  double frame[12];       // rotation by parameters 9 and 10 (3 x 3), zero translation
  double toolInFrame[3];  // parameters 6 to 8 rotated by the frame
  double parameters[kRtGroupParameters];  // counts; parameters[m - 1] is parameter m
  // The set-point report's entries of the block in the group's order, taken at the cycle's
  // first report (level 11 reports one block per group and cycle); null: not in the block.
  RtBlockAxisEntry* reportEntries[kRtGroupAxes];
  const RtMotionBlock* reportBlock;  // the block they are of
};

// The transform modes.
enum class RtGroupMode : int {
  kToFrame = 1,    // programmed coordinates into the group's frame
  kFromFrame = 2,  // and back
  kToTip = 3,      // axis positions to the tool tip
  kToAxes = 5,     // tool tip to axis positions
};

// Group number (1..4) of the core, or null outside.
RtKinematicGroup* RtKinematicGroupOf(RtCoreDescriptor& core, int number);

// The axis's place in the group (0..4), or -1. Inline: each report of every cycle asks.
inline int RtGroupAxisIndex(const RtKinematicGroup& group, const RtAxis& axis) {
  for (int k = 0; k < kRtGroupAxes; ++k) {
    if (group.axes[k] == &axis) return k;
  }
  return -1;
}

// The same from the place the axis took at its group's activation, which every report of
// every cycle finds at once; the search when that place holds another axis.
inline int RtGroupAxisIndexOf(const RtKinematicGroup& group, const RtAxis& axis) {
  const unsigned k = axis.kinematicIndex;
  if (k < kRtGroupAxes && group.axes[k] == &axis) return static_cast<int>(k);
  return RtGroupAxisIndex(group, axis);
}

// The axis's group when that group is active, else null.
inline RtKinematicGroup* RtActiveGroupOf(const RtAxis& axis) {
  RtKinematicGroup* g = axis.kinematicGroup;
  return g != nullptr && (g->flags & kRtGroupActive) != 0 ? g : nullptr;
}

// Recomputes the frame and the rotated tool vector from parameters 6 to 10.
void RtUpdateGroupFrame(RtKinematicGroup& group, const RtResolution& resolution);

// One transform of five values; in and out may be the same array. The resolution's R and
// radians per count turn the angles.
void RtGroupTransform(const RtKinematicGroup& group, RtGroupMode mode, const double in[5],
                      double out[5], const RtResolution& resolution);
// Modes 5 and 3 on their own, as the set-point and actual reports run them every cycle.
void RtGroupToAxes(const RtKinematicGroup& group, const double in[5], double out[5],
                   const RtResolution& resolution);
void RtGroupToTip(const RtKinematicGroup& group, const double in[5], double out[5],
                  const RtResolution& resolution);
