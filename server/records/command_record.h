#pragma once
// The command record: everything the executive does is one of these on a CommandList (a
// list of CommandPool). A record is created on the list of the thread that serves it,
// moves between lists while it waits, and ends by being completed and recycled
// (command_lifecycle.h). NewCommand hands it out zeroed after its links.
//
// Ownership: the fields marked "owned" are freed with the record (FinishCommand,
// RecycleCommand, DeleteFirstCommand). Owned blocks are allocated with AllocateBlock
// (record_pools.h); whoever frees one earlier clears the pointer. The program context is
// released through FreeExecutionContext. Everything else is a reference.
#include <cstdint>
#include <type_traits>

#include "server/records/list_header_pool.h"

namespace win32 {
class Event;
}
struct ArgumentRecord;
struct ChannelHeadRecord;
struct ExecutionContext;
struct GpInstruction;
struct PlcInstruction;
struct PlTaskState;
struct IsoChannelRecord;

// A list of CommandPool.
using CommandList = ListHeader;

// Owner kinds.
constexpr int16_t kOwnerGpTask = 1;
constexpr int16_t kOwnerCncHead = 4;
constexpr int16_t kOwnerLatheHead = 7;
constexpr int16_t kOwnerDrillHead = 8;

// Completion kinds reported by PostCommandCompletion.
constexpr int32_t kCompletionNone = 0;
constexpr int32_t kCompletionAxisMotion = 1;
constexpr int32_t kCompletionProgramRun = 2;
constexpr int32_t kCompletionInstruction = 3;

// Callers.
constexpr int32_t kCallerSynchronous = -2;  // a COM call waits on callerEvent
constexpr int32_t kCallerAllClients = -1;   // 0-255: the client of that sink slot

// Resume modes: 0 normal, above 0 held (the value tells the cycle start how to resume),
// kResumeEndsChannel: the command ends its channel.
constexpr int16_t kResumeNormal = 0;
constexpr int16_t kResumeHeld = 1;
// A stream channel parked after its element request, until its cycle start.
constexpr int16_t kResumeElementRequest = 2;
constexpr int16_t kResumeEndsChannel = -99;
// A held command of a module-wait list resumes with its module's code.
constexpr int16_t kResumeEtel = 69;
constexpr int16_t kResumeTwinCat = 169;
constexpr int16_t kResumeCanOpen = 179;
constexpr int16_t kResumePellor = 199;
constexpr int16_t kResumeController = 189;

