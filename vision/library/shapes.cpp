// GetAllIntersectedShapes: the border of a region is walked pixel by pixel; where a pixel and
// a neighbour lie on both sides of the threshold, the dark object's outline is traced into
// the region once turning clockwise first and once counter-clockwise first, and the longer
// trace is kept when it has at least 32 points. The visited steps and the excluded seeds are
// sets keyed by position: a trace asks only for the first step that reached a position.
#include "vision/library/shapes.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "vision/library/edge_list.h"
#include "vision/library/neighbourhood.h"
#include "vision/library/pixora.h"
#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// Holds the single current list. A new search or FreeShapeList destroys it, so a pointer from
// CurrentShapeList must not be kept across either.
std::unique_ptr<IntersectedShapeList>& ListSlot() {
  static std::unique_ptr<IntersectedShapeList> list;
  return list;
}

struct Direction {
  int dx, dy;
  bool operator==(const Direction&) const = default;
};

// Clockwise as the picture is shown (rows grow downward).
constexpr std::array<Direction, 8> kClockwise = {
    {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}}};

// Expects one of the eight unit steps, for example (0, 1) gives 2; anything else falls back to 0.
int IndexOf(Direction d) {
  for (int k = 0; k < 8; ++k)
    if (kClockwise[static_cast<size_t>(k)] == d) return k;
  return 0;
}

// Packs both coordinates into one key, so (1, 2) becomes 65538. The 16-bit casts stop a negative
// coordinate, as Exclude makes beside the picture's edge, from spilling its sign bits into the
// other half.
uint32_t Key(int64_t x, int64_t y) {
  return static_cast<uint32_t>(static_cast<uint16_t>(x)) << 16 | static_cast<uint16_t>(y);
}

// Fills the list it is given: the border scan offers pixels to TrySeed, which looks for a
// threshold crossing and hands it to TraceShape. The list's threshold, boxes and radii, and the
// state's filter, must be set beforehand, and both referenced objects must outlive the search.
class ShapeSearch {
 public:
  ShapeSearch(const VisionState& state, IntersectedShapeList& list) : state_(state), list_(list) {}

  void ScanRegionBorder() {
    if (list_.circle) return ScanCircleBorder();
    const int x0 = list_.scanBox[0], y0 = list_.scanBox[1];
    const int x1 = list_.scanBox[2], y1 = list_.scanBox[3];
    // The four sides run clockwise and stop before their last corner, which the next side starts
    // with, so corners are not tried twice: a box from (0, 0) to (3, 2) gives 3 + 2 + 3 + 2 = 10
    // positions.
    for (int x = x0; x < x1; ++x) TrySeed(x, y0);
    for (int y = y0; y < y1; ++y) TrySeed(x1, y);
    for (int x = x1; x > x0; --x) TrySeed(x, y1);
    for (int y = y1; y > y0; --y) TrySeed(x0, y);
  }

 private:
  bool InPicture(int64_t x, int64_t y) const {
    return x >= 0 && y >= 0 && x < state_.width && y < state_.height;
  }
  // A value equal to the threshold counts as light.
  bool Dark(int64_t x, int64_t y) const {
    return NeighbourhoodFilter(state_, x, y) < list_.threshold;
  }
  // Outside the picture nothing is a boundary pixel: traces stay on real pixels.
  bool IsBoundaryPixel(int64_t x, int64_t y) const {
    if (!InPicture(x, y) || !Dark(x, y)) return false;
    // Four neighbours decide; a light pixel touching only at a corner does not make a boundary.
    return !Dark(x - 1, y) || !Dark(x + 1, y) || !Dark(x, y - 1) || !Dark(x, y + 1);
  }
  // Unlike Region::Contains, this counts the right and bottom bounds and the circle's chord ends
  // as inside.
  bool Inside(int64_t x, int64_t y) const {
    if (!list_.circle) {
      return x >= list_.scanBox[0] && x <= list_.scanBox[2] && y >= list_.scanBox[1] &&
             y <= list_.scanBox[3];
    }
    const int64_t d = y - list_.cy;
    if (y < list_.cy - list_.radius || y > list_.cy + list_.radius) return false;
    const int64_t h = HalfChord(list_.radius, d);
    if (x < list_.cx - h || x > list_.cx + h) return false;
    const int64_t w = HalfChord(list_.inner, d);
    // The strict comparisons keep the hole's rim in the region: with inner = 2, the centre row
    // loses cx - 1 to cx + 1. With inner = 0 nothing is taken out.
    return !(list_.cy - list_.inner < y && y < list_.cy + list_.inner && list_.cx - w < x &&
             x < list_.cx + w);
  }

