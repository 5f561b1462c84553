/*
 * Takes a slot's motion record through its life: the record is vetted and translated into a motion
 * frame, handed to the motion command, and polled on later sends until its handle reports the end.
 * What carries over between sends is the started and restart marks in the command header and, in
 * the slot, the handle number with its flags, so a start and a poll of the same record are told
 * apart by those alone. The stop code works on the same slot and handle by releasing the handle
 * and waiting for it to come to rest. The handle state query serves the start, the poll, the stop
 * and the state code alike. The axis status gathers one axis's flags into two words, and the end
 * of a homing search uses it to learn whether the axis is referenced.
 */
#include "driver/core/motion/rt_motion_dispatch.h"

#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_wire.h"
#include "driver/core/motion/rt_anticollision.h"
#include "driver/core/motion/rt_motion_command.h"
#include "driver/core/motion/rt_motion_handles.h"

namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kBadRequest = 16;
constexpr int16_t kOutOfPosition = 58;
constexpr int16_t kStopWhileIdle = 75;
constexpr int16_t kInvalidHandle = static_cast<int16_t>(RtHandleStatus::kInvalid);

constexpr uint32_t kValueOffset = 40;        // codes 20-28
constexpr uint32_t kSecondValueOffset = 48;  // cleared for the codes that do not read it
constexpr uint32_t kConditionOffset = 56;    // 16-bit and byte, cleared likewise
constexpr uint32_t kEndPointOffset = 59;     // 16-bit, passed on
constexpr uint32_t kEndPolarityOffset = 61;  // byte, passed on
// The three doubles stand at 16, 24 and 32 and so end just where the value at 40 begins.
constexpr uint32_t kOverridesOffset = 16;    // code -8: three percentages

constexpr int16_t kLineCode = 5;
constexpr int16_t kHomingCode = 19;
constexpr uint16_t kHomingOptions = 0x3F;    // code 19's option bits; any other: 16
// The same bit has two effects: HomingKind turns it into the no-reversal kind bit, and Finish
// skips the referenced check when it is set.
constexpr uint16_t kHomingNoEndCheck = 0x8;  // code 19: no axis-status check at the end
constexpr int16_t kNotReferenced = 1004;
constexpr uint32_t kAxisReferenced = 0x4;  // status word A
constexpr int16_t kOwnOverridesCode = -8;

// Record option bits and what they add.
constexpr uint16_t kRecordIncremental = 0x4000;
constexpr uint32_t kOptionAttached = 0x20;
constexpr uint32_t kOptionRapid = 0x40;  // feed -1
constexpr uint32_t kOptionFeedMinus2 = 0x80;
// The three negative feeds share two bits, since 0xC0 is 0x40 | 0x80. A test of one bit alone
// cannot tell feed -1 from feed -3; both bits have to be compared.
constexpr uint32_t kOptionOtherFeed = 0xC0;  // any other negative feed
constexpr uint32_t kOptionAbsoluteLow = 0x100;
constexpr uint32_t kOptionStopWhileIdle = 0x200;

constexpr uint32_t kStopRequestedEvent = 0x40000000;
constexpr uint8_t kAttachmentPolled = 1;

int32_t PathSpeed(const RtMotionBlock& block) { return block.pathSpeed; }
int32_t CycleStep(const RtMotionBlock& block) { return block.cycleStep; }
uint8_t InWindow(const RtAxis& axis) { return axis.inWindow; }
int AnticollisionBlockState(const RtMotionBlock& block) { return RtAnticollisionBlockState(block); }
int AnticollisionAxisState(const RtAxis& axis) { return RtAnticollisionAxisState(axis); }

// The slot keeps its handle as a signed number; zero and negative values both read as no handle.
uint16_t SlotHandle(const RtAxisHandleSlot& slot) {
  return slot.coreHandle > 0 ? static_cast<uint16_t>(slot.coreHandle) : 0;
}

void ClearHandleFlags(RtAxisHandleSlot& slot, uint16_t bits) {
  slot.handleFlags = static_cast<uint16_t>(slot.handleFlags & ~bits);
}

bool IsCircle(int16_t code) { return code >= 7 && code <= 10; }
// The circle codes split in two ways: 9 and 10 give a radius in place of a centre, while 8 and 10
// get the counter-clockwise option in the translation.
bool IsRadiusForm(int16_t code) { return code == 9 || code == 10; }
// Codes 20-23 and 26-28: moves that wait for a condition.
bool IsCondition(int16_t code) { return (code >= 20 && code <= 23) || (code >= 26 && code <= 28); }
bool IsProbeMove(int16_t code) { return code == 26 || code == 27; }
// Decides both whether the two parameters must be finite and whether they reach the frame as
// acceleration and deceleration. Code 5 is left out, so whatever its record holds in those fields
// cannot get it refused.
bool ReadsParameters(int16_t code) {
  return (code >= 6 && code <= 10) || code == 19 || (code >= 26 && code <= 28);
}
// The input (or, for code 22, the analog point) at 56 and its level or direction at 58.
bool ReadsPoint(int16_t code) { return code == 21 || code == 22 || code == 27 || code == 28; }

constexpr uint16_t kRecordOption1 = 0x1;
constexpr uint16_t kRecordOption2 = 0x2;
constexpr uint16_t kRecordOutputAxis = 0x10;  // code 22: the output is an axis's
constexpr uint16_t kRecordWaitToStart = 0x8000;
// These are second names for bits that already have one. Setting kRtHandleAbsoluteMoveHigh on a
// slot therefore also turns its code 21 into a probe start, and Finish reports the probe through
// the path-end bit.
constexpr uint16_t kHandleProbeOnInput = kRtHandleAbsoluteMoveHigh;  // handle flag 0x80
constexpr uint16_t kHandleProbeSeen = kRtHandlePathEnd;              // handle flag 0x100

