#pragma once
// The table of codes: the row of each code the interpreter takes, with the handler that
// serves it from whichever folder owns it. A code whose handler is still to come sits in the
// table without one and is refused with 43, never answered as done; a code outside the table
// is ignored (status 0).
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"

// The row of a code, or null for a code outside the table.
const RtCommandRow* RtFindCommandRow(int16_t code);

// Test hook: replaces the row of row.code (a code of the table) and returns the one it
// replaced; false when the code is not in the table.
bool RtReplaceCommandRow(const RtCommandRow& row, RtCommandRow* replaced);

// The codes the interpreter answers itself.
void RtCommandCreate(RtCommand& command);           // -11
void RtCommandStart(RtCommand& command);            // -16
void RtCommandShutdown(RtCommand& command);         // -15
void RtCommandCycleInfo(RtCommand& command);        // -14
void RtCommandNothing(RtCommand& command);          // -10
void RtCommandReadParameters(RtCommand& command);   // 13
void RtCommandWriteParameters(RtCommand& command);  // 14
