#include "driver/core/motion/rt_block_planner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_block_walks.h"
#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/motion/rt_block_curves.h"
#include "driver/core/motion/rt_motion_handles.h"

namespace {

constexpr uint16_t Bit(int n) { return static_cast<uint16_t>(1u << n); }

// What a condition block keeps of its first flag word and clears of its second.
constexpr uint16_t kF1ConditionKeep = kRtBlock1QueuedWithOptions | kRtBlock1Homing |
                                      kRtBlock1StartSync | kRtBlockLast | kRtBlock1JunctionComputed;
constexpr uint16_t kF2ConditionClear = kRtBlock2BrakingToEnd | kRtBlock2ConditionPlan;
// Condition flags cleared when a condition block is planned.
constexpr uint16_t kConditionPlanClear = Bit(3) | Bit(5);

// Handle option flags.
constexpr uint16_t kHoLookAhead = Bit(0);
constexpr uint16_t kHoOptionsGiven = Bit(2);
constexpr uint16_t kHoParameterOverlap = Bit(3);
constexpr uint16_t kHoBlendingOff = Bit(4);
constexpr uint16_t kHaRunAnyway = Bit(5);  // handle flags A
constexpr uint16_t kNoticeTargetReached = Bit(1);

// One more block the handle's done counter must reach: the target an earlier block's end
// reached is no longer the handle's, so its notice goes (a stop of the handle waits again).
void CountTarget(RtMotionHandle& h) {
  ++h.targetCounter;
  h.noticeBits = static_cast<uint16_t>(h.noticeBits & ~kNoticeTargetReached);
}

constexpr uint8_t kLinearPath = 11;
constexpr uint8_t kVirtualBlock = 0x80;
constexpr uint8_t kBlendOverlap = 10;
constexpr uint8_t kBlendCorner = 11;
constexpr float kUnset = 1e30f;
constexpr float kLowestSpeed = 2.0f;
constexpr double kCornerDeltaFloor = 0.001;

constexpr int16_t kErrorCurve = 5;
constexpr int16_t kErrorOverlap = 16;
constexpr int16_t kErrorNoHandle = 16;

// A persistent block is never the last of its queue.
void MarkLast(RtMotionBlock& b) {
  if (!Has(b.flags[3], kRtBlock4Persistent)) b.flags[0] |= kRtBlockLast;
}
bool ConditionBlock(const RtMotionBlock& b) { return Has(b.flags[2], kRtBlock3ConditionMove); }

// From the queue's first block: starts the blocks that may run now (the start policy).
void StartWalk(RtMotionHandle& h);

bool VirtualAxis(const RtAxis& axis) { return (axis.compositeFlags & kRtCompositeVirtual) != 0; }

void CountOnReferenceAxis(RtMotionBlock& b) {
  b.flags[2] |= kRtBlock3ReferenceSeen;
  if (b.referenceAxis != nullptr && b.referenceAxis->referenceBlocks < 0xFFFF) {
    ++b.referenceAxis->referenceBlocks;
  }
}

// ---- journal --------------------------------------------------------------------------------
// What a plan writes before the last step that can fail, kept so that an error puts it back:
// the handle, whole block records with their entries' tangents and curves, a reference axis's
// block count, and bit 3 of the third flag word of every queued block. Static and bounded:
// the smoothing window is at most a few blocks.

constexpr int kJournalBlocks = 24;
constexpr int kJournalEntries = kJournalBlocks * 32;
constexpr int kSmoothingWindow = 20;  // blocks from the first one wanting a curve to the end

struct SavedEntry {
  float tangents[2];
  float curve[3];
};

struct SavedBlock {
  RtMotionBlock* block;
  RtMotionBlock record;
  uint16_t firstEntry;
  uint16_t entryCount;
};

struct Journal {
  RtMotionHandle* handle = nullptr;
  RtMotionHandle handleRecord{};
  RtAxis* referenceAxis = nullptr;
  uint16_t referenceBlocks = 0;
  SavedBlock blocks[kJournalBlocks];
  int blockCount = 0;
  SavedEntry entries[kJournalEntries];
  int entryCount = 0;
  bool lookAheadMarks = false;  // gLookAheadMarks holds the queue's bit-3 marks (some set)
};

Journal gJournal;
bool gJournalInUse = false;

bool Journalled(const Journal& j, const RtMotionBlock* b) {
  for (int i = 0; i < j.blockCount; ++i) {
    if (j.blocks[i].block == b) return true;
  }
  return false;
}

// False when the journal has no room left (the plan then fails with 5 before any write).
bool Remember(Journal& j, RtMotionBlock& b) {
  if (Journalled(j, &b)) return true;
  int entries = 0;
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry&) { ++entries; });
  if (j.blockCount >= kJournalBlocks || j.entryCount + entries > kJournalEntries) return false;
  SavedBlock& s = j.blocks[j.blockCount++];
  s.block = &b;
  std::memcpy(static_cast<void*>(&s.record), &b, sizeof b);
  s.firstEntry = static_cast<uint16_t>(j.entryCount);
  s.entryCount = static_cast<uint16_t>(entries);
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
    SavedEntry& saved = j.entries[j.entryCount++];
    std::memcpy(saved.tangents, e.tangents, sizeof saved.tangents);
    std::memcpy(saved.curve, e.curve, sizeof saved.curve);
  });
  return true;
}

