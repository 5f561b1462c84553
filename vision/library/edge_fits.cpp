// Lines and circles fitted to the outline of a blob or an intersected shape inside a region,
// with the refinement by tolerance.
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "vision/library/blobs.h"
#include "vision/library/canvas.h"
#include "vision/library/fits.h"
#include "vision/library/overlay.h"
#include "vision/library/pixora.h"
#include "vision/library/shapes.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// The kind argument picks the list that is walked. With a value other than these two, WalkOutline
// finds no slot, and the exported functions below return 0.
constexpr int kBlobOutline = 1;
constexpr int kShapeOutline = 2;

// Calls visit(column, row) for each outline point in list order until it returns false;
// the slot of the outline's list, or nullopt without a list or an index outside 1 ... count.
template <typename Visit>
std::optional<int> WalkOutline(int kind, int index, Visit visit) {
  if (kind == kBlobOutline) {
    const BlobList* list = CurrentBlobList();
    const BlobRecord* blob = list ? list->Blob(index) : nullptr;
    if (!blob) return std::nullopt;
    for (const BlobPoint* p = blob->contour.first; p; p = p->next)
      if (!visit(p->x, p->y)) break;
    // The slot comes back even when visit stopped early or the outline holds no points, so a value
    // proves only that the outline exists. Collect needs its own flag to recognise an empty one.
    return list->slot;
  }
  if (kind == kShapeOutline) {
    const IntersectedShapeList* list = CurrentShapeList();
    const IntersectedShape* shape = list ? list->Shape(index) : nullptr;
    if (!shape) return std::nullopt;
    for (const ShapePoint& p : shape->points)
      if (!visit(p.x, p.y)) break;
    return list->slot;
  }
  return std::nullopt;
}

// With kFail, one point more than the array holds makes the whole collection fail; with kStop, the
// first kFitPointCapacity points in list order are kept and used.
enum class WhenFull { kFail, kStop };
// kPicture keeps columns and rows as they are, so they can be measured against a line in picture
// terms; Centred converts the chosen points afterwards.
enum class Frame { kCentred, kPicture };

// Only the first n entries of FitPoints() belong to this collection. The array is shared and not
// cleared, so the result must be used before the next collection overwrites it.
struct Collected {
  int n = 0;
  int slot = 0;
};

// The region's outline points into FitPoints(), in centred coordinates (unrounded offsets) or
// as (column, row); nullopt without an outline, for an empty one or when a full array means
// failure.
std::optional<Collected> Collect(int kind, int index, int x, int y, int width, int height,
                                 Frame frame, WhenFull full) {
  const VisionState& state = State();
  if (state.openCount < 1) return std::nullopt;
  FitPointArray& points = FitPoints();
  int n = 0;
  bool overflow = false, empty = true;
  // The region's corner needs the slot, which the outline's list names: read it first.
  const std::optional<int> slot = WalkOutline(kind, index, [&](int, int) { return empty = false; });
  // The visitor assigns false to empty and returns that same false, so the first walk ends after
  // one point and empty stays true only for a list without points. The slot must pass the range
  // check before it indexes state.images.
  if (!slot || *slot < 0 || *slot >= kSlotCount || empty) return std::nullopt;
  const PixelPoint corner = ToPixel(state, *slot, x, y);
  const ImageSlot& image = state.images[static_cast<size_t>(*slot)];
  WalkOutline(kind, index, [&](int column, int row) {
    // The sums are made in 64 bits so a large width or height cannot wrap. Both ends belong to the
    // region: a corner at column 100 with width 10 admits columns 100 to 110, and a negative width
    // admits none.
    if (column < corner.column || column > corner.column + int64_t{width} || row < corner.row ||
        row > corner.row + int64_t{height})
      return true;
    // Checked after the region test, so points outside the region never count as overflow. An
    // exactly full array is still a success; only the next point inside the region sets the flag.
    if (n == kFitPointCapacity) {
      overflow = true;
      return false;
    }
    // Rows grow downward and centred y grows upward, hence the negation. With half sizes 320 and
    // 240 and no offsets, column 330 and row 200 become (10, 40).
    points[static_cast<size_t>(n++)] =
        frame == Frame::kPicture ? FitPoint{double(column), double(row), 0.0}
                                 : FitPoint{column - state.halfWidth - image.xOffset,
                                            -(row - state.halfHeight + image.yOffset), 0.0};
    return true;
  });
  // Under kStop the flag is ignored. No point in the region is also a success here, with n = 0, so
  // callers that need a minimum must test n themselves.
  if (overflow && full == WhenFull::kFail) return std::nullopt;
  return Collected{n, *slot};
}

