#include "driver/core/levels/rt_hold_request_level.h"

#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/axes/rt_velocity_planner.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/levels/rt_spindle_level.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr uint16_t kSettleCycles = 5;

// The spindle record is packed: its words are set by value.
void SpindleSet(RtSpindle& s, uint16_t bits) {
  s.stateFlags = static_cast<uint16_t>(s.stateFlags | bits);
}
void SpindleClear(RtSpindle& s, uint16_t bits) {
  s.stateFlags = static_cast<uint16_t>(s.stateFlags & ~bits);
}

uint64_t Bit(uint32_t number) {
  return number >= 1 && number <= 64 ? uint64_t{1} << (number - 1) : 0;
}

uint32_t AxisCount(const RtCoreDescriptor& core) {
  return core.axes == nullptr ? 0 : (core.counts.axes < 64 ? core.counts.axes : 64);
}

bool Defined(const RtCoreDescriptor& core, const RtAxis& axis) {
  return (core.config->allAxesMask & Bit(axis.header.index)) != 0;
}

void Done(RtCoreDescriptor& core, RtHoldRequest& request) {
  request.workFlags = 0;  // no longer active; a stray pass does nothing
  request.endCode = kRtHoldRequestEndCode;
  RtPostTaskRemove(*core.state, RtLevel::kHoldRequest, &request);
  RtPostTaskInsert(*core.state, RtLevel::kCompletion, &request);
}

// ---- mask requests -----------------------------------------------------------------------

bool MaskAxesBusy(RtCoreDescriptor& core, const RtHoldRequest& request, bool stop) {
  bool busy = false;
  for (uint32_t i = 0; i < AxisCount(core); ++i) {
    RtAxis& axis = core.axes[i];
    if (!Defined(core, axis) || (request.axisMask & Bit(axis.header.index)) == 0) continue;
    if (stop) {
      Set(axis.groupFlags, kRtGroupMaskStopped);
      const RtMotionBlock* block = axis.interpolationBlock;
      if (block != nullptr && std::abs(block->pathSpeed) > 1) busy = true;
    } else {
      Clear(axis.groupFlags, kRtGroupMaskStopped);
      if (Has(axis.startFlags, kRtStartFeedHold)) {
        if (axis.interpolationBlock == nullptr)
          Clear(axis.startFlags, kRtStartFeedHold);
        else
          busy = true;
      }
    }
  }
  return busy;
}

// A spindle the request starts or restarts joins level 15 with cleared start counters.
void StartRamp(RtCoreDescriptor& core, RtSpindle& s) {
  if (Has(s.stateFlags, kRtSpindleRamping)) return;
  s.counter = kRtSpindleWaitCycles;
  s.endDelay = 0;
  SpindleSet(s, kRtSpindleStartedByRequest);
  RtPostTaskInsert(*core.state, RtLevel::kSpindle, &s);
}

// Stop: the spindle is held; busy while it still turns.
bool StopSpindle(RtCoreDescriptor& core, RtSpindle& s) {
  SpindleSet(s, kRtSpindleHeldByRequest);
  if (!Has(s.stateFlags, kRtSpindleStarted) || s.currentSpeed == 0.0f) return false;
  StartRamp(core, s);
  return true;
}

// Release: the spindle goes back to its speed; busy until it has it. A spindle that was not
// turning and has no target speed has nothing to restart.
bool ReleaseSpindle(RtCoreDescriptor& core, RtSpindle& s) {
  SpindleClear(s, kRtSpindleHeldByRequest);
  s.commandedSpeed = s.targetSpeed * s.override;
  const bool busy = Has(s.stateFlags, kRtSpindleStarted) ? s.commandedSpeed != s.currentSpeed
                                                         : s.targetSpeed != 0.0f;
  if (busy) StartRamp(core, s);
  return busy;
}

