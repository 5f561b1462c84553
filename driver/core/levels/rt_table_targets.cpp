// The targets of a point table's segment: linear interpolation, the approach and run-up of a
// table started from standstill, and the spiral of a special point.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "driver/core/axes/rt_velocity_planner.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/levels/rt_point_tables.h"

namespace {

bool Has(uint32_t word, uint32_t bits) { return (word & bits) != 0; }

const RtSpecialPoint* SpecialOf(const RtPointTable& t, const double* point) {
  if (t.specials == 0) return nullptr;  // the common table has none
  uint32_t marker[2];
  std::memcpy(marker, point, sizeof marker);
  if (marker[0] != kRtSpecialMarker0 || marker[1] != kRtSpecialMarker1) return nullptr;
  const double index = point[1];
  if (!(index >= 0) || index >= t.specials) return nullptr;
  return &t.special[static_cast<uint32_t>(index)];
}

// The fraction of the lead between two leading coordinates; 0 where they are equal.
double Fraction(double lead, double p0, double q0) {
  const double span = q0 - p0;
  if (span == 0 || !std::isfinite(span)) return 0;
  return (lead - p0) / span;
}

double SetPointOf(const RtAxis& axis) {
  return axis.position != nullptr ? static_cast<double>(axis.position->setPoint)
                                  : static_cast<double>(axis.actualPosition);
}

// The point after p in the storage (the approach row is followed by the first point).
const double* After(const RtPointTable& t, const double* p) {
  if (p == t.approachRow) return t.firstPoint;
  const double* next = p + t.axisCount;
  const double* last = t.lastWritten != nullptr ? t.lastWritten : t.firstPoint;
  return next > last ? last : next;
}

void Linear(const RtPointTable& t, const double* p, const double* q, double lead, double* targets) {
  targets[0] = lead;
  // Two plain points (the common case) are read directly.
  if (!Has(t.runFlags, kRtRunWrapped) && SpecialOf(t, p) == nullptr && SpecialOf(t, q) == nullptr) {
    const double f = Fraction(lead, p[0], q[0]);
    for (uint16_t k = 1; k < t.axisCount; ++k) targets[k] = p[k] + (q[k] - p[k]) * f;
    return;
  }
  const double f = Fraction(lead, RtTablePoint(t, p, 0), RtTablePoint(t, q, 0));
  for (uint16_t k = 1; k < t.axisCount; ++k) {
    const double pk = RtTablePoint(t, p, k), qk = RtTablePoint(t, q, k);
    targets[k] = pk + (qk - pk) * f;
  }
}

// Rule 3: the followers move to their run-up points by their own steps; true while one still
// approaches (the pass then has no targets).
bool Approach(RtCoreDescriptor& core, RtPointTable& t, const double* p) {
  t.stateFlags &= ~kRtTableApproach;
  const double* q = After(t, p);
  const double d0 = RtTablePoint(t, q, 0) - RtTablePoint(t, p, 0);
  const RtAxis& lead = *t.axes[0].axis;
  if (!Has(t.stateFlags, kRtTableRunUpPoints)) {
    for (uint16_t k = 1; k < t.axisCount; ++k) {
      RtAxis& axis = *t.axes[k].axis;
      if (axis.position != nullptr) axis.position->step = 0;
      const double s = SetPointOf(axis) - t.origins[k];
      t.approachRow[k] = s;
      const double pk = RtTablePoint(t, p, k), qk = RtTablePoint(t, q, k);
      const double v = d0 != 0 ? (qk - pk) * lead.limits[0] / d0 : 0.0;
      const double a = std::max<double>(axis.limits[1], 1.0);
      const double b = v * v / (2 * a);
      const uint16_t bit = static_cast<uint16_t>(1u << k);
      if (std::fabs(pk - s) / 10 < b) {
        t.approachFlags |= bit;
      } else {
        t.approachRow[k] = pk - s >= 0 ? pk - b : pk + b;
      }
    }
  }
  const RtConfigRecord& config = *core.config;
  const bool hold = Has(config.flags1, 0x10);
  const bool stopOption = Has(config.flags2, 0x1) && !hold;
  for (uint16_t k = 1; k < t.axisCount; ++k) {
    const uint16_t bit = static_cast<uint16_t>(1u << k);
    if ((t.approachFlags & bit) != 0) continue;
    RtAxis& axis = *t.axes[k].axis;
    const double d = t.approachRow[k] - (SetPointOf(axis) - t.origins[k]);
    const int32_t step = RtRoundToInteger<int32_t>(
        static_cast<double>(RtNextStep(axis, d, stopOption ? kRtPlanStop : 0)));
    if (axis.position != nullptr) axis.position->step = step;
    const bool still = step != 0 || (!hold && !Has(config.flags2, 0x1) && std::fabs(d) >= 1.0);
    if (still) {
      t.stateFlags |= kRtTableApproach;
    } else {
      t.approachFlags |= bit;
    }
  }
  t.stateFlags |= kRtTableRunUpPoints;
  return Has(t.stateFlags, kRtTableApproach);
}

// Rule 4: the run-up length worked out (s0 = 0) or applied; false ends the pass.
bool RunUp(RtPointTable& t, double* p, double lead, double* targets) {
  const double* q = After(t, p);
  const double* r = After(t, q);
  const double p0 = RtTablePoint(t, p, 0), q0 = RtTablePoint(t, q, 0), r0 = RtTablePoint(t, r, 0);
  const double d01 = r0 - q0;
  const bool reverse = Has(t.runFlags, kRtRunReverse);
  if (t.runUp == 0) {
    t.stateFlags &= ~kRtTableRunUp;
    for (uint16_t k = 1; k < t.axisCount; ++k) {
      const double pk = RtTablePoint(t, p, k), qk = RtTablePoint(t, q, k),
                   rk = RtTablePoint(t, r, k);
      targets[k] = pk;
      if (rk == qk) continue;
      const double l = std::fabs(2 * (qk - pk) * d01 / (rk - qk));
      if (std::isfinite(l) && l > t.runUp) {
        t.runUp = l;
        t.stateFlags |= kRtTableRunUp;
      }
    }
    if (Has(t.stateFlags, kRtTableRunUp)) {
      t.runFlags &=
          ~(kRtRunStopping | kRtRunFollowerMoving | kRtRunSuspended | kRtRunBit25 | kRtRunBit26);
      t.stateFlags &= ~(kRtTableOriginsTaken | kRtTableSegmentFound);
      return false;
    }
    Linear(t, p, q, lead, targets);
    return true;
  }
  // Applying it: each follower starts from its run-up point at rest where the lead is its
  // run-up length l before the first point and accelerates uniformly with the lead, so that
  // it passes the first point with the speed of the first segment.
  targets[0] = lead;
  const double toFirst = reverse ? lead - q0 : q0 - lead;  // the lead's way to the first point
  (void)p0;
  for (uint16_t k = 1; k < t.axisCount; ++k) {
    const double pk = RtTablePoint(t, p, k), qk = RtTablePoint(t, q, k), rk = RtTablePoint(t, r, k);
    targets[k] = pk;
    if (rk == qk || d01 == 0) continue;
    const double l = std::fabs(2 * (qk - pk) * d01 / (rk - qk));
    if (!(l > 0) || !std::isfinite(l) || toFirst > l) continue;
    const double run = l - std::max(toFirst, 0.0);  // the lead's way since the run-up began
    targets[k] = pk + (qk - pk) * run * run / (l * l);
  }
  return true;
}

}  // namespace

