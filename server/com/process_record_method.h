#pragma once
// GetSubSystemProcessRecord of the head kinds, and the ISO channel keys of
// GetSubSystemProcessParameters, answered from the head areas and the channel in execution.
//
// Sub-systems 2, 4, 5 name a process by path and name; -2, -4, -5 the same kinds by the
// number that sNameProcess holds (its leading digits, none read as 0): a head number for
// "PARAMETERS", "POSITIONS" and "VALUE_P", else the key of the channel that drives that head.
//
// The process record of a channel (32 doubles): 0 the block number of the block in execution
// (0 for drilling), 1 active origin, 2 tool in spindle, 3, 4 the block's last M and G code
// (0 for drilling), 5 spindle speed copy, 6 feed, 7-10 the second to fifth offsets of the
// tool in spindle, 11-19 the newest prepared position, 20 |radius| of the tool in spindle,
// 21 programmed speed, 22-30 the prepared position, 31 (record method only) the handle state
// of the channel's last node command (code -21). A head record is the same from the head
// alone: 0 is -1, 3 and 4 the head's last M and G code, 31 is 0.
#include <string>
#include <string_view>

#include "platform/com/variant.h"
#include "server/com/process_parameters.h"
#include "server/iso/heads/head_state.h"

struct ProcessSubSystem {
  int subSystem = 0;  // 1-5; 0 for a number no method takes
  bool numbered = false;
};
// 1-5 as they are; -2, -4, -5 numbered; anything else 0.
ProcessSubSystem DecodeProcessSubSystem(int number);
// Leading decimal digits; none read as 0 (held within int).
int ProcessNumber(std::string_view text);

enum class ProcessRecordOutcome {
  Done,     // result 0
  Refused,  // result 1 with *piError: 1 not a head kind, 6 a name the head kind has not (and
            // "PARAMETERS" / "POSITIONS" without a numbered head), 0 POSITIONS not filled
};

// elements are cleared for the head kinds; *valueSet tells whether sValue was written.
// "PARAMETERS" of a numbered head: its PARAMETERS block (drilling: its 20 values), no axis
// name. "POSITIONS": the channel with the head's key fills them (drilling: zeros); none:
// element 2 is 99. "PROGRAMCOUNTER" / "INSTRUCTIONINPROGRESS": a numbered CNC or lathe head
// set up for a program gives its head record first; then the channel (by key, or by the
// program it runs) gives its process record and the line in execution, a drilling channel
// its drilling record; no channel leaves the elements as they are.
ProcessRecordOutcome GetSubSystemProcessRecordMethod(
    int iNumberSubSystem, std::string_view sPathProcess, std::string_view sNameProcess,
    std::string_view sNameParameter, std::string* sValue, bool* valueSet,
    double (&elements)[kHeadStatusElements], int* piError);

// The ISO channel keys of the head kinds (the name upper-cased already):
// "PROGRAMCOUNTER" the line index of the block in execution and "INSTRUCTIONINPROGRESS" its
// text (a drilling channel: 0.0 and empty text), range 1-1; "PARAMETERS" elements first to
// last (1-32) of the channel's process record; "VALUE_P" P(first) of the numbered head, 1 to
// its ParameterCount (a drilling head in library mode: 0 to count - 1, giving P(first + 1)).
// No channel or head, the positive form of VALUE_P, or a range outside the bounds: error 5
// with pdVar VT_I2 0. A name the head kind has not: error 6.
ProcessParametersOutcome GetChannelProcessParameters(const ProcessSubSystem& address,
                                                     std::string_view sPathProcess,
                                                     std::string_view sNameProcess,
                                                     const std::string& name, int iFirstParameter,
                                                     int iLastParameter, int* piNumberValue,
                                                     com::VARIANT* pdVar, int* piError);
