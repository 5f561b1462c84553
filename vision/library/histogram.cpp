// The histogram of a region with its statistics, its drawing and the background's range.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "vision/library/neighbourhood.h"
#include "vision/library/pixora.h"
#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

void Put(int* target, int value) {
  if (target) *target = value;
}

// Sum of v * weight(v) / sum of weight(v) over [from, to]; 0 for an empty half.
template <class Weights>
double MeanOver(const Weights& weights, int from, int to, bool* empty) {
  // Limits outside 0 to 255 are cut, and a start above the end gives an empty half. Weights of 2
  // at level 10 and 1 at level 40 give 60 / 3 = 20.
  double moment = 0.0, total = 0.0;
  for (int v = std::max(from, 0); v <= std::min(to, 255); ++v) {
    moment += v * static_cast<double>(weights[v]);
    total += static_cast<double>(weights[v]);
  }
  *empty = total == 0.0;
  return *empty ? 0.0 : moment / total;
}

// The first level of the largest weight in [from, to].
template <class Weights>
int ModeOver(const Weights& weights, int from, int to, int none) {
  // Stays at none when all weights in the range are 0, so callers choose a fallback that suits
  // their next step.
  int best = none;
  double largest = 0.0;
  for (int v = std::max(from, 0); v <= std::min(to, 255); ++v) {
    if (static_cast<double>(weights[v]) > largest) {
      largest = static_cast<double>(weights[v]);
      best = v;
    }
  }
  return best;
}

// A root-mean-square smoothing of the histogram over ten levels, twice.
std::array<double, 256> Smoothed(const Histogram& count) {
  // The result is not on the scale of the counts: a flat histogram of 100 starts as 10000, becomes
  // 100 after the first pass and 10 after the second.
  std::array<double, 256> d{};
  for (int v = 0; v < 256; ++v)
    d[v] = static_cast<double>(count[v]) * static_cast<double>(count[v]);
  for (int pass = 0; pass < 2; ++pass) {
    std::array<double, 256> s{};
    // The window runs from k − 5 to k + 4, so these limits keep its index inside the array.
    for (int k = 5; k <= 250; ++k) {
      double sum = 0.0;
      for (int i = k - 5; i <= k + 4; ++i) sum += d[i];
      s[k] = 0.1 * sum;
    }
    // Levels too near an end for a full window take the value of the nearest level that has one.
    for (int k = 0; k < 5; ++k) s[k] = s[5];
    for (int k = 251; k < 256; ++k) s[k] = s[250];
    for (int v = 0; v < 256; ++v) d[v] = std::sqrt(s[v]);
  }
  return d;
}

double MeanOf(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// Estimates a typical height between the two peaks by averaging the non-zero values and repeatedly
// dropping those far from the average. Values 10, 10, 10, 10, 60 start at 20 with a tolerance of
// 25.0005; the 60 goes, and the next pass returns 10.
double ValleyLevel(const std::array<double, 256>& d, int lowerPeak, int upperPeak) {
  // A level of 0 lets HillsOf treat each new rise as part of the same hill, so the histogram is
  // not divided.
  if (lowerPeak >= upperPeak) return 0.0;
  std::vector<double> values;
  for (int v = lowerPeak; v < upperPeak; ++v) {
    if (d[v] != 0.0) values.push_back(d[v]);
  }
  double level = MeanOf(values);
  // The pass limit matters: when no value is dropped the level stays the same, and a wide but
  // balanced set would otherwise loop for ever.
  for (int pass = 0; pass < 32 && !values.empty(); ++pass) {
    double low = values[0] - level, high = values[0] - level;
    for (double value : values) {
      low = std::min(low, value - level);
      high = std::max(high, value - level);
    }
    const double tolerance = (std::abs(high - low) - 0.001) * 0.5 + 0.001;
    std::vector<double> kept;
    for (double value : values) {
      if (std::abs(value - level) < tolerance) kept.push_back(value);
    }
    const double next = MeanOf(kept);
    if (tolerance <= 4.0) return next;
    // Too few values remain for a new average, so the level from before this cut is returned.
    if (kept.size() < 4) return level;
    level = next;
    values = std::move(kept);
  }
  return level;
}

// A run of neighbouring levels, both ends included, with the sum of their smoothed values.
struct Hill {
  int first = 0;
  int last = 0;
  double sum = 0.0;
};

// A new hill begins where the curve turns upwards while still at or below the valley level. With
// valley 3, the values 1, 5, 2, 3, 6 split into levels 0 to 2 (sum 8) and 3 to 4 (sum 9).
std::vector<Hill> HillsOf(const std::array<double, 256>& d, double valley) {
  std::vector<Hill> hills;
  hills.push_back({0, 0, d[0]});
  bool rising = true;
  for (int v = 1; v < 256; ++v) {
    // Taken afresh for each level because push_back may move the hills.
    Hill& hill = hills.back();
    bool joins = true;
    if (rising) {
      if (d[v] < d[v - 1]) rising = false;
    } else if (d[v] > d[v - 1]) {
      if (d[v] > valley)
        rising = true;
      else
        joins = false;
    }
    if (joins) {
      hill.sum += d[v];
      hill.last = v;
    } else {
      hills.push_back({v, v, d[v]});
      rising = true;
    }
  }
  return hills;
}

}  // namespace
}  // namespace pixora

