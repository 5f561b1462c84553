#pragma once
// The global-variable image of the server: what "globali.zet" holds on disk, what the
// automation and ISO languages read and write as g1 ... g32767. Element 0 is no variable.
#include <cstdint>

constexpr int kGlobalVariableSlots = 32768;        // doubles in the image, element 0 unused
constexpr int16_t kHighestGlobalVariable = 32767;  // highest valid global number

extern double GlobalVariables[kGlobalVariableSlots];
