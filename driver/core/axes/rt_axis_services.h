#pragma once
// Small motion services shared by the command handlers and the level routines: the travel
// test of a target, stop and resume of a handle's queued blocks, the lag factor, the pulse
// divider and frequency of a pulse axis, the gear and block-entry lookups.
//
// Also the seams to what is still to come: the block scheduling (its two posts), the unit image
// (DummyCell until the board services land) and the switch test. Tests install recording
// versions. The re-plan of a block is the planner's (rt_block_planner.h).
#include <cstdint>

#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/points/rt_point_services.h"
#include "driver/core/points/rt_points.h"

// ---- seams --------------------------------------------------------------------------------

// Posts the block to the level of its level byte (when not 0) and, unless its fourth flag
// word has bit 8 (no command output), to level 11.
void RtScheduleBlock(RtMotionBlock* block);

// The field unit's image and the board images of the unit-image drives. The defaults are
// DummyCell until the board services land; tests install a fake image.
struct RtImageView {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  // True when the size bytes at cell lie inside the image.
  bool Holds(const uint8_t* cell, uint32_t bytesAtCell) const;
};
using RtImageSource = RtImageView (*)(uint16_t board);
struct RtImageHooks {
  RtImageSource unitImage = nullptr;  // board ignored
  RtImageSource boardImage = nullptr;
};
RtImageHooks RtInstallImageHooks(const RtImageHooks& hooks);
RtImageView RtUnitImage();
RtImageView RtUnitBoardImage(uint16_t board);

// Whether an input switch is active: the PLC entry's bit test unless a test replaces it.
using RtSwitchTest = bool (*)(const RtSwitch& input);
RtSwitchTest RtInstallSwitchTest(RtSwitchTest test);

namespace rt_axis_services_internal {
extern RtSwitchTest gSwitchTest;
// The test for an installed switch test, an input point (mask 0) or replaced point services.
bool SwitchActiveTheFullWay(const RtSwitch& input);
}  // namespace rt_axis_services_internal

// The switch reads of one pass. A switch in the mask form is read here from the byte its
// target resolves to, as the core's point tables would answer. What every read would check
// anew (no switch test installed, the point services not replaced, the byte-target table
// belonging to the live core) is looked at once, at the first read of the reader, or handed
// in by a caller that looked once for a whole run of a level; the byte itself is read at each
// test, so a switch bound anew or a changed byte is seen at once by the next read.
class RtSwitchReader {
 public:
  // Not a character type: its stores would make every other field be read again.
  enum class Resolution : int { kUnresolved, kFullWay, kTable, kNoTable };

  RtSwitchReader() = default;
  // With the answer of an earlier Resolve: for a level that reads the switches of all its axes
  // in one run, during which nothing installs a switch test or point services, hands out the
  // first target of a core or replaces the core (those come from commands and tests between
  // ticks).
  explicit RtSwitchReader(Resolution resolved) : state_(resolved) {}

  bool Active(const RtSwitch& input) {
    if (input.logic > 1) return false;  // not bound
    if (input.bit == 0) return rt_axis_services_internal::SwitchActiveTheFullWay(input);
    if (state_ != Resolution::kTable) {
      if (state_ == Resolution::kUnresolved) state_ = Resolve();
      if (state_ == Resolution::kFullWay) {
        return rt_axis_services_internal::SwitchActiveTheFullWay(input);
      }
      if (state_ == Resolution::kNoTable) return false;
    }
    const uint8_t* byte = Byte(input.point);
    return byte != nullptr && ((*byte & input.bit) != 0) == (input.logic == 1);
  }

  // How mask-form switches are read now.
  static Resolution Resolve() {
    if (rt_axis_services_internal::gSwitchTest != nullptr || RtPointServicesReplaced()) {
      return Resolution::kFullWay;
    }
    const rt_points_internal::ByteTargets& t = rt_points_internal::gByteTargets;
    const RtCoreDescriptor* core = RtCoreRoot();
    // A generation of 2^24 or more (a header not set by RtBitByteTarget) matches no target.
    const bool live =
        t.generation - 1u < 0xFFFFFFu && core != nullptr && core->digitalIo.data != nullptr &&
        reinterpret_cast<const RtDigitalHeader*>(core->digitalIo.data)->generation == t.generation;
    return live ? Resolution::kTable : Resolution::kNoTable;
  }

 private:
  static_assert(rt_points_internal::kByteTargets <= 0xFF);
  // RtByteOfBitTarget with the table known to be the live core's. A target of the table is
  // generation << 8 | slot with slot 1..count; with count at most 255 (RtBitByteTarget) and
  // the generation below 2^24 (Resolve), target - (generation << 8) - 1 lies below count for
  // exactly those targets: one unsigned comparison tests the slot and the generation.
  static const uint8_t* Byte(uint32_t target) {
    const rt_points_internal::ByteTargets& t = rt_points_internal::gByteTargets;
    const uint32_t index = target - (t.generation << 8) - 1u;
    return index < t.count ? t.bytes[index] : nullptr;
  }
  Resolution state_ = Resolution::kUnresolved;
};

// Whether an input switch is active now (a reader of its own).
inline bool RtSwitchActive(const RtSwitch& input) { return RtSwitchReader().Active(input); }

// The answers of an axis's overtravel switches, each tested at most once, and the reader of
// the pass for its other switches: level 9 asks for them in its travel check and again in
// its supervision of the same pass.
class RtOvertravelAnswers {
 public:
  explicit RtOvertravelAnswers(const RtAxis& axis, RtSwitchReader reader = RtSwitchReader())
      : axis_(axis), reader_(reader) {}
  bool Positive() { return Answer(positive_, axis_.positiveOvertravel); }
  bool Negative() { return Answer(negative_, axis_.negativeOvertravel); }
  RtSwitchReader& Reader() { return reader_; }

