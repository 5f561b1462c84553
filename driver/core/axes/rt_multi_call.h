#pragma once
// The multi-call protocol: an operation that takes longer than one request is started by
// the first send of its record and polled by the server's later sends of the same record
// while pending is not 0. The operation's task reports through the slot's two status words:
//
//   first call (flags bit 0 clear): flags bit 0, pending 1, both words 1, handler starts
//     handler: running        -> pending 1
//              finished       -> pending 0 (its status stands)
//              restart        -> flags bit 0 clear, bit 2 set, pending 1, status 0
//   later call: second word -1 -> pending 0 (done)
//               first word -1  -> status 44, pending 0 (the task failed)
//               otherwise      -> pending 1
// Codes that end in their own way: cycle start (-5) also ends on a second word of -2 (its
// return move's end); servo on (-2) failing with 44 puts the machine in general emergency
// (state 8); a stop (-7) that ends with status 0 frees every slot but the persistent one.
#include "driver/core/frame/rt_command_table.h"

void RtRunMultiCall(RtCommand& command, RtMultiCallStarter start);
