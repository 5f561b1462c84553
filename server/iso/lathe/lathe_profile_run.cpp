/*
 * Moves a head through the generated passes of a profile cycle, one element at a time, on repeated
 * visits to its G80 block. RunProfileElementTornio sends the element at generatedIndex until the
 * executor's answer is no longer a wait, then steps the index; SkipProfileElementTornio walks the
 * same list through the replay instead. The buffer holds the list, the index and the path flags
 * saved on the first visit, so those flags must be put back before the buffer is freed. When the
 * list is used up, or on an error, the cycle is freed and the block's G80 and motion words are
 * cleared.
 */
#include "server/iso/lathe/lathe_profile_run.h"

#include <cstring>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/head_notifications.h"
#include "server/iso/heads/restart_replay.h"
#include "server/iso/lathe/lathe_motion_executor.h"
#include "server/iso/lathe/lathe_profile_cycle.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"

namespace {

constexpr int16_t kCycleEndCode = 80;
constexpr int kElementNoticeCount = 8;  // the channel's count of records

// The path flags the first visit armed, back as the program left them (see the header).
void RestorePathFlags(CncMotionWords& words, const ProfileCycleBuffer& buf) {
  // Before the first visit savedFlags holds nothing to put back, so the words are left alone.
  if (buf.runStarted == 0) return;
  // A path mode that was switched off during the run stays off; the saved value returns only if
  // the mode is still on.
  words.pathModeActive = words.pathModeActive != 0 ? buf.savedFlags[0] : int16_t{0};
  words.pathModeInhibit = buf.savedFlags[1];
}

// The three flags change together: 1 for an element at the feed, 0 for a rapid and when the cycle
// ends.
void SetFeedFlags(HeadArea& a, int16_t value) {
  a.interpolatedMotion = value;
  a.modalFeedMotion = value;
  a.feedCommand = value;
}

// The end of the cycle on the G80 block: nothing of it stays.
void EndCycle(IsoBlockTornio& g80, int16_t head) {
  FreeProfileCycleTornio(head);
  // With g80 cleared, ProfileCycleRunsTornio answers false for this block, and the cleared motion
  // words leave it no move of its own.
  g80.g80 = 0;
  g80.words.motionFlag = 0;
  g80.words.motionCode = 0;
}

int16_t HeadOf(const CommandRecord* command) {
  return command != nullptr && command->latheChannel != nullptr ? command->latheChannel->headNumber
                                                                : int16_t{-1};
}

}  // namespace

// Both conditions are needed: the block must still carry its G80, and the head must have a cycle
// in progress.
bool ProfileCycleRunsTornio(const IsoBlockTornio& block, int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  return a != nullptr && block.g80 == kCycleEndCode && a->profileCycleState != 0;
}

void ApplyElementPositionsTornio(const MotionElement& e, int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  for (int axis = 0; axis < kMotionElementAxes; ++axis) {
    // An axis the element does not program keeps its positions, since the element's values for it
    // are not meant as a move.
    if (e.axisProgrammed[axis] == 0) continue;
    a->programmedPosition[axis] = e.end[axis];
    a->previousPosition[axis] = e.start[axis];
  }
}

void EndProfileCycleTornio(int16_t head) {
  const ProfileCycleBuffer* buf = ProfileBufferOf(head);
  CncMotionWords* words = GetCncMotionWords(head);
  // The saved flags live in the buffer, so they are restored before it is freed.
  if (buf != nullptr && words != nullptr) RestorePathFlags(*words, *buf);
  FreeProfileCycleTornio(head);
}

