// Level 4: correction tables and grids.
//
// A table is a list of nodes of the input axis, each with the correction there and the slope
// up to the next node. The context remembers the entry the last search ended at; each cycle
// walks from it down or up to the entry whose interval holds the input position, so a
// moving axis costs a step or two. Outside the nodes the end value holds: no extrapolation.
// With a second input axis the table's share follows which of the two axes is moving.
//
// A grid keeps, per input, the node the input lay above last cycle (its current node) and a
// below-bit for an input held under its first node. Each cycle the search moves the current
// nodes, the eight corners are pointed at the cells around the inputs, and the values are
// interpolated in single precision along input 1, then 2, then 3. An input held at either
// end of its nodes, or absent, adds no stride and weighs 0, so the corners along it coincide.
#include "driver/core/axes/rt_axis_corrections.h"

#include <cmath>

namespace {

bool PositionValid(const RtAxis* axis) {
  return axis != nullptr && axis->position != nullptr &&
         (axis->startFlags & kRtStartPositionValid) != 0;
}

bool Moving(const RtAxis& axis) { return (axis.stateFlags & kRtStateMoving) != 0; }

// The input position: the raw count without the effective offset. False when there is none.
bool InputPosition(const RtAxis* axis, double* x) {
  if (axis == nullptr || axis->position == nullptr) return false;
  const int64_t count = axis->position->count;
  *x = static_cast<double>(count) - axis->effectiveOffset;
  return std::isfinite(*x);
}

void AddCorrection(RtAxis& axis, double counts) {
  const double sum = axis.position->correction + counts;
  axis.position->correction = sum;
}

// ---- one-dimensional tables ---------------------------------------------------------------

void UpdateShareFactor(RtCorrectionTable& table) {
  const RtAxis* first = table.base.axes[1];
  const RtAxis* second = table.base.axes[2];
  if (second == nullptr) return;
  const bool firstMoves = Moving(*first);
  const bool secondMoves = Moving(*second);
  if (firstMoves && secondMoves) {
    table.shareFactor = 0.5f;
  } else if (firstMoves) {
    table.shareFactor = 1.0f;
  } else if (secondMoves) {
    table.shareFactor = 0.0f;
  }
  // Neither moving: the share of the last motion stays.
}

double Interpolated(const RtCorrectionEntry& entry, double x) {
  return static_cast<double>(entry.correction) +
         (x - entry.node) * static_cast<double>(entry.slope);
}

void RunTable(RtCorrectionTable& table) {
  RtAxis* corrected = table.base.axes[0];
  if (!PositionValid(corrected)) return;
  double x = 0;
  if (!InputPosition(table.base.axes[1], &x)) return;
  UpdateShareFactor(table);

  const RtCorrectionEntry* entries = RtCorrectionTableEntries(&table);
  const uint32_t last = table.lastEntryOffset / sizeof(RtCorrectionEntry);
  uint32_t current = table.currentEntryOffset / sizeof(RtCorrectionEntry);
  if (current > last) current = last;

  double correction = 0;
  if (x < entries[current].node) {
    while (current > 0 && x < entries[current].node) --current;
    correction = x < entries[current].node ? static_cast<double>(entries[0].correction)
                                           : Interpolated(entries[current], x);
  } else {
    while (current < last && x > entries[current + 1].node) ++current;
    correction = current == last ? static_cast<double>(entries[last].correction)
                                 : Interpolated(entries[current], x);
  }
  table.currentEntryOffset = current * static_cast<uint32_t>(sizeof(RtCorrectionEntry));
  AddCorrection(*corrected, correction * static_cast<double>(table.shareFactor));
}

// ---- grids --------------------------------------------------------------------------------

constexpr uint16_t kBelowBits[3] = {kRtCorrectionBelowInput1, kRtCorrectionBelowInput2,
                                    kRtCorrectionBelowInput3};

bool InputPresent(const RtCorrectionGrid& grid, int i) {
  return grid.inputs[i] != nullptr && grid.firstNode[i] != nullptr && grid.lastNode[i] != nullptr &&
         grid.lastNode[i] >= grid.firstNode[i];
}

// Values each cell holds: one per corrected axis; a third only beside a second.
int CorrectedCount(const RtCorrectionGrid& grid) {
  if (grid.base.axes[1] == nullptr) return 1;
  return grid.base.axes[2] == nullptr ? 2 : 3;
}

// Moves input i's current node to the low end of the interval holding x. Returns true when
// the input is held at an end of its nodes (below the first or at the last).
bool SearchNode(RtCorrectionGrid& grid, int i, double x) {
  const double* first = grid.firstNode[i];
  const double* last = grid.lastNode[i];
  const double* node = grid.currentNode[i];
  if (node < first || node > last) node = first;

  bool clamped = false;
  if (x < *node) {
    while (x < *node) {
      if (node == first) {
        grid.base.flags |= kBelowBits[i];
        clamped = true;
        break;
      }
      --node;
    }
  } else {
    grid.base.flags &= static_cast<uint16_t>(~kBelowBits[i]);
    while (node < last && x > node[1]) ++node;
    clamped = node == last;
  }
  grid.currentNode[i] = node;
  return clamped;
}

// The weight of x in the input's current interval, in single precision; 0 when held.
float Weight(const RtCorrectionGrid& grid, int i, double x, bool clamped) {
  if (clamped) return 0.0f;
  const float low = static_cast<float>(grid.currentNode[i][0]);
  const float high = static_cast<float>(grid.currentNode[i][1]);
  if (!(high > low)) return 0.0f;
  return (static_cast<float>(x) - low) / (high - low);
}

float Lerp(float a, float b, float t) { return a + t * (b - a); }

float InterpolateValue(const RtCorrectionGrid& grid, int value, int inputs, const float t[3]) {
  float stage[8];
  const int corners = 1 << inputs;
  for (int k = 0; k < corners; ++k) stage[k] = grid.corners[k][value];
  for (int i = 0; i < inputs; ++i) {
    const int pairs = corners >> (i + 1);
    for (int j = 0; j < pairs; ++j) stage[j] = Lerp(stage[2 * j], stage[2 * j + 1], t[i]);
  }
  return stage[0];
}

void RunGrid(RtCorrectionGrid& grid) {
  const int corrected = CorrectedCount(grid);
  for (int a = 0; a < corrected; ++a) {
    if (!PositionValid(grid.base.axes[a])) return;
  }
  // An absent input ends the inputs; the ones before it are interpolated.
  int inputs = 0;
  while (inputs < 3 && InputPresent(grid, inputs)) ++inputs;
  if (inputs == 0 || grid.cells == nullptr) return;

  double x[3] = {0, 0, 0};
  for (int i = 0; i < inputs; ++i) {
    if (!InputPosition(grid.inputs[i], &x[i])) return;
  }
  bool clamped[3] = {true, true, true};
  float t[3] = {0, 0, 0};
  for (int i = 0; i < inputs; ++i) {
    clamped[i] = SearchNode(grid, i, x[i]);
    t[i] = Weight(grid, i, x[i], clamped[i]);
  }
  RtSetCorrectionCorners(grid, clamped);
  for (int a = 0; a < corrected; ++a) {
    AddCorrection(*grid.base.axes[a], static_cast<double>(InterpolateValue(grid, a, inputs, t)));
  }
}

}  // namespace

