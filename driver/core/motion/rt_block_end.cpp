// The end of a motion block in level 11: output-only blocks, the completion of a block at
// its end and the start of the blocks that follow it.
//
// Posting is all this does to the task levels: the removal from level 11 and the insertion
// into level 18 are applied by levels 1 and 2, and the completion dispatcher frees the block
// there. A block is never touched again here once it has been posted to level 18.
#include "driver/core/motion/rt_block_end.h"

#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_block_walks.h"
#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/motion/rt_anticollision.h"
#include "driver/core/motion/rt_block_services.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

// The block's flag bits are named in rt_block_flags.h; these are the ones only the block's
// end uses.
// The stop state a follower takes over from the block that started it.
constexpr uint16_t kF1Inherited =
    kRtBlockStopRequested | kRtBlockStoppedByHandle | kRtBlockStopCondition;
// Handle.
constexpr uint16_t kHandleProbeFirst = Bit(5);
constexpr uint16_t kHandleProbeSecond = Bit(6);
constexpr uint16_t kHandleMovementReady = Bit(8);
constexpr uint16_t kOptionNoRun = Bit(4);
constexpr uint16_t kOptionHoldSpeed = Bit(5);
constexpr uint16_t kOptionHoldAfterBlock = Bit(10);
// Configuration.
constexpr uint16_t kConfig2NoOutputCompletion = Bit(1);
constexpr uint16_t kSystemStateStopped = 7;

constexpr uint16_t kDone = static_cast<uint16_t>(RtEndCode::kBlockDone);
constexpr uint16_t kStopped = static_cast<uint16_t>(RtEndCode::kBlockStopped);

void PostRemove(RtCoreDescriptor& core, RtLevel level, RtMotionBlock& block) {
  if (core.state != nullptr) {
    RtPostTaskRemove(*core.state, level, &block);
  } else {
    RtPostTaskRemove(level, &block);
  }
}

void PostInsert(RtCoreDescriptor& core, RtLevel level, RtMotionBlock& block) {
  if (core.state != nullptr) {
    RtPostTaskInsert(*core.state, level, &block);
  } else {
    RtPostTaskInsert(level, &block);
  }
}

// The block that must stand together with a stopped one: the nearest earlier planned block
// that moves, else the nearest later one unless it still waits for the start
// synchronisation.
RtMotionBlock* StopNeighbour(RtMotionBlock& block) {
  for (RtMotionBlock* p = block.previous; p != nullptr; p = p->previous) {
    if (!RtBlockMovesNothing(*p) && Has(p->flags[0], kRtBlockPlanned)) return p;
  }
  RtMotionBlock* n = RtNextMovingBlock(block);
  if (n != nullptr && Has(n->flags[0], kRtBlock1StartSync)) return nullptr;
  return n;
}

RtBlockTriggerSource gTriggerSource = nullptr;

void TestTrigger(RtCoreDescriptor& core, RtMotionBlock& block) {
  const RtBlockTrigger trigger =
      gTriggerSource != nullptr ? gTriggerSource(block) : RtBlockTrigger{};
  RtTestBlockTrigger(core, block, trigger);
}

bool AnySpindleStopping(RtCoreDescriptor& core) {
  if (core.spindles.data == nullptr) return false;
  return RtSpindleTable(core).stopMask != 0;
}

// An overlap-by-parameter block hands its axes from the handle's claimed mask to the mask of
// the axes its waiting blocks want.
void MoveStartClaim(RtMotionHandle& handle, uint64_t axisMask) {
  handle.claimMasks[0] &= ~axisMask;
  handle.claimMasks[1] |= axisMask;
}

void Decrement(uint8_t& count) {
  if (count > 0) --count;
}

// Gives back the movement-ready outputs of a block that is not the last one; true when the
// block must wait for them.
bool ReleaseMovementReady(RtCoreDescriptor& core, RtMotionBlock& block, RtMotionHandle& h) {
  uint16_t* f = block.flags;
  if (!Has(f[5], kRtBlock6MovementReady) || Has(f[0], kRtBlockLast)) return false;
  if (Has(f[0], kRtBlock1Homing) && block.taskLevel != LevelNumber(RtLevel::kHoming)) return false;
  if (!Has(h.optionFlags, kRtOptionsGiven)) Clear(h.flagsA, kHandleMovementReady);
  Clear(f[5], kRtBlock6MovementReady);
  RtBlockAxisCursor cursor;
  while (RtBlockAxisEntry* entry = RtNextBlockAxis(block, cursor)) {
    if (entry->axis != nullptr) RtCheckMovementExec(core, *entry->axis, h, &block);
  }
  return Has(f[5], kRtBlock6MovementReady) && !Has(h.optionFlags, kRtOptionsGiven);
}

