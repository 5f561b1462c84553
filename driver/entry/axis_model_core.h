#pragma once
// The axis models' binding to the running real-time core: how an AxisModelBoard sees the
// core's axes, and the core wrapper that steps the models after each tick. Part of the driver
// side so that sim/ knows nothing of the core's records.
//
// Stepping: the host installs a TickFollowingCore in place of the core the driver installed;
// it forwards every entry and, after each tick (inside the core mutex, as the tick), calls
// the host's follower, which looks the axes up again (a core created anew, an axis defined
// later, a core that ended: every pointer is checked each tick, never kept across a core's
// end) and steps the models. Before the driver unloads, the host puts the driver's core back
// (Inner()).
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/points/rt_points.h"
#include "driver/real_time_core.h"
#include "sim/axis_model.h"
#include "sim/axis_model_host.h"

namespace sim {

// The cells of a position record a model works on.
inline AxisRecord ModelRecordOf(RtAxisPosition* position) {
  if (position == nullptr) return {};
  auto* bytes = reinterpret_cast<uint8_t*>(position);
  return AxisRecord{bytes + offsetof(RtAxisPosition, simulatedCommand),
                    bytes + offsetof(RtAxisPosition, simulatedCount)};
}

// A core axis as the models follow it.
inline FollowedAxis FollowedAxisOf(const RtAxis& axis) {
  FollowedAxis followed;
  followed.feedbackType = axis.feedback.type;
  followed.record = ModelRecordOf(axis.position);
  if (axis.position != nullptr) followed.speedGain = axis.position->speedGain;
  followed.scale = axis.scale;
  followed.homeSwitch =
      SwitchBinding{axis.homingSwitch.point, axis.homingSwitch.bit, axis.homingSwitch.logic};
  return followed;
}

// The axis lookup of the running real-time core, for a program or test that links the
// driver: what an AxisModelBoard follows after each tick. Call it in the core mutex (after a
// tick, as TickFollowingCore does); it holds no pointer beyond the call, so a core that ended
// leaves the models detached at the next tick.
inline AxisLookup CoreAxisLookup() {
  AxisLookup lookup;
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || core->axes == nullptr || core->timing == nullptr) return lookup;
  lookup.axis = [core](uint16_t index) -> std::optional<FollowedAxis> {
    if (index < 1 || index > core->counts.axes) return std::nullopt;
    return FollowedAxisOf(core->axes[index - 1]);
  };
  lookup.cyclePeriod = core->timing->periodMs / 1000.0;
  lookup.subCycles = core->timing->subCycles;
  lookup.unitsPerMm = core->config != nullptr ? core->config->resolution.countsPerUnit : 0;
  // The input's software image, as the PLC's input writes reach it.
  lookup.writeInput = [](uint32_t point, uint8_t state) {
    return point <= 0x7FFF && RtWriteInputBit(static_cast<uint16_t>(point),
                                              static_cast<int16_t>(state)) == RtPlcStatus::kOk;
  };
  return lookup;
}

// After a tick: every board follows the core's axes, then its models take one tick and
// their home switches reach the core's inputs.
inline void StepAxisModels(const std::vector<AxisModelBoard*>& boards) {
  const AxisLookup lookup = CoreAxisLookup();
  for (AxisModelBoard* board : boards) {
    board->Follow(lookup);
    board->Step();
    board->WriteSwitches(lookup);
  }
}

// The core as installed, with a follower called after each tick.
class TickFollowingCore final : public RealTimeCore {
 public:
  explicit TickFollowingCore(std::function<void()> afterTick) : afterTick_(std::move(afterTick)) {}
  void SetInner(RealTimeCore* inner) { inner_.store(inner); }
  RealTimeCore* Inner() const { return inner_.load(); }

  CoreCommandAnswer CommandEntry(uint8_t* record, uint32_t length) override;
  void PlcEntry(uint8_t* record, uint32_t inputLength, uint32_t bufferLength) override;
  void Tick() override;

 private:
  std::atomic<RealTimeCore*> inner_{nullptr};
  std::function<void()> afterTick_;
};

}  // namespace sim
