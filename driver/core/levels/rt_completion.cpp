// Level 18 and the completion dispatcher.
//
// Level 18 reads the header of each finished context (its fields sit where its record keeps
// them, so the header is read by kind) into core.lastFinished, dispatches and removes the
// context from level 18. The dispatcher's branch is chosen by the end code; codes above 14
// do nothing. The operations that wait for several axes (start, servo on, emergency, the
// spindle stop and a handler's request record) count down only while their count is
// positive and finish only on the step from 1 to 0, so a stray completion never takes a
// count below 0 nor finishes an operation twice. The motion-block branches (3, 7, 13) live
// in rt_completion_blocks.cpp.
#include "driver/core/levels/rt_completion.h"

#include <cstring>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_start.h"
#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/axes/rt_timed_waits.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_core_pools.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion_internal.h"
#include "driver/core/levels/rt_hold_request_level.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/points/rt_point_services.h"

namespace rt_completion {

void RaiseEvent(RtCoreDescriptor& core, uint32_t bits) {
  if (core.config != nullptr) RtRaiseMotionEvent(*core.config, bits);
}

void SignalAndClear(int16_t*& word) {
  RtSignalWord(word);
  word = nullptr;
}

bool CountDown(uint8_t& count) {
  if (count == 0) return false;
  return --count == 0;
}

bool CountDown(uint16_t& count) {
  if (count == 0) return false;
  return --count == 0;
}

}  // namespace rt_completion

