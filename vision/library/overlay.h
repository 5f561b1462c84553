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

// The closed path (x0, y0) → (x0, y1) → (x1, y1) → (x1, y0) → (x0, y0) of a box of picture
// positions.
inline void DrawBoxOutline(Canvas& canvas, const WindowMapping& at, int64_t x0, int64_t y0,
                           int64_t x1, int64_t y1) {
  const CanvasPoint path[5] = {{at.X(x0), at.Y(y0)},
                               {at.X(x0), at.Y(y1)},
                               {at.X(x1), at.Y(y1)},
                               {at.X(x1), at.Y(y0)},
                               {at.X(x0), at.Y(y0)}};
  canvas.Polyline(path);
}

// A cross through (mx, my) over the whole picture.
inline void DrawPictureCross(Canvas& canvas, const WindowMapping& at, int64_t mx, int64_t my) {
  const VisionState& state = State();
  canvas.MoveTo(at.X(mx), at.Y(0));
  canvas.LineTo(at.X(mx), at.Y(state.height));
  canvas.MoveTo(at.X(0), at.Y(my));
  canvas.LineTo(at.X(state.width), at.Y(my));
}

// A point marker: a ring of the eight pixels round (u, v) in one colour, then arms at 2 and 3
// in another; the point itself is left.
inline void DrawMarker(Canvas& canvas, CanvasPoint at, ColourRef ring, ColourRef arms) {
  constexpr int kRing[8][2] = {{-1, 0},  {1, 0}, {0, -1}, {0, 1},
                               {-1, -1}, {1, 1}, {1, -1}, {-1, 1}};
  constexpr int kArms[8][2] = {{-2, 0}, {2, 0}, {0, -2}, {0, 2}, {-3, 0}, {3, 0}, {0, -3}, {0, 3}};
  for (const auto& d : kRing) canvas.SetPixel(at.x + d[0], at.y + d[1], ring);
  for (const auto& d : kArms) canvas.SetPixel(at.x + d[0], at.y + d[1], arms);
}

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
