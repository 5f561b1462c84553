/*
 * Tracks a channel's motion blocks from the moment they are queued until the driver reports them
 * passed. The public functions choose a policy constant and hand over to shared code: Queue fills
 * a block and puts it in the ring, SendBlocks asks for the counts and takes blocks off, Flush and
 * EndRing dispose of the ring. They meet in the channel record: the ring, currentMotionBlock,
 * which must be filled before an announcement, and the counters queuedElementCount, progressMark
 * and reportedSequence. Queue calls SendBlocks itself when a process is waiting, so the ring can
 * already be gone when Queue returns.
 */
#include "server/iso/channel/motion_progress.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/win32/lock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/head_areas.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/executive/executive_services.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/motion_ring.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_notifications.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

// Tested directly where the kinds differ in logic rather than in a record, a code or a function:
// the plane filter, the speed slot, the tool-nose shift, the element-done notice.
enum class Kind { Cnc, Drill, Lathe };

// What tells the three head kinds apart.
struct KindPolicy {
  Kind kind;
  // Pointers to members, applied as command->*k.channel, let one function body reach the channel
  // record, head node and progress flag of its own kind.
  IsoChannelRecord* CommandRecord::*channel;
  ChannelHeadRecord* CommandRecord::*headLink;
  int16_t CommandRecord::*progressFlag;
  int32_t eventCode;
  double (*toolRadius)(int16_t head);
  void (*announce)(CommandRecord* channel);
};

const KindPolicy kCnc{Kind::Cnc,
                      &CommandRecord::cncChannel,
                      &CommandRecord::cncHeadLink,
                      &CommandRecord::queuedMotion,
                      kEventCodeCnc,
                      &GetToolRadiusCnc,
                      &PostBlockEventCnc};
// Drilling and lathe share the event code and the radius function; the records they reach, the
// announcement and the tests on kind keep them apart.
const KindPolicy kDrill{Kind::Drill,
                        &CommandRecord::drillChannel,
                        &CommandRecord::drillHeadLink,
                        &CommandRecord::drillQueuedMotion,
                        kEventCodeDrillLathe,
                        &GetToolRadius,
                        &PostBlockEventForatrice};
const KindPolicy kLathe{Kind::Lathe,
                        &CommandRecord::latheChannel,
                        &CommandRecord::latheHeadLink,
                        &CommandRecord::latheQueuedMotion,
                        kEventCodeDrillLathe,
                        &GetToolRadius,
                        &PostBlockEventTornio};

constexpr int32_t kElementTypeLine = 2;
constexpr int32_t kElementTypeClockwise = 3;
constexpr int32_t kElementTypeCounterClockwise = 4;
constexpr int32_t kCountLine = 2;
constexpr int32_t kCountArc = 4;
constexpr int kQueueQueryType = -21;
constexpr int16_t kHandleGone = 9;  // the core's answer for a handle it no longer holds

// The three choices a tag packs.
struct TagChoice {
  bool immediate = false;
  bool marker = false;
  bool zeroCode = false;
};

// Takes off the 100 first and judges what is left: 178 becomes 78, a marker with code 0; 101
// becomes 1, immediate; 100 becomes 0, plain queueing. The marker test must precede the immediate
// one, because 78 is above 1 and would otherwise count as immediate.
TagChoice DecodeTag(int16_t tag) {
  TagChoice c;
  if (tag >= kQueueTagZeroCode) {
    c.zeroCode = true;
    tag = static_cast<int16_t>(tag - kQueueTagZeroCode);
  }
  c.marker = tag == kQueueMarker || tag == kQueueMarkerImmediate;
  c.immediate = tag == kQueueImmediate || tag == kQueueMarkerImmediate || (tag > 1 && !c.marker);
  return c;
}

// A channel's announcement of the graphics switch of its kind (CNC: not in restart mode).
bool AnnouncesBlocks(const KindPolicy& k, const IsoChannelRecord& record) {
  switch (k.kind) {
    case Kind::Cnc:
      return Settings().GraficaCNC != 0 && record.restartSwitch != 1;
    case Kind::Drill:
      return DrillGraphicsSwitch != 0;
    // The lathe obeys the same graphics switch as the CNC heads, but restart mode does not silence
    // it.
    default:
      return Settings().GraficaCNC != 0;
  }
}

