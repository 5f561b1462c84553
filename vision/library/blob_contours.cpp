// The contour-chain mode: one raster pass gathers the edge pixels of the foreground into at
// most 16 open chains; a chain that gets no pixel in a row is closed, and every closed chain
// becomes a blob whose area is the interior filled row by row between its points.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "vision/library/blob_steps.h"

namespace pixora {

// Turns the foreground of a scanned region into blobs by growing chains of edge pixels.
// ExtractContours walks the region row by row and hands edge pixels to ChainBuilder::Attach, which
// extends, starts or joins chains in the open list; after the row, Close moves finished chains to
// the closed list or frees them as holes. BlobOfChain then takes the points out of the closed
// chains and measures the interiors. Both lists live in the shared BlobFamily() state and are
// cleared before and after a run, while the points come from the blob list's arena.
ChainList::~ChainList() { Clear(); }

ContourChain* ChainList::AddNewest() noexcept {
  auto* chain = new (std::nothrow) ContourChain{};
  if (!chain) return nullptr;
  Link(chain);
  return chain;
}

// Appends at the newest end. The cached cursor is dropped here and in Unlink, because a change to
// the links can make its node or its position stale.
void ChainList::Link(ContourChain* chain) {
  chain->owner = this;
  chain->older = newest;
  chain->newer = nullptr;
  if (newest)
    newest->newer = chain;
  else
    oldest = chain;
  newest = chain;
  ++count;
  cursorPosition = 0;
  cursor = nullptr;
}

void ChainList::Unlink(ContourChain* chain) {
  if (chain->older)
    chain->older->newer = chain->newer;
  else
    oldest = chain->newer;
  if (chain->newer)
    chain->newer->older = chain->older;
  else
    newest = chain->older;
  chain->older = chain->newer = nullptr;
  chain->owner = nullptr;
  --count;
  cursorPosition = 0;
  cursor = nullptr;
}

// Positions count from 1 at the oldest chain, and one outside 1 to count gives null. The cursor
// stays where the last call left it, so going from At(2) to At(3) takes one step and a loop over
// rising positions does not restart from the oldest.
ContourChain* ChainList::At(int position) {
  if (position < 1 || position > count) return nullptr;
  if (!cursor) {
    cursor = oldest;
    cursorPosition = 1;
  }
  while (cursorPosition < position) cursor = cursor->newer, ++cursorPosition;
  while (cursorPosition > position) cursor = cursor->older, --cursorPosition;
  return cursor;
}

void ChainList::Free(ContourChain* chain) {
  Unlink(chain);
  delete chain;
}

// The chain itself is relinked, not copied, so pointers to it stay good, but its older and newer
// links now belong to the other list.
void ChainList::MoveToNewest(ContourChain* chain, ChainList& other) {
  Unlink(chain);
  other.Link(chain);
}

void ChainList::FreeOldest() {
  if (oldest) Free(oldest);
}

void ChainList::Clear() {
  while (oldest) FreeOldest();
}

namespace {

constexpr int kMaxOpenChains = 16;

enum class End { None, Head, Tail };

// Looks at the same row and the row above, not the row below, since the raster pass has stored no
// points there yet. For the pixel (5, 7), the points (4, 7) and (6, 6) are adjacent and (5, 8) is
// not.
bool Adjacent(const BlobPoint& q, int x, int y) {
  return (q.y == y && (q.x == x - 1 || q.x == x + 1)) || (q.y == y - 1 && std::abs(q.x - x) <= 1);
}

// Picks an end by column alone, and a tie goes to the head. With the head at 10 and the tail at
// 20, column 15 gives the head (5 against 5) and column 16 the tail (4 against 6).
End NearerEnd(const ContourChain& chain, int v) {
  const int headX = chain.points.first->x, tailX = chain.points.last->x;
  if (headX >= v) return End::Head;
  if (v >= tailX) return End::Tail;
  return tailX - v < std::abs(v - headX) ? End::Tail : End::Head;
}

// The column range rejects distant chains before their points are read. A pixel touching one end
// goes to that end; one touching both, or just a point in the middle, goes to the end nearer by
// column. Neighbours in a chain's order therefore need not touch in the picture.
End AdjacencyOf(const ContourChain& chain, int x, int y) {
  if (x < chain.minX - 1 || x > chain.maxX + 1) return End::None;
  const bool head = Adjacent(*chain.points.first, x, y);
  const bool tail = Adjacent(*chain.points.last, x, y);
  if (head && !tail) return End::Head;
  if (tail && !head) return End::Tail;
  if (head && tail) return NearerEnd(chain, x);
  for (const BlobPoint* q = chain.points.first; q; q = q->next) {
    if (Adjacent(*q, x, y)) return NearerEnd(chain, q->x);
  }
  return End::None;
}

// Turns the next links round in place; the old first point becomes the last.
void Reverse(ContourChain& chain) {
  if (chain.count < 2) return;
  BlobPoint* previous = nullptr;
  BlobPoint* node = chain.points.first;
  chain.points.last = node;
  while (node) {
    BlobPoint* next = node->next;
    node->next = previous;
    previous = node;
    node = next;
  }
  chain.points.first = previous;
}

// The caller reads hadPoints before the count grows, because the zero-filled limits of a new chain
// must be replaced, not widened. lastRow can simply be overwritten, as rows only rise during the
// pass.
void Widen(ContourChain& chain, int x, int y, bool hadPoints) {
  ++chain.count;
  if (!hadPoints) {
    chain.minX = chain.maxX = static_cast<int16_t>(x);
    chain.firstRow = static_cast<int16_t>(y);
  }
  chain.minX = static_cast<int16_t>(std::min<int>(chain.minX, x));
  chain.maxX = static_cast<int16_t>(std::max<int>(chain.maxX, x));
  chain.lastRow = static_cast<int16_t>(y);
}

// The pass over the region: chains grow, join and close.
class ChainBuilder {
 public:
  ChainBuilder(BlobList& list, BlobFamilyState& family, const Foreground& fg)
      : list_(list), family_(family), fg_(fg) {}

