#include "driver/core/motion/rt_group_motion.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_walks.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/motion/rt_block_services.h"

namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kBadRequest = 16;
constexpr uint16_t kAllAxes = 0x1F;

uint16_t Bit(int k) { return static_cast<uint16_t>(1u << k); }

// Requests whose entries after the axes are no axes keep their form.
bool Completable(const RtMotionFrame& f) {
  return !Has(f.kind, kRtMotionCircular | kRtMotionHoming | kRtMotionCodes26And27 |
                          kRtMotionOutputAxisForm);
}

bool Relative(const RtMotionFrame& f, const RtAxis& axis) {
  return Has(f.kind, kRtMotionDistances) || (axis.noOffset & 1u) != 0;
}

// One group's share of the request; false on a value that is no number.
bool Complete(RtMotionBuild& build, RtKinematicGroup& g, int number, bool& full) {
  RtCoreDescriptor& core = *build.core;
  RtMotionFrame& frame = *build.frame;
  const double r = core.config->resolution.countsPerUnit;
  double* programmed = g.values[kRtGroupWork1];
  double* transformed = g.values[kRtGroupWork2];
  std::copy_n(g.values[kRtGroupProgrammed], kRtGroupAxes, programmed);
  uint16_t named = 0;
  for (uint16_t i = 0; i < frame.count; ++i) {
    const RtAxis* axis = RtFindAxisByName(core, frame.entries[i].name);
    if (axis == nullptr || axis->kinematicGroup != &g) continue;
    const int k = RtGroupAxisIndex(g, *axis);
    if (k < 0) continue;
    const double v = frame.entries[i].value * r;
    if (!std::isfinite(v)) return false;
    programmed[k] = Relative(frame, *axis) ? programmed[k] + v : v;
    named |= Bit(k);
  }
  if (named == 0) return true;
  if (Has(g.flags, kRtGroupTransformProgram)) {
    RtGroupTransform(g, RtGroupMode::kToFrame, programmed, transformed, core.config->resolution);
  } else {
    std::copy_n(programmed, kRtGroupAxes, transformed);
  }
  for (int k = 0; k < kRtGroupAxes; ++k) {
    const RtAxis* axis = g.axes[k];
    if (Has(named, Bit(k)) || axis == nullptr) continue;
    if (frame.count >= kRtMotionFrameEntries) {
      full = true;
      return true;
    }
    RtMotionFrameEntry& e = frame.entries[frame.count++];
    RtAxisNameOf(core, *axis, e.name);
    const double from = Relative(frame, *axis) ? g.values[kRtGroupCommandedTip][k] : 0.0;
    e.value = (transformed[k] - from) / r;
  }
  build.groupsCompleted |= static_cast<uint8_t>(1u << (number - 1));
  return true;
}

}  // namespace

int16_t RtCompleteGroupRequests(RtMotionBuild& build) {
  build.groupsCompleted = 0;
  if (!Completable(*build.frame)) return kOk;
  for (int n = 1; n <= kRtGroupCount; ++n) {
    RtKinematicGroup* g = RtKinematicGroupOf(*build.core, n);
    if (g == nullptr || !Has(g->flags, kRtGroupActive)) continue;
    bool full = false;
    if (!Complete(build, *g, n, full) || full) return kBadRequest;
  }
  return kOk;
}

void RtTakeGroupRequests(RtMotionBuild& build) {
  for (int n = 1; n <= kRtGroupCount; ++n) {
    if ((build.groupsCompleted & (1u << (n - 1))) == 0) continue;
    RtKinematicGroup* g = RtKinematicGroupOf(*build.core, n);
    if (g == nullptr) continue;
    std::copy_n(g->values[kRtGroupWork1], kRtGroupAxes, g->values[kRtGroupProgrammed]);
    std::copy_n(g->values[kRtGroupWork2], kRtGroupAxes, g->values[kRtGroupTransformed]);
  }
  build.groupsCompleted = 0;
}

bool RtGroupCommandedTip(const RtAxis& axis, double& tip) {
  const RtKinematicGroup* g = RtActiveGroupOf(axis);
  const int k = g != nullptr ? RtGroupAxisIndex(*g, axis) : -1;
  if (k < 0) return false;
  tip = g->values[kRtGroupCommandedTip][k];
  return true;
}

