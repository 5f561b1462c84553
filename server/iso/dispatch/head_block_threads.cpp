/*
 * Walks the channels of one head kind (CNC, drilling or lathe) in turn, carries each one's current
 * block a step further, and reads the next block once the current one has no phase left to run. A
 * HeadThreadKind table supplies the kind's lists, record fields and routines, so the same visit
 * logic serves all three. A visit settles end requests and holds first, then step mode, control
 * words and the block limit, and then reads and executes. Waiting is done by moving the channel
 * command to another list, never by blocking, so after a call that may park the channel its owner
 * list decides whether the visit can go on. The walk runs under ExecutiveLock, and the worker
 * re-arms itself after it while channels are left.
 */
#include "server/iso/dispatch/head_block_threads.h"

#include <algorithm>
#include <optional>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/iso_element_notifications.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/cnc/iso_stream_channel.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/drill/drill_block_reader.h"
#include "server/iso/drill/drill_channel_end.h"
#include "server/iso/drill/drill_g_executor.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/drill/drill_library_mode.h"
#include "server/iso/drill/drill_m_executor.h"
#include "server/iso/drill/drill_motion_executor.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/iso/lathe/lathe_program_load.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int32_t kPassWaitCode = 5;
// Delay before the next pass while the hold state is set, so that a worker re-arming itself does
// not spin on channels it may not advance.
constexpr uint32_t kHeldPauseMs = 100;
constexpr int16_t kStepModeOneBlock = 1;
constexpr int16_t kStepModeTimed = 2;
constexpr int16_t kStepModeLeave = 3;
constexpr int16_t kControlHeld = 1;
constexpr int16_t kControlRelease = 3;
// Answer of the block reader and of the motion sender when they have moved the channel to another
// list; the visit must then end without touching it further.
constexpr int16_t kLeftList = -999;

// Next moves the walk to the following position. Again reads the same position once more: either
// the channel has left the list and its follower has moved up, or the channel is still there and
// goes on at once.
enum class Visit { Next, Again };

// What one visit works on. The channel record can be null, so helpers reached before VisitChannel
// has checked it test it themselves.
struct Pass {
  const HeadThreadKind& k;
  CommandRecord* g;
  IsoChannelRecord* ch;
  int16_t limit;
};

// The owner is compared with the kind's list as it is now, so this also answers correctly after a
// routine has parked the channel and it has come back.
bool OnOwnList(const Pass& p) { return p.g->owner == *p.k.channelList; }

// The current block, and the blocks the kind keeps waiting behind it.
void FreeCurrentBlock(const Pass& p) {
  IsoChannelRecord* ch = p.ch;
  if (ch == nullptr) return;
  ReleaseBlock(ch->currentBlock);
  ch->currentBlock = nullptr;
  if (p.k.dropWaitingBlocks != nullptr) p.k.dropWaitingBlocks(ch);
}

// An endProcess answer of false means the channel lives on, as a drilling end-event program does,
// so nothing is recycled and the walk goes on by where the channel now stands. Otherwise the
// command is recycled, and the pass must not be used afterwards.
Visit EndChannel(Pass& p, int16_t flag, int16_t reason) {
  if (!p.k.endProcess(p.g, flag, reason)) return OnOwnList(p) ? Visit::Next : Visit::Again;
  // The records go back to the pool: nothing kept beside them may outlive them.
  ForgetIsoFields(p.g);
  if (p.g->owner != nullptr) RecycleCommand(CommandPool, p.g->owner, p.g);
  return Visit::Again;
}

uint32_t Now() { return win32::CurrentClock().TickCount(); }

HeadArea* AreaOf(const Pass& p) {
  return p.ch != nullptr ? GetHeadArea(p.ch->headNumber) : nullptr;
}

// Paired with RestartLifeClock: life is charged before a step or hold wait and the clock restarted
// when the channel goes on, which keeps the standing time out of the tool's life.
void ChargeLife(const Pass& p) {
  if (HeadArea* a = AreaOf(p)) (void)ChargeToolLife(*a, Now(), p.k.toolLife);
}

void RestartLifeClock(const Pass& p) {
  HeadArea* a = AreaOf(p);
  if (a != nullptr && ToolWithLife(*a, p.k.toolLife) != nullptr) RestartToolLifeClock(*a, Now());
}

