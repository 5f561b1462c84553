/*
 * Gives the axis code its common services: access to switches and images, stopping and restarting
 * a handle's blocks, derived axis values, and searches through gears and blocks. Images and switch
 * tests go through replaceable hooks held in static state, with a built-in fallback when none is
 * installed. Stopping a handle marks its planned blocks and may post one of them to the task
 * levels. The pulse functions convert between divider and frequency and read the divider in use
 * from where the output writer leaves it.
 */
#include "driver/core/axes/rt_axis_services.h"

#include <cmath>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/points/rt_points.h"

namespace {

RtImageHooks gImageHooks;

// Stands in for any board while no hook is installed, so callers still get a view with bounds to
// check against.
RtImageView DummyImage(uint16_t /*board*/) { return RtImageView{DummyCell, kDummyCellBytes}; }

using rt_axis_services_internal::kCompositeVirtual;
using rt_axis_services_internal::kGroupNoTravelLimits;

// The 16-bit word at cell, byte-swapped for type 1100; false when it is outside the image.
bool ReadWord(const uint8_t* cell, bool swapped, uint16_t* word) {
  const RtImageView image = RtUnitImage();
  // The bounds are checked before either byte is read; on false, the caller's word is left
  // untouched.
  if (cell == nullptr || !image.Holds(cell, 2)) return false;
  *word = swapped ? static_cast<uint16_t>((cell[0] << 8) | cell[1])
                  : static_cast<uint16_t>(cell[0] | (cell[1] << 8));
  return true;
}

// Type 1002: the divider the output writer keeps for the channel (1..3) in its port board's
// record (the unit board image); 0 when the record is not inside that image.
uint32_t PulseChannelDivider(const RtAxis& axis) {
  const uint32_t channel = axis.command.address2;
  // The channel is used as index channel - 1 below, so 0 and values above 3 must be turned away
  // first.
  if (channel < 1 || channel > 3 || axis.commandCell == nullptr) return 0;
  const RtImageView board = RtUnitBoardImage(axis.command.board);
  if (!board.Holds(axis.commandCell, sizeof(RtPortRecord))) return 0;
  const auto& record = *reinterpret_cast<const RtPortRecord*>(axis.commandCell);
  return record.output6x[channel - 1];
}

}  // namespace

// ---- seams --------------------------------------------------------------------------------

void RtScheduleBlock(RtMotionBlock* block) {
  // A block can join two levels: its own, if taskLevel is not 0, and interpolation, unless it is
  // flagged as having no output.
  if (block == nullptr) return;
  if (block->taskLevel != 0) RtPostTaskInsert(static_cast<RtLevel>(block->taskLevel), block);
  if ((block->flags[3] & kRtBlock4NoOutput) == 0) {
    RtPostTaskInsert(RtLevel::kInterpolation, block);
  }
}

RtSwitchTest rt_axis_services_internal::gSwitchTest = nullptr;

// Returns the test that was installed before, so the caller can put it back; null restores the
// plain bit test.
RtSwitchTest RtInstallSwitchTest(RtSwitchTest test) {
  RtSwitchTest& installed = rt_axis_services_internal::gSwitchTest;
  const RtSwitchTest replaced = installed;
  installed = test;
  return replaced;
}

bool rt_axis_services_internal::SwitchActiveTheFullWay(const RtSwitch& input) {
  // Refused ahead of the hook, so an installed test is not called for a logic value above 1.
  if (input.logic > 1) return false;
  if (gSwitchTest != nullptr) return gSwitchTest(input);
  return RtTestBit(input.logic, input.bit, input.point) == 1;
}

bool RtImageView::Holds(const uint8_t* cell, uint32_t bytesAtCell) const {
  // The order matters: a cell below the start would give a negative distance, which turns into a
  // huge offset. With a size of 64, two bytes at offset 62 fit (62 + 2 = 64), at 63 they do not.
  if (bytes == nullptr || cell < bytes) return false;
  const uint64_t offset = static_cast<uint64_t>(cell - bytes);
  return offset + bytesAtCell <= size;
}

RtImageHooks RtInstallImageHooks(const RtImageHooks& hooks) {
  const RtImageHooks replaced = gImageHooks;
  gImageHooks = hooks;
  return replaced;
}

RtImageView RtUnitImage() {
  // Each hook falls back on its own, so installing just one of the two is allowed.
  return (gImageHooks.unitImage != nullptr ? gImageHooks.unitImage : DummyImage)(0);
}

RtImageView RtUnitBoardImage(uint16_t board) {
  return (gImageHooks.boardImage != nullptr ? gImageHooks.boardImage : DummyImage)(board);
}

// ---- travel ---------------------------------------------------------------------------------