 private:
  bool Answer(int& answer, const RtSwitch& input) {
    if (answer < 0) answer = reader_.Active(input) ? 1 : 0;
    return answer != 0;
  }
  const RtAxis& axis_;
  RtSwitchReader reader_;
  int positive_ = -1;  // -1 not tested yet
  int negative_ = -1;
};

// ---- travel ---------------------------------------------------------------------------------

enum class RtTravelResult : int16_t {
  kInside = 0,
  kSoftLimit = 19,  // high byte 1: the upper limit
  kPositiveOvertravel = 61,
  kNegativeOvertravel = 62,
};
inline constexpr int16_t kRtUpperLimitHighByte = 0x100;

struct RtTravelCheck {
  int16_t result = 0;   // 0, 19 (| 0x100 above), 61, 62
  double position = 0;  // relative to the first offset, clamped
};

namespace rt_axis_services_internal {
inline constexpr uint16_t kStateReferenced = 0x2;
inline constexpr uint16_t kGroupNoTravelLimits = 0x8000;
inline constexpr uint32_t kCompositeVirtual = 0x1;

inline bool Referenced(const RtAxis& axis) {
  if ((axis.compositeFlags & kCompositeVirtual) == 0) {
    return (axis.stateFlags & kStateReferenced) != 0;
  }
  return axis.physical[0] != nullptr && axis.physical[1] != nullptr &&
         (axis.physical[0]->stateFlags & kStateReferenced) != 0 &&
         (axis.physical[1]->stateFlags & kStateReferenced) != 0;
}
}  // namespace rt_axis_services_internal

// Position p relative to the axis's first offset; margin m added inside the limits. Inline,
// as level 9 checks every moving axis each cycle.
inline RtTravelCheck RtClampTravel(const RtCoreDescriptor& /*core*/, const RtAxis& axis, double p,
                                   double margin) {
  namespace in = rt_axis_services_internal;
  RtTravelCheck check{0, p};
  if (!in::Referenced(axis) || (axis.groupFlags & in::kGroupNoTravelLimits) != 0) return check;
  const double offset = axis.offsets[0];
  const double target = p + offset;
  if (target > axis.upperLimit - margin) {
    check.result = static_cast<int16_t>(RtTravelResult::kSoftLimit) | kRtUpperLimitHighByte;
    check.position = axis.upperLimit - offset;
  } else if (target < axis.lowerLimit + margin) {
    check.result = static_cast<int16_t>(RtTravelResult::kSoftLimit);
    check.position = axis.lowerLimit - offset;
  }
  return check;
}

// The same with margin minus the minimum step and, for physical axes, the switch test, with
// the switch answers of the caller's pass.
inline RtTravelCheck RtCheckTravel(const RtCoreDescriptor& core, const RtAxis& axis, double p,
                                   RtOvertravelAnswers& switches) {
  if ((axis.compositeFlags & rt_axis_services_internal::kCompositeVirtual) == 0) {
    const double offset = axis.offsets[0];
    const double commanded = static_cast<double>(axis.commandedPosition);
    const double target = p + offset;
    if (commanded == target) return RtTravelCheck{0, p};
    if (commanded > target && switches.Negative()) {
      return RtTravelCheck{static_cast<int16_t>(RtTravelResult::kNegativeOvertravel),
                           commanded - offset};
    }
    if (commanded < target && switches.Positive()) {
      return RtTravelCheck{static_cast<int16_t>(RtTravelResult::kPositiveOvertravel),
                           commanded - offset};
    }
  }
  return RtClampTravel(core, axis, p, -core.config->resolution.minimumStep);
}
// The same with switch answers of its own.
inline RtTravelCheck RtCheckTravel(const RtCoreDescriptor& core, const RtAxis& axis, double p) {
  RtOvertravelAnswers switches(axis);
  return RtCheckTravel(core, axis, p, switches);
}

// Group flag bit 15 from the axis's limits and offsets.
void RtUpdateTravelFlag(const RtCoreDescriptor& core, RtAxis& axis);

// ---- blocks ---------------------------------------------------------------------------------

// Mode 0 stops the handle's planned blocks, any other mode only re-plans them.
void RtStopHandleBlocks(RtCoreDescriptor& core, RtMotionHandle* handle);
void RtResumeHandleBlocks(RtCoreDescriptor& core, RtMotionHandle* handle, int mode);

RtBlockAxisEntry* RtFindBlockAxisEntry(RtMotionBlock& block, const RtAxis* axis);

// ---- axis values ----------------------------------------------------------------------------

void RtLagFactor(RtAxis& axis);

struct RtPulseReading {
  double frequency = 0;  // Hz
  int result = 0;        // 1: the interface has no pulse output
};
RtPulseReading RtPulseFrequency(const RtCoreDescriptor& core, const RtAxis& axis, uint32_t divider);
uint32_t RtPulseDivider(const RtCoreDescriptor& core, const RtAxis& axis, double frequency);
inline constexpr uint32_t kRtLargestDivider = 0xFFFF;

// ---- gears and coordination -----------------------------------------------------------------

// The active gear of master and slave; with a null slave the first of master not quiet.
RtGearRecord* RtFindGear(RtCoreDescriptor& core, const RtAxis* slave, const RtAxis* master);
// Clears *notMaster when axis masters an active gear.
void RtIsGearMaster(RtCoreDescriptor& core, const RtAxis* axis, bool* notMaster);
RtCoordinationRecord* RtTakeCoordinationRecord(RtCoreDescriptor& core);
void RtGearedCosine(double* value, RtMotionBlock& block, const RtGearRecord& gear);