// The end code of a stopped block that stands; false when the block is not completed but
// only leaves the level (kept in the queue).
bool StoppedEndCode(RtCoreDescriptor& core, RtMotionBlock& block, RtMotionHandle& h,
                    uint16_t& code) {
  uint16_t* f = block.flags;
  Clear(f[0], kRtBlock1BlendsIntoNext);
  bool asUnrun = !Has(h.optionFlags, kOptionNoRun);
  if (!asUnrun) {
    const bool homingEnded =
        Has(f[0], kRtBlock1Homing) &&
        (Has(f[5], kRtBlock6ErrorStop) ||
         (core.config != nullptr && core.config->systemState == kSystemStateStopped));
    if (homingEnded) {
      Clear(h.optionFlags, kOptionNoRun);
      asUnrun = true;
    } else {
      code = h.startedBlocks == 1 ? kStopped : kDone;
      return true;
    }
  }
  if (!Has(f[0], kRtBlockStoppedByHandle)) return false;
  if (h.startedBlocks == 1) Set(f[3], kRtBlock4ClosesHandle);
  code = kDone;
  return true;
}

}  // namespace

RtBlockTriggerSource RtInstallBlockTriggerSource(RtBlockTriggerSource source) {
  const RtBlockTriggerSource replaced = gTriggerSource;
  gTriggerSource = source;
  return replaced;
}

RtBlockEndResult RtRunOutputBlock(RtCoreDescriptor& core, RtMotionBlock& block) {
  uint16_t* f = block.flags;
  if (Has(f[3], kRtBlock4OutputWaitsTrigger)) TestTrigger(core, block);
  // A block without a trigger writes at once; one with a trigger once it is met.
  if (!Has(f[2], kRtBlock3WaitTrigger) && !Has(f[3], kRtBlock4OutputWritten)) {
    Set(f[3], kRtBlock4OutputWritten);
    if (block.endOutputPoint != 0) {
      if (block.endOutputPolarity != 0) {
        RtSetBit(1, block.endOutputBit, block.endOutputPoint);
      } else {
        RtClearBit(1, block.endOutputBit, block.endOutputPoint);
      }
      block.endOutputPoint = 0;
    }
  }
  bool post = true;
  if (Has(f[0], kRtBlockStoppedByHandle)) {
    if (block.handle != nullptr && block.handle->startedBlocks == 0)
      Set(f[3], kRtBlock4ClosesHandle);
  } else if (core.config != nullptr && Has(core.config->flags2, kConfig2NoOutputCompletion)) {
    post = false;
  } else if (!Has(f[3], kRtBlock4OutputWritten)) {
    return RtBlockEndResult::kWaiting;
  }
  if (post) {
    if (block.taskLevel != 0 && !Has(f[1], kRtBlock2LevelFinished)) {
      Set(f[1], kRtBlock2LevelWaiting);
      return RtBlockEndResult::kWaiting;
    }
    Set(f[1], kRtBlock2CompletionPosted);
  }
  block.endCode =
      Has(f[3], kRtBlock4OutputStops) && Has(f[3], kRtBlock4OutputWritten) ? kStopped : kDone;
  PostRemove(core, RtLevel::kInterpolation, block);
  Clear(f[0], kRtBlockPlanned);
  if (!post) return RtBlockEndResult::kLeft;
  PostInsert(core, RtLevel::kCompletion, block);
  return RtBlockEndResult::kCompleted;
}

