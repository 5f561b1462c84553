// Edges along a line: the grey profile of a band, strengths from differences, peaks refined
// to sub-pixel positions and sorted by strength; the readers and the sub-pixel search.
#include "vision/library/edge_list.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "vision/library/neighbourhood.h"
#include "vision/library/pixora.h"

namespace pixora {
namespace {

// Integer line stepping: L samples from the start, a diagonal step whenever the error term
// passes 2L.
class LineWalk {
 public:
  // dx and dy matter only by size; the direction comes from the two steps, so callers must pass
  // matching signs. The error starts at half of its limit, which centres the diagonal steps: for
  // dx = 4, dy = 1 it goes 4, 6, 8, and the second step is the diagonal one.
  LineWalk(int64_t column, int64_t row, int64_t dx, int64_t dy, int64_t columnStep, int64_t rowStep)
      : column_(column),
        row_(row),
        columnStep_(columnStep),
        rowStep_(rowStep),
        xMajor_(std::llabs(dx) >= std::llabs(dy)),
        major_(std::max(std::llabs(dx), std::llabs(dy))),
        minor_(std::min(std::llabs(dx), std::llabs(dy))),
        error_(major_) {}

  int64_t Column() const { return column_; }
  int64_t Row() const { return row_; }
  void Step() {
    error_ += 2 * minor_;
    const bool diagonal = error_ >= 2 * major_;
    if (diagonal) error_ -= 2 * major_;
    if (xMajor_ || diagonal) column_ += columnStep_;
    if (!xMajor_ || diagonal) row_ += rowStep_;
  }

