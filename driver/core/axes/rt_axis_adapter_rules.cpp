// The rules every adapter shares: dispatch by type, the extension of raw readings into the
// 64-bit count, the software preset, the read / marker / probe frames and the reference
// marks.
//
// Read frame, in words: put the device offset back (the count is then the extended device
// reading, kept as the saved reading); one event at most is taken from the device (a
// reference mark the check armed, a fired probe, the mark of a marker capture); the event's
// latch is extended relative to the saved reading and consumed (spacing correction, new
// zero, latched count); then the counter itself is extended relative to the saved reading
// and the device offset subtracted. Handshake bit 7 is cleared at the end of every read.
#include <cstdlib>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/points/rt_port_records.h"

namespace {

// Wrapping adds: a count is a 64-bit register, it wraps rather than being undefined.
int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t Sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int64_t ReplaceLow(int64_t saved, uint64_t lowMask, uint64_t reading) {
  return static_cast<int64_t>((static_cast<uint64_t>(saved) & ~lowMask) | (reading & lowMask));
}

int64_t Extend(RtExtensionRule rule, int64_t saved, int64_t raw) {
  switch (rule) {
    case RtExtensionRule::kDifference16:
      return RtExtendDifference16(saved, static_cast<uint16_t>(raw));
    case RtExtensionRule::kTopByte32:
      return RtExtendTopByte32(saved, static_cast<uint32_t>(raw));
    case RtExtensionRule::kHighByte16:
      return RtExtendHighByte16(saved, static_cast<uint16_t>(raw));
    case RtExtensionRule::kDifference32:
      return RtExtendDifference32(saved, raw);
  }
  return saved;
}

// The width the rule takes from the device, which must agree with Extend: RtCommonRead uses both
// to notice a wrap.
uint64_t LowMask(RtExtensionRule rule) {
  return rule == RtExtensionRule::kDifference16 || rule == RtExtensionRule::kHighByte16
             ? 0xFFFFull
             : 0xFFFFFFFFull;
}

bool ReferenceCheckDue(const RtAxis& axis, RtReferenceCheck check) {
  const bool markerArmed = (axis.handshakeFlags & kRtHandshakeMarkerArmed) != 0;
  switch (check) {
    case RtReferenceCheck::kNone:
      return false;
    case RtReferenceCheck::kCounterChannel: {
      // The always flag passes even while a marker capture is armed or the axis is not referenced;
      // homing blocks both ways.
      const bool always = (axis.markerFlags & kRtMarkerCheckAlways) != 0;
      const bool referenced = (axis.markerFlags & kRtMarkerCheckEnabled) != 0 &&
                              (axis.stateFlags & kRtStateReferenced) != 0 && !markerArmed;
      return (always || referenced) && (axis.stateFlags & kRtStateHoming) == 0;
    }
    case RtReferenceCheck::kDriveImage:
      return (axis.markerFlags & (kRtMarkerCheckEnabled | kRtMarkerCheckAlways)) != 0 &&
             !markerArmed && (axis.modeB & kRtModeBNoStartUpWait) == 0;
  }
  return false;
}

// The last step in the axis's own direction (negated on a reversed axis).
int64_t DirectedLastStep(const RtAxis& axis, const RtAxisPosition& position) {
  const int64_t step = axis.lastStep;
  return (position.positionFlags & kRtPositionReverse) != 0 ? -step : step;
}

enum class Event { kNone, kMark, kProbe, kMarker };

}  // namespace

// ---- dispatch ----

const RtAxisAdapter* RtFindAxisAdapter(uint16_t type) {
  if (const RtAxisAdapter* adapter = RtBoardAdapterFor(type)) return adapter;
  return RtDriveAdapterFor(type);
}

RtBoardCell RtAxisBoardLookup(RtCoreDescriptor& core, uint16_t type, int board, int address,
                              int channel) {
  const RtAxisAdapter* adapter = RtFindAxisAdapter(type);
  if (adapter == nullptr || adapter->lookup == nullptr) return {};
  return adapter->lookup(core, type, board, address, channel);
}

// ---- extension rules ----

