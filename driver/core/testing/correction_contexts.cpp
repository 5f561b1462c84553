/*
 * Lets tests build correction contexts from typed nodes and rows by passing them to the core's
 * builders as raw bytes. It can also supply the level routine that runs such contexts, and a
 * separate area to build them in.
 */
#include "driver/core/testing/correction_contexts.h"

#include <cstddef>

#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_correction_commands.h"

namespace core_testing {

RtCorrectionBuild BuildCorrectionTable(RtCorrectionArea& area, RtAxis* corrected, RtAxis* input,
                                       RtAxis* secondInput, std::span<const CorrectionNode> nodes) {
  // The builder steps through raw bytes, so the struct must match its node size exactly.
  static_assert(sizeof(CorrectionNode) == kRtCorrectionNodeBytes);
  return RtBuildCorrectionTable(area, corrected, input, secondInput,
                                reinterpret_cast<const uint8_t*>(nodes.data()),
                                static_cast<uint32_t>(nodes.size()));
}

RtCorrectionBuild BuildCorrectionGrid(RtCorrectionArea& area, std::array<RtAxis*, 3> corrected,
                                      std::array<RtAxis*, 3> inputs,
                                      std::span<const CorrectionRow> rows) {
  static_assert(sizeof(CorrectionRow) == kRtCorrectionRowBytes);
  std::vector<CorrectionRow> copy(rows.begin(), rows.end());  // the core reorders its rows
  RtAxis* const c[3] = {corrected[0], corrected[1], corrected[2]};
  RtAxis* const i[3] = {inputs[0], inputs[1], inputs[2]};
  return RtBuildCorrectionGrid(area, c, i, reinterpret_cast<uint8_t*>(copy.data()),
                               static_cast<uint32_t>(copy.size()));
}

void UseCorrectionLevel(RtStateBlock& state) {
  RtTaskRecord* level = state.levels[LevelSlot(RtLevel::kCorrection)];
  // A routine already installed is kept, so a test's own replacement survives this call.
  if (level != nullptr && level->routine == nullptr) level->routine = RtAxisCorrectionTask;
}

// Storage is rounded up to whole max_align_t elements, which aligns its start. If an element has
// 32 bytes, 100 bytes take 131 / 32 = 4 elements, yet end still lies at byte 100.
CorrectionAreaBuffer::CorrectionAreaBuffer(size_t bytes)
    : storage_((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {
  area_.begin = reinterpret_cast<uint8_t*>(storage_.data());
  area_.write = area_.begin;
  area_.end = area_.begin + bytes;
}

}  // namespace core_testing
