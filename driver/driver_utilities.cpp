/*
 * Keeps the driver time behind one mutex and builds the deadlines on it: StartTimeout and
 * IsTimeoutElapsed both read the time through GetDriverTime, so each call also advances it. The
 * process-data and frame-buffer helpers are independent of the time and keep no state.
 */
#include "driver/driver_utilities.h"

#include <mutex>

std::atomic<uint32_t> EcatTickCounter{0};

namespace {

struct DriverTimeState {
  uint64_t time = 0;         // ticks counted so far
  uint32_t lastCounter = 0;  // EcatTickCounter at the last reading
};

// Readings come from any context of the driver; the state is two words, so a small lock.
std::mutex& DriverTimeMutex() {
  static std::mutex mutex;
  return mutex;
}

DriverTimeState& DriverTime() {
  static DriverTimeState state;
  return state;
}

}  // namespace

uint64_t GetDriverTime(uint64_t* now) {
  std::lock_guard lock(DriverTimeMutex());
  DriverTimeState& state = DriverTime();
  const uint32_t counter = EcatTickCounter.load();
  // From 0xFFFFFFFE to 3 the advance is 5 and is added; from 1000 back to 0 it is -1000 and is
  // skipped.
  const int32_t advance = static_cast<int32_t>(counter - state.lastCounter);
  if (advance >= 0) state.time += static_cast<uint32_t>(advance);
  // Stored even after a step back, so later ticks count from the lower value.
  state.lastCounter = counter;
  if (now != nullptr) *now = state.time;
  return state.time;
}

void StartTimeout(uint64_t* deadline, uint32_t delta) {
  if (deadline == nullptr) return;
  *deadline = GetDriverTime() + delta;
}

bool IsTimeoutElapsed(const uint64_t* deadline) {
  if (deadline == nullptr) return false;
  const int64_t now = static_cast<int64_t>(GetDriverTime());
  // A delta of 5 at time 100 gives deadline 105: not elapsed at 105, elapsed from 106.
  return static_cast<int64_t>(*deadline) < now;
}

void ResetDriverTime() {
  std::lock_guard lock(DriverTimeMutex());
  // Starting at the current counter keeps earlier ticks out of the new time.
  DriverTime() = DriverTimeState{0, EcatTickCounter.load()};
}

uint8_t* GetProcessDataRange(const ProcessDataOwner* owner, uint32_t kind, uint32_t offset,
                             uint32_t length) {
  if (owner == nullptr || owner->image == nullptr) return nullptr;
  const ProcessDataImage& image = *owner->image;
  uint8_t* base = nullptr;
  uint32_t size = 0;
  switch (static_cast<ProcessDataKind>(kind)) {
    case ProcessDataKind::Input:
      base = image.inputBase;
      size = image.inputSize;
      break;
    case ProcessDataKind::Output:
      base = image.outputBase;
      size = image.outputSize;
      break;
    default:
      return nullptr;
  }
  // 64-bit sum: an offset and a length near 2^32 must not wrap into range.
  if (base == nullptr || uint64_t{offset} + length > size) return nullptr;
  return base + offset;
}

uint32_t ReleaseFrameBuffer(FrameBufferOwner* owner, void* buffer) {
  if (buffer == nullptr) return kFrameBufferFreed;
  // The queue now holds the buffer, so it must not be freed here as well.
  if (owner != nullptr && owner->frameQueue != nullptr) return owner->frameQueue->TakeBack(buffer);
  FreePool(buffer);
  return kFrameBufferFreed;
}
