/*
 * Turns the two correction commands into contexts that level 4 runs. A handler checks its record,
 * converts the values to counts inside the record itself, and passes them to a builder, which lays
 * out header, nodes and values as one block at the correction area's write position. The builder
 * marks the corrected axes and moves the write position only after its last check, so a refusal
 * leaves that room to the next request. The handler inserts the context into level 4 last, when it
 * is complete.
 */
#include "driver/core/levels/rt_correction_commands.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/frame/rt_wire.h"

namespace {

constexpr double kSameNode = 0.0001;  // counts: grid values this close are one node
constexpr size_t kContextAlign = alignof(std::max_align_t);

// -18.
constexpr uint32_t kTableAbsolute = 12;
constexpr uint32_t kTableCorrected = 14;
constexpr uint32_t kTableInput = 22;
constexpr uint32_t kTableCount = 30;
constexpr uint32_t kTableNodes = 32;
// -22.
constexpr uint32_t kGridAbsolute = 12;
constexpr uint32_t kGridCorrected = 14;
// Three names of 8 characters from 14 end at 38, and three more end at 62, where the row count
// stands.
constexpr uint32_t kGridInputs = 38;
constexpr uint32_t kGridCount = 62;
constexpr uint32_t kGridRows = 64;

bool UsableAxis(const RtAxis* axis) {
  return axis != nullptr && !Has(axis->compositeFlags, kRtCompositeVirtual) &&
         axis->position != nullptr;
}

// The commands divide by the scale: an axis without one cannot take user units.
bool ConvertibleAxis(const RtAxis* axis) { return UsableAxis(axis) && axis->scale != 0; }

// Room for bytes at the area's write position, aligned for a context; null when it does not
// fit (nothing taken).
uint8_t* TakeRoom(const RtCorrectionArea& area, size_t bytes) {
  if (area.write == nullptr || area.end == nullptr || area.write > area.end) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(area.write);
  // The outer remainder turns a full step into none: with an alignment of 16, an address ending in
  // 8 gives a pad of 8, and an aligned one gives 16 % 16 = 0.
  const size_t pad = (kContextAlign - at % kContextAlign) % kContextAlign;
  const auto room = static_cast<size_t>(area.end - area.write);
  // The pad is compared first because room - pad is unsigned and would wrap to a huge value if the
  // pad were larger.
  if (pad > room || bytes > room - pad) return nullptr;
  return area.write + pad;
}

double Get(const uint8_t* bytes, uint32_t offset) { return RtReadAt<double>(bytes, offset); }
void Put(uint8_t* bytes, uint32_t offset, double v) { RtWriteAt<double>(bytes, offset, v); }

// A row is six doubles: indexes 0 to 2 are the inputs, and the corrections follow from index 3.
double RowInput(const uint8_t* rows, uint32_t row, int i) {
  return Get(rows, row * kRtCorrectionRowBytes + 8 * static_cast<uint32_t>(i));
}

// The rows in ascending order of input i (insertion sort in place: no allocation).
void SortRows(uint8_t* rows, uint32_t count, int i) {
  // One row is held on the stack while the rows before it shift up by one place, so sorting takes
  // nothing from the correction area.
  uint8_t held[kRtCorrectionRowBytes];
  for (uint32_t k = 1; k < count; ++k) {
    const double v = RowInput(rows, k, i);
    uint32_t j = k;
    while (j > 0 && RowInput(rows, j - 1, i) > v) --j;
    if (j == k) continue;
    std::memcpy(held, rows + k * kRtCorrectionRowBytes, kRtCorrectionRowBytes);
    std::memmove(rows + (j + 1) * kRtCorrectionRowBytes, rows + j * kRtCorrectionRowBytes,
                 (k - j) * kRtCorrectionRowBytes);
    std::memcpy(rows + j * kRtCorrectionRowBytes, held, kRtCorrectionRowBytes);
  }
}

// The distinct nodes of input i (rows sorted by it), written to out when given; their count.
uint32_t DistinctNodes(const uint8_t* rows, uint32_t count, int i, double* out) {
  uint32_t n = 0;
  double last = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const double v = RowInput(rows, k, i);
    // The distance is taken from the first value of the current node, not from the previous row,
    // so close values cannot chain into one wide node: 0, 0.00008 and 0.00016 give the nodes 0 and
    // 0.00016.
    if (n != 0 && v - last <= kSameNode) continue;
    if (out != nullptr) out[n] = v;
    last = v;
    ++n;
  }
  return n;
}

// The index of the node v was merged into: the last node not above it.
uint32_t NodeIndex(const double* nodes, uint32_t n, double v) {
  // DistinctNodes keeps the lowest value of each merged group, so a merged value lies at or just
  // above its node. With nodes 0 and 5, the value 5.00005 gives index 1.
  uint32_t k = 0;
  while (k + 1 < n && nodes[k + 1] <= v) ++k;
  return k;
}

