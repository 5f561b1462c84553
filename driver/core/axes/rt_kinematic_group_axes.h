#pragma once
// The axis side of the kinematic groups: the define, set and read requests of codes 14 and
// 13 (sub-codes 0x61 and 0x60), the level-3 reset of a group's reported masks and the
// level-5 actual report.
#include <cstdint>

#include "driver/core/frame/rt_kinematic_groups.h"

struct RtCoreDescriptor;

// One {name, value} entry of a group request; the name is zero-terminated when shorter.
struct RtGroupEntry {
  char name[8];
  double value;
};

enum RtGroupStatus : int16_t {
  kRtGroupOk = 0,
  kRtGroupBadNumber = 1,   // a group outside 1..4 (or one never defined, to switch)
  kRtGroupBadEntries = 2,  // entry count, a name that is no axis, a position taken
  kRtGroupBadParameter = 4,
  kRtGroupBadValue = 16,  // NaN or infinity
};

inline constexpr uint16_t kRtGroupReadEntries = 6;

// 14/0x61: five entries, the first value gives the group (v mod 100) and the mode (v / 100).
int16_t RtDefineKinematicGroup(RtCoreDescriptor& core, const RtGroupEntry* entries, uint16_t count);
// 14/0x60: three entries: group, parameter (0 or less switches), value.
int16_t RtSetKinematicGroup(RtCoreDescriptor& core, const RtGroupEntry* entries, uint16_t count);
// 13/0x60: entry k reads its axis's value in value block k, in user units; 1e30 for an axis
// of no group. The values are written only when every entry reads.
int16_t RtReadKinematicGroup(RtCoreDescriptor& core, RtGroupEntry* entries, uint16_t count);

// Level 3: an axis of a group clears the group's reported masks. Inline: every axis asks in
// every cycle.
inline void RtClearGroupReports(RtAxis& axis) {
  if (RtKinematicGroup* g = axis.kinematicGroup) g->reportedMasks[0] = g->reportedMasks[1] = 0;
}
// The actual report's two rare steps: the commanded block taken at the first report after a
// complete one, and the tool tip at the fifth.
void RtTakeGroupCommanded(RtKinematicGroup& group);
void RtCompleteGroupActual(const RtCoreDescriptor& core, RtKinematicGroup& group);

// Level 5: the axis's actual position reported to its active group. Inline: every axis
// reports in every cycle, and four of the five reports only store their position.
inline void RtGroupActualReport(RtCoreDescriptor& core, RtAxis& axis) {
  RtKinematicGroup* g = RtActiveGroupOf(axis);
  if (g == nullptr) return;
  const int index = RtGroupAxisIndexOf(*g, axis);
  if (index < 0) return;
  if ((g->flags & (kRtGroupActualComplete | kRtGroupCommandedTaken)) == kRtGroupActualComplete) {
    RtTakeGroupCommanded(*g);
  }
  g->values[kRtGroupActual][index] = static_cast<double>(axis.actualPosition) - axis.offset;
  const auto mask = static_cast<uint16_t>(g->reportedMasks[0] | (1u << index));
  g->reportedMasks[0] = mask;
  if (mask == (1u << kRtGroupAxes) - 1) RtCompleteGroupActual(core, *g);
}
