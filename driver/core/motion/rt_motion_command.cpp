#include "driver/core/motion/rt_motion_command.h"

#include <cmath>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/motion/rt_block_geometry.h"
#include "driver/core/motion/rt_block_planner.h"
#include "driver/core/motion/rt_group_motion.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/motion/rt_motion_targets.h"
#include "driver/core/motion/rt_virtual_paths.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kNoReferenceAxis = 2;
constexpr int16_t kResend = 12;
constexpr int16_t kNoResources = 13;
constexpr int16_t kNoExtra = 14;
constexpr int16_t kQueueWithoutOptions = 15;
constexpr int16_t kBadRequest = 16;
constexpr int16_t kBlockWaiting = 46;
constexpr int16_t kLookAheadFull = 57;
constexpr int16_t kHandleLocked = 59;
constexpr int16_t kStopWhileIdle = 75;

constexpr uint16_t kStateReturning = 10;
constexpr uint16_t kStateAutomaticOff = 7;

// Chunks hold three axis entries; outside states 10 and 7 one block and six chunks stay
// free for the moves that must always be possible (return, stop).
constexpr uint16_t kEntriesPerChunk = 3;
constexpr uint16_t kReserveBlocks = 1;
constexpr uint16_t kReserveChunks = 6;

constexpr uint8_t kStraightPath = 11;
constexpr uint8_t kCircularPath = 0;
constexpr uint8_t kReferenceKind5 = 5;
constexpr uint8_t kReferenceKind6 = 6;

constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

// Condition flags.
constexpr uint16_t kConditionPolarity = Bit(0);
constexpr uint16_t kConditionSignPositive = Bit(1);
constexpr uint16_t kConditionSignNegative = Bit(2);
constexpr uint16_t kConditionAxisOutput = Bit(7);

bool AllFinite(const RtMotionFrame& f) {
  const double values[] = {f.speed, f.acceleration, f.deceleration, f.value3, f.value4};
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  const bool reference = Has(f.options, kRtMotionReference5 | kRtMotionReference6);
  return !reference || std::isfinite(f.reference.value);
}

// Validation steps 1-3: refusals before anything changes.
int16_t Validate(const RtMotionBuild& build) {
  const RtMotionFrame& frame = *build.frame;
  const RtCoreDescriptor& core = *build.core;
  const RtConfigRecord& config = *core.config;
  const uint16_t state = config.systemState;
  const bool absolute = !Has(frame.kind, kRtMotionDistances);
  if (build.interpreterEntry && absolute &&
      (state == kStateReturning || state == kStateAutomaticOff)) {
    return kResend;
  }
  if (config.partialEmergencyMask != 0 && state != kStateReturning) return kResend;

  // n counts the axes; a circle's two centre entries and the values after the axes (three
  // for codes 26 and 27, one for the output move's axis form) must fit the frame too.
  const uint16_t n = frame.count;
  const bool circle = Has(frame.kind, kRtMotionCircular);
  if (n < 1 || (circle && n < 2)) return kBadRequest;
  const uint32_t used = uint32_t{n} + (circle ? 2u : 0u) +
                        (Has(frame.kind, kRtMotionCodes26And27) ? 3u : 0u) +
                        (Has(frame.kind, kRtMotionOutputAxisForm) ? 1u : 0u);
  if (used > kRtMotionFrameEntries) return kBadRequest;
  if (!AllFinite(frame)) return kBadRequest;

  uint32_t blocks = 1;
  uint32_t chunks = (n + kEntriesPerChunk - 1u) / kEntriesPerChunk;
  if (state != kStateReturning && state != kStateAutomaticOff) {
    blocks += kReserveBlocks;
    chunks += kReserveChunks;
  }
  if (core.motionBlocks.freeCount < blocks || core.axisChunks.freeCount < chunks) {
    return kNoResources;
  }
  return kOk;
}

// Validation step 4: the frame's handle, or a new one; nothing of it changes.
int16_t DefineHandle(RtMotionBuild& build) {
  RtCoreDescriptor& core = *build.core;
  RtHandleDefinition d;
  d.handle = build.frame->handle;
  for (int i = 0; i < 3; ++i) d.limits[i] = d.overrides[i] = -1;
  d.optionCode = -1;
  const uint64_t usedBefore = core.motionHandleUseMask;
  RtDefineMotionHandle(core, d);
  if (d.status != RtHandleStatus::kOk) return static_cast<int16_t>(d.status);
  build.handleCreated = core.motionHandleUseMask != usedBefore;
  build.handle = RtFindMotionHandle(core, d.handle);
  return build.handle != nullptr ? kOk : static_cast<int16_t>(RtHandleStatus::kInvalid);
}

