#pragma once
// HLD: the operator hold with a message.
//
//   HLD [slot,] [column:] message [, value [, width [, decimals]]]
//
// The message (with the value formatted behind it) goes to display line slot (0-16), from
// the column on when one is given, or with slot -1 to every client's message line (Evento
// 7). Then the hold request goes to the driver (the task waits on the motion-wait list with
// code 92 while it is pending) and the machine is held until a cycle start. While it is
// held a further HLD does nothing. Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

// The message line's event kind, and the hold request's value.
constexpr int16_t kMessageLineEventKind = 7;
constexpr double kHoldRequestValue = 120.0;

int16_t ExecHoldInstruction(CommandRecord& command);
