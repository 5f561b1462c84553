#include "driver/core/axes/rt_pair_transform.h"

#include <algorithm>
#include <cmath>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_numeric.h"

namespace {

constexpr int kAttempts = 3;
constexpr double kGoodEnough = 1.1;  // a factor this close to 1 is not worth another attempt

bool IsVirtual(const RtAxis& a) { return Has(a.compositeFlags, kRtCompositeVirtual); }

int64_t SetPointOf(const RtAxis& a) {
  return a.position != nullptr ? a.position->setPoint : a.setPointCopy;
}

int32_t StepOf(const RtAxis& a) { return a.position != nullptr ? a.position->step : 0; }

int32_t Saturated(double v) {
  return RtRoundToInteger<int32_t>(std::clamp(v, -2147483647.0, 2147483647.0));
}

// The joints of the pair, by slot, and what the limited step needs of each.
struct Joint {
  RtAxis* axis = nullptr;
  double shift = 0;     // the kinematic offset (third offset float)
  double setPoint = 0;  // raw counts
  double target = 0;    // raw counts
  double step = 0;      // the required step of the attempt
};

// The arm's configuration the inverse keeps: the one the joints stand in now.
uint32_t ArmOptions(const RtCoreDescriptor& core, const RtAxis& v, double j1, double j2, double x,
                    double carriage) {
  const double half = core.config->resolution.halfTurn;
  const double turn = 2.0 * half;
  if (Has(v.kindWord, kRtPairCrank)) {
    const double m = std::fmod(std::fmod(j1, turn) + turn, turn);
    return m >= half ? kRtCrankReverse : 0u;
  }
  if (Has(v.kindWord, kRtPairOnCarriage)) return x - carriage >= 0 ? kRtElbowOther : 0u;
  if (Has(v.kindWord, kRtPairRotaryLinear)) return 0u;
  return std::remainder(j2, turn) >= 0 ? kRtElbowOther : 0u;
}

// The speed the joint may take toward its target: its speed limit, less where an active
// overtravel switch lies ahead (nothing) or a travel limit it must stop before.
double AllowedSpeed(const RtCoreDescriptor& core, const Joint& j) {
  const RtAxis& a = *j.axis;
  const double vmax = a.limits[0] > 0 ? a.limits[0] : 0.0;
  if (j.step == 0) return vmax;
  const bool forward = j.step > 0;
  RtOvertravelAnswers switches(a);
  if (forward ? switches.Positive() : switches.Negative()) return 0.0;
  if (!Has(a.stateFlags, kRtStateReferenced) ||
      Has(a.groupFlags, rt_axis_services_internal::kGroupNoTravelLimits)) {
    return vmax;
  }
  const double margin = core.config->resolution.minimumStep;
  const double limit = forward ? a.upperLimit : a.lowerLimit;
  if (std::fabs(limit - a.offsets[0]) <= margin) return vmax;  // no travel limit on that side
  const double distance = forward ? limit - j.setPoint : j.setPoint - limit;
  if (!(distance > 0)) return 0.0;
  return std::min(vmax, std::sqrt(2.0 * distance * std::max<double>(a.limits[2], 0)));
}

// The factor by which the joint's required step is too large.
double Excess(const RtCoreDescriptor& core, const Joint& j) {
  const double required = std::fabs(j.step);
  if (required == 0) return 1.0;
  const double allowed = AllowedSpeed(core, j);
  if (!(allowed > 0)) return HUGE_VAL;
  double f = std::max(1.0, required / allowed);
  // The step grows from the last one by at most the acceleration.
  const double last = j.axis->position != nullptr ? j.axis->position->lastStep : 0;
  const double accel = std::max<double>(j.axis->limits[1], 1);
  const bool sameSense = last == 0 || (last > 0) == (j.step > 0);
  const double reachable = sameSense ? std::fabs(last) + accel : accel;
  if (required > reachable) f = std::max(f, required / reachable);
  return f;
}

}  // namespace

RtPairArms RtPairArmsOf(const RtCoreDescriptor& core, const RtAxis& v) {
  RtPairArms arms{v.arms[0], v.arms[1], RtArmKind::kTwoRotary,
                  core.config->resolution.countsPerUnit};
  if (Has(v.kindWord, kRtPairRotaryLinear)) arms.kind = RtArmKind::kRotaryLinear;
  if (Has(v.kindWord, kRtPairOnCarriage)) arms.kind = RtArmKind::kRotaryOnCarriage;
  if (Has(v.kindWord, kRtPairCrank)) arms.kind = RtArmKind::kCrank;
  return arms;
}

double RtPairOrientation(const RtAxis& v, double j1, double j2) {
  if (Has(v.kindWord, kRtPairCrank)) return v.kinematicSign * j1;
  if (Has(v.kindWord, kRtPairRotaryLinear | kRtPairOnCarriage)) return j1;
  if (Has(v.kindWord, kRtPairCoupled)) return j1 + j2 - v.kinematicSign * j1;
  return j1 + j2;
}