  void Run(int64_t from, int64_t to, int64_t y) {
    for (int64_t x = from; x <= to; ++x) TrySeed(x, y);
  }

  // Joins each row's chord ends to those of the row before, since near the top and bottom they
  // jump by several columns and single pixels would leave gaps. For radius 5 the half chord goes
  // from 0 to 3 in one row, so the second left run covers cx - 4 to cx + 1. The extra pixel on
  // both sides makes runs overlap; excluded seeds keep a shape already found from being started
  // there again.
  void ScanCircleBorder() {
    int64_t left = list_.cx, right = list_.cx, innerLeft = list_.cx, innerRight = list_.cx;
    for (int64_t y = list_.cy - list_.radius; y <= list_.cy + list_.radius; ++y) {
      const int64_t h = HalfChord(list_.radius, y - list_.cy);
      const int64_t xl = list_.cx - h, xr = list_.cx + h;
      Run(std::min(xl, left) - 1, std::max(xl, left) + 1, y);
      Run(std::min(xr, right) - 1, std::max(xr, right) + 1, y);
      left = xl, right = xr;
      // The hole's border exists just on the rows it spans.
      if (y < list_.cy - list_.inner || y > list_.cy + list_.inner) continue;
      const int64_t w = HalfChord(list_.inner, y - list_.cy);
      const int64_t il = list_.cx - w, ir = list_.cx + w;
      Run(std::min(il, innerLeft) - 1, std::max(il, innerLeft) + 1, y);
      Run(std::min(ir, innerRight) - 1, std::max(ir, innerRight) + 1, y);
      innerLeft = il, innerRight = ir;
    }
  }

  bool IsExcludedSeed(int64_t x, int64_t y) const { return list_.excluded.count(Key(x, y)) > 0; }

  // Looks for a neighbour on the other side of the threshold, straight neighbours before diagonal
  // ones. A rejected trace lets the next neighbour have its turn, and the first kept shape ends
  // the search at this pixel.
  void TrySeed(int64_t x, int64_t y) {
    if (!InPicture(x, y)) return;
    static constexpr std::array<Direction, 8> kSeedOrder = {
        {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {1, 1}, {-1, 1}, {-1, -1}, {1, -1}}};
    for (const Direction d : kSeedOrder) {
      if (Dark(x, y) == Dark(x + d.dx, y + d.dy)) continue;
      if (IsExcludedSeed(x, y) || IsExcludedSeed(x + d.dx, y + d.dy)) continue;
      // The pixel tried may be the light one of the pair; the trace still starts on it, heading
      // towards the neighbour.
      if (TraceShape(x, y, d)) return;
    }
  }

  struct Trace {
    std::vector<ShapePoint> points;
    std::unordered_map<uint32_t, int> firstStep;  // position -> direction index entering it
  };

  // The first step that reached q: -1 none, else its direction index.
  static int FindVisit(const Trace& trace, int64_t x, int64_t y) {
    const auto found = trace.firstStep.find(Key(x, y));
    return found == trace.firstStep.end() ? -1 : found->second;
  }

