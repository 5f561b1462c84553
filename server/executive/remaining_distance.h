#pragma once
// How far the two axes of a CNC head's output action still have to go to the action's
// point, along the action's element.
//
//   line   the straight distance from the axes' position to the point
//   arc    the angle still to turn (clockwise: current - point; counter-clockwise: point -
//          current; angles in [0, 2 pi)), times the radius (centre to point). A difference
//          not above 0.01 rad is a full turn ahead (+2 pi): an action armed at its point
//          starts a full circle away.
//
// Arcs remember the angle of their last reading. Near the point the difference drops
// below 0.01 and the rule above jumps it to a full turn; a reading more than pi above the
// last one is that jump, so the point was reached or passed and the distance reads 0.
#include <cstdint>

struct CommandRecord;

enum class ActionKind : int16_t { Distance2 = 2, Approach = 3, Distance4 = 4 };

// Writes the distance into *result: 0 when the command has no channel record or no head,
// or kind is not 2-4. Caller holds ExecutiveLock.
void RemainingDistance(CommandRecord* channelCommand, int16_t kind, double* result);
