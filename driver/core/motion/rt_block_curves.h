#pragma once
// Blended corners: the tangents at the junctions of a curve group and the cubic of one
// block. Errors go into the configuration's error word.
//
// A curve block (third flag bit 4) keeps the bit while its end tangent may still change:
// it is the queue's last curve block and waits for look-ahead (third flag bit 3), or, for
// blend kind 3, fewer than four curve blocks follow it. Once settled its cubic is built
// and third flag bits 3 and 4 are cleared. A group ends at a block without bit 4 after
// it, or when its last block does not wait for look-ahead; then handle option bit 1 is
// cleared.
//
// Writes: the queued blocks' records from the first curve block on (tangents and curve of
// their axis entries), third flag bit 3 of every queued block, and the handle's option
// flags and blend group. Nothing on axes, nothing else on entries.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

// Blocks from the first curve block to the queue's end that one smoothing may touch.
inline constexpr int kRtCurveWindowBlocks = 8;
// Rounds of the kind-3 tangent solution before it counts as not settled.
inline constexpr int kRtCurveSplineRounds = 32;

void RtSmoothCorners(RtCoreDescriptor& core, RtMotionBlock& block);
void RtBuildCurve(RtCoreDescriptor& core, RtMotionBlock& block);
