#include "driver/core/levels/rt_homing_level.h"

#include <cmath>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/axes/rt_axis_feedback.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/points/rt_point_services.h"

namespace {

constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

// Block flags.

// Axis flags.
constexpr uint16_t kHandshakeMarkerBits = kRtHandshakeMarkerArmed | kRtHandshakeMarkerSeen |
                                          kRtHandshakeMarkerDone | kRtHandshakeMarkerAbandon;
constexpr uint16_t kLatchConverted = kRtLatchProbeConverted;
constexpr uint16_t kStateGearMaster = Bit(11);
constexpr uint16_t kStateProbeHomed = Bit(15);
constexpr uint16_t kMarkerNoGantryReset = Bit(5);
constexpr uint32_t kModeAProbeMark = 1u << 27;

constexpr uint16_t kConfig3KeepOffset = kRtFlag3Create1000;  // with first flag word bit 13
constexpr uint16_t kStateStopping = 7;
constexpr uint16_t kStateEmergency = 8;

bool OwnMarkerType(uint16_t type) { return type == 1100 || type == 1002 || type == 1000; }

bool OnLevel(const RtStateBlock* state, RtLevel level, const void* context) {
  if (state == nullptr) return false;
  const RtTaskRecord* task = state->levels[LevelSlot(level)];
  if (task == nullptr) return false;
  for (uint16_t i = 0; i < task->count; ++i) {
    if (task->contexts[i] == context) return true;
  }
  return false;
}

void CallMarkerStep(RtAxis& axis) {
  const RtAxisAdapter* adapter = RtFindAxisAdapter(axis.feedback.type);
  if (adapter != nullptr && adapter->markerStep != nullptr) adapter->markerStep(axis);
}

class HomingPass {
 public:
  HomingPass(RtCoreDescriptor& core, RtMotionBlock& block, RtAxis& axis, RtBlockAxisEntry& entry)
      : core_(core), b_(block), a_(axis), e_(entry) {}

  void Run() {
    uint16_t* f = b_.flags;
    const uint16_t state = core_.config->systemState;
    if (Has(f[3], kRtBlock4NoOutput) && (state == kStateStopping || state == kStateEmergency)) {
      Abort();
      return;
    }
    if (!MotionPending()) {
      if (Has(b_.conditionFlags, kRtHomingFinished)) {
        Finish();
        return;
      }
      if (Has(f[1], kRtBlock2LevelWaiting)) {
        if (Has(b_.conditionFlags, kRtHomingSwitchDone) && Found()) {
          // The reference came in the cycle the move ended: the count already runs from it,
          // so the frame moves with it and the search ends as one that found it.
          Waiting();
          Finish();
        } else if (!Has(b_.conditionFlags, kRtHomingSwitchDone) || MarkerFinished()) {
          Drop();
        } else {
          Abort();
        }
        return;
      }
      if (Has(f[0], kRtBlockStopRequested)) {
        Abort();
        return;
      }
    }
    if (!Has(f[3], kRtBlock4NoOutput) && !Has(b_.conditionFlags, kRtHomingStarted)) {
      Set(b_.conditionFlags, kRtHomingStarted);
      return;
    }
    if (!Has(b_.conditionFlags, kRtHomingSwitchDone) && !SwitchPhase()) return;
    if (!Has(b_.conditionFlags, kRtHomingFinished)) Waiting();
  }

 private:
  bool Probe() const { return Has(b_.flags[4], kRtBlock5NoReversal); }
  bool MarkerFinished() const { return Has(a_.handshakeFlags, kRtHandshakeMarkerDone); }
  // What the waiting phase waits for: the probe's latch, or the preset or the marker.
  bool Found() const {
    if (Probe()) return Has(a_.latchFlags, kLatchConverted);
    return Has(b_.conditionFlags, kRtHomingPresetDone) || MarkerFinished();
  }

  // Level 11 still moves the block (or settles it), or has not yet told its motion ended.
  bool MotionPending() const {
    if (Has(b_.flags[0], kRtBlockLast) || b_.pathSpeed != 0) return true;
    return !Has(b_.flags[1], kRtBlock2LevelWaiting) &&
           OnLevel(core_.state, RtLevel::kInterpolation, &b_);
  }