// Borrowed pointers, resolved one from the other: a missing link leaves the later ones null.
// Announce dereferences both record and head, so callers test them first.
struct Channel {
  CommandRecord* command = nullptr;
  IsoChannelRecord* record = nullptr;
  HeadArea* head = nullptr;
};

// The channel a process command works for, through its node of the kind.
Channel ChannelOfProcess(const KindPolicy& k, CommandRecord* process) {
  Channel c;
  if (process == nullptr) return c;
  const ChannelHeadRecord* node = process->*k.headLink;
  if (node == nullptr || node->channelCommand == nullptr) return c;
  c.command = node->channelCommand;
  c.record = c.command->*k.channel;
  if (c.record != nullptr) c.head = GetHeadArea(c.record->headNumber);
  return c;
}

// ---- the block's data ----

// The fields a queued block takes from either block layout.
struct BlockLine {
  int32_t blockNumber;
  double nValue;
  int32_t lineOffset;
  int32_t lineIndex;
};

// An N word takes any count of digits: its number is converted as the stream's block number
// is, never by a cast that is undefined past 32 bits.
template <class Block>
BlockLine LineOf(const Block& block) {
  const double n = block.nFlag != 0 ? block.nValue : 0.0;
  return {DoubleToInt32(n), n, block.lineOffset, block.lineNumber - 1};
}

template <class Block>
void CopyStream(MotionBlock& b, const Block& block) {
  b.streamFlag = 1;
  b.streamBlockNumber = LineOf(block).blockNumber;
  b.streamCode = block.stream.code;
  b.streamKey = block.stream.key;
  // The copy reads the full size of the target, so the source name array must be at least that
  // long. The terminator then replaces the last byte, which cuts a name that fills the array.
  std::memcpy(b.streamName, block.stream.name, sizeof b.streamName);
  b.streamName[sizeof b.streamName - 1] = '\0';
  // Compiled only for block layouts that have a streamValue; with the others the field keeps the
  // zero the block started with.
  if constexpr (requires { block.streamValue; }) b.streamValue = block.streamValue;
}

// Tool-nose offsets (abscissa, ordinate) of the lathe's orientation codes 0-8; any other
// code takes (r, r).
constexpr double kNoseOffsets[9][2] = {{0, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0},
                                       {1, 1}, {0, 1},   {-1, 1}, {-1, 0}};

// Shifts a lathe motion by the nose radius. On a line, state 1 moves the end, -1 the start and 2
// both; an arc moves start, end and centre together for any non-zero state, which keeps its shape.
// With radius 0.8 and orientation 3 the shift is (0.8, -0.8).
void ApplyToolNose(MotionBlock& b, const HeadArea& a, int16_t head, int16_t elementKind) {
  const int16_t state = a.toolNoseState;
  if (state == 0) return;
  const double r = std::fabs(GetToolRadius(head));
  const int code = a.toolOrientation;
  const double da = (code >= 0 && code <= 8 ? kNoseOffsets[code][0] : 1.0) * r;
  const double dor = (code >= 0 && code <= 8 ? kNoseOffsets[code][1] : 1.0) * r;
  const bool arc = elementKind == 2 || elementKind == 3;
  const bool end = arc || state == 2 || state == 1;
  const bool start = arc || state == 2 || state == -1;
  if (end) {
    b.elements[kElementEnd1] += da;
    b.elements[kElementEnd2] += dor;
  }
  if (start) {
    b.elements[kElementStart1] += da;
    b.elements[kElementStart2] += dor;
  }
  if (arc) {
    b.elements[kElementCentre1] += da;
    b.elements[kElementCentre2] += dor;
  }
}

