/*
 * Carries the modal G codes of one CNC block over to its head: the axis map, the G groups, the
 * preparation state and the look-ahead words. UpdateNamedModalStateCnc runs the steps in a fixed
 * order, and words that a step uses up are cleared in the block so that the later axis preparation
 * does not take them for moves. Tool radius compensation comes last; when it starts, it empties
 * the channel's prepared ring and sizes it anew from the block's depth word or the channel
 * settings.
 */
#include "server/iso/cnc/cnc_block_modal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_compensation.h"
#include "server/iso/cnc/cnc_look_ahead_words.h"
#include "server/records/command_record.h"

namespace {

using namespace iso_preparation;

constexpr int32_t kDefaultRingDepth = 128;

// Turns the block into motion code 201. The value is taken from I, else from the free value, else
// from J, and the words used are cleared.
void G201(IsoBlock& b) {
  double value = b.words.jValue;
  if (b.words.iFlag != 0) {
    value = b.words.iValue;
  } else if (b.freeValueFlag != 0) {
    value = b.freeValue;
  }
  b.prepValue = value;
  if (b.words.kFlag != 0) {
    // The clamp keeps the narrowing to 16 bits in range: K40000 is stored as 32767.
    b.prepCount = static_cast<int16_t>(std::clamp(TruncateInt(b.words.kValue), -32768, 32767));
  }
  for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
    // Flag 2 marks an axis named without a value. The first and second named are stored as
    // zero-based indices, and the flag is cleared so that the axis does not count as moved.
    if (b.axisFlag[axis] != 2) continue;
    if (b.axisOrdinal[axis] == 1) b.prepAxis1 = static_cast<int16_t>(axis);
    if (b.axisOrdinal[axis] == 2) b.prepAxis2 = static_cast<int16_t>(axis);
    b.axisFlag[axis] = 0;
  }
  b.words.iFlag = 0;
  b.words.jFlag = 0;
  b.words.kFlag = 0;
  b.freeValueFlag = 0;
  // This also makes NamePlaneAxes leave the block alone, as it runs later in the same update.
  b.words.motionFlag = 1;
  b.words.motionCode = 201;
}

// Axes named without a value in a plane block without a motion word.
void NamePlaneAxes(IsoBlock& b, HeadArea& a, int16_t head) {
  if (b.words.motionFlag != 0) return;
  // Axes named without a value take the plane's places in the order they were named.
  for (int k = 1; k <= 3; ++k) {
    for (int axis : kLinearAxes) {
      if (b.axisFlag[axis] != 2 || b.axisOrdinal[axis] != k) continue;
      const auto self = static_cast<int16_t>(axis + 1);
      // The axis that held this place moves to where the named one was, so no axis is lost. With
      // the map 1, 2, 3 and Z then X named, Z gives 3, 2, 1 and X gives 3, 1, 2.
      SwapPlaneAxisCnc(self, a.axisIndexMap[k - 1], head);
      a.axisIndexMap[k - 1] = self;
    }
  }
  for (int axis : kLinearAxes) {
    // In a plane block X0 only names the axis; a word with another value stays a move.
    if (b.axisFlag[axis] == 2 || (b.axisFlag[axis] == 1 && b.axisValue[axis] == 0.0)) {
      b.axisFlag[axis] = 0;
    }
  }
}