 private:
  int64_t column_, row_;
  int64_t columnStep_, rowStep_;
  bool xMajor_;
  // major_ must stay declared before error_, because members are initialised in declaration order
  // and error_ starts from major_.
  int64_t major_, minor_, error_;
};

// Type 2 compares the sums of two samples on each side, other types one sample on each side.
// Samples too near an end to have these neighbours keep strength 0. For greys 10, 10, 10, 50, 50,
// 50, type 2 gives 80 at indices 2 and 3, and type 1 gives 40 there.
std::vector<int> Strengths(const std::vector<EdgeEntry>& profile, int type) {
  const int g = static_cast<int>(profile.size());
  std::vector<int> s(static_cast<size_t>(g), 0);
  auto grey = [&](int j) { return profile[static_cast<size_t>(j)].grey; };
  if (type == 2) {
    for (int j = 2; j <= g - 3; ++j)
      s[static_cast<size_t>(j)] = std::abs(grey(j + 2) + grey(j + 1) - grey(j - 2) - grey(j - 1));
  } else {
    for (int j = 1; j <= g - 2; ++j)
      s[static_cast<size_t>(j)] = std::abs(grey(j + 1) - grey(j - 1));
  }
  return s;
}

// Moves a peak's position between the previous sample's and its own, by the two slopes.
void Refine(std::vector<EdgeEntry>& profile, const std::vector<int>& s, int type, double sign) {
  const int g = static_cast<int>(s.size());
  // The limits keep every neighbour read below inside the array, including the ones two samples
  // away that types other than 1 need.
  const int from = type == 1 ? 1 : 2;
  const int to = type == 1 ? g - 2 : g - 3;
  for (int j = from; j <= to; ++j) {
    const auto at = [&](int k) { return s[static_cast<size_t>(k)]; };
    const int a = at(j) - at(j - 1);
    const int b = at(j) - at(j + 1);
    // Both slopes must be positive, so only a strict local maximum is refined; a sample on a
    // plateau keeps its whole position. This also keeps a + b above zero.
    if (a <= 0 || b <= 0) continue;
    if (type != 1 &&
        !(at(j - 2) < at(j - 1) && at(j + 1) > at(j + 2) && at(j - 2) > 0 && at(j + 2) > 0))
      continue;
    // The steeper side pulls the position towards itself. Strengths 20, 50, 40 around j = 4 give a
    // = 30 and b = 10, so the position is 4.75 instead of the whole-sample value 5.
    profile[static_cast<size_t>(j)].position = sign * (j + static_cast<double>(a) / (a + b));
  }
}

void Put(int* target, int value) {
  if (target) *target = value;
}

// Entries hold pixel columns and rows; they become centred coordinates only here, with the slot
// named at reading time. Each output may be null.
void PutEntry(const VisionState& state, int slot, const EdgeEntry& entry, int* grey, int* x, int* y,
              int* strength, double* position) {
  int cx = 0, cy = 0;
  ToCentred(state, slot, entry.x, entry.y, &cx, &cy);
  Put(grey, entry.grey);
  Put(x, cx);
  Put(y, cy);
  Put(strength, entry.strength);
  if (position) *position = entry.position;
}

// Kept apart from the library's list so that a sub-pixel search does not overwrite the edges a
// caller is still reading.
EdgeList& PrivateEdgeList() {
  static EdgeList list;
  return list;
}

// The strongest edge of a private type-2 scan of n samples from (column, row) along
// (dx, dy) centred; false when it finds none.
bool StrongestEdge(const VisionState& state, int64_t column, int64_t row, int dx, int dy,
                   double* position) {
  EdgeList& list = PrivateEdgeList();
  // The band (1, 0) is one sample wide, so each scan reads a single line. The edges are sorted by
  // strength, which makes entry 0 the strongest.
  if (!BuildEdgeList(state, list, column, row, dx, dy, 1, 0, 2) || list.n < 1) return false;
  *position = list.edges[0].position;
  return true;
}

}  // namespace

EdgeList& LibraryEdgeList() {
  static EdgeList list;
  return list;
}

void FreeEdgeLists() {
  LibraryEdgeList().Clear();
  PrivateEdgeList().Clear();
}

// Returns indices in profile order, with the first sample standing for a plateau. For 0, 3, 7, 7,
// 4, 2, 6, 1 the peaks are at 2 and 6.
std::vector<int> PickPeaks(const std::vector<int>& strengths) {
  enum class State { Searching, Rising, Falling } state = State::Searching;
  std::vector<int> peaks;
  int candidate = 0, reference = 0;
  for (int j = 0; j < static_cast<int>(strengths.size()); ++j) {
    const int s = strengths[static_cast<size_t>(j)];
    switch (state) {
      case State::Searching:
        if (s > 0) candidate = j, reference = s, state = State::Rising;
        break;
      case State::Rising:
        if (s > reference) {
          candidate = j, reference = s;
        } else if (s < reference) {
          // A rise that reaches only 1 is dropped as too weak, and the search starts over.
          if (reference >= 2) {
            peaks.push_back(candidate);
            state = State::Falling;
          } else {
            state = State::Searching;
          }
        }
        break;
      case State::Falling:
        if (s > reference) candidate = j, state = State::Rising;
        reference = s;
        break;
    }
  }
  // A profile that ends before falling again still yields its last candidate.
  if (state == State::Rising) peaks.push_back(candidate);
  return peaks;
}

bool BuildEdgeList(const VisionState& state, EdgeList& list, int64_t px, int64_t py, int dx, int dy,
                   int bx, int by, int type) {
  // Cleared first, so a refused size leaves an empty list instead of the previous edges.
  list.Clear();
  // g is the number of samples along the scan, e the number of parallel scans averaged across the
  // band. g may be 0 and gives an empty but successful list; e may not, because the sums are
  // divided by it.
  const int64_t g = std::max(std::llabs(dx), std::llabs(dy));
  const int64_t e = std::max(std::llabs(bx), std::llabs(by));
  // Part programs size these: nothing across the picture needs more.
  const int64_t longest = 2 * (static_cast<int64_t>(state.width) + state.height);
  if (e == 0 || g > longest || e > longest) return false;
  try {
    list.profile.assign(static_cast<size_t>(g), EdgeEntry{});
    std::vector<int64_t> sums(static_cast<size_t>(g), 0);
    // A positive by or dy steps the row by -1, because centred y points up while rows count
    // downward.
    LineWalk band(px, py, bx, by, bx < 0 ? -1 : 1, by > 0 ? -1 : 1);
    for (int64_t i = 0; i < e; ++i, band.Step()) {
      LineWalk scan(band.Column(), band.Row(), dx, dy, dx < 0 ? -1 : 1, dy > 0 ? -1 : 1);
      for (int64_t j = 0; j < g; ++j, scan.Step()) {
        sums[static_cast<size_t>(j)] +=
            ClampedPixel(state, state.currentImage, scan.Column(), scan.Row());
        // Each sample takes its coordinates from the middle scan of the band: with e = 5, the one
        // with i = 2.
        if (i != e / 2) continue;
        EdgeEntry& entry = list.profile[static_cast<size_t>(j)];
        entry.x = static_cast<int>(std::clamp<int64_t>(scan.Column(), INT32_MIN, INT32_MAX));
        entry.y = static_cast<int>(std::clamp<int64_t>(scan.Row(), INT32_MIN, INT32_MAX));
      }
    }
    const bool xMajor = std::llabs(dx) >= std::llabs(dy);
    // Positions are signed distances along the main axis in picture direction, so scans to the
    // left or upward count -1, -2, and so on. The first sample is at distance 1, not 0.
    const double sign = (xMajor ? dx < 0 : dy > 0) ? -1.0 : 1.0;
    for (int64_t j = 0; j < g; ++j) {
      EdgeEntry& entry = list.profile[static_cast<size_t>(j)];
      entry.grey = static_cast<int>(sums[static_cast<size_t>(j)] / e);
      entry.position = sign * static_cast<double>(j + 1);
    }
    const std::vector<int> s = Strengths(list.profile, type);
    for (int64_t j = 0; j < g; ++j)
      list.profile[static_cast<size_t>(j)].strength = s[static_cast<size_t>(j)];
    // Strengths and refined positions must be in the profile before this point is passed, because
    // the edges below are copies of its entries.
    Refine(list.profile, s, type, sign);
    // Sized for all samples although only the first n entries receive peaks, because
    // GetAllSortEdgeFind reads up to the sample count.
    list.edges.assign(static_cast<size_t>(g), EdgeEntry{});
    const std::vector<int> peaks = PickPeaks(s);
    for (size_t k = 0; k < peaks.size(); ++k)
      list.edges[k] = list.profile[static_cast<size_t>(peaks[k])];
    list.n = static_cast<int>(peaks.size());
    // Only the n filled entries are sorted. The stable sort leaves edges of equal strength in scan
    // order.
    std::stable_sort(
        list.edges.begin(), list.edges.begin() + list.n,
        [](const EdgeEntry& a, const EdgeEntry& b) { return a.strength > b.strength; });
    int64_t total = 0;
    for (int k = 0; k < list.n; ++k) total += list.edges[static_cast<size_t>(k)].strength;
    // The mean strength of the edges, rounded up: 10 and 7 give (17 + 1) / 2 = 9.
    list.threshold = list.n == 0 ? 0 : static_cast<int>((total + list.n - 1) / list.n);
  } catch (const std::bad_alloc&) {
    list.Clear();
    return false;
  }
  return true;
}

SubPixel SubPixelSearch(const VisionState& state, int64_t px, int64_t py) {
  SubPixel found{static_cast<double>(px), static_cast<double>(py), false, false};
  const auto x = static_cast<double>(px), y = static_cast<double>(py);
  // Each scan is placed so that pixel px or py falls on a known sample. Leftward it is the fifth,
  // at position -5, so p = -4.75 gives 5 + p = 0.25 right of the pixel. From six pixels left, p =
  // 6.25 gives the same 0.25. The second scan is tried only when the first has no edge close
  // enough.
  double p = 0.0;
  // Leftward from four pixels right, then rightward from six pixels left.
  if (StrongestEdge(state, px + 4, py, -10, 0, &p) && std::fabs(5 + p) > 0 && std::fabs(5 + p) < 1)
    found.column = x + 5 + p, found.columnFound = true;
  else if (StrongestEdge(state, px - 6, py, 12, 0, &p) && std::fabs(p - 6) < 1)
    found.column = x - 6 + p, found.columnFound = true;
  // Upward (a positive centred y) from four rows below, then downward from six rows above.
  if (StrongestEdge(state, px, py + 4, 0, 10, &p) && std::fabs(5 + p) > 0 && std::fabs(5 + p) < 1)
    found.row = y + 5 + p, found.rowFound = true;
  else if (StrongestEdge(state, px, py - 6, 0, -12, &p) && std::fabs(p - 6) < 1)
    found.row = y - 6 + p, found.rowFound = true;
  return found;
}

}  // namespace pixora