// The option bits of a condition move that become its kind bits.
constexpr uint16_t kConditionOptionBits =
    kRecordOption1 | kRecordOption2 | 0x8 | kRecordOutputAxis | 0x4000 | kRecordWaitToStart;

// The same record bits mean different things by code, so they are tested per group: 0x1, 0x2 and
// 0x8 count for codes 20, 21 and 23, and 0x10 for code 22. Bit 0x8 becomes the homing no-reversal
// kind, which the block's flags take as a third condition option when the move waits for a
// condition.
uint32_t ConditionKind(int16_t code, uint16_t options, bool probeOnInput) {
  uint32_t kind = kRtMotionWaitsCondition;
  if (code == 20 || code == 26 || probeOnInput) kind |= kRtMotionStopOnCondition;
  if (Has(options, kRecordWaitToStart)) kind |= kRtMotionWaitBeforeStart;
  if (code == 20 || code == 21 || code == 23) {
    if (Has(options, kRecordOption1)) kind |= kRtMotionConditionOption13;
    if (Has(options, kRecordOption2)) kind |= kRtMotionConditionOption14;
    if (Has(options, 0x8)) kind |= kRtMotionHomingNoReversal;
  }
  if (code == 23) kind |= kRtMotionJog;
  if (code == 22) {
    kind |= kRtMotionOutputValue;
    if (Has(options, kRecordOutputAxis)) kind |= kRtMotionOutputAxisForm;
  }
  if (IsProbeMove(code)) kind |= kRtMotionCodes26And27;
  if (code == 28) kind |= kRtMotionCode28;
  return kind;
}

// Code 19's option bits: the homing mode (0x4, 0x1, 0x2), no reversal (0x8) and the sign of
// the homing space (0x10 positive, 0x20 negative).
uint32_t HomingKind(uint16_t options) {
  uint32_t kind = kRtMotionHoming;
  if (Has(options, 0x4)) kind |= kRtMotionHomingMode4;
  if (Has(options, 0x1)) kind |= kRtMotionHomingMode1;
  if (Has(options, 0x2)) kind |= kRtMotionHomingMode2;
  if (Has(options, kHomingNoEndCheck)) kind |= kRtMotionHomingNoReversal;
  if (Has(options, 0x10)) kind |= kRtMotionHomingPositive;
  if (Has(options, 0x20)) kind |= kRtMotionHomingNegative;
  return kind;
}

// Entries of a record: the n axes, a circle's two centre entries, the probe move's three
// values and the output axis of code 22's axis form.
uint32_t UsedEntries(int16_t code, uint16_t n, uint16_t options) {
  // Runs before the axis count is range-checked, so it adds in 32 bits: a count of 65535 must not
  // wrap to a small number and slip past the length check. A circle of two axes uses 4 entries, a
  // probe move of three axes 6. The motion command adds up its entries the same way.
  uint32_t used = uint32_t{n} + (IsCircle(code) ? 2 : 0);
  if (IsProbeMove(code)) used += 3;
  if (code == 22 && (options & kRecordOutputAxis) != 0) used += 1;
  return used;
}

// A circle's entries are axis, centre, axis, centre, further axes; a probe move's values
// follow its axes.
bool IsAxisEntry(int16_t code, uint16_t n, uint32_t i) {
  // With three axes a circle has five entries: 0, 2 and 4 are axes, 1 and 3 the centre. The output
  // axis at the end of code 22's axis form counts as an axis entry, so its name is checked as
  // well.
  if (IsProbeMove(code)) return i < n;
  return !IsCircle(code) || (i != 1 && i != 3);
}

// A name fills a fixed field; without a zero byte inside it the name would have no end.
bool HasZeroByte(const uint8_t* name) { return std::memchr(name, 0, kRtNameBytes) != nullptr; }

// ---- handle state -----------------------------------------------------------------------------

struct BitMap {
  uint32_t from;
  uint32_t to;
};

// Bits without a row in the map are dropped from the result. The count is passed by hand, so a row
// added to one of the maps below stays without effect until the count in RtQueryHandleState is
// raised too.
uint32_t MapBits(uint32_t word, const BitMap* map, int count) {
  uint32_t out = 0;
  for (int i = 0; i < count; ++i) {
    if (Has(word, map[i].from)) out |= map[i].to;
  }
  return out;
}

constexpr BitMap kMarkBits[] = {
    {0x1, kRtStateConditionMet},  {0x2, kRtStateTargetReached},      {0x4, kRtStateMetNegative},
    {0x8, kRtStateProbe},         {0x10, kRtStateBlockWithoutCount}, {0x20, kRtStateConditionLevel},
    {0x40, kRtStateBlockStopped}, {0x8000, kRtStateHoldOnCondition},
};
constexpr BitMap kOptionBits[] = {{0x4, kRtStateOptionsGiven}, {0x1, kRtStateFromMotion0}};
constexpr BitMap kFlagABits[] = {
    {0x10, kRtStateFlagA4},
    {0x20, kRtStateFlagA5},
    {0x40, kRtStateFlagA6},
    {0x100, kRtStateMovementReady},
};

// ---- motion dispatch --------------------------------------------------------------------------

void Restart(RtCommand& command) {
  // With the started mark gone the next send takes the start path again and the record is vetted
  // and translated anew. The restart mark tells that translation to leave out the attached option.
  // Status 0 with a pending record shows the sender a wait, not a refusal.
  command.header.flags = static_cast<uint16_t>(command.header.flags & ~kRtCommandStarted);
  command.header.flags |= kRtCommandRestart;
  command.header.pending = kRtNotFinished;
  command.SetStatus(kOk);
}