namespace {

using namespace rt_completion;

// Bits of the words the axis branches work on, by their position in the word.
constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

void SwitchOn(const RtSwitch& s) { RtSetBit(s.logic, s.bit, s.point); }
void SwitchOff(const RtSwitch& s) { RtClearBit(s.logic, s.bit, s.point); }

void ServoOutputOn(RtAxis& axis) {
  SwitchOn(axis.servoSwitch);
  Set(axis.handshakeFlags, kRtHandshakeEnableOn);
}
void ServoOutputOff(RtAxis& axis) {
  SwitchOff(axis.servoSwitch);
  Clear(axis.handshakeFlags, kRtHandshakeEnableOn);
}
void PhaseOutputOffWithEnable(RtAxis& axis) {
  if ((axis.modeA & kRtModeAPhaseWithEnable) == 0) return;
  SwitchOff(axis.phaseSwitch);
  Clear(axis.handshakeFlags, kRtHandshakePhaseOn);
}

// A drive of command type 100: the request byte, and the request's enable bit (control bit
// 0) cleared with a stop request.
enum class DriveEnable { kKeep, kClear };
void DriveRequest(RtAxis& axis, uint8_t request, DriveEnable enable) {
  if (axis.command.type != 100) return;
  if (uint8_t* image = axis.command.block1) {
    image[kRtDrive100State] = request;
    if (enable == DriveEnable::kClear) {
      uint32_t control;
      std::memcpy(&control, image + kRtDrive100Control, sizeof control);
      control &= ~1u;
      std::memcpy(image + kRtDrive100Control, &control, sizeof control);
    }
  }
  Set(axis.handshakeFlags, kRtHandshakeDriveStateWritten);
}

// A counter-chip feedback (type 1) with a bound command register: bit 1 of its third byte
// follows the servo.
void ChipServoBit(RtAxis& axis, bool on) {
  if (axis.feedback.type != 1 || axis.feedback.block2 == nullptr) return;
  if ((axis.modeA & kRtModeAPhaseWithEnable) != 0) return;
  uint8_t& byte = axis.feedback.block2[2];
  byte = static_cast<uint8_t>(on ? (byte | 0x02) : (byte & ~0x02));
}

// A handler's request record: true when this axis was linked to one (then the record, not
// the operation's count, is counted down).
bool CountRequest(RtAxis& axis, bool* finished) {
  RtRequestRecord* record = axis.requestLink;
  if (record == nullptr) return false;
  axis.requestLink = nullptr;
  *finished = CountDown(record->openCount);
  if (*finished) record->state = 0;
  return true;
}

// ---- axis branches -------------------------------------------------------------------------

void AxisStarted(RtCoreDescriptor& core, RtAxis& axis) {
  RtConfigRecord& config = *core.config;
  axis.endCode = 0;
  RtSignalWord(axis.statusWord);
  if (!CountDown(config.startCount)) return;
  config.flags1 = static_cast<uint16_t>(config.flags1 | kRtAxesStarted);
  RaiseEvent(core, kRtEventAxesStarted);
  RtCancelAndClearTimedWait(core, config.startWait);
  SignalAndClear(config.startDoneWord);
}

void FinishServoOn(RtCoreDescriptor& core) {
  RtConfigRecord& config = *core.config;
  config.systemState = 3;
  Set(config.flags1, Bit(1));
  Clear(config.flags2, kRtGeneralEmergency | kRtPartialEmergency);
  if (Has(config.flags1, Bit(6))) Clear(config.flags1, Bit(6) | Bit(2));
  RaiseEvent(core, kRtEventServoOn);
  RtCancelAndClearTimedWait(core, config.servoOnWait);
  SignalAndClear(config.servoOnDoneWord);
}

void ServoOn(RtCoreDescriptor& core, RtAxis& axis) {
  axis.endCode = 0;
  ChipServoBit(axis, true);
  if (axis.statusWord != nullptr) *axis.statusWord = 0;
  if (Has(axis.handshakeFlags, Bit(13))) return;
  bool finished = false;
  if (!CountRequest(axis, &finished)) finished = CountDown(core.config->servoOnCount);
  if (finished) FinishServoOn(core);
}

void ServoOff(RtCoreDescriptor& core, RtAxis& axis, uint8_t cause) {
  axis.endCode = 0;
  Clear(axis.stateFlags, Bit(7) | Bit(8) | Bit(9) | Bit(14));
  Clear(axis.handshakeFlags, Bit(11) | Bit(12) | Bit(13));
  ServoOutputOff(axis);
  DriveRequest(axis, 7, DriveEnable::kClear);
  PhaseOutputOffWithEnable(axis);
  ChipServoBit(axis, false);
  if (axis.statusWord != nullptr) *axis.statusWord = cause != 0 ? cause : -1;
  bool finished = false;
  if (!CountRequest(axis, &finished)) finished = CountDown(core.config->emergencyCount);
  if (finished) RtFinishEmergency(core);
}

void AxisHeld(RtCoreDescriptor& core, RtAxis& axis) {
  RtConfigRecord& config = *core.config;
  axis.endCode = 0;
  if (axis.returnValid == 0) axis.returnValid = 1;
  const uint64_t bit = axis.header.index >= 1 && axis.header.index <= 64
                           ? uint64_t{1} << (axis.header.index - 1)
                           : 0;
  if ((config.heldAxesMask & bit) == 0) return;
  config.heldAxesMask &= ~bit;
  if (config.heldAxesMask != 0) return;
  Set(config.flags1, kRtHoldComplete);
  if (!Has(config.flags1, kRtQuietHold)) RaiseEvent(core, kRtEventHoldComplete);
  Clear(config.flags1, kRtQuietHold);
  RtCancelAndClearTimedWait(core, config.holdWait);
  SignalAndClear(config.holdStatusWord);
}

// A servo request (handshake bit 11) puts the servo back as the state flags say.
void EndServoRequest(RtAxis& axis) {
  Clear(axis.handshakeFlags, kRtHandshakeEndDisabled);
  RtAxis* partner = axis.gantryPartner;
  if (partner != nullptr && !Has(axis.markerFlags, kRtMarkerPartnerDecoupled) &&
      axis.position != nullptr &&
      (partner->position == nullptr || partner->position->gantryOffset == 0)) {
    const int64_t setPoint = axis.position->setPoint;
    partner->commandedPosition = setPoint;
    partner->heldCommandPosition = setPoint;
  }
  if (!Has(axis.stateFlags, Bit(7))) {
    ServoOutputOn(axis);
    DriveRequest(axis, 6, DriveEnable::kKeep);
    return;
  }
  if (Has(axis.stateFlags, Bit(6)))
    ServoOutputOn(axis);
  else
    ServoOutputOff(axis);
  Clear(axis.stateFlags, kRtStateServoOn);
  DriveRequest(axis, 7, DriveEnable::kClear);
}

void ServoRequestEnded(RtCoreDescriptor& core, RtAxis& axis, uint8_t cause) {
  axis.endCode = 0;
  if (Has(axis.handshakeFlags, kRtHandshakeEndDisabled)) {
    EndServoRequest(axis);
  } else if (Has(axis.handshakeFlags, kRtHandshakeEndKept)) {
    Clear(axis.handshakeFlags, Bit(12) | Bit(13));
  }
  PhaseOutputOffWithEnable(axis);
  if (cause == 34) return;
  if (Has(axis.handshakeFlags, kRtHandshakeReported) && axis.statusWord != nullptr) {
    *axis.statusWord = static_cast<int16_t>(0x8000);
  }
  RtCancelAndClearTimedWait(core, axis.pendingWait);
  SignalAndClear(axis.requestWord);
  RaiseEvent(core, kRtEventServoRequestEnded);
}

// ---- other contexts ------------------------------------------------------------------------

void Reset(RtCoreDescriptor& core) {
  RtConfigRecord& config = *core.config;
  const bool wholeMachine = config.stopGroupMask == 0;
  config.stopGroupMask = 0;
  if (wholeMachine) {
    for (uint32_t i = 0; i < core.counts.motionHandles && i < 64; ++i) {
      if ((core.motionHandleUseMask & (uint64_t{1} << i)) == 0) continue;
      RtMotionHandle& handle = core.motionHandles[i];
      Clear(handle.optionFlags, kRtOptionsGiven);
      // Its queue is emptied here, which is the end a pending end of handle waits for; its
      // wait goes too, before the stop frees the slot whose word it would write.
      RtAnswerEndOfHandle(core, handle);
      const uint16_t number = RtHandleNumber(handle);
      while (handle.firstBlock != nullptr) RtFreeMotionBlock(core, *handle.firstBlock);
      // Freeing the last block may already have released the handle.
      if ((core.motionHandleUseMask & (uint64_t{1} << i)) != 0) {
        RtReleaseMotionHandle(core, number);
      }
    }
  }
  Clear(config.flags1, Bit(2) | Bit(3) | Bit(4) | Bit(5) | Bit(6) | Bit(8));
  config.systemState = 3;
  RaiseEvent(core, kRtEventResetDone);
  RtCancelAndClearTimedWait(core, config.stopWait);
  SignalAndClear(config.stopStatusWord);
}

// A cancelled wait (its word taken away) also ends here, quietly: it did not expire.
void TimedWaitExpired(RtCoreDescriptor& core, RtTimedWait& wait) {
  const bool expired = wait.word != nullptr;
  RtSignalWord(wait.word);
  wait.word = nullptr;
  wait.endCode = 0;
  RtGiveBackTimedWait(core, &wait);
  if (expired) RaiseEvent(core, kRtEventTimedWaitExpired);
}

bool MastersAnotherGear(const RtCoreDescriptor& core, const RtAxis* axis,
                        const RtGearRecord* except) {
  for (const RtGearRecord* g = core.gears.firstActive; g != nullptr; g = g->next) {
    if (g != except && g->masterAxis == axis) return true;
  }
  return false;
}

// A gear that still couples (no release) answers its command and stays on level 7.
void GearEnded(RtCoreDescriptor& core, RtGearRecord& gear) {
  const bool released = Has(gear.state, kRtGearStateRelease);
  if (released) gear.endCode = 0;
  RtCancelAndClearTimedWait(core, gear.timedWait);
  if (!Has(gear.flagWord, kRtGearQuiet)) RaiseEvent(core, kRtEventGearEnded);
  SignalAndClear(gear.statusWord);
  Clear(gear.flagWord, kRtGearQuiet);
  if (!released) return;
  RtAxis* master = gear.masterAxis;
  // The master's links go with the record, which the pool hands out again.
  if (master != nullptr && master->gear == &gear) master->gear = nullptr;
  if (master != nullptr && master->gantryGear == &gear) master->gantryGear = nullptr;
  RtAxis* slave = gear.slaveAxis;
  if (Has(gear.flagWord, kRtGearFlagGantry) && master != nullptr &&
      !Has(master->stateFlags, kRtStateGearSlave)) {
    Clear(master->stateFlags, Bit(11));
  }
  if (slave != nullptr) {
    if (!MastersAnotherGear(core, slave, &gear)) Clear(slave->stateFlags, Bit(11));
    Clear(slave->stateFlags, Bit(12));
    if (Has(gear.flagWord, kRtGearFlagOffsetSlave))
      Clear(slave->stateFlags, kRtStateSubtractReversal);
    slave->gantryOffset = 0;
  }
  RtPostTaskRemove(*core.state, RtLevel::kGear, &gear);
  RtGiveBackGear(core, &gear);
}

constexpr uint16_t kCoordinationQuiet = Bit(1);

void CoordinationEnded(RtCoreDescriptor& core, RtCoordinationRecord& record) {
  record.endCode = kRtCoordinationPresetEndCode;  // ready for its next owner
  RtGiveBackCoordinationRecord(core, &record);
  if (record.outputByte != nullptr) *record.outputByte |= record.outputMask;
  if (!Has(record.flagWord, kCoordinationQuiet)) {
    RaiseEvent(core, kRtEventCoordinationEnded);
    RtSignalWord(record.statusWord);
  }
  record.flagWord = 0;
}

constexpr uint16_t kSpindleWordBit13 = Bit(13);

void SpindleRampEnded(RtCoreDescriptor& core, RtSpindle& spindle) {
  RtConfigRecord& config = *core.config;
  const bool stopping = Has(config.flags1, kRtSpindlesStopping);
  uint16_t flags = spindle.stateFlags;
  const bool byAxis = Has(flags, kRtSpindleFinishedByAxis);
  if (!byAxis) {
    Clear(flags, kSpindleWordBit13);
    if (!stopping) RaiseEvent(core, kRtEventSpindleRampEnded);
    RtSignalWord(spindle.statusWord);
  }
  Clear(flags, kRtSpindleRamping | kRtSpindleFinishedByAxis);
  spindle.endCode = 0;
  // Off only once it stands: a target of 0 that a kill set after the ramp had reached its
  // speed leaves it turning until its own ramp down, and switched off here it would stay so.
  if (spindle.targetSpeed == 0.0f && (byAxis || spindle.currentSpeed == 0.0f)) {
    SwitchOff(spindle.enable);
    Clear(flags, kRtSpindleStarted);
    if (spindle.index >= 1 && spindle.index <= 64) {
      config.runningSpindleMask &= ~(uint64_t{1} << (spindle.index - 1));
    }
  }
  spindle.stateFlags = flags;
  if (stopping && CountDown(config.stoppedSpindles)) {
    Clear(config.flags1, kRtSpindlesStopping);
    RaiseEvent(core, kRtEventSpindleStopDone);
    RtCancelAndClearTimedWait(core, config.spindleStopWait);
    SignalAndClear(config.spindleStopWord);
  }
}

void HoldRequestEnded(RtCoreDescriptor& core, RtHoldRequest& request) {
  request.endCode = 0;
  if (RtAxisHandleSlot* slot = request.coordination) {
    Clear(slot->handleFlags, kRtHandleAttached);
    slot->coordination = nullptr;
    request.coordination = nullptr;
  }
  RtCancelAndClearTimedWait(core, request.timedWait);
  int16_t* word = request.statusWord;
  const uint16_t flags = request.flagWord;
  // Back to the pool: the requests are few (16), and codes 29 and 30 take a fresh one each.
  RtReleaseHoldRequest(core, request);
  if (Has(flags, kRtHoldRequestQuiet)) return;
  RtSignalWord(word);
  RaiseEvent(core, kRtEventHoldRequestEnded);
}

template <typename T>
void Fill(RtFinishedHeader* h, T& record, uint8_t kind, uint16_t index, int16_t* word) {
  h->kind = kind;
  h->index = index;
  h->endCode = record.endCode;
  h->word = word;
  h->context = &record;
}

}  // namespace

