#pragma once
// The debugger's single instructions, break points and values under the cursor:
// ExecSubSystemInstruction, KillSubSystemInstruction, SetBreakPoint,
// GetSubSystemBreakPointsProcesses and GetValueDebug.
//
// A single automation instruction is a command of its own on the process-step list, without
// a program (the thread frees its instruction when it ends); cookie -2 waits for its end.
// An ISO line re-initialises a head from it and a channel runs the one line: a CNC head
// (sub-system 2), a drilling head (5), a lathe head through its reload (4). Break points are
// (program, line from 0) pairs of the process-step thread's list; it looks at them while
// debugging is on.
//
// Results: 0 done, 1 refused with *piError (1 sub-system outside the range; 2 a line over
// 255 characters, one that does not compile or a head not re-initialised, a break-point mode
// outside the table; 3 no break point to remove or to list, or a name longer than its
// buffer; 4 a break point already set).
#include <cstdint>
#include <string_view>

#include "platform/com/variant.h"

int ExecSubSystemInstructionMethod(int iNumberSubSystem, std::string_view sNameInstruction,
                                   int iKeyInstructionIdentify, int iKeyNotifyEndInstruction,
                                   int* piError, int iCookie);
int KillSubSystemInstructionMethod(int iNumberSubSystem, int* piError);

// Modes: 0 debugging off (no line in focus), 1 on, 2 on and a break point added, 3 one
// removed, 99 all removed and debugging off.
int SetBreakPointMethod(int iNumberSubSystem, int iMode, std::string_view sPathProcess,
                        std::string_view sFileName, int iLineNumber, int* piError);
int GetSubSystemBreakPointsProcessesMethod(int iNumberSubSystem, int* piNumberBreakPoint,
                                           com::VARIANT* pVarPathAndNameProcess,
                                           com::VARIANT* pVarRecordNumber, int* piError);

// The value of the selected word: a digital input's or output's state by name; else, in the
// task that runs the program at that line, the word's value as an expression, or the relay
// logic's timer, counter or network history, or the event signal, that the line's
// instruction indexes by it; or a "c"/"t" operand of a contact line. *piError -1 when
// nothing is found (the result is 0 either way).
int GetValueDebugMethod(int iNumberSubSystem, std::string_view sPathProcess,
                        std::string_view sNameProcess, std::string_view sLinea,
                        std::string_view sStringaSelezionata, int iNumLinea, double* dRetValue,
                        int* piError);
