#pragma once
// Services the motion levels call for each running block: the speed plan of the cycle, the
// start trigger, claiming and releasing the block's axes, the movement-ready handshake with
// the drives, the start synchronisation of blocks that share axes, the walk over a block's
// axis entries and the commit of an axis's new target (its step of the cycle).
//
// Speeds are counts per cycle, accelerations counts per cycle squared, lengths counts.
#include <algorithm>
#include <cstdint>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"

// The block's profile is RtMotionBlock's targetPathSpeed .. planState (rt_records.h), v its
// pathSpeed; the start claims are RtMotionHandle's claimMasks and claimCycle, the blocks that
// hold one its startedBlocks.

// Plans the block's speed for this cycle. Conversions to integers truncate toward zero;
// the caller's rounding mode is given back on every exit.
void RtPlanBlockSpeed(RtCoreDescriptor& core, RtMotionBlock& block);

// Trigger kinds: below 5 an input bit, 5 an axis at or above a threshold, 6 at or below.
struct RtBlockTrigger {
  uint8_t kind = 0;
  const uint8_t* inputByte = nullptr;  // kinds below 5
  uint8_t mask = 0;
  uint8_t level = 0;             // the active level, 0 or 1
  const RtAxis* axis = nullptr;  // kinds 5 and 6
  double threshold = 0.0;        // counts
};
// Clears the block's waiting-for-trigger bit when the trigger is met (or the block must stop).
void RtTestBlockTrigger(RtCoreDescriptor& core, RtMotionBlock& block,
                        const RtBlockTrigger& trigger);

// Links every axis of the block to it (stops at an axis still busy with a start).
void RtClaimBlockAxes(RtCoreDescriptor& core, RtMotionBlock& block);
// Returns 1 when the block's axes were handed on to the next block, 0 when not yet.
int RtReleaseBlockAxes(RtCoreDescriptor& core, RtMotionBlock& block);

// The movement-ready handshake with the drives.
void RtRequestMovementReady(RtCoreDescriptor& core, RtMotionBlock& block);
void RtReleaseMovementReady(RtCoreDescriptor& core, RtMotionHandle& handle);
void RtCheckMovementExec(RtCoreDescriptor& core, RtAxis& axis, RtMotionHandle& handle,
                         RtMotionBlock* block);

// Start synchronisation of blocks that share axes.
void RtSyncBlockStart(RtCoreDescriptor& core, RtMotionBlock& block);

// Walks the axis entries of a block's chunk chain: start with a default cursor; each call
// gives the next entry, null after the last.
struct RtBlockAxisCursor {
  RtBlockAxisChunk* chunk = nullptr;
  uint8_t index = 0;
  bool started = false;
};
RtBlockAxisEntry* RtNextBlockAxis(const RtMotionBlock& block, RtBlockAxisCursor& cursor);

// Commits the entry's axis to the new commanded position. The axis's step of the cycle is
// commanded - set-point, saturated to 32 bits, in its position record; the servo level adds
// it to the set-point, so a jump too large for one step is spread over several cycles. The
// axis's step as the commit leaves it (0 without a position record), so that a caller need
// not read back what was just stored. Inline: every moving axis commits in every cycle.
inline int32_t RtCommitAxisTarget(RtCoreDescriptor& /*core*/, RtMotionBlock& block,
                                  RtBlockAxisEntry& entry, int64_t commanded) {
  RtAxis* axis = entry.axis;
  if (axis == nullptr) return 0;
  // A block at its end leaves an axis that another block has moved in this cycle. The servo
  // level clears the cycle bit; an axis it does not prepare keeps the bit, so a block's own
  // earlier commit never holds it back.
  if (Has(block.flags[0], kRtBlockAtEnd) && Has(axis->latchFlags, kRtLatchCycleFlag) &&
      axis->interpolationBlock != nullptr && axis->interpolationBlock != &block) {
    return axis->position != nullptr ? axis->position->step : 0;
  }
  Set(axis->latchFlags, kRtLatchCommitted | kRtLatchCycleFlag);
  const bool first = (entry.flags & kRtEntryCommitted) == 0;
  entry.flags |= kRtEntryCommitted;
  if (!first && Has(block.flags[2], kRtBlock3CornerOverlap)) {
    // A corner overlap: two blocks move the axis, each adds its own change.
    axis->commandedPosition = RtAddSaturated(axis->commandedPosition,
                                             RtSubtractSaturated(commanded, entry.committedTarget));
  } else {
    axis->commandedPosition = commanded;
  }
  entry.committedTarget = commanded;
  RtAxisPosition* p = axis->position;
  if (p == nullptr) return 0;
  // The servo level adds the step to the set-point; a jump that does not fit 32 bits is spread
  // over the cycles at the saturated step.
  const int64_t difference = RtSubtractSaturated(axis->commandedPosition, p->setPoint);
  const auto step = static_cast<int32_t>(std::clamp<int64_t>(difference, INT32_MIN, INT32_MAX));
  p->step = step;
  return step;
}
