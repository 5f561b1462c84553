// Level 13: the axes a hold has inserted. Each pass first stops the blocks a held axis still
// follows; an axis at rest acknowledges the hold, and once a whole cycle has passed in which
// no held axis moved it keeps its return position and ends with end code 5. The lead axis
// (the first with a command output) acknowledges last: only in the second pass in which it
// finds itself alone in the held-axes mask, so that the hold completes when every axis has
// ended. The configuration's second flag word carries the cycle-to-cycle state:
//   bit 1  the lead axis has seen itself alone in the mask
//   bit 2  some held axis moved in this cycle
//   bit 3  no held axis moved in the previous cycle
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/levels/rt_system_commands.h"

namespace {

uint64_t AxisBit(const RtAxis& axis) {
  const uint16_t n = axis.header.index;
  return n >= 1 && n <= 64 ? uint64_t{1} << (n - 1) : 0;
}

// Marks every block of the handle's queue to stop (re-planned), up to the first that is
// already stopping.
void StopQueue(RtMotionHandle& handle) {
  for (RtMotionBlock* b = handle.firstBlock; b != nullptr; b = b->next) {
    if (Has(b->flags[3], kRtBlock4Transparent)) continue;
    if (Has(b->flags[0], kRtBlockStopRequested)) return;
    Set(b->flags[0], kRtBlockStopRequested);
    Clear(b->flags[0], kRtBlockProfileValid);
  }
}

// The lead axis acknowledges in the second pass in which it is alone in the mask.
bool MayAcknowledge(RtConfigRecord& config, const RtAxis& axis) {
  if (!Has(axis.groupFlags, kRtGroupLead)) return true;
  if ((config.heldAxesMask & ~AxisBit(axis)) != 0) return false;
  if (!Has(config.flags2, kRtHoldLeadAlone)) {
    Set(config.flags2, kRtHoldLeadAlone);
    return false;
  }
  return true;
}

void EndHold(RtCoreDescriptor& core, RtAxis& axis) {
  RtConfigRecord& config = *core.config;
  Clear(axis.stateFlags, kRtStateMotion | kRtStateHoldAcknowledged);
  axis.endCode = static_cast<uint16_t>(RtEndCode::kAxisHeld);
  if (axis.returnValid == 0) {
    axis.returnPosition = Has(axis.stateFlags, kRtStateSubtractReversal) && axis.position != nullptr
                              ? axis.position->setPoint
                              : axis.commandedPosition;
  }
  if (Has(config.flags2, kRtHoldLeadAlone)) Clear(config.flags2, kRtHoldAllAtRest);
  RtPostTaskRemove(*core.state, RtLevel::kHold, &axis);
  RtPostTaskInsert(*core.state, RtLevel::kCompletion, &axis);
}

}  // namespace

bool RtStopHeldAxisQueue(RtAxis& axis) {
  if (!Has(axis.stateFlags, kRtStateMotion)) return false;
  RtMotionBlock* block = axis.interpolationBlock;
  if (block == nullptr) {
    Clear(axis.stateFlags, kRtStateMotion);
    return false;
  }
  if (block->handle != nullptr) StopQueue(*block->handle);
  return true;
}

void RtHoldTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || context == nullptr) return;
  RtConfigRecord& config = *core->config;
  RtAxis& axis = *static_cast<RtAxis*>(context);
  if (Has(axis.groupFlags, kRtGroupLead)) {
    // Bit 3 follows bit 2 of the cycle before both ways, so a motion seen after the hold
    // began withholds the ends again.
    if (Has(config.flags2, kRtHoldAxisMoving))
      Clear(config.flags2, kRtHoldAllAtRest);
    else
      Set(config.flags2, kRtHoldAllAtRest);
    Clear(config.flags2, kRtHoldAxisMoving);
  }
  if (RtStopHeldAxisQueue(axis)) {
    Set(config.flags2, kRtHoldAxisMoving);
    return;
  }
  if (!Has(axis.stateFlags, kRtStateHoldAcknowledged)) {
    if (MayAcknowledge(config, axis)) Set(axis.stateFlags, kRtStateHoldAcknowledged);
    return;
  }
  if (!Has(config.flags2, kRtHoldAllAtRest) || axis.endCode != 0) return;
  if (Has(axis.stateFlags, kRtStateBit4) && Has(axis.latchFlags, kRtLatchBit5)) return;
  EndHold(*core, axis);
}
