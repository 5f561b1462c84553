// Edge images of a region: Canny and Marr-Hildreth, edges black on white.
#include "vision/library/edges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "vision/library/pixora.h"
#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {
namespace {

constexpr double kPi = 3.141592653589793;

// The region's pixels as a rows x columns grid; a circle is its bounding square.
struct Grid {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<double> values;
  // Indices go row first and then column, while the constructor takes the width before the height.
  // Nothing checks bounds here, so callers wrap or clip an index before they use it.
  double& operator()(int64_t r, int64_t c) { return values[static_cast<size_t>(r * width + c)]; }
  double operator()(int64_t r, int64_t c) const {
    return values[static_cast<size_t>(r * width + c)];
  }
  Grid(int64_t w, int64_t h, double fill = 0.0)
      : width(w), height(h), values(static_cast<size_t>(w * h), fill) {}
};

// The % operator keeps the sign of its left operand, so a negative rest is lifted by size:
// Wrap(-1, 5) is 4 and Wrap(6, 5) is 1. The size must not be zero.
int64_t Wrap(int64_t index, int64_t size) {
  const int64_t rest = index % size;
  return rest < 0 ? rest + size : rest;
}

}  // namespace

// Each smoothing tap is the mean of the Gaussian at i - 0.5, i and i + 0.5, scaled by 1 / (2 pi
// sigma^2). Only the non-negative side is stored, because callers mirror it. For sigma 1 the taps
// are about 0.147, 0.096 and 0.027; the next, 0.003, is under the cut-off, so the count is 3. A
// sigma of 6 puts even the first tap under 0.005 and also gives 0.
int GaussianTaps(double sigma, double* gau, double* dgau) {
  // The negated test also turns away a NaN, which a plain sigma <= 0 would let through.
  if (!(sigma > 0.0)) return 0;
  auto g = [&](double x) { return std::exp(-x * x / (2.0 * sigma * sigma)); };
  int n = 0;
  for (; n < 20; ++n) {
    const double i = n;
    gau[n] = (g(i) + g(i + 0.5) + g(i - 0.5)) / 3.0 / (2.0 * kPi * sigma * sigma);
    // The tap that ends the loop is already stored in gau but has no partner in dgau, so only
    // entries below n may be used.
    if (gau[n] < 0.005) break;
    dgau[n] = -(i / (sigma * sigma)) * g(i);
  }
  return n;
}

