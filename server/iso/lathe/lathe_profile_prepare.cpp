#include "server/iso/lathe/lathe_profile_prepare.h"

#include <cmath>

#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/block/plane_geometry.h"

namespace {

using iso_preparation::kDegree;

constexpr int16_t kStraight = 1;
constexpr int16_t kNothingToMove = 99;

bool IsArcCode(const IsoBlockTornio& b) {
  return b.words.motionFlag != 0 && (b.words.motionCode == 2 || b.words.motionCode == 3);
}

// The scale of a word code: axes by their own, I by X, J by Y, K and R by Z; A B C none.
int16_t ScaleAxisOf(int16_t code) {
  // The result is a zero-based index, one below the word code, ready for scaleEnable and
  // scaleFactor; -1 leaves the value unscaled.
  if (code >= 1 && code <= 3) return static_cast<int16_t>(code - 1);
  if (code >= 7 && code <= 9) return static_cast<int16_t>(code - 1);
  if (code == 10) return 0;
  if (code == 11) return 1;
  if (code == 12 || code == kProfileRadiusWord) return 2;
  return -1;
}

// 1. The allowance shifts on the first and second plane words (and an arc's centre words).
void ApplyShifts(IsoBlockTornio& b, const ProfileCycleBuffer& buf) {
  // The shift is added to the raw word, before scaling and halving, so on X it counts as a
  // diameter: X40 with a shift of 1 becomes 41 and ends at 20.5.
  const double shift[2] = {buf.firstShift, buf.secondShift};
  int16_t* centreFlag[3] = {&b.words.iFlag, &b.words.jFlag, &b.words.kFlag};
  double* centreValue[3] = {&b.words.iValue, &b.words.jValue, &b.words.kValue};
  for (int k = 0; k < 2; ++k) {
    const int axis = buf.snapshot.planeAxis[k];
    // Both plane axes index fixed arrays, so an axis outside the table is passed over.
    if (axis < 0 || axis >= kProfileAxes) continue;
    if (b.axisFlag[axis] != 0) b.axisValue[axis] += shift[k];
    // Only X, Y and Z have a centre word, hence the limit of 2 on the axis index.
    if (IsArcCode(b) && axis <= 2 && *centreFlag[axis] != 0) *centreValue[axis] += shift[k];
  }
}

void MoveTo(ProfileSnapshot& s, int axis, double value) {
  // The old value has to be saved before it is overwritten: CentreAndKind reads previous as the
  // start point of an arc.
  s.previous[axis] = s.current[axis];
  s.current[axis] = value;
}

// 2-3. The words into the snapshot's current values.
void TakeAxisWords(IsoBlockTornio& b, ProfileCycleBuffer& buf) {
  ProfileSnapshot& s = buf.snapshot;
  const int first = s.planeAxis[0];
  const int second = s.planeAxis[1];
  HeadPreparationState& p = s.preparation;
  // Arcs keep Cartesian end points even while polar mode is on.
  const bool polar = p.polar != 0 && !IsArcCode(b);
  if (polar) {
    if (b.axisFlag[first] != 0) {
      iso_preparation::SetOrAdd(p.polarRadius, b.axisValue[first], b.axisIncremental[first] != 0);
    }
    if (b.axisFlag[second] != 0) {
      iso_preparation::SetOrAdd(p.polarAngle, b.axisValue[second], b.axisIncremental[second] != 0);
    }
    // The radius and angle live in the snapshot, so a block giving only one of them reuses the
    // other. Radius 10 at 30 degrees gives about 8.66 on the first axis and 5 on the second.
    const double angle = p.polarAngle * kDegree;
    MoveTo(s, first,
           ScaleProfileValue(p.polarRadius * std::cos(angle), buf, static_cast<int16_t>(first)));
    MoveTo(s, second,
           ScaleProfileValue(p.polarRadius * std::sin(angle), buf, static_cast<int16_t>(second)));
    // Either polar word moves both plane axes, so both are marked as programmed and carry the
    // computed coordinates from here on.
    b.axisFlag[first] = 1;
    b.axisFlag[second] = 1;
    b.axisValue[first] = s.current[first];
    b.axisValue[second] = s.current[second];
  }
  for (int axis = 0; axis < kProfileAxes; ++axis) {
    if (b.axisFlag[axis] == 0) continue;
    // These two were already converted above; a second pass would halve X again or add the current
    // position to it.
    if (polar && (axis == first || axis == second)) continue;
    // The word's own mark: a lone I after it, or a G91 of its block (the block's last
    // distance code for the words no code of the block marks).
    const bool underG91 = b.axisUnderG91[axis] != 0 || (b.axisUnderG90[axis] == 0 && b.g90 == 91);
    const int16_t incremental = b.axisIncremental[axis] != 0 || underG91;
    MoveTo(s, axis,
           ProfileAxisValue(b.axisValue[axis], buf, static_cast<int16_t>(axis + 1), incremental));
  }
  // Axes without a word get the snapshot's current value, so the target is complete for every
  // axis.
  for (int axis = 0; axis < kProfileAxes; ++axis) b.prepared.target[axis] = s.current[axis];
}

// 4-5. The arc centre and the element's kind.
int16_t CentreAndKind(IsoBlockTornio& b, ProfileCycleBuffer& buf) {
  ProfileSnapshot& s = buf.snapshot;
  HeadPreparationState& p = s.preparation;
  const int first = s.planeAxis[0];
  const int second = s.planeAxis[1];
  if (IsArcCode(b)) {
    if (p.arcCentreIncremental != 0) {
      // An incremental centre counts from the arc's start. Seeding all three axes first also gives
      // an axis without a centre word the start's coordinate, while in absolute mode it keeps the
      // last centre.
      for (int axis = 0; axis < 3; ++axis) p.arcCentreReference[axis] = s.previous[axis];
    }
    const int16_t flags[3] = {b.words.iFlag, b.words.jFlag, b.words.kFlag};
    const double values[3] = {b.words.iValue, b.words.jValue, b.words.kValue};
    for (int axis = 0; axis < 3; ++axis) {
      if (flags[axis] != 0) {
        p.arcCentreReference[axis] = ProfileAxisValue(
            values[axis], buf, static_cast<int16_t>(kProfileCentreWordX + axis), 0);
      }
    }
  }
  // Codes 0 and 1 both become a straight line, so a rapid in the profile is shaped like a feed
  // move. Without a code from 0 to 3, a word on either plane axis still makes a line; otherwise
  // the kind stays 99.
  int16_t kind = kNothingToMove;
  if (b.words.motionFlag != 0 && b.words.motionCode >= 0 && b.words.motionCode <= 3) {
    kind = b.words.motionCode <= 1 ? kStraight : b.words.motionCode;
  } else if (b.axisFlag[first] != 0 || b.axisFlag[second] != 0) {
    kind = kStraight;
  }
  const double* ref = p.arcCentreReference;
  // The reference holds X, Y and Z only, so a plane axis beyond these gets 0 as its centre.
  iso_preparation::SetCentre(b, first <= 2 ? ref[first] : 0.0, second <= 2 ? ref[second] : 0.0,
                             first, second);
  // An R with a value takes precedence over the centre words. If no circle of that radius joins
  // the two points, the centre set above stays.
  if ((kind == 2 || kind == 3) && b.words.rFlag != 0 && b.rWithoutValue == 0) {
    const double r = ProfileAxisValue(b.words.rValue, buf, kProfileRadiusWord, 0);
    const PlanePoint start{s.previous[first], s.previous[second], 0.0};
    const PlanePoint end{s.current[first], s.current[second], 0.0};
    PlaneCircle c1{}, c2{};
    if (ArcCentreFrom2Points(start, end, std::fabs(r), c1, c2) == GeometryResult::Done) {
      const PlanePoint centre2{c2.p, c2.q, 0.0};
      const bool overHalf = IsArcOverHalfTurn(start, end, centre2, kind) != 0;
      // A positive R takes the arc up to half a turn, a negative R the longer one. With R5, c2 is
      // taken if its arc is not over half a turn, otherwise c1; with R-5 the choice is reversed.
      const PlaneCircle& taken = (r >= 0.0) != overHalf ? c2 : c1;
      iso_preparation::SetCentre(b, taken.p, taken.q, first, second);
    }
  }
  return kind;
}

// 6. The G51 transform in force at G64.
void Transform(IsoBlockTornio& b, const ProfileCycleBuffer& buf, int16_t kind) {
  const ProfileSnapshot& s = buf.snapshot;
  const HeadPreparationState& p = s.preparation;
  if (p.transformFlag == 0) return;
  const int first = s.planeAxis[0];
  const int second = s.planeAxis[1];
  const int third = s.planeAxis[2];
  const double shift[2] = {p.preShift[0], p.preShift[1]};
  const double t[2] = {p.translation[0], p.translation[1]};
  // Only the block's target is rotated. The snapshot's current values stay as programmed, so later
  // incremental words add to untransformed positions.
  iso_preparation::Rotate(b.prepared.target[first], b.prepared.target[second], shift, t, p);
  if (kind == 2 || kind == 3) {
    double cp = b.prepared.centre[0];
    double cq = b.prepared.centre[1];
    iso_preparation::Rotate(cp, cq, shift, t, p);
    iso_preparation::SetCentre(b, cp, cq, first, second);
  }
  // The third axis is outside the rotation and gets the translation alone.
  if (third >= 0 && third < kProfileAxes) b.prepared.target[third] += p.translation[2];
}

}  // namespace