// Validation steps 5-6: a locked handle, and what its queue allows behind it.
int16_t CheckHandle(const RtMotionBuild& build) {
  const RtMotionHandle& h = *build.handle;
  if (Has(build.frame->options, kRtMotionHandleLocked)) return kHandleLocked;
  if (h.firstBlock == nullptr && h.queuedBlocks == 0) return kOk;
  if (!Has(h.optionFlags, kRtOptionsGiven)) return kQueueWithoutOptions;
  if (h.queuedBlocks >= h.lookAheadDepth) return kLookAheadFull;
  for (const RtMotionBlock* b = h.firstBlock; b != nullptr; b = b->next) {
    if (Has(b->flags[3], kRtBlock4Transparent)) continue;
    if (Has(b->planState, kRtPlanWaiting)) return kBlockWaiting;
  }
  return kOk;
}

bool HandleAlive(RtCoreDescriptor& core, const RtMotionHandle* h) {
  return h != nullptr && RtFindMotionHandle(core, RtHandleNumber(*h)) == h &&
         !Has(h->flagsA, kRtHandleReleased);
}

// Frees the refused block. A handle that was there before the command keeps living even
// when this was its only block: its queue count is held up while the block goes.
void FreeRefusedBlock(RtMotionBuild& build) {
  RtMotionBlock* block = build.block;
  build.block = nullptr;
  if (block == nullptr) return;
  RtMotionHandle* h = block->handle;
  const bool keepHandle = h != nullptr && !build.handleCreated;
  if (keepHandle) ++h->queuedBlocks;
  RtFreeMotionBlock(*build.core, *block);
  if (keepHandle && h->queuedBlocks > 0) --h->queuedBlocks;
}

// Finish step 3: everything the refused command changed goes back.
void Undo(RtMotionBuild& build, uint16_t frameHandle) {
  RtCoreDescriptor& core = *build.core;
  RtConfigRecord& config = *core.config;
  RtRestoreMotionAxes(build);
  config.handleOwnedAxesMask &= ~build.ownershipAdded;
  build.ownershipAdded = 0;
  RtMotionHandle* h = build.handle;
  if (h != nullptr) {
    h->axisMask &= ~build.handleMaskAdded;
    if (build.speedLowered) h->speedOverride = build.handleSpeed;
  }
  build.handleMaskAdded = 0;
  build.speedLowered = false;
  if (build.jogCounted) {
    if (config.jogCount > 0) --config.jogCount;
    build.jogCounted = false;
  }
  FreeRefusedBlock(build);  // a block holding the jog count gives it back here
  if (build.handleCreated) {
    if (HandleAlive(core, h) && h->firstBlock == nullptr && !Has(h->optionFlags, kRtOptionsGiven)) {
      RtReleaseMotionHandle(core, RtHandleNumber(*h));
    }
    build.frame->handle = frameHandle;
  }
}

// A homing search of a coupled slave keeps the coupling on its block and runs uncoupled:
// level 9 would otherwise put the master's step in place of the search's.
void UncoupleHomingSlave(RtMotionBuild& build) {
  RtMotionBlock* block = build.block;
  if (block == nullptr || !Has(block->flags[0], kRtBlock1Homing) || build.axisCount == 0) return;
  RtAxis& slave = *build.axes[0].axis;
  if (slave.masterAxis == 0) return;
  block->coupledMaster = slave.masterAxis;
  block->coupledRatio = slave.slaveRatio;
  block->coupledBase = slave.gearOffset;
  slave.masterAxis = 0;
}

// Finish steps 1, 2 and 4 for a block that passed every check.
int16_t PlanAndQueue(RtMotionBuild& build) {
  RtCoreDescriptor& core = *build.core;
  RtConfigRecord& config = *core.config;
  RtMotionHandle* h = build.handle;
  RtMotionBlock* block = build.block;
  config.errorWord = 0;
  RtPlanMotionBlock(core, *block);
  const int16_t status = config.errorWord;
  // The planner frees a block that is not run (blending off, merged into its predecessor).
  if (block->handle != h) build.block = nullptr;
  if (status != kOk) return status;
  RtTakeGroupRequests(build);
  UncoupleHomingSlave(build);
  if (!HandleAlive(core, h)) return kOk;
  h->endCode |= 1u;
  if (!Has(build.frame->kind, kRtMotionQueued) && Has(h->optionFlags, kRtOptionsGiven)) {
    RtCloseHandleQueue(*h);
    h->optionFlags &= static_cast<uint16_t>(~kRtOptionsGiven);
  }
  const uint64_t mask = h->axisMask & config.allAxesMask;
  for (uint32_t i = 0; i < core.counts.axes && i < 64; ++i) {
    if ((mask & (uint64_t{1} << i)) == 0) continue;
    RtAxis& axis = core.axes[i];
    if (axis.owningHandle == nullptr) axis.owningHandle = h;
  }
  return kOk;
}

