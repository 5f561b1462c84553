#pragma once
// What the wait kinds of the I/O-wait threads share: the wait record of a command, the
// time-out rule with its label jump, result stores and the ends of a task.
// Everything here runs under ExecutiveLock.
#include <cstdint>
#include <string>

#include "server/executive/io_wait_threads.h"
#include "server/records/message_ids.h"

struct CommandRecord;

namespace io_wait {

constexpr int16_t kWaitErrorSeverity = -1;

// The command's wait record (in its request argument), or null.
IoWaitRecord* WaitOf(CommandRecord* command);
// Count cut to the points field: 0-32.
int PointCount(const IoWaitRecord& wait);
std::string LabelOf(const IoWaitRecord& wait);

// True when a time-out applies (start tick set, label given) and now lies outside
// [start, end), taken modulo the tick counter's wrap.
bool HasTimeout(const IoWaitRecord& wait);
bool TimedOut(const IoWaitRecord& wait, uint32_t now);
bool WindowPassed(const IoWaitRecord& wait, uint32_t now);

// Which jump results log the wait's message: only "not found", or every one but "jumped".
enum class LogWhen { NotFound, NotJumped };

// Jumps the task to the wait's label: jumped completes the command (the task goes on
// there); a duplicate or a missing label ends the task, the missing one logged with
// message, "\r", the label and the task's location. A client's single instruction (no
// context) ends the same way, as if its label were missing; any other command without a
// context is left waiting. false when the command was left waiting.
bool JumpToWaitLabel(CommandRecord* command, const IoWaitRecord& wait, MessageId message,
                     LogWhen logWhen = LogWhen::NotFound);
// The time-out rule: when timed out, the jump above. true when the command was handled.
bool ApplyTimeout(CommandRecord* command, const IoWaitRecord& wait, uint32_t now, MessageId message,
                  LogWhen logWhen = LogWhen::NotFound);

// Clears the return list, frees the handle and completes the command: its task ends.
void EndTask(CommandRecord* command);
// Logs text at the waits' severity, then ends the task.
void FailTask(CommandRecord* command, const std::string& text);

// Stores value into result i of the wait: 'L' a local of the task's context, 'G' a
// global; any other kind stores nothing. A number outside the variables stores nothing
// and is logged once per call site.
void StoreResult(CommandRecord* command, const IoWaitRecord& wait, int i, double value);
// The value of result i's variable, when its kind is 'L' or 'G' and it exists.
bool ReadResultVariable(CommandRecord* command, const IoWaitRecord& wait, int i, double* value);

// The machine waits (io_wait_machine.cpp).
void RunAxisErrorWait(CommandRecord* command, IoWaitRecord& wait, uint32_t now);
void RunSpindleWait(CommandRecord* command, IoWaitRecord& wait);
void RunFieldBusTransfer(CommandRecord* command, IoWaitRecord& wait);

}  // namespace io_wait
