// GetAllBlobs: the blobs of one region of an image slot.
//
// The model. The kind chooses a foreground test: bright (v >= L), dark (v <= L), inside the
// band L ... H, outside it, or a threshold of its own per pixel. The values tested are put
// once into a plane one pixel larger than the scanned rectangle, so the labelling and the
// edge test read the same numbers. One raster pass labels the foreground with 8-connectivity
// from two label rows, the previous and the current picture row: a pixel joins its first
// labelled neighbour (left, up-left, up, up-right) or starts a provisional region; when
// left or up-left and up-right carry two labels, the regions merge under the smaller one and
// only the two rows are relabelled. A region that can no longer grow is finalised: at a
// skipped row, at a compaction of the 1024 provisional labels and at the end of the scan.
// Finalised regions large enough become blobs, in that order. Then each blob gets its edge
// pixels (or is filled and thinned), its statistics, and the list is sorted.
#include "vision/library/blobs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "vision/library/blob_steps.h"
#include "vision/library/neighbourhood.h"
#include "vision/library/pixora.h"
#include "vision/library/region.h"
#include "vision/library/state.h"

namespace pixora {

// Gives the same answer as PassesInside but also accepts neighbours beyond the picture. In a
// picture 640 wide, column 640 reads column 639, so the picture border alone never turns a
// foreground pixel into background.
bool Foreground::Passes(int64_t column, int64_t row) const {
  const size_t i = Index(column, row);
  if (!thresholds) return passes[values[i]];
  return bright ? values[i] >= thresholds[i] : values[i] <= thresholds[i];
}

// The clamp is to the picture, not to the plane. The result is a valid index only for positions at
// most one pixel outside the scanned rectangle, which is as far as FindEdges looks.
size_t Foreground::Index(int64_t column, int64_t row) const {
  column = std::clamp<int64_t>(column, 0, pictureWidth - 1);
  row = std::clamp<int64_t>(row, 0, pictureHeight - 1);
  return static_cast<size_t>((row - top) * width + (column - left));
}

// Works out the answer for all 256 values once, so a pixel costs one lookup. The limits belong to
// both band tests: with 50 and 200, the values 50 and 200 pass inside as well as outside.
void Foreground::SetBand(BlobTest test, uint8_t low, uint8_t high) {
  for (int v = 0; v < 256; ++v) {
    switch (test) {
      case BlobTest::Bright:
        passes[v] = v >= low;
        break;
      case BlobTest::Dark:
        passes[v] = v <= low;
        break;
      case BlobTest::InsideBand:
        passes[v] = v >= low && v <= high;
        break;
      case BlobTest::OutsideBand:
        passes[v] = v >= high || v <= low;
        break;
    }
  }
}

namespace {

// Neither -2 nor the row after it is a picture row, so the first pixel of a pass cannot be taken
// for a continuation.
constexpr int64_t kNoRow = -2;

// Two label rows and the provisional regions of one raster pass.
class Labelling {
 public:
  // The limits are inclusive. Pixels must arrive row by row and left to right, with x between
  // boxLeft and boxRight, because the label rows are cleared and relabelled only over that span.
  Labelling(BlobList& list, int64_t boxLeft, int64_t boxTop, int64_t boxRight)
      : list_(list), boxLeft_(boxLeft), boxTop_(boxTop), boxRight_(boxRight) {}

  bool Stopped() const { return stopped_; }

  void Pixel(int x, int y) {
    // Only foreground pixels come here, so a row without any shows up just as a gap in y at the
    // next call.
    if (y != lastRow_) StartRow(y);
    lastRow_ = y;
    auto& previous = list_.previousLabels;
    auto& current = list_.currentLabels;
    const bool firstColumn = x == boxLeft_;
    const bool firstRow = y == boxTop_;
    int16_t left = 0, upLeft = 0, up = 0, upRight = 0;
    if (!firstColumn) {
      left = current[static_cast<size_t>(x - 1)];
      if (!firstRow) upLeft = previous[static_cast<size_t>(x - 1)];
    }
    // x + 1 reaches one column past the box at its right side. ClearRow and the row copy include
    // that column, so it reads as 0 there.
    if (!firstRow) {
      up = previous[static_cast<size_t>(x)];
      upRight = previous[static_cast<size_t>(x + 1)];
    }
    const int16_t label = left ? left : upLeft ? upLeft : up ? up : upRight;
    if (label == 0) {
      NewRegion(x, y);
      return;
    }
    if (!Join(label, x, y)) return;
    // Only a label from the left side can differ from the up-right one: up and up-right are
    // neighbours in one row and already share a label. With left 5, up 0 and up-right 2, the pixel
    // first joins 5, then 5 is merged into 2. Join comes first so that Relabel also reaches this
    // pixel's own entry.
    const bool fromLeftSide = left != 0 || upLeft != 0 || firstColumn;
    if (x != boxRight_ && fromLeftSide && upRight != 0 && upRight != label)
      Merge(std::min(label, upRight), std::max(label, upRight), x);
  }