  // The switch phase; true when the pass goes on to the waiting phase.
  bool SwitchPhase() {
    const uint16_t* f = b_.flags;
    if (!Has(f[3], kRtBlock4NoOutput) && !Has(f[4], kRtBlock5HomingMode1 | kRtBlock5HomingPreset)) {
      const uint8_t level = Has(b_.conditionFlags, kRtHomingActiveHigh) ? 1 : 0;
      const uint8_t mask = static_cast<uint8_t>(b_.conditionValue & 0xFF);
      if (b_.conditionPoint != 0 && RtTestBit(level, mask, b_.conditionPoint) != 0) return false;
      // Off the switch: from here the move goes on by the marker space.
      b_.markerDistance = RtRoundToInteger<int64_t>(a_.homingRelease[1]);
      e_.target = RtRoundToInteger<int64_t>(static_cast<double>(a_.commandedPosition) +
                                            a_.homingRelease[1] * e_.cosine);
    }
    Set(b_.conditionFlags, kRtHomingSwitchDone);
    Clear(a_.handshakeFlags, kHandshakeMarkerBits);
    a_.latchedHomingValue = Has(f[4], kRtBlock5HomingMode1) && !Has(f[4], kRtBlock5HomingPreset)
                                ? 0.0f
                                : static_cast<float>(a_.actualPosition);
    if (Has(f[4], kRtBlock5HomingMode2 | kRtBlock5HomingPreset)) {
      if (a_.position != nullptr) a_.position->count = 0;
      const int later = RtRestartAxisCount(a_);
      Set(b_.conditionFlags, kRtHomingPresetDone);
      if (later != 0) return false;
      // The new position is published in this cycle.
      RtAxisFeedbackTask(a_);
      RtAxisPositionTask(a_);
      return true;
    }
    if (OwnMarkerType(a_.feedback.type)) {
      CallMarkerStep(a_);
    } else if (Probe()) {
      Clear(a_.latchFlags, kLatchConverted);
      Set(a_.handshakeFlags, kRtHandshakeProbeRequest);
      Set(a_.startFlags, kRtStartProbeFirstInput);
    } else {
      CallMarkerStep(a_);
    }
    return false;
  }

  void Waiting() {
    if (!Found()) {
      if (Probe()) Set(a_.handshakeFlags, kRtHandshakeProbeRequest);
      return;
    }
    SearchOver();
    if (!Probe()) ShiftFrame();
  }

  void SearchOver() {
    Set(b_.conditionFlags, kRtHomingFinished);
    Clear(b_.flags[0], kRtBlockProfileValid);
    Set(b_.flags[0], kRtBlockStopRequested);
  }

  // The axis has a new reference: every position of its frame moves by the same V, so that
  // the speed it is measured at stays as it was.
  void ShiftFrame() {
    RtAxisPosition* p = a_.position;
    if (p == nullptr) return;
    a_.latchedHomingValue =
        static_cast<float>(static_cast<double>(p->history1) - a_.latchedHomingValue);
    const int64_t v = 2 * p->history1 - p->history2 - a_.actualPosition;
    p->history2 -= v;
    p->history1 -= v;
    p->setPoint -= v;
    a_.commandedPosition -= v;
    a_.coupledOffset = 0;
    // Level 5 already measured this cycle against the old frame.
    a_.previousActual -= v;
    a_.speed =
        RtRoundToInteger<int32_t>(static_cast<double>(a_.speed) + static_cast<double>(v) / 3.0);
    p->meanStep = static_cast<float>(a_.speed);
  }

  // A capture never armed has nothing to abandon: waiting for it to finish would hold the
  // block on the level for good.
  void Abort() {
    if (Probe() || MarkerFinished() || !Has(a_.handshakeFlags, kRtHandshakeMarkerArmed)) {
      Drop();
      return;
    }
    Set(a_.handshakeFlags, kRtHandshakeMarkerAbandon);
    if (OwnMarkerType(a_.feedback.type)) Set(a_.handshakeFlags, kRtHandshakeMarkerDone);
  }

  void Finish() {
    a_.interpolationBlock = nullptr;
    a_.heldCommandPosition = a_.actualPosition;
    if (!Probe()) RtSetAxisReferenced(core_, a_);
    RtPostTaskRemove(*core_.state, RtLevel::kHoming, &b_);
    Set(b_.flags[1], static_cast<uint16_t>(kRtBlock2LevelFinished | kRtBlock2CompletionPosted));
    b_.endCode = static_cast<uint16_t>(RtEndCode::kBlockDone);
    RtPostTaskInsert(*core_.state, RtLevel::kCompletion, &b_);
    Clear(a_.handshakeFlags, kHandshakeMarkerBits);
    if (Has(a_.modeA, kModeAProbeMark) && Probe()) Set(a_.stateFlags, kStateProbeHomed);
  }

