#pragma once
// Small motion services shared by the command handlers and the level routines: the travel
// test of a target, stop and resume of a handle's queued blocks, the lag factor, the pulse
// divider and frequency of a pulse axis, the gear and block-entry lookups.
//
// Also the seams to what is still to come: the block scheduling (its two posts), the re-plan
// of a block (recorded, until the planner lands), the unit image (DummyCell until the board
// services land) and the switch test. Tests install recording versions.
#include <cstdint>

#include "driver/core/rt_core_image.h"
#include "driver/core/rt_timed_waits.h"

// ---- seams --------------------------------------------------------------------------------

// A block is planned again (the planner clears its profile bit; the stand-in records it).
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
bool RtSwitchActive(const RtSwitch& input);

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