constexpr int16_t kNotMet = -1005;
constexpr int16_t kProbeOutsideWindow = -1007;
constexpr int16_t kProbeNoRoom = -1008;

// The end of a motion: the slot lets go of its handle; a condition move answers by the state
// its handle had last (none: the handle was already gone).
void Finish(RtCommand& command, uint32_t state = 0) {
  // The slot is let go before the answer is worked out, so a following record finds it free
  // whatever the status turns out to be.
  RtAxisHandleSlot& slot = *command.slot;
  command.header.pending = kRtFinished;
  ClearHandleFlags(slot, kRtHandleMotionStarted | kRtHandleStopWhileIdle);
  slot.coreHandle = 0;
  const int16_t code = command.header.code;
  // An error already in the header, such as a failed release in Poll, is kept and not overwritten
  // by a condition answer. Past this point codes 23 and 28, though condition moves, get no answer
  // of their own.
  if (command.header.status != kOk) return;
  if (IsProbeMove(code)) {
    // Flag A5 ends a probe move well. Without it the answer is -1005 when the condition was never
    // met, -1008 when it was met and flag A6 is set, and -1007 when it was met without A6. The
    // default state 0 gives -1005.
    if (Has(state, kRtStateFlagA5)) return;
    command.SetStatus(!Has(state, kRtStateConditionMet) ? kNotMet
                      : Has(state, kRtStateFlagA6)      ? kProbeNoRoom
                                                        : kProbeOutsideWindow);
  } else if (code == kHomingCode) {
    if (Has(command.Read<uint16_t>(kRtMotionOptionsOffset), kHomingNoEndCheck)) return;
    // The search ends referenced, or the axis did not find its reference.
    RtAxisStatusFrame s;
    // The name comes from the record's first entry, so the referenced check looks at the first
    // axis.
    std::memcpy(s.name, command.record + kRtMotionEntriesOffset, sizeof s.name);
    RtAxisStatus(*command.core, s);
    // A polled attachment is spared the 1004; other kinds get it when the axis ends the search
    // without its referenced bit.
    if (!Has(s.wordA, kAxisReferenced) &&
        (slot.kindFlags & kRtAttachmentKindMask) != kAttachmentPolled) {
      command.SetStatus(kNotReferenced);
    }
  } else if (code >= 20 && code <= 22) {
    if (!Has(state, kRtStateConditionMet)) {
      command.SetStatus(kNotMet);
    } else if (Has(slot.handleFlags, kHandleProbeOnInput) && Has(state, kRtStateProbe)) {
      // The slot remembers the probe after its handle is gone.
      slot.handleFlags |= kHandleProbeSeen;
    }
  }
}

// The slot's handle, created from its limits and overrides (code -8: the record's) when it
// has none; 0 with the definition's status when none could be made.
uint16_t EnsureHandle(RtCommand& command) {
  RtAxisHandleSlot& slot = *command.slot;
  // An existing handle is returned as it stands, so the limits and percentages below reach a
  // handle made by this call and no other.
  if (SlotHandle(slot) != 0) return SlotHandle(slot);
  RtHandleDefinition d;
  for (int i = 0; i < 3; ++i) {
    d.limits[i] = slot.limits[i];
    d.overrides[i] = command.header.code == kOwnOverridesCode
                         ? command.Read<double>(kOverridesOffset + 8 * static_cast<uint32_t>(i))
                         : slot.overrides[i];
  }
  d.optionCode = -1;
  RtDefineMotionHandle(*command.core, d);
  if (d.status != RtHandleStatus::kOk) {
    command.SetStatus(static_cast<int16_t>(d.status));
    return 0;
  }
  // The number is stored at once, which is why a caller that wants to know whether the handle is
  // new has to look at the slot before calling.
  slot.coreHandle = static_cast<int16_t>(d.handle);
  return d.handle;
}

void Poll(RtCommand& command, uint16_t handle) {
  RtCoreDescriptor& core = *command.core;
  const RtHandleState state = RtQueryHandleState(core, handle);
  command.header.pending = kRtNotFinished;
  // The handle is gone, so there is no last state to judge by. Finish gets state 0: a code 5 move
  // simply ends, while a code 20 move answers -1005.
  if (state.status == kInvalidHandle) {
    Finish(command);
    return;
  }
  if (Has(state.state, kRtStateBlockStopped | kRtStateTargetReached)) {
    // The state was read before the release and is handed on to Finish, because after the release
    // the handle can no longer be asked whether its condition was met. A handle that is already
    // invalid is no error here, as letting go of it was the aim.
    const RtHandleStatus released = RtReleaseMotionHandle(core, handle);
    if (released != RtHandleStatus::kInvalid) command.SetStatus(static_cast<int16_t>(released));
    Finish(command, state.state);
    return;
  }
  // The header flag makes this a single report: the first poll that sees the stop distance answers
  // with the second phase, and later polls fall back to not finished until the motion ends.
  if (Has(state.state, kRtStateStopDistance) && !Has(command.header.flags, kRtCommandSecondPhase)) {
    command.header.flags |= kRtCommandSecondPhase;
    command.header.pending = kRtSecondPhase;
  }
  // The status is set but the record stays pending and keeps its handle, so the motion goes on
  // being polled.
  if (Has(state.state, kRtStateMargin2) && Has(core.config->flags1, kRtFlag1NoCreateFlag4)) {
    command.SetStatus(kOutOfPosition);
  }
}

// The record's fields that the motion codes do not read are cleared, as the server expects.
void ClearUnreadFields(RtCommand& command) {
  // Writes into the record itself, after the frame was filled from it, so the motion being started
  // is not affected.
  const int16_t code = command.header.code;
  if (code != 22) command.Write<double>(kSecondValueOffset, 0.0);
  if (ReadsPoint(code)) return;
  command.Write<uint16_t>(kConditionOffset, 0);
  command.Write<uint8_t>(kConditionOffset + 2, 0);
}