  bool Failed() const { return failed_; }

  // An edge pixel is foreground that lies on the region's limits or has background on one of its
  // four sides. The limits are tested first, so for a rectangle no neighbour outside it is looked
  // at. In a circle, the column limits are those of the current row.
  bool IsEdge(int x, int y) const {
    if (!fg_.Passes(x, y)) return false;
    if (x == family_.firstColumn || x == family_.lastColumn || y == family_.firstRow ||
        y == family_.lastRow)
      return true;
    return !fg_.Passes(x - 1, y) || !fg_.Passes(x + 1, y) || !fg_.Passes(x, y - 1) ||
           !fg_.Passes(x, y + 1);
  }

  void Attach(int x, int y) {
    ChainList& open = family_.open;
    ContourChain* first = nullptr;
    End firstEnd = End::None;
    int position = 1;
    for (; position <= open.count; ++position) {
      ContourChain* chain = open.At(position);
      firstEnd = AdjacencyOf(*chain, x, y);
      if (firstEnd != End::None) {
        first = chain;
        break;
      }
    }
    if (!first) {
      // With 16 chains open, a pixel that touches none of them is left out and the pass goes on; a
      // failed allocation stops the pass instead.
      if (open.count >= kMaxOpenChains) return;
      ContourChain* chain = open.AddNewest();
      if (!chain) return Fail();
      Add(*chain, End::Tail, x, y);
      return;
    }
    Add(*first, firstEnd, x, y);
    // Chains before the first match were already found not to touch the pixel, so the search for a
    // second goes on from the next position. Join frees one of the two chains, hence the return
    // straight after it: a pixel links at most two chains.
    for (++position; position <= open.count && !failed_; ++position) {
      ContourChain* second = open.At(position);
      const End f = AdjacencyOf(*second, x, y);
      if (f == End::None) continue;
      Join(*first, firstEnd, *second, f);
      return;
    }
  }