void RtSetCorrectionCorners(RtCorrectionGrid& grid, const bool clamped[3]) {
  const uint8_t* cell = reinterpret_cast<const uint8_t*>(grid.cells);
  uint32_t along[3] = {0, 0, 0};
  for (int i = 0; i < 3 && InputPresent(grid, i); ++i) {
    const double* node = grid.currentNode[i];
    if (node < grid.firstNode[i] || node > grid.lastNode[i]) node = grid.firstNode[i];
    cell += static_cast<size_t>(node - grid.firstNode[i]) * grid.strides[i];
    if (!clamped[i] && node < grid.lastNode[i]) along[i] = grid.strides[i];
  }
  for (int k = 0; k < 8; ++k) {
    const uint8_t* corner = cell;
    for (int i = 0; i < 3; ++i) {
      if ((k >> i) & 1) corner += along[i];
    }
    grid.corners[k] = reinterpret_cast<const float*>(corner);
  }
}

void RtAxisCorrectionTask(void* context, RtTaskRecord* /*task*/) {
  auto* correction = static_cast<RtCorrectionContext*>(context);
  if (correction == nullptr) return;
  if ((correction->flags & kRtCorrectionGrid) != 0) {
    RunGrid(*static_cast<RtCorrectionGrid*>(context));
  } else {
    RunTable(*static_cast<RtCorrectionTable*>(context));
  }
}
