// The motion-block branches of the completion dispatcher.
//
// A block that ends (3) counts towards its handle's done counter, switches its end output
// and is freed with -1 (-2 for the return move of cycle start) to its word; the blocks that
// follow it and are marked to end with it are freed in the same dispatch. A block that is
// stopped (7) puts its axes' commanded positions where they are; a block that closes its
// handle (kRtBlock4ClosesHandle) also ends the handle's wait and word. A homing block that met
// its switch becomes the release move instead and is not freed.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/levels/rt_completion_internal.h"
#include "driver/core/levels/rt_condition_level.h"
#include "driver/core/motion/rt_block_planner.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/points/rt_point_services.h"

namespace {

using namespace rt_completion;

constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

// Seventh flag word.
constexpr uint16_t kFlag7PositionHandOver = Bit(7);
// Position record interpolation flags.
constexpr uint16_t kInterpolationHandOver = Bit(3);
// Handle option and notice bits.
constexpr uint16_t kOptionNoCount = Bit(4);
constexpr uint16_t kNoticeTargetReached = Bit(1);
constexpr uint16_t kNoticeUncounted = Bit(4);
constexpr uint16_t kNoticeStopped = Bit(6);

constexpr int16_t kReturnMoveWord = -2;

// A homing search (kRtBlock1Homing) whose block is stopped by its switch becomes the
// release move back off the switch, on level 6; one stopped while the hold has every axis at
// rest, and a stopped release move, end instead.
constexpr uint16_t kReleaseFirstFlags = kRtBlockLast | kRtBlock1Homing;
constexpr uint16_t kReleaseSecondKeep = kRtBlock2InterpolatedVirtual;
constexpr uint16_t kReleaseFourthKeep = kRtBlock4Transparent | kRtBlock4NoOutput;
constexpr uint16_t kReleaseSixthKeep =  // the ramp shape and bits 9-11
    kRtBlock6RampBits | Bit(9) | kRtBlock6MovementReadyPending | kRtBlock6MovementReady;

RtAxis* HandOverAxis(const RtMotionBlock& block) {
  if (!Has(block.flags7, kFlag7PositionHandOver)) return nullptr;
  const RtBlockAxisChunk* chunk = block.firstChunk;
  if (chunk == nullptr || chunk->used == 0) return nullptr;
  return chunk->entries[0].axis;
}

void ClearHandOver(RtAxis& axis) {
  if (axis.position != nullptr) {
    axis.position->optionFlags =
        static_cast<uint16_t>(axis.position->optionFlags & ~kInterpolationHandOver);
  }
}

// The blocks after this one that end together with it: each raises event bit 2, signals its
// word and is freed. Called with the block that ended already freed, so next is taken first.
void FreeFollowers(RtCoreDescriptor& core, RtMotionBlock* next, uint32_t event) {
  while (next != nullptr && Has(next->flags[3], kRtBlock4EndsWithPrevious)) {
    RtMotionBlock* after = next->next;
    RaiseEvent(core, event);
    RtSignalWord(next->statusWord);
    next->statusWord = nullptr;
    RtFreeMotionBlock(core, *next);
    next = after;
  }
}

// The end of a block that closes its handle, or of one that was stopped.
void EndStoppedBlock(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtMotionHandle* handle = block.handle;
  if (handle != nullptr && Has(block.flags[3], kRtBlock4ClosesHandle)) {
    handle->optionFlags = static_cast<uint16_t>(handle->optionFlags & ~kRtOptionsGiven);
    RtAnswerEndOfHandle(core, *handle);
  }
  if (handle != nullptr) {
    for (int n = 1; n <= 64 && static_cast<uint32_t>(n) <= core.counts.axes; ++n) {
      if ((handle->axisMask & (uint64_t{1} << (n - 1))) == 0) continue;
      RtAxis& axis = core.axes[n - 1];
      axis.heldCommandPosition = axis.commandedPosition;
    }
  }
  int16_t* word = block.statusWord;
  block.statusWord = nullptr;
  RtMotionBlock* next = block.next;
  RtFreeMotionBlock(core, block);
  RaiseEvent(core, kRtEventBlockStopped);
  RtSignalWord(word);
  FreeFollowers(core, next, kRtEventBlockDone);
}

// Step 5 of a block's end: a handle-closing block ends as a stopped one; others are freed.
// A search that ends without a reference is over all the same: an axis left marked as
// homing would pass for one that may move absolutely before it is referenced.
void EndSearch(const RtMotionBlock& block) {
  const RtBlockAxisChunk* chunk = block.firstChunk;
  RtAxis* axis = chunk != nullptr && chunk->used > 0 ? chunk->entries[0].axis : nullptr;
  if (axis == nullptr || Has(axis->stateFlags, kRtStateReferenced)) return;
  axis->stateFlags = static_cast<uint16_t>(axis->stateFlags & ~kRtStateHoming);
}

void EndDoneBlock(RtCoreDescriptor& core, RtMotionBlock& block) {
  if (Has(block.flags[0], kRtBlock1Homing)) EndSearch(block);
  if (Has(block.flags[3], kRtBlock4ClosesHandle)) {
    EndStoppedBlock(core, block);
    return;
  }
  const bool returnMove = Has(block.flags[3], kRtBlock4DirectEntry);
  int16_t* word = block.statusWord;
  block.statusWord = nullptr;
  RtMotionBlock* next = block.next;
  RtFreeMotionBlock(core, block);
  if (returnMove) {
    RtConfigRecord& config = *core.config;
    config.flags1 = static_cast<uint16_t>((config.flags1 | kRtReturnDone) & ~kRtHoldComplete);
  }
  RaiseEvent(core, kRtEventBlockDone);
  if (word != nullptr) *word = returnMove ? kReturnMoveWord : -1;
  FreeFollowers(core, next, kRtEventBlockDone);
}

void CountBlock(RtMotionBlock& block, bool countsNothing) {
  RtMotionHandle* handle = block.handle;
  if (handle == nullptr) return;
  // Blocks behind a fired condition count in neither counter; those of a handle with blending
  // off run and count as any other.
  if (Has(block.flags[3], kRtBlock4Transparent) ||
      RtBlocksAfterConditionDropped(handle->optionFlags)) {
    return;
  }
  if (countsNothing) {
    handle->noticeBits = static_cast<uint16_t>(handle->noticeBits | kNoticeUncounted);
    return;
  }
  handle->doneCounter += uint32_t{block.repeatCount} + 1;
  if (handle->doneCounter == handle->targetCounter) {
    handle->noticeBits = static_cast<uint16_t>(handle->noticeBits | kNoticeTargetReached);
  }
}

void Notice(RtMotionBlock& block, uint16_t bits) {
  if (block.handle != nullptr) {
    block.handle->noticeBits = static_cast<uint16_t>(block.handle->noticeBits | bits);
  }
}

// Level 10 found the switch closed on its first look, before the search had moved (a pass
// that waits marks the block), and it still is. Modes that take no switch phase (marker
// space, preset) meet at once and are not meant.
bool StartedOnItsSwitch(const RtMotionBlock& block) {
  constexpr uint16_t kNotAnInput = kRtConditionValue | kRtConditionAtMost | kRtConditionPress;
  if (block.conditionPoint == 0 || Has(block.conditionFlags, kNotAnInput) ||
      Has(block.conditionFlags, kRtConditionWaiting) ||
      Has(block.flags[4], kRtBlock5HomingMode1 | kRtBlock5HomingPreset)) {
    return false;
  }
  const uint8_t level = Has(block.conditionFlags, kRtConditionActiveHigh) ? 1 : 0;
  const uint8_t mask = static_cast<uint8_t>(block.conditionValue & 0xFF);
  return RtTestBit(level, mask, block.conditionPoint) == 1;
}

void TurnIntoReleaseMove(RtMotionBlock& block) {
  RtBlockAxisChunk* chunk = block.firstChunk;
  RtBlockAxisEntry* entry = chunk != nullptr && chunk->used > 0 ? &chunk->entries[0] : nullptr;
  RtAxis* axis = entry != nullptr ? entry->axis : nullptr;
  if (axis == nullptr) return;
  const bool marker = Has(block.flags[4], kRtBlock5HomingMode1);
  double distance = std::fabs(static_cast<double>(axis->homingRelease[marker ? 1 : 0]));
  if (StartedOnItsSwitch(block)) {
    // It stands somewhere on the cam, not just past its edge: it may travel as far to leave
    // the switch as the search would have to find it. Level 6 ends the move at the marker.
    distance = std::max(distance, std::fabs(static_cast<double>(axis->homingSpace)));
  }
  if (RtMotionHandle* handle = block.handle) {
    handle->optionFlags = static_cast<uint16_t>(handle->optionFlags & ~kOptionNoCount);
    handle->startedBlocks = 0;
  }
  block.endCode = 0;
  block.flags[0] = kReleaseFirstFlags;
  block.flags[1] = static_cast<uint16_t>(block.flags[1] & kReleaseSecondKeep);
  block.flags[2] = 0;
  block.flags[3] = static_cast<uint16_t>(block.flags[3] & kReleaseFourthKeep);
  block.flags[5] = static_cast<uint16_t>(block.flags[5] & kReleaseSixthKeep);
  block.taskLevel = LevelNumber(RtLevel::kHoming);
  block.plannedLength = distance;
  block.speed = std::min(block.speed, axis->markerSpeed);
  entry->cosine = -entry->cosine;  // back the way it came
  const double direction = entry->cosine < 0 ? -1.0 : 1.0;
  entry->target =
      axis->commandedPosition + static_cast<int64_t>(std::llround(direction * distance));
  RtReplanBlock(&block);
  // The plan does not start it: with the started count at 0 the walk of the queue does.
  if (block.handle != nullptr) RtStartQueuedBlocks(*block.handle);
}

}  // namespace

