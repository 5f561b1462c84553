#pragma once
// Level-4 correction contexts for tests and benchmarks that take their values in counts: the
// core's builders of -18 and -22 (rt_correction_commands.h), which read the commands' byte
// layout, on typed spans of nodes and rows; a grid's rows are copied, since the core's builder
// reorders them in place. A built context goes to level 4 as the commands post it
// (RtPostTaskInsert on RtLevel::kCorrection). No test framework here, so the benchmarks can
// use it.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/core/axes/rt_axis_corrections.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/levels/rt_correction_commands.h"

namespace core_testing {

struct CorrectionNode {
  double node;        // input counts
  double correction;  // corrected-axis counts
};

struct CorrectionRow {
  double inputs[3];       // input counts (only those of the named inputs are read)
  double corrections[3];  // corrected-axis counts (likewise)
};

// A table over input (and an optional second input sharing it) correcting corrected; nodes in
// any order.
RtCorrectionBuild BuildCorrectionTable(RtCorrectionArea& area, RtAxis* corrected, RtAxis* input,
                                       RtAxis* secondInput, std::span<const CorrectionNode> nodes);

// A grid correcting up to three axes over up to three inputs; a null axis ends its list. Rows
// in any order; values within 0.0001 count of each other are one node.
RtCorrectionBuild BuildCorrectionGrid(RtCorrectionArea& area, std::array<RtAxis*, 3> corrected,
                                      std::array<RtAxis*, 3> inputs,
                                      std::span<const CorrectionRow> rows);

// Gives level 4 its routine when the core has not installed one.
void UseCorrectionLevel(RtStateBlock& state);

// A correction area of its own, for tests without a core.
class CorrectionAreaBuffer {
 public:
  explicit CorrectionAreaBuffer(size_t bytes);
  RtCorrectionArea& Area() { return area_; }
  size_t Used() const { return static_cast<size_t>(area_.write - area_.begin); }

 private:
  std::vector<std::max_align_t> storage_;
  RtCorrectionArea area_{};
};

}  // namespace core_testing