void PutBack(Journal& j) {
  for (int i = j.blockCount - 1; i >= 0; --i) {
    SavedBlock& s = j.blocks[i];
    RtMotionBlock& b = *s.block;
    // The links are not the plan's to change; keep them as they are now.
    RtMotionBlock* next = b.next;
    RtMotionBlock* previous = b.previous;
    RtBlockAxisChunk* first = b.firstChunk;
    RtBlockAxisChunk* last = b.lastChunk;
    std::memcpy(static_cast<void*>(&b), &s.record, sizeof b);
    b.next = next;
    b.previous = previous;
    b.firstChunk = first;
    b.lastChunk = last;
    int k = s.firstEntry;
    int left = s.entryCount;
    RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
      if (left <= 0) return;
      std::memcpy(e.tangents, j.entries[k].tangents, sizeof e.tangents);
      std::memcpy(e.curve, j.entries[k].curve, sizeof e.curve);
      ++k;
      --left;
    });
  }
  if (j.referenceAxis != nullptr) j.referenceAxis->referenceBlocks = j.referenceBlocks;
  if (j.handle != nullptr) {
    RtMotionHandle& h = *j.handle;
    RtMotionBlock* first = h.firstBlock;
    RtMotionBlock* last = h.lastBlock;
    const uint16_t queued = h.queuedBlocks;
    std::memcpy(static_cast<void*>(&h), &j.handleRecord, sizeof h);
    h.firstBlock = first;
    h.lastBlock = last;
    h.queuedBlocks = queued;
  }
}

// The bit-3 marks the smoothing may clear on every queued block: one bit per block record.
constexpr uint32_t kMarkWords = (kRtWordCountLimit + 64) / 64;
uint64_t gLookAheadMarks[kMarkWords];

bool MarkIndex(const RtCoreDescriptor& core, const RtMotionBlock* b, uint32_t* index) {
  const RtMotionBlock* records = core.motionBlocks.records;
  if (records == nullptr || b < records || b >= records + core.motionBlocks.total) return false;
  *index = static_cast<uint32_t>(b - records);
  return *index < kMarkWords * 64;
}

// Puts the marks back (restore) and forgets them.
void DropLookAheadMarks(Journal& j, const RtCoreDescriptor& core, bool restore) {
  if (!j.lookAheadMarks || j.handle == nullptr) return;
  for (RtMotionBlock* b = j.handle->firstBlock; b != nullptr; b = b->next) {
    uint32_t i = 0;
    if (!MarkIndex(core, b, &i)) continue;
    uint64_t& word = gLookAheadMarks[i / 64];
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (restore && (word & bit) != 0) b->flags[2] |= kRtBlock3WaitLookAhead;
    word &= ~bit;
  }
  j.lookAheadMarks = false;
}

class Plan {
 public:
  // journal: null for a nested plan, which then puts nothing back.
  Plan(RtCoreDescriptor& core, RtMotionBlock& block, Journal* journal)
      : core_(core), config_(*core.config), b_(block), h_(block.handle), journal_(journal) {}