struct CommandRecord : ListNode {
  int16_t stepCounter;             // steps or block visits since the command last waited
  int16_t motionOpen;              // a driver or module motion is open for the handle
  int16_t handle;                  // from the handle pools; released when the record ends
  int16_t ownerKind;               // kOwnerGpTask, kOwnerCncHead, kOwnerLatheHead, kOwnerDrillHead
  int16_t resident;                // survives a reset, runs while the machine is held
  int16_t blockStep;               // block-step flag
  int32_t completionKind;          // kCompletion*: what PostCommandCompletion reports
  int32_t completionValue;         // non-zero: report when the command ends; second parameter
  int32_t completionParameter;     // first parameter of completion kind 3
  int32_t caller;                  // kCallerSynchronous, kCallerAllClients or a sink slot 0-255
  CommandRecord* servedCommand;    // channel or head command this task works for
  void* ownedBlock1;               // owned
  GpInstruction* instruction;      // instruction being executed; belongs to its program
  IsoChannelRecord* cncChannel;    // owned: the channel record of a CNC channel command
  ChannelHeadRecord* cncHeadLink;  // a CNC child's entry in its parent's head list
  void* ownedBlock2;               // owned
  void* ownedBlock3;               // owned
  ExecutionContext* programContext;  // owned: the program the command runs
  void* ownedBlock4;                 // owned
  int32_t commandCode;               // what the serving thread does (5 timed wait, 105 sound ...)
  ListHeader* subRecordList;         // a list of SubRecordPool while subRecordFlag is set
  int32_t subRecordFlag;
  ArgumentRecord* requestArgument;  // records of ArgumentList
  ArgumentRecord* resultArgument;
  CommandList* returnList;    // where completion moves the command; null: nobody waits
  win32::Event* callerEvent;  // set for a synchronous caller (not owned)
  int32_t awaitedKey;         // scan code a key-wait command (code 10) waits for
  int16_t restartAtEnd;
  int16_t parkedHandle;
  void* cannedCycle;  // owned: the canned-cycle record
  void* ownedBlock5;  // owned
  void* ownedBlock6;  // owned
  void* ownedBlock7;  // owned
  CommandRecord* spindleSubCommand;
  CommandRecord* spindleOwner;  // owner of a spindle sub-command
  void* companionContexts[2];   // owned
  // ISO channels: the context that reads the main program ahead of the block in execution
  // (it may share the main context's file); freed by the channel's end.
  ExecutionContext* lookAheadContext;
  // ISO channels: the parent command that waits for this program and receives its E
  // parameters, and the code it waits with (its commandCode); 0 and null when none.
  int32_t callerCode;
  CommandRecord* parentCommand;
  // ISO channel and node commands: kChannelRunning, kChannelHeld or kChannelKilled
  // (channel_records.h); the motion handle of a channel or linked command (a node's is its
  // handle; 0 none); kPendingMarker while a stop, hold or resume of the channel is pending;
  // a node's hold inhibit; a channel command that ends with this node. awaitedRequest: the
  // operator's kill, Hold or Start that came while a request was pending; taken when it ends
  // (iso_channel_control.h).
  int16_t channelState;
  int16_t motionHandle;
  int16_t pendingMarker;
  int16_t awaitedRequest;
  int16_t holdInhibit;
  CommandRecord* endsWith;
  double stepDelayMs;  // milliseconds
  int16_t stepMode;
  int16_t stepArmed;
  int16_t breakPointStop;  // a break point set its step mode (ReleaseBreakPointStops undoes it)
  int16_t controlHold;
  int16_t controlArmed;
  int16_t resumeMode;      // kResume*
  CommandList* savedList;  // where a held command returns at the cycle start
  int16_t inCycle;         // a canned cycle that holds only at its end (FlagHoldG8183 0) runs
  int16_t holdRequest;  // a hold asked while HoldDeferred (ISO nodes: 2): performed when it clears
  int16_t endRequest;
  int32_t fileHandle;          // a data file the command keeps open
  int16_t fileOpen;            // non-zero: fileHandle is open; closed when the command ends
  char dataFileName[64];       // the file LEG opened, to know when another is named
  int16_t queuedMotion;        // CNC motion blocks whose progress the motion-signal thread polls
  CommandRecord* starterTask;  // the task that started this one
  int16_t waitingChildCode;
  uint32_t awaitedDoneBits;  // done bits this head command waits for (event-wait list)
  // A PLC interrupt routine's logic word and network, kept while the scan's instructions run
  // between its own.
  uint32_t plcLogic;
  uint32_t plcNetwork;
  uint32_t secondWaitWord;           // head-end bits it waits for; non-zero keeps it waiting
  int32_t doneBits;                  // bits this command signals when it completes
  IsoChannelRecord* latheChannel;    // owned
  ChannelHeadRecord* latheHeadLink;  // a lathe child's entry in its parent's head list
  int16_t latheQueuedMotion;         // the same for lathe motion blocks
  IsoChannelRecord* drillChannel;    // the drilling channel record (not freed with the record)
  ChannelHeadRecord* drillHeadLink;  // a drilling child's entry in its parent's head list
  int16_t drillQueuedMotion;         // motion blocks whose progress the drilling thread polls
  CommandRecord* linkedSubCommand;
  uint32_t groupBits;  // task groups the command belongs to
  uint32_t groupWaitBits;
  uint32_t groupOwnerWaitBits;
  uint32_t groupMeetBits;
  int16_t instructionExecuted;     // set by the dispatch of a single instruction; cleared per fetch
  PlcInstruction* plcInstruction;  // a PLC task's current instruction; belongs to its program
  PlTaskState* plTaskState;        // owned: a task's relay logic, from its first NET
  uint32_t eventWaitWords[4];  // signals the command still waits for (EventSignals layout); 0: not
                               // an event wait
  int16_t errorWord;           // ISO channels: kHeadErrorReported once a head error is logged
  // The handle is another command's (a motion program runs under its head's or axis
  // command's handle): this record neither releases it nor aborts its motion; the owner does.
  int16_t handleBorrowed;
  int32_t moduleToken;  // names the command to the drive module it was offered to last; 0 none
  // A head command's canned cycle: the automation task that waits for the cycle's end.
  CommandRecord* cycleCompanion;
  // Constant surface speed of a lathe channel: the channel and its spindle command link each
  // other here; the spindle command's argument (code 123, executive/spindle_following.h) goes
  // back to the pool once, with whoever ends the command.
  CommandRecord* spindleFollowing;
  ArgumentRecord* surfaceSpeed;
};

// A hold asked of the command waits (its hold request is set instead): the language's NHL or a
// node's hold inhibit, or a canned cycle between its phases.
inline bool HoldDeferred(const CommandRecord& c) { return c.holdInhibit != 0 || c.inCycle != 0; }

// Records are zeroed and copied as bytes by the pool.
static_assert(std::is_trivially_copyable_v<CommandRecord>);
static_assert(std::is_standard_layout_v<ListNode>);
