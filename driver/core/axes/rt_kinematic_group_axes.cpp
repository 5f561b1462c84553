/*
 * Answers requests that define, parameterise, switch and read groups of axes joined by a kinematic
 * transform, and does the rarer steps of their cyclic position reports. A definition ties axes to
 * positions in a group; activation links those axes back to it, and a read finds the group through
 * that link. Progress is kept in the group's flag word, positions in its value blocks. After
 * activation, one full round of actual reports must pass before the commanded positions are taken;
 * the round that takes them ends by computing the commanded tool tip.
 */
#include "driver/core/axes/rt_kinematic_group_axes.h"

#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"

namespace {

constexpr double kNoGroup = 1e30;
// The defined flag is not in this set, so a group switched off can be activated again without a
// new definition.
constexpr uint32_t kClearedAtDeactivation =
    kRtGroupActive | kRtGroupActualComplete | kRtGroupSetPointComplete | kRtGroupCopyTip |
    kRtGroupCommandedTaken | kRtGroupTipComputed | kRtGroupTransformProgram;

RtAxis* AxisOf(RtCoreDescriptor& core, const RtGroupEntry& e) {
  char name8[8] = {};
  const size_t n = strnlen(e.name, sizeof e.name);
  if (n == 0 || n >= sizeof name8) return nullptr;  // no room for its zero byte
  // Only the name's own bytes are copied into the zeroed buffer, so leftovers behind a short
  // name's zero byte cannot spoil the lookup.
  std::memcpy(name8, e.name, n);
  return RtFindAxisByName(core, name8);
}

bool AllFinite(const RtGroupEntry* entries, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    if (!std::isfinite(entries[i].value)) return false;
  }
  return true;
}

double Resolution(const RtCoreDescriptor& core) { return core.config->resolution.countsPerUnit; }

void Transform(const RtCoreDescriptor& core, RtKinematicGroup& g, RtGroupMode mode, int from,
               int to) {
  RtGroupTransform(g, mode, g.values[from], g.values[to], core.config->resolution);
}

void Activate(RtKinematicGroup& g, int32_t how) {
  // Only the change from inactive requests a copy of the tool tip; activating a running group
  // again keeps its programmed coordinates.
  if ((g.flags & kRtGroupActive) == 0) {
    g.flags |= kRtGroupActive | kRtGroupCopyTip | kRtGroupTransformProgram;
  }
  g.flags &= ~kRtGroupOtherActivation;
  // 1 drops the program transform, 2 leaves it as it stands, and any other number marks the other
  // activation: a requested 0.4 rounds to 0 and lands there.
  if (how == 1) {
    g.flags &= ~kRtGroupTransformProgram;
  } else if (how != 2) {
    g.flags |= kRtGroupOtherActivation;
  }
  for (int k = 0; k < kRtGroupAxes; ++k) {
    RtAxis* axis = g.axes[k];
    if (axis == nullptr) continue;
    axis->kinematicGroup = &g;
    axis->kinematicIndex = static_cast<uint8_t>(k);
  }
}

void Deactivate(RtKinematicGroup& g) {
  g.flags &= ~kClearedAtDeactivation;
  for (RtAxis* axis : g.axes) {
    if (axis == nullptr) continue;
    // TakeCommandedTip may have put a tool-tip coordinate here; the axis goes back to holding its
    // own commanded position.
    axis->heldCommandPosition = axis->commandedPosition;
    // An axis that another group's activation has since taken over keeps its newer link.
    if (axis->kinematicGroup == &g) axis->kinematicGroup = nullptr;
  }
}

// Once per activation, the first complete actual report gives the commanded tool tip; the
// programmed coordinates and the axes' held positions start from it.
void TakeCommandedTip(const RtCoreDescriptor& core, RtKinematicGroup& g) {
  Transform(core, g, RtGroupMode::kToTip, kRtGroupCommanded, kRtGroupCommandedTip);
  g.flags |= kRtGroupTipComputed | kRtGroupSetPointComplete;
  if ((g.flags & kRtGroupCopyTip) == 0) return;
  for (int k = 0; k < kRtGroupAxes; ++k) {
    const double tip = g.values[kRtGroupCommandedTip][k];
    g.values[kRtGroupProgrammed][k] = tip;
    g.values[kRtGroupTransformed][k] = tip;
    if (g.axes[k] != nullptr) g.axes[k]->heldCommandPosition = RtRoundToInteger<int64_t>(tip);
  }
  g.flags &= ~kRtGroupCopyTip;
  if ((g.flags & kRtGroupTransformProgram) != 0) {
    // Source and destination are the same block, so RtGroupTransform has to cope with aliased
    // arrays.
    Transform(core, g, RtGroupMode::kFromFrame, kRtGroupProgrammed, kRtGroupProgrammed);
  }
}

}  // namespace