  // Closes the chains that got no point in a row above y.
  void Close(int y) {
    ChainList& open = family_.open;
    ChainList& closed = family_.closed;
    for (ContourChain* chain = open.oldest; chain;) {
      // Saved first, because the move to the closed list overwrites chain->newer.
      ContourChain* next = chain->newer;
      if (chain->lastRow < y) {
        open.MoveToNewest(chain, closed);
        if (EnclosedHole(*chain)) closed.Free(chain);
      }
      chain = next;
    }
  }

 private:
  void Fail() { failed_ = true; }

  void Add(ContourChain& chain, End end, int x, int y) {
    BlobPoint* node = list_.arena.New(x, y);
    if (!node) return Fail();
    const bool hadPoints = chain.count > 0;
    if (end == End::Head) {
      node->next = chain.points.first;
      chain.points.first = node;
      if (!chain.points.last) chain.points.last = node;
    } else {
      chain.points.Append(node);
    }
    Widen(chain, x, y, hadPoints);
  }

  // Brings the two touching ends together, with the new pixel at pEnd of the first chain. Tail to
  // head splices directly; tail to tail reverses the second chain first. When the pixel is at the
  // first chain's head, the second chain becomes the front part, reversed if it was touched at its
  // own head. The chain spliced in is freed.
  void Join(ContourChain& first, End pEnd, ContourChain& second, End f) {
    ContourChain* receiver = &first;
    ContourChain* other = &second;
    if (pEnd == End::Tail && f == End::Tail) Reverse(second);
    if (pEnd == End::Head) {
      if (f == End::Head) Reverse(second);
      receiver = &second;
      other = &first;
    }
    receiver->points.Splice(other->points);
    receiver->count = static_cast<int16_t>(receiver->count + other->count);
    receiver->minX = std::min(receiver->minX, other->minX);
    receiver->maxX = std::max(receiver->maxX, other->maxX);
    receiver->firstRow = std::min(receiver->firstRow, other->firstRow);
    receiver->lastRow = std::max(receiver->lastRow, other->lastRow);
    family_.open.Free(other);
  }

  // The chain is a hole's contour: an open chain's two ends lie in the row below its lowest
  // point, one on each side.
  bool EnclosedHole(const ContourChain& chain) {
    // Just the two ends are compared, and the first wins on equal rows. With the lower end at (10,
    // 20), an open chain ending at (6, 21) and (14, 21) marks a hole; one ending at (10, 21) and
    // (14, 21) does not, as the test is strict.
    const BlobPoint* low = chain.points.first;
    if (chain.points.last->y > low->y) low = chain.points.last;
    ChainList& open = family_.open;
    for (ContourChain* c = open.oldest; c; c = c->newer) {
      const BlobPoint& a = *c->points.first;
      const BlobPoint& b = *c->points.last;
      if (a.y != low->y + 1 || b.y != low->y + 1) continue;
      if (low->x > std::min(a.x, b.x) && low->x < std::max(a.x, b.x)) return true;
    }
    return false;
  }