double RtTablePoint(const RtPointTable& t, const double* point, uint16_t k) {
  if (const RtSpecialPoint* d = SpecialOf(t, point)) {
    const double* fields = &d->values[0];
    return k < 8 ? fields[k] : 0.0;
  }
  if (Has(t.runFlags, kRtRunWrapped) && point == t.currentPoint && t.wrapPoint != nullptr) {
    double v = t.wrapPoint[k];
    if (k == 0) {
      const double rev = static_cast<double>(t.axes[0].axis->revolution);
      v += Has(t.runFlags, kRtRunReverse) ? rev : -rev;
    }
    return v;
  }
  return point[k];
}

bool RtSegmentTargets(RtCoreDescriptor& core, RtPointTable& t, double* p, double lead,
                      double* targets) {
  if (const RtSpecialPoint* d = SpecialOf(t, p)) {
    if (d->kind == 1 && t.axisCount >= 3) {
      double out[3];
      RtSpiralPoint(const_cast<RtSpecialPoint&>(*d), lead, out);
      for (int i = 0; i < 3; ++i) targets[i] = out[i];
    }
    return true;
  }
  const uint32_t s = t.stateFlags;
  if (Has(s, kRtTableSegmentFound) || !Has(s, kRtTableRunUp)) {
    Linear(t, p, After(t, p), lead, targets);
    return true;
  }
  if (Has(s, kRtTableApproach)) {
    if (Approach(core, t, t.firstPoint)) return false;
    return RunUp(t, t.approachRow, lead, targets);
  }
  return RunUp(t, p, lead, targets);
}

void RtSpiralPoint(RtSpecialPoint& d, double theta, double* out) {
  out[0] = theta;
  // values: 0 angle, 1 start radius, 3 radius change per turn, 4 threshold step, 5 wrap
  // shift, 6 and 7 the wrap thresholds. A turn is the leading axis's revolution.
  double* v = d.values;
  double turn = 0;
  if (d.table != nullptr && d.table->axisCount > 0) {
    turn = static_cast<double>(d.table->axes[0].axis->revolution);
  }
  if (!(turn > 0)) turn = 360.0;
  double r = 0;
  bool held = false;
  if (Has(d.wrapFlags, 0x2)) {
    const bool armed = Has(d.wrapFlags, 0x4);
    const double threshold = armed ? v[7] : v[6];
    const bool crossed = Has(d.wrapFlags, 0x1) ? theta > threshold : theta <= threshold;
    if (crossed && !armed) {
      d.wrapFlags |= 0x4;
    } else if (crossed && armed) {
      d.wrapFlags &= ~0x4u;
      if (d.table != nullptr) d.table->origins[0] += v[5];
      v[0] -= v[5];
      theta -= v[5];
      v[6] += v[4];
      v[7] += v[4];
    } else if (armed) {
      r = d.heldRadius;
      held = true;
    }
  }
  if (!held) {
    r = v[1] - std::fabs(v[0] - theta) * v[3] / turn;
    if (Has(d.wrapFlags, 0x4)) {
      v[0] += v[5];
      d.heldRadius = r;
    }
  }
  out[1] = r;
  const double w = std::fabs(r - d.c1);
  const double phi = (d.angleOffset + theta) * 2 * std::numbers::pi / turn;
  const double x = std::cos(phi) * w - d.c2;
  const double y = std::sin(phi) * w;
  const double c = d.a2 - std::sqrt(std::max(d.a2 * d.a2 - y * y, 0.0));
  const double f = d.a1 - c;
  double z = (f - std::sqrt(std::max(f * f - x * x, 0.0))) + c;
  if (d.direction != 1) z = -z;
  out[2] = d.h - z;
}
