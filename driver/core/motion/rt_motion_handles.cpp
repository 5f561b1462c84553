/*
 * Keeps a table of up to 64 motion handles and the lifetime of the blocks queued on them. Commands
 * 1 to 3 work on the limits and overrides of an axis-handle slot, and Redefine copies these into a
 * definition that allocates or updates a record. The use mask shows which records are taken, and
 * the generation in a handle's high byte separates successive owners of one record. Releasing an
 * idle handle frees it at once, while one with blocks has its queue closed and can go when the
 * last block is freed.
 */
#include "driver/core/motion/rt_motion_handles.h"

#include <algorithm>
#include <cmath>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/motion/rt_block_planner.h"

namespace {

constexpr float kUnlimited = 1e30f;
constexpr uint8_t kLastGeneration = 127;

uint8_t SlotIndex(uint16_t handle) { return static_cast<uint8_t>(handle & 0xFF); }
uint8_t Generation(uint16_t handle) { return static_cast<uint8_t>(handle >> 8); }
// Index 1 maps to bit 0. The index must be 1 to 64, since other shifts are undefined, so callers
// check the range first.
uint64_t UseBit(uint8_t index) { return uint64_t{1} << (index - 1); }

bool IndexInTable(const RtCoreDescriptor& core, uint8_t index) {
  return index >= 1 && index <= core.counts.motionHandles && index <= 64;
}

// The range test of the core: in range -> converted, 0 -> unlimited, else kept.
void ApplyLimit(double v, double factor, float* field) {
  if (v == 0) {
    *field = kUnlimited;
  } else if (v >= 1 && v <= 1e30) {
    *field = static_cast<float>(v * factor);
  }
}

void InitialiseRecord(const RtCoreDescriptor& core, RtMotionHandle& h) {
  const uint16_t index = h.header.index;
  // The next generation is taken before the record is cleared. After 127 it restarts at 1, so a
  // handle number is never 0 and stays positive in an int16_t slot field.
  const uint8_t generation = h.generation >= kLastGeneration ? 1 : h.generation + 1;
  h = RtMotionHandle{};
  h.header = RtObjectHeader{2, index};
  h.generation = generation;
  const uint16_t state = core.config->systemState;
  // In states 7 and 10 the handle is made without ownership, so its release leaves
  // handleOwnedAxesMask alone.
  if (state != 10 && state != 7) h.flagsA |= kRtHandleOwnsAxes;
  h.speedLimit = h.accelerationLimit = h.decelerationLimit = kUnlimited;
  h.blendPercentage = 10;
  h.blendParameters[0] = 0.0f;
  h.blendParameters[1] = h.blendParameters[2] = h.blendParameters[3] = 1.0f;
  h.speedOverride = h.accelerationOverride = h.decelerationOverride = 1.0f;
  h.allowedOverlap = 1;
  h.lookAheadDepth = static_cast<uint16_t>(std::min<uint32_t>(core.counts.motionBlocks, 16));
  h.curveStepIterations = 10;
  h.curveStepTolerance = 20.0f;
  h.spareFactors[0] = h.spareFactors[1] = 1.0f;
  h.cycleSpeedFactor = h.plannedSpeedFactor = 1.0f;  // no group slow-down yet
  h.minimumStep = static_cast<float>(1e-5 * core.config->resolution.countsPerUnit);
}

bool KnownOption(int16_t code) {
  // Codes from 100 up are the same options with a mark, so 105 is checked as 5. The list has to
  // match the switch in ApplyOption, which silently ignores other codes.
  const int16_t c = code >= 100 ? static_cast<int16_t>(code - 100) : code;
  switch (c) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
    case 5:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
      return true;
    default:
      return false;
  }
}

