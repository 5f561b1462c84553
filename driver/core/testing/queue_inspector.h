#pragma once
// Read-back of a motion handle's queue for tests: per block its flag words, path length L,
// speed limit v, exit speed ve, junction limit vj, blend values, and per axis entry its
// cosines, tangents and curve terms, as values to check and as text for a failure message.
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/frame/rt_core_image.h"

namespace core_testing {

struct EntryView {
  std::string axis;        // the axis's name ("#n" for index n when the core has no name)
  uint16_t axisIndex = 0;  // 1-based; 0 for an entry without an axis
  uint32_t flags = 0;
  int64_t target = 0, start = 0;
  double cosine = 0, secondCosine = 0;
  float tangents[2] = {};
  float floatTarget = 0;
  float curve[3] = {};
};

struct BlockView {
  const RtMotionBlock* block = nullptr;
  int position = 0;  // 0 for the handle's first block
  uint16_t flags[6] = {};
  uint16_t endCode = 0;
  uint8_t pathKind = 0, blockKind = 0, taskLevel = 0, entryCount = 0;
  double length = 0;        // L
  float speed = 0;          // v
  float exitSpeed = 0;      // ve
  float junctionLimit = 0;  // vj
  float blendExitSpeed = 0;
  uint8_t blendKind = 0;
  float blendParameters[3] = {};
  float curveLengthFactor = 0;
  float parameterFactor = 0;
  float acceleration = 0, effectiveAcceleration = 0;
  float deceleration = 0, effectiveDeceleration = 0;
  float jerk[2] = {};
  uint16_t repeatCount = 0;
  int64_t roundedLength = 0;
  uint64_t axisMask = 0;
  std::vector<EntryView> entries;

  bool Planned() const { return (flags[0] & kRtBlockPlanned) != 0; }
  bool Started() const { return (flags[0] & kRtBlockStarted) != 0; }
};

// One block and its entries; core (may be null) names the axes.
BlockView InspectBlock(const RtMotionBlock& block, const RtCoreDescriptor* core = nullptr);
// The handle's queue from its first block, at most limit blocks (the chain is not trusted
// to end).
std::vector<BlockView> InspectQueue(const RtMotionHandle& handle,
                                    const RtCoreDescriptor* core = nullptr, int limit = 256);

// Text: one line per block (flags in hex, L, v, ve, vj, blend values), one per entry below it.
std::string Describe(const BlockView& block);
std::string Describe(const std::vector<BlockView>& queue);
std::string DescribeQueue(const RtMotionHandle& handle, const RtCoreDescriptor* core = nullptr);

}  // namespace core_testing
