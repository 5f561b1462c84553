#pragma once
// The steps of the block preparation that the CNC and the drilling heads share, on either
// block record: the modal words both dialects read alike (G49, G50, G51, G52/G92, G60-G62,
// G70/G71, G75/G76, and G90/G91 of the drilling and lathe heads), and the coordinate steps
// (compensation kind, arc centre, R arcs, the G51 transform, the plane ends, the compensation
// hand-over). Only the preparations include it. Callers hold ExecutiveLock.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/plane_geometry.h"
#include "server/records/event_log.h"

namespace iso_preparation {

inline constexpr double kDegree = 0.017453292519943295;
inline constexpr int kAxisX = 0;
inline constexpr int kAxisY = 1;
inline constexpr int kAxisZ = 2;
inline constexpr int kAxisA = 3;
inline constexpr int kAxisB = 4;
inline constexpr int kLinearAxes[] = {0, 1, 2, 6, 7, 8};  // X Y Z U V W
inline constexpr int16_t kNoCompensation = 99;

// A value truncated toward zero into 32 bits (NaN: 0).
inline int32_t TruncateInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

struct Word {
  bool given = false;
  double value = 0.0;
};

// The bare number, else K, else I; all three consumed.
template <class Block>
Word TakeBareKI(Block& b) {
  Word w;
  if (b.freeValueFlag != 0) {
    w = {true, b.freeValue};
  } else if (b.words.kFlag != 0) {
    w = {true, b.words.kValue};
  } else if (b.words.iFlag != 0) {
    w = {true, b.words.iValue};
  }
  b.freeValueFlag = 0;
  b.words.kFlag = 0;
  b.words.iFlag = 0;
  return w;
}

inline void SetOrAdd(double& field, double value, bool incremental) {
  field = incremental ? field + value : value;
}

// The map place (0 abscissa, 1 ordinate, 2 tool axis) of an axis index, or -1.
inline int MapPlace(const HeadArea& a, int axis) {
  for (int p = 0; p < 3; ++p) {
    if (a.axisIndexMap[p] == axis + 1) return p;
  }
  return -1;
}

// The axis index (0-8) at a place of the head's map, or -1.
inline int Mapped(const HeadArea& a, int place) {
  const int slot = a.axisIndexMap[place] - 1;
  return slot >= 0 && slot < kIsoBlockAxes ? slot : -1;
}

// G90/G91: an axis written under G90 is absolute, one under G91 incremental, the others
// follow the block's last code (the drilling and the lathe heads alike).
template <class Block>
void ApplyDistanceMode(const Block& b, HeadArea& a) {
  if (b.g90 != 90 && b.g90 != 91) return;
  HeadPreparationState& s = a.preparation;
  const int16_t last = b.g90 == 91 ? int16_t{1} : int16_t{0};
  for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
    if (b.axisUnderG90[axis] != 0) {
      s.axisIncremental[axis] = 0;
    } else if (b.axisUnderG91[axis] != 0) {
      s.axisIncremental[axis] = 1;
    } else {
      s.axisIncremental[axis] = last;
    }
  }
  s.incremental = last;
  a.gGroups[kGGroupDistance] = b.g90;
  a.lastGCode = b.g90;
}

// G49: the radius the next G41/G42 takes, from I or the bare number (both consumed).
template <class Block>
void ApplyPendingRadius(Block& b, HeadArea& a) {
  if (b.g49 == 0) return;
  HeadPreparationState& s = a.preparation;
  s.pendingRadiusFlag = 1;
  s.pendingRadius =
      b.words.iFlag != 0 ? b.words.iValue : (b.freeValueFlag != 0 ? b.freeValue : 0.0);
  b.words.iFlag = 0;
  b.freeValueFlag = 0;
  a.lastGCode = 49;
}

