/*
 * Turns one parsed block of a drilling head into prepared targets, arc centre and plane end
 * points. The G codes first change the head's lasting state and consume the words that belong to
 * them; the axis words that remain are movement, which is scaled, offset, turned by G51 and
 * finally fitted to the measured placement. That state lives in the head's HeadArea and carries
 * over from block to block, so blocks must be prepared in program order. Two chains of positions
 * run side by side: the head's axis positions stay free of G51 and placement, while the block's
 * targets and the head's plane point include them.
 */
#include "server/iso/drill_block_preparation.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/win32/profile_file.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/cnc_block_preparation.h"
#include "server/iso/drill_block_reader.h"
#include "server/iso/plane_geometry.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"

namespace {

constexpr double kDegree = 0.017453292519943295;
constexpr int kAxisX = 0;
constexpr int kAxisY = 1;
constexpr int kAxisZ = 2;
constexpr int kAxisA = 3;
constexpr int kAxisB = 4;
constexpr int kLinearAxes[] = {0, 1, 2, 6, 7, 8};  // X Y Z U V W
// Written to compensationSide and cutOutMark when a block takes no part in radius compensation.
constexpr int16_t kNoCompensation = 99;

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and values beyond the int32_t range are
// caught first, because casting them is undefined behaviour in C++.
int32_t TruncateInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The flag tells a written 0 from a word that was not written at all.
struct Word {
  bool given = false;
  double value = 0.0;
};
// The bare number, else K, else I; all three consumed.
Word TakeBareKI(IsoBlockForatrice& b) {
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

void SetOrAdd(double& field, double value, bool incremental) {
  field = incremental ? field + value : value;
}

// The inverse of Mapped: finds which place of the plane an axis holds. The map stores axis numbers
// from 1, so under G18 with {3, 1, 2} axis X (index 0) is found at place 1. An axis outside the
// three places gives -1.
int MapPlace(const HeadArea& a, int axis) {
  for (int p = 0; p < 3; ++p) {
    if (a.axisIndexMap[p] == axis + 1) return p;
  }
  return -1;
}

// Gives the axis index at a place, or -1 when the map entry is zero or beyond the block's axes;
// callers must test for a negative result before indexing.
int Mapped(const HeadArea& a, int place) {
  const int slot = a.axisIndexMap[place] - 1;
  return slot >= 0 && slot < kIsoBlockAxes ? slot : -1;
}

// G90/G91: an axis written under G90 is absolute, one under G91 incremental, the others
// follow the block's last code.
void DistanceMode(const IsoBlockForatrice& b, HeadPreparationState& s) {
  // In G90 X10 G91 Y5 the last code is G91: X is absolute, Y incremental, and the axes not written
  // become incremental too.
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
}

void Rotation(IsoBlockForatrice& b, HeadArea& a) {
  HeadPreparationState& s = a.preparation;
  s.transformFlag = 1;
  for (int axis : kLinearAxes) {
    if (b.axisFlag[axis] == 0) continue;
    const double value = b.axisFlag[axis] == 1 ? b.axisValue[axis] : 0.0;
    b.axisFlag[axis] = 0;
    // The position chain of a named axis restarts at zero, so a later incremental word counts from
    // there.
    a.newestPreparedPosition[axis] = 0.0;
    // Translation is stored by place in the plane, not by axis: under G18 an X word goes to
    // translation[1]. U, V and W have no place under G17 to G19, so their words are consumed
    // without changing it.
    const int place = MapPlace(a, axis);
    if (place >= 0) SetOrAdd(s.translation[place], value, s.axisIncremental[axis] != 0);
  }
  for (int shift = 0; shift < 2; ++shift) {
    const int axis = shift == 0 ? kAxisA : kAxisB;
    if (b.axisFlag[axis] == 0) continue;
    if (b.axisFlag[axis] == 1) {
      SetOrAdd(s.preShift[shift], b.axisValue[axis], s.axisIncremental[axis] != 0);
    }
    b.axisFlag[axis] = 0;
  }
  const Word angles[] = {{b.words.jFlag != 0, b.words.jValue},
                         {b.words.iFlag != 0, b.words.iValue},
                         {b.freeValueFlag != 0, b.freeValue}};
  for (const Word& w : angles) {
    if (w.given) SetOrAdd(s.rotationAngle, w.value, s.incremental != 0);
  }
  // Recomputed even when no angle was written, because G50 overwrites both with 1 and 0 while
  // rotationAngle keeps its value.
  s.rotationCos = std::cos(s.rotationAngle * kDegree);
  s.rotationSin = std::sin(s.rotationAngle * kDegree);
  b.words.jFlag = 0;
  b.words.iFlag = 0;
  b.freeValueFlag = 0;
}

// G92 takes X, Y and Z as offsets and consumes them. It reads axisIncremental, so DistanceMode
// must already have run for this block.
void Preset(IsoBlockForatrice& b, HeadArea& a) {
  HeadPreparationState& s = a.preparation;
  s.presetFlag = 0;
  for (int axis = kAxisX; axis <= kAxisZ; ++axis) {
    const bool incremental = s.axisIncremental[axis] != 0;
    if (b.axisFlag[axis] != 0) {
      const double value = b.axisFlag[axis] == 1 ? b.axisValue[axis] : 0.0;
      b.axisFlag[axis] = 0;
      a.newestPreparedPosition[axis] = 0.0;
      SetOrAdd(s.presetOffset[axis], value, incremental);
    } else if (!incremental && (axis != kAxisY || a.axisIndexMap[1] == kAxisY + 1)) {
      // Under G90 an axis that isn't named loses its offset. Y does so only while it is the
      // plane's second axis, as in G17; under G18 and G19 it keeps the old one.
      s.presetOffset[axis] = 0.0;
    }
  }
}

// G41/G42 on a drilling head: G42 the positive radius, G41 the negative one.
void Compensation(const IsoBlockForatrice& b, HeadPreparationState& s, DrillLookAheadWords& w) {
  const bool right = b.gCompSide == 42;
  // Only a start from the off state resets these words; changing from G41 to G42 while
  // compensation is requested leaves them alone.
  if (w.request == 0) {
    w.insertedBlock = 0;
    w.compensationWord = 1;
  }
  w.request = right ? int16_t{1} : int16_t{-1};
  double radius = std::fabs(s.toolRadius);
  // A radius given by G49 waits for the next G41 or G42 and is used once. After that the stored
  // radius is kept and only its sign follows the side: -4 from G41 becomes 4 under G42.
  if (s.pendingRadiusFlag != 0) {
    radius = std::fabs(s.pendingRadius);
    s.pendingRadiusFlag = 0;
  }
  s.toolRadius = right ? radius : -radius;
}

bool HasAxisWords(const IsoBlockForatrice& b) {
  return std::any_of(std::begin(b.axisFlag), std::end(b.axisFlag),
                     [](int16_t flag) { return flag != 0; });
}

bool Given(const IsoBlockForatrice& b, int axis) { return axis >= 0 && b.axisFlag[axis] != 0; }

// Gives 2 or 3 for an arc even without plane words, 1 for other motion in the plane or for a block
// with G41 or G42, and 99 when there is neither. A block with only the tool axis therefore gives
// 99, and so does a motion code of 100 or more.
int16_t CompensationKind(const IsoBlockForatrice& b, bool planeWord) {
  const bool starts = b.gCompSide == 41 || b.gCompSide == 42;
  const int16_t lineOrNone = !planeWord && !starts ? kNoCompensation : int16_t{1};
  if (b.words.motionFlag == 0) return lineOrNone;
  if (b.words.motionCode == 2 || b.words.motionCode == 3) return b.words.motionCode;
  return b.words.motionCode < 100 ? lineOrNone : kNoCompensation;
}

// The centre is kept twice, by place in the plane and by axis. Both are written here so that they
// agree after each later step that moves the centre.
void SetCentre(IsoBlockForatrice& b, double p, double q, int abscissa, int ordinate) {
  b.prepared.centre[0] = p;
  b.prepared.centre[1] = q;
  if (abscissa >= 0) b.prepared.axisCentre[abscissa] = p;
  if (ordinate >= 0) b.prepared.axisCentre[ordinate] = q;
}

PlanePoint PlanePointOf(const double* positions, int abscissa, int ordinate) {
  return {abscissa >= 0 ? positions[abscissa] : 0.0, ordinate >= 0 ? positions[ordinate] : 0.0,
          0.0};
}

void RadiusCentre(IsoBlockForatrice& b, const HeadArea& a, int abscissa, int ordinate,
                  int16_t head) {
  // Word 13 is only scaled; no position or tool offset is added, since a radius is a length. The
  // sign survives and chooses the arc below.
  const double r = ToMachineValue(b.words.rValue, head, 13, 0, 0);
  // Both points come from the position chain without G51 or placement, so the centre found here
  // goes through those steps once, together with the target.
  const PlanePoint start = PlanePointOf(a.preparedPosition, abscissa, ordinate);
  const PlanePoint end = PlanePointOf(a.newestPreparedPosition, abscissa, ordinate);
  PlaneCircle c1{};
  PlaneCircle c2{};
  // If no centre can be found, the one already set from the I, J, K reference stays.
  if (ArcCentreFrom2Points(start, end, std::fabs(r), c1, c2) != GeometryResult::Done) return;
  const PlanePoint centre2{c2.p, c2.q, 0.0};
  const bool overHalf = IsArcOverHalfTurn(start, end, centre2, b.words.motionCode) != 0;
  // A positive R asks for the arc up to half a turn, a negative R for the longer one. If c2 would
  // give 270 degrees, R10 takes c1 and R-10 takes c2.
  const PlaneCircle& taken = (r >= 0.0) != overHalf ? c2 : c1;
  SetCentre(b, taken.p, taken.q, abscissa, ordinate);
}

// The G51 rotation and translation of a plane point, with the pre-shifts a and b.
void Rotate(double& p, double& q, double a, double b, double tx, double ty,
            const HeadPreparationState& s) {
  // Both sums are taken before p is overwritten, because q needs the old p. With a turn of 90
  // degrees, pre-shift (5, 0) and translation (1, 2), the point (10, 0) goes to (1, 17).
  const double x = p + a;
  const double y = q + b;
  p = x * s.rotationCos - y * s.rotationSin + tx;
  q = y * s.rotationCos + x * s.rotationSin + ty;
}

void Transform(IsoBlockForatrice& blk, const HeadPreparationState& s, int16_t kind, int abscissa,
               int ordinate, int tool) {
  double t[2] = {s.translation[0], s.translation[1]};
  double shift[2] = {s.preShift[0], s.preShift[1]};
  const int plane[2] = {abscissa, ordinate};
  // The target has already been scaled, so the shifts need the same factor: at scale 2 a
  // translation of 5 becomes 10. Local copies are scaled, otherwise the stored values would grow
  // with each block.
  for (int i = 0; i < 2; ++i) {
    if (plane[i] >= 0 && s.scaleEnable[plane[i]] != 0) {
      t[i] *= s.scaleFactor[plane[i]];
      shift[i] *= s.scaleFactor[plane[i]];
    }
  }
  if (abscissa >= 0 && ordinate >= 0) {
    Rotate(blk.prepared.target[abscissa], blk.prepared.target[ordinate], shift[0], shift[1], t[0],
           t[1], s);
    // A turn moves both axes even when only one was written: X10 at 90 degrees is a move in Y.
    // Both are therefore marked as moving.
    blk.axisFlag[abscissa] = 1;
    blk.axisFlag[ordinate] = 1;
    if (kind == 2 || kind == 3) {
      double p = blk.prepared.centre[0];
      double q = blk.prepared.centre[1];
      Rotate(p, q, shift[0], shift[1], t[0], t[1], s);
      SetCentre(blk, p, q, abscissa, ordinate);
    }
  }
  if (tool >= 0) blk.prepared.target[tool] += s.translation[2];
}

// The placement the hole measurement fitted: rotation and translation, then the scale.
void PlacePoint(double& x, double& y, const HeadPreparationState& s) {
  // The turn comes first because the scale and its reference are defined on the turned
  // coordinates. With 100.1 percent and a reference of 0.04, 50 becomes 1.001 * 49.96 = 50.00996.
  if (s.placementRotation != 0) {
    const double c = std::cos(s.placementAngle * kDegree);
    const double n = std::sin(s.placementAngle * kDegree);
    const double px = x * c - y * n + s.placementTranslation[0];
    const double py = x * n + y * c + s.placementTranslation[1];
    x = px;
    y = py;
  }
  if (s.placementScaling != 0) {
    x = s.placementPercent[0] * 0.01 * (x - s.placementReference[0]);
    y = s.placementPercent[1] * 0.01 * (y - s.placementReference[1]);
  }
}

void Placement(IsoBlockForatrice& b, const HeadPreparationState& s, int16_t kind, int abscissa,
               int ordinate) {
  if ((s.placementRotation == 0 && s.placementScaling == 0) || abscissa < 0 || ordinate < 0) {
    return;
  }
  PlacePoint(b.prepared.target[abscissa], b.prepared.target[ordinate], s);
  if (kind == 2 || kind == 3) {
    double p = b.prepared.centre[0];
    double q = b.prepared.centre[1];
    PlacePoint(p, q, s);
    SetCentre(b, p, q, abscissa, ordinate);
  }
}

// Moves the last end position to the start position, then computes the new end. It must run once
// per axis and block: a second call would overwrite the start. An axis without a word keeps its
// position, so its target is still filled.
void MoveAxis(IsoBlockForatrice& b, HeadArea& a, int axis, int16_t head) {
  a.preparedPosition[axis] = a.newestPreparedPosition[axis];
  if (b.axisFlag[axis] != 0) {
    a.newestPreparedPosition[axis] =
        ToMachineValue(b.axisValue[axis], head, static_cast<int16_t>(axis + 1),
                       b.axisIncremental[axis], b.toolOffsetFlag);
  }
  b.prepared.target[axis] = a.newestPreparedPosition[axis];
}

// In polar mode the first plane axis word is the radius and the second the angle in degrees. Both
// last between blocks: radius 100 at angle 30 gives (86.603, 50), and a following block with only
// angle 90 gives (0, 100).
void MovePolar(IsoBlockForatrice& b, HeadArea& a, int abscissa, int ordinate, int16_t head) {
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
    // Increments are already summed into radius and angle, so this is a full coordinate; adding
    // the old position as ToMachineValue does would count it twice.
    a.newestPreparedPosition[axis] = ScaleAxisValue(value[i], head, static_cast<int16_t>(axis + 1));
    b.prepared.target[axis] = a.newestPreparedPosition[axis];
    // A single radius or angle word can move both axes, so both are marked as written and hold the
    // Cartesian values from here on.
    b.axisFlag[axis] = 1;
    b.axisValue[axis] = value[i];
  }
}

void SaveRestartBlock(const IsoBlockForatrice& b, CommandRecord* command, HeadArea& a) {
  const IsoChannelRecord* channel = command != nullptr ? command->drillChannel : nullptr;
  // Saving needs a channel that asks for it and a program name, because the name is the key under
  // which the block number is stored.
  if (channel == nullptr || channel->restartSave == 0 || channel->programName[0] == '\0') return;
  const std::string value = std::to_string(TruncateInt(b.nValue));
  if (win32::WritePrivateProfileString(kRestartSectionForatrice, channel->programName,
                                       value.c_str(), channel->servicesFile)) {
    return;
  }
  // A write that keeps failing would log an event for every block, so only the first failure is
  // reported until the flag is reset.
  if (a.preparation.restartWriteFailed != 0) return;
  a.preparation.restartWriteFailed = 1;
  LogEvent(std::string("Restart block not saved\rFile: ") + channel->servicesFile, -3);
}

}  // namespace