// The cycle's last actual report: the actual tool tip, and once per activation the commanded
// one.
void RtCompleteGroupActual(const RtCoreDescriptor& core, RtKinematicGroup& g) {
  g.flags |= kRtGroupActualComplete;
  RtGroupToTip(g, g.values[kRtGroupActual], g.values[kRtGroupActualTip], core.config->resolution);
  if ((g.flags & kRtGroupTipComputed) == 0 && (g.flags & kRtGroupCommandedTaken) != 0) {
    TakeCommandedTip(core, g);
  }
}

void RtTakeGroupCommanded(RtKinematicGroup& g) {
  for (int k = 0; k < kRtGroupAxes; ++k) {
    const RtAxis* a = g.axes[k];
    if (a != nullptr) {
      // The offset comes off here as it does in the actual report, so both blocks enter the
      // transform in the same measure.
      g.values[kRtGroupCommanded][k] = static_cast<double>(a->commandedPosition) - a->offset;
    }
  }
  g.flags |= kRtGroupCommandedTaken;
}

static_assert(kRtGroupCount == kRtKinematicGroups);

int16_t RtDefineKinematicGroup(RtCoreDescriptor& core, const RtGroupEntry* entries,
                               uint16_t count) {
  if (count != kRtGroupAxes) return kRtGroupBadEntries;
  if (!AllFinite(entries, count)) return kRtGroupBadValue;
  const int64_t v = RtRoundToInteger<int64_t>(entries[0].value);
  // A first value of 103 means group 3 (103 % 100) with mode 1 (103 / 100).
  RtKinematicGroup* g = RtKinematicGroupOf(core, static_cast<int>(v % 100));
  if (g == nullptr || v < 0) return kRtGroupBadNumber;
  RtAxis* axes[kRtGroupAxes];
  for (int k = 0; k < kRtGroupAxes; ++k) {
    axes[k] = AxisOf(core, entries[k]);
    if (axes[k] == nullptr) return kRtGroupBadEntries;
    // A position already filled accepts only the same axis again, so repeating a definition works
    // but swapping an axis is refused.
    if (g->axes[k] != nullptr && g->axes[k] != axes[k]) return kRtGroupBadEntries;
    for (int i = 0; i < k; ++i) {
      if (axes[i] == axes[k]) return kRtGroupBadEntries;
    }
  }
  // Nothing is written before every entry has passed, so a refused definition leaves the group
  // unchanged.
  for (int k = 0; k < kRtGroupAxes; ++k) g->axes[k] = axes[k];
  g->flags |= kRtGroupDefined;
  if (v / 100 == 1) g->flags |= kRtGroupTransformProgram;
  return kRtGroupOk;
}

int16_t RtSetKinematicGroup(RtCoreDescriptor& core, const RtGroupEntry* entries, uint16_t count) {
  if (count != 3) return kRtGroupBadEntries;
  for (uint16_t i = 0; i < count; ++i) {
    if (AxisOf(core, entries[i]) == nullptr) return kRtGroupBadEntries;
  }
  if (!AllFinite(entries, count)) return kRtGroupBadValue;
  const double number = entries[0].value;
  // The range is tested before rounding: 2.6 selects group 3, but 0.9 is refused although it would
  // round to 1.
  RtKinematicGroup* g = number >= 1 && number <= kRtGroupCount
                            ? RtKinematicGroupOf(core, RtRoundToInteger<int>(number))
                            : nullptr;
  if (g == nullptr) return kRtGroupBadNumber;
  const int64_t m = RtRoundToInteger<int64_t>(entries[1].value);
  const double value = entries[2].value;
  if (m <= 0) {
    // A group never defined has no axes to switch.
    if ((g->flags & kRtGroupDefined) == 0) return kRtGroupBadNumber;
    if (value > 0) {
      Activate(*g, RtRoundToInteger<int32_t>(value));
    } else {
      Deactivate(*g);
    }
    return kRtGroupOk;
  }
  if (m > kRtGroupParameters) return kRtGroupBadParameter;
  const double counts = value * Resolution(core);
  // A finite value can still overflow once scaled to counts.
  if (!std::isfinite(counts)) return kRtGroupBadValue;
  g->parameters[m - 1] = counts;
  if (m >= 6 && m <= 10) RtUpdateGroupFrame(*g, core.config->resolution);
  return kRtGroupOk;
}

int16_t RtReadKinematicGroup(RtCoreDescriptor& core, RtGroupEntry* entries, uint16_t count) {
  if (count > kRtGroupReadEntries) return kRtGroupBadEntries;
  double values[kRtGroupReadEntries];
  for (uint16_t k = 0; k < count; ++k) {
    const RtAxis* axis = AxisOf(core, entries[k]);
    if (axis == nullptr) return kRtGroupBadEntries;
    const RtKinematicGroup* g = axis->kinematicGroup;
    if (g == nullptr) {
      values[k] = kNoGroup;
      continue;
    }
    const int index = RtGroupAxisIndex(*g, *axis);
    if (index < 0) return kRtGroupBadEntries;
    // Entry k selects the value block and the axis selects the place in it, so one request may
    // span several groups.
    values[k] = g->values[k][index] / Resolution(core);
  }
  for (uint16_t k = 0; k < count; ++k) entries[k].value = values[k];
  return kRtGroupOk;
}
