#pragma once
// What the debugger reads and writes of a running automation task: its locals and the relay
// logic's timers, counters and network histories (GetSubSystemProcessRegistry,
// SetSubSystemProcessRegistry), where it stands (GetSubSystemProcessParameters of sub-system
// 1), and the end or restart of a task by program (SetSubSystemProcessParameters).
//
// A task is named by its program (path + name, upper-cased). A read takes the task of that
// program whose current line is the debug focus line, the line the debugger last asked for
// with "PROGRAMCOUNTER"; so with several tasks of one program it reads the one it looked at.
// Results: 0 done, 1 refused with *piError (1 sub-system out of range or no VARIANT, 3 the
// program cannot be reopened, 4 last below first, 5 no task, a range outside the register
// or no array; pVar VT_I2 0 for a refused read).
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/variant.h"
#include "server/com/process_parameters.h"

// The source line (from 0) in the debugger's focus; kNoDebugFocus when none.
constexpr int32_t kNoDebugFocus = -9;
std::atomic<int32_t>& DebugFocusLine();

int GetSubSystemProcessRegistryMethod(int iNumberSubSystem, std::string_view sPathProcess,
                                      std::string_view sNameProcess, std::string_view sNameRegistry,
                                      int iFirstElementRegistry, int iLastElementRegistry,
                                      int* pNumberValue, com::VARIANT* pVar, int* piError);
// "LOCAL" only: the doubles of pVar into L(first) .. at most L(last) of the first task that
// runs the program.
int SetSubSystemProcessRegistryMethod(int iNumberSubSystem, std::string_view sPathProcess,
                                      std::string_view sNameProcess, std::string_view sNameRegistry,
                                      int iFirstElementRegistry, int iLastElementRegistry,
                                      const com::VARIANT* pVar, int* piError);
// "CLOSEPROGRAM" ends the task running the program; "CLOSE_START_PROGRAM" ends it and starts
// the program anew, hidden when the old task was.
int SetSubSystemProcessParametersMethod(int iNumberSubSystem, std::string_view sPathProcess,
                                        std::string_view sNameProcess,
                                        std::string_view sNameParameter, int iFirstParameter,
                                        int iLastParameter, int* piError);

// Sub-system 1 of GetSubSystemProcessParameters (the name upper-cased already):
// "PROGRAMCOUNTER" the task's current line (from 0), which becomes the debug focus line;
// "INSTRUCTIONINPROGRESS" the source text of its current instruction; range 1-1.
ProcessParametersOutcome GetTaskProcessParameters(std::string_view sPathProcess,
                                                  std::string_view sNameProcess,
                                                  const std::string& name, int iFirstParameter,
                                                  int iLastParameter, int* piNumberValue,
                                                  com::VARIANT* pdVar, int* piError);
