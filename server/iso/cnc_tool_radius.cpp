#include "server/iso/cnc_tool_radius.h"

#include <cmath>

#include "server/config/head_areas.h"

double GetToolRadiusCnc(int16_t head) {
  const HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return 0.0;
  const HeadPreparationState& s = a->preparation;
  const double r0 = s.compensationRadius;
  const double r1 = r0 > 0.0 ? r0 - s.wear : r0 + s.wear;
  if (s.wearSwitch == 0 || s.wearPercent == 0.0 || s.wearReference == 0.0) return r1;
  double e = std::fabs(r0) * s.wearPercent;
  if (s.wearReference >= s.wearCurrent) e *= s.wearCurrent / s.wearReference;
  e *= 0.01;
  return r0 > 0.0 ? r1 - e : r1 + e;
}
