/*
 * Slot choice and coordinate mapping over one shared state, built on first use. A successful
 * choice also repoints currentImage, while a failed one leaves the earlier buffer current. Both
 * mappings round the offsets alike, so they invert each other until ToCentred saturates.
 */
#include "vision/library/state.h"

#include <cmath>
#include <limits>

namespace pixora {

VisionState& State() {
  static VisionState state;
  return state;
}

int SaturateToInt(int64_t value) {
  constexpr int64_t low = std::numeric_limits<int>::min();
  constexpr int64_t high = std::numeric_limits<int>::max();
  return static_cast<int>(value < low ? low : value > high ? high : value);
}

int RoundHalfAway(double value) {
  if (std::isnan(value)) return 0;
  double rounded;
  if (value >= 0) {
    rounded = std::ceil(value);
    // Only a gap above one half steps back: 2.5 stays 3, while 2.4 (gap 0.6) becomes 2.
    if (rounded - value > 0.5) rounded -= 1.0;
  } else {
    rounded = std::floor(value);
    if (value - rounded > 0.5) rounded += 1.0;
  }
  constexpr double low = std::numeric_limits<int>::min();
  constexpr double high = std::numeric_limits<int>::max();
  // Clamp before the cast, because converting an out-of-range double to int is undefined.
  if (rounded <= low) return std::numeric_limits<int>::min();
  if (rounded >= high) return std::numeric_limits<int>::max();
  return static_cast<int>(rounded);
}

std::optional<int> LowestFilledSlot() {
  const VisionState& state = State();
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (state.images[slot].pixels) return slot;
  }
  return std::nullopt;
}

std::optional<int> ChooseSlot(int slot) {
  VisionState& state = State();
  // With all slots empty this yields 0, which the pixel test below rejects.
  if (slot < 0) slot = LowestFilledSlot().value_or(0);
  if (slot >= kSlotCount || !state.images[slot].pixels) return std::nullopt;
  state.currentImage = state.images[slot].pixels.get();
  return slot;
}

std::optional<int> ChooseOpenSlot(int slot) {
  if (!State().initialised) return std::nullopt;
  return ChooseSlot(slot);
}

PixelPoint ToPixel(const VisionState& state, int slot, int64_t x, int64_t y) {
  const ImageSlot& image = state.images[slot];
  // Rows grow downward, so y is subtracted: halfHeight 80, y 10 and yOffset -0.7 give 80 - 10 + 1
  // = 71.
  return {x + state.halfWidth + RoundHalfAway(image.xOffset),
          state.halfHeight - y - RoundHalfAway(image.yOffset)};
}

void ToCentred(const VisionState& state, int slot, int64_t column, int64_t row, int* x, int* y) {
  const ImageSlot& image = state.images[slot];
  *x = SaturateToInt(column - state.halfWidth - RoundHalfAway(image.xOffset));
  *y = SaturateToInt(state.halfHeight - row - RoundHalfAway(image.yOffset));
}

}  // namespace pixora