  void Run();     // a new block, from the merge to its start
  void Replan();  // a queued block again: limits to the backward pass, no merge, no start

 private:
  bool NotMoving();  // transparent and non-commanding blocks start at once
  bool NotRun();     // blending off: freed unrun
  bool Merged();     // too short to move: ends with the block before
  void Limits();
  bool BlendSetUp();  // false on an error
  bool Junction();    // with the corner smoothing; false on an error
  void BackwardPass(bool replan);
  void StartPolicy();
  void Fail(int16_t error);
  bool Smooth();

  RtCoreDescriptor& core_;
  RtConfigRecord& config_;
  RtMotionBlock& b_;
  RtMotionHandle* h_;
  Journal* journal_;
  // The earliest block of the queue this plan changes besides exit speeds: the backward pass
  // may stop before it at the first exit speed that stays as it was.
  RtMotionBlock* touched_ = &b_;
  float j_ = 0;
  bool Keep(RtMotionBlock& b) { return journal_ == nullptr || Remember(*journal_, b); }
};

// ---- steps ----------------------------------------------------------------------------------

bool Plan::NotMoving() {
  RtMotionBlock& b = b_;
  const bool transparent = RtBlockMovesNothing(b);
  const bool notCommanding = Has(b.flags[3], kRtBlock4NoOutput);
  if (!transparent && !notCommanding) return false;
  if (transparent) {
    if (h_ != nullptr && Has(b.flags[0], kRtBlock1QueuedWithOptions)) {
      h_->optionFlags |= kHoOptionsGiven;
    }
    if (Has(b.flags[2], kRtBlock3ConditionPlan)) Clear(b.conditionFlags, kConditionPlanClear);
    // A jog-like block was counted once by the motion command; it is not counted again.
    if (Has(b.flags[3], kRtBlock4Reference) && !Has(b.flags[2], kRtBlock3ReferenceSeen)) {
      CountOnReferenceAxis(b);
    }
  }
  if (notCommanding) {
    b.conditionFlags = 0;
    b.taskLevel = LevelNumber(RtLevel::kHoming);
    // It runs on its level and counts as done at its end; a transparent block counts in
    // neither counter.
    if (!transparent && h_ != nullptr) CountTarget(*h_);
  }
  b.flags[0] = static_cast<uint16_t>((b.flags[0] & (kRtBlock1QueuedWithOptions | kRtBlock1Homing)) |
                                     kRtBlockPlanned | kRtBlockStarted);
  RtScheduleBlock(&b);
  return true;
}

// Option bit 4 alone: a condition fired, and the blocks queued after it are not run. Option
// 5's "blending off" sets bits 4 and 5 together; its blocks run, each ending at rest (freeing
// them would answer a motion as done that never moved).
bool Plan::NotRun() {
  RtMotionHandle& h = *h_;
  const bool blendingOff =
      Has(h.optionFlags, kRtBlendingOff4) && Has(h.optionFlags, kRtBlendingOff5);
  if (!Has(h.optionFlags, kHoBlendingOff) || blendingOff || Has(h.flagsA, kHaRunAnyway)) {
    return false;
  }
  ++h.targetCounter;
  int16_t* word = b_.statusWord;
  b_.statusWord = nullptr;
  RtFreeMotionBlock(core_, b_);
  RtSignalWord(word);
  return true;
}

bool Plan::Merged() {
  RtMotionBlock& b = b_;
  RtMotionHandle& h = *h_;
  b.outputRampCycles = 0;
  if ((b.planState & kRtPlanWaiting) == 0) b.waitField = 0;
  if (!(b.plannedLength < static_cast<double>(h.minimumStep))) return false;
  // Only a block that does not move is last at once; any other is last when the queue
  // closes behind it.
  b.plannedLength = 0;
  MarkLast(b);
  const bool endOutputAllows = b.endOutputPoint == 0 || (h.blendKind >= 1 && h.blendKind <= 3);
  if (!Has(b.flags[0], kRtBlock1QueuedWithOptions) || Has(b.flags[2], kRtBlock3CurveBlock) ||
      b.taskLevel != 0 || Has(b.flags[2], kRtBlock3ReferenceConditions) || !endOutputAllows) {
    return false;
  }
  CountTarget(h);
  RtMotionBlock* earlier = RtPreviousMovingBlock(b);
  const bool taken =
      earlier != nullptr && !(Has(earlier->flags[2], kRtBlock3CurveBlock) && h.blendKind == 0);
  if (taken) {
    if (earlier->repeatCount < 0xFFFF) ++earlier->repeatCount;
  } else {
    ++h.doneCounter;
    if (h.doneCounter == h.targetCounter) h.noticeBits |= kNoticeTargetReached;
  }
  int16_t* word = b.statusWord;
  b.statusWord = nullptr;
  RtFreeMotionBlock(core_, b);
  RtSignalWord(word);
  return true;
}

