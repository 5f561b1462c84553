/*
 * Ends the queued motion of a head, keeps the canned cycle record that each head command carries,
 * and holds the tracking state of the CNC stream. Send, SetParam, Reset, Start and Refusal are
 * written once and take a HeadKindPolicy that selects the channel record, wait list, ring flush
 * and reporting of a head kind. A cycle begins in Start, which moves the block's words into
 * numbered rows and copies them to a new record per node; the parameter setters, refusal check and
 * position read then work on that record. Per-head state sits in arrays indexed by head number.
 */
#include "server/iso/heads/head_block_motion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/executive/manual_axis_commands.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_reset.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

std::array<HeadCycleWords, kHeadAreaCount> g_cycleWords{};

// What Send returns when the command has no channel record of the requested kind.
constexpr int16_t kNoChannel = 9999;

// What differs between the head kinds.
struct HeadKindPolicy {
  IsoChannelRecord* CommandRecord::*channel;
  // The address of the global list pointer, so the list is looked up when Send runs and not when
  // the policy is initialised.
  CommandList** childWaitList;
  void (*flush)(CommandRecord*);
  // The flag on a head command that makes Send call flush when the motion end was answered at
  // once.
  int16_t CommandRecord::*queuedFlag;
  int16_t severity;
  bool jSetsR3;  // CNC: J is R1 and R3 until Q says otherwise
};

// ReportRefusal recognises the CNC kind by this object's address, so policies must be passed by
// reference and not copied.
const HeadKindPolicy kCnc{&CommandRecord::cncChannel,
                          &CncChildWaitList,
                          EndMotionRingCnc,
                          &CommandRecord::queuedMotion,
                          -3,
                          true};
const HeadKindPolicy kDrill{&CommandRecord::drillChannel,
                            &DrillChildWaitList,
                            EndMotionRingForatrice,
                            &CommandRecord::drillQueuedMotion,
                            -5,
                            false};
const HeadKindPolicy kLathe{&CommandRecord::latheChannel,
                            &LatheChildWaitList,
                            EndMotionRingTornio,
                            &CommandRecord::latheQueuedMotion,
                            -4,
                            false};

// A refused request: a CNC head's report names its program and block; the other kinds log
// the plain text until their own head reports exist.
void ReportRefusal(const HeadKindPolicy& k, CommandRecord* channel, int16_t status) {
  if (&k == &kCnc) {
    ReportHeadErrorCnc(channel, MessageId::MotionRequestError, status);
  } else {
    ReportMotionRefusal(status, k.severity);
  }
}

IsoChannelRecord* ChannelOf(const HeadKindPolicy& k, CommandRecord* channel) {
  return channel != nullptr ? channel->*k.channel : nullptr;
}

// ---- send ----

