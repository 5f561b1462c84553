// Hole filling and thinning of one blob on a framed 0/1 copy of the region box: the frame
// of 1s makes pixels on the box's border behave like inner ones.
#include <array>
#include <new>
#include <string_view>
#include <vector>

#include "vision/library/blob_steps.h"

namespace pixora {
namespace {

// 0/1 picture with a one-pixel ring of 1s; marks beside it.
class Framed {
 public:
  Framed(uint8_t* pixels, uint8_t* marks, int64_t width, int64_t height)
      : pixels_(pixels), marks_(marks), width_(width), height_(height) {}

  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  uint8_t& At(int64_t x, int64_t y) { return pixels_[y * width_ + x]; }
  uint8_t At(int64_t x, int64_t y) const { return pixels_[y * width_ + x]; }
  int N(int64_t x, int64_t y) const { return At(x, y) != 0 ? 1 : 0; }

  // The eight neighbours as 0/1 in the order E, SE, S, SW, W, NW, N, NE.
  std::array<int, 8> Ring(int64_t x, int64_t y) const {
    return {N(x + 1, y), N(x + 1, y + 1), N(x, y + 1), N(x - 1, y + 1),
            N(x - 1, y), N(x - 1, y - 1), N(x, y - 1), N(x + 1, y - 1)};
  }

  void Mark(int64_t x, int64_t y) { marks_[y * width_ + x] = 1; }
  // Deletes the marked inside pixels and clears the marks.
  void ApplyMarks() {
    for (int64_t y = 1; y + 1 < height_; ++y) {
      for (int64_t x = 1; x + 1 < width_; ++x) {
        uint8_t& mark = marks_[y * width_ + x];
        if (mark) At(x, y) = 0;
        mark = 0;
      }
    }
  }
  void TwosToOnes() {
    for (int64_t i = 0; i < width_ * height_; ++i)
      if (pixels_[i] == 2) pixels_[i] = 1;
  }

 private:
  uint8_t* pixels_;
  uint8_t* marks_;
  int64_t width_, height_;
};

enum { kE, kSE, kS, kSW, kW, kNW, kN, kNE };

int Count(const std::array<int, 8>& n) {
  int count = 0;
  for (int v : n) count += v;
  return count;
}

int Transitions(const std::array<int, 8>& n) {
  int count = 0;
  for (size_t k = 0; k < 8; ++k) count += n[k] != 0 && n[(k + 1) % 8] == 0 ? 1 : 0;
  return count;
}

int Connectivity(const std::array<int, 8>& n) {
  int sum = 0;
  for (size_t k = kE; k <= kN; k += 2) sum += n[k] * (1 - n[k + 1] * n[(k + 2) % 8]);
  return sum;
}

void FillHoles(Framed& f) {
  for (int64_t y = 1; y + 1 < f.Height(); ++y) {
    for (int64_t x = 1; x + 1 < f.Width(); ++x) {
      if (f.At(x, y) != 0) continue;
      const std::array<int, 8> n = f.Ring(x, y);
      if (8 - Count(n) <= 2 && Connectivity(n) < 2) f.At(x, y) = 2;
    }
  }
  f.TwosToOnes();
}

// Rows from two above to two below, columns from two left to two right; '.' not tested.
constexpr std::array<std::string_view, 10> kTemplates = {
    ".000.00000"
    "00P0000100"
    "00100",  // A1
    ".000.00000"
    "00P0000100"
    "01100",  // A2
    ".000.00000"
    "00P0000100"
    "00110",  // A3
    ".000.00000"
    "00P0001100"
    "01100",  // A4
    ".000.00000"
    "00P0000110"
    "00110",  // A5
    "0010000100"
    "00P0000000"
    ".....",  // B1
    "0110000100"
    "00P0000000"
    ".000.",  // B2
    "0011000100"
    "00P0000000"
    ".000.",  // B3
    "0110001100"
    "00P0000000"
    ".000.",  // B4
    "0011000110"
    "00P0000000"
    ".000.",  // B5
};

bool Matches(const Framed& f, int64_t x, int64_t y, std::string_view pattern) {
  for (int64_t i = 0; i < 25; ++i) {
    const char want = pattern[static_cast<size_t>(i)];
    if (want == '.' || want == 'P') continue;
    const uint8_t have = f.At(x + i % 5 - 2, y + i / 5 - 2);
    if (have != static_cast<uint8_t>(want - '0')) return false;
  }
  return true;
}

// One pass with the templates numbered up to n; whether any pixel was set.
bool BridgePass(Framed& f, int n) {
  bool changed = false;
  for (int64_t y = 2; y + 2 < f.Height(); ++y) {
    for (int64_t x = 2; x + 2 < f.Width(); ++x) {
      if (f.At(x, y) != 0) continue;
      for (size_t t = 0; t < kTemplates.size(); ++t) {
        if (static_cast<int>(t % 5) + 1 > n || !Matches(f, x, y, kTemplates[t])) continue;
        f.At(x, y) = 2;
        changed = true;
        break;
      }
    }
  }
  f.TwosToOnes();
  return changed;
}

void BridgeLineEnds(Framed& f) {
  if (!BridgePass(f, 5)) return;
  BridgePass(f, 3);
  BridgePass(f, 1);
}

// Marks by a rule over the inside pixels that are 1, applies; whether any was marked.
template <class Rule>
bool DeletePass(Framed& f, Rule&& rule) {
  bool marked = false;
  for (int64_t y = 1; y + 1 < f.Height(); ++y) {
    for (int64_t x = 1; x + 1 < f.Width(); ++x) {
      if (f.At(x, y) != 1) continue;
      if (rule(f.Ring(x, y))) {
        f.Mark(x, y);
        marked = true;
      }
    }
  }
  f.ApplyMarks();
  return marked;
}

bool Thinnable(const std::array<int, 8>& n) {
  const int count = Count(n);
  return count >= 2 && count <= 6 && Transitions(n) == 1;
}

bool FirstThinningRule(const std::array<int, 8>& n) {
  return Thinnable(n) && n[kW] * n[kE] * n[kS] == 0 && n[kS] * n[kN] * n[kW] == 0;
}

bool SecondThinningRule(const std::array<int, 8>& n) {
  return Thinnable(n) && n[kE] * n[kS] * n[kN] == 0 && n[kN] * n[kW] * n[kE] == 0;
}

// The two sub-passes in turn until the first deletes nothing. Each sub-pass marks by its
// rule and deletes all marks at once, so a pixel whose neighbours did not change since its
// rule last spared it is spared again: each rule looks only at the pixels around the last
// deletions. A solid blob as large as the picture thins in time proportional to its area,
// not to its area times its width. Throws std::bad_alloc.
void Thin(Framed& f) {
  const int64_t width = f.Width(), height = f.Height();
  std::array<std::vector<int64_t>, 2> dirty;
  std::vector<uint8_t> pending(static_cast<size_t>(2 * width * height), 0);
  auto flag = [&](size_t rule, int64_t i) -> uint8_t& {
    return pending[rule * static_cast<size_t>(width * height) + static_cast<size_t>(i)];
  };
  for (int64_t y = 1; y + 1 < height; ++y) {
    for (int64_t x = 1; x + 1 < width; ++x) {
      if (f.At(x, y) != 1) continue;
      for (size_t rule = 0; rule < 2; ++rule) {
        dirty[rule].push_back(y * width + x);
        flag(rule, y * width + x) = 1;
      }
    }
  }
  std::vector<int64_t> work, marked;
  for (size_t rule = 0;; rule ^= 1) {
    work.swap(dirty[rule]);
    dirty[rule].clear();
    marked.clear();
    for (const int64_t i : work) {
      flag(rule, i) = 0;
      const int64_t x = i % width, y = i / width;
      if (f.At(x, y) != 1) continue;
      const std::array<int, 8> n = f.Ring(x, y);
      if (rule == 0 ? FirstThinningRule(n) : SecondThinningRule(n)) marked.push_back(i);
    }
    if (rule == 0 && marked.empty()) return;
    for (const int64_t i : marked) f.At(i % width, i / width) = 0;
    for (const int64_t i : marked) {
      const int64_t x = i % width, y = i / width;
      for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dx = -1; dx <= 1; ++dx) {
          const int64_t qx = x + dx, qy = y + dy;
          if (qx < 1 || qy < 1 || qx + 1 >= width || qy + 1 >= height || f.At(qx, qy) != 1)
            continue;
          for (size_t r = 0; r < 2; ++r) {
            uint8_t& queued = flag(r, qy * width + qx);
            if (queued) continue;
            queued = 1;
            dirty[r].push_back(qy * width + qx);
          }
        }
      }
    }
  }
}