  // Every region still alive, in label order.
  void FinaliseAll() {
    // Finalise may stop the pass when the blob list is full, hence the test of stopped_ in the
    // loop. Slots emptied by merges are passed over there.
    for (int label = 1; label <= list_.regionCount && !stopped_; ++label) Finalise(label);
    list_.regionCount = 0;
  }

 private:
  void ClearRow(std::array<int16_t, kLabelColumns>& row) {
    std::fill(row.begin() + boxLeft_, row.begin() + boxRight_ + 2, int16_t{0});
  }

  void StartRow(int y) {
    // lastRow_ still holds the row of the previous call here, because Pixel updates it only after
    // this returns.
    if (lastRow_ != kNoRow && y == lastRow_ + 1) {
      std::copy(list_.currentLabels.begin() + boxLeft_, list_.currentLabels.begin() + boxRight_ + 2,
                list_.previousLabels.begin() + boxLeft_);
    } else {
      // Any skipped row ends every region: nothing below can touch them.
      FinaliseAll();
      ClearRow(list_.previousLabels);
    }
    // Only foreground pixels write a label, so an entry left over from the row above would look
    // like a labelled neighbour.
    ClearRow(list_.currentLabels);
  }

  // Drops the provisional regions but leaves the blobs already finalised in the list, so the
  // caller still gets those.
  void Stop() {
    stopped_ = true;
    for (auto& region : list_.regions) region.reset();
    list_.regionCount = 0;
  }

  void Finalise(int label) {
    // Taking the record out empties the slot. A record below the minimum area is destroyed on
    // return, while an area equal to the minimum is kept.
    std::unique_ptr<BlobRecord> record = std::move(list_.regions[static_cast<size_t>(label - 1)]);
    if (!record || record->area < list_.minimumArea) return;
    // The pass stops only when a further region that is large enough turns up, so a list of
    // exactly kMaxBlobs blobs is still a complete result.
    if (list_.count == kMaxBlobs) {
      Stop();
      return;
    }
    list_.blobs[static_cast<size_t>(list_.count++)] = std::move(record);
  }

  bool Join(int16_t label, int x, int y) {
    BlobPoint* node = list_.arena.New(x, y);
    if (!node) {
      Stop();
      return false;
    }
    // A label found in either row must name a live record. Merge and Compact keep this true by
    // rewriting both rows whenever a label goes away or changes.
    BlobRecord& region = *list_.regions[static_cast<size_t>(label - 1)];
    region.pixels.Append(node);
    ++region.area;
    list_.currentLabels[static_cast<size_t>(x)] = label;
    return true;
  }

  void NewRegion(int x, int y) {
    // Compaction finalises the regions that have dropped out of both rows and so frees numbers. If
    // all are still in use the count stays at the limit, and the pass stops below.
    if (list_.regionCount == kMaxRegions) Compact(x);
    if (stopped_) return;
    if (list_.regionCount == kMaxRegions) {
      Stop();
      return;
    }
    std::unique_ptr<BlobRecord> record = NewBlobRecord();
    if (!record) {
      Stop();
      return;
    }
    const auto label = static_cast<int16_t>(list_.regionCount + 1);
    list_.regions[static_cast<size_t>(label - 1)] = std::move(record);
    list_.regionCount = label;
    // The result can be ignored: a failed Join has already set stopped_, which LabelRegion tests
    // after each pixel.
    Join(label, x, y);
  }

