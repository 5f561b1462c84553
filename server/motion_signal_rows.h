#pragma once
// The motion-signal thread's body for the global pseudo-commands (codes 91-94 and 99):
// on every motion event each one re-sends its request and is completed by its row once
// the driver no longer reports it pending. Records of other codes are left as they are
// for the rest of the motion-signal handling.
//
//   91 cycle start  refused: complete · pending: wait · code -5: second request -6 (id
//                   -130), waits on status 0, else complete · any other code: complete
//   92, 94          refused: complete · pending: wait · else complete
//   93 stop         as 91 with -4 re-sent as -7 (id -31); every completion clears
//                   StopInProgress
//   99              pending: wait · else complete (a refusal is logged)
#include <cstdint>

struct CommandRecord;

// True when the record is one of the global pseudo-commands and was handled. Caller holds
// ExecutiveLock.
bool HandleGlobalPseudoCommand(CommandRecord* command);

// One motion event: walks the motion-wait list under ExecutiveLock and runs the rows above
// on every record (a record that left the list is replaced at its position by the next).
void HandleMotionEvent();
