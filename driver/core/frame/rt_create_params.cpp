/*
 * Turns the byte record of the create command into the counts the core image is built with, in two
 * steps. The first copies fields from fixed byte offsets without judging their values. The second
 * puts defaults in place of counts that are not positive, refuses those above their limits and
 * drops the sign where only the magnitude matters. It may run only after the first returned true,
 * and when it fails the counts may be partly written and must not be used.
 */
#include "driver/core/frame/rt_create_params.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "driver/core/frame/rt_wire.h"

namespace {

// A trailing field counts only when every one of its bytes is in the record.
template <typename T>
void ReadTrailing(const uint8_t* record, uint32_t length, uint32_t offset, T* field) {
  // For example, softwareTimers at offset 119 takes four bytes, so a record of 122 bytes leaves
  // its default of 16 and one of 123 bytes supplies it.
  if (length >= offset + sizeof(T)) *field = RtReadAt<T>(record, offset);
}

// count <= 0 takes the default; the result must not exceed limit.
bool ResolveCount(int32_t given, uint32_t fallback, uint32_t limit, uint32_t* out) {
  // Negative counts take the default too, so the cast sees positive values only. The value is
  // stored before the test, so out also receives a refused count.
  uint32_t value = given > 0 ? static_cast<uint32_t>(given) : fallback;
  *out = value;
  return value <= limit;
}

}  // namespace

bool ReadCreateParams(const uint8_t* record, uint32_t length, RtCreateParams* p) {
  // A refused record leaves *p untouched; an accepted one resets it first, which is what gives
  // absent trailing fields their defaults.
  if (record == nullptr || length < kRtCreateRecordFixedBytes) return false;
  *p = RtCreateParams{};
  p->memoryMode = RtReadAt<uint32_t>(record, 12);
  p->imageSize = RtReadAt<uint32_t>(record, 16);
  p->periodUs = RtReadAt<int32_t>(record, 20);
  p->subCycles = RtReadAt<int32_t>(record, 24);
  p->motionHandles = RtReadAt<int32_t>(record, 28);
  p->axes = RtReadAt<int32_t>(record, 32);
  p->positionRecords = RtReadAt<int32_t>(record, 36);
  p->motionBlocks = RtReadAt<int32_t>(record, 40);
  p->axisChunks = RtReadAt<int32_t>(record, 44);
  p->blockExtras = RtReadAt<int32_t>(record, 48);
  p->timedWaits = RtReadAt<int32_t>(record, 52);
  p->gears = RtReadAt<int32_t>(record, 56);
  p->coordinationRecords = RtReadAt<int32_t>(record, 60);
  p->digitalModules = RtReadAt<int32_t>(record, 64);
  p->digitalInputs = RtReadAt<int32_t>(record, 68);
  p->digitalOutputs = RtReadAt<int32_t>(record, 72);
  p->analogModules = RtReadAt<int32_t>(record, 76);
  p->analogInputs = RtReadAt<int32_t>(record, 80);
  p->analogOutputs = RtReadAt<int32_t>(record, 84);
  p->spindles = RtReadAt<int32_t>(record, 88);
  p->correctionEntries = RtReadAt<int32_t>(record, 92);
  p->referenceScale = RtReadAt<double>(record, 96);
  p->resolutionRequest = RtReadAt<double>(record, 104);
  p->alivePoint = RtReadAt<uint16_t>(record, 112);
  p->alivePolarity = RtReadAt<uint8_t>(record, 114);
  // The record is packed: these four bytes follow the one-byte polarity at 114 directly and end at
  // 119, the fixed length.
  p->creationFlags = RtReadAt<uint32_t>(record, 115);
  // Each trailing field is tested by itself. A record of 135 bytes supplies both timer fields and
  // the first time limit, while the later fields keep their defaults.
  ReadTrailing(record, length, 119, &p->softwareTimers);
  ReadTrailing(record, length, 123, &p->timerPeriod);
  ReadTrailing(record, length, 127, &p->timeLimitsS[0]);
  ReadTrailing(record, length, 135, &p->timeLimitsS[1]);
  ReadTrailing(record, length, 143, &p->timeLimitsS[2]);
  ReadTrailing(record, length, 151, &p->tscMhz);
  return true;
}

