/*
 * Smooths pixels of the current image over small square windows, derives grey-level thresholds
 * from histograms, and turns a region into black and white by iterated probabilities. Smoothing
 * has two paths that must give the same integers: pixel by pixel through the clamped reader, or a
 * whole rectangle through running box sums. Thresholding goes from a region to its histogram and
 * then to a fixed point between two class means. Binarisation smooths into a private copy, keeps
 * two probabilities per pixel in matrices it owns, and writes the shared image as its last step.
 */
#include "vision/library/neighbourhood.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace pixora {
namespace {

// Types 1, 4, 6, 8 leave the centre out of the mean; 2, 5, 7, 9 keep it.
bool ExcludesCentre(int type) { return type == 1 || type == 4 || type == 6 || type == 8; }

// Averages the centre with those of its eight neighbours that differ from it by strictly less than
// the tolerance. With centre 100 and tolerance 10, a neighbour of 109 counts and one of 110 does
// not. The centre is counted from the start, so the divisor is at least 1 and a tolerance of 0 or
// less returns the pixel unchanged.
int SigmaFilter(const VisionState& state, const uint8_t* image, int64_t column, int64_t row,
                int tolerance) {
  const int centre = ClampedPixel(state, image, column, row);
  int sum = centre;
  int count = 1;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int value = ClampedPixel(state, image, column + dx, row + dy);
      if (std::abs(value - centre) < tolerance) {
        sum += value;
        ++count;
      }
    }
  }
  return sum / count;
}

// Box means over a rectangle: vertical sums per column of the window rows (edge columns
// replicated), then a running horizontal sum. A constant divisor keeps the division cheap.
template <int R, bool Exclude>
void BoxRows(const VisionState& state, const uint8_t* image, const Region& box, uint8_t* out,
             int* sums) {
  constexpr int kSide = 2 * R + 1;
  constexpr int kCount = kSide * kSide - (Exclude ? 1 : 0);
  const int64_t width = box.right - box.left;
  // Columns that really exist in the picture. The box itself must lie inside it, because the
  // centre pixels below are read without clamping; only the margin of R columns on either side may
  // fall outside.
  const int64_t low = std::max<int64_t>(0, box.left - R);
  const int64_t high = std::min<int64_t>(state.width, box.right + R);
  const uint8_t* rows[kSide];
  for (int64_t row = box.top; row < box.bottom; ++row) {
    for (int dy = -R; dy <= R; ++dy) {
      const int64_t source = std::clamp<int64_t>(row + dy, 0, state.height - 1);
      rows[dy + R] = image + state.IndexOf(0, static_cast<int>(source));
    }
    // sums[k] is the column box.left - R + k, clamped to the picture.
    int* real = sums + (low - (box.left - R));
    for (int64_t column = low; column < high; ++column) {
      int sum = 0;
      for (int dy = 0; dy < kSide; ++dy) sum += rows[dy][column];
      real[column - low] = sum;
    }
    // Columns beyond an edge take the sum of the nearest real column, which equals clamping each
    // pixel. With box.left 0 and R 2, real starts at sums + 2, and sums[0] and sums[1] copy
    // real[0].
    for (int64_t k = 0; k < low - (box.left - R); ++k) sums[k] = real[0];
    for (int64_t k = high - (box.left - R); k < width + 2 * R; ++k) sums[k] = real[high - low - 1];
    // Primed with one column fewer than the window holds: each step adds the newest column,
    // divides, then drops the oldest. Changing that order would shift the window by a column.
    int running = 0;
    for (int k = 0; k < kSide - 1; ++k) running += sums[k];
    const uint8_t* centre = rows[R] + box.left;
    uint8_t* target = out + (row - box.top) * width;
    for (int64_t c = 0; c < width; ++c) {
      running += sums[c + kSide - 1];
      const int total = Exclude ? running - centre[c] : running;
      target[c] = static_cast<uint8_t>(total / kCount);
      running -= sums[c];
    }
  }
}

}  // namespace

// Type 3 shares radius 1 with the 3 x 3 means because its window is the same size, though its
// value comes from SigmaFilter.
int FilterRadius(int type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
      return 1;
    case 4:
    case 5:
      return 2;
    case 6:
    case 7:
      return 3;
    case 8:
    case 9:
      return 4;
    default:
      return 0;
  }
}