void Plan::Limits() {
  RtMotionBlock& b = b_;
  if (Has(b.flags[2], kRtBlock3CurveBlock | kRtBlock3ConditionPlan)) {
    b.flags[0] = static_cast<uint16_t>(b.flags[0] & kF1ConditionKeep);
    Clear(b.flags[1], kF2ConditionClear);
    Clear(b.conditionFlags, kConditionPlanClear);
    if (Has(b.flags[3], kRtBlock4EndOutputRequest)) {
      Clear(b.flags[3], kRtBlock4EndOutputRequest);
      b.flags[0] |= kRtBlock1StartSync;
    }
    if (Has(b.flags[3], kRtBlock4Reference) && !Has(b.flags[2], kRtBlock3ReferenceSeen)) {
      if (journal_ != nullptr && journal_->referenceAxis == nullptr && b.referenceAxis != nullptr) {
        journal_->referenceAxis = b.referenceAxis;
        journal_->referenceBlocks = b.referenceAxis->referenceBlocks;
      }
      CountOnReferenceAxis(b);
    }
    return;
  }
  b.roundedLength = RtRoundToInteger<int64_t>(b.plannedLength);
  const double speed = std::min(std::max(static_cast<double>(b.speed), 2.0), b.plannedLength);
  b.speed = static_cast<float>(std::max(speed, 0.0));
  RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
    if (e.axis != nullptr) b.axisMask |= RtAxisBit(*e.axis);
  });
  if (Has(b.flags[5], kRtBlock6RampBits)) {
    const uint16_t ramps = b.flags[5];
    b.effectiveAcceleration = static_cast<float>(RtRampAcceleration(
        b.accelerationLimit, b.jerk[0], b.speed, ramps & kRtBlock6AccelerationShape));
    b.effectiveDeceleration = static_cast<float>(RtRampAcceleration(
        b.decelerationLimit, b.jerk[1], b.speed, ramps & kRtBlock6DecelerationShape));
    if (b.blockKind == kVirtualBlock) {
      Clear(b.flags[5], kRtBlock6AllRampBits);
      b.accelerationLimit = b.effectiveAcceleration;
      b.decelerationLimit = b.effectiveDeceleration;
    }
  }
}

