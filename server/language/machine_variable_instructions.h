#pragma once
// The machine-management operations on the task's variables: GDT (local date and time), GAT
// (a local date and time to seconds since 1970), SOR (sort a range), GLN (number of locals)
// and RTC (a timer, a counter or a driver value). Each finishes at once under ExecutiveLock.
#include <cstdint>

struct CommandRecord;

int16_t ExecGetDate(CommandRecord& command);
int16_t ExecDateToSeconds(CommandRecord& command);
int16_t ExecSortVariables(CommandRecord& command);
int16_t ExecLocalCount(CommandRecord& command);
int16_t ExecReadTimerCounter(CommandRecord& command);
