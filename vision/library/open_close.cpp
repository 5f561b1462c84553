// Opening and closing the library, and the slots' offsets.
#include <new>

#include "vision/library/blob_steps.h"
#include "vision/library/conic.h"
#include "vision/library/edge_list.h"
#include "vision/library/fft.h"
#include "vision/library/palettes.h"
#include "vision/library/pattern_match.h"
#include "vision/library/pixora.h"
#include "vision/library/shapes.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// Zero-filled, and sized from the state, so width and height must be set first. Null when memory
// runs out.
std::unique_ptr<uint8_t[]> NewBuffer(const VisionState& state) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[state.PixelCount()]());
}

bool ValidSize(int width, int height) {
  return width >= 1 && width <= kMaxWidth && height >= 1 && height <= kMaxHeight;
}

// Sets the picture size, allocates, and only then resets slots, windows and integration. A failed
// allocation puts the size back to 0 and leaves the open count alone, so the next open comes here
// again.
int FirstOpen(VisionState& state, int width, int height, uint8_t** buffer, int slot,
              int* slotNumber) {
  if (!ValidSize(width, height)) return 0;
  state.width = width;
  state.height = height;
  std::unique_ptr<uint8_t[]> pixels = NewBuffer(state);
  if (!pixels) {
    state.width = state.height = 0;
    return 0;
  }
  // A slot out of range, -1 included, means slot 0.
  const int chosen = slot >= 0 && slot < kSlotCount ? slot : 0;
  // Clears offsets as well as pixels, so it must run before the new buffer is moved in.
  for (ImageSlot& image : state.images) image = ImageSlot{};
  state.images[chosen].pixels = std::move(pixels);
  state.currentImage = state.images[chosen].pixels.get();
  if (buffer) *buffer = state.currentImage;
  if (slotNumber) *slotNumber = chosen;
  state.halfWidth = width / 2;
  state.halfHeight = height / 2;
  for (DisplayWindow& window : state.windows) window = DisplayWindow{};
  state.currentWindow = 0;
  state.integration.reset();
  state.integrationLength = 0;
  state.integrationCount = 0;
  BuildPalettes(state);
  state.openCount = 1;
  state.initialised = true;
  return 1;
}

// Keeps the size of the first open. Slot -1 with a slotNumber asks for the first empty slot; -1
// without one allocates nothing and selects slot 0. A named slot that already has pixels is reused
// with its contents. The result is 1 in every case, so *buffer, which may be null, tells whether
// there is an image.
int LaterOpen(VisionState& state, uint8_t** buffer, int slot, int* slotNumber) {
  ++state.openCount;
  int chosen = 0;
  if (slotNumber) *slotNumber = 0;
  if (slot == -1 && slotNumber) {
    for (int candidate = 0; candidate < kSlotCount; ++candidate) {
      if (state.images[candidate].pixels) continue;
      state.images[candidate].pixels = NewBuffer(state);
      if (state.images[candidate].pixels) {
        chosen = candidate;
        *slotNumber = candidate;
      }
      break;
    }
  } else if (slot != -1) {
    chosen = slot >= 0 && slot < kSlotCount ? slot : 0;
    if (!state.images[chosen].pixels) state.images[chosen].pixels = NewBuffer(state);
    if (slotNumber) *slotNumber = chosen;
  }
  uint8_t* pixels = state.images[chosen].pixels.get();
  // The chosen slot can be empty, for instance slot 0 after it was closed; the lowest filled slot
  // then stands in.
  if (!pixels) {
    const std::optional<int> filled = LowestFilledSlot();
    pixels = filled ? state.images[*filled].pixels.get() : nullptr;
  }
  state.currentImage = pixels;
  if (buffer) *buffer = pixels;
  return 1;
}

// Slot offsets survive this and are reset by the next first open.
void TearDown(VisionState& state) {
  for (ImageSlot& image : state.images) image.pixels.reset();
  state.currentImage = nullptr;
  FreeFftRecords();
  FreeBlobFamily();
  FreeEdgeLists();
  FreeShapeList();
  PatternMatch().FreeTemplate();
  state.openCount = 0;
  state.initialised = false;
  state.integration.reset();
  state.integrationLength = 0;
  state.integrationCount = 0;
}

}  // namespace
}  // namespace pixora

using namespace pixora;

extern "C" {

// Opens are counted, and each needs its own close; width and height matter only while the count is
// below 1.
int OpenCPixora(int width, int height, uint8_t** buffer, int slot, int* slotNumber) {
  VisionState& state = State();
  ClearConicResults();
  if (state.openCount < 1) return FirstOpen(state, width, height, buffer, slot, slotNumber);
  return LaterOpen(state, buffer, slot, slotNumber);
}

// While other opens remain, frees at most the named slot, and a slot out of range just lowers the
// count. The last close ignores the slot and releases everything: after three opens, two closes
// bring the count to 1 and the third tears down.
int CloseCPixora(int slot) {
  VisionState& state = State();
  if (state.openCount > 1) {
    --state.openCount;
    if (slot >= 0 && slot < kSlotCount) {
      state.images[slot].pixels.reset();
      const std::optional<int> filled = LowestFilledSlot();
      // The current image may have pointed into the freed slot, so it is chosen afresh whichever
      // slot was closed.
      state.currentImage = filled ? state.images[*filled].pixels.get() : nullptr;
    }
    return 1;
  }
  if (!state.initialised) return 0;
  TearDown(state);
  return 1;
}

// Offsets belong to the slot, not to its pixels, so closing the slot alone keeps them.
int SetOffsetCenterImage(double xOffset, double yOffset, int slot) {
  const std::optional<int> chosen = ChooseSlot(slot);
  if (!chosen) return 0;
  State().images[*chosen].xOffset = xOffset;
  State().images[*chosen].yOffset = yOffset;
  return 1;
}

// Either pointer may be null to skip that value; when no slot is chosen, neither is written.
int GetOffsetCenterImage(double* xOffset, double* yOffset, int slot) {
  const std::optional<int> chosen = ChooseSlot(slot);
  if (!chosen) return 0;
  if (xOffset) *xOffset = State().images[*chosen].xOffset;
  if (yOffset) *yOffset = State().images[*chosen].yOffset;
  return 1;
}

}  // extern "C"