std::optional<int> CollectCentred(int kind, int index, int x, int y, int width, int height,
                                  WhenFull full) {
  const std::optional<Collected> c =
      Collect(kind, index, x, y, width, height, Frame::kCentred, full);
  return c ? std::optional<int>(c->n) : std::nullopt;
}

// Picture terms to centred coordinates with the slot's offsets as stored.
Point2 Centred(int slot, double column, double row) {
  // The offsets are not rounded here, while SegmentThrough rounds them. With half width 320 and
  // xOffset 0.4, a centred x of 10 becomes column 330 there, and column 330 comes back from here
  // as 9.6.
  const VisionState& state = State();
  const ImageSlot& image = state.images[static_cast<size_t>(slot)];
  return {column - state.halfWidth - image.xOffset, -(row - state.halfHeight + image.yOffset)};
}

// Two centred points in picture terms (offsets rounded) and the line through them.
struct Segment {
  Point2 p1, p2;
  Line line;
};

// nullopt for equal points or values that are not finite.
std::optional<Segment> SegmentThrough(int slot, double x1, double y1, double x2, double y2) {
  const VisionState& state = State();
  const ImageSlot& image = state.images[static_cast<size_t>(slot)];
  // Rounded offsets put whole centred coordinates on the same grid as the outline's whole columns
  // and rows, provided the half sizes are whole.
  const double ox = RoundHalfAway(image.xOffset), oy = RoundHalfAway(image.yOffset);
  Segment s;
  s.p1 = {x1 + state.halfWidth + ox, state.halfHeight - y1 - oy};
  s.p2 = {x2 + state.halfWidth + ox, state.halfHeight - y2 - oy};
  const double d = std::hypot(s.p2.x - s.p1.x, s.p2.y - s.p1.y);
  // Written as a negated comparison so that a NaN distance is refused along with zero; this also
  // protects the two divisions below.
  if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
  // (b, a) is the unit direction from p1 to p2, and points on the line satisfy b*y - a*x = k. For
  // (0, 5) and (10, 5) this gives b = 1, a = 0, k = 5. Swapping the two points negates all three
  // values.
  s.line.b = (s.p2.x - s.p1.x) / d;
  s.line.a = (s.p2.y - s.p1.y) / d;
  s.line.k = s.line.b * s.p1.y - s.line.a * s.p1.x;
  return s;
}

// The outline's slot and the segment through two centred points; nullopt when the library
// is closed, without the outline or for equal points.
struct OutlineSegment {
  int slot;
  Segment segment;
};
std::optional<OutlineSegment> SegmentOnOutline(int kind, int index, double x1, double y1, double x2,
                                               double y2) {
  if (State().openCount < 1) return std::nullopt;
  // The visitor stops at once because only the slot is wanted. An existing outline without points
  // therefore still passes, and callers have to deal with that case.
  const std::optional<int> slot = WalkOutline(kind, index, [](int, int) { return false; });
  if (!slot || *slot < 0 || *slot >= kSlotCount) return std::nullopt;
  const std::optional<Segment> segment = SegmentThrough(*slot, x1, y1, x2, y2);
  if (!segment) return std::nullopt;
  return OutlineSegment{*slot, *segment};
}

