/*
 * Plays back the generated elements of a lathe profile cycle, one per visit of its G80 block. Each
 * visit writes the element's positions into the head, then sends it to the axes or, in a replay
 * run, only replays it. Progress lives in the head's cycle buffer, so a visit can stop at any
 * element and the next one resumes there. Both ways finish through EndCycle, which closes the
 * cycle and clears the block's motion.
 */
#include "server/iso/lathe_profile_run.h"

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/cnc_motion_executor.h"
#include "server/iso/lathe_motion_executor.h"
#include "server/iso/lathe_profile_cycle.h"
#include "server/iso/restart_replay.h"
#include "server/records/command_record.h"

namespace {

constexpr int16_t kCycleEndCode = 80;

void SetFeedFlags(HeadArea& a, int16_t value) {
  a.interpolatedMotion = value;
  a.modalFeedMotion = value;
  a.feedCommand = value;
}

// The end of the cycle on the G80 block: nothing of it stays.
void EndCycle(IsoBlockTornio& g80, int16_t head) {
  // The buffer is released here, so no reference to one of its elements may be used after this
  // call.
  FreeProfileCycleTornio(head);
  g80.g80 = 0;
  g80.words.motionFlag = 0;
  g80.words.motionCode = 0;
}

// A command without a lathe channel gives -1; the callers then rely on GetHeadArea finding no area
// for it.
int16_t HeadOf(const CommandRecord* command) {
  return command != nullptr && command->latheChannel != nullptr ? command->latheChannel->headNumber
                                                                : int16_t{-1};
}

}  // namespace

bool ProfileCycleRunsTornio(const IsoBlockTornio& block, int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  return a != nullptr && block.g80 == kCycleEndCode && a->profileCycleState != 0;
}

void ApplyElementPositionsTornio(const MotionElement& e, int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  for (int axis = 0; axis < kMotionElementAxes; ++axis) {
    // Axes the element does not program keep both of their positions.
    if (e.axisProgrammed[axis] == 0) continue;
    a->programmedPosition[axis] = e.end[axis];
    a->previousPosition[axis] = e.start[axis];
  }
}

int16_t ExecuteCycleElementTornio(MotionElement& e, CommandRecord* command) {
  const int16_t head = HeadOf(command);
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return kStepError;
  // As the element builder would: a rapid moves at rapid speed, the rest at the feed.
  SetFeedFlags(*a, e.kind == static_cast<int16_t>(MotionKind::Rapid) ? int16_t{0} : int16_t{1});
  const int16_t result = ExecuteMotionBlockTornio(&e, command);
  // The cycle sends the same element again itself: the builder's repeat word stays clear.
  a->repeatElement = 0;
  return result;
}

int16_t RunProfileElementTornio(IsoBlockTornio& g80, CommandRecord* command) {
  const int16_t head = HeadOf(command);
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return kStepWait;
  a->profileCycleState = static_cast<int16_t>(ProfileCycleState::Computed);
  ProfileCycleBuffer* buf = ProfileBufferOf(head);
  CncMotionWords* words = GetCncMotionWords(head);
  if (buf == nullptr || words == nullptr) {
    EndCycle(g80, head);
    return kStepWait;
  }
  // Once per list (a visit that came back at index 0 after a pending path end must not arm
  // the path end again, or the first rapid would wait for ever).
  if (buf->generatedIndex == 0 && buf->runStarted == 0) {
    buf->runStarted = 1;
    buf->savedFlags[0] = words->pathModeActive;
    buf->savedFlags[1] = words->pathModeInhibit;
    buf->savedFlags[2] = words->rapidPending;
    words->pathModeActive = 1;
    words->pathModeInhibit = 1;
  }
  if (buf->generatedCount != 0 && buf->generatedIndex < buf->generatedCount) {
    MotionElement& e = buf->generated[buf->generatedIndex];
    // A repeated visit writes the same values again, because both come from the element and not
    // from the head's current position.
    ApplyElementPositionsTornio(e, head);
    const int16_t result = ExecuteCycleElementTornio(e, command);
    if (result == kStepError) {
      SetFeedFlags(*a, 0);
      EndCycle(g80, head);
      return kStepError;
    }
    // A pending element keeps its index and is sent again on the next visit.
    if (result != kStepWait) {
      buf->generatedIndex += 1;
      // Zeroing the count sends the next visit to the closing branch. With 3 elements, the third
      // one sent moves the index to 3 and the fourth visit ends the cycle.
      if (buf->generatedIndex >= buf->generatedCount) buf->generatedCount = 0;
    }
    return kStepWait;
  }
  SetFeedFlags(*a, 0);
  EndCycle(g80, head);
  words->pathModeActive = 1;
  words->pathModeInhibit = 1;
  return kStepWait;
}

// The index moves on whatever the replay answers, so n elements take n visits and one more closes
// the cycle. The feed flags are not touched on this path.
int16_t SkipProfileElementTornio(IsoBlockTornio& g80, CommandRecord* command) {
  const int16_t head = HeadOf(command);
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return kStepWait;
  ProfileCycleBuffer* buf = ProfileBufferOf(head);
  if (buf != nullptr && buf->generatedIndex < buf->generatedCount) {
    const MotionElement& e = buf->generated[buf->generatedIndex];
    ApplyElementPositionsTornio(e, head);
    (void)ReplayElementTornio(&e, command);
    buf->generatedIndex += 1;
    return kStepWait;
  }
  EndCycle(g80, head);
  return kStepWait;
}
