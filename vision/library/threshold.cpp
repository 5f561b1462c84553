// Automatic thresholds of a region, their binarisation and the locally adaptive methods.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "vision/library/neighbourhood.h"
#include "vision/library/pixora.h"
#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

constexpr double kPi = 3.141592653589793;

// The values are the method numbers callers pass. SetThreshold runs 12 and 13 itself, as they have
// no single threshold to return.
enum class Method {
  FuzzyShannon = 0,
  FuzzyQuadratic = 1,
  PixelIntermeans = 2,
  Otsu = 3,
  JohannsenBille = 4,
  Kapur = 5,
  TwoPeaks = 6,
  MinimumError = 7,
  HistogramIntermeans = 8,
  Pun = 9,
  Median = 10,
};

// What every method reads: the counts, the nominal area and the normalised histogram.
struct Levels {
  Histogram count{};
  double area = 0.0;      // methods 0 and 1: pi (R^2 - q^2) itself for a circle
  int64_t wholeArea = 0;  // the others: its integer part
  // Shares of wholeArea. For a circle that area comes from the formula and not from the counted
  // pixels, so the shares need not add up to 1.
  std::array<float, 256> p{};
  std::array<float, 256> cumulative{};

  void Normalise() {
    float running = 0.0F;
    for (int v = 0; v < 256; ++v) {
      p[v] = wholeArea > 0 ? static_cast<float>(count[v]) / static_cast<float>(wholeArea) : 0.0F;
      running += p[v];
      cumulative[v] = running;
    }
  }
  int Lowest() const {
    for (int v = 0; v < 256; ++v) {
      if (count[v] != 0) return v;
    }
    return -1;
  }
};

// Arguments of 0 or less give 0, here and in SafeLn, because empty levels and remainders such as 1
// - cumulative would otherwise put NaN or infinity into the sums.
double Entropy(double x) { return x > 0.0 ? -x * std::log(x) : 0.0; }
double SafeLn(double x) { return x > 0.0 ? std::log(x) : 0.0; }

// Works in two stages. Each occupied level with pixels on both sides is rated as a split, by how
// far the levels lie from the rounded mean of their own side. Then, around the split with the
// smallest measure, the level whose three-level neighbourhood holds the fewest pixels is returned.
int Fuzzy(const Levels& levels, bool quadratic) {
  const Histogram& h = levels.count;
  std::array<double, 256> s{}, w{}, u{}, v{};
  double runCount = 0.0, runMoment = 0.0;
  for (int t = 0; t < 256; ++t) {
    runCount += static_cast<double>(h[t]);
    runMoment += static_cast<double>(t) * static_cast<double>(h[t]);
    s[t] = runCount;
    w[t] = runMoment;
  }
  for (int t = 0; t < 256; ++t) {
    u[t] = runCount - s[t];
    v[t] = runMoment - w[t];
  }
  std::array<double, 256> measure{};
  std::array<bool, 256> valid{};
  bool any = false;
  for (int t = 1; t <= 254; ++t) {
    if (h[t] == 0 || s[t] == 0.0 || u[t] == 0.0) continue;
    const auto m0 = static_cast<int64_t>(w[t] / s[t] + 0.5);
    const auto m1 = static_cast<int64_t>(v[t] / u[t] + 0.5);
    double sum = 0.0;
    const int last = quadratic ? 255 : 254;
    for (int i = 0; i <= last; ++i) {
      const double mean = static_cast<double>(i <= t ? m0 : m1);
      // mu is 1 at the mean and falls to 0.5 at a distance of 255; a distance of 51 gives 1 / 1.2
      // = 0.83. The Shannon branch skips mu = 1, where it would take ln 0.
      const double mu = 1.0 / (1.0 + std::abs(i - mean) / 255.0);
      if (quadratic) {
        sum += (mu * (1.0 - mu)) * (mu * (1.0 - mu));
      } else if (mu > 0.0 && mu < 1.0) {
        sum += static_cast<double>(h[i]) * (-mu * std::log(mu) - (1.0 - mu) * std::log(1.0 - mu));
      }
    }
    if (quadratic) sum = std::sqrt(sum);
    measure[t] = levels.area > 0.0 ? sum / levels.area : 0.0;
    valid[t] = true;
    any = true;
  }
  // No split qualifies (a single grey level): that level.
  if (!any) return std::max(levels.Lowest(), 0);
  int best = -1;
  double largest = 0.0;
  for (int t = 1; t <= 254; ++t) {
    if (!valid[t]) continue;
    if (best < 0 || measure[t] < measure[best]) best = t;
    largest = std::max(largest, measure[t]);
  }
  const double tolerance = measure[best] + 0.05 * (largest - measure[best]);
  // The casts cut towards zero: best 100 with a tolerance of 0.4 gives 99 to 100. The limits 1 and
  // 254 keep h[i - 1] and h[i + 1] inside the 256 levels.
  const int from = std::max(1, static_cast<int>(best - tolerance));
  const int to = std::min(254, static_cast<int>(best + tolerance));
  int result = 255;
  int64_t smallest = 1000000;
  for (int i = from; i <= to; ++i) {
    const int64_t local = h[i - 1] + h[i] + h[i + 1];
    if (local < smallest) {
      smallest = local;
      result = i;
    }
  }
  return result;
}