// The region's outline points as (column, row) and their line; nullopt for an empty
// outline or fewer than 2 points in the region.
struct RegionLine {
  Collected points;
  Line line;
};
std::optional<RegionLine> BestLineOfRegion(int kind, int index, int x, int y, int width,
                                           int height) {
  // Picture terms keep the line and the points left in FitPoints() in one frame, so callers can
  // measure residuals directly on them. A full array is no failure: the line is then fitted to the
  // points gathered so far.
  const std::optional<Collected> c =
      Collect(kind, index, x, y, width, height, Frame::kPicture, WhenFull::kStop);
  Line line;
  if (!c || c->n < 2 || FitLineToPoints(&line, FitPoints().data(), c->n, nullptr) != FitCode::kOk)
    return std::nullopt;
  return RegionLine{*c, line};
}

// The six outputs of a fit, each written when its address is given.
void PutOutputs(std::initializer_list<double*> outs, std::initializer_list<double> values) {
  auto value = values.begin();
  for (double* out : outs) {
    if (out) *out = *value;
    // The value advances even when its address is null, otherwise every later output would receive
    // its neighbour's number. The second list must be at least as long as the first.
    ++value;
  }
}

// The points of the array within the tolerance of a line, in centred coordinates, up to
// maxCount; the count is written only when a point qualifies.
int PointsNearLine(int slot, const Line& line, const FitPoint* points, int n, int maxCount,
                   double tolerance, int* count, double* xs, double* ys) {
  // The output arrays are required only when something may be written; with maxCount of 0 or less
  // the call succeeds without them.
  if (maxCount > 0 && (!xs || !ys)) return 0;
  int written = 0;
  for (int i = 0; i < n && written < maxCount; ++i) {
    // The tolerance itself still qualifies. The negated form also drops a residual that is NaN,
    // and a negative tolerance lets no point through.
    if (!(std::fabs(LineResidual(line, points[i].x, points[i].y)) <= tolerance)) continue;
    const Point2 p = Centred(slot, points[i].x, points[i].y);
    xs[written] = p.x;
    ys[written] = p.y;
    if (count) *count = ++written;
  }
  return 1;
}

struct RunArrays {
  double *farX, *farY, *farResidual, *nearX, *nearY;
};

// Each stretch of the points on one side of the line, a residual beyond 1 on the other
// side ending it: its farthest point and its point nearest the line, up to maxCount
// records.
int RunsAcrossLine(int slot, const Line& line, const FitPoint* points, int n, int maxCount,
                   int* count, RunArrays out) {
  if (maxCount > 0 && (!out.farX || !out.farY || !out.farResidual || !out.nearX || !out.nearY))
    return 0;
  int records = 0;
  // Set before the early return, so a caller sees 0 rather than an old value when there are no
  // points or no room for records.
  if (count) *count = 0;
  if (n == 0 || maxCount <= 0) return 1;
  int side = 0, far = 0, near = 0;
  double farValue = 0.0, nearValue = 0.0;
  // A stretch starts with its first point as both farthest and nearest, so even a stretch of one
  // point yields a complete record.
  const auto open = [&](int i, double rho, int newSide) {
    side = newSide;
    far = near = i;
    farValue = nearValue = rho;
  };
  const auto write = [&] {
    const Point2 f = Centred(slot, points[far].x, points[far].y);
    const Point2 m = Centred(slot, points[near].x, points[near].y);
    out.farX[records] = f.x;
    out.farY[records] = f.y;
    out.farResidual[records] = farValue;
    out.nearX[records] = m.x;
    out.nearY[records] = m.y;
    ++records;
    if (count) *count = records;
  };
  // A first point exactly on the line counts as lying on the positive side.
  const double first = LineResidual(line, points[0].x, points[0].y);
  open(0, first, first >= 0.0 ? 1 : -1);
  for (int i = 1; i < n; ++i) {
    const double rho = LineResidual(line, points[i].x, points[i].y);
    if (std::fabs(rho) < std::fabs(nearValue)) {
      near = i;
      nearValue = rho;
    }
    // The band of 1 on the other side keeps small crossings from splitting a stretch. For
    // residuals 3, 6, 0.5, -0.8, -4, the -0.8 stays in the first stretch and -4 ends it, giving
    // farthest 6 and nearest 0.5; the second stretch then opens at -4.
    const bool closes = side > 0 ? rho < -1.0 : rho > 1.0;
    if (!closes) {
      // The comparison is signed by side, so a point slightly across the line can never become the
      // farthest one, whatever its distance.
      if (side > 0 ? rho > farValue : rho < farValue) {
        far = i;
        farValue = rho;
      }
      continue;
    }
    write();
    // Returning before another stretch opens guarantees that the write after the loop still has a
    // free record.
    if (records == maxCount) return 1;
    open(i, rho, -side);
  }
  // The last stretch has no point that ends it, so it is written here.
  write();
  return 1;
}