RtBlockEndResult RtCompleteBlockAtEnd(RtCoreDescriptor& core, RtMotionBlock& block) {
  uint16_t* f = block.flags;
  if (block.handle == nullptr) {  // not a queued block: it only leaves the level
    PostRemove(core, RtLevel::kInterpolation, block);
    return RtBlockEndResult::kLeft;
  }
  RtMotionHandle& h = *block.handle;
  // What the block still waits for: its movement-ready outputs, its settling, its task level.
  if (ReleaseMovementReady(core, block, h)) return RtBlockEndResult::kWaiting;
  if (Has(f[0], kRtBlockLast) || Has(f[1], kRtBlock2SettlingBegun))
    return RtBlockEndResult::kWaiting;
  if (block.taskLevel != 0 && !Has(f[1], kRtBlock2LevelFinished)) {
    Set(f[1], kRtBlock2LevelWaiting);
    return RtBlockEndResult::kWaiting;
  }
  // Corner overlap gives its axes on; a stopped block waits for its neighbour to stand and
  // then one more pass.
  if (Has(f[2], kRtBlock3CornerOverlap)) RtReleaseBlockAxes(core, block);
  if (Has(f[0], kRtBlockStopRequested)) {
    if (h.startedBlocks == 2) {
      if (RtMotionBlock* other = StopNeighbour(block)) {
        if (block.pathSpeed != 0 || other->pathSpeed != 0) return RtBlockEndResult::kWaiting;
        Set(other->flags[0], kRtBlockAtEnd);
        Set(other->flags[3], kRtBlock4StopWaitAtEnd);
      }
    }
    if (!Has(f[3], kRtBlock4StopWaitAtEnd)) {
      Set(f[3], kRtBlock4StopWaitAtEnd);
      return RtBlockEndResult::kWaiting;
    }
  }
  // A persistent block ends only after a spindle stop in progress.
  if (Has(f[3], kRtBlock4Persistent) && core.config != nullptr &&
      Has(core.config->flags1, kRtSpindlesStopping) && AnySpindleStopping(core)) {
    return RtBlockEndResult::kWaiting;
  }
  // The block leaves level 11; the blocks of its axes' partners get their margins again.
  PostRemove(core, RtLevel::kInterpolation, block);
  RtAnticollisionUpdatePartners(core, block);
  if (Has(h.optionFlags, kOptionHoldAfterBlock)) Set(h.optionFlags, kOptionHoldSpeed);
  // The end code.
  uint16_t code = kDone;
  if (Has(f[4], kRtBlock5Retargeted | kRtBlock5NoRoom)) {
    if (Has(f[4], kRtBlock5Retargeted)) {
      Set(h.flagsA, kHandleProbeFirst);
    } else {
      Set(h.flagsA, kHandleProbeSecond);
      Clear(h.flagsA, kHandleProbeFirst);
    }
    code = h.startedBlocks == 1 ? kStopped : kDone;
  } else if (Has(f[0], kRtBlockStopRequested) && !Has(f[3], kRtBlock4Persistent) &&
             block.pathSpeed == 0) {
    if (!StoppedEndCode(core, block, h, code)) {
      // Stopped from outside its handle: it stays queued, to be planned and started again.
      Decrement(h.startedBlocks);
      Clear(f[0], kRtBlockPlanned);
      return RtBlockEndResult::kLeft;
    }
  }
  // The completion, unless its task level has posted it already.
  bool posted = false;
  if (!Has(f[1], kRtBlock2CompletionPosted)) {
    block.endCode = code;
    Set(f[1], kRtBlock2CompletionPosted);
    posted = true;
  }
  if (Has(f[2], kRtBlock3OverlapKind) && !Has(f[0], kRtBlock1BlendsIntoNext)) {
    if (RtMotionBlock* earlier = RtPreviousMovingBlock(block))
      Clear(earlier->flags[0], kRtBlock1BlendsIntoNext);
  }
  // The handle counts it out, and the blocks behind it may start.
  Decrement(h.startedBlocks);
  if (Has(f[2], kRtBlock3ParameterOverlap)) MoveStartClaim(h, block.axisMask);
  RtStartFollowingBlocks(core, block);
  Clear(f[0], kRtBlockPlanned);
  // Posted last: from here the block belongs to level 18.
  if (posted) PostInsert(core, RtLevel::kCompletion, block);
  return RtBlockEndResult::kCompleted;
}

void RtStartFollowingBlocks(RtCoreDescriptor& core, RtMotionBlock& completed) {
  (void)core;
  RtMotionHandle* handle = completed.handle;
  if (handle == nullptr) return;
  RtMotionHandle& h = *handle;
  RtMotionBlock* current = &completed;
  // Behind a handle with blending off (option bits 4 and 5 together) no block blends, and
  // each one that completes at rest starts the next as a blending one would.
  const bool blendingOff =
      Has(h.optionFlags, kRtBlendingOff4) && Has(h.optionFlags, kRtBlendingOff5);
  // Every step moves to a later block of the queue, so the walk ends with the queue.
  while (Has(current->flags[0], kRtBlock1BlendsIntoNext) ||
         (blendingOff && current == &completed)) {
    RtMotionBlock* next = RtNextMovingBlock(*current);
    if (next == nullptr) break;
    if (Has(next->flags[0], kRtBlockStarted)) {
      current = next;
      continue;
    }
    if (!Has(next->flags[0], kRtBlockPlanned)) break;
    const uint16_t kind = next->flags[2] & kRtBlock3OverlapKind;
    unsigned allowed = 1;
    if (kind != 0 && kind == (current->flags[2] & kRtBlock3OverlapKind)) {
      // The handle's allowed overlap is 1..16; a record outside that is read as its bound.
      const unsigned overlap =
          h.allowedOverlap < 1 ? 1u : (h.allowedOverlap > 16 ? 16u : h.allowedOverlap);
      allowed = kind == kRtBlock3ParameterOverlap ? overlap : 2;
    }
    if (h.startedBlocks >= allowed) break;
    Set(next->flags[0], kRtBlockStarted);
    ++h.startedBlocks;
    next->flags[0] = static_cast<uint16_t>((next->flags[0] & ~kF1Inherited) |
                                           (completed.flags[0] & kF1Inherited));
    next->planState = static_cast<uint8_t>((next->planState & ~kRtPlanWaiting) |
                                           (completed.planState & kRtPlanWaiting));
    RtScheduleBlock(next);
    if (kind == 0) break;
    current = next;
  }
}
