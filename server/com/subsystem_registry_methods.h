#pragma once
// GetSubSystemRegistry of the object: ranges of the server's shared values by sub-system and
// area name, as an array of doubles or of texts. Built so far:
//
//   sub-system  area          elements  element
//   1           "GLOBAL"      1-32766   global variable Gn
//   2, 4        "VARIABLE"    1-32766   global variable Gn
//   1           "DRT"         1-6       display text of watched item n (RealTimeDisplays)
//   1           "DRT_COLOR"   1-6       its colour
//   3           "DRT"         1-6       display text of PLC watched item n (RealTimePlcItems)
//   3           "DRT_COLOR"   1-6       its colour
//   1           "DIS"         1-17      display line n-1 (DisplayLines)
//   3           "DIS"         1-17      PLC text slot n-1
//
// The display texts and colours are read under RealTimeDisplayLock, which the real-time tick
// holds while it writes them, and so are the display lines. The other areas of the
// sub-systems (the PLC images, the buffered events) are not offered yet.
#include <string_view>

#include "platform/com/variant.h"

enum class RegistryOutcome {
  Done,        // result 0 (*piError 0, or nothing returned for an area the sub-system lacks)
  Refused,     // result 1 with *piError: 3 array not made, 4 last below first,
               // 1 sub-system outside 1-4, 5 range outside the area
  NotOffered,  // an area not built yet
};

// The name is cut to 63 characters and upper-cased before it is compared.
RegistryOutcome GetSubSystemRegistryMethod(int iNumberSubSystem, std::string_view sNameRegistry,
                                           int iFirstElementRegistry, int iLastElementRegistry,
                                           int* piNumberValue, com::VARIANT* pVar, int* piError);