// These are the refusals that can pass by themselves: send again, no free block or chunk, no extra
// record, a queue without options, a waiting block, a full look-ahead. The motion command leaves
// the core as it was on a refusal, so the same record can be tried again. Other statuses are
// final.
bool RestartsLater(int16_t status) {
  switch (status) {
    case 12:
    case 13:
    case 14:
    case 15:
    case 46:
    case 57:
      return true;
    default:
      return false;
  }
}

void Start(RtCommand& command, RtMotionFrame& frame, bool handleCreated) {
  RtAxisHandleSlot& slot = *command.slot;
  RtCoreDescriptor& core = *command.core;
  command.header.flags |= kRtCommandStarted;
  command.header.pending = kRtNotFinished;
  const uint8_t attachment = slot.kindFlags & kRtAttachmentKindMask;
  // For attachment kinds 2 and 4 the motion command is not called; the record goes back pending,
  // marked for a restart.
  if (attachment == 2 || attachment == 4) {
    Restart(command);
    return;
  }
  // A negative feed makes the record a plain line from here on. The frame was translated earlier
  // and keeps the kind of the code that was sent, while the clearing below already goes by code 5.
  if (command.Read<double>(kRtMotionFeedOffset) < 0) {
    command.header.code = kLineCode;
  }
  ClearUnreadFields(command);
  const int16_t status = RtMotionCommandEntry(core, frame);
  // The mark is set before the status is judged and stays on through a retry; a final refusal
  // takes it off below. While it is on, a stop that finds no handle leaves a stop request on the
  // slot.
  slot.handleFlags |= kRtHandleMotionStarted;
  if (status == kOk) {
    // A queued move is done as soon as its block is in the queue, and the slot keeps the handle
    // for the moves to come. A move that is not queued stays pending and is followed by Poll.
    if (Has(frame.kind, kRtMotionQueued)) command.header.pending = kRtFinished;
    return;
  }
  if (RestartsLater(status)) {
    Restart(command);
    return;
  }
  ClearHandleFlags(slot, kRtHandleMotionStarted);
  // A refused start leaves the record unstarted and lets go of the handle it made for it:
  // sent again, the record is a new start and is refused again, where a poll of the empty
  // handle would stay pending for ever and lose the refusal.
  command.header.flags = static_cast<uint16_t>(command.header.flags & ~kRtCommandStarted);
  // The handle existed before the motion command ran, so the command does not count it as its own
  // and leaves it in place when it refuses. It has to be released here, but only while no blocks
  // are queued on it.
  if (handleCreated) {
    const RtMotionHandle* h = RtFindMotionHandle(core, SlotHandle(slot));
    if (h != nullptr && h->queuedBlocks == 0) RtReleaseMotionHandle(core, SlotHandle(slot));
  }
  // Covers a handle from an earlier record too: a number that no longer finds a handle must not
  // stay in the slot, or later records would be started on it.
  if (RtFindMotionHandle(core, SlotHandle(slot)) == nullptr) slot.coreHandle = 0;
  if (status == kStopWhileIdle) {
    // The stop asked for while idle took this command in place of a motion: it is done, and
    // the request is used up, or every later command would be answered the same way.
    ClearHandleFlags(slot, kRtHandleStopWhileIdle);
    command.SetStatus(kOk);
    command.header.pending = kRtFinished;
    return;
  }
  command.SetStatus(status);
}

}  // namespace

// ---- handle state -----------------------------------------------------------------------------

RtHandleState RtQueryHandleState(RtCoreDescriptor& core, uint16_t handle) {
  RtHandleState s;
  RtMotionHandle* h = handle != 0 ? RtFindMotionHandle(core, handle) : nullptr;
  if (h == nullptr) {
    s.status = kInvalidHandle;
    return s;
  }
  // The two counters are passed on raw; the stop code takes a target counter of 0 as nothing left
  // to wait for.
  s.words[0] = h->targetCounter;
  s.words[1] = h->doneCounter;
  // The option mark word keeps bit 15 apart from the notice bits the levels raise.
  const uint32_t mark = uint32_t{h->optionMark} | h->noticeBits;
  s.state = MapBits(mark, kMarkBits, 8) | MapBits(h->optionFlags, kOptionBits, 2) |
            MapBits(h->flagsA, kFlagABits, 4);
  // Movement-ready outputs are released once the handle's blocks are done; nothing grants
  // them in this core yet, so the granted bit stands as the levels left it.
  if (const RtMotionBlock* first = h->firstBlock) {
    if (Has(first->flags[5], kRtBlock6StopDistanceReached)) s.state |= kRtStateStopDistance;
    // Margins and the creeping mark come from the first block of the queue, so a handle without
    // blocks shows none of them.
    const int margin = AnticollisionBlockState(*first);
    if (margin == 1) s.state |= kRtStateMargin1;
    if (margin == 2) s.state |= kRtStateMargin2;
    if (PathSpeed(*first) == 1) s.state |= kRtStateCreeping;
    const double r = core.config->resolution.countsPerUnit;
    const double tms = core.timing->periodMs;
    // Guards both divisions. A step of 100 counts at 1000 counts per unit and a 2 ms cycle is 0.1
    // units per cycle, 0.05 per millisecond and, times 60000, a speed of 3000 units per minute.
    if (r > 0 && tms > 0) {
      s.speed = static_cast<float>(CycleStep(*first) / r / tms * 60000.0);
    }
  }
  return s;
}

