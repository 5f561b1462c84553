// A blob's extent along the picture's axes: two sides through its extreme contour points,
// two from lines fitted to its halves, each moved onto the grey edge near it.
#include <array>
#include <cmath>
#include <optional>

#include "vision/library/blob_measures.h"
#include "vision/library/pixora.h"

namespace pixora {
namespace {

// The measurement is one for both axes, worked in (u, v): u along the measured axis (the
// column for the x-rectangle, the row for the y-rectangle), v across it.
enum class Axis { kX, kY };

constexpr int kLongestCoordinate = kMaxHeight + 1;

// One point per u, keeping the larger (or smaller) v, of the contour points on one side of
// the centroid; false when the half reaches the array's size.
class Half {
 public:
  bool Collect(const BlobRecord& blob, Axis axis, double centreV, bool larger) {
    static std::array<int, kLongestCoordinate> indexOf = [] {
      std::array<int, kLongestCoordinate> a;
      a.fill(-1);
      return a;
    }();
    n_ = 0;
    bool full = false;
    for (const BlobPoint* p = blob.contour.first; p && !full; p = p->next) {
      const int u = axis == Axis::kX ? p->x : p->y, v = axis == Axis::kX ? p->y : p->x;
      if (larger ? !(v > centreV) : !(v < centreV)) continue;
      if (u < 0 || u >= kLongestCoordinate) continue;
      int& at = indexOf[static_cast<size_t>(u)];
      if (at >= 0) {
        double& kept = points_[static_cast<size_t>(at)].y;
        kept = larger ? std::fmax(kept, v) : std::fmin(kept, v);
        continue;
      }
      if (n_ == kFitPointCapacity - 1) full = true;
      at = n_;
      points_[static_cast<size_t>(n_++)] = {double(u), double(v), 0.0};
    }
    for (int i = 0; i < n_; ++i) indexOf[static_cast<size_t>(points_[size_t(i)].x)] = -1;
    return !full;
  }

  // The line through the half, refitted without the points beyond half the residual range
  // until none is dropped or two or fewer would remain; false below 2 points.
  bool FitLine(Line* line) {
    FitExtremes extremes;
    if (n_ < 2 || FitLineToPoints(line, points_.data(), n_, &extremes) != FitCode::kOk)
      return false;
    for (int round = 0; round < 64; ++round) {
      const double keep = (extremes.range - 0.001) * 0.5 + 0.001;
      int kept = 0;
      for (int i = 0; i < n_; ++i) {
        const FitPoint& p = points_[static_cast<size_t>(i)];
        if (std::fabs(LineResidual(*line, p.x, p.y)) < keep) points_[size_t(kept++)] = p;
      }
      if (kept == n_ || kept <= 2) break;
      n_ = kept;
      Line next;
      if (FitLineToPoints(&next, points_.data(), n_, &extremes) != FitCode::kOk) break;
      *line = next;
    }
    return true;
  }