void RtAnswerEndOfHandle(RtCoreDescriptor& core, RtMotionHandle& handle) {
  RtCancelAndClearTimedWait(core, handle.endWait);
  SignalAndClear(handle.endWord);
}

bool RtReadFinishedHeader(void* context, RtFinishedHeader* h) {
  *h = RtFinishedHeader{};
  if (context == nullptr) return false;
  const uint8_t kind = *static_cast<const uint8_t*>(context);
  switch (kind) {
    case 1: {
      auto& r = *static_cast<RtTimingRecord*>(context);
      Fill(h, r, kind, r.header.index, nullptr);
      return true;
    }
    case 3: {
      auto& r = *static_cast<RtMotionBlock*>(context);
      Fill(h, r, kind, r.header.index, r.statusWord);
      return true;
    }
    case 4: {
      auto& r = *static_cast<RtAxis*>(context);
      Fill(h, r, kind, r.header.index, r.statusWord);
      h->cause = r.errorCode;
      return true;
    }
    case 5: {
      auto& r = *static_cast<RtTimedWait*>(context);
      Fill(h, r, kind, r.header.index, r.word);
      return true;
    }
    case 6: {
      auto& r = *static_cast<RtGearRecord*>(context);
      Fill(h, r, kind, r.header.index, r.statusWord);
      return true;
    }
    case 7: {
      auto& r = *static_cast<RtCoordinationRecord*>(context);
      Fill(h, r, kind, r.header.index, r.statusWord);
      return true;
    }
    case kRtHoldRequestKind: {
      auto& r = *static_cast<RtHoldRequest*>(context);
      Fill(h, r, kind, r.index, r.statusWord);
      return true;
    }
    case 10: {
      auto& r = *static_cast<RtSpindle*>(context);
      h->kind = kind;
      h->index = r.index;
      h->endCode = r.endCode;
      h->word = r.statusWord;
      h->context = &r;
      return true;
    }
    case kRtCompletionContextKind: {
      auto& r = *static_cast<RtCompletionContext*>(context);
      Fill(h, r, kind, r.index, r.statusWord);
      return true;
    }
    default:
      return false;
  }
}

