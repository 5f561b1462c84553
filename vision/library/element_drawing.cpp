// Measuring results over the shown picture: line and circle elements, a segment, two lines
// with the arc of their angle, and a text of values or an angle.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "vision/library/fits.h"
#include "vision/library/overlay.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// The open check, the slot (it becomes the current image) and the window (it becomes the
// current one); nullopt when the library is closed or the slot fails.
struct Drawing {
  int slot;
  DisplayWindow* window;
};
std::optional<Drawing> BeginDrawing(int window, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return std::nullopt;
  return Drawing{*chosen, &ChooseDrawingWindow(window)};
}

// Window positions of centred points: the whole sums rounded.
struct ScreenMapping {
  const VisionState& state;
  const ImageSlot& image;
  const DisplayWindow& window;
  ScreenMapping(const Drawing& d)
      : state(State()), image(State().images[static_cast<size_t>(d.slot)]), window(*d.window) {}
  CanvasPoint At(double x, double y) const {
    const int64_t c = RoundHalfAway(state.halfWidth + image.xOffset + x);
    const int64_t r = RoundHalfAway(state.halfHeight - y - image.yOffset);
    return {SaturateToInt(c - window.sourceLeft), SaturateToInt(r - window.sourceTop)};
  }
  // The arc's rounding: each coordinate and offset on its own.
  CanvasPoint ArcAt(double x, double y) const {
    const int64_t c = int64_t{RoundHalfAway(x)} + RoundHalfAway(image.xOffset) + state.halfWidth;
    const int64_t r = int64_t{state.halfHeight} - RoundHalfAway(y) - RoundHalfAway(image.yOffset);
    return {SaturateToInt(c - window.sourceLeft), SaturateToInt(r - window.sourceTop)};
  }
};

bool HasPens(const DisplayWindow& window) { return window.window != nullptr; }

// The line clipped to the picture and drawn; false when it misses the picture.
bool DrawClippedLine(Canvas& canvas, const ScreenMapping& at, double k, double a, double b) {
  const VisionState& state = at.state;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  if (!Points2FromLineAcrossRegion(k, a, b, -state.halfWidth, state.halfHeight, 2 * state.halfWidth,
                                   2 * state.halfHeight, &x1, &y1, &x2, &y2))
    return false;
  const CanvasPoint from = at.At(x1, y1), to = at.At(x2, y2);
  canvas.MoveTo(from.x, from.y);
  canvas.LineTo(to.x, to.y);
  return true;
}

CanvasBox BoxOf(CanvasPoint p, CanvasPoint q) {
  return {std::min(p.x, q.x), std::min(p.y, q.y), std::max(p.x, q.x), std::max(p.y, q.y)};
}

// The arc at the lines' crossing from one line's point on the circle to the other's.
void DrawAngleArc(Canvas& canvas, const ScreenMapping& at, const Line& first, const Line& second,
                  int mode, double radius) {
  Point2 centre;
  if (IntersectElementLines(&centre, first, second) != FitCode::kOk) return;
  const Circle circle{centre.x, centre.y, 0.0, std::fabs(radius)};
  Point2 a1, a2, b1, b2;
  if (IntersectElementLineCircle(&a1, &a2, first, circle) != FitCode::kOk ||
      IntersectElementLineCircle(&b1, &b2, second, circle) != FitCode::kOk)
    return;
  const Point2 start = mode == 2 ? a2 : mode == 3 ? a1 : mode == 4 ? a2 : a1;
  const Point2 end = mode == 2 ? b2 : mode == 3 ? b1 : mode == 4 ? b1 : b2;
  const PenScope pen(canvas, at.window, 3);
  const HollowBrushScope brush(canvas);
  const double r = circle.radius;
  canvas.Arc(BoxOf(at.ArcAt(centre.x - r, centre.y - r), at.ArcAt(centre.x + r, centre.y + r)),
             at.ArcAt(start.x, start.y), at.ArcAt(end.x, end.y));
}

// " %w.pf" of a value; the width 1-60 and the precision 0-15 bound the text.
std::string Number(double value, int width, int precision) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, " %*.*f", width, precision, value);
  return buffer;
}

