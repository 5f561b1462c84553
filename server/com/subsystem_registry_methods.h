#pragma once
// GetSubSystemRegistry and SetSubSystemRegistry of the object: ranges of the server's shared
// values by sub-system and area name, as an array of doubles or of texts; GetSubSystemArray
// and SetSubSystemArray: the set-point table.
//
//   sub-system  area          elements  element
//   1           "GLOBAL"      1-32767   global variable Gn (writable)
//   2, 4        "VARIABLE"    1-32767   global variable Gn (writable)
//   1           "DRT"         1-6       display text of watched item n (RealTimeDisplays)
//   1           "DRT_COLOR"   1-6       its colour
//   3           "DRT"         1-6       display text of PLC watched item n (RealTimePlcItems)
//   3           "DRT_COLOR"   1-6       its colour
//   1           "DIS"         1-17      display line n-1 (DisplayLines)
//   3           "DIS"         1-17      PLC text slot n-1
//
//   3           "READ BUFFERED EVENT"  recorder 1-3: its unread samples, value and tick each
//   3           "SET BUFFERED EVENT"   recorder 1-3: two texts, the kind and the index (write)
//   3           "ACCUMULATOR" 1-16, "COUNTER" 1-64, "TIMER" 1-64 (status bytes),
//               "DIGITAL INPUT" / "DIGITAL OUTPUT" 1-1024, "ANALOG INPUT" / "ANALOG OUTPUT"
//               1-64 (16-bit words), "MERKER" 1-512, "VARIABLE" 1-2048: PLC image entry
//               n - 1 (writable)
//   1           "SETPOINT"    rows 1-32 (slot i - 1), columns 1-128 (pair j - 1): values
//
// Writes convert to integers as the evaluator does (NaN 0, 64-bit truncation, low 32 bits):
// accumulators keep 32 bits, the bytes their low 8 bits; analog words take the value clamped
// to 0-65535. Values past the
// range are left out; a set-point write changes values, never a slot's count or names.
//
// The display texts and colours are read under RealTimeDisplayLock, which the real-time tick
// holds while it writes them, and so are the display lines; the PLC image cell by cell
// (relaxed atomics); the set-point table under ExecutiveLock.
#include <string_view>

#include "platform/com/variant.h"

enum class RegistryOutcome {
  Done,     // result 0 (*piError 0)
  Refused,  // result 1 with *piError: 3 array not made, 4 last below first,
            // 1 sub-system outside 1-4, 2 a name the sub-system has no area of,
            // 5 range outside the area
};

// The name is cut to 63 characters and upper-cased before it is compared. Further refusals:
// 1 a null VARIANT (writes), 5 a recorder selection refused or not two texts, 6 a selection
// that is not an array of texts, 7 a global written with NaN or an infinity (nothing written).
RegistryOutcome SetSubSystemRegistryMethod(int iNumberSubSystem, std::string_view sNameRegistry,
                                           int iFirstElementRegistry, int iLastElementRegistry,
                                           const com::VARIANT* pVar, int* piError);
RegistryOutcome GetSubSystemArrayMethod(int iNumberSubSystem, std::string_view sNameArray,
                                        int iFirstElementArrayI, int iLastElementArrayI,
                                        int iFirstElementArrayJ, int iLastElementArrayJ,
                                        int* piNumberValue, com::VARIANT* pVar, int* piError);
RegistryOutcome SetSubSystemArrayMethod(int iNumberSubSystem, std::string_view sNameArray,
                                        int iFirstElementArrayI, int iLastElementArrayI,
                                        int iFirstElementArrayJ, int iLastElementArrayJ,
                                        const com::VARIANT* pVar, int* piError);
RegistryOutcome GetSubSystemRegistryMethod(int iNumberSubSystem, std::string_view sNameRegistry,
                                           int iFirstElementRegistry, int iLastElementRegistry,
                                           int* piNumberValue, com::VARIANT* pVar, int* piError);
