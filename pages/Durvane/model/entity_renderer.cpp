/*
 * Paints a drawing's entities on a RenderDevice. DisegnaEnti fetches the view and copies the main
 * list; DrawEntity settles visibility and colour, then dispatches on the kind. INSERT and
 * DIMENSION recurse through DrawBlock, which hands down a placement and the owner's colour. Points
 * pass through the placement first and the view second, while dash patterns are walked in the
 * entity's own coordinates. One PaintBlocks travels down the recursion, so nesting, budget and
 * copied blocks are shared by the whole paint. Lines end up in LineaPixel, which clips to the
 * window and sets single pixels; arcs, ellipses, polygons and text go to the device whole.
 */
#include "entity_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "drawing_view.h"
#include "iso_program.h"
#include "text_codes.h"

namespace durvane {

namespace {

constexpr double kTwoPi = 6.283185307;
constexpr double kMinDashPixels = 5.0;
// Caps a single LineaTratteggiata call, not the whole paint.
constexpr int64_t kMaxDashSteps = 1000000;

struct Pixel {
  int32_t x, y;
};

Pixel Map(const ViewState& v, const RenderPlacement& p, double x, double y) {
  double px, py;
  p.Apply(x, y, px, py);
  return {PixelX(v, px), PixelY(v, py)};
}

// A line type whose dashes can be walked: a pattern length and some element that is not 0.
const LineTypeRecord* Dashes(DrawingHandle h, uint32_t id, LineTypeRecord& record) {
  AnyTableRecord r{};
  r.lineType.id = id;
  // Id 0 means no line type and ends as an unknown id does: a null result, which callers draw
  // solid.
  if (!id || !FindTableEntry(h, TAB_LTYPE, FIND_BY_ID, &r)) return nullptr;
  record = r.lineType;
  // The stored count is held to the array's size, since it bounds the reads below.
  const int count = std::min<int>(record.elementCount, kMaxDashElements);
  bool any = false;
  for (int i = 0; i < count; ++i) any = any || record.elements[i] != 0;
  // The result points into the caller's record, which must outlive it.
  return record.patternLength > 0 && any ? &record : nullptr;
}

// The part [t0, t1] of A–B (placed) that lies within the window, widened by two pixels.
bool Visible(const ViewState& v, double ax, double ay, double bx, double by, double& t0,
             double& t1) {
  const double s = v.zoom * v.pixelsPerUnit;
  // Written as a negation so that a NaN scale is refused along with zero and negative ones.
  if (!(s > 0)) return false;
  const double margin = 2 / s;
  // The origin is the window's lower left corner in drawing units. At 4 pixels per unit the margin
  // is half a unit.
  const double xMin = v.originX - margin,
               xMax = v.originX + (v.window.right - v.window.left) / s + margin;
  const double yMin = v.originY - margin,
               yMax = v.originY + (v.window.bottom - v.window.top) / s + margin;
  t0 = 0, t1 = 1;
  const double dx = bx - ax, dy = by - ay;
  // Each edge has a speed toward it in p and a distance to it in q. From (-10, 5) to (10, 5) with
  // xMin 0, the left edge gives -10 / -20 = 0.5, so the visible part starts halfway.
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {ax - xMin, xMax - ax, ay - yMin, yMax - ay};
  for (int i = 0; i < 4; ++i) {
    // Parallel to this edge: the segment is wholly outside it or the edge sets no limit, and
    // dividing by p would fail.
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    // A negative p means the segment enters across this edge and moves t0 up; a positive one means
    // it leaves and moves t1 down.
    if (p[i] < 0)
      t0 = std::max(t0, t);
    else
      t1 = std::min(t1, t);
  }
  return t0 <= t1;
}

void SolidLine(const ViewState& v, RenderDevice& dev, Rgb colour, const RenderPlacement& p,
               double ax, double ay, double bx, double by) {
  const Pixel a = Map(v, p, ax, ay), b = Map(v, p, bx, by);
  LineaPixel(v, dev, colour, a.x, a.y, b.x, b.y);
}

// Whether a pattern of that length, scaled, is long enough on screen to be walked.
bool LongEnough(const ViewState& v, double scale, double patternLength) {
  // With scale 1, zoom 2, pattern length 0.75 and 3 pixels per unit the pattern covers 4.5 pixels,
  // below the limit of 5, so the caller draws solid.
  return scale * v.zoom * patternLength * v.pixelsPerUnit >= kMinDashPixels;
}

void DrawLine(DrawingHandle h, const ViewState& v, RenderDevice& dev, const EntityHeader& header,
              const LineData& l, Rgb colour, const RenderPlacement& p) {
  LineTypeRecord record;
  const LineTypeRecord* lt = Dashes(h, header.lineTypeId, record);
  double sx = l.start.x, sy = l.start.y, ex = l.end.x, ey = l.end.y;
  const double length = std::hypot(ex - sx, ey - sy);
  const double pattern = header.lineTypeScale * (lt ? lt->patternLength : 0);
  // A line shorter than one pattern is solid too, so below this test the length is positive and at
  // least one whole pattern fits.
  if (!lt || !(pattern > 0) || length < pattern ||
      !LongEnough(v, header.lineTypeScale, lt->patternLength)) {
    SolidLine(v, dev, colour, p, sx, sy, ex, ey);
    return;
  }
  // From the lower end of a steep line, else from the left end.
  const bool steep = std::fabs(ey - sy) >= std::fabs(ex - sx);
  // Ordering the ends makes a line drawn from A to B carry the same dashes as one drawn from B to
  // A.
  if (steep ? ey < sy : ex < sx) std::swap(sx, ex), std::swap(sy, ey);
  // The remainder is split between both ends: length 10 with pattern 3 leaves 1, so 0.5 is solid
  // at each end and exactly three patterns fill the middle.
  const double r = std::fmod(length, pattern) / 2;
  const double ux = (ex - sx) / length, uy = (ey - sy) / length;
  const double s2x = sx + r * ux, s2y = sy + r * uy, e2x = ex - r * ux, e2y = ey - r * uy;
  SolidLine(v, dev, colour, p, sx, sy, s2x, s2y);
  // The phase starts the walk halfway through the first element, so when that is a dash it joins
  // the solid end pieces instead of showing a seam.
  LineaTratteggiata(v, dev, *lt, s2x, s2y, e2x, e2y, header.lineTypeScale,
                    std::fabs(lt->elements[0] * header.lineTypeScale) / 2, colour, p);
  SolidLine(v, dev, colour, p, e2x, e2y, ex, ey);
}

ViewRect Box(const ViewState& v, const RenderPlacement& p, double cx, double cy, double r) {
  const Pixel tl = Map(v, p, cx - r, cy + r), br = Map(v, p, cx + r, cy - r);
  return {tl.x, tl.y, br.x, br.y};
}

void DrawCircle(DrawingHandle h, const ViewState& v, RenderDevice& dev, const EntityHeader& header,
                const CircleData& c, Rgb colour, const RenderPlacement& p) {
  LineTypeRecord record;
  const LineTypeRecord* lt = Dashes(h, header.lineTypeId, record);
  const double q = kTwoPi * c.radius * p.scaleX;
  const double pattern = header.lineTypeScale * (lt ? lt->patternLength : 0);
  // A circumference that is not finite (a zero radius under scales past the doubles) is drawn
  // solid: it has no chords to count.
  if (!lt || !(pattern > 0) || !(q >= pattern) || !std::isfinite(q) ||
      !LongEnough(v, header.lineTypeScale, lt->patternLength)) {
    dev.Ellipse(Box(v, p, c.centre.x, c.centre.y, c.radius), colour);
    return;
  }
  // Whole patterns round the circle, one chord per 5 pixels, 8 to 100 of them.
  const double k = std::ceil(q / pattern);
  // k is rounded up, so at placement scale 1 the pattern shrinks slightly and never stretches:
  // circumference 62.83 with pattern 3 gives 21 patterns of about 2.992.
  const double scale = q / k / lt->patternLength;
  const int n =
      static_cast<int>(std::clamp(std::ceil(q * v.zoom * v.pixelsPerUnit * 0.2), 8.0, 100.0));
  double phase = 0;
  for (int i = 1; i <= n; ++i) {
    const double a0 = (i - 1) * kTwoPi / n, a1 = i * kTwoPi / n;
    const double x0 = c.centre.x + c.radius * std::cos(a0),
                 y0 = c.centre.y + c.radius * std::sin(a0);
    const double x1 = c.centre.x + c.radius * std::cos(a1),
                 y1 = c.centre.y + c.radius * std::sin(a1);
    LineaTratteggiata(v, dev, *lt, x0, y0, x1, y1, scale, phase, colour, p);
    // Carrying the phase over lets a dash run on across the corner between two chords; without it
    // each chord would restart the pattern.
    phase = std::fmod(std::hypot(x1 - x0, y1 - y0) + phase, lt->patternLength * scale);
  }
}

// A bulged segment from A to B (file order), counter-clockwise on screen for a positive bulge.
void BulgedArc(const ViewState& v, RenderDevice& dev, Rgb colour, const RenderPlacement& p,
               const PolylineVertex& a, const PolylineVertex& b) {
  double kx, ky;
  BulgeCentre(a.x, a.y, b.x, b.y, a.bulge, kx, ky);
  const double rho = std::hypot(a.x - kx, a.y - ky);
  Pixel from = Map(v, p, a.x, a.y), to = Map(v, p, b.x, b.y);
  // A negative bulge and a mirrored placement each reverse the turn, so the ends are swapped when
  // exactly one of them holds.
  if ((a.bulge < 0) != p.mirrored) std::swap(from, to);
  dev.Arc(Box(v, p, kx, ky, rho), from.x, from.y, to.x, to.y, colour);
}

void DrawPolyline(const ViewState& v, RenderDevice& dev, const PolylineData& poly, Rgb colour,
                  const RenderPlacement& p) {
  if (!poly.vertices || poly.vertexCount == 0) return;
  const PolylineVertex* vx = poly.vertices;
  const uint32_t n = poly.vertexCount;
  // vx[i]'s bulge belongs to the segment from vx[i] to vx[i - 1] in file order; vx[0]'s to a
  // closed polyline's closing segment.
  auto segment = [&](const PolylineVertex& from, const PolylineVertex& to,
                     const PolylineVertex& withBulge, const PolylineVertex& other) {
    const Pixel end = Map(v, p, to.x, to.y);
    // A bulge below 0.01 in size counts as straight: 0.009 becomes 0.9 and truncates to 0.
    // Coincident ends are also drawn straight, as no circle is fixed by them.
    if (std::trunc(withBulge.bulge * 100) == 0 || (from.x == to.x && from.y == to.y)) {
      dev.LineTo(end.x, end.y, colour);
      return;
    }
    // The arc goes by the bulge's own direction, opposite to the drawing direction, so the vertex
    // that owns the bulge comes first.
    BulgedArc(v, dev, colour, p, withBulge, other);
    // The pen is put at the segment's end explicitly, so the next LineTo does not depend on where
    // Arc leaves it.
    dev.MoveTo(end.x, end.y);
  };
  const Pixel start = Map(v, p, vx[0].x, vx[0].y);
  dev.MoveTo(start.x, start.y);
  for (uint32_t i = 1; i < n; ++i) segment(vx[i - 1], vx[i], vx[i], vx[i - 1]);
  // Bit 1 of the flags closes the outline; a single vertex has no closing segment.
  if ((poly.flags & 1) && n > 1) segment(vx[n - 1], vx[0], vx[0], vx[n - 1]);
}

// The blocks a paint is inside, and each block's entities copied once for the paint however
// often it is inserted.
struct PaintBlocks {
  BlockWalk walk;
  // DrawBlock loops over one of these vectors while nested blocks add others. A map leaves
  // existing elements in place on insertion; a container that moves its values would break that
  // loop.
  std::map<uint32_t, std::vector<EntityCopy>> entities;
};

void DrawEntity(DrawingHandle h, const ViewState& v, RenderDevice& dev, const EntityHeader& header,
                const void* data, const RenderPlacement& p, PaintBlocks& blocks);

// A block's entities with a placement; colour 0 (by block) takes the owner's colour.
void DrawBlock(DrawingHandle h, const ViewState& v, RenderDevice& dev, uint32_t blockId,
               int16_t ownerColour, const RenderPlacement& p, PaintBlocks& blocks) {
  // A refused block is left out silently and the rest of the paint goes on.
  if (!blockId || blocks.walk.Check(blockId) != BlockWalk::Refusal::None) return;
  auto copied = blocks.entities.find(blockId);
  if (copied == blocks.entities.end()) {
    BlockRecord block{};
    block.id = blockId;
    // An unknown block is not remembered, so each further INSERT of it is looked up again.
    if (!FindBlock(h, FIND_BY_ID, &block)) return;
    copied = blocks.entities.emplace(blockId, CopyEntities(h, block.name)).first;
  }
  blocks.walk.Open(blockId);
  for (const EntityCopy& e : copied->second) {
    if (!blocks.walk.Reach()) break;
    // The header is copied because the stored entities serve every insertion, and each may bring a
    // different owner colour.
    EntityHeader header = e.header;
    if (header.colour == COLOR_BYBLOCK) header.colour = ownerColour;
    DrawEntity(h, v, dev, header, e.data.data(), p, blocks);
  }
  // Pairs with the Open above. The loop leaves by break and not by return, so that this is always
  // reached; otherwise the block would count as open for the rest of the paint.
  blocks.walk.Close();
}

void DrawEntity(DrawingHandle h, const ViewState& v, RenderDevice& dev, const EntityHeader& header,
                const void* data, const RenderPlacement& p, PaintBlocks& blocks) {
  int index = 0;
  // A hidden INSERT or DIMENSION ends here, so nothing in its block is drawn, whatever layers the
  // contents are on.
  if (header.deleted || !EntityColour(h, header, index)) return;
  const Rgb colour = AciPalette[static_cast<size_t>(index)];
  switch (header.kind) {
    case ENT_LINE: {
      LineData l;
      // data is untyped bytes with no alignment promised, so each case copies them into its own
      // struct before reading.
      std::memcpy(&l, data, sizeof l);
      DrawLine(h, v, dev, header, l, colour, p);
      break;
    }
    case ENT_POINT: {
      PointData d;
      std::memcpy(&d, data, sizeof d);
      const Pixel px = Map(v, p, d.position.x, d.position.y);
      // The right and bottom edges count as inside, just as in LineaPixel.
      if (px.x >= v.window.left && px.x <= v.window.right && px.y >= v.window.top &&
          px.y <= v.window.bottom)
        dev.SetPixel(px.x, px.y, colour);
      break;
    }
    case ENT_CIRCLE: {
      CircleData c;
      std::memcpy(&c, data, sizeof c);
      DrawCircle(h, v, dev, header, c, colour, p);
      break;
    }
    case ENT_ARC: {
      ArcData a;
      std::memcpy(&a, data, sizeof a);
      const double r0 = a.startAngle * kDegreesToRadians, r1 = a.endAngle * kDegreesToRadians;
      Pixel from =
          Map(v, p, a.centre.x + a.radius * std::cos(r0), a.centre.y + a.radius * std::sin(r0));
      Pixel to =
          Map(v, p, a.centre.x + a.radius * std::cos(r1), a.centre.y + a.radius * std::sin(r1));
      // Under a mirrored placement the mapped ends run the other way round; unswapped, the device
      // would draw the complementary part of the circle.
      if (p.mirrored) std::swap(from, to);
      dev.Arc(Box(v, p, a.centre.x, a.centre.y, a.radius), from.x, from.y, to.x, to.y, colour);
      break;
    }
    case ENT_TEXT: {
      TextData t;
      std::memcpy(&t, data, sizeof t);
      // Forces a terminator, so a text that fills its array cannot be read past the end.
      t.text[sizeof t.text - 1] = '\0';
      DisegnaTesto(h, v, dev, header, t, p);
      break;
    }
    case ENT_SOLID: {
      SolidData s;
      std::memcpy(&s, data, sizeof s);
      int32_t corners[4][2];
      // SOLID corners are stored in zigzag order. Corners (0, 0), (1, 0), (0, 1), (1, 1) become
      // the outline (0, 0), (1, 0), (1, 1), (0, 1); in stored order the polygon would cross
      // itself.
      const int order[4] = {0, 1, 3, 2};
      for (int i = 0; i < 4; ++i) {
        const Pixel px = Map(v, p, s.corner[order[i]].x, s.corner[order[i]].y);
        corners[i][0] = px.x, corners[i][1] = px.y;
      }
      dev.Polygon(corners, colour);
      break;
    }
    case ENT_POLYLINE: {
      PolylineData poly;
      std::memcpy(&poly, data, sizeof poly);
      DrawPolyline(v, dev, poly, colour, p);
      break;
    }
    case ENT_INSERT: {
      InsertData ins;
      std::memcpy(&ins, data, sizeof ins);
      BlockRecord block{};
      block.id = ins.blockId;
      // The lookup supplies the base point. The resolved colour goes down as owner colour, so
      // by-block entities inherit it through several levels.
      if (ins.blockId && FindBlock(h, FIND_BY_ID, &block))
        DrawBlock(h, v, dev, ins.blockId, static_cast<int16_t>(index),
                  InsertPlacement(p, ins, block.basePoint), blocks);
      break;
    }
    case ENT_DIMENSION: {
      DimensionData d;
      std::memcpy(&d, data, sizeof d);
      // A dimension's block already holds drawing coordinates, so it takes the current placement
      // unchanged; block id 0 draws nothing.
      DrawBlock(h, v, dev, d.blockId, static_cast<int16_t>(index), p, blocks);
      break;
    }
    default:
      break;
  }
}

}  // namespace

bool EntityColour(DrawingHandle handle, const EntityHeader& header, int& colour) {
  AnyTableRecord r{};
  r.layer.id = header.layerId;
  int c = header.colour;
  if (header.layerId && FindTableEntry(handle, TAB_LAYER, FIND_BY_ID, &r)) {
    // A switched-off layer hides its entities, whatever colour they have.
    if (r.layer.colour < 0) return false;
    // By-block falls back to the layer's colour here, because inside a block DrawBlock has already
    // put in the owner's.
    if (c == COLOR_BYBLOCK || c == COLOR_BYLAYER) c = r.layer.colour;
  } else if (c >= COLOR_BYLAYER) {
    c = 0;
  }
  // A negative colour hides the entity and leaves the output untouched. Values above 255 become 0,
  // so on success the result is a palette index from 0 to 255.
  if (c < 0) return false;
  colour = c > 255 ? 0 : c;
  return true;
}

void LineaPixel(const ViewState& v, RenderDevice& dev, Rgb colour, int32_t x1, int32_t y1,
                int32_t x2, int32_t y2) {
  if (x1 == x2 && y1 == y2) return;
  const ViewRect& w = v.window;
  // Widened to 64 bits since the difference of two 32-bit coordinates can overflow: -2000000000 to
  // 2000000000 spans 4000000000.
  int64_t ax = x1, ay = y1, bx = x2, by = y2;
  // Stepping along the longer axis leaves no gaps. The divisor cannot be 0, as the ends are known
  // to differ.
  if (std::llabs(bx - ax) <= std::llabs(by - ay)) {
    if (ay > by) std::swap(ax, bx), std::swap(ay, by);
    const double k = static_cast<double>(bx - ax) / static_cast<double>(by - ay);
    // The loop is cut to the window, so a line running far outside costs no more than the window's
    // height.
    for (int64_t y = std::max<int64_t>(ay, w.top); y <= std::min<int64_t>(by, w.bottom); ++y) {
      // Computed from the line's own start and not from the clipped one, so scrolling does not
      // shift the slope. From (0, 0) to (3, 10), y 5 gives x 1.
      const int64_t x = ax + static_cast<int64_t>(static_cast<double>(y - ay) * k);
      if (x >= w.left && x <= w.right)
        dev.SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), colour);
    }
  } else {
    if (ax > bx) std::swap(ax, bx), std::swap(ay, by);
    const double k = static_cast<double>(by - ay) / static_cast<double>(bx - ax);
    for (int64_t x = std::max<int64_t>(ax, w.left); x <= std::min<int64_t>(bx, w.right); ++x) {
      const int64_t y = ay + static_cast<int64_t>(static_cast<double>(x - ax) * k);
      if (y >= w.top && y <= w.bottom)
        dev.SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), colour);
    }
  }
}

