#pragma once
// The head block threads: one pass of a head kind's thread walks its channel list under
// ExecutiveLock and advances each channel by at most one block step (hold words, step mode,
// control words, the consecutive-block yield, the next block, the tool life, the block step
// and its result). A channel that has to wait is moved to the list that serves the wait; the
// thread that completes it moves it back and sets this thread's event.
//
// The three kinds (CNC, drilling, lathe) are one loop over a HeadThreadKind: the lists, the
// channel record, the reader, the block step and the program end of the kind. The worker
// loop (executive/worker_threads.h) waits for the event and runs a pass; after the pass the
// thread re-arms itself while its list is not empty (Sleep(0), 100 ms more while the machine
// is held), and sleeps until woken while the hold command is on.
#include <cstdint>

#include "server/executive/worker_threads.h"
#include "server/iso/heads/head_control_word.h"
#include "server/iso/heads/tool_life.h"
#include "server/records/command_record.h"

struct IsoBlockBuffer;

// What a head kind brings to the loop.
struct HeadThreadKind {
  IsoHeadKind kind;
  WorkerId worker;
  CommandList** channelList;
  CommandList** childWaitList;
  IsoChannelRecord* CommandRecord::*record;
  int16_t CommandRecord::*queuedMotion;  // the head command's motion-blocks-queued flag
  // 1 a block was read into the current block, 0 the program has no further block, -999
  // the command has left its list.
  int16_t (*readNextBlock)(CommandRecord* channel, IsoChannelRecord* record);
  int16_t (*executeBlock)(CommandRecord* channel);
  int16_t (*waitProgramEnd)(CommandRecord* channel);
  // Ends the channel's process; true when the caller recycles the command. reason: 0 no
  // program context or no channel record, 1 no current block, 2 an end request.
  bool (*endProcess)(CommandRecord* channel, int16_t flag, int16_t reason);
  // At the end of the companion program: its contexts go, the main program follows; false
  // when no companion runs.
  bool (*endCompanion)(CommandRecord* channel);
  void (*returnFromSubprogram)(CommandRecord* channel);
  void (*sendMotionBlocks)(CommandRecord* headCommand);
  int16_t (*sendBlockMotion)(CommandRecord* channel);
  int16_t (*runGmMacro)(CommandRecord* channel, int16_t kind, int32_t code);
  void (*writeToolLife)(CommandRecord* channel, int16_t tool);
  void (*reportError)(CommandRecord* channel);
  // The phase word of the current block.
  int16_t* (*phaseOf)(IsoBlockBuffer* block);
  ToolLifeKind toolLife;
  bool freeStepWithoutFile;  // CNC: a block of a context without an open file takes no step
  // Drops the blocks the kind keeps waiting behind the current one when that one is freed
  // (drilling: the pending blocks); null none.
  void (*dropWaitingBlocks)(IsoChannelRecord* record);
  // Drilling: the tool in the spindle whose life counts holes (null: none, or no such tools),
  // and the block a change of a worn-out tool queues (the preselection); null none.
  ToolRow* (*holeTool)(HeadArea& area);
  int16_t (*queueToolLifeBlock)(CommandRecord* channel, int16_t head);
};

const HeadThreadKind& CncThreadKind();
const HeadThreadKind& DrillThreadKind();
// The lathe reader, ExecuteLatheBlock, WaitLatheProgramEnd, EndIsoProcessTornio, the companion's
// end, the lathe senders and tool life by time; the blocks the preparation put aside go with
// the current block.
const HeadThreadKind& LatheThreadKind();

// After a pass: what the thread does before it waits again.
struct HeadPassEnd {
  bool rearm = false;        // set its own event: the next pass follows
  uint32_t pauseMs = 0;      // sleep this long first (100 while the machine is held)
  int32_t channelsLeft = 0;  // channels on the list after the pass
};

// One pass over the kind's channel list (takes ExecutiveLock; the state word -1 does nothing).
HeadPassEnd RunHeadBlockPass(const HeadThreadKind& kind);
// What the worker loop does with the pass's end: Sleep(0) or the pause on the current clock,
// then the event set.
void FinishHeadBlockPass(const HeadPassEnd& end, WorkerId worker);

// The three threads' passes, as WorkerBodies::RunPass runs them.
void RunCncBlockThreadPass();
void RunDrillBlockThreadPass();
void RunLatheBlockThreadPass();

// The worker bodies the server installs: the head block threads' passes and the look-ahead
// pass; the process-step pass stays the default's.
class HeadBlockWorkerBodies : public WorkerBodies {
 public:
  void RunPass(WorkerId id) override;
};
