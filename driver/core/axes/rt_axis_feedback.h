#pragma once
// Levels 3 and 5 of an axis: its feedback count and its actual position.
//
//   level 3  bind on the first pass; then previous count and correction kept, the drive's
//            fault bits watched (unit-image drives), the count read through the feedback
//            type's adapter, and the bus drives' start-up preset after their wait;
//   level 4  (the correction tables) adds to the correction of the cycle;
//   level 5  count (optionally scaled by the tick's timing ratio) x scale, plus the
//            correction; a change of the correction term larger than a unit moves at most
//            one step of the axis's limits per cycle, and an offset change (register 64)
//            phases into the effective offset by such steps; the offset itself never enters
//            the position, which keeps the offset in as the set-point does; then the history,
//            the speed over three cycles, the stop-counter flag and the probe position.
//
// Both levels leave a unit-image drive (feedback types 100-102) alone while its bus is not
// running (the first tick-source word is not 1).
#include <cstdint>

struct RtAxis;
struct RtStateBlock;
struct RtTaskRecord;

// Start-up waits of the bus drives, in cycles.
inline constexpr uint16_t kRtDriveStartUpCycles = 100;  // 100-102, 200, 201, 220
inline constexpr uint16_t kRtLongStartUpCycles = 1000;  // 210, 300

// Step-limiter modes.
inline constexpr uint32_t kRtLimitPassThrough = 1u << 0;
inline constexpr uint32_t kRtLimitAlternative = 1u << 1;

void RtAxisFeedbackTask(RtAxis& axis);
void RtAxisPositionTask(RtAxis& axis);

// The part of a requested step (counts, signed) that may be applied in this cycle: at most
// the acceleration of the chosen limits (the deceleration when the axis moved against the
// step in the cycle before), never below 0.06 user units.
double RtLimitStep(double step, uint32_t mode, const RtAxis& axis);

// True for a unit-image drive whose bus is not running.
bool RtUnitImageDriveIdle(const RtAxis& axis);

// The level routines (context: the axis) and their installation in the task table.
void RtAxisFeedbackLevel(void* context, RtTaskRecord* task);
void RtAxisPositionLevel(void* context, RtTaskRecord* task);
void RtInstallAxisFeedbackLevels(RtStateBlock& state);