int16_t Send(const HeadKindPolicy& k, CommandRecord* channel, bool always = false) {
  // Offers a motion end request for every head command of the channel. The result is kStepDone
  // when nothing was queued or all were answered at once, kStepWait when at least one is pending,
  // and kStepError at the first refusal. With always set, the requests go out even if motionQueued
  // is 0.
  IsoChannelRecord* record = ChannelOf(k, channel);
  if (record == nullptr) return kNoChannel;
  HeadArea* area = GetHeadArea(record->headNumber);
  HeadCycleWords* words = GetHeadCycleWords(record->headNumber);
  if (area == nullptr) return kStepDone;
  words->motionStarted = 1;
  area->gGroups[kGGroupMotionState] = kMotionStateRapid;
  // The motion end closes the head's path mode: the next feed move opens it again, for the
  // program's next block or the next program's head commands.
  if (CncMotionWords* motion = GetCncMotionWords(record->headNumber)) {
    motion->rapidPending = 1;
    motion->pathModeActive = 0;
  }
  // The motion state words above change on every call; only the requests below depend on the
  // queued flag.
  if (words->motionQueued == 0 && !always) return kStepDone;
  words->motionQueued = 0;
  // Cleared before the first request, so the mask built in the loop holds just the nodes pending
  // from this round.
  record->allChildrenBits = 0;
  record->doneChildrenBits = 0;
  int pending = 0;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* h = node->headCommand;
    if (h == nullptr) continue;
    VosDrvCommandRecord end{};
    end.code = kPathModeEndCode;
    end.id = h->handle;
    end.length = sizeof end;
    h->motionOpen = h->handle;
    ArgumentRecord* argument = h->requestArgument;
    if (argument == nullptr) {
      argument = NewArgumentWith(&end, sizeof end);
    } else {
      // A block still attached from an earlier request is reused. It is zeroed first so that no
      // old bytes remain behind the shorter record.
      std::memset(argument->data, 0, sizeof argument->data);
      std::memcpy(argument->data, &end, sizeof end);
      argument->length = sizeof end;
    }
    if (argument == nullptr) {
      ReportRefusal(k, channel, static_cast<int16_t>(DriverStatus::CallFailed));
      return kStepError;
    }
    h->requestArgument = argument;
    auto* request = reinterpret_cast<VosDrvCommandRecord*>(argument->data);
    // A returned list means the request is pending and the head command must wait there. Null
    // means it has been answered already, with the outcome in the request itself.
    CommandList* list = OfferHeadRequest(request, kPathModeEndCode, h);
    if (list != nullptr) {
      record->allChildrenBits |= node->doneBit;
      h->commandCode = kMotionEndWaitCode;
      if (h->owner != nullptr) {
        // The present owner is remembered as the list to go back to, and has to be read before the
        // move.
        h->returnList = h->owner;
        CommandPool.MoveCommand(h->owner, list, h);
      }
      ++pending;
      continue;
    }
    if (IsRefused(*request)) {
      ReportRefusal(k, channel, request->status);
      // The status was reported first because the request lives inside this argument block. The
      // pointer is cleared so that the next send does not reuse a recycled block.
      ArgumentPool.RecycleArgument(ArgumentList, argument);
      h->requestArgument = nullptr;
      return kStepError;
    }
    ArgumentPool.RecycleArgument(ArgumentList, argument);
    h->requestArgument = nullptr;
    if (h->*k.queuedFlag != 0) k.flush(h);
  }
  if (pending == 0) return kStepDone;
  // The channel waits once for all its pending nodes. If it already sits in the wait list it is
  // left there, so returnList does not come to point at the wait list itself.
  if (*k.childWaitList != nullptr && channel->owner != nullptr &&
      channel->owner != *k.childWaitList) {
    channel->returnList = channel->owner;
    CommandPool.MoveCommand(channel->owner, *k.childWaitList, channel);
  }
  return kStepWait;
}

// ---- cycle records ----

void SetParam(const HeadKindPolicy& k, CommandRecord* channel, int16_t kind, double value) {
  // Here kind is a zero-based row index, applied to every node that has a cycle record. Kind -1
  // zeroes baseOffset and ignores value; kinds outside 0 to 9 do nothing.
  IsoChannelRecord* record = ChannelOf(k, channel);
  if (record == nullptr) return;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CannedCycleRecord* cycle = node->headCommand != nullptr ? CycleOf(node->headCommand) : nullptr;
    if (cycle == nullptr) continue;
    if (kind == -1) {
      cycle->baseOffset = 0.0;
    } else if (kind >= 0 && kind <= 9 && kind != 6) {
      cycle->rows[kind] = value;
      if (kind == 5) cycle->rows[6] = value * 0.9;
    }
  }
}

// Drops the cycle record of each head command and marks the head as having no active cycle. Nodes
// without a record keep their flags as they are.
void Reset(const HeadKindPolicy& k, CommandRecord* channel) {
  IsoChannelRecord* record = ChannelOf(k, channel);
  if (record == nullptr) return;
  HeadCycleWords* words = GetHeadCycleWords(record->headNumber);
  if (words == nullptr) return;
  words->activeCycleCode = kCycleResetCode;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* h = node->headCommand;
    if (h == nullptr || h->cannedCycle == nullptr) continue;
    {
      win32::Guard guard(AllocatorLock());
      ReleaseBlock(h->cannedCycle);
    }
    // Cleared so that CycleOf returns null and a second Reset does not release the same block
    // again.
    h->cannedCycle = nullptr;
    h->inCycle = 0;
    h->holdRequest = 0;
  }
  words->cycleActive = 0;
}