double ScaleProfileValue(double v, const ProfileCycleBuffer& buf, int16_t axis) {
  if (axis < 0 || axis > 2) return v;
  const HeadPreparationState& p = buf.snapshot.preparation;
  return p.scaleEnable[axis] != 0 ? v * p.scaleFactor[axis] : v;
}

double ProfileAxisValue(double v, const ProfileCycleBuffer& buf, int16_t code,
                        int16_t incremental) {
  const ProfileSnapshot& s = buf.snapshot;
  const HeadPreparationState& p = s.preparation;
  const int16_t scaleAxis = ScaleAxisOf(code);
  double scaled = v;
  if (scaleAxis >= 0 && p.scaleEnable[scaleAxis] != 0) scaled = v * p.scaleFactor[scaleAxis];
  if (code >= 1 && code <= 9) {
    const int axis = code - 1;
    const bool inc = p.axisIncremental[axis] != 0 || incremental != 0;
    // Only an absolute X is halved: X40 gives 20, while an incremental X4 from 20 gives 24.
    // Scaling comes first in both cases.
    if (code == 1) return inc ? scaled + s.current[axis] : scaled * 0.5;
    return inc ? scaled + s.current[axis] : scaled;
  }
  if (code >= 10 && code <= 12) {
    const int axis = code - 10;
    const bool axisInc = p.axisIncremental[axis] != 0;
    const bool centreInc = p.arcCentreIncremental != 0;
    if (axisInc && centreInc) return v;
    if (!axisInc && !centreInc) return code == 10 ? scaled * 0.5 : scaled;
    return scaled + p.arcCentreReference[axis];
  }
  if (code == kProfileRadiusWord) return scaled;
  return v;
}