RtPairPosition RtVirtualAxisPosition(const RtCoreDescriptor& core, const RtAxis& v,
                                     const int64_t (&positions)[4]) {
  double j[4] = {};
  for (int i = 0; i < 4; ++i) {
    const RtAxis* p = v.physical[i];
    if (p != nullptr) j[i] = static_cast<double>(positions[i]) - p->offsets[2];
  }
  if (Has(v.kindWord, kRtPairCoupled)) j[1] -= j[0] * v.kinematicSign;
  const double j4 = RtPairFourthOnY(v) ? j[3] : 0.0;
  return RtPairForward(RtPairArmsOf(core, v), j[0], j[1], j4);
}

RtAxis* RtPairAxisOfSlot(RtCoreDescriptor& core, const RtAxis& v, int slot) {
  static constexpr uint32_t kSlotFlag[3] = {kRtCompositeAbscissa, kRtCompositeOrdinate,
                                            kRtCompositeRotary};
  if (slot < 0 || slot > 2 || v.physical[0] == nullptr) return nullptr;
  for (uint32_t i = 0; i < core.counts.axes; ++i) {
    RtAxis& a = core.axes[i];
    if (IsVirtual(a) && a.physical[0] == v.physical[0] && Has(a.compositeFlags, kSlotFlag[slot])) {
      return &a;
    }
  }
  return nullptr;
}

void RtPairTransform(RtCoreDescriptor& core, RtAxis& v, RtPairTransformMode mode) {
  if (!IsVirtual(v) || v.physical[0] == nullptr || v.physical[1] == nullptr) return;
  RtAxis* coordinate[2] = {RtPairAxisOfSlot(core, v, 0), RtPairAxisOfSlot(core, v, 1)};
  const bool withSteps = mode == RtPairTransformMode::kSetPointsWithSteps;
  // The abscissa keeps the mark: level 3 clears it through its first joint every cycle.
  if (withSteps && coordinate[0] != nullptr &&
      Has(coordinate[0]->markerFlags, kRtMarkerPairTransformRan)) {
    return;
  }
  int64_t positions[4] = {};
  for (int i = 0; i < 4; ++i) {
    const RtAxis* p = v.physical[i];
    if (p == nullptr) continue;
    if (mode == RtPairTransformMode::kActual) {
      positions[i] = p->actualPosition;
    } else {
      positions[i] = SetPointOf(*p) + (withSteps ? StepOf(*p) : 0);
    }
  }
  const RtPairPosition xy = RtVirtualAxisPosition(core, v, positions);
  const double result[2] = {xy.x, xy.y};
  for (int s = 0; s < 2; ++s) {
    RtAxis* c = coordinate[s];
    if (c == nullptr || !std::isfinite(result[s])) continue;
    const int64_t value = RtRoundToInteger<int64_t>(result[s]);
    if (mode == RtPairTransformMode::kActual) {
      c->actualPosition = value;
      continue;
    }
    c->commandedPosition = value;
    c->setPointCopy = value;
    if (c->position == nullptr) continue;
    if (withSteps) {
      c->position->step = Saturated(static_cast<double>(value - c->position->setPoint));
      if (s == 0) Set(c->markerFlags, kRtMarkerPairTransformRan);
    }
    c->position->setPoint = value;
  }
}