// Steps b-d of the queueing: the block's line data, its stream source and its motion.
template <class Block>
void FillBlock(const KindPolicy& k, MotionBlock& b, const Channel& c, Block& block,
               const MotionElement* element, const TagChoice& tag, bool takeStream) {
  const HeadArea& a = *c.head;
  const IsoChannelRecord& r = *c.record;
  const BlockLine line = LineOf(block);
  b.blockNumber = line.blockNumber;
  b.lastMCode = a.lastMCode;
  b.lastGCode = a.lastGCode;
  b.lineOffset = line.lineOffset;
  b.lineIndex = line.lineIndex;
  b.elements[kElementLineIndex] = line.lineIndex;
  // A provisional value: a CNC block that gets a motion has this slot overwritten with its feed
  // further down, while one that returns early keeps the line index here.
  if (k.kind == Kind::Cnc) b.elements[kElementSpeed] = line.lineIndex;
  b.elementLength = r.lastElementLength;
  if (const char* name =
          c.command->programContext != nullptr && c.command->programContext->program != nullptr
              ? c.command->programContext->program->name
              : nullptr) {
    const size_t n = std::min(std::strlen(name), sizeof b.programName - 1);
    std::memcpy(b.programName, name, n);
    b.programName[n] = '\0';
  }
  // Queueing clears the source flag, so the stream data travels with one queued block only. The
  // immediate form leaves the flag set.
  if (block.streamFlag != 0) {
    if (takeStream) block.streamFlag = 0;
    CopyStream(b, block);
  }
  // The block arrives zeroed, so without an element its motion code stays 0, and progress takes it
  // off the ring without announcing it.
  if (element == nullptr) return;

  const bool marker = tag.marker;
  const int16_t kind = element->kind;
  // A kind outside 0 to 3 is passed on as the motion code alone, with no event code or
  // coordinates. A marker skips this test because it uses only the element's start point.
  if (!marker && (kind < 0 || kind > 3)) {
    b.motionCode = kind;
    return;
  }
  b.eventCode = k.eventCode;
  b.elements[kElementHead] = r.configuredHead;
  b.elements[kElementSource] = r.sourceFlag;
  b.elements[kElementOne] = 1.0;
  b.elements[kElementBlockNumber] = line.nValue;
  b.elements[kElementToolRadius] = k.toolRadius(r.headNumber);
  b.elements[kElementFeedCommand] = a.feedCommand;
  // A feed command of 0 selects the rapid feed. For kinds 0 and 1 the same value becomes the
  // motion code below, so such a block also counts as code 0 and goes unannounced by progress.
  if (k.kind == Kind::Cnc) b.elements[kElementSpeed] = a.feedCommand != 0 ? a.feed : a.rapidFeed;
  if (k.kind == Kind::Lathe) b.elements[kElementToolOrientation] = a.toolOrientation;
  b.elementType = kElementTypeLine;
  b.elementCount = kCountLine;
  b.elements[kElementType] = 2.0;
  // Each of the three output axes is looked up through the head's axis mapping. An axis without a
  // slot gets 0 for both start and end; a marker gets its start as its end, a motion of no length.
  for (int m = 0; m < 3; ++m) {
    const int slot = MappedSlot(a, m);
    const double start = slot >= 0 ? element->start[slot] : 0.0;
    b.elements[kElementStart1 + m] = start;
    b.elements[kElementEnd1 + m] = marker || slot < 0 ? start : element->end[slot];
  }
  if (marker) {
    b.motionCode = tag.zeroCode ? 0 : kMotionCodeMarker;
    return;
  }
  // Lines take the head's feed command as their code, arcs their own kind, 2 or 3. The element
  // type runs one higher for arcs: kind 2 gives type 3, kind 3 gives type 4.
  b.motionCode = kind <= 1 ? a.feedCommand : kind;
  if (kind >= 2) {
    const bool clockwise = kind == 2;
    b.elementType = clockwise ? kElementTypeClockwise : kElementTypeCounterClockwise;
    b.elementCount = kCountArc;
    b.elements[kElementType] = clockwise ? 3.0 : 4.0;
    b.elements[kElementCentre1] = element->centre[0];
    b.elements[kElementCentre2] = element->centre[1];
  }
  if (k.kind == Kind::Lathe) ApplyToolNose(b, a, r.headNumber, kind);
}