// The timed-wait list completes the command when its window [now, now + delay) has passed;
// meanwhile the heads' queued motion goes on to the driver.
Visit PassWait(Pass& p, uint32_t delayMs) {
  CommandRecord* g = p.g;
  // The argument is created on the first wait and reused by later ones. With a delay of 0 the
  // window is empty, so the wait is over as soon as the timed-wait list looks at it.
  if (g->requestArgument == nullptr) g->requestArgument = ArgumentPool.NewArgument(ArgumentList);
  const uint32_t now = Now();
  if (g->requestArgument != nullptr) {
    g->requestArgument->startTick = now;
    g->requestArgument->endTick = now + delayMs;
  }
  g->commandCode = kPassWaitCode;
  // Must be noted before the move, which changes the owner; it is the list the command goes back
  // to.
  g->returnList = g->owner;
  if (TimedWaitList != nullptr) CommandPool.MoveCommand(g->owner, TimedWaitList, g);
  if (p.ch != nullptr) {
    // The channel may drive several heads, and each one with queued motion is served here, through
    // the counter field that belongs to the kind.
    for (ChannelHeadRecord* node = p.ch->headList; node != nullptr; node = node->next) {
      CommandRecord* head = node->headCommand;
      if (head != nullptr && head->*p.k.queuedMotion != 0) p.k.sendMotionBlocks(head);
    }
  }
  return Visit::Again;
}

// The wait is started before the block is released. When the channel is visited again with its
// program context still set, the empty currentBlock makes VisitChannel end it with reason 1.
Visit ProgramEnd(Pass& p) {
  (void)p.k.waitProgramEnd(p.g);
  FreeCurrentBlock(p);
  return Visit::Again;
}

bool ReadsWithoutFile(const CommandRecord* g) {
  const ExecutionContext* context = IsoReadingContext(g);
  return context != nullptr && context->program != nullptr &&
         context->program->fileDescriptor == -1;
}

// Step mode. Answers nullopt-like: GoOn when the visit goes on with the control words.
enum class StepOutcome { GoOn, Done };

// A step waits with its block's move out: a line the CNC look-ahead still holds would
// otherwise stay in its queue, and the operator's steps would move nothing. True when the
// channel went to the look-ahead thread (it comes back to wait here once the moves are out).
bool LookAheadMovesHeld(Pass& p) {
  if (p.k.kind != IsoHeadKind::Cnc) return false;
  // Both 0 and a refusal mean there is nothing to wait for, so the caller carries on with its own
  // wait or end.
  const int16_t flushed = FlushLookAheadBlocks(p.g);
  if (flushed == 0 || flushed == kLookAheadRefused) return false;
  HandToLookAheadThread(p.g);
  return true;
}

// Opened in step mode, or an element restart reached: the client hears the stream stand,
// whatever the step mode. Without one nothing waits for a step.
void PostElementRestart(Pass& p) {
  CommandRecord* g = p.g;
  // Here stepArmed carries the marker -89 instead of 0 or 1. It is turned back into a plain flag:
  // 1 when a step mode is on, so the channel waits for a step, else 0.
  if (g->stepArmed != kPhaseElementRestart) return;
  if (p.ch != nullptr && p.ch->streamFlag != 0) PostElementCompletion(g);
  g->stepArmed = g->stepMode != 0 ? int16_t{1} : int16_t{0};
}

