// The per-blob queries on the current blob list: its values, ellipse and circle fits of its
// contour, extremes and point lists, in centred coordinates with the offsets of the list's
// slot (not of the current one). Fits are computed once and cached in the record.
#include <cmath>
#include <vector>

#include "vision/library/blob_measures.h"
#include "vision/library/blob_steps.h"
#include "vision/library/conic.h"
#include "vision/library/edge_list.h"
#include "vision/library/neighbourhood.h"
#include "vision/library/pixora.h"

namespace pixora {

// *list is set as soon as the library is open, even if the index is then refused, so callers must
// test the returned record and not the list. When the library is closed *list is left as it was.
BlobRecord* QueriedBlob(int index, BlobList** list) {
  if (!State().initialised) return nullptr;
  *list = CurrentBlobList();
  return *list ? (*list)->Blob(index) : nullptr;
}

// The half sizes and offsets are copied at construction, so a frame is built afresh in each query.
// With halfHeight 240 and no offset, row 0 becomes +240 and row 240 becomes 0: Y grows upward
// although rows grow downward.
ListFrame::ListFrame(const BlobList& list)
    : halfWidth(State().halfWidth),
      halfHeight(State().halfHeight),
      xOffset(State().images[static_cast<size_t>(list.slot)].xOffset),
      yOffset(State().images[static_cast<size_t>(list.slot)].yOffset) {}

// Addresses and values pair up by position. The loop is bounded by outs alone, so values must hold
// at least as many entries.
void PutEach(std::initializer_list<double*> outs, std::initializer_list<double> values) {
  auto value = values.begin();
  for (double* out : outs) {
    // The value is stepped over even for a null address; otherwise the later outputs would receive
    // their neighbours' values.
    if (out) *out = *value;
    ++value;
  }
}

// points needs room for kFitPointCapacity entries. A longer contour is cut off there, so the
// result can be smaller than blob.contourCount.
int ContourToFitPoints(const BlobRecord& blob, FitPoint* points) {
  int n = 0;
  for (const BlobPoint* p = blob.contour.first; p && n < kFitPointCapacity; p = p->next)
    points[n++] = {double(p->x), double(p->y), 0.0};
  return n;
}

Point2 RefinedPoint(const BlobList& list, int column, int row) {
  // The slot has to be chosen first, because SubPixelSearch receives only the state and is not
  // told which slot the list belongs to.
  if (!ChooseSlot(list.slot)) return {double(column), double(row)};
  const SubPixel found = SubPixelSearch(State(), column, row);
  return {found.column, found.row};
}

namespace {

// Signed distance from the circle: negative inside, positive outside. For centre (0, 0) and radius
// 5, point (3, 4) gives 0 and (6, 8) gives 5.
double Radial(const Circle& c, const FitPoint& p) {
  return std::hypot(p.x - c.x, p.y - c.y) - c.radius;
}

BlobCircle AsBlobCircle(const Circle& c) { return {c.x, c.y, 0.0, c.radius}; }

// The second array the fits select into, beside FitPoints().
FitPoint* Selection() {
  // One array serves all calls, so a selection lasts only until the next one. Being separate from
  // FitPoints(), it leaves the full contour there intact for another selection pass.
  static FitPointArray points;
  return points.data();
}

}  // namespace

// Fits a circle, then repeatedly drops the outlying points and refits until the form error falls
// below the limit. The done flag is set only at the end: the early returns leave a zeroed circle
// and let a later call try again, while after a completed run the tolerance of later calls has no
// effect. Both GetCircleBlob and the axis rectangles come through here, so whichever runs first
// decides the tolerance.
void EnsureToleranceCircle(BlobRecord& blob, double tolerance) {
  if (blob.toleranceFitDone) return;
  blob.toleranceCircle = {};
  blob.toleranceFormError = 0.0;
  if (blob.contourCount == 0) return;
  FitPoint* points = FitPoints().data();
  int n = ContourToFitPoints(blob, points);
  if (n < 3) return;
  const int initial = n;
  // Up to 0.1 the tolerance is the form error to reach; above, the expected radius.
  const bool byFormError = tolerance <= 0.1;
  // A tolerance of 0.05 means refining until the form error is below 0.05. A tolerance of 25 means
  // a first fit with radius 25, refined until the error is below 0.001.
  const double limit = byFormError ? tolerance : 0.001;
  Circle circle;
  FitExtremes extremes;
  const FitCode first = byFormError ? FitCircleToPoints(&circle, points, n, &extremes)
                                    : FitCircleOfRadius(&circle, points, n, &extremes, tolerance);
  if (first != FitCode::kOk) return;
  double formError = extremes.range;
  for (int round = 0; round < 64 && formError >= limit; ++round) {
    // Slightly more than half the range: a form error of 1.001 gives 0.501. Residuals balanced
    // around zero, at most 0.5005 here, therefore all pass, and only a lopsided spread loses
    // points.
    const double keep = (formError - 0.001) * 0.5 + 0.001;
    int kept = 0;
    // The kept points are packed to the front of the same array. This is sound because kept never
    // runs ahead of i, so no unread point is overwritten.
    for (int i = 0; i < n; ++i)
      if (std::fabs(Radial(circle, points[i])) < keep) points[kept++] = points[i];
    // With nothing dropped, a refit would see the same points again, so further rounds could not
    // improve the circle.
    if (kept == n) break;
    n = kept;
    // Too few points for a refit: the circle of the previous round stays and the error is reported
    // as the limit. A failed refit below zeroes the circle instead, and both outcomes still count
    // as done.
    if (n < 3) {
      formError = limit;
      break;
    }
    // Refits leave the radius free even when the first fit was made with an expected radius.
    Circle next;
    if (FitCircleToPoints(&next, points, n, &extremes) != FitCode::kOk) {
      circle = Circle{};
      formError = limit;
      break;
    }
    circle = next;
    formError = extremes.range;
  }
  // With an expected radius, a circle resting on under a fiftieth of the points is discarded: from
  // 500 points at least 10 must remain. The division is whole-number, so contours of fewer than 50
  // points are never rejected here.
  if (!byFormError && n < initial / 50) circle = Circle{};
  int on = 0;
  for (const BlobPoint* p = blob.contour.first; p; p = p->next) {
    const double d = std::hypot(p->x - circle.x, p->y - circle.y);
    const double off = std::fabs(d - circle.radius);
    // Coverage walks the whole contour, including points beyond the fit array's capacity, to match
    // the division by contourCount. With 90 of 120 points within 2 pixels of the circle it is 75.
    // A point exactly 2 pixels off counts only in form-error mode.
    on += d > 0.0 && (byFormError ? off <= 2.0 : off < 2.0);
  }
  blob.circleCoverage = 100.0 * on / blob.contourCount;
  blob.toleranceCircle = AsBlobCircle(circle);
  blob.toleranceFormError = formError;
  blob.toleranceFitDone = 1;
}

void EnsurePlainCircles(BlobRecord& blob) {
  // Only the all-points flag guards the work, so once that fit succeeds, an inner or outer fit
  // that failed is not tried again.
  if (blob.allFitDone) return;
  blob.allCircle = blob.innerCircle = blob.outerCircle = {};
  blob.innerFitDone = blob.outerFitDone = 0;
  FitPoint* points = FitPoints().data();
  const int n = blob.contourCount == 0 ? 0 : ContourToFitPoints(blob, points);
  Circle all;
  if (n < 3 || FitCircleToPoints(&all, points, n, nullptr) != FitCode::kOk) return;
  blob.allCircle = AsBlobCircle(all);
  blob.allFitDone = 1;
  for (const bool inner : {true, false}) {
    FitPoint* selected = Selection();
    int m = 0;
    for (int i = 0; i < n; ++i) {
      const double d = std::hypot(points[i].x - all.x, points[i].y - all.y);
      // Points exactly on the circle belong to neither side, and a point on the centre itself is
      // left out of the inner set.
      if (inner ? d > 0.0 && d < all.radius : d > all.radius) selected[m++] = points[i];
    }
    Circle fit;
    // Moves on rather than returning, so a failed inner fit does not prevent the outer one.
    if (m < 3 || FitCircleToPoints(&fit, selected, m, nullptr) != FitCode::kOk) continue;
    (inner ? blob.innerCircle : blob.outerCircle) = AsBlobCircle(fit);
    (inner ? blob.innerFitDone : blob.outerFitDone) = 1;
  }
}

void FillPixelList(BlobList& list, BlobRecord& blob) {
  const BlobFamilyState& family = BlobFamily();
  // A non-empty pixel list is left alone, which keeps repeated queries from appending the same
  // pixels twice.
  if (!family.contourMode || !blob.pixels.Empty() || !ChooseSlot(list.slot)) return;
  const VisionState& state = State();
  Foreground band;
  band.SetBand(family.test, family.low, family.high);
  // The bounds are tested first, so the filter is evaluated only inside the region; its result
  // then indexes the band's table of passing values.
  const auto inside = [&](int x, int y) {
    return x >= family.firstColumn && x <= family.lastColumn && y >= family.firstRow &&
           y <= family.lastRow &&
           band.passes[static_cast<size_t>(NeighbourhoodFilter(state, x, y))];
  };
  std::vector<const BlobPoint*> sorted;
  FillInterior(blob, sorted, inside, [&](int x, int y) {
    // The nodes belong to the list's arena, not to the blob, and live until the arena is cleared
    // or the list is freed. A null node, from a full arena or short memory, is reported to the
    // fill as false.
    BlobPoint* node = list.arena.New(x, y);
    if (!node) return false;
    // The arena hands out nodes with grey 0, so the grey is read here from the image of the slot
    // chosen above.
    node->grey = state.currentImage[state.IndexOf(x, y)];
    blob.pixels.Append(node);
    return true;
  });
}

namespace {

bool StoreEllipse(BlobEllipseFit& fit, const Conic& conic, int points, const BlobPoint* list,
                  int flags, const BlobRecord& blob) {
  EllipseGeometry g;
  // Nothing in the record changes before the conversion succeeds, so after a failure done stays
  // unset and a later query fits again.
  if (!ConicToEllipse(conic, list, flags, blob.centroidX, blob.centroidY, &g)) return false;
  fit.done = 1;
  fit.conic = conic;
  fit.pointCount = points;
  fit.centreX = g.centreX;
  fit.centreY = g.centreY;
  fit.majorLine = g.majorLine;
  fit.majorAngle = g.majorAngle;
  fit.semiMajor = g.majorHalf;
  fit.minorLine = g.minorLine;
  fit.minorAngle = g.minorAngle;
  fit.semiMinor = g.minorHalf;
  // Order matters: both major ends, then both minor ends, each as x, y. GetEllipseBlob reads them
  // back by index.
  fit.axisEnds = {g.major1.x, g.major1.y, g.major2.x, g.major2.y,
                  g.minor1.x, g.minor1.y, g.minor2.x, g.minor2.y};
  return true;
}

bool EnsureAllPointsEllipse(BlobRecord& blob, int flags) {
  BlobEllipseFit& fit = blob.ellipses[kAllPoints];
  // Once cached, the ellipse is returned whatever flags the later call passes.
  if (fit.done) return true;
  if (blob.contourCount == 0) return false;
  FitPoint* points = FitPoints().data();
  const int n = ContourToFitPoints(blob, points);
  Conic conic;
  return n >= 7 && FitConicDirect(&conic, n, points) == FitCode::kOk &&
         StoreEllipse(fit, conic, n, blob.contour.first, flags, blob);
}

// The contour points outside (value > 0) or inside (< 0) the all-points conic.
void EnsureSideEllipse(BlobRecord& blob, int flags, bool outer) {
  BlobEllipseFit& fit = blob.ellipses[outer ? kOuter : kInner];
  // The all-points conic is the dividing line for both sides, so it must exist first.
  if (fit.done || !EnsureAllPointsEllipse(blob, flags)) return;
  const Conic& all = blob.ellipses[kAllPoints].conic;
  FitPoint* points = FitPoints().data();
  // The contour is loaded again because a cached all-points ellipse leaves FitPoints() untouched,
  // possibly holding another blob's points.
  const int n = ContourToFitPoints(blob, points);
  FitPoint* selected = Selection();
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const double v = ConicValue(all, points[i].x, points[i].y);
    if (outer ? v > 0.0 : v < 0.0) selected[m++] = points[i];
  }
  Conic conic;
  if (m >= 7 && FitConicDirect(&conic, m, selected) == FitCode::kOk)
    StoreEllipse(fit, conic, m, blob.pixels.first, flags, blob);
}

// Refits without the points whose algebraic residual is beyond half the range, while the
// range is not below the tolerance: 32 refits at most.
void EnsureRobustEllipse(BlobRecord& blob, int flags, double tolerance) {
  BlobEllipseFit& fit = blob.ellipses[kRobust];
  if (fit.done || blob.contourCount == 0) return;
  FitPoint* points = FitPoints().data();
  int n = ContourToFitPoints(blob, points);
  Conic conic;
  FitExtremes extremes;
  if (n < 7 || FitConicDirectWithResiduals(&conic, n, points, &extremes) != FitCode::kOk) return;
  int fitted = n;
  for (int round = 0; round < 32 && extremes.range >= tolerance; ++round) {
    const double keep = (extremes.range - 0.001) * 0.5 + 0.001;
    int kept = 0;
    for (int i = 0; i < n; ++i)
      if (std::fabs(ConicValue(conic, points[i].x, points[i].y)) < keep) points[kept++] = points[i];
    if (kept == n) break;
    n = kept;
    Conic next;
    FitExtremes nextExtremes;
    // The refit goes into next and nextExtremes, so when it fails or 6 or fewer points remain, the
    // last good conic is kept and stored. This differs from the tolerance circle, which a failed
    // refit zeroes.
    if (n <= 6 || FitConicDirectWithResiduals(&next, n, points, &nextExtremes) != FitCode::kOk)
      break;
    conic = next;
    extremes = nextExtremes;
    // Counts the points behind the conic being kept; n may already have shrunk for a refit that
    // failed.
    fitted = n;
  }
  StoreEllipse(fit, conic, fitted, blob.contour.first, flags, blob);
}

// Up to n points of a list as integer centred positions; 0 for null arrays with points to
// copy.
int CopyPoints(const BlobList& list, const PointList& points, int n, int* count, int* xs, int* ys) {
  // With n at 0 or below, or an empty list, null arrays are accepted and the call succeeds with a
  // count of 0.
  if (n > 0 && points.first && (!xs || !ys)) return 0;
  int copied = 0;
  // Ends at the list's end or after n points, so count is the number copied, not the list's
  // length: 40 points with n = 100 give 40, with n = 10 give 10.
  for (const BlobPoint* p = points.first; p && copied < n; p = p->next, ++copied)
    ToCentred(State(), list.slot, p->x, p->y, xs + copied, ys + copied);
  if (count) *count = copied;
  return 1;
}

}  // namespace
}  // namespace pixora

