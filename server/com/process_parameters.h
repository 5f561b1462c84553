#pragma once
// What the GetSubSystemProcessParameters answers of the sub-systems share: the outcome and
// the form the parameter and register names are compared in.
#include <string>
#include <string_view>

enum class ProcessParametersOutcome {
  Done,        // result 0
  Refused,     // result 1 with *piError: 4 last below first, 1 sub-system outside 1-5
               // (or -2, -4, -5), 5 range other than 1-1, no channel or array not made,
               // 6 a name the head kind has not (pdVar VT_I2 0 for 5 and 6)
  NotOffered,  // a sub-system not built yet
};

// At most 63 characters, upper-cased.
std::string UpperParameterName(std::string_view name);