  // Only the label rows are rewritten, since later pixels look nowhere else. The previous row is
  // done in full because the pixels right of x still read it; the current row holds nothing beyond
  // x yet.
  void Relabel(int16_t from, int16_t to, int x) {
    for (int64_t c = boxLeft_; c <= boxRight_ + 1; ++c) {
      int16_t& above = list_.previousLabels[static_cast<size_t>(c)];
      if (above == from) above = to;
    }
    for (int64_t c = boxLeft_; c <= x; ++c) {
      int16_t& here = list_.currentLabels[static_cast<size_t>(c)];
      if (here == from) here = to;
    }
  }

  void Merge(int16_t keep, int16_t drop, int x) {
    Relabel(drop, keep, x);
    BlobRecord& kept = *list_.regions[static_cast<size_t>(keep - 1)];
    // The dropped record lives until the end of this call, after its area and pixels have gone to
    // the kept one.
    std::unique_ptr<BlobRecord> dropped = std::move(list_.regions[static_cast<size_t>(drop - 1)]);
    kept.area += dropped->area;
    kept.pixels.Splice(dropped->pixels);
    // Only the highest number can be given back at once. With 7 regions, dropping 7 leaves 6, but
    // dropping 5 leaves an empty slot that stays until a compaction or the end of the regions.
    if (drop == list_.regionCount) --list_.regionCount;
  }

  // Finalises the regions neither row holds (up to column x of the current one) and
  // numbers the others 1, 2, ... in their order.
  void Compact(int x) {
    // Entry 0 gets set by background pixels but is never asked for, as labels start at 1.
    std::array<bool, kMaxRegions + 1> alive{};
    for (int64_t c = boxLeft_; c <= boxRight_ + 1; ++c)
      alive[static_cast<size_t>(list_.previousLabels[static_cast<size_t>(c)])] = true;
    for (int64_t c = boxLeft_; c <= x; ++c)
      alive[static_cast<size_t>(list_.currentLabels[static_cast<size_t>(c)])] = true;
    std::array<int16_t, kMaxRegions + 1> renumbered{};
    int16_t next = 0;
    for (int label = 1; label <= list_.regionCount; ++label) {
      auto& slot = list_.regions[static_cast<size_t>(label - 1)];
      if (!slot) continue;
      if (!alive[static_cast<size_t>(label)]) {
        Finalise(label);
        // Finalise has stopped the pass because the blob list is full. All regions are gone by
        // then, so there is nothing left to renumber.
        if (stopped_) return;
        continue;
      }
      renumbered[static_cast<size_t>(label)] = ++next;
      // next never exceeds label, and a lower slot has been vacated before it is filled. With 2
      // merged away and 4 no longer in a row, 1, 3, 5 become 1, 2, 3. The order is kept, so a
      // later merge still keeps the older region.
      if (next != label) list_.regions[static_cast<size_t>(next - 1)] = std::move(slot);
    }
    list_.regionCount = next;
    // Both rows must follow the new numbers, or the next pixel would join the wrong record.
    // renumbered[0] is 0, so background stays background.
    for (int64_t c = boxLeft_; c <= boxRight_ + 1; ++c) {
      int16_t& above = list_.previousLabels[static_cast<size_t>(c)];
      above = renumbered[static_cast<size_t>(above)];
    }
    for (int64_t c = boxLeft_; c <= x; ++c) {
      int16_t& here = list_.currentLabels[static_cast<size_t>(c)];
      here = renumbered[static_cast<size_t>(here)];
    }
  }

