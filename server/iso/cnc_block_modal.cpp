/*
 * Applies the G codes of one parsed block that outlast the block, writing them into the head's
 * area and its preparation state. UpdateBlockModalStateCnc tests the codes in a fixed order and
 * hands the larger ones to helpers. A helper clears the flags of the words it has used, so that
 * the preparation which follows does not take them for movement. The compensation branch comes
 * last, because it needs the radius left by G49 and, on a fresh start, also empties and sizes the
 * channel's ring of prepared blocks.
 */
#include "server/iso/cnc_block_modal.h"

#include <algorithm>
#include <cmath>

#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/cnc_block_reader.h"
#include "server/iso/cnc_compensation.h"
#include "server/iso/prepared_block_ring.h"
#include "server/records/command_record.h"

namespace {

constexpr double kDegree = 0.017453292519943295;
constexpr int kAxisX = 0;
constexpr int kAxisY = 1;
constexpr int kAxisZ = 2;
constexpr int kAxisA = 3;
constexpr int kAxisB = 4;
constexpr int kLinearAxes[] = {0, 1, 2, 6, 7, 8};  // X Y Z U V W
constexpr int32_t kDefaultRingDepth = 128;

// A value truncated toward zero into 32 bits (NaN: 0).
int32_t TruncateInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The bare number, else K, else I.
struct Word {
  bool given = false;
  double value = 0.0;
};
Word TakeBareKI(const IsoBlock& b) {
  Word w;
  if (b.freeValueFlag != 0) {
    w = {true, b.freeValue};
  } else if (b.words.kFlag != 0) {
    w = {true, b.words.kValue};
  } else if (b.words.iFlag != 0) {
    w = {true, b.words.iValue};
  }
  return w;
}
void ConsumeBareKI(IsoBlock& b) {
  b.freeValueFlag = 0;
  b.words.kFlag = 0;
  b.words.iFlag = 0;
}

void SetOrAdd(double& field, double value, bool incremental) {
  field = incremental ? field + value : value;
}

// The value is I, else the bare number, else J; K becomes the count. The block leaves with motion
// code 201, and since a motion flag is now set, Plane will not reassign axes in the same block.
void G201(IsoBlock& b) {
  double value = b.words.jValue;
  if (b.words.iFlag != 0) {
    value = b.words.iValue;
  } else if (b.freeValueFlag != 0) {
    value = b.freeValue;
  }
  b.prepValue = value;
  if (b.words.kFlag != 0) {
    b.prepCount = static_cast<int16_t>(std::clamp(TruncateInt(b.words.kValue), -32768, 32767));
  }
  // Flag 2 is an axis named without a value. The ordinal, its place in the naming order, picks the
  // first or second axis; axes with a value stay for the movement.
  for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
    if (b.axisFlag[axis] != 2) continue;
    if (b.axisOrdinal[axis] == 1) b.prepAxis1 = static_cast<int16_t>(axis);
    if (b.axisOrdinal[axis] == 2) b.prepAxis2 = static_cast<int16_t>(axis);
    b.axisFlag[axis] = 0;
  }
  b.words.iFlag = 0;
  b.words.jFlag = 0;
  b.words.kFlag = 0;
  b.freeValueFlag = 0;
  b.words.motionFlag = 1;
  b.words.motionCode = 201;
}

