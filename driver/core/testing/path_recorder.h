#pragma once
// Records a motion path tick by tick: after each tick of the harness, every block queued on
// a motion handle in use (its path speed v, remaining length L, step of the cycle s and six
// flag words) and every defined axis (its step of the cycle, set-point, commanded position
// and output; a virtual axis also its coordinate from its pair's joints), read from the
// core's records as the levels left them; and every point table on level 8 (its followers'
// targets and residuals).
#include <cstdint>
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/core/testing/tick_harness.h"

namespace core_testing {

struct BlockSample {
  uint64_t tick = 0;                     // 1 for the first recorded tick
  const RtMotionBlock* block = nullptr;  // identity only: the record may be freed since
  uint16_t handleIndex = 0;              // 1-based slot of the owning handle
  int32_t v = 0;                         // path speed of the cycle
  int64_t L = 0;                         // remaining path length
  int32_t s = 0;                         // path step of the cycle
  uint16_t flags[6] = {};
};

struct AxisSample {
  uint64_t tick = 0;
  uint16_t axis = 0;      // 1-based axis number
  int32_t step = 0;       // the position record's step of the cycle
  int64_t setPoint = 0;   // the position record's set-point
  int64_t commanded = 0;  // the axis's commanded position
  int32_t output = 0;     // the loop's output of the cycle
  // A virtual axis: where its pair's joints' commanded positions put it (counts, the pair's
  // forward transform; the joints are sampled as axes of their own).
  double coordinate = 0;
};

// A running point table of level 8: each follower's target of the pass and the residual its
// step left.
struct TableSample {
  uint64_t tick = 0;
  uint16_t table = 0;  // the table number
  uint32_t segment = 0;
  double targets[8] = {};
  double residuals[8] = {};
};

class PathRecorder {
 public:
  explicit PathRecorder(TickHarness& ticks) : ticks_(ticks) {}

  // n ticks, each followed by a sample.
  void TickN(int n = 1);
  // Ticks until done() holds after a tick or limit ticks have run; true when done() held.
  template <typename Done>
  bool TickUntil(Done done, int limit) {
    for (int i = 0; i < limit; ++i) {
      TickN(1);
      if (done()) return true;
    }
    return false;
  }
  // Samples the records now, as the tick numbered next.
  void Sample();

  uint64_t Ticks() const { return tick_; }
  const std::vector<BlockSample>& Blocks() const { return blocks_; }
  const std::vector<AxisSample>& Axes() const { return axes_; }
  const std::vector<TableSample>& Tables() const { return tables_; }
  // The samples of one block or axis, in tick order.
  std::vector<BlockSample> Of(const RtMotionBlock* block) const;
  std::vector<AxisSample> OfAxis(uint16_t axis) const;
  // One axis's steps, tick by tick (0 in ticks it was not sampled).
  std::vector<int32_t> Steps(uint16_t axis) const;
  // One block's path steps s in the ticks it was queued.
  std::vector<int32_t> PathSteps(const RtMotionBlock* block) const;
  void Clear();

 private:
  TickHarness& ticks_;
  uint64_t tick_ = 0;
  std::vector<BlockSample> blocks_;
  std::vector<AxisSample> axes_;
  std::vector<TableSample> tables_;
};

}  // namespace core_testing