  BlobList& list_;
  const int64_t boxLeft_, boxTop_, boxRight_;
  int64_t lastRow_ = kNoRow;
  bool stopped_ = false;
};

// One-sided tests carry the same value in low and high. With local set both stay 0 and unused, and
// the limits come from the threshold map.
struct TestChoice {
  bool ok = true;     // false: the kind's statistics could not be computed
  bool tests = true;  // false: kind 99 with an unknown rule tests no pixel
  bool local = false;
  BlobTest test = BlobTest::Bright;
  uint8_t low = 0, high = 0;
};

// Keeps the low eight bits instead of limiting the value: 300 becomes 44 and -1 becomes 255.
uint8_t Low8(int value) { return static_cast<uint8_t>(value & 0xFF); }

// Replaces the scanned pixels by their filtered values, each from the unfiltered picture.
bool FilterInPlace(VisionState& state, const Region& scan) {
  if (state.filterType == 0) return true;
  // Without the circle flag the box is a plain rectangle, so out has one entry per position of it
  // and is addressed by row and column offsets, also when the scan is circular.
  Region box = scan;
  box.circle = false;
  const int64_t width = box.right - box.left;
  const auto count = static_cast<size_t>(width * (box.bottom - box.top));
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[count]);
  std::unique_ptr<int[]> sums(
      new (std::nothrow) int[static_cast<size_t>(width + kFilterSumsMargin)]);
  if (!out || !sums) return false;
  FilterRectangle(state, box, out.get(), sums.get());
  scan.ForEach([&](int column, int row) {
    state.currentImage[state.IndexOf(column, row)] =
        out[static_cast<size_t>((row - box.top) * width + (column - box.left))];
  });
  return true;
}

TestChoice HistogramRule(int rule, int factor, int x, int y, int s1, int s2, int slot) {
  TestChoice choice;
  int m = 0, ku = 0, mu = 0, gmax = 0, kl = 0, ml = 0, gmin = 0;
  std::array<int, 256> histogram{};
  if (LoadIstogramRegion(x, y, s1, s2, &m, &ku, &mu, &gmax, &kl, &ml, &gmin, histogram.data(),
                         slot) == 0) {
    choice.ok = false;
    return choice;
  }
  int t = 0;
  // Rules 0 to 4 look for dark pixels and 5 to 9 for bright ones. Rules 4 and 5 share the limit m
  // and differ only in this direction; a pixel equal to m passes both.
  choice.test = rule <= 4 ? BlobTest::Dark : BlobTest::Bright;
  switch (rule) {
    case 0:
      // With kl 10 and ml 20 the limit is 11. With kl 30, ml 20 and gmin 4 it is 12.
      t = kl < ml ? kl + 1 : (ml + gmin) / 2;
      break;
    case 1:
      // In the second case the factor stretches the distance from gmin to ml: factor 2, ml 20 and
      // gmin 4 give 36.
      t = kl < ml ? (kl + ml) / 2 : factor * (ml - gmin) + gmin;
      break;
    case 2:
      t = ml;
      break;
    case 3:
      t = (ml + m) / 2;
      break;
    case 4:
      t = m;
      break;
    case 5:
      t = m;
      break;
    case 6:
      t = (mu + m) / 2;
      break;
    case 7:
      t = mu;
      break;
    case 8:
      // The counterpart of rule 1 at the other end, stretching downwards from gmax: factor 2, mu
      // 200 and gmax 240 give 160.
      t = mu < ku ? (ku + mu) / 2 : factor * (mu - gmax) + gmax;
      break;
    case 9:
      t = mu < ku ? ku - 1 : (mu + gmax) / 2;
      break;
    default:
      choice.tests = false;
      break;
  }
  choice.low = choice.high = Low8(t);
  return choice;
}

// Kind 77 can rewrite pixels of the picture, so this has to run before BuildForeground copies the
// tested values.
TestChoice ChooseTest(VisionState& state, const Region& clamped, const Region& scan,
                      const BlobArguments& a, int slot) {
  TestChoice choice;
  switch (a.kind) {
    case 1:
    case 2:
      choice.test = a.kind == 1 ? BlobTest::Bright : BlobTest::Dark;
      choice.low = choice.high = Low8(a.p1);
      return choice;
    case 3:
    case 4:
      choice.test = a.kind == 3 ? BlobTest::InsideBand : BlobTest::OutsideBand;
      choice.low = Low8(a.p1);
      choice.high = Low8(a.p2);
      return choice;
    case 77: {
      const bool bright = a.p1 != 0;
      choice.test = bright ? BlobTest::Bright : BlobTest::Dark;
      if (a.p2 == 21) {
        // A circle is passed as centre, radius and negated hole, a rectangle as corner and size.
        const bool binarised =
            clamped.circle
                ? RelaxationBinarise(state, clamped.centreColumn, clamped.centreRow, clamped.radius,
                                     -clamped.hole)
                : RelaxationBinarise(state, clamped.left, clamped.top, clamped.right - clamped.left,
                                     clamped.bottom - clamped.top);
        choice.ok = binarised;
        choice.low = choice.high = 128;
        return choice;
      }
      // The picture itself changes here, so the tested plane and the later grey sums read the
      // filtered values.
      if (!FilterInPlace(state, scan)) {
        choice.ok = false;
        return choice;
      }
      if (a.p2 >= 22) {
        choice.local = true;
        return choice;
      }
      // The limit is one lower for dark so that the two directions split the values without
      // overlap: for a threshold of 100, bright takes 100 ... 255 and dark takes 0 ... 99.
      const int t = GetThreshold(a.x, a.y, a.s1, a.s2, a.p2, a.percent, slot);
      choice.low = choice.high = Low8(bright ? t : t - 1);
      return choice;
    }
    case 99:
      return HistogramRule(a.p1, a.p2, a.x, a.y, a.s1, a.s2, slot);
    // Any kind not listed above lands here, 0 included. p1 decides between the band of the first
    // pair of limits and the outside of the second pair.
    default: {
      int farFirst = 0, farLast = 0, backgroundFirst = 0, backgroundLast = 0;
      if (GetBackGroundLimits(a.x, a.y, a.s1, a.s2, &farFirst, &farLast, &backgroundFirst,
                              &backgroundLast, slot) == 0) {
        choice.ok = false;
        return choice;
      }
      if (a.p1 != 0) {
        choice.test = BlobTest::InsideBand;
        choice.low = Low8(farFirst);
        choice.high = Low8(farLast);
      } else {
        choice.test = BlobTest::OutsideBand;
        choice.low = Low8(backgroundFirst);
        choice.high = Low8(backgroundLast);
      }
      return choice;
    }
  }
}

// The values the test reads, over the scanned rectangle and one pixel around it.
bool BuildForeground(const VisionState& state, const Region& scan, const TestChoice& choice,
                     bool contourMode, int percent, Foreground& fg) {
  fg.pictureWidth = state.width;
  fg.pictureHeight = state.height;
  // right and bottom are exclusive. A scan with left 10 and right 20 gives the plane columns 9 ...
  // 20, a width of 12. At the picture border the extra pixel is missing, and Passes makes up for
  // it by clamping.
  fg.left = std::max<int64_t>(scan.left - 1, 0);
  fg.top = std::max<int64_t>(scan.top - 1, 0);
  const int64_t right = std::min<int64_t>(scan.right + 1, state.width);
  const int64_t bottom = std::min<int64_t>(scan.bottom + 1, state.height);
  fg.width = right - fg.left;
  fg.height = bottom - fg.top;
  const auto count = static_cast<size_t>(fg.width * fg.height);
  fg.values.reset(new (std::nothrow) uint8_t[count]);
  if (!fg.values) return false;
  // The contour mode tests filtered values whatever the test.
  const bool filtered = !choice.local && (contourMode || choice.test == BlobTest::InsideBand ||
                                          choice.test == BlobTest::OutsideBand);
  // Bright and dark tests outside the contour mode read the picture as it stands, which kind 77
  // may already have filtered in place. Here the filtered values go only into the plane, so the
  // grey sums still come from the picture.
  if (filtered) {
    Region box;
    box.left = fg.left;
    box.top = fg.top;
    box.right = right;
    box.bottom = bottom;
    std::unique_ptr<int[]> sums(
        new (std::nothrow) int[static_cast<size_t>(fg.width + kFilterSumsMargin)]);
    if (!sums) return false;
    FilterRectangle(state, box, fg.values.get(), sums.get());
  } else {
    for (int64_t row = fg.top; row < bottom; ++row) {
      const uint8_t* source =
          state.currentImage + state.IndexOf(static_cast<int>(fg.left), static_cast<int>(row));
      std::copy_n(source, fg.width, fg.values.get() + (row - fg.top) * fg.width);
    }
  }
  // Read only together with the thresholds; for the other tests the table already holds the
  // direction.
  fg.bright = choice.test == BlobTest::Bright;
  if (!choice.local) {
    fg.SetBand(choice.test, choice.low, choice.high);
    return true;
  }
  fg.thresholds.reset(new (std::nothrow) uint8_t[count]);
  if (!fg.thresholds) return false;
  // The map covers the extra pixel around the scan too, because FindEdges needs a threshold for
  // each neighbour it tests.
  LocalThresholdMap(state, fg.left, fg.top, fg.width, fg.height, percent, fg.thresholds.get());
  return true;
}

void RecordRegion(BlobList& list, const Region& clamped) {
  auto s16 = [](int64_t v) { return static_cast<int16_t>(v); };
  list.circular = clamped.circle ? 1 : 0;
  list.ring = clamped.circle && clamped.hole > 0 ? 1 : 0;
  if (clamped.circle) {
    const int64_t c = clamped.centreColumn, r = clamped.centreRow, q = clamped.hole;
    const int64_t radius = clamped.radius;
    if (list.ring) list.holeBox = {s16(c - q), s16(r - q), s16(c + q), s16(r + q)};
    // The limits are inclusive, as the labelling and ThinBlob expect: centre 50 and radius 20 give
    // 30 ... 70, which is 41 columns.
    list.regionBox = {s16(c - radius), s16(r - radius), s16(c + radius), s16(r + radius)};
  } else {
    list.regionBox = {s16(clamped.left), s16(clamped.top), s16(clamped.right - 2),
                      s16(clamped.bottom - 2)};
  }
}

// Labels the scanned pixels; false when the labelling stopped early.
bool LabelRegion(const VisionState& state, BlobList& list, const Region& scan,
                 const Foreground& fg) {
  // The labelling gets the recorded box, not the scan, so each scanned column has to lie inside
  // that box.
  Labelling labelling(list, list.regionBox[0], list.regionBox[1], list.regionBox[2]);
  for (int64_t row = scan.top; row < scan.bottom && !labelling.Stopped(); ++row) {
    const uint8_t* raw = state.currentImage + state.IndexOf(0, static_cast<int>(row));
    for (int64_t column = scan.left; column < scan.right; ++column) {
      if (scan.circle && !scan.Contains(column, row)) continue;
      list.currentColumn = static_cast<int16_t>(column);
      list.currentRow = static_cast<int16_t>(row);
      // Counted before the test, so the count and the grey sum describe all scanned pixels, not
      // just foreground. After an early stop they cover only the part up to the current column and
      // row.
      ++list.regionPixelCount;
      list.regionGreySum += raw[column];
      if (!fg.PassesInside(column, row)) continue;
      labelling.Pixel(static_cast<int>(column), static_cast<int>(row));
      if (labelling.Stopped()) break;
    }
  }
  // Finalising the last regions can itself fill the blob list and stop the pass, so the return
  // asks again.
  if (!labelling.Stopped()) labelling.FinaliseAll();
  return !labelling.Stopped();
}

// The pixels with a 4-neighbour outside the foreground, in pixel-list order.
bool FindEdges(BlobList& list, BlobRecord& blob, const Foreground& fg) {
  for (const BlobPoint* p = blob.pixels.first; p; p = p->next) {
    // Neighbours beyond the scan are judged by their value, so a blob cut off by the scan limit
    // has no edge there if the foreground goes on. A missing diagonal neighbour makes no edge: a
    // lone 3 x 3 block yields 8 edge pixels, all but its centre.
    const bool edge = !fg.Passes(p->x - 1, p->y) || !fg.Passes(p->x + 1, p->y) ||
                      !fg.Passes(p->x, p->y - 1) || !fg.Passes(p->x, p->y + 1);
    if (!edge) continue;
    // The contour gets nodes of its own because the originals are already linked into the pixel
    // list.
    BlobPoint* copy = list.arena.New(p->x, p->y);
    if (!copy) return false;
    blob.contour.Append(copy);
    ++blob.contourCount;
  }
  return true;
}

double SortKey(const VisionState& state, const BlobList& list, const BlobRecord& blob,
               bool byDistance) {
  // Uses the area or the centroid, so the statistics must have been computed before sorting.
  if (!byDistance) return blob.area;
  const ImageSlot& image = state.images[static_cast<size_t>(list.slot)];
  // Distance from the picture centre shifted by the slot's offsets, with y pointing up. For half
  // sizes 320 and 240 and no offsets, the centroid (323, 236) gives x 3, y 4 and the key 5.
  const double x = blob.centroidX - state.halfWidth - image.xOffset;
  const double y = -(blob.centroidY - state.halfHeight + image.yOffset);
  return std::sqrt(x * x + y * y);
}

// Adjacent exchanges until a pass exchanges nothing: equal keys keep finalisation order.
void SortBlobs(const VisionState& state, BlobList& list, bool byDistance) {
  if (list.count < 2) return;
  std::array<double, kMaxBlobs> keys{};
  for (int i = 0; i < list.count; ++i)
    keys[static_cast<size_t>(i)] =
        SortKey(state, list, *list.blobs[static_cast<size_t>(i)], byDistance);
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (size_t i = 0; i + 1 < static_cast<size_t>(list.count); ++i) {
      // Distances go up, areas go down: 5, 9, 7 becomes 9, 7, 5. The comparisons must stay strict,
      // or two equal keys would be exchanged forever and the loop would not end.
      const bool exchange = byDistance ? keys[i] > keys[i + 1] : keys[i] < keys[i + 1];
      if (!exchange) continue;
      std::swap(keys[i], keys[i + 1]);
      std::swap(list.blobs[i], list.blobs[i + 1]);
      swapped = true;
    }
  }
}

}  // namespace

