#pragma once
// Interpolated virtual moves: a block that runs straight in a pair's plane while its entries
// drive the pair's joints. Before the block is queued the whole path is sampled into joint
// values (RtCheckVirtualPath); in every cycle the distribution turns the coordinates of the
// cycle into joint values again, keeps them continuous, and holds the path's profile to what
// every joint can follow (RtVirtualJointTarget).
//
// Entries of such a block (bit 0 of their flags): target = the joint's end, start and
// current = the coordinate (counts), cosine = the coordinate's share of the path. The extra
// record holds per pair the coordinates and joint values of the cycle and the virtual end.
#include <cstdint>

#include "driver/core/motion/rt_motion_build.h"

struct RtBlockAxisEntry;

// After the block's geometry: its virtual entries become their joints', the path is sampled
// (at most 32767 samples, an incremental path cut at its last reachable sample after at most
// 10 refinements), the block's deceleration lowered for the joints, and the joints' end
// values written. 19: out of the arm's reach or outside a travel; 61, 62: into an overtravel
// switch (absolute moves).
int16_t RtCheckVirtualPath(RtMotionBuild& build);

// The path check's samples of a path of length counts: one every 10 units, rounded, and two
// more, so that even a path of length 0 is sampled at its end; at most 32767.
int RtVirtualSampleCount(double length, double resolution);

// One accepted sample of the path check: the joints' changes since the previous sample
// (whose values are updated). At the last sample the block's deceleration becomes at most
// what lets each joint brake within its own deceleration limit.
struct RtVirtualSampleJoints {
  const RtAxis* joints[3];  // null: the pair has no such joint
  double previous[3];       // in: the previous sample's values; out: this sample's
  bool oneLinkOrientation;  // kinds 2 and 3: the third joint turns with j1 alone
};
void RtLimitVirtualDeceleration(RtMotionBlock& block, RtVirtualSampleJoints& joints,
                                const double (&values)[3], double step, bool last,
                                double resolution);

// The target of the cycle of a joint entry (bit 0) of an interpolated virtual move: the
// first entry of a pair in a pass interpolates the pair's coordinates, solves its joints and
// limits the block's profile for them.
int64_t RtVirtualJointTarget(RtCoreDescriptor& core, RtMotionBlock& block, RtBlockAxisEntry& entry,
                             bool handedOver);

// The end target of a joint entry of an interpolated virtual move at its block's end: a pair
// with a linear second link first turns its arm over when the end lies half a turn away from
// where the first joint stands (once per pass; not with option word bit 1).
int64_t RtVirtualJointEndTarget(RtCoreDescriptor& core, RtMotionBlock& block,
                                RtBlockAxisEntry& entry);

// A third joint (entry bit 12) at its rotary target: the target less the arm's orientation
// (atEnd: the orientation of the joints' end values).
int64_t RtVirtualThirdJointTarget(const RtCoreDescriptor& core, const RtMotionBlock& block,
                                  const RtBlockAxisEntry& entry, int64_t target, bool atEnd);
