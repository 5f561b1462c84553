/*
 * Adds up the bytes the core image needs from the record counts, decides whether it goes into the
 * static area or a pool block, and picks a position resolution. The placement step takes the
 * finished sum as an argument and derives the spare area from it. No state is shared between the
 * functions, and the sum is narrowed to 32 bits only after a limit check.
 */
#include "driver/core/frame/rt_image_size.h"

namespace {

// The header is paid even for a count of 0: two axes take 35 + 2 * 809 = 1653 bytes, no axes 35.
uint64_t Table(uint64_t header, uint64_t count, uint64_t recordBytes) {
  return header + count * recordBytes;
}

}  // namespace

uint64_t RtNeededImageSize(const RtCoreCounts& c) {
  uint64_t size = kRtPointerRowBytes + kRtConfigRecordBytes + kRtTimingRecordBytes;
  size += Table(kRtMotionHandleHeaderBytes, c.motionHandles, kRtMotionHandleBytes);
  size += Table(kRtAxisHeaderBytes, c.axes, kRtAxisBytes);
  size += Table(kRtNameDirectoryHeaderBytes, c.axes, kRtNameEntryBytes);
  size += Table(kRtFreeListHeaderBytes, c.motionBlocks, kRtMotionBlockBytes);
  size += Table(kRtFreeListHeaderBytes, c.axisChunks, kRtAxisChunkBytes);
  size += Table(kRtFreeListHeaderBytes, c.blockExtras, kRtBlockExtraBytes);
  size += kRtLastFinishedBytes;
  size += Table(kRtActiveListHeaderBytes, c.timedWaits, kRtTimedWaitBytes);
  size += Table(kRtActiveListHeaderBytes, c.gears, kRtGearBytes);
  size += Table(kRtActiveListHeaderBytes, c.coordinationRecords, kRtCoordinationBytes);
  size += Table(kRtDigitalHeaderBytes, c.digitalModules, kRtDigitalModuleBytes) +
          (uint64_t{c.digitalInputs} + c.digitalOutputs) * kRtDigitalPointBytes;
  size += Table(kRtAnalogHeaderBytes, c.analogModules, kRtAnalogModuleBytes) +
          (uint64_t{c.analogInputs} + c.analogOutputs) * kRtAnalogPointBytes;
  size += Table(kRtNameDirectoryHeaderBytes, c.spindles, kRtNameEntryBytes);
  size += Table(kRtSpindleHeaderBytes, c.spindles, kRtSpindleBytes);
  size += Table(kRtTimerHeaderBytes, c.softwareTimers, kRtSoftTimerBytes);
  size += kRtStateBlockBytes + kRtScratchBlockBytes;
  size += uint64_t{c.positionRecords} * kRtPositionRecordBytes;
  size += kRtBoardPortBlockBytes;
  // Each axis has its own run of entries plus 26 bytes: 3 axes with 100 entries give 8 + (1600 +
  // 26) * 3 = 4886.
  size +=
      kRtCorrectionHeaderBytes +
      (uint64_t{c.correctionEntries} * kRtCorrectionEntryBytes + kRtCorrectionAxisBytes) * c.axes;
  size += Table(kRtCountHeaderBytes, kRtPointTables, kRtPointTableBytes);
  size += Table(kRtCountHeaderBytes, kRtKinematicGroups, kRtKinematicGroupBytes);
  size += Table(kRtCountHeaderBytes, kRtHoldRequests, kRtHoldRequestBytes);
  size += Table(kRtCountHeaderBytes, kRtHoldMemories, kRtHoldMemoryBytes);
  return size;
}

RtCreateStatus RtPlaceImage(const RtCreateParams& params, const RtCoreCounts& counts,
                            uint64_t neededBytes, RtPlacement* placement) {
  *placement = RtPlacement{};
  const bool pool = params.memoryMode != 0 || (params.creationFlags & kRtCreatePoolMemory);
  if (!pool) {
    // A failure leaves the placement cleared, with both sizes 0.
    if (neededBytes > kRtStaticAreaBytes) return RtCreateStatus::kFailed;
    placement->imageBytes = static_cast<uint32_t>(neededBytes);
    placement->spareBytes = static_cast<uint32_t>(kRtStaticAreaBytes - neededBytes);
    return RtCreateStatus::kOk;
  }
  // periodUs is positive here (a non-positive period was made 10 ms).
  const uint64_t surplus =
      kRtPoolSurplusPerCycleHz * (1000000u / static_cast<uint64_t>(counts.periodUs)) +
      kRtPoolFixedSurplusBytes;
  // At 1000 us the surplus is 120 * 1000 + 1000 = 121000 bytes. The division is whole, so periods
  // above one second add only the fixed 1000.
  const uint64_t total = neededBytes + surplus;
  if (total > UINT32_MAX) return RtCreateStatus::kFailed;
  placement->pool = true;
  // The spare bytes are counted inside imageBytes here; in the static area they come on top of it.
  placement->imageBytes = static_cast<uint32_t>(total);
  placement->spareBytes = static_cast<uint32_t>(surplus);
  return RtCreateStatus::kOk;
}

double RtResolutionFromRequest(double request, int32_t periodUs) {
  if (request > 0) return request;
  if (request == 0) return 100000000.0;
  // Negative requests get here, as does a NaN, which fails both comparisons. A period of 1000 us
  // then gives 1e7.
  const int32_t p = periodUs > 0 ? periodUs : kRtDefaultPeriodUs;
  if (p <= 100) return 1000000000.0;
  if (p <= 500) return 100000000.0;
  if (p <= 2500) return 10000000.0;
  return 1000000.0;
}