void RtPairLimitedStep(RtCoreDescriptor& core, RtAxis& v) {
  if (!IsVirtual(v) || v.physical[0] == nullptr || v.physical[1] == nullptr) return;
  RtAxis* coordinate[2] = {RtPairAxisOfSlot(core, v, 0), RtPairAxisOfSlot(core, v, 1)};
  if (coordinate[0] == nullptr || coordinate[1] == nullptr || coordinate[0]->position == nullptr ||
      coordinate[1]->position == nullptr) {
    return;
  }
  RtAxisPosition* cp[2] = {coordinate[0]->position, coordinate[1]->position};
  // A limited step ran this cycle already (a gear on each coordinate): what it took is in the
  // coordinates' set-points and last steps, and the cut is of the cycle's whole step, so that
  // both shares shrink alike and the path keeps its direction.
  const bool again = Has(coordinate[0]->markerFlags, kRtMarkerPairStepped);
  if (cp[0]->step == 0 && cp[1]->step == 0) {
    if (!again) cp[0]->lastStep = cp[1]->lastStep = 0;
    return;
  }
  const RtAxis& pair = *coordinate[0];  // kind, arms and joints are the same on both
  Joint joints[3];
  for (int i = 0; i < 3; ++i) {
    RtAxis* p = pair.physical[i];
    if (p == nullptr) continue;
    joints[i].axis = p;
    joints[i].shift = p->offsets[2];
    joints[i].setPoint = static_cast<double>(SetPointOf(*p));
  }
  const bool third = joints[2].axis != nullptr;
  const double ratio = Has(pair.kindWord, kRtPairCoupled) ? pair.kinematicSign : 0.0;
  const double j1Now = joints[0].setPoint - joints[0].shift;
  const double j2Now = joints[1].setPoint - joints[1].shift - ratio * j1Now;
  const double orientationNow = RtPairOrientation(pair, j1Now, j2Now);
  // A fourth joint stays: it adds to the ordinate (or abscissa) and is taken out first.
  double fourth = 0;
  const RtAxis* p4 = pair.physical[3];
  if (p4 != nullptr) fourth = static_cast<double>(SetPointOf(*p4)) - p4->offsets[2];
  const bool fourthOnY = RtPairFourthOnY(pair);
  double steps[2];
  double base[2];
  for (int s = 0; s < 2; ++s) {
    const double taken = again ? cp[s]->lastStep : 0;
    base[s] = static_cast<double>(cp[s]->setPoint) - taken;
    const double limit = coordinate[s]->limits[0];
    steps[s] = taken + cp[s]->step;
    if (limit > 0) steps[s] = std::clamp(steps[s], -limit, limit);
  }
  const RtPairArms arms = RtPairArmsOf(core, pair);
  const uint32_t options =
      ArmOptions(core, pair, j1Now, j2Now, base[0] + steps[0], joints[1].setPoint);
  bool solved = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const double y = base[1] + steps[1] - (fourthOnY ? fourth : 0.0);
    const RtPairInverseRequest rq{{base[0] + steps[0], y}, options, true, 0.0};
    const RtPairInverseResult inv = RtPairInverse(arms, rq);
    solved = inv.hasJoints && inv.status == RtKinematicsStatus::kOk && std::isfinite(inv.j1) &&
             std::isfinite(inv.j2);
    if (!solved) {
      steps[0] /= 2.0;
      steps[1] /= 2.0;
      continue;
    }
    const double turn = 2.0 * core.config->resolution.halfTurn;
    const bool twoRotary =
        !Has(pair.kindWord, kRtPairRotaryLinear | kRtPairOnCarriage | kRtPairCrank);
    // Rotary joints go the short way from where they stand.
    const double j1 = j1Now + std::remainder(inv.j1 - j1Now, turn);
    const double j2 = twoRotary ? j2Now + std::remainder(inv.j2 - j2Now, turn) : inv.j2;
    joints[0].target = j1 + joints[0].shift;
    joints[1].target = j2 + ratio * j1 + joints[1].shift;
    if (third) {
      // The tool keeps its orientation: the third joint turns back what the arm turns.
      joints[2].target = joints[2].setPoint - (RtPairOrientation(pair, j1, j2) - orientationNow);
    }
    double f = 1.0;
    for (Joint& j : joints) {
      if (j.axis == nullptr) continue;
      j.step = static_cast<double>(RtRoundToInteger<int64_t>(j.target) -
                                   RtRoundToInteger<int64_t>(j.setPoint));
      f = std::max(f, Excess(core, j));
    }
    if (f <= 1.0) break;
    if (!std::isfinite(f)) {
      // A joint that may not move that way at all holds the pair.
      steps[0] = steps[1] = 0;
      for (Joint& j : joints) j.step = 0;
      break;
    }
    if (f <= kGoodEnough) break;
    steps[0] /= f;
    steps[1] /= f;
    if (attempt + 1 == kAttempts) {
      // Out of attempts: the joints' steps shrink with the path's, so none outruns its limits.
      for (Joint& j : joints) j.step = static_cast<double>(RtRoundToInteger<int64_t>(j.step / f));
    }
  }
  if (!solved) {
    steps[0] = steps[1] = 0;
    for (Joint& j : joints) j.step = 0;
  }
  for (Joint& j : joints) {
    if (j.axis == nullptr || j.axis->position == nullptr) continue;
    j.axis->position->step = Saturated(j.step);
    j.axis->commandedPosition = j.axis->position->setPoint + j.axis->position->step;
  }
  Set(coordinate[0]->markerFlags, kRtMarkerPairStepped);
  for (int s = 0; s < 2; ++s) {
    RtAxis& c = *coordinate[s];
    const int64_t start = RtRoundToInteger<int64_t>(base[s]);
    cp[s]->setPoint = RtRoundToInteger<int64_t>(base[s] + steps[s]);
    // The coordinate's speed, as a line's coordinates have it.
    cp[s]->lastStep = Saturated(static_cast<double>(cp[s]->setPoint - start));
    cp[s]->step = 0;
    c.commandedPosition = cp[s]->setPoint;
    c.setPointCopy = cp[s]->setPoint;
  }
}