// ---- progress ----

// A block taken from the ring (or peeked at as the one in execution): the head's active
// motion code, the element-done notice of a passed stream block, the announcement.
void Announce(const KindPolicy& k, const Channel& c, bool passed) {
  // Works on currentMotionBlock, so the caller must have copied the block there first. With passed
  // false the block is only starting, and its element-done notice waits until it is taken off the
  // ring.
  const MotionBlock& block = c.record->currentMotionBlock;
  c.head->activeMotionCode = static_cast<int16_t>(block.motionCode);
  if (passed && k.kind == Kind::Cnc && block.streamFlag != 0) {
    Executive().PostElementDone(c.command);
  }
  if (AnnouncesBlocks(k, *c.record)) k.announce(c.command);
}

// The form matters when storing: the one for drilling and lathe clears streamValue in the ring's
// copy.
int16_t Put(const KindPolicy& k, const MotionBlock& b, MotionRing* ring) {
  return k.kind == Kind::Cnc ? PutMotionBlockCnc(&b, ring) : PutMotionBlock(&b, ring);
}
int16_t Get(const KindPolicy& k, int16_t i, MotionBlock* out, const MotionRing* ring) {
  return k.kind == Kind::Cnc ? GetMotionBlockCnc(i, out, ring) : PeekMotionBlock(i, out, ring);
}

// The file form: every queued block is taken and announced, whatever the read count.
void TakeEveryBlock(const KindPolicy& k, const Channel& c) {
  IsoChannelRecord& r = *c.record;
  // Each block is copied out before the pop gives its slot back, and each round removes one entry,
  // so the loop ends with the ring. A null ring reads as empty.
  while (Get(k, 0, &r.currentMotionBlock, r.motionRing) != 0) {
    PopMotionBlock(r.motionRing);
    if (r.currentMotionBlock.motionCode != 0) Announce(k, c, true);
  }
  r.reportedSequence = r.currentMotionBlock.sequence;
}

// The stream form: the blocks the read count has passed, then the block in execution.
void TakePassedBlocks(const KindPolicy& k, const Channel& c, int32_t writeCount,
                      int32_t readCount) {
  IsoChannelRecord& r = *c.record;
  MotionBlock& current = r.currentMotionBlock;
  // A read count that has not grown since the last call has nothing new to take; this keeps
  // repeated polling from announcing the same blocks again.
  if (r.progressMark >= readCount) return;
  r.progressMark = readCount;
  // Example: blocks 1 to 4 queued, write count 5, read count 2. Blocks 1 and 2 are popped and
  // announced as passed; block 3 is copied out and announced as in execution but stays queued, and
  // reportedSequence becomes 3. When the read count reaches 3, block 3 is popped and announced as
  // passed.
  for (;;) {
    if (Get(k, 0, &current, r.motionRing) == 0) {
      r.reportedSequence = current.sequence;
      return;
    }
    PopMotionBlock(r.motionRing);
    if (current.motionCode == 0) continue;
    Announce(k, c, true);
    // With a write count of 0 or 1 the first block that has a motion code ends the pass, and no
    // successor is looked for.
    if (writeCount <= 1) break;
    if (current.sequence != readCount) continue;
    if (r.queuedElementCount < current.sequence) break;
    // Passed up to the read count: the next block with a motion is the one in execution.
    while (Get(k, 0, &current, r.motionRing) != 0) {
      if (current.motionCode != 0) {
        Announce(k, c, false);
        break;
      }
      // Blocks with motion code 0 lying before the next motion are dropped here, so that motion
      // becomes the head of the ring.
      PopMotionBlock(r.motionRing);
    }
    break;
  }
  r.reportedSequence = current.sequence;
}

