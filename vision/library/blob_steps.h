#pragma once
// The steps of GetAllBlobs that live in files of their own: the foreground test, the
// contour-chain mode, hole filling and thinning, the statistics.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "vision/library/blobs.h"
#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {

struct BlobArguments {
  int x, y, s1, s2, kind, p1, p2, contourMode, area, filter, filterTolerance, sortByDistance,
      percent, slot;
};

// The tested value of every pixel of the scanned rectangle and one pixel around it, and the
// test: a band table or, for local thresholds, a threshold per pixel.
struct Foreground {
  int64_t pictureWidth = 0, pictureHeight = 0;
  int64_t left = 0, top = 0, width = 0, height = 0;
  std::unique_ptr<uint8_t[]> values;
  std::unique_ptr<uint8_t[]> thresholds;
  std::array<bool, 256> passes{};
  bool bright = true;

  void SetBand(BlobTest test, uint8_t low, uint8_t high);
  // A position outside the picture reads the nearest pixel inside.
  bool Passes(int64_t column, int64_t row) const;
  // A pixel of the plane, no clamping.
  bool PassesInside(int64_t column, int64_t row) const {
    const auto i = static_cast<size_t>((row - top) * width + (column - left));
    if (!thresholds) return passes[values[i]];
    return bright ? values[i] >= thresholds[i] : values[i] <= thresholds[i];
  }

 private:
  size_t Index(int64_t column, int64_t row) const;
};

// What the blob family keeps between calls besides the list.
struct BlobFamilyState {
  bool contourMode = false;
  // The contour mode's bounds and test, kept for the later interior fill of a blob.
  int64_t firstColumn = 0, lastColumn = 0, firstRow = 0, lastRow = 0;
  uint8_t low = 0, high = 0;
  BlobTest test = BlobTest::Bright;
  ChainList open, closed;
};
BlobFamilyState& BlobFamily();
// The blob list and the chains (the last close).
void FreeBlobFamily();

// The interior of a contour-mode blob, row by row and left to right: between two successive
// contour points of a row that are more than one column apart, when the pixel right of the
// first passes inside(x, y). visit(x, y) false stops. False when memory ran out.
template <class Inside, class Visit>
bool FillInterior(const BlobRecord& blob, std::vector<const BlobPoint*>& sorted, Inside&& inside,
                  Visit&& visit) {
  try {
    sorted.clear();
    sorted.reserve(static_cast<size_t>(blob.contourCount));
    for (const BlobPoint* p = blob.contour.first; p; p = p->next) sorted.push_back(p);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::sort(sorted.begin(), sorted.end(), [](const BlobPoint* a, const BlobPoint* b) {
    return a->y != b->y ? a->y < b->y : a->x < b->x;
  });
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    const BlobPoint& a = *sorted[i];
    const BlobPoint& b = *sorted[i + 1];
    if (a.y != b.y || b.x <= a.x + 1 || !inside(a.x + 1, a.y)) continue;
    for (int x = a.x + 1; x < b.x; ++x) {
      if (!visit(x, static_cast<int>(a.y))) return true;
    }
  }
  return true;
}

int ExtractBlobs(const BlobArguments& arguments);

// Bounding box, sums, grey values and centroids from the blob's pixel list.
void BlobStatistics(const VisionState& state, BlobRecord& blob);
// The centroid and the grey centroid from the sums; (0, 0) for an empty blob or a black one.
void Centroids(BlobRecord& blob);

// The LocalThreshold of every pixel of a width x height rectangle at (left, top), row-major,
// from one histogram that slides along each row.
void LocalThresholdMap(const VisionState& state, int64_t left, int64_t top, int64_t width,
                       int64_t height, int percent, uint8_t* out);

// Fills small holes, bridges line ends, thins and removes staircases; the pixel list, area
// and contour list become the skeleton's. False when memory ran out (the blob unchanged).
bool ThinBlob(BlobList& list, BlobRecord& blob);

// The contour-chain mode: closed chains become blobs with interior areas.
void ExtractContours(const VisionState& state, BlobList& list, const Region& clamped,
                     const Region& scan, const Foreground& fg);

}  // namespace pixora
