#pragma once
// Anticollision margins of motion blocks. Two partner axes share travel space: the signed sum
// of their positions, each less its first offset, must stay within the configured distance.
// The core does not stop an axis there by itself; it gives a block that would cross the limit
// an end margin (path length kept before its end), level 11 brakes to stand that far short, and
// when a partner's block ends the waiting blocks are computed again and may go on.
//
// An axis's block is its interpolation block: cleared at the release, so a partner whose block
// has ended counts with its position alone.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

// RtAnticollisionAxisMargin's in/out flags.
inline constexpr uint8_t kRtAntiPartnerInBlock = 0x1;  // a partner moves in the same block
inline constexpr uint8_t kRtAntiMayLower = 0x2;        // a slot let the margin be lowered

// The margin axis demands of its block, against the running flags and margin of the block's
// earlier axes; both are left unchanged when the axis has nothing to say.
void RtAnticollisionAxisMargin(RtCoreDescriptor& core, RtAxis& axis, uint8_t& flags, float& margin);

// Computes the block's end margin again (level 11, at every planning at the start) and reports
// a change of its held state through motion-event bit 16. Nothing for a block without second
// flag bit 1.
void RtAnticollisionUpdate(RtCoreDescriptor& core, RtMotionBlock& block);

// A block has left level 11: the blocks of its axes' partners are computed again.
void RtAnticollisionUpdatePartners(RtCoreDescriptor& core, RtMotionBlock& block);

// 0 not held at its margin, 1 held, 2 held and the limiting partner's block is held too.
int RtAnticollisionBlockState(const RtMotionBlock& block);
int RtAnticollisionAxisState(const RtAxis& axis);

// Held at its margin: anticollision block creeping (v = 1) with a margin it stands within one
// deceleration step of.
bool RtAnticollisionHeld(const RtMotionBlock& block);