void BlobStatistics(const VisionState& state, BlobRecord& blob) {
  const BlobPoint* first = blob.pixels.first;
  if (!first) return;
  blob.minX = blob.maxX = first->x;
  blob.minY = blob.maxY = first->y;
  // Starting from zero lets the statistics be computed again for the same blob without adding to
  // old sums.
  blob.sumX = blob.sumY = blob.greySum = blob.greyXSum = blob.greyYSum = 0;
  blob.greyCount = 0;
  for (BlobPoint* p = blob.pixels.first; p; p = p->next) {
    // The else is enough because both limits start at the first pixel, so no value can lie below
    // the minimum and above the maximum at once.
    if (p->x < blob.minX)
      blob.minX = p->x;
    else if (p->x > blob.maxX)
      blob.maxX = p->x;
    if (p->y < blob.minY)
      blob.minY = p->y;
    else if (p->y > blob.maxY)
      blob.maxY = p->y;
    const auto x = static_cast<uint64_t>(p->x), y = static_cast<uint64_t>(p->y);
    // The grey comes from the picture, not from the tested plane, which may hold filtered values.
    const uint8_t grey = state.currentImage[state.IndexOf(p->x, p->y)];
    p->grey = grey;
    blob.sumX += x;
    blob.sumY += y;
    blob.greySum += grey;
    ++blob.greyCount;
    blob.greyXSum += x * grey;
    blob.greyYSum += y * grey;
  }
  Centroids(blob);
}