  // The next direction from p entered along e, or -1.
  int ChooseNextStep(const Trace& trace, int64_t px, int64_t py, int e, bool clockwise) const {
    // Clockwise from direction 0 the order tried is 0, 1, 7, 2, 6, 3, 5, 4; counter-clockwise
    // swaps the members of the side pairs.
    const int turn = clockwise ? 1 : -1;
    int remembered = -1;
    for (int i = 0; i < 8; ++i) {
      // e, then 45, 90 and 135 degrees to each side, the preferred side first, then back.
      const int offset = i == 0 ? 0 : i == 7 ? 4 : (i % 2 == 1 ? 1 : -1) * turn * ((i + 1) / 2);
      // The second modulo repairs a negative remainder: e = 0 with offset -3 gives 5.
      const int c = ((e + offset) % 8 + 8) % 8;
      const Direction d = kClockwise[static_cast<size_t>(c)];
      if (!IsBoundaryPixel(px + d.dx, py + d.dy)) continue;
      const int visit = FindVisit(trace, px + d.dx, py + d.dy);
      // An unvisited boundary pixel wins at once. A visited one is a fallback, and just when it
      // was first entered from another direction, which lets a trace go back along a one-pixel
      // line. Re-entering it the same way would repeat the path, so if nothing else is left the
      // result is -1 and the trace ends.
      if (visit < 0) return c;
      if (visit != c) remembered = c;
    }
    return remembered;
  }

  void Follow(Trace& trace, int64_t x, int64_t y, Direction start, bool clockwise) const {
    trace.points.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y)});
    // The seed is recorded as entered along the starting direction, so the trace can recognise its
    // return.
    trace.firstStep.emplace(Key(x, y), IndexOf(start));
    int64_t px = x, py = y;
    int e = IndexOf(start);
    for (int step = 0; step < kMaxTraceSteps; ++step) {
      const Direction ahead = kClockwise[static_cast<size_t>(e)];
      // Tests the pixel straight ahead, before the turn is chosen: a trace stops when it heads out
      // of the region, even if a turn could have kept it inside.
      if (!Inside(px + ahead.dx, py + ahead.dy)) return;
      const int f = ChooseNextStep(trace, px, py, e, clockwise);
      if (f < 0) return;
      const Direction d = kClockwise[static_cast<size_t>(f)];
      px += d.dx, py += d.dy, e = f;
      trace.points.push_back({static_cast<int16_t>(px), static_cast<int16_t>(py)});
      // emplace leaves an existing entry alone, so the map keeps the first direction in which a
      // position was entered, as FindVisit relies on.
      trace.firstStep.emplace(Key(px, py), f);
    }
  }

  // Blocks the 3 by 3 block round a position, so that the adjoining border pixels do not start the
  // same outline again.
  void Exclude(int64_t x, int64_t y) {
    for (int64_t dy = -1; dy <= 1; ++dy)
      for (int64_t dx = -1; dx <= 1; ++dx) list_.excluded.insert(Key(x + dx, y + dy));
  }

  bool TraceShape(int64_t x, int64_t y, Direction d) {
    if (list_.Count() >= kMaxShapes) return false;
    Trace a, b;
    Follow(a, x, y, d, true);
    Follow(b, x, y, d, false);
    // On equal length the clockwise trace is kept.
    Trace& kept = b.points.size() > a.points.size() ? b : a;
    if (kept.points.size() < kMinShapePoints) return false;
    auto shape = std::make_unique<IntersectedShape>();
    shape->threshold = list_.threshold;
    shape->points = std::move(kept.points);
    ShapePoint top = shape->points[0], bottom = top, left = top, right = top;
    for (const ShapePoint& p : shape->points) {
      // Strict comparisons keep the first point reached among equals, so a flat top edge is
      // represented by the point traced earliest.
      if (p.x < left.x) left = p;
      if (p.x > right.x) right = p;
      if (p.y < top.y) top = p;
      if (p.y > bottom.y) bottom = p;
    }
    // This order is relied on by readers of the extremes: index 0 is top, 1 bottom, 2 left and 3
    // right, with column and row stored as a pair.
    const std::array<ShapePoint, 4> extremes = {top, bottom, left, right};
    for (size_t i = 0; i < 4; ++i) {
      const SubPixel refined = SubPixelSearch(state_, extremes[i].x, extremes[i].y);
      shape->extremes[2 * i] = refined.column;
      shape->extremes[2 * i + 1] = refined.row;
    }
    // Both ends are blocked because an outline can enter the region at one place on the border and
    // leave at another, where the scan would meet it later. This must precede the move of the
    // shape into the list.
    Exclude(x, y);
    Exclude(shape->points.back().x, shape->points.back().y);
    list_.shapes.push_back(std::move(shape));
    return true;
  }

  const VisionState& state_;
  IntersectedShapeList& list_;
};

