#pragma once
// The axis lookup of the running real-time core, for a program or test that links the
// driver (sim/ itself does not): what an AxisModelBoard follows after each tick. Call it in
// the core mutex (after a tick, as TickFollowingCore does); it holds no pointer beyond the
// call, so a core that ended leaves the models detached at the next tick.
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/points/rt_points.h"
#include "sim/axis_model_host.h"

namespace sim {

inline AxisLookup CoreAxisLookup() {
  AxisLookup lookup;
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || core->axes == nullptr || core->timing == nullptr) return lookup;
  lookup.axis = [core](uint16_t index) -> RtAxis* {
    return index >= 1 && index <= core->counts.axes ? &core->axes[index - 1] : nullptr;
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

}  // namespace sim
