// Region pixel operations: filters, brightness, contrast, integration of grabs, pixel values,
// means and the brightest spot.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "vision/library/neighbourhood.h"
#include "vision/library/pixora.h"
#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

// The limit comes before the narrowing cast, which would turn 300 into 44 instead of 255.
uint8_t Saturate(int64_t value) { return static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255)); }

// Returns a reference into the current picture, so an assignment changes the picture at once. It
// makes no bounds check of its own; callers pass positions already limited to the picture.
uint8_t& PixelOf(VisionState& state, int64_t column, int64_t row) {
  return state.currentImage[state.IndexOf(static_cast<int>(column), static_cast<int>(row))];
}

// The ring, or the inner rectangle of the shrink-clamped rectangle.
Region WorkRegion(const VisionState& state, int slot, int x, int y, int s1, int s2) {
  // Filter, brightness and contrast work on this inset region. Integration, the region average and
  // the brightest-spot search take ReadRegion's result without the inset.
  return InnerRectangle(ReadRegion(state, slot, x, y, s1, s2, Clamp::Shrink));
}

int FilterRing(VisionState& state, const Region& ring) {
  const int64_t width = ring.right - ring.left;
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[static_cast<size_t>(width)]);
  // A failed allocation is reported before a pixel has been changed.
  if (!scratch) return 0;
  // Row by row from the top: each row sees the rows above it already filtered.
  for (int64_t row = ring.top; row < ring.bottom; ++row) {
    // A whole row of results is gathered before it is written back, so a pixel is not filtered
    // from an already replaced neighbour on its own row.
    for (int64_t column = ring.left; column < ring.right; ++column) {
      if (ring.Contains(column, row))
        scratch[column - ring.left] = static_cast<uint8_t>(NeighbourhoodFilter(state, column, row));
    }
    for (int64_t column = ring.left; column < ring.right; ++column) {
      // The same test as in the first pass is needed: for a skipped column the scratch holds an
      // earlier row's value or nothing set at all.
      if (ring.Contains(column, row)) PixelOf(state, column, row) = scratch[column - ring.left];
    }
  }
  return 1;
}

// Unlike FilterRing, this holds the results for the whole rectangle and copies them back after
// FilterRectangle has returned, so the picture stays as it was while the results are computed.
int FilterInner(VisionState& state, const Region& inner) {
  const int64_t width = inner.right - inner.left;
  // One scratch block: the results, then the kernel's column sums.
  const auto count = static_cast<size_t>(width * (inner.bottom - inner.top));
  // The sums come first because they are ints and need that alignment; the byte results can start
  // anywhere. Their byte count is rounded up to whole ints: with 4-byte ints, 10 results take (10
  // + 3) / 4 = 3 ints.
  const auto sums = static_cast<size_t>(width + kFilterSumsMargin);
  std::unique_ptr<int[]> scratch(
      new (std::nothrow) int[sums + (count + sizeof(int) - 1) / sizeof(int)]);
  if (!scratch) return 0;
  auto* results = reinterpret_cast<uint8_t*>(scratch.get() + sums);
  FilterRectangle(state, inner, results, scratch.get());
  for (int64_t row = inner.top; row < inner.bottom; ++row) {
    // Results are packed with a stride of the rectangle's width, not the picture's, so the source
    // offset is counted from inner.top.
    std::copy_n(results + (row - inner.top) * width, width, &PixelOf(state, inner.left, row));
  }
  return 1;
}

// Rows [top, bottom] and columns [left, right] inclusive, each bound limited to the picture.
struct Span {
  int64_t left, top, right, bottom;
  // Bounds are inclusive, so equal ones still mean one column or row, where Region::Empty() would
  // call the box empty.
  bool Empty() const { return right < left || bottom < top; }
};

