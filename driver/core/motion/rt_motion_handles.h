#pragma once
// Motion handles: the core's units of coordinated motion. A handle number is the slot index
// (low byte, 1..capacity) and the slot's generation (high byte, 1..127); it is valid while
// the slot's use bit is set and the record's generation matches, so a number kept after a
// release never finds the slot's next owner.
//
//   free --define--> defined (generation + 1) --release, queue empty--> free
//                      |  release with blocks queued: the queue is closed, and the
//                      |  last freed block releases the handle
//
// Codes 1-3 of the interpreter define or change the handle of an axis-handle slot.
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"

enum class RtHandleStatus : int16_t {
  kOk = 0,
  kSlotBeyondCapacity = 8,
  kInvalid = 9,
  kBadOption = 11,
  kTableFull = 21,
  kStaleGeneration = 26,
};

// The definition parameters the interpreter fills.
struct RtHandleDefinition {
  uint16_t handle = 0;  // in: 0 allocate; out: the handle
  RtHandleStatus status = RtHandleStatus::kOk;
  double limits[3] = {};     // speed units/min, acceleration, deceleration units/s²
  double overrides[3] = {};  // percentages
  int16_t optionCode = -1;   // negative: none
  double optionValues[4] = {};
};

void RtDefineMotionHandle(RtCoreDescriptor& core, RtHandleDefinition& definition);
RtMotionHandle* RtFindMotionHandle(RtCoreDescriptor& core, uint16_t handle);
RtHandleStatus RtReleaseMotionHandle(RtCoreDescriptor& core, uint16_t handle);
RtHandleStatus RtAutoReleaseMotionHandle(RtCoreDescriptor& core, uint16_t handle);
void RtCloseHandleQueue(RtMotionHandle& handle);
void RtFreeMotionBlock(RtCoreDescriptor& core, RtMotionBlock& block);
// 0 to *result when a record was attached, 1 when none was free.
void RtTakeBlockExtra(RtCoreDescriptor& core, uint8_t* result, RtMotionBlock& block);
void RtReturnBlockExtra(RtCoreDescriptor& core, RtMotionBlock& block);

uint16_t RtHandleNumber(const RtMotionHandle& handle);

// Codes 1, 2 and 3.
void RtCommandDefineHandle(RtCommand& command);
void RtCommandHandleOverrides(RtCommand& command);
void RtCommandHandleLimits(RtCommand& command);