void RtDispatchCompletion(RtCoreDescriptor& core) {
  RtFinishedHeader& h = *core.lastFinished;
  const uint16_t code = h.endCode <= kRtLastEndCode ? h.endCode : 0;
  h.endCode = 0;
  if (core.config == nullptr || h.context == nullptr) return;
  void* c = h.context;
  const bool axis = h.kind == 4, block = h.kind == 3;
  switch (static_cast<RtEndCode>(code)) {
    case RtEndCode::kNone:
      break;
    case RtEndCode::kAxisStarted:
      if (axis) AxisStarted(core, *static_cast<RtAxis*>(c));
      break;
    case RtEndCode::kServoOn:
      if (axis) ServoOn(core, *static_cast<RtAxis*>(c));
      break;
    case RtEndCode::kBlockDone:
      if (block) RtCompleteBlockDone(core, *static_cast<RtMotionBlock*>(c));
      break;
    case RtEndCode::kServoOff:
      if (axis) ServoOff(core, *static_cast<RtAxis*>(c), h.cause);
      break;
    case RtEndCode::kAxisHeld:
      if (axis) AxisHeld(core, *static_cast<RtAxis*>(c));
      break;
    case RtEndCode::kReset:
      Reset(core);
      break;
    case RtEndCode::kBlockStopped:
      if (block) RtCompleteBlockStopped(core, *static_cast<RtMotionBlock*>(c));
      break;
    case RtEndCode::kServoRequestEnded:
      if (axis) ServoRequestEnded(core, *static_cast<RtAxis*>(c), h.cause);
      break;
    case RtEndCode::kTimedWaitExpired:
      if (h.kind == kRtTimedWaitKind) TimedWaitExpired(core, *static_cast<RtTimedWait*>(c));
      break;
    case RtEndCode::kGearEnded:
      if (h.kind == 6) GearEnded(core, *static_cast<RtGearRecord*>(c));
      break;
    case RtEndCode::kCoordinationEnded:
      if (h.kind == 7) CoordinationEnded(core, *static_cast<RtCoordinationRecord*>(c));
      break;
    case RtEndCode::kSpindleRampEnded:
      if (h.kind == 10) SpindleRampEnded(core, *static_cast<RtSpindle*>(c));
      break;
    case RtEndCode::kBlockMarked:
      if (block) RtCompleteBlockMarked(core, *static_cast<RtMotionBlock*>(c));
      break;
    case RtEndCode::kHoldRequestEnded:
      if (h.kind == kRtHoldRequestKind) HoldRequestEnded(core, *static_cast<RtHoldRequest*>(c));
      break;
  }
}

void RtDispatchCompletion() {
  if (RtCoreDescriptor* core = RtCoreRoot()) RtDispatchCompletion(*core);
}

void RtCompletionTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return;
  RtReadFinishedHeader(context, core->lastFinished);
  RtDispatchCompletion(*core);
  RtPostTaskRemove(*core->state, RtLevel::kCompletion, context);
}

void RtInstallHoldAndCompletionLevels(RtStateBlock& state) {
  state.taskRecords[LevelSlot(RtLevel::kHold)].routine = RtHoldTask;
  state.taskRecords[LevelSlot(RtLevel::kCompletion)].routine = RtCompletionTask;
}
