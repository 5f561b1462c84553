#pragma once
// The tool-radius compensation of a CNC head: while G41/G42 is active each prepared plane
// block becomes an element of the tool-centre path, joined to the element before it at the
// crossing of the two offsets or by an inserted corner arc, with loops of the offset path
// cut out of the look-ahead ring. The picture of the ring, the marks and the corners opens
// cnc_compensation.cpp. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/block/plane_geometry.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_compensation_geometry.h"

template <class Block>
struct IsoLookAheadWords;

struct CommandRecord;

// 1 compensated (or nothing more to do), 0 not compensated: the block is then marked dropped
// where it could not be offset or joined, and the caller clears its plane-axis word flags.
int16_t CompensateToolRadiusCnc(IsoBlock& block, int16_t head, PreparedBlockRing* ring,
                                CommandRecord* command);

// Whether the offsets of element and entry (one of them an arc) bound a neck narrower than the
// tool: they cross twice, the element meeting the entry's later crossing first, the lens
// between them turning against the tool's side. The loop check cuts there, at the entry's first
// crossing (x), whichever way the loop turns as a whole.
bool NeckCrossingCnc(const IsoBlock& element, const IsoBlock& entry, int16_t head, PlanePoint& x);
// The loop check of element (ring index end - 1 with excludeSelf 1, or a block about to be
// appended with excludeSelf 0) against the ring entries before it. Returns the entry it was
// joined to (null: no loop cut); the entries from *nextIndex up to *lastIndex (exclusive)
// lie inside the loop.
IsoBlock* CheckCompensationLoopCnc(int32_t end, IsoBlock& element, int32_t* lastIndex,
                                   int32_t* nextIndex, int16_t excludeSelf, int16_t head,
                                   PreparedBlockRing* ring);
// Marks the ring entries from first up to last (exclusive) dropped.
void DropRingEntriesCnc(PreparedBlockRing* ring, int32_t first, int32_t last);
// For two lines and the boxes of each one's offset and plain ends (OffsetBoxOf): whether their
// offset lines cross, as OfAnyTypeOfLines crosses them (the same point to the bit), nowhere or
// beyond either box widened by the cross margin. Then that crossing lies in no segment box it
// is tested in, each between two of an element's ends and widened by a smaller tolerance, and
// the loop check keeps none: the scan leaves the pair out before the crossings' set-up. Inline:
// the scan asks it for most pairs whose boxes meet.
inline bool OffsetLinesCrossBeyondBoxes(const IsoPreparedFields& element,
                                        const IsoPreparedFields& entry, const OffsetBox& elementBox,
                                        const OffsetBox& entryBox) {
  PlanePoint x{};
  if (IntersectLines(OffsetLineOf(element), OffsetLineOf(entry), x) != GeometryResult::Done) {
    return true;
  }
  // Beyond either widened box is beyond the box they share: its bounds the nearer of the two
  // each way, widened once (a rounded step by the margin keeps the order of the two bounds, and
  // no bound is not a number). Whether the crossing lies beyond goes either way pair by pair:
  // the four comparisons are made at once and one branch takes their mask (SSE2; the plain
  // comparisons elsewhere), not a branch per bound of each box.
#if defined(__SSE2__)
  const __m128d margin = _mm_set1_pd(kCrossMargin);
  const __m128d lo =
      _mm_sub_pd(_mm_max_pd(_mm_loadu_pd(elementBox.lo), _mm_loadu_pd(entryBox.lo)), margin);
  const __m128d hi =
      _mm_add_pd(_mm_min_pd(_mm_loadu_pd(elementBox.hi), _mm_loadu_pd(entryBox.hi)), margin);
  const __m128d at = _mm_set_pd(x.q, x.p);
  return _mm_movemask_pd(_mm_or_pd(_mm_cmplt_pd(at, lo), _mm_cmplt_pd(hi, at))) != 0;
#else
  const auto beyond = [&x](const OffsetBox& b) {
    return x.p < b.lo[0] - kCrossMargin || x.p > b.hi[0] + kCrossMargin ||
           x.q < b.lo[1] - kCrossMargin || x.q > b.hi[1] + kCrossMargin;
  };
  return beyond(elementBox) || beyond(entryBox);
#endif
}

// 1 joined at the corner point, 2 the offsets need a corner arc. given: a crossing the loop
// check found, or null.
int16_t TrimCornerCnc(IsoBlock& current, IsoBlock& previous, int16_t head, const PlanePoint* given);
// 1 joined, 0 two arcs that neither cross nor touch.
int16_t JoinCornerCnc(IsoBlock& current, IsoBlock& previous, int16_t head);
void BuildCornerArcCnc(IsoBlock& current, IsoBlock& previous, IsoBlock& arc, int16_t head);
bool BuildApproachElementCnc(IsoBlock& element, IsoBlock& approach, int16_t head);
bool BuildRapidApproachCnc(const IsoBlock& arc, IsoBlock& approach, int16_t head);
// mode 2: the element ends on its programmed end; 4: on its plain offset end.
void CloseCompensationCnc(IsoBlock& element, int16_t head, int16_t mode);
// The head's compensation starts (G41/G42 with compensation off).
void StartCompensationCnc(int16_t head);

inline constexpr const char* kToolLargerThanArc = "tool larger than the arc";
inline constexpr const char* kCutsIntoContour = "tool path cuts into the contour";