// Resolves a one-based slot number to its table entry: kind 1 is a single axis, kinds 2 and 3 are
// the two halves of a virtual pair. An unmapped slot or an index outside its table leaves the
// result empty, which ReadAxisPosition treats as no axis.
CycleAxis AxisOfSlot(const ChannelHeadRecord& node, int16_t mapped) {
  CycleAxis a{};
  if (mapped < 1 || mapped > kHeadNodeSlots) return a;
  const HeadSlot& slot = node.slots[mapped - 1];
  if (slot.kind == 1 && slot.index >= 0 && slot.index < kAxisTableSlots) {
    a.kind = 1;
    a.axis = AxisTable[slot.index];
  } else if ((slot.kind == 2 || slot.kind == 3) && slot.index >= 0 &&
             slot.index < kVirtualAxesTableSlots) {
    a.kind = slot.kind;
    a.pair = VirtualAxesTable[slot.index];
  }
  return a;
}

// The cycle axis (the head's third mapped slot), the two plane axes and the node's spindle
// with its motor axis.
void TakeNodeAxes(CannedCycleRecord& c, const ChannelHeadRecord& node, const HeadArea& area) {
  c.cycleAxis = AxisOfSlot(node, area.axisIndexMap[2]);
  c.secondAxis = AxisOfSlot(node, area.axisIndexMap[0]);
  c.thirdAxis = AxisOfSlot(node, area.axisIndexMap[1]);
  // Without a bound spindle in range the function stops here, and the motor axis is not looked at
  // either.
  if (node.spindleBound == 0 || node.spindleIndex < 0 || node.spindleIndex >= kSpindleTableSlots) {
    return;
  }
  c.spindleKind = 4;
  c.spindle = SpindleTable[node.spindleIndex];
  if (node.spindleAxisBound != 0 && node.spindleAxisIndex >= 0 &&
      node.spindleAxisIndex < kAxisTableSlots && AxisTable[node.spindleAxisIndex] != nullptr) {
    c.spindleHasAxis = 1;
    c.spindleAxis = AxisTable[node.spindleAxisIndex];
  }
}

// The pitch G84 takes without F: the active tool's (in mm when its row says inches and the
// head works in mm), else the head's.
double TapPitch(const HeadArea& area, const HeadCycleWords& words) {
  const int row = area.toolInSpindleRow;
  // No tool in the spindle, or a row outside the tool table, falls back to the head's own pitch.
  if (area.toolInSpindle <= 0 || row < 0 || row >= kHeadToolRowCount) return words.pitch;
  const ToolRow& tool = area.tools[row];
  // A pitch of 0.05 flagged as inches becomes 1.27 in a millimetre head. An inch head takes the
  // row's number unchanged.
  return tool.FlagMMInchPasso != 0 && area.inchMode == 0 ? tool.Passo * 25.4 : tool.Passo;
}

