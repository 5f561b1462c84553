#pragma once
// The gear command: creates, changes and releases the couplings of a master axis and a slave
// axis that level 7 runs (electronic gears and gantry pairs). Code 16 reaches it with axis
// names and percentages; the axis start reaches it directly with axis records and ratios.
//
// A gear whose slave is its own master, or whose slave already leads (through other gears)
// to its master, is refused with 16: level 2 orders gears master-first, which a loop never
// settles.
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"

enum RtGearOption : uint32_t {
  kRtGearGradual = 0x1,
  kRtGearSetPoint = 0x2,
  kRtGearPositionCoupled = 0x4,
  kRtGearGantry = 0x8,
  kRtGearReleaseAll = 0x10,
};

enum class RtGearStatus : int16_t {
  kOk = 0,
  kNoRelease = -1,  // release asked, the master has no gear
  kNotAnAxis = 2,
  kRefused = 16,
  kNoGearRecord = 29,
};

struct RtGearRequest {
  int16_t* statusWord = nullptr;  // completed with -1
  double waitSeconds = 0;
  uint32_t options = 0;
  RtAxis* master = nullptr;
  RtAxis* slave = nullptr;  // null: release
  double ratio = 0;         // slave counts per master count
  double rate = 0;          // ratio change per second, fraction
  RtGearStatus status = RtGearStatus::kOk;
};

inline constexpr uint16_t kRtGearEndCode = 10;

void RtGearCommand(RtCoreDescriptor& core, RtGearRequest& request);

// Radius coupling (code 14, sub-code 0x62): the rotary slave turns 180 / (pi x radius)
// degrees per unit of the master, from where both stand; the master's limits become the
// slave's divided by |ratio|. A radius of 0 uncouples the slave and resets its drive (the
// master may then be null). Answers 0, 2 (no master, or the slave is coupled already) or 16
// (a value that is not finite, or an axis coupled to itself); a refusal changes nothing.
int16_t RtRadiusCoupling(RtCoreDescriptor& core, RtAxis* master, double radius, RtAxis& slave);

// Code 16 (multi-call).
RtMultiCallStart RtCommandGear(RtCommand& command, RtMultiCallWords words);