void RemoveStaircases(Framed& f) {
  DeletePass(f, [](const std::array<int, 8>& n) {
    if (n[kS] != 1) return false;
    const bool east = n[kE] == 1 && n[kSE] == 0 && n[kNW] == 0 && !(n[kW] == 1 && n[kN] == 1);
    const bool west = n[kW] == 1 && n[kSW] == 0 && n[kNE] == 0 && !(n[kE] == 1 && n[kN] == 1);
    return east || west;
  });
}

}  // namespace

bool ThinBlob(BlobList& list, BlobRecord& blob) {
  const int64_t x0 = list.regionBox[0], y0 = list.regionBox[1];
  const int64_t width = list.regionBox[2] - x0 + 1 + 2;
  const int64_t height = list.regionBox[3] - y0 + 1 + 2;
  const auto cells = static_cast<size_t>(width * height);
  // One scratch block for every blob of the extraction: the framed picture and its marks.
  if (!list.workBuffer) list.workBuffer.reset(new (std::nothrow) uint8_t[2 * cells]);
  if (!list.workBuffer) return false;
  Framed f(list.workBuffer.get(), list.workBuffer.get() + cells, width, height);
  std::fill_n(list.workBuffer.get(), 2 * cells, uint8_t{0});
  for (int64_t x = 0; x < width; ++x) f.At(x, 0) = f.At(x, height - 1) = 1;
  for (int64_t y = 0; y < height; ++y) f.At(0, y) = f.At(width - 1, y) = 1;
  for (const BlobPoint* p = blob.pixels.first; p; p = p->next)
    f.At(p->x - x0 + 1, p->y - y0 + 1) = 1;

  FillHoles(f);
  BridgeLineEnds(f);
  try {
    Thin(f);
  } catch (const std::bad_alloc&) {
    return false;
  }
  RemoveStaircases(f);

  PointList pixels, contour;
  uint32_t area = 0;
  for (int64_t y = 1; y + 1 < height; ++y) {
    for (int64_t x = 1; x + 1 < width; ++x) {
      if (f.At(x, y) == 0) continue;
      BlobPoint* node = list.arena.New(static_cast<int>(x0 + x - 1), static_cast<int>(y0 + y - 1));
      BlobPoint* copy = list.arena.New(static_cast<int>(x0 + x - 1), static_cast<int>(y0 + y - 1));
      if (!node || !copy) return false;
      pixels.Append(node);
      contour.Append(copy);
      ++area;
    }
  }
  blob.pixels = pixels;
  blob.area = area;
  blob.contour.Splice(contour);
  blob.contourCount += static_cast<int32_t>(area);
  return true;
}

}  // namespace pixora
