#pragma once
// The end of a motion block in level 11: an output-only block writes its output and
// completes; a block at its end releases its movement-ready outputs and axes, leaves level
// 11, takes its end code (3 done, 7 stopped), is posted to level 18 and starts the following
// blocks of its handle that may now run. A stopped block of a handle without the handle's
// own stop leaves level 11 without a completion and stays queued.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/motion/rt_block_services.h"

// What became of the block in this pass.
enum class RtBlockEndResult : uint8_t {
  kWaiting = 0,    // still in level 11: the pass ends here and the block comes back next cycle
  kLeft = 1,       // removal from level 11 posted without a completion (stays queued, or
                   // an output-only block of a core that posts no completions)
  kCompleted = 2,  // removal from level 11 posted and the block posted to level 18 (or
                   // already posted there by its task level)
};

// An output-only block (fourth flag bit 6), in place of the block's motion in the pass.
RtBlockEndResult RtRunOutputBlock(RtCoreDescriptor& core, RtMotionBlock& block);

// A block at its end after its distribution (first flag bit 8); after a hand-over, the block
// that handed over. Starts the followers of a completed block.
RtBlockEndResult RtCompleteBlockAtEnd(RtCoreDescriptor& core, RtMotionBlock& block);

// Starts the blocks that follow a completed block of its handle, up to the allowed count
// (overlap chains), in queue order. RtCompleteBlockAtEnd runs it; exposed for its tests.
void RtStartFollowingBlocks(RtCoreDescriptor& core, RtMotionBlock& completed);

// The start trigger of a block. The block record carries none yet, so a block is tested with
// an unbound input (met at once) unless a source is installed (tests); returns the one
// replaced.
using RtBlockTriggerSource = RtBlockTrigger (*)(const RtMotionBlock& block);
RtBlockTriggerSource RtInstallBlockTriggerSource(RtBlockTriggerSource source);
