#include "server/iso/lathe/lathe_block_preparation.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/block/plane_geometry.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_block_preparation.h"
#include "server/iso/drill/drill_block_preparation.h"
#include "server/iso/heads/cnc_restart_block.h"
#include "server/iso/heads/head_notifications.h"
#include "server/iso/lathe/lathe_geometric_aids.h"
#include "server/iso/lathe/lathe_reader_state.h"
#include "server/records/command_record.h"

namespace {

using namespace iso_preparation;

constexpr int16_t kLatheMotionNoCompensation = 10;

bool HasAidWords(const IsoBlockTornio& b) {
  return b.eaFlag != 0 || b.ebFlag != 0 || b.etFlag != 0 || b.esFlag != 0 || b.eSignFlag != 0;
}

// Plane words the geometric aids wrote are head coordinates (X a diameter), whatever the
// distance mode and scale.
bool AbsolutePlaneWord(const IsoBlockTornio& b, const HeadArea& a, int axis) {
  return (b.preparationWord & kLatheAbsoluteEnd) != 0 && b.axisFlag[axis] == 1 &&
         (axis == Mapped(a, 0) || axis == Mapped(a, 1));
}

void MoveAxis(IsoBlockTornio& b, HeadArea& a, int axis, int16_t head) {
  a.preparedPosition[axis] = a.newestPreparedPosition[axis];
  if (AbsolutePlaneWord(b, a, axis)) {
    a.newestPreparedPosition[axis] = axis == kAxisX ? b.axisValue[axis] / 2.0 : b.axisValue[axis];
  } else if (b.axisFlag[axis] != 0) {
    a.newestPreparedPosition[axis] =
        ToMachineValueTornio(b.axisValue[axis], head, static_cast<int16_t>(axis + 1),
                             b.axisIncremental[axis], b.toolOffsetFlag);
  }
  b.prepared.target[axis] = a.newestPreparedPosition[axis];
}

// A G23 block becomes the arc through the previous point, the intermediate point (the centre
// found from I and K) and the end, turning so that it passes through the intermediate point.
// false when the three points lie on one line.
bool ThreePointArc(IsoBlockTornio& b, const HeadArea& a, int abscissa, int ordinate) {
  const PlanePoint previous = PlanePointOf(a.preparedPosition, abscissa, ordinate);
  const PlanePoint middle{b.prepared.centre[0], b.prepared.centre[1], 0.0};
  const PlanePoint end = PlanePointOf(a.newestPreparedPosition, abscissa, ordinate);
  PlaneCircle circle{};
  if (CircleThrough3Points(previous, middle, end, circle) != GeometryResult::Done) return false;
  const double turn = (middle.p - previous.p) * (end.q - previous.q) -
                      (middle.q - previous.q) * (end.p - previous.p);
  const int16_t code = turn > 0.0 ? int16_t{3} : int16_t{2};
  b.words.motionFlag = 1;
  b.words.motionCode = code;
  SetCentre(b, circle.p, circle.q, abscissa, ordinate);
  return true;
}

void SaveRestartBlock(const IsoBlockTornio& b, CommandRecord* command, const HeadArea& a) {
  const IsoChannelRecord* channel = command != nullptr ? command->latheChannel : nullptr;
  if (channel == nullptr) return;
  ::SaveRestartBlock(*channel, kRestartSectionTornio, b.lineNumber, a.headNumber);
}

// G51 on a lathe: the translations are not scaled.
void Transform(IsoBlockTornio& b, const HeadPreparationState& s, int16_t kind, int abscissa,
               int ordinate, int tool) {
  HeadPreparationState unscaled = s;
  std::fill(std::begin(unscaled.scaleEnable), std::end(unscaled.scaleEnable), int16_t{0});
  TransformBlock(b, unscaled, kind, abscissa, ordinate, tool);
}

}  // namespace

// The drilling conversion after the lathe's halving: absolute X is a diameter, and so is I
// while X is absolute and the arc centres are not incremental.
double ToMachineValueTornio(double value, int16_t head, int16_t word, int16_t incrementalMark,
                            int16_t toolOffset) {
  const HeadArea* a = GetHeadArea(head);
  if (a != nullptr && (word == 1 || word == 10)) {
    const HeadPreparationState& s = a->preparation;
    const bool xIncremental = s.axisIncremental[kAxisX] != 0 || (word == 1 && incrementalMark != 0);
    const bool diameter = !xIncremental && (word == 1 || s.arcCentreIncremental == 0);
    if (diameter) value /= 2.0;
  }
  return ToMachineValue(value, head, word, incrementalMark, toolOffset);
}

// The drilling reset: a lathe head has no measured placement, which stays as the clear left it.
void ResetPreparationTornio(int16_t head) {
  ResetPreparationForatrice(head);
  ResetLatheAidsTornio(head);
}