bool Plan::BlendSetUp() {
  RtMotionBlock& b = b_;
  RtMotionHandle& h = *h_;
  b.flags[0] |= kRtBlockPlanned;
  if (Has(h.optionFlags, kRtBlendingOff4 | kRtBlendingOff5)) {
    Clear(b.flags[0], kRtBlock1BlendsIntoNext);
  } else {
    b.flags[0] |= kRtBlock1BlendsIntoNext;
  }
  j_ = h.blendParameters[0];
  if (Has(b.flags[2], kRtBlock3CurveBlock)) {
    b.flags[0] |= kRtBlockLast;
    Clear(h.optionFlags, kHoLookAhead | kHoOptionsGiven);
    j_ = std::fabs(j_);
    b.flags[2] |= kRtBlock3CurveClosing;
    return true;
  }
  h.optionFlags |= kHoOptionsGiven;
  const bool condition = ConditionBlock(b);
  const bool ownLevel = b.taskLevel == 0 || b.conditionDistance > 0;
  if (!condition) {
    switch (h.blendKind) {
      case kBlendOverlap: {
        const float n = RtPickParameter(h.blendParameters[1], 1.0f);
        if (!(n >= 1.0f && n <= 16.0f && n == std::floor(n))) {
          Fail(kErrorOverlap);
          return false;
        }
        h.allowedOverlap = static_cast<uint8_t>(n);
        h.optionFlags |= kHoParameterOverlap;
        h.blendKind = 0;
        break;
      }
      case kBlendCorner:
        Clear(h.optionFlags, kHoParameterOverlap);
        if (b.pathKind == kLinearPath && !Has(b.flags[1], kRtBlock2InterpolatedVirtual) &&
            ownLevel) {
          const double r = config_.resolution.countsPerUnit;
          b.blendParameters[2] =
              static_cast<float>(-RtPickParameter(h.blendParameters[1], -1.0f) * r);
          b.flags[2] |= kRtBlock3CornerOverlap;
          b.flags[0] |= kRtBlock1StartSync;
        }
        break;
      case 1:
      case 2:
      case 3:
        if (ownLevel) {
          b.blendKind = h.blendKind;
          b.blendParameters[0] = RtPickParameter(h.blendParameters[1], 1.0f) * 0.4f;
          b.blendParameters[1] = RtPickParameter(h.blendParameters[2], 1.0f);
          b.blendParameters[2] = RtPickParameter(h.blendParameters[3], 1.0f);
          b.flags[2] |= kRtBlock3CurveWanted;
          b.blendExitSpeed = j_ != 0 ? b.speed : 0.0f;
        }
        break;
      default:
        break;
    }
    if (Has(h.optionFlags, kHoParameterOverlap)) {
      b.flags[2] |= kRtBlock3ParameterOverlap;
      b.flags[0] |= kRtBlock1StartSync;
    }
  }
  if (j_ >= 0) {
    Clear(h.optionFlags, kHoLookAhead);
    return true;
  }
  j_ = std::fabs(j_);
  const uint32_t queued = h.queuedBlocks;
  const bool room = core_.motionBlocks.freeCount > 3 && core_.axisChunks.freeCount > 9 &&
                    core_.blockExtras.freeCount > 1;
  if ((Has(h.optionFlags, kHoLookAhead) || h.lookAheadDepth >= 2 * queued) && room &&
      queued < h.lookAheadDepth) {
    h.optionFlags |= kHoLookAhead;
    if (!condition) b.flags[2] |= kRtBlock3WaitLookAhead;
  } else {
    Clear(h.optionFlags, kHoLookAhead);
  }
  return true;
}

bool Plan::Junction() {
  RtMotionBlock& b = b_;
  RtMotionBlock* p = RtPreviousMovingBlock(b);
  // A first block still goes through the smoothing: a curve that waits for a successor that
  // never comes would hold the queue for good.
  if (p == nullptr) return Smooth();
  if (!Keep(*p)) {
    Fail(kErrorCurve);
    return false;
  }
  touched_ = p;
  if (ConditionBlock(b)) {
    p->junctionLimit = p->blendExitSpeed;
  } else {
    float v = std::min(std::min(p->speed, b.speed), j_);
    // P's end direction against B's start direction, per axis; an axis missing on one side
    // counts with cosine 0 there.
    RtForEachBlockEntry(*p, [&](RtBlockAxisEntry& e) {
      if (e.axis == nullptr || VirtualAxis(*e.axis)) return;
      const RtBlockAxisEntry* other = RtFindBlockAxisEntry(b, e.axis);
      const double cb = other != nullptr ? other->cosine : 0.0;
      v = RtAxisCornerSpeed(*e.axis, &e, std::fabs(e.secondCosine - cb), v);
    });
    RtForEachBlockEntry(b, [&](RtBlockAxisEntry& e) {
      if (e.axis == nullptr || VirtualAxis(*e.axis)) return;
      if (RtFindBlockAxisEntry(*p, e.axis) != nullptr) return;
      v = RtAxisCornerSpeed(*e.axis, &e, std::fabs(e.cosine), v);
    });
    if (v == 0.0f) p->blendExitSpeed = 0.0f;
    const bool bothCorner =
        Has(p->flags[2], kRtBlock3CornerOverlap) && Has(b.flags[2], kRtBlock3CornerOverlap);
    const bool overlapNotContained = Has(p->flags[2], kRtBlock3ParameterOverlap) &&
                                     Has(b.flags[2], kRtBlock3ParameterOverlap) &&
                                     (p->axisMask & ~b.axisMask) != 0;
    const bool virtualMismatch = Has(p->flags[1], kRtBlock2InterpolatedVirtual) !=
                                     Has(b.flags[1], kRtBlock2InterpolatedVirtual) &&
                                 (p->blockKind == kVirtualBlock || b.blockKind == kVirtualBlock);
    if (Has(b.flags[2], kRtBlock3ReferenceSeen) || bothCorner || overlapNotContained ||
        virtualMismatch) {
      v = 0.0f;
    }
    p->junctionLimit = v;
  }
  p->flags[0] |= kRtBlock1JunctionComputed;
  return Smooth();
}