// Each spindle of the mask on its own state: one that is busy starts no ramp of another.
bool MaskSpindlesBusy(RtCoreDescriptor& core, const RtHoldRequest& request, bool stop) {
  bool busy = false;
  const RtSpindleTableHeader& table = RtSpindleTable(core);
  for (uint32_t n = 1; n <= core.spindles.count && n <= 64; ++n) {
    if ((request.spindleMask & Bit(n)) == 0 || (table.definedMask & Bit(n)) == 0) continue;
    RtSpindle* s = RtSpindleByIndex(core, n);
    if (s == nullptr) continue;
    const bool spindleBusy = stop ? StopSpindle(core, *s) : ReleaseSpindle(core, *s);
    busy = spindleBusy || busy;
  }
  return busy;
}

void MaskPass(RtCoreDescriptor& core, RtHoldRequest& request) {
  const bool stop = (request.mode & kRtHoldKindBits) == kRtMaskStop;
  bool busy;
  if (stop) {
    busy = MaskAxesBusy(core, request, true);
    busy = MaskSpindlesBusy(core, request, true) || busy;
  } else {
    busy = MaskSpindlesBusy(core, request, false);
    busy = MaskAxesBusy(core, request, false) || busy;
  }
  if (busy) return;
  uint16_t& guarded = core.config->guardedStops;
  if (guarded > 0) --guarded;
  Done(core, request);
}

// ---- handle requests ---------------------------------------------------------------------

RtHoldMemory* Memory(const RtHoldRequest& request) {
  return request.slot == nullptr ? nullptr : static_cast<RtHoldMemory*>(request.slot->holdMemory);
}

uint16_t Kind(const RtHoldRequest& request) {
  return static_cast<uint16_t>(request.mode & kRtHoldKindBits);
}
// The kinds that end a hold.
bool Resumes(uint16_t kind) {
  return kind == kRtHoldEndAndStop || kind == kRtHoldReturn || kind == kRtHoldReturnAndStop;
}
// The kinds that hold (the spindle ramps to 0).
bool Holds(uint16_t kind) { return kind == kRtHoldSave || kind == kRtHoldAfterBlock; }

void SetCommanded(RtCoreDescriptor& core, RtSpindle& s, float speed, uint16_t kind) {
  s.commandedSpeed = speed;
  SpindleSet(s, kRtSpindleCommandSet);
  if (s.targetSpeed != 0.0f || s.currentSpeed != 0.0f) {
    if (!Has(s.stateFlags, kRtSpindleRamping)) {
      if (!Has(s.stateFlags, kRtSpindleStartPending)) s.counter = kRtSpindleWaitCycles;
      SpindleClear(s, kRtSpindleStartPending);
      RtPostTaskInsert(*core.state, RtLevel::kSpindle, &s);
    }
  } else if (Holds(kind) && speed != 0.0f) {
    SpindleSet(s, kRtSpindleStartPending);
  }
}

// Step 1: the spindle part; true when the handle part comes first.
bool SpindlePart(RtCoreDescriptor& core, RtHoldRequest& request) {
  if (Has(request.workFlags, kRtHoldWorkSpindleDone)) return false;
  RtSpindle& s = *request.spindle;
  const uint16_t kind = Kind(request);
  const bool onHandle = Has(request.mode, kRtHoldOnHandle) && request.handle != nullptr;
  if (kind == kRtHoldEndAndStop) {
    SpindleClear(s, kRtSpindleStartPending);
    s.targetSpeed = 0.0f;
  }
  const bool holds = kind == kRtHoldEndAndStop || Holds(kind);
  if (holds && onHandle && !Has(request.workFlags, kRtHoldWorkHandleDone)) return true;
  if (Has(s.stateFlags, kRtSpindleCommandSet)) {
    if (s.currentSpeed == s.commandedSpeed) {
      Set(request.workFlags, kRtHoldWorkSpindleDone);
      SpindleClear(s, kRtSpindleCommandSet);
    }
    return false;
  }
  if (holds) {
    SetCommanded(core, s, 0.0f, kind);
    SpindleSet(s, kRtSpindleStopping);
  } else {
    SetCommanded(core, s, s.targetSpeed * s.override, kind);
    SpindleClear(s, kRtSpindleStopping);
  }
  return false;
}