// The channel's ring emptied unannounced and freed.
void ReleaseRing(IsoChannelRecord& r) {
  if (r.motionRing == nullptr) return;
  while (r.motionRing->count > 0) PopMotionBlock(r.motionRing);
  {
    // The lock covers only the return of the memory; the ring's contents are under the callers'
    // ExecutiveLock.
    win32::Guard guard(AllocatorLock());
    ReleaseBlock(r.motionRing);
  }
  // The null pointer makes the next queued block create a new ring and number from 1 again. The
  // counters go back with it, or the old progressMark would hide the new ring's first read counts.
  r.motionRing = nullptr;
  r.queuedElementCount = 0;
  r.progressMark = 0;
}

// Takes a process command and finds the ring through its head node. The progress flag is cleared
// even when no channel record is found.
void Flush(const KindPolicy& k, CommandRecord* command) {
  if (command == nullptr) return;
  const Channel c = ChannelOfProcess(k, command);
  if (c.record != nullptr) ReleaseRing(*c.record);
  command->*k.progressFlag = 0;
}

// A path that ran to its end: every block still in the ring is announced, in order, then the
// ring goes.
void EndRing(const KindPolicy& k, CommandRecord* command) {
  if (command == nullptr) return;
  const Channel c = ChannelOfProcess(k, command);
  // Announcing needs the head as well as the record. If either is missing, the blocks are dropped
  // by Flush without being heard.
  if (c.record != nullptr && c.head != nullptr && c.record->motionRing != nullptr) {
    TakeEveryBlock(k, c);
  }
  Flush(k, command);
}

// Any non-zero status leads to the ring being freed, so no reference into the ring may be used
// after this call.
void SendBlocks(const KindPolicy& k, CommandRecord* waiting) {
  if (waiting == nullptr) return;
  QueueStatusRecord query;
  query.header.code = kQueueStatusCode;
  query.header.id = waiting->handle;
  query.header.length = sizeof query;
  DriveModules& modules = CurrentDriveModules();
  if (modules.HasHandlerDrive(DriveModule::Etel)) {
    modules.HandlerDrive(DriveModule::Etel, waiting, &query.header, kQueueQueryType);
  } else {
    SendDriverCommand(&query.header);
  }
  if (query.header.status != 0) {
    // A node waiting on its path-mode end whose handle the core has let go: the path ran to
    // its end, so its blocks are announced before they go; any other refusal drops them
    // unheard.
    if (query.header.status == kHandleGone && waiting->commandCode == kMotionEndWaitCode) {
      EndRing(k, waiting);
    } else {
      Flush(k, waiting);
    }
    return;
  }
  const Channel c = ChannelOfProcess(k, waiting);
  if (c.record == nullptr || c.head == nullptr) return;
  // The form is chosen by the block that is current now, not by those still queued. Queue makes
  // the first block current, so the choice is already defined at the first query.
  if (k.kind == Kind::Cnc && c.record->currentMotionBlock.streamFlag == 0) {
    c.record->progressMark = query.readCount;
    TakeEveryBlock(k, c);
    return;
  }
  TakePassedBlocks(k, c, query.writeCount, query.readCount);
}

// ---- queueing ----

// A full ring: its oldest block is taken as passed, so the new one finds room.
void RetireOldest(const KindPolicy& k, const Channel& c) {
  // Does for one block what progress does, ahead of the driver's count. progressMark stays as it
  // is, so the next read count is still compared with the last one received.
  IsoChannelRecord& r = *c.record;
  if (r.motionRing->overflowLogged == 0) {
    r.motionRing->overflowLogged = 1;
    LogEvent("Anello dei blocchi di moto pieno: il blocco piu' vecchio e' dato per eseguito", 0);
  }
  if (Get(k, 0, &r.currentMotionBlock, r.motionRing) == 0) return;
  PopMotionBlock(r.motionRing);
  if (r.currentMotionBlock.motionCode != 0) Announce(k, c, true);
  r.reportedSequence = r.currentMotionBlock.sequence;
}

MotionRing* NewRing() {
  win32::Guard guard(AllocatorLock());
  auto* ring = static_cast<MotionRing*>(AllocateBlock(sizeof(MotionRing)));
  // Sets the header only; an entry gets its contents when BeginMotionBlock clears its slot or Put
  // copies over it.
  InitMotionRing(ring);
  return ring;
}