void LineaTratteggiata(const ViewState& v, RenderDevice& dev, const LineTypeRecord& lt, double ax,
                       double ay, double bx, double by, double scale, double phase, Rgb colour,
                       const RenderPlacement& p) {
  const int m = std::min<int>(lt.elementCount, kMaxDashElements);
  double lengths[kMaxDashElements];
  double sum = 0;
  // Gaps are stored as negative elements; the walk needs their lengths, and the sign is looked at
  // again when drawing.
  for (int i = 0; i < m; ++i) sum += lengths[i] = std::fabs(lt.elements[i] * scale);
  const double length = std::hypot(bx - ax, by - ay);
  // A pattern that never advances is drawn solid.
  if (m == 0 || !(sum > 0) || !std::isfinite(sum)) {
    SolidLine(v, dev, colour, p, ax, ay, bx, by);
    return;
  }
  if (!(length > 0)) return;
  // Only the part in the window is walked, the phase carried to where it starts.
  double pax, pay, pbx, pby, t0, t1;
  // Visibility is tested in placed coordinates, yet t0 and t1 hold for the unplaced segment as
  // well, because an affine map keeps fractions along a line.
  p.Apply(ax, ay, pax, pay);
  p.Apply(bx, by, pbx, pby);
  if (!Visible(v, pax, pay, pbx, pby, t0, t1)) return;
  const double total = lt.patternLength * scale > 0 ? lt.patternLength * scale : sum;
  double remaining = std::fmod(std::fmod(phase + t0 * length, total), sum);
  int i = 0;
  // Finds the element in which the visible part begins. With elements 2 and -1, phase 1 and 7
  // units skipped, 8 mod 3 is 2; the dash is used up and the walk starts with the whole gap. The
  // count of 2 * m bounds the loop.
  for (int skipped = 0; skipped < 2 * m && remaining >= lengths[i] && remaining > 0; ++skipped)
    remaining -= lengths[i], i = (i + 1) % m;
  double left = lengths[i] - remaining;
  const double ux = (bx - ax) / length, uy = (by - ay) / length;
  // Elements far shorter than their pattern could make the walk endless: it is bounded.
  int64_t steps = 0;
  for (double at = t0 * length, end = t1 * length; at < end && steps < kMaxDashSteps; ++steps) {
    // The last element is cut at the visible end. Gaps and empty pieces draw nothing but still
    // advance to the next element.
    const double piece = std::min(left, end - at);
    if (lt.elements[i] >= 0 && piece > 0)
      SolidLine(v, dev, colour, p, ax + at * ux, ay + at * uy, ax + (at + piece) * ux,
                ay + (at + piece) * uy);
    at += piece;
    i = (i + 1) % m;
    left = lengths[i];
  }
}