namespace {

// The magnitude image after non-maximum suppression, from the cyclic derivatives.
Grid Magnitudes(const Grid& image, int n, const double* gau, const double* dgau, Grid* dx,
                Grid* dy) {
  // The result is the plain gradient length per pixel; thinning is left to Suppressed, which needs
  // dx and dy as well. Smoothing runs separately along rows and columns, and each derivative is
  // then taken across its own smoothed copy.
  const int64_t w = image.width, h = image.height;
  Grid magnitude(w, h);
  {
    Grid sx(w, h), sy(w, h);
    for (int64_t r = 0; r < h; ++r) {
      for (int64_t c = 0; c < w; ++c) {
        double x = gau[0] * image(r, c), y = x;
        for (int k = 1; k < n; ++k) {
          // Wrapping lets border pixels borrow from the opposite side of the region. Gradients
          // there mix unrelated picture parts, which is why CannyEdges whitens a border band at
          // the end.
          x += gau[k] * (image(r, Wrap(c + k, w)) + image(r, Wrap(c - k, w)));
          y += gau[k] * (image(Wrap(r + k, h), c) + image(Wrap(r - k, h), c));
        }
        sx(r, c) = x;
        sy(r, c) = y;
      }
    }
    for (int64_t r = 0; r < h; ++r) {
      for (int64_t c = 0; c < w; ++c) {
        double x = 0.0, y = 0.0;
        for (int k = 1; k < n; ++k) {
          // The derivative taps are negative, so left minus right makes dx positive where the grey
          // rises to the right; dy is likewise positive where it rises downwards. Suppressed
          // relies on these signs to choose its diagonals.
          x += dgau[k] * (sx(r, Wrap(c - k, w)) - sx(r, Wrap(c + k, w)));
          y += dgau[k] * (sy(Wrap(r - k, h), c) - sy(Wrap(r + k, h), c));
        }
        (*dx)(r, c) = x;
        (*dy)(r, c) = y;
        magnitude(r, c) = std::sqrt(x * x + y * y);
      }
    }
  }
  return magnitude;
}

// Maps a gradient length to a byte: 3.27 gives 65, and anything from 12.75 up gives 255.
// Thresholds are compared on this scale.
double Level(double m) { return std::min(255.0, std::trunc(20.0 * m)); }

// Keeps a pixel's level only where its magnitude peaks along the gradient. Comparisons read the
// unrounded m and never the bytes being overwritten, so the scan order has no influence. The
// outermost rows and columns lack neighbours and keep their plain levels.
std::vector<uint8_t> Suppressed(const Grid& m, const Grid& dx, const Grid& dy) {
  const int64_t w = m.width, h = m.height;
  std::vector<uint8_t> a(static_cast<size_t>(w * h));
  for (int64_t i = 0; i < w * h; ++i)
    a[static_cast<size_t>(i)] = static_cast<uint8_t>(Level(m.values[static_cast<size_t>(i)]));
  for (int64_t r = 1; r + 1 < h; ++r) {
    for (int64_t c = 1; c + 1 < w; ++c) {
      const double x = dx(r, c), y = dy(r, c), here = m(r, c);
      uint8_t& out = a[static_cast<size_t>(r * w + c)];
      // A nearly flat pixel has no usable direction, and leaving here also keeps the divisions
      // below from meeting 0 / 0.
      if (std::abs(x) < 0.01 && std::abs(y) < 0.01) {
        out = 0;
        continue;
      }
      // The gradient passes between a straight neighbour (g2, g4) and a diagonal one (g1, g3) on
      // each side, and t weights the diagonal. With x = 3 and y = 1, t is 1/3, so the value ahead
      // is g1 / 3 + 2 * g2 / 3.
      double t, g1, g2, g3, g4;
      if (std::abs(y) > std::abs(x)) {
        t = std::abs(x) / std::abs(y);
        g2 = m(r - 1, c);
        g4 = m(r + 1, c);
        if (x * y > 0.0)
          g1 = m(r - 1, c - 1), g3 = m(r + 1, c + 1);
        else
          g1 = m(r - 1, c + 1), g3 = m(r + 1, c - 1);
      } else {
        t = std::abs(y) / std::abs(x);
        g2 = m(r, c + 1);
        g4 = m(r, c - 1);
        if (x * y > 0.0)
          g1 = m(r + 1, c + 1), g3 = m(r - 1, c - 1);
        else
          g1 = m(r - 1, c + 1), g3 = m(r + 1, c - 1);
      }
      // Both comparisons are strict, so a pixel that only ties with an interpolated neighbour is
      // dropped.
      const bool peak = here > t * g1 + (1.0 - t) * g2 && here > t * g3 + (1.0 - t) * g4;
      out = peak ? static_cast<uint8_t>(Level(here)) : 0;
    }
  }
  return a;
}

// Both thresholds from the histogram of the magnitudes away from the border bands; false
// when no magnitude is left to count.
bool EstimateThresholds(const Region& region, const std::vector<uint8_t>& a, int64_t w, int64_t h,
                        int m, int* low, int* high) {
  std::array<int64_t, 256> histogram{};
  int64_t size = std::max(w, h);
  for (int64_t r = m; r <= h - 1 - m; ++r) {
    for (int64_t c = m; c <= w - 1 - m; ++c) {
      if (region.circle) {
        // The ring strictly inside the outer circle and outside the hole, shrunk by m.
        const int64_t dr = r - region.radius, dc = c - region.radius;
        const int64_t d2 = dr * dr + dc * dc;
        const int64_t outer = region.radius - m, inner = region.hole > 0 ? region.hole + m : -1;
        // A non-positive outer radius is tested by itself because squaring would hide its sign. An
        // inner value of -1 stands for a region with no hole.
        if (outer <= 0 || d2 >= outer * outer || (inner >= 0 && d2 <= inner * inner)) continue;
      }
      ++histogram[a[static_cast<size_t>(r * w + c)]];
    }
  }
  if (region.circle) size = 2 * region.radius;
  int lowest = -1;
  for (int v = 0; v < 256; ++v) {
    if (histogram[v] != 0) {
      lowest = v;
      break;
    }
  }
  if (lowest < 0) return false;
  // The strongest pixels are counted from level 255 down until they number 90 percent of the
  // longer side, or of the diameter for a circle: a 100 x 60 rectangle wants 90. The level reached
  // becomes high. Low lies halfway between it and the weakest level present, so 80 and 0 give 40.
  const auto wanted = static_cast<int64_t>(0.9 * static_cast<double>(size));
  int level = 255;
  int64_t count = histogram[255];
  while (count < wanted) {
    --level;
    if (level < 0) break;
    count += histogram[level];
  }
  *high = level;
  *low = (level + lowest) / 2;
  return true;
}

// Marks the pixels the traces reach. A trace marks its pixel and goes on to the first
// neighbour above the low threshold that it can mark; it ends where there is none. The walk
// is a loop, so a trace as long as the region needs no stack.
std::vector<uint8_t> Hysteresis(const std::vector<uint8_t>& a, int64_t w, int64_t h, int low,
                                int high) {
  // The order decides which branch a trace follows at a fork: the row above first, then left and
  // right, then the row below.
  static constexpr int kOffsets[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                         {0, 1},   {1, -1}, {1, 0},  {1, 1}};
  std::vector<uint8_t> marked(a.size(), 0);
  for (int64_t r = 0; r < h; ++r) {
    for (int64_t c = 0; c < w; ++c) {
      // Only pixels at high or more start a trace. Along the levels 90, 50, 45, 20 with high 80
      // and low 40, the first pixel starts, the next two are marked and the last one ends the
      // trace.
      if (a[static_cast<size_t>(r * w + c)] < high) continue;
      int64_t cr = r, cc = c;
      // A start that an earlier trace has already marked is skipped, and since each step marks a
      // new pixel the walk must end.
      while (!marked[static_cast<size_t>(cr * w + cc)]) {
        marked[static_cast<size_t>(cr * w + cc)] = 1;
        bool moved = false;
        for (const auto& offset : kOffsets) {
          const int64_t nr = cr + offset[0], nc = cc + offset[1];
          if (nr < 0 || nr >= h || nc < 0 || nc >= w) continue;
          const auto index = static_cast<size_t>(nr * w + nc);
          if (a[index] >= low && !marked[index]) {
            cr = nr;
            cc = nc;
            moved = true;
            break;
          }
        }
        if (!moved) break;
      }
    }
  }
  return marked;
}

// Runs smoothing, suppression, thresholds and tracing in that order, then paints marked pixels
// black on white. The sign of sigma is ignored.
std::vector<uint8_t> CannyEdges(const Region& region, const Grid& image, double sigma, int low,
                                int high) {
  const int64_t w = image.width, h = image.height;
  double gau[20] = {}, dgau[20] = {};
  const int n = GaussianTaps(std::abs(sigma), gau, dgau);
  std::printf("Smoothing with a Gaussian (width = %d) ...\n", 2 * n + 1);
  std::fflush(stdout);
  const int m = n / 2;
  Grid dx(w, h), dy(w, h);
  const Grid magnitude = Magnitudes(image, n, gau, dgau, &dx, &dy);
  const std::vector<uint8_t> a = Suppressed(magnitude, dx, dy);
  bool edges = true;
  // Passing high below low asks for estimated thresholds. If no pixel can be counted, the image
  // stays white throughout.
  if (high < low) edges = EstimateThresholds(region, a, w, h, m, &low, &high);
  std::vector<uint8_t> out(static_cast<size_t>(w * h), 255);
  if (edges) {
    const std::vector<uint8_t> marked = Hysteresis(a, w, h, low, high);
    for (size_t i = 0; i < out.size(); ++i) out[i] = marked[i] ? 0 : 255;
  }
  for (int64_t r = 0; r < h; ++r) {
    for (int64_t c = 0; c < w; ++c) {
      // The right band is one column wider than the left: with m = 1, column 0 and the last two
      // columns turn white, but only one row at the top and one at the bottom.
      if (r < m || r >= h - m || c < m || c >= w - m - 1) out[static_cast<size_t>(r * w + c)] = 255;
    }
  }
  return out;
}

// 255 where the Laplacian of Gaussian of scale s changes sign, 0 elsewhere and in the
// border bands of d + 1.
std::vector<uint8_t> ZeroCrossings(const Grid& image, double s) {
  const int64_t w = image.width, h = image.height;
  std::vector<uint8_t> out(static_cast<size_t>(w * h), 0);
  if (!(s > 0.0)) return out;  // scale 0 has no Gaussian: no crossing
  const double span = 3.35 * s + 0.33;
  // Bands that cover the region leave no pixel to test: no mask larger than the region.
  if (!(span < static_cast<double>(std::min(w, h)))) return out;
  // Converted only after the comparison with the region's size, so the cast cannot overflow. A
  // scale of 1.2 gives a span of 4.35, hence d = 4 and a 9 x 9 mask.
  const auto d = static_cast<int64_t>(span);
  if (2 * (d + 1) >= w || 2 * (d + 1) >= h) return out;
  const int64_t k = 2 * d + 1;
  Grid mask(k, k);
  for (int64_t i = 0; i < k; ++i) {
    for (int64_t j = 0; j < k; ++j) {
      const double x2 = static_cast<double>((i - d) * (i - d) + (j - d) * (j - d));
      // The weight is negative at the centre, -2 / s^2, and turns positive beyond a distance of s
      // * sqrt(2). The filtered value therefore changes sign across a grey step.
      mask(i, j) = std::exp(-x2 / (2.0 * s * s)) * (x2 - 2.0 * s * s) / (s * s * s * s);
    }
  }
  Grid filtered(w, h);
  for (int64_t r = 0; r < h; ++r) {
    for (int64_t c = 0; c < w; ++c) {
      double sum = 0.0;
      // The limits clip the mask to the region, so pixels outside add nothing: at r = 0 with d = 4
      // the mask starts at its row 4. Unlike the Canny path, nothing wraps round.
      const int64_t i0 = std::max<int64_t>(0, d - r), i1 = std::min<int64_t>(k, h - r + d);
      const int64_t j0 = std::max<int64_t>(0, d - c), j1 = std::min<int64_t>(k, w - c + d);
      for (int64_t i = i0; i < i1; ++i) {
        for (int64_t j = j0; j < j1; ++j) sum += mask(i, j) * image(r + i - d, c + j - d);
      }
      filtered(r, c) = sum;
    }
  }
  // Starting at d + 1 means that even the neighbours of a tested pixel were filtered with the
  // whole mask.
  for (int64_t r = d + 1; r < h - d - 1; ++r) {
    for (int64_t c = d + 1; c < w - d - 1; ++c) {
      const Grid& f = filtered;
      // Opposite neighbours are compared in four directions. A product is negative only if their
      // signs differ, so a zero on either side is no crossing, and the pixel's own value is not
      // consulted.
      const bool crossing = f(r - 1, c) * f(r + 1, c) < 0.0 || f(r, c - 1) * f(r, c + 1) < 0.0 ||
                            f(r - 1, c + 1) * f(r + 1, c - 1) < 0.0 ||
                            f(r - 1, c - 1) * f(r + 1, c + 1) < 0.0;
      out[static_cast<size_t>(r * w + c)] = crossing ? 255 : 0;
    }
  }
  return out;
}

// A pixel turns black only if both scales, 0.8 to either side of sigma, cross zero there. If
// either call returns early with zeros, as for sigma 0.8 or less, the result is entirely white.
std::vector<uint8_t> MarrHildreth(const Grid& image, double sigma) {
  const std::vector<uint8_t> fine = ZeroCrossings(image, sigma - 0.8);
  const std::vector<uint8_t> coarse = ZeroCrossings(image, sigma + 0.8);
  std::vector<uint8_t> out(fine.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = fine[i] != 0 && coarse[i] != 0 ? 0 : 255;
  return out;
}

}  // namespace
}  // namespace pixora