// Picks a threshold from the region's histogram figures by rule number. A value is computed even
// when loading failed, so the caller has to check ok before using it.
int HistogramThreshold(int rule, int factor, int x, int y, int a, int b, int slot, bool* ok) {
  int m = 0, pu = 0, mu = 0, gmax = 0, pl = 0, ml = 0, gmin = 0;
  std::array<int, 256> histogram{};
  *ok = LoadIstogramRegion(x, y, a, b, &m, &pu, &mu, &gmax, &pl, &ml, &gmin, histogram.data(),
                           slot) != 0;
  // Moves from the second value through the first in proportion to factor: scaled(50, 20) is 50
  // for factor 1 and 80 for factor 2. Rules 1 and 8 use it when their peak comparison fails;
  // elsewhere factor has no effect.
  const auto scaled = [&](int from, int to) {
    return static_cast<int>(std::trunc(static_cast<double>(from - to) * factor + to));
  };
  switch (rule) {
    case 0:
      return pl < ml ? pl + 1 : (ml + gmin) / 2;
    case 1:
      return pl < ml ? (ml + pl) / 2 : scaled(ml, gmin);
    case 2:
      return ml;
    case 3:
      return (ml + m) / 2;
    case 4:
    case 5:
      return m;
    case 6:
      return (m + mu) / 2;
    case 7:
      return mu;
    case 8:
      return pu > mu ? (mu + pu) / 2 : scaled(mu, gmax);
    case 9:
      return pu > mu ? pu - 1 : (mu + gmax) / 2;
    default:
      return pu;
  }
}

}  // namespace

// Null before the first search and after the list has been freed.
IntersectedShapeList* CurrentShapeList() { return ListSlot().get(); }

void FreeShapeList() { ListSlot().reset(); }

}  // namespace pixora

using namespace pixora;