void DisegnaEnte(DrawingHandle handle, const ViewState& view, RenderDevice& device,
                 const EntityHeader& header, const void* data, const RenderPlacement& placement) {
  if (!data) return;
  // Each call has its own walk, so here the entity budget applies to one entity and whatever it
  // inserts.
  PaintBlocks blocks;
  DrawEntity(handle, view, device, header, data, placement, blocks);
}

void DisegnaEnti(DrawingHandle handle, RenderDevice& device) {
  ViewState view{};
  // Without a valid view there is no mapping to pixels, so nothing is painted.
  if (!GetViewState(handle, &view) || !view.valid) return;
  // One walk for the whole paint: its block entities count together.
  PaintBlocks blocks;
  for (const EntityCopy& e : CopyEntities(handle, nullptr))
    DrawEntity(handle, view, device, e.header, e.data.data(), RenderPlacement{}, blocks);
}

void DisegnaTesto(DrawingHandle handle, const ViewState& v, RenderDevice& dev,
                  const EntityHeader& header, const TextData& t, const RenderPlacement& p) {
  int index = 0;
  // Tested here as well as in DrawEntity, because this function can also be called directly.
  if (header.deleted || !EntityColour(handle, header, index)) return;
  double height = t.height;
  AnyTableRecord style{};
  style.textStyle.id = t.styleId;
  // A text without a positive height takes the last height of its style; if the style is missing
  // the height stays as it was and the size checks below decide.
  if (height <= 0 && t.styleId && FindTableEntry(handle, TAB_STYLE, FIND_BY_ID, &style))
    height = style.textStyle.lastHeight;
  // The block's y scale: the length of the placed y axis.
  const double scaleY = std::hypot(p.b, p.d);
  const double pixels = std::trunc(height * v.zoom * scaleY * v.pixelsPerUnit);
  // Keeps values that are not finite or are huge away from lround and the cast to int.
  if (!std::isfinite(pixels) || std::fabs(pixels) > 1e6) return;
  TextFont font{};
  // The size is treated as points: 24 at 96 dots per inch gives -32. Heights of 0 or 1 are skipped
  // just below as too small to show.
  font.height = -static_cast<int>(std::lround(pixels * dev.VerticalDpi() / 72.0));
  if (std::abs(font.height) <= 1) return;
  // A drawing's width factor can be any finite number: saturated, never an overflowing cast.
  font.width = SaturatedPixel(std::abs(font.height) * t.widthFactor * 0.5);
  // In tenths of a degree, so 30 degrees becomes 300; the clamp keeps the cast within int.
  font.escapement = static_cast<int>(std::clamp(t.rotation * 10, -1e6, 1e6));
  std::string text;
  ConvertiCodiciTesto(t.text, text);
  int w = 0, th = 0;
  // Measured after the codes are converted, since the offsets below need the size of the string
  // actually drawn.
  dev.MeasureText(text, font, w, th);

  const double theta = t.rotation * kDegreesToRadians;
  const double sn = std::sin(theta), cs = std::cos(theta);
  const uint16_t j = t.justification;
  // From 256 up, the high part picks the row and the low part left, centre or right: 513 is 2 *
  // 256 + 1, middle row, centred. Codes outside this list use the insertion point and are handled
  // as 0.
  const bool aligned = j == 1 || j == 2 || j == 4 || (j >= 256 && j <= 258) ||
                       (j >= 512 && j <= 514) || (j >= 768 && j <= 770);
  const Point3& at = aligned ? t.alignment : t.insertion;
  const Pixel anchor = Map(v, p, at.x, at.y);
  double dx = 0, dy = 0;  // moving up by d: (−sin θ·d, −cos θ·d)
  auto up = [&](double d) { dx -= sn * d, dy -= cs * d; };
  TextAlign align = TextAlign::LeftBottom;
  switch (aligned ? j : 0) {
    case 0:
      // The anchor is on the baseline but the text hangs by its bottom edge, so it moves down a
      // fifth of its height: 4 pixels for a height of 20.
      up(-0.2 * th);
      break;
    case 1:
      align = TextAlign::CentreBottom;
      up(-0.2 * th);
      break;
    case 2:
      align = TextAlign::LeftTop;
      // Right end of the baseline, placed by the top left corner: unrotated, width 50 and height
      // 20 shift it by (-50, -16), leaving the same 4 pixels below the anchor as case 0.
      dx = -cs * w - sn * 0.8 * th, dy = sn * w - cs * 0.8 * th;
      break;
    case 4:
      align = TextAlign::LeftTop;
      // The anchor is the centre of the text: the same 50 by 20 box moves by (-25, -10).
      dx = -cs * w / 2 - sn * th / 2, dy = sn * w / 2 - cs * th / 2;
      break;
    case 257:
      align = TextAlign::CentreBottom;
      break;
    case 258:
      align = TextAlign::RightBottom;
      break;
    case 512:
    case 513:
    case 514:
      align = j == 512 ? TextAlign::LeftTop : j == 513 ? TextAlign::CentreTop : TextAlign::RightTop;
      // Hung by the top edge and raised by half the height, which centres the row on the anchor.
      up(th / 2.0);
      break;
    case 768:
    case 769:
    case 770:
      align = j == 768 ? TextAlign::LeftTop : j == 769 ? TextAlign::CentreTop : TextAlign::RightTop;
      // Raised by 0.17 of the height so that the blank strip at the top of the measured box lies
      // above the anchor.
      up(0.17 * th);
      break;
    default:  // 256
      break;
  }
  // To the nearest pixel: the turned adjustments carry the angle factor's tiny residues.
  dev.DrawText(text, font, SaturatedPixel(std::round(anchor.x + dx)),
               SaturatedPixel(std::round(anchor.y + dy)), align,
               AciPalette[static_cast<size_t>(index)]);
}

}  // namespace durvane