void RtCommandHandleState(RtCommand& command) {
  const uint16_t handle = SlotHandle(*command.slot);
  // Without a handle the record goes back untouched, status included.
  if (handle == 0) return;
  const RtHandleState s = RtQueryHandleState(*command.core, handle);
  command.SetStatus(s.status);
  // The four answers lie back to back from byte 14, four bytes each, up to byte 30.
  command.Write<uint32_t>(14, s.words[0]);
  command.Write<uint32_t>(18, s.words[1]);
  command.Write<uint32_t>(22, s.state);
  command.Write<float>(26, s.speed);
}

// ---- translation ------------------------------------------------------------------------------

RtMotionVet RtTranslateMotionRecord(const RtCommand& command, const RtAxisHandleSlot& slot,
                                    uint32_t handleState, RtMotionFrame& frame) {
  const int16_t code = command.header.code;
  // The length is checked in two steps: first the fixed part, so that count and options can be
  // read, then the entries those two call for. Bad lengths and values that are not finite are
  // malformed; a well-formed record asking for something impossible is a bad request, status 16.
  if (command.length < kRtMotionEntriesOffset) return RtMotionVet::kMalformed;
  const uint16_t n = command.Read<uint16_t>(kRtMotionCountOffset);
  uint16_t recordOptions = command.Read<uint16_t>(kRtMotionOptionsOffset);
  const bool condition = IsCondition(code);
  // Code 21 on a slot that probes on its input becomes a probe start with a start input.
  const bool probeOnInput = code == 21 && Has(slot.handleFlags, kHandleProbeOnInput);
  // The two options are added before the entries are counted and the kind is built, so the rest of
  // the translation sees them as if the record had carried them.
  if (probeOnInput) recordOptions |= kRecordOption1 | kRecordOption2;
  const uint32_t used = UsedEntries(code, n, recordOptions);
  if (command.length < kRtMotionEntriesOffset + kRtMotionEntryBytes * used) {
    return RtMotionVet::kMalformed;
  }
  const double feed = command.Read<double>(kRtMotionFeedOffset);
  const double first = command.Read<double>(kRtMotionFirstOffset);
  const double second = command.Read<double>(kRtMotionSecondOffset);
  const bool ownOverrides = code == kOwnOverridesCode;
  // A NaN has to be stopped here: it compares false with 0 and would go on as an ordinary speed.
  if (!std::isfinite(feed)) return RtMotionVet::kMalformed;
  const bool parametersRead = ReadsParameters(code) || ownOverrides;
  if (parametersRead && (!std::isfinite(first) || !std::isfinite(second))) {
    return RtMotionVet::kMalformed;
  }
  // Fields the code does not use are taken as 0 and not read, so leftovers in them cannot make the
  // record malformed.
  const double value = condition ? command.Read<double>(kValueOffset) : 0.0;
  const double secondValue = code == 22 ? command.Read<double>(kSecondValueOffset) : 0.0;
  if (!std::isfinite(value) || !std::isfinite(secondValue)) return RtMotionVet::kMalformed;
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t at = kRtMotionEntriesOffset + kRtMotionEntryBytes * i;
    if (!std::isfinite(command.Read<double>(at + kRtNameBytes))) return RtMotionVet::kMalformed;
  }
  // A count of 0 in a line record passes the length check, as no entries are called for, and is
  // refused here.
  if (n < 1 || n > kRtMotionMaxAxes) return RtMotionVet::kBadRequest;
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t at = kRtMotionEntriesOffset + kRtMotionEntryBytes * i;
    // Centre entries and a probe move's values carry no axis name, so their name bytes are left
    // unchecked.
    if (IsAxisEntry(code, n, i) && !HasZeroByte(command.record + at)) {
      return RtMotionVet::kBadRequest;
    }
  }

  if (code == kHomingCode && (recordOptions & ~kHomingOptions) != 0) {
    return RtMotionVet::kBadRequest;
  }
  // The caller's frame is first written here, after the last refusal, so a refused record leaves
  // it unchanged.
  frame = RtMotionFrame{};
  uint32_t kind = 0;
  if (IsCircle(code)) kind |= kRtMotionCircular;
  if (ownOverrides) kind |= kRtMotionDistances;
  if (code == 6 || ownOverrides) kind |= kRtMotionInterpolated;
  // A first guess from the state passed in; RtCommandMotion settles this bit again once the handle
  // is certain.
  if (Has(handleState, kRtStateOptionsGiven)) kind |= kRtMotionQueued;
  if (Has(recordOptions, kRecordIncremental)) kind |= kRtMotionIncremental;

  if (code == kHomingCode) kind |= HomingKind(recordOptions);
  if (condition) {
    kind |= ConditionKind(code, recordOptions, probeOnInput);
    // A condition move joins the queue only when its record asks to wait for the start.
    if (!Has(recordOptions, kRecordWaitToStart)) kind &= ~uint32_t{kRtMotionQueued};
  }
  // A condition move's option bits became kind bits; the rest pass on.
  uint32_t options = condition             ? recordOptions & ~uint32_t{kConditionOptionBits}
                     : code == kHomingCode ? recordOptions & ~uint32_t{kHomingOptions}
                                           : recordOptions;
  if (code == 8 || code == 10) options |= kRtMotionCounterClockwise;
  // Goes with the first send of a polled attachment and is left out when the record comes back
  // marked by Restart.
  if ((slot.kindFlags & kRtAttachmentKindMask) == kAttachmentPolled &&
      !Has(command.header.flags, kRtCommandRestart)) {
    options |= kOptionAttached;
  }
  if (feed < 0) {
    // The feed's sign carries a choice, not a speed: code 6 with feed -1 gives option 0x40, speed
    // 0 and no interpolated bit. The exact comparisons are sound because -1 and -2 have exact
    // double values.
    options |= feed == -1.0 ? kOptionRapid : feed == -2.0 ? kOptionFeedMinus2 : kOptionOtherFeed;
    kind &= ~uint32_t{kRtMotionInterpolated};
  }
  if (Has(slot.handleFlags, kRtHandleAbsoluteMoveLow)) options |= kOptionAbsoluteLow;
  // This is how a stop asked for while idle reaches the motion command; Start then meets it as
  // status 75 and uses the request up.
  if (Has(slot.handleFlags, kRtHandleStopWhileIdle)) options |= kOptionStopWhileIdle;

  frame.kind = kind;
  frame.options = options;
  frame.statusWord = nullptr;  // the poll follows the handle's state
  frame.handle = SlotHandle(slot);
  frame.count = n;
  frame.speed = feed < 0 ? 0.0 : feed;
  if (ReadsParameters(code)) {
    frame.acceleration = first;
    frame.deceleration = second;
  }
  frame.value3 = value;
  frame.value4 = secondValue;
  if (ReadsPoint(code)) {
    frame.point = command.Read<uint16_t>(kConditionOffset);
    // The byte is read as signed: 255 becomes -1 and, for an output-value move, selects the
    // negative sign.
    frame.polarity = static_cast<int8_t>(command.Read<uint8_t>(kConditionOffset + 2));
  }
  frame.endPoint = command.Read<uint16_t>(kEndPointOffset);
  frame.endPolarity = command.Read<uint8_t>(kEndPolarityOffset);
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t at = kRtMotionEntriesOffset + kRtMotionEntryBytes * i;
    std::memcpy(frame.entries[i].name, command.record + at, kRtNameBytes);
    frame.entries[i].value = command.Read<double>(at + kRtNameBytes);
  }
  // The second entry holds the radius as its value and is recognised by its name. The whole field
  // is cleared first, since this entry's name was not checked and the six letters are copied
  // without a closing zero.
  if (IsRadiusForm(code)) {
    std::memset(frame.entries[1].name, 0, sizeof frame.entries[1].name);
    std::memcpy(frame.entries[1].name, "RADIUS", 6);
  }
  return RtMotionVet::kOk;
}

