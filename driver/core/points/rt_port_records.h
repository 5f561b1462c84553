#pragma once
// The board ports of the tick. Each cycle the input loop reads every port record in use; at
// the end of the cycle the output loop writes the control words every time and the output
// words only when they differ from their shadows (the shadow is updated first).
//
//   first kind:  in  +0x30 (ORed into the latched word), +0x38
//                out +0x30 always, +0x38 control (bit 15 toggled) always, +0x32 when changed
//   second kind: in  +0x38, +0x30, byte +0x34
//                out +0x38 control always (bit 15 toggled only while the core is started),
//                    +0x30 and byte +0x34 when changed
//   both kinds:  out +0x66, +0x60, +0x62, +0x64 when changed
//
// Records of kind 0 are skipped and do not count towards the block's count of records.
#include "driver/core/frame/rt_records.h"

// The board-port block of the image.
RtBoardPortBlock& RtBoardPorts(uint8_t* boardPortBlock);

void RtReadPortInputs(RtBoardPortBlock& block);
void RtWritePortOutputs(RtBoardPortBlock& block, bool coreStarted);
