/*
 * Turns one parsed block into axis targets, an arc centre and the start and end points in the
 * working plane, and carries the head's positions on to the next block. PrepareBlockCnc lets
 * UpdateBlockModalStateCnc apply the modal codes, moves the axes, finds the centre, applies the
 * G51 transform and, when a ring is given, may pass the block to tool-radius compensation. The
 * axis positions in the head's area stay untransformed, while targets and the stored plane point
 * are transformed. Each block starts where the one before ended, so blocks have to arrive once and
 * in program order.
 */
#include "server/iso/cnc_block_preparation.h"

#include <algorithm>
#include <cmath>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/cnc_block_modal.h"
#include "server/iso/cnc_block_reader.h"
#include "server/iso/cnc_compensation.h"
#include "server/iso/cnc_restart_block.h"
#include "server/iso/head_notifications.h"
#include "server/iso/plane_geometry.h"
#include "server/records/command_record.h"

namespace {

constexpr double kDegree = 0.017453292519943295;
constexpr int kAxisX = 0;
constexpr int kAxisY = 1;
constexpr int kAxisZ = 2;
constexpr int16_t kNoCompensation = 99;

// The axis index (0-8) at a place of the head's map, or -1.
int Mapped(const HeadArea& a, int place) {
  const int slot = a.axisIndexMap[place] - 1;
  return slot >= 0 && slot < kIsoBlockAxes ? slot : -1;
}

bool Given(const IsoBlock& b, int axis) { return axis >= 0 && b.axisFlag[axis] != 0; }

bool HasAxisWords(const IsoBlock& b) {
  return std::any_of(std::begin(b.axisFlag), std::end(b.axisFlag),
                     [](int16_t flag) { return flag != 0; });
}

bool IsArc(const IsoBlock& b) { return b.words.motionCode == 2 || b.words.motionCode == 3; }

// An axis moved by its own word (or not), the step every axis but the paired X/Y takes.
void MoveAxis(IsoBlock& b, HeadArea& a, int axis, int16_t head) {
  // The old end becomes this block's start even for an axis not named. It must be saved before the
  // new end is worked out: from 10, an incremental 5 gives start 10 and target 15.
  a.preparedPosition[axis] = a.newestPreparedPosition[axis];
  if (b.axisFlag[axis] != 0) {
    a.newestPreparedPosition[axis] = ToMachineValueCnc(
        b.axisValue[axis], head, static_cast<int16_t>(axis + 1), b.axisIncremental[axis]);
  }
  b.prepared.target[axis] = a.newestPreparedPosition[axis];
}

// X and Y: a Y-only block regains the remembered X (and the other way round), so the move
// stays in the plane.
void MovePairedAxis(IsoBlock& b, HeadArea& a, int axis, int16_t head) {
  HeadPreparationState& s = a.preparation;
  const int other = axis == kAxisX ? kAxisY : kAxisX;
  a.preparedPosition[axis] = a.newestPreparedPosition[axis];
  if (b.axisFlag[axis] != 0) {
    s.rememberedValue[axis] = b.axisValue[axis];
    s.rememberedFlag[axis] = 1;
    s.rememberedMark[axis] = b.axisIncremental[axis];
  } else if (b.axisFlag[other] != 0 && s.rememberedFlag[axis] != 0) {
    // After X10, a block with only Y5 runs as X10 Y5 in absolute mode; in incremental mode X gets
    // 0 and so stays put. Flag 1 makes the regained axis count as given.
    b.axisFlag[axis] = 1;
    b.axisValue[axis] = s.incremental != 0 ? 0.0 : s.rememberedValue[axis];
    b.axisIncremental[axis] = 0;
  }
  if (b.axisFlag[axis] != 0) {
    a.newestPreparedPosition[axis] = ToMachineValueCnc(
        b.axisValue[axis], head, static_cast<int16_t>(axis + 1), b.axisIncremental[axis]);
  }
  b.prepared.target[axis] = a.newestPreparedPosition[axis];
}

void MovePolar(IsoBlock& b, HeadArea& a, int abscissa, int ordinate, int16_t head) {
  HeadPreparationState& s = a.preparation;
  // The abscissa word is the radius and the ordinate word the angle in degrees; one not given
  // keeps its last value. Radius 10 at angle 90 gives about 0 and 10.
  if (Given(b, abscissa)) {
    s.polarRadius = b.axisIncremental[abscissa] != 0 ? s.polarRadius + b.axisValue[abscissa]
                                                     : b.axisValue[abscissa];
  }
  if (Given(b, ordinate)) {
    s.polarAngle = b.axisIncremental[ordinate] != 0 ? s.polarAngle + b.axisValue[ordinate]
                                                    : b.axisValue[ordinate];
  }
  const double x = s.polarRadius * std::cos(s.polarAngle * kDegree);
  const double y = s.polarRadius * std::sin(s.polarAngle * kDegree);
  const int plane[2] = {abscissa, ordinate};
  const double value[2] = {x, y};
  for (int i = 0; i < 2; ++i) {
    const int axis = plane[i];
    if (axis < 0) continue;
    a.preparedPosition[axis] = a.newestPreparedPosition[axis];
    // x and y are already complete coordinates, so they are only scaled; ToMachineValueCnc would
    // add the old position again in incremental mode.
    a.newestPreparedPosition[axis] =
        ScaleAxisValueCnc(value[i], head, static_cast<int16_t>(axis + 1));
    b.prepared.target[axis] = a.newestPreparedPosition[axis];
    b.axisFlag[axis] = 1;
    b.axisValue[axis] = value[i];
  }
}

// Without a motion word, or with a code below 100 other than 2 and 3, the result is a line if the
// block names a plane axis or has G41/G42, else none: a move in Z alone under G17 gives 99. Codes
// from 100 up, such as 201, also give 99.
int16_t CompensationKind(const IsoBlock& b, bool planeWord) {
  const bool starts = b.gCompSide == 41 || b.gCompSide == 42;
  const int16_t lineOrNone = !planeWord && !starts ? kNoCompensation : int16_t{1};
  if (b.words.motionFlag == 0) return lineOrNone;
  if (b.words.motionCode == 2 || b.words.motionCode == 3) return b.words.motionCode;
  return b.words.motionCode < 100 ? lineOrNone : kNoCompensation;
}

PlanePoint PlanePointOf(const double* positions, int abscissa, int ordinate) {
  return {abscissa >= 0 ? positions[abscissa] : 0.0, ordinate >= 0 ? positions[ordinate] : 0.0,
          0.0};
}

void SetCentre(IsoBlock& b, double p, double q, int abscissa, int ordinate) {
  b.prepared.centre[0] = p;
  b.prepared.centre[1] = q;
  if (abscissa >= 0) b.prepared.axisCentre[abscissa] = p;
  if (ordinate >= 0) b.prepared.axisCentre[ordinate] = q;
}

// The centre of an R arc; coincident start and end keep the centre already found.
void RadiusCentre(IsoBlock& b, const HeadArea& a, int abscissa, int ordinate, int16_t head) {
  const double r = ToMachineValueCnc(b.words.rValue, head, 13, 0);
  // These positions are not yet transformed, so the centre has to be found before Transform runs,
  // which then turns it with the end point.
  const PlanePoint start = PlanePointOf(a.preparedPosition, abscissa, ordinate);
  const PlanePoint end = PlanePointOf(a.newestPreparedPosition, abscissa, ordinate);
  PlaneCircle c1{};
  PlaneCircle c2{};
  if (ArcCentreFrom2Points(start, end, std::fabs(r), c1, c2) != GeometryResult::Done) return;
  const PlanePoint centre2{c2.p, c2.q, 0.0};
  const bool overHalf = IsArcOverHalfTurn(start, end, centre2, b.words.motionCode) != 0;
  // Two circles pass through both points. R of 0 or more takes the one whose arc is at most half a
  // turn, a negative R the longer one: for R5, c2 is taken unless its arc is over half a turn,
  // then c1.
  const PlaneCircle& taken = (r >= 0.0) != overHalf ? c2 : c1;
  SetCentre(b, taken.p, taken.q, abscissa, ordinate);
}

void Rotate(double& p, double& q, double a, double b, const HeadPreparationState& s) {
  // Shift, then turn, then translate: (10, 0) with no shift, cosine 0, sine 1 and translation (5,
  // 0) ends at (5, 10).
  const double x = p + a;
  const double y = q + b;
  p = x * s.rotationCos - y * s.rotationSin + s.translation[0];
  q = y * s.rotationCos + x * s.rotationSin + s.translation[1];
}

void Transform(IsoBlock& blk, const HeadArea& a, int16_t kind, int abscissa, int ordinate,
               int tool) {
  const HeadPreparationState& s = a.preparation;
  double t[2] = {s.translation[0], s.translation[1]};
  double shift[2] = {s.preShift[0], s.preShift[1]};
  const int plane[2] = {abscissa, ordinate};
  for (int i = 0; i < 2; ++i) {
    const int axis = plane[i];
    if (axis >= 0 && s.scaleEnable[axis] != 0) {
      // The target is already scaled, so the offsets of a scaled axis are scaled as well, in
      // copies that leave the head's own values unchanged for the next block.
      t[i] *= s.scaleFactor[axis];
      shift[i] *= s.scaleFactor[axis];
    }
  }
  HeadPreparationState scaled = s;
  scaled.translation[0] = t[0];
  scaled.translation[1] = t[1];
  if (abscissa >= 0 && ordinate >= 0) {
    Rotate(blk.prepared.target[abscissa], blk.prepared.target[ordinate], shift[0], shift[1],
           scaled);
    // Turning can move both plane axes even when the block named one, so both are marked as given.
    blk.axisFlag[abscissa] = 1;
    blk.axisFlag[ordinate] = 1;
    if (kind == 2 || kind == 3) {
      double p = blk.prepared.centre[0];
      double q = blk.prepared.centre[1];
      Rotate(p, q, shift[0], shift[1], scaled);
      SetCentre(blk, p, q, abscissa, ordinate);
    }
  }
  if (tool >= 0) blk.prepared.target[tool] += s.translation[2];
}

}  // namespace