// With stepArmed at 0 a step is granted: one block is let through and the flag goes back to 1, so
// the visit after that block waits. While it stays 1 in mode 1 or 3, each visit ends in another
// empty wait. Mode 3 drops the step mode altogether at its grant, and later blocks run freely.
StepOutcome StepMode(Pass& p, Visit& visit) {
  CommandRecord* g = p.g;
  if (g->stepArmed == 0 && (g->stepMode == kStepModeLeave || g->stepMode == kStepModeOneBlock ||
                            g->stepMode == kStepModeTimed)) {
    RestartLifeClock(p);
    g->stepCounter = 0;
    int16_t flagWord = kResumeOneBlock;
    if (g->stepMode == kStepModeLeave) {
      g->stepMode = 0;
      flagWord = kResumeLeaveStep;
    } else {
      g->stepArmed = 1;
      // A program read without a file stays disarmed where the kind allows it, so its next block
      // does not wait for a step.
      if (p.k.freeStepWithoutFile && ReadsWithoutFile(g)) g->stepArmed = 0;
    }
    // The resumes run beside the channel: its next block starts now, and the motion
    // executor's run-ahead keeps it behind what the heads still have to do.
    (void)ResumeChannelHeads(g, p.ch, flagWord);
    return StepOutcome::GoOn;
  }
  if (g->stepArmed == 0) return StepOutcome::GoOn;
  const bool waits = g->stepMode == kStepModeOneBlock || g->stepMode == kStepModeLeave ||
                     g->stepMode == kStepModeTimed;
  // Comes before the charge and the wait because a channel handed to the look-ahead thread is no
  // longer here to be parked; it repeats this branch on its return.
  if (waits && LookAheadMovesHeld(p)) {
    visit = Visit::Again;
    return StepOutcome::Done;
  }
  if (g->stepMode == kStepModeOneBlock || g->stepMode == kStepModeLeave) {
    ChargeLife(p);
    g->stepCounter = 0;
    visit = PassWait(p, 0);
    return StepOutcome::Done;
  }
  if (g->stepMode == kStepModeTimed) {
    ChargeLife(p);
    // Disarmed before the wait, unlike mode 1, so that the end of the delay itself grants the next
    // step.
    g->stepArmed = 0;
    g->stepCounter = 0;
    const double delay = g->stepDelayMs;
    // The range test comes before the cast because converting a negative, huge or NaN double to an
    // unsigned integer is undefined. A delay of 1500.7 gives 1500 ms; zero, a negative value or a
    // full day and more gives no delay.
    const uint32_t ms =
        delay > 0.0 && delay < 86400000.0 ? static_cast<uint32_t>(delay) : uint32_t{0};
    visit = PassWait(p, ms);
    return StepOutcome::Done;
  }
  return StepOutcome::GoOn;
}

// The tool in the spindle worn out below its MinLife: changed through the tool-change macro
// once the head's motion has ended. Done when the visit ends here.
// A tool whose life counts holes: changed when the head's holes reach its MaxLife, its life
// and the count then start again from 0.
StepOutcome HoleToolLife(Pass& p, HeadArea& a, ToolRow& holes, Visit& visit) {
  // With a MaxLife of 500, a count of 499 goes on and 500 starts the change.
  if (a.drillHolesSinceChange < holes.MaxLife) return StepOutcome::GoOn;
  // The tool is replaced by its own number and row: the macro is asked for the tool already in the
  // spindle.
  a.incomingTool = a.toolInSpindle;
  a.incomingToolRow = a.toolInSpindleRow;
  if (p.k.sendBlockMotion(p.g) == kLeftList) {
    // The head still has motion to finish. The flag makes ToolLife run the macro on the next visit
    // instead of sending the motion again.
    a.toolChangeRetry = 1;
    visit = Visit::Again;
    return StepOutcome::Done;
  }
  (void)p.k.runGmMacro(p.g, kMacroWornOutTool, a.toolInSpindle);
  if (p.k.queueToolLifeBlock != nullptr) (void)p.k.queueToolLifeBlock(p.g, p.ch->headNumber);
  // Reset before the list check: the macro may have parked the channel, and a count left at its
  // limit would start a second change when it returns.
  holes.RealLife = 0.0;
  a.drillHolesSinceChange = 0;
  if (!OnOwnList(p)) {
    visit = Visit::Again;
    return StepOutcome::Done;
  }
  return StepOutcome::GoOn;
}