// The map holds axis numbers counted from 1 as abscissa, ordinate and tool axis: G18 gives 3, 1,
// 2, which is Z, X, Y. gPlane must be 17 to 19, as the caller checks, since it indexes kMaps.
void Plane(IsoBlock& b, HeadArea& a, int16_t head) {
  static constexpr int16_t kMaps[3][3] = {{1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
  const int plane = b.gPlane - 17;
  for (int i = 0; i < 3; ++i) a.axisIndexMap[i] = kMaps[plane][i];
  for (int i = 3; i < kHeadAreaAxes; ++i) a.axisIndexMap[i] = static_cast<int16_t>(i + 1);
  a.gGroups[kGGroupPlane] = b.gPlane;
  if (b.words.motionFlag != 0) return;
  // Axes named without a value take the plane's places in the order they were named.
  for (int k = 1; k <= 3; ++k) {
    // The swap first puts the displaced axis where the new one stood, so no axis appears twice.
    // With G17 and Z named first, 1, 2, 3 becomes 1, 2, 1 and then 3, 2, 1.
    for (int axis : kLinearAxes) {
      if (b.axisFlag[axis] != 2 || b.axisOrdinal[axis] != k) continue;
      const auto self = static_cast<int16_t>(axis + 1);
      SwapPlaneAxisCnc(self, a.axisIndexMap[k - 1], head);
      a.axisIndexMap[k - 1] = self;
    }
  }
  for (int axis : kLinearAxes) {
    if (b.axisFlag[axis] == 2 || (b.axisFlag[axis] == 1 && b.axisValue[axis] == 0.0)) {
      b.axisFlag[axis] = 0;
    }
  }
}

// The map place (0 abscissa, 1 ordinate, 2 tool axis) of an axis index, or -1.
int MapPlace(const HeadArea& a, int axis) {
  for (int p = 0; p < 3; ++p) {
    if (a.axisIndexMap[p] == axis + 1) return p;
  }
  return -1;
}

// Linear words go to the translation at the axis's place in the current plane map, A and B to the
// shift applied before turning. Each named linear axis also restarts its prepared position at 0,
// so the next incremental move counts from there.
void Rotation(IsoBlock& b, HeadArea& a) {
  HeadPreparationState& s = a.preparation;
  const bool incremental = s.incremental != 0;
  s.transformFlag = 1;
  for (int axis : kLinearAxes) {
    if (b.axisFlag[axis] == 0) continue;
    const double value = b.axisFlag[axis] == 1 ? b.axisValue[axis] : 0.0;
    b.axisFlag[axis] = 0;
    a.newestPreparedPosition[axis] = 0.0;
    const int place = MapPlace(a, axis);
    if (place >= 0) SetOrAdd(s.translation[place], value, incremental);
  }
  for (int shift = 0; shift < 2; ++shift) {
    const int axis = shift == 0 ? kAxisA : kAxisB;
    if (b.axisFlag[axis] == 0) continue;
    if (b.axisFlag[axis] == 1) SetOrAdd(s.preShift[shift], b.axisValue[axis], incremental);
    b.axisFlag[axis] = 0;
  }
  const Word angles[] = {{b.words.jFlag != 0, b.words.jValue},
                         {b.words.iFlag != 0, b.words.iValue},
                         {b.freeValueFlag != 0, b.freeValue}};
  for (const Word& w : angles) {
    if (w.given) SetOrAdd(s.rotationAngle, w.value, incremental);
  }
  // From the angle also when the block names none: a cleared area holds cosine 0.
  s.rotationCos = std::cos(s.rotationAngle * kDegree);
  s.rotationSin = std::sin(s.rotationAngle * kDegree);
  b.words.jFlag = 0;
  b.words.iFlag = 0;
  b.freeValueFlag = 0;
}

void Preset(IsoBlock& b, HeadArea& a) {
  HeadPreparationState& s = a.preparation;
  s.presetFlag = 0;
  for (int axis = kAxisX; axis <= kAxisZ; ++axis) {
    if (b.axisFlag[axis] != 0) {
      const double value = b.axisFlag[axis] == 1 ? b.axisValue[axis] : 0.0;
      b.axisFlag[axis] = 0;
      a.newestPreparedPosition[axis] = 0.0;
      SetOrAdd(s.presetOffset[axis], value, s.incremental != 0);
    } else if (s.incremental == 0 && (axis != kAxisY || a.axisIndexMap[1] == kAxisY + 1)) {
      // An axis not named loses its offset in absolute mode, except Y while it is not the
      // ordinate; under G18 (map 3, 1, 2) the ordinate is X, so Y's offset stays.
      s.presetOffset[axis] = 0.0;
    }
  }
}

void Compensation(IsoBlock& b, HeadArea& a, int16_t head, CommandRecord* command) {
  CncLookAheadWords& words = *CncLookAhead(head);
  HeadPreparationState& s = a.preparation;
  const bool left = b.gCompSide == 41;
  const bool starting = words.request == 0;
  if (starting) {
    words.insertedBlock = 0;
    words.compensationWord = 1;
    StartCompensationCnc(head);
  }
  words.request = left ? int16_t{1} : int16_t{-1};
  // A G49 radius waits until the next G41 or G42, so it does not change a compensation already
  // under way.
  if (s.pendingRadiusFlag != 0) {
    s.toolRadius = s.pendingRadius;
    s.pendingRadiusFlag = 0;
  }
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
  ring.count = 0;
  ring.writeIndex = 0;
  ring.readIndex = 0;
  ring.programEnd = 0;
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

// A positive depth is used as given with the loop check on; 0 or a direct join takes the
// configured size, or 128 if that is not positive; a negative depth takes 128 with the check off.
void SetUpPreparedRingCnc(PreparedBlockRing& ring, int32_t depth, bool directJoin) {
  const ChannelSettings& settings = CncChannelSettings();
  int32_t capacity = depth;
  int16_t loopCheckOff = 0;
  if (depth == 0 || directJoin) {
    capacity = settings.NumMaxBlocchiG42G41 > 0 ? settings.NumMaxBlocchiG42G41 : kDefaultRingDepth;
    loopCheckOff = directJoin ? int16_t{1} : settings.FlagNumMaxBlocchiG42G41;
  } else if (depth < 0) {
    capacity = kDefaultRingDepth;
    loopCheckOff = 1;
  }
  // LookAhead keeps two entries free, so 3 is the smallest size that still lets it store a block.
  capacity = std::clamp<int32_t>(capacity, 3, kPreparedRingStorage);
  ring.capacity = static_cast<int16_t>(capacity);
  ring.threshold = ring.capacity;
  ring.loopCheckOff = loopCheckOff;
}

int16_t UpdateBlockModalStateCnc(IsoBlock& b, int16_t head, CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  if (area == nullptr || CncLookAhead(head) == nullptr) return 1;
  HeadArea& a = *area;
  HeadPreparationState& s = a.preparation;
  int16_t result = 1;
  if (b.g201Mark != 0) G201(b);
  if (b.g49 != 0) {
    s.pendingRadiusFlag = 1;
    s.pendingRadius =
        b.words.iFlag != 0 ? b.words.iValue : (b.freeValueFlag != 0 ? b.freeValue : 0.0);
    b.words.iFlag = 0;
    b.freeValueFlag = 0;
    a.lastGCode = 49;
  }
  if (b.gPlane >= 17 && b.gPlane <= 19) {
    Plane(b, a, head);
    a.lastGCode = b.gPlane;
  }
  if (b.g50 == 50) {
    s.transformFlag = 0;
    s.rotationCos = 1.0;
    s.rotationSin = 0.0;
    std::fill(std::begin(s.translation), std::end(s.translation), 0.0);
    std::fill(std::begin(s.preShift), std::end(s.preShift), 0.0);
    a.gGroups[kGGroupScaling] = 50;
    a.lastGCode = 50;
  }
  if (b.g70 == 70 || b.g70 == 71) {
    a.inchMode = b.g70 == 70 ? int16_t{1} : int16_t{0};
    a.gGroups[kGGroupUnits] = b.g70;
    a.lastGCode = b.g70;
  }
  if (b.g78 == 78 || b.g78 == 79) {
    a.gGroups[kGGroup78] = b.g78;
    a.lastGCode = b.g78;
  }
  if (b.g60 == 60) {
    std::fill(std::begin(s.scaleEnable), std::end(s.scaleEnable), int16_t{0});
    std::fill(std::begin(s.scaleFactor), std::end(s.scaleFactor), 0.0);
    a.lastGCode = 60;
  }
  if (b.g90 == 90 || b.g90 == 91) {
    s.incremental = b.g90 == 91 ? int16_t{1} : int16_t{0};
    a.gGroups[kGGroupDistance] = b.g90;
    a.lastGCode = b.g90;
  }
  if (b.g75 == 75 || b.g75 == 76) {
    s.polar = b.g75 == 76 ? int16_t{1} : int16_t{0};
    a.gGroups[kGGroup75] = b.g75;
    a.lastGCode = b.g75;
  }
  // G53 clears the three mirrors; G54..G59 set X, Y, Z, XY, XZ, YZ.
  static constexpr int16_t kMirrorMasks[7] = {0, 1, 2, 4, 3, 5, 6};
  // Mask bits 0, 1 and 2 are X, Y and Z: G57 has index 4 and mask 3, so X and Y are mirrored.
  // Mirrors add up until G53, which comes first in the loop and so clears before the others set.
  for (int g = 0; g < 7; ++g) {
    if (b.g53to59[g] == 0) continue;
    for (int axis = 0; axis < 3; ++axis) {
      if (g == 0) a.mirror[axis] = 0;
      if ((kMirrorMasks[g] & (1 << axis)) != 0) a.mirror[axis] = 1;
    }
    a.lastGCode = static_cast<int16_t>(53 + g);
  }
  // Stands before the G41/G42 branch, so a block with both ends the old compensation and counts as
  // a fresh start.
  if (b.g40 != 0) {
    CncLookAhead(head)->request = 0;
    a.gGroups[kGGroupCompensation] = 40;
    a.lastGCode = 40;
  }
  if (b.g60 == 61) {
    const Word w = TakeBareKI(b);
    for (int axis = 0; axis < kPreparationAxes; ++axis) {
      s.scaleEnable[axis] = 1;
      s.scaleFactor[axis] = w.given ? w.value : 1.0;
    }
    ConsumeBareKI(b);
    b.words.motionFlag = 0;
    a.lastGCode = 61;
  }
  // Mode 1, also the default, clears the incremental-centre flag and mode 2 sets it; 2.7 truncates
  // to 2. Any other mode keeps the old setting and returns 0, but its words are still consumed.
  if (b.g62 != 0) {
    const Word w = TakeBareKI(b);
    const int32_t mode = w.given ? TruncateInt(w.value) : 1;
    if (mode == 1 || mode == 2) {
      s.arcCentreIncremental = mode == 2 ? int16_t{1} : int16_t{0};
    } else {
      result = 0;
    }
    ConsumeBareKI(b);
    b.words.motionFlag = 0;
    a.lastGCode = 62;
  }
  if (b.g50 == 51) {
    Rotation(b, a);
    a.gGroups[kGGroupScaling] = 51;
    a.lastGCode = 51;
  }
  if (b.g92 != 0) {
    Preset(b, a);
    a.gGroups[kGGroupOriginShift] = 92;
    a.lastGCode = 92;
  }
  if (b.gCompSide == 41 || b.gCompSide == 42) {
    Compensation(b, a, head, command);
    a.gGroups[kGGroupCompensation] = b.gCompSide;
    a.lastGCode = b.gCompSide;
  }
  return result;
}