double ScaleAxisValueCnc(double value, int16_t head, int16_t axis) {
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr || axis < 1 || axis > 3) return value;
  const HeadPreparationState& s = a->preparation;
  return s.scaleEnable[axis - 1] != 0 ? value * s.scaleFactor[axis - 1] : value;
}

// Words 1 to 9 are the axes, 10 to 12 are I, J, K, and 13 is R, which is only scaled. With factor
// 2 and a position of 10, an incremental 5 gives 20. Incremental results build on
// newestPreparedPosition, so a word has to be converted before that is overwritten, and once only.
double ToMachineValueCnc(double value, int16_t head, int16_t word, int16_t incrementalMark) {
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr || word < 1 || word > 13) return value;
  const HeadPreparationState& s = a->preparation;
  // The axis whose scale the word takes: A, B, C none; I, J by X, Y; K and R by Z.
  static constexpr int kScaleAxis[14] = {-1, 0, 1, 2, -1, -1, -1, 6, 7, 8, 0, 1, 2, 2};
  const int scaleAxis = kScaleAxis[word];
  double scaled = value;
  if (scaleAxis >= 0 && s.scaleEnable[scaleAxis] != 0) scaled *= s.scaleFactor[scaleAxis];
  if (word <= 9) {
    const bool incremental = s.incremental != 0 || incrementalMark != 0;
    return incremental ? scaled + a->newestPreparedPosition[word - 1] : scaled;
  }
  if (word == 13) return scaled;
  // I, J, K: relative to the arc-centre reference when exactly one of the head's
  // incremental mode and the arc-centre flag is set.
  const bool relative = (s.incremental != 0) != (s.arcCentreIncremental != 0);
  return relative ? scaled + s.arcCentreReference[word - 10] : scaled;
}