// Starts the cycle named by the block's motion word, or ends the active one when the block names
// another motion. The words it uses are consumed by clearing their flags, so a second call on the
// same block finds no motion word.
template <class Block>
void Start(const HeadKindPolicy& k, CommandRecord* channel, Block& b) {
  IsoChannelRecord* record = ChannelOf(k, channel);
  if (record == nullptr) return;
  HeadArea* area = GetHeadArea(record->headNumber);
  HeadCycleWords* words = GetHeadCycleWords(record->headNumber);
  if (area == nullptr) return;
  IsoAddressWords& w = b.words;
  const int16_t code = w.motionFlag != 0 ? w.motionCode : int16_t{0};
  const bool cycle = code == 33 || code == 34 || (code >= 81 && code <= 89);
  w.motionFlag = 0;
  w.motionCode = 0;
  if (!cycle) {
    // Only the active mark goes. The records stay on the head commands until Reset or the next
    // cycle replaces them.
    words->cycleActive = 0;
    return;
  }
  // Code 84 becomes the text "G84 ", with the trailing space that TappingCycleOf compares. The
  // accepted codes all have two digits, which this spelling relies on.
  char cycleWord[5] = {'G', static_cast<char>('0' + code / 10), static_cast<char>('0' + code % 10),
                       ' ', '\0'};
  words->activeCycleCode = code;

  // Index n holds row R(n+1). On a CNC head J 5, a cycle axis value of -20 and F 100 give R1 = 5,
  // R2 = -20, R3 = 5 and R4 = 100; on the other kinds R3 stays 0 until Q sets it.
  double r[kCycleRows] = {};
  const int cycleSlot = area->axisIndexMap[2] - 1;
  if (w.jFlag != 0) {
    r[0] = w.jValue;
    if (k.jSetsR3) r[2] = w.jValue;
  }
  if (cycleSlot >= 0 && cycleSlot < kIsoBlockAxes && b.axisFlag[cycleSlot] != 0) {
    r[1] = b.axisValue[cycleSlot];
  }
  // Has to come after J, so that a programmed Q replaces the R3 that J supplied.
  if (w.qFlag != 0) r[2] = w.qValue;
  // The block's own F wins over the modal feed. With neither, R4 stays 0, and CycleRowsRefusal
  // turns that down for codes 81 to 86.
  if (w.fFlag != 0) {
    r[3] = w.fValue;
  } else if (words->feedProgrammed != 0) {
    r[3] = area->feed;  // the program's modal feed
  }
  if (w.kFlag != 0) r[4] = w.kValue;
  // I 10 gives R6 = 10, R7 = 9 and R8 = 0.05. H is read afterwards so that it can replace that
  // default in R8.
  if (w.iFlag != 0) {
    r[5] = w.iValue;
    r[6] = w.iValue * 0.9;
    r[7] = 0.05;
  }
  if (w.hFlag != 0) r[7] = w.hValue;
  if (w.dxFlag != 0) r[8] = w.dxValue;
  if (w.dyFlag != 0) r[9] = w.dyValue;
  if (w.sFlag != 0) area->speed = area->speed2 = w.sValue;
  // An absent M word becomes -1 and matches nothing, so the direction set by an earlier block
  // stays in force. If both slots name a direction, the second wins.
  const int32_t mCodes[2] = {w.mA1Flag != 0 ? w.mA1 : -1, w.mA2Flag != 0 ? w.mA2 : -1};
  for (int32_t m : mCodes) {
    if (m == 3 || m == 13) area->spindleDirection = 0;
    if (m == 4 || m == 14) area->spindleDirection = 1;
  }
  // Replaces the modal feed taken above: a tapping cycle without F runs on a pitch, not on a feed
  // rate.
  if (code == 84 && w.fFlag == 0) r[3] = TapPitch(*area, *words);
  // The sign carries the direction: 1000 with direction 1 gives -1000. S and the M words must have
  // been taken by now.
  const double speed = area->spindleDirection == 1 ? -area->speed : area->speed;

  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* h = node->headCommand;
    if (h == nullptr) continue;
    CannedCycleRecord* c = nullptr;
    {
      // The old record is released and the new one allocated under one hold of the allocator lock.
      win32::Guard guard(AllocatorLock());
      ReleaseBlock(h->cannedCycle);
      c = static_cast<CannedCycleRecord*>(AllocateBlock(sizeof(CannedCycleRecord)));
    }
    h->cannedCycle = c;
    c->phase = 1;
    c->peckCounter = 0;
    std::memcpy(c->cycleWord, cycleWord, sizeof cycleWord);
    TakeNodeAxes(*c, *node, *area);
    c->spindleSpeed = speed;
    c->rowCount = kCycleRows;
    c->baseOffset = 0.0;
    std::memcpy(c->rows, r, sizeof r);
    if (code == 84) c->rows[5] = speed;
  }
  // Packs the first two letters, the first in the low byte: 'G' and '8' give 0x3847. Refusal only
  // tests the value for being nonzero.
  words->cycleActive = static_cast<int16_t>(cycleWord[0] | (cycleWord[1] << 8));

  // The words read are taken; F, S and the M slots stay for the block's other steps.
  w.jFlag = 0;
  // Only the cycle axis is taken from the axis words; the flags of the other axes stay set.
  if (cycleSlot >= 0 && cycleSlot < kIsoBlockAxes) b.axisFlag[cycleSlot] = 0;
  w.qFlag = 0;
  w.kFlag = 0;
  w.iFlag = 0;
  w.hFlag = 0;
  w.dxFlag = 0;
  w.dyFlag = 0;
}

}  // namespace

// Gives null for a head number outside the table, so callers have to test the result.
HeadCycleWords* GetHeadCycleWords(int16_t head) {
  if (head < 0 || head >= kHeadAreaCount) return nullptr;
  return &g_cycleWords[static_cast<size_t>(head)];
}

void ClearHeadCycleWords(int16_t head) {
  if (HeadCycleWords* w = GetHeadCycleWords(head)) *w = HeadCycleWords{};
}

