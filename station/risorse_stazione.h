#pragma once
// The station's own resources (compiled in): the bitmaps, icons and texts its windows take
// when no language module gives them.
#include "hmibase/tavix.h"

HINSTANCE RisorseStazione();