extern "C" {

int RemoveAllBlobs() {
  if (!pixora::State().initialised) return 0;
  // Frees the records together with the arena that holds their points. Blob queries then return 0
  // until a new list exists.
  pixora::FreeBlobList();
  return 1;
}

int GetValueBlob(int index, double* x, double* y, double* area, double* contourCount, double* greyX,
                 double* greyY, double* greySum, double* meanGrey, double* backgroundMean) {
  using namespace pixora;
  BlobList* list = nullptr;
  const BlobRecord* blob = QueriedBlob(index, &list);
  if (!blob) return 0;
  const ListFrame frame(*list);
  // The mean grey of the scanned pixels outside this blob.
  const int64_t outside = list->regionPixelCount - int64_t{blob->greyCount};
  // Takes the blob's share out of the region totals. A region sum of 100000 over 1000 pixels and a
  // blob sum of 60000 over 400 give 40000 / 600, about 66.7. The tests avoid a division by zero
  // when the blob covers all scanned pixels.
  const double background =
      blob->greyCount != 0 && list->regionPixelCount != 0 && outside != 0
          ? static_cast<double>(list->regionGreySum - static_cast<int64_t>(blob->greySum)) /
                static_cast<double>(outside)
          : 0.0;
  PutEach({x, y, area, contourCount, greyX, greyY, greySum, meanGrey, backgroundMean},
          {frame.X(blob->centroidX), frame.Y(blob->centroidY), double(blob->area),
           double(blob->contourCount), frame.X(blob->greyCentroidX), frame.Y(blob->greyCentroidY),
           static_cast<double>(blob->greySum),
           blob->greyCount == 0 ? 0.0 : static_cast<double>(blob->greySum / blob->greyCount),
           background});
  return 1;
}

// The flag bits choose the fits: 1 all points, 2 outer, 4 inner, 8 robust, and only the last uses
// tolerance. The result is 1 for any existing blob, even if the fit failed, so callers recognise a
// missing ellipse by its zeros.
int GetEllipseBlob(int index, double* centreX, double* centreY, double* majorAngle,
                   double* majorHalf, double* minorAngle, double* minorHalf, double* major1X,
                   double* major1Y, double* major2X, double* major2Y, double* minor1X,
                   double* minor1Y, double* minor2X, double* minor2Y, int flags, double tolerance) {
  using namespace pixora;
  BlobList* list = nullptr;
  BlobRecord* blob = QueriedBlob(index, &list);
  if (!blob) return 0;
  // A variant never fitted hands back zeros, not the centred place of pixel (0, 0).
  const ListFrame frame(*list);
  const auto put = [&](const BlobEllipseFit& f) {
    const std::array<double, 8>& e = f.axisEnds;
    const std::initializer_list<double*> outs = {
        centreX, centreY, majorAngle, majorHalf, minorAngle, minorHalf, major1X,
        major1Y, major2X, major2Y,    minor1X,   minor1Y,    minor2X,   minor2Y};
    if (!f.done) {
      PutEach(outs, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
      return;
    }
    // Only positions go through the frame; angles and half lengths are handed out as stored.
    PutEach(outs, {frame.X(f.centreX), frame.Y(f.centreY), f.majorAngle, f.semiMajor, f.minorAngle,
                   f.semiMinor, frame.X(e[0]), frame.Y(e[1]), frame.X(e[2]), frame.Y(e[3]),
                   frame.X(e[4]), frame.Y(e[5]), frame.X(e[6]), frame.Y(e[7])});
  };
  // In the order 1, 2, 4, 8: with several bits the last variant's values remain.
  if ((flags & 1) || flags == 0 || flags == kOrderByPoints) {
    EnsureAllPointsEllipse(*blob, flags);
    put(blob->ellipses[kAllPoints]);
  }
  if (flags & 2) {
    EnsureSideEllipse(*blob, flags, true);
    put(blob->ellipses[kOuter]);
  }
  if (flags & 4) {
    EnsureSideEllipse(*blob, flags, false);
    put(blob->ellipses[kInner]);
  }
  // With flags 10 the outer ellipse is written first and then replaced by the robust one, though
  // both remain cached in the record.
  if (flags & 8) {
    EnsureRobustEllipse(*blob, flags, tolerance);
    put(blob->ellipses[kRobust]);
  }
  return 1;
}

int GetDimensionBlob(int index, double* topX, double* topY, double* bottomX, double* bottomY,
                     double* rightX, double* rightY, double* leftX, double* leftY,
                     double* topProjectionX, double* topProjectionY, double* bottomProjectionX,
                     double* bottomProjectionY, double* rightProjectionX, double* rightProjectionY,
                     double* leftProjectionX, double* leftProjectionY) {
  using namespace pixora;
  BlobList* list = nullptr;
  BlobRecord* blob = QueriedBlob(index, &list);
  if (!blob || !blob->contour.first) return 0;
  // The first point wins ties.
  const BlobPoint *top = blob->contour.first, *bottom = top, *left = top, *right = top;
  for (const BlobPoint* p = top; p; p = p->next) {
    // Rows count downward, so the top is the smallest y.
    if (p->y < top->y) top = p;
    if (p->y > bottom->y) bottom = p;
    if (p->x < left->x) left = p;
    if (p->x > right->x) right = p;
  }
  const Point2 t = RefinedPoint(*list, top->x, top->y),
               b = RefinedPoint(*list, bottom->x, bottom->y);
  const Point2 l = RefinedPoint(*list, left->x, left->y),
               r = RefinedPoint(*list, right->x, right->y);
  const double cx = blob->centroidX, cy = blob->centroidY;
  // The side projections keep the whole-pixel column of the extreme point.
  blob->extremePoints = {t.x, t.y, b.x, b.y, l.x, l.y, r.x, r.y};
  // Top and bottom are projected onto the centroid's column at their refined rows, left and right
  // onto the centroid's row.
  blob->extremeProjections = {cx, t.y, cx, b.y, double(left->x), cy, double(right->x), cy};
  blob->extremesDone = 1;
  const ListFrame f(*list);
  // The outputs take right before left, while the record above stores left before right. Both
  // lists here must keep the same order.
  PutEach({topX, topY, bottomX, bottomY, rightX, rightY, leftX, leftY, topProjectionX,
           topProjectionY, bottomProjectionX, bottomProjectionY, rightProjectionX, rightProjectionY,
           leftProjectionX, leftProjectionY},
          {f.X(t.x), f.Y(t.y), f.X(b.x), f.Y(b.y), f.X(r.x), f.Y(r.y), f.X(l.x), f.Y(l.y), f.X(cx),
           f.Y(t.y), f.X(cx), f.Y(b.y), f.X(right->x), f.Y(cy), f.X(left->x), f.Y(cy)});
  return 1;
}

int GetCircleBlob(int index, double tolerance, double* radius, double* centreX, double* centreY,
                  double* coverage, int plainFits, double* outerRadius, double* outerX,
                  double* outerY, double* innerRadius, double* innerX, double* innerY,
                  double* allRadius, double* allX, double* allY) {
  using namespace pixora;
  // Cleared before the lookup, so a refused index still leaves these four at zero. The nine
  // plain-fit outputs are not touched in that case, nor when plainFits is 0.
  PutEach({radius, centreX, centreY, coverage}, {0.0, 0.0, 0.0, 0.0});
  BlobList* list = nullptr;
  BlobRecord* blob = QueriedBlob(index, &list);
  if (!blob) return 0;
  // A circle never fitted, or zeroed by its refinement, hands back zeros.
  const ListFrame f(*list);
  const auto put = [&](bool done, const BlobCircle& c, double* r, double* x, double* y) {
    // The done flag alone is not enough, since a circle zeroed during refinement is still marked
    // done.
    if (done && c.radius != 0.0)
      PutEach({r, x, y}, {c.radius, f.X(c.centreX), f.Y(c.centreY)});
    else
      PutEach({r, x, y}, {0.0, 0.0, 0.0});
  };
  EnsureToleranceCircle(*blob, tolerance);
  put(blob->toleranceFitDone, blob->toleranceCircle, radius, centreX, centreY);
  if (coverage) *coverage = blob->toleranceFitDone ? blob->circleCoverage : 0.0;
  if (plainFits) {
    EnsurePlainCircles(*blob);
    put(blob->outerFitDone, blob->outerCircle, outerRadius, outerX, outerY);
    put(blob->innerFitDone, blob->innerCircle, innerRadius, innerX, innerY);
    put(blob->allFitDone, blob->allCircle, allRadius, allX, allY);
  }
  return 1;
}

int GetAllPixelsBlob(int index, int n, int* count, int* xs, int* ys) {
  using namespace pixora;
  // Set before the lookup so that a return of 0 leaves a count of 0.
  if (count) *count = 0;
  BlobList* list = nullptr;
  BlobRecord* blob = QueriedBlob(index, &list);
  if (!blob) return 0;
  // Must come before the copy: a contour-mode blob can still have an empty pixel list, which is
  // filled on the first request.
  FillPixelList(*list, *blob);
  return CopyPoints(*list, blob->pixels, n, count, xs, ys);
}

int GetEdgeBlob(int index, int n, int* count, int* xs, int* ys) {
  using namespace pixora;
  if (count) *count = 0;
  BlobList* list = nullptr;
  const BlobRecord* blob = QueriedBlob(index, &list);
  if (!blob) return 0;
  return CopyPoints(*list, blob->contour, n, count, xs, ys);
}

}  // extern "C"