// A gap ends the list: {A, null, B} counts 1, and B is not used.
int CountUntilNull(RtAxis* const (&axes)[3]) {
  int n = 0;
  while (n < 3 && axes[n] != nullptr) ++n;
  return n;
}

// An 8-character name of the record, zero-terminated when shorter.
void NameAt(const RtCommand& command, uint32_t offset, char (&name)[9]) {
  std::memcpy(name, command.record + offset, 8);
  name[8] = 0;
}

RtAxis* Named(RtCoreDescriptor& core, const char* text, size_t length) {
  char name[8] = {};
  // The zero-filled buffer pads a short name to the full 8 characters; a name of exactly 8 has no
  // terminator here.
  std::memcpy(name, text, length < 8 ? length : 8);
  return RtFindAxisByName(core, name);
}

// A position node in counts of the input axis.
double Node(const RtAxis& input, double node, bool absolute, double R) {
  // The offset is added before the division, so it is in the same unit as node * R. With node 10,
  // R 1000, offset 500 and scale 2 the result is 5250, or 5000 when absolute.
  return (node * R + (absolute ? 0.0 : input.offset)) / input.scale;
}

bool Finite(const uint8_t* bytes, uint32_t doubles) {
  for (uint32_t k = 0; k < doubles; ++k) {
    if (!std::isfinite(Get(bytes, 8 * k))) return false;
  }
  return true;
}

void Answer(RtCommand& command, const RtCorrectionBuild& build, RtCoreDescriptor& core) {
  // A refused build has no context, so only kOk may reach the task insert; the status goes back to
  // the sender in both cases.
  if (build.status == RtCorrectionStatus::kOk) {
    RtPostTaskInsert(*core.state, RtLevel::kCorrection, build.context);
  }
  command.SetStatus(static_cast<int16_t>(build.status));
}

}  // namespace

// Sorts the nodes while copying them into the area, then computes the slopes in a second pass,
// since a slope needs the final neighbour. The caller's nodes are only read. Two nodes are the
// minimum because one alone gives no segment.
RtCorrectionBuild RtBuildCorrectionTable(RtCorrectionArea& area, RtAxis* corrected, RtAxis* input,
                                         RtAxis* secondInput, const uint8_t* nodes,
                                         uint32_t count) {
  if (!UsableAxis(corrected) || !UsableAxis(input)) return {RtCorrectionStatus::kBadAxis};
  if (secondInput != nullptr && !UsableAxis(secondInput)) return {RtCorrectionStatus::kBadAxis};
  if (count < 2) return {RtCorrectionStatus::kBadNodes};
  const size_t bytes = sizeof(RtCorrectionTable) + size_t{count} * sizeof(RtCorrectionEntry);
  uint8_t* room = TakeRoom(area, bytes);
  if (room == nullptr) return {RtCorrectionStatus::kAreaFull};

  auto* table = new (room) RtCorrectionTable{};
  RtCorrectionEntry* entries = RtCorrectionTableEntries(table);
  // Each node goes in at its place in ascending order; an equal one refuses the table.
  for (uint32_t k = 0; k < count; ++k) {
    const double node = Get(nodes, k * kRtCorrectionNodeBytes);
    const double correction = Get(nodes, k * kRtCorrectionNodeBytes + 8);
    uint32_t j = k;
    while (j > 0 && entries[j - 1].node > node) --j;
    // Equality is exact here, unlike the grid's tolerance. Two equal nodes would make the slope
    // below divide by zero. The write position has not moved yet, so the half-filled table takes
    // no room.
    if (j > 0 && entries[j - 1].node == node) return {RtCorrectionStatus::kBadNodes};
    std::memmove(&entries[j + 1], &entries[j], (k - j) * sizeof(RtCorrectionEntry));
    entries[j] = RtCorrectionEntry{node, static_cast<float>(correction), 0.0f};
  }
  for (uint32_t k = 0; k + 1 < count; ++k) {
    // The nodes 100 and 300 with corrections 2 and 6 give a slope of 4 / 200 = 0.02. The last
    // entry has no successor and keeps slope 0.
    entries[k].slope = static_cast<float>(
        (static_cast<double>(entries[k + 1].correction) - entries[k].correction) /
        (entries[k + 1].node - entries[k].node));
  }
  table->base.flags = 0;
  table->base.axes[0] = corrected;
  table->base.axes[1] = input;
  table->base.axes[2] = secondInput;
  table->shareFactor = secondInput != nullptr ? 0.0f : 1.0f;
  // Byte offsets, not indexes: this one addresses the last entry itself, not the end behind it.
  table->lastEntryOffset = (count - 1) * static_cast<uint32_t>(sizeof(RtCorrectionEntry));
  table->currentEntryOffset = 0;
  corrected->startFlags |= kRtStartCorrected;
  // The room starts behind the alignment pad, so the pad is consumed together with the table.
  area.write = room + bytes;
  return {RtCorrectionStatus::kOk, &table->base};
}