void ForgetAxisWordsCnc(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  HeadPreparationState& s = a->preparation;
  std::fill(std::begin(s.rememberedValue), std::end(s.rememberedValue), 0.0);
  std::fill(std::begin(s.rememberedFlag), std::end(s.rememberedFlag), int16_t{0});
  std::fill(std::begin(s.rememberedMark), std::end(s.rememberedMark), int16_t{0});
}

void ResetPreparationCnc(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  const double toolRadius = a->preparation.toolRadius;  // the tool stays in the spindle
  a->preparation = HeadPreparationState{};
  a->preparation.toolRadius = toolRadius;
  // With cosine and sine both 0, Rotate would reduce each point to the translation.
  a->preparation.rotationCos = 1.0;
}

// Returns 1 on each path; the outcome is in b.prepared and the axis flags. With no area or
// look-ahead words for the head, nothing is touched.
int16_t PrepareBlockCnc(IsoBlock& b, int16_t head, PreparedBlockRing* ring,
                        CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  CncLookAheadWords* words = CncLookAhead(head);
  if (area == nullptr || words == nullptr) return 1;
  HeadArea& a = *area;
  HeadPreparationState& s = a.preparation;
  const bool starts = b.gCompSide == 41 || b.gCompSide == 42;
  if (starts) {
    const double q = b.words.qValue;
    a.compensationState = b.words.qFlag != 0 && (q == 1.0 || q == 2.0 || q == 3.0 || q == 4.0)
                              ? static_cast<int16_t>(q)
                              : int16_t{4};
    b.words.qFlag = 0;
  }
  const bool radiusWithoutValue = b.rWithoutValue != 0;
  if (b.words.motionFlag != 0) {
    if (b.words.motionCode == 0) {
      a.modalFeedMotion = 0;
      a.preparedFeed = 0;
    } else if (b.words.motionCode >= 1 && b.words.motionCode <= 3) {
      a.modalFeedMotion = 1;
      a.preparedFeed = radiusWithoutValue ? int16_t{0} : int16_t{1};
    }
  }
  const int16_t modal = UpdateBlockModalStateCnc(b, head, command);
  // Asked after the modal update, which may have used up the axis words: a G92 X0 ends here with
  // no movement and no path event.
  if (modal == 1 && !HasAxisWords(b)) {
    if (b.dollarFlag != 0) PostMarkerEventCnc(command, &b);
    if (b.g40Present == 0 && !starts) {
      b.prepared.compensationSide = kNoCompensation;
      b.prepared.cutOutMark = kNoCompensation;
    }
    return 1;
  }
  // G61 and G62 clear the motion flag, so this is tested after the update. An R without a value
  // sets preparedFeed to 0 for this block only, as modalFeedMotion is kept.
  if (b.words.motionFlag == 0) {
    a.preparedFeed = radiusWithoutValue ? int16_t{0} : a.modalFeedMotion;
  }

  const int abscissa = Mapped(a, 0);
  const int ordinate = Mapped(a, 1);
  const int tool = Mapped(a, 2);
  const bool arc = IsArc(b);
  if (s.polar != 0 && !arc) {
    MovePolar(b, a, abscissa, ordinate, head);
    for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
      if (axis != abscissa && axis != ordinate) MoveAxis(b, a, axis, head);
    }
  } else {
    // A block without X and Y breaks the pairing, so a later Y-only block no longer regains an
    // older X.
    if (b.axisFlag[kAxisX] == 0 && b.axisFlag[kAxisY] == 0) ForgetAxisWordsCnc(head);
    MovePairedAxis(b, a, kAxisX, head);
    MovePairedAxis(b, a, kAxisY, head);
    for (int axis = kAxisZ; axis < kIsoBlockAxes; ++axis) MoveAxis(b, a, axis, head);
  }

  if (arc) {
    // With the flag set, centres count from this block's start, which is preparedPosition because
    // the axes have already moved on: start X20 and I5 give 25 in absolute mode. Otherwise a
    // centre word left out keeps its last reference.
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
          ToMachineValueCnc(values[axis], head, static_cast<int16_t>(10 + axis), 0);
    }
  }
  const int16_t kind = CompensationKind(b, Given(b, abscissa) || Given(b, ordinate));
  b.prepared.compensationSide = kind;

  const double* ref = s.arcCentreReference;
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
  if (b.words.rFlag != 0 && !radiusWithoutValue) RadiusCentre(b, a, abscissa, ordinate, head);
  if (s.transformFlag != 0) Transform(b, a, kind, abscissa, ordinate, tool);

  // The stored point is the transformed end of the block before; it is read here and replaced by
  // this block's end below.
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

  PostPathEventCnc(command, &b);
  IsoChannelRecord* channel = command != nullptr ? command->cncChannel : nullptr;
  if (channel != nullptr) SaveRestartBlockCnc(*channel, head);
  if (b.dollarFlag != 0) PostMarkerEventCnc(command, &b);

  if (ring != nullptr) {
    // request already reflects a G41 or G42 in this block. Without compensation the block is
    // marked 99, except that a direct join keeps its kind.
    if (words->request == 0 && b.g40Present == 0) {
      b.prepared.cutOutMark = kNoCompensation;
      if (channel == nullptr || channel->directJoin == 0) {
        b.prepared.compensationSide = kNoCompensation;
      }
    } else if (kind < 1 || kind > 3) {
      b.prepared.compensationSide = kNoCompensation;
      b.prepared.cutOutMark = kNoCompensation;
    } else if (CompensateToolRadiusCnc(b, head, ring, command) == 0) {
      if (abscissa >= 0) b.axisFlag[abscissa] = 0;
      if (ordinate >= 0) b.axisFlag[ordinate] = 0;
    }
  }
  return 1;
}