// The steps after the handle, in order; the first status that is not 0 ends them.
int16_t BuildBlock(RtMotionBuild& build) {
  RtConfigRecord& config = *build.core->config;
  if (int16_t s = CheckHandle(build); s != kOk) return s;
  build.frame->handle = RtHandleNumber(*build.handle);
  if (int16_t s = RtCompleteGroupRequests(build); s != kOk) return s;
  if (int16_t s = RtResolveMotionTargets(build); s != kOk) return s;
  if (int16_t s = RtCheckMovedAxes(build); s != kOk) return s;
  config.errorWord = 0;
  if (RtAppendMotionBlock(build) == nullptr) {
    return config.errorWord != kOk ? config.errorWord : kNoResources;
  }
  if (int16_t s = RtFillBlockAxes(build); s != kOk) return s;
  config.errorWord = 0;
  if (int16_t s = RtBlockGeometry(build); s != kOk) return s;
  if (build.virtualAxes && Has(build.frame->kind, kRtMotionInterpolated)) {
    if (int16_t s = RtCheckVirtualPath(build); s != kOk) return s;
  }
  if (int16_t s = RtServoCheckBlock(build); s != kOk) return s;
  if (Has(build.frame->options, kRtMotionStopWhileIdle)) return kStopWhileIdle;
  return PlanAndQueue(build);
}

int16_t Run(RtCoreDescriptor& core, RtMotionFrame& frame, bool interpreterEntry) {
  frame.status = 0;
  RtMotionBuild build;
  build.core = &core;
  build.frame = &frame;
  build.interpreterEntry = interpreterEntry;
  int16_t status = Validate(build);
  if (status == kOk) {
    const uint16_t frameHandle = frame.handle;
    status = DefineHandle(build);
    if (status == kOk) {
      status = BuildBlock(build);
      if (status != kOk) Undo(build, frameHandle);
    }
  }
  frame.status = status;
  return status;
}

// The condition of a block that waits for one: an input point with its polarity, or the
// output of an output-value move with its sign.
int16_t FillCondition(const RtMotionBuild& build, RtMotionBlock& block) {
  const RtMotionFrame& frame = *build.frame;
  if (Has(frame.kind, kRtMotionOutputValue)) {
    if (frame.polarity > 0) block.conditionFlags |= kConditionSignPositive;
    if (frame.polarity < 0) block.conditionFlags |= kConditionSignNegative;
    if (Has(frame.kind, kRtMotionOutputAxisForm)) {
      block.conditionFlags |= kConditionAxisOutput;
      block.conditionSource = build.axisCount > 0 ? build.axes[0].axis : nullptr;
    } else {
      block.conditionPoint = frame.point;
    }
    block.conditionValue = RtRoundToInteger<int16_t>(frame.value3);
    return kOk;
  }
  if (!Has(frame.kind, kRtMotionWaitsCondition) || frame.point == 0) return kOk;
  const RtPointCheck check = RtCheckDigitalPoint(kRtPointInput, frame.point);
  if (check.status != RtPointStatus::kOk) return static_cast<int16_t>(check.status);
  block.conditionPoint = check.point;
  if (frame.polarity > 0) block.conditionFlags |= kConditionPolarity;
  return kOk;
}

// The reference axis of option bits 0/1: a defined physical axis, its position in counts.
int16_t FillReference(const RtMotionBuild& build, RtMotionBlock& block) {
  RtMotionFrame& frame = *build.frame;
  if (!Has(frame.options, kRtMotionReference5 | kRtMotionReference6)) return kOk;
  RtAxis* axis = RtFindAxisByName(*build.core, frame.reference.name);
  if (axis == nullptr || Has(axis->compositeFlags, kRtCompositeVirtual)) return kNoReferenceAxis;
  const double counts =
      frame.reference.value * build.core->config->resolution.countsPerUnit + axis->offset;
  if (!std::isfinite(counts)) return kBadRequest;
  block.referenceKind = Has(frame.options, kRtMotionReference5) ? kReferenceKind5 : kReferenceKind6;
  block.referenceAxis = axis;
  block.referencePosition = counts;
  block.flags[2] |= kRtBlock3ReferenceCondition;
  block.flags[3] |= kRtBlock4Reference;
  return kOk;
}