// Rebuilds the channel's motion record for one element and returns its kind, or -1 when there is
// no channel, head or element. Without an element the notice count and the general fields are
// still updated, but no event is posted.
int16_t SetCycleElementRecordTornio(CommandRecord* channel, const IsoBlockTornio& block,
                                    const MotionElement* e) {
  IsoChannelRecord* r = channel != nullptr ? channel->latheChannel : nullptr;
  if (r == nullptr) return -1;
  HeadArea* a = GetHeadArea(r->headNumber);
  if (a == nullptr) return -1;
  ++r->replayNoticeCount;
  DropMotionRingTornio(channel);
  MotionBlock& m = r->currentMotionBlock;
  // Clearing first matters: fields not set below must read as zero, such as the centre of a
  // straight line, and the program name relies on it for its terminator.
  std::memset(&m, 0, sizeof m);
  m.lastMCode = a->lastMCode;
  m.lastGCode = a->lastGCode;
  // Block line numbers count from 1, the record's line index from 0.
  m.lineIndex = block.lineNumber - 1;
  m.elements[kElementLineIndex] = m.lineIndex;
  m.lineOffset = block.lineOffset;
  m.elementLength = r->lastElementLength;
  const ExecutionContext* context = channel->programContext;
  if (context != nullptr && context->program != nullptr) {
    // One byte less than the field is copied at most, so a long name is cut and still ends in a
    // zero.
    const size_t n = strnlen(context->program->name, sizeof m.programName - 1);
    std::memcpy(m.programName, context->program->name, n);
  }
  if (e == nullptr) return -1;
  const int16_t kind = e->kind;
  m.motionCode = kind;
  m.eventCode = kEventCodeDrillLathe;
  double* v = m.elements;
  v[kElementFeedCommand] = kind != static_cast<int16_t>(MotionKind::Rapid) ? 1.0 : 0.0;
  const bool line = kind == static_cast<int16_t>(MotionKind::Rapid) ||
                    kind == static_cast<int16_t>(MotionKind::Line);
  const bool arc = kind == static_cast<int16_t>(MotionKind::Clockwise) ||
                   kind == static_cast<int16_t>(MotionKind::CounterClockwise);
  // A kind that is neither a straight move nor an arc gets only the general fields, with type and
  // count left at 0.
  if (line || arc) {
    m.elementType = line ? 2 : kind + 1;
    m.elementCount = line ? 2 : 4;
    v[kElementHead] = r->configuredHead;
    v[kElementSource] = r->sourceFlag;
    v[kElementType] = m.elementType;
    v[kElementOne] = 1.0;
    v[kElementToolRadius] = GetToolRadius(r->headNumber);
    v[kElementToolOrientation] = a->toolOrientation;
    v[kElementNoticeCount] = r->replayNoticeCount;
    for (int k = 0; k < 3; ++k) {
      // Coordinates go in by display slot, not by axis number: MappedSlotValue picks the head's
      // axis for each of the three slots.
      v[kElementEnd1 + k] = MappedSlotValue(*a, e->end, k);
      v[kElementStart1 + k] = MappedSlotValue(*a, e->start, k);
    }
    if (arc) {
      v[kElementCentre1] = e->centre[0];
      v[kElementCentre2] = e->centre[1];
    }
  }
  // The event is posted only after the record is filled, so that it carries the whole element.
  if (Settings().GraficaCNC != 0) PostBlockEventNowTornio(channel);
  a->activeMotionCode = kind;
  return kind;
}

bool QueueCycleElementTornio(CommandRecord* channel, IsoBlockTornio& block,
                             const MotionElement* element) {
  const int16_t head = HeadOf(channel);
  if (element == nullptr || !ProfileCycleRunsTornio(block, head)) return false;
  // The mark keeps the record to one per element: a repeated call still answers true but neither
  // counts nor posts again until the mark is cleared.
  if (block.motionRingMark != 0) return true;
  block.motionRingMark = 1;
  (void)SetCycleElementRecordTornio(channel, block, element);
  return true;
}