// The command holds the record as an untyped pointer. The cast fits because Start and
// PrepareDrillAxisMove allocate a CannedCycleRecord for it.
CannedCycleRecord* CycleOf(const CommandRecord* command) {
  return command != nullptr ? static_cast<CannedCycleRecord*>(command->cannedCycle) : nullptr;
}

// The motion end is sent only in a call where the flush had nothing to do. When moves were
// flushed, the channel passes to the look-ahead thread and the step waits.
int16_t SendCncBlockMotion(CommandRecord* channel) {
  // Queued look-ahead moves go out before the block's motion ends.
  const int16_t flushed = FlushLookAheadBlocks(channel);
  if (flushed == kLookAheadRefused) return kStepError;
  if (flushed != 0) {
    HandToLookAheadThread(channel);
    return kStepWait;
  }
  return Send(kCnc, channel);
}
int16_t SendDrillBlockMotion(CommandRecord* channel) { return Send(kDrill, channel); }
int16_t SendLatheBlockMotion(CommandRecord* channel) { return Send(kLathe, channel); }
// The End variants send the motion end even when no motion is queued. The CNC one goes straight to
// Send, without the look-ahead flush.
int16_t EndCncHeadMotion(CommandRecord* channel) { return Send(kCnc, channel, true); }
int16_t EndDrillHeadMotion(CommandRecord* channel) { return Send(kDrill, channel, true); }
int16_t EndLatheHeadMotion(CommandRecord* channel) { return Send(kLathe, channel, true); }

void SetCncAxisMoveParam(CommandRecord* channel, int16_t kind, double value) {
  SetParam(kCnc, channel, kind, value);
}
void SetDrillAxisMoveParam(CommandRecord* channel, int16_t kind, double value) {
  SetParam(kDrill, channel, kind, value);
}
void SetLatheAxisMoveParam(CommandRecord* channel, int16_t kind, double value) {
  SetParam(kLathe, channel, kind, value);
}

void ResetCncCycleBuffers(CommandRecord* channel) { Reset(kCnc, channel); }
void ResetDrillCycleBuffers(CommandRecord* channel) { Reset(kDrill, channel); }
void ResetLatheCycleBuffers(CommandRecord* channel) { Reset(kLathe, channel); }

// Builds the cycle record of one node from its drill settings instead of a block's words. The
// values go to drillPositions and the drill speed and feeds, not to the numbered rows that Start
// fills.
void PrepareDrillAxisMove(ChannelHeadRecord* node, int16_t head) {
  HeadArea* area = GetHeadArea(head);
  HeadCycleWords* words = GetHeadCycleWords(head);
  CommandRecord* h = node != nullptr ? node->headCommand : nullptr;
  if (area == nullptr || words == nullptr || h == nullptr) return;
  const DrillNodeSettings& d = node->drill;
  CannedCycleRecord* c = nullptr;
  {
    win32::Guard guard(AllocatorLock());
    words->cycleActive = 1;
    // Keeps the low 16 bits of the type code, which are the first two of its four letters.
    words->activeCycleCode = static_cast<int16_t>(d.typeCode & 0xFFFF);
    ReleaseBlock(h->cannedCycle);
    c = static_cast<CannedCycleRecord*>(AllocateBlock(sizeof(CannedCycleRecord)));
  }
  h->cannedCycle = c;
  // After a failed allocation the head command holds a null record, which CycleOf reports as no
  // cycle.
  if (c == nullptr) return;
  c->phase = 1;
  c->peckCounter = 0;
  // The operation's four letters, the first in the lowest byte.
  for (int i = 0; i < 4; ++i) c->cycleWord[i] = static_cast<char>((d.typeCode >> (8 * i)) & 0xFF);
  TakeNodeAxes(*c, *node, *area);
  // The settings' values in their order: H the approach, Z the depth, then K, Q, KI, Fast.
  const double positions[6] = {d.h, d.z, d.k, d.q, d.ki, d.fast};
  std::copy(std::begin(positions), std::end(positions), std::begin(c->drillPositions));
  c->drillSpeed = d.speed;
  c->drillFeed = d.feed;
  c->drillBackFeed = d.backFeed;
}