 private:
  FitPointArray points_;
  int n_ = 0;
};

Point2 ToPixelTerms(Axis axis, double u, double v) {
  return axis == Axis::kX ? Point2{u, v} : Point2{v, u};
}

struct Extent {
  // In (u, v): corners (u min, v large), (u max, v large), (u min, v small), (u max, v small),
  // then (u max, centre v) and (u min, centre v); the extent across.
  std::array<double, 13> values{};
};

// The first edge of strength above 7 on a search from start (integer centred, with the
// scan's and band's vertical components counting rows downward) moves v by p + shift.
double SearchedEdge(const BlobList& list, Axis axis, double u, double v, bool larger) {
  const VisionState& state = State();
  const Point2 pixel = ToPixelTerms(axis, u, v);
  int x = 0, y = 0;
  ToCentred(state, list.slot, RoundHalfAway(pixel.x), RoundHalfAway(pixel.y), &x, &y);
  int sx, sy, dx, dy, bx, by;
  if (axis == Axis::kX) {
    sx = x + 29, sy = larger ? y - 20 : y + 20;
    dx = 0, dy = larger ? 26 : -26;
    bx = -60, by = 0;
  } else {
    sx = larger ? x + 20 : x - 20, sy = y - 29;
    dx = larger ? -26 : 26, dy = 0;
    bx = 0, by = 60;
  }
  int count = 0, threshold = 0, grey = 0, ex = 0, ey = 0, strength = 0;
  double p = 0.0;
  if (LineEdgeLocator(sx, sy, dx, dy, bx, by, 2, &count, &threshold, list.slot) == 0 ||
      GetEdgeByPosition(1, 7, &grey, &ex, &ey, &strength, &p, list.slot) == 0)
    return v;
  return v + p + (larger ? 21.0 : -20.0);
}

std::optional<Extent> Measure(const BlobList& list, const BlobRecord& blob, Axis axis) {
  if (!blob.contour.first) return std::nullopt;
  const double cu = axis == Axis::kX ? blob.centroidX : blob.centroidY;
  const double cv = axis == Axis::kX ? blob.centroidY : blob.centroidX;
  static Half large, small;
  Line largeLine, smallLine;
  if (!large.Collect(blob, axis, cv, true) || !small.Collect(blob, axis, cv, false) ||
      !large.FitLine(&largeLine) || !small.FitLine(&smallLine))
    return std::nullopt;
  const auto refinedU = [&](bool largest) {
    const Point2 p = ExtremeContourPoint(blob, axis == Axis::kX, largest);
    const Point2 r = RefinedPoint(list, int(p.x), int(p.y));
    return axis == Axis::kX ? r.x : r.y;
  };
  const double uMax = refinedU(true), uMin = refinedU(false);
  // The fitted lines at the centroid's u: a·u − b·v + k = 0 with u − cu = 0.
  const Line across{1.0, 0.0, -cu};
  Point2 onLarge, onSmall;
  if (IntersectElementLines(&onLarge, largeLine, across) != FitCode::kOk ||
      IntersectElementLines(&onSmall, smallLine, across) != FitCode::kOk)
    return std::nullopt;
  const double vLarge = SearchedEdge(list, axis, onLarge.x, onLarge.y, true);
  const double vSmall = SearchedEdge(list, axis, onSmall.x, onSmall.y, false);
  const Point2 corners[6] = {ToPixelTerms(axis, uMin, vLarge), ToPixelTerms(axis, uMax, vLarge),
                             ToPixelTerms(axis, uMin, vSmall), ToPixelTerms(axis, uMax, vSmall),
                             ToPixelTerms(axis, uMax, cv),     ToPixelTerms(axis, uMin, cv)};
  Extent extent;
  for (size_t i = 0; i < 6; ++i) {
    extent.values[2 * i] = corners[i].x;
    extent.values[2 * i + 1] = corners[i].y;
  }
  extent.values[12] = std::fabs(vLarge - vSmall);
  return extent;
}

// Runs the measurement, stores it and hands back its first `written` values converted.
int MeasureAndStore(int index, double tolerance, Axis axis, std::array<double*, 13> outs,
                    int written) {
  BlobList* list = nullptr;
  BlobRecord* blob = QueriedBlob(index, &list);
  if (!blob) return 0;
  EnsureToleranceCircle(*blob, tolerance);
  const std::optional<Extent> extent = Measure(*list, *blob, axis);
  if (!extent) return 1;
  if (axis == Axis::kX) {
    blob->xRectangleDone = 1;
    blob->xRectangle = extent->values;
  } else {
    blob->yRectangleDone = 1;
    blob->yRectangle = extent->values;
  }
  const ListFrame frame(*list);
  for (int i = 0; i < written; ++i) {
    const double v = extent->values[static_cast<size_t>(i)];
    if (double* out = outs[static_cast<size_t>(i)])
      *out = i == 12 ? v : i % 2 == 0 ? frame.X(v) : frame.Y(v);
  }
  return 1;
}

}  // namespace

Point2 ExtremeContourPoint(const BlobRecord& blob, bool byColumn, bool largest) {
  const auto u = [&](const BlobPoint* p) { return byColumn ? p->x : p->y; };
  const auto v = [&](const BlobPoint* p) { return byColumn ? p->y : p->x; };
  const BlobPoint* extreme = blob.contour.first;
  if (!extreme) return {};
  int extremeV = v(extreme);
  bool toggle = false;
  for (const BlobPoint* p = blob.contour.first; p; p = p->next) {
    if (largest ? u(p) > u(extreme) : u(p) < u(extreme)) {
      extreme = p;
      extremeV = v(p);
      toggle = false;
    } else if (u(p) == u(extreme)) {
      if (!toggle) extremeV = v(p);
      toggle = !toggle;
    }
  }
  return byColumn ? Point2{double(u(extreme)), double(extremeV)}
                  : Point2{double(extremeV), double(u(extreme))};
}

}  // namespace pixora

extern "C" {

int GetXAxesRectBlob(int index, double tolerance, double* bottomLeftX, double* bottomLeftY,
                     double* bottomRightX, double* bottomRightY, double* topLeftX, double* topLeftY,
                     double* topRightX, double* topRightY, double* rightX, double* rightY,
                     double* leftX, double* leftY, double* height) {
  return pixora::MeasureAndStore(
      index, tolerance, pixora::Axis::kX,
      {bottomLeftX, bottomLeftY, bottomRightX, bottomRightY, topLeftX, topLeftY, topRightX,
       topRightY, rightX, rightY, leftX, leftY, height},
      13);
}

int GetYAxesRectBlob(int index, double tolerance, double* topRightX, double* topRightY,
                     double* bottomRightX, double* bottomRightY, double* topLeftX, double* topLeftY,
                     double* bottomLeftX, double* bottomLeftY, double* bottomX, double* bottomY,
                     double* topX, double* topY, double* width) {
  return pixora::MeasureAndStore(
      index, tolerance, pixora::Axis::kY,
      {topRightX, topRightY, bottomRightX, bottomRightY, topLeftX, topLeftY, bottomLeftX,
       bottomLeftY, bottomX, bottomY, topX, topY, width},
      13);
}

int GetXYAxesRectBlob(int index, double tolerance, double* topRightX, double* topRightY,
                      double* bottomRightX, double* bottomRightY, double* topLeftX,
                      double* topLeftY, double* bottomLeftX, double* bottomLeftY, double*, double*,
                      double*, double*, double*, double*, double*, double*, double*, double*,
                      double*, double*, double*, double*, double*, double*, double*, double*,
                      double*, double*) {
  return pixora::MeasureAndStore(index, tolerance, pixora::Axis::kY,
                                 {topRightX, topRightY, bottomRightX, bottomRightY, topLeftX,
                                  topLeftY, bottomLeftX, bottomLeftY},
                                 8);
}

}  // extern "C"