// Option 5: blending on/off, blend percentage, look-ahead depth, curve-step iterations.
void ApplyBlendOptions(const RtCoreDescriptor& core, RtMotionHandle& h, const double v[4]) {
  // A negative value leaves its setting unchanged, which lets codes 21 to 23 set one field through
  // this function.
  if (v[0] == 0) {
    h.optionFlags |= kRtBlendingOff4 | kRtBlendingOff5;
  } else if (v[0] > 0) {
    h.optionFlags &= static_cast<uint16_t>(~(kRtBlendingOff4 | kRtBlendingOff5));
  }
  if (v[1] >= 0) h.blendPercentage = static_cast<uint8_t>(std::min(v[1], 100.0));
  if (v[2] >= 3) {
    h.lookAheadDepth = static_cast<uint16_t>(std::min<double>(v[2], core.counts.motionBlocks));
  }
  if (v[3] >= 0) h.curveStepIterations = static_cast<uint16_t>(std::min(v[3], 65535.0));
}

void ApplyOption(const RtCoreDescriptor& core, RtMotionHandle& h, int16_t code,
                 const double values[4]) {
  if (code >= 100) {
    code = static_cast<int16_t>(code - 100);
    h.optionMark |= kRtOptionMark;
  }
  const double r = core.config->resolution.countsPerUnit;
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
      h.blendKind = static_cast<uint8_t>(code);
      for (int i = 0; i < 4; ++i) h.blendParameters[i] = static_cast<float>(values[i]);
      break;
    case 5:
      ApplyBlendOptions(core, h, values);
      break;
    case 21:
    case 22:
    case 23: {
      // Only one element is filled and the rest stay at -1 for no change: code 21 with value 8
      // gives {-1, -1, 8, -1} and sets just the look-ahead depth.
      double shifted[4] = {-1, -1, -1, -1};
      shifted[code == 21 ? 2 : (code == 22 ? 3 : 1)] = values[0];
      ApplyBlendOptions(core, h, shifted);
      break;
    }
    case 24:
      // The tolerance is inverse to the value: 5 gives 20, the initial setting, and 10 or more
      // gives 10. Zero or less changes nothing.
      if (values[0] > 0)
        h.curveStepTolerance = static_cast<float>(100.0 / std::min(values[0], 10.0));
      break;
    case 25:
      h.minimumStep = static_cast<float>(std::max(values[0] * r, 1e-5 * r));
      break;
    default:
      return;
  }
  // From here on an automatic release leaves the handle defined, so its options survive an empty
  // queue.
  h.optionFlags |= kRtOptionsGiven;
}

// A changed speed override: a held handle stays held; a zero override ends the hold.
void ApplyOverrideChange(RtMotionHandle& h) {
  if ((h.optionFlags & kRtZeroOverrideHold) != 0) {
    if (h.speedOverride != 0.0f) {
      h.speedOverride = 0.0f;
    } else {
      h.decelerationOverride = 1.0f;
      h.optionFlags &= static_cast<uint16_t>(~(kRtZeroOverrideHold | kRtBlendingOff4));
      for (RtMotionBlock* b = h.firstBlock; b != nullptr; b = b->next) {
        b->flags[0] &= static_cast<uint16_t>(~kRtBlockStopCondition);
        b->flags[2] &= static_cast<uint16_t>(~kRtBlock3OverrideHeld);
      }
    }
  }
  // Started blocks hold a profile planned under the old override, so its valid mark goes; this
  // loop leaves blocks that have not started as they are.
  for (RtMotionBlock* b = h.firstBlock; b != nullptr; b = b->next) {
    if ((b->flags[0] & kRtBlockStarted) != 0) {
      b->flags[0] &= static_cast<uint16_t>(~kRtBlockProfileValid);
    }
  }
}