// Runs before each block step. It first completes a change postponed by toolChangeRetry, then
// looks for a new one, by holes if the tool counts them and by time otherwise.
StepOutcome ToolLife(Pass& p, Visit& visit) {
  HeadArea* a = AreaOf(p);
  if (a == nullptr) return StepOutcome::GoOn;
  ToolRow* holes = p.k.holeTool != nullptr ? p.k.holeTool(*a) : nullptr;
  const int16_t retry = a->toolChangeRetry;
  // Taken and cleared in one go, so a postponed change is carried out at most once, even if the
  // spindle is empty by now.
  a->toolChangeRetry = 0;
  if (retry == 1 && a->toolInSpindle != 0) {
    ToolRow* row = ToolWithLife(*a, p.k.toolLife);
    if (row != nullptr || holes != nullptr) {
      (void)p.k.runGmMacro(p.g, kMacroWornOutTool, a->toolInSpindle);
      if (p.k.queueToolLifeBlock != nullptr) (void)p.k.queueToolLifeBlock(p.g, p.ch->headNumber);
    }
    if (row != nullptr) row->RealLife = row->MaxLife;
    if (holes != nullptr) {
      holes->RealLife = 0.0;
      a->drillHolesSinceChange = 0;
    }
    if (!OnOwnList(p)) {
      visit = Visit::Again;
      return StepOutcome::Done;
    }
  }
  if (holes != nullptr) return HoleToolLife(p, *a, *holes, visit);
  ToolRow* row = ToolWithLife(*a, p.k.toolLife);
  if (row == nullptr) return StepOutcome::GoOn;
  const uint32_t now = Now();
  const std::optional<double> remaining = ToolLifeAt(*a, now, p.k.toolLife);
  // Without a life value there is nothing to judge. With a MinLife of 60, a remaining life of 60
  // goes on and 59.9 starts the change.
  if (!remaining.has_value() || *remaining >= row->MinLife) return StepOutcome::GoOn;
  // The remaining life and its stamp use the same tick, so the stored value and the clock agree if
  // the change has to wait for the motion.
  row->RealLife = *remaining;
  StampToolLife(*a, now);
  a->incomingTool = a->toolInSpindle;
  a->incomingToolRow = a->toolInSpindleRow;
  if (p.k.sendBlockMotion(p.g) == kLeftList) {
    a->toolChangeRetry = 1;
    visit = Visit::Again;
    return StepOutcome::Done;
  }
  (void)p.k.runGmMacro(p.g, kMacroWornOutTool, a->toolInSpindle);
  // Full life is restored before the list check, since a channel parked by the macro would
  // otherwise come back with a worn-out tool and change it again.
  row->RealLife = row->MaxLife;
  if (!OnOwnList(p)) {
    visit = Visit::Again;
    return StepOutcome::Done;
  }
  return StepOutcome::GoOn;
}

Visit BlockStep(Pass& p) {
  Visit visit = Visit::Again;
  if (ToolLife(p, visit) == StepOutcome::Done) return visit;
  const int16_t r = p.k.executeBlock(p.g);
  // A finished step that leaves the channel on its list gives the turn to the next channel, so
  // channels side by side advance block by block.
  if (r == kBlockStepDone) return OnOwnList(p) ? Visit::Next : Visit::Again;
  if (r == kBlockStepEnd) {
    const ExecutionContext* context = IsoReadingContext(p.g);
    // A nesting level other than 0 means a subprogram has ended, and the calling program goes on.
    // At level 0, or without a context, the whole program ends.
    if (context != nullptr && context->nestingLevel != 0) {
      p.k.returnFromSubprogram(p.g);
      return Visit::Again;
    }
    return ProgramEnd(p);
  }
  // The code -112 says the executor has already reported the error. Either way the block is
  // released, and a later visit finds none and ends the channel.
  if (r != kBlockStepReported) p.k.reportError(p.g);
  FreeCurrentBlock(p);
  return Visit::Again;
}

// A stream channel whose path since the last request has reached the client's request
// distance (while the process is on and value 12 set) asks for more and is parked until its
// cycle start.
bool RequestElementsByDistance(Pass& p) {
  CommandRecord* g = p.g;
  const IsoStreamChannel* s = p.ch->streamFlag != 0 ? StreamOf(g) : nullptr;
  if (s == nullptr) return false;  // a file channel: nothing to look up
  CncStreamTracking* tracking = GetCncStreamTracking(p.ch->headNumber);
  if (tracking == nullptr) return false;
  // A distance of 0 switches these requests off. With 100 set, a path of 99.9 goes on, while 100
  // asks for more.
  const double distance = s->values[1];
  if (distance == 0.0 || s->processOn == 0.0 || s->values[12] == 0.0 ||
      tracking->distanceSinceRequest < distance) {
    return false;
  }
  // Cleared before parking; otherwise the channel would ask again as soon as it came back.
  tracking->distanceSinceRequest = 0.0;
  g->resumeMode = kResumeElementRequest;
  // Saved before the move, while the owner is still the channel's own list.
  g->savedList = g->owner;
  CommandPool.MoveCommand(g->owner, HeldCommandList, g);
  PostElementRequestByDistance(p.ch->currentElementNumber);
  return true;
}

