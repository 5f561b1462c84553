// -20: the system speed, acceleration and deceleration limits and their overrides.
//
// Each limit has an upper bound U, the root of the sum of the squared per-axis limits that
// the axis definition accumulates (1e30 when no axis has one). A requested 0 sets U; a
// value below 1 or above U (compared as given, in user units) or not finite is ignored; a
// valid value is converted to counts per cycle (or per cycle squared) and stored, at least
// 2 counts so that a very low limit never turns into no limit.
#include "driver/core/frame/rt_system_limits.h"

#include <cmath>

namespace {

constexpr float kNoLimit = 1e30f;
constexpr double kLowerBound = 1.0;
constexpr double kSmallestLimit = 2.0;
constexpr uint16_t kHandleReplanRequest = 0x4;        // handle flags A
constexpr uint16_t kConfigReplanThroughHandle = 0x1;  // third configuration flag word

double UpperBound(const RtConfigRecord& config, int i) {
  const double sum = config.axisLimitSquares[i];
  return sum > 0 ? std::sqrt(sum) : static_cast<double>(kNoLimit);
}

// User units to counts per cycle (i = 0) or per cycle squared.
double ToCounts(const RtCoreDescriptor& core, int i, double value) {
  const double p = core.timing->periodMs;
  const double r = core.config->resolution.countsPerUnit;
  return i == 0 ? value * p * r / 60000.0 : value * p * p * r / 1000000.0;
}

void SetLimit(RtCoreDescriptor& core, int i, double value) {
  RtConfigRecord& config = *core.config;
  const double upper = UpperBound(config, i);
  if (!std::isfinite(value)) return;
  if (value == 0) {
    config.limits[i] = static_cast<float>(upper);
    return;
  }
  if (value < kLowerBound || value > upper) return;
  const double counts = ToCounts(core, i, value);
  config.limits[i] = static_cast<float>(counts < kSmallestLimit ? kSmallestLimit : counts);
}

// Returns whether the stored fraction changed.
bool SetOverride(RtConfigRecord& config, int i, double percent) {
  if (!std::isfinite(percent)) return false;
  float fraction = 0;
  if (i == 0) {
    if (percent < 0 || percent > 100) return false;
    fraction = static_cast<float>(percent / 100.0);
  } else if (percent == 0) {
    fraction = 1.0f;
  } else {
    if (percent < 1 || percent > 100) return false;
    fraction = static_cast<float>(percent / 100.0);
  }
  const bool changed = config.scales[i] != fraction;
  config.scales[i] = fraction;
  return changed;
}

// A new speed override reaches the queued blocks through a new plan.
void TellHandles(RtCoreDescriptor& core) {
  const uint32_t capacity = core.counts.motionHandles < 64 ? core.counts.motionHandles : 64;
  for (uint32_t i = 0; i < capacity; ++i) {
    if ((core.motionHandleUseMask & (uint64_t{1} << i)) == 0) continue;
    RtMotionHandle& handle = core.motionHandles[i];
    if ((core.config->flags3 & kConfigReplanThroughHandle) != 0) {
      handle.flagsA |= kHandleReplanRequest;
      continue;
    }
    for (RtMotionBlock* block = handle.firstBlock; block != nullptr; block = block->next) {
      if ((block->flags[0] & kRtBlockStarted) != 0) {
        block->flags[0] &= static_cast<uint16_t>(~kRtBlockProfileValid);
      }
    }
  }
}

}  // namespace

void RtSetSystemLimits(RtCoreDescriptor& core, const RtSystemLimits& limits) {
  for (int i = 0; i < 3; ++i) SetLimit(core, i, limits.values[i]);
  const bool speedChanged = SetOverride(*core.config, 0, limits.values[3]);
  for (int i = 1; i < 3; ++i) SetOverride(*core.config, i, limits.values[3 + i]);
  if (speedChanged) TellHandles(core);
}

void RtCommandSystemLimits(RtCommand& command) {
  RtSystemLimits limits;
  for (int i = 0; i < 6; ++i) limits.values[i] = command.Read<double>(12 + 8 * i);
  RtSetSystemLimits(*command.core, limits);
}
