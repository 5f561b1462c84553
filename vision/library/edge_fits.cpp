// Lines and circles fitted to the outline of a blob or an intersected shape inside a region,
// with the refinement by tolerance.
#include <initializer_list>
#include <optional>

#include "vision/library/blobs.h"
#include "vision/library/fits.h"
#include "vision/library/pixora.h"
#include "vision/library/shapes.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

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

enum class WhenFull { kFail, kStop };

// The region's outline points in centred coordinates (unrounded offsets) into FitPoints();
// the count, or nullopt without an outline or when a full array means failure.
std::optional<int> CollectCentred(int kind, int index, int x, int y, int width, int height,
                                  WhenFull full) {
  const VisionState& state = State();
  if (state.openCount < 1) return std::nullopt;
  FitPointArray& points = FitPoints();
  int n = 0;
  bool overflow = false;
  // The region's corner needs the slot, which the outline's list names: read it first.
  const std::optional<int> slot = WalkOutline(kind, index, [](int, int) { return false; });
  if (!slot || *slot < 0 || *slot >= kSlotCount) return std::nullopt;
  const PixelPoint corner = ToPixel(state, *slot, x, y);
  const ImageSlot& image = state.images[static_cast<size_t>(*slot)];
  WalkOutline(kind, index, [&](int column, int row) {
    if (column < corner.column || column > corner.column + int64_t{width} || row < corner.row ||
        row > corner.row + int64_t{height})
      return true;
    if (n == kFitPointCapacity) {
      overflow = true;
      return false;
    }
    points[static_cast<size_t>(n++)] = {column - state.halfWidth - image.xOffset,
                                        -(row - state.halfHeight + image.yOffset), 0.0};
    return true;
  });
  if (overflow && full == WhenFull::kFail) return std::nullopt;
  return n;
}

// The six outputs of a fit, each written when its address is given.
void PutOutputs(std::initializer_list<double*> outs, std::initializer_list<double> values) {
  auto value = values.begin();
  for (double* out : outs) {
    if (out) *out = *value;
    ++value;
  }
}

}  // namespace
}  // namespace pixora

extern "C" {

int GetBestEdgeLineOnRegion(int kind, int index, int x, int y, int width, int height,
                            double tolerance, double* k, double* a, double* b, double* deviation,
                            double* smallest, double* largest) {
  using namespace pixora;
  std::optional<int> n = CollectCentred(kind, index, x, y, width, height, WhenFull::kFail);
  if (!n) return 0;
  Line line;
  FitExtremes extremes;
  if (FitLineToPoints(&line, FitPoints().data(), *n, &extremes) != FitCode::kOk) return 0;
  const double d = RefineLineFit(&line, &extremes, FitPoints().data(), &*n, tolerance);
  PutOutputs({k, a, b, deviation, smallest, largest},
             {line.k, line.a, line.b, d, extremes.smallest, extremes.largest});
  return 1;
}

int GetBestEdgeCircleOnRegion(int kind, int index, int x, int y, int width, int height,
                              double tolerance, double* radius, double* cx, double* cy,
                              double* deviation, double* smallest, double* largest) {
  using namespace pixora;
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

}  // extern "C"
