/*
 * Turns one parsed block into the motion element its head runs, for the CNC, drilling and lathe
 * kinds. Each Build routine zeroes the element, copies targets, starts and arc centre, sets the
 * kind with the head's feed flags, and mirrors last. The HeadArea carries state from block to
 * block: programmedPosition and previousPosition chain the starts, modalFeedMotion gives the kind
 * of a block without a motion word. Mirroring touches the element alone, so the head's positions
 * stay unmirrored for the next block. The CopyFeedSpeed routines move the F and S words into the
 * same area.
 */
#include "server/iso/block/motion_element.h"

#include <cmath>
#include <cstring>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/records/command_record.h"

namespace {

bool IsArc(int16_t kind) {
  return kind == static_cast<int16_t>(MotionKind::Clockwise) ||
         kind == static_cast<int16_t>(MotionKind::CounterClockwise);
}

// The bare R branches later clear interpolatedMotion and feedCommand again but leave
// modalFeedMotion, which is how the modal motion outlives a rapid block.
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
    // A code outside 0 to 3 changes neither kind nor flags, so the element keeps the 0 from the
    // builder's memset.
    if (knownCode) {
      e.kind = b.words.motionCode;
      SetFeedFlags(a, b.words.motionCode == 0 ? 0 : 1);
    }
  } else {
    // The modal flag tells only feed from rapid: after a G2, a block with axis words alone gets
    // kind 1, not another arc.
    e.kind = a.modalFeedMotion != 0 ? 1 : 0;
    SetFeedFlags(a, a.modalFeedMotion != 0 ? 1 : 0);
  }
  // A bare R moves at rapid speed: the modal motion stays, an arc the compensation inserted
  // keeps its feed.
  const bool insertedArc = IsArc(e.kind) && b.prepared.compensationCorner != 0;
  // With a known motion word and a bare R, as in G1 with R, the kind stays 1 while both run flags
  // fall to 0; the kind turns to rapid only when the block has no motion word.
  if (b.rWithoutValue == 0 || insertedArc || (motionWord && !knownCode)) return;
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
    // Both ends change sign, so the move keeps its length: 4 to 10 becomes -4 to -10.
    e.end[axis] = -e.end[axis];
    e.start[axis] = -e.start[axis];
    if (!IsArc(e.kind)) continue;
    for (int c = 0; c < 2; ++c) {
      // axisIndexMap holds axis numbers from 1, hence the + 1. It links each centre coordinate to
      // its axis, and a mirrored axis outside the map leaves the centre as it is.
      if (a.axisIndexMap[c] == axis + 1) {
        e.centre[c] = -e.centre[c];
        ++negatedCentres;
      }
    }
  }
  // With a map of 1 and 2, mirroring X alone negates centre[0] and swaps clockwise with
  // counter-clockwise; mirroring X and Y counts two and keeps the direction; mirroring only Z
  // counts none.
  if (negatedCentres == 1) {
    e.kind = e.kind == static_cast<int16_t>(MotionKind::Clockwise)
                 ? static_cast<int16_t>(MotionKind::CounterClockwise)
                 : static_cast<int16_t>(MotionKind::Clockwise);
  }
}

// The drilling kind and feed flags: its rapid flag turns a line, or a block without a motion
// word, into a rapid; another motion code leaves kind 0 and the flags.
void SetKindAndFeedForatrice(const IsoBlockForatrice& b, MotionElement& e, HeadArea& a) {
  const bool motionWord = b.words.motionFlag != 0;
  const bool rapid = b.rapidFlag == 1;
  const int16_t code = b.words.motionCode;
  if (motionWord) {
    // The rapid flag overrides code 1 only; codes 2 and 3 stay arcs at feed.
    if (code == 0 || (code == 1 && rapid)) {
      e.kind = static_cast<int16_t>(MotionKind::Rapid);
      SetFeedFlags(a, 0);
    } else if (code >= 1 && code <= 3) {
      e.kind = code;
      SetFeedFlags(a, 1);
    }
  } else if (rapid) {
    e.kind = static_cast<int16_t>(MotionKind::Rapid);
    // Unlike a bare R, this also clears the modal flag, so later blocks without a motion word stay
    // rapid until something sets it again.
    SetFeedFlags(a, 0);
  } else {
    e.kind = a.modalFeedMotion != 0 ? 1 : 0;
    SetFeedFlags(a, a.modalFeedMotion != 0 ? 1 : 0);
  }
  const bool insertedArc = IsArc(e.kind) && b.prepared.compensationCorner != 0;
  // A motion code outside 0 to 3 does not return here as it does on the CNC side: with a bare R it
  // still clears the two run flags.
  if (b.rWithoutValue == 0 || insertedArc) return;
  a.interpolatedMotion = 0;
  a.feedCommand = 0;
  if (!motionWord) e.kind = static_cast<int16_t>(MotionKind::Rapid);
}