void ApplyDefinitionValues(const RtCoreDescriptor& core, RtMotionHandle& h,
                           const RtHandleDefinition& d) {
  const double r = core.config->resolution.countsPerUnit;
  const double tms = core.timing->periodMs;
  // The speed limit becomes counts per cycle: 6000 units/min at 1000 counts per unit and a 2 ms
  // period gives 6000 * 2 * 1000 / 60000 = 200.
  ApplyLimit(d.limits[0], tms * r / 60000.0, &h.speedLimit);
  ApplyLimit(d.limits[1], r * tms * tms / 1e6, &h.accelerationLimit);
  ApplyLimit(d.limits[2], r * tms * tms / 1e6, &h.decelerationLimit);
  const float oldSpeedOverride = h.speedOverride;
  // Zero is kept as a speed factor of 0, whereas for acceleration and deceleration below it means
  // a factor of 1. Out-of-range values keep the old factor.
  if (d.overrides[0] >= 0 && d.overrides[0] <= 100) {
    h.speedOverride = static_cast<float>(d.overrides[0] / 100.0);
  }
  float* factors[2] = {&h.accelerationOverride, &h.decelerationOverride};
  for (int i = 0; i < 2; ++i) {
    const double v = d.overrides[i + 1];
    if (v == 0) {
      *factors[i] = 1.0f;
    } else if (v >= 1 && v <= 100) {
      *factors[i] = static_cast<float>(v / 100.0);
    }
  }
  // Runs after the factors are stored, because ending a hold sets the deceleration override to 1
  // and so replaces the value just given.
  if (h.speedOverride != oldSpeedOverride) ApplyOverrideChange(h);
}

void ReleaseAxes(RtCoreDescriptor& core, RtMotionHandle& h) {
  RtConfigRecord& config = *core.config;
  const uint64_t mask = h.axisMask & config.allAxesMask;
  for (uint32_t i = 0; i < core.counts.axes && i < 64; ++i) {
    if ((mask & (uint64_t{1} << i)) == 0) continue;
    RtAxis& axis = core.axes[i];
    axis.owningHandle = nullptr;
    axis.latchFlags &= static_cast<uint16_t>(~kRtLatchReenable);
    axis.handleSpeedFactor = 1.0f;
  }
  if ((h.flagsA & kRtHandleOwnsAxes) != 0) config.handleOwnedAxesMask &= ~h.axisMask;
}

// kOk does not always mean the handle is gone: with blocks queued the release is only deferred,
// and an automatic call leaves a handle with options defined. Releasing a freed number again gives
// kInvalid, as its use bit is clear.
RtHandleStatus Release(RtCoreDescriptor& core, uint16_t handle, bool automatic) {
  RtMotionHandle* h = RtFindMotionHandle(core, handle);
  if (h == nullptr) return RtHandleStatus::kInvalid;
  if ((h->flagsA & kRtHandleReleased) != 0) return RtHandleStatus::kOk;
  if (h->queuedBlocks > 0 || h->firstBlock != nullptr) {
    // The handle goes when its last block is freed, options or not: an explicit release
    // must not leave a handle that no drain will ever free.
    if (!automatic) h->optionFlags &= static_cast<uint16_t>(~kRtOptionsGiven);
    RtCloseHandleQueue(*h);
    return RtHandleStatus::kOk;
  }
  if (automatic && (h->optionFlags & kRtOptionsGiven) != 0) return RtHandleStatus::kOk;
  core.motionHandleUseMask &= ~UseBit(SlotIndex(handle));
  h->optionFlags &= static_cast<uint16_t>(~kRtOptionsGiven);
  h->flagsA |= kRtHandleReleased;
  ReleaseAxes(core, *h);
  return RtHandleStatus::kOk;
}

// The record must already be out of any other list, since both links are overwritten. Extras are
// taken from the head, so one appended here is reused last.
template <typename T>
void AppendFree(RtRecordList<T>& list, T* record) {
  record->next = nullptr;
  record->previous = list.lastFree;
  if (list.lastFree != nullptr)
    list.lastFree->next = record;
  else
    list.firstFree = record;
  list.lastFree = record;
  ++list.freeCount;
}

}  // namespace

