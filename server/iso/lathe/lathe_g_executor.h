#pragma once
// The G codes of a lathe block at run time, its motion handed to the lathe motion executor
// (lathe_motion_executor.h).
//
//   G0-G3 and axis words ─► element ─► ExecuteMotionBlockTornio (G0 without a motion end first)
//   G32 thread           ─► K the lead (kept without K) ─► the thread element
//   G4 dwell             ─► per group a dwell request (code 11) to the driver, in seconds;
//                           none under start bit 9
//   G6                   ─► the motion end (lathe factor 1.0), the block queued, after-G6 := 1
//   G8 / G30             ─► path-mode end on every group; G8 also keeps it off until G9
//   G9                   ─► the next path-mode start's speed, parameter and factor
//   G52 G70 G71 G92      ─► register 9 resent
//   G78 / G79            ─► tangential axis on / off
//   G80, G81-G89         ─► the active canned cycle reset, a cycle started
//   any other            ─► the head's G macro (kind 2), G200 and G201 too
//
// Results: 0 step done (the channel may wait on LatheChildWaitList), -999 run the step again
// when woken, -112 a refused request (reported), -18 an element that cannot be built. Caller
// holds ExecutiveLock (the lathe block thread).
#include <cstdint>

struct CommandRecord;
struct IsoBlockTornio;

inline constexpr int16_t kElementNotBuilt = -18;

// Seconds of a G4 block: the free value, else K, else I, times the multiplier and 0.001;
// 1.0 without any of them.
double DwellSecondsTornio(const IsoBlockTornio& block, int32_t multiplier);

int16_t ExecuteGCodesTornio(CommandRecord* channel);