// ---- the codes ----------------------------------------------------------------------------------

void RtCommandMotion(RtCommand& command) {
  const int16_t code = command.header.code;
  if (!(code == kOwnOverridesCode || (code >= 5 && code <= 10) || code == kHomingCode ||
        IsCondition(code))) {
    command.SetStatus(RtCommandStatus::kBadCode);
    return;
  }
  RtAxisHandleSlot& slot = *command.slot;
  const bool started = Has(command.header.flags, kRtCommandStarted);
  if (started) {
    const uint16_t handle = SlotHandle(slot);
    // The slot lost its handle while the record was under way, for instance because a stop let go
    // of it. The record ends with no state to judge by.
    if (handle == 0) {
      Finish(command);
      return;
    }
    Poll(command, handle);
    return;
  }
  // A start: the record is vetted before anything changes.
  RtMotionFrame frame;
  // Asks for the state before a handle may exist, so that the vetting can run without creating one
  // for a record that is then refused.
  const uint32_t optionsGiven =
      RtQueryHandleState(*command.core, SlotHandle(slot)).state & kRtStateOptionsGiven;
  switch (RtTranslateMotionRecord(command, slot, optionsGiven, frame)) {
    case RtMotionVet::kMalformed:
      RtRefuseMalformed(command);
      return;
    case RtMotionVet::kBadRequest:
      command.SetStatus(kBadRequest);
      return;
    case RtMotionVet::kOk:
      break;
  }
  // Comes after the vetting, so a bad record is refused at once and not only when the slot becomes
  // free.
  if (Has(slot.kindFlags, kRtSlotBusy)) {
    Restart(command);
    return;
  }
  // Has to be read before EnsureHandle, which fills the slot; Start needs it to know whether a
  // refusal should release the handle.
  const bool handleCreated = SlotHandle(slot) == 0;
  const uint16_t handle = EnsureHandle(command);
  if (handle == 0) return;
  // The state of the handle the command will use (a created one has no options).
  const RtHandleState state = RtQueryHandleState(*command.core, handle);
  frame.handle = handle;
  const bool queues =
      !IsCondition(code) || Has(command.Read<uint16_t>(kRtMotionOptionsOffset), kRecordWaitToStart);
  if (Has(state.state, kRtStateOptionsGiven) && queues) {
    frame.kind |= kRtMotionQueued;
  } else {
    frame.kind &= ~uint32_t{kRtMotionQueued};
  }
  Start(command, frame, handleCreated);
}

