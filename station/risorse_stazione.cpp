/*
 * Gives the handle of the resource module registered as "VelomarchStation".
 */
#include "station/risorse_stazione.h"

#include "platform/mfc/resources.h"

HINSTANCE RisorseStazione() { return mfc::ResourceModule::Own("VelomarchStation"); }