// The order of the tests matters: ends are handled even during a hold, a block in the middle of
// its phases is finished before step mode or control words are looked at, and the reader is
// reached last.
Visit VisitChannel(Pass& p) {
  CommandRecord* g = p.g;
  IsoChannelRecord* ch = p.ch;
  // A kill that found the channel waiting for its heads ends it once they are back.
  if (g->endRequest != 0 || g->channelState == kChannelKilled) {
    FreeCurrentBlock(p);
    g->endRequest = 0;
    g->channelState = kChannelRunning;
    return EndChannel(p, 0, 2);
  }
  // A channel without a program runs just the block it was given: blockStep 0 lets it execute, and
  // any other value, or no block, ends the channel.
  if (g->programContext == nullptr) {
    if (ch == nullptr || ch->currentBlock == nullptr || g->blockStep != 0) {
      return EndChannel(p, 1, 0);
    }
    return BlockStep(p);
  }
  // A hold leaves the channel untouched on its list; Next is needed here, as Again would keep the
  // walk on this position.
  if (SystemRunStateWords.holdCommand.load() != 0 || SystemRunStateWords.holdState.load() != 0) {
    return Visit::Next;
  }
  if (ch == nullptr) return EndChannel(p, 0, 0);
  if (ch->currentBlock == nullptr) return EndChannel(p, 0, 1);
  int16_t& phase = *p.k.phaseOf(ch->currentBlock);
  // A phase above 0 means an earlier call stopped partway, so the same block goes on and no new
  // one is read. Zero and the negative restart marker pass on to the checks between blocks.
  if (phase > 0) {
    g->blockStep = 0;
    return BlockStep(p);
  }
  if (p.k.kind == IsoHeadKind::Cnc && phase != kPhaseElementRestart &&
      RequestElementsByDistance(p)) {
    return Visit::Again;
  }
  // A restart search skips both step handling calls, since its blocks only rebuild state and
  // should not stop for the operator.
  if (ch->restartSwitch == 0) PostElementRestart(p);
  if (ch->restartSwitch == 0 && g->stepMode != 0) {
    Visit visit = Visit::Again;
    if (StepMode(p, visit) == StepOutcome::Done) return visit;
  }
  if (RunControlWordStep(p.k.kind, g, ch)) return ProgramEnd(p);
  // Works like step mode: with controlArmed at 0 this visit goes on and arms the hold, and the
  // following visits wait while it stays armed. A release value found unarmed clears both words,
  // and the hold is over.
  if (g->controlHold != 0) {
    if (g->controlArmed == 0) {
      RestartLifeClock(p);
      g->stepCounter = 0;
      g->controlArmed = 1;
      if (g->controlHold == kControlRelease) g->controlHold = g->controlArmed = 0;
    } else if (g->controlHold == kControlHeld || g->controlHold == kControlRelease) {
      ChargeLife(p);
      return PassWait(p, 0);
    }
  }
  ++g->stepCounter;
  // Limits how many blocks run in a row. With a limit of 50, the 51st visit takes an empty wait
  // instead, which also passes the heads' queued motion to the driver; the count then starts
  // again.
  if (g->stepCounter > p.limit) {
    g->stepCounter = 0;
    return PassWait(p, 0);
  }
  // The block is already read and goes on from its first M group; reading here would overwrite it
  // with the next one.
  if (phase == kPhaseElementRestart) {
    phase = kPhaseFirstMGroup;
  } else {
    const int16_t read = p.k.readNextBlock(g, ch);
    if (read == kLeftList) return Visit::Again;
    // The reader has no more blocks. A companion program is ended first, and only if there was
    // none does the program itself end.
    if (read == 0) {
      if (p.k.endCompanion(g)) return Visit::Again;
      // A file that ends without M30: what the look-ahead holds still runs before the
      // program's motion end. The channel comes back here once it is out.
      if (LookAheadMovesHeld(p)) return Visit::Again;
      return ProgramEnd(p);
    }
    // The reader may have parked and come back; the channel is ours again only on our list.
    if (!OnOwnList(p)) return Visit::Again;
  }
  g->blockStep = 0;
  return BlockStep(p);
}

// ---- the CNC kind ----

int16_t ReadNextCnc(CommandRecord* g, IsoChannelRecord* ch) {
  return ReadNextBlockCnc(g, ch->currentBlock->cnc, ch->preparedRing);
}

bool EndCnc(CommandRecord* g, int16_t flag, int16_t /*reason*/) {
  Executive().EndIsoProcessCnc(g, flag);
  return true;
}