double ScaleAxisValue(double value, int16_t head, int16_t axis) {
  return ScaleAxisValueCnc(value, head, axis);
}

// Words 1 to 9 are the axes, 10 to 12 are I, J and K, and 13 is R. The value is scaled first, then
// the position or centre reference is added, then the tool offsets are subtracted. An unknown head
// or word returns the value unchanged.
double ToMachineValue(double value, int16_t head, int16_t word, int16_t incrementalMark,
                      int16_t toolOffset) {
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr || word < 1 || word > 13) return value;
  const HeadPreparationState& s = a->preparation;
  // Indexed by word number: I, J and K take the factors of X, Y and Z, R takes that of Z, and -1
  // marks words that are not scaled.
  static constexpr int kScaleAxis[14] = {-1, 0, 1, 2, -1, -1, -1, 6, 7, 8, 0, 1, 2, 2};
  const int scaleAxis = kScaleAxis[word];
  double result = value;
  if (scaleAxis >= 0 && s.scaleEnable[scaleAxis] != 0) result *= s.scaleFactor[scaleAxis];
  if (word == 13) return result;
  // The axis whose incremental flag and tool offsets the word takes: I J K by X Y Z.
  const int axis = word <= 9 ? word - 1 : word - 10;
  if (word <= 9) {
    // The position is already in scaled units, so it is added after scaling: at scale 2 and
    // position 20, an incremental X5 gives 10 + 20 = 30, where scaling the sum would give 50.
    if (s.axisIncremental[axis] != 0 || incrementalMark != 0) {
      result += a->newestPreparedPosition[axis];
    }
  } else if ((s.axisIncremental[axis] != 0) != (s.arcCentreIncremental != 0)) {
    // Added when exactly one of the two settings is incremental. With an absolute axis and G62
    // mode 2 the reference holds the arc start, so a start of 30 and I5 give a centre at 35.
    result += s.arcCentreReference[axis];
  }
  const bool offsetAxis = axis <= kAxisZ || (word >= 7 && word <= 9);
  if (toolOffset != 0 && offsetAxis) {
    result -= s.toolOffset[axis][0] + s.toolOffset[axis][1];
    // The length applies only to the axis in the third place of the map, the tool axis of the
    // current plane: Z under G17, Y under G18, X under G19.
    if (axis == a->axisIndexMap[2] - 1) result -= s.toolLength;
  }
  return result;
}

