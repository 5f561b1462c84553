#pragma once
// The MM family's canned cycles of an automation task:
//
//   G81 ... G89  axis [, spindle [, I/O point]] {, parameter}   the cycle defined
//   G80                                                         the cycle removed
//
// A ':' after the axis, the spindle or the I/O point starts the parameters. The cycle hangs on
// the task's command (CommandRecord::cannedCycle, the head commands' CannedCycleRecord, so
// that StepCannedCycle reads it) and replaces the one before. Parameters: G81 exactly 4, G82
// 5, G83 8, G84 6, G89 0-8; at most 16 are read (a 17th gives -105, nothing written).
// Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

constexpr int kMostCycleParameters = 16;

// The current instruction's arguments into a new cycle on the command (the previous one
// freed): 0, or -105 with the previous cycle left as it was.
int16_t ParseCannedCycle(CommandRecord& command);

int16_t ExecCycleReset(CommandRecord& command);   // G80
int16_t ExecCycleDefine(CommandRecord& command);  // G81, G82, G83, G84, G89