// Starts at the mean and moves the threshold to the midpoint of the two side means until its
// integer part stands still. With 300 pixels at 40 and 100 at 200 it starts at 80, moves to 120
// and stays there. The pass limit bounds the loop.
int PixelIntermeans(const Levels& levels) {
  if (levels.wholeArea <= 0) return 0;
  const Histogram& h = levels.count;
  int64_t total = 0;
  for (int v = 0; v < 256; ++v) total += v * h[v];
  float threshold =
      static_cast<float>(static_cast<double>(total) / static_cast<double>(levels.wholeArea));
  float next = threshold;
  for (int pass = 1; pass <= 257; ++pass) {
    int64_t lowSum = 0, lowCount = 0, highSum = 0, highCount = 0;
    for (int v = 0; v < 256; ++v) {
      if (static_cast<float>(v) >= threshold) {
        highSum += v * h[v];
        highCount += h[v];
      } else {
        lowSum += v * h[v];
        lowCount += h[v];
      }
    }
    const double lowMean =
        static_cast<double>(lowSum) / static_cast<double>(std::max<int64_t>(lowCount, 1));
    const double highMean =
        static_cast<double>(highSum) / static_cast<double>(std::max<int64_t>(highCount, 1));
    next = static_cast<float>((lowMean + highMean) * 0.5);
    if (next == threshold || static_cast<int>(next) == static_cast<int>(threshold)) break;
    threshold = next;
  }
  return static_cast<int>(next);
}

// Picks the level with the largest between-class variance; omega and mu carry the share and moment
// of the levels up to t from one split to the next. Level 0 stays out of every sum, and a region
// with nothing above it gives -1.
int Otsu(const Levels& levels) {
  const auto& p = levels.p;
  double meanTotal = 0.0;
  for (int v = 1; v < 256; ++v) meanTotal += v * static_cast<double>(p[v]);
  double variance = 0.0;
  for (int v = 1; v < 256; ++v) variance += (v - meanTotal) * (v - meanTotal) * p[v];
  int low = -1, high = -1;
  for (int v = 1; v < 256; ++v) {
    if (p[v] > 0.0F) {
      if (low < 0) low = v;
      high = v;
    }
  }
  if (low < 0) return -1;
  int best = -1;
  double bestCriterion = -1.0;
  double omega = 0.0, mu = 0.0;
  for (int v = 1; v < low; ++v) {
    omega += p[v];
    mu += v * static_cast<double>(p[v]);
  }
  for (int t = low; t <= high; ++t) {
    omega += p[t];
    mu += t * static_cast<double>(p[t]);
    const double spread = omega * (1.0 - omega);
    double criterion = 0.0;
    if (spread > 0.0 && variance > 0.0)
      criterion = (omega * meanTotal - mu) * (omega * meanTotal - mu) / spread / variance;
    // Equal maxima go to the last level: with only 40 and 200 present, t = 40 to 199 all tie and
    // 199 wins.
    if (criterion >= bestCriterion) {
      bestCriterion = criterion;
      best = t;
    }
  }
  return best;
}