// The span is twice the half size: centre 10 with half 3 covers columns 7 to 12. A half of 0 gives
// 10 to 9, which is empty, but at column 0 both bounds limit to 0 and one column remains. A span
// wholly outside the picture likewise collapses onto the edge pixels.
Span CentredSpan(const VisionState& state, const PixelPoint& centre, int64_t halfWidth,
                 int64_t halfHeight) {
  auto limit = [](int64_t value, int64_t size) { return std::clamp<int64_t>(value, 0, size - 1); };
  return {limit(centre.column - halfWidth, state.width),
          limit(centre.row - halfHeight, state.height),
          limit(centre.column + halfWidth - 1, state.width),
          limit(centre.row + halfHeight - 1, state.height)};
}

// Sums of the chosen picture: entry (r, c) is the sum of rows < r and columns < c.
class SummedArea {
 public:
  // Has to succeed before Sum is called. The table is a snapshot, so later changes to the picture
  // do not show in it.
  bool Build(const VisionState& state) {
    width_ = state.width + 1;
    // The trailing () zeroes the table. Its extra first row and column stay zero, so Sum needs no
    // special case at the top or left edge.
    sums_.reset(new (std::nothrow) int64_t[static_cast<size_t>(width_) * (state.height + 1)]());
    if (!sums_) return false;
    for (int row = 0; row < state.height; ++row) {
      int64_t line = 0;
      for (int column = 0; column < state.width; ++column) {
        // The running sum of this row plus the entry above gives the whole block up to this pixel.
        // A picture with rows 1 2 and 3 4 yields 1 and 3, then 4 and 10.
        line += state.currentImage[state.IndexOf(column, row)];
        At(row + 1, column + 1) = At(row, column + 1) + line;
      }
    }
    return true;
  }
  // Takes the block down to the span's far corner, removes the part above and the part to the
  // left, and adds back the corner removed twice. For the pixel 4 in the picture 1 2 / 3 4 that is
  // 10 - 3 - 4 + 1 = 4.
  int64_t Sum(const Span& span) const {
    return At(span.bottom + 1, span.right + 1) - At(span.top, span.right + 1) -
           At(span.bottom + 1, span.left) + At(span.top, span.left);
  }

 private:
  int64_t& At(int64_t row, int64_t column) const { return sums_[row * width_ + column]; }
  std::unique_ptr<int64_t[]> sums_;
  int64_t width_ = 0;
};

int SpanMean(const SummedArea& sums, const Span& span) {
  if (span.Empty()) return 0;
  // Counts the span after limiting, so a window cut by the picture's edge is averaged over the
  // pixels it really has.
  const int64_t count = (span.right - span.left + 1) * (span.bottom - span.top + 1);
  return static_cast<int>(sums.Sum(span) / count);
}

}  // namespace
}  // namespace pixora

using namespace pixora;