void RtUpdateTravelFlag(const RtCoreDescriptor& core, RtAxis& axis) {
  const double step = core.config->resolution.minimumStep;
  const double upper = axis.upperLimit;
  const bool narrow = std::fabs(upper - axis.lowerLimit) <= step;
  const bool atOffset =
      std::fabs(upper - axis.offsets[0]) <= step || std::fabs(upper - axis.offsets[1]) <= step;
  // Both conditions are needed: limits of 0 and 0 with an offset of 0 set the flag, while 0 and 10
  // clear it even if an offset is 10.
  if (narrow && atOffset) {
    axis.groupFlags |= kGroupNoTravelLimits;
  } else {
    axis.groupFlags &= static_cast<uint16_t>(~kGroupNoTravelLimits);
  }
}

// ---- blocks ---------------------------------------------------------------------------------

void RtStopHandleBlocks(RtCoreDescriptor& core, RtMotionHandle* handle) {
  RtResumeHandleBlocks(core, handle, 0);
}

// Mode 0 stops the blocks; other modes just invalidate the profiles of planned blocks and drop
// their braking and replan flags. Unplanned blocks are passed over in both cases.
void RtResumeHandleBlocks(RtCoreDescriptor& core, RtMotionHandle* handle, int mode) {
  if (handle == nullptr) return;
  handle->optionFlags &= static_cast<uint16_t>(~kRtOptionLevelBit8);
  const bool stop = mode == 0;
  bool earlierNotPlanned = false;
  for (RtMotionBlock* block = handle->firstBlock; block != nullptr; block = block->next) {
    if ((block->flags[0] & kRtBlockPlanned) == 0) {
      earlierNotPlanned = true;
      continue;
    }
    block->flags[0] &= static_cast<uint16_t>(~kRtBlockProfileValid);
    block->flags[1] &= static_cast<uint16_t>(~(kRtBlock2BrakingToEnd | kRtBlock2Replan));
    if (!stop) continue;
    block->flags[0] |= kRtBlockStopRequested | kRtBlockStoppedByHandle;
    if (RtBlockAxisChunk* chunk = block->firstChunk;
        chunk != nullptr && chunk->used > 0 && chunk->entries[0].axis != nullptr) {
      chunk->entries[0].axis->stateFlags &= static_cast<uint16_t>(~0x2000);
    }
    if ((core.config->flags1 & 0x4) == 0) block->flags[0] |= kRtBlockStopCondition;
    // Starts at most one block: the first planned one not yet started, and only if no unplanned
    // block comes before it. With A started and B and C planned, all three get the stop flags but
    // only B is started and scheduled.
    if (!earlierNotPlanned && (block->flags[0] & kRtBlockStarted) == 0) {
      handle->startedBlocks = 1;
      block->blendKind = 0;
      block->flags[0] |= kRtBlockStarted;
      RtScheduleBlock(block);
      // Reuses the flag to keep later blocks in the list from being started too.
      earlierNotPlanned = true;
    }
  }
}

RtBlockAxisEntry* RtFindBlockAxisEntry(RtMotionBlock& block, const RtAxis* axis) {
  for (RtBlockAxisChunk* chunk = block.firstChunk; chunk != nullptr; chunk = chunk->next) {
    // The count is held to 3, so a larger value in the chunk cannot lead the loop past the third
    // entry. The result points into the chunk, so writes through it change the block.
    const uint8_t used = chunk->used <= 3 ? chunk->used : 3;
    for (uint8_t i = 0; i < used; ++i) {
      if (chunk->entries[i].axis == axis) return &chunk->entries[i];
    }
  }
  return nullptr;
}

// ---- axis values ----------------------------------------------------------------------------

void RtLagFactor(RtAxis& axis) {
  if ((axis.compositeFlags & kCompositeVirtual) != 0 || axis.position == nullptr) return;
  RtAxisPosition& record = *axis.position;
  const float k =
      (record.modeWord & kRtModeWordNoProportional) != 0 ? 0.0f : record.proportionalGain;
  // A gain of 0, or a mode word that switches the gain off, would otherwise divide by zero below.
  if (k == 0.0f) {
    record.lagFactor = 0.0f;
    return;
  }
  // Flag bit 0 leaves the feed-forward out. With the bit clear, feed-forward 0.5 and gain 0.5 give
  // 0.5 / 0.5 / 1024, about 0.00098.
  const double numerator = (record.flagWord & 0x1) == 0 ? 1.0 - record.velocityFeedForward : 1.0;
  record.lagFactor = static_cast<float>(numerator / k / 1024.0);
}