// The clearance check of a compensated run, as the reader hands each block on (its path then
// final): true when the block's tool-centre move comes nearer than the tool's radius to an
// element of the run's programmed contour (those run, its own, those read ahead). The block
// must not run then: the contour cannot be cut on its offset there. The run's entry and exit
// are not checked; every block is told, so that the check knows where the tool stands.
bool PathCutsIntoContourCnc(const IsoBlock& block, int16_t head, const PreparedBlockRing* ring);

// Whether a compensated element (mark 0) is an arc the tool runs inside that is smaller than the
// tool: its offset radius below 0. Its offset would turn round and cut into the part.
inline bool ToolLargerThanArc(const IsoPreparedFields& p) {
  const bool arc = p.compensationSide == 2 || p.compensationSide == 3;
  return p.cutOutMark == 0 && arc && p.compensationCorner == 0 && p.offsetCircle[2] < 0.0;
}

// The first element among the delivered block and the next four compensated entries of the ring
// (corner arcs between them not counted) that the tool cannot follow (ToolLargerThanArc), or
// null. The entries ahead are asked too: the corners and loop cuts before such an arc are made
// with it and already lead the tool into it (two entries ahead, an arc whose corners had
// turned the line before it round was met after that line had run into the part).
template <class Block, class Ring, class Get>
const Block* UpcomingArcFault(const Block& block, Ring* ring, Get get) {
  if (ToolLargerThanArc(block.prepared)) return &block;
  if (ring == nullptr) return nullptr;
  int asked = 0;
  for (int32_t i = 0; i < ring->count && asked < 4; ++i) {
    Block* entry = nullptr;
    if (get(i, &entry, ring) != 1 || entry->prepared.cutOutMark != 0) continue;
    if (ToolLargerThanArc(entry->prepared)) return entry;
    if (entry->prepared.compensationCorner == 0) ++asked;
  }
  return nullptr;
}

// ---- the families ----

// What the compensation of a head family takes from the family: its block and ring, its
// rules (cnc_compensation_geometry.h), its effective radius, the block waiting for
// compensation, the look-ahead words it shares with the reader (null outside a head), the
// ring's put, the loop-check switch, and the CNC's direct join and the stamp of the element
// after a mode-3 approach (the lathe and drilling heads have neither).
// Each family defines them for its own block and ring. The CNC's are inline: only its
// compensation's file calls them, and a plain function of the -fPIC library stays a call.
#define COMPENSATION_FAMILY_MEMBERS(Specifier, BlockType, RingType) \
  using Block = BlockType;                                          \
  using Ring = RingType;                                            \
  Specifier static const CompensationRules& Rules();                \
  Specifier static double Radius(int16_t head);                     \
  Specifier static Block* Waiting(int16_t head);                    \
  Specifier static IsoLookAheadWords<Block>* Words(int16_t head);   \
  Specifier static void Put(const Block& block, Ring* ring);        \
  Specifier static bool LoopCheckOff(const Ring* ring);             \
  Specifier static bool DirectJoin(CommandRecord* command);         \
  Specifier static void Stamp(Block& block, CommandRecord* command);
struct CncCompensationFamily {  // cnc_compensation.cpp
  COMPENSATION_FAMILY_MEMBERS(inline, IsoBlock, PreparedBlockRing)
};
struct LatheCompensationFamily {  // lathe_compensation.cpp
  COMPENSATION_FAMILY_MEMBERS(, IsoBlockTornio, LathePreparedBlockRing)
};
struct DrillCompensationFamily {  // drill_compensation.cpp
  COMPENSATION_FAMILY_MEMBERS(, IsoBlockForatrice, DrillPreparedBlockRing)
};
#undef COMPENSATION_FAMILY_MEMBERS

// The members above for family F (instantiated for the families above).
template <class F>
int16_t CompensateToolRadiusOf(typename F::Block& block, int16_t head, typename F::Ring* ring,
                               CommandRecord* command);
template <class F>
typename F::Block* CheckCompensationLoopOf(int32_t end, typename F::Block& element,
                                           int32_t* lastIndex, int32_t* nextIndex,
                                           int16_t excludeSelf, int16_t head,
                                           typename F::Ring* ring);
template <class F>
int16_t TrimCornerOf(typename F::Block& current, typename F::Block& previous, int16_t head,
                     const PlanePoint* given);
template <class F>
int16_t JoinCornerOf(typename F::Block& current, typename F::Block& previous, int16_t head);
// A family that fits its corner arcs drops current (mark 1) when the fit cannot choose.
template <class F>
void BuildCornerArcOf(typename F::Block& current, typename F::Block& previous,
                      typename F::Block& arc, int16_t head);
template <class F>
bool BuildApproachElementOf(typename F::Block& element, typename F::Block& approach, int16_t head);
template <class F>
bool BuildRapidApproachOf(const typename F::Block& arc, typename F::Block& approach, int16_t head);
template <class F>
void CloseCompensationOf(typename F::Block& element, int16_t head, int16_t mode);
// The loop check as the block reader runs it at G40, for ring entry from (-1: the waiting
// block): 1 with *first the entry the element was joined to and *last the end of the loop
// (the reader drops the entries between them), else 0.
template <class F>
int16_t CheckReaderLoopOf(typename F::Ring* ring, int32_t from, int16_t head, int32_t* first,
                          int32_t* last);