int NeighbourhoodFilter(const VisionState& state, int64_t column, int64_t row) {
  const uint8_t* image = state.currentImage;
  const int type = state.filterType;
  // Must come before the radius test: type 3 has a radius of 1 and would otherwise be averaged as
  // a plain box.
  if (type == 3) return SigmaFilter(state, image, column, row, state.filterValue);
  const int radius = FilterRadius(type);
  if (radius == 0) return ClampedPixel(state, image, column, row);
  int sum = 0;
  for (int64_t dy = -radius; dy <= radius; ++dy) {
    for (int64_t dx = -radius; dx <= radius; ++dx)
      sum += ClampedPixel(state, image, column + dx, row + dy);
  }
  const int side = 2 * radius + 1;
  // The centre is taken out through the same clamped read that put it in, so the two cancel even
  // for a position outside the picture. Type 4 sums 25 pixels, removes one and divides by 24.
  if (ExcludesCentre(type))
    return (sum - ClampedPixel(state, image, column, row)) / (side * side - 1);
  return sum / (side * side);
}

// Turns the run-time type into template arguments so that each box kernel has its divisor fixed at
// compile time. The radius and centre flag here must agree with FilterRadius and ExcludesCentre,
// or the two smoothing paths would differ. Type 3 and types without a kernel go pixel by pixel and
// leave sums unused.
void FilterRectangle(const VisionState& state, const Region& box, uint8_t* out, int* sums) {
  const uint8_t* image = state.currentImage;
  switch (state.filterType) {
    case 1:
      return BoxRows<1, true>(state, image, box, out, sums);
    case 2:
      return BoxRows<1, false>(state, image, box, out, sums);
    case 4:
      return BoxRows<2, true>(state, image, box, out, sums);
    case 5:
      return BoxRows<2, false>(state, image, box, out, sums);
    case 6:
      return BoxRows<3, true>(state, image, box, out, sums);
    case 7:
      return BoxRows<3, false>(state, image, box, out, sums);
    case 8:
      return BoxRows<4, true>(state, image, box, out, sums);
    case 9:
      return BoxRows<4, false>(state, image, box, out, sums);
    default:
      break;
  }
  const int64_t width = box.right - box.left;
  for (int64_t row = box.top; row < box.bottom; ++row) {
    for (int64_t column = box.left; column < box.right; ++column) {
      out[(row - box.top) * width + (column - box.left)] =
          static_cast<uint8_t>(NeighbourhoodFilter(state, column, row));
    }
  }
}

// The sign of b picks the shape, and a negative a counts as 0. For example (10, 20, 5, -2) is a
// circle about column 10, row 20 with radius 5 and hole 2, boxed by columns 5 to 15 and rows 15 to
// 25; b = 0 gives a circle with hole 0.
Region PixelRegion(int64_t x0, int64_t y0, int64_t a, int64_t b) {
  Region region;
  if (b > 0) {
    region.left = x0;
    region.top = y0;
    region.right = x0 + std::max<int64_t>(a, 0);
    region.bottom = y0 + b;
    return region;
  }
  const int64_t radius = std::max<int64_t>(a, 0);
  region.circle = true;
  region.centreColumn = x0;
  region.centreRow = y0;
  region.radius = radius;
  region.hole = std::llabs(b);
  region.left = x0 - radius;
  region.right = x0 + radius;
  region.top = y0 - radius;
  region.bottom = y0 + radius;
  return region;
}

Histogram HistogramOf(const VisionState& state, const uint8_t* image, const Region& region) {
  Histogram histogram{};
  region.ForEach(
      [&](int column, int row) { ++histogram[ClampedPixel(state, image, column, row)]; });
  return histogram;
}

// Starts at the mean level and moves to the midpoint of the means of the two sides until it stops
// changing; levels equal to the threshold belong to the low side. Ten pixels at 50 and ten at 200
// start at 2500 / 20 = 125, and 2000 / 20 + 500 / 20 = 125 ends the search at once.
int IntermeansOfHistogram(const Histogram& histogram, bool boundedEnds) {
  // Running counts and moments: each pass reads its two sides in constant time.
  std::array<int64_t, 256> counts{}, moments{};
  int64_t count = 0, sum = 0;
  for (int level = 0; level < 256; ++level) {
    count += histogram[level];
    sum += level * histogram[level];
    counts[level] = count;
    moments[level] = sum;
  }
  if (count == 0) return 0;
  // A level below 0 reads as an empty side. This is reached: an all-black histogram without
  // bounded ends steps from 0 to -1.
  auto upTo = [](const std::array<int64_t, 256>& running, int64_t level) {
    return level < 0 ? int64_t{0} : running[static_cast<size_t>(std::min<int64_t>(level, 255))];
  };
  int64_t threshold = sum / count;
  for (int pass = 0; pass < 256; ++pass) {
    const int64_t lowCount = upTo(counts, threshold), lowSum = upTo(moments, threshold);
    const int64_t highCount = count - lowCount, highSum = sum - lowSum;
    int64_t next;
    // An empty side has no mean to divide by, so the threshold moves one level towards the pixels.
    // If all pixels are 100, it alternates between 100 and 99 until the pass limit stops it, at
    // 100.
    if (lowCount == 0) {
      if (boundedEnds && threshold > 252) return 254;
      next = threshold + 1;
    } else if (highCount == 0) {
      if (boundedEnds && threshold < 2) return 0;
      next = threshold - 1;
    } else {
      // Each half is truncated separately, so the result can be one below the true midpoint:
      // single pixels at 51 and 201 give 100 + 25 = 125, not 126.
      next = highSum / (2 * highCount) + lowSum / (2 * lowCount);
    }
    if (next == threshold) break;
    threshold = next;
  }
  return static_cast<int>(std::clamp<int64_t>(threshold, 0, 255));
}

