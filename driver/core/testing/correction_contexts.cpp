#include "driver/core/testing/correction_contexts.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "driver/core/frame/rt_task_table.h"

namespace core_testing {

namespace {

constexpr uint32_t kVirtualAxis = 0x1;  // RtAxis::compositeFlags
constexpr double kSameNode = 0.0001;    // counts: grid values this close are one node
constexpr size_t kContextAlign = alignof(std::max_align_t);

bool UsableAxis(const RtAxis* axis) {
  return axis != nullptr && (axis->compositeFlags & kVirtualAxis) == 0 && axis->position != nullptr;
}

// Room for bytes at the area's write position, aligned for a context; null when it does not
// fit (nothing taken).
uint8_t* TakeRoom(const RtCorrectionArea& area, size_t bytes) {
  if (area.write == nullptr || area.end == nullptr || area.write > area.end) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(area.write);
  const size_t pad = (kContextAlign - at % kContextAlign) % kContextAlign;
  const auto room = static_cast<size_t>(area.end - area.write);
  if (pad > room || bytes > room - pad) return nullptr;
  return area.write + pad;
}

void Commit(RtCorrectionArea& area, uint8_t* room, size_t bytes) { area.write = room + bytes; }

// Distinct ascending values, those within kSameNode of the previous distinct one merged.
std::vector<double> DistinctNodes(std::span<const CorrectionRow> rows, int input) {
  std::vector<double> values;
  values.reserve(rows.size());
  for (const CorrectionRow& row : rows) values.push_back(row.inputs[input]);
  std::sort(values.begin(), values.end());
  std::vector<double> nodes;
  for (double v : values) {
    if (nodes.empty() || v - nodes.back() > kSameNode) nodes.push_back(v);
  }
  return nodes;
}

// The 0-based index of the node v was merged into: the last node not above it (the next
// node is above v, or v would have been merged into this one).
size_t NodeIndex(const std::vector<double>& nodes, double v) {
  auto it = std::upper_bound(nodes.begin(), nodes.end(), v);
  return static_cast<size_t>(it - nodes.begin()) - 1;
}

int CountUntilNull(const std::array<RtAxis*, 3>& axes) {
  int n = 0;
  while (n < 3 && axes[n] != nullptr) ++n;
  return n;
}

}  // namespace

CorrectionBuild BuildCorrectionTable(RtCorrectionArea& area, RtAxis* corrected, RtAxis* input,
                                     RtAxis* secondInput, std::span<const CorrectionNode> nodes) {
  if (!UsableAxis(corrected) || !UsableAxis(input)) return {CorrectionStatus::kBadAxis};
  if (secondInput != nullptr && !UsableAxis(secondInput)) return {CorrectionStatus::kBadAxis};
  if (nodes.size() < 2) return {CorrectionStatus::kBadNodes};

  std::vector<CorrectionNode> sorted(nodes.begin(), nodes.end());
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const CorrectionNode& a, const CorrectionNode& b) { return a.node < b.node; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].node == sorted[i - 1].node) return {CorrectionStatus::kBadNodes};
  }

  const size_t bytes = sizeof(RtCorrectionTable) + sorted.size() * sizeof(RtCorrectionEntry);
  uint8_t* room = TakeRoom(area, bytes);
  if (room == nullptr) return {CorrectionStatus::kAreaFull};

  auto* table = new (room) RtCorrectionTable{};
  table->base.flags = 0;
  table->base.axes[0] = corrected;
  table->base.axes[1] = input;
  table->base.axes[2] = secondInput;
  table->shareFactor = secondInput != nullptr ? 0.0f : 1.0f;
  table->lastEntryOffset = static_cast<uint32_t>((sorted.size() - 1) * sizeof(RtCorrectionEntry));
  table->currentEntryOffset = 0;
  RtCorrectionEntry* entries = RtCorrectionTableEntries(table);
  for (size_t i = 0; i < sorted.size(); ++i) {
    double slope = 0;
    if (i + 1 < sorted.size()) {
      slope =
          (sorted[i + 1].correction - sorted[i].correction) / (sorted[i + 1].node - sorted[i].node);
    }
    new (&entries[i]) RtCorrectionEntry{sorted[i].node, static_cast<float>(sorted[i].correction),
                                        static_cast<float>(slope)};
  }
  corrected->startFlags |= kRtStartCorrected;
  Commit(area, room, bytes);
  return {CorrectionStatus::kOk, &table->base};
}