bool Plan::Smooth() {
  RtMotionHandle& h = *h_;
  // One walk: the first block that wants a curve, the earliest block this plan touches, and
  // the look-ahead marks the smoothing clears when look-ahead is off.
  const bool marks = journal_ != nullptr && !Has(h.optionFlags, kHoLookAhead);
  const bool lookAhead = Has(h.optionFlags, kHoLookAhead);
  RtMotionBlock* first = nullptr;
  bool touchedFound = false;
  bool marked = false;
  bool waiting = false;  // a block waits for look-ahead
  for (RtMotionBlock* q = h.firstBlock; q != nullptr; q = q->next) {
    if (first == nullptr && Has(q->flags[2], kRtBlock3CurveWanted)) first = q;
    if (!touchedFound && (q == first || q == touched_)) {
      touched_ = q;
      touchedFound = true;
    }
    if (!Has(q->flags[2], kRtBlock3WaitLookAhead)) continue;
    waiting = true;
    uint32_t i = 0;
    if (marks && MarkIndex(core_, q, &i)) {
      gLookAheadMarks[i / 64] |= uint64_t{1} << (i % 64);
      marked = true;
    }
  }
  if (marked) journal_->lookAheadMarks = true;
  // No curve wanted and no look-ahead mark to clear: the smoothing would change nothing.
  if (first == nullptr && (lookAhead || !waiting)) return true;
  int window = 0;
  for (RtMotionBlock* q = first; q != nullptr; q = q->next) {
    if (++window > kSmoothingWindow || !Keep(*q)) {
      Fail(kErrorCurve);
      return false;
    }
  }
  const int16_t before = config_.errorWord;
  config_.errorWord = 0;
  RtSmoothCorners(core_, b_);
  if (config_.errorWord != 0) {
    const int16_t error = config_.errorWord;
    Fail(error);
    return false;
  }
  config_.errorWord = before;
  return true;
}

double DecelerationOf(const RtMotionBlock& n) {
  return RtRampAcceleration(n.decelerationLimit, n.jerk[1],
                            static_cast<double>(n.speed) - static_cast<double>(n.exitSpeed),
                            n.flags[5] & kRtBlock6DecelerationShape);
}

// The exit speed of e for the block after it: what next can still stop from, at most e's
// junction limit; 0 for a block with an anticollision partner.
void HandOver(RtMotionBlock& e, const RtMotionBlock& next) {
  if (Has(e.flags[1], kRtBlock2Anticollision)) {
    e.exitSpeed = 0.0f;
    return;
  }
  const double a = std::max(DecelerationOf(next), 0.0);
  const double ve = next.exitSpeed;
  const double reach = std::sqrt(2.0 * a * std::max(next.plannedLength, 0.0) + ve * ve);
  e.exitSpeed = static_cast<float>(std::min(static_cast<double>(e.junctionLimit), reach));
}