void RtCompleteBlockDone(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtCancelAndClearTimedWait(core, core.config->cycleStartWait);
  block.endCode = 0;
  if (RtAxis* axis = HandOverAxis(block)) ClearHandOver(*axis);
  const bool countsNothing =
      Has(block.flags[0], kRtBlock1CountsNothing) && block.endOutputCount == 0;
  if (block.endOutputPoint != 0) {
    RtSetBit(1, block.endOutputBit, block.endOutputPoint);
    RaiseEvent(core, kRtEventBlockEndOutput);
  }
  CountBlock(block, countsNothing);
  EndDoneBlock(core, block);
}

void RtCompleteBlockStopped(RtCoreDescriptor& core, RtMotionBlock& block) {
  block.endCode = 0;
  if (RtAxis* axis = HandOverAxis(block)) {
    ClearHandOver(*axis);
    const bool offset = (axis->stateFlags & kRtStateSubtractReversal) != 0;
    const int64_t gantry = offset ? static_cast<int64_t>(axis->gantryOffset) : 0;
    axis->heldCommandPosition = axis->actualPosition - gantry;
    if (axis->position != nullptr) {
      const int64_t actual = axis->position->actualCopy;
      axis->position->setPoint = actual;
      axis->commandedPosition = actual - gantry;
    }
  }
  if (Has(block.flags[0], kRtBlock1Homing)) {
    // The block's second flag bit 3 is the speed plan's: every planned block has it. A
    // release move that is stopped ends too: turned again it would head back to the switch.
    if ((core.config != nullptr && Has(core.config->flags2, kRtHoldAllAtRest)) ||
        block.taskLevel == LevelNumber(RtLevel::kHoming)) {
      block.flags[0] = static_cast<uint16_t>(block.flags[0] & ~kRtBlock1Homing);
      EndSearch(block);
      EndDoneBlock(core, block);
    } else {
      TurnIntoReleaseMove(block);  // planned afresh: its profile is no longer valid
    }
    return;
  }
  if (Has(block.flags[3], kRtBlock4JogLike)) {
    Notice(block, kNoticeStopped);
    EndDoneBlock(core, block);
    return;
  }
  Notice(block, kNoticeStopped);
  EndStoppedBlock(core, block);
}

void RtCompleteBlockMarked(RtCoreDescriptor& core, RtMotionBlock& block) {
  block.endCode = 0;
  RaiseEvent(core, kRtEventBlockMarked);
}
