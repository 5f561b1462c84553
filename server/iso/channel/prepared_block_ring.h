#pragma once
// The prepared-block ring of a CNC, drilling or lathe channel: blocks read ahead while the
// tool-radius compensation needs the path ahead, prepared once and later copied out in
// order. Storage for 2048 blocks is allocated once per program; the capacity in use is the
// channel setting NumMaxBlocchiG42G41 (normalised when it is read).
//
// The write index runs in 0 .. 2 x capacity - 1 and the read index in 0 .. capacity - 1,
// so write - read is the number of entries held even across the wrap.
//
// The storage holds one block more than the slots: each slot names its block, and the block
// that no slot names is the spare, into which the CNC look-ahead reads its line. A put of the
// spare takes it into the write slot by giving the ring that slot's block (read out already)
// as the next spare, without copying the block; any other block is copied in.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "server/iso/block/iso_block.h"

inline constexpr int kPreparedRingStorage = 2048;
// The slot of the stored block no slot names (the spare).
inline constexpr uint16_t kNoSlot = 0xFFFF;

// The box of a block's offset geometry in the plane, for the compensation's loop check: the
// box of its offset start and end and its plain offset start and end (OS, OE, P1, P2); an
// arc's is the whole plane.
struct OffsetBox {
  double lo[2];
  double hi[2];
};
#if defined(__SSE2__)
// The bounds of OffsetBoxOf in two registers, the lower bounds' and the upper bounds'.
inline void OffsetBoxLanes(const IsoPreparedFields& p, __m128d& lo, __m128d& hi) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (p.compensationSide == 2 || p.compensationSide == 3) {
    lo = _mm_set1_pd(-kInfinity);
    hi = _mm_set1_pd(kInfinity);
    return;
  }
  // Each bound as the first value taken and widened by each further one that compares beyond
  // it (a value that is not a number never does), both coordinates at once: minpd (a, b) is
  // a < b ? a : b and maxpd (a, b) a > b ? a : b, the plain steps of OffsetBoxOf to the bit,
  // and the max with -inf (the min with inf) of a bound that is not a number is that infinity.
  // Every point is loaded a coordinate at a time: the compensation writes them so just before
  // the box is kept, and a load that spans two stores waits until both have left the store
  // buffer, where one of the same size as each store is forwarded from it.
  // (The empty asm keeps the compiler from merging the two loads back into one.)
  const auto pair = [](const double* v) {
    __m128d low = _mm_load_sd(v);
    __asm__("" : "+x"(low));
    return _mm_loadh_pd(low, v + 1);
  };
  const __m128d first = pair(p.compensatedStart);
  const __m128d end = pair(p.compensatedEnd);
  __m128d l = _mm_min_pd(end, first);
  __m128d h = _mm_max_pd(end, first);
  for (const double* v : {p.plainStart, p.plainEnd}) {
    const __m128d point = pair(v);
    l = _mm_min_pd(point, l);
    h = _mm_max_pd(point, h);
  }
  lo = _mm_max_pd(l, _mm_set1_pd(-kInfinity));
  hi = _mm_min_pd(h, _mm_set1_pd(kInfinity));
}
#endif

inline OffsetBox OffsetBoxOf(const IsoPreparedFields& p) {
  OffsetBox box;
#if defined(__SSE2__)
  __m128d lo;
  __m128d hi;
  OffsetBoxLanes(p, lo, hi);
  _mm_storeu_pd(box.lo, lo);
  _mm_storeu_pd(box.hi, hi);
#else
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (p.compensationSide == 2 || p.compensationSide == 3) {
    return {{-kInfinity, -kInfinity}, {kInfinity, kInfinity}};
  }
  // Each bound as the first value taken and widened by each further one that compares beyond
  // it (a value that is not a number never does). A bound that is not a number (the first
  // point's) rejects nothing, as an infinite one does; so a run's box can hold it.
  for (int k = 0; k < 2; ++k) {
    const double v1 = p.compensatedEnd[k];
    const double v2 = p.plainStart[k];
    const double v3 = p.plainEnd[k];
    double lo = p.compensatedStart[k];
    double hi = lo;
    lo = v1 < lo ? v1 : lo;
    hi = hi < v1 ? v1 : hi;
    lo = v2 < lo ? v2 : lo;
    hi = hi < v2 ? v2 : hi;
    lo = v3 < lo ? v3 : lo;
    hi = hi < v3 ? v3 : hi;
    box.lo[k] = std::isnan(lo) ? -kInfinity : lo;
    box.hi[k] = std::isnan(hi) ? kInfinity : hi;
  }
#endif
  return box;
}

