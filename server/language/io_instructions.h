#pragma once
// The digital and analog I/O family (IO): analog writes and reads, digital reads as values
// or patterns, outputs set and inputs forced, and the jumps on a point's state or an analog
// level. Several points of one instruction go to the I/O layer as one batch request (at most
// 16 points), so one instruction is one snapshot of the driver's points.
//
// The waits fill the executive's IoWaitRecord and park the task for the I/O-wait threads.
//
// A point argument is first looked up by name among the points of the kind wanted, then,
// when it is numeric, by number; one found by neither gives -105.
#include <cstdint>

struct CommandRecord;

// Runs an IO instruction; the caller holds ExecutiveLock.
int16_t ExecIoInstruction(CommandRecord& command);
