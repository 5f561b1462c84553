#pragma once
// The G codes of a drilling block at run time, its motion handed to the drilling motion
// executor (drill_motion_executor.h).
//
//   G0-G3 and axis words ─► element ─► ExecuteMotionBlockForatrice
//   G4 dwell             ─► per node a dwell request (code 11) to the driver, in seconds
//   G8 / G30             ─► path-mode end on every node; G8 also keeps it off until G9
//   G9                   ─► the next path-mode start's speed, parameter and factor
//   G52 G70 G71 G92      ─► register 9 resent
//   G78 / G79            ─► tangential axis on (Y, or the last of A B C given) / off
//   G80                  ─► the active canned cycle reset
//   G81-G89              ─► cycle started, the block's step word rewound to 4
//   any other            ─► the head's G macro (kind 2)
//
// Results: 0 step done (the channel may wait on DrillChildWaitList), -999 run the step again
// when woken, -112 a refused request (reported). Caller holds ExecutiveLock (the drilling
// block thread).
#include <cstdint>

#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/drill/drill_macros.h"  // RunGmMacroForatrice, SetGmMacroRunnerForatrice

struct CommandRecord;
struct IsoBlockForatrice;

inline constexpr int16_t kDwellRequestCode = 11;

// Seconds of a G4 block: the free value, else K, else I, times the multiplier and 0.001;
// 1.0 without any of them.
double DwellSeconds(const IsoBlockForatrice& block, int32_t multiplier);

int16_t ExecuteGCodesForatrice(CommandRecord* channel);
