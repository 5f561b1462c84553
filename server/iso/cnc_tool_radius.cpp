/*
 * Computes a head's signed tool radius after wear, from either of two stored radii through one
 * shared helper.
 */
#include "server/iso/cnc_tool_radius.h"

#include <cmath>

#include "server/config/head_areas.h"

namespace {

// The wear and the percentage correction taken off a signed radius r0.
double EffectiveRadius(const HeadPreparationState& s, double r0) {
  const double r1 = r0 > 0.0 ? r0 - s.wear : r0 + s.wear;
  if (s.wearSwitch == 0 || s.wearPercent == 0.0 || s.wearReference == 0.0) return r1;
  double e = std::fabs(r0) * s.wearPercent;
  // With reference 10 and current 5, a radius of 8 at 10 percent gives 80, then 40, then 0.4 after
  // the last factor.
  if (s.wearReference >= s.wearCurrent) e *= s.wearCurrent / s.wearReference;
  e *= 0.01;
  return r0 > 0.0 ? r1 - e : r1 + e;
}

}  // namespace

double GetToolRadiusCnc(int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  return a != nullptr ? EffectiveRadius(a->preparation, a->preparation.compensationRadius) : 0.0;
}

double GetToolRadius(int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  return a != nullptr ? EffectiveRadius(a->preparation, a->preparation.toolRadius) : 0.0;
}