void Compensation(IsoBlock& b, HeadArea& a, int16_t head, CommandRecord* command) {
  CncLookAheadWords& words = *CncLookAhead(head);
  HeadPreparationState& s = a.preparation;
  const bool left = b.gCompSide == 41;
  // Read before the request is overwritten below, because the ring is reset only on a start.
  const bool starting = words.request == 0;
  if (starting) {
    words.insertedBlock = 0;
    words.compensationWord = 1;
    StartCompensationCnc(head);
  }
  words.request = left ? int16_t{1} : int16_t{-1};
  // A pending radius must be taken over before the signed radius is computed from it.
  if (s.pendingRadiusFlag != 0) {
    s.toolRadius = s.pendingRadius;
    s.pendingRadiusFlag = 0;
  }
  // The sign carries the side: radius 5 gives 5 for G41 and -5 for G42.
  s.compensationRadius = left ? s.toolRadius : -s.toolRadius;

  const bool arc = b.words.motionFlag != 0 && (b.words.motionCode == 2 || b.words.motionCode == 3);
  // The depth word; in an arc block I and K stay centre words.
  Word depth;
  if (b.freeValueFlag != 0) {
    depth = {true, b.freeValue};
    b.freeValueFlag = 0;
  } else if (!arc && b.words.kFlag != 0) {
    depth = {true, b.words.kValue};
    b.words.kFlag = 0;
  } else if (!arc && b.words.iFlag != 0) {
    depth = {true, b.words.iValue};
    b.words.iFlag = 0;
  }
  IsoChannelRecord* channel = command != nullptr ? command->cncChannel : nullptr;
  // A side change while compensating keeps what was read ahead.
  if (!starting || channel == nullptr || channel->preparedRing == nullptr) return;
  PreparedBlockRing& ring = *channel->preparedRing;
  // Blocks read ahead before the start are dropped by resetting the indices; the entries
  // themselves are not cleared.
  ring.count = 0;
  ring.writeIndex = 0;
  ring.readIndex = 0;
  ring.programEnd = 0;
  // A depth that truncates to 0, such as 0.5, acts like no depth word.
  SetUpPreparedRingCnc(ring, depth.given ? TruncateInt(depth.value) : 0, channel->directJoin != 0);
}

}  // namespace

void SwapPlaneAxisCnc(int16_t axis, int16_t replacement, int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  for (int16_t& entry : a->axisIndexMap) {
    if (entry == axis) entry = replacement;
  }
}

void SetUpPreparedRingCnc(PreparedBlockRing& ring, int32_t depth, bool directJoin) {
  const ChannelSettings& settings = CncChannelSettings();
  int32_t capacity = depth;
  int16_t loopCheckOff = 0;
  // directJoin overrides any depth given in the block.
  if (depth == 0 || directJoin) {
    capacity = settings.NumMaxBlocchiG42G41 > 0 ? settings.NumMaxBlocchiG42G41 : kDefaultRingDepth;
    loopCheckOff = directJoin ? int16_t{1} : settings.FlagNumMaxBlocchiG42G41;
  } else if (depth < 0) {
    capacity = kDefaultRingDepth;
    loopCheckOff = 1;
  }
  // The setting is clamped too, and before the narrowing to 16 bits.
  capacity = std::clamp<int32_t>(capacity, 3, kPreparedRingStorage);
  ring.capacity = static_cast<int16_t>(capacity);
  ring.threshold = ring.capacity;
  ring.loopCheckOff = loopCheckOff;
}

int16_t UpdateNamedModalStateCnc(IsoBlock& b, int16_t head, CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  // The steps below use both without testing them again.
  if (area == nullptr || CncLookAhead(head) == nullptr) return 1;
  HeadArea& a = *area;
  HeadPreparationState& s = a.preparation;
  if (b.g201Mark != 0) G201(b);
  ApplyRadiusPlaneTransformUnits(b, a);
  if (b.gPlane >= 17 && b.gPlane <= 19) NamePlaneAxes(b, a, head);
  if (b.g78 == 78 || b.g78 == 79) {
    a.gGroups[kGGroup78] = b.g78;
    a.lastGCode = b.g78;
  }
  ApplyScaleOff(b, a);
  if (b.g90 == 90 || b.g90 == 91) {
    // Set before the rotation and preset step, which reads it, so G90 or G91 already holds for its
    // own block.
    s.incremental = b.g90 == 91 ? int16_t{1} : int16_t{0};
    a.gGroups[kGGroupDistance] = b.g90;
    a.lastGCode = b.g90;
  }
  ApplyPolarMode(b, a);
  ApplyWorkOffsetMirrors(b, a);
  if (b.g40 != 0) {
    // With G40 and G41 in one block, the zero request makes Compensation treat it as a new start,
    // not a side change.
    CncLookAhead(head)->request = 0;
    a.gGroups[kGGroupCompensation] = 40;
    a.lastGCode = 40;
  }
  // A result of 0 does not stop the update; the remaining steps still run.
  const int16_t result = ApplyScaleAndArcCentreMode(b, a);
  ApplyRotationAndPreset(b, a, [&s](int) { return s.incremental != 0; });
  if (b.gCompSide == 41 || b.gCompSide == 42) {
    Compensation(b, a, head, command);
    a.gGroups[kGGroupCompensation] = b.gCompSide;
    // The last step to write wins: G91 with G41 leaves 41 here.
    a.lastGCode = b.gCompSide;
  }
  return result;
}