int16_t CompensateToolRadius(IsoBlockForatrice& /*block*/, int16_t head,
                             DrillPreparedBlockRing* /*ring*/, CommandRecord* /*command*/) {
  HeadArea* a = GetHeadArea(head);
  if (a != nullptr && a->preparation.compensationNoticeLogged == 0) {
    a->preparation.compensationNoticeLogged = 1;
    LogEvent("compensation not applied\rHead: " + std::to_string(head), -3);
  }
  return 1;
}

void ResetPreparationForatrice(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  // This must be a copy: s refers to the same state and the assignment below wipes it. Tool data
  // and the measured placement are then put back, while G51, scaling, polar mode and the other
  // modal settings start afresh.
  const HeadPreparationState kept = a->preparation;
  HeadPreparationState& s = a->preparation;
  s = HeadPreparationState{};
  // Cosine 1 goes with a turn of zero; with both cosine and sine at 0, Rotate would throw every
  // point onto the translation.
  s.rotationCos = 1.0;
  s.toolRadius = kept.toolRadius;
  std::copy(&kept.toolOffset[0][0], &kept.toolOffset[0][0] + 2 * kPreparationAxes,
            &s.toolOffset[0][0]);
  s.toolLength = kept.toolLength;
  s.placementRotation = kept.placementRotation;
  s.placementAngle = kept.placementAngle;
  std::copy(std::begin(kept.placementTranslation), std::end(kept.placementTranslation),
            std::begin(s.placementTranslation));
  s.placementScaling = kept.placementScaling;
  std::copy(std::begin(kept.placementReference), std::end(kept.placementReference),
            std::begin(s.placementReference));
  std::copy(std::begin(kept.placementPercent), std::end(kept.placementPercent),
            std::begin(s.placementPercent));
}