// Takes the occupied level of lowest cost strictly between the lowest and highest levels present,
// counting level t in both classes. Fewer than three occupied levels leave no candidate, and the
// result is -1.
int JohannsenBille(const Levels& levels) {
  const auto& p = levels.p;
  const auto& cp = levels.cumulative;
  int low = -1, high = -1;
  for (int v = 0; v < 256; ++v) {
    if (p[v] > 0.0F) {
      if (low < 0) low = v;
      high = v;
    }
  }
  if (low < 0) return -1;
  int best = -1;
  double bestCost = 0.0;
  for (int t = low + 1; t <= high - 1; ++t) {
    if (p[t] == 0.0F) continue;
    const double before = t > 0 ? cp[t - 1] : 0.0;
    const double q = 1.0 - (t > 0 ? cp[t - 1] : cp[0]);
    const double at = cp[t];
    double cost = SafeLn(q) + SafeLn(at);
    if (q > 0.0) cost += (Entropy(p[t]) + Entropy(1.0 - at)) / q;
    if (at > 0.0) cost += (Entropy(p[t]) + Entropy(before)) / at;
    if (best < 0 || cost < bestCost) {
      best = t;
      bestCost = cost;
    }
  }
  return best;
}

// Maximises the summed entropy of the two sides, each rescaled by its own share. Level 0 sets the
// mark and only a larger sum replaces it: equal halves at 40 and 200 score ln 2 at level 0 and 0
// from 40 to 199, so 0 is returned.
int Kapur(const Levels& levels) {
  const auto& p = levels.p;
  const auto& cp = levels.cumulative;
  int best = 0;
  double bestEntropy = 0.0;
  for (int t = 0; t < 256; ++t) {
    const double below = cp[t];
    const double above = 1.0 - cp[t];
    double h = 0.0;
    for (int v = 0; v < 256; ++v) {
      const double divisor = v <= t ? below : above;
      if (p[v] > 0.0F && divisor > 0.0) h += Entropy(p[v] / divisor);
    }
    if (t == 0 || h > bestEntropy) {
      if (t != 0) best = t;
      bestEntropy = h;
    }
  }
  return best;
}

// Finds the tallest level a, then a second peak b by height times squared distance from a, which
// favours a distant peak over a bump beside a. The emptiest level between them is the threshold.
int TwoPeaks(const Levels& levels) {
  const Histogram& h = levels.count;
  int a = 0;
  for (int v = 1; v < 256; ++v) {
    if (h[v] > h[a]) a = v;
  }
  int b = 0;
  for (int j = 1; j <= 254; ++j) {
    // j runs from 1 to 254 so that both neighbours exist. The product needs 64 bits: 100000 pixels
    // at a distance of 200 already give 4000000000.
    if (h[j] >= h[j - 1] && h[j] >= h[j + 1] &&
        h[j] * int64_t{j - a} * (j - a) > h[b] * int64_t{b - a} * (b - a))
      b = j;
  }
  int result = a;
  for (int v = std::min(a, b); v < std::max(a, b); ++v) {
    if (h[v] < h[result]) result = v;
  }
  return result;
}