// G50: the G51 transform off.
template <class Block>
void ApplyTransformOff(const Block& b, HeadArea& a) {
  if (b.g50 != 50) return;
  HeadPreparationState& s = a.preparation;
  s.transformFlag = 0;
  s.rotationCos = 1.0;
  s.rotationSin = 0.0;
  std::fill(std::begin(s.translation), std::end(s.translation), 0.0);
  std::fill(std::begin(s.preShift), std::end(s.preShift), 0.0);
  a.gGroups[kGGroupScaling] = 50;
  a.lastGCode = 50;
}

// G41/G42 on a drilling or lathe head: a request is made (a first one marks the look-ahead's
// compensation word) and the pending G49 radius replaces the tool's, G42 positive, G41
// negative. True when the compensation starts.
template <class Words>
bool ApplySidedRadius(int16_t side, HeadPreparationState& s, Words& w) {
  const bool right = side == 42;
  const bool starting = w.request == 0;
  if (starting) {
    w.insertedBlock = 0;
    w.compensationWord = 1;
  }
  w.request = right ? int16_t{1} : int16_t{-1};
  double radius = std::fabs(s.toolRadius);
  if (s.pendingRadiusFlag != 0) {
    radius = std::fabs(s.pendingRadius);
    s.pendingRadiusFlag = 0;
  }
  s.toolRadius = right ? radius : -radius;
  return starting;
}

