#pragma once
// The table words and the origin selection of a drilling block at run time.
//
//   T          ─► the programmed tool, its row's values (or the corrector's of a D beside it)
//                 in its offset record; with M6 in the block the change is prepared, else the
//                 tool-selection macro (kind 4) runs. Register 9 waits for M6.
//   D (no T)   ─► the current tool's record from corrector D (D0: its own row), the tool's
//                 length and radius from it, register 9
//   O0 / O1-32 ─► origin cleared / loaded from its row, register 9
//   D value    ─► the data tool's offsets, radius and arm lengths (1-99), cleared (0)
//   G53 / G54  ─► origin and tool data put aside / brought back, register 9 with arm lengths
//
// A number without a row loads nothing. Results: 0, -999 (pending motion still being sent),
// -112 (a refused motion end). Caller holds ExecutiveLock (the drilling block thread).
#include <cstdint>

struct CommandRecord;

int16_t ExecuteTableBlockForatrice(CommandRecord* channel);
// 0 always; the block's origin code (53 or 54) chooses, any other does nothing.
int16_t ExecuteOriginBlockForatrice(CommandRecord* channel);
