/*
 * Turns entity geometry into bounding boxes and converts between drawing units, whose Y grows
 * upward, and window pixels, whose Y grows downward. Bounds and InsertBounds call each other, so
 * nested INSERTs are measured recursively, with one BlockBoxes carrying the open blocks and the
 * finished boxes through a whole measure. ZoomExtents feeds the resulting box into a new zoom and
 * origin. The view's rightX and topY are derived values: code that changes origin, zoom or window
 * has to pass through SetView or Derive before DrawingY or RectangleInDrawing reads topY.
 */
#include "drawing_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "entity_geometry.h"

namespace durvane {

namespace {

constexpr double kMargin = 10;  // pixels on each side of a fitted drawing

// Starts inside out, with top at the lowest double and bottom at the highest, so the first Add
// sets all four edges without a special case. Until any is true the edges are meaningless and must
// not be used in arithmetic.
struct Box {
  double top = std::numeric_limits<double>::lowest();
  double left = std::numeric_limits<double>::max();
  double bottom = std::numeric_limits<double>::max();
  double right = std::numeric_limits<double>::lowest();
  bool any = false;

  void Add(double x, double y) {
    top = std::max(top, y), bottom = std::min(bottom, y);
    left = std::min(left, x), right = std::max(right, x);
    any = true;
  }
  void Out(double box[4]) const { box[0] = top, box[1] = left, box[2] = bottom, box[3] = right; }
};

// Adds in 64 bits and clamps, so a window edge near the int32 limit stays at the limit instead of
// wrapping to the other side.
int32_t Offset(int32_t base, int32_t by, int sign) {
  const int64_t v = static_cast<int64_t>(base) + sign * static_cast<int64_t>(by);
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The far edges are the origin plus the window size in drawing units: 800 pixels at zoom 2 and 20
// pixels per unit span 800 / 2 / 20 = 20 units.
void Derive(ViewState& v) {
  v.rightX = v.originX + (v.window.right - v.window.left) / v.zoom / v.pixelsPerUnit;
  v.topY = v.originY + (v.window.bottom - v.window.top) / v.zoom / v.pixelsPerUnit;
}

// One measure's blocks: those being measured (a block inside itself adds nothing, as it is
// drawn) and the boxes already known, so a block that many INSERTs reach is measured once.
struct BlockBoxes {
  BlockWalk walk;
  std::map<uint32_t, Box> known;
  size_t cutAt = SIZE_MAX;  // the outermost open block a cut below it depended on
};

bool Bounds(DrawingHandle h, const EntityHeader& header, const void* data, Box& box,
            BlockBoxes& blocks);

bool Place(const Box& inner, const InsertData& insert, Box& box);

// The block's entities, each scaled and moved by the INSERT (rotation ignored).
bool InsertBounds(DrawingHandle h, const InsertData& insert, Box& box, BlockBoxes& blocks) {
  if (!insert.blockId) return false;
  auto known = blocks.known.find(insert.blockId);
  if (known == blocks.known.end()) {
    BlockRecord block{};
    block.id = insert.blockId;
    const size_t depth = blocks.walk.depth();
    // If A holds B and B holds A again, the inner A is refused here and cutAt becomes 0, the depth
    // of the outer A. A refusal for a block that is not open counts as depending on depth 0, the
    // most cautious choice.
    if (blocks.walk.Check(insert.blockId) != BlockWalk::Refusal::None) {
      // What is cut here depends on the blocks open above: a box measured under it is not
      // the block's own.
      const size_t inside = blocks.walk.Position(insert.blockId);
      blocks.cutAt = std::min(blocks.cutAt, inside != depth ? inside : size_t{0});
      return false;
    }
    if (!FindBlock(h, FIND_BY_ID, &block)) return false;
    // The cut seen so far is put aside so that only cuts met inside this block decide whether its
    // box is its own; the two are merged again after Close.
    const size_t outerCut = std::exchange(blocks.cutAt, SIZE_MAX);
    Box inner;
    blocks.walk.Open(insert.blockId);
    for (const EntityCopy& e : CopyEntities(h, block.name)) {
      blocks.walk.Reach();
      Bounds(h, e.header, e.data.data(), inner, blocks);
    }
    blocks.walk.Close();
    // A cut at this depth or deeper depends on nothing above this block, so the box may be kept.
    // In the A, B, A case B at depth 1 sees a cut at 0 and is not kept, while A at depth 0 is.
    const bool own = blocks.cutAt >= depth;
    blocks.cutAt = std::min(outerCut, blocks.cutAt);
    if (!own) return Place(inner, insert, box);
    known = blocks.known.emplace(insert.blockId, inner).first;
  }
  return Place(known->second, insert, box);
}

// Both corners on both axes go through Add because a negative scale swaps the sides: x from 1 to 3
// at scale -1 and insertion 10 gives 9 and 7, and Add sorts them out. An empty block leaves the
// box untouched.
bool Place(const Box& inner, const InsertData& insert, Box& box) {
  if (!inner.any) return false;
  for (double x : {inner.left, inner.right})
    for (double y : {inner.bottom, inner.top})
      box.Add(x * insert.xScale + insert.insertion.x, y * insert.yScale + insert.insertion.y);
  return true;
}

bool Bounds(DrawingHandle h, const EntityHeader& header, const void* data, Box& box,
            BlockBoxes& blocks) {
  switch (header.kind) {
    case ENT_LINE: {
      LineData d;
      std::memcpy(&d, data, sizeof d);
      box.Add(d.start.x, d.start.y);
      box.Add(d.end.x, d.end.y);
      return true;
    }
    case ENT_POINT: {
      PointData d;
      std::memcpy(&d, data, sizeof d);
      box.Add(d.position.x, d.position.y);
      return true;
    }
    case ENT_CIRCLE: {
      CircleData d;
      std::memcpy(&d, data, sizeof d);
      box.Add(d.centre.x - d.radius, d.centre.y - d.radius);
      box.Add(d.centre.x + d.radius, d.centre.y + d.radius);
      return true;
    }
    case ENT_SOLID: {
      SolidData d;
      std::memcpy(&d, data, sizeof d);
      for (const Point3& c : d.corner) box.Add(c.x, c.y);
      return true;
    }
    case ENT_POLYLINE: {
      PolylineData d;
      std::memcpy(&d, data, sizeof d);
      if (!d.vertices || d.vertexCount == 0) return false;
      for (uint32_t i = 0; i < d.vertexCount; ++i) box.Add(d.vertices[i].x, d.vertices[i].y);
      return true;
    }
    case ENT_INSERT: {
      InsertData d;
      std::memcpy(&d, data, sizeof d);
      return InsertBounds(h, d, box, blocks);
    }
    case ENT_DIMENSION: {
      DimensionData d;
      std::memcpy(&d, data, sizeof d);
      AnyTableRecord r{};
      r.dimStyle.id = d.dimStyleId;
      const bool styled = d.dimStyleId && FindTableEntry(h, TAB_DIMSTYLE, FIND_BY_ID, &r);
      double b[4];
      DimensionExtents(d, styled ? &r.dimStyle : nullptr, b);
      box.Add(b[1], b[0]);
      box.Add(b[3], b[2]);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// The negated comparison is true for NaN as well, which is then told apart and becomes 0. Both
// limits are tested before the cast, since converting an out-of-range double to an integer is
// undefined.
int32_t SaturatedPixel(double v) {
  if (!(v > static_cast<double>(INT32_MIN))) return std::isnan(v) ? 0 : INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

int InitView(DrawingHandle handle, int32_t x, int32_t y, int32_t width, int32_t height) {
  ViewState v{};
  if (!GetViewState(handle, &v)) return 0;
  v.window = {x, y, Offset(x, width, 1), Offset(y, height, 1)};
  v.originX = v.originY = 0;
  v.pixelsPerUnit = 20;
  v.zoom = 1;
  return SetViewState(handle, v);
}

int GetView(DrawingHandle handle, ViewState* view) { return GetViewState(handle, view); }

int SetView(DrawingHandle handle, const ViewState& view) {
  ViewState v = view;
  Derive(v);
  return SetViewState(handle, v);
}

int ZoomExtents(DrawingHandle handle) {
  ViewState v{};
  double e[4];
  if (!GetViewState(handle, &v) || !DrawingExtents(handle, e)) return 0;
  const double top = e[0], left = e[1], bottom = e[2], right = e[3];
  const double w = static_cast<double>(v.window.right) - v.window.left;
  const double h = static_cast<double>(v.window.bottom) - v.window.top;
  const double ppu = v.pixelsPerUnit;
  const double height = top - bottom, width = right - left;
  // A flat drawing takes the other direction's zoom; a single point keeps zoom 1.
  double zoom = 1;
  // The smaller of the two zooms wins so that both directions fit. A 10 by 5 drawing in a 420 by
  // 420 window at 20 pixels per unit gives 400 / 100 = 4 for the height and 400 / 200 = 2 for the
  // width, hence zoom 2.
  if (height > 0 && width > 0)
    zoom = std::min((h - 2 * kMargin) / (height * ppu), (w - 2 * kMargin) / (width * ppu));
  else if (height > 0)
    zoom = (h - 2 * kMargin) / (height * ppu);
  else if (width > 0)
    zoom = (w - 2 * kMargin) / (width * ppu);
  // A window no larger than its margins gives a zoom of zero or less and ends here, as does a NaN,
  // which fails the negated comparison.
  if (!(zoom > 0) || !std::isfinite(zoom) || !(ppu > 0)) return 0;
  ViewState fitted = v;
  fitted.zoom = zoom;
  // Half of the spare space goes below the drawing. With the window 420 pixels high, zoom 2 and 20
  // pixels per unit, 10.5 units are visible; a height of 5 leaves 5.5, so the origin lies 2.75
  // under bottom.
  fitted.originY = bottom - (h / (zoom * ppu) - height) * 0.5;
  fitted.originX = left - (w / (zoom * ppu) - width) * 0.5;
  Derive(fitted);
  if (!std::isfinite(fitted.originX) || !std::isfinite(fitted.originY) ||
      !std::isfinite(fitted.rightX) || !std::isfinite(fitted.topY))
    return 0;
  return SetViewState(handle, fitted);
}

bool DrawingExtents(DrawingHandle handle, double box[4]) {
  Box b;
  BlockBoxes blocks;
  // The result of Bounds is ignored on purpose here: an entity without a box adds nothing, and
  // b.any tells at the end whether one of them counted.
  for (const EntityCopy& e : CopyEntities(handle, nullptr))
    Bounds(handle, e.header, e.data.data(), b, blocks);
  if (!b.any) return false;
  b.Out(box);
  return true;
}

bool EntityBounds(DrawingHandle handle, const EntityHeader& header, const void* data,
                  double box[4]) {
  Box b;
  BlockBoxes blocks;
  if (!data || !Bounds(handle, header, data, b, blocks) || !b.any) return false;
  b.Out(box);
  return true;
}

int32_t PixelX(const ViewState& v, double x) {
  return Offset(v.window.left, SaturatedPixel((x - v.originX) * (v.zoom * v.pixelsPerUnit)), 1);
}

// Subtracts from the window's bottom edge because originY is the drawing's lower edge while pixel
// rows count downward.
int32_t PixelY(const ViewState& v, double y) {
  return Offset(v.window.bottom, SaturatedPixel((y - v.originY) * (v.zoom * v.pixelsPerUnit)), -1);
}

double DrawingX(const ViewState& v, int32_t px) {
  return v.originX + px / (v.zoom * v.pixelsPerUnit);
}

double DrawingY(const ViewState& v, int32_t py) { return v.topY - py / (v.zoom * v.pixelsPerUnit); }

bool RectangleInDrawing(const ViewState& v, const ViewRect& screen, int32_t out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  const int64_t width = static_cast<int64_t>(screen.right) - screen.left;
  const int64_t height = static_cast<int64_t>(screen.bottom) - screen.top;
  const double s = v.zoom * v.pixelsPerUnit;
  if (width * height <= 4 || !(s > 0)) return false;
  // Right and bottom from the truncated left and top, as the window has always done.
  const int32_t left = SaturatedPixel(v.originX + screen.left / s);
  const int32_t top = SaturatedPixel(v.topY - screen.top / s);
  // Example of the effect: a left of 1.6 truncates to 1, and a width of 2.5 units then gives 3.5,
  // truncated to 3; starting from 1.6 would have given 4.
  const int32_t right = SaturatedPixel(left + static_cast<double>(width) / s);
  const int32_t bottom = SaturatedPixel(top - static_cast<double>(height) / s);
  out[0] = std::min(left, right), out[2] = std::max(left, right);
  out[1] = std::min(top, bottom), out[3] = std::max(top, bottom);
  return true;
}

void PanView(ViewState& v, int32_t dx, int32_t dy) {
  const double s = v.zoom * v.pixelsPerUnit;
  if (!(s > 0)) return;
  // The signs differ because of the opposite Y directions. At 40 pixels per unit, a drag of 80
  // pixels right and 80 down lowers originX by 2 and raises originY by 2. The edges rightX and
  // topY are stale until derived again.
  v.originX -= dx / s;
  v.originY += dy / s;
}

}  // namespace durvane
