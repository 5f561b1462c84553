#pragma once
// Small motion services shared by the command handlers and the level routines: the travel
// test of a target, stop and resume of a handle's queued blocks, the lag factor, the pulse
// divider and frequency of a pulse axis, the gear and block-entry lookups.
//
// Also the seams to what is still to come: the block scheduling (its two posts), the re-plan
// of a block (the planner's, then a hook tests may install), the unit image (DummyCell until
// the board services land) and the switch test. Tests install recording versions.
#include <cstdint>

#include "driver/core/rt_core_image.h"
#include "driver/core/rt_point_services.h"
#include "driver/core/rt_points.h"
#include "driver/core/rt_timed_waits.h"

// ---- seams --------------------------------------------------------------------------------

// A block is planned again: a queued block through the planner (RtReplanMotionBlock), a
// started one only loses its profile bit; then the installed hook (tests) sees it.
using RtBlockHook = void (*)(RtMotionBlock* block);
RtBlockHook RtInstallReplanHook(RtBlockHook hook);
void RtReplanBlock(RtMotionBlock* block);

// Posts the block to the level of its level byte (when not 0) and, unless its fourth flag
// word has bit 8 (no command output), to level 11.
void RtScheduleBlock(RtMotionBlock* block);
inline constexpr uint16_t kRtInterpolationLevel = 11;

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
  RtImageSource unitImage = nullptr;   // board ignored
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

// Level 9 tests up to three switches of every axis each cycle. A switch in the mask form is
// read here from the byte its target resolves to, as the core's point tables would answer;
// nothing is cached, so a switch bound anew, a target of another core or a changed byte is
// seen at once.
inline bool RtSwitchActive(const RtSwitch& input) {
  if (input.logic > 1) return false;  // not bound
  if (input.bit != 0 && rt_axis_services_internal::gSwitchTest == nullptr &&
      !RtPointServicesReplaced()) {
    const uint8_t* byte = RtByteOfBitTarget(input.point);
    return byte != nullptr && ((*byte & input.bit) != 0) == (input.logic == 1);
  }
  return rt_axis_services_internal::SwitchActiveTheFullWay(input);
}

// The answers of an axis's overtravel switches, each tested at most once: level 9 asks for
// them in its travel check and again in its supervision of the same pass.
class RtOvertravelAnswers {
 public:
  explicit RtOvertravelAnswers(const RtAxis& axis) : axis_(axis) {}
  bool Positive() { return Answer(positive_, axis_.positiveOvertravel); }
  bool Negative() { return Answer(negative_, axis_.negativeOvertravel); }

 private:
  static bool Answer(int8_t& answer, const RtSwitch& input) {
    if (answer < 0) answer = RtSwitchActive(input) ? 1 : 0;
    return answer != 0;
  }
  const RtAxis& axis_;
  int8_t positive_ = -1;  // -1 not tested yet
  int8_t negative_ = -1;
};

// ---- travel ---------------------------------------------------------------------------------

enum class RtTravelResult : int16_t {
  kInside = 0,
  kSoftLimit = 19,          // high byte 1: the upper limit
  kPositiveOvertravel = 61,
  kNegativeOvertravel = 62,
};
inline constexpr int16_t kRtUpperLimitHighByte = 0x100;

struct RtTravelCheck {
  int16_t result = 0;   // 0, 19 (| 0x100 above), 61, 62
  double position = 0;  // relative to the first offset, clamped
};

// Position p relative to the axis's first offset; margin m added inside the limits.
RtTravelCheck RtClampTravel(const RtCoreDescriptor& core, const RtAxis& axis, double p,
                            double margin);
// The same with margin minus the minimum step and, for physical axes, the switch test.
RtTravelCheck RtCheckTravel(const RtCoreDescriptor& core, const RtAxis& axis, double p);
// The same with the switch answers of the caller's pass.
RtTravelCheck RtCheckTravel(const RtCoreDescriptor& core, const RtAxis& axis, double p,
                            RtOvertravelAnswers& switches);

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
RtPulseReading RtPulseFrequency(const RtCoreDescriptor& core, const RtAxis& axis,
                                uint32_t divider);
uint32_t RtPulseDivider(const RtCoreDescriptor& core, const RtAxis& axis, double frequency);
inline constexpr uint32_t kRtLargestDivider = 0xFFFF;

// ---- gears and coordination -----------------------------------------------------------------

// The active gear of master and slave; with a null slave the first of master not quiet.
RtGearRecord* RtFindGear(RtCoreDescriptor& core, const RtAxis* slave, const RtAxis* master);
// Clears *notMaster when axis masters an active gear.
void RtIsGearMaster(RtCoreDescriptor& core, const RtAxis* axis, bool* notMaster);
RtCoordinationRecord* RtTakeCoordinationRecord(RtCoreDescriptor& core);
void RtGearedCosine(double* value, RtMotionBlock& block, const RtGearRecord& gear);

inline constexpr uint16_t kRtGearQuiet = 0x8;  // bit 3 of a gear's flag word
