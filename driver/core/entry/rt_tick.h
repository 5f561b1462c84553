#pragma once
// One control cycle of the real-time core, called by every cycle source inside the core
// mutex. A call that finds no core returns at once; one that finds the stop flag ends the
// core (nulls the root, frees a pool image).
//
// A call, in order:
//   software timers, heartbeat                     (also in a call nested inside a tick)
//   TSC stamps, cycle count, FPU guard, full-cycle flag
//   while running:
//     alive output (once per alive-mask period)
//     schedule: lateness = interval - expected; more than one interval late with overrun
//               counting on counts an overrun; with catch-up on, a forgiven overrun
//               (second TickSourceFlags word) is taken back, else an extra pass runs
//     pass:     port inputs, ready levels by sub-cycle (index 1: every enabled level and
//               the 100-ms dividers; other indexes: levels 3, 4 and 9 while level 9 has a
//               live context, else none), sub-cycle index + 1
//     extra passes while still late (at most kRtMaxCatchUpPasses per call)
//   port outputs, FPU restored, busy time, shutdown countdown (the 4th tick after
//   shutdown sets the stop flag, the 5th call ends the core)
//
// Levels run lowest first, each live context in slot order on a freshly reset FPU; level 18
// runs levels 1 and 2 again before its own contexts, so that what earlier levels posted
// takes effect before completion.
#include <cstdint>

// A tick that keeps falling behind runs no more extra passes than this in one call: a pass
// longer than the interval would otherwise catch up for ever.
inline constexpr int kRtMaxCatchUpPasses = 16;

void RtTick();