// Code 4. A handle whose state keeps 0x8 while its release only closes the queue would be
// repeated for ever: at most two passes per send, and the record stays pending.
void RtCommandStopMotion(RtCommand& command) {
  RtAxisHandleSlot& slot = *command.slot;
  RtCoreDescriptor& core = *command.core;
  const uint16_t handle = SlotHandle(slot);
  if (handle == 0) {
    // With nothing to release, a slot still marked as started keeps the request, and the next
    // motion start is answered in place of moving.
    if (Has(slot.handleFlags, kRtHandleMotionStarted)) slot.handleFlags |= kRtHandleStopWhileIdle;
    command.header.pending = kRtFinished;
    slot.coreHandle = 0;
    return;
  }
  // On a first send, pass one releases the handle and pass two looks at what is left. If the
  // handle is gone, the stop is finished; if its motion still runs, the record stays pending and a
  // later send comes in as already started; if it has reached its target, it is released again and
  // the stop ends.
  for (int pass = 0; pass < 2; ++pass) {
    ClearHandleFlags(slot, kRtHandleMotionStarted | kRtHandleStopWhileIdle);
    const bool wasStarted = Has(command.header.flags, kRtCommandStarted);
    command.header.flags |= kRtCommandStarted;
    command.header.pending = kRtNotFinished;
    RtHandleState state = RtQueryHandleState(core, handle);
    // A target counter of 0 counts as being at the target, and the movement-ready bit is dropped,
    // so the checks below do not wait for a motion that never was.
    if (state.words[0] == 0) {
      state.state = (state.state | kRtStateTargetReached) & ~uint32_t{kRtStateMovementReady};
    }
    if (state.status != kOk) {
      command.header.pending = kRtFinished;
      slot.coreHandle = 0;
      return;
    }
    if (wasStarted) {
      if (!Has(state.state, kRtStateTargetReached | kRtStateFromMotion0)) return;
      // Movement-ready holds back the release. Once the target is reached, the event bit is
      // raised, by an atomic or that leaves the other event bits alone, and the record waits for a
      // later send.
      if (Has(state.state, kRtStateMovementReady)) {
        if (Has(state.state, kRtStateTargetReached)) {
          core.config->motionEventFlag->fetch_or(kStopRequestedEvent);
        }
        return;
      }
    }
    command.SetStatus(static_cast<int16_t>(RtReleaseMotionHandle(core, handle)));
    // A failed release reports its status and leaves both the record pending and the handle in the
    // slot.
    if (command.header.status != kOk) return;
    if (!Has(state.state, kRtStateFromMotion0) && wasStarted) {
      command.header.pending = kRtFinished;
      slot.coreHandle = 0;
      return;
    }
  }
}

// ---- axis status --------------------------------------------------------------------------------

namespace {

constexpr uint32_t kCompositeAbscissa = 0x2;
constexpr uint32_t kCompositeOrdinate = 0x4;
constexpr uint16_t kGearBalancing = 0x8;
constexpr uint16_t kConfig3NoTravelStatus = 0x10;
constexpr uint16_t kConfig2StatusFlag9 = 0x200;

uint32_t Word32(const uint8_t* image, uint32_t at) {
  // An axis without this image shows 0 and not an error.
  return image != nullptr ? RtLoad<uint32_t>(image + at) : 0;
}

void InterfaceValues(const RtAxis& axis, uint32_t values[3]) {
  const RtAxisInterface& c = axis.command;
  // The interface type decides where the three values lie; types 100 to 102 use the second block,
  // the others listed the first. An unlisted type writes nothing and leaves the zeros set by
  // RtAxisStatus.
  switch (c.type) {
    case 210:
    case 220:
      values[0] = Word32(c.block1, 16);
      values[1] = Word32(c.block1, 20);
      values[2] = Word32(c.block1, 4);
      break;
    case 200:
    case 201:
      values[0] = Word32(c.block1, 20);
      values[1] = Word32(c.block1, 24);
      values[2] = Word32(c.block1, 16);
      break;
    case 100:
    case 101:
    case 102:
      values[0] = Word32(c.block2, 20);
      values[1] = Word32(c.block2, 44);
      values[2] = Word32(c.block2, 4);
      break;
    case 300:
      values[0] = Word32(c.block1, 0);
      if (c.block1 != nullptr) {
        // This value has 16 bits and a sign, so it is widened as signed: -2 becomes 0xFFFFFFFE,
        // not 0xFFFE.
        values[1] = static_cast<uint32_t>(static_cast<int32_t>(RtLoad<int16_t>(c.block1 + 4)));
      }
      values[2] = Word32(c.block1, 26);
      break;
    default:
      break;
  }
}

bool Bit(uint32_t word, int n) { return ((word >> n) & 1u) != 0; }

// Codes 7 and 8 give 0x4000000 and 0x8000000, the same bits the travel check at the end of
// RtAxisStatus raises, so a reader of word A cannot tell the two causes apart by these bits.
uint32_t ErrorBits(uint8_t code) {
  switch (code) {
    case 1:
      return 0x8;
    case 2:
      return 0x10;
    case 3:
      return 0x20;
    case 4:
      return 0x40;
    case 5:
      return 0x800;
    case 6:
      return 0x2000000;
    case 7:
      return 0x4000000;
    case 8:
      return 0x8000000;
    case 9:
      return 0x10000000;
    default:
      return 0;
  }
}

void AxisBits(const RtCoreDescriptor& core, const RtAxis& a, uint32_t& A, uint32_t& B) {
  // Bits are added to both words and none is cleared, so what the caller set beforehand stays.
  const uint32_t state = a.stateFlags, start = a.startFlags, marker = a.markerFlags;
  const uint32_t group = a.groupFlags, latch = a.latchFlags;
  if (a.command.channel == 0) A |= 0x1;
  if (Has(state, kRtStateSpecialPhases)) A |= 0x2;
  if (Bit(state, 1)) A |= 0x4;
  A |= ErrorBits(a.errorCode);
  if (InWindow(a) == 1) A |= 0x80;
  if (Bit(start, 0)) A |= 0x200;
  if (Bit(state, 3)) A |= 0x400;
  if (Bit(start, 4) && Bit(start, 5)) A |= 0x1000;
  if (Bit(a.modeA, 1)) A |= 0x1000000;
  if (const RtAxisPosition* p = a.position) {
    const uint32_t loop = p->optionFlags, supervision = p->modeWord;
    if (Bit(loop, 2)) A |= 0x100;
    // Four neighbouring bits move as one field: bits 5 and 6 set (0x60) shift down to 3 and up to
    // 0x6000.
    A |= ((supervision >> 5) & 0xFu) << 13;  // supervision 5..8 -> 0x2000..0x10000
    if (Bit(supervision, 4)) A |= 0x20000;
    B |= (loop >> 5) & 0xFu;  // loop 5..8 -> 0x1..0x8
  }
  if (const RtMotionBlock* block = a.interpolationBlock) {
    A |= 0x80000;
    // The four motion phases exclude each other, and a path speed of 1 wins over the accelerating
    // and decelerating marks. Creeping goes to word A, the other three to word B.
    if (PathSpeed(*block) == 1) {
      A |= 0x200000;
    } else if (Has(block->flags[4], kRtBlock5Accelerating)) {
      B |= 0x2000;
    } else if (Has(block->flags[4], kRtBlock5Decelerating)) {
      B |= 0x4000;
    } else {
      B |= 0x8000;
    }
  }
  if (Bit(state, 2)) B |= 0x10;
  if (Bit(latch, 12)) B |= 0x20;
  B |= ((a.modeB >> 14) & 0x7u) << 6;  // mode B 14..16 -> 0x40..0x100
  if (Bit(marker, 2)) B |= 0x200;
  if (a.gantryPartner != nullptr && a.gantryGear != nullptr &&
      !Has(a.gantryGear->state, kGearBalancing)) {
    B |= 0x400;
  }
  if (Bit(marker, 5)) B |= 0x800;
  if (Bit(marker, 6)) B |= 0x1000;
  if (Bit(marker, 7)) B |= 0x10000;
  if (Bit(start, 5)) B |= 0x20000;
  if (Bit(marker, 14)) B |= 0x100000;
  if (Bit(marker, 15)) B |= 0x200000;
  if (Bit(group, 7) || Bit(group, 8)) B |= 0x800000;
  if (Bit(start, 12)) B |= 0x1000000;
  if (Bit(group, 9)) B |= 0x2000000;
  // Tests a bit of word A that was set further up, so it has to stay behind that line.
  if (Has(A, 0x400) && (Has(core.config->flags2, kConfig2StatusFlag9) || Bit(start, 14) ||
                        Bit(start, 13) || (Bit(marker, 2) && !Bit(group, 5)))) {
    B |= 0x10000000;
  }
}

}  // namespace

