#pragma once
// The eleven display palettes: grey, a pseudo-colour scale and nine single-colour scales.
#include "vision/library/state.h"

namespace pixora {

// The palette index of a palette type; every type without its own palette is grey (0).
int PaletteIndex(int type);
// Fills the state's headers (at the picture's size) and palettes.
void BuildPalettes(VisionState& state);

}  // namespace pixora