// The first block the handle runs (started, not output-only), else its first block.
RtMotionBlock* FirstReadyBlock(RtMotionHandle& h) {
  for (RtMotionBlock* b = h.firstBlock; b != nullptr; b = b->next) {
    if (Has(b->flags[0], kRtBlockStarted) && !Has(b->flags[3], kRtBlock4Transparent)) return b;
  }
  return h.firstBlock;
}

bool Moves(const RtMotionBlock& b) { return b.cycleStep != 0; }

void TakeBackMemory(RtCoreDescriptor& core, RtHoldRequest& request) {
  if (Has(request.workFlags, kRtHoldWorkMemoryTaken)) return;
  Set(request.workFlags, kRtHoldWorkMemoryTaken);
  if (request.slot != nullptr) {
    Clear(request.slot->kindFlags, kRtHoldWordActive | kRtHoldWordSaved | kRtHoldWordDetached);
  }
  if (request.statusWord != nullptr) *request.statusWord = -1;
  RtRaiseMotionEvent(*core.config, kRtHoldResumedEvent);
  RtResumeHandleBlocks(core, request.handle, 1);
}

// A kill drops the blocks its handle has not started: none of them moved, and the stop only
// ends the started ones, so left queued they would keep the handle's end waiting for good and
// run whenever the handle was started again.
void DropUnstartedBlocks(RtCoreDescriptor& core, RtMotionHandle& h) {
  bool dropped = false;
  for (RtMotionBlock* b = h.firstBlock; b != nullptr;) {
    RtMotionBlock* next = b->next;
    if (!Has(b->flags[0], kRtBlockStarted)) {
      int16_t* word = b->statusWord;
      b->statusWord = nullptr;
      RtFreeMotionBlock(core, *b);
      RtSignalWord(word);
      dropped = true;
    }
    b = next;
  }
  if (dropped) RtRaiseMotionEvent(*core.config, kRtEventBlockStopped);
}

// The hold step of the handle part (handle option bits).
void HoldStep(RtCoreDescriptor& core, RtHoldRequest& request) {
  RtMotionHandle& h = *request.handle;
  const uint16_t kind = Kind(request);
  if (kind == kRtHoldReturn) {
    if (Has(h.optionFlags, kRtHandleSpeedHeld | kRtOptionHoldAfterBlock)) {
      Clear(h.optionFlags, kRtHandleSpeedHeld | kRtOptionHoldAtBlockEnd);
      if (Has(request.mode, kRtHoldAgainAtBlockEnd)) Set(h.optionFlags, kRtOptionHoldAtBlockEnd);
      Clear(h.optionFlags, kRtOptionHoldAfterBlock | kRtOptionHoldRunning);
      TakeBackMemory(core, request);
    }
    Set(request.workFlags, kRtHoldWorkHandleDone);
    return;
  }
  if (kind == kRtHoldEndAndStop || kind == kRtHoldReturnAndStop) {
    if (!Has(request.workFlags, kRtHoldWorkStopSent)) {
      Set(request.workFlags, kRtHoldWorkStopSent);
      Clear(h.optionFlags, kRtHandleSpeedHeld | kRtOptionHoldAfterBlock);
      if (kind == kRtHoldEndAndStop) DropUnstartedBlocks(core, h);
      RtStopHandleBlocks(core, &h);
    }
    if (kind == kRtHoldReturnAndStop) TakeBackMemory(core, request);
    Set(request.workFlags, kRtHoldWorkHandleDone);
    return;
  }
  if (Has(h.optionFlags, kRtOptionHoldRunning)) return;
  Set(h.optionFlags, kRtOptionHoldRunning);
  if (kind == kRtHoldAfterBlock) {
    // Its block holds at its end; another request ends it.
    Set(h.optionFlags, kRtOptionHoldAfterBlock);
    return;
  }
  if (!Has(h.optionFlags, kRtHandleSpeedHeld)) {
    Set(h.optionFlags, kRtHandleSpeedHeld);
    RtResumeHandleBlocks(core, &h, 1);
  }
}