using namespace pixora;

extern "C" {

int LineEdgeLocator(int x, int y, int dx, int dy, int bx, int by, int type, int* count,
                    int* threshold, int slot) {
  EdgeList& list = LibraryEdgeList();
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) {
    // Without a usable slot the old edges are dropped, so later reads do not return results of an
    // earlier scan.
    list.Clear();
    return 0;
  }
  const VisionState& state = State();
  const PixelPoint start = ToPixel(state, *chosen, x, y);
  if (!BuildEdgeList(state, list, start.column, start.row, dx, dy, bx, by, type)) return 0;
  Put(count, list.n);
  Put(threshold, list.threshold);
  // The return value is the number of profile samples; the number of edges goes to count. A scan
  // can therefore succeed with no edge found.
  return list.Samples();
}

int GetEdgeByPosition(int n, int threshold, int* grey, int* x, int* y, int* strength,
                      double* position, int slot) {
  const EdgeList& list = LibraryEdgeList();
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  // n counts from 1 and may not exceed the number of edges in the list, even though the peaks are
  // searched again here with the caller's threshold.
  if (!chosen || n < 1 || n > list.n) return 0;
  enum class Walk { Outside, Inside, Falling } walk = Walk::Outside;
  int candidate = 0, peak = 0, counted = 0;
  auto answer = [&] {
    PutEntry(State(), *chosen, list.profile[static_cast<size_t>(candidate)], grey, x, y, strength,
             position);
    return 1;
  };
  for (int j = 0; j < list.Samples(); ++j) {
    const int s = list.profile[static_cast<size_t>(j)].strength;
    switch (walk) {
      case Walk::Outside:
        if (s >= threshold) candidate = j, peak = s, walk = Walk::Inside;
        break;
      case Walk::Inside:
        if (s > peak) {
          candidate = j, peak = s;
        } else if (s < peak) {
          // Reaching the threshold starts a candidate, but only a peak above it is counted.
          if (peak > threshold && ++counted == n) return answer();
          walk = Walk::Falling;
        }
        break;
      case Walk::Falling:
        // The strength must drop to the threshold or below before another peak can count. With
        // threshold 10, the strengths 0, 12, 20, 15, 18, 5, 14, 3 give the peaks 20 and 14; 18 is
        // passed over.
        if (s <= threshold) walk = Walk::Outside;
        break;
    }
  }
  // A peak still open at the end of the profile counts as well.
  if (walk == Walk::Inside && peak > threshold && ++counted == n) return answer();
  return 0;
}

