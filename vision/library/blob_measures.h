#pragma once
// What the per-blob queries share: the queried record, the conversion of its pixel terms with
// the list's slot, its contour as fit points and the tolerance circle.
#include <initializer_list>

#include "vision/library/blobs.h"
#include "vision/library/fits.h"
#include "vision/library/state.h"

namespace pixora {

// The blob and its list, or null when the library is closed, there is no list or the index
// is outside 1 ... count.
BlobRecord* QueriedBlob(int index, BlobList** list);

// Pixel terms to centred coordinates with the unrounded offsets of the list's slot.
struct ListFrame {
  double halfWidth, halfHeight, xOffset, yOffset;
  explicit ListFrame(const BlobList& list);
  double X(double column) const { return column - halfWidth - xOffset; }
  double Y(double row) const { return -(row - halfHeight + yOffset); }
};

// Writes each value whose address is given.
void PutEach(std::initializer_list<double*> outs, std::initializer_list<double> values);

// The first 2560 contour points as (column, row) into points; their number.
int ContourToFitPoints(const BlobRecord& blob, FitPoint* points);

// The tolerance circle, fitted once per blob (done flag), with its form error and coverage.
void EnsureToleranceCircle(BlobRecord& blob, double tolerance);

// The contour point of the list's slot moved onto the nearest edge within a pixel, in pixel
// terms; a coordinate without an edge, or a slot no longer filled, keeps the pixel's.
Point2 RefinedPoint(const BlobList& list, int column, int row);

// The plain circles of all contour points and of those strictly inside and outside the
// first, once (done flags); until the first succeeds every call starts again from zeros.
void EnsurePlainCircles(BlobRecord& blob);

// The pixel list of a contour-mode blob from the interior fill, once, with the bounds,
// thresholds and test of its extraction and the filter selection as it stands now.
void FillPixelList(BlobList& list, BlobRecord& blob);

// The ellipse fits in the record: all points, robust, outer points, inner points.
enum EllipseVariant { kAllPoints = 0, kRobust = 1, kOuter = 2, kInner = 3 };

// The contour point of largest (or smallest) column (or row), as (column, row). On an equal
// column the row alternates between being taken and kept, the first point included: of two
// points on the extreme column after the first point the second one's row wins.
Point2 ExtremeContourPoint(const BlobRecord& blob, bool byColumn, bool largest);

}  // namespace pixora