  BlobList& list_;
  BlobFamilyState& family_;
  const Foreground& fg_;
  bool failed_ = false;
};

// The blob of one closed chain: its contour, and the interior between its points.
std::unique_ptr<BlobRecord> BlobOfChain(const VisionState& state, const BlobFamilyState& family,
                                        const Foreground& fg, ContourChain& chain,
                                        std::vector<const BlobPoint*>& sorted) {
  std::unique_ptr<BlobRecord> blob = NewBlobRecord();
  if (!blob) return nullptr;
  blob->contourCount = blob->chainCount = chain.count;
  blob->firstRow = chain.firstRow;
  blob->lastRow = chain.lastRow;
  blob->minX = chain.minX;
  blob->maxX = chain.maxX;
  blob->minY = chain.firstRow;
  blob->maxY = chain.lastRow;
  // The points pass to the record and the chain is emptied, so one holder remains when the closed
  // list is cleared.
  blob->contour = chain.points;
  chain.points = PointList{};
  chain.count = 0;
  auto inside = [&](int x, int y) {
    return x >= family.firstColumn && x <= family.lastColumn && y >= family.firstRow &&
           y <= family.lastRow && fg.Passes(x, y);
  };
  // Besides the plain sums, the grey value weights the position: a pixel of grey 10 in column 3
  // adds 30 to greyXSum.
  FillInterior(*blob, sorted, inside, [&](int x, int y) {
    const uint64_t grey = state.currentImage[state.IndexOf(x, y)];
    ++blob->area;
    blob->sumX += static_cast<uint64_t>(x);
    blob->sumY += static_cast<uint64_t>(y);
    ++blob->greyCount;
    blob->greySum += grey;
    blob->greyXSum += static_cast<uint64_t>(x) * grey;
    blob->greyYSum += static_cast<uint64_t>(y) * grey;
    return true;
  });
  Centroids(*blob);
  return blob;
}

}  // namespace

void ExtractContours(const VisionState& state, BlobList& list, const Region& clamped,
                     const Region& scan, const Foreground& fg) {
  BlobFamilyState& family = BlobFamily();
  family.open.Clear();
  family.closed.Clear();
  family.low = list.low;
  family.high = list.high;
  family.test = list.test;
  if (clamped.circle) {
    family.firstRow = clamped.centreRow - clamped.radius;
    family.lastRow = clamped.centreRow + clamped.radius;
  } else {
    family.firstColumn = scan.left;
    family.lastColumn = scan.right - 1;
    family.firstRow = scan.top;
    family.lastRow = scan.bottom - 1;
  }
  ChainBuilder builder(list, family, fg);
  for (int64_t row = scan.top; row < scan.bottom && !builder.Failed(); ++row) {
    if (clamped.circle) {
      // IsEdge reads these limits, so they must follow the circle's chord before the row's pixels
      // are tested.
      const int64_t e = HalfChord(clamped.radius, row - clamped.centreRow);
      family.firstColumn = clamped.centreColumn - e;
      family.lastColumn = clamped.centreColumn + e;
    }
    const uint8_t* raw = state.currentImage + state.IndexOf(0, static_cast<int>(row));
    for (int64_t column = scan.left; column < scan.right && !builder.Failed(); ++column) {
      if (scan.circle && !scan.Contains(column, row)) continue;
      // The region's count and grey sum take in background pixels too, so they come before the
      // edge test.
      ++list.regionPixelCount;
      list.regionGreySum += raw[column];
      if (builder.IsEdge(static_cast<int>(column), static_cast<int>(row)))
        builder.Attach(static_cast<int>(column), static_cast<int>(row));
    }
    if (!builder.Failed()) builder.Close(static_cast<int>(row));
  }
  // The limits still hold the last row's chord, which would shut interior pixels of wider rows out
  // of the blobs.
  if (clamped.circle) {
    family.firstColumn = clamped.centreColumn - clamped.radius;
    family.lastColumn = clamped.centreColumn + clamped.radius;
  }
  // No chain has a point in row scan.bottom, so this closes whatever is still open.
  if (!builder.Failed()) builder.Close(static_cast<int>(scan.bottom));
  std::vector<const BlobPoint*> sorted;
  for (ContourChain* chain = family.closed.oldest; chain && !builder.Failed();
       chain = chain->newer) {
    if (list.count == kMaxBlobs) break;
    std::unique_ptr<BlobRecord> blob = BlobOfChain(state, family, fg, *chain, sorted);
    if (!blob) break;
    // The record is dropped, and the count does not move.
    if (blob->area < list.minimumArea) continue;
    list.blobs[static_cast<size_t>(list.count++)] = std::move(blob);
  }
  family.open.Clear();
  family.closed.Clear();
}

}  // namespace pixora
