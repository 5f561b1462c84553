#pragma once
// The M codes of a lathe block at run time, on the shared M executors (cnc_m_executor.h) as a
// kind of their own:
//
//   M823          the pending motion end alone, and only while the lathe factor is 1.0
//   M822          the pending motion end, then the after-G6 word := 1 (no macro)
//   M-1 ... M-7   the M macro, as any other code
//   M2            the program's end exactly as M30 (last M code 2); result 9999
//   M5, M2, M30   end the constant-surface-speed spindle command first (while G96 is on);
//                 a spindle driven as an axis gets register 100 := 256.0 before it stops
//   M30           the lathe's modal state: slot map Z X Y ..., plane 18
//   M6            the change (lathe_table_executor.h)
//
// Results 0, -999, -112 (reported at lathe severity), 9999. Caller holds ExecutiveLock (the
// lathe block thread).
#include <cstdint>

#include "server/iso/cnc/cnc_g_executor.h"

struct CommandRecord;

inline constexpr int32_t kLatheReplayEndCode = 823;
inline constexpr int32_t kAfterG6Code = 822;

// The lathe head's M, G and tool-change macros (drill_macros.h, twin LatheMacroTwin), or
// the runner a test set (null: none).
int16_t RunGmMacroTornio(CommandRecord* channel, int16_t kind, int32_t code);
void SetGmMacroRunnerTornio(GmMacroRunner runner);

struct HeadArea;
// The modal state M30 leaves on a lathe head: the CNC one on plane 18 with the lathe's slot
// map, the lathe defaults cleared.
void ResetModalStateTornio(HeadArea& area, int16_t head);

int16_t ExecuteMCodesATornio(CommandRecord* channel, int16_t slot);
int16_t ExecuteMCodesBTornio(CommandRecord* channel, int16_t slot);
// Both coolant points off at a kill (cnc_m_executor.h).
void SwitchCoolantOffTornio(CommandRecord* channel);
