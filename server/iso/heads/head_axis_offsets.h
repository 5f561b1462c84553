#pragma once
// The total offsets of every axis of a channel's heads, written to the axes as register 9
// (code 14, the 143-byte register record) when the origin, the correction or the tool in use
// changes:
//
//   value(slot) = mm(origin + origin shift) + mm(correction)
//                 + mm(tool length)   on the tool axis, while length compensation is on
//
// mm() is InchToMm with the head and the axis number. Each process node of the channel gets
// one request for its configured slots 1-8 and one for slot 9; a request without an entry
// is not sent. A request goes to the first drive module that takes it (ETEL, TwinCAT,
// CANopen, controller), else to the driver. A refusal is logged once per send with the
// head's report (162 and the status) and the send goes on. Every send also reaches the
// toolpath recorder. Caller holds ExecutiveLock.
#include <cstdint>

#include "server/config/head_areas.h"

struct CommandRecord;

// The offset words of a lathe head (a CNC or drilling head keeps them in its executor words,
// CncMotionWords).
struct HeadOffsetWords {
  double originOffset[kHeadAreaAxes];
  double originShift[kHeadAreaAxes];
  double axisOffset[kHeadAreaAxes];  // the correction
  int16_t lengthCompensation;
  double toolLength;
};
HeadOffsetWords* GetLatheOffsetWords(int16_t head);  // null outside 0-31
void ClearHeadOffsetWords(int16_t head);

// Which registers go with the CNC offsets: register 9 alone, register 9 followed by each
// node's virtual-pair registers, or slots 1-8 of register 9 followed by the pair's registers
// (the pair's own offsets are in its registers).
enum class AxisOffsetRegisters { Plain, WithVirtual, VirtualOnly };

// Each sets the head's offsets-sent word; the lathe and drilling senders also mark the tool
// change pending (a CNC head's T word clears that mark before it sends). A head outside
// 0-31 or a command without the kind's channel record sends nothing.
void SendAxisOffsetsCnc(int16_t head, CommandRecord* channel,
                        AxisOffsetRegisters registers = AxisOffsetRegisters::Plain);
void SendAxisOffsetsTornio(int16_t head, CommandRecord* channel);
// The same without the refusal's report: the lathe motion executor does not examine its
// register writes.
void SendAxisOffsetsQuietTornio(int16_t head, CommandRecord* channel);
// What register 9 of a lathe head carries for each slot (mm), from its offset words; zeros
// for a head outside 0-31.
struct ToolpathOffsets;
ToolpathOffsets AxisOffsetsTornio(int16_t head);
void SendAxisOffsetsForatrice(int16_t head, CommandRecord* channel);
