#pragma once
// The motion family (MO): moves, arcs, homing, the handle-wide requests, the motion
// parameters, the set request and the manual jog. One request per instruction:
//
//   arguments ─► names (axes, outputs) ─► request in an ArgumentPool record
//     ─► drive modules in their order (IfDrive; HandlerDrive for the settings)
//     └► the driver: pending parks the task on the motion-wait list with its wait kind
//        (MotionCode), which the motion-signal rows complete; a failed status is reported
//        once (ReportInstructionError) and the instruction ends with -113.
//
// The executor never waits: a parked task goes on with its next instruction only when the
// completing thread moves it back. Every refusal hands its argument record back.
//
// Readings where the instructions' literal forms would mislead (each tested):
// - a module that takes a request and answers a non-zero status (out or in the record) has
//   failed: reported (162) and -113, HLC included; ABC, GRM and the global CFR report a
//   failed driver status too, where literally it is ignored;
// - a move or arc of more than 14 entries, a homing of more than 16, an arc of fewer than two
//   pairs, and a name of 8 characters or more (it would be cut, and two cut names can address
//   one axis) give -105 and send nothing;
// - a value that is NaN or infinite gives -105; an output level that is neither 0 nor 1, or
//   that cannot be evaluated, gives -105 (literally the move went without its output);
// - MMA mode 1 without a velocity gives -105; a GRM number that cannot be evaluated gives
//   -103 and nothing is sent.
//
// Task groups are not built: every pair goes into its request (no meeting).
#include <cstdint>

#include "server/records/message_ids.h"

struct CommandRecord;
struct GpInstruction;

// Runs command.instruction (family "MO  "); caller holds ExecutiveLock. 0 done or parked,
// a negative InstructionResult on failure, -9999 for a code outside the family.
int16_t ExecMotionInstruction(CommandRecord& command);

// Logs a failed motion request once (nothing while AlarmLatched is set): the message's text
// and the code (code 19: "Asse in oltre corsa" alone), then the task's program, line and
// source, each after a "\r". The source is the compiled line's at the task's position, else
// the instruction's.
void ReportInstructionError(const CommandRecord& command, const GpInstruction* instruction,
                            MessageId message, int code);
