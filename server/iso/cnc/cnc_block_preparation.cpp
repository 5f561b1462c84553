#include "server/iso/cnc/cnc_block_preparation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block_preparation_steps.h"
#include "server/iso/cnc/cnc_block_modal.h"
#include "server/iso/cnc/cnc_compensation.h"
#include "server/iso/cnc/cnc_look_ahead_words.h"
#include "server/iso/heads/cnc_restart_block.h"
#include "server/iso/heads/head_notifications.h"
#include "server/records/command_record.h"

namespace {

using namespace iso_preparation;

// ToMachineValueCnc on the head's area already at hand.
double ToMachineValue(const HeadArea& a, double value, int16_t word, int16_t incrementalMark) {
  if (word < 1 || word > 13) return value;
  const HeadPreparationState& s = a.preparation;
  // The axis whose scale the word takes: A, B, C none; I, J by X, Y; K and R by Z.
  static constexpr int kScaleAxis[14] = {-1, 0, 1, 2, -1, -1, -1, 6, 7, 8, 0, 1, 2, 2};
  const int scaleAxis = kScaleAxis[word];
  double scaled = value;
  if (scaleAxis >= 0 && s.scaleEnable[scaleAxis] != 0) scaled *= s.scaleFactor[scaleAxis];
  if (word <= 9) {
    const bool incremental = s.incremental != 0 || incrementalMark != 0;
    return incremental ? scaled + a.newestPreparedPosition[word - 1] : scaled;
  }
  if (word == 13) return scaled;
  // I, J, K: relative to the arc-centre reference when exactly one of the head's
  // incremental mode and the arc-centre flag is set.
  const bool relative = (s.incremental != 0) != (s.arcCentreIncremental != 0);
  return relative ? scaled + s.arcCentreReference[word - 10] : scaled;
}

// An axis moved by its own word (or not), the step every axis but the paired X/Y takes.
void MoveAxis(IsoBlock& b, HeadArea& a, int axis) {
  a.preparedPosition[axis] = a.newestPreparedPosition[axis];
  if (b.axisFlag[axis] != 0) {
    a.newestPreparedPosition[axis] = ToMachineValue(
        a, b.axisValue[axis], static_cast<int16_t>(axis + 1), b.axisIncremental[axis]);
  }
  b.prepared.target[axis] = a.newestPreparedPosition[axis];
}

// MoveAxis of Z to W. No axis's step reads another's position, so their start positions and
// their targets are each taken in one sweep. Most blocks name none of the seven: their flags
// are looked at at once before they are walked one by one. Inline in both paths of the axis
// step.
[[gnu::always_inline]] inline void MoveAxesFromZ(IsoBlock& b, HeadArea& a) {
  constexpr size_t kBytes = (kIsoBlockAxes - kAxisZ) * sizeof(double);
  std::memcpy(&a.preparedPosition[kAxisZ], &a.newestPreparedPosition[kAxisZ], kBytes);
  if (AnyFlagSet<kIsoBlockAxes - kAxisZ>(&b.axisFlag[kAxisZ])) {
    for (int axis = kAxisZ; axis < kIsoBlockAxes; ++axis) {
      if (b.axisFlag[axis] != 0) {
        a.newestPreparedPosition[axis] = ToMachineValue(
            a, b.axisValue[axis], static_cast<int16_t>(axis + 1), b.axisIncremental[axis]);
      }
    }
  }
  std::memcpy(&b.prepared.target[kAxisZ], &a.newestPreparedPosition[kAxisZ], kBytes);
}

// X and Y: a Y-only block regains the remembered X (and the other way round), so the move
// stays in the plane. A word remembered from an incremental move is no position: regained in
// G90 it would send the axis to the increment's value (after a G91 subprogram's Y-10, a G90
// X30 went to Y-10), so it is regained as a move of 0, where the axis stands.
void MovePairedAxis(IsoBlock& b, HeadArea& a, int axis) {
  HeadPreparationState& s = a.preparation;
  const int other = axis == kAxisX ? kAxisY : kAxisX;
  a.preparedPosition[axis] = a.newestPreparedPosition[axis];
  if (b.axisFlag[axis] != 0) {
    s.rememberedValue[axis] = b.axisValue[axis];
    s.rememberedFlag[axis] = 1;
    s.rememberedMark[axis] = b.axisIncremental[axis] != 0 || s.incremental != 0 ? 1 : 0;
  } else if (b.axisFlag[other] != 0 && s.rememberedFlag[axis] != 0) {
    const bool stays = s.incremental != 0 || s.rememberedMark[axis] != 0;
    b.axisFlag[axis] = 1;
    b.axisValue[axis] = stays ? 0.0 : s.rememberedValue[axis];
    b.axisIncremental[axis] = stays && s.incremental == 0 ? int16_t{1} : int16_t{0};
  }
  if (b.axisFlag[axis] != 0) {
    a.newestPreparedPosition[axis] = ToMachineValue(
        a, b.axisValue[axis], static_cast<int16_t>(axis + 1), b.axisIncremental[axis]);
  }
  b.prepared.target[axis] = a.newestPreparedPosition[axis];
}

void MovePolar(IsoBlock& b, HeadArea& a, int abscissa, int ordinate, int16_t head) {
  HeadPreparationState& s = a.preparation;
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
    a.newestPreparedPosition[axis] =
        ScaleAxisValueCnc(value[i], head, static_cast<int16_t>(axis + 1));
    b.prepared.target[axis] = a.newestPreparedPosition[axis];
    b.axisFlag[axis] = 1;
    b.axisValue[axis] = value[i];
  }
}