// The modal words both dialects read alike, in their order before G90: G49, the plane's map,
// G50, G70/G71 (then, after the CNC's G78, G60: ApplyScaleOff).
template <class Block>
void ApplyRadiusPlaneTransformUnits(Block& b, HeadArea& a) {
  ApplyPendingRadius(b, a);
  if (b.gPlane >= 17 && b.gPlane <= 19) {
    static constexpr int16_t kMaps[3][3] = {{1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
    for (int i = 0; i < 3; ++i) a.axisIndexMap[i] = kMaps[b.gPlane - 17][i];
    for (int i = 3; i < kHeadAreaAxes; ++i) a.axisIndexMap[i] = static_cast<int16_t>(i + 1);
    a.gGroups[kGGroupPlane] = b.gPlane;
    a.lastGCode = b.gPlane;
  }
  ApplyTransformOff(b, a);
  if (b.g70 == 70 || b.g70 == 71) {
    a.inchMode = b.g70 == 70 ? int16_t{1} : int16_t{0};
    a.gGroups[kGGroupUnits] = b.g70;
    a.lastGCode = b.g70;
  }
}

template <class Block>
void ApplyScaleOff(const Block& b, HeadArea& a) {
  if (b.g60 != 60) return;
  HeadPreparationState& s = a.preparation;
  std::fill(std::begin(s.scaleEnable), std::end(s.scaleEnable), int16_t{0});
  std::fill(std::begin(s.scaleFactor), std::end(s.scaleFactor), 0.0);
  a.lastGCode = 60;
}

// G53 clears the three mirrors; G54..G59 set X, Y, Z, XY, XZ, YZ. Most blocks name none of
// them: the seven slots are looked at at once before they are walked.
template <class Block>
void ApplyWorkOffsetMirrors(const Block& b, HeadArea& a) {
  static_assert(sizeof b.g53to59 == 7 * sizeof b.g53to59[0]);
  if (!AnyFlagSet<7>(b.g53to59)) return;
  static constexpr int16_t kMirrorMasks[7] = {0, 1, 2, 4, 3, 5, 6};
  for (int g = 0; g < 7; ++g) {
    if (b.g53to59[g] == 0) continue;
    for (int axis = 0; axis < 3; ++axis) {
      if (g == 0) a.mirror[axis] = 0;
      if ((kMirrorMasks[g] & (1 << axis)) != 0) a.mirror[axis] = 1;
    }
    a.lastGCode = static_cast<int16_t>(53 + g);
  }
}

template <class Block>
void ApplyPolarMode(const Block& b, HeadArea& a) {
  if (b.g75 != 75 && b.g75 != 76) return;
  a.preparation.polar = b.g75 == 76 ? int16_t{1} : int16_t{0};
  a.gGroups[kGGroup75] = b.g75;
  a.lastGCode = b.g75;
}

// G61 and G62; the result 0 when G62 names a mode other than 1 or 2, else 1.
template <class Block>
int16_t ApplyScaleAndArcCentreMode(Block& b, HeadArea& a) {
  HeadPreparationState& s = a.preparation;
  int16_t result = 1;
  if (b.g60 == 61) {
    const Word w = TakeBareKI(b);
    for (int axis = 0; axis < kPreparationAxes; ++axis) {
      s.scaleEnable[axis] = 1;
      s.scaleFactor[axis] = w.given ? w.value : 1.0;
    }
    b.words.motionFlag = 0;
    a.lastGCode = 61;
  }
  if (b.g62 != 0) {
    const Word w = TakeBareKI(b);
    const int32_t mode = w.given ? TruncateInt(w.value) : 1;
    if (mode == 1 || mode == 2) {
      s.arcCentreIncremental = mode == 2 ? int16_t{1} : int16_t{0};
    } else {
      result = 0;
    }
    b.words.motionFlag = 0;
    a.lastGCode = 62;
  }
  return result;
}

// G51; incremental(axis) tells whether an axis word adds. The angle words in their order
// (the last given wins): J (unless angleFromJ is false: a lathe's J is no angle), I, the
// bare number.
template <class Block, class Incremental>
void ApplyRotation(Block& b, HeadArea& a, Incremental incremental, bool angleFromJ = true) {
  HeadPreparationState& s = a.preparation;
  if (b.g50 != 51) return;
  s.transformFlag = 1;
  for (int axis : kLinearAxes) {
    if (b.axisFlag[axis] == 0) continue;
    const double value = b.axisFlag[axis] == 1 ? b.axisValue[axis] : 0.0;
    b.axisFlag[axis] = 0;
    a.newestPreparedPosition[axis] = 0.0;
    const int place = MapPlace(a, axis);
    if (place >= 0) SetOrAdd(s.translation[place], value, incremental(axis));
  }
  for (int shift = 0; shift < 2; ++shift) {
    const int axis = shift == 0 ? kAxisA : kAxisB;
    if (b.axisFlag[axis] == 0) continue;
    if (b.axisFlag[axis] == 1) SetOrAdd(s.preShift[shift], b.axisValue[axis], incremental(axis));
    b.axisFlag[axis] = 0;
  }
  const Word angles[] = {{angleFromJ && b.words.jFlag != 0, b.words.jValue},
                         {b.words.iFlag != 0, b.words.iValue},
                         {b.freeValueFlag != 0, b.freeValue}};
  for (const Word& w : angles) {
    if (w.given) SetOrAdd(s.rotationAngle, w.value, s.incremental != 0);
  }
  // From the angle also when the block names none: a cleared area holds cosine 0.
  s.rotationCos = std::cos(s.rotationAngle * kDegree);
  s.rotationSin = std::sin(s.rotationAngle * kDegree);
  if (angleFromJ) b.words.jFlag = 0;
  b.words.iFlag = 0;
  b.freeValueFlag = 0;
  a.gGroups[kGGroupScaling] = 51;
  a.lastGCode = 51;
}

// G52/G92 (the caller tells whether the block carries one).
template <class Block, class Incremental>
void ApplyPreset(Block& b, HeadArea& a, Incremental incremental) {
  HeadPreparationState& s = a.preparation;
  s.presetFlag = 0;
  for (int axis = kAxisX; axis <= kAxisZ; ++axis) {
    if (b.axisFlag[axis] != 0) {
      const double value = b.axisFlag[axis] == 1 ? b.axisValue[axis] : 0.0;
      b.axisFlag[axis] = 0;
      // The point the head stands on becomes 0: the moves that follow are shifted by it.
      s.presetZero[axis] += a.newestPreparedPosition[axis];
      a.newestPreparedPosition[axis] = 0.0;
      SetOrAdd(s.presetOffset[axis], value, incremental(axis));
    } else if (!incremental(axis) && (axis != kAxisY || a.axisIndexMap[1] == kAxisY + 1)) {
      s.presetOffset[axis] = 0.0;
    }
    b.prepared.presetShift[axis] = s.presetZero[axis] + s.presetOffset[axis];
  }
  // The executor applies the shift when the block runs, after the moves read ahead before it.
  b.prepared.presetShiftFlag = 1;
  a.gGroups[kGGroupOriginShift] = 92;
  a.lastGCode = 92;
}

// G51 and G52/G92.
template <class Block, class Incremental>
void ApplyRotationAndPreset(Block& b, HeadArea& a, Incremental incremental) {
  ApplyRotation(b, a, incremental);
  if (b.g92 != 0) ApplyPreset(b, a, incremental);
}

// Steps before the modal update: the compensation mode word of a G41/G42 block (Q 1-4,
// else 4; Q consumed) and the interpolation and feed-move flags of the motion word.
template <class Block>
void ApplyModeAndFeedWords(Block& b, HeadArea& a) {
  if (b.gCompSide == 41 || b.gCompSide == 42) {
    const double q = b.words.qValue;
    a.compensationState = b.words.qFlag != 0 && (q == 1.0 || q == 2.0 || q == 3.0 || q == 4.0)
                              ? static_cast<int16_t>(q)
                              : int16_t{4};
    b.words.qFlag = 0;
  }
  if (b.words.motionFlag == 0) return;
  if (b.words.motionCode == 0) {
    a.modalFeedMotion = 0;
    a.preparedFeed = 0;
  } else if (b.words.motionCode >= 1 && b.words.motionCode <= 3) {
    a.modalFeedMotion = 1;
    a.preparedFeed = b.rWithoutValue != 0 ? int16_t{0} : int16_t{1};
  }
}

// The arc's start as the reference of each centre word that is relative to it
// (relative(axis), axis X Y Z), so that an incremental I J K counts from the start and not from
// the centre of an earlier arc.
template <class Relative>
void StartRelativeArcCentres(HeadArea& a, Relative relative) {
  HeadPreparationState& s = a.preparation;
  for (int axis = kAxisX; axis <= kAxisZ; ++axis) {
    if (relative(axis)) s.arcCentreReference[axis] = a.preparedPosition[axis];
  }
}

// An arc's centre reference: the start with the arc-centre incremental flag, then the I J K
// words through convert(value, word 10-12).
template <class Block, class Convert>
void SetArcReference(const Block& b, HeadArea& a, Convert convert) {
  HeadPreparationState& s = a.preparation;
  if (s.arcCentreIncremental != 0) {
    for (int axis = kAxisX; axis <= kAxisZ; ++axis) {
      s.arcCentreReference[axis] = a.preparedPosition[axis];
    }
  }
  const int16_t flags[3] = {b.words.iFlag, b.words.jFlag, b.words.kFlag};
  const double values[3] = {b.words.iValue, b.words.jValue, b.words.kValue};
  for (int axis = kAxisX; axis <= kAxisZ; ++axis) {
    if (flags[axis] != 0) {
      s.arcCentreReference[axis] = convert(values[axis], static_cast<int16_t>(10 + axis));
    }
  }
}

template <class Block>
bool HasAxisWords(const Block& b) {
  return std::any_of(std::begin(b.axisFlag), std::end(b.axisFlag),
                     [](int16_t flag) { return flag != 0; });
}

template <class Block>
bool Given(const Block& b, int axis) {
  return axis >= 0 && b.axisFlag[axis] != 0;
}

template <class Block>
bool IsArc(const Block& b) {
  return b.words.motionCode == 2 || b.words.motionCode == 3;
}

// Polar mode (G76) on a line: the abscissa word is the radius, the ordinate word the angle in
// degrees, each absolute or added to the last; the plane's two targets are the point they
// give, scaled by `scale` (value, axis number 1-9).
template <class Block, class Scale>
void MovePolarPlane(Block& b, HeadArea& a, int abscissa, int ordinate, Scale scale) {
  HeadPreparationState& s = a.preparation;
  if (Given(b, abscissa))
    SetOrAdd(s.polarRadius, b.axisValue[abscissa], b.axisIncremental[abscissa] != 0);
  if (Given(b, ordinate))
    SetOrAdd(s.polarAngle, b.axisValue[ordinate], b.axisIncremental[ordinate] != 0);
  const double value[2] = {s.polarRadius * std::cos(s.polarAngle * kDegree),
                           s.polarRadius * std::sin(s.polarAngle * kDegree)};
  const int plane[2] = {abscissa, ordinate};
  for (int i = 0; i < 2; ++i) {
    const int axis = plane[i];
    if (axis < 0) continue;
    a.preparedPosition[axis] = a.newestPreparedPosition[axis];
    a.newestPreparedPosition[axis] = scale(value[i], static_cast<int16_t>(axis + 1));
    b.prepared.target[axis] = a.newestPreparedPosition[axis];
    b.axisFlag[axis] = 1;
    b.axisValue[axis] = value[i];
  }
}

template <class Block>
int16_t CompensationKind(const Block& b, bool planeWord) {
  const bool starts = b.gCompSide == 41 || b.gCompSide == 42;
  const int16_t lineOrNone = !planeWord && !starts ? kNoCompensation : int16_t{1};
  if (b.words.motionFlag == 0) return lineOrNone;
  if (IsArc(b)) return b.words.motionCode;
  return b.words.motionCode < 100 ? lineOrNone : kNoCompensation;
}

template <class Block>
void SetCentre(Block& b, double p, double q, int abscissa, int ordinate) {
  b.prepared.centre[0] = p;
  b.prepared.centre[1] = q;
  if (abscissa >= 0) b.prepared.axisCentre[abscissa] = p;
  if (ordinate >= 0) b.prepared.axisCentre[ordinate] = q;
}

// The centre word of an axis: I for X and U, J for Y and V, K for Z and W (their index in the
// arc-centre reference); -1 for the rotary axes.
inline int CentreWordIndex(int axis) {
  if (axis >= kAxisX && axis <= kAxisZ) return axis;
  constexpr int kAxisU = 6;
  if (axis >= kAxisU && axis < kAxisU + 3) return axis - kAxisU;
  return -1;
}

// The arc centre in the plane from the arc-centre reference: each plane axis takes its own
// centre word, also where the plane's axes were named (G18 X Z: I and K).
template <class Block>
void SetPlaneCentre(Block& b, const HeadArea& a, int abscissa, int ordinate) {
  const double* ref = a.preparation.arcCentreReference;
  const int first = CentreWordIndex(abscissa);
  const int second = CentreWordIndex(ordinate);
  if (first >= 0 && second >= 0 && first != second) {
    SetCentre(b, ref[first], ref[second], abscissa, ordinate);
    return;
  }
  switch (a.gGroups[kGGroupPlane]) {
    case 18:
      SetCentre(b, ref[kAxisZ], ref[kAxisX], abscissa, ordinate);
      break;
    case 19:
      SetCentre(b, ref[kAxisY], ref[kAxisZ], abscissa, ordinate);
      break;
    default:
      SetCentre(b, ref[kAxisX], ref[kAxisY], abscissa, ordinate);
      break;
  }
}

inline PlanePoint PlanePointOf(const double* positions, int abscissa, int ordinate) {
  return {abscissa >= 0 ? positions[abscissa] : 0.0, ordinate >= 0 ? positions[ordinate] : 0.0,
          0.0};
}

// The centre of an R arc of radius r (head units); coincident start and end keep the centre
// already found.
template <class Block>
void SetRadiusCentre(Block& b, const HeadArea& a, int abscissa, int ordinate, double r) {
  const PlanePoint start = PlanePointOf(a.preparedPosition, abscissa, ordinate);
  const PlanePoint end = PlanePointOf(a.newestPreparedPosition, abscissa, ordinate);
  PlaneCircle c1{};
  PlaneCircle c2{};
  if (ArcCentreFrom2Points(start, end, std::fabs(r), c1, c2) != GeometryResult::Done) return;
  const PlanePoint centre2{c2.p, c2.q, 0.0};
  const bool overHalf = IsArcOverHalfTurn(start, end, centre2, b.words.motionCode) != 0;
  const PlaneCircle& taken = (r >= 0.0) != overHalf ? c2 : c1;
  SetCentre(b, taken.p, taken.q, abscissa, ordinate);
}

// Why a prepared block cannot run (IsoPreparedFields::refusal).
enum IsoBlockRefusal : int16_t {
  kRefusalNone = 0,
  kArcWithoutCentre = 1,        // G2/G3 with neither centre words nor R
  kArcCentreOff = 2,            // start and end not at one distance from the centre
  kArcRadiusShort = 3,          // R shorter than half the chord
  kArcFullCircleByRadius = 4,   // R with the end on the start: no one circle
  kCompensationNoTool = 5,      // G41/G42 with no tool selected
  kCompensationNoToolRow = 6,   // G41/G42 with a tool the tool table does not hold
  kCompensationRadiusZero = 7,  // G41/G42 with a tool (or corrector) of radius 0
};
// The cause a report names, "" for none.
inline const char* IsoBlockRefusalText(int16_t refusal) {
  switch (refusal) {
    case kArcWithoutCentre:
      return "arc without centre or radius";
    case kArcCentreOff:
      return "arc centre not at one distance from its start and end";
    case kArcRadiusShort:
      return "arc radius smaller than half the chord";
    case kArcFullCircleByRadius:
      return "full circle by radius";
    case kCompensationNoTool:
      return "G41/G42 without a tool radius: no tool selected";
    case kCompensationNoToolRow:
      return "G41/G42 without a tool radius: the tool is not in the tool table";
    case kCompensationRadiusZero:
      return "G41/G42 with a tool radius of 0";
    default:
      return "";
  }
}

// An arc's geometry once its centre is set (before any transform): refused unless the centre
// words or R give a circle through its start and end within tolerance (program units). An R
// short of half the chord by no more than the tolerance takes the chord's middle. The refusal,
// also in b.prepared.refusal.
template <class Block>
int16_t CheckArcGeometry(Block& b, const HeadArea& a, int abscissa, int ordinate,
                         double tolerance) {
  if (!IsArc(b) || b.words.motionFlag == 0) return kRefusalNone;
  const PlanePoint start = PlanePointOf(a.preparedPosition, abscissa, ordinate);
  const PlanePoint end = PlanePointOf(a.newestPreparedPosition, abscissa, ordinate);
  int16_t refusal = kRefusalNone;
  if (b.words.rFlag != 0 && b.rWithoutValue == 0) {
    const double half = std::hypot(end.p - start.p, end.q - start.q) / 2.0;
    const double r = std::fabs(b.words.rValue);
    if (half <= 1e-9) {
      refusal = kArcFullCircleByRadius;
    } else if (!(r >= half - tolerance)) {
      refusal = kArcRadiusShort;
    } else if (r < half) {
      SetCentre(b, (start.p + end.p) / 2.0, (start.q + end.q) / 2.0, abscissa, ordinate);
    }
  } else if (b.rWithoutValue == 0 && b.words.iFlag == 0 && b.words.jFlag == 0 &&
             b.words.kFlag == 0) {
    refusal = kArcWithoutCentre;
  }
  if (refusal == kRefusalNone) {
    const double cp = b.prepared.centre[0];
    const double cq = b.prepared.centre[1];
    const double fromStart = std::hypot(start.p - cp, start.q - cq);
    const double toEnd = std::hypot(end.p - cp, end.q - cq);
    if (!(std::fabs(fromStart - toEnd) <= tolerance)) refusal = kArcCentreOff;
  }
  if (refusal != kRefusalNone) b.prepared.refusal = refusal;
  return refusal;
}

// G41/G42 on a radius of 0 would run the tool's centre on the contour, into the part: the block
// that asks for it is refused, with why the radius is 0. The refusal, also in
// b.prepared.refusal.
template <class Block>
int16_t CheckCompensationRadius(Block& b, const HeadArea& a, double radius) {
  if (radius != 0.0) return kRefusalNone;
  int16_t refusal = kCompensationRadiusZero;
  if (a.toolInSpindle == 0) {
    refusal = kCompensationNoTool;
  } else if (a.toolInSpindleRow < 0) {
    refusal = kCompensationNoToolRow;
  }
  b.prepared.refusal = refusal;
  return refusal;
}

inline void Rotate(double& p, double& q, const double (&shift)[2], const double (&t)[2],
                   const HeadPreparationState& s) {
  const double x = p + shift[0];
  const double y = q + shift[1];
  p = x * s.rotationCos - y * s.rotationSin + t[0];
  q = y * s.rotationCos + x * s.rotationSin + t[1];
}

// The G51 transform: the plane translations and pre-shifts scaled by their axis's scale.
template <class Block>
void TransformBlock(Block& blk, const HeadPreparationState& s, int16_t kind, int abscissa,
                    int ordinate, int tool) {
  double t[2] = {s.translation[0], s.translation[1]};
  double shift[2] = {s.preShift[0], s.preShift[1]};
  const int plane[2] = {abscissa, ordinate};
  for (int i = 0; i < 2; ++i) {
    if (plane[i] >= 0 && s.scaleEnable[plane[i]] != 0) {
      t[i] *= s.scaleFactor[plane[i]];
      shift[i] *= s.scaleFactor[plane[i]];
    }
  }
  if (abscissa >= 0 && ordinate >= 0) {
    Rotate(blk.prepared.target[abscissa], blk.prepared.target[ordinate], shift, t, s);
    blk.axisFlag[abscissa] = 1;
    blk.axisFlag[ordinate] = 1;
    if (kind == 2 || kind == 3) {
      double p = blk.prepared.centre[0];
      double q = blk.prepared.centre[1];
      Rotate(p, q, shift, t, s);
      SetCentre(blk, p, q, abscissa, ordinate);
    }
  }
  if (tool >= 0) blk.prepared.target[tool] += s.translation[2];
}

// Start and end in the plane: the head's last plane point, then the plane targets. Both are
// read before any is written and copied as pairs, none read back from a field just written.
template <class Block>
void SetPlaneEnds(Block& b, HeadArea& a, int abscissa, int ordinate) {
  double start[2];
  std::memcpy(start, a.preparedPlanePoint, sizeof start);
  const double end[2] = {abscissa >= 0 ? b.prepared.target[abscissa] : 0.0,
                         ordinate >= 0 ? b.prepared.target[ordinate] : 0.0};
  std::memcpy(b.prepared.start, start, sizeof start);
  std::memcpy(b.prepared.compensatedStart, start, sizeof start);
  std::memcpy(b.prepared.end, end, sizeof end);
  std::memcpy(b.prepared.compensatedEnd, end, sizeof end);
  std::memcpy(a.preparedPlanePoint, end, sizeof end);
}

// The hand-over to the compensation inside the look-ahead: without a side (and no G40) the
// block is none of its (kind too, unless keepKind); a kind outside 1-3 neither; else
// compensate() runs, and its 0 takes the plane words off the block.
template <class Block, class Compensate>
void HandToCompensation(Block& b, int16_t request, bool keepKind, int abscissa, int ordinate,
                        Compensate compensate) {
  const int16_t kind = b.prepared.compensationSide;
  if (request == 0 && b.g40Present == 0) {
    b.prepared.cutOutMark = kNoCompensation;
    if (!keepKind) b.prepared.compensationSide = kNoCompensation;
  } else if (kind < 1 || kind > 3) {
    b.prepared.compensationSide = kNoCompensation;
    b.prepared.cutOutMark = kNoCompensation;
  } else if (compensate() == 0) {
    if (abscissa >= 0) b.axisFlag[abscissa] = 0;
    if (ordinate >= 0) b.axisFlag[ordinate] = 0;
  }
}

}  // namespace iso_preparation
