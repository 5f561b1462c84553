#pragma once
// The motion side of the kinematic groups: a request naming some axes of an active group is
// completed with the others, a group block's step obeys the group's limits (level 11), and
// the axes of a group hand their targets to the group, which commits the axis positions
// once all five have reported (the distribution).
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/motion/rt_motion_build.h"

// Completes the frame: every axis of an active group the request names takes its programmed
// coordinate, and the group's other axes are appended with their transformed coordinates.
// The group keeps the new coordinates only when the block is queued (RtTakeGroupRequests).
// 16: a value that is not finite or no room for the appended entries.
int16_t RtCompleteGroupRequests(RtMotionBuild& build);
void RtTakeGroupRequests(RtMotionBuild& build);

// The axis's coordinate in its active group's commanded tool tip, or false.
bool RtGroupCommandedTip(const RtAxis& axis, double& tip);

// Level 11's step of a group block: s and L after the step, v the speed, p the speed at the
// cycle's start. Nothing for a block outside a group.
void RtLimitGroupStep(const RtMotionBlock& block, int64_t& s, int64_t& L, int64_t& v, int64_t p);

// Option word of a block: its axes take their own targets, not their group's.
inline constexpr uint16_t kRtBlockOptionNoGroup = 1u << 0;

// The set-point report's two rare steps: the first report of a cycle takes the block's entries
// in the group's order, the fifth commits the group. Both true.
bool RtFirstGroupSetPoint(RtCoreDescriptor& core, RtMotionBlock& block, RtKinematicGroup& group,
                          int index);
bool RtCommitGroup(RtCoreDescriptor& core, RtMotionBlock& block, RtKinematicGroup& group);

// The set-point report: true when the entry's target went to its axis's group. Inline: the
// distribution asks for every entry of every cycle, and four of a group's five reports only
// store their coordinate.
inline bool RtGroupSetPointReport(RtCoreDescriptor& core, RtMotionBlock& block,
                                  RtBlockAxisEntry& entry, int64_t target) {
  if ((block.optionWord & kRtBlockOptionNoGroup) != 0 || entry.axis == nullptr) return false;
  RtKinematicGroup* g = RtActiveGroupOf(*entry.axis);
  const int index = g != nullptr ? RtGroupAxisIndexOf(*g, *entry.axis) : -1;
  if (index < 0) return false;
  g->values[kRtGroupCommandedTip][index] = static_cast<double>(target);
  const uint16_t reported = g->reportedMasks[1];
  if (reported == 0) return RtFirstGroupSetPoint(core, block, *g, index);
  const auto mask = static_cast<uint16_t>(reported | (1u << index));
  g->reportedMasks[1] = mask;
  if (mask != (1u << kRtGroupAxes) - 1) return true;
  return RtCommitGroup(core, block, *g);
}