int GetEdgeBySize(int n, int* grey, int* x, int* y, int* strength, double* position, int slot) {
  const EdgeList& list = LibraryEdgeList();
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen || n < 1 || n > list.n) return 0;
  PutEntry(State(), *chosen, list.edges[static_cast<size_t>(n - 1)], grey, x, y, strength,
           position);
  return 1;
}

int GetAllSortEdgeFind(int n, int* grey, int* x, int* y, int* strength, double* position,
                       int slot) {
  const EdgeList& list = LibraryEdgeList();
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return 0;
  // The limit is the sample count, not the number of edges, so entries after the last edge are the
  // blank ones BuildEdgeList put there.
  const int copied = std::clamp(n, 0, list.Samples());
  if (copied > 0 && (!grey || !x || !y || !strength || !position)) return 0;
  for (int i = 0; i < copied; ++i) {
    const auto k = static_cast<size_t>(i);
    PutEntry(State(), *chosen, list.edges[k], grey + i, x + i, y + i, strength + i, position + i);
  }
  return copied;
}

int GetAllEdgeFind(int n, int* strength, double* position) {
  const EdgeList& list = LibraryEdgeList();
  const int copied = std::clamp(n, 0, list.Samples());
  if (copied > 0 && (!strength || !position)) return 0;
  for (int i = 0; i < copied; ++i) {
    // Each strength with its own sample's position.
    strength[i] = list.profile[static_cast<size_t>(i)].strength;
    position[i] = list.profile[static_cast<size_t>(i)].position;
  }
  return copied;
}

void SubPixelPosition(int x, int y, double* outX, double* outY, int slot) {
  // Both outputs start as the given position, so an axis without an edge, or a call without a
  // usable slot, returns it unchanged.
  if (outX) *outX = x;
  if (outY) *outY = y;
  const std::optional<int> chosen = ChooseOpenSlot(slot);
  if (!chosen) return;
  const VisionState& state = State();
  const PixelPoint pixel = ToPixel(state, *chosen, x, y);
  const SubPixel found = SubPixelSearch(state, pixel.column, pixel.row);
  const ImageSlot& image = state.images[static_cast<size_t>(*chosen)];
  // The search works in pixel columns and rows, so the result is moved back to centred
  // coordinates, with the row's direction reversed for y.
  if (outX && found.columnFound) *outX = found.column - state.halfWidth - image.xOffset;
  if (outY && found.rowFound) *outY = state.halfHeight - found.row - image.yOffset;
}

}  // extern "C"
