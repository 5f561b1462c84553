#pragma once
// Overlays in a display window: picture positions less the window's shown corner, and the
// window's pens, each put back when its drawing ends.
#include <cstdint>

#include "vision/library/canvas.h"
#include "vision/library/state.h"

namespace pixora {

// The window a drawing export names (outside 0-15 window 0); it becomes the current one.
DisplayWindow& ChooseDrawingWindow(int number);

struct WindowMapping {
  const DisplayWindow& window;
  int X(int64_t column) const { return SaturateToInt(column - window.sourceLeft); }
  int Y(int64_t row) const { return SaturateToInt(row - window.sourceTop); }
};

// Pen n (1-5) of the window while it lives. A window never bound has no pens: the canvas's
// own pen stays in use.
class PenScope {
 public:
  PenScope(Canvas& canvas, const DisplayWindow& window, int pen)
      : canvas_(canvas), selected_(window.window != nullptr) {
    if (selected_) previous_ = canvas.SelectPen(window.pens[static_cast<size_t>(pen - 1)]);
  }
  ~PenScope() {
    if (selected_) canvas_.SelectPen(previous_);
  }
  PenScope(const PenScope&) = delete;
  PenScope& operator=(const PenScope&) = delete;

 private:
  Canvas& canvas_;
  bool selected_;
  ColourRef previous_ = 0;
};

// The hollow brush while it lives.
class HollowBrushScope {
 public:
  explicit HollowBrushScope(Canvas& canvas)
      : canvas_(canvas), previous_(canvas.SelectHollowBrush(true)) {}
  ~HollowBrushScope() { canvas_.SelectHollowBrush(previous_); }
  HollowBrushScope(const HollowBrushScope&) = delete;
  HollowBrushScope& operator=(const HollowBrushScope&) = delete;

 private:
  Canvas& canvas_;
  bool previous_;
};

}  // namespace pixora