int16_t PrepareProfileBlockTornio(IsoBlockTornio& b, ProfileCycleBuffer& buf,
                                  CommandRecord* /*command*/) {
  const int first = buf.snapshot.planeAxis[0];
  const int second = buf.snapshot.planeAxis[1];
  // The steps below index arrays with these axes unchecked, so an unusable plane leaves the block
  // unprepared; the answer is still 1.
  if (first < 0 || first >= kProfileAxes || second < 0 || second >= kProfileAxes) return 1;
  ApplyShifts(b, buf);
  TakeAxisWords(b, buf);
  const int16_t kind = CentreAndKind(b, buf);
  b.prepared.compensationSide = kind;
  b.prepared.cutOutMark = 0;
  Transform(b, buf, kind);
  // 7. S and OS the last plane end; E and OE the plane targets.
  for (int k = 0; k < 2; ++k) {
    // The start is taken before lastPlaneEnd is overwritten below. This chains the elements: each
    // one begins exactly where the last ended, after the transform.
    b.prepared.start[k] = buf.lastPlaneEnd[k];
    b.prepared.compensatedStart[k] = buf.lastPlaneEnd[k];
  }
  b.prepared.end[0] = b.prepared.target[first];
  b.prepared.end[1] = b.prepared.target[second];
  b.prepared.compensatedEnd[0] = b.prepared.end[0];
  b.prepared.compensatedEnd[1] = b.prepared.end[1];
  buf.lastPlaneEnd[0] = b.prepared.end[0];
  buf.lastPlaneEnd[1] = b.prepared.end[1];
  // Kind 99 is never offset. The answer is ignored here because a dropped element is told apart
  // later by its cutOutMark.
  if (kind >= 1 && kind <= 3) (void)CompensateProfileBlockTornio(b, buf, buf.ring);
  return 1;
}