// Finds the distinct nodes of each input, requires one row for each combination of them, and
// stores the corrections in a dense array of floats addressed by node indexes. The header, the
// nodes of all inputs and the cells share one block, in that order.
RtCorrectionBuild RtBuildCorrectionGrid(RtCorrectionArea& area, RtAxis* const (&corrected)[3],
                                        RtAxis* const (&inputs)[3], uint8_t* rows, uint32_t count) {
  const int outputs = CountUntilNull(corrected);
  const int dims = CountUntilNull(inputs);
  if (outputs == 0 || dims == 0) return {RtCorrectionStatus::kBadAxis};
  for (int i = 0; i < outputs; ++i) {
    if (!UsableAxis(corrected[i])) return {RtCorrectionStatus::kBadAxis};
  }
  for (int i = 0; i < dims; ++i) {
    if (!UsableAxis(inputs[i])) return {RtCorrectionStatus::kBadAxis};
  }
  uint32_t nodeCounts[3] = {0, 0, 0};
  uint64_t cellCount = 1;
  uint64_t nodeTotal = 0;
  for (int i = 0; i < dims; ++i) {
    // DistinctNodes only compares neighbours, so the rows must be in the order of the input being
    // counted.
    SortRows(rows, count, i);
    nodeCounts[i] = DistinctNodes(rows, count, i, nullptr);
    cellCount *= nodeCounts[i];
    nodeTotal += nodeCounts[i];
  }
  // Inputs with 3 and 4 distinct nodes need exactly 12 rows. Zero rows need their own test,
  // because the product is then 0 as well and would match.
  if (count == 0 || cellCount != count) return {RtCorrectionStatus::kBadNodes};

  const size_t cellBytes = sizeof(float) * static_cast<size_t>(outputs);
  const size_t nodesAt = sizeof(RtCorrectionGrid);
  // For 3 and 4 nodes and two outputs this is 7 doubles, or 56 bytes, followed by 12 cells of 8
  // bytes. With the doubles first, the floats need no padding.
  const size_t cellsAt = nodesAt + static_cast<size_t>(nodeTotal) * sizeof(double);
  const size_t bytes = cellsAt + static_cast<size_t>(cellCount) * cellBytes;
  uint8_t* room = TakeRoom(area, bytes);
  if (room == nullptr) return {RtCorrectionStatus::kAreaFull};

  auto* grid = new (room) RtCorrectionGrid{};
  auto* nodeArea = reinterpret_cast<double*>(room + nodesAt);
  double* nodes[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < dims; ++i) {
    // The counting pass left the rows in the order of the last input, so each input is sorted
    // again before its nodes are written.
    SortRows(rows, count, i);
    nodes[i] = nodeArea;
    DistinctNodes(rows, count, i, nodeArea);
    nodeArea += nodeCounts[i];
  }
  // Every cell is given once: with as many rows as cells, a cell given twice leaves another
  // without its value. NaN marks a cell not given yet (the values are finite).
  auto* cells = reinterpret_cast<float*>(room + cellsAt);
  const size_t values = static_cast<size_t>(cellCount) * outputs;
  for (size_t k = 0; k < values; ++k) cells[k] = std::numeric_limits<float>::quiet_NaN();
  for (uint32_t r = 0; r < count; ++r) {
    size_t cell = 0;
    size_t blocks = 1;
    for (int i = 0; i < dims; ++i) {
      // The first input varies fastest: with 3 nodes on input 1, the node indexes 2 and 1 give
      // cell 2 + 1 * 3 = 5.
      cell += NodeIndex(nodes[i], nodeCounts[i], RowInput(rows, r, i)) * blocks;
      blocks *= nodeCounts[i];
    }
    // Testing the first output is enough, since all outputs of a cell are written together.
    if (!std::isnan(cells[cell * outputs])) return {RtCorrectionStatus::kBadNodes};
    for (int a = 0; a < outputs; ++a) {
      cells[cell * outputs + a] =
          static_cast<float>(Get(rows, r * kRtCorrectionRowBytes + 8 * (3 + a)));
    }
  }
  grid->base.flags = kRtCorrectionGrid;
  // Strides are in bytes and grow by the node counts: two outputs with 3 and 4 nodes give 8 for
  // input 1 and 24 for input 2.
  uint32_t stride = static_cast<uint32_t>(cellBytes);
  for (int i = 0; i < 3; ++i) {
    grid->base.axes[i] = i < outputs ? corrected[i] : nullptr;
    if (i >= dims) continue;
    grid->inputs[i] = inputs[i];
    grid->firstNode[i] = nodes[i];
    // Points at the last node itself; an input with a single node has the same first and last
    // node.
    grid->lastNode[i] = nodes[i] + nodeCounts[i] - 1;
    grid->currentNode[i] = nodes[i];
    grid->strides[i] = stride;
    stride *= nodeCounts[i];
  }
  grid->cells = cells;
  const bool atFirstCell[3] = {false, false, false};
  RtSetCorrectionCorners(*grid, atFirstCell);
  for (int i = 0; i < outputs; ++i) corrected[i]->startFlags |= kRtStartCorrected;
  area.write = room + bytes;
  return {RtCorrectionStatus::kOk, &grid->base};
}

