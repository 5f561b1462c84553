// The mapping between drawing coordinates and the drawing window's pixels, kept in the store's
// view state, and the bounding boxes that fit a drawing into its window.
#pragma once

#include <cstdint>

#include "drawing_store.h"

namespace durvane {

// window (x, y, x + width, y + height), origin (0, 0), 20 pixels per unit, zoom 1.
int InitView(DrawingHandle handle, int32_t x, int32_t y, int32_t width, int32_t height);
int GetView(DrawingHandle handle, ViewState* view);
// Copies the view in and derives rightX and topY from it.
int SetView(DrawingHandle handle, const ViewState& view);
// Fits the drawing's extents into the window with 10 pixels on each side, centred. Without
// extents, or with a view that cannot hold them, the view stays as it is and 0 is returned.
int ZoomExtents(DrawingHandle handle);

// Boxes are top (largest Y), left, bottom, right. False when nothing counts: arcs, texts,
// ellipses and an empty drawing have no box.
bool DrawingExtents(DrawingHandle handle, double box[4]);
bool EntityBounds(DrawingHandle handle, const EntityHeader& header, const void* data,
                  double box[4]);

// A pixel coordinate truncated toward zero and saturated to the int32 range (NaN gives 0).
int32_t SaturatedPixel(double v);

// Pixels of a drawing point, saturated to the int32 range before truncating.
int32_t PixelX(const ViewState& view, double x);
int32_t PixelY(const ViewState& view, double y);
// The drawing point of a pixel of a window at (0, 0).
double DrawingX(const ViewState& view, int32_t px);
double DrawingY(const ViewState& view, int32_t py);

// The operator's rectangle (client pixels, left <= right, top <= bottom) in whole drawing
// units, normalised so that top is the smaller Y. False, with out all zero, for a click or a
// drag of at most 4 square pixels.
bool RectangleInDrawing(const ViewState& view, const ViewRect& screen, int32_t out[4]);
// Moves the origin so that the drawing follows a mouse move of (dx, dy) pixels; SetView then
// derives the edges.
void PanView(ViewState& view, int32_t dx, int32_t dy);

}  // namespace durvane
