#pragma once
// The correction commands: -18 (a table of one corrected axis over one input axis, or two
// input axes sharing it) and -22 (a grid of up to three corrected axes over up to three
// input axes). Each converts the server's user units into counts, builds its context at the
// correction area's write position in the layout level 4 reads (rt_axis_corrections.h),
// marks the corrected axes and inserts the context into level 4. A refused request builds,
// marks and inserts nothing.
//
// -18 record: 12 absolute flag (non-zero: nodes without the input axis's offset), 14 the
// corrected axis, 22 the input axis ("X" or "X,Y"), 30 the entry count, 32 the entries
// {node, correction} as doubles.
// -22 record: 12 absolute flag, 14 three corrected axes, 38 three input axes (8 characters
// each; an empty second or third ends its list), 62 the row count, 64 the rows {input 1-3,
// correction 1-3} as doubles, in any order.
#include <cstdint>

#include "driver/core/axes/rt_axis_corrections.h"
#include "driver/core/frame/rt_command_table.h"
#include "driver/core/frame/rt_core_image.h"

enum class RtCorrectionStatus : int16_t {
  kOk = 0,
  kBadAxis = 6,    // missing, virtual or without a position record
  kBadNodes = 52,  // too few or repeated nodes, or rows that do not fill the grid
  kAreaFull = 53,
};

struct RtCorrectionBuild {
  RtCorrectionStatus status = RtCorrectionStatus::kOk;
  RtCorrectionContext* context = nullptr;  // null unless kOk
};

inline constexpr uint32_t kRtCorrectionNodeBytes = 16;  // {node, correction}
inline constexpr uint32_t kRtCorrectionRowBytes = 48;   // {inputs[3], corrections[3]}

// A table from count nodes of 16 bytes ({node, correction} in counts, any order).
RtCorrectionBuild RtBuildCorrectionTable(RtCorrectionArea& area, RtAxis* corrected, RtAxis* input,
                                         RtAxis* secondInput, const uint8_t* nodes, uint32_t count);

// A grid from count rows of 48 bytes (counts, any order; the rows are reordered in place).
// A null axis ends its list; input values within 0.0001 count of each other are one node.
RtCorrectionBuild RtBuildCorrectionGrid(RtCorrectionArea& area, RtAxis* const (&corrected)[3],
                                        RtAxis* const (&inputs)[3], uint8_t* rows, uint32_t count);

void RtCommandCorrectionTable(RtCommand& command);  // -18
void RtCommandCorrectionGrid(RtCommand& command);   // -22