// A plain line, as most blocks are: X and Y the plane's axes and both written,
// absolute and unscaled, no polar mode, arc, R word or G51 transform. Its X and Y targets are
// its words as written, and none of the general steps' cases applies.
bool IsPlainLine(const IsoBlock& b, const HeadArea& a) {
  const HeadPreparationState& s = a.preparation;
  return a.axisIndexMap[0] == kAxisX + 1 && a.axisIndexMap[1] == kAxisY + 1 &&
         b.axisFlag[kAxisX] != 0 && b.axisFlag[kAxisY] != 0 &&
         (b.axisIncremental[kAxisX] | b.axisIncremental[kAxisY]) == 0 &&
         (s.scaleEnable[kAxisX] | s.scaleEnable[kAxisY]) == 0 && (s.incremental | s.polar) == 0 &&
         s.transformFlag == 0 && b.words.rFlag == 0 && !IsArc(b);
}

// The general steps on a plain line.
[[gnu::always_inline]] inline void MovePlainLine(IsoBlock& b, HeadArea& a) {
  HeadPreparationState& s = a.preparation;
  // The kind first, from the motion word the plain line's test has just read: after the stores
  // below the compiler would read the word again.
  const int16_t kind = CompensationKind(b, true);
  // X and Y as pairs, each field written once.
  constexpr size_t kPair = 2 * sizeof(double);
  double words[2];
  std::memcpy(words, &b.axisValue[kAxisX], kPair);
  std::memcpy(&a.preparedPosition[kAxisX], &a.newestPreparedPosition[kAxisX], kPair);
  std::memcpy(&a.newestPreparedPosition[kAxisX], words, kPair);
  std::memcpy(&b.prepared.target[kAxisX], words, kPair);
  std::memcpy(&s.rememberedValue[kAxisX], words, kPair);
  s.rememberedFlag[kAxisX] = 1;
  s.rememberedFlag[kAxisY] = 1;
  s.rememberedMark[kAxisX] = 0;
  s.rememberedMark[kAxisY] = 0;
  MoveAxesFromZ(b, a);
  b.prepared.compensationSide = kind;
  SetPlaneCentre(b, a, kAxisX, kAxisY);
  SetPlaneEnds(b, a, kAxisX, kAxisY);
}

struct PlaneAxes {
  int abscissa;
  int ordinate;
};

