#pragma once
// The M codes of a drilling block at run time, on the CNC M executor's requests
// (cnc_m_executor.h) with the drilling head's own differences:
//
//   spindles      a node's spindle axis and drive word come from the node; with the drive
//                 word register 100 is set (-256.0 before turning, 256.0 before stopping)
//   M19           an axis with a homing position is homed first (code 19), then oriented
//   M0            without a macro: coolant off and the spindles stopped; FlagM00 holds
//   M6            the programmed tool becomes current (its offset record's LC and RT)
//   M30           the drilling modal state; the program context back to the main program
//   M-1000/-2000/-3000 the internal macros (kind -1); M-100 the abort program
//
// Results: 0, -999, -112 (reported), 9999 for M30. Caller holds ExecutiveLock (the drilling
// block thread).
#include <cstdint>

struct CommandRecord;

// The Measure program of M-100 (kind -2; drill_macros.h): 0 also when none runs, -2 when it
// does not open.
int16_t RunAbortProgramForatrice(CommandRecord* channel, int16_t kind, int32_t code);

struct HeadArea;
// The modal state M30 leaves on a drilling head: the CNC one, the drilling defaults and the
// preparation's run state cleared, the channel's program back at nesting level 0.
void ResetModalStateForatrice(CommandRecord* channel, HeadArea& area, int16_t head);

int16_t ExecuteMCodesAForatrice(CommandRecord* channel, int16_t slot);
int16_t ExecuteMCodesBForatrice(CommandRecord* channel, int16_t slot);
// Both coolant points off at a kill (cnc_m_executor.h).
void SwitchCoolantOffForatrice(CommandRecord* channel);

// M6: a prepared change charges the outgoing tool's life by time and reloads the active
// origin; the tool-change macro (kind 3) or else the change itself and register 9, then the
// M6 macro (kind 1).
void ExecuteToolChangeForatrice(CommandRecord* channel);
