#pragma once
// The table words of a lathe block at run time (T, D, O, D as a value) and M6, on the head's
// tables and the lathe's offset words (head_axis_offsets.h). Each change of the tool state
// ends with register 9 resent to every axis group.
//
//   T, no ToolPreparatorio, no M6 ─► the tool's life charged, the change memory recorded, the
//                                    tool current now: LC and RT of its offset record (its
//                                    corrector's values when D names one)
//   T with ToolPreparatorio or M6  ─► programmed tool, change pending, selection macro (kind 4)
//   D without T / D0               ─► the corrector's / the tool's own values on the current
//                                    tool's offset record, the tool current again
//   O0 / O1-O32                    ─► origin offsets cleared / loaded from the origin table
//   D as a value (0-99)            ─► the data tool (cnc_table_executor.h), its C the tool
//                                    orientation, register 9 with the arm lengths
//   M6                             ─► the programmed tool current, without reading its
//                                    corrector again
//
// No write-back: a T, D or O written with '=' does not rewrite the tables. Results 0, -999
// (the pending motion end runs again), -112. Caller holds ExecutiveLock (the block thread).
#include <cstdint>

struct CommandRecord;

int16_t ExecuteTableBlockTornio(CommandRecord* channel);
void ExecuteToolChangeTornio(CommandRecord* channel);