// Computes count, mean and variance on each side of every split and keeps the smallest j, with the
// lowest t on a tie. An empty side or one with a single level has variance 0, whose logarithm
// SafeLn counts as 0.
int MinimumError(const Levels& levels) {
  const Histogram& h = levels.count;
  int best = 1;
  float bestJ = 0.0F;
  for (int t = 1; t < 256; ++t) {
    float n[2] = {0.0F, 0.0F}, mean[2] = {0.0F, 0.0F}, variance[2] = {0.0F, 0.0F};
    for (int side = 0; side < 2; ++side) {
      const int from = side == 0 ? 0 : t + 1;
      const int to = side == 0 ? t : 255;
      double count = 0.0, moment = 0.0;
      for (int v = from; v <= to; ++v) {
        count += static_cast<double>(h[v]);
        moment += static_cast<double>(v) * static_cast<double>(h[v]);
      }
      n[side] = static_cast<float>(count);
      if (count <= 0.0) continue;
      mean[side] = static_cast<float>(moment / count);
      double spread = 0.0;
      for (int v = from; v <= to; ++v)
        spread += (v - mean[side]) * (v - mean[side]) * static_cast<double>(h[v]);
      variance[side] = static_cast<float>(spread / count);
    }
    const auto j =
        static_cast<float>(1.0 + 2.0 * (n[0] * SafeLn(variance[0]) + n[1] * SafeLn(variance[1])) -
                           2.0 * (n[0] * SafeLn(n[0]) + n[1] * SafeLn(n[1])));
    if (t == 1 || j < bestJ) {
      best = t;
      bestJ = j;
    }
  }
  return best;
}

// Rates each split k by the share of the total entropy lying up to k, set against the largest
// single p on either side. suffixMax is filled from the top beforehand; its extra entry of 0 gives
// level 255 a successor to read.
int Pun(const Levels& levels) {
  const auto& p = levels.p;
  const auto& cp = levels.cumulative;
  double total = 0.0;
  for (int v = 0; v < 256; ++v) total += Entropy(p[v]);
  std::array<double, 257> suffixMax{};
  for (int v = 255; v >= 0; --v) suffixMax[v] = std::max<double>(suffixMax[v + 1], p[v]);
  int best = 0;
  double bestCriterion = 0.0;
  double partial = 0.0, prefixMax = 0.0;
  for (int k = 0; k < 255; ++k) {
    partial += Entropy(p[k]);
    prefixMax = std::max<double>(prefixMax, p[k]);
    const double a = prefixMax;
    const double b = suffixMax[k + 1];
    double criterion = 0.0;
    const double la = SafeLn(a), lb = SafeLn(b);
    if (a > 0.0 && b > 0.0 && total > 0.0 && la != 0.0 && lb != 0.0) {
      criterion = (SafeLn(cp[k]) * partial / total) / la +
                  (1.0 - partial / total) * SafeLn(1.0 - cp[k]) / lb;
    }
    if (k == 0)
      bestCriterion = criterion;
    else if (criterion > bestCriterion) {
      bestCriterion = criterion;
      best = k;
    }
  }
  return best;
}

// Returns the first level where the running count reaches half the area: 400 pixels at 40 and 400
// at 200 give 40. The 128 is left for counts that add up to less than that half.
int Median(const Levels& levels) {
  const auto half = static_cast<int64_t>(static_cast<double>(levels.wholeArea) * 0.5);
  int64_t running = 0;
  for (int v = 0; v < 256; ++v) {
    running += levels.count[v];
    if (running >= half) return v;
  }
  return 128;
}

using MethodFunction = int (*)(const Levels&);
struct MethodRow {
  Method method;
  MethodFunction run;
};
int ShannonFuzzy(const Levels& levels) { return Fuzzy(levels, false); }
int QuadraticFuzzy(const Levels& levels) { return Fuzzy(levels, true); }
int HistogramIntermeans(const Levels& levels) { return IntermeansOfHistogram(levels.count, false); }

constexpr MethodRow kMethods[] = {
    {Method::FuzzyShannon, ShannonFuzzy},
    {Method::FuzzyQuadratic, QuadraticFuzzy},
    {Method::PixelIntermeans, PixelIntermeans},
    {Method::Otsu, Otsu},
    {Method::JohannsenBille, JohannsenBille},
    {Method::Kapur, Kapur},
    {Method::TwoPeaks, TwoPeaks},
    {Method::MinimumError, MinimumError},
    {Method::HistogramIntermeans, HistogramIntermeans},
    {Method::Pun, Pun},
    {Method::Median, Median},
};