using namespace pixora;

extern "C" {

// Method 0 selects Canny and 2 Marr-Hildreth; another value returns 1 with the picture untouched.
// The region is copied to a grid first, so filtering never reads pixels already replaced.
int EdgeDetection(int x, int y, int size1, int size2, int method, double sigma, int low, int high,
                  int slot) {
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  if (method != 0 && method != 2) return 1;
  VisionState& state = State();
  const Region region = ReadRegion(state, *chosen, x, y, size1, size2, Clamp::Shift);
  if (region.Empty()) return 0;
  try {
    Grid image(region.right - region.left, region.bottom - region.top);
    for (int64_t r = 0; r < image.height; ++r) {
      for (int64_t c = 0; c < image.width; ++c)
        image(r, c) = state.currentImage[state.IndexOf(static_cast<int>(region.left + c),
                                                       static_cast<int>(region.top + r))];
    }
    const std::vector<uint8_t> out =
        method == 0 ? CannyEdges(region, image, sigma, low, high) : MarrHildreth(image, sigma);
    for (int64_t r = 0; r < image.height; ++r) {
      for (int64_t c = 0; c < image.width; ++c) {
        const int64_t column = region.left + c, row = region.top + r;
        // A circle is filtered as its full bounding square, so pixels outside it affect the result
        // near its rim, but they are not written.
        if (region.circle && !region.Contains(column, row)) continue;
        state.currentImage[state.IndexOf(static_cast<int>(column), static_cast<int>(row))] =
            out[static_cast<size_t>(r * image.width + c)];
      }
    }
  } catch (const std::bad_alloc&) {
    // The grids and vectors are all built before the first pixel is written, so running out of
    // memory in them leaves the picture as it was.
    return 0;
  }
  return 1;
}

}  // extern "C"