uint16_t RtHandleNumber(const RtMotionHandle& handle) {
  return static_cast<uint16_t>((handle.generation << 8) | (handle.header.index & 0xFF));
}

RtMotionHandle* RtFindMotionHandle(RtCoreDescriptor& core, uint16_t handle) {
  const uint8_t index = SlotIndex(handle);
  if (!IndexInTable(core, index)) return nullptr;
  if ((core.motionHandleUseMask & UseBit(index)) == 0) return nullptr;
  RtMotionHandle& record = core.motionHandles[index - 1];
  return record.generation == Generation(handle) ? &record : nullptr;
}

void RtDefineMotionHandle(RtCoreDescriptor& core, RtHandleDefinition& d) {
  d.status = RtHandleStatus::kOk;
  core.config->errorWord = 0;
  // Every refusal comes before the first change.
  if (d.optionCode >= 0 && !KnownOption(d.optionCode)) {
    d.status = RtHandleStatus::kBadOption;
    return;
  }
  uint8_t index = SlotIndex(d.handle);
  if (d.handle == 0) {
    const uint64_t free = ~core.motionHandleUseMask;
    // __builtin_ctzll is undefined for 0, so a full mask must return first. Otherwise the lowest
    // clear bit is taken: mask 0b1011 gives bit 2 and index 3.
    if (free == 0) {
      d.status = RtHandleStatus::kTableFull;
      return;
    }
    index = static_cast<uint8_t>(__builtin_ctzll(free) + 1);
  }
  // A number whose record is free is not refused: it gets a new generation, and the caller must
  // use the number written back. Number 0x0305, freed at generation 3, returns as 0x0405.
  const bool fromFree =
      d.handle == 0 || index < 1 || index > 64 || (core.motionHandleUseMask & UseBit(index)) == 0;
  if (fromFree) {
    // Also catches a table smaller than 64 with all its records in use: with 16 of 16 handles
    // taken, the search yields index 17 and this status, not kTableFull.
    if (!IndexInTable(core, index)) {
      d.status = RtHandleStatus::kSlotBeyondCapacity;
      return;
    }
    core.motionHandleUseMask |= UseBit(index);
    RtMotionHandle& record = core.motionHandles[index - 1];
    InitialiseRecord(core, record);
    d.handle = RtHandleNumber(record);
  }
  RtMotionHandle* h = RtFindMotionHandle(core, d.handle);
  if (h == nullptr) {
    d.status = RtHandleStatus::kStaleGeneration;
    return;
  }
  ApplyDefinitionValues(core, *h, d);
  if (d.optionCode >= 0) ApplyOption(core, *h, d.optionCode, d.optionValues);
}

RtHandleStatus RtReleaseMotionHandle(RtCoreDescriptor& core, uint16_t handle) {
  return Release(core, handle, false);
}

RtHandleStatus RtAutoReleaseMotionHandle(RtCoreDescriptor& core, uint16_t handle) {
  return Release(core, handle, true);
}

// Only the last block that is not transparent is treated; with none, nothing is marked or started.
void RtCloseHandleQueue(RtMotionHandle& h) {
  for (RtMotionBlock* b = h.lastBlock; b != nullptr; b = b->previous) {
    if ((b->flags[3] & kRtBlock4Transparent) != 0) continue;
    const bool blendingOff = (h.optionFlags & (kRtBlendingOff4 | kRtBlendingOff5)) != 0;
    if ((b->flags[0] & kRtBlockAtEnd) == 0 && !blendingOff) b->flags[0] |= kRtBlockLast;
    if ((h.optionFlags & (kRtOptionFromMotion0 | kRtOptionFromMotion1)) != 0 &&
        (b->flags[2] & kRtBlock3CurveBits) != 0 && (b->flags[0] & kRtBlockStarted) == 0) {
      b->flags[2] |= kRtBlock3CurveBlock;
      RtReplanBlock(b);
    }
    // The last block may now start: a condition block waits while it is not the last.
    RtStartQueuedBlocks(h);
    return;
  }
}