extern "C" {

int GetAllIntersectedShapes(int x, int y, int sizeA, int sizeB, int kind, int value1, int value2,
                            int filterType, int filterTolerance, int correction, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const Region region = ReadRegion(state, *chosen, x, y, sizeA, sizeB, Clamp::Shrink);
  // The old shapes go before the threshold is known, so a later failure leaves a new list without
  // shapes, not the previous result.
  FreeShapeList();
  ListSlot().reset(new (std::nothrow) IntersectedShapeList{});
  IntersectedShapeList* list = ListSlot().get();
  if (!list) return 0;
  list->slot = *chosen;
  // Stored in the shared state because Dark filters through it; the setting outlasts this call.
  state.filterType = static_cast<int16_t>(filterType);
  state.filterValue = static_cast<int16_t>(filterTolerance);
  auto s16 = [](int64_t v) { return static_cast<int16_t>(v); };
  // The scan bounds are inclusive while Region's right and bottom are exclusive, so the radius may
  // need one more cut. In a tall picture 100 wide, centre column 10 with radius 200 comes back as
  // centre 90 and radius 10, and is reduced to 9 to end at column 99.
  if (region.circle) {
    // Confined to the picture whichever edge the centre was moved from.
    const int64_t radius = std::max<int64_t>(
        0, std::min({region.radius, region.centreColumn - 1, region.centreRow - 1,
                     state.width - 1 - region.centreColumn, state.height - 1 - region.centreRow}));
    list->circle = true;
    list->cx = static_cast<int>(region.centreColumn);
    list->cy = static_cast<int>(region.centreRow);
    list->radius = static_cast<int>(radius);
    list->inner = static_cast<int>(std::min<int64_t>(region.hole, 32767));
    list->ring = list->inner > 0;
    list->scanBox = {s16(list->cx - radius), s16(list->cy - radius), s16(list->cx + radius),
                     s16(list->cy + radius)};
    list->outlineBox = list->scanBox;
    list->innerBox = {s16(list->cx - list->inner), s16(list->cy - list->inner),
                      s16(list->cx + list->inner), s16(list->cy + list->inner)};
  } else {
    list->scanBox = {s16(region.left), s16(region.top), s16(region.right), s16(region.bottom)};
    // The drawn box differs from the scanned one: a region with left 10 and right 50 is scanned up
    // to column 50 and outlined up to 48.
    list->outlineBox = {s16(region.left), s16(region.top), s16(region.right - 2),
                        s16(region.bottom - 2)};
  }
  // Kinds 1 to 4 take value1 itself as the threshold. For 77 and the background limits it is a
  // zero or non-zero switch, and for 99 it is the rule number.
  int threshold = value1;
  if (kind == 77) {
    const int t = GetThreshold(x, y, sizeA, sizeB, value2, correction, *chosen);
    threshold = value1 != 0 ? t : t - 1;
  } else if (kind == 99) {
    bool ok = false;
    threshold = HistogramThreshold(value1, value2, x, y, sizeA, sizeB, *chosen, &ok);
    if (!ok) return 0;
  } else if (kind < 1 || kind > 4) {
    int l1 = 0, l2 = 0, l3 = 0, l4 = 0;
    if (GetBackGroundLimits(x, y, sizeA, sizeB, &l1, &l2, &l3, &l4, *chosen) == 0) return 0;
    threshold = value1 != 0 ? l1 : l3;
  }
  // Keeps the low byte, so a threshold of 300 acts as 44.
  list->threshold = static_cast<uint8_t>(threshold & 0xFF);
  try {
    ShapeSearch(state, *list).ScanRegionBorder();
  } catch (const std::bad_alloc&) {
    // The shapes kept so far stay.
  }
  // Index 0 becomes the shape with the longest outline; shapes of equal length stay in the order
  // found.
  std::stable_sort(list->shapes.begin(), list->shapes.end(), [](const auto& a, const auto& b) {
    return a->points.size() > b->points.size();
  });
  // The excluded positions serve just the scan, which is over.
  list->excluded = {};
  return list->Count();
}

int RemoveAllIntersectedShapes() {
  // Succeeds also when there is no list to free.
  if (!State().initialised) return 0;
  FreeShapeList();
  return 1;
}

int GetDimensionIntersectedShape(int index, double* points, double* topX, double* topY,
                                 double* bottomX, double* bottomY, double* rightX, double* rightY,
                                 double* leftX, double* leftY) {
  const IntersectedShapeList* list = CurrentShapeList();
  if (!State().initialised || !list) return 0;
  const IntersectedShape* shape = list->Shape(index);
  if (!shape) return 0;
  const VisionState& state = State();
  const ImageSlot& image = state.images[static_cast<size_t>(list->slot)];
  // Moves the origin to the picture's centre and turns the y axis upward, in doubles so the
  // sub-pixel part survives. With half sizes 320 and 240 and no offsets, column 330.5 and row 200
  // become 10.5 and 40. Null outputs are skipped.
  auto put = [&](double* outX, double* outY, size_t k) {
    if (outX) *outX = shape->extremes[2 * k] - state.halfWidth - image.xOffset;
    if (outY) *outY = -(shape->extremes[2 * k + 1] - state.halfHeight + image.yOffset);
  };
  if (points) *points = static_cast<double>(shape->points.size());
  put(topX, topY, 0);
  put(bottomX, bottomY, 1);
  // Right is stored after left, hence index 3 before 2.
  put(rightX, rightY, 3);
  put(leftX, leftY, 2);
  return 1;
}

int GetEdgeIntersectedShape(int index, int maxCount, int* count, int* xs, int* ys) {
  const IntersectedShapeList* list = CurrentShapeList();
  if (!State().initialised || !list) return 0;
  const IntersectedShape* shape = list->Shape(index);
  if (!shape) return 0;
  // A negative maxCount copies nothing, and then null arrays are accepted.
  const int copied = std::clamp(maxCount, 0, static_cast<int>(shape->points.size()));
  if (copied > 0 && (!xs || !ys)) return 0;
  const VisionState& state = State();
  for (int i = 0; i < copied; ++i) {
    const ShapePoint& p = shape->points[static_cast<size_t>(i)];
    ToCentred(state, list->slot, p.x, p.y, xs + i, ys + i);
  }
  // Reports the number copied, which maxCount may have cut; the full length comes from
  // GetDimensionIntersectedShape.
  if (count) *count = copied;
  return 1;
}

}  // extern "C"