int64_t RtExtendDifference16(int64_t saved, uint16_t reading) {
  const int oldLow = static_cast<int>(static_cast<uint64_t>(saved) & 0xFFFF);
  int64_t count = ReplaceLow(saved, 0xFFFF, reading);
  const int d = static_cast<int>(reading) - oldLow;
  // The move between two reads must stay below 32768 counts, so a larger difference means the 16
  // bits wrapped: saved 65535 with reading 2 differs by -65533 and gives 65538, a step of 3. At
  // exactly 32768 the old value's top bit picks the direction.
  if (d >= 32768 || d <= -32768) count = Add(count, (oldLow & 0x8000) != 0 ? 65536 : -65536);
  return count;
}

int64_t RtExtendTopByte32(int64_t saved, uint32_t reading) {
  const uint32_t oldTop = static_cast<uint32_t>(static_cast<uint64_t>(saved) >> 24) & 0xFF;
  const uint32_t newTop = reading >> 24;
  int64_t count = ReplaceLow(saved, 0xFFFFFFFFull, reading);
  // A wrap is seen only when the top byte goes straight between 0xFF and 0x00: saved 0xFFFFFFF0
  // with reading 0x10 gives 0x100000010. A jump from 0xFE to 0x00 counts as a move back, so reads
  // must come often enough.
  if (oldTop == 0xFF && newTop == 0x00) count = Add(count, int64_t{1} << 32);
  if (oldTop == 0x00 && newTop == 0xFF) count = Sub(count, int64_t{1} << 32);
  return count;
}

// The same test on the high byte of 16 bits leaves a window of 256 counts on each side of the
// wrap: saved 0x1FFF0 with reading 0x0010 gives 0x20010, 32 counts on.
int64_t RtExtendHighByte16(int64_t saved, uint16_t reading) {
  const uint32_t oldHigh = static_cast<uint32_t>(static_cast<uint64_t>(saved) >> 8) & 0xFF;
  const uint32_t newHigh = reading >> 8;
  int64_t count = ReplaceLow(saved, 0xFFFF, reading);
  if (oldHigh == 0xFF && newHigh == 0x00) count = Add(count, 65536);
  if (oldHigh == 0x00 && newHigh == 0xFF) count = Sub(count, 65536);
  return count;
}

int64_t RtExtendDifference32(int64_t saved, int64_t reading) {
  const uint32_t delta = static_cast<uint32_t>(static_cast<uint64_t>(reading)) -
                         static_cast<uint32_t>(static_cast<uint64_t>(saved));
  // The difference modulo 2^32, read as signed, is the shortest way to the reading: saved
  // 0x100000005 with reading 0xFFFFFFFE gives -7. A forward move of 2^31 counts or more would be
  // taken for a backward one.
  return Add(saved, static_cast<int32_t>(delta));
}

int64_t RtSignExtend32(uint32_t reading) { return static_cast<int32_t>(reading); }

int64_t RtSignExtend24(uint32_t reading) {
  const int32_t low = static_cast<int32_t>(reading & 0xFFFFFF);
  return (low & 0x800000) != 0 ? low - 0x1000000 : low;
}

int64_t RtRoundFloatReading(double reading) { return RtRoundToInteger<int32_t>(reading); }

int64_t RtExtrapolateReading(RtAxisPosition& position, int32_t raw, float factor) {
  const double r = raw;
  const double s = position.simulatedCount;
  // The raw reading is kept, not the result, so estimates do not build on each other. With 100
  // before, 110 now and a factor of 0.5 the result is 115.
  position.simulatedCount = raw;
  return RtRoundToInteger<int64_t>(r + (r - s) * static_cast<double>(factor));
}

// ---- read frame ----