// Step 3: the handle part. returned: this request brought a hold memory's axes back.
void HandlePart(RtCoreDescriptor& core, RtHoldRequest& request, bool returned) {
  const uint16_t kind = Kind(request);
  if (kind == kRtHoldReturn && (request.mode & kRtHoldParts) == kRtHoldParts) {
    Set(request.workFlags, kRtHoldWorkHandleDone);
    return;
  }
  if (request.handle == nullptr) {
    if (kind == kRtHoldReturn && Has(request.mode, kRtHoldOnSpindle) && Memory(request) != nullptr)
      TakeBackMemory(core, request);
    Set(request.workFlags, kRtHoldWorkHandleDone);
    return;
  }
  RtMotionHandle& h = *request.handle;
  if (kind == kRtHoldReturn) {
    HoldStep(core, request);
    return;
  }
  // While the machine's own hold stands, nothing of the handle runs that a hold could stop.
  if (Has(h.flagsA, kRtHandleReleased) || h.firstBlock == nullptr ||
      Has(core.config->flags1, kRtHoldComplete)) {
    Set(request.workFlags, kRtHoldWorkHandleDone);
    return;
  }
  RtHoldMemory* m = Memory(request);
  RtMotionBlock* current = FirstReadyBlock(h);
  if (m != nullptr && !Resumes(kind) && m->heldBlock == nullptr) m->heldBlock = current;
  // Besides kind 1, a kind acts only on a block that moves: kind 5 on a block a hold without
  // memory brought to rest is done and leaves it held for a later resume. After bringing a
  // hold memory's axes back, kind 5 stops the blocks.
  if (kind == kRtHoldEndAndStop || (kind == kRtHoldReturnAndStop && returned) ||
      (current != nullptr && Moves(*current))) {
    HoldStep(core, request);
    return;
  }
  if (kind == kRtHoldSave) Set(h.optionFlags, kRtHandleSpeedHeld);
  Set(request.workFlags, kRtHoldWorkHandleDone);
}

// The hold's block while it is still queued on the handle: a stop or an emergency may have
// freed it since.
RtMotionBlock* HeldBlock(const RtHoldRequest& request, RtHoldMemory& m) {
  if (m.heldBlock == nullptr) return nullptr;
  if (request.handle != nullptr) {
    for (RtMotionBlock* b = request.handle->firstBlock; b != nullptr; b = b->next) {
      if (b == m.heldBlock) return b;
    }
  }
  m.heldBlock = nullptr;
  return nullptr;
}

// Marks the hold's block once it stands (a marked block skips its pass, so a moving one
// would stop dead), then lets five cycles settle. False while it waits.
bool BlockSettled(const RtHoldRequest& request, RtHoldMemory& m) {
  if (RtMotionBlock* b = HeldBlock(request, m); b != nullptr && !Has(b->flags[5], kRtBlock6Held)) {
    if (Moves(*b) && !Has(b->flags[0], kRtBlockAtEnd)) return false;
    Set(b->flags[5], kRtBlock6Held);
    // One at its end stands; the pass it now skips would have rested its step, and the
    // handle part, which waits for a step of 0, would wait on it for good.
    if (Has(b->flags[0], kRtBlockAtEnd)) b->cycleStep = 0;
  }
  if (m.settleCounter < kSettleCycles) {
    ++m.settleCounter;
    return false;
  }
  return true;
}

bool Eligible(const RtCoreDescriptor& core, const RtAxis& axis) {
  return Defined(core, axis) && axis.position != nullptr && Has(axis.stateFlags, kRtStateServoOn) &&
         !Has(axis.startFlags, kRtStartVelocityMode);
}

