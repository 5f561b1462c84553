#pragma once
// How large the core image is. Sizes are those of the records as the server and the trace
// area see them (the wire sizes); the image in memory holds native records in one block
// reserved at creation. Sums run in 64 bits and must fit the record's 32-bit size field.
#include <cstdint>

#include "driver/core/frame/rt_create_params.h"

// Wire sizes of the records and fixed blocks of the image.
inline constexpr uint64_t kRtPointerRowBytes = 0x70;
inline constexpr uint64_t kRtConfigRecordBytes = 0x271;
inline constexpr uint64_t kRtTimingRecordBytes = 0x22;
inline constexpr uint64_t kRtStateBlockBytes = 0x94EE;
inline constexpr uint64_t kRtScratchBlockBytes = 26;
inline constexpr uint64_t kRtBoardPortBlockBytes = 0x482;
inline constexpr uint64_t kRtLastFinishedBytes = 14;
inline constexpr uint64_t kRtMotionHandleBytes = 148;
inline constexpr uint64_t kRtAxisBytes = 809;
inline constexpr uint64_t kRtNameEntryBytes = 12;
inline constexpr uint64_t kRtMotionBlockBytes = 279;
inline constexpr uint64_t kRtAxisChunkBytes = 177;
inline constexpr uint64_t kRtBlockExtraBytes = 120;
inline constexpr uint64_t kRtTimedWaitBytes = 28;
inline constexpr uint64_t kRtGearBytes = 97;
inline constexpr uint64_t kRtCoordinationBytes = 30;
inline constexpr uint64_t kRtPositionRecordBytes = 395;
inline constexpr uint64_t kRtDigitalModuleBytes = 109;
inline constexpr uint64_t kRtDigitalPointBytes = 8;
inline constexpr uint64_t kRtAnalogModuleBytes = 12;
inline constexpr uint64_t kRtAnalogPointBytes = 9;
inline constexpr uint64_t kRtSpindleBytes = 140;
inline constexpr uint64_t kRtSoftTimerBytes = 35;
inline constexpr uint64_t kRtCorrectionEntryBytes = 16;
inline constexpr uint64_t kRtCorrectionAxisBytes = 26;
inline constexpr uint64_t kRtHoldRequestBytes = 48;
inline constexpr uint64_t kRtPointTableBytes = 10;
inline constexpr uint64_t kRtKinematicGroupBytes = 784;
inline constexpr uint64_t kRtHoldMemoryBytes = 1052;
inline constexpr uint64_t kRtHoldRequests = 16, kRtPointTables = 50, kRtKinematicGroups = 4,
                          kRtHoldMemories = 16;

// Table headers (wire sizes).
inline constexpr uint64_t kRtFreeListHeaderBytes = 12;         // count, first, last, total
inline constexpr uint64_t kRtActiveListHeaderBytes = 20;       // plus first and last active
inline constexpr uint64_t kRtMotionHandleHeaderBytes = 1 + 8;  // count, use mask
inline constexpr uint64_t kRtAxisHeaderBytes = 1 + 0x22;       // count, axis masks
inline constexpr uint64_t kRtNameDirectoryHeaderBytes = 2;     // capacity, used
inline constexpr uint64_t kRtDigitalHeaderBytes = 2 + 2 + 2 + 4 + 522;
inline constexpr uint64_t kRtAnalogHeaderBytes = 2 + 2 + 2 + 4 + 10;
inline constexpr uint64_t kRtSpindleHeaderBytes = 1 + 18;
inline constexpr uint64_t kRtTimerHeaderBytes = 2 + 1 + 1 + 4 + 4;
inline constexpr uint64_t kRtCorrectionHeaderBytes = 8;  // end and write pointers
inline constexpr uint64_t kRtCountHeaderBytes = 2;

inline constexpr uint32_t kRtStaticAreaBytes = 300000;
inline constexpr uint32_t kRtPoolFixedSurplusBytes = 1000;
inline constexpr uint64_t kRtPoolSurplusPerCycleHz = 120;

// The image size needed for these counts.
uint64_t RtNeededImageSize(const RtCoreCounts& counts);

struct RtPlacement {
  bool pool = false;        // pool block, else the static area
  uint32_t imageBytes = 0;  // bytes the image occupies (returned in the size field)
  uint32_t spareBytes = 0;  // what is left for the spare (trace) area
};

// Where an image of needed bytes goes: the static area when the memory mode is 0 and the
// pool flag is clear (at most 300000 bytes), else a pool block with the per-cycle surplus.
RtCreateStatus RtPlaceImage(const RtCreateParams& params, const RtCoreCounts& counts,
                            uint64_t neededBytes, RtPlacement* placement);

// RtResolution from the request R0: > 0 as given, 0 gives 1e8, < 0 chooses by the period.
double RtResolutionFromRequest(double request, int32_t periodUs);
