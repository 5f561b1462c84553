// An intersected shape over the shown picture: the searched region, a centre cross, the
// shape's contour and markers on its extreme points with its bounding rectangle.
#include <array>

#include "vision/library/overlay.h"
#include "vision/library/pixora.h"
#include "vision/library/shapes.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

constexpr ColourRef kMarkerRing = Rgb(255, 255, 0);
constexpr ColourRef kMarkerArms = Rgb(0, 255, 0);

void DrawRegion(Canvas& canvas, const DisplayWindow& window, const IntersectedShapeList& list) {
  const WindowMapping at{window};
  const PenScope pen(canvas, window, 5);
  const std::array<int16_t, 4>& box = list.outlineBox;
  if (list.circle) {
    const HollowBrushScope brush(canvas);
    canvas.Ellipse({at.X(box[0]), at.Y(box[1]), at.X(box[2]), at.Y(box[3])});
    const std::array<int16_t, 4>& inner = list.innerBox;
    if (list.ring) canvas.Ellipse({at.X(inner[0]), at.Y(inner[1]), at.X(inner[2]), at.Y(inner[3])});
    return;
  }
  DrawBoxOutline(canvas, at, box[0], box[1], box[2], box[3]);
}

// Lines through the outline box's centre over the whole picture.
void DrawCross(Canvas& canvas, const DisplayWindow& window, const IntersectedShapeList& list) {
  const PenScope pen(canvas, window, 4);
  DrawPictureCross(canvas, WindowMapping{window}, (list.outlineBox[0] + list.outlineBox[2]) / 2,
                   (list.outlineBox[1] + list.outlineBox[3]) / 2);
}

// A ring of eight yellow pixels round each extreme point, green arms at 2 and 3, then the
// bounding rectangle of the four in pen 1.
void DrawExtremes(Canvas& canvas, const DisplayWindow& window, const IntersectedShape& shape) {
  const WindowMapping at{window};
  std::array<CanvasPoint, 4> p;  // top, bottom, left, right
  for (size_t i = 0; i < 4; ++i) {
    p[i] = {at.X(RoundHalfAway(shape.extremes[2 * i])),
            at.Y(RoundHalfAway(shape.extremes[2 * i + 1]))};
    DrawMarker(canvas, p[i], kMarkerRing, kMarkerArms);
  }
  const int top = p[0].y, bottom = p[1].y, left = p[2].x, right = p[3].x;
  const PenScope pen(canvas, window, 1);
  const CanvasPoint path[5] = {
      {left, top}, {right, top}, {right, bottom}, {left, bottom}, {left, top}};
  canvas.Polyline(path);
}

}  // namespace
}  // namespace pixora

extern "C" {

int DrawIntersectedShape(int index, int drawContour, pixora::ColourRef contourColour,
                         int drawExtremes, pixora::Canvas* canvas, int window, int, int drawRegion,
                         int drawCross) {
  using namespace pixora;
  if (!State().initialised) return 0;
  const DisplayWindow& display = ChooseDrawingWindow(window);
  const IntersectedShapeList* list = CurrentShapeList();
  if (!list || !canvas) return 0;
  if (drawRegion) DrawRegion(*canvas, display, *list);
  if (drawCross) DrawCross(*canvas, display, *list);
  const IntersectedShape* shape = list->Shape(index);
  if (!shape) return 0;
  if (drawContour) {
    const WindowMapping at{display};
    for (const ShapePoint& p : shape->points) canvas->SetPixel(at.X(p.x), at.Y(p.y), contourColour);
  }
  if (drawExtremes) DrawExtremes(*canvas, display, *shape);
  return 1;
}

}  // extern "C"
