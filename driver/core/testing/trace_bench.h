#pragma once
// The trace benchmark's set-up on the moving AxisLevelsRig, which a test checks without
// timing: level 16 samples eight channels, one signal each (positions 1 and 2, following
// error 14, output 17, correction 37, cycle time 48, path speed 92 and acceleration 93), on
// eight axes of the rig's line handles, so every channel has a value in every pass. The
// reference is the bare loop: the same eight floats straight from the same fields, the axes
// resolved once, written into a float ring of its own.
#include <cstdint>
#include <vector>

#include "driver/core/frame/rt_core_image.h"

namespace core_testing {

inline constexpr int kTraceBenchChannels = 8;

struct TraceBenchChannel {
  const char* axis;
  uint16_t kind;  // signal code
};
// Axes of handles 1, 3, 5 and 7 (the rig's plain lines, never waiting on a condition).
inline constexpr TraceBenchChannel kTraceBenchChannelList[kTraceBenchChannels] = {
    {"A1", 1}, {"A2", 2}, {"A5", 14}, {"A6", 17}, {"A9", 37}, {"A10", 48}, {"A13", 92}, {"A14", 93},
};

// Configures the core's trace with the eight channels (code 14 sub-code 0x32's handler, under
// the caller's core lock); its status (0: sampling from the next full cycle).
int16_t StartBenchTrace(RtCoreDescriptor& core);

// Runs level 16's routine once on the core's trace, as the tick does in a full cycle.
void RunTraceLevelOnce(RtCoreDescriptor& core);

// The trace's newest stored sample (kTraceBenchChannels floats); false when none is stored.
bool NewestTraceSample(const RtCoreDescriptor& core, float* values);

class BareTrace {
 public:
  // Resolves the channels' axes; capacity whole samples in its ring.
  BareTrace(RtCoreDescriptor& core, uint32_t capacity);
  bool Resolved() const { return resolved_; }
  // One sample of the eight values into the ring; false when a channel has no value now
  // (92 and 93 without a block).
  bool Sample();
  // The newest sample.
  const float* Last() const { return &ring_[last_]; }

 private:
  const RtCoreDescriptor& core_;
  const RtAxis* axes_[kTraceBenchChannels] = {};
  bool resolved_ = false;
  std::vector<float> ring_;
  size_t write_ = 0;  // floats
  size_t last_ = 0;   // floats: where the newest sample starts
};

}  // namespace core_testing
