/*
 * Creates, replaces and destroys the one core image, a single zeroed block that holds the
 * descriptor, its tables and the spare area. A creation resolves the counts, places the image in
 * the static arena or in pool memory, measures the native size with a dry run of the layout, and
 * then runs the same layout over the real block. Records are then numbered and chained, the
 * configuration, timing and state are filled, and only then is the root pointer set and the tasks
 * set up. That root pointer is the shared state: it is null while no core exists, and the task
 * posts at the end test it.
 */
#include "driver/core/frame/rt_core_image.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "driver/core/frame/rt_derived_constants.h"
#include "driver/core/frame/rt_setup_tasks.h"
#include "driver/core/frame/rt_shared_bytes.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core_services.h"
#include "platform/wdm/locks.h"

RtCoreDescriptor* rt_core_image_internal::gRoot = nullptr;

namespace {

// A native record may outgrow its wire size (pointer-wide fields). The static arena must
// still hold every image the server sizes within its static area, so it grows by the
// largest native-to-wire ratio of the pooled records, in 1/1024ths rounded up.
struct RecordSizes {
  uint64_t native;
  uint64_t wire;
};
// A pooled record type added to the image belongs in this list too, or the arena bound below does
// not count its growth.
constexpr RecordSizes kPooledRecords[] = {
    {sizeof(RtMotionHandle), kRtMotionHandleBytes},
    {sizeof(RtAxis), kRtAxisBytes},
    {sizeof(RtMotionBlock), kRtMotionBlockBytes},
    {sizeof(RtBlockAxisChunk), kRtAxisChunkBytes},
    {sizeof(RtBlockExtra), kRtBlockExtraBytes},
    {sizeof(RtTimedWait), kRtTimedWaitBytes},
    {sizeof(RtGearRecord), kRtGearBytes},
    {sizeof(RtCoordinationRecord), kRtCoordinationBytes},
    {sizeof(RtHoldRequest), kRtHoldRequestBytes},
    {sizeof(RtFinishedHeader), kRtLastFinishedBytes},
    {sizeof(RtKinematicGroup), kRtKinematicGroupBytes},
};
// Starts at 1024 so that records smaller than their wire size never shrink the arena. The division
// rounds up: 72 native bytes for 48 wire bytes give (73728 + 47) / 48 = 1536, a factor of 1.5.
constexpr uint64_t kGrowthPer1024 = [] {
  uint64_t growth = 1024;
  for (const RecordSizes& r : kPooledRecords) {
    growth = std::max(growth, (r.native * 1024 + r.wire - 1) / r.wire);
  }
  return growth;
}();
static_assert(kGrowthPer1024 <= 2048, "a native record more than twice its wire size");
// The descriptor is cast from zeroed bytes without running a constructor, so it may hold nothing
// that needs one.
static_assert(std::is_trivially_copyable_v<RtCoreDescriptor>, "lives in zeroed memory");

constexpr uint64_t kAlign = alignof(std::max_align_t);
// LayOut takes 26 slices, and the descriptor and the spare area bring them to 28. New tables use
// up the rest, and beyond 32 the slack no longer covers the padding.
constexpr uint64_t kTableCount = 32;  // tables laid out, each padded to kAlign at most

// What the native layout may need beyond the grown wire size: the native fixed blocks in
// full and the alignment of every table.
constexpr uint64_t kNativeSlack = sizeof(RtCoreDescriptor) + sizeof(RtConfigRecord) +
                                  sizeof(RtTimingRecord) + sizeof(RtStateBlock) +
                                  sizeof(RtCorrectionArea) + kTableCount * kAlign;
// Rounds up as well: at a growth of 1536, 1000 wire bytes become 1500, and the slack is added on
// top.
constexpr uint64_t kStaticArenaBytes =
    (uint64_t{kRtStaticAreaBytes} * kGrowthPer1024 + 1023) / 1024 + kNativeSlack;

alignas(std::max_align_t) uint8_t gStaticArena[kStaticArenaBytes];
RtCoreDescriptor*& gCoreRoot = rt_core_image_internal::gRoot;
uint32_t gPoolImageBytes = 0;  // 0: the image is in the static arena
void* gPoolImage = nullptr;

// Hands out aligned slices of a block; with no block it only measures.
class Cursor {
 public:
  explicit Cursor(uint8_t* base) : base_(base) {}
  // Aligns the start of the slice, not its end, so used() can stop at an unaligned size. With an
  // alignment of 16, a use of 20 bytes puts the next slice at 32. The offsets are aligned
  // addresses only if the base itself is aligned.
  uint8_t* Take(uint64_t bytes) {
    used_ = (used_ + kAlign - 1) / kAlign * kAlign;
    uint8_t* slice = base_ != nullptr ? base_ + used_ : nullptr;
    used_ += bytes;
    return slice;
  }
  // Runs no constructors: the records begin as whatever bytes the block holds, which is why the
  // block is cleared before the layout.
  template <typename T>
  T* TakeArray(uint64_t count) {
    return reinterpret_cast<T*>(Take(count * sizeof(T)));
  }
  // One slice holds the header bytes followed by the records, so the table's pointer is the start
  // of the header, not of the first record.
  RtByteTable Bytes(uint64_t count, uint64_t recordBytes, uint64_t headerBytes = 0) {
    return RtByteTable{static_cast<uint32_t>(count), Take(headerBytes + count * recordBytes)};
  }
  uint64_t used() const { return used_; }

