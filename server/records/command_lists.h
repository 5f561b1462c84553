#pragma once
// The CommandLists created at start-up, each served by one thread or waited on by one kind
// of command, and the pending done bits.
#include <cstdint>

#include "server/records/command_record.h"

extern CommandList* TransmitList;     // TransmitThread: serial and TCP transfers
extern CommandList* SoundList;        // PlaySoundThread
extern CommandList* ProcessStepList;  // ProcessStepThread: automation tasks, child commands
extern CommandList* CncChannelList;   // head block threads: ISO channel commands
extern CommandList* DrillChannelList;
extern CommandList* LatheChannelList;
extern CommandList* CncChildWaitList;  // channel commands until their children are done
extern CommandList* DrillChildWaitList;
extern CommandList* LatheChildWaitList;
extern CommandList* ElementWaitList;  // CNC channels waiting for a streamed element
extern CommandList* HeldCommandList;  // held commands (resume mode above 0) until a cycle start
extern CommandList* PlcSignalList;    // PLC program tasks
extern CommandList* PlcCycleList;
extern CommandList* PlcInterruptTaskList;
extern CommandList* TimedWaitList;           // TimedWaitTimerProc: commands with a time window
extern CommandList* MotionWaitList;          // MotionSignalThread: pending driver requests
extern CommandList* ServiceWaitList;         // ServiceSignalThread: service-channel requests
extern CommandList* IoWaitList;              // IoWaitThread: waits on inputs
extern CommandList* IoWaitList2;             // IoWaitThread2
extern CommandList* LookAheadList;           // LookAheadThread: channels preparing blocks ahead
extern CommandList* ServiceRequestWaitList;  // tasks waiting for a client's answer
extern CommandList* EtelWaitList;            // module-wait lists: the module's done callback
extern CommandList* TwinCatWaitList;
extern CommandList* CanOpenWaitList;
extern CommandList* PellorWaitList;
extern CommandList* ControllerWaitList;
extern CommandList* ParkedHandleList;     // one record per open axis handle; parked tasks
extern CommandList* EventWaitList;        // event bits, done bits, task-group members
extern CommandList* WinWaitList;          // I/O waits parked after a posted time-out
extern CommandList* ProgramControlListA;  // tasks parked by the program-control instructions
extern CommandList* ProgramControlListB;
// The CNC channels' head-process commands while no request of theirs is pending: no thread
// serves the list (the process-step thread would end a command without an instruction).
extern CommandList* CncHeadProcessList;
// Drilling and lathe channel commands while a macro or program they started runs (the
// head resumption moves them back); no thread serves them.
extern CommandList* DrillMacroWaitList;
extern CommandList* LatheMacroWaitList;

constexpr int kStartupCommandListCount = 34;

// Done bits signalled and not yet consumed by a waiter.
extern uint32_t PendingDoneBits;

// Initialises CommandPool and creates the lists above, in this order, after the free list.
// Called once by the global set-up (after InitListHeaderPool and InitRecordPools).
void CreateCommandLists();
// Forgets the lists (DeleteRecordPools deletes them with CommandPool).
void ForgetCommandLists();

// The module-wait list's resume code for a held command with resume mode 1; 0 when list is
// not a module-wait list.
int16_t ModuleResumeCode(const CommandList* list);
bool IsModuleWaitList(const CommandList* list);