int16_t* PhaseCnc(IsoBlockBuffer* block) { return &block->cnc.execution.phase; }

// Entries are matched by position, so they must follow the member order of HeadThreadKind in all
// three tables. The CNC kind alone lets fileless programs run without arming a step; its three
// null entries mean no waiting blocks to drop, no hole-counted tools and no tool-life block to
// queue.
const HeadThreadKind kCncKind{IsoHeadKind::Cnc,
                              WorkerId::CncMachine,
                              &CncChannelList,
                              &CncChildWaitList,
                              &CommandRecord::cncChannel,
                              &CommandRecord::queuedMotion,
                              ReadNextCnc,
                              ExecuteCncBlock,
                              WaitCncProgramEnd,
                              EndCnc,
                              EndCompanionProgramCnc,
                              ReturnFromIsoSubprogramCnc,
                              SendMotionBlocksCnc,
                              SendCncBlockMotion,
                              RunGmMacroCnc,
                              WriteToolLifeCnc,
                              ReportBlockStepErrorCnc,
                              PhaseCnc,
                              ToolLifeKind::Time,
                              true,
                              nullptr,
                              nullptr,
                              nullptr};

// ---- the drilling kind ----

int16_t ReadNextDrill(CommandRecord* g, IsoChannelRecord* ch) {
  return ReadNextBlockForatrice(g, ch->currentBlock->drill, ch->drillPreparedRing);
}

// An end request (reason 2) or a missing block (reason 1) may arm the row's end-event program
// instead: the channel then goes on and is not recycled. The other ends always tear down.
bool EndDrill(CommandRecord* g, int16_t flag, int16_t reason) {
  // Reasons 1 and 2 are passed on as an end kind, and an answer of 0 then means the channel goes
  // on. For reason 0 the answer is ignored and the teardown is reported as done.
  const int16_t kind = reason == 2 ? kDrillEndRequested : reason == 1 ? kDrillEndNoBlock : 0;
  const int16_t ended = Executive().EndIsoProcessForatrice(g, reason == 0 ? flag : 0, kind);
  return reason == 0 || ended != 0;
}

// With this answer, a drilling program whose reader has no more blocks goes straight on to its
// program end.
bool NoCompanion(CommandRecord* /*g*/) { return false; }

int16_t* PhaseDrill(IsoBlockBuffer* block) { return &block->drill.execution.phase; }

void DropPendingDrillBlocks(IsoChannelRecord* ch) {
  if (ch->drillPart != nullptr) ch->drillPart->pendingCount = 0;
}

// The one kind with a hole-counted tool: HoleToolLife takes the place of the time check whenever
// HoleToolInSpindle finds such a tool.
const HeadThreadKind kDrillKind{IsoHeadKind::Drill,
                                WorkerId::DrillMachine,
                                &DrillChannelList,
                                &DrillChildWaitList,
                                &CommandRecord::drillChannel,
                                &CommandRecord::drillQueuedMotion,
                                ReadNextDrill,
                                ExecuteDrillBlock,
                                WaitDrillProgramEnd,
                                EndDrill,
                                NoCompanion,
                                ReturnFromIsoSubprogramForatrice,
                                SendMotionBlocksForatrice,
                                SendDrillBlockMotion,
                                RunGmMacroForatrice,
                                WriteToolLifeForatrice,
                                ReportBlockStepErrorForatrice,
                                PhaseDrill,
                                ToolLifeKind::DrillingTime,
                                false,
                                DropPendingDrillBlocks,
                                HoleToolInSpindle,
                                QueueToolLifeBlockForatrice};

// ---- the lathe kind ----

int16_t ReadNextLathe(CommandRecord* g, IsoChannelRecord* ch) {
  return ReadNextBlockTornio(g, ch->currentBlock->lathe, ch->lathePreparedRing);
}

bool EndLathe(CommandRecord* g, int16_t flag, int16_t /*reason*/) {
  Executive().EndIsoProcessTornio(g, flag);
  return true;
}

int16_t* PhaseLathe(IsoBlockBuffer* block) { return &block->lathe.execution.phase; }

// The blocks the preparation put aside go with the current block.
void DropInjectedLatheBlocks(IsoChannelRecord* ch) {
  // The loop takes each slot by reference so that clearing it reaches the array; a copy would
  // leave pointers to released blocks. The reader's count is reset with them.
  for (IsoBlockTornio*& block : ch->injectedBlocks) {
    ReleaseBlock(block);
    block = nullptr;
  }
  if (LatheReaderState* reader = LatheReader(ch->headNumber)) reader->injected = 0;
}