 private:
  uint8_t* base_;
  uint64_t used_ = 0;
};

// The total is kept in 16 bits, so the count must fit them; the slice is sized from the full
// count.
template <typename T>
void TakeList(Cursor& cursor, uint64_t count, RtRecordList<T>* list) {
  list->total = static_cast<uint16_t>(count);
  list->records = cursor.TakeArray<T>(count);
}

// Lays the tables out in image order; with a measuring cursor d receives null pointers.
void LayOut(Cursor& cursor, const RtCoreCounts& c, RtCoreDescriptor* d) {
  d->config = cursor.TakeArray<RtConfigRecord>(1);
  d->timing = cursor.TakeArray<RtTimingRecord>(1);
  d->motionHandles = cursor.TakeArray<RtMotionHandle>(c.motionHandles);
  d->axes = cursor.TakeArray<RtAxis>(c.axes);
  d->axisNames = cursor.Bytes(c.axes, kRtNameEntryBytes);
  TakeList(cursor, c.motionBlocks, &d->motionBlocks);
  TakeList(cursor, c.axisChunks, &d->axisChunks);
  TakeList(cursor, c.blockExtras, &d->blockExtras);
  d->lastFinished = cursor.TakeArray<RtFinishedHeader>(1);
  TakeList(cursor, c.timedWaits, &d->timedWaits);
  // The points are counted as part of the header, ahead of the module records. Widening the first
  // operand keeps the sum and the product in 64 bits.
  d->digitalIo =
      cursor.Bytes(c.digitalModules, kRtDigitalModuleBytes,
                   kRtDigitalHeaderBytes +
                       (uint64_t{c.digitalInputs} + c.digitalOutputs) * kRtDigitalPointBytes);
  d->analogIo = cursor.Bytes(
      c.analogModules, kRtAnalogModuleBytes,
      kRtAnalogHeaderBytes + (uint64_t{c.analogInputs} + c.analogOutputs) * kRtAnalogPointBytes);
  TakeList(cursor, c.gears, &d->gears);
  TakeList(cursor, c.coordinationRecords, &d->coordination);
  d->spindleNames = cursor.Bytes(c.spindles, kRtNameEntryBytes);
  d->spindles = cursor.Bytes(c.spindles, kRtSpindleBytes, kRtSpindleHeaderBytes);
  d->timers.capacity = static_cast<uint8_t>(c.softwareTimers);
  d->timers.records = cursor.Take(c.softwareTimers * kRtSoftTimerBytes);
  TakeList(cursor, kRtHoldRequests, &d->holdRequests);
  d->holdMemories = cursor.Bytes(kRtHoldMemories, kRtHoldMemoryBytes);
  d->state = cursor.TakeArray<RtStateBlock>(1);
  d->pathScratch = cursor.Take(kRtScratchBlockBytes);
  d->positions = cursor.Bytes(c.positionRecords, kRtPositionRecordBytes);
  d->boardPorts = cursor.Take(kRtBoardPortBlockBytes);
  // One area for all axes, with room per axis for its entries and a fixed part. It starts empty,
  // with write at begin, and end is one past the last byte; the null test avoids arithmetic on a
  // null pointer while measuring.
  const uint64_t correctionBytes =
      (uint64_t{c.correctionEntries} * kRtCorrectionEntryBytes + kRtCorrectionAxisBytes) * c.axes;
  d->correction.begin = cursor.Take(correctionBytes);
  d->correction.write = d->correction.begin;
  d->correction.end =
      d->correction.begin != nullptr ? d->correction.begin + correctionBytes : nullptr;
  d->pointTables = cursor.Bytes(kRtPointTables, kRtPointTableBytes);
  d->kinematicGroups = cursor.TakeArray<RtKinematicGroup>(kRtKinematicGroups);
}

// Every record free, chained in address order, with its kind and index.
template <typename T>
void BuildFreeChain(RtRecordList<T>* list, uint8_t kind) {
  const uint16_t n = list->total;
  list->freeCount = n;
  list->firstFree = n > 0 ? &list->records[0] : nullptr;
  list->lastFree = n > 0 ? &list->records[n - 1] : nullptr;
  list->firstActive = list->lastActive = nullptr;
  for (uint16_t i = 0; i < n; ++i) {
    T& r = list->records[i];
    // The record type decides which identity is written: a header, its own kind and index fields,
    // or none, in which case the kind argument has no effect.
    if constexpr (requires { r.header; }) r.header = RtObjectHeader{kind, uint16_t(i + 1)};
    if constexpr (requires { r.kind; }) {
      r.kind = kind;
      r.index = static_cast<uint16_t>(i + 1);
    }
    r.next = i + 1 < n ? &list->records[i + 1] : nullptr;
    r.previous = i > 0 ? &list->records[i - 1] : nullptr;
  }
}

// Motion handles and axes are plain arrays, so they get an identity but no free chain. The kind
// numbers passed here must match those that readers of the records test for.
void NameRecords(RtCoreDescriptor& d) {
  for (uint32_t i = 0; i < d.counts.motionHandles; ++i)
    d.motionHandles[i].header = RtObjectHeader{2, static_cast<uint16_t>(i + 1)};
  for (uint32_t i = 0; i < d.counts.axes; ++i)
    d.axes[i].header = RtObjectHeader{4, static_cast<uint16_t>(i + 1)};
  BuildFreeChain(&d.motionBlocks, 3);
  BuildFreeChain(&d.axisChunks, 0);
  BuildFreeChain(&d.blockExtras, 0);
  BuildFreeChain(&d.timedWaits, 5);
  BuildFreeChain(&d.gears, 6);
  BuildFreeChain(&d.coordination, 7);
  BuildFreeChain(&d.holdRequests, kRtHoldRequestKind);
  for (uint16_t i = 0; i < d.coordination.total; ++i)
    d.coordination.records[i].endCode = kRtCoordinationPresetEndCode;
}

void FillConfig(const RtCreateParams& p, const RtCoreCounts& c, double resolution,
                RtConfigRecord& config) {
  RtApplyCreationFlags(p.creationFlags, &config);
  config.resolution = RtDeriveResolution(resolution);
  // Uses the resolution as passed in, not the derived one stored above. The clamp stays below the
  // largest float, about 3.4e38, because converting a larger double would be undefined.
  const double scale = p.referenceScale * resolution;
  config.referenceScale =
      static_cast<float>(scale > 3.0e38 ? 3.0e38 : (scale < -3.0e38 ? -3.0e38 : scale));
  config.alivePoint = p.alivePoint;
  config.alivePolarity = p.alivePolarity;
  config.aliveBitMask = 0xFF;
  for (float& f : config.limits) f = 1e30f;
  for (float& f : config.scales) f = 1.0f;
  config.runningValue = 0x1A;
  RtApplyTimeLimits(p.timeLimitsS, c.periodUs, &config);
}

// Takes the descriptor first, as the creation does, so that the padding falls in the same places.
// The scratch descriptor only collects null pointers and is dropped.
uint64_t NativeBytes(const RtCoreCounts& counts) {
  Cursor measure(nullptr);
  RtCoreDescriptor scratch{};
  measure.Take(sizeof(RtCoreDescriptor));
  LayOut(measure, counts, &scratch);
  return measure.used();
}

}  // namespace

