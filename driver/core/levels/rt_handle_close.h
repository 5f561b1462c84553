#pragma once
// The end of a motion handle, and code 0 that closes an axis-handle slot with it. A handle
// whose queue is empty goes at once; one with queued blocks has them stopped and goes when
// its last block is freed, so no close leaves a handle behind.
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"

struct RtEndOfHandle {
  int16_t* statusWord = nullptr;  // completed with -1; null for code 0
  double waitSeconds = 0;         // > 0: a timed wait bounds the end
  uint16_t flag = 0;              // 0: the handle is released
  uint16_t handle = 0;            // the core handle
  int16_t status = 0;             // out: 0, or 9 for a handle that is not valid
};

void RtEndHandle(RtCoreDescriptor& core, RtEndOfHandle& request);

// Code 0.
void RtCommandCloseHandle(RtCommand& command);

// Code 12, the end of the slot's handle, polled to its end (12: the wait in seconds, 0 none).
// Done at the first call when the handle has nothing queued or is already gone (released at
// the end of its last block, or never made); otherwise its blocks are
// stopped and the command ends when the queue has drained. At its end the slot's handle is
// left behind (negated) and the motion-started and stop-while-idle flags are cleared. A poll
// whose slot was closed meanwhile (the close ended the handle) is done and takes no slot.
void RtCommandEndOfHandle(RtCommand& command);