void RtCommonRead(RtAxis& axis, const RtReadDevice& device) {
  RtAxisPosition* position = axis.position;
  if (position == nullptr || device.counter == nullptr) return;
  RtAxisPosition& p = *position;
  // Extension works on the device's own reading, so the offset comes back first: count 100 with
  // offset 65500 gives saved 65600, and a 16-bit reading of 70 then extends to 65606 and ends as
  // 106.
  if (device.deviceOffset) p.count = Add(p.count, p.deviceOffset);
  int64_t saved = p.count;

  Event event = Event::kNone;
  int64_t raw = 0;
  if (device.referenceMark != nullptr && ReferenceCheckDue(axis, device.referenceCheck) &&
      device.referenceMark(axis, &raw)) {
    event = Event::kMark;
  }
  // The probe step runs before the latch pointer is tested because it also arms and disarms the
  // device. A request alone is enough to enter, since the first step does the arming.
  if (event == Event::kNone &&
      (axis.handshakeFlags & (kRtHandshakeProbeArmed | kRtHandshakeProbeRequest)) != 0 &&
      device.probeStep != nullptr && device.probeStep(axis) == 1 && device.probeLatch != nullptr) {
    raw = device.probeLatch(axis);
    event = Event::kProbe;
  }
  if (event == Event::kNone && (axis.handshakeFlags & kRtHandshakeMarkerArmed) != 0 &&
      (axis.handshakeFlags & kRtHandshakeMarkerDone) == 0 && device.markerStep != nullptr) {
    const bool seenBefore = (axis.handshakeFlags & kRtHandshakeMarkerSeen) != 0;
    device.markerStep(axis);
    // Comparing the flag before and after the step finds the read in which the mark came; later
    // reads with the flag still set raise no event.
    const bool seen = !seenBefore && (axis.handshakeFlags & kRtHandshakeMarkerSeen) != 0;
    if (seen && device.latchMarker && device.markLatch != nullptr) {
      raw = device.markLatch(axis);
      event = Event::kMarker;
    } else if (seen) {
      saved = 0;  // zeroed at the mark: the counter now counts from the mark
    }
  }
  if (event == Event::kNone) raw = device.counter(axis);

  // Two passes at most: the first uses up an event's latch, the second reads the counter. Without
  // an event the counter is already in raw and one pass is enough.
  for (;;) {
    p.count = Extend(device.rule, saved, raw);
    // A result that differs from a plain exchange of the low bits means the upper part changed,
    // that is, a wrap. Latches are left out, so only the counter pass reports it.
    if (event == Event::kNone && device.onWrap != nullptr &&
        p.count != ReplaceLow(saved, LowMask(device.rule), static_cast<uint64_t>(raw))) {
      device.onWrap(axis);
    }
    if (event == Event::kMark) {
      saved = Add(saved, RtCheckReferenceMark(axis, p.count));
    } else if (event == Event::kMarker) {
      // The latch becomes the new zero: with a latch at 5000 and a counter at 5012, a device that
      // uses the offset ends at 12.
      p.deviceOffset = p.count;
      if (device.recordReference) RtRecordReferenceMark(axis, p.deviceOffset);
    } else {
      if (device.deviceOffset) p.count = Sub(p.count, p.deviceOffset);
      if (event == Event::kNone) break;
      RtTakeProbeLatch(axis);
    }
    p.count = saved;
    event = Event::kNone;
    raw = device.counter(axis);
  }
  if (device.endOfRead != nullptr) device.endOfRead(axis);
  // A request holds for one read. If it is not raised again, the next RtCommonProbeStep that finds
  // no latch disarms the device.
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeProbeRequest);
}

// Chooses a new offset so that the present count carries on from a fresh device reading. A read
// from zero count and offset gives the plain reading, and the offset is that reading less the old
// count: count 1000 and reading 250 give -750, so a later 260 becomes 1010.
void RtSoftwarePreset(RtAxis& axis, RtAdapterReadFn read) {
  RtAxisPosition* position = axis.position;
  if (position == nullptr || read == nullptr) return;
  const int64_t kept = position->count;
  const uint16_t handshake = axis.handshakeFlags;
  position->count = 0;
  position->deviceOffset = 0;
  // With these bits down, an inner read through RtCommonRead takes no probe or marker step.
  // Afterwards the flags are put back whole, so changes the read made to them are dropped.
  axis.handshakeFlags &= static_cast<uint16_t>(
      ~(kRtHandshakeMarkerArmed | kRtHandshakeProbeArmed | kRtHandshakeProbeRequest));
  read(axis);
  position->deviceOffset = Sub(position->count, kept);
  position->count = kept;
  axis.handshakeFlags = handshake;
}

// ---- marker and probe frames ----