uint64_t RtStaticArenaBytes() { return kStaticArenaBytes; }

// Does nothing when there is neither a root nor a pool block, so it may be called repeatedly. The
// root is cleared with interrupts off and before the memory is freed, so code that looks up the
// root afterwards cannot reach a freed image. An image in the static arena is only abandoned; the
// next creation there clears the bytes it needs.
void RtDestroyCore() {
  if (gCoreRoot == nullptr && gPoolImage == nullptr) return;
  const bool wasDisabled = wdm::ProcessorInterruptsDisabled();
  DisableInterrupts();
  gCoreRoot = nullptr;
  if (!wasDisabled) EnableInterrupts();
  if (gPoolImage != nullptr) {
    FreeForCore(gPoolImage);
    // Enables interrupts after the free as well, for a caller that had them enabled, whatever
    // state the free leaves.
    if (!wasDisabled) EnableInterrupts();
  }
  gPoolImage = nullptr;
  gPoolImageBytes = 0;
}

RtCreateResult RtCreateCore(const RtCreateParams& params, const std::function<void()>& wait) {
  RtCreateResult result;
  if (params.imageSize != 0) RtDestroyCore();  // a creation replaces the core even if it fails
  RtCoreCounts counts{};
  result.status = ResolveCoreCounts(params, &counts);
  if (result.status != RtCreateStatus::kOk) return result;
  // Computed in 64 bits and refused above 32, because the result reports the size in a 32-bit
  // field.
  const uint64_t needed = RtNeededImageSize(counts);
  if (needed > UINT32_MAX) {
    result.status = RtCreateStatus::kFailed;
    return result;
  }
  if (params.imageSize == 0) {  // a question: the running core stays as it is
    result.imageBytes = static_cast<uint32_t>(needed);
    return result;
  }

  RtPlacement placement;
  result.status = RtPlaceImage(params, counts, needed, &placement);
  if (result.status != RtCreateStatus::kOk) return result;
  // The extra alignment covers the padding before the spare area. With an alignment of 16, 1000
  // bytes used and 100 spare, the spare data starts at 1008 and its 96 bytes end at 1104, within
  // the 1116 reserved.
  const uint64_t blockBytes = NativeBytes(counts) + kAlign + placement.spareBytes;
  uint8_t* block = nullptr;
  if (placement.pool) {
    const bool wasDisabled = wdm::ProcessorInterruptsDisabled();
    block = blockBytes <= UINT32_MAX
                ? static_cast<uint8_t*>(AllocateForCore(static_cast<uint32_t>(blockBytes)))
                : nullptr;
    if (!wasDisabled) EnableInterrupts();
    if (block == nullptr) {
      result.status = RtCreateStatus::kFailed;
      return result;
    }
    // Recorded at once, so that RtDestroyCore can free the block later.
    gPoolImage = block;
    gPoolImageBytes = static_cast<uint32_t>(blockBytes);
  } else {
    if (blockBytes > kStaticArenaBytes) {  // the arena bound above makes this unreachable
      result.status = RtCreateStatus::kFailed;
      return result;
    }
    block = gStaticArena;
  }
  std::memset(block, 0, blockBytes);

  Cursor cursor(block);
  auto* d = reinterpret_cast<RtCoreDescriptor*>(cursor.Take(sizeof(RtCoreDescriptor)));
  d->counts = counts;
  LayOut(cursor, counts, d);
  // Less than four spare bytes cannot hold the size word, so the spare area then stays zero and
  // null; exactly four give a size of 0.
  if (placement.spareBytes >= 4) {
    d->spare.bytes = placement.spareBytes - 4;  // its first word holds its size
    d->spare.data = cursor.Take(d->spare.bytes);
  }
  NameRecords(*d);
  d->timers.period = counts.timerPeriod;

  const double resolution = RtResolutionFromRequest(params.resolutionRequest, counts.periodUs);
  FillConfig(params, counts, resolution, *d->config);
  RtConfigureSharedBytes(params.creationFlags, d->config);
  *d->timing = RtBuildTimingRecord(counts.periodUs, counts.subCycles);
  d->state->tscTicksPerSecond = RtTscTicksFromMhz(params.tscMhz);
  d->config->cycle = RtDeriveCycleConstants(counts.periodUs, counts.subCycles);
  // Set after the tables and configuration are filled, so a reader of the root finds them
  // complete, and before the task setup, because a post made through the root while it is null is
  // dropped.
  gCoreRoot = d;
  RtSetupTasks(*d->state, *d->config, wait);
  result.imageBytes = placement.imageBytes;
  return result;
}

// Without a core the request is dropped silently and the caller is not told; otherwise it goes to
// the overload that works on the core's state block.
void RtPostTaskInsert(RtLevel level, void* context) {
  if (gCoreRoot != nullptr) RtPostTaskInsert(*gCoreRoot->state, level, context);
}

void RtPostTaskRemove(RtLevel level, void* context) {
  if (gCoreRoot != nullptr) RtPostTaskRemove(*gCoreRoot->state, level, context);
}
