#pragma once
// The process-step thread runs the automation tasks: every task, single instruction and I/O
// point task is a CommandRecord on the process-step list, and each pass of the thread gives
// each record one instruction (process_step_thread.cpp has the picture of a visit).
//
// Tasks start through StartGpTask (error and event programs) and RunIoPointTask (the task
// attached to an I/O point), and end through EndGpTask (record recycled, handle freed) or
// ParkGpTask (record kept with its handle on the parked-handle list).
#include <atomic>
#include <cstdint>

struct CommandRecord;
struct ExecutionContext;
struct IoPointDefinition;

// Break points are looked at only while this is non-zero (SetBreakPoint sets and clears it).
extern std::atomic<int16_t> BreakPointSwitch;
// The debugger's last-reported line; -9 once the thread has started.
extern std::atomic<int32_t> DebuggerLastReportedLine;

// Command codes of a task waiting on the timed-wait list.
constexpr int32_t kInstructionCountYieldCode = 5;
constexpr int32_t kStepModeWaitCode = -5;

// Step modes of a task (CommandRecord::stepMode).
constexpr int16_t kStepRun = 0;
constexpr int16_t kStepByStep = 1;
constexpr int16_t kStepTimed = 2;
constexpr int16_t kStepLeave = 3;

// Pause of a pass while the machine's hold-state word is non-zero.
constexpr uint32_t kHeldPollMs = 100;
// Event kind of a break-point hit.
constexpr int16_t kBreakPointEventKind = 9;

// The tasks a break point stopped run on freely (the break points were all removed), as
// REMOVESTEPBYSTEP lets a task go; a task the client put in step mode stays in it. Takes
// ExecutiveLock.
void ReleaseBreakPointStops();

// Runs when the thread starts: the break-point switch cleared, the last-reported line -9.
void ProcessStepThreadStarting();
// One pass after a wake-up: every record of the process-step list visited under
// ExecutiveLock, then the pause and re-arm of the thread's own event while tasks remain.
void RunProcessStepPass();

// Caller holds ExecutiveLock.
void EndGpTask(CommandRecord* task);
void ParkGpTask(CommandRecord* task);

enum class GpStartResult : int16_t {
  Started = 0,            // also: nothing to do, or already running with a non-zero mode
  AlreadyRunning = -111,  // mode 2 and the program runs
  CannotOpen = -106,
  SectionNotFound = -116,
};

// Starts program (upper-cased in place; pass a copy of a table's field) at section (null or
// empty: the start) as a new task with locals 1-3 = the values. Mode 0 always starts; any
// other mode starts nothing while the program runs. Caller holds ExecutiveLock.
int16_t StartGpTask(char* program, const char* section, int16_t mode, double value1, double value2,
                    double value3);

// A new task on the process-step list running context (owner kind 1, a task handle), or null
// when no record is free (the context freed). With borrowedHandle the task runs under that
// handle of another command and never releases it. Caller holds ExecutiveLock.
CommandRecord* QueueGpTask(ExecutionContext* context, int16_t borrowedHandle = 0);

enum class IoTaskResult : int16_t {
  StartedOrNothing = 0,
  ProgramNotFound = 1,
  RunningOrNoSection = 2,  // running with TASKMODERUN 2, or the section is missing
};

// Starts the task of point for its new value (locals 1 and 2: the point's number and the
// value), or marks a running one to restart at its end. Caller holds ExecutiveLock.
int16_t RunIoPointTask(IoPointDefinition* point, uint8_t value);
