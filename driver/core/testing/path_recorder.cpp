#include "driver/core/testing/path_recorder.h"

#include "driver/core/levels/rt_point_tables.h"
#include "driver/core/motion/rt_virtual_pairs.h"

namespace core_testing {

namespace {

// Bounds the walk of a queue whose links a faulty level might have broken.
constexpr int kMostBlocksPerHandle = 4096;

// The coordinate of a virtual abscissa or ordinate from its joints' commanded positions.
double Coordinate(const RtCoreDescriptor& core, const RtAxis& v) {
  if ((v.compositeFlags & 0x1) == 0 || v.physical[0] == nullptr || v.physical[1] == nullptr) {
    return 0;
  }
  int64_t positions[4] = {};
  for (int k = 0; k < 4; ++k) {
    if (v.physical[k] != nullptr) positions[k] = v.physical[k]->commandedPosition;
  }
  const RtPairPosition p = RtVirtualAxisPosition(core, v, positions);
  if ((v.compositeFlags & kRtCompositeAbscissa) != 0) return p.x;
  if ((v.compositeFlags & kRtCompositeOrdinate) != 0) return p.y;
  return 0;
}

}  // namespace

void PathRecorder::TickN(int n) {
  for (int i = 0; i < n; ++i) {
    ticks_.TickN(1);
    Sample();
  }
}

void PathRecorder::Sample() {
  ++tick_;
  if (!ticks_.HasCore()) return;
  const RtCoreDescriptor& core = ticks_.Core();
  // The tables from the registry (level 8 may hold a probe's context instead).
  RtCoreDescriptor& registry = ticks_.Core();
  RtPointTableEntry* entries = RtPointTableRegistry(registry);
  for (uint32_t i = 0; entries != nullptr && i < registry.pointTables.count; ++i) {
    const RtPointTable* t = RtTableOfEntry(registry, entries[i]);
    if (t == nullptr || (t->runFlags & kRtRunRunning) == 0) continue;
    TableSample s;
    s.tick = tick_;
    s.table = t->identifier;
    s.segment = t->segmentCounter;
    for (uint16_t k = 0; k < t->axisCount && k < 8; ++k) {
      s.targets[k] = t->targets[k];
      s.residuals[k] = t->residuals[k];
    }
    tables_.push_back(s);
  }
  const uint32_t handles = core.counts.motionHandles < 64 ? core.counts.motionHandles : 64;
  for (uint32_t i = 0; i < handles && core.motionHandles != nullptr; ++i) {
    if ((core.motionHandleUseMask & (uint64_t{1} << i)) == 0) continue;
    const RtMotionHandle& h = core.motionHandles[i];
    int walked = 0;
    for (const RtMotionBlock* b = h.firstBlock; b != nullptr && walked < kMostBlocksPerHandle;
         b = b->next, ++walked) {
      BlockSample s;
      s.tick = tick_;
      s.block = b;
      s.handleIndex = static_cast<uint16_t>(i + 1);
      s.v = b->pathSpeed;
      s.L = b->remainingLength;
      s.s = b->cycleStep;
      for (int w = 0; w < 6; ++w) s.flags[w] = b->flags[w];
      blocks_.push_back(s);
    }
  }
  for (uint32_t a = 0; a < core.counts.axes && a < 64 && core.axes != nullptr; ++a) {
    const RtAxis& axis = core.axes[a];
    if (core.config == nullptr || (core.config->allAxesMask & (uint64_t{1} << a)) == 0) continue;
    AxisSample s;
    s.tick = tick_;
    s.axis = static_cast<uint16_t>(a + 1);
    s.commanded = axis.commandedPosition;
    s.output = axis.integerOutput;
    s.coordinate = Coordinate(core, axis);
    if (axis.position != nullptr) {
      s.step = axis.position->step;
      s.setPoint = axis.position->setPoint;
    }
    axes_.push_back(s);
  }
}

std::vector<BlockSample> PathRecorder::Of(const RtMotionBlock* block) const {
  std::vector<BlockSample> out;
  for (const BlockSample& s : blocks_) {
    if (s.block == block) out.push_back(s);
  }
  return out;
}

std::vector<AxisSample> PathRecorder::OfAxis(uint16_t axis) const {
  std::vector<AxisSample> out;
  for (const AxisSample& s : axes_) {
    if (s.axis == axis) out.push_back(s);
  }
  return out;
}

std::vector<int32_t> PathRecorder::Steps(uint16_t axis) const {
  std::vector<int32_t> out(tick_, 0);
  for (const AxisSample& s : axes_) {
    if (s.axis == axis && s.tick >= 1 && s.tick <= tick_) out[s.tick - 1] = s.step;
  }
  return out;
}

std::vector<int32_t> PathRecorder::PathSteps(const RtMotionBlock* block) const {
  std::vector<int32_t> out;
  for (const BlockSample& s : blocks_) {
    if (s.block == block) out.push_back(s.s);
  }
  return out;
}

void PathRecorder::Clear() {
  tick_ = 0;
  blocks_.clear();
  axes_.clear();
  tables_.clear();
}

}  // namespace core_testing