void Plan::BackwardPass(bool replan) {
  if (!Has(b_.flags[3], kRtBlock4Persistent)) {
    // A re-planned block hands over to its planned successor; a new one ends at rest.
    RtMotionBlock* after = replan ? RtNextMovingBlock(b_) : nullptr;
    if (after != nullptr && Has(after->flags[0], kRtBlockPlanned)) {
      HandOver(b_, *after);
    } else {
      b_.exitSpeed = 0.0f;
    }
  }
  // Before the earliest touched block every input of a hand-over is as the last pass left
  // it, so once an exit speed comes out unchanged all earlier ones would too.
  bool beyond = touched_ == &b_;
  for (RtMotionBlock* next = &b_;;) {
    RtMotionBlock* e = RtPreviousMovingBlock(*next);
    if (e == nullptr) return;
    if (!Has(e->flags[0], kRtBlockPlanned)) {
      Clear(e->flags[0], kRtBlockProfileValid);
      Clear(e->flags[1], kRtBlock2Replan);
      return;
    }
    const float exit = e->exitSpeed;
    HandOver(*e, *next);
    // A running block may now leave faster: level 11 plans its speed again, unless it is
    // already braking toward its end.
    if (e->exitSpeed > exit && Has(e->flags[0], kRtBlockStarted) &&
        !Has(e->flags[1], kRtBlock2PastBrakingPoint)) {
      Clear(e->flags[0], kRtBlockProfileValid);
    }
    if (beyond && e->exitSpeed == exit) return;
    next = e;
    if (next == touched_) beyond = true;
  }
}

void Plan::StartPolicy() {
  if (ConditionBlock(b_) && !Has(b_.flags[0], kRtBlockLast)) return;
  StartWalk(*h_);
}

}  // namespace

void RtStartQueuedBlocks(RtMotionHandle& h) {
  // The walk starts a condition block only as the last of its queue.
  RtMotionBlock* last = h.lastBlock;
  while (last != nullptr && RtBlockMovesNothing(*last)) last = last->previous;
  if (last != nullptr && ConditionBlock(*last) && !Has(last->flags[0], kRtBlockLast)) return;
  StartWalk(h);
}

namespace {

void StartWalk(RtMotionHandle& h) {
  uint16_t startedKind = 0;
  bool anyStarted = false;
  for (RtMotionBlock* q = h.firstBlock; q != nullptr; q = q->next) {
    if (RtBlockMovesNothing(*q)) continue;  // started at once, and no neighbour of the others
    if (Has(q->flags[0], kRtBlockStarted)) {
      startedKind = q->flags[2] & kRtBlock3OverlapKind;
      anyStarted = true;
      continue;
    }
    if (Has(q->flags[2], kRtBlock3WaitLookAhead | kRtBlock3CurveWanted)) return;
    if (!Has(q->flags[0], kRtBlockPlanned)) return;
    const uint16_t kind = q->flags[2] & kRtBlock3OverlapKind;
    uint32_t allowed = 1;
    if (kind != 0 && anyStarted && kind == startedKind) {
      allowed =
          kind == kRtBlock3ParameterOverlap ? std::clamp<uint32_t>(h.allowedOverlap, 1, 16) : 2;
    }
    if (h.startedBlocks >= allowed) return;
    q->flags[0] |= kRtBlockStarted;
    ++h.startedBlocks;
    RtScheduleBlock(q);
    startedKind = kind;
    anyStarted = true;
  }
}

void Plan::Fail(int16_t error) {
  if (journal_ != nullptr) {
    PutBack(*journal_);
    DropLookAheadMarks(*journal_, core_, true);
  }
  config_.errorWord = error;
}

void Plan::Run() {
  b_.limitSentinel = -2;
  if (NotMoving()) return;
  if (h_ == nullptr) {
    config_.errorWord = kErrorNoHandle;
    return;
  }
  if (NotRun() || Merged()) return;
  CountTarget(*h_);
  Limits();
  if (!Has(b_.flags[0], kRtBlock1QueuedWithOptions)) {
    // Nothing can be queued behind it.
    MarkLast(b_);
    b_.flags[0] |= kRtBlockPlanned;
    BackwardPass(false);
    StartPolicy();
    return;
  }
  if (!BlendSetUp() || !Junction()) return;
  BackwardPass(false);
  StartPolicy();
}

void Plan::Replan() {
  if (h_ == nullptr) return;
  Limits();
  if (!Has(b_.flags[0], kRtBlock1QueuedWithOptions)) {
    b_.flags[0] |= kRtBlockPlanned;
    BackwardPass(true);
    return;
  }
  if (!BlendSetUp() || !Junction()) return;
  BackwardPass(true);
}

// Opens the journal for one plan (the handle and the block itself), runs it, and drops the
// journal again. A nested plan (none is expected) runs without a journal of its own.
template <typename Body>
void WithJournal(RtCoreDescriptor& core, RtMotionBlock& block, Body body) {
  if (gJournalInUse) {
    body(nullptr);
    return;
  }
  gJournalInUse = true;
  Journal& j = gJournal;
  j.blockCount = 0;
  j.entryCount = 0;
  j.referenceAxis = nullptr;
  j.lookAheadMarks = false;
  j.handle = block.handle;
  if (j.handle != nullptr) {
    std::memcpy(static_cast<void*>(&j.handleRecord), j.handle, sizeof *j.handle);
  }
  Remember(j, block);
  body(&j);
  DropLookAheadMarks(j, core, false);
  j.handle = nullptr;
  j.blockCount = 0;
  j.entryCount = 0;
  j.referenceAxis = nullptr;
  gJournalInUse = false;
}

}  // namespace

