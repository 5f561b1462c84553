#pragma once
// The end of a command's life: completion delivers the command to whoever waits for it (a
// parent channel, a return list, the held-command list, a client); finishing posts its
// completion and recycles it into CommandPool.
//
// All four run under ExecutiveLock, held by the caller; the pool locks are taken inside
// each list operation, AllocatorLock only around releases.
#include <cstdint>

#include "server/records/command_record.h"

class CommandPoolType;

// The command's work is done: clears its code and arguments, signals its done bits to the
// head commands waiting on the event-wait list, and delivers it by its return list and
// resume mode. May recurse (a released waiter is completed at once). Null is ignored.
void CompleteCommand(CommandRecord* command);
// The command's done bits join PendingDoneBits and release the head commands on the
// event-wait list that await them (completed once they await nothing); the bits are cleared.
void SignalDoneBits(CommandRecord& command);
// At a task's end: the head resumption of its served command, which then no longer keeps the
// task as its current motion task. Nothing for a task that serves none.
void ResumeServedCommand(CommandRecord& task);
// Ends the command for good: resumes its served command, reports its completion, releases
// its handle, file, task groups, blocks and program context, and recycles it. Answers the
// count of the list it left (0 for null).
int32_t FinishCommand(CommandRecord* command);
// Releases what the record owns and puts it on the pool's free list; answers list's count.
// Nothing changes when list does not hold the record (or is empty).
int32_t RecycleCommand(CommandPoolType& pool, CommandList* list, CommandRecord* command);
// Reports the command's end to its caller: a synchronous caller (-2) has its event set;
// any other gets OnCompleteCommand (message 1028) to its sink slot (-1 every sink). Clears
// the completion kind, value and parameter. Answers the result of the post or of setting
// the event (false when a synchronous caller has no event). A program run without a context
// left (an ISO channel's) reports its error word as the 16-bit integer: 0 a good end.
bool PostCommandCompletion(CommandRecord* command);

// What the record owns, released and cleared: blocks, channel records, the program context
// (FreeExecutionContext), the arguments (back to ArgumentList) and the sub-record list.
// Used by FinishCommand and RecycleCommand, and by the deletes of CommandPool once the start-up
// has installed it there (SetOwnedRelease); call it without a pool lock.
void ReleaseCommandOwned(CommandRecord& command);

// Most locals a program-run completion reports.
constexpr int kMaxReportedLocals = 16;
