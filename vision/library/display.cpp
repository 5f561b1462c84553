// Display windows: a part of the picture as large as a client window, centred and shifted,
// drawn through one of the palettes.
#include "vision/library/overlay.h"
#include "vision/library/palettes.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// Any number outside 0-15 is window 0; the window becomes the current one.
DisplayWindow& ChooseWindow(VisionState& state, int number) {
  // Every function that goes through here moves the current window, even those that only ask for a
  // value, and later drawing that uses currentWindow follows it.
  state.currentWindow = number >= 0 && number < kWindowCount ? number : 0;
  return state.windows[state.currentWindow];
}

// Added in 64 bits, then clamped, since overflow of a plain int sum is undefined.
int SaturatedSum(int a, int b) { return SaturateToInt(static_cast<int64_t>(a) + b); }

}  // namespace

DisplayWindow& ChooseDrawingWindow(int number) { return ChooseWindow(State(), number); }
}  // namespace pixora

using namespace pixora;

extern "C" {

// Has to run for a window before PutImageOnWindow will draw in it. The client size is copied here,
// so a resized window needs another call.
int SetWindowParameters(const WindowRef* window, int xOffset, int yOffset, ColourRef colour1,
                        ColourRef colour2, ColourRef colour3, int windowNumber, ColourRef colour4,
                        ColourRef colour5) {
  VisionState& state = State();
  if (!state.initialised || !window) return 0;
  DisplayWindow& display = ChooseWindow(state, windowNumber);
  display.window = window;
  display.clientWidth = window->clientWidth;
  display.clientHeight = window->clientHeight;
  // A picture 640 wide in a client 200 wide with offset 10 starts at 220 + 10 = 230. A client
  // wider than the picture gives a negative start, before the offset.
  display.sourceLeft = SaturatedSum((state.width - window->clientWidth) / 2, xOffset);
  display.sourceTop = SaturatedSum((state.height - window->clientHeight) / 2, yOffset);
  display.sourceBottom = SaturatedSum(display.sourceTop, display.clientHeight);
  display.pens = {colour1, colour2, colour3, colour4, colour5};
  return 1;
}

// Shifts add up from call to call; SetWindowParameters centres the view again.
int ChangeWindowParameters(int dx, int dy, int windowNumber) {
  VisionState& state = State();
  if (!state.initialised) return 0;
  DisplayWindow& display = ChooseWindow(state, windowNumber);
  display.sourceLeft = SaturatedSum(display.sourceLeft, dx);
  display.sourceTop = SaturatedSum(display.sourceTop, dy);
  display.sourceBottom = SaturatedSum(display.sourceBottom, dy);
  return 1;
}

// Turns a picture column into a window column: with sourceLeft 230, x = 300 gives 70.
double ToXRegion(double x, int windowNumber) {
  VisionState& state = State();
  if (!state.initialised) return 0.0;
  return x - ChooseWindow(state, windowNumber).sourceLeft;
}

double ToYRegion(double y, int windowNumber) {
  VisionState& state = State();
  if (!state.initialised) return 0.0;
  return y - ChooseWindow(state, windowNumber).sourceTop;
}

// Either pointer may be null when that value is not wanted.
int GetImageWindowBorder(int* left, int* top, int windowNumber) {
  VisionState& state = State();
  if (!state.initialised) return 0;
  const DisplayWindow& display = ChooseWindow(state, windowNumber);
  if (left) *left = display.sourceLeft;
  if (top) *top = display.sourceTop;
  return 1;
}

int PutImageOnWindow(Canvas* canvas, int paletteType, int windowNumber, int slot) {
  VisionState& state = State();
  if (!state.initialised) return 0;
  // The window is chosen before the slot and canvas are checked, so a call that returns 0 here may
  // still have changed the current window.
  const DisplayWindow& display = ChooseWindow(state, windowNumber);
  const std::optional<int> chosen = ChooseSlot(slot);
  if (!chosen || !display.window || !canvas) return 0;
  const int index = PaletteIndex(paletteType);
  canvas->SelectPalette(&state.palettes[index]);
  // The view borrows the slot's pixels, which stay owned by the state.
  const PictureView picture{state.images[*chosen].pixels.get(), state.width, state.height};
  // The colours come from the header with the same index as the palette selected above, so the two
  // belong together.
  canvas->DrawPicture(0, 0, display.clientWidth, display.clientHeight, picture, display.sourceLeft,
                      display.sourceTop, ColoursOf(state.headers[index]));
  return 1;
}

}  // extern "C"