namespace {

// The end of a homing search of a coupled slave, however it ends: coupled again, the base
// taken where the slave now stands so that it does not jump.
void Recouple(RtCoreDescriptor& core, RtMotionBlock& block) {
  const uint16_t m = block.coupledMaster;
  // Cleared before the checks, so a block tries to recouple once even when one of them fails.
  block.coupledMaster = 0;
  RtBlockAxisChunk* chunk = block.firstChunk;
  if (chunk == nullptr || chunk->used == 0 || m == 0 || m > core.counts.axes) return;
  RtAxis* slave = chunk->entries[0].axis;
  RtAxis& master = core.axes[m - 1];
  if (slave == nullptr || slave->masterAxis != 0 || slave->position == nullptr ||
      master.position == nullptr) {
    return;
  }
  // The base solves slave = master * ratio + base: a slave at 500 with its master at 200 and a
  // ratio of 2 gets 500 - 400 = 100.
  const double base = static_cast<double>(slave->position->setPoint) -
                      static_cast<double>(master.position->setPoint) * block.coupledRatio;
  slave->gearOffset = static_cast<float>(base);
  slave->slaveRatio = block.coupledRatio;
  slave->masterAxis = m;
}

}  // namespace

void RtFreeMotionBlock(RtCoreDescriptor& core, RtMotionBlock& block) {
  // Recoupling reads the slave from the first axis chunk, so it must come before the chunks are
  // given back.
  if (block.coupledMaster != 0) Recouple(core, block);
  // A jog-like block gives its jog count back however it ends.
  if (block.holdsJogCount != 0) {
    block.holdsJogCount = 0;
    if (core.config->jogCount > 0) --core.config->jogCount;
  }
  if (block.extra != nullptr) RtReturnBlockExtra(core, block);
  RtGiveBackAxisChunks(core, block);
  block.chunkCount = 0;
  RtMotionHandle* h = block.handle;
  // Unlinking has to come before AppendFree, which reuses the same next and previous links.
  if (h != nullptr) {
    if (block.previous != nullptr)
      block.previous->next = block.next;
    else
      h->firstBlock = block.next;
    if (block.next != nullptr)
      block.next->previous = block.previous;
    else
      h->lastBlock = block.previous;
  }
  block.handle = nullptr;
  AppendFree(core.motionBlocks, &block);
  if (h == nullptr) return;
  if (h->queuedBlocks > 0) --h->queuedBlocks;
  // With either flag set the handle stays defined after its queue has run empty.
  if (h->queuedBlocks == 0 && (h->optionFlags & (kRtOptionsGiven | kRtBlendingOff4)) == 0) {
    RtAutoReleaseMotionHandle(core, RtHandleNumber(*h));
  }
}

// The block must not hold an extra yet, or its pointer is overwritten and that record is lost to
// the list. Only the links are reset, so other fields keep their old content.
void RtTakeBlockExtra(RtCoreDescriptor& core, uint8_t* result, RtMotionBlock& block) {
  RtRecordList<RtBlockExtra>& list = core.blockExtras;
  RtBlockExtra* extra = list.firstFree;
  if (extra == nullptr) {
    *result = 1;
    return;
  }
  list.firstFree = extra->next;
  if (list.firstFree != nullptr)
    list.firstFree->previous = nullptr;
  else
    list.lastFree = nullptr;
  extra->next = extra->previous = nullptr;
  --list.freeCount;
  block.extra = extra;
  *result = 0;
}

void RtReturnBlockExtra(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtBlockExtra* extra = block.extra;
  block.extra = nullptr;
  if (extra != nullptr) AppendFree(core.blockExtras, extra);
}

// ---- codes 1-3 ------------------------------------------------------------------------------

