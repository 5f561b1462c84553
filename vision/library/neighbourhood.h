#pragma once
// Pixel-level tools the region, threshold and blob families share: the clamped pixel reader,
// the smoothing kernels of the stored filter selection, the iterative-selection threshold,
// relaxation binarisation and matrices of doubles.
#include <algorithm>
#include <array>
#include <cstdint>

#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {

// The pixel of a picture at column c and picture row r, the nearest pixel inside for a
// position outside: every window that can reach past the picture reads through this.
inline uint8_t ClampedPixel(const VisionState& state, const uint8_t* image, int64_t column,
                            int64_t row) {
  column = std::clamp<int64_t>(column, 0, state.width - 1);
  row = std::clamp<int64_t>(row, 0, state.height - 1);
  return image[state.IndexOf(static_cast<int>(column), static_cast<int>(row))];
}

using Histogram = std::array<int64_t, 256>;

// The half size of a kernel type's square window (0 for a type that leaves the pixel).
int FilterRadius(int type);

// The value of the pixel at (column, row) of the current image after the stored filter
// selection; integer sums, truncating divisions. Reads only.
int NeighbourhoodFilter(const VisionState& state, int64_t column, int64_t row);

// The stored selection's kernel over the rectangle [left, right) x [top, bottom) of the
// current image into out (row-major, the rectangle's width): the same integers as
// NeighbourhoodFilter, from box sums. sums has room for the width + 8 column sums.
void FilterRectangle(const VisionState& state, const Region& box, uint8_t* out, int* sums);
constexpr int64_t kFilterSumsMargin = 8;

// A region in pixel terms: b > 0 the rectangle of columns x0 ... x0 + a - 1 and rows
// y0 ... y0 + b - 1, otherwise the circle of centre (x0, y0), radius a and hole |b|. The box
// may reach past the picture.
Region PixelRegion(int64_t x0, int64_t y0, int64_t a, int64_t b);

// The histogram of a region through the clamped reader.
Histogram HistogramOf(const VisionState& state, const uint8_t* image, const Region& region);

// Iterative selection on a histogram; at most 256 passes (two thresholds can map onto each
// other), an empty histogram gives 0. With boundedEnds an empty side near the ends of the
// level range ends the search at 254 or 0.
int IntermeansOfHistogram(const Histogram& histogram, bool boundedEnds);
int IterativeThreshold(const VisionState& state, int64_t x0, int64_t y0, int64_t a, int64_t b);
// IterativeThreshold of the 128 x 128 window around a pixel, raised by the low byte of a
// percent.
int LocalThreshold(const VisionState& state, int64_t column, int64_t row, int percent);

// Turns the region (pixel terms, inside the picture) of the current image into 0 and 255;
// false, the image untouched, when its matrices cannot be allocated.
bool RelaxationBinarise(VisionState& state, int64_t x0, int64_t y0, int64_t a, int64_t b);

// rows x columns doubles, all 0; null when any allocation fails (nothing left allocated).
double** AllocMatrix(int rows, int columns);
void FreeMatrix(double** matrix, int rows);

}  // namespace pixora