// Checks the rows before a cycle moves; an empty MessageId means there is no objection. With code
// 81, R1 = 5, R2 = -20 and R4 = 100 pass, while R1 = -25 is below the bottom and refused. Equal
// approach and bottom pass.
MessageId CycleRowsRefusal(int16_t code, double r1, double r2, double r4) {
  // The cycles that rapid to the approach and feed to the bottom at R4 (G84's is the pitch).
  if (code < 81 || code > 86) return MessageId{};
  // Written as a negated comparison so that a NaN is refused along with zero and negative values;
  // the second test catches infinity.
  if (!(r4 > 0.0) || !std::isfinite(r4)) return MessageId::CycleFeedMissing;
  if (r1 < r2) return MessageId::CycleApproachBelowBottom;
  return MessageId{};
}

namespace {

MessageId Refusal(const HeadKindPolicy& k, CommandRecord* channel) {
  IsoChannelRecord* record = ChannelOf(k, channel);
  const HeadCycleWords* words = record != nullptr ? GetHeadCycleWords(record->headNumber) : nullptr;
  if (words == nullptr || words->cycleActive == 0) return MessageId{};
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    const CannedCycleRecord* c =
        node->headCommand != nullptr ? CycleOf(node->headCommand) : nullptr;
    if (c == nullptr) continue;
    // The first node with a record speaks for the channel, because Start copies the same R1, R2
    // and R4 to every node.
    return CycleRowsRefusal(words->activeCycleCode, c->rows[0], c->rows[1], c->rows[3]);
  }
  return MessageId{};
}

}  // namespace

MessageId CncCycleRefusal(CommandRecord* channel) { return Refusal(kCnc, channel); }
MessageId LatheCycleRefusal(CommandRecord* channel) { return Refusal(kLathe, channel); }

// The policy and the block member must belong to the same head kind. Without a current block
// nothing is started.
void StartCncCannedCycle(CommandRecord* channel) {
  IsoChannelRecord* r = ChannelOf(kCnc, channel);
  if (r != nullptr && r->currentBlock != nullptr) Start(kCnc, channel, r->currentBlock->cnc);
}
void StartDrillCannedCycle(CommandRecord* channel) {
  IsoChannelRecord* r = ChannelOf(kDrill, channel);
  if (r != nullptr && r->currentBlock != nullptr) Start(kDrill, channel, r->currentBlock->drill);
}
void StartLatheCannedCycle(CommandRecord* channel) {
  IsoChannelRecord* r = ChannelOf(kLathe, channel);
  if (r != nullptr && r->currentBlock != nullptr) Start(kLathe, channel, r->currentBlock->lathe);
}

CannedCycleRecord* TappingCycleOf(const CommandRecord* command) {
  CannedCycleRecord* cycle = CycleOf(command);
  // Compares all four characters, since a drilling record keeps the letters of its own type in the
  // same field.
  return cycle != nullptr && std::memcmp(cycle->cycleWord, "G84 ", 4) == 0 ? cycle : nullptr;
}

void ReadAxisPosition(CommandRecord* command, const CannedCycleRecord* cycle, double* out) {
  if (out == nullptr) return;
  *out = 0.0;
  // The output is already 0.0, so a missing axis, a missing name and a refused request all leave
  // the caller with 0.0.
  if (command == nullptr || cycle == nullptr || cycle->cycleAxis.kind == 0) return;
  const char* name = nullptr;
  if (cycle->cycleAxis.kind == 1 && cycle->cycleAxis.axis != nullptr) {
    name = cycle->cycleAxis.axis->name;
  } else if (cycle->cycleAxis.pair != nullptr) {
    // Kind 2 stands for the pair's abscissa, and the remaining kind for its ordinate.
    name = cycle->cycleAxis.kind == 2 ? cycle->cycleAxis.pair->abscissaName
                                      : cycle->cycleAxis.pair->ordinateName;
  }
  if (name == nullptr) return;
  AxisRegisterRead request{};
  request.header.code = kAxisParameterCode;
  request.header.id = command->handle;
  request.header.length = sizeof request;
  request.count = 1;
  request.parameter = static_cast<uint8_t>(AxisParameter::Position);
  win32::CopyText(request.entries[0].name, sizeof request.entries[0].name, name);
  command->motionOpen = command->handle;
  SendDriverCommand(&request.header);
  // The answer comes back in the request record, so the value is read from the same entry that
  // carried the axis name.
  if (!IsRefused(request.header)) *out = request.entries[0].value;
}