void RtLimitGroupStep(const RtMotionBlock& block, int64_t& s, int64_t& L, int64_t& v, int64_t p) {
  if (Has(block.optionWord, kRtBlockOptionNoGroup) || v == 1) return;
  RtBlockAxisCursor c;
  const RtBlockAxisEntry* first = RtNextBlockAxis(block, c);
  RtKinematicGroup* g =
      first != nullptr && first->axis != nullptr ? RtActiveGroupOf(*first->axis) : nullptr;
  if (g == nullptr) return;
  g->limits[kRtGroupSpeed] = static_cast<int32_t>(std::min<int64_t>(g->limits[kRtGroupSpeed], s));
  const int64_t limit = g->limits[kRtGroupSpeed];
  const int64_t last = g->limits[kRtGroupBlockStep];
  const int64_t up = std::max<int64_t>(g->limits[kRtGroupAcceleration], 1);
  const int64_t down = std::max<int64_t>(g->limits[kRtGroupDeceleration], 1);
  const int64_t result = limit >= last ? std::min(limit, last + up) : std::max(limit, last - down);
  if (result == s) return;
  L += s - result;
  s = result;
  v = std::max<int64_t>(2 * s - p, 2);
}

namespace {

// The cycle's first report: the block's entries in the group's order. An axis the block does
// not move keeps its coordinate: the group completes all the same. The mask to start from.
uint16_t TakeReportEntries(RtMotionBlock& block, RtKinematicGroup& g) {
  uint16_t moved = 0;
  for (RtBlockAxisEntry*& e : g.reportEntries) e = nullptr;
  g.reportBlock = &block;
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry& e) {
    const int k = e.axis != nullptr ? RtGroupAxisIndexOf(g, *e.axis) : -1;
    if (k < 0 || Has(moved, Bit(k))) return;
    moved |= Bit(k);
    g.reportEntries[k] = &e;
  });
  return static_cast<uint16_t>(kAllAxes & ~moved);
}

// A limit as RtFloorToInteger gives it. A limit is almost always positive, where truncation
// is the floor: one conversion on the commit's longest chain instead of the conversion there
// and back and the comparison.
int32_t FloorLimit(double limit) {
  if (limit >= 0.0 && limit < 2147483648.0) return static_cast<int32_t>(limit);
  return RtFloorToInteger<int32_t>(limit);
}

}  // namespace

// The last report of the cycle: the tool tip to the axes, their commits and the group's
// limits.
bool RtCommitGroup(RtCoreDescriptor& core, RtMotionBlock& block, RtKinematicGroup& group) {
  RtKinematicGroup* g = &group;
  g->flags |= kRtGroupSetPointComplete;
  RtGroupToAxes(*g, g->values[kRtGroupCommandedTip], g->values[kRtGroupCommanded],
                core.config->resolution);
  const int32_t blockStep = block.cycleStep;
  // Named values, no array: the compiler kept an array's values in registers through the
  // loop but went through the stack after it, a store and a load on the commit's longest chain.
  double speed = static_cast<double>(INT32_MAX);
  double acceleration = static_cast<double>(block.pathAcceleration);
  double deceleration = static_cast<double>(block.pathDeceleration);
  // The axes in their order in the group (found again when another block completes it).
  if (g->reportBlock != &block) (void)TakeReportEntries(block, *g);
  // Each axis's step against the block's: the group's limits are the axes' scaled by it,
  // limit / q with q = |step| / block step.
  const double b = std::fabs(static_cast<double>(blockStep));
  for (int k = 0; k < kRtGroupAxes; ++k) {
    RtBlockAxisEntry* e = g->reportEntries[k];
    if (e == nullptr) continue;
    RtAxis& axis = *e->axis;
    const int32_t step = RtCommitAxisTarget(
        core, block, *e, RtRoundToInteger<int64_t>(g->values[kRtGroupCommanded][k] + axis.offset));
    if (blockStep == 0 || step == 0) continue;
    const double r = b / std::fabs(static_cast<double>(step));
    speed = std::min(speed, axis.limits[0] * r);
    acceleration = std::min(acceleration, axis.limits[1] * r);
    deceleration = std::min(deceleration, axis.limits[2] * r);
  }
  g->limits[kRtGroupBlockStep] = blockStep;
  g->limits[kRtGroupSpeed] = FloorLimit(speed);
  g->limits[kRtGroupAcceleration] = FloorLimit(acceleration);
  g->limits[kRtGroupDeceleration] = FloorLimit(deceleration);
  return true;
}

bool RtFirstGroupSetPoint(RtCoreDescriptor& core, RtMotionBlock& block, RtKinematicGroup& g,
                          int index) {
  const auto mask = static_cast<uint16_t>(TakeReportEntries(block, g) | Bit(index));
  g.reportedMasks[1] = mask;
  if (mask != kAllAxes) return true;
  return RtCommitGroup(core, block, g);
}