int IterativeThreshold(const VisionState& state, int64_t x0, int64_t y0, int64_t a, int64_t b) {
  return IntermeansOfHistogram(HistogramOf(state, state.currentImage, PixelRegion(x0, y0, a, b)),
                               false);
}

// The window runs from 64 before the pixel to 63 after it. A threshold of 120 raised by 10 percent
// becomes 132; a result past 255 wraps, so 200 raised by 50 percent gives 300 and returns 44.
int LocalThreshold(const VisionState& state, int64_t column, int64_t row, int percent) {
  int threshold = IterativeThreshold(state, column - 64, row - 64, 128, 128);
  const int raise = percent & 0xFF;
  if (raise != 0) threshold = (threshold + threshold * raise / 100) % 256;
  return threshold;
}

double** AllocMatrix(int rows, int columns) {
  if (rows < 0 || columns < 0) return nullptr;
  auto** matrix = new (std::nothrow) double*[static_cast<size_t>(rows) + 1]();
  if (!matrix) return nullptr;
  for (int row = 0; row < rows; ++row) {
    matrix[row] = new (std::nothrow) double[static_cast<size_t>(columns) + 1]();
    if (!matrix[row]) {
      // Passing row as the count releases just the rows allocated so far.
      FreeMatrix(matrix, row);
      return nullptr;
    }
  }
  return matrix;
}

// The rows argument must be the count the matrix was allocated with, since nothing in the matrix
// records it. Null is accepted, which lets Matrices clean up after a partial allocation.
void FreeMatrix(double** matrix, int rows) {
  if (!matrix) return;
  for (int row = 0; row < rows; ++row) delete[] matrix[row];
  delete[] matrix;
}

namespace {

// Owns the current and next probabilities of black (0) and white (1). Set rows before allocating:
// the destructor uses it to free each row on every return path.
struct Matrices {
  int rows = 0;
  double** p0 = nullptr;
  double** p1 = nullptr;
  double** next0 = nullptr;
  double** next1 = nullptr;
  bool Ready() const { return p0 && p1 && next0 && next1; }
  ~Matrices() {
    FreeMatrix(p0, rows);
    FreeMatrix(p1, rows);
    FreeMatrix(next0, rows);
    FreeMatrix(next1, rows);
  }
};

}  // namespace