void RtAxisStatus(RtCoreDescriptor& core, RtAxisStatusFrame& frame) {
  // The answer is cleared first, so an unknown name returns its status with zero words and values.
  frame.status = 0;
  frame.wordA = frame.wordB = 0;
  for (uint32_t& v : frame.values) v = 0;
  RtAxis* named = RtFindAxisByName(core, frame.name);
  if (named == nullptr) {
    frame.status = static_cast<int16_t>(RtCommandStatus::kNotAnAxis);
    return;
  }
  uint32_t A = 0, B = 0;
  const RtAxis* axis = named;
  if (Has(named->compositeFlags, kRtCompositeVirtual)) {
    A |= 0x400000;
    if (InWindow(*named) == 1) A |= 0x80;
    for (int i = 0; i < 3; ++i) {
      const RtAxis* p = named->physical[i];
      if (p != nullptr && p->interpolationBlock != nullptr) A |= 0x80000;
    }
    const RtAxis* p0 = named->physical[0];
    const RtAxis* p1 = named->physical[1];
    // Both physical axes must be referenced, by the same state bit that AxisBits reports as 0x4,
    // before the virtual axis borrows the flags of one of them.
    const bool referenced =
        p0 != nullptr && p1 != nullptr && Bit(p0->stateFlags, 1) && Bit(p1->stateFlags, 1);
    // The ordinate reports the flags of the second physical axis, the abscissa those of the first.
    // A virtual axis that is neither takes the short answer below: word B stays 0 and no travel
    // check is made.
    const RtAxis* role = Has(named->compositeFlags, kCompositeOrdinate)   ? p1
                         : Has(named->compositeFlags, kCompositeAbscissa) ? p0
                                                                          : nullptr;
    if (!referenced || role == nullptr) {
      frame.wordA = A;
      return;
    }
    axis = role;
  } else {
    InterfaceValues(*named, frame.values);
  }
  AxisBits(core, *axis, A, B);
  if (axis->resolvedPartner[0] != nullptr || axis->resolvedPartner[1] != nullptr) {
    A |= 0x100000;
    // The margins are asked for only while the axis has a block to interpolate.
    if (Has(A, 0x80000)) {
      const int margin = AnticollisionAxisState(*axis);
      if (margin == 1) A |= 0x400000;
      if (margin == 2) A |= 0x800000;
    }
  }
  // For a virtual axis the two limit bits borrowed from the physical axis are dropped, and the
  // travel check below is made on the virtual axis itself.
  if (Has(A, 0x400000)) {
    A &= ~uint32_t{0x4000000 | 0x8000000};
    axis = named;
  }
  if (!Has(core.config->flags3, kConfig3NoTravelStatus)) {
    const RtAxisPosition* record = axis->position;
    // With 0x400 set and a position record at hand, the record's set point is checked; otherwise
    // the actual position is.
    const double source = Has(A, 0x400) && record != nullptr
                              ? static_cast<double>(record->setPoint)
                              : static_cast<double>(axis->actualPosition);
    const double p = source - axis->offsets[0];
    // The last argument is a quarter of a unit in counts, 250 at 1000 counts per unit. Only the
    // result flags are used; the axis is not moved or limited here.
    const RtTravelCheck check =
        RtClampTravel(core, *axis, p, 0.25 * core.config->resolution.countsPerUnit);
    if (check.result != 0) {
      // A non-zero result without the upper-limit bits is reported as the lower limit.
      A |= (check.result & kRtUpperLimitHighByte) != 0 ? 0x4000000u : 0x8000000u;
    }
  }
  frame.wordA = A;
  frame.wordB = B;
}