// The lathe kind and feed flags: a thread word as a feed motion of its own kind; a bare R
// moves at rapid speed.
void SetKindAndFeedTornio(const IsoBlockTornio& b, MotionElement& e, HeadArea& a) {
  const int16_t code = b.words.motionCode;
  const bool known =
      (code >= 0 && code <= 3) || code == static_cast<int16_t>(MotionKind::ThreadLine);
  if (b.words.motionFlag != 0) {
    // An unknown code leaves before the bare R is looked at, so kind 0 and the head's flags stand.
    if (!known) return;
    e.kind = code;
    SetFeedFlags(a, code == 0 ? 0 : 1);
  } else {
    e.kind = a.modalFeedMotion != 0 ? 1 : 0;
    SetFeedFlags(a, a.modalFeedMotion != 0 ? 1 : 0);
  }
  if (b.rWithoutValue == 0) return;
  // Here a bare R wins over the motion word too: G1 with R gives a rapid element, yet
  // modalFeedMotion stays 1 and the next block without a motion word feeds.
  e.kind = static_cast<int16_t>(MotionKind::Rapid);
  a.interpolatedMotion = 0;
  a.feedCommand = 0;
}

// Targets and starts: from the programmed positions, which then take the targets (every
// axis's with allAxes, else the programmed ones'), or while restarting from the previous
// positions, the head's left alone.
template <class Block>
void CopyTargets(const Block* block, MotionElement* element, int16_t head, bool restarting,
                 bool allAxes) {
  HeadArea* a = GetHeadArea(head);
  if (block == nullptr || element == nullptr || a == nullptr) return;
  for (int i = 0; i < kMotionElementAxes; ++i) {
    element->axisProgrammed[i] = block->axisFlag[i] != 0 ? 1 : 0;
    element->end[i] = block->prepared.target[i];
    // previousPosition is where the last normal copy started, so a block built again during a
    // restart gets its first start back.
    if (restarting) {
      element->start[i] = a->previousPosition[i];
      continue;
    }
    // The old programmed position must be read before it is overwritten. With 10 programmed and a
    // target of 25, start and previousPosition become 10 and programmedPosition 25.
    element->start[i] = a->programmedPosition[i];
    a->previousPosition[i] = a->programmedPosition[i];
    if (allAxes || element->axisProgrammed[i] != 0) a->programmedPosition[i] = element->end[i];
  }
  element->centre[0] = block->prepared.centre[0];
  element->centre[1] = block->prepared.centre[1];
}

}  // namespace

// In these two states the copy routines of all three kinds read the head's positions without
// moving them on.
bool RestartReturning(const HeadArea& a) {
  return a.restartState == kRestartReturnDone || a.restartState == kRestartToolAxisNext;
}

void CopyBlockTargetsCnc(const IsoBlock* block, MotionElement* element, int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  // The CNC kind also treats state 3 as restarting. Passing false means an axis without a word
  // keeps its programmedPosition even if the prepared target differs.
  CopyTargets(block, element, head, RestartReturning(*a) || a->restartState == 3, false);
}

int16_t BuildMotionElementCnc(const IsoBlock* block, MotionElement* element,
                              const IsoChannelRecord* channel) {
  if (block == nullptr || element == nullptr || channel == nullptr) return 0;
  HeadArea* a = GetHeadArea(channel->headNumber);
  if (a == nullptr) return 0;
  // The clearing must come first: the kind routines rely on kind being 0 when they do not set it.
  std::memset(element, 0, sizeof *element);
  CopyBlockTargetsCnc(block, element, channel->headNumber);
  SetKindAndFeed(*block, *element, *a);
  // Mirroring needs the final kind, because only arcs have their centre and direction turned.
  ApplyMirroring(*element, *a);
  // Runs after mirroring, so the recorded starts are in mirrored coordinates. An axis that moves
  // kLongMove or less keeps its earlier record.
  for (int i = 0; i < kMotionElementAxes; ++i) {
    if (std::fabs(element->end[i] - element->start[i]) > kLongMove) {
      a->lastLongMoveStart[i] = element->start[i];
    }
  }
  return 1;
}