Levels LevelsOf(const VisionState& state, const Region& region) {
  Levels levels;
  levels.count = HistogramOf(state, state.currentImage, region);
  if (region.circle) {
    const double r = static_cast<double>(region.radius);
    const double q = static_cast<double>(region.hole);
    levels.area = kPi * (r * r - q * q);
    levels.wholeArea = static_cast<int64_t>(levels.area);
  } else {
    // The region keeps its size when shift clamping moves it; one larger than the picture
    // is cut, and its area with it.
    levels.wholeArea = (region.right - region.left) * (region.bottom - region.top);
    levels.area = static_cast<double>(levels.wholeArea);
  }
  levels.Normalise();
  return levels;
}

// The correction is a percentage: 200 with 50 gives 300, limited to 255. The product is taken in
// 64 bits because the correction may be any int. A correction of 0 returns early and so lets a -1
// through unclamped.
int Corrected(int threshold, int correction) {
  if (correction == 0) return threshold;
  const int64_t t = threshold;
  return static_cast<int>(std::clamp<int64_t>(t + t * correction / 100, 0, 255));
}

// The threshold of a method 0-10 on a region, before the correction.
int ThresholdOf(const VisionState& state, const Region& region, int method) {
  const Levels levels = LevelsOf(state, region);
  for (const MethodRow& row : kMethods) {
    if (static_cast<int>(row.method) == method) return row.run(levels);
  }
  return 0;
}

uint8_t& PixelOf(VisionState& state, int64_t column, int64_t row) {
  return state.currentImage[state.IndexOf(static_cast<int>(column), static_cast<int>(row))];
}

// After Wellner: a running average along a serpentine walk.
void MovingAverage(VisionState& state, const Region& box) {
  const int64_t width = box.right - box.left;
  const int64_t height = box.bottom - box.top;
  // The last pixel of the walk is not visited and keeps its value; a box of one pixel is left
  // alone.
  const int64_t visits = width * height - 1;
  if (visits < 1) return;
  const float size = static_cast<float>(width) * 0.125F;
  float running = 127.0F * size;
  float average = running / size;
  for (int64_t step = 0; step < visits; ++step) {
    const int64_t row = box.top + step / width;
    const int64_t along = step % width;
    // Odd rows run from right to left, so each step goes to a neighbouring pixel and the average
    // never jumps between edges.
    const int64_t column = (row - box.top) % 2 == 0 ? box.left + along : box.right - 1 - along;
    uint8_t& pixel = PixelOf(state, column, row);
    const float value = pixel;
    // The average takes in the pixel before the pixel is compared with it. At width 60 (size 7.5)
    // and grey 100 it goes from 127 to 123.4, and 0.85 * 123.4 = 104.9 makes the pixel black.
    running = running - average + value;
    average = running / size;
    pixel = value < 0.85F * average ? 0 : 255;
  }
}

// Method 8 on a window, with the ends kept inside the level range.
int BoundedIntermeans(const Histogram& h) { return IntermeansOfHistogram(h, true); }
int HistogramIntermeansOf(const Histogram& h) { return IntermeansOfHistogram(h, false); }

