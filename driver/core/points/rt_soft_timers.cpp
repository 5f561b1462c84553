#include "driver/core/points/rt_soft_timers.h"

#include "driver/core/points/rt_point_services.h"

// The image reserves the wire size for each timer; the native record must fit it.
static_assert(sizeof(RtSoftTimer) <= kRtSoftTimerBytes);

namespace {

RtSoftTimer* TimerAt(RtSoftTimerTable& table, uint8_t index) {
  if (index == 0 || index > table.capacity) return nullptr;
  return &RtSoftTimerRecords(table)[index - 1];
}

// Links timer (at table position slot) behind the nearest allocated timer before it, or
// from the header when it has none.
void LinkInTableOrder(RtSoftTimerTable& table, RtSoftTimer* timers, int slot) {
  RtSoftTimer& timer = timers[slot];
  for (int before = slot - 1; before >= 0; --before) {
    if (timers[before].flags & kRtTimerAllocated) {
      timer.nextIndex = timers[before].nextIndex;
      timers[before].nextIndex = static_cast<uint8_t>(slot + 1);
      return;
    }
  }
  auto* first = static_cast<RtSoftTimer*>(table.firstActive);
  timer.nextIndex = first != nullptr ? static_cast<uint8_t>(first->index) : 0;
  table.firstActive = &timer;
}

void ZeroCounters(RtSoftTimer& timer) {
  timer.onCounter = timer.offCounter = 0;
  timer.onCycles = timer.offCycles = 0;
}

// Pulses count in two's complement: a counter that runs for years wraps, never overflows.
int32_t CountPulse(int32_t count, bool down) {
  const uint32_t step = down ? UINT32_MAX : 1u;
  return static_cast<int32_t>(static_cast<uint32_t>(count) + step);
}

void EndOffPhase(RtSoftTimer& timer) {
  if (timer.flags & kRtTimerStopAfterOff) {
    timer.flags &= static_cast<uint16_t>(~(kRtTimerRunning | kRtTimerStopAfterOff));
    ZeroCounters(timer);
    return;
  }
  timer.onCounter = timer.offCounter = 0;
  RtSetBit(timer.polarity, timer.mask, timer.target);
  timer.flags |= kRtTimerOutputOn;
  timer.pulseCount = CountPulse(timer.pulseCount, timer.flags & kRtTimerCountDown);
}

void EndOnPhase(RtSoftTimer& timer) {
  timer.onCounter = timer.offCounter = 0;
  RtClearBit(timer.polarity, timer.mask, timer.target);
  timer.flags &= static_cast<uint16_t>(~kRtTimerOutputOn);
}

// A phase of length 0 ends at the first pass, as one of length 1 does.
void StepTimer(RtSoftTimer& timer) {
  if (timer.flags & kRtTimerOutputOn) {
    if (++timer.onCounter >= timer.onCycles) EndOnPhase(timer);
  } else {
    if (++timer.offCounter >= timer.offCycles) EndOffPhase(timer);
  }
}

}  // namespace

RtSoftTimer* RtSoftTimerRecords(RtSoftTimerTable& table) {
  return reinterpret_cast<RtSoftTimer*>(table.records);
}

void RtAllocateSoftTimer(RtCoreDescriptor& core, RtTimerAllocation* request) {
  RtSoftTimerTable& table = core.timers;
  RtSoftTimer* timers = RtSoftTimerRecords(table);
  for (int slot = 0; slot < table.capacity; ++slot) {
    RtSoftTimer& timer = timers[slot];
    if (timer.flags & kRtTimerAllocated) continue;
    timer = RtSoftTimer{};
    timer.kind = kRtSoftTimerKind;
    timer.index = static_cast<uint16_t>(slot + 1);
    LinkInTableOrder(table, timers, slot);
    timer.flags = kRtTimerAllocated;
    ++table.activeCount;
    const RtPointCheck check = RtCheckDigitalPoint(kRtPointOutput, request->outputPoint);
    timer.target = check.status == RtPointStatus::kOk ? check.point : 0;
    timer.mask = 0;
    timer.polarity = request->polarity;
    request->status = RtTimerStatus::kOk;
    request->number = timer.index;
    request->timer = &timer;
    return;
  }
  request->status = RtTimerStatus::kNoFreeTimer;
  request->number = 0;
  request->timer = nullptr;
}

void RtRunTimers(RtCoreDescriptor& core) {
  RtSoftTimerTable& table = core.timers;
  if (table.activeCount == 0 || table.firstActive == nullptr) return;
  table.flags |= kRtTimerPassInProgress;
  auto* timer = static_cast<RtSoftTimer*>(table.firstActive);
  // The chain runs in table order, so it never holds more links than the table has timers.
  for (int hop = 0; timer != nullptr && hop < table.capacity; ++hop) {
    if ((timer->flags & (kRtTimerAllocated | kRtTimerRunning)) ==
        (kRtTimerAllocated | kRtTimerRunning)) {
      StepTimer(*timer);
    }
    timer = TimerAt(table, timer->nextIndex);
  }
  table.flags &= static_cast<uint16_t>(~kRtTimerPassInProgress);
}