void CopyBlockTargetsForatrice(const IsoBlockForatrice* block, MotionElement* element,
                               int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  CopyTargets(block, element, head, RestartReturning(*a), true);
}

int16_t BuildMotionElementForatrice(const IsoBlockForatrice* block, MotionElement* element,
                                    const IsoChannelRecord* channel) {
  if (block == nullptr || element == nullptr || channel == nullptr) return 0;
  HeadArea* a = GetHeadArea(channel->headNumber);
  if (a == nullptr) return 0;
  std::memset(element, 0, sizeof *element);
  CopyBlockTargetsForatrice(block, element, channel->headNumber);
  SetKindAndFeedForatrice(*block, *element, *a);
  ApplyMirroring(*element, *a);
  return 1;
}

int16_t CopyFeedSpeedForatrice(CommandRecord* command) {
  const IsoChannelRecord* channel = command != nullptr ? command->drillChannel : nullptr;
  if (channel == nullptr || channel->currentBlock == nullptr) return 0;
  HeadArea* a = GetHeadArea(channel->headNumber);
  if (a == nullptr) return 0;
  const IsoBlockForatrice& b = channel->currentBlock->drill;
  if (b.words.fFlag != 0) {
    // An F word alone switches the modal motion to feed, so it matters whether this runs before or
    // after the element is built.
    SetFeedFlags(*a, 1);
    a->feed = b.words.fValue;
  }
  if (b.words.sFlag != 0) {
    a->speed = b.words.sValue;
    a->speed2 = b.words.sValue;
  }
  return 0;
}

void CopyBlockTargetsTornio(const IsoBlockTornio* block, MotionElement* element, int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr || block == nullptr || element == nullptr) return;
  // A restart takes precedence and leaves repeatElement set, so the repeat is still due at the
  // first call after it.
  if (RestartReturning(*a) || a->repeatElement == 0) {
    CopyTargets(block, element, head, RestartReturning(*a), true);
    return;
  }
  // Used up by one call. The element is then rebuilt from the head's two positions, not from the
  // block's targets: after a move from 10 to 25 it again runs 10 to 25, and neither position
  // changes.
  a->repeatElement = 0;
  for (int i = 0; i < kMotionElementAxes; ++i) {
    element->axisProgrammed[i] = block->axisFlag[i] != 0 ? 1 : 0;
    element->start[i] = a->previousPosition[i];
    element->end[i] = a->programmedPosition[i];
  }
  element->centre[0] = block->prepared.centre[0];
  element->centre[1] = block->prepared.centre[1];
}

int16_t BuildMotionElementTornio(const IsoBlockTornio* block, MotionElement* element,
                                 const IsoChannelRecord* channel) {
  if (block == nullptr || element == nullptr || channel == nullptr) return 0;
  HeadArea* a = GetHeadArea(channel->headNumber);
  if (a == nullptr) return 0;
  std::memset(element, 0, sizeof *element);
  CopyBlockTargetsTornio(block, element, channel->headNumber);
  SetKindAndFeedTornio(*block, *element, *a);
  ApplyMirroring(*element, *a);
  return 1;
}

int16_t CopyFeedSpeedTornio(CommandRecord* command) {
  const IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
  if (channel == nullptr || channel->currentBlock == nullptr) return 0;
  HeadArea* a = GetHeadArea(channel->headNumber);
  if (a == nullptr) return 0;
  const IsoBlockTornio& b = channel->currentBlock->lathe;
  if (b.words.fFlag != 0) {
    a->feed = b.words.fValue;
    // The lathe's F word marks the cycle words instead of raising the feed flags, and a head
    // without cycle words just takes the feed.
    if (HeadCycleWords* cycle = GetHeadCycleWords(channel->headNumber)) cycle->feedProgrammed = 1;
  }
  if (b.words.sFlag != 0) {
    a->speed = b.words.sValue;
    a->speed2 = b.words.sValue;
  }
  return 0;
}