bool RelaxationBinarise(VisionState& state, int64_t x0, int64_t y0, int64_t a, int64_t b) {
  const uint8_t* image = state.currentImage;
  const int width = state.width;
  const int height = state.height;
  Region region = PixelRegion(x0, y0, a, b);
  const Region inside = CutRectangle(state, region.left, region.top, region.right - region.left,
                                     region.bottom - region.top);
  if (inside.Empty()) return true;
  // Only the bounding box shrinks; a circle keeps its centre, radius and hole, so its shape inside
  // the picture does not change.
  region.left = inside.left;
  region.right = inside.right;
  region.top = inside.top;
  region.bottom = inside.bottom;

  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[state.PixelCount()]);
  Matrices m;
  m.rows = height;
  if (!copy) return false;
  m.p0 = AllocMatrix(height, width);
  m.p1 = AllocMatrix(height, width);
  m.next0 = AllocMatrix(height, width);
  m.next1 = AllocMatrix(height, width);
  if (!m.Ready()) return false;

  std::copy(image, image + state.PixelCount(), copy.get());
  auto at = [&](int64_t column, int64_t row) -> uint8_t& {
    return copy[state.IndexOf(static_cast<int>(column), static_cast<int>(row))];
  };
  // The filter reads the current image while the results go to the copy, so pixels already
  // smoothed do not feed into their neighbours.
  region.ForEach([&](int column, int row) {
    at(column, row) = static_cast<uint8_t>(NeighbourhoodFilter(state, column, row));
  });

  region.ForEach([&](int column, int row) {
    const double v = at(column, row);
    int64_t sum = 0;
    int low = 255, high = 0;
    for (int dy = -10; dy <= 10; ++dy) {
      for (int dx = -10; dx <= 10; ++dx) {
        const int value = ClampedPixel(state, copy.get(), column + dx, row + dy);
        sum += value;
        low = std::min(low, value);
        high = std::max(high, value);
      }
    }
    // The window is 21 x 21, hence 441 pixels.
    const double mean = static_cast<double>(sum) / 441.0;
    double p0, p1;
    // Maps the distance from the local mean to 0.5 ... 1 for the side the pixel lies on. With mean
    // 100 and high 200, a value of 150 gives p1 = 50 / 200 + 0.5 = 0.75. The pixel is part of its
    // own window, so high exceeds the mean here and the divisor is positive.
    if (v > mean) {
      p1 = (v - mean) / (2.0 * (high - mean)) + 0.5;
      p0 = 1.0 - p1;
    } else if (mean > low) {
      p0 = (mean - v) / (2.0 * (mean - low)) + 0.5;
      p1 = 1.0 - p0;
    } else {
      p0 = p1 = 0.5;  // a uniform window says nothing either way
    }
    m.p0[row][column] = p0;
    m.p1[row][column] = p1;
  });

  auto binarise = [&] {
    region.ForEach([&](int column, int row) {
      // A tie becomes 255, so pixels of a uniform window start out white.
      at(column, row) = m.p0[row][column] > m.p1[row][column] ? 0 : 255;
    });
  };
  binarise();

  // The update area: the rectangle one pixel in, or the circle of radius a - 1 about
  // (x0 + 1, y0 + 1); kept a pixel inside the picture so every neighbour exists.
  Region update = PixelRegion(x0 + 1, y0 + 1, a - 1, b);
  if (b > 0) {
    update = Region{};
    update.left = x0 + 1;
    update.top = y0 + 1;
    update.right = x0 + a - 1;
    update.bottom = y0 + b - 1;
  }
  // The loop below indexes the copy and the matrices directly, not through ClampedPixel, so this
  // margin is what keeps its reads in bounds.
  update.left = std::max<int64_t>(update.left, 1);
  update.top = std::max<int64_t>(update.top, 1);
  update.right = std::min<int64_t>(update.right, width - 1);
  update.bottom = std::min<int64_t>(update.bottom, height - 1);

  double best = 10000.0;
  int k = 0;
  for (int iteration = 1; iteration <= 100; ++iteration) {
    // Reads only the current probabilities and labels and writes only the next ones, so the scan
    // order has no influence on a pass.
    update.ForEach([&](int column, int row) {
      const double own = at(column, row);
      double q0 = 0.0, q1 = 0.0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          // Compares the 0 or 255 labels, not grey values. Equal labels give t = 1: the neighbour
          // then supports its own class with weight 0.9 and adds nothing to the other. Neighbours
          // outside the region have both probabilities 0 and contribute nothing.
          const double t = 1.0 - (own - at(column + dx, row + dy)) / 256.0;
          const double same = 0.9 * t;
          const double other = -0.9 * (1.0 - t);
          const double n0 = m.p0[row + dy][column + dx];
          const double n1 = m.p1[row + dy][column + dx];
          q0 += same * n0 + other * n1;
          q1 += other * n0 + same * n1;
        }
      }
      const double u0 = (q0 / 8.0 + 1.0) * m.p0[row][column];
      const double u1 = (q1 / 8.0 + 1.0) * m.p1[row][column];
      // Normalises the pair to sum to 1. Both products are 0 where a pixel was never given
      // probabilities, which can happen as the shifted circle may reach past the region; keeping
      // the old values avoids 0 / 0.
      if (u0 + u1 != 0.0) {
        m.next0[row][column] = u0 / (u0 + u1);
        m.next1[row][column] = u1 / (u0 + u1);
      } else {
        m.next0[row][column] = m.p0[row][column];
        m.next1[row][column] = m.p1[row][column];
      }
    });
    double change = 0.0;
    update.ForEach([&](int column, int row) {
      change += std::abs(m.p1[row][column] - m.next1[row][column]) +
                std::abs(m.p0[row][column] - m.next0[row][column]);
      m.p0[row][column] = m.next0[row][column];
      m.p1[row][column] = m.next1[row][column];
    });
    bool settled = false;
    // A new smallest change restarts the count. Later passes within 0.0001 of it, but not below,
    // raise k to 2 and 3, and the third such pass settles; a total change of 1 or less ends the
    // loop at once.
    if (change < best) {
      best = change;
      k = 1;
    } else if (std::abs(change - best) < 0.0001) {
      if (k > 2)
        settled = true;
      else
        ++k;
    }
    binarise();
    if (settled || change <= 1.0) break;
  }
  binarise();
  // The first write to the current image, so every earlier failure leaves it as it was. Outside
  // the region the copy still holds the original pixels.
  std::copy(copy.get(), copy.get() + state.PixelCount(), state.currentImage);
  return true;
}

}  // namespace pixora