void SetExecOutput(RtAxis& axis, bool on) {
  if (axis.readySwitch.point == 0 || axis.readySwitch.logic == kRtSwitchUnused) return;
  if (on)
    RtSetBit(axis.readySwitch.logic, axis.readySwitch.bit, axis.readySwitch.point);
  else
    RtClearBit(axis.readySwitch.logic, axis.readySwitch.bit, axis.readySwitch.point);
}

void HoldAxes(RtCoreDescriptor& core, RtHoldRequest& request, RtHoldMemory& m) {
  RtAxisHandleSlot& slot = *request.slot;
  const bool slotMask = Has(slot.handleFlags, kRtHandleAxisMaskSet);
  for (uint32_t i = 0; i < AxisCount(core); ++i) {
    RtAxis& axis = core.axes[i];
    if (!Eligible(core, axis)) continue;
    const uint64_t bit = Bit(axis.header.index);
    if (request.handle != nullptr && axis.owningHandle == request.handle &&
        (request.handle->axisMask & bit) != 0) {
      axis.owningHandle = nullptr;
      axis.interpolationBlock = nullptr;
      Clear(axis.stateFlags, kRtStateMotion);
      core.config->handleOwnedAxesMask &= ~bit;
      m.detachedMask |= bit;
      SetExecOutput(axis, false);
    }
    if (slotMask && (slot.axisMask & bit) == 0 && (m.detachedMask & bit) == 0) continue;
    const uint32_t n = axis.header.index - 1u;
    m.savedSetPoints[n] = axis.position->setPoint;
    axis.holdPosition = axis.position->setPoint;
    m.savedCommands[n] = axis.heldCommandPosition;
    m.heldMask |= bit;
    Set(slot.kindFlags, kRtHoldWordSaved);
  }
}

// One pass of the return; true when every held axis stands at its saved set-point.
bool ReturnAxes(RtCoreDescriptor& core, RtHoldRequest& request, RtHoldMemory& m) {
  RtAxisHandleSlot& slot = *request.slot;
  const bool firstPass = Has(slot.kindFlags, kRtHoldWordSaved);
  const bool emergency = Has(core.config->flags2, kRtConfig2GeneralEmergency);
  bool moving = false;
  for (uint32_t i = 0; i < AxisCount(core); ++i) {
    RtAxis& axis = core.axes[i];
    const uint64_t bit = Bit(axis.header.index);
    if ((m.heldMask & bit) == 0 || !Defined(core, axis) || axis.position == nullptr) continue;
    if (firstPass) {
      if (Has(axis.markerFlags, kRtMarkerPowerDownAtRest) &&
          !Has(axis.stateFlags, kRtStateServoOn)) {
        Set(axis.latchFlags, kRtLatchReenable);
      }
      continue;
    }
    if (!Eligible(core, axis)) continue;
    RtAxisPosition& p = *axis.position;
    Set(axis.groupFlags, kRtGroupMotionAtRest);
    axis.handleSpeedFactor = 1.0f;
    p.step = 0;
    if (Kind(request) == kRtHoldEndAndStop) continue;  // stays where it was held
    const uint32_t n = axis.header.index - 1u;
    const long double distance =
        static_cast<long double>(m.savedSetPoints[n]) - static_cast<long double>(p.setPoint);
    p.step = RtRoundToInteger<int32_t>(
        static_cast<double>(RtNextStep(axis, distance, emergency ? kRtPlanStop : 0)));
    p.restCounter = -5;
    if (p.step == 0 && std::fabs(static_cast<double>(distance)) < 1.0) {
      axis.commandedPosition = p.setPoint;
      axis.heldCommandPosition = m.savedCommands[n];
    } else {
      moving = true;
    }
  }
  if (firstPass) {
    Clear(slot.kindFlags, kRtHoldWordSaved);
    return false;
  }
  return !moving;
}

