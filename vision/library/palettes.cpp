#include "vision/library/palettes.h"

#include <cstring>

namespace pixora {
namespace {

constexpr int kTypes[kPaletteCount] = {0, 1, 2, 3, 4, 5, 18, 19, 20, 21, 30};

struct Band {
  int last;  // the band runs up to this value
  ColourRef colour;
};

// The pseudo-colour scale, dark blue through cyan, green and yellow to orange.
constexpr Band kPseudo[] = {
    {0, Rgb(0, 0, 1)},
    {47, Rgb(0, 0, 128)},
    {63, Rgb(0, 160, 255)},
    {66, 0},
    {79, Rgb(0, 215, 255)},
    {82, 0},
    {95, Rgb(0, 255, 224)},
    {98, 0},
    {111, Rgb(0, 255, 96)},
    {114, 0},
    {127, Rgb(15, 255, 15)},
    {130, 0},
    {143, Rgb(64, 255, 15)},
    {146, 0},
    {159, Rgb(127, 255, 15)},
    {162, 0},
    {175, Rgb(176, 255, 15)},
    {178, 0},
    {191, Rgb(224, 255, 15)},
    {194, 0},
    {207, Rgb(255, 224, 15)},
    {223, Rgb(255, 112, 15)},
    {226, 0},
    {239, Rgb(255, 112, 15)},
    {242, 0},
    {255, Rgb(255, 63, 15)},
};

ColourRef Grey(int v) { return Rgb(v, v, v); }

ColourRef Pseudo(int v) {
  for (const Band& band : kPseudo) {
    if (v <= band.last) return band.colour;
  }
  return 0;
}

// A single-colour scale up to 224: each channel the value or a fixed level.
ColourRef Scale(int type, int v) {
  const auto u = static_cast<uint8_t>(v);
  switch (type) {
    case 2:
      return Rgb(0, u, 0);
    case 3:
      return Rgb(0, u, u);
    case 4:
      return Rgb(u, 0, 0);
    case 5:
      return Rgb(0, 0, u);
    case 18:
      return Rgb(0, 128, 0);
    case 19:
      return Rgb(0, 128, 128);
    case 20:
      return Rgb(128, 0, 0);
    case 21:
      return Rgb(0, 0, 128);
    default:
      return 0;  // 30
  }
}

// The colour a pixel value is drawn in, and the one realised for it.
ColourRef Drawn(int type, int v) {
  if (type == 0) return Grey(v);
  if (type == 1) return Pseudo(v);
  return v <= 224 ? Scale(type, v) : 0;
}
ColourRef Realised(int type, int v) { return type > 1 && v > 224 ? Grey(v) : Drawn(type, v); }

}  // namespace

int PaletteIndex(int type) {
  for (int index = 1; index < kPaletteCount; ++index) {
    if (kTypes[index] == type) return index;
  }
  return 0;
}

void BuildPalettes(VisionState& state) {
  for (int index = 0; index < kPaletteCount; ++index) {
    BitmapHeader& header = state.headers[index];
    header = MakeBitmapHeader(state.width, state.height);
    for (int v = 0; v < 256; ++v) {
      const ColourRef colour = Drawn(kTypes[index], v);
      uint8_t* entry = header.data() + kInfoHeaderBytes + 4 * v;
      entry[0] = static_cast<uint8_t>(colour >> 16);  // blue
      entry[1] = static_cast<uint8_t>(colour >> 8);
      entry[2] = static_cast<uint8_t>(colour);
      state.palettes[index].entries[v] = Realised(kTypes[index], v);
    }
  }
}

}  // namespace pixora