void RtPlanMotionBlock(RtCoreDescriptor& core, RtMotionBlock& block) {
  WithJournal(core, block, [&](Journal* j) { Plan(core, block, j).Run(); });
}

void RtReplanMotionBlock(RtCoreDescriptor& core, RtMotionBlock& block) {
  Clear(block.flags[0], kRtBlockProfileValid);
  if (Has(block.flags[0], kRtBlockStarted) || RtBlockMovesNothing(block) ||
      Has(block.flags[3], kRtBlock4NoOutput)) {
    return;
  }
  WithJournal(core, block, [&](Journal* j) { Plan(core, block, j).Replan(); });
}

namespace {

RtBlockHook gReplanHook = nullptr;

}  // namespace

RtBlockHook RtInstallReplanHook(RtBlockHook hook) {
  const RtBlockHook replaced = gReplanHook;
  gReplanHook = hook;
  return replaced;
}

void RtReplanBlock(RtMotionBlock* block) {
  if (block == nullptr) return;
  if (RtCoreDescriptor* core = RtCoreRoot(); core != nullptr && core->config != nullptr) {
    // The callers have no status to give: a plan that fails keeps the block as it was.
    const int16_t error = core->config->errorWord;
    RtReplanMotionBlock(*core, *block);
    core->config->errorWord = error;
  } else {
    block->flags[0] &= static_cast<uint16_t>(~kRtBlockProfileValid);
  }
  if (gReplanHook != nullptr) gReplanHook(block);
}

// ---- services -------------------------------------------------------------------------------

float RtAxisCornerSpeed(const RtAxis& axis, const RtBlockAxisEntry* entry, double delta,
                        float speed) {
  (void)entry;
  if ((axis.modeB & kRtModeBDriveLoop) != 0 || !(delta > kCornerDeltaFloor)) return speed;
  double acceleration = VirtualAxis(axis) ? static_cast<double>(axis.virtualLimits[1])
                                          : static_cast<double>(axis.limits[1]);
  if (!VirtualAxis(axis) && axis.rampJerk[0] > 0) acceleration = axis.rampJerk[0];
  double limit = acceleration / delta;
  if (limit < kLowestSpeed) limit = 0;
  return static_cast<float>(std::min(static_cast<double>(speed), limit));
}

void RtApplyAxisLimits(RtMotionBlock& block, const RtAxis& axis, double factor) {
  if (!(factor > 0) || !std::isfinite(factor)) return;
  const int32_t* limits = VirtualAxis(axis) ? axis.virtualLimits : axis.limits;
  const auto lower = [](float& field, double value) {
    if (value < field) field = static_cast<float>(value);
  };
  const double speed = limits[0] / factor;
  lower(block.speed, speed);
  lower(block.exitSpeed, speed);
  lower(block.junctionLimit, speed);
  const double acceleration = limits[1] / factor;
  lower(block.accelerationLimit, acceleration);
  lower(block.effectiveAcceleration, acceleration);
  const double deceleration = limits[2] / factor;
  lower(block.decelerationLimit, deceleration);
  lower(block.effectiveDeceleration, deceleration);
}

float RtPickParameter(float value, float fallback) { return value >= kUnset ? fallback : value; }