RtCreateStatus ResolveCoreCounts(const RtCreateParams& p, RtCoreCounts* c) {
  const double floats[] = {p.referenceScale, p.resolutionRequest, p.timeLimitsS[0],
                           p.timeLimitsS[1], p.timeLimitsS[2],    p.tscMhz};
  // NaN and infinities are refused before any count is written; finite negative values pass.
  for (double f : floats) {
    if (!std::isfinite(f)) return RtCreateStatus::kFailed;
  }
  const bool pool = (p.creationFlags & kRtCreatePoolMemory) != 0;
  // The order matters: positionRecords defaults to the resolved axis count, so axes must come
  // first. With axes 8 and positionRecords 0, both become 8. The first refused count stops the
  // chain and leaves the later ones unwritten. Nothing is clamped: 65 axes fail the creation.
  bool ok = ResolveCount(p.motionHandles, 64, kRtMaskedCountLimit, &c->motionHandles) &&
            ResolveCount(p.axes, 64, kRtMaskedCountLimit, &c->axes) &&
            ResolveCount(p.positionRecords, c->axes, kRtWordCountLimit, &c->positionRecords) &&
            ResolveCount(p.motionBlocks, 128, kRtWordCountLimit, &c->motionBlocks) &&
            ResolveCount(p.axisChunks, 128, kRtWordCountLimit, &c->axisChunks) &&
            ResolveCount(p.blockExtras, 128, kRtWordCountLimit, &c->blockExtras) &&
            ResolveCount(p.timedWaits, 64, kRtWordCountLimit, &c->timedWaits) &&
            ResolveCount(p.gears, 64, kRtWordCountLimit, &c->gears) &&
            ResolveCount(p.coordinationRecords, 64, kRtWordCountLimit, &c->coordinationRecords) &&
            ResolveCount(p.digitalModules, 1, kRtWordCountLimit, &c->digitalModules) &&
            ResolveCount(p.digitalInputs, 128, kRtWordCountLimit, &c->digitalInputs) &&
            ResolveCount(p.digitalOutputs, 128, kRtWordCountLimit, &c->digitalOutputs) &&
            ResolveCount(p.analogModules, 1, kRtWordCountLimit, &c->analogModules) &&
            ResolveCount(p.analogInputs, 1, kRtWordCountLimit, &c->analogInputs) &&
            ResolveCount(p.analogOutputs, 1, kRtWordCountLimit, &c->analogOutputs) &&
            ResolveCount(p.spindles, 64, kRtMaskedCountLimit, &c->spindles) &&
            ResolveCount(p.correctionEntries, pool ? 100 : 20, kRtWordCountLimit,
                         &c->correctionEntries) &&
            ResolveCount(p.softwareTimers, 16, kRtByteCountLimit, &c->softwareTimers);
  if (!ok) return RtCreateStatus::kFailed;

  // Magnitudes in 64 bits: the absolute value of INT32_MIN does not fit 32.
  const int64_t subCycles = std::llabs(static_cast<int64_t>(p.subCycles));
  // Tested before the narrowing to 16 bits, which would otherwise wrap a large value. -4 becomes
  // 4, 0 becomes 1 and 32768 fails.
  if (subCycles > kRtWordCountLimit) return RtCreateStatus::kFailed;
  c->subCycles = static_cast<uint16_t>(subCycles < 1 ? 1 : subCycles);
  const int64_t timerPeriod = std::llabs(static_cast<int64_t>(p.timerPeriod));
  // Only INT32_MIN fails here, its magnitude being one above INT32_MAX. A period of 0 stays 0.
  if (timerPeriod > INT32_MAX) return RtCreateStatus::kFailed;
  c->timerPeriod = static_cast<uint32_t>(timerPeriod);
  c->periodUs = p.periodUs > 0 ? p.periodUs : kRtDefaultPeriodUs;
  return RtCreateStatus::kOk;
}