// A divider of 0 asks for the one now in use, which is looked up by interface type. The second
// value of the result is 1 just for types without pulse output.
RtPulseReading RtPulseFrequency(const RtCoreDescriptor& core, const RtAxis& axis,
                                uint32_t divider) {
  const uint16_t type = axis.command.type;
  if (type != 1002 && type != 1100 && type != 1000) return RtPulseReading{0, 1};
  uint32_t d = divider;
  if (d == 0) {
    uint16_t word = 0;
    if (type == 1000) {
      d = axis.pulseTimer != nullptr ? axis.pulseTimer->onCycles : 0;
    } else if (type == 1002) {
      d = PulseChannelDivider(axis);
    } else if (ReadWord(axis.commandCell, true, &word)) {
      if (word == 0xFFFF) return RtPulseReading{0, 0};
      d = word;
    }
  }
  // Reached with 0 when no divider could be read or the output is stopped; the frequency is then
  // 0, and the division for type 1000 is avoided.
  if (d == 0) return RtPulseReading{0, 0};
  if (type == 1000) {
    const double tms = core.timing->periodMs;
    // The factor 2 is there because the timer's on and off phases each last d cycles.
    return RtPulseReading{1000.0 * core.timers.period / (2.0 * tms * d), 0};
  }
  // A divider of 99 gives 1e6 / (100 * 2) = 5000. Adding 1 in floating point keeps a very large
  // divider from wrapping to 0.
  return RtPulseReading{1e6 / ((static_cast<double>(d) + 1.0) * 2.0), 0};
}

// The inverse of RtPulseFrequency: 5000 gives 1e6 / 10000 - 1 = 99 for types 1002 and 1100. A
// frequency that is zero, negative or not finite gets the largest divider, hence the slowest
// pulses.
uint32_t RtPulseDivider(const RtCoreDescriptor& core, const RtAxis& axis, double frequency) {
  const uint16_t type = axis.command.type;
  if (type != 1002 && type != 1100 && type != 1000) return 0;
  if (!std::isfinite(frequency) || frequency <= 0) return kRtLargestDivider;
  double divider = 0;
  if (type == 1000) {
    divider = 1000.0 * core.timers.period / (2.0 * frequency * core.timing->periodMs);
  } else {
    divider = 1e6 / (2.0 * frequency) - 1.0;
  }
  const double rounded = RtRoundHalfEven(divider);
  // The upper bound is tested before the cast, which is undefined for values that do not fit. The
  // lower bound is 1, because RtPulseFrequency takes 0 as a request to read the current divider.
  if (rounded >= kRtLargestDivider) return kRtLargestDivider;
  return rounded < 1.0 ? 1 : static_cast<uint32_t>(rounded);
}

// ---- gears and coordination -----------------------------------------------------------------

RtGearRecord* RtFindGear(RtCoreDescriptor& core, const RtAxis* slave, const RtAxis* master) {
  for (RtGearRecord* gear = core.gears.firstActive; gear != nullptr; gear = gear->next) {
    if (gear->masterAxis != master) continue;
    // Without a slave, the master's first gear that is not quiet matches; with one, the quiet flag
    // plays no part.
    if (slave == nullptr ? (gear->flagWord & kRtGearQuiet) == 0 : gear->slaveAxis == slave) {
      return gear;
    }
  }
  return nullptr;
}

// Writes only false, and only on a match, so the caller must set the flag to true beforehand.
void RtIsGearMaster(RtCoreDescriptor& core, const RtAxis* axis, bool* notMaster) {
  for (RtGearRecord* gear = core.gears.firstActive; gear != nullptr; gear = gear->next) {
    if (gear->masterAxis == axis) {
      *notMaster = false;
      return;
    }
  }
}

// Unhooks the head of the free list and returns it with both links null, or returns null if the
// list is empty. The record's other fields are not reset here, and linking it into another list is
// left to the caller.
RtCoordinationRecord* RtTakeCoordinationRecord(RtCoreDescriptor& core) {
  RtRecordList<RtCoordinationRecord>& list = core.coordination;
  RtCoordinationRecord* record = list.firstFree;
  if (record == nullptr) return nullptr;
  list.firstFree = record->next;
  if (list.firstFree != nullptr)
    list.firstFree->previous = nullptr;
  else
    list.lastFree = nullptr;
  record->next = record->previous = nullptr;
  --list.freeCount;
  return record;
}

// The master's cosine is added before the ratio is applied: 0.5 with cosine 0.25 and ratio 2
// becomes 1.5. If the master axis is not in the block, the value stays as it was.
void RtGearedCosine(double* value, RtMotionBlock& block, const RtGearRecord& gear) {
  const RtBlockAxisEntry* entry = RtFindBlockAxisEntry(block, gear.masterAxis);
  if (entry == nullptr) return;
  *value = static_cast<float>((*value + entry->cosine) * gear.ratio);
}