const HeadThreadKind kLatheKind{IsoHeadKind::Lathe,
                                WorkerId::LatheMachine,
                                &LatheChannelList,
                                &LatheChildWaitList,
                                &CommandRecord::latheChannel,
                                &CommandRecord::latheQueuedMotion,
                                ReadNextLathe,
                                ExecuteLatheBlock,
                                WaitLatheProgramEnd,
                                EndLathe,
                                EndCompanionProgramTornio,
                                ReturnFromIsoSubprogramTornio,
                                SendMotionBlocksTornio,
                                SendLatheBlockMotion,
                                RunGmMacroTornio,
                                WriteToolLifeTornio,
                                ReportBlockStepErrorTornio,
                                PhaseLathe,
                                ToolLifeKind::Time,
                                false,
                                DropInjectedLatheBlocks,
                                nullptr,
                                nullptr};

}  // namespace

const HeadThreadKind& CncThreadKind() { return kCncKind; }
const HeadThreadKind& LatheThreadKind() { return kLatheKind; }
const HeadThreadKind& DrillThreadKind() { return kDrillKind; }

// Makes one walk over the kind's list and tells the caller whether to run again. The lock covers
// the whole walk and is released before the result is worked out, so the later pause does not hold
// up other threads.
HeadPassEnd RunHeadBlockPass(const HeadThreadKind& kind) {
  HeadPassEnd end;
  CommandList* list = *kind.channelList;
  if (list == nullptr) return end;
  {
    win32::Guard executive(ExecutiveLock());
    // At -1 the worker is to stop: the default result is returned and the event is not set again.
    if (Worker(kind.worker).state.load() == -1) return end;
    const int16_t limit = ConsecutiveBlockLimit(Settings().NumeroIstruzioniMax);
    // Positions count from 1. With A, B and C on the list, parking A leaves position 1 to B, so
    // the position stays; if A finishes a block and remains, position 2 is next.
    for (int32_t position = 1;;) {
      CommandRecord* g = CommandPool.ListGetAt(list, position);
      if (g == nullptr) break;
      Pass p{kind, g, g->*kind.record, limit};
      if (VisitChannel(p) == Visit::Next) ++position;
    }
    end.channelsLeft = CommandPool.ListGetAt(list, 1) != nullptr ? 1 : 0;
  }
  // Under a hold command, or with an empty list, the worker does not wake itself and stands until
  // its event is set elsewhere. The hold state differs: the worker keeps polling, at the slower
  // rate.
  if (SystemRunStateWords.holdCommand.load() != 0 || end.channelsLeft == 0) return end;
  end.rearm = true;
  if (SystemRunStateWords.holdState.load() != 0) end.pauseMs = kHeldPauseMs;
  return end;
}

// Sleeps without the lock, then sets the worker's own event so that its loop starts another pass.
void FinishHeadBlockPass(const HeadPassEnd& end, WorkerId worker) {
  if (!end.rearm) return;
  win32::SleepOnClock(end.pauseMs);
  WorkerEvent(worker).Set();
}

void RunCncBlockThreadPass() {
  FinishHeadBlockPass(RunHeadBlockPass(kCncKind), WorkerId::CncMachine);
}

void RunDrillBlockThreadPass() {
  FinishHeadBlockPass(RunHeadBlockPass(kDrillKind), WorkerId::DrillMachine);
}

void RunLatheBlockThreadPass() {
  FinishHeadBlockPass(RunHeadBlockPass(kLatheKind), WorkerId::LatheMachine);
}

// Bodies handled here are the three head kinds and the look-ahead; other workers go to the base
// class.
void HeadBlockWorkerBodies::RunPass(WorkerId id) {
  if (id == WorkerId::CncMachine) {
    RunCncBlockThreadPass();
    return;
  }
  if (id == WorkerId::DrillMachine) {
    RunDrillBlockThreadPass();
    return;
  }
  if (id == WorkerId::LatheMachine) {
    RunLatheBlockThreadPass();
    return;
  }
  if (id == WorkerId::LookAhead) {
    RunLookAheadPass();
    return;
  }
  WorkerBodies::RunPass(id);
}