// Only CNC heads leave out an element that moves neither plane axis.
bool MovesThePlane(const KindPolicy& k, const HeadArea& a, const MotionElement* element) {
  if (k.kind != Kind::Cnc || element == nullptr) return true;
  // Only the first two mapped axes count, and what is tested is whether they were programmed, not
  // how far they move. An element that programs only the third axis is left out.
  for (int m = 0; m < 2; ++m) {
    const int slot = MappedSlot(a, m);
    if (slot >= 0 && element->axisProgrammed[slot] != 0) return true;
  }
  return false;
}

// Returns the new block's motion code, or 0 when nothing was queued; 0 is also the code of a block
// without an element, so it does not by itself mean refusal.
template <class Block>
int16_t Queue(const KindPolicy& k, CommandRecord* channel, CommandRecord* waiting, Block* block,
              const MotionElement* element, int16_t tag) {
  TagChoice choice = DecodeTag(tag);
  // The mark lets a block in once. It is set before the channel and head are checked, so a block
  // refused further down is not accepted on a second call either.
  if (block == nullptr || block->motionRingMark != 0) return 0;
  block->motionRingMark = 1;
  if (channel == nullptr || channel->*k.channel == nullptr) return 0;
  Channel c{channel, channel->*k.channel, nullptr};
  c.head = GetHeadArea(c.record->headNumber);
  if (c.head == nullptr || !MovesThePlane(k, *c.head, element)) return 0;
  IsoChannelRecord& r = *c.record;
  // Once a ring exists, an immediate block joins it, so it cannot overtake blocks queued earlier.
  if (choice.immediate && r.motionRing != nullptr) choice.immediate = false;
  ++r.queueCallCount;

  if (choice.immediate) {
    MotionBlock& current = r.currentMotionBlock;
    std::memset(&current, 0, sizeof current);
    FillBlock(k, current, c, *block, element, choice, false);
    // Without an element the line and stream data have become current, but nothing is announced
    // and the head's active code stays.
    if (element == nullptr) return 0;
    if (AnnouncesBlocks(k, r)) k.announce(channel);
    c.head->activeMotionCode = static_cast<int16_t>(current.motionCode);
    return static_cast<int16_t>(current.motionCode);
  }

  if (r.motionRing == nullptr) {
    r.motionRing = NewRing();
    // Numbering restarts with the ring: the first element gets 1, and a read count of 1 is then
    // above the mark of 0.
    r.queuedElementCount = 0;
    r.progressMark = 0;
    r.reportedSequence = 0;
  }
  // Only elements advance the count; a block without one shares the number before it. Element,
  // element, no element gives 1, 2, 2.
  if (element != nullptr) ++r.queuedElementCount;
  // Filled where it is queued; a full ring's block is made aside, before its oldest block is
  // retired to make room.
  MotionBlock aside{};
  MotionBlock* slot = BeginMotionBlock(r.motionRing);
  MotionBlock& b = slot != nullptr ? *slot : aside;
  b.sequence = r.queuedElementCount;
  FillBlock(k, b, c, *block, element, choice, true);
  // Until the second element is queued, the newest block is shown as current, so there is one
  // before the driver has reported any progress.
  if (r.queuedElementCount <= 1) r.currentMotionBlock = b;
  if (slot != nullptr) {
    // The block was filled directly in its slot and never passes through Put, so the clearing that
    // Put does for drilling and lathe is done here.
    if (k.kind != Kind::Cnc) slot->streamValue = 0;  // what Put keeps of it
    CommitMotionBlock(r.motionRing);
  } else {
    // The pop frees one slot, which is what lets the following Put succeed; b refers to the block
    // made aside here, so retiring does not disturb it.
    RetireOldest(k, c);
    (void)Put(k, b, r.motionRing);
  }
  // Read now because b may lie in the ring, and the calls below can free it.
  const int32_t motionCode = b.motionCode;
  if (waiting != nullptr) {
    waiting->*k.progressFlag = 1;
    SendBlocks(k, waiting);
  } else if (channel->stepMode != 0) {
    // In step mode with no process waiting, the ring is not kept: the first flush that reaches
    // this record frees it, and the others just clear their command's flag.
    for (ChannelHeadRecord* node = r.headList; node != nullptr; node = node->next) {
      Flush(k, node->headCommand);
    }
  }
  return static_cast<int16_t>(motionCode);
}

}  // namespace