bool PrepareCoordinatesTornio(IsoBlockTornio& b, int16_t head) {
  HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return false;
  HeadArea& a = *area;
  const int abscissa = Mapped(a, 0);
  const int ordinate = Mapped(a, 1);
  // Polar mode as the drilling head has it: a radius and an angle, no diameter.
  const bool polar = a.preparation.polar != 0 && !IsArc(b);
  if (polar) {
    MovePolarPlane(b, a, abscissa, ordinate,
                   [head](double v, int16_t axis) { return ScaleAxisValue(v, head, axis); });
  }
  for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
    if (!polar || (axis != abscissa && axis != ordinate)) MoveAxis(b, a, axis, head);
  }
  if (IsArc(b)) {
    const bool absolute = (b.preparationWord & kLatheAbsoluteCentre) != 0;
    const HeadPreparationState& s = a.preparation;
    StartRelativeArcCentres(a, [&s, absolute](int axis) {
      return !absolute && (s.axisIncremental[axis] != 0) != (s.arcCentreIncremental != 0);
    });
    SetArcReference(b, a, [&b, head, absolute](double v, int16_t word) {
      if (absolute) return word == 10 ? v / 2.0 : v;
      return ToMachineValueTornio(v, head, word, 0, b.toolOffsetFlag);
    });
  }
  SetPlaneCentre(b, a, abscissa, ordinate);
  if (b.g23 == 23) {
    if (!ThreePointArc(b, a, abscissa, ordinate)) return false;
  } else if (b.words.rFlag != 0 && b.rWithoutValue == 0) {
    SetRadiusCentre(b, a, abscissa, ordinate, ToMachineValueTornio(b.words.rValue, head, 13, 0, 0));
  }

  int16_t kind = CompensationKind(b, Given(b, abscissa) || Given(b, ordinate));
  if (b.words.motionFlag != 0 && b.words.motionCode == kLatheMotionNoCompensation) {
    kind = kNoCompensation;
  }
  b.prepared.compensationSide = kind;
  return true;
}

void FailBlockTornio(IsoBlockTornio& b, CommandRecord* command, int16_t head) {
  if (b.prepared.refusal != 0) {  // the line and the cause
    const std::string detail = std::string(win32::FieldText(b.text, sizeof b.text)) + " (" +
                               IsoBlockRefusalText(b.prepared.refusal) + ")";
    ReportIsoErrorTornio(command, MessageId::IsoLineParseError, detail.c_str());
  } else {
    ReportIsoErrorTornio(command, MessageId::IsoLineParseError, b.text);
  }
  if (LatheReaderState* state = LatheReader(head)) state->failed = 1;
  // Nothing of it may move: its end is no end.
  std::fill(std::begin(b.axisFlag), std::end(b.axisFlag), int16_t{0});
  b.words.motionFlag = 0;
  if (b.prepared.cutOutMark != 1) b.prepared.cutOutMark = kNoCompensation;
  b.prepared.compensationSide = kNoCompensation;
}

int16_t PrepareBlockTornio(IsoBlockTornio& b, int16_t head, LathePreparedBlockRing* ring,
                           CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  LatheLookAheadWords* words = LatheLookAhead(head);
  if (area == nullptr || words == nullptr) return 1;
  HeadArea& a = *area;
  HeadPreparationState& s = a.preparation;
  const bool starts = b.gCompSide == 41 || b.gCompSide == 42;
  ApplyModeAndFeedWords(b, a);
  // A block that completed a held one comes back from its slot with its modal words applied.
  const int16_t modal = (b.preparationWord & kLatheModalApplied) != 0
                            ? int16_t{1}
                            : LatheModal().UpdateModalStateTornio(b, head, command);
  if (starts && CheckCompensationRadius(b, a, s.toolRadius) != kRefusalNone) {
    FailBlockTornio(b, command, head);
    return 0;
  }
  const int16_t own = LatheModal().ResolveLatheGeometryTornio(b, head, command);
  if (own == 0) {
    FailBlockTornio(b, command, head);
    return 0;
  }
  if (own == 2) return own;
  if (modal == 1 && !HasAxisWords(b) && !HasAidWords(b)) {
    if (b.g80 == 80) return 1;
    if (b.g40Present == 0 && !starts) {
      b.prepared.compensationSide = kNoCompensation;
      b.prepared.cutOutMark = kNoCompensation;
      return -1;
    }
    return 1;
  }
  if (b.words.motionFlag == 0) {
    a.preparedFeed = b.rWithoutValue != 0 ? int16_t{0} : a.modalFeedMotion;
  }

  const int abscissa = Mapped(a, 0);
  const int ordinate = Mapped(a, 1);
  const int tool = Mapped(a, 2);
  // An arc the geometric aids joined has the centre they found; any other must fit its ends.
  if (!PrepareCoordinatesTornio(b, head) ||
      (b.g23 != 23 && (b.preparationWord & kLatheAbsoluteCentre) == 0 && IsArc(b) &&
       CheckArcGeometry(b, a, abscissa, ordinate, LatheChannelSettings().ToleranzaArco) !=
           kRefusalNone)) {
    FailBlockTornio(b, command, head);
    return 0;
  }
  const int16_t kind = b.prepared.compensationSide;
  if (s.transformFlag != 0) Transform(b, s, kind, abscissa, ordinate, tool);

  if (a.profileCycleState == 1 || a.profileCycleState == 2) {
    return LatheModal().AddProfilePointTornio(b, head, command);
  }
  SetPlaneEnds(b, a, abscissa, ordinate);
  if (a.profileCycleState == 0) {
    if (command != nullptr && command->latheChannel != nullptr) PostPathEventTornio(command, &b);
    SaveRestartBlock(b, command, a);
  }
  if (ring != nullptr) {
    HandToCompensation(b, words->request, false, abscissa, ordinate,
                       [&] { return CompensateToolRadiusTornio(b, head, ring, command); });
  }
  return 1;
}