namespace {
std::array<CncStreamTracking, kHeadAreaCount> g_tracking{};

CncStreamTracking* TrackingOf(const IsoChannelRecord* channel) {
  return channel != nullptr ? GetCncStreamTracking(channel->headNumber) : nullptr;
}
}  // namespace

CncStreamTracking* GetCncStreamTracking(int16_t head) {
  if (head < 0 || head >= kHeadAreaCount) return nullptr;
  return &g_tracking[static_cast<size_t>(head)];
}

void ClearCncStreamTracking(int16_t head) {
  if (CncStreamTracking* t = GetCncStreamTracking(head)) *t = CncStreamTracking{};
}

// Restarts the tracking for a new motion element with its plane end point, centre, kind and chord.
// The other fields of the head, chordLimit and percentage among them, keep their values.
void InitCncBlockTracking(const MotionElement* element, CommandRecord* channel) {
  if (element == nullptr || channel == nullptr) return;
  IsoChannelRecord* record = channel->cncChannel;
  CncStreamTracking* t = TrackingOf(record);
  const HeadArea* area = record != nullptr ? GetHeadArea(record->headNumber) : nullptr;
  if (t == nullptr || area == nullptr) return;
  t->active = 0;
  t->armed = 1;
  t->tick = win32::CurrentClock().TickCount();
  double end[2] = {};
  double start[2] = {};
  for (int k = 0; k < 2; ++k) {
    const int slot = area->axisIndexMap[k] - 1;
    // An unmapped axis keeps 0 for both start and end, so it adds nothing to the chord.
    if (slot < 0 || slot >= kMotionElementAxes) continue;
    const auto axis = static_cast<int16_t>(slot + 1);
    end[k] = InchToMm(element->end[slot], record->headNumber, axis);
    start[k] = InchToMm(element->start[slot], record->headNumber, axis);
  }
  const double chord = std::hypot(end[0] - start[0], end[1] - start[1]);
  // With a limit of 25, a chord of 40 is cut to 25 and a chord of 10 gives 9.9. A chord shorter
  // than 0.1 gives a negative value.
  t->trackedChord = chord > t->chordLimit ? t->chordLimit : chord - 0.1;
  t->kind = element->kind;
  t->end[0] = end[0];
  t->end[1] = end[1];
  // A line has no centre, so zeros are stored instead of what the element holds there.
  const bool line = element->kind == static_cast<int16_t>(MotionKind::Line);
  t->centre[0] = line ? 0.0 : element->centre[0];
  t->centre[1] = line ? 0.0 : element->centre[1];
}

// Measures x from the reference value and subtracts a percentage of its magnitude, which grows
// linearly with the distance until limit is reached. For x = 200, reference 50, percentage 10,
// limit 100 and distance 25, c is 500 and the result is 150 - 5 = 145; from distance 100 on it is
// 130. Without tracking, x comes back unchanged.
double CorrectChannelValue(double x, const IsoChannelRecord* channel) {
  const CncStreamTracking* t = TrackingOf(channel);
  if (t == nullptr) return x;
  const double d = x - t->referenceValue;
  // A zero limit leaves here, ahead of the division by it below.
  if (t->percentage == 0.0 || t->limit == 0.0) return d;
  const double b = t->distanceSinceRequest;
  const double c =
      t->limit >= b ? std::fabs(x) * t->percentage * (b / t->limit) : std::fabs(x) * t->percentage;
  return d - c * 0.01;
}

// Arms clock 0 and stamps its start. Unlike StartChannelClockB, it leaves the accumulated time
// alone.
void StartChannelClockA(CommandRecord* command) {
  CncStreamTracking* t = command != nullptr ? TrackingOf(command->cncChannel) : nullptr;
  if (t == nullptr) return;
  t->clockArmed[0] = 1;
  t->clockStart[0] = win32::CurrentClock().TickCount();
}

void StartChannelClockB(CommandRecord* command) {
  CncStreamTracking* t = command != nullptr ? TrackingOf(command->cncChannel) : nullptr;
  if (t == nullptr) return;
  t->clockArmed[1] = 1;
  t->clockStart[1] = win32::CurrentClock().TickCount();
  // Clock 1 counts from zero at each start.
  t->clockAccumulated[1] = 0.0;
}
