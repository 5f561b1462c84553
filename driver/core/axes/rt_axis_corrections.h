#pragma once
// Level 4: axis correction tables. A correction context corrects axes as a function of the
// positions of other axes and adds the result, in counts, to the correction of the cycle in
// each corrected axis's position record (level 3 clears it, level 5 turns it into position
// units).
//
// Two kinds of context live in the correction area, one after another:
//   table (flags bit 0 clear): one corrected axis, one input axis and an optional second
//     input axis that shares the table; the entries follow the context record.
//   grid (flags bit 0 set): up to three corrected axes over up to three input axes; the node
//     arrays and the cells follow the context record.
// Both begin with the same prefix (context header, flags, three axis slots), so the level
// routine tells them apart by the flags.
#include <cstddef>
#include <cstdint>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/frame/rt_records.h"

// The header every context of a task level begins with: kind, index, end code, end cause and
// the word to signal at completion. Correction contexts are never completed; theirs stay 0.
struct RtContextHeader {
  RtObjectHeader object;
  uint16_t endCode;
  uint8_t endCause;
  int16_t* statusWord;
};

// Bits of RtCorrectionContext::flags.
enum RtCorrectionFlag : uint16_t {
  kRtCorrectionGrid = 0x1,         // three-dimensional grid
  kRtCorrectionBelowInput1 = 0x2,  // grid: input 1 is held below its first node
  kRtCorrectionBelowInput2 = 0x4,
  kRtCorrectionBelowInput3 = 0x8,
};

// Start flag of an axis that a correction context corrects: its marker step then sets the
// position-valid flag at the mark, and corrections start there.
inline constexpr uint16_t kRtStartCorrected = kRtStartWantMarkAfterZero;
// Start flag: the position has been initialised. A corrected axis without it gets nothing.
inline constexpr uint16_t kRtStartPositionValid = kRtStartMarkAfterZero;
// State flag of an axis: a motion is in progress (decides the share of a shared table).
inline constexpr uint16_t kRtStateMoving = kRtStateMotion;

struct RtCorrectionContext {
  RtContextHeader header;
  uint16_t flags;   // RtCorrectionFlag
  RtAxis* axes[3];  // table: corrected, input, second input (or null);
                    // grid: corrected axes 1, 2, 3 (2 and 3 may be null)
};

// One node of a table, as the server sends them (16 bytes).
struct RtCorrectionEntry {
  double node;       // counts of the input axis, its effective offset removed
  float correction;  // counts of the corrected axis at the node
  float slope;       // correction per input count up to the next node; 0 on the last
};
static_assert(sizeof(RtCorrectionEntry) == 16);
static_assert(offsetof(RtCorrectionEntry, correction) == 8);
static_assert(offsetof(RtCorrectionEntry, slope) == 12);

struct RtCorrectionTable {
  RtCorrectionContext base;     // flags bit 0 clear
  float shareFactor;            // the corrected share of the table, 0.0 .. 1.0
  uint32_t lastEntryOffset;     // bytes from the first entry to the last
  uint32_t currentEntryOffset;  // bytes from the first entry to the one the search starts at
  // The entries follow (RtCorrectionTableEntries), in ascending node order.
};

// The three strides and nodes of a grid's inputs; an absent input has null node pointers.
struct RtCorrectionGrid {
  RtCorrectionContext base;    // flags bit 0 set
  RtAxis* inputs[3];           // input axes 1, 2, 3 (2 and 3 may be null)
  const double* firstNode[3];  // each input's ascending node positions (counts)
  const double* lastNode[3];
  const double* currentNode[3];  // low end of the interval the input lies in
  const float* corners[8];       // cells at the corners of the current interval; corner k lies
                                 // one stride further along input i when bit i of k is set
  uint32_t strides[3];           // bytes from a cell to its neighbour along inputs 1, 2, 3
  const float* cells;            // the first cell; cells follow with input 1 varying fastest
  // The node arrays and the cells follow.
};

// The entries behind a table's context record.
inline RtCorrectionEntry* RtCorrectionTableEntries(RtCorrectionTable* table) {
  return reinterpret_cast<RtCorrectionEntry*>(table + 1);
}
inline const RtCorrectionEntry* RtCorrectionTableEntries(const RtCorrectionTable* table) {
  return reinterpret_cast<const RtCorrectionEntry*>(table + 1);
}
static_assert(sizeof(RtCorrectionTable) % alignof(RtCorrectionEntry) == 0);

// Points the eight corners of a grid at the cell of its inputs' current nodes: an input that
// is absent or held at an end of its nodes adds no stride.
void RtSetCorrectionCorners(RtCorrectionGrid& grid, const bool clamped[3]);

// Level 4, with one correction context.
void RtAxisCorrectionTask(void* context, RtTaskRecord* task);