void RtCommonMarkerStep(RtAxis& axis, const RtMarkerDevice& device) {
  if ((axis.handshakeFlags & kRtHandshakeMarkerArmed) == 0) {
    if (device.arm != nullptr && !device.arm(axis)) return;
    axis.handshakeFlags |= kRtHandshakeMarkerArmed;
    axis.handshakeFlags &= static_cast<uint16_t>(
        ~(kRtHandshakeMarkerSeen | kRtHandshakeMarkerDone | kRtHandshakeMarkerAbandon));
    return;
  }
  if ((axis.handshakeFlags & kRtHandshakeMarkerDone) != 0) return;
  if (device.markReported != nullptr && device.markReported(axis)) {
    axis.startFlags |= kRtStartMarkFound;
    if ((axis.startFlags & kRtStartWantMarkAfterZero) != 0)
      axis.startFlags |= kRtStartMarkAfterZero;
    // Zeroing comes before the seen flag, since RtCommonRead takes a seen mark without a latch as
    // a counter that already starts from 0.
    if (device.zeroAtMark != nullptr) device.zeroAtMark(axis);
    axis.handshakeFlags |= kRtHandshakeMarkerSeen;
    if (device.disarm != nullptr) device.disarm(axis);
    axis.handshakeFlags |= kRtHandshakeMarkerDone;
  } else if ((axis.handshakeFlags & kRtHandshakeMarkerAbandon) != 0) {
    // Given up: done is set without seen, so RtCommonRead raises no marker event and the old zero
    // stays.
    if (device.disarm != nullptr) device.disarm(axis);
    axis.handshakeFlags |= kRtHandshakeMarkerDone;
  }
}

int RtProbeInput(const RtAxis& axis) {
  return (axis.startFlags & kRtStartProbeFirstInput) != 0 ? 1 : 2;
}

int RtCommonProbeStep(RtAxis& axis, const RtProbeDevice& device) {
  const int input = RtProbeInput(axis);
  if ((axis.handshakeFlags & kRtHandshakeProbeArmed) == 0) {
    if (device.arm != nullptr && device.arm(axis, input))
      axis.handshakeFlags |= kRtHandshakeProbeArmed;
    return 0;
  }
  const int fired = device.latched != nullptr && device.latched(axis, input) ? 1 : 0;
  // A latch that fired counts even if the request has gone meanwhile. With neither a latch nor a
  // request the device is disarmed; with a request alone it stays armed.
  if (fired == 1 || (axis.handshakeFlags & kRtHandshakeProbeRequest) == 0) {
    if (device.disarm != nullptr) device.disarm(axis);
    axis.handshakeFlags &=
        static_cast<uint16_t>(~(kRtHandshakeProbeArmed | kRtHandshakeProbeRequest));
  }
  return fired;
}

void RtTakeProbeLatch(RtAxis& axis) {
  RtAxisPosition* position = axis.position;
  if (position == nullptr) return;
  position->latchedCount = position->count;
  axis.latchFlags |= kRtLatchProbeTaken;
  if ((axis.startFlags & kRtStartProbeFirstInput) != 0) {
    axis.latchedUserPosition =
        static_cast<float>(static_cast<double>(position->latchedCount) * axis.scale);
    axis.startFlags &= static_cast<uint16_t>(~kRtStartProbeFirstInput);
  }
}

// ---- reference marks ----

void RtRecordReferenceMark(RtAxis& axis, int64_t mark) {
  RtAxisPosition* position = axis.position;
  if (position == nullptr) return;
  RtAxisPosition& p = *position;
  uint16_t flags = static_cast<uint16_t>(p.positionFlags & ~kRtPositionReferenceNegative);
  if ((axis.modeB & kRtModeBMarkDirection) != 0 && DirectedLastStep(axis, p) < 0) {
    flags |= kRtPositionReferenceNegative;
  }
  p.positionFlags = static_cast<uint16_t>(flags | kRtPositionReferenceKnown);
  p.referenceMark = mark;
  p.markError = 0;
  p.markCount = 0;
}