void Centroids(BlobRecord& blob) {
  // Columns 2, 3, 4 with area 3 give 3.0; with greys 10, 10, 20 the grey centroid is 130 / 40 =
  // 3.25. The two tests avoid a division by zero and leave the fields as they were.
  if (blob.area > 0) {
    blob.centroidX = static_cast<double>(blob.sumX) / blob.area;
    blob.centroidY = static_cast<double>(blob.sumY) / blob.area;
  }
  if (blob.greySum > 0) {
    blob.greyCentroidX = static_cast<double>(blob.greyXSum) / static_cast<double>(blob.greySum);
    blob.greyCentroidY = static_cast<double>(blob.greyYSum) / static_cast<double>(blob.greySum);
  }
}

// Returns the number of blobs. A failed preparation also gives 0, so the result alone does not
// tell it from a region without blobs.
int ExtractBlobs(const BlobArguments& a) {
  const std::optional<int> chosen = ChooseOpenSlot(a.slot);
  if (!chosen) return 0;
  VisionState& state = State();
  const Region clamped = ReadRegion(state, *chosen, a.x, a.y, a.s1, a.s2, Clamp::Shrink);
  const Region scan = InnerRectangle(clamped);
  BlobList* list = NewBlobList(*chosen);
  if (!list) return 0;
  // Set before the test is chosen, because FilterInPlace reads the filter type from the state.
  // Both values stay there after the call.
  state.filterType = static_cast<int16_t>(a.filter);
  state.filterValue = static_cast<int16_t>(a.filterTolerance);
  BlobFamily().contourMode = a.contourMode != 0;
  RecordRegion(*list, clamped);
  if (scan.Empty()) return 0;
  const TestChoice choice = ChooseTest(state, clamped, scan, a, *chosen);
  if (!choice.ok || !choice.tests) return 0;
  list->low = choice.low;
  list->high = choice.high;
  list->test = choice.test;
  // The sign of area is a switch: -50 means a minimum of 50 and, further down, thinning instead of
  // edge pixels. Widening first keeps the absolute value of the smallest int representable.
  list->minimumArea = std::llabs(static_cast<int64_t>(a.area));
  Foreground fg;
  // Local thresholds rule out the contour mode, and below also thinning; such a call is labelled
  // and gets edge pixels.
  const bool contourMode = a.contourMode != 0 && !choice.local;
  if (!BuildForeground(state, scan, choice, contourMode, a.percent, fg)) return 0;
  if (contourMode) {
    ExtractContours(state, *list, clamped, scan, fg);
  } else if (LabelRegion(state, *list, scan, fg)) {
    const bool thin = a.area < 0 && !choice.local;
    for (int i = 0; i < list->count; ++i) {
      BlobRecord& blob = *list->blobs[static_cast<size_t>(i)];
      const bool done = thin ? ThinBlob(*list, blob) : FindEdges(*list, blob, fg);
      // When memory runs out, the remaining blobs keep their pixels but get no edges or thinning.
      if (!done) break;
    }
  }
  // Runs after an early stop too, so each blob in the list has statistics. After thinning they
  // describe the skeleton, as its pixels have replaced the blob's.
  for (int i = 0; i < list->count; ++i) BlobStatistics(state, *list->blobs[static_cast<size_t>(i)]);
  SortBlobs(state, *list, a.sortByDistance != 0);
  return list->count;
}

