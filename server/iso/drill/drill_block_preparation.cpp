/*
 * Turns one parsed drilling block into head coordinates, kept in the block's prepared part.
 * PrepareBlockForatrice lets the modal words act on the head's preparation state first, because
 * ToMachineValue and the later steps read that state. The axis words are converted next, and the
 * plane is transformed and placed before its ends are fixed and the compensation is called. The
 * head area carries the end of one block into the next as the base of incremental words, so blocks
 * have to come in program order and once each.
 */
#include "server/iso/drill/drill_block_preparation.h"

#include <algorithm>
#include <cmath>

#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/cnc/cnc_block_preparation.h"
#include "server/iso/drill/drill_library_mode.h"
#include "server/iso/drill/drill_look_ahead_words.h"
#include "server/iso/heads/cnc_restart_block.h"
#include "server/records/command_record.h"

namespace {

using namespace iso_preparation;

// The placement the hole measurement fitted: rotation and translation, then the scale.
void PlacePoint(double& x, double& y, const HeadPreparationState& s) {
  if (s.placementRotation != 0) {
    const double c = std::cos(s.placementAngle * kDegree);
    const double n = std::sin(s.placementAngle * kDegree);
    // Both results are worked out from the unrotated x and y before either is overwritten. With an
    // angle of 90, a translation of (5, 0) and the point (10, 0), this gives (5, 10).
    const double px = x * c - y * n + s.placementTranslation[0];
    const double py = x * n + y * c + s.placementTranslation[1];
    x = px;
    y = py;
  }
  if (s.placementScaling != 0) {
    // The scale works on the already rotated point and does not add the reference back, so the
    // reference itself lands on 0: x 60, reference 10 and 200 percent give 100.
    x = s.placementPercent[0] * 0.01 * (x - s.placementReference[0]);
    y = s.placementPercent[1] * 0.01 * (y - s.placementReference[1]);
  }
}

void Placement(IsoBlockForatrice& b, const HeadPreparationState& s, int16_t kind, int abscissa,
               int ordinate) {
  // The abscissa and ordinate index the target array below, so a negative one leaves the block
  // unplaced.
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

void MoveAxis(IsoBlockForatrice& b, HeadArea& a, int axis, int16_t head) {
  // The old end becomes the start before the new end is written, and ToMachineValue still finds
  // the old end as its incremental base. From 100, an incremental 20 without scale or offsets
  // gives start 100 and end 120; an axis without a word starts and ends at the same place.
  a.preparedPosition[axis] = a.newestPreparedPosition[axis];
  if (b.axisFlag[axis] != 0) {
    a.newestPreparedPosition[axis] =
        ToMachineValue(b.axisValue[axis], head, static_cast<int16_t>(axis + 1),
                       b.axisIncremental[axis], b.toolOffsetFlag);
  }
  b.prepared.target[axis] = a.newestPreparedPosition[axis];
}

void MovePolar(IsoBlockForatrice& b, HeadArea& a, int abscissa, int ordinate, int16_t head) {
  MovePolarPlane(b, a, abscissa, ordinate,
                 [head](double v, int16_t axis) { return ScaleAxisValue(v, head, axis); });
}

void SaveRestartBlock(const IsoBlockForatrice& b, CommandRecord* command, const HeadArea& a) {
  const IsoChannelRecord* channel = command != nullptr ? command->drillChannel : nullptr;
  if (channel == nullptr) return;
  // A library block's number is its instruction's (element 0), which a restart looks for.
  const double number =
      a.InterpreterMode == kDrillLibraryInterpreter ? b.libraryElements[0] : b.nValue;
  ::SaveRestartBlock(*channel, kRestartSectionForatrice, TruncateInt(number), a.headNumber);
}

}  // namespace

double ScaleAxisValue(double value, int16_t head, int16_t axis) {
  return ScaleAxisValueCnc(value, head, axis);
}

double ToMachineValue(double value, int16_t head, int16_t word, int16_t incrementalMark,
                      int16_t toolOffset) {
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr || word < 1 || word > 13) return value;
  const HeadPreparationState& s = a->preparation;
  static constexpr int kScaleAxis[14] = {-1, 0, 1, 2, -1, -1, -1, 6, 7, 8, 0, 1, 2, 2};
  const int scaleAxis = kScaleAxis[word];
  double result = value;
  if (scaleAxis >= 0 && s.scaleEnable[scaleAxis] != 0) result *= s.scaleFactor[scaleAxis];
  // R is a length, so it takes a scale but no base and no offset. Without this return, word 13
  // would go on as axis 3, which is not its own.
  if (word == 13) return result;
  // The axis whose incremental flag and tool offsets the word takes: I J K by X Y Z.
  const int axis = word <= 9 ? word - 1 : word - 10;
  if (word <= 9) {
    // The scale has acted on the word alone by now, and the base is added unscaled: a word of 10
    // with factor 2 on a base of 100 gives 120.
    if (s.axisIncremental[axis] != 0 || incrementalMark != 0) {
      result += a->newestPreparedPosition[axis];
    }
  } else if ((s.axisIncremental[axis] != 0) != (s.arcCentreIncremental != 0)) {
    // The reference is added when just one of the two flags is set. arcCentreIncremental reverses
    // the axis mode, so with both set the centre word counts as absolute.
    result += s.arcCentreReference[axis];
  }
  const bool offsetAxis = axis <= kAxisZ || (word >= 7 && word <= 9);
  if (toolOffset != 0 && offsetAxis) {
    result -= s.toolOffset[axis][0] + s.toolOffset[axis][1];
    // The map counts axes from 1. On the tool axis a word of 50 with offsets 1 and 2 and length
    // 120 becomes -73.
    if (axis == a->axisIndexMap[2] - 1) result -= s.toolLength;
  }
  return result;
}