// A return overtaken by a hold: each returning axis brakes by its deceleration instead of
// stopping dead (asked against its motion, the planner only brakes, never past 0); true once
// every held axis stands.
bool BrakeReturn(RtCoreDescriptor& core, const RtHoldMemory& m) {
  bool moving = false;
  for (uint32_t i = 0; i < AxisCount(core); ++i) {
    RtAxis& axis = core.axes[i];
    if ((m.heldMask & Bit(axis.header.index)) == 0 || !Defined(core, axis) ||
        axis.position == nullptr || !Eligible(core, axis)) {
      continue;
    }
    RtAxisPosition& p = *axis.position;
    if (p.lastStep == 0) continue;
    p.step = RtRoundToInteger<int32_t>(
        static_cast<double>(RtNextStep(axis, -static_cast<long double>(p.lastStep), 0)));
    p.restCounter = -5;
    if (p.step != 0) moving = true;
  }
  return !moving;
}

// Step 6: the held axes are back; the detached ones go back to the handle and its block.
void Reattach(RtCoreDescriptor& core, RtHoldRequest& request, RtHoldMemory& m) {
  Clear(request.slot->kindFlags, kRtHoldWordActive | kRtHoldWordDetached);
  RtMotionBlock* block = HeldBlock(request, m);
  m.heldBlock = nullptr;
  if (block != nullptr) Clear(block->flags[5], kRtBlock6Held);
  for (uint32_t i = 0; i < AxisCount(core); ++i) {
    RtAxis& axis = core.axes[i];
    const uint64_t bit = Bit(axis.header.index);
    if ((m.heldMask & bit) != 0) Clear(axis.groupFlags, kRtGroupMotionAtRest);
    if ((m.detachedMask & bit) == 0 || request.handle == nullptr) continue;
    axis.owningHandle = request.handle;
    core.config->handleOwnedAxesMask |= bit;
    if (block != nullptr && (block->axisMask & bit) != 0) {
      axis.interpolationBlock = block;
      Set(axis.stateFlags, kRtStateMotion);
      SetExecOutput(axis, true);
    }
  }
  m.detachedMask = 0;
  m.heldMask = 0;
}

// Step 5: the axes part; true when it is through.
bool AxesPart(RtCoreDescriptor& core, RtHoldRequest& request) {
  RtHoldMemory* memory = Memory(request);
  if (memory == nullptr) return true;
  RtHoldMemory& m = *memory;
  const uint16_t kind = Kind(request);
  if (!Resumes(kind) && m.heldBlock == nullptr && request.handle != nullptr) {
    m.heldBlock = FirstReadyBlock(*request.handle);
  }
  if (!BlockSettled(request, m)) return false;
  Set(request.slot->kindFlags, kRtHoldWordDetached);
  if (!Resumes(kind)) {
    // A hold that took over a running return keeps the positions saved before it: the
    // returning axes brake to a stop, and the next resume brings them back there.
    if (m.heldMask != 0) return BrakeReturn(core, m);
    HoldAxes(core, request, m);
    return true;
  }
  if (!ReturnAxes(core, request, m)) return false;
  Reattach(core, request, m);
  return true;
}

void FreeMemory(RtHoldRequest& request) {
  RtHoldMemory* m = Memory(request);
  if (m == nullptr) return;
  m->inUse = 0;
  m->heldBlock = nullptr;
  request.slot->holdMemory = nullptr;
  Clear(request.slot->kindFlags, kRtHoldWordActive);
}