// Returns the correction in counts, or 0 where none applies. lastMark and markCount change before
// the tests, so they also cover marks that are then ignored.
int64_t RtCheckReferenceMark(RtAxis& axis, int64_t mark) {
  RtAxisPosition* position = axis.position;
  if (position == nullptr) return 0;
  RtAxisPosition& p = *position;
  p.lastMark = mark;
  p.markCount = p.markCount + 1;
  if ((axis.markerFlags & kRtMarkerCheckEnabled) == 0 ||
      (axis.stateFlags & kRtStateReferenced) == 0) {
    p.positionFlags = static_cast<uint16_t>(p.positionFlags & ~kRtPositionReferenceKnown);
    return 0;
  }
  const int64_t step = DirectedLastStep(axis, p);
  const int64_t width = static_cast<int16_t>(axis.markerSteps);
  const bool known = (p.positionFlags & kRtPositionReferenceKnown) != 0;
  int64_t corrected = mark;
  if ((axis.modeB & kRtModeBMarkDirection) != 0) {
    const bool inDirection = width >= 0 ? step > 0 : step < 0;
    if (!inDirection) return 0;
  } else if (known) {
    // A mark met against the recorded direction is shifted by the marker width: with markerSteps 4
    // and a forward reference at 1000, a backward mark at 1004 becomes 1000.
    const bool negative = (p.positionFlags & kRtPositionReferenceNegative) != 0;
    if (negative && step >= 0) corrected = Add(corrected, width);
    if (!negative && step < 0) corrected = Sub(corrected, width);
  }
  if (!known) {
    RtRecordReferenceMark(axis, corrected);
    return 0;
  }
  // A spacing of 0 gives no grid to check against: no correction.
  const int64_t spacing = axis.encoderSteps;
  const int64_t distance = Sub(corrected, p.referenceMark);
  int64_t error = 0;
  if (spacing != 0) {
    // Rounds to the nearest whole number of spacings: reference 1000, spacing 4096 and mark 9195
    // give distance 8195, 2 marks, grid 8192 and an error of 3.
    const int64_t marks =
        RtRoundToInteger<int64_t>(static_cast<double>(distance) / static_cast<double>(spacing));
    const uint64_t grid = static_cast<uint64_t>(marks) * static_cast<uint64_t>(spacing);
    error = Sub(distance, static_cast<int64_t>(grid));
  }
  p.markError = static_cast<int32_t>(static_cast<int64_t>(p.markError) + error);
  axis.markerFlags &= static_cast<uint16_t>(~kRtMarkerSpacingError);
  const int64_t magnitude = error < 0 ? -error : error;
  // An error equal to the limit already fails. The axis then loses its referenced state and the
  // position is not corrected.
  if (magnitude >= axis.maxStepsLost) {
    axis.markerFlags |= kRtMarkerSpacingError;
    axis.startFlags &= static_cast<uint16_t>(~kRtStartMarkFound);
    axis.stateFlags &= static_cast<uint16_t>(~kRtStateReferenced);
    p.positionFlags = static_cast<uint16_t>(p.positionFlags & ~kRtPositionReferenceKnown);
    return 0;
  }
  // Offset and reference move together, so an error is counted once: with the numbers above the
  // reference becomes 1003, and a next mark at 13291 lies exactly 3 spacings away.
  p.deviceOffset = Add(p.deviceOffset, error);
  p.referenceMark = Add(p.referenceMark, error);
  return error;
}

// ---- board lists ----

RtBoardListing RtListCounterBoard(RtCoreDescriptor& core, uint8_t* window) {
  if (window == nullptr) return RtBoardListing::kFull;
  RtCounterBoardEntry* entries = core.counterBoards.entries;
  for (int slot = 0; slot < kRtCounterBoardSlots; ++slot) {
    if (entries[slot].window == window) return RtBoardListing::kListed;
    // Entries fill from the front, so the first free one also ends the search for a duplicate.
    if (entries[slot].window == nullptr) {
      entries[slot].window = window;
      entries[slot].reserved = 0;
      return RtBoardListing::kNew;
    }
  }
  return RtBoardListing::kFull;  // the end entry stays null
}

// Kind 0 marks a free record, so callers must pass a nonzero kind.
RtPortRecord* RtListPortBoard(RtCoreDescriptor& core, uint32_t base, uint16_t kind, bool* isNew) {
  *isNew = false;
  if (core.boardPorts == nullptr) return nullptr;
  RtBoardPortBlock& block = RtBoardPorts(core.boardPorts);
  RtPortRecord* free = nullptr;
  for (RtPortRecord& record : block.records) {
    if (record.kind == kind && record.basePort == base) return &record;
    // The first free record is only remembered, because a match may still follow it.
    if (record.kind == 0 && free == nullptr) free = &record;
  }
  if (free == nullptr || block.count >= kRtPortRecordSlots) return nullptr;
  free->basePort = base;
  free->kind = kind;
  block.count = static_cast<uint16_t>(block.count + 1);
  *isNew = true;
  return free;
}
