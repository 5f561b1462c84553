#pragma once
// The hooks through which the lathe block preparation runs the lathe's modal update, geometric
// aids and profile cycle. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"

struct CommandRecord;

// The lathe's modal update, its geometric aids and its profile cycle, as the preparation
// calls them: the defaults are UpdateModalStateTornio (lathe_modal_update.h),
// ResolveLatheGeometryTornio (lathe_geometric_aids.h) and the profile cycle's steps
// (lathe_profile_collect.h, lathe_profile_passes.h), defined in lathe_modal_hooks_default.cpp
// above them all, so that the steps can ask for the hooks without a circle. Tests and the
// builders install their own.
class LatheModalHooks {
 public:
  virtual ~LatheModalHooks() = default;
  // 1 normally; 0 G62 with a mode other than 1 or 2.
  virtual int16_t UpdateModalStateTornio(IsoBlockTornio& block, int16_t head,
                                         CommandRecord* command);
  // 1 prepare on; 0 (the block's compensation mark 1) or 2 (the block was taken) end the
  // preparation with that result.
  virtual int16_t ResolveLatheGeometryTornio(IsoBlockTornio& block, int16_t head,
                                             CommandRecord* command);
  // While the profile cycle collects its profile (cycle state 1 or 2) the block goes here
  // instead of to the plane ends, the notification, the restart block and the compensation.
  virtual int16_t AddProfilePointTornio(IsoBlockTornio& block, int16_t head,
                                        CommandRecord* command);
  // The modal update's G64 (the profile named by the block read) and G80 while a cycle runs
  // (its passes computed).
  virtual int16_t ReadProfileBlocksTornio(IsoBlockTornio& block, CommandRecord* command);
  virtual int16_t ComputeProfileCycleTornio(IsoBlockTornio& block, CommandRecord* command);
};
LatheModalHooks& LatheModal();
void SetLatheModalHooks(LatheModalHooks* hooks);  // null restores the default