int16_t QueueMotionBlockCnc(CommandRecord* channel, CommandRecord* waiting, IsoBlock* block,
                            const MotionElement* element, int16_t tag) {
  // The motion of a block made from a client's element: its completion is reported when the
  // motion has run (iso_element_notifications.h).
  const bool element_completion = block != nullptr && block->motionRingMark == 0 &&
                                  element != nullptr && block->execution.completionRequested != 0;
  // The completion test above has to run first, since Queue sets motionRingMark and the test would
  // then fail.
  const int16_t result = Queue(kCnc, channel, waiting, block, element, tag);
  // Recorded after queueing, because notificationNumber is taken from currentMotionBlock, which
  // Queue may just have replaced.
  if (element_completion && channel != nullptr && channel->cncChannel != nullptr) {
    IsoChannelRecord& r = *channel->cncChannel;
    const IsoExecutionFields& e = block->execution;
    r.elementCompletionPending = 1;
    r.currentElementNumber = DoubleToInt32(e.elementNumber);
    r.completionSecondParameter = DoubleToInt32(e.completionParameter2);
    r.completionCount = e.completionCount;
    r.completionSuppressed = e.completionSuppressed;
    r.streamBlockNumber = block->nFlag != 0 ? DoubleToInt32(block->nValue) : 0;
    // The element in execution: its completion asks for more when it has moved on.
    r.notificationNumber = r.currentMotionBlock.streamKey;
  }
  return result;
}
int16_t QueueMotionBlockForatrice(CommandRecord* channel, CommandRecord* waiting,
                                  IsoBlockForatrice* block, const MotionElement* element,
                                  int16_t tag) {
  return Queue(kDrill, channel, waiting, block, element, tag);
}
int16_t QueueMotionBlockTornio(CommandRecord* channel, CommandRecord* waiting,
                               IsoBlockTornio* block, const MotionElement* element, int16_t tag) {
  return Queue(kLathe, channel, waiting, block, element, tag);
}

// These take the process command, not the channel's: the handle to query is its own, and the
// channel is found through its head node.
void SendMotionBlocksCnc(CommandRecord* waiting) { SendBlocks(kCnc, waiting); }
void SendMotionBlocksForatrice(CommandRecord* waiting) { SendBlocks(kDrill, waiting); }
void SendMotionBlocksTornio(CommandRecord* waiting) { SendBlocks(kLathe, waiting); }

void FlushMotionRingCnc(CommandRecord* command) { Flush(kCnc, command); }
void FlushMotionRingForatrice(CommandRecord* command) { Flush(kDrill, command); }
void FlushMotionRingTornio(CommandRecord* command) { Flush(kLathe, command); }
void EndMotionRingCnc(CommandRecord* command) { EndRing(kCnc, command); }
void EndMotionRingForatrice(CommandRecord* command) { EndRing(kDrill, command); }
void EndMotionRingTornio(CommandRecord* command) { EndRing(kLathe, command); }

// Starts from the channel command, so it can release the ring without knowing which process queued
// into it. Nothing is announced.
void DropMotionRingTornio(CommandRecord* channel) {
  IsoChannelRecord* r = channel != nullptr ? channel->latheChannel : nullptr;
  if (r == nullptr) return;
  ReleaseRing(*r);
  // Several nodes may have their flag set for the one ring, so clearing a single command would
  // leave the others marked as in motion.
  for (ChannelHeadRecord* node = r->headList; node != nullptr; node = node->next) {
    if (node->headCommand != nullptr) node->headCommand->latheQueuedMotion = 0;
  }
}