// Sign, degrees in three places, minutes and seconds, and a double quote; the degree sign
// is byte 0xB0 (Windows-1252).
std::string AngleText(double value) {
  if (!std::isfinite(value)) return Number(value, 3, 0);
  const char* sign = value >= 0 ? " " : "-";
  double v = std::fabs(value);
  double degrees = std::trunc(v);
  const double fraction = v - degrees;
  double minutes = std::trunc(fraction * 60.0);
  double seconds = std::trunc((fraction * 60.0 - std::trunc(fraction * 60.0)) * 60.0);
  if (seconds >= 60) seconds -= 60, minutes += 1;
  if (minutes >= 60) minutes -= 60, degrees += 1;
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%s%3.0f\xB0%02.0f'%02.0f\"", sign, degrees, minutes,
                seconds);
  return buffer;
}

int FontHeight(int choice) {
  switch (choice) {
    case 1:
      return 16;
    case 2:
      return 20;
    case 3:
      return 32;
    default:
      return 12;
  }
}

}  // namespace
}  // namespace pixora

extern "C" {

int DrawElementLine(double k, double a, double b, pixora::Canvas* canvas, int window, int slot) {
  using namespace pixora;
  const std::optional<Drawing> d = BeginDrawing(window, slot);
  if (!d || !canvas || !HasPens(*d->window)) return 0;
  const PenScope pen(*canvas, *d->window, 1);
  return DrawClippedLine(*canvas, ScreenMapping(*d), k, a, b) ? 1 : 0;
}

int DrawElementCircle(double radius, double cx, double cy, pixora::Canvas* canvas, int window,
                      int slot) {
  using namespace pixora;
  const std::optional<Drawing> d = BeginDrawing(window, slot);
  if (!d || !canvas || !HasPens(*d->window)) return 0;
  const ScreenMapping at(*d);
  const double r = std::fabs(radius);
  const HollowBrushScope brush(*canvas);
  const PenScope pen(*canvas, *d->window, 2);
  canvas->Ellipse(BoxOf(at.At(cx - r, cy - r), at.At(cx + r, cy + r)));
  return 1;
}

int DrawLine(double x1, double y1, double x2, double y2, pixora::Canvas* canvas, int window,
             int slot) {
  using namespace pixora;
  const std::optional<Drawing> d = BeginDrawing(window, slot);
  if (!d || !canvas || !HasPens(*d->window)) return 0;
  const ScreenMapping at(*d);
  const PenScope pen(*canvas, *d->window, 1);
  const CanvasPoint from = at.At(x1, y1), to = at.At(x2, y2);
  canvas->MoveTo(from.x, from.y);
  canvas->LineTo(to.x, to.y);
  return 1;
}

int Draw2ElementsLine(double k1, double a1, double b1, double k2, double a2, double b2, int mode,
                      double arcRadius, pixora::Canvas* canvas, int window, int slot) {
  using namespace pixora;
  const std::optional<Drawing> d = BeginDrawing(window, slot);
  if (!d || !canvas || !HasPens(*d->window)) return 0;
  const ScreenMapping at(*d);
  {
    const PenScope pen(*canvas, *d->window, 1);
    if (!DrawClippedLine(*canvas, at, k1, a1, b1)) return 0;
    DrawClippedLine(*canvas, at, k2, a2, b2);
  }
  if (mode != 0) DrawAngleArc(*canvas, at, Line{a1, b1, k1}, Line{a2, b2, k2}, mode, arcRadius);
  return 1;
}

int DrawTextOnVideo(double x, double y, int textFlag, const char* text, int valueFlag,
                    int angleFlag, double value, int secondFlag, double second, int thirdFlag,
                    double third, int font, pixora::ColourRef colour, pixora::Canvas* canvas,
                    int width, int precision, int window, int slot) {
  using namespace pixora;
  const std::optional<Drawing> d = BeginDrawing(window, slot);
  if (!d || !canvas) return 0;
  // 0 and -1 are the defaults 7 and 3; other values are bounded so the text is.
  width = width == 0 ? 7 : std::clamp(width, 1, 60);
  precision = precision == -1 ? 3 : std::clamp(precision, 0, 15);
  std::string line = textFlag && text ? text : "";
  if (valueFlag) line += angleFlag ? AngleText(value) : Number(value, width, precision);
  if (secondFlag) line += Number(second, width, precision);
  if (thirdFlag) line += Number(third, width, precision);
  const CanvasPoint p = ScreenMapping(*d).At(x, y);
  const int previousFont = canvas->SelectFont(FontHeight(font));
  const bool previousMode = canvas->SetTransparent(true);
  const ColourRef previousColour = canvas->SetTextColour(colour);
  canvas->TextOut(p.x, p.y, line);
  canvas->SetTextColour(previousColour);
  canvas->SetTransparent(previousMode);
  canvas->SelectFont(previousFont);
  return 1;
}

}  // extern "C"
