#pragma once
// The phases of a canned cycle on one head command (its CannedCycleRecord, head_block_motion.h):
// each step starts the action of the current phase (a move of the cycle axis, a dwell, a
// spindle request, a register write), sets the next phase and returns; the finishing path
// (the motion-signal rows, a module's done callback, the head resumption) steps it again.
// An action that finished at once sets the record's again flag and the next phase runs in
// the same call.
//
//   G81 rapid R1, feed R2, rapid R3          G82 with a dwell R5 at the bottom
//   G83 pecks of R6, then R7, R8 above the last bottom, a dwell R5 at R1 after each
//   G84 floating (K feed reduction) or synchronous with the spindle's motor axis
//   G85 feed in and out, G86 spindle stop, orientation and plane shift at the bottom
//   G87, G88 complete; other words (G33, G34) complete
//   drilling NORM: spindle, approach, depth at the feed, back at the back feed
//
// Endings: Finish (phase 1; a hold request parks the command on the held-command list),
// Fail (end request -112), Reset (a phase the cycle does not have). Every ending returns the
// record to phase 1 with the peck counter 0, so that a modal cycle runs again at the next hole.
// An abort (resume mode -99) moves the phase on to the cycle's final retract or finish.
// Pauses are dwell requests (code 11), never sleeps. Caller holds ExecutiveLock.
#include <cstdint>

struct CannedCycleRecord;
struct CommandRecord;

inline constexpr int16_t kCycleEndFailed = -112;
inline constexpr int16_t kCycleEndNoProgram = -114;
inline constexpr int32_t kCycleSpindleParked = 50;
inline constexpr int16_t kCycleHeld = 23;

// A drilling head command (owner kind 8) goes to StepDrillCycle; no record: nothing.
void StepCannedCycle(CommandRecord* command);
void StepDrillCycle(CommandRecord* command);

// Row k (1-10): beyond the row count 0; a variable outside its range 0; plus nothing (the
// base offset is the caller's).
double CycleRowValue(const CommandRecord* command, const CannedCycleRecord& cycle, int row);