void RtCommandCorrectionTable(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  const uint16_t count = command.Read<uint16_t>(kTableCount);
  const uint64_t end = kTableNodes + uint64_t{count} * kRtCorrectionNodeBytes;
  // The end is computed in 64 bits and compared first, so the finite check reads only entries that
  // lie within the record.
  if (end > command.length || !Finite(command.record + kTableNodes, 2u * count)) {
    RtRefuseMalformed(command);
    return;
  }
  const bool absolute = command.Read<uint16_t>(kTableAbsolute) != 0;
  char corrected[9], input[9];
  NameAt(command, kTableCorrected, corrected);
  NameAt(command, kTableInput, input);
  const char* comma = std::strchr(input, ',');
  // All names are resolved and checked before the first entry is converted, so a bad axis leaves
  // the record as it came.
  RtAxis* c = Named(core, corrected, std::strlen(corrected));
  RtAxis* first = Named(core, input, comma != nullptr ? size_t(comma - input) : std::strlen(input));
  RtAxis* second = comma != nullptr ? Named(core, comma + 1, std::strlen(comma + 1)) : nullptr;
  if (!ConvertibleAxis(c) || !ConvertibleAxis(first) ||
      (comma != nullptr && !ConvertibleAxis(second))) {
    command.SetStatus(static_cast<int16_t>(RtCorrectionStatus::kBadAxis));
    return;
  }
  // The entries become counts in place.
  const double R = core.config->resolution.countsPerUnit;
  uint8_t* nodes = command.record + kTableNodes;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t at = k * kRtCorrectionNodeBytes;
    Put(nodes, at, Node(*first, Get(nodes, at), absolute, R));
    // A correction is a distance, so it takes the scale of the corrected axis but no offset.
    Put(nodes, at + 8, Get(nodes, at + 8) * R / c->scale);
  }
  Answer(command, RtBuildCorrectionTable(core.correction, c, first, second, nodes, count), core);
}

void RtCommandCorrectionGrid(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  const uint16_t count = command.Read<uint16_t>(kGridCount);
  const uint64_t end = kGridRows + uint64_t{count} * kRtCorrectionRowBytes;
  // All six columns must be finite, including those of axes the request does not name.
  if (end > command.length || !Finite(command.record + kGridRows, 6u * count)) {
    RtRefuseMalformed(command);
    return;
  }
  const bool absolute = command.Read<uint16_t>(kGridAbsolute) != 0;
  RtAxis* corrected[3] = {nullptr, nullptr, nullptr};
  RtAxis* inputs[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < 2; ++k) {
    RtAxis** axes = k == 0 ? corrected : inputs;
    const uint32_t at = k == 0 ? kGridCorrected : kGridInputs;
    for (int i = 0; i < 3; ++i) {
      char name[9];
      NameAt(command, at + 8 * static_cast<uint32_t>(i), name);
      // The first name of each list is not optional: it goes to the lookup even when empty, and a
      // failed lookup refuses the request.
      if (name[0] == 0 && i > 0) break;  // an empty name ends the list
      axes[i] = Named(core, name, std::strlen(name));
      if (!ConvertibleAxis(axes[i])) {
        command.SetStatus(static_cast<int16_t>(RtCorrectionStatus::kBadAxis));
        return;
      }
    }
  }
  const double R = core.config->resolution.countsPerUnit;
  uint8_t* rows = command.record + kGridRows;
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t at = r * kRtCorrectionRowBytes;
    for (int i = 0; i < 3; ++i) {
      const uint32_t in = at + 8 * static_cast<uint32_t>(i);
      const uint32_t out = in + 24;
      // Inputs are bytes 0 to 23 of a row and corrections 24 to 47; columns without an axis stay
      // unconverted, and the builder does not use them.
      if (inputs[i] != nullptr) Put(rows, in, Node(*inputs[i], Get(rows, in), absolute, R));
      if (corrected[i] != nullptr) Put(rows, out, Get(rows, out) * R / corrected[i]->scale);
    }
  }
  Answer(command, RtBuildCorrectionGrid(core.correction, corrected, inputs, rows, count), core);
}
