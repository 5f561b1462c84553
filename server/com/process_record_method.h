#pragma once
// GetSubSystemProcessRecord of the head kinds, and the ISO channel keys of
// GetSubSystemProcessParameters, answered from the head areas and the channel in execution.
//
// Sub-systems 2, 4, 5 name a process by path and name; -2, -4, -5 the same kinds by the
// number that sNameProcess holds (its leading digits, none read as 0): a head number for
// "PARAMETERS" and "POSITIONS", else the key of the channel that drives that head.
// Built: the CNC and lathe heads' "PARAMETERS" and "POSITIONS" of the record, and
// "PROGRAMCOUNTER" / "INSTRUCTIONINPROGRESS" of a CNC or lathe channel.
#include <string>
#include <string_view>

#include "platform/com/variant.h"
#include "server/com/plc_sample_method.h"
#include "server/iso/head_state.h"

struct ProcessSubSystem {
  int subSystem = 0;  // 1-5; 0 for a number no method takes
  bool numbered = false;
};
// 1-5 as they are; -2, -4, -5 numbered; anything else 0.
ProcessSubSystem DecodeProcessSubSystem(int number);
// Leading decimal digits; none read as 0 (held within int).
int ProcessNumber(std::string_view text);

enum class ProcessRecordOutcome {
  Done,        // result 0
  Refused,     // result 1 with *piError: 1 not a head kind, 6 a name the head kind has not
  NotOffered,  // a key not built yet
};

// elements are cleared for the head kinds; *valueSet tells whether sValue was written.
ProcessRecordOutcome GetSubSystemProcessRecordMethod(
    int iNumberSubSystem, std::string_view sNameProcess, std::string_view sNameParameter,
    std::string* sValue, bool* valueSet, double (&elements)[kHeadStatusElements], int* piError);

// "PROGRAMCOUNTER" (the block's line index) and "INSTRUCTIONINPROGRESS" (its text) of a
// CNC or lathe channel, found by key or by the program it runs (path + name), range 1-1;
// no channel or another range: error 5 with pdVar VT_I2 0. A name the head kind has not:
// error 6. The name is upper-cased already.
ProcessParametersOutcome GetChannelProcessParameters(const ProcessSubSystem& address,
                                                     std::string_view sPathProcess,
                                                     std::string_view sNameProcess,
                                                     const std::string& name, int iFirstParameter,
                                                     int iLastParameter, int* piNumberValue,
                                                     com::VARIANT* pdVar, int* piError);