// A rectangle (s2 at least 1) from its corner, or a circle of radius |s1| round it, in
// pixel terms.
struct MaskRegion {
  // s2 decides the shape: below 1 the region is a circle centred on (px, py), otherwise (px, py)
  // is the rectangle's smallest column and row. 64-bit fields keep the sums with the sizes from
  // overflowing.
  int64_t px = 0, py = 0, s1 = 0, s2 = 0;
  bool Circle() const { return s2 < 1; }
  int64_t Radius() const { return s1 < 0 ? -s1 : s1; }
  bool Contains(int64_t x, int64_t y) const {
    // Both borders belong to the rectangle, so s1 = 10 covers 11 columns, and a negative s1 covers
    // none.
    if (!Circle()) return px <= x && x <= px + s1 && py <= y && y <= py + s2;
    const double dy = double(y - py), r = double(Radius());
    // Half the circle's width in this row, cut to whole pixels. With radius 5 and a row 2 away
    // from the centre, 25 - 4 = 21 has the root 4.58, so columns up to 4 from the centre count.
    const double left = r * r - dy * dy;
    // Outside the circle's rows only the centre column counts.
    const double half = left <= 0.0 ? 0.0 : std::trunc(std::sqrt(left));
    return std::fabs(double(x - px)) <= half;
  }
};

// The region's outline and its cross (full-length lines through its centre) in the window,
// each with its pen when asked for.
void DrawMask(Canvas& canvas, const DisplayWindow& window, const MaskRegion& m, bool outline,
              int outlinePen, bool cross) {
  const WindowMapping at{window};
  if (outline) {
    const PenScope pen(canvas, window, outlinePen);
    if (m.Circle()) {
      const int64_t r = m.Radius();
      const HollowBrushScope brush(canvas);
      canvas.Ellipse({at.X(m.px - r), at.Y(m.py - r), at.X(m.px + r), at.Y(m.py + r)});
    } else {
      // The four strokes run down, across, up and back to the start, which closes the rectangle
      // without filling it.
      canvas.MoveTo(at.X(m.px), at.Y(m.py));
      canvas.LineTo(at.X(m.px), at.Y(m.py + m.s2));
      canvas.LineTo(at.X(m.px + m.s1), at.Y(m.py + m.s2));
      canvas.LineTo(at.X(m.px + m.s1), at.Y(m.py));
      canvas.LineTo(at.X(m.px), at.Y(m.py));
    }
  }
  if (cross) {
    const PenScope pen(canvas, window, 4);
    // A circle's position already is its centre. A rectangle's is its corner, so half of each size
    // is added, in whole pixels: a width of 5 moves the centre by 2.
    const int64_t cx = m.Circle() ? m.px : m.px + m.s1 / 2;
    const int64_t cy = m.Circle() ? m.py : m.py + m.s2 / 2;
    DrawPictureCross(canvas, at, cx, cy);
  }
}

}  // namespace
}  // namespace pixora