extern "C" {

int SetFilterOnRegion(int x, int y, int s1, int s2, int filterType, int filterValue, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const Region region = WorkRegion(state, *chosen, x, y, s1, s2);
  if (region.Empty()) return 0;
  // Type 0 leaves both the pixels and the stored filter alone, yet an empty region has already
  // been answered with 0.
  if (filterType == 0) return 1;
  // The filter routines get no filter arguments and take the state instead, so both values must be
  // stored first, and they stay in force after the call. Clamping keeps 40000 at 32767, where a
  // plain cast would wrap it to a negative type.
  state.filterType = static_cast<int16_t>(std::clamp(filterType, -32768, 32767));
  state.filterValue = static_cast<int16_t>(std::clamp(filterValue, -32768, 32767));
  if (FilterRadius(state.filterType) == 0) return 1;  // no kernel: the pixels stay
  return region.circle ? FilterRing(state, region) : FilterInner(state, region);
}

int SetBrightnessOnRegion(int x, int y, int s1, int s2, int offset, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const Region region = WorkRegion(state, *chosen, x, y, s1, s2);
  if (region.Empty()) return 0;
  region.ForEach([&](int column, int row) {
    uint8_t& pixel = PixelOf(state, column, row);
    // Widened to 64 bits before the addition, so an extreme offset cannot overflow; 250 + 10 then
    // saturates to 255.
    pixel = Saturate(int64_t{pixel} + offset);
  });
  return 1;
}

// Needs two passes: the mean has to come from the untouched pixels before the second pass moves
// them away from it or towards it.
int SetContrastOnRegion(int x, int y, int s1, int s2, int percent, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const Region region = WorkRegion(state, *chosen, x, y, s1, s2);
  if (region.Empty()) return 0;
  int64_t sum = 0;
  int64_t count = 0;
  region.ForEach([&](int column, int row) {
    sum += PixelOf(state, column, row);
    ++count;
  });
  // A box that is not Empty() can still hold no pixel, when a ring's hole reaches its shrunken
  // radius.
  const int64_t mean = count > 0 ? sum / count : 0;
  const double factor = percent * 0.01;
  region.ForEach([&](int column, int row) {
    uint8_t& pixel = PixelOf(state, column, row);
    // Limited before the conversion: a large percent must not overflow the integer.
    const double stretched = std::clamp((pixel - mean) * factor, -1024.0, 1024.0);
    // With mean 100 and 150 percent, a pixel of 120 becomes 130 and one of 90 becomes 85. The
    // limit of 1024 alters no result, as such a distance from the mean saturates anyway.
    pixel = Saturate(mean + static_cast<int64_t>(std::trunc(stretched)));
  });
  return 1;
}

// Runs over several calls that share the sums in the state: step 1 starts, 2 to 98 add a grab, 99
// adds the last one and writes the average back. The same region should be passed throughout,
// because the division at the end covers the last call's region.
int IntegrationOfRegion(int x, int y, int s1, int s2, int step, int slot) {
  if (step < 1 || step > 99) return 0;
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const size_t length = state.PixelCount();
  if (step == 1) {
    // Step 1 drops a run in progress and copies the whole picture, so pixels outside the region
    // keep the first grab's value to the end.
    state.integration.reset(new (std::nothrow) uint32_t[length]);
    state.integrationLength = state.integration ? length : 0;
    state.integrationCount = 0;
    if (!state.integration) return 0;
    std::copy(state.currentImage, state.currentImage + length, state.integration.get());
    state.integrationCount = 1;
    return 1;
  }
  // Refuses a step without a started run, or one whose picture has another pixel count, as the
  // indices would no longer fit the sums.
  if (!state.integration || state.integrationLength != length) return 0;
  const Region region = ReadRegion(state, *chosen, x, y, s1, s2, Clamp::Shrink);
  if (region.Empty()) return 0;
  uint32_t* sums = state.integration.get();
  region.ForEach([&](int column, int row) {
    const size_t index = state.IndexOf(column, row);
    sums[index] += state.currentImage[index];
  });
  ++state.integrationCount;
  if (step < 99) return 1;
  // The count includes the grab of step 1: values 10, 20 and 33 give 63 / 3 = 21.
  const auto count = static_cast<uint32_t>(state.integrationCount);
  region.ForEach([&](int column, int row) { sums[state.IndexOf(column, row)] /= count; });
  for (size_t index = 0; index < length; ++index)
    state.currentImage[index] = static_cast<uint8_t>(sums[index] & 0xFF);
  state.integration.reset();
  state.integrationLength = 0;
  state.integrationCount = 0;
  return 1;
}

int GetPixelValue(int x, int y, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  const VisionState& state = State();
  const PixelPoint at = ToPixel(state, *chosen, x, y);
  // The converted point has not been limited to the picture, hence ClampedPixel instead of
  // PixelOf. A result of 0 can be a black pixel as well as a failure to choose a slot.
  return ClampedPixel(state, state.currentImage, at.column, at.row);
}

int GetAveragePixelsOfRegion(int x, int y, int s1, int s2, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const Region region = ReadRegion(state, *chosen, x, y, s1, s2, Clamp::Shrink);
  int64_t sum = 0;
  int64_t count = 0;
  region.ForEach([&](int column, int row) {
    sum += PixelOf(state, column, row);
    ++count;
  });
  // A rectangle divides by its nominal area, also where clamping cut it.
  const int64_t area = region.circle ? count : int64_t{s1} * s2;
  // Guards the division against a ring without pixels and an s1 of zero or less. With s1 = s2 = 10
  // and five columns inside the picture, a flat grey of 200 gives 10000 / 100 = 100.
  if (area < 1) return 0;
  return static_cast<int>((sum / area) & 0xFF);
}

int GetAveragePixelsCircleRegion(int x, int y, int radius, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const PixelPoint centre = ToPixel(state, *chosen, x, y);
  const int64_t r = radius;
  auto start = [](int64_t value, int64_t size) { return std::clamp<int64_t>(value, 0, size - 1); };
  // The end is exclusive and stops at size - 1, so the picture's last column and row are not
  // scanned.
  auto end = [](int64_t value, int64_t size) {
    return std::max<int64_t>(std::min(value, size - 1), 0);
  };
  const int64_t left = start(centre.column - r, state.width);
  const int64_t right = end(centre.column + r, state.width);
  const int64_t top = start(centre.row - r, state.height);
  const int64_t bottom = end(centre.row + r, state.height);
  int64_t sum = 0;
  int64_t count = 0;
  for (int64_t row = top; row < bottom; ++row) {
    for (int64_t column = left; column < right; ++column) {
      const int64_t dx = column - centre.column;
      const int64_t dy = row - centre.row;
      // Points exactly on the circle count, but the exclusive ends drop offset +r: radius 1 inside
      // the picture takes the centre, its left and its upper neighbour. The divisor is the number
      // of pixels found.
      if (dx * dx + dy * dy <= r * r) {
        sum += PixelOf(state, column, row);
        ++count;
      }
    }
  }
  return count > 0 ? static_cast<int>(sum / count) : 0;
}

int GetAveragePixelsRectRegion(int x, int y, int halfWidth, int halfHeight, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const Span span = CentredSpan(state, ToPixel(state, *chosen, x, y), halfWidth, halfHeight);
  if (span.Empty()) return 0;
  int64_t sum = 0;
  for (int64_t row = span.top; row <= span.bottom; ++row) {
    for (int64_t column = span.left; column <= span.right; ++column)
      sum += PixelOf(state, column, row);
  }
  // Divides by the limited span, so a rectangle cut by an edge does not come out darker, unlike
  // GetAveragePixelsOfRegion.
  return static_cast<int>(sum / ((span.right - span.left + 1) * (span.bottom - span.top + 1)));
}

int GetPixelMaxLuxRegion(int x, int y, int s1, int s2, int windowWidth, int windowHeight,
                         int* bestX, int* bestY, int slot) {
  if (bestX) *bestX = 0;
  if (bestY) *bestY = 0;
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const Region region = ReadRegion(state, *chosen, x, y, s1, s2, Clamp::Shrink);
  if (region.Empty()) return 0;
  SummedArea sums;
  // The summed table makes a window's mean four lookups whatever its size.
  if (!sums.Build(state)) return 0;
  // Halves are whole numbers, so a window of 5 has half 2 and spans four columns.
  const int64_t halfWidth = windowWidth / 2;
  const int64_t halfHeight = windowHeight / 2;
  int best = 0;
  int64_t bestColumn = region.left, bestRow = region.top;
  auto visit = [&](int64_t column, int64_t row) {
    const int mean = SpanMean(sums, CentredSpan(state, {column, row}, halfWidth, halfHeight));
    // Starting from 0 with >= accepts the first position even in a black picture, and hands ties
    // to the position visited last.
    if (mean >= best) {
      best = mean;
      bestColumn = column;
      bestRow = row;
    }
  };
  if (region.circle) {
    region.ForEach([&](int column, int row) { visit(column, row); });
  } else {
    // Scan order decides ties: here the rightmost column wins, then the lowest row, while a ring
    // is scanned row by row and prefers the lowest row.
    for (int64_t column = region.left; column < region.right; ++column) {
      for (int64_t row = region.top; row < region.bottom; ++row) visit(column, row);
    }
  }
  int cx = 0, cy = 0;
  ToCentred(state, *chosen, bestColumn, bestRow, &cx, &cy);
  if (bestX) *bestX = cx;
  if (bestY) *bestY = cy;
  return best & 0xFF;
}

}  // extern "C"