namespace {

// Non-finite values have to stop here: in option 25 a NaN would pass through std::max and become
// the minimum step.
bool AllFinite(const double* values, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// The slot's handle counts only when positive: -7 and code 12 leave negative ones behind.
uint16_t SlotHandle(const RtAxisHandleSlot& slot) {
  return slot.coreHandle > 0 ? static_cast<uint16_t>(slot.coreHandle) : 0;
}

// A slot without a positive handle makes the definition allocate one. On failure the slot keeps
// its old number.
void Redefine(RtCommand& command, int16_t optionCode, const double optionValues[4]) {
  RtAxisHandleSlot& slot = *command.slot;
  RtHandleDefinition d;
  d.handle = SlotHandle(slot);
  for (int i = 0; i < 3; ++i) {
    d.limits[i] = slot.limits[i];
    d.overrides[i] = slot.overrides[i];
  }
  d.optionCode = optionCode;
  for (int i = 0; i < 4; ++i) d.optionValues[i] = optionValues[i];
  RtDefineMotionHandle(*command.core, d);
  command.SetStatus(static_cast<int16_t>(d.status));
  if (d.status == RtHandleStatus::kOk) slot.coreHandle = static_cast<int16_t>(d.handle);
}

// Reads three doubles at offset; a value that is not finite makes the record malformed.
bool ReadThree(RtCommand& command, uint32_t offset, double out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = command.Read<double>(offset + 8 * i);
  if (AllFinite(out, 3)) return true;
  RtRefuseMalformed(command);
  return false;
}

}  // namespace

// Code 1: the slot's limits and overrides with the option at 60 and its values at 62.
void RtCommandDefineHandle(RtCommand& command) {
  RtAxisHandleSlot& slot = *command.slot;
  const int16_t optionCode = command.Read<int16_t>(60);
  double values[4];
  for (int i = 0; i < 4; ++i) values[i] = command.Read<double>(62 + 8 * i);
  if (!AllFinite(slot.limits, 3) || !AllFinite(slot.overrides, 3) ||
      (optionCode >= 0 && !AllFinite(values, 4))) {
    RtRefuseMalformed(command);
    return;
  }
  Redefine(command, optionCode, values);
}

// Code 2: overrides at 36, 44 and 52; a handle is re-defined and its started blocks re-planned.
void RtCommandHandleOverrides(RtCommand& command) {
  double overrides[3];
  if (!ReadThree(command, 36, overrides)) return;
  RtAxisHandleSlot& slot = *command.slot;
  // The slot keeps the overrides even without a handle, so a later code 1 uses them.
  for (int i = 0; i < 3; ++i) slot.overrides[i] = overrides[i];
  if (SlotHandle(slot) == 0) return;
  const double none[4] = {};
  Redefine(command, -1, none);
  if (command.Status() != RtCommandStatus::kDone) return;
  if (RtMotionHandle* h = RtFindMotionHandle(*command.core, SlotHandle(slot))) {
    // Redefining drops profiles only when the speed override changed; this loop also covers new
    // acceleration and deceleration overrides.
    for (RtMotionBlock* b = h->firstBlock; b != nullptr; b = b->next) {
      if ((b->flags[0] & kRtBlockStarted) != 0) {
        b->flags[0] &= static_cast<uint16_t>(~kRtBlockProfileValid);
      }
    }
  }
}

// Code 3: limits at 12, 20 and 28.
void RtCommandHandleLimits(RtCommand& command) {
  double limits[3];
  if (!ReadThree(command, 12, limits)) return;
  RtAxisHandleSlot& slot = *command.slot;
  for (int i = 0; i < 3; ++i) slot.limits[i] = limits[i];
  // Unlike code 1, this does not allocate a handle for an empty slot; the stored limits wait for
  // the next definition.
  if (SlotHandle(slot) == 0) return;
  const double none[4] = {};
  Redefine(command, -1, none);
}
