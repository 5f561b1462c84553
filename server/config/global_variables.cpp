#include "server/config/global_variables.h"

// All 0 until the global set-up loads the image.
double GlobalVariables[kGlobalVariableSlots] = {};