using namespace pixora;

extern "C" {

int LoadIstogramRegion(int x, int y, int s1, int s2, int* mean, int* upperMode, int* upperMean,
                       int* maximum, int* lowerMode, int* lowerMean, int* minimum, int* histogram,
                       int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  const VisionState& state = State();
  const Region region = InnerRectangle(ReadRegion(state, *chosen, x, y, s1, s2, Clamp::Shrink));
  const Histogram count =
      region.Empty() ? Histogram{} : HistogramOf(state, state.currentImage, region);
  // Filled before the checks below, so the caller gets the counts even when the call returns 0;
  // the statistics are written only on success.
  if (histogram) {
    for (int v = 0; v < 256; ++v) histogram[v] = static_cast<int>(count[v]);
  }
  int64_t total = 0, moment = 0;
  int low = -1, high = -1;
  for (int v = 0; v < 256; ++v) {
    if (count[v] == 0) continue;
    if (low < 0) low = v;
    high = v;
    total += count[v];
    moment += v * count[v];
  }
  if (high <= 0) return 0;  // empty or all black
  // Cut to a whole level, which ends the lower half; the upper half starts one above. Three pixels
  // at 10 and one at 50 give 80 / 4 = 20, with half means 10 and 50.
  const auto average = static_cast<int>(moment / total);
  bool lowerEmpty = false, upperEmpty = false;
  const double lowerAverage = MeanOver(count, low, average, &lowerEmpty);
  const double upperAverage = MeanOver(count, average + 1, high, &upperEmpty);
  // A region of a single level has nothing above its average and ends here.
  if (lowerEmpty || upperEmpty) return 0;
  Put(mean, average);
  Put(minimum, low);
  Put(maximum, high);
  Put(lowerMean, static_cast<int>(lowerAverage));
  Put(upperMean, static_cast<int>(upperAverage));
  Put(lowerMode, ModeOver(count, low, average, low));
  Put(upperMode, ModeOver(count, average + 1, high, average + 1));
  return 1;
}

int DrawIstogram(pixora::Canvas* canvas, int mean, int upperMode, int upperMean, int maximum,
                 int lowerMode, int lowerMean, int minimum, const int* histogram) {
  if (!canvas) return 0;
  static const auto ramp = [] {
    std::array<uint8_t, 64 * 256> pixels{};
    // Bottom-up rows: the top row, level 0, is the last in memory.
    for (int level = 0; level < 256; ++level) std::fill_n(&pixels[(255 - level) * 64], 64, level);
    return pixels;
  }();
  Palette grey;
  ColourTable greyTable{};
  for (int v = 0; v < 256; ++v) {
    grey.entries[v] = Rgb(v, v, v);
    greyTable[v] =
        static_cast<uint32_t>(v) << 16 | static_cast<uint32_t>(v) << 8 | static_cast<uint32_t>(v);
  }
  // The canvas is handed a pointer to a local palette, so the previous one must be selected again
  // before this function returns.
  const Palette* previousPalette = canvas->SelectPalette(&grey);
  canvas->DrawPicture(0, 0, 50, 256, PictureView{ramp.data(), 64, 256}, 0, 0, greyTable);
  canvas->SelectPalette(previousPalette);

  const ColourRef previousPen = canvas->SelectPen(Rgb(0, 127, 0));
  if (histogram) {
    // Starting at 1 avoids a division by zero for an empty histogram.
    int64_t largest = 1;
    for (int v = 0; v < 256; ++v) largest = std::max<int64_t>(largest, histogram[v]);
    for (int v = 0; v < 256; ++v) {
      // The green line covers the ramp from the scaled count to x = 60, so the grey left visible
      // is the bar. With a largest count of 200, a count of 100 starts at 25. The 64-bit product
      // keeps large counts from overflowing.
      canvas->MoveTo(static_cast<int>(int64_t{std::max(histogram[v], 0)} * 50 / largest), v);
      canvas->LineTo(60, v);
    }
  }
  auto cross = [&](int level) {
    canvas->MoveTo(50, level - 10);
    canvas->LineTo(50, level + 10);
    canvas->MoveTo(40, level);
    canvas->LineTo(60, level);
  };
  auto tick = [&](int level) {
    canvas->MoveTo(55, level);
    canvas->LineTo(60, level);
  };
  canvas->SelectPen(Rgb(255, 0, 0));
  cross(mean);
  tick(upperMode);
  tick(lowerMode);
  canvas->SelectPen(Rgb(0, 0, 255));
  cross(upperMean);
  cross(lowerMean);
  tick(maximum);
  tick(minimum);
  canvas->SelectPen(previousPen);
  return 1;
}

int GetBackGroundLimits(int x, int y, int s1, int s2, int* farFirst, int* farLast,
                        int* backgroundFirst, int* backgroundLast, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  // Cleared before the region is read, so later failures and the single-hill case leave zeros.
  for (int* output : {farFirst, farLast, backgroundFirst, backgroundLast}) Put(output, 0);
  const VisionState& state = State();
  const Region region = ReadRegion(state, *chosen, x, y, s1, s2, Clamp::Shrink);
  if (region.Empty()) return 0;
  const std::array<double, 256> d = Smoothed(HistogramOf(state, state.currentImage, region));
  int first = -1, last = -1;
  for (int v = 0; v < 256; ++v) {
    if (d[v] == 0.0) continue;
    if (first < 0) first = v;
    last = v;
  }
  bool empty = false;
  const double mean = MeanOver(d, 0, 255, &empty);
  if (empty) return 0;
  bool lowerEmpty = false, upperEmpty = false;
  // The two halves meet without overlap: a mean of 90.4 ends the lower at 90 and starts the upper
  // at 91.
  const double lowerMean = MeanOver(d, first, static_cast<int>(mean), &lowerEmpty);
  const double upperMean = MeanOver(d, static_cast<int>(mean + 1), last, &upperEmpty);
  if (lowerEmpty || upperEmpty) return 0;
  // Each peak is sought from the outer end of the histogram to the mean of its half, which keeps
  // the search away from the valley between them.
  const int lowerPeak = ModeOver(d, first, static_cast<int>(lowerMean), 0);
  const int upperPeak = ModeOver(d, static_cast<int>(upperMean), last, 256);
  std::vector<Hill> hills;
  // Building the hills allocates memory, and an exception must not leave through the C interface.
  try {
    hills = HillsOf(d, ValleyLevel(d, lowerPeak, upperPeak));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // An undivided histogram has no background to tell apart: the call succeeds with all outputs 0.
  if (hills.size() < 2) return 1;
  // The largest sum comes first and is taken as the background; with equal sums the stable sort
  // keeps the darker hill ahead.
  std::stable_sort(hills.begin(), hills.end(),
                   [](const Hill& a, const Hill& b) { return a.sum > b.sum; });
  const Hill& background = hills[0];
  const Hill& second = hills[1];
  // The background on the dark side: the far side lies above it, else below.
  const bool darkBackground = background.first < second.last;
  // With the background at 0 to 80 and levels up to 255 in use, the far side is 80 to 255. With
  // the background at 120 to 255 and the second hill below it, the far side runs from the first
  // used level to 120.
  Put(farFirst, darkBackground ? background.last : first);
  Put(farLast, darkBackground ? last : background.first);
  Put(backgroundFirst, background.first);
  Put(backgroundLast, background.last);
  return 1;
}

}  // extern "C"