// The axis step of any block; the plane's axes. A call of its own, so that the preparation of
// a plain line keeps its registers for the shortcut.
[[gnu::noinline]] PlaneAxes MoveAnyAxes(IsoBlock& b, HeadArea& a, int16_t head) {
  HeadPreparationState& s = a.preparation;
  const int abscissa = Mapped(a, 0);
  const int ordinate = Mapped(a, 1);
  const int tool = Mapped(a, 2);
  const bool arc = IsArc(b);
  if (s.polar != 0 && !arc) {
    MovePolar(b, a, abscissa, ordinate, head);
    for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
      if (axis != abscissa && axis != ordinate) MoveAxis(b, a, axis);
    }
  } else {
    if (b.axisFlag[kAxisX] == 0 && b.axisFlag[kAxisY] == 0) ForgetAxisWordsCnc(head);
    MovePairedAxis(b, a, kAxisX);
    MovePairedAxis(b, a, kAxisY);
    MoveAxesFromZ(b, a);
  }

  if (arc) {
    StartRelativeArcCentres(
        a, [&s](int) { return (s.incremental != 0) != (s.arcCentreIncremental != 0); });
    SetArcReference(b, a, [&a](double v, int16_t word) { return ToMachineValue(a, v, word, 0); });
  }
  const int16_t kind = CompensationKind(b, Given(b, abscissa) || Given(b, ordinate));
  b.prepared.compensationSide = kind;

  SetPlaneCentre(b, a, abscissa, ordinate);
  if (b.words.rFlag != 0 && b.rWithoutValue == 0) {
    SetRadiusCentre(b, a, abscissa, ordinate, ToMachineValue(a, b.words.rValue, 13, 0));
  }
  if (arc) CheckArcGeometry(b, a, abscissa, ordinate, CncChannelSettings().ToleranzaArco);
  if (s.transformFlag != 0) TransformBlock(b, s, kind, abscissa, ordinate, tool);
  SetPlaneEnds(b, a, abscissa, ordinate);
  return {abscissa, ordinate};
}

// PrepareBlockAxesCnc on the head's area; the plane's axes.
[[gnu::always_inline]] inline PlaneAxes PrepareAxes(IsoBlock& b, HeadArea& a, int16_t head,
                                                    bool shortcut) {
  if (shortcut && IsPlainLine(b, a)) {
    MovePlainLine(b, a);
    return {kAxisX, kAxisY};
  }
  return MoveAnyAxes(b, a, head);
}

}  // namespace

double ScaleAxisValueCnc(double value, int16_t head, int16_t axis) {
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr || axis < 1 || axis > 3) return value;
  const HeadPreparationState& s = a->preparation;
  return s.scaleEnable[axis - 1] != 0 ? value * s.scaleFactor[axis - 1] : value;
}

double ToMachineValueCnc(double value, int16_t head, int16_t word, int16_t incrementalMark) {
  const HeadArea* a = GetHeadArea(head);
  return a != nullptr ? ToMachineValue(*a, value, word, incrementalMark) : value;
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
  a->preparation.rotationCos = 1.0;
}

void PrepareBlockAxesCnc(IsoBlock& block, int16_t head, bool shortcut) {
  HeadArea* a = GetHeadArea(head);
  if (a != nullptr) PrepareAxes(block, *a, head, shortcut);
}

int16_t PrepareBlockCnc(IsoBlock& b, int16_t head, PreparedBlockRing* ring,
                        CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  CncLookAheadWords* words = CncLookAhead(head);
  if (area == nullptr || words == nullptr) return 1;
  HeadArea& a = *area;
  const bool starts = b.gCompSide == 41 || b.gCompSide == 42;
  const bool radiusWithoutValue = b.rWithoutValue != 0;
  ApplyModeAndFeedWords(b, a);
  const int16_t modal = UpdateBlockModalStateCnc(b, head, command);
  if (starts && CheckCompensationRadius(b, a, a.preparation.compensationRadius) != kRefusalNone) {
    return 1;  // the reader reports it and the run ends
  }
  if (modal == 1 && !AnyFlagSet<kIsoBlockAxes>(b.axisFlag)) {  // HasAxisWords, as two words
    if (b.dollarFlag != 0) PostMarkerEventCnc(command, &b);
    if (b.g40Present == 0 && !starts) {
      b.prepared.compensationSide = kNoCompensation;
      b.prepared.cutOutMark = kNoCompensation;
    }
    return 1;
  }
  if (b.words.motionFlag == 0) {
    a.preparedFeed = radiusWithoutValue ? int16_t{0} : a.modalFeedMotion;
  }
  const PlaneAxes plane = PrepareAxes(b, a, head, true);

  PostPathEventCnc(command, &b);
  IsoChannelRecord* channel = command != nullptr ? command->cncChannel : nullptr;
  if (channel != nullptr) SaveRestartBlockCnc(*channel, head);
  if (b.dollarFlag != 0) PostMarkerEventCnc(command, &b);

  if (ring != nullptr) {
    HandToCompensation(b, words->request, channel != nullptr && channel->directJoin != 0,
                       plane.abscissa, plane.ordinate,
                       [&] { return CompensateToolRadiusCnc(b, head, ring, command); });
  }
  return 1;
}