// The ring keeps the box of each entry and, for each run of kOffsetBoxRun slots, a box that
// holds the boxes of all its slots, so that the loop check passes a run whose box cannot
// meet its element's at once. Each slot also keeps the box of the earlier slots of its run
// written in its lap (none at a run's first slot): the run the scan ends in is passed by the
// box of its slots up to the last one scanned, which leaves out the slots past it (the last
// lap's, and the entry just joined to the element). The ring also keeps one box of all its
// older slots, those outside the recent ones (the run before the newest slot's and that run's
// slots up to the newest): a scan whose element misses it starts at the recent slots, which
// in a long ring passes most of its runs with one test. It is made anew at each run's first
// put, from the run boxes but the one before (that run's own still the last lap's), and widened
// by each older slot edited in place. The put keeps them; whoever edits an entry's offset
// geometry in place calls KeepOffsetBox (which also counts the edit in entryEdits).
inline constexpr int kOffsetBoxRun = 16;
static_assert((kOffsetBoxRun & (kOffsetBoxRun - 1)) == 0,
              "a run's end is its slot with the low bits set");

template <class Block>
struct PreparedRingOf {
  using BlockType = Block;
  int16_t capacity;
  int16_t threshold;
  int16_t count;
  int16_t writeIndex;
  int16_t readIndex;
  int16_t programEnd;    // the look-ahead met M30: no further look-ahead
  int16_t loopCheckOff;  // the compensation does not look for loops of the offset path
  int16_t copyPuts;      // a put copies the spare too, and keeps it (the tests' reference)
  uint32_t serial;       // the ring among those made: one made where another was freed differs
  Block* spare;
  Block* slots[kPreparedRingStorage];         // each slot's block in the storage
  uint16_t slotOf[kPreparedRingStorage + 1];  // each stored block's slot; the spare's kNoSlot
  Block storage[kPreparedRingStorage + 1];
  OffsetBox entryBoxes[kPreparedRingStorage];
  OffsetBox runBoxes[kPreparedRingStorage / kOffsetBoxRun];
  OffsetBox earlierBoxes[kPreparedRingStorage];
  OffsetBox olderBox;
  int32_t recentFirst;  // the first recent slot: that of the run before the newest slot's
  // Each slot's puts and in-place edits (a put and KeepOffsetBox count one): what a reader
  // keeps made of an entry is still the entry's while its slot's count is the same.
  uint32_t entryEdits[kPreparedRingStorage];
};