CorrectionBuild BuildCorrectionGrid(RtCorrectionArea& area, std::array<RtAxis*, 3> corrected,
                                    std::array<RtAxis*, 3> inputs,
                                    std::span<const CorrectionRow> rows) {
  const int outputs = CountUntilNull(corrected);
  const int dims = CountUntilNull(inputs);
  if (outputs == 0 || dims == 0) return {CorrectionStatus::kBadAxis};
  for (int i = 0; i < outputs; ++i) {
    if (!UsableAxis(corrected[i])) return {CorrectionStatus::kBadAxis};
  }
  for (int i = 0; i < dims; ++i) {
    if (!UsableAxis(inputs[i])) return {CorrectionStatus::kBadAxis};
  }

  std::vector<double> nodes[3];
  uint64_t cellCount = 1;
  size_t nodeCount = 0;
  for (int i = 0; i < dims; ++i) {
    nodes[i] = DistinctNodes(rows, i);
    cellCount *= nodes[i].size();
    nodeCount += nodes[i].size();
  }
  if (rows.empty() || cellCount != rows.size()) return {CorrectionStatus::kBadNodes};

  const size_t cellBytes = sizeof(float) * static_cast<size_t>(outputs);
  const size_t nodesAt = sizeof(RtCorrectionGrid);
  const size_t cellsAt = nodesAt + nodeCount * sizeof(double);
  const size_t bytes = cellsAt + static_cast<size_t>(cellCount) * cellBytes;
  uint8_t* room = TakeRoom(area, bytes);
  if (room == nullptr) return {CorrectionStatus::kAreaFull};

  // Every cell must be given once: with as many rows as cells, a cell given twice leaves
  // another without a value.
  std::vector<float> values(static_cast<size_t>(cellCount) * outputs, 0.0f);
  std::vector<bool> given(static_cast<size_t>(cellCount), false);
  for (const CorrectionRow& row : rows) {
    size_t cell = 0;
    size_t blocks = 1;
    for (int i = 0; i < dims; ++i) {
      cell += NodeIndex(nodes[i], row.inputs[i]) * blocks;
      blocks *= nodes[i].size();
    }
    if (given[cell]) return {CorrectionStatus::kBadNodes};
    given[cell] = true;
    for (int a = 0; a < outputs; ++a) {
      values[cell * outputs + a] = static_cast<float>(row.corrections[a]);
    }
  }

  auto* grid = new (room) RtCorrectionGrid{};
  grid->base.flags = kRtCorrectionGrid;
  auto* nodeArea = reinterpret_cast<double*>(room + nodesAt);
  uint32_t stride = static_cast<uint32_t>(cellBytes);
  for (int i = 0; i < 3; ++i) {
    grid->base.axes[i] = i < outputs ? corrected[i] : nullptr;
    if (i >= dims) continue;
    grid->inputs[i] = inputs[i];
    std::memcpy(nodeArea, nodes[i].data(), nodes[i].size() * sizeof(double));
    grid->firstNode[i] = nodeArea;
    grid->lastNode[i] = nodeArea + nodes[i].size() - 1;
    grid->currentNode[i] = nodeArea;
    nodeArea += nodes[i].size();
    grid->strides[i] = stride;
    stride *= static_cast<uint32_t>(nodes[i].size());
  }
  auto* cells = reinterpret_cast<float*>(room + cellsAt);
  std::memcpy(cells, values.data(), values.size() * sizeof(float));
  grid->cells = cells;
  const bool atFirstCell[3] = {false, false, false};
  RtSetCorrectionCorners(*grid, atFirstCell);
  for (int i = 0; i < outputs; ++i) corrected[i]->startFlags |= kRtStartCorrected;
  Commit(area, room, bytes);
  return {CorrectionStatus::kOk, &grid->base};
}

void InsertCorrection(RtStateBlock& state, RtCorrectionContext* context) {
  RtPostTaskInsert(state, RtLevel::kCorrection, context);
}

void UseCorrectionLevel(RtStateBlock& state) {
  RtTaskRecord* level = state.levels[LevelSlot(RtLevel::kCorrection)];
  if (level != nullptr && level->routine == nullptr) level->routine = RtAxisCorrectionTask;
}

CorrectionAreaBuffer::CorrectionAreaBuffer(size_t bytes)
    : storage_((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {
  area_.begin = reinterpret_cast<uint8_t*>(storage_.data());
  area_.write = area_.begin;
  area_.end = area_.begin + bytes;
}

}  // namespace core_testing
