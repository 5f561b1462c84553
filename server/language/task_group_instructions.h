#pragma once
// The task-group instructions of the variable family (LM): CSA joins a group named after a
// shared axis, DSA leaves it, WSA releases the partners waiting in it (executive/task_groups.h).
//
//   CSA slot, axis, count   slot 1-32, count 1-64 (0 counts as 1); the axis by its name (an
//                           axis or either name of a virtual pair) or by its number
//   DSA slot, WSA slot      slot 1-32; only the first argument counts
//
// A joining task may wait on the event-wait list for its partners; it goes on with its next
// instruction when the group releases it. Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

// True for CSA, DSA and WSA.
bool IsTaskGroupInstruction(uint32_t code);
// 0 done (or waiting), -103 a value that does not evaluate, -105 a slot, count or axis out of
// bounds or a refused join, -9999 another code.
int16_t ExecTaskGroupInstruction(CommandRecord& command);