// The order of the steps is part of the result. The plane and G90/G91 come before G51 and G92,
// which read the map and the incremental flags, and G49 comes before G41/G42, so a radius in the
// same block counts. lastGCode ends as the last code handled here, not the last one written: G92
// G90 leaves 92.
int16_t UpdateBlockModalStateForatrice(IsoBlockForatrice& b, int16_t head,
                                       CommandRecord* /*command*/) {
  HeadArea* area = GetHeadArea(head);
  DrillLookAheadWords* words = DrillLookAhead(head);
  if (area == nullptr || words == nullptr) return 1;
  HeadArea& a = *area;
  HeadPreparationState& s = a.preparation;
  int16_t result = 1;
  if (b.g49 != 0) {
    s.pendingRadiusFlag = 1;
    s.pendingRadius =
        b.words.iFlag != 0 ? b.words.iValue : (b.freeValueFlag != 0 ? b.freeValue : 0.0);
    b.words.iFlag = 0;
    b.freeValueFlag = 0;
    a.lastGCode = 49;
  }
  if (b.gPlane >= 17 && b.gPlane <= 19) {
    // Each row lists first axis, second axis and tool axis, counted from 1: G17 is X Y Z, G18 is Z
    // X Y and G19 is Y Z X. The places after them go back to their own axes.
    static constexpr int16_t kMaps[3][3] = {{1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
    for (int i = 0; i < 3; ++i) a.axisIndexMap[i] = kMaps[b.gPlane - 17][i];
    for (int i = 3; i < kHeadAreaAxes; ++i) a.axisIndexMap[i] = static_cast<int16_t>(i + 1);
    a.gGroups[kGGroupPlane] = b.gPlane;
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
  if (b.g60 == 60) {
    // The enable flags must go together with the factors: a factor of 0 left enabled would bring
    // every coordinate to zero.
    std::fill(std::begin(s.scaleEnable), std::end(s.scaleEnable), int16_t{0});
    std::fill(std::begin(s.scaleFactor), std::end(s.scaleFactor), 0.0);
    a.lastGCode = 60;
  }
  if (b.g90 == 90 || b.g90 == 91) {
    DistanceMode(b, s);
    a.gGroups[kGGroupDistance] = b.g90;
    a.lastGCode = b.g90;
  }
  if (b.g75 == 75 || b.g75 == 76) {
    s.polar = b.g75 == 76 ? int16_t{1} : int16_t{0};
    a.gGroups[kGGroup75] = b.g75;
    a.lastGCode = b.g75;
  }
  // G55..G59 mirror Y, Z, XY, XZ, YZ (G53/G54 are the drilling head's origin words).
  static constexpr int16_t kMirrorMasks[5] = {2, 4, 3, 5, 6};
  for (int g = 0; g < 5; ++g) {
    if (b.g55to59[g] == 0) continue;
    for (int axis = 0; axis < 3; ++axis) {
      // Bit 0 stands for X, bit 1 for Y and bit 2 for Z, so mask 3 of G57 mirrors X and Y. The
      // codes add up: G55 followed by G56 mirrors Y and Z.
      if ((kMirrorMasks[g] & (1 << axis)) != 0) a.mirror[axis] = 1;
    }
    a.lastGCode = static_cast<int16_t>(55 + g);
  }
  if (b.g40 != 0) {
    // With the request at 0, the next G41 or G42 counts as a new start in Compensation.
    words->request = 0;
    words->compensationWord = 0;
    words->active = 0;
    words->startBlock = nullptr;
    a.gGroups[kGGroupCompensation] = 40;
    a.lastGCode = 40;
  }
  if (b.g60 == 61) {
    const Word w = TakeBareKI(b);
    for (int axis = 0; axis < kPreparationAxes; ++axis) {
      // One factor applies to all axes: G61 K2 doubles them, and G61 without a number switches
      // scaling on with factor 1.
      s.scaleEnable[axis] = 1;
      s.scaleFactor[axis] = w.given ? w.value : 1.0;
    }
    b.words.motionFlag = 0;
    a.lastGCode = 61;
  }
  if (b.g62 != 0) {
    const Word w = TakeBareKI(b);
    // G62 alone means mode 1. A mode other than 1 and 2 leaves the setting as it was and makes the
    // function return 0.
    const int32_t mode = w.given ? TruncateInt(w.value) : 1;
    if (mode == 1 || mode == 2) {
      s.arcCentreIncremental = mode == 2 ? int16_t{1} : int16_t{0};
    } else {
      result = 0;
    }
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
    Compensation(b, s, *words);
    a.gGroups[kGGroupCompensation] = b.gCompSide;
    a.lastGCode = b.gCompSide;
  }
  if (b.g80 == 80) {
    a.gGroups[kGGroupCannedCycle] = 80;
    a.lastGCode = 80;
  }
  return result;
}

// The steps depend on each other: modal codes first, then positions, arc centre, G51 and
// placement. Each one reads what the one before has written into the block or the head.
int16_t PrepareBlockForatrice(IsoBlockForatrice& b, int16_t head, DrillPreparedBlockRing* ring,
                              CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  DrillLookAheadWords* words = DrillLookAhead(head);
  if (area == nullptr || words == nullptr) return 1;
  HeadArea& a = *area;
  HeadPreparationState& s = a.preparation;
  const bool starts = b.gCompSide == 41 || b.gCompSide == 42;
  if (starts) {
    const double q = b.words.qValue;
    // Q is compared before the cast, so only exactly 1 to 4 are taken; Q2.5 or a missing Q gives
    // 4.
    a.compensationState = b.words.qFlag != 0 && (q == 1.0 || q == 2.0 || q == 3.0 || q == 4.0)
                              ? static_cast<int16_t>(q)
                              : int16_t{4};
    b.words.qFlag = 0;
  }
  const bool radiusWithoutValue = b.rWithoutValue != 0;
  // This must come before the modal update, because G61 and G62 clear motionFlag. An R without a
  // value drops the feed for this block only: modalFeedMotion stays 1, so the next block without a
  // motion code feeds again.
  if (b.words.motionFlag != 0) {
    if (b.words.motionCode == 0) {
      a.modalFeedMotion = 0;
      a.preparedFeed = 0;
    } else if (b.words.motionCode >= 1 && b.words.motionCode <= 3) {
      a.modalFeedMotion = 1;
      a.preparedFeed = radiusWithoutValue ? int16_t{0} : int16_t{1};
    }
  }
  const int16_t modal = UpdateBlockModalStateForatrice(b, head, command);
  // G51 and G92 have consumed their axis words by now, so a block that only sets state ends here,
  // before the start and end positions are shifted.
  if (modal == 1 && !HasAxisWords(b)) {
    if (b.g40Present == 0 && !starts && b.g80 != 80) {
      b.prepared.compensationSide = kNoCompensation;
      b.prepared.cutOutMark = kNoCompensation;
    }
    return 1;
  }
  if (b.words.motionFlag == 0) {
    a.preparedFeed = radiusWithoutValue ? int16_t{0} : a.modalFeedMotion;
  }

  // Read after the modal update, because G17 to G19 in this same block change the map.
  const int abscissa = Mapped(a, 0);
  const int ordinate = Mapped(a, 1);
  const int tool = Mapped(a, 2);
  const bool arc = b.words.motionCode == 2 || b.words.motionCode == 3;
  // Arcs take their axis words as Cartesian coordinates even while polar mode is on.
  if (s.polar != 0 && !arc) {
    MovePolar(b, a, abscissa, ordinate, head);
    for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
      if (axis != abscissa && axis != ordinate) MoveAxis(b, a, axis, head);
    }
  } else {
    for (int axis = 0; axis < kIsoBlockAxes; ++axis) MoveAxis(b, a, axis, head);
  }

  if (arc) {
    // In mode 2 the centre counts from the arc start, so an I, J or K that isn't written leaves
    // the centre level with the start on that axis. In mode 1 it keeps its earlier value.
    if (s.arcCentreIncremental != 0) {
      for (int axis = kAxisX; axis <= kAxisZ; ++axis) {
        s.arcCentreReference[axis] = a.preparedPosition[axis];
      }
    }
    const int16_t flags[3] = {b.words.iFlag, b.words.jFlag, b.words.kFlag};
    const double values[3] = {b.words.iValue, b.words.jValue, b.words.kValue};
    for (int axis = kAxisX; axis <= kAxisZ; ++axis) {
      if (flags[axis] == 0) continue;
      s.arcCentreReference[axis] =
          ToMachineValue(values[axis], head, static_cast<int16_t>(10 + axis), 0, b.toolOffsetFlag);
    }
  }
  // Must be found before Transform, which marks both plane axes as moving; afterwards a block with
  // only the tool axis would look like motion in the plane.
  const int16_t kind = CompensationKind(b, Given(b, abscissa) || Given(b, ordinate));
  b.prepared.compensationSide = kind;

  const double* ref = s.arcCentreReference;
  // The centre is stored in the order of the plane's axes, the same order as the map: G18 gives Z
  // then X, G19 gives Y then Z.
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
  // R replaces the centre from I, J and K, and does so before the turn and placement, which then
  // carry it along with the target.
  if (b.words.rFlag != 0 && !radiusWithoutValue) RadiusCentre(b, a, abscissa, ordinate, head);
  if (s.transformFlag != 0) Transform(b, s, kind, abscissa, ordinate, tool);
  Placement(b, s, kind, abscissa, ordinate);

  // The start is the last block's end after G51 and placement, so the path stays joined. It must
  // be read before the new end is stored in preparedPlanePoint below.
  for (int i = 0; i < 2; ++i) {
    b.prepared.start[i] = a.preparedPlanePoint[i];
    b.prepared.compensatedStart[i] = a.preparedPlanePoint[i];
  }
  b.prepared.end[0] = abscissa >= 0 ? b.prepared.target[abscissa] : 0.0;
  b.prepared.end[1] = ordinate >= 0 ? b.prepared.target[ordinate] : 0.0;
  b.prepared.compensatedEnd[0] = b.prepared.end[0];
  b.prepared.compensatedEnd[1] = b.prepared.end[1];
  a.preparedPlanePoint[0] = b.prepared.end[0];
  a.preparedPlanePoint[1] = b.prepared.end[1];

  SaveRestartBlock(b, command, a);

  if (ring != nullptr) {
    // With no compensation requested, the kind found above is replaced by the 99 mark. A block
    // with G40 passes on to the next test.
    if (words->request == 0 && b.g40Present == 0) {
      b.prepared.cutOutMark = kNoCompensation;
      b.prepared.compensationSide = kNoCompensation;
    } else if (kind < 1 || kind > 3) {
      b.prepared.compensationSide = kNoCompensation;
      b.prepared.cutOutMark = kNoCompensation;
    } else if (CompensateToolRadius(b, head, ring, command) == 0) {
      if (abscissa >= 0) b.axisFlag[abscissa] = 0;
      if (ordinate >= 0) b.axisFlag[ordinate] = 0;
    }
  }
  return 1;
}