// The box that holds nothing: any box widens it to itself.
inline constexpr OffsetBox kEmptyOffsetBox{
    {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
    {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}};

// The box of a run widened to hold box.
inline void WidenOffsetBox(OffsetBox& run, const OffsetBox& box) {
#if defined(__SSE2__)
  // The plain steps below, both coordinates at once (as in OffsetBoxOf).
  _mm_storeu_pd(run.lo, _mm_min_pd(_mm_loadu_pd(box.lo), _mm_loadu_pd(run.lo)));
  _mm_storeu_pd(run.hi, _mm_max_pd(_mm_loadu_pd(box.hi), _mm_loadu_pd(run.hi)));
#else
  for (int k = 0; k < 2; ++k) {
    run.lo[k] = box.lo[k] < run.lo[k] ? box.lo[k] : run.lo[k];
    run.hi[k] = box.hi[k] > run.hi[k] ? box.hi[k] : run.hi[k];
  }
#endif
}

// OffsetBoxOf (p) kept in box and run widened to hold it, the bounds kept in registers on
// their way: a box made aside and then copied passed through the stack, and its bounds' loads
// waited there for the stores of the whole chain that makes them.
inline void KeepOffsetBoxWidening(const IsoPreparedFields& p, OffsetBox& box, OffsetBox& run) {
#if defined(__SSE2__)
  __m128d lo;
  __m128d hi;
  OffsetBoxLanes(p, lo, hi);
  const __m128d runLo = _mm_min_pd(lo, _mm_loadu_pd(run.lo));
  const __m128d runHi = _mm_max_pd(hi, _mm_loadu_pd(run.hi));
  _mm_storeu_pd(box.lo, lo);
  _mm_storeu_pd(box.hi, hi);
  _mm_storeu_pd(run.lo, runLo);
  _mm_storeu_pd(run.hi, runHi);
#else
  box = OffsetBoxOf(p);
  WidenOffsetBox(run, box);
#endif
}

// Whether two elements' offsets can cross at all, for the loop check: their boxes, widened
// beyond the segment tolerance, overlap; an arc's always does. Every crossing the loop check
// accepts lies in both boxes, so this only skips the scan's hopeless pairs (most of a long
// ring). One box is tested against many in a scan: its widened upper bounds are taken once.
inline constexpr double kCrossMargin = 0.001;
#if defined(__SSE2__)
// The four comparisons made at once and one branch on their mask: whether a box meets the
// element's is hard to predict, and a branch per comparison was mispredicted far more often
// than one per box. The same comparisons as the plain form below (a NaN compares false in
// both), so the same answer for every pair of boxes.
struct CrossTest {
  explicit CrossTest(const OffsetBox& a)
      : lo(_mm_loadu_pd(a.lo)), hi(_mm_add_pd(_mm_loadu_pd(a.hi), _mm_set1_pd(kCrossMargin))) {}
  bool May(const OffsetBox& b) const {
    const __m128d bHi = _mm_add_pd(_mm_loadu_pd(b.hi), _mm_set1_pd(kCrossMargin));
    // lo > b.hi + margin or b.lo > hi, in either coordinate
    const __m128d apart = _mm_or_pd(_mm_cmplt_pd(bHi, lo), _mm_cmplt_pd(hi, _mm_loadu_pd(b.lo)));
    return _mm_movemask_pd(apart) == 0;
  }
  __m128d lo;
  __m128d hi;
};
#else
struct CrossTest {
  explicit CrossTest(const OffsetBox& a)
      : lo{a.lo[0], a.lo[1]}, hi{a.hi[0] + kCrossMargin, a.hi[1] + kCrossMargin} {}
  bool May(const OffsetBox& b) const {
    return !(lo[0] > b.hi[0] + kCrossMargin || b.lo[0] > hi[0]) &&
           !(lo[1] > b.hi[1] + kCrossMargin || b.lo[1] > hi[1]);
  }
  double lo[2];
  double hi[2];
};
#endif

// The slot of the newest entry (the write index folded into the slots).
template <class Ring>
int32_t NewestSlot(const Ring* ring) {
  const int32_t newest = ring->writeIndex - 1;
  return newest >= ring->capacity ? newest - ring->capacity : newest;
}

// How many slots back from the newest (0) the slot at lies, in the ring's order.
template <class Ring>
int32_t SlotsBack(const Ring* ring, int32_t newest, int32_t at) {
  const int32_t back = newest - at;
  return back < 0 ? back + ring->capacity : back;
}

// How many recent slots the ring holds at most: from the first recent one to the newest.
template <class Ring>
int32_t RecentSlots(const Ring* ring, int32_t newest) {
  return SlotsBack(ring, newest, ring->recentFirst) + 1;
}

// The slot that names the block, kNoSlot for the spare and any block outside the storage.
// Mostly the newest slot's (the entry just joined to the next block), known without the
// storage's arithmetic.
template <class Block>
size_t SlotNaming(const PreparedRingOf<Block>* ring, const Block* entry, int32_t newest) {
  if (newest >= 0 && ring->slots[newest] == entry) return static_cast<size_t>(newest);
  const std::less<const Block*> before;
  if (before(entry, ring->storage) || !before(entry, ring->storage + kPreparedRingStorage + 1)) {
    return kNoSlot;
  }
  return ring->slotOf[entry - ring->storage];
}

// The kept box of an entry edited in place; a block in no slot (the block waiting for
// compensation, a copy, the spare the look-ahead reads into) has none.
template <class Block>
const OffsetBox* KeepOffsetBox(PreparedRingOf<Block>* ring, const Block* entry) {
  if (ring == nullptr || entry == nullptr) return nullptr;
  const int32_t newest = NewestSlot(ring);
  const size_t slot = SlotNaming(ring, entry, newest);
  if (slot >= kPreparedRingStorage) return nullptr;
  ++ring->entryEdits[slot];
  KeepOffsetBoxWidening(entry->prepared, ring->entryBoxes[slot],
                        ring->runBoxes[slot / kOffsetBoxRun]);
  const OffsetBox& box = ring->entryBoxes[slot];
  // The later slots of its run written in its lap hold it in their earlier boxes: up to the
  // newest when that lies there (the slots past it are the last lap's, made anew when they
  // are written), else to the run's end. Mostly the entry is the newest: none.
  const auto at = static_cast<int32_t>(slot);
  if (at != newest) {
    // An older slot edited widens the older box too (the newest slot is a recent one).
    if (RecentSlots(ring, newest) <= SlotsBack(ring, newest, at)) {
      WidenOffsetBox(ring->olderBox, box);
    }
    const int32_t runEnd = std::min<int32_t>((at | (kOffsetBoxRun - 1)) + 1, ring->capacity);
    const int32_t end = newest > at && newest < runEnd ? newest + 1 : runEnd;
    for (int32_t i = at + 1; i < end; ++i) WidenOffsetBox(ring->earlierBoxes[i], box);
  }
  return &ring->entryBoxes[slot];
}
// Copies the block in before the oldest entry: the element the compensation makes of the block
// about to be delivered (which no slot holds) comes before the lines read ahead since. false
// when the ring is full. Its box is kept as an entry's edited in place, which only widens the
// boxes of the runs about it.
template <class Block>
bool PutOldestEntry(const Block& block, PreparedRingOf<Block>* ring) {
  if (ring == nullptr || ring->writeIndex - ring->readIndex >= ring->capacity) return false;
  if (ring->readIndex == 0) {
    ring->readIndex = static_cast<int16_t>(ring->capacity - 1);
    ring->writeIndex = static_cast<int16_t>(ring->writeIndex + ring->capacity);
  } else {
    ring->readIndex = static_cast<int16_t>(ring->readIndex - 1);
  }
  ring->count = static_cast<int16_t>(ring->count + 1);
  Block* const entry = ring->slots[ring->readIndex];
  CopyIsoRecord(*entry, block);
  KeepOffsetBox(ring, entry);
  return true;
}

struct PreparedBlockRing : PreparedRingOf<IsoBlock> {};
struct DrillPreparedBlockRing : PreparedRingOf<IsoBlockForatrice> {};
struct LathePreparedBlockRing : PreparedRingOf<IsoBlockTornio> {};

// A ring with capacity and threshold from CncChannelSettings() (AllocateBlock, zeroed).
PreparedBlockRing* NewPreparedBlockRing();
void FreePreparedBlockRing(PreparedBlockRing* ring);

// Copies the block in (the spare: takes it in): 1 when the count has then reached the
// threshold, else 0. A full ring takes nothing (0).
int16_t PutPreparedBlockCnc(const IsoBlock& block, PreparedBlockRing* ring);
// The entry i places after the oldest: 1 with *entry, else 0. Inline: the reader asks for
// entries several times a block.
template <class Block>
int16_t GetPreparedEntry(int32_t i, Block** entry, PreparedRingOf<Block>* ring) {
  if (ring == nullptr || entry == nullptr || i < 0) return 0;
  int32_t position = ring->readIndex + i;
  if (position >= ring->writeIndex) return 0;
  if (position >= ring->capacity) position -= ring->capacity;
  *entry = ring->slots[position];
  return 1;
}
inline int16_t GetPreparedBlockCnc(int32_t i, IsoBlock** entry, PreparedBlockRing* ring) {
  return GetPreparedEntry(i, entry, ring);
}
// The report of a drop from an empty ring (message 183).
void ReportEmptyRingDrop();
// Drops the oldest entry; an empty ring logs message 183 and changes nothing. Inline: the
// reader drops one entry a block.
template <class Block>
void DropPreparedEntry(PreparedRingOf<Block>* ring) {
  if (ring == nullptr) return;
  if (ring->writeIndex <= ring->readIndex) {
    ReportEmptyRingDrop();
    return;
  }
  ring->readIndex = static_cast<int16_t>(ring->readIndex + 1);
  if (ring->readIndex >= ring->capacity) {
    ring->readIndex = 0;
    ring->writeIndex = static_cast<int16_t>(ring->writeIndex - ring->capacity);
  }
  ring->count = static_cast<int16_t>(ring->count - 1);
}
inline void DropPreparedBlock(PreparedBlockRing* ring) { DropPreparedEntry(ring); }

// The drilling ring: capacity and threshold from DrillChannelSettings(). Unlike the CNC
// ring, a put into a full ring logs message 183.
DrillPreparedBlockRing* NewDrillPreparedBlockRing();
void FreePreparedBlockRing(DrillPreparedBlockRing* ring);
int16_t PutPreparedBlockForatrice(const IsoBlockForatrice& block, DrillPreparedBlockRing* ring);
int16_t GetPreparedBlockForatrice(int32_t i, IsoBlockForatrice** entry,
                                  DrillPreparedBlockRing* ring);
inline void DropPreparedBlock(DrillPreparedBlockRing* ring) { DropPreparedEntry(ring); }

// The lathe ring: capacity and threshold from LatheChannelSettings(). A put into a full ring
// logs message 183 and takes nothing: its answer is then false, else whether the count has
// reached the threshold.
LathePreparedBlockRing* NewLathePreparedBlockRing();
void FreePreparedBlockRing(LathePreparedBlockRing* ring);
bool PutPreparedBlockTornio(const IsoBlockTornio& block, LathePreparedBlockRing* ring,
                            bool* full = nullptr);
// The entry i places after the oldest, else null (and false).
bool GetPreparedBlockTornio(int32_t i, IsoBlockTornio** entry, LathePreparedBlockRing* ring);
inline void DropPreparedBlock(LathePreparedBlockRing* ring) { DropPreparedEntry(ring); }