  void Drop() {
    Clear(a_.handshakeFlags, kHandshakeMarkerBits);
    Clear(a_.startFlags, kRtStartProbeFirstInput);
    RtPostTaskRemove(*core_.state, RtLevel::kHoming, &b_);
    Set(b_.flags[1], kRtBlock2LevelFinished);
  }

  RtCoreDescriptor& core_;
  RtMotionBlock& b_;
  RtAxis& a_;
  RtBlockAxisEntry& e_;
};

}  // namespace

void RtHomingTask(void* context, RtTaskRecord* /*task*/) {
  RtCoreDescriptor* core = RtCoreRoot();
  auto* block = static_cast<RtMotionBlock*>(context);
  if (core == nullptr || core->state == nullptr || core->config == nullptr || block == nullptr) {
    return;
  }
  RtBlockAxisChunk* chunk = block->firstChunk;
  RtBlockAxisEntry* entry = chunk != nullptr && chunk->used > 0 ? &chunk->entries[0] : nullptr;
  if (entry == nullptr || entry->axis == nullptr) {
    // Nothing to home: the block leaves the level and its motion ends as level 11 has it.
    RtPostTaskRemove(*core->state, RtLevel::kHoming, block);
    Set(block->flags[1], kRtBlock2LevelFinished);
    return;
  }
  if (!Has(block->flags[0], kRtBlock1Homing)) {
    // Any other block that does not command lands here too: it ends as done, and its axis
    // keeps its count and its reference.
    RtPostTaskRemove(*core->state, RtLevel::kHoming, block);
    Set(block->flags[1], static_cast<uint16_t>(kRtBlock2LevelFinished | kRtBlock2CompletionPosted));
    block->endCode = static_cast<uint16_t>(RtEndCode::kBlockDone);
    RtPostTaskInsert(*core->state, RtLevel::kCompletion, block);
    return;
  }
  HomingPass(*core, *block, *entry->axis, *entry).Run();
}

void RtInstallHomingLevel(RtStateBlock& state) {
  state.taskRecords[LevelSlot(RtLevel::kHoming)].routine = RtHomingTask;
}

int RtRestartAxisCount(RtAxis& axis) {
  const uint16_t type = axis.feedback.type;
  const RtAxisAdapter* adapter = RtFindAxisAdapter(type);
  if (adapter == nullptr || adapter->preset == nullptr) return 1;
  adapter->preset(axis);
  return type == 1 || type == 2 || type == 10 || type == 11 ? 1 : 0;
}

void RtSetAxisReferenced(RtCoreDescriptor& core, RtAxis& axis) {
  axis.heldCommandPosition = axis.actualPosition;
  if (axis.position != nullptr) axis.position->setPoint = axis.position->actualCopy;
  axis.commandedPosition = axis.actualPosition;
  const bool keepOffset = core.config != nullptr && Has(core.config->flags1, kRtKeepOffset) &&
                          Has(core.config->flags3, kConfig3KeepOffset);
  if (!keepOffset) axis.offset = axis.offsets[0];
  // The travel limits in use are the configured ones: the axis keeps one pair.
  auto restart = [](RtAxis& a) {
    if (RtAxisPosition* p = a.position) {
      p->startUpCounter = 0;
      p->resyncCounter = -1;
    }
    Set(a.startFlags, kRtStartResync);
  };
  if (RtAxisPosition* p = axis.position) {
    p->integrator = 0.0;
    p->gantryOffset = 0;
  }
  restart(axis);
  if (axis.gantryPartner != nullptr && !Has(axis.markerFlags, kMarkerNoGantryReset)) {
    restart(*axis.gantryPartner);
  }
  Set(axis.stateFlags, kRtStateReferenced);
  if (axis.owner != nullptr) Set(axis.owner->stateFlags, kRtStateReferenced);
  if (axis.gantryPartner != nullptr || !Has(axis.stateFlags, kStateGearMaster)) {
    Clear(axis.stateFlags, kRtStateHoming);
  }
}
