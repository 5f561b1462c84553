/*
 * Turns a prepared CNC block into the motion element the executors send. The targets are copied
 * first, then kind and feed are settled, and mirroring comes last because it needs both the
 * coordinates and the arc direction. The head area is read and updated on the way: its positions
 * chain one block to the next, and its modal feed decides blocks without a motion word.
 */
#include "server/iso/motion_element.h"

#include <cmath>
#include <cstring>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/iso_block.h"

namespace {

bool IsArc(int16_t kind) {
  return kind == static_cast<int16_t>(MotionKind::Clockwise) ||
         kind == static_cast<int16_t>(MotionKind::CounterClockwise);
}

void SetFeedFlags(HeadArea& a, int16_t value) {
  a.interpolatedMotion = value;
  a.modalFeedMotion = value;
  a.feedCommand = value;
}

// Kind and the head's feed flags from the motion word, or the modal motion without one.
void SetKindAndFeed(const IsoBlock& b, MotionElement& e, HeadArea& a) {
  const bool motionWord = b.words.motionFlag != 0;
  const bool knownCode = b.words.motionCode >= 0 && b.words.motionCode <= 3;
  if (motionWord) {
    // A motion word outside 0 to 3 changes neither kind nor flags, so the element keeps the 0 it
    // was cleared to.
    if (knownCode) {
      e.kind = b.words.motionCode;
      SetFeedFlags(a, b.words.motionCode == 0 ? 0 : 1);
    }
  } else {
    e.kind = a.modalFeedMotion != 0 ? 1 : 0;
    SetFeedFlags(a, a.modalFeedMotion != 0 ? 1 : 0);
  }
  // A bare R moves at rapid speed: the modal motion stays, an arc the compensation inserted
  // keeps its feed.
  const bool insertedArc = IsArc(e.kind) && b.prepared.compensationCorner != 0;
  if (b.rWithoutValue == 0 || insertedArc || (motionWord && !knownCode)) return;
  // Only this block's flags drop. The modal flag stays, so after a G1 the next block without a
  // motion word is a feed move again.
  a.interpolatedMotion = 0;
  a.feedCommand = 0;
  if (!motionWord) e.kind = static_cast<int16_t>(MotionKind::Rapid);
}

// X, Y, Z mirrored as the head says; an arc whose one plane coordinate turns over turns
// its direction, two keep it.
void ApplyMirroring(MotionElement& e, const HeadArea& a) {
  if (e.kind < 0) return;
  int negatedCentres = 0;
  for (int axis = 0; axis < 3; ++axis) {
    if (a.mirror[axis] == 0) continue;
    e.end[axis] = -e.end[axis];
    e.start[axis] = -e.start[axis];
    if (!IsArc(e.kind)) continue;
    for (int c = 0; c < 2; ++c) {
      // The map holds axis numbers from 1, hence the + 1. In an X Y plane, mirroring X alone
      // negates one centre and a clockwise arc turns counter-clockwise; mirroring X and Y negates
      // two and the direction stays.
      if (a.axisIndexMap[c] == axis + 1) {
        e.centre[c] = -e.centre[c];
        ++negatedCentres;
      }
    }
  }
  if (negatedCentres == 1) {
    e.kind = e.kind == static_cast<int16_t>(MotionKind::Clockwise)
                 ? static_cast<int16_t>(MotionKind::CounterClockwise)
                 : static_cast<int16_t>(MotionKind::Clockwise);
  }
}

}  // namespace

void CopyBlockTargetsCnc(const IsoBlock* block, MotionElement* element, int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (block == nullptr || element == nullptr || a == nullptr) return;
  const bool restarting = a->restartState == 2 || a->restartState == 3;
  for (int i = 0; i < kMotionElementAxes; ++i) {
    element->axisProgrammed[i] = block->axisFlag[i] != 0 ? 1 : 0;
    element->end[i] = block->prepared.target[i];
    // In these restart states the start comes from the previous position, and the head's positions
    // are left as they are.
    if (restarting) {
      element->start[i] = a->previousPosition[i];
      continue;
    }
    element->start[i] = a->programmedPosition[i];
    // The old position must be saved before the next line replaces it. Moving from 10 to 25 gives
    // start 10, previous 10 and programmed 25. These head values stay unmirrored, as mirroring
    // changes only the element.
    a->previousPosition[i] = a->programmedPosition[i];
    if (element->axisProgrammed[i] != 0) a->programmedPosition[i] = element->end[i];
  }
  element->centre[0] = block->prepared.centre[0];
  element->centre[1] = block->prepared.centre[1];
}

int16_t BuildMotionElementCnc(const IsoBlock* block, MotionElement* element,
                              const IsoChannelRecord* channel) {
  if (block == nullptr || element == nullptr || channel == nullptr) return 0;
  HeadArea* a = GetHeadArea(channel->headNumber);
  if (a == nullptr) return 0;
  std::memset(element, 0, sizeof *element);
  CopyBlockTargetsCnc(block, element, channel->headNumber);
  SetKindAndFeed(*block, *element, *a);
  ApplyMirroring(*element, *a);
  for (int i = 0; i < kMotionElementAxes; ++i) {
    // Judged per axis after mirroring, so the start recorded is the mirrored one.
    if (std::fabs(element->end[i] - element->start[i]) > kLongMove) {
      a->lastLongMoveStart[i] = element->start[i];
    }
  }
  return 1;
}
