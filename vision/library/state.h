#pragma once
// The library's one state block and the conventions every export follows: the open check,
// the choice of a slot, centred coordinates and the rounding of offsets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vision/library/canvas.h"

namespace pixora {

constexpr int kSlotCount = 16;
// Widest picture: blob label rows and point coordinates are 16-bit.
constexpr int kMaxWidth = 8191;
constexpr int kMaxHeight = 32767;

// The 40-byte information header and 256 colour-table entries (blue, green, red, 0).
using BitmapHeader = std::array<uint8_t, 1064>;
constexpr size_t kInfoHeaderBytes = 40;

// The 8-bit bottom-up header of a width x height picture, colour table zero.
BitmapHeader MakeBitmapHeader(int width, int height);
// The header's colour table.
ColourTable ColoursOf(const BitmapHeader& header);

constexpr int kWindowCount = 16;
constexpr int kPaletteCount = 11;
constexpr int kPenCount = 5;

// A display window: a window of the client showing a part of the picture as large as its
// client area, and the pens the drawing exports outline with.
struct DisplayWindow {
  const WindowRef* window = nullptr;
  int clientWidth = 0;
  int clientHeight = 0;
  int sourceLeft = 0;    // the picture column at the window's left edge
  int sourceTop = 0;     // the picture row at its top edge
  int sourceBottom = 0;  // sourceTop + clientHeight
  std::array<ColourRef, kPenCount> pens{};
};

// One grey picture, width x height bytes, stored bottom-up: the first row of the buffer is
// the bottom row of the picture.
struct ImageSlot {
  std::unique_ptr<uint8_t[]> pixels;
  double xOffset = 0.0;  // shift of the coordinate origin from the centre, unrounded
  double yOffset = 0.0;
};

struct VisionState {
  int openCount = 0;
  bool initialised = false;
  int width = 0;
  int height = 0;
  int halfWidth = 0;
  int halfHeight = 0;
  std::array<ImageSlot, kSlotCount> images;
  uint8_t* currentImage = nullptr;  // the buffer chosen by the last call that chose a slot
  int currentWindow = 0;
  std::array<DisplayWindow, kWindowCount> windows;
  std::array<BitmapHeader, kPaletteCount> headers{};  // each with its palette's colour table
  std::array<Palette, kPaletteCount> palettes;
  // The smoothing kernel of the region and blob tools and its sigma tolerance.
  int16_t filterType = 0;
  int16_t filterValue = 0;
  // Successive grabs summed by IntegrationOfRegion; null when none is running.
  std::unique_ptr<uint32_t[]> integration;
  size_t integrationLength = 0;
  int integrationCount = 0;

  size_t PixelCount() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
  // The byte of column c and picture row r (0 at the top) in a slot's buffer.
  size_t IndexOf(int column, int row) const {
    return static_cast<size_t>(height - 1 - row) * static_cast<size_t>(width) +
           static_cast<size_t>(column);
  }
};

// The one instance of the loaded library.
VisionState& State();

// Halves away from zero, saturating to int; NaN gives 0.
int RoundHalfAway(double value);

// The slot a slot number chooses: a negative number means the lowest non-empty slot (slot 0
// when all are empty); above 15 or an empty slot fails. On success the slot's buffer
// becomes the current image.
std::optional<int> ChooseSlot(int slot);

// The open check, then ChooseSlot.
std::optional<int> ChooseOpenSlot(int slot);

// The lowest non-empty slot, or nullopt.
std::optional<int> LowestFilledSlot();

// A pixel position in 64 bits: mapping never overflows, whatever the caller passes.
struct PixelPoint {
  int64_t column = 0;
  int64_t row = 0;
};

// Centred coordinates (x right, y up, shifted by the slot's offsets) to a pixel and back.
PixelPoint ToPixel(const VisionState& state, int slot, int64_t x, int64_t y);
// The centred point of a pixel, saturated to int.
void ToCentred(const VisionState& state, int slot, int64_t column, int64_t row, int* x, int* y);

int SaturateToInt(int64_t value);

}  // namespace pixora
