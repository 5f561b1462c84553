#pragma once
// The effective compensation radius of a CNC head: its compensation radius (+ at G41, - at
// G42) less the wear, and, with the wear-correction switch on, less K percent of it scaled
// by d / c when c >= d. Positive puts the tool left of the direction of travel. Head
// outside 0-31: 0.0.
//
// Inline: the compensation asks for it several times a block.
#include <cmath>
#include <cstdint>

#include "server/config/head_areas.h"

namespace cnc_tool_radius_detail {

// The wear and the percentage correction taken off a signed radius r0.
inline double EffectiveRadius(const HeadPreparationState& s, double r0) {
  const double r1 = r0 > 0.0 ? r0 - s.wear : r0 + s.wear;
  if (s.wearSwitch == 0 || s.wearPercent == 0.0 || s.wearReference == 0.0) return r1;
  double e = std::fabs(r0) * s.wearPercent;
  if (s.wearReference >= s.wearCurrent) e *= s.wearCurrent / s.wearReference;
  e *= 0.01;
  return r0 > 0.0 ? r1 - e : r1 + e;
}

}  // namespace cnc_tool_radius_detail

// The same on a head area already at hand.
inline double GetToolRadiusCnc(const HeadArea& a) {
  return cnc_tool_radius_detail::EffectiveRadius(a.preparation, a.preparation.compensationRadius);
}
inline double GetToolRadiusCnc(int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  return a != nullptr ? GetToolRadiusCnc(*a) : 0.0;
}
// The same rule on the signed tool radius of a drilling or lathe head (+ at G42, - at G41 on
// a drilling head).
inline double GetToolRadius(int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  return a != nullptr
             ? cnc_tool_radius_detail::EffectiveRadius(a->preparation, a->preparation.toolRadius)
             : 0.0;
}