// A map of window thresholds over the rectangle, then each pixel against its entry.
template <class Threshold>
bool MapBinarise(VisionState& state, const Region& box, int64_t columnEnd, int64_t rowEnd,
                 Threshold&& threshold) {
  const int64_t width = box.right - box.left;
  const int64_t height = box.bottom - box.top;
  // The entries start at 0. Those no window centre reaches stay 0, no pixel is below that, and so
  // the border of the box turns white. A failed allocation returns before the picture is changed.
  std::unique_ptr<uint8_t[]> map(new (std::nothrow) uint8_t[static_cast<size_t>(width * height)]());
  if (!map) return false;
  // The 20 x 20 window slides along each row: a column leaves, a column joins.
  auto addColumn = [&](Histogram& h, int64_t column, int64_t row, int64_t step) {
    for (int64_t dy = -10; dy < 10; ++dy)
      h[ClampedPixel(state, state.currentImage, column, row + dy)] += step;
  };
  for (int64_t row = box.top + 10; row < rowEnd; ++row) {
    Histogram h{};
    for (int64_t dx = -10; dx < 10; ++dx) addColumn(h, box.left + 10 + dx, row, 1);
    for (int64_t column = box.left + 10; column < columnEnd; ++column) {
      if (column > box.left + 10) {
        // The window of a column spans column - 10 to column + 9, so a step drops column - 11 and
        // adds column + 9: 40 updates in place of 400.
        addColumn(h, column - 11, row, -1);
        addColumn(h, column + 9, row, 1);
      }
      map[(row - box.top) * width + (column - box.left)] = static_cast<uint8_t>(threshold(h));
    }
  }
  // Writing waits until the whole map is done, because the windows overlap and must read grey
  // values, not the 0 and 255 of finished pixels.
  for (int64_t row = box.top; row < box.bottom; ++row) {
    for (int64_t column = box.left; column < box.right; ++column) {
      uint8_t& pixel = PixelOf(state, column, row);
      pixel = pixel < map[(row - box.top) * width + (column - box.left)] ? 0 : 255;
    }
  }
  return true;
}

}  // namespace
}  // namespace pixora

using namespace pixora;

extern "C" {

// Only reads the picture. A 0 can be a real threshold or stand for a refused slot, an unknown
// method or an empty region; a -1 can come from methods 3 and 4 when the correction is 0.
int GetThreshold(int x, int y, int s1, int s2, int method, int correction, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen || method < 0 || method > 10) return 0;
  const VisionState& state = State();
  const Region region = ReadRegion(state, *chosen, x, y, s1, s2, Clamp::Shift);
  if (region.Empty()) return 0;
  return Corrected(ThresholdOf(state, region, method), correction);
}

// Methods 0 to 10 return the threshold they applied, while 12 and 13 return 1 for success. Each
// refusal comes before the first write, so a failed call leaves the picture as it was.
int SetThreshold(int x, int y, int s1, int s2, int method, int correction, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen || method < 0 || method == 11 || method > 13) return 0;
  VisionState& state = State();
  const Region region = ReadRegion(state, *chosen, x, y, s1, s2, Clamp::Shift);
  if (region.Empty()) return 0;
  if (method == 12 || method == 13) {
    if (region.circle) return 0;
    if (method == 12) {
      MovingAverage(state, region);
      return 1;
    }
    return MapBinarise(state, region, region.right - 11, region.bottom - 11, BoundedIntermeans) ? 1
                                                                                                : 0;
  }
  const int threshold = Corrected(ThresholdOf(state, region, method), correction);
  region.ForEach([&](int column, int row) {
    uint8_t& pixel = PixelOf(state, column, row);
    pixel = pixel >= threshold ? 255 : 0;
  });
  return threshold;
}

int ConvertMultiThreshold(int x, int y, int s1, int s2, int method, int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  VisionState& state = State();
  // Other methods and circles (s2 below 1) count as done without a change. Past this line the
  // region is a rectangle, as MapBinarise needs.
  if (method != 23 || s2 < 1) return 1;
  const Region region = ReadRegion(state, *chosen, x, y, s1, s2, Clamp::Shift);
  if (region.Empty()) return 0;
  // The last window centre is column right - 10, whose window just reaches the box's last column,
  // right - 1. Method 13 stops two columns and one row earlier.
  if (!MapBinarise(state, region, region.right - 9, region.bottom - 10, HistogramIntermeansOf))
    return 0;
  return 1;
}

}  // extern "C"
