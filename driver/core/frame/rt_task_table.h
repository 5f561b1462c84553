#pragma once
// The 18-level task table and the two queues through which contexts join and leave levels.
//
// A level holds up to its capacity of live contexts in slot order; the tick calls the level's
// routine once per live context. Nobody edits a level directly: command handlers and level
// routines post {level, context} to the insertion or the removal queue, and levels 2 and 1
// (whose single contexts are those queues) apply the posts at their next run. Posting marks
// level 1 or 2 live so that the tick runs it.
#include <cstdint>

#include "driver/core/frame/rt_levels.h"
#include "driver/core/frame/rt_records.h"

// Lays out the 18 task records in state's storage (capacities, links), empties both queues
// and points the contexts of levels 1 and 2 at the removal and insertion queues, whose
// routines are these below. Every other level is left without a routine: the entry binds
// each level to its owner's (RtBindLevelRoutines).
void RtBuildTaskTable(RtStateBlock& state);

// Queue a context to join or leave level; dropped when the queue is full or the level does
// not exist (a number read from a record may be out of range).
void RtPostTaskInsert(RtStateBlock& state, RtLevel level, void* context);
void RtPostTaskRemove(RtStateBlock& state, RtLevel level, void* context);

// Level 1: applies the removal queue (context = the queue), keeping slot order.
void RtTaskRemoveRoutine(void* context, RtTaskRecord* task);
// Level 2: applies the insertion queue (context = the queue); a level that is full or
// already holds the context ignores the entry. Re-orders level 7 so that a gear that drives
// another gear's master runs before it.
void RtTaskInsertRoutine(void* context, RtTaskRecord* task);