BlobFamilyState& BlobFamily() {
  // Built at the first call and then shared by all callers, so the chains and the contour mode
  // outlast a single extraction.
  static BlobFamilyState family;
  return family;
}

void FreeBlobFamily() {
  BlobFamily().open.Clear();
  BlobFamily().closed.Clear();
  FreeBlobList();
}

void LocalThresholdMap(const VisionState& state, int64_t left, int64_t top, int64_t width,
                       int64_t height, int percent, uint8_t* out) {
  // The 128 x 128 window of each pixel: columns c - 64 ... c + 63, rows r - 64 ... r + 63.
  const uint8_t* image = state.currentImage;
  // Taking a column out with step -1 undoes exactly what step 1 added, since the picture does not
  // change in between. The histogram therefore always holds 128 x 128 = 16384 counts.
  auto addColumn = [&](Histogram& h, int64_t column, int64_t row, int64_t step) {
    for (int64_t dy = -64; dy < 64; ++dy) h[ClampedPixel(state, image, column, row + dy)] += step;
  };
  // Only the low byte counts, so 256 acts like 0 and leaves the thresholds as they are.
  const int raise = percent & 0xFF;
  for (int64_t row = top; row < top + height; ++row) {
    Histogram h{};
    for (int64_t dx = -64; dx < 64; ++dx) addColumn(h, left + dx, row, 1);
    for (int64_t column = left; column < left + width; ++column) {
      if (column > left) {
        // Going from column 9 to 10, the window moves from -55 ... 72 to -54 ... 73: column 10 -
        // 65 = -55 leaves and 10 + 63 = 73 enters. That is 256 updates per pixel instead of 16384.
        addColumn(h, column - 65, row, -1);
        addColumn(h, column + 63, row, 1);
      }
      int threshold = IntermeansOfHistogram(h, false);
      // Integer arithmetic that wraps: 100 raised by 20 gives 120, while 240 raised by 20 gives
      // 288, kept as 32.
      if (raise != 0) threshold = (threshold + threshold * raise / 100) % 256;
      out[(row - top) * width + (column - left)] = static_cast<uint8_t>(threshold);
    }
  }
}

}  // namespace pixora

extern "C" {

int GetAllBlobs(int x, int y, int s1, int s2, int kind, int p1, int p2, int contourMode, int area,
                int filter, int filterTolerance, int sortByDistance, int percent, int slot) {
  // The values fill BlobArguments by position. All are int, so the compiler would not notice a
  // changed order of the fields or of this list.
  return pixora::ExtractBlobs({x, y, s1, s2, kind, p1, p2, contourMode, area, filter,
                               filterTolerance, sortByDistance, percent, slot});
}

}  // extern "C"