int16_t ExecuteCycleElementTornio(MotionElement& e, CommandRecord* command) {
  const int16_t head = HeadOf(command);
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return kStepError;
  // Each element is a move of its own: its first answer makes its record.
  if (IsoBlockBuffer* current = command->latheChannel->currentBlock) {
    current->lathe.motionRingMark = 0;
  }
  // As the element builder would: a rapid moves at rapid speed, the rest at the feed.
  SetFeedFlags(*a, e.kind == static_cast<int16_t>(MotionKind::Rapid) ? int16_t{0} : int16_t{1});
  const int16_t result = ExecuteMotionBlockTornio(&e, command);
  // The cycle sends the same element again itself: the builder's repeat word stays clear.
  a->repeatElement = 0;
  return result;
}

// Sends or finishes one element per visit. The answer is a wait even when an element or the whole
// cycle is done; only a failed element gives an error. The end shows in the block's cleared g80,
// not in the return value.
int16_t RunProfileElementTornio(IsoBlockTornio& g80, CommandRecord* command) {
  const int16_t head = HeadOf(command);
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return kStepWait;
  a->profileCycleState = static_cast<int16_t>(ProfileCycleState::Computed);
  ProfileCycleBuffer* buf = ProfileBufferOf(head);
  CncMotionWords* words = GetCncMotionWords(head);
  // Without the buffer there is no list to run and there are no saved flags to restore, so the
  // cycle just ends.
  if (buf == nullptr || words == nullptr) {
    EndCycle(g80, head);
    return kStepWait;
  }
  // Once per list (a visit that came back at index 0 after a pending path end must not arm
  // the path end again, or the first rapid would wait for ever).
  if (buf->generatedIndex == 0 && buf->runStarted == 0) {
    buf->runStarted = 1;
    // The program's own values are saved before both flags are set to 1; the other way round the
    // restore would bring back the cycle's settings.
    buf->savedFlags[0] = words->pathModeActive;
    buf->savedFlags[1] = words->pathModeInhibit;
    buf->savedFlags[2] = words->rapidPending;
    words->pathModeActive = 1;
    words->pathModeInhibit = 1;
  }
  if (buf->generatedCount != 0 && buf->generatedIndex < buf->generatedCount) {
    MotionElement& e = buf->generated[buf->generatedIndex];
    ApplyElementPositionsTornio(e, head);
    const int16_t result = ExecuteCycleElementTornio(e, command);
    if (result == kStepError) {
      // On an error the rest of the list is abandoned. Flags are restored first, because EndCycle
      // frees buf and with it the saved values.
      SetFeedFlags(*a, 0);
      RestorePathFlags(*words, *buf);
      EndCycle(g80, head);
      return kStepError;
    }
    // On a wait the index stays, so the next visit sends the same element again.
    if (result != kStepWait) {
      buf->generatedIndex += 1;
      // Emptying the count makes the next visit fall through to the end below. With three elements
      // the index goes from 2 to 3, the count becomes 0, and the fourth step ends the cycle.
      if (buf->generatedIndex >= buf->generatedCount) buf->generatedCount = 0;
    }
    return kStepWait;
  }
  // Reached after the last element, and at once for an empty list, where the flags armed above are
  // put back in the same visit.
  SetFeedFlags(*a, 0);
  RestorePathFlags(*words, *buf);
  EndCycle(g80, head);
  return kStepWait;
}

// Passes over one element per call, handing it to ReplayElementTornio instead of the motion
// executor. It advances the same generatedIndex as the run, so the two never handle an element
// twice between them.
int16_t SkipProfileElementTornio(IsoBlockTornio& g80, CommandRecord* command) {
  const int16_t head = HeadOf(command);
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return kStepWait;
  ProfileCycleBuffer* buf = ProfileBufferOf(head);
  if (buf != nullptr && buf->generatedIndex < buf->generatedCount) {
    const MotionElement& e = buf->generated[buf->generatedIndex];
    // The positions are updated as in a run, so the head's programmed position follows the skipped
    // elements.
    ApplyElementPositionsTornio(e, head);
    (void)ReplayElementTornio(&e, command);
    buf->generatedIndex += 1;
    return kStepWait;
  }
  // No buffer, or no element left: the cycle ends on the call after the last element.
  EndCycle(g80, head);
  return kStepWait;
}