void HandlePass(RtCoreDescriptor& core, RtHoldRequest& request) {
  if (request.spindle == nullptr || (request.mode & kRtHoldParts) == 0)
    Set(request.workFlags, kRtHoldWorkSpindleDone);
  const bool handleFirst = SpindlePart(core, request);
  if (!handleFirst && Has(request.mode, kRtHoldOnHandle) && request.handle != nullptr &&
      !Has(request.workFlags, kRtHoldWorkSpindleDone)) {
    return;
  }
  const uint16_t kind = Kind(request);
  const bool held = request.slot != nullptr && Has(request.slot->kindFlags, kRtHoldWordActive) &&
                    Memory(request) != nullptr;
  if (held && Resumes(kind)) {
    // The axes go back first; the handle goes on after.
    if (!AxesPart(core, request)) return;
  }
  if (!Has(request.workFlags, kRtHoldWorkHandleDone))
    HandlePart(core, request, held && Resumes(kind));
  if (held && !Resumes(kind)) {
    // A hold with a memory is through once its axes are detached, even where its handle
    // part waits on (kind 4 holds the handle after its block).
    if (!Has(request.workFlags, kRtHoldWorkAxesDone)) {
      if (!AxesPart(core, request)) return;
      Set(request.workFlags, kRtHoldWorkAxesDone);
    }
  } else if (!Has(request.workFlags, kRtHoldWorkHandleDone)) {
    return;
  }
  if (!Has(request.workFlags, kRtHoldWorkSpindleDone)) return;
  if (request.handle != nullptr) Clear(request.handle->optionFlags, kRtOptionHoldRunning);
  if (request.spindle != nullptr) SpindleClear(*request.spindle, kRtSpindleCommandSet);
  if (kind == kRtHoldReturn || kind == kRtHoldReturnAndStop) {
    FreeMemory(request);
    if (request.slot != nullptr)
      Clear(request.slot->kindFlags, kRtAttachmentKindMask | kRtSlotBusy);
  }
  Done(core, request);
}

}  // namespace

void RtClearHoldWork(RtHoldRequest& request) {
  request.workFlags = 0;
  request.mode = 0;
  request.handle = nullptr;
  request.spindle = nullptr;
  request.slot = nullptr;
  request.axisMask = 0;
  request.spindleMask = 0;
}

void RtReleaseHoldRequest(RtCoreDescriptor& core, RtHoldRequest& request) {
  RtClearHoldWork(request);
  request.flagWord = 0;
  request.statusWord = nullptr;
  request.coordination = nullptr;
  RtGiveBackHoldRequest(core, &request);
}

RtHoldMemory* RtHoldMemoryAt(RtCoreDescriptor& core, uint32_t i) {
  if (core.holdMemories.data == nullptr || i >= core.holdMemories.count) return nullptr;
  return reinterpret_cast<RtHoldMemory*>(core.holdMemories.data + kRtHoldMemoryBytes * i);
}

RtHoldMemory* RtTakeHoldMemory(RtCoreDescriptor& core) {
  for (uint32_t i = 0; i < core.holdMemories.count; ++i) {
    RtHoldMemory* m = RtHoldMemoryAt(core, i);
    if (m == nullptr || m->inUse != 0) continue;
    m->inUse = 1;
    m->detachedMask = 0;
    m->heldMask = 0;
    m->settleCounter = 0;
    m->heldBlock = nullptr;
    return m;
  }
  return nullptr;
}

void RtDropHoldMemory(RtAxisHandleSlot& slot) {
  auto* m = static_cast<RtHoldMemory*>(slot.holdMemory);
  if (m != nullptr) {
    m->inUse = 0;
    m->heldBlock = nullptr;
  }
  slot.holdMemory = nullptr;
  Clear(slot.kindFlags, kRtHoldWordActive | kRtHoldWordSaved | kRtHoldWordDetached);
}

void RtHoldRequestTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || context == nullptr) return;
  // Every context starts with its kind byte; only requests codes 29 and 30 started run here.
  if (*static_cast<const uint8_t*>(context) != kRtHoldRequestKind) return;
  RtHoldRequest& request = *static_cast<RtHoldRequest*>(context);
  if (request.endCode != 0) return;  // leaving already
  if (Has(request.workFlags, kRtHoldWorkHandle))
    HandlePass(*core, request);
  else if (Has(request.workFlags, kRtHoldWorkMask))
    MaskPass(*core, request);
}

void RtInstallHoldRequestLevel(RtStateBlock& state) {
  state.taskRecords[LevelSlot(RtLevel::kHoldRequest)].routine = RtHoldRequestTask;
}