extern "C" {

int GetBestEdgeLineOnRegion(int kind, int index, int x, int y, int width, int height,
                            double tolerance, double* k, double* a, double* b, double* deviation,
                            double* smallest, double* largest) {
  using namespace pixora;
  // With kFail, a region holding more points than the array gives 0 instead of a line through only
  // part of the outline.
  std::optional<int> n = CollectCentred(kind, index, x, y, width, height, WhenFull::kFail);
  if (!n) return 0;
  Line line;
  FitExtremes extremes;
  if (FitLineToPoints(&line, FitPoints().data(), *n, &extremes) != FitCode::kOk) return 0;
  // The line and the extremes are handed over by address and read again afterwards, so the outputs
  // report them as the refinement leaves them. They are in centred coordinates, with y upward.
  const double d = RefineLineFit(&line, &extremes, FitPoints().data(), &*n, tolerance);
  PutOutputs({k, a, b, deviation, smallest, largest},
             {line.k, line.a, line.b, d, extremes.smallest, extremes.largest});
  return 1;
}

int GetBestEdgeCircleOnRegion(int kind, int index, int x, int y, int width, int height,
                              double tolerance, double* radius, double* cx, double* cy,
                              double* deviation, double* smallest, double* largest) {
  using namespace pixora;
  // Unlike the line fit above, a full array is accepted here and the circle is fitted to the
  // points gathered so far. At least three are required, since fewer cannot determine a circle.
  std::optional<int> n = CollectCentred(kind, index, x, y, width, height, WhenFull::kStop);
  if (!n || *n <= 2) return 0;
  Circle circle;
  FitExtremes extremes;
  if (FitCircleToPoints(&circle, FitPoints().data(), *n, &extremes) != FitCode::kOk) return 0;
  const double d = RefineCircleFit(&circle, &extremes, FitPoints().data(), &*n, tolerance);
  PutOutputs({radius, cx, cy, deviation, smallest, largest},
             {circle.radius, circle.x, circle.y, d, extremes.smallest, extremes.largest});
  return 1;
}

int GetBestLineNearTwoPoints(int kind, int index, double x1, double y1, double x2, double y2,
                             double tolerance, int, int, double* k, double* a, double* b,
                             double* deviation, double* smallest, double* largest) {
  using namespace pixora;
  // The segment is in picture terms, so residuals are taken directly from columns and rows. The
  // outline is then walked for the largest distance, for the distribution of distances and for the
  // points to fit; these passes must use the same span test.
  const std::optional<OutlineSegment> on = SegmentOnOutline(kind, index, x1, y1, x2, y2);
  if (!on) return 0;
  const VisionState& state = State();
  const Segment* s = &on->segment;
  const Line* segment = &s->line;
  const ImageSlot& image = state.images[static_cast<size_t>(on->slot)];
  // The span along the segment's main direction.
  const bool alongX = std::fabs(segment->b) > std::fabs(segment->a);
  // The ends are cut to whole pixels and both count. At exactly 45 degrees alongX is false, so the
  // span is then measured in rows.
  const double low = std::trunc(alongX ? std::fmin(s->p1.x, s->p2.x) : std::fmin(s->p1.y, s->p2.y));
  const double high =
      std::trunc(alongX ? std::fmax(s->p1.x, s->p2.x) : std::fmax(s->p1.y, s->p2.y));
  const auto inSpan = [&](int column, int row) {
    const double s = alongX ? column : row;
    return low <= s && s <= high;
  };
  // A distance is never negative, so -1 surviving the walk means that no outline point lies in the
  // span.
  double farthest = -1.0;
  WalkOutline(kind, index, [&](int column, int row) {
    if (inSpan(column, row))
      farthest = std::fmax(farthest, std::fabs(LineResidual(*segment, column, row)));
    return true;
  });
  if (farthest < 0.0) return 0;
  constexpr int kMaxBins = 1500;
  // This keeps the bin index below within the array: a farthest distance of 1499.9 still fits,
  // while 1500 makes the call return 0.
  if (std::trunc(farthest) + 1 > kMaxBins) return 0;
  // The threshold: the mean whole-pixel distance of the span's points.
  std::array<int64_t, kMaxBins> bins{};
  WalkOutline(kind, index, [&](int column, int row) {
    if (inSpan(column, row))
      ++bins[static_cast<size_t>(std::fabs(LineResidual(*segment, column, row)))];
    return true;
  });
  int64_t weighted = 0, total = 0;
  for (int i = 0; i < kMaxBins; ++i) {
    weighted += i * bins[static_cast<size_t>(i)];
    total += bins[static_cast<size_t>(i)];
  }
  // The division is between integers and drops the fraction: whole distances 1, 2, 2 and 6 sum to
  // 11, and 11 / 4 gives 2, so only points closer than 2 are fitted. total cannot be 0, because at
  // least one point was found in the span.
  const double threshold = static_cast<double>(weighted / total);
  FitPointArray& points = FitPoints();
  int n = 0;
  bool overflow = false;
  WalkOutline(kind, index, [&](int column, int row) {
    if (!inSpan(column, row) || !(std::fabs(LineResidual(*segment, column, row)) < threshold))
      return true;
    // The assignment sets the flag and its negation returns false, which ends the walk.
    if (n == kFitPointCapacity) return !(overflow = true);
    // Points were chosen in picture terms but are stored centred, so the fitted line comes out in
    // centred coordinates.
    points[static_cast<size_t>(n++)] = {column - state.halfWidth - image.xOffset,
                                        -(row - state.halfHeight + image.yOffset), 0.0};
    return true;
  });
  if (overflow) return 0;
  Line line;
  FitExtremes extremes;
  if (FitLineToPoints(&line, points.data(), n, &extremes) != FitCode::kOk) return 0;
  const double d = RefineLineFit(&line, &extremes, points.data(), &n, tolerance);
  PutOutputs({k, a, b, deviation, smallest, largest},
             {line.k, line.a, line.b, d, extremes.smallest, extremes.largest});
  return 1;
}

int PointsFromBestEdgeLineAcrossEdgeOnRegion(int kind, int index, int x, int y, int width,
                                             int height, int maxCount, double tolerance, int* count,
                                             double* xs, double* ys) {
  using namespace pixora;
  // The line and the points in FitPoints() come from the same collection, so nothing may refill
  // the array before PointsNearLine has read it.
  const std::optional<RegionLine> r = BestLineOfRegion(kind, index, x, y, width, height);
  if (!r) return 0;
  return PointsNearLine(r->points.slot, r->line, FitPoints().data(), r->points.n, maxCount,
                        tolerance, count, xs, ys);
}

int PointsFromLine2PointAcrossEdgeOnRegion(int kind, int index, int x, int y, int width, int height,
                                           int x1, int y1, int x2, int y2, int maxCount,
                                           double tolerance, int* count, double* xs, double* ys) {
  using namespace pixora;
  const std::optional<OutlineSegment> on = SegmentOnOutline(kind, index, x1, y1, x2, y2);
  if (!on) return 0;
  // SegmentOnOutline has already checked the library, the outline and the slot, and kStop ignores
  // overflow, so the collection can fail here only for an outline without points.
  const std::optional<Collected> c =
      Collect(kind, index, x, y, width, height, Frame::kPicture, WhenFull::kStop);
  if (!c) return 1;  // an empty outline has no point to give
  return PointsNearLine(on->slot, on->segment.line, FitPoints().data(), c->n, maxCount, tolerance,
                        count, xs, ys);
}

int MaximusFromBestEdgeLineAcrossEdgeOnRegion(int kind, int index, int x, int y, int width,
                                              int height, int maxCount, int* count, double* farX,
                                              double* farY, double* farResidual, double* nearX,
                                              double* nearY) {
  using namespace pixora;
  const std::optional<RegionLine> r = BestLineOfRegion(kind, index, x, y, width, height);
  if (!r) return 0;
  // The line came from a fit, so which side is positive follows from the direction the fit gave
  // it.
  return RunsAcrossLine(r->points.slot, r->line, FitPoints().data(), r->points.n, maxCount, count,
                        {farX, farY, farResidual, nearX, nearY});
}

int MaximusFromLine2PointAcrossEdgeOnRegion(int kind, int index, int x, int y, int width,
                                            int height, int x1, int y1, int x2, int y2,
                                            int maxCount, int* count, double* farX, double* farY,
                                            double* farResidual, double* nearX, double* nearY) {
  using namespace pixora;
  // The segment comes first because it alone decides about returning 0 for a missing outline or
  // equal points; a failed collection after it merely means zero points.
  const std::optional<OutlineSegment> on = SegmentOnOutline(kind, index, x1, y1, x2, y2);
  if (!on) return 0;
  const std::optional<Collected> c =
      Collect(kind, index, x, y, width, height, Frame::kPicture, WhenFull::kStop);
  // No outline point in the region: no run, count 0.
  return RunsAcrossLine(on->slot, on->segment.line, FitPoints().data(), c ? c->n : 0, maxCount,
                        count, {farX, farY, farResidual, nearX, nearY});
}

int EdgeOnMaskRegion(int kind, int index, int x1, int y1, int s11, int s21, int x2, int y2, int s12,
                     int s22, int drawOutline1, int drawOutline2, int drawCross1, int drawCross2,
                     pixora::Canvas* canvas, int* total, int* inFirst, int* inSecond,
                     int* inNeither, int* inBoth, double* percentFirst, double* percentSecond,
                     double* percentNeither, double* percentBoth, int window) {
  using namespace pixora;
  VisionState& state = State();
  if (state.openCount < 1) return 0;
  const DisplayWindow& display = ChooseDrawingWindow(window);
  // The slot is taken from the list itself, without looking at index. The index is first tested by
  // the walk below, so drawing happens before an index outside the list leads to a return of 0.
  std::optional<int> slot;
  if (kind == kBlobOutline && CurrentBlobList()) slot = CurrentBlobList()->slot;
  if (kind == kShapeOutline && CurrentShapeList()) slot = CurrentShapeList()->slot;
  if (!slot || *slot < 0 || *slot >= kSlotCount) return 0;
  // Only the position depends on the slot's offsets; sizes are passed on unchanged as pixels.
  const auto mask = [&](int x, int y, int s1, int s2) {
    const PixelPoint p = ToPixel(state, *slot, x, y);
    return MaskRegion{p.column, p.row, s1, s2};
  };
  const MaskRegion first = mask(x1, y1, s11, s21), second = mask(x2, y2, s12, s22);
  if (canvas) {
    // Crosses are drawn only for blobs. For shapes the second outline's pen depends on its form,
    // so the two masks can be told apart.
    if (kind == kBlobOutline) {
      DrawMask(*canvas, display, first, drawOutline1, 5, drawCross1);
      DrawMask(*canvas, display, second, drawOutline2, 5, drawCross2);
    } else {
      DrawMask(*canvas, display, first, drawOutline1, 5, false);
      DrawMask(*canvas, display, second, drawOutline2, second.Circle() ? 2 : 1, false);
    }
  }
  int all = 0, one = 0, two = 0, neither = 0, both = 0;
  if (!WalkOutline(kind, index, [&](int column, int row) {
        // A point in both regions is also counted in each, so the counts overlap. Of 10 points
        // with 6 in the first, 5 in the second and 3 in both, 2 lie in neither, and the
        // percentages 60, 50, 20 and 30 add up to more than 100.
        const bool a = first.Contains(column, row), b = second.Contains(column, row);
        ++all;
        one += a;
        two += b;
        neither += !a && !b;
        both += a && b;
        return true;
      }))
    return 0;
  // An outline without points gives 0 percent instead of dividing by zero. Multiplying by 100.0
  // first moves the calculation into double, so it neither overflows nor loses the fraction.
  const auto percent = [&](int part) { return all == 0 ? 0.0 : part * 100.0 / all; };
  for (auto [out, value] :
       {std::pair{total, all}, std::pair{inFirst, one}, std::pair{inSecond, two},
        std::pair{inNeither, neither}, std::pair{inBoth, both}})
    if (out) *out = value;
  PutOutputs({percentFirst, percentSecond, percentNeither, percentBoth},
             {percent(one), percent(two), percent(neither), percent(both)});
  return 1;
}

}  // extern "C"