void ResetPreparationForatrice(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  const HeadPreparationState kept = a->preparation;
  HeadPreparationState& s = a->preparation;
  // s refers to the very state wiped here, which is why the copy is taken first. A field added to
  // the state is cleared too unless it is put back below.
  s = HeadPreparationState{};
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

int16_t UpdateBlockModalStateForatrice(IsoBlockForatrice& b, int16_t head,
                                       CommandRecord* /*command*/) {
  HeadArea* area = GetHeadArea(head);
  DrillLookAheadWords* words = DrillLookAhead(head);
  if (area == nullptr || words == nullptr) return 1;
  HeadArea& a = *area;
  HeadPreparationState& s = a.preparation;
  ApplyRadiusPlaneTransformUnits(b, a);
  ApplyScaleOff(b, a);
  ApplyDistanceMode(b, a);
  ApplyPolarMode(b, a);
  // G55..G59 mirror Y, Z, XY, XZ, YZ (G53/G54 are the drilling head's origin words).
  static constexpr int16_t kMirrorMasks[5] = {2, 4, 3, 5, 6};
  // Bit 0 of a mask is X, bit 1 Y and bit 2 Z: G57 has mask 3 and mirrors X and Y. The loop only
  // switches mirrors on, so several of these words in one block add up.
  for (int g = 0; g < 5; ++g) {
    if (b.g55to59[g] == 0) continue;
    for (int axis = 0; axis < 3; ++axis) {
      if ((kMirrorMasks[g] & (1 << axis)) != 0) a.mirror[axis] = 1;
    }
    a.lastGCode = static_cast<int16_t>(55 + g);
  }
  if (b.g40 != 0) {
    words->request = 0;
    words->compensationWord = 0;
    words->active = 0;
    words->startBlock = nullptr;
    words->deliveredBlock = nullptr;
    s.compensationStartPending = 0;
    a.gGroups[kGGroupCompensation] = 40;
    a.lastGCode = 40;
  }
  const int16_t result = ApplyScaleAndArcCentreMode(b, a);
  ApplyRotationAndPreset(b, a, [&s](int axis) { return s.axisIncremental[axis] != 0; });
  if (b.gCompSide == 41 || b.gCompSide == 42) {
    if (ApplySidedRadius(b.gCompSide, s, *words)) {
      s.compensationReRead = 0;
      s.compensationStartPending = 1;
    }
    a.gGroups[kGGroupCompensation] = b.gCompSide;
    a.lastGCode = b.gCompSide;
  }
  if (b.g80 == 80) {
    a.gGroups[kGGroupCannedCycle] = 80;
    a.lastGCode = 80;
  }
  return result;
}

int16_t PrepareBlockForatrice(IsoBlockForatrice& b, int16_t head, DrillPreparedBlockRing* ring,
                              CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  DrillLookAheadWords* words = DrillLookAhead(head);
  if (area == nullptr || words == nullptr) return 1;
  HeadArea& a = *area;
  HeadPreparationState& s = a.preparation;
  const bool starts = b.gCompSide == 41 || b.gCompSide == 42;
  ApplyModeAndFeedWords(b, a);
  const int16_t modal = UpdateBlockModalStateForatrice(b, head, command);
  if (starts && CheckCompensationRadius(b, a, s.toolRadius) != kRefusalNone) {
    return 1;  // the reader reports it and the run ends
  }
  // A purely modal block stops here, before any axis is converted. When the modal step returned 0,
  // the block goes on even without axis words.
  if (modal == 1 && !HasAxisWords(b)) {
    if (b.g40Present == 0 && !starts && b.g80 != 80) {
      b.prepared.compensationSide = kNoCompensation;
      b.prepared.cutOutMark = kNoCompensation;
    }
    return 1;
  }
  if (b.words.motionFlag == 0) {
    a.preparedFeed = b.rWithoutValue != 0 ? int16_t{0} : a.modalFeedMotion;
  }

  const int abscissa = Mapped(a, 0);
  const int ordinate = Mapped(a, 1);
  const int tool = Mapped(a, 2);
  const bool arc = IsArc(b);
  // Each axis is moved just once, since a second MoveAxis would take the new end as the start.
  // Hence the loop after MovePolar leaves out the plane axes. Arcs take the Cartesian way even in
  // polar mode.
  if (s.polar != 0 && !arc) {
    MovePolar(b, a, abscissa, ordinate, head);
    for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
      if (axis != abscissa && axis != ordinate) MoveAxis(b, a, axis, head);
    }
  } else {
    for (int axis = 0; axis < kIsoBlockAxes; ++axis) MoveAxis(b, a, axis, head);
  }

  if (arc) {
    StartRelativeArcCentres(a, [&s](int axis) {
      return (s.axisIncremental[axis] != 0) != (s.arcCentreIncremental != 0);
    });
    SetArcReference(b, a, [&b, head](double v, int16_t word) {
      return ToMachineValue(v, head, word, 0, b.toolOffsetFlag);
    });
  }
  const int16_t kind = CompensationKind(b, Given(b, abscissa) || Given(b, ordinate));
  b.prepared.compensationSide = kind;
  SetPlaneCentre(b, a, abscissa, ordinate);
  if (b.words.rFlag != 0 && b.rWithoutValue == 0) {
    SetRadiusCentre(b, a, abscissa, ordinate, ToMachineValue(b.words.rValue, head, 13, 0, 0));
  }
  if (arc) CheckArcGeometry(b, a, abscissa, ordinate, DrillChannelSettings().ToleranzaArco);
  if (s.transformFlag != 0) TransformBlock(b, s, kind, abscissa, ordinate, tool);
  Placement(b, s, kind, abscissa, ordinate);
  SetPlaneEnds(b, a, abscissa, ordinate);
  SaveRestartBlock(b, command, a);
  // Compensation gets the block last, with its plane coordinates already placed. Without a ring
  // this step is left out.
  if (ring != nullptr) {
    HandToCompensation(b, words->request, false, abscissa, ordinate,
                       [&] { return CompensateToolRadius(b, head, ring, command); });
  }
  return 1;
}