void FillFlags(const RtMotionBuild& build, RtMotionBlock& block) {
  const RtMotionFrame& frame = *build.frame;
  const uint32_t kind = frame.kind;
  if (Has(kind, kRtMotionQueued)) block.flags[0] |= kRtBlock1QueuedWithOptions;
  if (Has(kind, kRtMotionDistances)) block.flags[0] |= kRtBlock1Distances;
  if (Has(kind, kRtMotionHoming)) block.flags[0] |= kRtBlock1Homing;
  if (build.pulse) block.flags[1] |= kRtBlock2Pulse;
  // Cycle start's return move comes as an interpolated move of physical axes only.
  if (Has(kind, kRtMotionInterpolated) && build.virtualAxes) {
    block.flags[1] |= kRtBlock2InterpolatedVirtual;
  }
  if (Has(kind, kRtMotionWaitsCondition)) {
    if (Has(kind, kRtMotionConditionOption13)) block.flags[3] |= kRtBlock4ConditionOption0;
    if (Has(kind, kRtMotionConditionOption14)) block.flags[3] |= kRtBlock4ConditionOption1;
    // The same kind bit is homing without reversal in a homing search.
    if (Has(kind, kRtMotionHomingNoReversal)) block.flags[3] |= kRtBlock4ConditionOption2;
  }
  if (Has(kind, kRtMotionWaitBeforeStart)) block.flags[3] |= kRtBlock4WaitBeforeStart;
  if (build.notCommanding) block.flags[3] |= kRtBlock4NoOutput;
  if (!build.interpreterEntry) block.flags[3] |= kRtBlock4DirectEntry;
  if (Has(kind, kRtMotionCodes26And27)) block.flags[4] |= kRtBlock5Codes26And27;
  if (Has(kind, kRtMotionIncremental)) block.flags[5] |= kRtBlock6Incremental;
  if (Has(kind, kRtMotionCode28)) block.flags[5] |= kRtBlock6Code28;
  if (Has(frame.options, kRtMotionMachineFrame)) block.flagDword |= kRtBlockDwordMachineFrame;
  block.pathKind = Has(kind, kRtMotionCircular) ? kCircularPath : kStraightPath;
  block.taskLevel =
      Has(kind, kRtMotionWaitsCondition | kRtMotionHoming) ? LevelNumber(RtLevel::kCondition) : 0;
}

}  // namespace

int16_t RtMotionCommandEntry(RtCoreDescriptor& core, RtMotionFrame& frame) {
  return Run(core, frame, true);
}

int16_t RtMotionCommandDirect(RtCoreDescriptor& core, RtMotionFrame& frame) {
  return Run(core, frame, false);
}

RtMotionBlock* RtAppendMotionBlock(RtMotionBuild& build) {
  RtCoreDescriptor& core = *build.core;
  RtConfigRecord& config = *core.config;
  const RtMotionFrame& frame = *build.frame;
  if (build.handle == nullptr || build.block != nullptr) {
    config.errorWord = kNoResources;
    return nullptr;
  }
  // The end output is checked before the block is taken.
  RtPointCheck endOutput;
  if (frame.endPoint != 0) {
    endOutput = RtCheckDigitalPoint(kRtPointOutput, frame.endPoint);
    if (endOutput.status != RtPointStatus::kOk) {
      config.errorWord = static_cast<int16_t>(endOutput.status);
      return nullptr;
    }
  }
  RtMotionBlock* block = RtTakeMotionBlock(core, *build.handle);
  if (block == nullptr) {
    config.errorWord = kNoResources;
    return nullptr;
  }
  // Everything but the pool's header and links starts from 0.
  const RtObjectHeader header = block->header;
  RtMotionBlock* const next = block->next;
  RtMotionBlock* const previous = block->previous;
  RtBlockAxisChunk* const firstChunk = block->firstChunk;
  RtBlockAxisChunk* const lastChunk = block->lastChunk;
  RtBlockExtra* const extra = block->extra;
  const uint8_t chunkCount = block->chunkCount;
  *block = RtMotionBlock{};
  block->header = RtObjectHeader{3, header.index};
  block->next = next;
  block->previous = previous;
  block->firstChunk = firstChunk;
  block->lastChunk = lastChunk;
  block->extra = extra;
  block->chunkCount = chunkCount;
  block->handle = build.handle;
  ++build.handle->queuedBlocks;
  build.block = block;
  if (build.jogCounted) {
    // From here the block holds the count: any path that frees it gives it back.
    block->holdsJogCount = 1;
    build.jogCounted = false;
  }

  block->statusWord = frame.statusWord;
  FillFlags(build, *block);
  if (frame.endPoint != 0) {
    block->endOutputPoint = endOutput.point;
    block->endOutputBit = 0;
    block->endOutputPolarity = frame.endPolarity;
  }
  int16_t status = FillCondition(build, *block);
  if (status == kOk) status = FillReference(build, *block);
  if (status == kOk && block->extra == nullptr &&
      (Has(frame.kind, kRtMotionCircular) || build.virtualAxes)) {
    uint8_t result = 1;
    RtTakeBlockExtra(core, &result, *block);
    if (result != 0) status = kNoExtra;
  }
  if (status != kOk) {
    config.errorWord = status;
    return nullptr;  // build.block stays: the refusal frees it
  }
  return block;
}
